// The queued-and-idle test and the three admission loops.
#include "StepOpsTestSupport.h"
#include "cm/records/StepOrder.h"

using namespace steptest;

namespace {
class StepAdmission : public StepOpsTest {
protected:
    // A held-back step of alice in `cls`, filed in the not-queued indexes
    // with `marks` set.
    cmStep* held(cmJob* j, int i, const char* cls, unsigned marks = cmStep::FLAG_NOT_QUEUED_USER, int prio = 0) {
        cmStep* s = step_of(j, i);
        s->stepVars()->jobClass = cls;
        s->initialize();
        s->sysprio = prio;
        s->flags |= marks;
        s->userClassRec->not_queued_steps.insert(s);
        s->groupClassRec->not_queued_steps.insert(s);
        return s;
    }
};
}  // namespace

TEST_F(StepAdmission, TheTestOfARecord) {
    cmStep* s = step_of(make_job("h.1", 1));
    s->initialize();
    UserRec* u = s->userRec;
    AuxClassRec* cu = s->userClassRec;
    struct Case {
        int maxq, maxi, queued, dependent, running, sysp, userp, d;
        bool passes;
    } cases[] = {
        {3, -1, 3, 0, 0, 0, 0, 0, false},  // at the limit: strict bound
        {3, -1, 2, 0, 0, 0, 0, 0, true},
        {3, -1, 3, 1, 0, 0, 0, 0, true},   // dependent steps do not count for d = 0
        {3, -1, 3, 1, 0, 0, 0, 1, false},  // but do for d = 1
        {-1, -1, 100, 0, 0, 0, 0, 1, true},
        {-1, 2, 4, 0, 2, 0, 0, 0, false},
        {-1, 2, 4, 0, 1, 1, 1, 0, true},   // running and preempted steps are not idle
    };
    for (const Case& c : cases) {
        u->maxqueued = cu->maxqueued = c.maxq;
        u->maxidle = cu->maxidle = c.maxi;
        u->steps_queued = cu->steps_queued = c.queued;
        u->dependent_steps_queued = cu->dependent_steps_queued = c.dependent;
        u->running_count = cu->running_count = c.running;
        u->sys_preempted_steps_queued = cu->sys_preempted_steps_queued = c.sysp;
        u->user_preempted_steps_queued = cu->user_preempted_steps_queued = c.userp;
        cu->at_maxqueued = 0;
        EXPECT_EQ(cu->test_maxqueued(c.d) == 1, c.passes) << c.maxq << " " << c.queued << " " << c.d;
        EXPECT_EQ(cu->at_maxqueued, c.passes ? 0 : 1);
    }
    coretest::LogCapture log(D_QUEUE);
    u->maxqueued = cu->maxqueued = 3;
    u->steps_queued = cu->steps_queued = 3;
    u->dependent_steps_queued = cu->dependent_steps_queued = 0;
    u->running_count = cu->running_count = 1;
    cu->test_maxqueued(1);
    EXPECT_TRUE(log.contains("test_maxqueued(1): class small user alice (0): 3 queued (3 max) 0 dependent 0 idle (2 max).\n"));
}

TEST_F(StepAdmission, UserLoopAdmitsTheBestOfEachClassInTurn) {
    cmJob* j = make_job("h.1", 4);
    cmStep* a = held(j, 0, "small", cmStep::FLAG_NOT_QUEUED_USER, 10);
    cmStep* b = held(j, 1, "small", cmStep::FLAG_NOT_QUEUED_USER, 50);
    cmStep* c = held(j, 2, "big", cmStep::FLAG_NOT_QUEUED_USER, 30);
    cmStep* d = held(j, 3, "big", 0, 90);  // not a candidate: no mark
    UserRec* u = a->userRec;
    u->maxqueued = 2;
    u->limit_flags |= UserRec::AT_MAXQUEUED;
    u->check_maxqueued_user();
    // In each turn every class offers its first candidate (big: c, as d has
    // no mark; small: b, then a) and the best of those goes: b (50) before
    // c (30), then c before a (10).
    EXPECT_EQ(svc_.admitted, (std::vector<cmStep*>{b, c}));
    EXPECT_EQ(u->steps_queued, 2);
    EXPECT_NE(u->limit_flags & UserRec::AT_MAXQUEUED, 0u);  // still at the limit
    // Raised: the rest comes in and the mark is cleared.
    u->maxqueued = -1;
    u->check_maxqueued_user();
    EXPECT_EQ(svc_.admitted, (std::vector<cmStep*>{b, c, a}));
    EXPECT_EQ(u->limit_flags & UserRec::AT_MAXQUEUED, 0u);
    EXPECT_TRUE(d->userClassRec->not_queued_steps.contains(d));  // never a candidate
}

TEST_F(StepAdmission, UndecidedDependencyIsCountedInPlace) {
    cmJob* j = make_job("h.1", 2);
    cmStep* a = held(j, 0, "small");
    cmStep* b = held(j, 1, "small");
    a->flags |= Step::HAS_DEPENDENCY;
    a->dependency = "NotYetKnown == 1";
    a->sysprio = 100;  // the better step
    UserRec* u = a->userRec;
    u->maxqueued = -1;
    coretest::LogCapture log(D_QUEUE | D_FULLDEBUG);
    u->check_maxqueued_user();
    ASSERT_EQ(svc_.admitted.size(), 1u);
    EXPECT_EQ(svc_.admitted[0], b);
    EXPECT_EQ(a->flags & 0xe0u, 0u);
    EXPECT_TRUE(a->userClassRec->not_queued_steps.contains(a));
    EXPECT_EQ(u->dependent_steps_queued, 1);
    EXPECT_EQ(a->userClassRec->dependent_steps_queued, 1);
    EXPECT_NE(a->admissionCheckTime, 0);
    EXPECT_TRUE(log.contains("dependency cannot be evaluated yet.\n"));
    EXPECT_TRUE(log.contains("user alice dependent_steps_queued incremented to 1.\n"));
}

TEST_F(StepAdmission, GroupAndClassUserLoops) {
    cmJob* j = make_job("h.1", 3);
    cmStep* a = held(j, 0, "small", cmStep::FLAG_NOT_QUEUED_GROUP);
    cmStep* b = held(j, 1, "small", cmStep::FLAG_NOT_QUEUED_CLASS_USER);
    held(j, 2, "small", cmStep::FLAG_NOT_QUEUED_CLASS_USER);
    GroupRec* g = a->groupRec;
    g->maxqueued = 1;
    g->check_maxqueued_group();
    EXPECT_EQ(svc_.admitted.size(), 1u);
    EXPECT_NE(g->limit_flags & GroupRec::AT_MAXQUEUED, 0u);
    g->maxqueued = -1;
    AuxClassRec* cu = b->userClassRec;
    cu->maxqueued = 2;  // one queued already: one more fits
    cu->at_maxqueued = 1;
    cu->check_maxqueued();
    EXPECT_EQ(svc_.admitted.size(), 2u);
    EXPECT_EQ(cu->at_maxqueued, 1);  // still failing its final test
    cu->maxqueued = -1;
    cu->check_maxqueued();
    EXPECT_EQ(svc_.admitted.size(), 3u);
    EXPECT_EQ(cu->at_maxqueued, 0);
}
