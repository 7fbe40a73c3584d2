// A step's wall clock, dependency, machines, orders in flight, job keys and
// its return to Idle.
#include <atomic>
#include <thread>

#include "StepOpsTestSupport.h"
#include "zvapi/net/TransAction.h"

using namespace steptest;

namespace {
class StepQueries : public StepOpsTest {};

// An order that does nothing when run; the cases below need it just for its reference count and
// its place in a step's list.
struct NullOrder : OutboundTransAction {
    NullOrder() : OutboundTransAction(235, SOCKET_STREAM) {}
    void do_command() override {}
};
}  // namespace

TEST_F(StepQueries, WallClockRemainingEndsAndAdjustments) {
    cmStep* s = step_of(make_job("h.1", 1));
    s->stepVars()->limits[LIMIT_WALL_CLOCK].hard = 3600;
    s->state = STATE_RUNNING;
    // The remaining time is the hard limit plus a margin of 5 seconds: 3600 + 5. Extra wall clock
    // is added on top, giving 3615 below.
    EXPECT_EQ(s->expectedWallClockRemaining(), 3605);
    s->extraWallClock = 10;
    EXPECT_EQ(s->expectedWallClockRemaining(), 3615);
    s->extraWallClock = 0;
    s->state = STATE_PREEMPTED;
    s->preemptionTime = 50000;
    s->expectedEndTime = 51000;
    // A preempted step counts from the moment it was preempted, not from its limit: 51000 - 50000
    // + 5 = 1005.
    EXPECT_EQ(s->expectedWallClockRemaining(), 1005);
    s->state = STATE_RUNNING;
    EXPECT_EQ(s->expectedEndTimeAt(1000), 1000 + 3605);
    // 0x7fffff00 leaves only 255 seconds before the 32-bit maximum, so adding 3605 stops at
    // 0x7fffffff instead of wrapping to a negative time.
    EXPECT_EQ(s->expectedEndTimeAt(0x7fffff00), 0x7fffffff);

    s->expectedEndTime = 0x7fffff00;
    s->adj_expected_end_time(1000);
    EXPECT_EQ(s->expectedEndTime, 0x7fffffff);
    s->adj_expected_end_time(-100);
    // The subtraction starts from the clamped value; the part of the 1000 seconds that did not fit
    // is forgotten.
    EXPECT_EQ(s->expectedEndTime, 0x7fffffff - 100);
    s->softLimitEndTime = 2000000000;
    s->adj_soft_limit_end_time(2000000000);
    EXPECT_EQ(s->softLimitEndTime, 0x7fffffff);

    scheduler_.space_time = 1000;
    // The bound is inclusive: a step that would end at 4605 ends by 4605 but not by 4604.
    EXPECT_TRUE(s->willEndBy(1000 + 3605));
    EXPECT_FALSE(s->willEndBy(1000 + 3604));
    scheduler_.space_time = 0x7fffff00;
    // Here the end itself would pass the 32-bit maximum, and the answer is then false even for the
    // largest possible deadline.
    EXPECT_FALSE(s->willEndBy(INT64_MAX));

    s->state = STATE_IDLE;
    s->updateWallClockUsed();
    EXPECT_EQ(s->wallClockUsed, 0);
    s->state = STATE_RUNNING;
    s->clockStopped = 1;
    s->clockStopTime = 1000;
    s->expectedEndTime = 3000;
    s->updateWallClockUsed();
    // With the clock stopped, the time left is frozen at 3000 - 1000 = 2000, so 1600 of the 3600
    // seconds are used. The 5 second margin plays no part.
    EXPECT_EQ(s->wallClockUsed, 3600 - 2000);
}

TEST_F(StepQueries, SchedulableAndDependency) {
    cmStep* s = step_of(make_job("h.1", 1));
    struct Case {
        int state, pending;
        bool schedulable;
    } cases[] = {{STATE_IDLE, 0, true}, {STATE_PREEMPTED, 0, true}, {STATE_IDLE, 1, false}, {STATE_RUNNING, 0, false}};
    // Idle and preempted steps can be scheduled, but a start that is already pending rules the
    // step out whatever its state.
    for (const Case& c : cases) {
        s->state = c.state;
        s->startPending = c.pending;
        EXPECT_EQ(s->isSchedulable(), c.schedulable);
    }
    EXPECT_TRUE(s->dependencyCanBeEvaluated());  // no dependency flag
    s->flags |= Step::HAS_DEPENDENCY;
    EXPECT_FALSE(s->dependencyCanBeEvaluated());  // the flag, no text
    // Starts at -1 so that the 1 found below must have been written by the evaluation.
    int v = -1;
    s->dependency = "1 == 1";
    EXPECT_TRUE(s->dependencyCanBeEvaluated(&v));
    EXPECT_EQ(v, 1);
    s->dependency = "NoStepOfThatName == 0";
    EXPECT_FALSE(s->dependencyCanBeEvaluated(&v));
    // A text that would close the statement's parenthesis is one operand or
    // nothing: it never changes what is evaluated.
    s->dependency = "0) || (1";
    EXPECT_FALSE(s->dependencyCanBeEvaluated(&v));
}

TEST_F(StepQueries, MachinesOfTheNodes) {
    cmJob* j = make_job("h.1", 2, {1, 1});
    cmStep* a = step_of(j, 0);
    cmStep* b = step_of(j, 1);
    cmMachine* m1 = FakeSubsystems::as_cm(svc_.add_machine("m1"));
    cmMachine* m2 = FakeSubsystems::as_cm(svc_.add_machine("m2"));
    cmMachine* m3 = FakeSubsystems::as_cm(svc_.add_machine("m3"));
    // A null cursor starts the walk at the head of a list, so it is set back to null before the
    // nodes of the second step are read.
    UiList<Node>::cursor_t c = nullptr;
    Node* a0 = a->nodes.list().next(c);
    Node* a1 = a->nodes.list().next(c);
    c = nullptr;
    Node* b0 = b->nodes.list().next(c);
    svc_.node_lists[a0] = {m1};
    svc_.node_lists[a1] = {m2};
    svc_.node_lists[b0] = {m3};
    EXPECT_TRUE(a->usesMachine(m2));
    EXPECT_FALSE(a->usesMachine(m3));
    EXPECT_FALSE(a->usesMachine(nullptr));
    EXPECT_FALSE(a->sharesMachinesWithStep(b));
    // The shared machine stands second in this list, so the comparison has to look beyond the
    // first machine of a node.
    svc_.node_lists[b0] = {m3, m2};
    EXPECT_TRUE(a->sharesMachinesWithStep(b));
    EXPECT_FALSE(FakeSubsystems::fake(m2)->marked);  // marks cleared again
    a->removeMachines();
    EXPECT_TRUE(svc_.node_lists[a0].empty());
    EXPECT_TRUE(svc_.node_lists[a1].empty());
}

TEST_F(StepQueries, OrdersInFlightHoldAReference) {
    cmStep* s = step_of(make_job("h.1", 1));
    NullOrder* o = new NullOrder;
    // This reference belongs to the test and keeps the order alive after the step lets go of it,
    // so the count can still be read.
    o->get_ref("test");
    coretest::LogCapture log(D_REFCOUNT);
    s->enqueued(o);
    EXPECT_EQ(o->display_ref(), 2);
    EXPECT_EQ(s->activeTransactions.count(), 1);
    s->dequeued(o);
    EXPECT_EQ(o->display_ref(), 1);
    s->dequeued(o);  // not there: nothing
    EXPECT_EQ(o->display_ref(), 1);
    EXPECT_TRUE(log.contains("reference count decremented to 1\n"));
    s->enqueued(o);
    // Purging empties the list and also gives back the reference taken by enqueued(), leaving only
    // the test's own.
    s->purgeTransActions();
    EXPECT_EQ(s->activeTransactions.count(), 0);
    EXPECT_EQ(o->display_ref(), 1);
    o->rel_ref("test");
}

// The orders of a step are queued and finished on other threads while the
// step is purged: every order ends with the reference it came with.
TEST_F(StepQueries, PurgingRacesOrdersComingAndGoing) {
    cmStep* s = step_of(make_job("h.1", 1));
    std::vector<NullOrder*> orders;
    for (int i = 0; i < 8; ++i) {
        orders.push_back(new NullOrder);
        // With a reference held for the whole run, an order purged by one thread can be queued
        // again by the other without having been destroyed in between.
        orders.back()->get_ref("test");
    }
    std::atomic<bool> stop{false};
    std::thread queue([&] {
        while (!stop.load())
            for (NullOrder* o : orders) {
                s->enqueued(o);
                s->dequeued(o);
                // Each round ends with the order queued, so the purging thread regularly finds
                // entries to remove while this thread adds and removes others.
                s->enqueued(o);
            }
    });
    for (int i = 0; i < 2000; ++i) s->purgeTransActions();
    stop = true;
    queue.join();
    // The last round of the thread leaves orders in the list. Only after join() can a purge be
    // final, because nothing is queued behind it any more.
    s->purgeTransActions();
    EXPECT_EQ(s->activeTransactions.count(), 0);
    for (NullOrder* o : orders) {
        EXPECT_EQ(o->display_ref(), 1);
        o->rel_ref("test");
    }
}

TEST_F(StepQueries, DispatchAndJobKeys) {
    cmStep* s = step_of(make_job("h.1", 1));
    coretest::LogCapture log(D_STEP | D_FULLDEBUG);
    s->dispatched(12345);
    EXPECT_EQ(s->jobKey, 5);
    EXPECT_EQ(s->lastDispatchTime, 12345);
    EXPECT_NE(s->acctKey, 0u);
    s->dispatched(0);  // gives the key back, keeps the last dispatch time
    // -1 stands for no key. The key itself went back to the service, which recorded the 5.
    EXPECT_EQ(s->jobKey, -1);
    EXPECT_EQ(s->dispatchTime, 0);
    EXPECT_EQ(s->lastDispatchTime, 12345);
    ASSERT_EQ(svc_.returned_keys.size(), 1u);
    EXPECT_EQ(svc_.returned_keys[0], 5);

    s->stepVars()->flags |= StepVars::SCALE_ACROSS;
    svc_.next_key = 5;
    log.clear();
    s->dispatched(20000);
    // A scale-across step carries its key shifted up by 16 bits: 5 * 65536 = 0x50000. The service
    // keeps dealing in the plain 5, so recording and returning must shift it back.
    EXPECT_EQ(s->jobKey, 0x50000);
    EXPECT_TRUE(log.contains("Adjusted Job Key 50000 assigned to step"));
    s->recordJobKey();
    ASSERT_EQ(svc_.recorded_keys.size(), 1u);
    EXPECT_EQ(svc_.recorded_keys[0], 5);
    s->returnJobKey();
    EXPECT_EQ(svc_.returned_keys.back(), 5);

    s->stepVars()->flags |= 0x2000;  // takes no job key
    EXPECT_EQ(s->createJobKey(), -1);
    EXPECT_EQ(s->jobKey, -1);
}

TEST_F(StepQueries, ReturnToIdleKeepsMapsOfAnUnchangedShape) {
    cmStep* s = step_of(make_job("h.1", 1, {1, 1}));
    // Two maps for two nodes: the shape already matches when transformStep() runs, so the maps and
    // their time stamp have to survive.
    s->nodeMachineMaps.resize(2);
    s->nodeMachineMaps[0] = new BitVector(8);
    s->nodeMachineMaps[1] = new BitVector(8);
    s->vectorMapTime = 99;
    s->transformStep();
    EXPECT_NE(s->nodeMachineMaps[0], nullptr);
    EXPECT_NE(s->nodeMachineMaps[1], nullptr);
    EXPECT_EQ(s->vectorMapTime, 99);
}
