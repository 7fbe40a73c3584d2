#include "../machines/MachineTestSupport.h"
#include "EligibilityTestSupport.h"
#include "cm/machines/cmCpuManager.h"

namespace schedtest {
namespace {

class AffinityCheckTest : public EligibilityTest {
protected:
    // A step of one node of `tasks` tasks asking whole cores (the core test
    // of an "any machine type" request).
    cmStep* core_step(const char* job, int tasks) {
        StepSpec spec;
        spec.node_tasks = {tasks};
        cmStep* s = step(job, spec);
        s->affinityMode = 2;
        s->pcellReq.type = 3;
        s->pcoreReq.kind = 1;
        s->pcoreReq.units_per_task = 1;
        s->pcellReq.mcm.cpus_per_task = 2;
        return s;
    }
};

// A machine that nothing but its startd report described: 4 cores of 2
// CPUs on 2 MCMs. A step of 2 tasks of one core each fits; its CPU usages
// go into the allocation only for the dynamic question.
TEST_F(AffinityCheckTest, StepFitsAMachineWhoseManagersCameFromItsStartdReport) {
    cmMachine* m = host("afn1", 8);
    mtest::Report r;
    r.cpus = 8;
    r.smt = 1;
    r.more = [](ZvMachine& z) {
        z.set_processor_layout({}, {1, 1, 1, 1, 2, 2, 2, 2}, {0, 0, 1, 1, 2, 2, 3, 3});
        z.pcell_support_type = 0;
    };
    ASSERT_EQ(mtest::send_report(m, mtest::report_bytes("afn1", r)), 1);
    ASSERT_TRUE(m->cpu_manager && m->pcore_manager);
    // The configuration gave the machine no classes: give it them now.
    m->max_initiators = 16;
    for (const char* c : {"small", "big"}) m->get_runclass(cls(c))->max_count = 16;
    if (!m->runpolicy) m->setCurrentRunpolicy(new ZvRunpolicy);

    cmStep* s = core_step("aff", 2);
    Ref<Machine_Allocation> a = on(m);
    int instances = 0;
    EXPECT_EQ(checks().check_pcell_usage(node(s, 0), a.get(), 1, instances), 0);
    EXPECT_GE(instances, 2);
    EXPECT_TRUE(a->cpu_usages.empty());
    EXPECT_EQ(checks().check_pcell_usage(node(s, 0), a.get(), 0, instances), 0);
    EXPECT_EQ(a->cpu_usages.size(), (size_t)instances);
    int slots = 0;
    EXPECT_EQ(checks().get_free_machine_slots(s, node(s, 0), on(m).get(), slots, false), 0);
    EXPECT_GT(slots, 0);
    EXPECT_EQ(checks().check_resources(node(s, 0), on(m).get(), false), 0);
    hard().create_vector_map(s);
    EXPECT_TRUE(s->nodeMachineMaps[0]->test(m->machine_index));

    // A machine without task affinity cannot bind cores: required
    // affinity refuses it even when the other options only prefer it.
    cmMachine* none = host("afn3", 8);
    none->pcell_support_type = 2;
    s->pcellReq.mcm.memory_kind = 1;
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(checks().check_resources(node(s, 0), on(none).get(), false), -2);
    EXPECT_TRUE(has_reason("Machine afn3 cannot be used: cannot meet the affinity requirement.\n")) << reasons();
    // Asked without cores, the preference does not refuse it.
    s->pcoreReq.kind = 0;
    s->pcellReq.type = 0;
    EXPECT_EQ(checks().check_resources(node(s, 0), on(none).get(), false), 0);
}

TEST_F(AffinityCheckTest, OnlyAffinityModeTwoAsksTheMachine) {
    cmMachine* m = host("afn2");  // no processor managers at all
    StepSpec spec;
    cmStep* s = step("plain", spec);
    int instances = 0;
    EXPECT_EQ(checks().check_pcell_usage(node(s, 0), on(m).get(), 0, instances), 0);
    EXPECT_EQ(instances, 2147483647);
}

// Two adapters serving 8 and 4 instances, one requirement each: 4.
TEST_F(AffinityCheckTest, AdaptersTogetherServeTheSmallerCount) {
    cmMachine* m = host("adn1");
    switch_adapter(m, "sn0", "sn_single", 8);
    switch_adapter(m, "sn1", "sn_all", 4);
    StepSpec spec;
    cmStep* s = step("two", spec);
    require_adapter(s, "sn_single");
    require_adapter(s, "sn_all");
    EXPECT_EQ(checks().check_adapter_usage(s, node(s, 0), on(m).get(), 0, 2), 4);
    // A started step that no longer holds its windows gets nothing.
    s->state = STATE_RUNNING;
    EXPECT_EQ(checks().check_adapter_usage(s, node(s, 0), on(m).get(), 0, 2), 0);
    // One that holds them is not limited.
    s->windowsCharged = 1;
    EXPECT_EQ(checks().check_adapter_usage(s, node(s, 0), on(m).get(), 0, 2), 2147483647);
}

// The instances a machine's adapters serve and the windows per instance
// each adapter's allocation records: one adapter may serve several
// requirements (by its name and by its network type), each at its own
// windows per task; an adapter met after every requirement is served
// records none; a requirement no adapter serves fails the machine.
TEST_F(AffinityCheckTest, EachAdapterServesTheRequirementsItNames) {
    struct Adapter {
        const char* name;
        const char* network;
        int windows;
        int planned;  // windows planned in the range
    };
    struct Case {
        const char* what;
        std::vector<Adapter> adapters;
        std::vector<std::pair<const char*, int>> reqs;  // (name, windows per task)
        int tasks;
        int dynamic;                // the answer for the planning range
        int static_answer;          // for the static question
        std::vector<int> recorded;  // each adapter's windows per instance (dynamic)
    };
    const std::vector<Case> cases = {
        {"one adapter by its name and its network", {{"sn0", "sn_single", 12, 0}}, {{"sn0", 1}, {"sn_single", 2}}, 1,
         6, 6, {2}},
        {"its planned windows are not free", {{"sn0", "sn_single", 12, 3}}, {{"sn0", 1}, {"sn_single", 2}}, 1, 4, 6,
         {2}},
        {"tasks multiply the windows per instance", {{"sn0", "sn_single", 12, 0}}, {{"sn_single", 1}}, 4, 3, 3, {4}},
        {"all its windows planned", {{"sn0", "sn_single", 8, 8}}, {{"sn_single", 1}}, 1, 0, 8, {0}},
        {"the first serves both, the second records none",
         {{"sn0", "sn_single", 10, 0}, {"sn1", "sn_single", 40, 0}}, {{"sn0", 1}, {"sn_single", 1}}, 2, 5, 5, {2, 0}},
        {"each serves one", {{"sn0", "sn_single", 10, 0}, {"sn1", "sn_all", 40, 0}}, {{"sn0", 1}, {"sn_all", 2}}, 2, 5,
         5, {2, 4}},
        {"a requirement nobody serves", {{"sn0", "sn_single", 10, 0}}, {{"sn0", 1}, {"sn9", 1}}, 1, 0, 0, {1}},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine* m = host(string::format("adk%d", k).c_str());
        StepSpec spec;
        spec.node_tasks = {c.tasks};
        cmStep* s = step(string::format("adk%d", k).c_str(), spec);
        ++k;
        for (const Adapter& a : c.adapters) {
            ZvSwitchAdapter* sw = switch_adapter(m, a.name, a.network, a.windows);
            if (a.planned) sw->planned_use.increaseVirtual(a.planned);
        }
        for (const auto& [name, per_task] : c.reqs) require_adapter(s, name, per_task);
        Ref<Machine_Allocation> alloc = on(m);
        EXPECT_EQ(checks().check_adapter_usage(s, node(s, 0), alloc.get(), 0, 2), c.dynamic);
        ASSERT_EQ(m->adapters().size(), c.recorded.size());
        for (size_t i = 0; i < c.recorded.size(); ++i)
            EXPECT_EQ(alloc->getAdapterAllocation(m->adapters()[i])->windows, c.recorded[i]) << "adapter " << i;
        EXPECT_EQ(checks().check_adapter_usage(s, node(s, 0), on(m).get(), 1, 2), c.static_answer);
    }
}

}  // namespace
}  // namespace schedtest
