// Step-side preemption: the classes' preempt rules, preempting, resuming
// and terminating a step, its preemption history, and the startability of a
// preempted step.
#include <gtest/gtest.h>

#include "StepOpsTestSupport.h"
#include "cm/records/HandlerOrders.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/StepMachines.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvCluster.h"
#include "cm/machines/MachineRecordServices.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/machines/cmPCoreManager.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"

namespace {

using steptest::StepOpsTest;

// Has no stanza for "later", which the rules below mention, so that class does not exist after the
// configuration is read.
const char* const admin =
    "alice: type = user\n"
    "staff: type = group\n"
    "A: type = class\n"
    "B: type = class\n"
    "C: type = class\n"
    "V: type = class\n"
    "P1: type = class\n"
    "P2: type = class\n";

// A and C hold the same two entries in opposite order: for a victim in B, A suspends and C
// removes, because the first entry that matches decides.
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
    // One text per order, joined with slashes: the step id, then who asked, then the value or
    // mode, as in "other.1/0" at the end of a preempt order.
    std::vector<std::string> preempt_orders, terminate_orders;
    int work_pending = 0, dequeued = 0, enqueued = 0;
    // The answer dequeue_userpreempted() gives; false plays the case of a step that is not in the
    // user preempted queue.
    bool on_user_queue = true;
    std::vector<cmStep*> system_preempted;
    // The handlers' orders, recorded here.
    struct Orders : HandlerOrders {
        explicit Orders(OrderServices& o) : o_(o) {}
        OutboundTransAction* make_preempt_order(cmStep* s, const string& preemptor, int value) override {
            o_.preempt_orders.push_back(s->id().str() + "/" + preemptor.str() + "/" + std::to_string(value));
            // No transaction is made: the order exists only as the recorded text.
            return nullptr;
        }
        OutboundTransAction* make_terminate_order(cmStep* s, const string& requester, int mode) override {
            o_.terminate_orders.push_back(s->id().str() + "/" + requester.str() + "/" + std::to_string(mode));
            return nullptr;
        }
        OrderServices& o_;
    } handler_orders{*this};
    void set_work_pending() override { ++work_pending; }
    void dequeue_step(cmStep*) override { ++dequeued; }
    // Notes the state at the moment of queueing. dequeue_step() leaves queuedState alone, so a
    // test can tell whether the state changed before or after the step was queued again.
    void enqueue_step(cmStep* s) override {
        ++enqueued;
        s->queuedState = s->state;
    }
    int dequeue_userpreempted(cmStep*) override { return on_user_queue ? 1 : 0; }
    void enqueue_step_system_preempted(cmStep* s) override { system_preempted.push_back(s); }
    // Consumables as the daemon charges them.
    MachineStepSubsystems machine_side;
    // Passed on to the real machine-side code, so that CPUs and consumables move on real cmMachine
    // records and can be counted by the tests.
    void consume_node_resources(cmStep* s, Node* n, cmMachine* m) override { machine_side.consume_node_resources(s, n, m); }
    void release_node_resources(cmStep* s, Node* n, cmMachine* m) override { machine_side.release_node_resources(s, n, m); }
};

// Replaces the plain fake services of the base fixture by ones that record orders, and loads the
// preempt rules with their classes.
class PreemptTest : public StepOpsTest {
protected:
    void SetUp() override {
        StepOpsTest::SetUp();
        // Must follow the base SetUp, which installs svc_ and would otherwise overwrite this
        // choice.
        install_step_subsystems(&orders_);
        orders_scope_ = std::make_unique<ScopedService<HandlerOrders>>(&orders_.handler_orders);
        recordtest::load_config(std::string("ADMIN_FILE =\n") + rules, admin);
    }
    void TearDown() override {
        // Gives the hooks back to svc_ first, so the base TearDown releases the jobs under the
        // services it installed itself.
        install_step_subsystems(&svc_);
        StepOpsTest::TearDown();
    }
    ClassRec* cls(const char* n) { return indexes().classPath().do_get(const_cast<char*>(n)); }
    // Makes a new job each time and gives a class record to the chosen step only; other steps of
    // the job have none until a test sets it.
    cmStep* step_in(const char* job, const char* cls_name, int nsteps = 1, int i = 0) {
        cmJob* j = make_job(job, nsteps);
        cmStep* s = step_of(j, i);
        s->classRec = cls(cls_name);
        return s;
    }
    OrderServices orders_;
    // Declared after orders_, so it is destroyed first and the service is withdrawn before the
    // object it points to goes away.
    std::unique_ptr<ScopedService<HandlerOrders>> orders_scope_;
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
        // The odd start value shows that a refused preemption leaves both outputs untouched: the
        // rows with answer 0 expect -7 back.
        int rule = -7, method = -7;
        EXPECT_EQ(k.p->getPreemptRuleForSingleStep(k.victim, rule, method), k.answer)
            << k.p->classRec->name.c_str() << " vs " << k.victim->classRec->name.c_str();
        EXPECT_EQ(rule, k.rule);
        EXPECT_EQ(method, k.method);
        // The short form must agree with the full query in each row.
        EXPECT_EQ(k.p->canPreemptStep(k.victim), k.answer);
    }
    // V's rule names only "data_stage", which leaves no entry, and then no rule object is kept at
    // all. Code that reads preempt_class has to expect null.
    EXPECT_EQ(cls("V")->preempt_class, nullptr);
    EXPECT_EQ(v->canPreempt(), 0);
    EXPECT_EQ(a->canPreempt(), 1);
    // Positions in the configured rule are kept.
    PreemptClassRec* r = cls("A")->preempt_class;
    // A's rule has two entries, so the indexes are 0 for "allclasses" and 1 for B.
    ASSERT_EQ(r->count(), 2);
    EXPECT_EQ(r->entry_indexes[0], 0);
    EXPECT_EQ(r->entry_indexes[1], 1);
}

TEST_F(PreemptTest, UnknownClassesAreMadeAfterTheScan) {
    ClassRec* b = cls("B");
    ASSERT_NE(b->preempt_class, nullptr);
    UiList<ClassRec>::cursor_t c = nullptr;
    // The rule object exists although its only class is still unknown, so its class list is empty
    // at this point.
    EXPECT_EQ(b->preempt_class->classes.next(c), nullptr);  // "later" not made while reading
    {
        BTreeManager<ClassRec, char>::PathVector pv(0, 5);
        EXPECT_EQ(indexes().classPath().do_find(pv, const_cast<char*>("later")), nullptr);
    }
    // Creates the classes that were named but unknown and links them into the rules; until this
    // call such an entry matches nothing.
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
    // The "uh" of the rule in B is read as the user hold method.
    EXPECT_EQ(method, PREEMPT_USER_HOLD);
    // Rereading replaces the rule object.
    PreemptClassRec* old = b->preempt_class;
    // Pointers to the rule taken before this call must not be used afterwards. The test checks
    // only that a rule is there, as a new object may get the old address.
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
    // The flag makes the two steps one set, so a query on either of them takes both classes into
    // account.
    p1->stepVars()->flags |= StepVars::COSCHEDULE;
    p2->stepVars()->flags |= StepVars::COSCHEDULE;
    cmStep* v = step_in("jv", "V");
    int rule = -1, method = -1;
    EXPECT_EQ(p1->getPreemptRuleForStep(v, rule, method), 1);
    EXPECT_EQ(rule, PREEMPT_RULE_ALL);  // (ENOUGH, vacate) with (ALL, suspend)
    // Rule and method are chosen independently: ALL comes from P2 and vacate from P1, a pair that
    // no single entry of the configuration contains.
    EXPECT_EQ(method, PREEMPT_VACATE);
    // Reset so that the form without a method has to set the rule itself.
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
    // P1 and P2 name only V, so the pair with the step of class A is refused, and one refused pair
    // refuses the whole set.
    EXPECT_EQ(p1->getPreemptRuleForStep(v1, rule, method), 0);
    EXPECT_EQ(p1->canPreemptStep(v1), 0);
    // A set with a class without a rule cannot preempt.
    p2->classRec = cls("V");
    EXPECT_EQ(p1->canPreempt(), 0);
    // Preemptable only when every step of the set is.
    EXPECT_EQ(v1->isStepPreemptable(), 1);
    // Changed on the other step of the set, yet the answer for v1 changes, since the set is judged
    // as one.
    v2->preemptable = 0;
    EXPECT_EQ(v1->isStepPreemptable(), 0);
    // The try-preemption mark touches only Preempted steps.
    v1->state = STATE_PREEMPTED;
    v2->state = STATE_RUNNING;
    // Called on v2 but effective on v1: the call goes through the whole set and marks the steps
    // that are in state Preempted, which v2 is not.
    v2->turnOnTryPreemptionOnCoscheduleStep();
    EXPECT_EQ(v1->tryPreemption, 1);
    EXPECT_EQ(v2->tryPreemption, 0);
    v1->turnOffTryPreemptionOnCoscheduleStep();
    EXPECT_EQ(v1->tryPreemption, 0);
}

TEST_F(PreemptTest, HistoryRecords) {
    cmStep* s = step_in("jh", "A");
    s->generatePreemptionLog();
    // A new step has event 1, kind 0 and a time of -1, printed as R, RN and N/A; the empty field
    // between the separators is preemptedBy.
    EXPECT_EQ(s->preemptHistory, "R#N/A##N/A#RN#\n");
    // A resumption replaces a trailing resumption.
    s->preemptedBy = "x";
    s->generatePreemptionLog();
    // Still a single line: two resumptions in a row keep only the later one.
    EXPECT_EQ(s->preemptHistory, "R#N/A#x#N/A#RN#\n");
    // A preemption is appended, a resumption after it too.
    s->preemptEvent = 0;
    s->preemptedBy = "user";
    // 0 is a real time and not "not set", so a date is printed. Its text is not compared; only the
    // leading P is checked.
    s->preemptEventTime = 0;
    s->generatePreemptionLog();
    s->preemptEvent = 1;
    s->preemptStepKind = 1;
    s->preemptEventTime = -1;
    s->generatePreemptionLog();
    std::string h = s->preemptHistory.str().str();
    // One line each for the first resumption, the preemption and the resumption after it.
    EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 3);
    EXPECT_NE(h.find("\nP#"), std::string::npos);
    EXPECT_TRUE(h.ends_with("R#N/A#user#N/A#PM#\n"));
    // Out-of-range codes print N/A.
    cmStep* t = step_in("jt", "A");
    t->preemptEvent = 7;
    // Both codes lie outside the known ranges, so event and kind are each printed as N/A instead
    // of being looked up.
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
    // The step was queued again while still Running and only then changed its state.
    EXPECT_EQ(s->queuedState, STATE_RUNNING);
    coretest::LogCapture log;
    // The state is already Preempt Pending, so no state change is logged, but the order is sent
    // again, the step is queued again and the count goes up.
    s->preempt_hold();
    EXPECT_EQ(s->state, STATE_PREEMPT_PENDING);
    EXPECT_EQ(s->queuedState, STATE_PREEMPT_PENDING);
    EXPECT_FALSE(log.contains("state change"));
    ASSERT_EQ(orders_.preempt_orders.size(), 2u);
    EXPECT_EQ(orders_.preempt_orders[1], s->id().str() + "/other.1/0");
    EXPECT_EQ(s->preemptCount, 2);
    EXPECT_EQ(s->mplID, -1);
    // Each of the two calls takes the step out once, files it once and signals work once, so all
    // three counters stand at 2.
    EXPECT_EQ(orders_.dequeued, 2);
    EXPECT_EQ(orders_.enqueued, 2);
    EXPECT_EQ(orders_.work_pending, 2);
}

TEST_F(PreemptTest, ResumeAndTerminate) {
    cmStep* s = step_in("jr", "A");
    s->state = STATE_PREEMPTED;
    // The step is not found in the user preempted queue, so the resume is logged and given up;
    // nothing reaches the system preempted queue.
    orders_.on_user_queue = false;
    coretest::LogCapture log;
    s->preempt_unhold();
    EXPECT_TRUE(log.contains("not found in user preempted queue\n"));
    EXPECT_TRUE(orders_.system_preempted.empty());
    orders_.on_user_queue = true;
    s->preempt_unhold();
    // The preemptor's name is replaced by this fixed text, so the step no longer names a step that
    // would have to end first.
    EXPECT_EQ(s->preemptorName(), "user-initiated-unpreempted");
    ASSERT_EQ(orders_.system_preempted.size(), 1u);
    EXPECT_TRUE(s->preemptHistory.str().starts_with("R#"));
    EXPECT_TRUE(s->preemptHistory.str().ends_with("#user#N/A#PM#\n"));
    // Resuming moves the step to the system preempted queue only; its state is not changed by the
    // call.
    EXPECT_EQ(s->state, STATE_PREEMPTED);

    // Mode 0 removes the step, the other modes vacate it. Mode 2 also sets the hold bit 0x10 with
    // the user hold time, and mode 3 the bit 0x8 with the system hold time.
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
        // The mask covers both hold bits, so the check also fails if a mode sets the hold of the
        // other one.
        EXPECT_EQ(t->flags & 0x18, c.flag);
        if (c.mode == 2) { EXPECT_GT(t->userHoldStartTime, 0); }
        if (c.mode == 3) { EXPECT_GT(t->systemHoldStartTime, 0); }
        EXPECT_EQ(orders_.terminate_orders.back(), t->id().str() + "/zvcancel/" + std::to_string(c.mode));
    }
}

TEST_F(PreemptTest, PreemptedStepStartable) {
    cmStep* p = step_in("jpre", "C");
    // The victim knows its preemptor by name only, so the preemptor has to be in the step path to
    // be found.
    indexes().stepPath().enqueue(p, const_cast<char*>(p->id().c_str()));
    cmStep* v = step_in("jvic", "B");
    v->state = STATE_PREEMPTED;
    v->preemptorName() = p->id();
    // The link has two sides: the victim names the preemptor, and the preemptor lists the victim.
    // The victim is kept waiting only while both agree.
    p->preemptedSteps.insert(v->id());
    struct Case {
        int preemptor_state;
        bool startable;
    } cases[] = {{STATE_RUNNING, false},   {STATE_VACATE_PENDING, false}, {STATE_PREEMPTED, false},
                 {STATE_COMPLETED, true},  {STATE_REMOVED, true},         {STATE_CANCELED, true},
                 {STATE_COMPLETE_PENDING, true}};
    for (const Case& c : cases) {
        // Running, vacating and preempted preemptors still block the victim. A preemptor that is
        // ending or has ended, Complete Pending included, lets it start.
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
    // The base TearDown empties only the job path, so the entry in the step path has to be removed
    // here while the step still exists.
    indexes().stepPath().dequeue(const_cast<char*>(p->id().c_str()));
}


// ---- network usages, adapter windows and the step counters

class MachinesTest : public PreemptTest {
protected:
    // Gives the nodes real machine lists and makes newly created machines cmMachine records, so
    // the charges of the step operations land on counters that can be read.
    void SetUp() override {
        PreemptTest::SetUp();
        saved_ = Node::_machineListAllocFcn;
        install_node_machine_list<ZvMachine>();
        // The cast in machine() depends on this allocator, because find_machine() creates unknown
        // machines through it.
        Machine::setAllocator(&cmMachine::alloccmMachine);
    }
    void TearDown() override {
        for (cmJob* j : jobs_) {
            UiList<Step>::cursor_t c = nullptr;
            for (Step* s = j->steps().list().next(c); s; s = j->steps().list().next(c)) {
                // The steps let go of their machines and usages first, while the machines still
                // exist.
                static_cast<cmStep*>(s)->removeMachines();
                static_cast<cmStep*>(s)->clearNetworkUsages();
            }
        }
        for (cmMachine* m : machines_) {
            // The recovery lists hold counted steps; emptying them drops those references before
            // the base TearDown releases the jobs.
            m->unaccounted_recovery_steps_list.clear();
            m->preemption_recovery_steps_list.clear();
            // The name is copied because the machine is first removed under it and then released.
            string n = m->name();
            Machine::remove_machine(n.c_str());
            m->rel_ref("test");
        }
        machines_.clear();
        Node::_machineListAllocFcn = saved_;
        PreemptTest::TearDown();
    }
    // A machine whose startd has reported, with switch adapters of the
    // given network ids (ready unless the id is negative).
    cmMachine* machine(const char* name, std::vector<int> networks) {
        cmMachine* m = static_cast<cmMachine*>(Machine::find_machine(name, 1));
        m->cmInit(m->name());
        // Marks the startd as having reported. Tests clear this flag again for a machine whose
        // steps must wait on a recovery list.
        m->flags |= cmMachine::resources_accounted;
        for (size_t i = 0; i < networks.size(); ++i) {
            auto* a = new ZvSwitchAdapter(("sn" + std::to_string(i)).c_str());
            // The sign only carries the port state: -9 gives network id 9 on a port that is not
            // ready.
            a->set_network_id(networks[i] < 0 ? -networks[i] : networks[i]);
            a->set_port_state(networks[i] < 0 ? 0 : 1);
            m->add_adapter(a);
        }
        machines_.push_back(m);
        return m;
    }
    ZvSwitchAdapter* sw(cmMachine* m, int i) { return static_cast<ZvSwitchAdapter*>(m->adapters()[i]); }
    // Gives the machine 8 CPUs on two modules of four, four cores of two
    // CPUs and 1000 units of ConsumableMemory.
    void processors(cmMachine* m) {
        auto* cpu = new cmCpuManager();
        cpu->setMachine(m);
        cpu->set_cpus(8);
        auto* mcm = new cmMcmManager();
        mcm->setMachine(m);
        for (int i = 0; i < 2; ++i) {
            BitArray b;
            // Module 0 gets CPUs 0 to 3 and module 1 gets CPUs 4 to 7.
            for (int c = 4 * i; c < 4 * i + 4; ++c) b.set(c);
            mcm->add_mcm(i, b);
        }
        auto* pc = new cmPCoreManager();
        pc->setMachine(m);
        pc->build_cores(4, 2);
        // The machine owns its managers, so the old ones are deleted before the new pointers are
        // stored.
        delete m->cpu_manager;
        delete m->mcm_manager;
        delete m->pcore_manager;
        m->cpu_manager = cpu;
        m->mcm_manager = mcm;
        m->pcore_manager = pc;
        m->resources().add(new ZvResource("ConsumableMemory", 1000));
    }
    // Every task of the step's first node asks for `amount` of
    // ConsumableMemory.
    void asks_memory(cmStep* s, int64_t amount) {
        // Only the first node is changed. The amount is per task, so 10 units for 4 tasks on a
        // machine make a charge of 40.
        Node* n = s->nodes.list().first()->element;
        UiList<Task>::cursor_t c = nullptr;
        for (Task* t = n->tasks.list().next(c); t; t = n->tasks.list().next(c))
            t->resourceReqs.insert_last(new ResourceReq("ConsumableMemory", amount));
    }
    // Puts a node of the step on a machine with an instance count, its
    // tasks there on the given CPUs (one set per task).
    void place(cmStep* s, int node, cmMachine* m, int count, std::vector<std::vector<int>> cpus = {}) {
        UiList<Node>::cursor_t c = nullptr;
        Node* n = s->nodes.list().next(c);
        while (n && node-- > 0) n = s->nodes.list().next(c);
        auto* u = new NodeMachineUsage;
        // The tasks on the machine are this count times the tasks of the node: a node of 2 tasks
        // placed with count 2 runs 4 tasks there.
        u->count = count;
        for (const std::vector<int>& set : cpus) {
            auto* cu = new CpuUsage;
            for (int cpu : set) cu->cpus.set(cpu);
            u->cpuUsages.insert_last(cu);
        }
        // The true asks for the list to be made if the node has none yet. Placing a node on the
        // same machine again adds a second entry and does not merge the two.
        node_machines<ZvMachine>(n, true)->insert_last(m, u);
        s->machines.push_back(m->name());
    }
    // What a charge moves on a machine: tasks, steps, the class's
    // initiators, CPUs, module and core tasks, consumables, adapter usages
    // and lent windows.
    std::vector<int64_t> machine_counters(cmMachine* m, const char* cls_name) {
        RunClassRec* r = m->find_runclass(cls_name);
        int64_t mcm_tasks = 0, core_tasks = 0;
        // The casts to the concrete managers give null on a machine that was not set up with
        // processors(), and the sums then stay 0.
        if (auto* mcm = dynamic_cast<cmMcmManager*>(m->mcm_manager))
            for (cmMcm* x : mcm->mcms()) mcm_tasks += x->tasks.getReal();
        if (auto* pc = dynamic_cast<cmPCoreManager*>(m->pcore_manager))
            for (cmPCore* x : pc->cores()) core_tasks += x->tasks.getReal();
        auto* cpu = dynamic_cast<cmCpuManager*>(m->cpu_manager);
        ZvResource* mem = m->resources().find("ConsumableMemory");
        // The order is relied on by index in the tests: 0 tasks, 1 steps, 2 initiators, 3 CPUs, 4
        // module tasks, 5 core tasks, 6 memory, 7 adapter usage, 8 lent windows. A new counter has
        // to go at the end, and the offsets of later machines then move too.
        return {m->running_tasks.getReal(),
                m->steps_running.getReal(),
                r ? r->count.getReal() : 0,
                cpu ? cpu->usedCpusBArray().ones() : 0,
                mcm_tasks,
                core_tasks,
                mem ? mem->used.getReal() : 0,
                m->adapters().empty() ? 0 : sw(m, 0)->usage_count(),
                m->adapters().empty() ? 0 : sw(m, 0)->windows.freePreemptedWindows};
    }
    // A user-space usage (windows) of a network.
    ZvNetworkUsage* us_usage(cmStep* s, uint64_t network, int instances = 1) {
        auto* u = new ZvNetworkUsage;
        // Network 0 means every ready switch adapter of the machine; another id selects the
        // adapter on that network.
        u->network_id = network;
        u->mode = 0;
        u->window_flag = 1;
        u->instances = (uint16_t)instances;
        s->networkUsages.push_back(u);
        return u;
    }
    // A step filed here stays in the step path until unfile(). TearDown does not call it, so a
    // test that files steps has to do so itself.
    cmStep* filed(cmStep* s) {
        indexes().stepPath().enqueue(s, const_cast<char*>(s->id().c_str()));
        filed_.push_back(s);
        return s;
    }
    void unfile() {
        for (cmStep* s : filed_) indexes().stepPath().dequeue(const_cast<char*>(s->id().c_str()));
        filed_.clear();
    }
    Node::MachineListAllocFcn saved_;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> filed_;
};

TEST_F(MachinesTest, AdapterNamesMakeNetworkUsages) {
    // The network id comes from the name: SN_ALL gives 0, sn_single takes the id passed in (42),
    // and "ib" counts as a switch name only with a digit behind it, so ib0x is a switch and ibx is
    // not.
    struct Case {
        const char* name;
        int mode;
        uint64_t network;
        int kind;
    } cases[] = {
        {"SN_ALL", AdapterReq::US, 0, ZvNetworkUsage::KIND_SWITCH},
        {"sn_single", AdapterReq::US, 42, ZvNetworkUsage::KIND_SWITCH},
        {"ibx", AdapterReq::US, ZvNetworkUsage::NO_NETWORK, ZvNetworkUsage::KIND_ETHERNET},
        {"ib0x", AdapterReq::US, 42, ZvNetworkUsage::KIND_SWITCH},
        {"ML0", AdapterReq::IP, ZvNetworkUsage::NO_NETWORK, ZvNetworkUsage::KIND_MULTILINK},
        {"en0", AdapterReq::IP, ZvNetworkUsage::NO_NETWORK, ZvNetworkUsage::KIND_ETHERNET},
    };
    cmStep* s = step_in("jn", "A");
    for (const Case& c : cases) s->adapterReqs.insert_last(new AdapterReq(c.name, "MPI", c.mode, AdapterReq::NOT_SHARED, 2));
    Vector<ZvNetworkUsage*> v(0, 5);
    cmStep::buildNetworkUsage(s, v, 42);
    ASSERT_EQ(v.size(), 6);
    for (int i = 0; i < v.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(v[i]->network_id, c.network) << c.name;
        EXPECT_EQ(v[i]->network_kind, c.kind) << c.name;
        EXPECT_EQ(v[i]->mode, c.mode == AdapterReq::IP ? 1 : 0) << c.name;
        EXPECT_EQ(v[i]->window_flag, c.mode == AdapterReq::IP ? 0 : 1) << c.name;
        // The usages come out in the order of the requirements, with the index equal to the
        // position.
        EXPECT_EQ(v[i]->index, i);
        EXPECT_EQ(v[i]->instances, 2);
        EXPECT_EQ(v[i]->exclusive, 1);
        // buildNetworkUsage() hands over the usages it makes, so the caller deletes them.
        delete v[i];
    }
    // Without requirements: one IP usage for a parallel step, none for a serial one.
    cmStep* p = step_in("jp", "A");
    Vector<ZvNetworkUsage*> w(0, 5);
    // The step is serial by default and has no adapter requirements, so nothing is built; as a
    // parallel step it gets one IP usage for mpi.
    cmStep::buildNetworkUsage(p, w, 0);
    EXPECT_EQ(w.size(), 0);
    p->jobType = Step::PARALLEL;
    cmStep::buildNetworkUsage(p, w, 0);
    ASSERT_EQ(w.size(), 1);
    EXPECT_EQ(w[0]->mode, 1);
    EXPECT_EQ(w[0]->protocol, "mpi");
    delete w[0];
}

TEST_F(MachinesTest, WindowWalksCountReadyAdaptersOncePerNode) {
    cmMachine* m = machine("m1", {7, 8, -9});
    cmJob* j = make_job("jw", 1, {2, 3});
    cmStep* s = step_of(j, 0);
    place(s, 0, m, 1);  // 2 tasks
    place(s, 1, m, 1);  // 3 tasks, same machine again
    // The two nodes put 2 + 3 = 5 tasks on the machine, so sn0 and sn1 each lend 5 windows, while
    // the usage of network 9 adds nothing.
    us_usage(s, 0);      // every ready switch adapter: sn0, sn1
    us_usage(s, 9);      // sn2 is not ready: nothing
    auto* ip = new ZvNetworkUsage;  // IP mode: no windows
    s->networkUsages.push_back(ip);
    s->userSuspendStep();
    EXPECT_EQ(sw(m, 0)->windows.freePreemptedWindows, 5);
    EXPECT_EQ(sw(m, 1)->windows.freePreemptedWindows, 5);
    EXPECT_EQ(sw(m, 2)->windows.freePreemptedWindows, 0);
    // Takes the 5 windows back as the step starts again; emptyPreemptedStep() below lends them
    // once more.
    s->preemptedStepStarted();
    EXPECT_EQ(sw(m, 0)->windows.freePreemptedWindows, 0);
    s->emptyPreemptedStep();
    EXPECT_EQ(sw(m, 1)->windows.freePreemptedWindows, 5);
    // A named network counts on its first adapter only.
    cmStep* t = step_in("jt", "A");
    place(t, 0, m, 2);
    us_usage(t, 8, 2);
    t->emptyPreemptedStep();
    // One task with count 2 makes 2 tasks, and 2 instances make 4 windows on top of the 5 already
    // lent.
    EXPECT_EQ(sw(m, 1)->windows.freePreemptedWindows, 5 + 4);
    // Only IP usages: nothing moves.
    cmStep* q = step_in("jq", "A");
    place(q, 0, m, 1);
    q->networkUsages.push_back(new ZvNetworkUsage);
    q->userSuspendStep();
    // Still the 5 from the first step: neither the usage of network 8 nor the IP usage has touched
    // sn0.
    EXPECT_EQ(sw(m, 0)->windows.freePreemptedWindows, 5);
}

TEST_F(MachinesTest, ReleaseNetworkSettlesTheWindowCounts) {
    // F is the free preempted window count and own is 4, one task placed with count 4. With 2 lent
    // and 5 borrowed, d = (5 - 2) - (4 - 2) = 1, so F goes from 10 to 11.
    struct Case {
        const char* what;
        int lent, borrowed, start, expect;
    } cases[] = {
        {"neither", 0, 0, 10, 6},           // released preempted, not charged: F -= own (4)
        {"borrowed", 0, 3, 10, 13},         // F += borrowed
        {"lent more than own", 6, 0, 10, 10},
        {"lent less than own", 2, 0, 10, 8},  // d = lent - own
        {"both", 2, 5, 10, 11},             // d = (5-2) - (4-2)
    };
    for (const Case& c : cases) {
        // The name is built from the numbers of the row (10, 13, 70, 30 and 35), so each row gets
        // a machine with untouched window counts.
        cmMachine* m = machine(("r" + std::to_string(c.start + c.lent * 10 + c.borrowed)).c_str(), {7});
        ZvWindowIds& w = sw(m, 0)->windows;
        w.freePreemptedWindows = c.start;
        cmStep* s = step_in(("js" + std::to_string(c.lent) + std::to_string(c.borrowed)).c_str(), "A");
        place(s, 0, m, 4);
        us_usage(s, 0);
        // Puts the step in the position of one that was preempted and has already given its
        // resources back, so the release has only the window counts to settle.
        s->preemptResourcesReleased = 1;
        if (c.borrowed) {
            s->preemptedSteps.insert("victim.0");
            // The arguments are the borrowing step, the step it borrows from and the number of
            // windows. Lending below is the same call with this step in the second place.
            w.setPreemptingStepUsedPreemptedWindow(s->id(), "victim.0", c.borrowed);
        }
        if (c.lent) {
            s->preemptorName() = "boss.0";
            w.setPreemptingStepUsedPreemptedWindow("boss.0", s->id(), c.lent);
        }
        s->releaseNetwork(m, 4, false);
        EXPECT_EQ(w.freePreemptedWindows, c.expect) << c.what;
        if (c.lent && !c.borrowed) { EXPECT_EQ(w.getPreemptingUsingPreemptedWindowCount("boss.0", s->id()), 0) << c.what; }
        if (c.borrowed && !c.lent) { EXPECT_EQ(w.getUsingPreemptedWindowCount(s->id()), 0) << c.what; }
        // The 2 windows that boss.0 had from this step are now recorded as coming from victim.0,
        // whose windows this step was using. Without that transfer they would be lost when the
        // step in the middle goes.
        if (c.borrowed && c.lent) { EXPECT_EQ(w.getPreemptingUsingPreemptedWindowCount("boss.0", "victim.0"), 2) << c.what; }
    }
    // Without window accounting only the adapters' usage is released.
    cmMachine* m = machine("plain", {7});
    sw(m, 0)->windows.freePreemptedWindows = 3;
    cmStep* s = step_in("jplain", "A");
    us_usage(s, 0);
    // The count of 3 stays as it is although the step is marked as released, since this switch
    // turns the window settlement off.
    s->windowAccounting = 0;
    s->preemptResourcesReleased = 1;
    s->releaseNetwork(m, 4, false);
    EXPECT_EQ(sw(m, 0)->windows.freePreemptedWindows, 3);
}

TEST_F(MachinesTest, UnassigningAStartingPreemptor) {
    cmMachine* m = machine("u1", {7});
    cmStep* s = filed(step_in("jstart", "C"));
    cmStep* v = filed(step_in("jvictim", "B"));
    cmStep* n = filed(step_in("jnew", "C"));
    place(s, 0, m, 2);
    us_usage(s, 0);
    s->preemptedSteps.insert(v->id());
    v->preemptorName() = s->id();
    // The step has borrowed 2 windows from its victim; these are the ones that come back when it
    // is unassigned.
    sw(m, 0)->windows.setPreemptingStepUsedPreemptedWindow(s->id(), v->id(), 2);
    // Never used preempted windows: nothing changes.
    s->removeStartingPreemptingStep(n);
    EXPECT_EQ(v->preemptorName(), s->id());
    // This mark is what makes the unassignment act. The first call, made without it, leaves even
    // the victim's preemptor alone.
    s->usesPreemptedWindows = 1;
    s->removeStartingPreemptingStep(n);
    EXPECT_EQ(sw(m, 0)->windows.freePreemptedWindows, 2);
    // The victim is handed over on both sides: it names the new preemptor, which lists it, and the
    // old preemptor lists nothing.
    EXPECT_EQ(v->preemptorName(), n->id());
    EXPECT_EQ(n->preemptedSteps.size(), 1);
    EXPECT_EQ(s->preemptedSteps.size(), 0);
    EXPECT_EQ(s->usesPreemptedWindows, 0);
    // A null new preemptor leaves the victims free to start.
    n->usesPreemptedWindows = 1;
    // With nobody to take over, the victim's preemptor name is emptied, and an empty name no
    // longer blocks a preempted step.
    n->removeStartingPreemptingStep(nullptr);
    EXPECT_EQ(v->preemptorName(), "");
    v->state = STATE_PREEMPTED;
    EXPECT_TRUE(v->preemptedStepStartable());
    unfile();
}

TEST_F(MachinesTest, APreemptAndResumeCycleLeavesEveryCounterAsItWas) {
    cmMachine* m1 = machine("c1", {7});
    cmMachine* m2 = machine("c2", {7});
    processors(m1);
    processors(m2);
    // The cycle must balance under backfill, where windows are lent in between, as well as under a
    // kind that does not lend them.
    for (int kind : {SCHEDULER_BACKFILL, 0}) {
        scheduler_.kind_value = kind;
        cmJob* j = make_job(("jc" + std::to_string(kind)).c_str(), 1, {2});
        cmStep* s = step_of(j, 0);
        s->classRec = cls("A");
        s->userRec = orders_.do_get_user("alice");
        s->groupRec = orders_.do_get_group("staff");
        s->nodes.list().first()->element->maxInstances = 2;
        asks_memory(s, 10);
        // Two tasks per instance and count 2 give 4 tasks on c1, one CPU each, two on each module.
        // On c2 it is 2 tasks with count 1.
        place(s, 0, m1, 2, {{0}, {1}, {4}, {5}});  // 4 tasks
        place(s, 0, m2, 1, {{2}, {3}});            // 2 tasks
        us_usage(s, 0);
        // Each machine gives nine values, so 0 to 8 belong to c1 and 9 to 17 to c2; 18, 19 and 20
        // are the task totals of the class, the user and the group.
        auto snapshot = [&]() {
            std::vector<int64_t> v = machine_counters(m1, "A");
            for (int64_t x : machine_counters(m2, "A")) v.push_back(x);
            for (int64_t x : {s->classRec->cur_total_tasks.getReal(), s->userRec->cur_total_tasks.getReal(),
                              s->groupRec->cur_total_tasks.getReal()})
                v.push_back(x);
            return v;
        };
        std::vector<int64_t> before = snapshot();
        int free_before = sw(m1, 0)->windows.freePreemptedWindows;
        s->state = STATE_RUNNING;
        s->increment_count();
        std::vector<int64_t> charged = snapshot();
        EXPECT_EQ(charged[0], before[0] + 4);
        EXPECT_EQ(charged[9], before[9] + 2);
        EXPECT_EQ(charged[3], before[3] + 4) << "CPUs of c1";
        EXPECT_EQ(charged[4], before[4] + 4) << "module tasks of c1";
        EXPECT_EQ(charged[5], before[5] + 4) << "core tasks of c1";
        // 4 tasks at 10 units each.
        EXPECT_EQ(charged[6], before[6] + 40) << "memory of c1";
        // The class total takes the tasks of both machines, 4 + 2.
        EXPECT_EQ(charged[18], before[18] + 6);
        EXPECT_EQ(s->runMachineCount, 2);
        // Preempted: the schedd reports it, its resources go back.
        s->preempt_hold();
        s->changeState(STATE_PREEMPTED);
        s->preempt_used_resources();
        // The second call must find the resources already released; giving them back twice would
        // take the counters below their start values.
        s->preempt_used_resources();  // once only
        EXPECT_EQ(m1->running_tasks.getReal(), before[0]);
        EXPECT_EQ(s->preemptResourcesReleased, 1);
        // The planner lends a preempted step's windows under backfill.
        if (kind == SCHEDULER_BACKFILL) s->emptyPreemptedStep();
        // Back to idle, then resumed and finished.
        s->decrement_count();
        EXPECT_EQ(snapshot(), before) << "kind " << kind;
        EXPECT_EQ(sw(m1, 0)->windows.freePreemptedWindows, free_before);
        s->changeState(STATE_RESUME_PENDING);
        s->changeState(STATE_RUNNING);
        // The step is given a window usage before it is charged again, and the totals must then
        // equal those of the first charge.
        us_usage(s, 0);
        s->increment_count();
        EXPECT_EQ(snapshot(), charged) << "kind " << kind;
        s->decrement_count();
        EXPECT_EQ(snapshot(), before) << "kind " << kind;
        // The machines are shared by both rounds, so the step leaves them before the next job is
        // placed.
        s->removeMachines();
        // Put back at the end of each round, so the loop also leaves the fixture with its default
        // kind.
        scheduler_.kind_value = SCHEDULER_BACKFILL;
    }
}


TEST_F(MachinesTest, APreemptedStepTakenOverUnderOtherKindsHoldsNoTasks) {
    cmMachine* m = machine("t1", {7});
    processors(m);
    // Under this kind a step that is found already preempted is charged in part, which the checks
    // below spell out.
    scheduler_.kind_value = SCHEDULER_HOLD_AND_DEFER;
    cmJob* j = make_job("jtk", 1, {3});
    cmStep* s = step_of(j, 0);
    s->classRec = cls("A");
    s->userRec = orders_.do_get_user("alice");
    asks_memory(s, 10);
    place(s, 0, m, 1, {{0}, {1}, {2}});
    us_usage(s, 0);
    std::vector<int64_t> before = machine_counters(m, "A");
    s->state = STATE_PREEMPTED;
    s->increment_count();
    // A preempted step holds its CPUs and consumables, not its tasks.
    std::vector<int64_t> held = machine_counters(m, "A");
    // 3 tasks on one CPU each, and 3 times 10 units of memory, are held although the task counters
    // stay at 0.
    EXPECT_EQ(held[3], 3) << "CPUs";
    EXPECT_EQ(held[6], 30) << "memory";
    EXPECT_EQ(m->running_tasks.getReal(), 0);
    EXPECT_EQ(s->userRec->cur_total_tasks.getReal(), 0);
    EXPECT_EQ(sw(m, 0)->usage_count(), 0);  // adapters only with preemption support 3
    EXPECT_EQ(s->firstRunMachine, m);
    s->decrement_count();
    // The release has to know that no tasks were charged; taking them off anyway would leave
    // negative counts here.
    EXPECT_EQ(machine_counters(m, "A"), before);
    EXPECT_EQ(m->running_tasks.getReal(), 0);
    EXPECT_EQ(m->steps_running.getReal(), 0);
    EXPECT_EQ(s->userRec->cur_total_tasks.getReal(), 0);
    // The slot stays in the vector but no longer points to the machine.
    EXPECT_EQ(s->run_mach[0], nullptr);
    // A machine whose startd has not reported: counted, then taken off its list.
    cmMachine* late = machine("t2", {7});
    // Takes back the mark set by machine(), as if the startd had not reported since the daemon
    // came up.
    late->flags &= ~cmMachine::resources_accounted;
    cmStep* r = filed(step_of(make_job("jlate", 1, {2}), 0));
    r->classRec = cls("A");
    place(r, 0, late, 1);
    r->state = STATE_RUNNING;
    r->increment_count();
    EXPECT_EQ(late->running_tasks.getReal(), 2);
    // The tasks are counted at once, and the step is also remembered on the machine's list, from
    // which the release must remove it again.
    ASSERT_EQ(late->unaccounted_recovery_steps_list.size(), 1u);
    r->decrement_count();
    EXPECT_EQ(late->running_tasks.getReal(), 0);
    EXPECT_TRUE(late->unaccounted_recovery_steps_list.empty());
    unfile();
    scheduler_.kind_value = SCHEDULER_BACKFILL;
}

TEST_F(MachinesTest, WallClockEndsRebuiltAtTheCharge) {
    scheduler_.kind_value = SCHEDULER_HOLD_AND_DEFER;
    // An end time is dispatch plus limit: 1000 + 500 = 1500 hard and 1000 + 100 = 1100 soft. A
    // limit of -1 gives an end of 0. In the last row the sum of 4000000000 does not fit in 32 bits
    // and is held at INT32_MAX.
    struct Case {
        int64_t dispatch, hard, soft;
        int32_t end, soft_end, sent;
    } cases[] = {
        {1000, -1, -1, 0, 0, 0},
        {1000, 500, 100, 1500, 1100, 1},
        {2000000000, 2000000000, -1, INT32_MAX, 0, 0},
    };
    for (const Case& c : cases) {
        // No machine is placed for the step, so the charge does nothing but the times.
        cmStep* s = step_of(make_job(("jwc" + std::to_string(c.hard)).c_str(), 1), 0);
        s->classRec = cls("A");
        s->dispatchTime = c.dispatch;
        s->stepVars()->limits[LIMIT_WALL_CLOCK].hard = c.hard;
        s->stepVars()->limits[LIMIT_WALL_CLOCK].soft = c.soft;
        s->increment_count();
        EXPECT_EQ(s->expectedEndTime, c.end) << c.hard;
        EXPECT_EQ(s->initialEndTime, c.end) << c.hard;
        EXPECT_EQ(s->softLimitEndTime, c.soft_end) << c.hard;
        EXPECT_EQ(s->softLimitSent, c.sent) << c.hard;
    }
    scheduler_.kind_value = SCHEDULER_BACKFILL;
}


TEST_F(MachinesTest, WindowRecoveryAfterARestart) {
    cmMachine* m = machine("w1", {7});
    cmMachine* late = machine("w2", {7});
    late->flags &= ~cmMachine::resources_accounted;
    // Both steps are filed in the step path because the link between them is by id only.
    cmStep* p = filed(step_in("jboss", "C"));
    cmStep* v = filed(step_in("jvict", "B"));
    p->state = STATE_RUNNING;
    place(p, 0, m, 2);
    us_usage(p, 0);
    v->state = STATE_PREEMPTED;
    v->preemptorName() = p->id();
    p->preemptedSteps.insert(v->id());
    place(v, 0, m, 3);
    place(v, 0, late, 1);
    us_usage(v, 0);
    // The victim: 3 windows of its own on w1, 2 of them needed by its preemptor.
    v->recoveryStepWindowResources();
    ZvWindowIds& w = sw(m, 0)->windows;
    EXPECT_EQ(w.freePreemptedWindows, 3 - 2);
    EXPECT_EQ(w.getPreemptingUsingPreemptedWindowCount(p->id(), v->id()), 2);
    // w2 has not reported: the victim waits on its list.
    ASSERT_EQ(late->preemption_recovery_steps_list.size(), 1u);
    // The step is kept here so that its windows can be recovered once the machine has reported;
    // until then that adapter's count stays 0.
    EXPECT_EQ(late->preemption_recovery_steps_list[0].get(), v);
    EXPECT_EQ(sw(late, 0)->windows.freePreemptedWindows, 0);
    // The preemptor: its 2 windows are borrowed from the victim.
    p->recoveryStepWindowResources();
    EXPECT_EQ(w.freePreemptedWindows, 1);
    // With preemption support 3 nothing is recovered.
    recordtest::load_config(std::string("ADMIN_FILE =\nPREEMPTION_SUPPORT = NO_ADAPTER\n") + rules, admin);
    v->recoveryStepWindowResourcesOnMachine(m);
    EXPECT_EQ(w.freePreemptedWindows, 1);
    // Its preemptor's need recorded, the victim's 3 windows are free.
    recordtest::load_config(std::string("ADMIN_FILE =\n") + rules, admin);
    // The loan of 2 is already on record and is not subtracted again, so the full 3 are added to
    // the 1. The call adds on each run, so real recovery may make it just once per machine.
    v->recoveryStepWindowResourcesOnMachine(m);
    EXPECT_EQ(w.freePreemptedWindows, 1 + 3);
    unfile();
}

// ---- the walk of a step's machine entries

TEST_F(MachinesTest, TheEntryWalkGivesEveryEntryInNodeOrderAndStopsWhereAsked) {
    // Lists longer and shorter than the walk's look-ahead, a node without a
    // list and one whose list is empty.
    const std::vector<int> per_node = {13, 1, -1, 0, 7};
    std::vector<cmMachine*> ms;
    for (int i = 0; i < 13; ++i) ms.push_back(machine(("w" + std::to_string(i)).c_str(), {}));
    cmJob* j = make_job("jwalk", 1, {2, 3, 1, 4, 5});
    cmStep* s = step_of(j, 0);
    struct Want {
        int node;
        cmMachine* m;
        int tasks;
    };
    std::vector<Want> want;
    // Must match the task counts given to make_job() above, as the expected tasks are computed
    // from it.
    const int tasks_of[] = {2, 3, 1, 4, 5};
    for (int n = 0; n < (int)per_node.size(); ++n) {
        if (per_node[(size_t)n] == 0) {
            UiList<Node>::cursor_t c = nullptr;
            Node* x = s->nodes.list().next(c);
            for (int k = 0; k < n; ++k) x = s->nodes.list().next(c);
            node_machines<ZvMachine>(x, true);
        }
        for (int k = 0; k < per_node[(size_t)n]; ++k) {
            // Steps of 5 through 13 machines repeat none within a node, since 5 and 13 share no
            // factor: node 0 gets machines 0, 5, 10, 2 and so on. List order thus differs from
            // creation order.
            cmMachine* m = ms[(size_t)(k * 5 + n) % ms.size()];
            place(s, n, m, k + 1);
            // The count differs per entry, so a mixed-up entry shows in the tasks: the third entry
            // of node 0 has count 3 and 2 * 3 = 6 tasks.
            want.push_back({n, m, tasks_of[n] * (k + 1)});
        }
    }
    std::vector<Node*> nodes;
    UiList<Node>::cursor_t c = nullptr;
    for (Node* n = s->nodes.list().next(c); n; n = s->nodes.list().next(c)) nodes.push_back(n);

    const std::vector<StepMachineTasks> all = step_machine_tasks(s);
    ASSERT_EQ(all.size(), want.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].node, nodes[(size_t)want[i].node]) << i;
        EXPECT_EQ(all[i].machine, want[i].m) << i;
        EXPECT_EQ(all[i].tasks, want[i].tasks) << i;
        ASSERT_NE(all[i].usage, nullptr);
        // The usage must belong to the same entry as the machine, which this product confirms.
        EXPECT_EQ(all[i].usage->count * tasks_of[want[i].node], want[i].tasks) << i;
    }
    // The stops lie at the first entry, inside node 0, at its last entry (13), on the single entry
    // of node 1 (14) and on the very last entry (21).
    for (size_t stop : {size_t(1), size_t(6), size_t(7), size_t(13), size_t(14), want.size()}) {
        size_t seen = 0;
        const bool went_on = each_step_machine_task(s, [&](const StepMachineTasks& e) {
            EXPECT_EQ(e.machine, want[seen].m) << stop;
            // The callback asks for more by returning true, and returns false on the entry that
            // makes the number seen equal to the stop.
            return ++seen < stop;
        });
        // Refusing on the last entry also counts as a stop, even though nothing was left to visit.
        EXPECT_FALSE(went_on) << stop;
        EXPECT_EQ(seen, stop);
    }
    EXPECT_TRUE(each_step_machine_task(s, [](const StepMachineTasks&) { return true; }));
}

TEST_F(MachinesTest, FetchingAStepsChainAheadReadsAnyPartOfItAndChangesNothing) {
    cmMachine* m = machine("f1", {});
    cmStep* placed = step_in("jf1", "A");
    place(placed, 0, m, 2);
    cmStep* listless = step_in("jf2", "A");  // a node without a machine list
    cmStep* empty = step_in("jf3", "A");     // a node with an empty one
    node_machines<ZvMachine>(empty->nodes.list().first()->element, true);
    cmStep* nodeless = step_in("jf4", "A");
    nodeless->nodes.clearList();
    // Covers the places where the chain from step to machine entry can break off: no step, no
    // node, no list, an empty list. One step also appears twice.
    std::vector<cmStep*> steps = {placed, listless, nullptr, empty, nodeless, placed};
    for (int level = 0; level < kStepEntryLevels; ++level)
        for (cmStep* s : steps) prefetch_step_entries(s, level);
    // The last argument tells the walk how to get the step out of an element; here the elements
    // are the steps themselves. Near the end of the vector there is less left than the look-ahead
    // would cover.
    for (size_t i = 0; i < steps.size(); ++i) prefetch_steps_ahead(steps, i, [](cmStep* s) { return s; });
    // Fetching ahead is only a hint to the processor, so the placed step must still give its one
    // entry with 1 * 2 = 2 tasks, and the other steps none.
    ASSERT_EQ(step_machine_tasks(placed).size(), 1u);
    EXPECT_EQ(step_machine_tasks(placed)[0].machine, m);
    EXPECT_EQ(step_machine_tasks(placed)[0].tasks, 2);
    EXPECT_TRUE(step_machine_tasks(listless).empty());
    EXPECT_TRUE(step_machine_tasks(empty).empty());
    EXPECT_TRUE(step_machine_tasks(nodeless).empty());
}

}  // namespace
