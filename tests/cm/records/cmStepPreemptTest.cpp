// Step-side preemption: the classes' preempt rules, preempting, resuming
// and terminating a step, its preemption history, and the startability of a
// preempted step.
#include <gtest/gtest.h>

#include "StepOpsTestSupport.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvCluster.h"

namespace {

using steptest::StepOpsTest;

const char* const admin =
    "alice: type = user\n"
    "staff: type = group\n"
    "A: type = class\n"
    "B: type = class\n"
    "C: type = class\n"
    "V: type = class\n"
    "P1: type = class\n"
    "P2: type = class\n";

const char* const rules =
    "PREEMPT_CLASS[A] = ALL:su { allclasses } ALL:rm { B }\n"
    "PREEMPT_CLASS[C] = ALL:rm { B } ALL:su { allclasses }\n"
    "PREEMPT_CLASS[P1] = ENOUGH:vc { V }\n"
    "PREEMPT_CLASS[P2] = ALL:su { V }\n"
    "PREEMPT_CLASS[V] = ENOUGH:su { data_stage }\n"
    "PREEMPT_CLASS[B] = ALL:uh { later }\n";

// Records the orders the step operations ask for.
class OrderServices : public steptest::FakeSubsystems {
public:
    std::vector<std::string> preempt_orders, terminate_orders;
    int work_pending = 0, dequeued = 0, enqueued = 0;
    bool on_user_queue = true;
    std::vector<cmStep*> system_preempted;
    OutboundTransAction* make_preempt_order(cmStep* s, const string& preemptor, int value) override {
        preempt_orders.push_back(s->id().str() + "/" + preemptor.str() + "/" + std::to_string(value));
        return nullptr;
    }
    OutboundTransAction* make_terminate_order(cmStep* s, const string& requester, int mode) override {
        terminate_orders.push_back(s->id().str() + "/" + requester.str() + "/" + std::to_string(mode));
        return nullptr;
    }
    void set_work_pending() override { ++work_pending; }
    void dequeue_step(cmStep*) override { ++dequeued; }
    void enqueue_step(cmStep* s) override {
        ++enqueued;
        s->queuedState = s->state;
    }
    int dequeue_userpreempted(cmStep*) override { return on_user_queue ? 1 : 0; }
    void enqueue_step_system_preempted(cmStep* s) override { system_preempted.push_back(s); }
};

class PreemptTest : public StepOpsTest {
protected:
    void SetUp() override {
        StepOpsTest::SetUp();
        install_step_subsystems(&orders_);
        recordtest::load_config(std::string("ADMIN_FILE =\n") + rules, admin);
    }
    void TearDown() override {
        install_step_subsystems(&svc_);
        StepOpsTest::TearDown();
    }
    ClassRec* cls(const char* n) { return indexes().classPath().do_get(const_cast<char*>(n)); }
    cmStep* step_in(const char* job, const char* cls_name, int nsteps = 1, int i = 0) {
        cmJob* j = make_job(job, nsteps);
        cmStep* s = step_of(j, i);
        s->classRec = cls(cls_name);
        return s;
    }
    OrderServices orders_;
};

TEST_F(PreemptTest, EntryOrderOwnClassAndMissingRules) {
    cmStep* a = step_in("ja", "A");
    cmStep* a2 = step_in("ja2", "A");
    cmStep* b = step_in("jb", "B");
    cmStep* c = step_in("jc", "C");
    cmStep* v = step_in("jv", "V");
    struct Case {
        cmStep *p, *victim;
        int answer, rule, method;
    } cases[] = {
        {a, b, 1, PREEMPT_RULE_ALL, PREEMPT_SUSPEND},  // "allclasses" first wins
        {c, b, 1, PREEMPT_RULE_ALL, PREEMPT_REMOVE},   // B named first
        {a, v, 1, PREEMPT_RULE_ALL, PREEMPT_SUSPEND},  // through "allclasses"
        {a, a2, 0, -7, -7},                             // never its own class
        {c, c, 0, -7, -7},
        {v, a, 0, -7, -7},                              // only "data_stage": no rule
        {b, a, 0, -7, -7},                              // a rule that does not name A
    };
    for (const Case& k : cases) {
        int rule = -7, method = -7;
        EXPECT_EQ(k.p->getPreemptRuleForSingleStep(k.victim, rule, method), k.answer)
            << k.p->classRec->name.c_str() << " vs " << k.victim->classRec->name.c_str();
        EXPECT_EQ(rule, k.rule);
        EXPECT_EQ(method, k.method);
        EXPECT_EQ(k.p->canPreemptStep(k.victim), k.answer);
    }
    EXPECT_EQ(cls("V")->preempt_class, nullptr);
    EXPECT_EQ(v->canPreempt(), 0);
    EXPECT_EQ(a->canPreempt(), 1);
    // Positions in the configured rule are kept.
    PreemptClassRec* r = cls("A")->preempt_class;
    ASSERT_EQ(r->count(), 2);
    EXPECT_EQ(r->entry_indexes[0], 0);
    EXPECT_EQ(r->entry_indexes[1], 1);
}

TEST_F(PreemptTest, UnknownClassesAreMadeAfterTheScan) {
    ClassRec* b = cls("B");
    ASSERT_NE(b->preempt_class, nullptr);
    UiList<ClassRec>::cursor_t c = nullptr;
    EXPECT_EQ(b->preempt_class->classes.next(c), nullptr);  // "later" not made while reading
    {
        BTreeManager<ClassRec, char>::PathVector pv(0, 5);
        EXPECT_EQ(indexes().classPath().do_find(pv, const_cast<char*>("later")), nullptr);
    }
    ClassRec::makePreemptClasses();
    BTreeManager<ClassRec, char>::PathVector pv(0, 5);
    ClassRec* later = indexes().classPath().do_find(pv, const_cast<char*>("later"));
    ASSERT_NE(later, nullptr);
    c = nullptr;
    EXPECT_EQ(b->preempt_class->classes.next(c), later);
    cmStep* pb = step_in("jb", "B");
    cmStep* vl = step_in("jl", "later");
    int rule = -1, method = -1;
    EXPECT_EQ(pb->getPreemptRuleForSingleStep(vl, rule, method), 1);
    EXPECT_EQ(method, PREEMPT_USER_HOLD);
    // Rereading replaces the rule object.
    PreemptClassRec* old = b->preempt_class;
    b->readPreemptClass();
    EXPECT_NE(b->preempt_class, nullptr);
    (void)old;
}

TEST_F(PreemptTest, CoscheduledSetsCombineTheStrongestRuleAndMethod) {
    cmJob* pj = make_job("pj", 2);
    cmStep* p1 = step_of(pj, 0);
    cmStep* p2 = step_of(pj, 1);
    p1->classRec = cls("P1");
    p2->classRec = cls("P2");
    p1->stepVars()->flags |= StepVars::COSCHEDULE;
    p2->stepVars()->flags |= StepVars::COSCHEDULE;
    cmStep* v = step_in("jv", "V");
    int rule = -1, method = -1;
    EXPECT_EQ(p1->getPreemptRuleForStep(v, rule, method), 1);
    EXPECT_EQ(rule, PREEMPT_RULE_ALL);  // (ENOUGH, vacate) with (ALL, suspend)
    EXPECT_EQ(method, PREEMPT_VACATE);
    rule = -1;
    EXPECT_EQ(p2->getPreemptRuleForStep(v, rule), 1);
    EXPECT_EQ(rule, PREEMPT_RULE_ALL);
    EXPECT_EQ(p1->canPreempt(), 1);
    // One disallowed pair: a victim set with a step of class A.
    cmJob* vj = make_job("vj", 2);
    cmStep* v1 = step_of(vj, 0);
    cmStep* v2 = step_of(vj, 1);
    v1->classRec = cls("V");
    v2->classRec = cls("A");
    v1->stepVars()->flags |= StepVars::COSCHEDULE;
    v2->stepVars()->flags |= StepVars::COSCHEDULE;
    EXPECT_EQ(p1->getPreemptRuleForStep(v1, rule, method), 0);
    EXPECT_EQ(p1->canPreemptStep(v1), 0);
    // A set with a class without a rule cannot preempt.
    p2->classRec = cls("V");
    EXPECT_EQ(p1->canPreempt(), 0);
    // Preemptable only when every step of the set is.
    EXPECT_EQ(v1->isStepPreemptable(), 1);
    v2->preemptable = 0;
    EXPECT_EQ(v1->isStepPreemptable(), 0);
    // The try-preemption mark touches only Preempted steps.
    v1->state = STATE_PREEMPTED;
    v2->state = STATE_RUNNING;
    v2->turnOnTryPreemptionOnCoscheduleStep();
    EXPECT_EQ(v1->tryPreemption, 1);
    EXPECT_EQ(v2->tryPreemption, 0);
    v1->turnOffTryPreemptionOnCoscheduleStep();
    EXPECT_EQ(v1->tryPreemption, 0);
}

TEST_F(PreemptTest, HistoryRecords) {
    cmStep* s = step_in("jh", "A");
    s->generatePreemptionLog();
    EXPECT_EQ(s->preemptHistory, "R#N/A##N/A#RN#\n");
    // A resumption replaces a trailing resumption.
    s->preemptedBy = "x";
    s->generatePreemptionLog();
    EXPECT_EQ(s->preemptHistory, "R#N/A#x#N/A#RN#\n");
    // A preemption is appended, a resumption after it too.
    s->preemptEvent = 0;
    s->preemptedBy = "user";
    s->preemptEventTime = 0;
    s->generatePreemptionLog();
    s->preemptEvent = 1;
    s->preemptStepKind = 1;
    s->preemptEventTime = -1;
    s->generatePreemptionLog();
    std::string h = s->preemptHistory.str();
    EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 3);
    EXPECT_NE(h.find("\nP#"), std::string::npos);
    EXPECT_TRUE(h.ends_with("R#N/A#user#N/A#PM#\n"));
    // Out-of-range codes print N/A.
    cmStep* t = step_in("jt", "A");
    t->preemptEvent = 7;
    t->preemptStepKind = 9;
    t->generatePreemptionLog();
    EXPECT_EQ(t->preemptHistory, "N/A#N/A##N/A#N/A#\n");
}

TEST_F(PreemptTest, RepreemptingAPreemptPendingStepSendsASecondOrder) {
    cmStep* s = step_in("jp", "A");
    s->state = STATE_RUNNING;
    s->preemptorName() = "other.1";
    s->preempt_nohold();
    EXPECT_EQ(s->state, STATE_PREEMPT_PENDING);
    EXPECT_EQ(s->queuedState, STATE_RUNNING);
    coretest::LogCapture log;
    s->preempt_hold();
    EXPECT_EQ(s->state, STATE_PREEMPT_PENDING);
    EXPECT_EQ(s->queuedState, STATE_PREEMPT_PENDING);
    EXPECT_FALSE(log.contains("state change"));
    ASSERT_EQ(orders_.preempt_orders.size(), 2u);
    EXPECT_EQ(orders_.preempt_orders[1], s->id().str() + "/other.1/0");
    EXPECT_EQ(s->preemptCount, 2);
    EXPECT_EQ(s->mplID, -1);
    EXPECT_EQ(orders_.dequeued, 2);
    EXPECT_EQ(orders_.enqueued, 2);
    EXPECT_EQ(orders_.work_pending, 2);
}

TEST_F(PreemptTest, ResumeAndTerminate) {
    cmStep* s = step_in("jr", "A");
    s->state = STATE_PREEMPTED;
    orders_.on_user_queue = false;
    coretest::LogCapture log;
    s->preempt_unhold();
    EXPECT_TRUE(log.contains("not found in user preempted queue\n"));
    EXPECT_TRUE(orders_.system_preempted.empty());
    orders_.on_user_queue = true;
    s->preempt_unhold();
    EXPECT_EQ(s->preemptorName(), "user-initiated-unpreempted");
    ASSERT_EQ(orders_.system_preempted.size(), 1u);
    EXPECT_TRUE(s->preemptHistory.str().starts_with("R#"));
    EXPECT_TRUE(s->preemptHistory.str().ends_with("#user#N/A#PM#\n"));
    EXPECT_EQ(s->state, STATE_PREEMPTED);

    struct Case {
        int mode, state;
        unsigned flag;
    } cases[] = {{0, STATE_REMOVE_PENDING, 0}, {1, STATE_VACATE_PENDING, 0}, {2, STATE_VACATE_PENDING, 0x10},
                 {3, STATE_VACATE_PENDING, 0x8}};
    for (const Case& c : cases) {
        cmStep* t = step_in(("jt" + std::to_string(c.mode)).c_str(), "A");
        t->state = STATE_RUNNING;
        string who = "zvcancel";
        t->terminate(who, c.mode);
        EXPECT_EQ(t->state, c.state);
        EXPECT_EQ(t->flags & 0x18, c.flag);
        if (c.mode == 2) EXPECT_GT(t->userHoldStartTime, 0);
        if (c.mode == 3) EXPECT_GT(t->systemHoldStartTime, 0);
        EXPECT_EQ(orders_.terminate_orders.back(), t->id().str() + "/zvcancel/" + std::to_string(c.mode));
    }
}

TEST_F(PreemptTest, PreemptedStepStartable) {
    cmStep* p = step_in("jpre", "C");
    indexes().stepPath().enqueue(p, const_cast<char*>(p->id().c_str()));
    cmStep* v = step_in("jvic", "B");
    v->state = STATE_PREEMPTED;
    v->preemptorName() = p->id();
    p->preemptedSteps.insert(v->id());
    struct Case {
        int preemptor_state;
        bool startable;
    } cases[] = {{STATE_RUNNING, false},   {STATE_VACATE_PENDING, false}, {STATE_PREEMPTED, false},
                 {STATE_COMPLETED, true},  {STATE_REMOVED, true},         {STATE_CANCELED, true},
                 {STATE_COMPLETE_PENDING, true}};
    for (const Case& c : cases) {
        p->state = c.preemptor_state;
        EXPECT_EQ(v->preemptedStepStartable(), c.startable) << c.preemptor_state;
    }
    p->state = STATE_RUNNING;
    p->preemptedSteps.clear();
    EXPECT_TRUE(v->preemptedStepStartable());  // no longer listed
    p->preemptedSteps.insert(v->id());
    v->preemptorName() = "";
    EXPECT_TRUE(v->preemptedStepStartable());  // empty name
    v->preemptorName() = "gone.1";
    EXPECT_TRUE(v->preemptedStepStartable());  // no such step
    v->preemptorName() = p->id();
    v->state = STATE_IDLE;
    EXPECT_TRUE(v->preemptedStepStartable());  // not preempted
    indexes().stepPath().dequeue(const_cast<char*>(p->id().c_str()));
}

}  // namespace
