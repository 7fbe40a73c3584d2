// Data-staging dependencies: steps held back when queued and let in when
// their staging ends, the dependants of a failed inbound step ended, a
// suspended (Preempted) inbound step that ends nothing, and the window
// list.
#include "../daemon/StepQueuesFixture.h"

#include "cm/daemon/Reconfigure.h"
#include "cm/daemon/StagingService.h"
#include "cm/daemon/StepQueueHelpers.h"
#include "cm/scheduler/DstgSchedHelper.h"

using namespace steptest;
using namespace queuetest;

namespace {

class DstgDependencyTest : public StepQueuesTest {
protected:
    void SetUp() override {
        StepQueuesTest::SetUp();
        DstgSchedHelper::instance().useQueues(&q_);
    }
    void TearDown() override {
        DstgSchedHelper::instance().removeAllSchedWindows();
        DstgSchedHelper::instance().useQueues(nullptr);
        StepQueuesTest::TearDown();
    }
    void dstg_time(const char* t) {
        config(std::string("SYSPRIO = 100 - UserQueuedJobs + GroupTotalJobs\nDSTG_TIME = ") + t);
    }
    // A data-staging job: the inbound step, the application step (waiting
    // for the inbound one) and the outbound step (waiting for the
    // application step).
    std::vector<cmStep*> staging_job(const char* name) {
        cmJob* j = make_job(name, 3);
        std::vector<cmStep*> v{ready(j, 0), ready(j, 1), ready(j, 2)};
        v[0]->stepVars()->flags |= StepVars::DSTG_INBOUND;
        v[1]->stepVars()->flags |= StepVars::USES_STAGED_DATA;
        v[1]->stepVars()->dstgResources = "scratch";
        v[1]->stepVars()->dstgDependency = v[0]->id();
        v[2]->stepVars()->flags |= StepVars::DSTG_OUTBOUND;
        v[2]->stepVars()->dstgDependency = " " + v[1]->id() + " ";
        return v;
    }
    bool waiting(cmStep* s) {
        return s->state == 19 && !(s->stepMarks & cmStep::MARK_QUEUED) && s->userClassRec->not_queued_steps.contains(s) &&
               !s->userClassRec->queued_steps.contains(s);
    }
    bool queued_idle(cmStep* s) {
        return s->state == STATE_IDLE && (s->stepMarks & cmStep::MARK_QUEUED) && s->classRec->queued_steps.contains(s);
    }
    // The daemon core asks the helper through its staging slot.
    ScopedService<StagingService> staging_{&DstgSchedHelper::instance()};
};

TEST_F(DstgDependencyTest, RolesOfTheStepsOfAStagingJob) {
    auto v = staging_job("d.1");
    for (cmStep* s : v) {
        EXPECT_EQ(DstgSchedHelper::getDstgInStep(s), v[0]);
        EXPECT_EQ(DstgSchedHelper::getDstgAppStep(s), v[1]);
        EXPECT_EQ(DstgSchedHelper::getDstgOutStep(s), v[2]);
    }
    cmStep* plain = ready(make_job("d.2", 1), 0);
    EXPECT_EQ(DstgSchedHelper::getDstgInStep(plain), nullptr);
    EXPECT_EQ(DstgSchedHelper::getDstgAppStep(plain), nullptr);
    EXPECT_EQ(DstgSchedHelper::getDstgOutStep(plain), nullptr);
}

TEST_F(DstgDependencyTest, StagingDependenciesHoldStepsBackByMode) {
    struct Case {
        const char* mode;
        int number;  // the application step's number in its job
        bool app_waits;
    } cases[] = {{"AT_SUBMIT", 1, true}, {"JIT", 1, false}, {"JIT", 2, true}};
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.number));
        dstg_time(c.mode);
        auto v = staging_job(("m." + std::to_string(++k)).c_str());
        v[1]->number = c.number;
        for (cmStep* s : v) file(s);
        EXPECT_TRUE(queued_idle(v[0]));
        EXPECT_EQ(waiting(v[1]), c.app_waits);
        if (!c.app_waits) {
            EXPECT_TRUE(queued_idle(v[1]));
        }
        EXPECT_TRUE(waiting(v[2]));  // the outbound step waits in both modes
        // An ordinary step is never held.
        cmStep* plain = ready(make_job(("p." + std::to_string(k)).c_str(), 1), 0);
        EXPECT_EQ(DstgSchedHelper::instance().evaluateDstgDependency(plain), 1);
        file(plain);
        EXPECT_TRUE(queued_idle(plain));
    }
}

TEST_F(DstgDependencyTest, ACompletedInboundStepLetsTheApplicationStepIn) {
    dstg_time("AT_SUBMIT");
    auto v = staging_job("c.1");
    for (cmStep* s : v) file(s);
    ASSERT_TRUE(waiting(v[1]));
    coretest::LogCapture log(D_FULLDEBUG);
    // The inbound step completes.
    q_.dequeue_step(v[0]);
    stepq::out_of_class_queues(v[0]);
    v[0]->changeState(STATE_COMPLETED);
    EXPECT_EQ(DstgSchedHelper::instance().checkDstgDependentSteps(v[0]), 1);
    EXPECT_TRUE(queued_idle(v[1]));
    EXPECT_TRUE(DstgSchedHelper::dependenciesResolved(v[1]->stepVars()->dstgDependency));
    EXPECT_TRUE(waiting(v[2]));
    // The application step ends Vacated: it keeps its window and the
    // outbound step stays held.
    auto* w = new SchedWindow(v[1], 1000);
    ASSERT_TRUE(DstgSchedHelper::instance().insertSchedWindowInList(w, v[1]));
    q_.dequeue_step(v[1]);
    stepq::out_of_class_queues(v[1]);
    v[1]->changeState(STATE_VACATED);
    DstgSchedHelper::instance().checkDstgDependentSteps(v[1]);
    EXPECT_EQ(v[1]->schedWindow, w);
    EXPECT_TRUE(waiting(v[2]));
    // It completes: the window goes and the outbound step is let in.
    v[1]->changeState(STATE_COMPLETED);
    DstgSchedHelper::instance().checkDstgDependentSteps(v[1]);
    EXPECT_EQ(v[1]->schedWindow, nullptr);
    EXPECT_EQ(DstgSchedHelper::instance().countOfSchedWindows(), 0);
    EXPECT_TRUE(queued_idle(v[2]));
    EXPECT_TRUE(log.contains("DSTG: " + std::string(v[1]->id().c_str()) + " state is Completed. Removing dependency of outbound step\n"));
}

TEST_F(DstgDependencyTest, AFailedInboundStepEndsItsDependants) {
    dstg_time("AT_SUBMIT");
    auto v = staging_job("f.1");
    // The outbound step names the inbound step too.
    v[2]->stepVars()->dstgDependency = v[1]->id() + "," + v[0]->id();
    for (cmStep* s : v) file(s);
    q_.dequeue_step(v[0]);
    stepq::out_of_class_queues(v[0]);
    v[0]->changeState(STATE_REMOVED);
    DstgSchedHelper::instance().checkDstgDependentSteps(v[0]);
    EXPECT_EQ(v[1]->state, STATE_REMOVE_PENDING);
    EXPECT_EQ(v[2]->state, STATE_REMOVE_PENDING);
}

TEST_F(DstgDependencyTest, DependenciesOnEndedStepsAreDroppedWhenQueued) {
    dstg_time("AT_SUBMIT");
    auto v = staging_job("e.1");
    v[0]->changeState(STATE_CANCELED);
    coretest::LogCapture log(D_FULLDEBUG);
    file(v[1]);
    EXPECT_TRUE(queued_idle(v[1]));
    EXPECT_TRUE(log.contains("DSTG: removing " + std::string(v[0]->id().c_str()) + " from dstg dependencies of " +
                             v[1]->id().c_str() + "\n"));
}

TEST_F(DstgDependencyTest, IdentifiersAreRemovedAsWholeNames) {
    struct Case {
        const char* deps;
        const char* id;
        bool found;
        const char* left;
    } cases[] = {
        {"h.1.1", "h.1.1", true, ""},
        {"h.1.10 h.1.1", "h.1.1", true, "h.1.10 "},
        {"h.1.10", "h.1.1", false, "h.1.10"},
        {"xh.1.1,h.1.1", "h.1.1", true, "xh.1.1,"},
        {"", "h.1.1", false, ""},
    };
    for (const Case& c : cases) {
        string d(c.deps);
        EXPECT_EQ(DstgSchedHelper::removeIdentifier(d, c.id), c.found) << c.deps;
        EXPECT_EQ(d.str(), c.left) << c.deps;
    }
    EXPECT_TRUE(DstgSchedHelper::dependenciesResolved(" \t "));
    EXPECT_FALSE(DstgSchedHelper::dependenciesResolved(" h.1.0 "));
}

TEST_F(DstgDependencyTest, WindowsHoldTheirStepsUntilReleased) {
    cmJob* j = make_job("w.1", 2);
    cmStep* a = ready(j, 0);
    cmStep* b = ready(j, 1);
    int refs = a->display_ref();
    DstgSchedHelper& h = DstgSchedHelper::instance();
    auto* w = new SchedWindow(a, 5000);
    EXPECT_EQ(w->name, a->id());
    EXPECT_EQ(w->assignStep(b), 0);  // one step a window
    EXPECT_TRUE(h.insertSchedWindowInList(w, a));
    auto* refused = new SchedWindow();
    EXPECT_FALSE(h.insertSchedWindowInList(refused, a));  // the caller keeps it
    EXPECT_TRUE(refused->free_if_unheld());
    EXPECT_TRUE(h.insertSchedWindowInList(new SchedWindow(b, 6000), b));
    EXPECT_EQ(h.countOfSchedWindows(), 2);
    EXPECT_EQ(h.findSchedWindowInList(b), 1);
    EXPECT_EQ(a->schedWindow, w);
    EXPECT_EQ(a->display_ref(), refs + 1);
    EXPECT_TRUE(h.removeSchedWindowInList(a));
    EXPECT_FALSE(h.removeSchedWindowInList(a));
    EXPECT_EQ(a->schedWindow, nullptr);
    EXPECT_EQ(a->display_ref(), refs);
    coretest::LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(h.removeAllSchedWindows(), 0);
    EXPECT_EQ(h.countOfSchedWindows(), 0);
    EXPECT_EQ(b->schedWindow, nullptr);
    EXPECT_TRUE(log.contains("DSTG: Removing SW[0]: ("));
}

// A listed window whose step was taken off it is given back with the rest.
TEST_F(DstgDependencyTest, DroppingAllWindowsGivesBackOnesWithoutAStep) {
    cmStep* a = ready(make_job("w.2", 1), 0);
    DstgSchedHelper& h = DstgSchedHelper::instance();
    Ref<SchedWindow> w(new SchedWindow(a, 5000), "test");
    ASSERT_TRUE(h.insertSchedWindowInList(w.get(), a));
    ASSERT_EQ(w->display_ref(), 2);
    EXPECT_EQ(w->unassignStep(), 1);
    h.removeAllSchedWindows();
    EXPECT_EQ(h.countOfSchedWindows(), 0);
    EXPECT_EQ(w->display_ref(), 1);  // only the test's own
}

// A listed window is found by the step it has now, also when another
// window made for that step took the step's pointer.
TEST_F(DstgDependencyTest, AListedWindowIsFoundByTheStepItHasNow) {
    cmJob* j = make_job("w.3", 2);
    cmStep* a = ready(j, 0);
    cmStep* b = ready(j, 1);
    DstgSchedHelper& h = DstgSchedHelper::instance();
    Ref<SchedWindow> w(new SchedWindow(a, 5000), "test");
    ASSERT_TRUE(h.insertSchedWindowInList(w.get(), a));
    EXPECT_EQ(h.windowOf(a), w.get());
    EXPECT_EQ(w->unassignStep(), 1);
    EXPECT_EQ(h.windowOf(a), nullptr);
    EXPECT_EQ(h.findSchedWindowInList(a), -1);
    EXPECT_EQ(w->assignStep(b), 1);
    EXPECT_EQ(h.windowOf(b), w.get());
    EXPECT_TRUE(h.insertSchedWindowInList(new SchedWindow(a, 6000), a)) << "a has none listed";
    EXPECT_EQ(h.findSchedWindowInList(a), 1);
    Ref<SchedWindow> loose(new SchedWindow(b, 7000), "test");
    EXPECT_EQ(b->schedWindow, loose.get());
    EXPECT_EQ(h.windowOf(b), w.get());
    loose.reset();
    EXPECT_EQ(b->schedWindow, nullptr);
    EXPECT_EQ(h.windowOf(b), w.get());
    EXPECT_EQ(h.findSchedWindowInList(b), 0);
    auto* refused = new SchedWindow();
    EXPECT_FALSE(h.insertSchedWindowInList(refused, b)) << "b has one listed";
    EXPECT_TRUE(refused->free_if_unheld());
    EXPECT_TRUE(h.removeSchedWindowInList(b));
    EXPECT_EQ(h.windowOf(b), nullptr);
    EXPECT_EQ(h.countOfSchedWindows(), 1);
    h.removeAllSchedWindows();
    EXPECT_EQ(h.windowOf(a), nullptr);
}

TEST_F(DstgDependencyTest, ReconfigurationCountsAndRemovesTheWindows) {
    DstgSchedHelper& dstg = DstgSchedHelper::instance();
    cmStep* a = ready(make_job("rw.1", 1), 0);
    ASSERT_TRUE(dstg.insertSchedWindowInList(new SchedWindow(a, 100), a));
    EXPECT_EQ(dstg.countOfSchedWindows(), 1);
    dstg.removeAllSchedWindows();
    EXPECT_EQ(dstg.countOfSchedWindows(), 0);
    EXPECT_EQ(a->schedWindow, nullptr);
}

// A Preempted inbound step is suspended, not ended: the application step is
// not let in, and nothing that depends on it is ended.
TEST_F(DstgDependencyTest, APreemptedInboundStepNeitherReleasesNorEndsItsDependants) {
    dstg_time("AT_SUBMIT");
    auto v = staging_job("pr.1");
    for (cmStep* s : v) file(s);
    ASSERT_TRUE(waiting(v[1]));
    q_.dequeue_step(v[0]);
    stepq::out_of_class_queues(v[0]);
    v[0]->changeState(STATE_PREEMPTED);
    EXPECT_EQ(DstgSchedHelper::instance().checkDstgDependentSteps(v[0]), 1);
    EXPECT_TRUE(waiting(v[1]));
    EXPECT_NE(v[1]->state, STATE_REMOVE_PENDING);
    EXPECT_FALSE(DstgSchedHelper::dependenciesResolved(v[1]->stepVars()->dstgDependency));

    // Queued while its inbound step is Preempted, a dependent step still
    // waits for it.
    auto w = staging_job("pr.2");
    w[0]->changeState(STATE_PREEMPTED);
    file(w[1]);
    EXPECT_TRUE(waiting(w[1]));
    EXPECT_EQ(w[1]->stepVars()->dstgDependency.str(), w[0]->id().str());
}

// Through the daemon core's slot: a waiting step is held back only while the
// scheduler fills it.
TEST_F(DstgDependencyTest, TheDaemonAsksThroughItsStagingSlot) {
    dstg_time("AT_SUBMIT");
    auto v = staging_job("sl.1");
    {
        ScopedService<StagingService> none(nullptr);
        file(v[0]);
        file(v[1]);
        EXPECT_TRUE(queued_idle(v[1])) << "no staging scheduler: queued as any step";
    }
    auto w = staging_job("sl.2");
    file(w[1]);
    EXPECT_TRUE(waiting(w[1]));
}

}  // namespace
