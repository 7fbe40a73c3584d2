// Finished steps: the return code each publishes to its job, the release of
// the steps that depend on it, and termination.
#include "TimedQueuesTestSupport.h"
#include "zvapi/core/HeapRelease.h"
#include "zvapi/net/Element.h"

using namespace timedtest;

namespace {
class StepCompletionTest : public TimedTest {
protected:
    // The job's attribute of a name as an integer; -1 when it has none.
    int attribute(cmJob* j, const char* name) {
        Element* e = j->fetch(name);
        if (!e) return -1;
        int v = -1;
        e->get_int(v);
        e->deallocate();
        return v;
    }
};
}  // namespace

TEST_F(StepCompletionTest, FinishedStepsPublishTheirReturnCodesToTheJob) {
    struct Case {
        int state, status, rc;
    } cases[] = {
        {8, 0x0300, 3},     // exit status 3
        {8, 0x0009, 9},     // killed by signal 9
        {8, 0x0000, 0},
        {10, 0x0300, 1001}, // removed
        {12, 0, 1001},      // canceled
        {13, 0, 1002},      // not run
    };
    int n = 0;
    for (const Case& c : cases) {
        cmJob* j = make_job(("p." + std::to_string(++n)).c_str(), 2);
        cmStep* named = ready(j, 0);
        cmStep* numbered = ready(j, 1);
        named->name = "s3";
        numbered->name = "3";
        file(named);
        file(numbered);
        coretest::LogCapture log(D_SCHED);
        finish(named, c.state, c.status);
        finish(numbered, c.state, c.status);
        EXPECT_EQ(attribute(j, "s3"), c.rc) << n;
        EXPECT_EQ(attribute(j, "3"), -1) << n;  // a name beginning with a digit publishes nothing
        char line[200];
        snprintf(line, sizeof line, "step %s is COMPLETED, step name is s3, wait status is %x (hex), rc is %d\n",
                 named->id().c_str(), named->completionCode, c.rc);
        EXPECT_TRUE(log.contains(line)) << line;
        EXPECT_TRUE(q_.completedpath.contains(named));
        EXPECT_EQ(named->runMachineCount, 0);
    }
}

TEST_F(StepCompletionTest, AChainOfDependenciesIsSettledInOneCompletion) {
    struct Case {
        int status;
        int s2_state, s3_state;
    } cases[] = {
        // s1 ends 0: s2 is queued; s3 waits for s2's own code.
        {0x0000, STATE_IDLE, 19},
        // s1 ends 1: s2 does not run, publishes 1002 at once, and s3 follows.
        {0x0100, 13, 13},
    };
    int n = 0;
    for (const Case& c : cases) {
        cmJob* j = make_job(("c." + std::to_string(++n)).c_str(), 3);
        cmStep* s1 = ready(j, 0);
        cmStep* s2 = ready(j, 1);
        cmStep* s3 = ready(j, 2);
        s1->name = "s1";
        s2->name = "s2";
        s3->name = "s3";
        s2->dependency = "(s1 == 0)";
        s3->dependency = "(s2 == 0)";
        s2->flags |= Step::HAS_DEPENDENCY;
        s3->flags |= Step::HAS_DEPENDENCY;
        for (cmStep* s : {s1, s2, s3}) file(s);
        ASSERT_EQ(s2->state, 19);
        ASSERT_EQ(s3->state, 19);
        EXPECT_EQ(s1->userRec->dependent_steps_queued, 2);
        finish(s1, 8, c.status);
        EXPECT_EQ(s2->state, c.s2_state) << n;
        EXPECT_EQ(s3->state, c.s3_state) << n;
        if (c.s2_state == 13) {
            EXPECT_EQ(attribute(j, "s2"), 1002);
            EXPECT_EQ(attribute(j, "s3"), 1002);
            EXPECT_TRUE(q_.completedpath.contains(s3));
            EXPECT_TRUE(inactive_.contains(j));  // every step finished
        } else {
            EXPECT_TRUE(s2->stepMarks & cmStep::MARK_QUEUED);
            EXPECT_EQ(attribute(j, "s2"), -1);
            EXPECT_FALSE(inactive_.contains(j));
        }
        // Test clean-up: the remaining steps finish.
        for (cmStep* s : {s2, s3})
            if (s->state == STATE_IDLE || s->state == 19) finish(s, 8);
        inactive_.dequeue(j);
    }
}

TEST_F(StepCompletionTest, TerminationReleasesHeldMachinesAndTheLastStepTheJob) {
    QueuesHeld uq;  // as the daemon's completions hold it
    cmMachine* m = machine("node1");
    cmJob* j = make_job("t.1", 2);
    cmStep* a = ready(j, 0);
    cmStep* b = ready(j, 1);
    file(a);
    file(b);
    // b holds a machine it was never completed on.
    q_.dequeue_step(b);
    qsvc_.node_lists[node_of(b)] = {m};
    b->run_mach[0] = m;
    b->runMachineCount = 1;
    b->expectedEndTime = b->softLimitEndTime = static_cast<int32_t>(::time(nullptr) + 3600);
    hard_.enqueue(b);
    soft_.enqueue(b);
    int64_t released = HeapRelease::pending();
    b->changeState(14);
    q_.enqueue_step(b);
    EXPECT_EQ(HeapRelease::pending(), released + 1);  // counted for the heap's trim
    EXPECT_TRUE(qsvc_.node_lists[node_of(b)].empty());
    EXPECT_FALSE(hard_.contains(b) || soft_.contains(b));  // its wall-clock ends go with it
    EXPECT_FALSE(b->stepMarks & cmStep::MARK_INITIALIZED);  // no longer active in its job
    EXPECT_EQ(j->activeSteps, 1);
    EXPECT_TRUE(holds(indexes().jobPath(), "t.1"));
    EXPECT_FALSE(holds(indexes().stepPath(), b->id().c_str()));

    finish(a, 8);
    EXPECT_TRUE(inactive_.contains(j));
    q_.dequeue_step(a);
    a->changeState(14);
    q_.enqueue_step(a);
    EXPECT_FALSE(inactive_.contains(j));
    EXPECT_FALSE(holds(indexes().jobPath(), "t.1"));
    EXPECT_EQ(schedd_->schedd_steppath.count(), 0);
    b->run_mach[0] = nullptr;
}
