// The central manager's steps and jobs: defaults, references, locks, the
// job's step counts and the inactive queue, coschedule walks, job maps.
#include <gtest/gtest.h>

#include <cstdlib>

#include "RecordsTestSupport.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "util/StreamTestUtil.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

// Runs steps and jobs on the bare record indexes, without step subsystem hooks or a scheduler.
// TearDown does not clean up jobs, so each test has to empty the job path of what it filed.
class StepJobTest : public recordtest::RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        Step::_allocFcn = []() -> Step* { return new cmStep; };
        Job::_allocFcn = []() -> Job* { return new cmJob; };
    }
    void TearDown() override {
        Step::_allocFcn = nullptr;
        Job::_allocFcn = nullptr;
        RecordsTest::TearDown();
    }
    // A job of `n` coscheduled steps with one node each, in the job path.
    cmJob* make_job(const char* name, int n) {
        cmJob* j = new cmJob;
        j->setName(name);
        for (int i = 0; i < n; ++i) {
            cmStep* s = new cmStep;
            s->number = i;
            j->steps().addStep(s);
            s->createId();
            s->stepVars()->flags = StepVars::COSCHEDULE;
            Node* node = new Node;
            // These numbers come back in the log line of job_new(), as "min_instance 3, tasks # is
            // 4".
            node->minInstances = node->maxInstances = 3;
            Task* t = new Task;
            t->setNumTasks(4);
            node->addTask(t);
            s->addNode(node);
        }
        // From here on the path's reference is the only one on the job. A test that needs the job
        // after its dequeue must take a reference first.
        indexes().jobPath().enqueue(j, const_cast<char*>(name));
        return j;
    }
};

TEST_F(StepJobTest, NewStepDefaults) {
    cmStep s;
    EXPECT_EQ(s.sub_type(), 50);
    // The times, the generation and the job key start at -1, which keeps "not set" apart from a
    // real 0.
    EXPECT_EQ(s.preemptEventTime, -1);
    EXPECT_EQ(s.preemptorEndTime, -1);
    EXPECT_EQ(s.QDate, -1);
    EXPECT_EQ(s.vectorMapGeneration, -1);
    EXPECT_EQ(s.preemptEvent, 1);
    EXPECT_EQ(s.preemptStepKind, 0);
    EXPECT_EQ(s.preemptWaitListCurrent, 1);
    EXPECT_EQ(s.windowAccounting, 1);
    EXPECT_EQ(s.stepMarks, 0u);
    EXPECT_EQ(s.queuedState, 0);
    EXPECT_EQ(s.jobKey, -1);
    EXPECT_FALSE(s.scheddMachine);
    EXPECT_FALSE(s.jobRec);
    EXPECT_EQ(s.userRec, nullptr);
    EXPECT_EQ(s.classRec, nullptr);
    EXPECT_EQ(s.run_mach.size(), 0);
    EXPECT_EQ(s.topDog, nullptr);
    EXPECT_EQ(s.downMachineNames.size(), 0);
    EXPECT_EQ(s.downMachineNames.increment(), 5);
    // A lock value of 1 with no readers means that nobody holds the lock.
    EXPECT_EQ(s.scaleAcrossLock.value(), 1);
    EXPECT_EQ(s.scaleAcrossLock.reader_count(), 0);
}

TEST_F(StepJobTest, ReferencesAreTracedAndTheLastReleaseDeletes) {
    coretest::LogCapture log(D_REFCOUNT | D_STEP | D_FULLDEBUG);
    cmStep* s = new cmStep;
    s->setId("h.3.0");
    EXPECT_EQ(s->get_ref("first"), 1);
    EXPECT_EQ(s->get_ref(nullptr), 2);
    EXPECT_EQ(s->rel_ref(nullptr), 1);
    // This release deletes the step, so s must not be used below; the remaining checks read only
    // the log.
    EXPECT_EQ(s->rel_ref("last"), 0);
    EXPECT_TRUE(log.contains("+REF(STEP): h.3.0: count incremented to 1, label first.\n"));
    EXPECT_TRUE(log.contains("+REF(STEP): h.3.0: count incremented to 2, label NULL.\n"));
    EXPECT_TRUE(log.contains("Entering cmStep destructor for Step ("));
    // The decrement line still names the step after it is gone.
    EXPECT_TRUE(log.contains("-REF(STEP): h.3.0: count decremented to 0, label last.\n"));
}

TEST_F(StepJobTest, ReleaseBelowZeroIsFatal) {
    cmStep s;
    // The death test runs the release in a child process, so the step in this process keeps its
    // count and is destroyed normally.
    EXPECT_DEATH(s.rel_ref("x"), "fell below zero");
}

TEST_F(StepJobTest, LocksAreSkippedForTheNoLockRouteFlag) {
    coretest::LogCapture log(D_LOCK);
    cmStep s;
    s.setId("h.1.0");
    NetRecordStream skip(XDR_ENCODE);
    // With this route flag both the lock and the unlock call do nothing. The choice depends on the
    // stream, so a lock and its unlock have to be given the same one.
    skip.setRouteFlag(0x27000000);
    s.contextLock(&skip);
    EXPECT_EQ(s.stepLock().value(), 1);
    s.contextUnLock(&skip);
    EXPECT_EQ(s.stepLock().value(), 1);
    EXPECT_EQ(log.text(), "");
    NetRecordStream other(XDR_ENCODE);
    other.setRouteFlag(0x3100001f);
    s.contextLock(&other);
    // A write hold takes the value from 1 to 0, while a read hold is seen in the reader count.
    EXPECT_EQ(s.stepLock().value(), 0);
    s.contextUnLock(&other);
    EXPECT_EQ(s.stepLock().value(), 1);
    // A null stream has no route flag to skip for, so the lock is taken.
    s.contextReadLock(nullptr);
    EXPECT_EQ(s.stepLock().reader_count(), 1);
    s.contextUnLock(nullptr);
    EXPECT_TRUE(log.contains("Attempting to lock Step h.1.0 for write, value = 1\n"));
    EXPECT_TRUE(log.contains(": Got Step write lock, value = 0\n"));
    EXPECT_TRUE(log.contains("Attempting to lock Step h.1.0 for read"));
    EXPECT_TRUE(log.contains("Releasing lock on Step h.1.0 , value = "));
    log.clear();
    // A null step is logged under the caller's name and line and otherwise ignored, for locking as
    // well as for unlocking.
    Step::writeLock(nullptr, nullptr, "caller", 7);
    Step::unlock(nullptr, nullptr, "caller", 8);
    EXPECT_TRUE(log.contains("caller: Attempt to lock null Step exclusive at line 7\n"));
    EXPECT_TRUE(log.contains("caller: Attempt to release lock on null Step at line 8\n"));
}

TEST_F(StepJobTest, MessagesAndTimesUnderTheMessagesLock) {
    cmStep s;
    s.setMessages("a");
    s.messages("b");
    string m;
    // messages() appends to what is there: "a" and then "b" give "ab".
    EXPECT_EQ(s.getMessages(m), "ab");
    s.clearMessages();
    EXPECT_EQ(s.messagesCopy(), "");
    s.estimatedStartTime(5);
    s.consideredAt(6);
    EXPECT_EQ(s.estimatedStartTime(), 5);
    EXPECT_EQ(s.consideredAt(), 6);
}

TEST_F(StepJobTest, DestructionLeavesTheJobAndReleasesItsLinks) {
    coretest::LogCapture log(D_LOCK | D_REFCOUNT);
    cmJob* j = make_job("h.5", 2);
    j->get_ref("test");
    cmStep* s = static_cast<cmStep*>(j->firstStep());
    s->jobRec.set(j, "link");
    EXPECT_EQ(j->display_ref(), 3);  // path, test, step
    // Left for the destructor to free; the test does not delete it.
    s->nodeMachineMaps[0] = new BitVector(8);
    s->run_mach[2] = nullptr;
    // The step has had no counted reference so far, so this pair takes the count to 1 and back to
    // 0, and the release deletes the step.
    s->get_ref("test");
    s->rel_ref("test");
    // The destructor took the step out of the job's list (2 steps become 1) and dropped the link
    // in jobRec (3 references become 2).
    EXPECT_EQ(j->stepCount(), 1);
    EXPECT_EQ(j->display_ref(), 2);
    EXPECT_TRUE(log.contains("Attempting to lock Step list lock on Job h.5 for write, value = 1\n"));
    EXPECT_TRUE(log.contains("Got Job's Step list write lock, value = 0\n"));
    EXPECT_TRUE(log.contains("Releasing Step list lock on Job h.5 , value = 0\n"));
    EXPECT_TRUE(log.contains("label virtual cmStep::~cmStep()"));
    // A step whose job is gone skips the removal.
    cmStep* other = static_cast<cmStep*>(j->firstStep());
    // Removed by hand first, so that the destructor finds no job to leave. The step has no counted
    // references and can be deleted directly.
    j->steps().removeStep(other);
    EXPECT_EQ(other->job(), nullptr);
    delete other;
    indexes().jobPath().dequeue(const_cast<char*>("h.5"));
    j->rel_ref("test");
}

TEST_F(StepJobTest, JobCountsAcrossCompletionsAndTerminations) {
    // Simulated time stands still: the inactive queue's own timer takes no
    // job due now while the test looks at the queue.
    Clock::Simulated sim(1700000000);
    coretest::LogCapture log(D_FULLDEBUG | D_LOCK);
    cmJob* j = make_job("h.7", 3);
    // Keeps the job alive after it leaves the job path, so its counts can still be read; it is the
    // one reference left at the end.
    Ref<cmJob> hold(j, "test");
    InactiveQueue& q = indexes().inactiveQueue();
    j->job_new();
    j->job_new();
    EXPECT_EQ(j->stepsInDaemon, 2);
    EXPECT_EQ(j->activeSteps, 2);
    EXPECT_TRUE(log.contains("Job h.7 has 2 active steps, min_instance 3, tasks # is 4\n"));
    EXPECT_TRUE(log.contains(" LOCK: Requested lock for cmJob for job h.7 in cmJob::job_new\n"));
    EXPECT_TRUE(log.contains(" LOCK: Released lock for cmJob for job h.7 in cmJob::job_new\n\n"));
    // The result is the number of steps still active: 2 become 1, and the job stays out of the
    // inactive queue until the number is 0.
    EXPECT_EQ(j->job_completed(), 1);
    EXPECT_FALSE(q.contains(j));
    EXPECT_EQ(j->job_completed(), 0);
    EXPECT_TRUE(q.contains(j));
    EXPECT_TRUE(log.contains("Job h.7 enqueued inactive\n"));
    EXPECT_GT(j->inactiveDueTime.tv_sec, 0);
    // A step arriving now takes the job out again.
    j->job_new();
    EXPECT_FALSE(q.contains(j));
    EXPECT_EQ(j->activeSteps, 1);
    EXPECT_EQ(j->job_completed(), 0);
    EXPECT_TRUE(q.contains(j));
    // Three job_new() calls were made, so three terminations are needed. After two, one step is
    // still in the daemon and the job stays in the path; the third takes it out of the queue and
    // the path.
    j->job_terminated();
    j->job_terminated();
    EXPECT_EQ(indexes().jobPath().count(), 1);
    j->job_terminated();
    EXPECT_FALSE(q.contains(j));
    EXPECT_EQ(indexes().jobPath().count(), 0);
    EXPECT_TRUE(log.contains("Job h.7 terminated\n"));
    EXPECT_EQ(j->display_ref(), 1);
}

TEST_F(StepJobTest, CountFaultsAreFatal) {
    cmJob* j = make_job("h.8", 1);
    // No step is active yet, so this completion would take the count from 0 to -1. It happens in
    // the child process, and the count here is still 0 for the job_new() below.
    EXPECT_DEATH(j->job_completed(), "Invalid active job count of -1 for Job h.8.");
    j->job_new();
    j->get_ref("test");
    // Takes the job out of the path behind the back of job_terminated(), which expects to find it
    // there. The reference taken above keeps the job alive for that call.
    indexes().jobPath().dequeue(const_cast<char*>("h.8"));
    EXPECT_DEATH(j->job_terminated(), "not in jobpath queue");
    j->rel_ref("test");
}

TEST_F(StepJobTest, CoscheduleWalkSkipsFinishedSteps) {
    cmJob* j = make_job("h.9", 4);
    int states[] = {STATE_COMPLETED, STATE_IDLE, STATE_NOT_RUN, STATE_RUNNING};
    int i = 0;
    StepList::cursor_t c = nullptr;
    while (Step* s = j->steps().next(c)) s->state = states[i++];
    // Both calls share this cursor: getNextCoscheduleStep() goes on from where
    // getFirstCoscheduleStep() stopped. Of the four states, COMPLETED and NOT_RUN are passed over.
    UiList<Step>::cursor_t cur = nullptr;
    Step* a = j->getFirstCoscheduleStep(cur);
    Step* b = j->getNextCoscheduleStep(cur);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->state, STATE_IDLE);
    EXPECT_EQ(b->state, STATE_RUNNING);
    EXPECT_EQ(j->getNextCoscheduleStep(cur), nullptr);
    indexes().jobPath().dequeue(const_cast<char*>("h.9"));
}

TEST_F(StepJobTest, JobMapRoundTripsAndReleasesTheReadLock) {
    coretest::LogCapture log;
    cmJob* j = make_job("h.10", 2);
    datum* d = j->prepareMap(0x3a000069);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(j->jobLock().value(), 1);
    NetRecordStream r(*d, XDR_DECODE);
    // A record stream must be moved to the start of a record before the first item is decoded.
    r.skiprecord();
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(r, e)) << log.text();
    cmJob* back = dynamic_cast<cmJob*>(e);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->name(), "h.10");
    EXPECT_EQ(back->stepCount(), 2);
    // The decoded steps come from the allocator hook set in SetUp, which is why they are cmStep
    // and not plain Step objects.
    EXPECT_NE(dynamic_cast<cmStep*>(back->firstStep()), nullptr);
    delete back;
    // The caller owns the map: the buffer is freed with free() and the datum itself with delete.
    std::free(d->dptr);
    delete d;
    indexes().jobPath().dequeue(const_cast<char*>("h.10"));
}

TEST_F(StepJobTest, JobMapFailureGivesNullAndFreesTheLock) {
    coretest::LogCapture log;
    cmJob* j = make_job("h.11", 1);
    // A node whose machine list cannot be routed makes the encoding fail.
    struct Broken : Context {
        // A result of 0 tells the encoder that routing failed.
        int route(ZvStream&) override { return 0; }
    };
    Node::MachineListAllocFcn saved = Node::_machineListAllocFcn;
    // The hook is replaced just for the one call that creates the node's list and is then put
    // back, so no other node gets a broken list.
    Node::_machineListAllocFcn = []() -> Context* { return new Broken; };
    j->firstStep()->nodes.list().first()->element->machineList(true);
    Node::_machineListAllocFcn = saved;
    EXPECT_EQ(j->prepareMap(0x3a000069), nullptr);
    // The failing way out has to release the lock too; a value of 0 here would block the next user
    // of the job.
    EXPECT_EQ(j->jobLock().value(), 1);
    EXPECT_TRUE(log.contains("SA: Routing of"));
    EXPECT_TRUE(log.contains("data to buffer failed for job h.11.\n"));
    indexes().jobPath().dequeue(const_cast<char*>("h.11"));
}

}  // namespace
