/*
 * Runs Hard's start check over a step's start selection and pins down its return codes, the order
 * in which machines are asked, the locks held meanwhile and the working range left behind. The
 * scripted fixture replaces the affinity and adapter checks with answers that note each question,
 * so a walk can be compared as a plain list. Another fixture uses real switch adapters to show
 * that the selection's fabric decides which are asked. A selection has to be set as the step's
 * start accumulator before the call. The last test covers verify_assigned_resources, which looks
 * at machines already placed on the step.
 */
#include "EligibilityTestSupport.h"
#include <optional>
#include <set>

#include "zvapi/model/job/Requirements.h"

namespace schedtest {
namespace {

// The affinity and adapter answers by machine name: the machines named
// fail (affinity: rc -1; adapters: 0 instances).
class ScriptedChecks : public ScriptedHard {
public:
    std::set<std::string> affinity_fails, adapter_fails;
    std::vector<std::string> asked;
    // Whether each machine asked about was locked by the walk then.
    std::vector<bool> locked;
    // The caller's hold is read inside the check, because the walk has given its locks back by the
    // time it returns. instances is 1 even for a failing machine, so the failure travels in the
    // return value alone.
    int check_pcell_usage(Node* n, Machine_Allocation* a, int when, int& instances) override {
        (void)n;
        (void)when;
        asked.push_back("pcell " + a->machine->name().str());
        locked.push_back(a->machine->lock().held_by_caller(Semaphore::Hold::Write));
        instances = 1;
        return affinity_fails.count(a->machine->name().str()) ? -1 : 0;
    }
    // No hold is noted here, so locked gets one entry per affinity question while asked gets both
    // kinds.
    int check_adapter_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int mode) override {
        (void)s;
        (void)n;
        (void)when;
        (void)mode;
        asked.push_back("adapter " + a->machine->name().str());
        return adapter_fails.count(a->machine->name().str()) ? 0 : 1;
    }
};

// Four machines and a step of two nodes, one task each, with an affinity request and an adapter
// requirement. No start selection is made here; a test that needs one sets it.
class StartChecksTest : public PlanningTest {
protected:
    void SetUp() override {
        PlanningTest::SetUp();
        for (const char* n : {"m1", "m2", "m3", "m4"}) {
            cmMachine* m = machine(n);
            m->flags |= cmMachine::on_serverpath;
            ms.push_back(m);
        }
        StepSpec spec;
        spec.node_tasks = {1, 1};
        s = step("job1", spec);
        s->pcellReq.type = 1;
        s->adapterReqs.insert_last(new AdapterReq(string("sn_all"), string("mpi")));
    }
    // Gives m1 and m2 to node 0, m3 and m4 to node 1. The reference from selection() is dropped
    // once the step has the accumulator, so from then on the step keeps it alive.
    void select_two_per_node() {
        Accumulator* a = selection({{{ms[0], 1}, {ms[1], 1}}, {{ms[2], 1}, {ms[3], 1}}});
        s->startAccumulator.set(a, "test");
        a->rel_ref("selection");
    }
    void TearDown() override {
        s->startAccumulator.reset("test");
        PlanningTest::TearDown();
    }
    ScriptedChecks checks;
    std::vector<cmMachine*> ms;
    cmStep* s = nullptr;
};

// An affinity failure ends the walk of its own node and gives -2; an adapter failure ends the
// whole walk and gives -3, also after an earlier affinity failure. With affinity failing on m1 and
// adapters on m3, m2 is skipped, m3 is asked both questions, m4 is not reached and the result is
// -3.
TEST_F(StartChecksTest, CompleteUsageResults) {
    struct Row {
        const char* what;
        std::set<std::string> affinity, adapters;
        bool preference;
        int rc;
        std::vector<std::string> asked;
    } rows[] = {
        {"all usable", {}, {}, false, 0,
         {"pcell m1", "adapter m1", "pcell m2", "adapter m2", "pcell m3", "adapter m3", "pcell m4", "adapter m4"}},
        {"affinity fails on the first machine of node 0", {"m1"}, {}, false, -2,
         {"pcell m1", "pcell m3", "adapter m3", "pcell m4", "adapter m4"}},
        {"affinity only preferred", {"m1"}, {}, true, 0,
         {"pcell m1", "adapter m1", "pcell m2", "adapter m2", "pcell m3", "adapter m3", "pcell m4", "adapter m4"}},
        {"affinity on node 0, adapters on node 1", {"m1"}, {"m3"}, false, -3,
         {"pcell m1", "pcell m3", "adapter m3"}},
        {"adapters on node 1, second machine", {}, {"m4"}, false, -3,
         {"pcell m1", "adapter m1", "pcell m2", "adapter m2", "pcell m3", "adapter m3", "pcell m4", "adapter m4"}},
    };
    select_two_per_node();
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        checks.affinity_fails = r.affinity;
        checks.adapter_fails = r.adapters;
        checks.asked.clear();
        s->pcoreReq.kind = 0;
        // With memory_kind 1 a failing affinity answer does not count: m1 fails, yet its adapters
        // are asked next and the result is 0.
        s->pcellReq.mcm.memory_kind = r.preference ? 1 : 0;
        s->pcellReq.mcm.adapter_kind = 5;
        EXPECT_EQ(checks.completeUsageDataForJobStart(s), r.rc);
        EXPECT_EQ(checks.asked, r.asked);
        // Every machine lock is given back.
        for (cmMachine* m : ms) EXPECT_FALSE(m->lock().held_by_caller()) << m->name().str();
    }
}

// The walk holds its machines' locks where a check reads the machines
// (adapter requirements, processor affinity, an affinity test by machine
// type outside the pass's hold of the server path); otherwise it reads the
// step's allocations alone and locks no machine, traced or not. The answers
// are the same.
TEST_F(StartChecksTest, MachinesLockedWhereTheWalkReadsThemTracedOrNot) {
    StepSpec spec;
    spec.node_tasks = {1, 1};
    cmStep* plain = step("job2", spec);
    // One selection serves both steps, so the rows differ by requirements and settings, not by
    // machines.
    Accumulator* a = selection({{{ms[0], 1}, {ms[1], 1}}, {{ms[2], 1}, {ms[3], 1}}});
    plain->startAccumulator.set(a, "test");
    s->startAccumulator.set(a, "test");
    a->rel_ref("selection");
    struct Row {
        const char* what;
        bool adapters;
        int affinity_mode, pcell_type;
        bool trace, serverpath, locked;
    } rows[] = {
        {"adapter requirements", true, 0, 1, false, false, true},
        {"adapter requirements, server path held", true, 0, 1, false, true, true},
        {"processor affinity", false, 2, 1, false, true, true},
        {"affinity test by machine type", false, 0, 3, false, false, true},
        {"affinity test by machine type, server path held", false, 0, 3, false, true, false},
        {"neither", false, 0, 1, false, false, false},
        {"neither, lock traces", false, 0, 1, true, false, false},
        {"adapter requirements, lock traces", true, 0, 1, true, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // s carries the adapter requirement from SetUp; job2 was made without one.
        cmStep* x = r.adapters ? s : plain;
        x->affinityMode = r.affinity_mode;
        x->pcellReq.type = r.pcell_type;
        x->pcoreReq.kind = 0;
        checks.asked.clear();
        checks.locked.clear();
        std::optional<coretest::LogCapture> log;
        if (r.trace) log.emplace(D_LOCK);
        std::optional<WriteGuard> sp;
        if (r.serverpath) sp.emplace(serverpath_lock(), "test");
        EXPECT_EQ(checks.completeUsageDataForJobStart(x), 0);
        sp.reset();
        // Four affinity questions must have been asked, or the loop over the holds would prove
        // nothing.
        ASSERT_EQ(checks.locked.size(), 4u);
        for (bool held : checks.locked) EXPECT_EQ(held, r.locked);
        if (r.trace) {
            for (const char* n : {"m1", "m2", "m3", "m4"}) {
                const std::string line =
                    std::string("int Hard::completeUsageDataForJobStart(cmStep*): Requesting lock for machine ") + n + ".\n";
                // The trace line is expected just where locks are taken, so tracing must not bring
                // in locking of its own.
                EXPECT_EQ(log->contains(line), r.locked) << n;
            }
        }
        for (cmMachine* m : ms) EXPECT_FALSE(m->lock().held_by_caller()) << m->name().str();
    }
    // TearDown resets s alone, so this step lets go of the selection here.
    plain->startAccumulator.reset("test");
}

TEST_F(StartChecksTest, NoStartSelectionIsMinusOne) {
    coretest::LogCapture log(D_ENTRY);
    EXPECT_EQ(checks.completeUsageDataForJobStart(s), -1);
    EXPECT_TRUE(log.contains("completeUsageDataForJobStart: Exiting(-1).\n"));
    EXPECT_TRUE(checks.asked.empty());
}

// The range is narrowed to the last of three spaces first, so a range left behind by the walk
// would show as a current or last space other than 2.
TEST_F(StartChecksTest, WorkingRangeIsRestored) {
    select_two_per_node();
    set_spaces({kNow, kNow + 100, kNow + 200});
    virtual_spaces().setRange(2, 2);
    EXPECT_EQ(checks.completeUsageDataForJobStart(s), 0);
    EXPECT_EQ(virtual_spaces().currentSpace(), 2);
    EXPECT_EQ(virtual_spaces().lastSpace(), 2);
}

// The start check asks the machines' own adapters, on the fabric of the
// start selection only: a fabric whose adapter has no free window refuses
// the step though an adapter on another fabric has windows.
class StartAdaptersTest : public EligibilityTest {};

TEST_F(StartAdaptersTest, AdaptersAreAskedOnTheSelectionsFabricOnly) {
    cmMachine* m = host("sa1", 4);
    ZvSwitchAdapter* full = switch_adapter(m, "sn0", "sn_single", 4);
    full->set_network_id(11);
    // All four windows of sn0 are taken in the plan, so fabric 11 has none to give while sn1 on
    // fabric 22 still has its own.
    full->planned_use.increaseVirtual(4);
    switch_adapter(m, "sn1", "sn_single", 4)->set_network_id(22);
    StepSpec spec;
    cmStep* s = step("fab", spec);
    require_adapter(s, "sn_single");
    const struct {
        uint64_t fabric;
        int rc;
    } cases[] = {{11, -3}, {22, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fabric);
        Accumulator* a = selection({{{m, 1}}});
        a->fabric = k.fabric;
        s->startAccumulator.set(a, "test");
        a->rel_ref("selection");
        EXPECT_EQ(hard().completeUsageDataForJobStart(s), k.rc);
        s->startAccumulator.reset("test");
        // The chosen fabric is a static member, so a value left over from one row would still be
        // set in the next.
        EXPECT_EQ(ZvSwitchAdapter::_use_fabric_global, 0u) << "no fabric is left chosen";
    }
}

// The same placement passes first and fails once m3 loses its flag, so the flag alone accounts for
// the refusal.
TEST_F(StartChecksTest, VerifyNamesTheFirstMachineOffTheServerPath) {
    place(s, 0, ms[0]);
    place(s, 1, ms[2]);
    EXPECT_TRUE(checks.verify_assigned_resources(s));
    ms[2]->flags &= ~cmMachine::on_serverpath;
    coretest::LogCapture log(D_SCHED);
    EXPECT_FALSE(checks.verify_assigned_resources(s));
    EXPECT_TRUE(log.contains("BF PR: verify_assigned_resources: machine m3 is not on server path\n"));
}

}  // namespace
}  // namespace schedtest
