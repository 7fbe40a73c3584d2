// A job with two steps for the element target's seeds (apart from
// FuzzObjects.h, whose test classes share names with the job model's).
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/SampleJobs.h"

namespace zvfuzz {

Element* sample_job() {
    Job* j = new Job;
    j->setName("sched.example.com.4");
    j->number = 4;
    j->scheddHost = "sched.example.com";
    Credential* c = new Credential;
    c->uname = "alice";
    c->uid = 1000;
    j->credential(c);
    for (int n = 0; n < 2; ++n) {
        Step* s = Step::allocate();
        s->number = n;
        j->steps().addStep(s);
        s->createId();
        s->state = n ? STATE_RUNNING : STATE_IDLE;
        s->machines = {"m1"};
        s->stepVars()->jobClass = "batch";
        s->stepVars()->environment = {"A=1"};
        s->adapterReqs.insert_last(new AdapterReq("sn_all", "MPI"));
        ::Node* node = new ::Node;
        Task* t = new Task;
        t->numTasks = 2;
        TaskInstance* i = new TaskInstance;
        i->cpuUsage.cpus.set(3);
        t->addInstance(i);
        node->addTask(t);
        node->resourceReqs.insert_last(new ResourceReq("ConsumableCpus", 2));
        s->addNode(node);
    }
    return j;
}

}  // namespace zvfuzz

// The record payloads of the central manager's requests from schedd
// "schedd1": new-job reports (whole and cut short) and a machine report.
#include "zvapi/model/machine/ZvMachine.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/WireTestUtil.h"

namespace zvfuzz {

namespace {
Job* schedd_job(int number, int steps) {
    SampleJobs sj;
    sj.schedd = "schedd1";
    sj.first = number;
    sj.steps = steps;
    Job* j = sj.make(0);
    UiList<Step>::cursor_t c = nullptr;
    if (number == 3)
        for (Step* s = j->steps().list().next(c); s; s = j->steps().list().next(c)) s->reservationId = "res.1";
    return j;
}

std::string payload_of(const std::function<int(ZvStream&)>& fn) {
    NetRecordStream w(XDR_ENCODE);
    fn(w);
    w.endofrecord(TRUE);
    return zvtest::record_payload(w.memory_bytes());
}
}  // namespace

std::vector<std::pair<std::string, std::string>> cm_request_payloads() {
    auto jobs = [](std::vector<int> numbers, bool end) {
        return payload_of([&](ZvStream& w) {
            for (int n : numbers) {
                Job* j = schedd_job(n, n == 1 ? 2 : 1);
                Element* e = j;
                int ok = w.route(e);
                delete j;
                if (!ok) return 0;
            }
            if (!end) return 1;
            IntegerElement last(1);
            return last.route(w);
        });
    };
    auto report = [](int state) {
        return payload_of([state](ZvStream& w) {
            auto rep = Ref<ZvMachine>::make("seed");
            StringElement n{string("schedd1")};
            rep->do_insert(ZV_MachineName, &n);
            rep->set_schedd_state(state);
            Element* e = rep.get();
            return w.route(e);
        });
    };
    return {{"jobs", jobs({1, 2}, true)}, {"jobs-cut", jobs({1}, false)}, {"recurring", jobs({3, 2}, true)},
            {"report-avail", report(0)}, {"report-down", report(2)}, {"empty", std::string()}};
}

}  // namespace zvfuzz
