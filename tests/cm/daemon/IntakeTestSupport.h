// The fixture of the job intake and step start tests: the step records,
// the daemon's step queues over real machines, job intake and the starter,
// and the orders that would go to schedds, kept for the test to read.
#pragma once

#include <algorithm>

#include "../machines/RecordedOrders.h"
#include "../records/StepOpsTestSupport.h"
#include "cm/daemon/JobIntake.h"
#include "cm/daemon/StartStep.h"
#include "cm/daemon/StepQueues.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/ServiceSlot.h"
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
    // life; its schedd is up.
    cmMachine* real_machine(const string& host) {
        cmMachine*& m = real[host.str()];
        if (!m) {
            Machine::setAllocator(&cmMachine::alloccmMachine);
            m = dynamic_cast<cmMachine*>(Machine::find_machine(host.c_str(), 1));
            if (!m) zvexcept("no machine %s", host.c_str());
            m->cmInit(host);
            m->flags |= cmMachine::schedd_up;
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
    // Last-known protocol versions a test sets (others: the current one).
    std::map<cmMachine*, int> versions;
    int last_known_version(cmMachine* m) override {
        auto it = versions.find(m);
        return it != versions.end() ? it->second : ZV_PROTOCOL_VERSION;
    }
    void addmax_step(cmStep* s) override { q->addmax_step(s); }
    // Step orders are kept for the test to read.
    std::vector<OutboundTransAction*> step_orders;
    void queue_step_order(cmStep*, cmMachine*, OutboundTransAction* t) override { step_orders.push_back(t); }
};

// This cluster's place in a scale-across setup, as a test sets it.
struct ClusterRole : ScaleAcrossService {
    bool main = false, local = false;
    bool main_cluster(cmStep*) override { return main; }
    bool local_cluster() override { return local; }
};

class IntakeTest : public StepOpsTest {
protected:
    void SetUp() override {
        StepOpsTest::SetUp();
        install_step_subsystems(&isvc_);
        isvc_.q = &q_;
    }
    void TearDown() override {
        QueuesHeld uq;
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
        clear_orders();
        StepOpsTest::TearDown();
        install_step_subsystems(nullptr);
    }
    // The orders queued on schedds, in order.
    std::vector<OutboundTransAction*>& orders() { return isvc_.step_orders; }
    void clear_orders() {
        for (OutboundTransAction* t : isvc_.step_orders) t->free_if_unheld();
        isvc_.step_orders.clear();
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
    // The steps of the not-run notices queued, in order.
    std::vector<std::string> not_run() {
        std::vector<std::string> ids;
        for (OutboundTransAction* t : isvc_.step_orders)
            if (auto* n = ordertest::recorded(t, "not_run")) ids.push_back(n->step_id);
        return ids;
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
        QueuesHeld uq;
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
    JobIntake intake_{q_, work_pending_, fastpath_pending_};
    int passes_ = 0;  // the passes the starter asked for
    StepStarter starter_{q_, &update_queues_lock(), [this] { ++passes_; }};
    IntakeSubsystems isvc_;
    // The orders the daemon asks the handlers for, recorded.
    ordertest::RecordingOrdersScope handler_orders_;
};
// A step started in a cluster of a role, and the start order's number and
// run clusters that follow from them.
struct StartCase {
    unsigned flags;
    bool main;
    int number;
    std::vector<std::string> clusters;
};
inline const std::vector<StartCase>& start_cases() {
    static const std::vector<StartCase> cases = {
        {0, false, 3, {}},
        {0, true, 3, {}},
        {StepVars::SCALE_ACROSS, true, 110, {"east", "west"}},
        {StepVars::SCALE_ACROSS, false, 109, {"east", "west"}},
        {StepVars::SCALE_ACROSS | StepVars::DISTRIBUTED, false, 109, {}},  // the local copy names none
    };
    return cases;
}

// Starting steps: filed Idle steps on chosen machines, started under their
// lock, in a cluster whose scale-across role a test sets.
class StartTest : public IntakeTest {
protected:
    void SetUp() override {
        IntakeTest::SetUp();
        scheduler_.kind_value = SCHEDULER_BACKFILL;
        // A start given up takes "Update Queues" itself, on the order's
        // thread: the fixture holds it only while it files and starts.
        release_queues();
    }
    // A filed Idle step of a new job.
    cmStep* idle_step(const char* name, unsigned var_flags = 0) {
        cmJob* j = job(name, 1);
        step_of(j)->stepVars()->flags |= var_flags;
        file(j);
        cmStep* s = step_of(j);
        EXPECT_EQ(s->state, STATE_IDLE);
        assign(s, {"m1"});
        return s;
    }
    // The machines the scheduler chose: the first node's, the first one
    // the step's first run machine.
    void assign(cmStep* s, std::vector<const char*> names) {
        UiList<Node>::cursor_t c = nullptr;
        Node* n = s->nodes.list().next(c);
        std::vector<cmMachine*> ms;
        for (const char* m : names) ms.push_back(isvc_.real_machine(m));
        isvc_.node_lists[n] = ms;
        s->run_mach[0] = ms.front();
    }
    void start(cmStep* s) {
        QueuesHeld uq;
        s->contextLock(nullptr);
        starter_.start_step(s);
        s->contextUnLock(nullptr);
    }
    // A step named `name` started as the case says; a scale-across step
    // runs on the clusters east and west.
    cmStep* start_case(const StartCase& k, const std::string& name) {
        role_.main = k.main;
        cmStep* s = idle_step(name.c_str(), k.flags);
        if (k.flags & StepVars::SCALE_ACROSS) {
            EXPECT_NE(s->scaleAcrossData.get(), nullptr);
            if (s->scaleAcrossData.get()) s->scaleAcrossData->runClusters = {"east", "west"};
        }
        start(s);
        return s;
    }
    // The last order queued, as a T, or null.
    template <class T>
    T* last_order_as() {
        if (isvc_.step_orders.empty()) return nullptr;
        return dynamic_cast<T*>(isvc_.step_orders.back());
    }

    ClusterRole role_;
    ScopedService<ScaleAcrossService> scale_across_{&role_};
};

}  // namespace intaketest
