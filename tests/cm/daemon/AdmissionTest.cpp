// Admission beyond the limits: steps held back for data staging and let in
// when their staging ends, the dependants of a failed inbound step ended,
// the schedule windows, the not-runnable text, the start date of the step
// variables, the queue dumps and the resources an Idle step still holds.
#include "StepQueuesFixture.h"

#include "cm/daemon/DstgSchedHelper.h"
#include "cm/daemon/Reconfigure.h"
#include "cm/daemon/StepQueueHelpers.h"

using namespace steptest;
using namespace queuetest;

namespace {

class AdmissionTest : public StepQueuesTest {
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
};

TEST_F(AdmissionTest, RolesOfTheStepsOfAStagingJob) {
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

TEST_F(AdmissionTest, StagingDependenciesHoldStepsBackByMode) {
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

TEST_F(AdmissionTest, ACompletedInboundStepLetsTheApplicationStepIn) {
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

TEST_F(AdmissionTest, AFailedInboundStepEndsItsDependants) {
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

TEST_F(AdmissionTest, DependenciesOnEndedStepsAreDroppedWhenQueued) {
    dstg_time("AT_SUBMIT");
    auto v = staging_job("e.1");
    v[0]->changeState(STATE_CANCELED);
    coretest::LogCapture log(D_FULLDEBUG);
    file(v[1]);
    EXPECT_TRUE(queued_idle(v[1]));
    EXPECT_TRUE(log.contains("DSTG: removing " + std::string(v[0]->id().c_str()) + " from dstg dependencies of " +
                             v[1]->id().c_str() + "\n"));
}

TEST_F(AdmissionTest, IdentifiersAreRemovedAsWholeNames) {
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

TEST_F(AdmissionTest, WindowsHoldTheirStepsUntilReleased) {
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
TEST_F(AdmissionTest, DroppingAllWindowsGivesBackOnesWithoutAStep) {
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

TEST_F(AdmissionTest, StartDateComesFromTheStepVariables) {
    cmJob* j = make_job("s.1", 2);
    cmStep* later = ready(j, 0);
    cmStep* now = ready(j, 1);
    int64_t t = ::time(nullptr) + 3600;
    later->stepVars()->startDate = t;
    now->stepVars()->startDate = ::time(nullptr) - 10;
    now->startDate = 12345;  // a stale copy
    file(later);
    file(now);
    EXPECT_EQ(later->state, 18);
    EXPECT_EQ(later->startDate, t);
    EXPECT_TRUE(deferred_.has(later));
    EXPECT_TRUE(queued_idle(now));
    EXPECT_EQ(now->startDate, 0);
}

TEST_F(AdmissionTest, NotRunnableTextAndTheQueueDumps) {
    cmJob* j = make_job("n.1", 1);
    cmStep* s = ready(j, 0);
    s->flags |= Step::HAS_DEPENDENCY;
    s->dependency = "(1 == 0)";
    file(s);
    EXPECT_EQ(s->state, STATE_NOT_RUN);
    Element* attr = j->fetch_attribute(("machine." + s->name).c_str());
    ASSERT_NE(attr, nullptr);
    attr->deallocate();
    std::string m = s->messagesCopy().str();
    EXPECT_NE(m.find(": 2544-869 Step " + std::string(s->id().c_str()) + " was marked \"not runnable\" at "),
              std::string::npos);
    EXPECT_NE(m.find(" due to dependency.\n"), std::string::npos);

    // Queue dumps when a step is queued anew and when a held step is let in.
    cmJob* j2 = make_job("n.2", 1);
    cmStep* q = ready(j2, 0);
    q->admissionCheckTime = q->jobQueueDate + 10;
    coretest::LogCapture log(D_QUEUE);
    file(q);
    EXPECT_TRUE(log.contains("Queues when setting sysprio in add_to_user:\n"));
}

TEST_F(AdmissionTest, AnIdleStepGivesUpItsMachinesAndItsReshapedTorusForm) {
    cmJob* j = make_job("r.1", 1);
    cmStep* s = ready(j, 0);
    Node* n = s->nodes.list().first()->element;
    qsvc_.node_lists[n] = {FakeSubsystems::as_cm(qsvc_.add_machine("m1"))};
    s->run_mach[0] = FakeSubsystems::as_cm(qsvc_.add_machine("m1"));
    s->runMachineCount = 1;
    s->stepMarks |= cmStep::MARK_CHARGED;
    s->vacateRequeue = 1;
    s->machines.push_back("m1");
    file(s);
    EXPECT_TRUE(queued_idle(s));
    EXPECT_TRUE(qsvc_.node_lists[n].empty());
    EXPECT_FALSE(s->stepMarks & cmStep::MARK_CHARGED);
    EXPECT_EQ(s->vacateRequeue, 0);
    EXPECT_TRUE(s->machines.empty());  // the submitted shape again
    EXPECT_EQ(s->run_mach[0], nullptr);
}

TEST_F(AdmissionTest, DataStagingExitCodesFollowTheStagingSteps) {
    auto v = staging_job("x.1");
    v[0]->completionCode = 256;
    v[0]->setExitCodeForDstgSteps();
    EXPECT_EQ(v[0]->dstgExitCode, 256);
    EXPECT_EQ(v[1]->dstgExitCode, 256);
    EXPECT_EQ(v[2]->dstgExitCode, 0);
    v[2]->completionCode = 1;
    v[2]->setExitCodeForDstgSteps();
    EXPECT_EQ(v[2]->dstgExitCode, 1);
    EXPECT_EQ(v[1]->dstgExitCode, 256);
    v[1]->completionCode = 9;
    v[1]->setExitCodeForDstgSteps();  // not a staging step
    EXPECT_EQ(v[1]->dstgExitCode, 256);
    // A staging step that is not run gives its code to the steps that
    // wait for its data.
    v[0]->changeState(STATE_NOT_RUN);
    q_.enqueue_step_completed(v[0], 0);
    EXPECT_EQ(v[0]->completionCode, 1002);
    EXPECT_EQ(v[1]->dstgExitCode, 1002);
    q_.dequeue_completed(v[0]);
    v[0]->changeState(STATE_IDLE);
    // Filed Idle again, the inbound step's code is cleared and recomputed.
    file(v[0]);
    EXPECT_EQ(v[0]->completionCode, 0);
    EXPECT_EQ(v[0]->dstgExitCode, 0);
    EXPECT_EQ(v[1]->dstgExitCode, 0);
}

TEST_F(AdmissionTest, ReconfigurationCountsAndRemovesTheWindows) {
    DstgSchedHelper& dstg = DstgSchedHelper::instance();
    cmStep* a = ready(make_job("rw.1", 1), 0);
    ASSERT_TRUE(dstg.insertSchedWindowInList(new SchedWindow(a, 100), a));
    EXPECT_EQ(dstg.countOfSchedWindows(), 1);
    dstg.removeAllSchedWindows();
    EXPECT_EQ(dstg.countOfSchedWindows(), 0);
    EXPECT_EQ(a->schedWindow, nullptr);
}

}  // namespace
