// The facts a walk reads once of its step: the checks answer with them
// held exactly as without them, they serve only the step (and the nodes)
// they were read of, and a walk inside another's gives the outer facts
// back when it ends.
#include <functional>
#include <string>
#include <vector>

#include "EligibilityTestSupport.h"
#include "cm/scheduler/CheckFacts.h"
#include "zvapi/model/machine/ResourceIds.h"

namespace schedtest {
namespace {

class CheckFactsTest : public EligibilityTest {
public:
    // For the cases' machine makers.
    using EligibilityTest::consumable;
    using EligibilityTest::switch_adapter;

protected:
    // Every answer of the machine checks for each node of the step, with
    // the reasons they gave, as one text.
    std::string answers(cmStep* s, cmMachine* m) {
        std::string out;
        const int nodes = s->nodes.list().count();
        for (bool reuse : {false, true}) {
            out += "check_machine " + std::to_string(checks().check_machine(s, m, reuse)) + "\n";
            for (int i = 0; i < nodes; ++i) {
                int slots = -7;
                const int code = checks().get_free_machine_slots(s, node(s, i), on(m).get(), slots, reuse);
                out += "free slots " + std::to_string(code) + " " + std::to_string(slots) + "\n";
                out += "resources " + std::to_string(checks().check_resources(node(s, i), on(m).get(), reuse)) + "\n";
                out += "adapters " + std::to_string(checks().check_adapter_usage(s, node(s, i), on(m).get(), 0, 2)) +
                       "\n";
            }
        }
        out += reasons();
        SchedulingReasons::reasons.clear();
        return out;
    }
};

TEST_F(CheckFactsTest, TheChecksAnswerAsWithoutThem) {
    struct Case {
        const char* what;
        std::vector<int> node_tasks;
        // Per node: (resource, amount per task) asked by each of its tasks.
        std::vector<std::vector<std::pair<const char*, int64_t>>> requests;
        std::vector<std::pair<const char*, int>> adapter_reqs;  // (name, windows per task)
        std::function<void(CheckFactsTest&, cmMachine*)> machine;
    };
    auto memory_and_switch = [](CheckFactsTest& t, cmMachine* m) {
        t.consumable(m, "FactMemory", 1000);
        t.consumable(m, "FactLicence", 3);
        t.switch_adapter(m, "fsn0", "fact_switch", 12);
    };
    const std::vector<Case> cases = {
        {"one node, two resources, one adapter", {2}, {{{"FactMemory", 100}, {"FactLicence", 1}}}, {{"fact_switch", 1}},
         memory_and_switch},
        {"a resource asked twice is added up", {3}, {{{"FactMemory", 100}, {"FactMemory", 200}}}, {}, memory_and_switch},
        {"two nodes, each its own needs", {1, 2}, {{{"FactMemory", 600}}, {{"FactLicence", 2}}}, {{"fsn0", 2}},
         memory_and_switch},
        {"a resource the machine lacks", {1}, {{{"FactDisk", 5}}}, {}, memory_and_switch},
        {"not enough of a resource", {4}, {{{"FactLicence", 1}}}, {}, memory_and_switch},
        {"an adapter nobody has", {1}, {{}}, {{"fact_switch", 1}, {"fact_other", 1}}, memory_and_switch},
        {"the adapter is not ready", {1}, {{}}, {{"fact_switch", 1}},
         [](CheckFactsTest& t, cmMachine* m) { t.switch_adapter(m, "fsn0", "fact_switch", 12, false); }},
        {"too few windows", {8}, {{}}, {{"fact_switch", 2}}, memory_and_switch},
        {"two adapters, two requirements", {1}, {{}}, {{"fsn0", 1}, {"fact_wide", 3}},
         [](CheckFactsTest& t, cmMachine* m) {
             t.switch_adapter(m, "fsn0", "fact_switch", 4);
             t.switch_adapter(m, "fsn1", "fact_wide", 30);
         }},
        {"more adapters than the keys hold (by names)", {1}, {{{"FactMemory", 1}}}, {{"fact_switch", 1}, {"fsn5", 2}},
         [](CheckFactsTest& t, cmMachine* m) {
             t.consumable(m, "FactMemory", 10);
             for (int i = 1; i <= 5; ++i)
                 t.switch_adapter(m, string::format("fsn%d", i).c_str(), i == 4 ? "fact_switch" : "fact_other", 4 * i);
         }},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine* m = host(string::format("fact%d", k).c_str(), 8);
        m->max_initiators = 8;
        c.machine(*this, m);
        StepSpec spec;
        spec.node_tasks = c.node_tasks;
        cmStep* s = step(string::format("fact%d", k).c_str(), spec);
        cmStep* other = step(string::format("factother%d", k).c_str(), spec);
        ++k;
        for (size_t i = 0; i < c.requests.size(); ++i)
            for (const auto& [name, amount] : c.requests[i]) request(s, (int)i, name, amount);
        for (const auto& [name, per_task] : c.adapter_reqs) require_adapter(s, name, per_task);
        const std::string without = answers(s, m);
        std::string with, with_other;
        {
            const nodesel::CheckFacts facts(s);
            ASSERT_EQ(nodesel::CheckFacts::of(s), &facts);
            with = answers(s, m);
        }
        {
            // Another step's facts: this step's checks read the step.
            const nodesel::CheckFacts facts(other);
            EXPECT_EQ(nodesel::CheckFacts::of(s), nullptr);
            for (int i = 0; i < (int)c.node_tasks.size(); ++i)
                EXPECT_EQ(nodesel::CheckFacts::needs_of(node(s, i)), nullptr);
            with_other = answers(s, m);
        }
        EXPECT_EQ(with, without);
        EXPECT_EQ(with_other, without);
    }
}

// On the fabric of an attempt only an adapter of that network serves, but
// "sn_all" takes any: the adapter test answers alike with the facts held.
TEST_F(CheckFactsTest, TheFabricOfAnAttemptAnswersAsWithoutThem) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, int>> adapter_reqs;  // (name, windows per task)
        uint64_t fabric;
    };
    const std::vector<Case> cases = {
        {"no fabric chosen", {{"fab_switch", 1}}, 0},
        {"the adapter's own fabric", {{"fab_switch", 1}}, 41},
        {"another fabric", {{"fab_switch", 1}}, 42},
        {"another fabric, every fabric asked", {{"sn_all", 2}}, 42},
        {"another fabric, both asked", {{"sn_all", 1}, {"fab_switch", 1}}, 42},
    };
    const uint64_t before = ZvSwitchAdapter::_use_fabric_global;
    std::vector<std::string> answered;
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine* m = host(string::format("fab%d", k).c_str(), 8);
        m->max_initiators = 8;
        switch_adapter(m, "fsn0", "fab_switch", 12)->set_network_id(41);
        switch_adapter(m, "fsn1", "sn_all", 6)->set_network_id(41);
        StepSpec spec;
        spec.node_tasks = {2};
        cmStep* s = step(string::format("fab%d", k).c_str(), spec);
        ++k;
        for (const auto& [name, per_task] : c.adapter_reqs) require_adapter(s, name, per_task);
        ZvSwitchAdapter::_use_fabric_global = c.fabric;
        const std::string without = answers(s, m);
        std::string with;
        {
            const nodesel::CheckFacts facts(s);
            with = answers(s, m);
        }
        ZvSwitchAdapter::_use_fabric_global = before;
        EXPECT_EQ(with, without);
        answered.push_back(without);
    }
    EXPECT_NE(answered[1], answered[2]) << "the fabric decides";
    EXPECT_NE(answered[2], answered[3]) << "\"sn_all\" takes another fabric";
}

// A machine of one adapter: the adapter test of a walk answers, and
// records the windows per instance in the allocation, as without the
// facts, whether the adapter serves every requirement or not, for the
// planning range and for the static question; with the entry and
// scheduling log on, alike, and the log tells the tests as before.
TEST_F(CheckFactsTest, TheOneAdapterOfAMachineAnswersAsWithoutThem) {
    struct Case {
        const char* what;
        bool switch_kind;
        int windows;
        int planned;
        std::vector<std::pair<const char*, int>> adapter_reqs;  // (name, windows per task)
        int tasks;
    };
    const std::vector<Case> cases = {
        {"by its network", true, 12, 0, {{"one_switch", 1}}, 2},
        {"by its name and its network", true, 12, 0, {{"osn0", 1}, {"one_switch", 2}}, 1},
        {"its planned windows are not free", true, 12, 5, {{"one_switch", 1}}, 3},
        {"all its windows planned", true, 8, 8, {{"one_switch", 1}}, 1},
        {"fewer windows than a task takes", true, 3, 0, {{"one_switch", 2}}, 2},
        {"one requirement it does not serve", true, 12, 0, {{"one_switch", 1}, {"one_other", 1}}, 1},
        {"a plain adapter serves any number", false, 0, 0, {{"one_plain", 1}, {"osn0", 4}}, 4},
        {"a plain adapter that does not serve", false, 0, 0, {{"one_switch", 1}}, 1},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine* m = host(string::format("one%d", k).c_str(), 8);
        m->max_initiators = 8;
        if (c.switch_kind) {
            ZvSwitchAdapter* sw = switch_adapter(m, "osn0", "one_switch", c.windows);
            if (c.planned) sw->planned_use.increaseVirtual(c.planned);
        } else {
            m->add_adapter(new ZvAdapter(string("osn0"), string("one_plain")));
        }
        ASSERT_EQ(m->adapters().size(), 1u);
        StepSpec spec;
        spec.node_tasks = {c.tasks};
        cmStep* s = step(string::format("one%d", k).c_str(), spec);
        ++k;
        for (const auto& [name, per_task] : c.adapter_reqs) require_adapter(s, name, per_task);
        // Each question's answer and the windows it recorded, with the reasons.
        auto answer = [&] {
            std::string out;
            for (int when : {0, 1}) {
                Ref<Machine_Allocation> a = on(m);
                out += std::to_string(checks().check_adapter_usage(s, node(s, 0), a.get(), when, 2)) + " windows " +
                       std::to_string(a->getAdapterAllocation(m->adapters()[0])->windows) + "\n";
            }
            out += reasons();
            SchedulingReasons::reasons.clear();
            return out;
        };
        const std::string without = answer();
        std::string with, logged;
        {
            const nodesel::CheckFacts facts(s);
            with = answer();
            coretest::LogCapture log(D_ENTRY | D_SCHED);
            logged = answer();
            int instances = 0;
            EXPECT_EQ(checks().check_pcell_usage(node(s, 0), on(m).get(), 0, instances), 0);
            EXPECT_EQ(instances, SchedulerChecks::UNLIMITED);
            for (const char* line : {"check_adapter_usage: Entered\n", "calling canService for step ",
                                     "check_pcell_usage: Entered\n", "check_pcell_usage: Exiting(0)\n"})
                EXPECT_TRUE(log.contains(line)) << line;
        }
        EXPECT_EQ(with, without);
        EXPECT_EQ(logged, without);
    }
}

// What a walk fetches ahead for the step: its class's run-class record,
// the resources and adapters it asks for by their ids; a walk inside
// another gives the outer one's facts back when it ends.
TEST_F(CheckFactsTest, TheFetchNamesTheStepsOwnRecordsAndNestedWalksUnwind) {
    StepSpec spec;
    spec.node_tasks = {1, 1};
    cmStep* s = step("fetchfor", spec);
    request(s, 0, "FetchMemory", 10);
    request(s, 1, "FetchLicence", 1);
    require_adapter(s, "fetch_switch");
    cmStep* bare = step("fetchbare", spec);
    const int memory = resource_ids::intern(string("FetchMemory"));
    const int licence = resource_ids::intern(string("FetchLicence"));
    const int network = resource_ids::intern(string("fetch_switch"));
    ASSERT_LT(std::max({memory, licence, network}), 64) << "the test's names have ids the fetch keeps as bits";
    EXPECT_EQ(nodesel::CheckFacts::of(s), nullptr);
    {
        const nodesel::CheckFacts outer(s);
        const cmMachine::FetchFor& f = outer.fetch();
        EXPECT_EQ(f.cls, s->classRec);
        EXPECT_FALSE(f.all_resources);
        EXPECT_EQ(f.resource_ids, (uint64_t(1) << memory) | (uint64_t(1) << licence));
        EXPECT_FALSE(f.all_adapters);
        EXPECT_EQ(f.adapter_ids, uint64_t(1) << network);
        ASSERT_NE(nodesel::CheckFacts::needs_of(node(s, 1)), nullptr);
        EXPECT_EQ(nodesel::CheckFacts::needs_of(node(s, 1))->count, 1);
        EXPECT_EQ(nodesel::CheckFacts::needs_of(node(s, 1))->first[0].id, licence);
        {
            const nodesel::CheckFacts inner(bare);
            EXPECT_EQ(nodesel::CheckFacts::of(bare), &inner);
            EXPECT_EQ(nodesel::CheckFacts::of(s), nullptr);
            EXPECT_EQ(inner.fetch().resource_ids, 0u) << "a step that asks for nothing fetches no resource";
            EXPECT_FALSE(inner.fetch().all_resources);
        }
        EXPECT_EQ(nodesel::CheckFacts::of(s), &outer);
    }
    EXPECT_EQ(nodesel::CheckFacts::of(s), nullptr);
}

}  // namespace
}  // namespace schedtest
