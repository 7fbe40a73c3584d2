// Priority rebalancing: waiting steps whose SYSPRIO changed are filed again
// in their new order; unchanged, running and misfiled steps are left alone.
#include "../daemon/StepQueuesFixture.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "cm/daemon/DaemonTimers.h"
#include "cm/daemon/StepQueueHelpers.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepOrder.h"
#include "cm/records/UserRec.h"
#include "cm/scheduler/Rebalance.h"
#include "zvapi/core/Clock.h"

using namespace steptest;
using namespace queuetest;

namespace {

class RebalanceTest : public StepQueuesTest {
protected:
    void SetUp() override {
        StepQueuesTest::SetUp();
        release_queues();
        config("SYSPRIO = 0");
    }
    void TearDown() override {
        if (user_) q_.userpath.do_dequeue(const_cast<char*>(user_->name.c_str()));
        StepQueuesTest::TearDown();
    }
    // Three queued Idle steps a, b, c with QDate 1, 2, 3.
    std::vector<cmStep*> three() {
        cmJob* j = make_job("r.1", 3);
        std::vector<cmStep*> v;
        for (int i = 0; i < 3; ++i) {
            cmStep* s = ready(j, i);
            file(s);
            s->QDate = i + 1;
            v.push_back(s);
        }
        // The daemon's user index holds every user record.
        user_ = v[0]->userRec;
        q_.userpath.do_enqueue(user_, const_cast<char*>(user_->name.c_str()));
        return v;
    }
    std::vector<cmStep*> class_queue_order(cmStep* any) {
        QueuesHeld uq;
        std::vector<cmStep*> out;
        any->userClassRec->queued_steps.for_each([&](cmStep* s) { out.push_back(s); });
        return out;
    }
    std::vector<cmStep*> globalwait_order() {
        QueuesHeld uq;
        std::vector<cmStep*> out;
        q_.globalwaitpath.scan([&](cmStep* s, void*, void*) { out.push_back(s); }, nullptr, nullptr);
        return out;
    }
    UserRec* user_ = nullptr;
};

TEST_F(RebalanceTest, ChangedSysprioReordersTheQueues) {
    auto v = three();
    ASSERT_EQ(class_queue_order(v[0]), (std::vector<cmStep*>{v[0], v[1], v[2]}));
    const int queued_before = v[0]->userRec->steps_queued;
    config("SYSPRIO = QDate");
    RebalanceScan scan(q_);
    auto f = scan.run(30);
    EXPECT_EQ(f.collected, 3);
    EXPECT_EQ(f.refiled, 3);
    EXPECT_EQ(f.skipped, 0);
    std::vector<cmStep*> want{v[2], v[1], v[0]};
    EXPECT_EQ(class_queue_order(v[0]), want);
    EXPECT_EQ(globalwait_order(), want);
    EXPECT_EQ(v[2]->sysprio, 3);
    EXPECT_EQ(v[2]->qSysprio, 3);
    EXPECT_EQ(v[0]->userRec->steps_queued, queued_before);
    for (cmStep* s : v) EXPECT_TRUE(s->stepMarks & cmStep::MARK_QUEUED);

    // Nothing changed since: no step is filed again.
    f = scan.run(30);
    EXPECT_EQ(f.collected, 3);
    EXPECT_EQ(f.refiled, 0);
    EXPECT_EQ(class_queue_order(v[0]), want);
}

// Steps whose filing does more than re-keying (a held step, a step whose
// start date is still ahead) are filed in full: they end where a new
// filing puts them, out of the waiting queue, while the plain one moves.
TEST_F(RebalanceTest, StepsWithMoreToFileAreFiledInFull) {
    auto v = three();
    {
        QueuesHeld uq;
        v[1]->flags |= Step::USER_HOLD;
        v[2]->stepVars()->startDate = Clock::now() + 3600;
    }
    config("SYSPRIO = QDate");
    RebalanceScan scan(q_);
    auto f = scan.run(30);
    EXPECT_EQ(f.refiled, 3);
    EXPECT_EQ(v[1]->state, STATE_HOLD);
    EXPECT_EQ(v[2]->state, STATE_DEFERRED);
    EXPECT_EQ(globalwait_order(), (std::vector<cmStep*>{v[0]}));
    QueuesHeld uq;
    EXPECT_TRUE(q_.holdpath.contains(v[1]));
    EXPECT_TRUE(deferred_.contains(v[2]));
    EXPECT_EQ(v[0]->sysprio, 1);
    EXPECT_EQ(v[2]->sysprio, 3);
}

TEST_F(RebalanceTest, StatesOutsideTheWaitingOnesAreNotRecomputed) {
    const int states[] = {STATE_PENDING, STATE_STARTING,  STATE_RUNNING, STATE_REMOVE_PENDING, STATE_VACATE_PENDING,
                          STATE_COMPLETED, STATE_REMOVED, STATE_CANCELED, STATE_NOT_RUN,       STATE_TERMINATED};
    auto v = three();
    config("SYSPRIO = 10 + QDate");
    bool first = true;
    for (int st : states) {
        SCOPED_TRACE(st);
        // The state changed since the step was filed (the queues are not
        // touched: rebalancing must not touch them either).
        v[1]->state = st;
        RebalanceScan scan(q_);
        auto f = scan.run(30);
        EXPECT_EQ(v[1]->sysprio, 0);
        // a and c change once, in the first run.
        EXPECT_EQ(f.refiled, first ? 2 : 0);
        first = false;
        v[1]->state = STATE_IDLE;
    }
    EXPECT_EQ(v[0]->sysprio, 11);
    EXPECT_EQ(v[2]->sysprio, 13);
}

TEST_F(RebalanceTest, MisfiledStepIsSkippedNotFatal) {
    auto v = three();
    {
        QueuesHeld uq;
        ASSERT_TRUE(v[1]->groupClassRec->queued_steps.remove(v[1]));
    }
    config("SYSPRIO = QDate");
    RebalanceScan scan(q_);
    auto f = scan.run(30);
    EXPECT_EQ(f.skipped, 1);
    EXPECT_EQ(f.refiled, 2);
    EXPECT_EQ(v[1]->sysprio, 0);
    EXPECT_TRUE(v[1]->userClassRec->queued_steps.contains(v[1]));
    QueuesHeld uq;
    v[1]->groupClassRec->queued_steps.insert(v[1]);
}

TEST_F(RebalanceTest, NotQueuedStepsStayNotQueuedInTheirNewOrder) {
    auto v = three();
    {
        // a and b wait at a limit (not queued), c stays queued.
        QueuesHeld uq;
        for (cmStep* s : {v[0], v[1]}) {
            q_.dequeue_step(s);
            stepq::out_of_class_queues(s);
            q_.unqueue_step(s);
            s->userClassRec->not_queued_steps.insert(s);
            s->groupClassRec->not_queued_steps.insert(s);
            s->flags |= cmStep::FLAG_NOT_QUEUED_USER;
        }
    }
    const int queued_before = v[0]->userRec->steps_queued;
    config("SYSPRIO = QDate");
    RebalanceScan scan(q_);
    auto f = scan.run(30);
    EXPECT_EQ(f.refiled, 3);
    EXPECT_EQ(f.skipped, 0);
    EXPECT_EQ(v[1]->sysprio, 2);
    EXPECT_EQ(v[0]->userRec->steps_queued, queued_before);
    QueuesHeld uq;
    std::vector<cmStep*> waiting;
    v[0]->userClassRec->not_queued_steps.for_each([&](cmStep* s) { waiting.push_back(s); });
    EXPECT_EQ(waiting, (std::vector<cmStep*>{v[1], v[0]}));
    for (cmStep* s : {v[0], v[1]}) {
        EXPECT_FALSE(s->stepMarks & cmStep::MARK_QUEUED);
        EXPECT_TRUE(s->flags & cmStep::FLAG_NOT_QUEUED_USER);
        EXPECT_TRUE(s->groupClassRec->not_queued_steps.contains(s));
        s->userClassRec->not_queued_steps.remove(s);
        s->groupClassRec->not_queued_steps.remove(s);
    }
}

TEST_F(RebalanceTest, SlicesGiveTheLockBack) {
    auto v = three();
    config("SYSPRIO = QDate");
    RebalanceScan scan(q_);
    // A slice of no time still decides one step.
    auto f = scan.run(30, 0);
    EXPECT_EQ(f.slices, 3);
    EXPECT_EQ(f.refiled, 3);
}

// The collection gives the lock back every 64 steps of an index too, and
// goes on after the step it stopped at: every step taken once, the new
// order complete.
TEST_F(RebalanceTest, CollectionSlicesResumeAfterTheLastStepTaken) {
    const int n = 150;
    cmJob* j = make_job("r.2", n);
    std::vector<cmStep*> v;
    for (int i = 0; i < n; ++i) {
        cmStep* s = ready(j, i);
        file(s);
        s->QDate = i + 1;
        v.push_back(s);
    }
    user_ = v[0]->userRec;
    q_.userpath.do_enqueue(user_, const_cast<char*>(user_->name.c_str()));
    config("SYSPRIO = QDate");
    RebalanceScan scan(q_);
    auto f = scan.run(30, 0);
    EXPECT_EQ(f.collected, n);
    EXPECT_EQ(f.refiled, n);
    std::vector<cmStep*> newest_first(v.rbegin(), v.rend());
    EXPECT_EQ(class_queue_order(v[0]), newest_first);
}

// Many steps re-keyed at once, whether their order is kept, reversed or
// shuffled: each of the four ordered queues ends holding every step in the
// order a new filing gives (enough steps for trees of several levels).
struct OrderChange {
    const char* name;
    const char* sysprio;
    bool shuffled;
};
class RebalanceOrderTest : public RebalanceTest, public ::testing::WithParamInterface<OrderChange> {};

TEST_P(RebalanceOrderTest, EveryQueueEndsInTheNewOrder) {
    const OrderChange& c = GetParam();
    const int n = 300;
    cmJob* j = make_job("m.1", n);
    std::vector<cmStep*> v;
    for (int i = 0; i < n; ++i) {
        cmStep* s = ready(j, i);
        file(s);
        s->QDate = c.shuffled ? (i * 7919) % n + 1 : i + 1;
        v.push_back(s);
    }
    user_ = v[0]->userRec;
    q_.userpath.do_enqueue(user_, const_cast<char*>(user_->name.c_str()));
    config(c.sysprio);
    RebalanceScan scan(q_);
    auto f = scan.run(30);
    EXPECT_EQ(f.collected, n);
    EXPECT_EQ(f.refiled, n);
    EXPECT_EQ(f.skipped, 0);
    QueuesHeld uq;
    for (StepIndex* idx : {&v[0]->userClassRec->queued_steps, &v[0]->groupClassRec->queued_steps,
                           &v[0]->classRec->queued_steps}) {
        std::vector<cmStep*> got;
        idx->for_each([&](cmStep* s) { got.push_back(s); });
        std::vector<cmStep*> want(v);
        std::sort(want.begin(), want.end(), [&](cmStep* a, cmStep* b) { return idx->order()(a, b) < 0; });
        EXPECT_EQ(got, want);
    }
    std::vector<cmStep*> wait;
    q_.globalwaitpath.scan([&](cmStep* s, void*, void*) { wait.push_back(s); }, nullptr, nullptr);
    std::vector<cmStep*> want(v);
    std::sort(want.begin(), want.end(), [](cmStep* a, cmStep* b) { return step_prio_compare(a, b) < 0; });
    EXPECT_EQ(wait, want);
}

INSTANTIATE_TEST_SUITE_P(Changes, RebalanceOrderTest,
                         ::testing::Values(OrderChange{"kept", "SYSPRIO = 0 - QDate", false},
                                           OrderChange{"reversed", "SYSPRIO = QDate", false},
                                           OrderChange{"shuffled", "SYSPRIO = QDate", true}),
                         [](const ::testing::TestParamInfo<OrderChange>& i) { return std::string(i.param.name); });

TEST_F(RebalanceTest, TimerRunsTheActionOnlyWithAPositiveInterval) {
    auto v = three();
    config("SYSPRIO = QDate");
    Rebalance timer;
    RebalanceScan::install(timer, &q_);
    timer.post_ready();
    timer.update_interval(0);
    timer.wakeup();
    timer.wait_till_inactive();
    EXPECT_EQ(timer.interval(), 0);
    EXPECT_EQ(v[2]->sysprio, 0);

    timer.update_interval(3600 * 1000);
    timer.wakeup();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto moved = [&] {
        QueuesHeld uq;
        return v[2]->sysprio == 3;
    };
    while (!moved() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    timer.stop();
    RebalanceScan::install(timer, nullptr);
    EXPECT_EQ(v[2]->sysprio, 3);
}

}  // namespace
