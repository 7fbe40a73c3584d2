// Fixture of the step queue and step scan tests: a StepQueues of its own
// over plain timed queues, the step services, and real machines.
#pragma once

#include <memory>
#include <vector>

#include "../machines/RecordedOrders.h"
#include "../records/StepOpsTestSupport.h"
#include "cm/daemon/StepQueues.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/StepOrder.h"
#include "zvapi/core/TimeDelayQueue.h"
#include "zvapi/model/job/NodeMachineList.h"

namespace queuetest {
using namespace steptest;
// A plain timed queue of steps for the deferred and assigned queues; its
// entries fall due an hour on, so its timer never takes one off while a
// test looks.
class StepDelayQueue : public TimeDelayQueue<Context> {
public:
    StepDelayQueue() : TimeDelayQueue<Context>(nullptr) {}
    bool has(Context* c) { return contains_entry(c); }
    time_t get_timestamp(Context*) override { return ::time(nullptr) + 3600; }
};

class QueueSubsystems : public FakeSubsystems {
public:
    StepQueues* q = nullptr;
    void addmax_step(cmStep* s) override {
        admitted.push_back(s);
        q->addmax_step(s);
    }
    // The steps of the not-run notices queued, in order.
    std::vector<std::string> not_run;
    void queue_step_order(cmStep*, cmMachine*, OutboundTransAction* t) override {
        if (auto* n = ordertest::recorded(t, "not_run")) not_run.push_back(n->step_id);
        if (t) t->free_if_unheld();
    }
};

class StepQueuesTest : public StepOpsTest {
protected:
    void SetUp() override {
        StepOpsTest::SetUp();
        install_step_subsystems(&qsvc_);
        qsvc_.q = &q_;
        scheduler_.kind_value = SCHEDULER_BACKFILL;
    }
    void TearDown() override {
        QueuesHeld uq;
        for (cmStep* s : filed_) {
            if (s->state == 3 || s->state == 7 || s->state == 1) q_.dequeue_step(s);
        }
        // The counted queues give back what they hold.
        std::vector<cmStep*> left;
        auto collect = [&left](cmStep* s, void*, void*) { left.push_back(s); };
        q_.globalwaitpath.scan(collect, nullptr, nullptr);
        for (cmStep* s : left) q_.globalwaitpath.dequeue(s);
        left.clear();
        q_.fastpath.scan(collect, nullptr, nullptr);
        for (cmStep* s : left) q_.fastpath.dequeue(s);
        for (cmStep* s : held_) s->rel_ref("fixture");
        install_step_subsystems(&svc_);
        for (auto& m : machines_) m.release()->rel_ref("fixture");
        for (cmMachine* m : registered_) {
            string n = m->name();
            Machine::remove_machine(n.c_str());
            m->rel_ref("fixture");
        }
        Machine::setAllocator(nullptr);
        StepOpsTest::TearDown();
    }
    // A step of alice ready for filing (no schedd machine: the counts of the
    // schedd are tested with a real machine where needed).
    cmStep* ready(cmJob* j, int i) {
        QueuesHeld uq;
        cmStep* s = step_of(j, i);
        s->initialize();
        s->get_ref("fixture");  // the daemon's step index holds one
        held_.push_back(s);
        s->scheddMachine.reset("fixture");
        s->userRec->step_count++;
        s->groupRec->step_count++;
        return s;
    }
    // Files an Idle step as a new one would be.
    void file(cmStep* s) {
        QueuesHeld uq;
        q_.add_to_user(s);
        q_.enqueue_step(s);
        filed_.push_back(s);
    }
    cmMachine* machine(const char* name) {
        cmMachine* m = new cmMachine;
        m->get_ref("fixture");
        m->cmInit(name);
        machines_.emplace_back(m);
        return m;
    }

    // Puts the step's first node on a machine (the node's own list, with an
    // instance count, and the services' view of it).
    Node* place(cmStep* s, cmMachine* m, int count = 1) {
        UiList<Node>::cursor_t cur = nullptr;
        Node* n = s->nodes.list().next(cur);
        qsvc_.node_lists[n] = {m};
        auto saved = Node::_machineListAllocFcn;
        install_node_machine_list<ZvMachine>();
        auto* u = new NodeMachineUsage;
        u->count = count;
        node_machines<ZvMachine>(n, true)->insert_last(m, u);
        Node::_machineListAllocFcn = saved;
        return n;
    }
    // A machine of the machine index (named), of the configuration in force.
    cmMachine* registered(const char* name) {
        Machine::setAllocator(&cmMachine::alloccmMachine);
        auto* m = static_cast<cmMachine*>(Machine::find_machine(name, 1));
        m->cmInit(m->name());
        m->config_count.set(ZvConfig::global_config_count.load());
        registered_.push_back(m);
        return m;
    }

    int dirty = 0;
    Semaphore dirty_lock{1, 0, 0, "queue_dirty_flags"};
    StepDelayQueue deferred_, assigned_;
    StepQueues q_{deferred_, assigned_, dirty, dirty_lock};
    QueueSubsystems qsvc_;
    std::vector<cmStep*> filed_, held_;
    std::vector<std::unique_ptr<cmMachine>> machines_;
    std::vector<cmMachine*> registered_;
    // The orders the queues ask the handlers for, recorded.
    ordertest::RecordingOrdersScope handler_orders_;
};
}  // namespace queuetest
