// The daemon's own step services (CmStepSubsystems, as the daemon installs
// them) under the records' step operations: a preempted and resumed step
// is filed again by the real queues, and its consumables are charged by the
// machine model and given back.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "StepQueuesFixture.h"
#include "cm/daemon/CmServices.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/machine/ZvResource.h"

using namespace queuetest;

namespace {

class StepWiringTest : public StepQueuesTest {
protected:
    void SetUp() override {
        StepQueuesTest::SetUp();
        wiring_ = std::make_unique<CmStepSubsystems>(q_, work_pending_);
        install_step_subsystems(wiring_.get());
        // The daemon's machines: the schedd of a step is made when named.
        Machine::setAllocator(&cmMachine::alloccmMachine);
    }
    void TearDown() override {
        for (cmStep* s : held_) s->scheddMachine.reset("fixture");
        if (Machine* sm = Machine::find_machine("schedd1", 0)) {
            sm->rel_ref("fixture");
            Machine::remove_machine("schedd1");
        }
        install_step_subsystems(&qsvc_);
        wiring_.reset();
        StepQueuesTest::TearDown();
    }
    // A running step of two tasks, each asking for 100 of ConsumableMemory,
    // on a machine that offers 1000.
    cmStep* running_step(const char* job, cmMachine*& m, Node*& n) {
        cmJob* j = make_job(job, 1, {2});
        cmStep* s = step_of(j, 0);
        UiList<Node>::cursor_t nc = nullptr;
        Node* node = s->nodes.list().next(nc);
        UiList<Task>::cursor_t tc = nullptr;
        node->tasks.list().next(tc)->resourceReqs.insert_last(new ResourceReq("ConsumableMemory", 100));
        s = ready(j, 0);
        m = registered((std::string(job) + ".m").c_str());
        if (!m->resources().find("ConsumableMemory")) m->resources().add(new ZvResource("ConsumableMemory", 1000));
        n = place(s, m);
        s->changeState(STATE_RUNNING);
        q_.enqueue_step(s);
        return s;
    }
    int64_t memory_used(cmMachine* m) { return m->resources().find("ConsumableMemory")->used.getReal(); }
    // The step ends: it leaves the queues and gives its machine back.
    void end(cmStep* s) {
        q_.dequeue_step(s);
        s->changeState(STATE_COMPLETED);
        s->decrement_count();
    }
    void unplace(cmStep* s, Node* n) {
        node_machines<ZvMachine>(n)->clear_associations();
        s->run_mach[0] = nullptr;
    }

    std::atomic<int> work_pending_{0};
    std::unique_ptr<CmStepSubsystems> wiring_;
};

TEST_F(StepWiringTest, APreemptedAndResumedStepIsRefiledAndItsConsumablesGivenBack) {
    for (int kind : {SCHEDULER_BACKFILL, SCHEDULER_HOLD_AND_DEFER}) {
        SCOPED_TRACE(kind);
        scheduler_.kind_value = kind;
        cmMachine* m = nullptr;
        Node* n = nullptr;
        cmStep* s = running_step(kind == SCHEDULER_BACKFILL ? "bf.1" : "hd.1", m, n);
        // Charged when filed running: two tasks of 100 each.
        EXPECT_EQ(memory_used(m), 200);

        // Held for a preemption: filed again as preempt pending, on the user
        // preempted queue, with work pending.
        work_pending_ = 0;
        s->preempt_hold();
        EXPECT_EQ(s->state, STATE_PREEMPT_PENDING);
        EXPECT_EQ(s->queuedState, STATE_RUNNING);
        EXPECT_EQ(q_.userpreemptedpath.count(), 1);
        EXPECT_EQ(work_pending_.load(), 1);

        // The schedd reports it preempted; released by the user, it moves
        // to the system preempted queue.
        q_.dequeue_step(s);
        s->changeState(STATE_PREEMPTED);
        q_.enqueue_step(s);
        work_pending_ = 0;
        s->preempt_unhold();
        EXPECT_EQ(q_.userpreemptedpath.count(), 0);
        EXPECT_EQ(q_.systempreemptedpath.count(), 1);
        EXPECT_EQ(work_pending_.load(), 1);

        // Resumed and running again: charged once, not twice.
        q_.dequeue_step(s);
        EXPECT_EQ(q_.systempreemptedpath.count(), 0);
        s->changeState(STATE_RUNNING);
        q_.enqueue_step(s);
        EXPECT_EQ(memory_used(m), 200);

        // Ended: the machine's consumables are given back.
        end(s);
        EXPECT_EQ(memory_used(m), 0);
        unplace(s, n);
    }
}

// A release never takes more than is in use (a step given back twice).
TEST_F(StepWiringTest, AReleaseStopsAtNothingInUse) {
    cmMachine* m = nullptr;
    Node* n = nullptr;
    cmStep* s = running_step("rel.1", m, n);
    EXPECT_EQ(memory_used(m), 200);
    wiring_->release_node_resources(s, n, m);
    wiring_->release_node_resources(s, n, m);
    EXPECT_EQ(memory_used(m), 0);
    wiring_->consume_node_resources(s, n, m);
    EXPECT_EQ(memory_used(m), 200);
    end(s);
    EXPECT_EQ(memory_used(m), 0);
    unplace(s, n);
}

}  // namespace
