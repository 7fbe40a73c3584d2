// Admission beyond the limits: the not-runnable text, the start date of the step
// variables, the queue dumps and the resources an Idle step still holds.
#include "StepQueuesFixture.h"

#include "cm/daemon/Reconfigure.h"
#include "cm/daemon/StepQueueHelpers.h"

using namespace steptest;
using namespace queuetest;

namespace {

class AdmissionTest : public StepQueuesTest {
protected:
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

}  // namespace
