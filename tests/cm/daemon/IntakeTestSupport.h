// The fixture of the job intake and step start tests: the step records,
// the daemon's step queues over real machines, job intake and the starter,
// and the orders that would go to schedds, kept for the test to read.
#pragma once

#include <algorithm>

#include "../records/StepOpsTestSupport.h"
#include "cm/daemon/IntakeOrders.h"
#include "cm/daemon/JobIntake.h"
#include "cm/daemon/StartStep.h"
#include "cm/daemon/StepQueues.h"
#include "cm/machines/cmMachine.h"
#include "util/StreamTestUtil.h"
#include "zvapi/model/job/StepVars.h"

namespace intaketest {
using namespace steptest;

// Entries fall due an hour on, so the timer never takes one off mid-test.
class IntakeDelayQueue : public TimeDelayQueue<Context> {
public:
    IntakeDelayQueue() : TimeDelayQueue<Context>(nullptr) {}
    time_t get_timestamp(Context*) override { return ::time(nullptr) + 3600; }
};

// Real machines for the schedd and the nodes.
class IntakeSubsystems : public FakeSubsystems {
public:
    StepQueues* q = nullptr;
    std::map<std::string, cmMachine*> real;
    ~IntakeSubsystems() override {
        for (auto& m : real) {
            m.second->rel_ref("fixture");
            Machine::remove_machine(m.first.c_str());
        }
    }
    // A machine of the name, filed in the machine index for the fixture's
    // life.
    cmMachine* real_machine(const string& host) {
        cmMachine*& m = real[host.str()];
        if (!m) {
            Machine::setAllocator(&cmMachine::alloccmMachine);
            m = dynamic_cast<cmMachine*>(Machine::find_machine(host.c_str(), 1));
            if (!m) zvexcept("no machine %s", host.c_str());
            m->cmInit(host);
        }
        return m;
    }
    cmMachine* get_machine(const string& host, const RefCounted*& counted) override {
        cmMachine* m = real_machine(host);
        m->get_ref("get_machine");
        counted = m;
        return m;
    }
    cmMachine* find_machine(const string& host) override {
        if (host.str().rfind("nohost", 0) == 0) return nullptr;
        cmMachine* m = real_machine(host);
        m->get_ref("find_machine");
        return m;
    }
    void release_machine(cmMachine* m, const char* label) override { m->rel_ref(label); }
    string machine_name(cmMachine* m) override { return m->name(); }
    int last_known_version(cmMachine*) override { return ZV_PROTOCOL_VERSION; }
    void addmax_step(cmStep* s) override { q->addmax_step(s); }
    // Step orders are kept for the test to read.
    std::vector<OutboundTransAction*> step_orders;
    void queue_step_order(cmStep*, cmMachine*, OutboundTransAction* t) override { step_orders.push_back(t); }
};

class IntakeTest : public StepOpsTest {
protected:
    void SetUp() override {
        StepOpsTest::SetUp();
        install_step_subsystems(&isvc_);
        isvc_.q = &q_;
        JobIntake::schedd_is_up = [](cmMachine*) { return true; };
        StepQueues::job_not_run = [](cmStep* s) { not_run().push_back(s->id().str()); };
        not_run().clear();
    }
    void TearDown() override {
        // Out of the queues and the step tree before the fixture's jobs go.
        std::vector<cmStep*> all;
        indexes().stepPath().do_scan([&](cmStep* s, void*, void*) { all.push_back(s); }, nullptr, nullptr);
        // Out of every queue first, so no index keeps a step freed below.
        for (cmStep* s : all)
            switch (s->state) {
            case STATE_IDLE: case 1: case 2: case 6: case 8: case 10: case 12: case 13: case 17:
                q_.dequeue_step(s);
                break;
            default:
                break;
            }
        for (cmStep* s : all) {
            s->userClassRec->queued_steps.remove(s);
            s->userClassRec->not_queued_steps.remove(s);
            s->groupClassRec->queued_steps.remove(s);
            s->groupClassRec->not_queued_steps.remove(s);
            if (cmMachine* m = s->scheddMachine.get()) m->schedd_steppath.dequeue(const_cast<char*>(s->id().c_str()));
            indexes().stepPath().dequeue(const_cast<char*>(s->id().c_str()));
        }
        StepQueues::job_not_run = nullptr;
        JobIntake::schedd_is_up = [](cmMachine* m) {
            ReadGuard g(m->lock());
            return (m->flags & cmMachine::schedd_up) != 0;
        };
        JobIntake::queue_order = saved_queue_order_;
        JobIntake::fastpath_class = saved_fastpath_;
        for (OutboundTransAction* t : orders()) t->free_if_unheld();
        orders().clear();
        for (OutboundTransAction* t : isvc_.step_orders) t->free_if_unheld();
        isvc_.step_orders.clear();
        StepOpsTest::TearDown();
        install_step_subsystems(nullptr);
    }
    static std::vector<OutboundTransAction*>& orders() {
        static std::vector<OutboundTransAction*> v;
        return v;
    }
    // Orders to schedds are kept for the test to read.
    void capture_orders() {
        JobIntake::queue_order = [](cmMachine*, OutboundTransAction* t) { orders().push_back(t); };
    }
    // A report: the jobs as elements, then the end element.
    static std::string report(std::vector<cmJob*> jobs, bool end = true) {
        return zvtest::encode_record([&](NetRecordStream& w) {
            for (cmJob* j : jobs) {
                Element* e = j;
                if (!w.route(e)) return 0;
            }
            if (!end) return 1;
            IntegerElement last(1);
            return last.route(w);
        });
    }
    int receive(const std::string& bytes, SimpleVector<cmJob*>& list, int request = 7,
                const char* sender = "schedd1") {
        auto r = zvtest::decoder(bytes);
        return intake_.receive_steps(*r, list, request, sender ? isvc_.real_machine(sender) : nullptr);
    }
    static void release(SimpleVector<cmJob*>& list) {
        for (int i = 0; i < list.size(); ++i) list[i]->rel_ref("test");
        list.clear();
    }
    static std::vector<std::string>& not_run() {
        static std::vector<std::string> v;
        return v;
    }
    cmJob* job(const char* name, int n, std::vector<int> tasks = {1}) {
        cmJob* j = make_job(name, n, tasks);
        indexes().jobPath().dequeue(const_cast<char*>(name));  // it arrives new
        UiList<Step>::cursor_t c = nullptr;
        for (Step* s = j->steps().list().next(c); s; s = j->steps().list().next(c))
            s->stepVars()->limits[LIMIT_WALL_CLOCK].hard = 3600;
        return j;
    }
    void file(cmJob* j) {
        SimpleVector<cmJob*> list(0, 5);
        list.insert(j);
        intake_.process_received_steps(list);
    }

    int dirty = 0;
    Semaphore dirty_lock{1, 0, 0, "queue_dirty_flags"};
    IntakeDelayQueue deferred_, assigned_;
    StepQueues q_{deferred_, assigned_, dirty, dirty_lock};
    std::atomic<int> work_pending_{0};
    std::atomic<bool> fastpath_pending_{false};
    SimpleVector<cmStep*> immediate_{0, 5};
    JobIntake intake_{q_, work_pending_, fastpath_pending_, immediate_};
    StepStarter starter_{q_};
    IntakeSubsystems isvc_;
    void (*saved_queue_order_)(cmMachine*, OutboundTransAction*) = JobIntake::queue_order;
    bool (*saved_fastpath_)(ClassRec*) = JobIntake::fastpath_class;
};
}  // namespace intaketest
