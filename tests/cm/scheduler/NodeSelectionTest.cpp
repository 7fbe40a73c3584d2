// Node selection: the entry (fabric attempts, the strategy table,
// coscheduled sets) and the strategies, each on real machines with run
// classes, built machine maps and the real resource checks.
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "EligibilityTestSupport.h"
#include "cm/machines/ScheduleResult.h"
#include "cm/records/ServiceSlot.h"
#include "cm/scheduler/NodeSelectionShared.h"
#include "cm/scheduler/PlanningData.h"
#include "zvapi/config/ZvCluster.h"

namespace schedtest {
namespace {

// The step-wide texts node selection stores.
class RecordedResult : public StepScheduleResult {
public:
    void storeMachineResult(const string&, int, const string&) override {}
    void storeGlobalScheduleResult(int number, const string& text) override {
        globals.push_back(std::to_string(number) + " " + text.str());
    }
    void setupMachineScheduleResult(const string& machine) override { tasks_met.erase(machine.str()); }
    void storeMachineTasksMet(const string& machine, int tasks) override { tasks_met[machine.str()] = tasks; }
    std::vector<std::string> globals;
    std::map<std::string, int> tasks_met;  // by machine, since its entry was started
};

class NodeSelectionTest : public EligibilityTest {
protected:
    void SetUp() override {
        EligibilityTest::SetUp();
        saved_result_ = StepScheduleResult::setCurrent(&result_);
        // The class inventory a pass's preparation leaves: plenty.
        for (const char* c : {"small", "big"}) {
            cls(c)->num_node_avail.setReal(1000);
            cls(c)->num_init_avail.setReal(100000);
        }
    }
    void TearDown() override {
        StepScheduleResult::setCurrent(saved_result_);
        ZvCluster::set_networkid_list({});
        EligibilityTest::TearDown();
    }

    // A step of one node per entry: (tasks per instance, min, max).
    cmStep* nodes_step(const char* job, const std::vector<std::tuple<int, int, int>>& shape) {
        StepSpec spec;
        spec.node_tasks.clear();
        for (auto& e : shape) spec.node_tasks.push_back(std::get<0>(e));
        cmStep* s = step(job, spec);
        for (size_t i = 0; i < shape.size(); ++i) {
            node(s, (int)i)->minInstances = std::get<1>(shape[i]);
            node(s, (int)i)->maxInstances = std::get<2>(shape[i]);
        }
        return s;
    }
    // A step of one node of `tasks` task instances, dealt by blocking
    // (factor) or packed (factor 0).
    cmStep* tasks_step(const char* job, int tasks, int factor) {
        StepSpec spec;
        cmStep* s = step(job, spec);
        node(s, 0)->minInstances = tasks;
        node(s, 0)->maxInstances = tasks;
        s->stepVars()->blockingKind = factor == 0 ? 1 : 2;
        s->stepVars()->blockingFactor = factor;
        return s;
    }
    // Builds the step's map and selects (the real entry, not the script).
    Accumulator* select(cmStep* s, int whatfor = 0) {
        checks().create_vector_map(s);
        Accumulator* acc = nullptr;
        rc_ = hard().Hard::schedule_step(s, acc, whatfor);
        if (acc) held_.emplace_back(acc, "test");
        if (acc) acc->rel_ref("test");
        return acc;
    }
    // Places the steps as one coscheduled set: the chain's head, held, or
    // null when the set does not fit.
    Ref<Accumulator> place_set(const std::vector<cmStep*>& set) {
        for (cmStep* s : set) s->stepVars()->flags |= StepVars::COSCHEDULE;
        for (cmStep* s : set) checks().do_create_vector_map(s);
        Accumulator* acc = nullptr;
        rc_ = hard().Hard::schedule_step(set.front(), acc, 0);
        return Ref<Accumulator>::adopt(acc, "test");
    }
    // Per node: "machine:tasks" in run-list order.
    static std::vector<std::vector<std::string>> placed(Accumulator* acc, int nodes) {
        std::vector<std::vector<std::string>> out((size_t)nodes);
        for (int i = 0; i < nodes; ++i) {
            UiList<Machine_Allocation>::cursor_t c = nullptr;
            for (Machine_Allocation* a = acc->runlist[(size_t)i].next(c); a; a = acc->runlist[(size_t)i].next(c))
                out[(size_t)i].push_back(a->machine->name().str() + ":" + std::to_string(a->num_tasks));
        }
        return out;
    }
    // An Accumulator as the entry makes one for a first attempt.
    Ref<Accumulator> fresh(int size, int nodes = 1) {
        Ref<Accumulator> acc(new Accumulator(size), "test");
        for (int n = 0; n < nodes; ++n) {
            acc->checkHistory[(size_t)n] = new BitVector(hard().NumberOfBits(), 0);
            acc->reusable[(size_t)n] = new BitVector(hard().NumberOfBits(), 0);
        }
        acc->unusable = new BitVector(hard().NumberOfBits(), 0);
        return acc;
    }
    bool has_global(const std::string& text) const {
        for (const std::string& g : result_.globals)
            if (g == text) return true;
        return false;
    }

    RecordedResult result_;
    StepScheduleResult* saved_result_ = nullptr;
    std::vector<Ref<Accumulator>> held_;
    int rc_ = 0;
};

using Placement = std::vector<std::vector<std::string>>;

// ---- the entry

TEST_F(NodeSelectionTest, FabricsAreTriedFromTheRotationCounter) {
    ZvCluster::set_networkid_list({11, 22, 33});
    cmMachine* m = host("f1", 4);
    switch_adapter(m, "sn0", "sn_single", 8)->set_network_id(11);
    cmStep* s = nodes_step("a", {{1, 1, 1}});
    require_adapter(s, "sn_single");
    hard().fabric_rotation = 3;  // 4 once this placement counts
    coretest::LogCapture log(D_SCHED);
    Accumulator* acc = select(s);
    ASSERT_NE(acc, nullptr) << reasons();
    EXPECT_EQ(acc->fabric, 11u);
    EXPECT_EQ(hard().fabric_rotation, 4);
    const std::string text = log.text();
    size_t a = text.find("Attempting fabric number 22 [0] for step");
    size_t b = text.find("Attempting fabric number 33 [1] for step");
    size_t c = text.find("Attempting fabric number 11 [2] for step");
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(ZvSwitchAdapter::_use_fabric_global, 0u);
}

// The counter wraps to 0 past its largest value, and every value names
// the fabrics in their order from its own.
TEST_F(NodeSelectionTest, TheRotationCounterWrapsWithinTheFabrics) {
    ZvCluster::set_networkid_list({11, 22, 33});
    cmMachine* m = host("f1", 4);
    switch_adapter(m, "sn0", "sn_single", 8)->set_network_id(44);  // on no listed fabric
    cmStep* s = nodes_step("a", {{1, 1, 1}});
    require_adapter(s, "sn_single");
    hard().fabric_rotation = std::numeric_limits<decltype(hard().fabric_rotation)>::max() - 1;
    for (uint64_t after : {std::numeric_limits<uint64_t>::max(), uint64_t{0}}) {
        SCOPED_TRACE(after);
        coretest::LogCapture log(D_SCHED);
        EXPECT_EQ(select(s), nullptr);
        EXPECT_EQ(hard().fabric_rotation, after);
        std::vector<std::string> tried;
        const std::string text = log.text();
        const std::string head = "Attempting fabric number ";
        for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1))
            tried.push_back(text.substr(at + head.size(), text.find(' ', at + head.size()) - at - head.size()));
        // The largest value is 0 modulo 3, as 0 is.
        EXPECT_EQ(tried, (std::vector<std::string>{"11", "22", "33"}));
    }
}

// The machine failed only for its adapters under fabric 22: under 33 it is
// looked at again, adapters only; a machine found unusable is not.
TEST_F(NodeSelectionTest, LaterFabricRechecksReusableMachinesAdaptersOnlyAndSkipsUnusable) {
    ZvCluster::set_networkid_list({22, 33});
    cmMachine* good = host("g1", 4);
    switch_adapter(good, "sn0", "sn_single", 8)->set_network_id(33);
    cmMachine* bad = host("g2", 4);
    switch_adapter(bad, "sn0", "sn_single", 8)->set_network_id(33);
    cmStep* s = nodes_step("a", {{1, 1, 2}});
    require_adapter(s, "sn_single");
    checks().create_vector_map(s);
    // Made unusable after the map: the machine check refuses it for good.
    bad->flags |= cmMachine::serverpath_update_pending;
    hard().fabric_rotation = UINT64_MAX;  // wraps to 0: 22 first
    coretest::LogCapture log(D_FULLDEBUG | D_SCHED);
    Accumulator* acc = nullptr;
    ASSERT_EQ(hard().Hard::schedule_step(s, acc, 0), 0) << reasons();
    Ref<Accumulator> hold(acc, "test");
    acc->rel_ref("test");
    EXPECT_EQ(acc->fabric, 33u);
    EXPECT_EQ(placed(acc, 1)[0], (std::vector<std::string>{"g1:1"}));
    const std::string text = log.text();
    // Both attempts ran; the unusable machine was checked once only.
    EXPECT_NE(text.find("Attempting fabric number 33 [1]"), std::string::npos) << text;
    EXPECT_EQ(log.count("Machine g2 is no longer available."), 1u) << text;
    EXPECT_NE(text.find("Machine " + std::to_string(bad->machine_index) +
                        " g2 bit map state: < unusable, checkHistory[0], reusable[0] > = [X,X,-]"),
              std::string::npos)
        << text;
    // g1 was reusable from fabric 22 and passes under 33 on the reuse mark.
    EXPECT_NE(text.find("Machine " + std::to_string(good->machine_index) +
                        " g1 bit map state: < unusable, checkHistory[0], reusable[0] > = [-,X,X]"),
              std::string::npos)
        << text;
}

TEST_F(NodeSelectionTest, StepRequiringAFabricGetsNothingWithoutFabrics) {
    host("n1", 4);
    cmStep* s = nodes_step("a", {{1, 1, 1}});
    require_adapter(s, "sn_single");
    coretest::LogCapture log(D_ENTRY);
    EXPECT_EQ(select(s), nullptr);
    EXPECT_NE(rc_, 0);
    EXPECT_EQ(log.text().find("schedule_by_"), std::string::npos) << log.text();
    // Without the requirement the same machine serves.
    cmStep* plain = nodes_step("b", {{1, 1, 1}});
    EXPECT_NE(select(plain), nullptr);
}

TEST_F(NodeSelectionTest, StrategyFollowsBlockingHostListAndGeometry) {
    struct Row {
        int blocking;
        bool hostlist;
        bool geometry;
        const char* strategy;
    };
    const Row rows[] = {
        {4, true, true, "schedule_by_blocking"},
        {1, true, false, "schedule_by_packing"},
        {1, false, true, "schedule_by_packing"},
        {0, true, true, "schedule_by_hostlist"},
        {0, false, true, "schedule_by_task_geometry"},
        {0, false, false, "schedule_by_nodes"},
    };
    host("t1", 8);
    int k = 0;
    for (const Row& r : rows) {
        cmStep* s = tasks_step(("j" + std::to_string(k++)).c_str(), 2, 0);
        s->stepVars()->blockingKind = r.blocking == 0 ? 0 : (r.blocking == 1 ? 1 : 2);
        s->stepVars()->blockingFactor = r.blocking;
        if (r.blocking == 0) node(s, 0)->minInstances = node(s, 0)->maxInstances = 1;
        if (r.hostlist) {
            s->hostList = {string("t1")};
            node(s, 0)->hostlistIndex = 0;
        }
        if (r.geometry) s->taskGeometry = "{(0,1)}";
        coretest::LogCapture log(D_ENTRY);
        select(s);
        EXPECT_NE(log.text().find(std::string(r.strategy) + ": Entered"), std::string::npos)
            << r.strategy << "\n" << log.text();
    }
}

TEST_F(NodeSelectionTest, NotSharedStepNeedsIdleMachinesBeforeAnyStrategy) {
    host("i1", 4);
    hard().idle_machines.setReal(2);
    cmStep* s = nodes_step("a", {{1, 3, 3}});
    s->nodeUsage = Step::NOT_SHARED;
    coretest::LogCapture log(D_ENTRY);
    EXPECT_EQ(select(s), nullptr);
    EXPECT_EQ(log.text().find("schedule_by_nodes"), std::string::npos);
    const std::string id = s->id().str();
    EXPECT_TRUE(has_global("714 Not enough idle machines to start step " + id + ", available = 2, needed = 3\n"));
    EXPECT_EQ(reasons(), "Not enough idle machines to start step " + id +
                             " which specified \"node_usage = not_shared\", available = 2, needed = 3\n");
    // A scale-across step goes on to the strategy.
    s->stepVars()->flags |= StepVars::SCALE_ACROSS;
    log.clear();
    select(s);
    EXPECT_NE(log.text().find("schedule_by_nodes: Entered"), std::string::npos);
}

// A scale-across step takes what this cluster has as its share.
TEST_F(NodeSelectionTest, ScaleAcrossStepGetsThePartialSelection) {
    for (const char* n : {"s1", "s2", "s3", "s4", "s5"}) host(n, 4);
    cmStep* s = nodes_step("a", {{1, 8, 8}});
    s->stepVars()->flags |= StepVars::SCALE_ACROSS;
    Accumulator* acc = select(s);
    ASSERT_NE(acc, nullptr) << reasons();
    EXPECT_EQ(acc->task_count, 5);
    EXPECT_EQ(placed(acc, 1)[0].size(), 5u);
    // The same step of this cluster alone is not placed at all.
    cmStep* local = nodes_step("b", {{1, 8, 8}});
    EXPECT_EQ(select(local), nullptr);
}

// ---- coscheduled sets

TEST_F(NodeSelectionTest, CoscheduledSetWhoseThirdMemberFailsLeavesNothingAssigned) {
    cmMachine* a = host("c1", 2);
    cmMachine* b = host("c2", 2);
    StepSpec spec;
    cmStep* first = step("co", spec);
    cmStep* second = step("co", spec, jobs_.back());
    spec.node_tasks = {3};  // no machine has three initiators
    cmStep* third = step("co", spec, jobs_.back());
    for (cmStep* s : {first, second, third}) s->stepVars()->flags |= StepVars::COSCHEDULE;
    for (cmStep* s : {first, second, third}) checks().do_create_vector_map(s);
    const CounterSnapshot before = snapshot(machines_, steps_);
    Accumulator* acc = nullptr;
    EXPECT_NE(hard().Hard::schedule_step(first, acc, 0), 0);
    EXPECT_EQ(acc, nullptr);
    const CounterSnapshot after = snapshot(machines_, steps_);
    EXPECT_TRUE(before == after) << ::testing::PrintToString(before.differences(after));
    for (cmStep* s : {first, second, third}) EXPECT_EQ(s->runMachineCount, 0) << s->id().str();
    EXPECT_EQ(reasons(), "Not enough resources to start all job steps in the set of coscheduled job steps.\n");
    (void)a;
    (void)b;
}

TEST_F(NodeSelectionTest, CoscheduledSetIsChainedAndEachMemberSeesWhatTheOthersTook) {
    host("d1", 1);
    host("d2", 1);
    StepSpec spec;
    cmStep* first = step("co", spec);
    cmStep* second = step("co", spec, jobs_.back());
    Ref<Accumulator> hold = place_set({first, second});
    Accumulator* acc = hold.get();
    ASSERT_EQ(rc_, 0) << reasons();
    ASSERT_NE(acc, nullptr);
    ASSERT_NE(acc->coschedule_next, nullptr);
    // One initiator each: the second member had to take the other machine.
    Placement p1 = placed(acc, 1), p2 = placed(acc->coschedule_next, 1);
    ASSERT_EQ(p1[0].size(), 1u);
    ASSERT_EQ(p2[0].size(), 1u);
    EXPECT_NE(p1[0][0], p2[0][0]);
    // And nothing stays charged after the call.
    EXPECT_EQ(first->runMachineCount, 0);
}

// The members of a set pass over machines whose free starters are fewer
// than their nodes need, by each machine's bound as it stands: a machine
// whose tasks ended since the last selection is taken again.
TEST_F(NodeSelectionTest, CoscheduledMembersTakeAMachineWhoseTasksEnded) {
    cmMachine* a = host("f1", 4);
    cmMachine* b = host("f2", 4);
    a->running_tasks.setReal(4);
    b->running_tasks.setReal(3);
    StepSpec spec;
    cmStep* first = step("co", spec);
    cmStep* second = step("co", spec, jobs_.back());
    EXPECT_EQ(place_set({first, second}).get(), nullptr);  // one free starter for two members
    a->running_tasks.decreaseReal(4);
    Ref<Accumulator> hold = place_set({first, second});
    Accumulator* acc = hold.get();
    ASSERT_EQ(rc_, 0) << reasons();
    ASSERT_NE(acc, nullptr);
    ASSERT_NE(acc->coschedule_next, nullptr);
    EXPECT_EQ(placed(acc, 1)[0], (std::vector<std::string>{"f1:1"}));
    EXPECT_EQ(placed(acc->coschedule_next, 1)[0], (std::vector<std::string>{"f1:1"}));
}

// An idle exclusive machine takes its group's sample in place of its own
// check, so a member does not pass it over for its own few starters.
TEST_F(NodeSelectionTest, CoscheduledMemberKeepsAMachineThatTakesItsGroupSample) {
    cmMachine* e1 = host("e1", 4, "exclusive");
    cmMachine* e2 = host("e2", 1, "exclusive");
    group({e1, e2});
    host("g3", 4);  // for the second member: the first runs on e1 and e2 exclusively
    StepSpec two;
    two.node_tasks = {2};
    cmStep* first = step("co", two);
    node(first, 0)->minInstances = node(first, 0)->maxInstances = 2;  // two machines of two tasks
    StepSpec spec;
    cmStep* second = step("co", spec, jobs_.back());
    Ref<Accumulator> hold = place_set({first, second});
    Accumulator* acc = hold.get();
    ASSERT_EQ(rc_, 0) << reasons();
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(placed(acc, 1)[0], (std::vector<std::string>{"e1:1", "e2:1"}));
    ASSERT_NE(acc->coschedule_next, nullptr);
    EXPECT_EQ(placed(acc->coschedule_next, 1)[0], (std::vector<std::string>{"g3:1"}));
}

// A member learns that a machine turned exclusive as its run policy is
// set: the machine takes its group's sample from then on instead of being
// passed over for its own few starters.
TEST_F(NodeSelectionTest, CoscheduledMemberFollowsAMachineTurningExclusive) {
    cmMachine* e1 = host("x1", 4, "exclusive");
    cmMachine* e2 = host("x2", 1, "general");
    group({e1, e2});
    host("x3", 4);
    StepSpec two;
    two.node_tasks = {2};
    cmStep* first = step("co", two);
    node(first, 0)->minInstances = node(first, 0)->maxInstances = 2;
    StepSpec spec;
    cmStep* second = step("co", spec, jobs_.back());
    {
        Ref<Accumulator> hold = place_set({first, second});
        ASSERT_NE(hold.get(), nullptr) << reasons();
        // x2, short of starters and not exclusive, is passed over.
        EXPECT_EQ(placed(hold.get(), 1)[0], (std::vector<std::string>{"x1:1", "x3:1"}));
    }
    auto* rp = new ZvRunpolicy;
    rp->set_machine_mode("exclusive");
    {
        MachineLock l(e2, "test");
        e2->setCurrentRunpolicy(rp);
    }
    Ref<Accumulator> hold = place_set({first, second});
    ASSERT_NE(hold.get(), nullptr) << reasons();
    EXPECT_EQ(placed(hold.get(), 1)[0], (std::vector<std::string>{"x1:1", "x2:1"}));
}

// The machines a member passes over by their starters keep, in the step's
// result, the tasks met of 0 that the resource check would have stored;
// the machines it takes store none.
TEST_F(NodeSelectionTest, CoscheduledMembersRecordTheMachinesTheyPassOver) {
    cmMachine* full = host("r1", 4);
    full->running_tasks.setReal(4);
    host("r2", 4);
    host("r3", 4);
    StepSpec spec;
    cmStep* first = step("co", spec);
    node(first, 0)->minInstances = node(first, 0)->maxInstances = 2;
    cmStep* second = step("co", spec, jobs_.back());
    node(second, 0)->minInstances = node(second, 0)->maxInstances = 2;
    Ref<Accumulator> hold = place_set({first, second});
    ASSERT_NE(hold.get(), nullptr) << reasons();
    EXPECT_EQ(result_.tasks_met, (std::map<std::string, int>{{"r1", 0}}));
}

// ---- by nodes

// One node of minimum 2 and maximum 4: the preferred machines are placed
// as the walk finds them; the others are kept aside and promoted only
// after the walk, up to the maximum.
TEST_F(NodeSelectionTest, ByNodesPlacesPreferredMachinesThenPromotesTheOthers) {
    struct Row {
        std::vector<std::string> machines;  // in path order
        std::vector<std::string> preferred;
        std::vector<std::string> placed;    // in run-list order
    };
    const Row rows[] = {
        {{"p1", "p2", "p3"}, {"p1", "p2", "p3"}, {"p1", "p2", "p3"}},
        {{"x1", "p1", "x2"}, {"p1"}, {"p1", "x1", "x2"}},
        {{"x1", "x2"}, {"nowhere"}, {"x1", "x2"}},
    };
    int k = 0;
    for (const Row& r : rows) {
        const std::string tag = "r" + std::to_string(k++);
        for (cmMachine* m : machines_) serverpath().dequeue(m);
        for (const std::string& n : r.machines) host((tag + n).c_str(), 4);
        cmStep* s = nodes_step(tag.c_str(), {{1, 2, 4}});
        std::string prefs;
        for (const std::string& n : r.preferred) prefs += (prefs.empty() ? "" : " || ") + ("(Machine == \"" + tag + n + "\")");
        node(s, 0)->preferences = prefs.c_str();
        Accumulator* acc = select(s);
        ASSERT_NE(acc, nullptr) << reasons();
        std::vector<std::string> want;
        for (const std::string& n : r.placed) want.push_back(tag + n + ":1");
        EXPECT_EQ(placed(acc, 1)[0], want) << prefs;
        EXPECT_EQ(acc->non_pref_list[0].count(), 0);
    }
}

TEST_F(NodeSelectionTest, ByNodesAcceptsTheMinimumWithoutPreferences) {
    host("m1", 4);
    host("m2", 4);
    cmStep* s = nodes_step("a", {{2, 2, 4}});
    Accumulator* acc = select(s);
    ASSERT_NE(acc, nullptr) << reasons();
    EXPECT_EQ(placed(acc, 1)[0].size(), 2u);
    EXPECT_EQ(acc->task_count, 4);
}

// The walk reads a few machines of the path ahead of its visits: every
// machine is handed ahead before its visit, its stages in order and each
// before its visit, the visits keep the path's order (machines with
// virtually preempted steps first) and none follows the visit that ends the
// walk, on passes shorter and longer than the read-ahead.
TEST_F(NodeSelectionTest, WalkVisitsInPathOrderAndNoneAfterItsEnd) {
    std::vector<cmMachine*> ms;
    for (int i = 0; i < 12; ++i) ms.push_back(host(("w" + std::to_string(i)).c_str(), 4));
    std::vector<cmMachine*> path_order;
    planning::servers().tree().each_while([&](void* x) {
        path_order.push_back(static_cast<cmMachine*>(x));
        return true;
    });
    ASSERT_EQ(path_order.size(), ms.size());
    struct Row {
        std::vector<int> preempted;  // positions on the path
        int stop_at;                 // the visit that ends the walk (1-based), 0 none
    };
    const Row rows[] = {{{}, 0},          {{}, 1},         {{}, 3},         {{}, 4},        {{}, 7},
                        {{}, 8},          {{}, 12},        {{4}, 0},        {{4}, 1},       {{4}, 2},
                        {{1, 5}, 0},      {{1, 5}, 2},     {{1, 5}, 5},     {{1, 5}, 10},   {{0, 1, 2, 3, 6}, 4},
                        {{0, 1, 2, 3, 4, 5, 6, 7, 8}, 9}, {{0, 1, 2, 3, 4, 5, 6, 7, 8}, 0}};
    for (const Row& r : rows) {
        for (int p : r.preempted) path_order[(size_t)p]->virtuallyPreemptedStepCount = 1;
        std::vector<cmMachine*> expected;
        for (int p : r.preempted) expected.push_back(path_order[(size_t)p]);
        for (size_t p = 0; p < path_order.size(); ++p)
            if (std::find(r.preempted.begin(), r.preempted.end(), (int)p) == r.preempted.end())
                expected.push_back(path_order[p]);
        if (r.stop_at > 0) expected.resize((size_t)r.stop_at);
        const std::string row = "preempted " + std::to_string(r.preempted.size()) + ", stop " + std::to_string(r.stop_at);

        const nodesel::MachineWalkPath path(0);
        std::vector<cmMachine*> visited;
        nodesel::walk(
            path, nullptr, "test",
            [&](cmMachine* m) {
                visited.push_back(m);
                return (int)visited.size() == r.stop_at ? nodesel::STOP : nodesel::NEXT;
            },
            [] { return false; });
        EXPECT_EQ(visited, expected) << row;

        std::vector<cmMachine*> ahead, seen;
        std::map<cmMachine*, int> stages;  // the next stage each machine is due
        bool ended = false;
        for (int pass = 0; pass < 2 && !ended; ++pass)
            ended = !path.each(
                pass,
                [&](cmMachine* m, int stage) {
                    if (stage == 0) ahead.push_back(m);
                    EXPECT_EQ(stages[m], stage) << row;
                    EXPECT_EQ(std::find(seen.begin(), seen.end(), m), seen.end()) << row << ": a stage after the visit";
                    stages[m] = stage + 1;
                    return true;
                },
                [&](cmMachine* m) {
                    EXPECT_NE(std::find(ahead.begin(), ahead.end(), m), ahead.end()) << row;
                    seen.push_back(m);
                    return (int)seen.size() != r.stop_at;
                });
        EXPECT_EQ(seen, expected) << row;
        for (cmMachine* m : ms) m->virtuallyPreemptedStepCount = 0;
    }
}

// An item's later stages follow only the stages that wanted them: one
// whose stage 1 answers false gets no stage 2 nor 3, one whose stage 2
// answers false no stage 3; every item still reaches f once, in order,
// after the stages it got, on walks shorter and longer than the queue.
TEST(AheadQueueTest, AStageThatAnswersFalseEndsTheItemsFetch) {
    for (int n : {0, 1, 3, 6, 7, 8, 20}) {
        SCOPED_TRACE("items " + std::to_string(n));
        std::vector<std::vector<int>> stages((size_t)n);
        std::vector<int> seen;
        auto ahead = [&](int i, int stage) {
            EXPECT_TRUE(std::find(seen.begin(), seen.end(), i) == seen.end()) << "item " << i << " stage " << stage;
            stages[(size_t)i].push_back(stage);
            if (stage == 1) return i % 3 != 1;
            if (stage == 2) return i % 3 != 2;
            return true;
        };
        auto f = [&](int i) {
            seen.push_back(i);
            return true;
        };
        nodesel::AheadQueue<int, decltype(ahead), decltype(f)> q(ahead, f);
        for (int i = 0; i < n; ++i) ASSERT_TRUE(q.feed(i));
        ASSERT_TRUE(q.finish());
        std::vector<int> order(n);
        for (int i = 0; i < n; ++i) order[(size_t)i] = i;
        EXPECT_EQ(seen, order);
        for (int i = 0; i < n; ++i) {
            // The stages an item is due before f takes it: those of the
            // items fed after it, up to the queue's length.
            const int later = std::min(n - 1 - i, 7);
            std::vector<int> want = {0};
            const int at[] = {1, 3, 5};
            for (int s = 1; s <= 3 && later >= at[s - 1]; ++s) {
                if (s == 2 && i % 3 == 1) break;
                if (s == 3 && i % 3 == 2) break;
                want.push_back(s);
            }
            EXPECT_EQ(stages[(size_t)i], want) << "item " << i;
        }
    }
}

TEST_F(NodeSelectionTest, ByNodesLooksAtVirtuallyPreemptedMachinesFirst) {
    host("a1", 4);
    host("a2", 4);
    cmMachine* last = host("a3", 4);
    last->virtuallyPreemptedStepCount = 1;
    cmStep* s = nodes_step("a", {{1, 1, 1}});
    Accumulator* acc = select(s);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(placed(acc, 1)[0], (std::vector<std::string>{"a3:1"}));
}

// The walk reads the machines' counts as they stand at each selection: a
// machine that gets virtually preempted steps after a selection, or loses
// them, moves at the next one.
TEST_F(NodeSelectionTest, ByNodesFollowsPreemptedCountsAsTheyChange) {
    cmMachine* ms[] = {host("p1", 4), host("p2", 4), host("p3", 4)};
    struct Row {
        int counts[3];
        const char* first;
    };
    const Row rows[] = {
        {{0, 0, 0}, "p1:1"}, {{0, 0, 1}, "p3:1"}, {{0, -1, 0}, "p2:1"}, {{0, 0, 0}, "p1:1"}, {{0, 2, 1}, "p2:1"},
    };
    int k = 0;
    for (const Row& r : rows) {
        for (int i = 0; i < 3; ++i) ms[i]->virtuallyPreemptedStepCount = r.counts[i];
        cmStep* s = nodes_step(("j" + std::to_string(++k)).c_str(), {{1, 1, 1}});
        Accumulator* acc = select(s);
        ASSERT_NE(acc, nullptr) << reasons();
        EXPECT_EQ(placed(acc, 1)[0], (std::vector<std::string>{r.first})) << "row " << k;
    }
    for (cmMachine* m : ms) m->virtuallyPreemptedStepCount = 0;
}

TEST_F(NodeSelectionTest, ByNodesGivesUpOnFabricsWhenTooFewMachinesAreReusable) {
    host("r1", 4);
    cmMachine* busy = host("r2", 4);
    cmStep* s = nodes_step("a", {{1, 2, 2}});
    checks().create_vector_map(s);
    busy->flags |= cmMachine::serverpath_update_pending;  // unusable from now on
    coretest::LogCapture log(D_SCHED);
    Ref<Accumulator> acc = fresh(2);
    s->tasksPossible = SchedulerChecks::UNLIMITED;
    EXPECT_EQ(hard().schedule_by_nodes(s, acc.get(), 0, 0), -1);
    EXPECT_NE(log.text().find("by_nodes: Node 0 has 1 reusable machines, requires 2 as minimal.\n"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("\tNo need to try next fabric.\n"), std::string::npos);
    const std::string id = s->id().str();
    EXPECT_TRUE(has_global("714 Not enough machines to start step " + id + ", available = 1, needed = 2\n"));
    EXPECT_TRUE(has_reason("Not enough machines to start step " + id + ", available = 1, needed = 2\n"));
}

TEST_F(NodeSelectionTest, ByNodesForAReservationTakesMachinesWithoutResourceChecks) {
    cmMachine* full = host("v1", 1);
    full->running_tasks.setReal(1);  // no starter free
    RESmachinepath().enqueue(full, full);
    cmStep* s = nodes_step("a", {{1, 1, 1}});
    Accumulator* acc = select(s, 1);
    RESmachinepath().dequeue(full);
    ASSERT_NE(acc, nullptr) << reasons();
    EXPECT_EQ(placed(acc, 1)[0], (std::vector<std::string>{"v1:1"}));
}

// ---- by blocking

TEST_F(NodeSelectionTest, BlockingDealsBlocksInSweepsAndTheRemainderLast) {
    for (const char* n : {"A", "B", "C"}) host(n, 8);
    cmStep* s = tasks_step("a", 10, 4);
    Accumulator* acc = select(s);
    ASSERT_NE(acc, nullptr) << reasons();
    EXPECT_EQ(placed(acc, 1)[0], (std::vector<std::string>{"A:4", "B:4", "C:2"}));
    EXPECT_EQ(acc->task_count, 10);
}

TEST_F(NodeSelectionTest, BlockingOnOneMachineStopsWhenTheRemainderFindsNoRoom) {
    host("A", 8);
    cmStep* s = tasks_step("a", 10, 4);
    EXPECT_EQ(select(s), nullptr);
    const std::string id = s->id().str();
    EXPECT_TRUE(has_global("714 Not enough satisfied task instances to start the complete step " + id +
                           ", available = 8, needed = 10\n"))
        << ::testing::PrintToString(result_.globals);
    // The machine was reusable: another fabric might do.
    EXPECT_EQ(rc_, 1);
}

TEST_F(NodeSelectionTest, BlockingKeepsWithinTheClusterTaskLimit) {
    for (const char* n : {"A", "B"}) host(n, 8);
    cmStep* s = tasks_step("a", 10, 4);
    checks().create_vector_map(s);
    Ref<Accumulator> acc = fresh(10);
    s->tasksPossible = 6;
    EXPECT_EQ(hard().schedule_by_blocking(s, acc.get(), 0, 0), 1);
    EXPECT_EQ(placed(acc.get(), 1)[0], (std::vector<std::string>{"A:4"}));
}

// A reservation of the machines named, to which the steps are bound, and
// the reservations as node selection reads them.
class NamingReservation : public PlannedReservation {
public:
    std::set<int> machines;
    const string& reservation_id() const override { return id_; }
    int reservation_state() const override { return ACTIVE; }
    bool holds_machine_index(int i) const override { return machines.count(i) > 0; }
    int64_t start_time() const override { return kNow; }
    int64_t duration() const override { return 3600; }
    std::vector<cmMachine*> reserved_machines() const override { return {}; }

private:
    string id_{"res.9"};
};
class BindingReservations : public ReservationPlanning {
public:
    NamingReservation* bound = nullptr;
    Ref<PlannedReservation> current_reservation(cmStep*) override { return Ref<PlannedReservation>(bound, "test"); }
    std::vector<Ref<PlannedReservation>> global_reservations() override {
        return {Ref<PlannedReservation>(bound, "test")};
    }
    bool steps_may_outlast_reservations() override { return true; }
};

// Every candidate is swept, not only the machines with room: one outside
// the firm reservation and one overlapping a reservation leave their texts.
TEST_F(NodeSelectionTest, BlockingSweepsRecordTheReservationReasonsOfEveryCandidate) {
    cmMachine* in = host("A", 8);
    cmMachine* outside = host("B", 8);
    cmMachine* overlapping = host("C", 8);
    overlapping->running_tasks.setReal(8);  // no free slot
    overlapping->reservation_use.increaseVirtual(1);
    auto* r = new NamingReservation;
    r->get_ref("test");
    r->machines = {in->machine_index, overlapping->machine_index};
    BindingReservations reservations;
    reservations.bound = r;
    {
        ScopedService<ReservationPlanning> filled(&reservations);
        cmStep* s = tasks_step("a", 12, 4);
        s->reservationBinding = 4;
        EXPECT_EQ(select(s), nullptr);
        EXPECT_TRUE(has_reason("Machine B is not in reservation res.9.\n")) << reasons();
        EXPECT_NE(reasons().find("This step cannot run on machine C because it would overlap with reservation"),
                  std::string::npos)
            << reasons();
        (void)outside;
    }
    r->rel_ref("test");
}

// Blocks over machines of the free slots given, in path order; a machine
// of 0 slots has every starter in use. The machines of earlier rows are
// busy by then and come first on the path.
TEST_F(NodeSelectionTest, BlockingPlacementsInPathOrder) {
    struct Row {
        std::vector<int> slots;  // machines A, B, C ... of the row
        int tasks, factor;
        std::vector<std::string> placed;  // empty: not placed
    };
    const Row rows[] = {
        // The remainder goes, in the second sweep, to a machine met first.
        {{3, 8, 2, 8}, 10, 4, {"B:4", "D:4", "A:2"}},
        // Placed by the first machines; the last is not needed.
        {{2, 2, 8}, 4, 2, {"A:2", "B:2"}},
        {{2, 2, 8}, 5, 2, {"A:2", "B:2", "C:1"}},
        {{1, 8}, 3, 2, {"B:2", "A:1"}},
        // Not placed: every machine up to the busy last one was surveyed.
        {{2, 0}, 4, 2, {}},
    };
    int k = 0;
    std::vector<cmMachine*> earlier;
    for (const Row& r : rows) {
        ++k;
        for (cmMachine* m : earlier) m->running_tasks.setReal(m->max_initiators);
        const std::string tag = "r" + std::to_string(k);
        std::vector<cmMachine*> ms;
        for (size_t i = 0; i < r.slots.size(); ++i) {
            const std::string name = tag + (char)('A' + i);
            cmMachine* m = host(name.c_str(), r.slots[i] > 0 ? r.slots[i] : 4);
            if (r.slots[i] == 0) m->running_tasks.setReal(4);
            ms.push_back(m);
        }
        SchedulingReasons::reasons.clear();
        cmStep* s = tasks_step(("j" + std::to_string(k)).c_str(), r.tasks, r.factor);
        Accumulator* acc = select(s);
        if (r.placed.empty()) {
            EXPECT_EQ(acc, nullptr) << "row " << k;
            const std::string last = "Machine " + ms.back()->name().str() + " cannot be used: MAX_STARTERS";
            EXPECT_NE(reasons().find(last), std::string::npos) << "row " << k << ": " << reasons();
        } else {
            ASSERT_NE(acc, nullptr) << "row " << k << ": " << reasons();
            std::vector<std::string> want;
            for (const std::string& p : r.placed) want.push_back(tag + p);
            EXPECT_EQ(placed(acc, 1)[0], want) << "row " << k;
            EXPECT_EQ(acc->task_count, r.tasks);
        }
        earlier.insert(earlier.end(), ms.begin(), ms.end());
    }
}

TEST_F(NodeSelectionTest, BlockingUsesAGroupSampleForIdleExclusiveMembers) {
    cmMachine* a = host("e1", 8, "exclusive");
    cmMachine* b = host("e2", 8, "exclusive");
    group({a, b});
    cmStep* s = tasks_step("a", 16, 8);
    coretest::LogCapture log(D_SCHED);
    Accumulator* acc = select(s);
    ASSERT_NE(acc, nullptr) << reasons();
    EXPECT_EQ(placed(acc, 1)[0], (std::vector<std::string>{"e1:8", "e2:8"}));
    EXPECT_EQ(log.count("by_blocking: save to   mg "), 1u) << log.text();
    EXPECT_EQ(log.count("by_blocking: pick from mg "), 1u);
    EXPECT_EQ(a->machineGroup()->sampleMachAllocs[0], nullptr);  // cleaned at the end
}

// The allocation a refused machine gives back serves the next machine
// emptied; one that someone else still holds (a group's sample) is not.
TEST_F(NodeSelectionTest, AllocationPoolReusesOnlyWhatNobodyElseHolds) {
    cmMachine* a = host("pa", 4);
    cmMachine* b = host("pb", 4);
    nodesel::AllocationPool pool("test");
    Ref<Machine_Allocation> first = pool.take(a);
    Machine_Allocation* const first_made = first.get();
    EXPECT_EQ(first->machine, a);
    first->max_tasks = 3;
    first->pref_level = -2;
    pool.give_back(std::move(first));
    Ref<Machine_Allocation> again = pool.take(b);
    EXPECT_EQ(again.get(), first_made);
    EXPECT_EQ(again->machine, b);
    EXPECT_EQ(again->max_tasks, 0);
    EXPECT_EQ(again->pref_level, 0);
    EXPECT_EQ(again->display_ref(), 1);
    Ref<Machine_Allocation> sample(again.get(), "sample");
    pool.give_back(std::move(again));
    EXPECT_EQ(sample->display_ref(), 1) << "the caller's reference was released";
    Ref<Machine_Allocation> other = pool.take(a);
    EXPECT_NE(other.get(), sample.get());
}

// A machine refused for its consumables after its adapters were allotted
// leaves nothing of its own in the allocation of the machine placed after
// it.
TEST_F(NodeSelectionTest, PlacedMachineCarriesNoAdapterAllocationOfARefusedOne) {
    ZvCluster::set_networkid_list({33});
    cmMachine* refused = host("r1", 4);
    ZvSwitchAdapter* theirs = switch_adapter(refused, "sn0", "sn_single", 8);
    theirs->set_network_id(33);
    ZvResource* mem = consumable(refused, "mem", 200);
    cmMachine* good = host("r2", 4);
    switch_adapter(good, "sn0", "sn_single", 8)->set_network_id(33);
    consumable(good, "mem", 200);
    cmStep* s = nodes_step("a", {{1, 1, 1}});
    require_adapter(s, "sn_single");
    request(s, 0, "mem", 100);
    checks().create_vector_map(s);
    mem->used.setReal(150);  // in use since the map was made
    Accumulator* acc = nullptr;
    ASSERT_EQ(hard().Hard::schedule_step(s, acc, 0), 0) << reasons();
    Ref<Accumulator> hold(acc, "test");
    acc->rel_ref("test");
    ASSERT_EQ(placed(acc, 1)[0], (std::vector<std::string>{"r2:1"}));
    EXPECT_TRUE(has_reason("Machine r1 does not have enough consumable resources.\n")) << reasons();
    UiList<Machine_Allocation>::cursor_t c = nullptr;
    Machine_Allocation* a = acc->runlist[0].next(c);
    ASSERT_NE(a, nullptr);
    EXPECT_GT(a->adapter_allocation_count(), 0u);
    Machine_Allocation::AdapterTable& table = a->adapter_allocations();
    for (auto it = table.begin(); it != table.end(); ++it)
        EXPECT_NE(it.key(), static_cast<ZvAdapter*>(theirs)) << "an allocation of the refused machine's adapter";
}

// ---- by packing

TEST_F(NodeSelectionTest, PackingFillsTheMachinesWithMostFreeSlotsFirst) {
    host("A", 4);
    host("B", 8);
    host("C", 8);
    cmStep* s = tasks_step("a", 10, 0);
    Accumulator* acc = select(s);
    ASSERT_NE(acc, nullptr) << reasons();
    EXPECT_EQ(placed(acc, 1)[0], (std::vector<std::string>{"B:8", "C:2"}));
}

TEST_F(NodeSelectionTest, PackingStopsAtTheClusterTaskLimit) {
    host("A", 4);
    host("B", 8);
    host("C", 8);
    cmStep* s = tasks_step("a", 10, 0);
    checks().create_vector_map(s);
    Ref<Accumulator> acc = fresh(10);
    s->tasksPossible = 6;
    EXPECT_EQ(hard().schedule_by_packing(s, acc.get(), 0, 0), 1);
    EXPECT_EQ(placed(acc.get(), 1)[0], (std::vector<std::string>{"B:6"}));
    EXPECT_TRUE(has_reason("Not enough resources to run all tasks.\n")) << reasons();
}


// Packing ends its survey once no machine further on the path can have as
// many free slots as the ones it would fill. A: 2 free starters, B to E
// busy, F as the case has it, and 2 tasks to place.
class PackingSurveyTest : public NodeSelectionTest {
protected:
    void SetUp() override {
        NodeSelectionTest::SetUp();
        a_ = host("A", 4);
        busy_.clear();
        for (const char* n : {"B", "C", "D", "E"}) busy_.push_back(host(n, 4));
        f_ = host("F", 4);
    }
    // Two spaces; A with 2 tasks running in both, B to E full; F as the
    // case fills it, then the selection in space 0.
    void load(const std::function<void(cmMachine*)>& fill) {
        virtual_spaces().reset(2);
        a_->running_tasks.setReal(2, 1);
        for (cmMachine* m : busy_) m->running_tasks.setReal(4, 1);
        fill(f_);
        virtual_spaces().setRange(0, 0);
    }
    // Packs 2 tasks: the machines filled, and whether F was looked at.
    std::vector<std::string> pack(bool& f_checked) {
        cmStep* s = tasks_step(("p" + std::to_string(++steps_)).c_str(), 2, 0);
        checks().create_vector_map(s);
        s->tasksPossible = 2;
        Ref<Accumulator> acc = fresh(2);
        EXPECT_EQ(hard().schedule_by_packing(s, acc.get(), 0, 0), 0) << reasons();
        f_checked = acc->checkHistory[0]->test(f_->machine_index);
        return placed(acc.get(), 1)[0];
    }

    cmMachine* a_ = nullptr;
    cmMachine* f_ = nullptr;
    std::vector<cmMachine*> busy_;
    int steps_ = 0;
};

TEST_F(PackingSurveyTest, EndsWhenNoMachineFurtherOnCanHaveMoreSlots) {
    load([](cmMachine* f) { f->running_tasks.setReal(4, 1); });
    bool f_checked = true;
    EXPECT_EQ(pack(f_checked), (std::vector<std::string>{"A:2"}));
    EXPECT_FALSE(f_checked) << "the survey went on past machines that cannot change the placement";
    // A machine further on with as many free slots as A comes after A.
    f_->running_tasks.setReal(2, 1);
    EXPECT_EQ(pack(f_checked), (std::vector<std::string>{"A:2"}));
    // One with more is met and filled first.
    f_->running_tasks.setReal(1, 1);
    EXPECT_EQ(pack(f_checked), (std::vector<std::string>{"F:2"}));
}

TEST_F(PackingSurveyTest, MeetsAMachineWhoseStartersFreedSinceTheLastSelection) {
    struct Case {
        const char* what;
        std::function<void(cmMachine*)> fill;  // F full: the first selection passes it over
        std::function<void(cmMachine*)> free;  // F with free starters again
    };
    const std::vector<Case> cases = {
        {"its tasks end", [](cmMachine* f) { f->running_tasks.setReal(4, 1); },
         [](cmMachine* f) { f->running_tasks.decreaseReal(4, 1); }},
        {"a virtual assignment is undone", [](cmMachine* f) { f->running_tasks.increaseVirtual(4, 0, 1); },
         [](cmMachine* f) { f->running_tasks.decreaseVirtual(4, 0, 1); }},
        {"a virtual preemption", [](cmMachine* f) { f->running_tasks.setReal(4, 1); },
         [](cmMachine* f) { f->running_tasks.decreaseVirtual(3, 0, 0); }},
        {"its starters are raised", [](cmMachine* f) { f->running_tasks.setReal(4, 1); },
         [](cmMachine* f) { f->max_initiators = 8; }},
        {"a later space, where its tasks have ended, is planned", [](cmMachine* f) { f->running_tasks.setReal(4, 1); },
         [](cmMachine* f) {
             f->running_tasks.decreaseVirtual(4, 1, 1);
             virtual_spaces().setRange(1, 1);
         }},
        {"a space comes back in a new layout of the timeline",
         [](cmMachine* f) {
             f->running_tasks.setReal(4, 1);
             f->running_tasks.decreaseVirtual(4, 1, 1);
             virtual_spaces().removeSpace(1);
             f->max_initiators = 4;  // filed again with space 0 alone
         },
         [](cmMachine*) {
             virtual_spaces().reset(2);
             virtual_spaces().setRange(1, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        load(c.fill);
        bool f_checked = true;
        EXPECT_EQ(pack(f_checked), (std::vector<std::string>{"A:2"}));
        EXPECT_FALSE(f_checked);
        c.free(f_);
        EXPECT_EQ(pack(f_checked), (std::vector<std::string>{"F:2"}));
    }
}

TEST_F(NodeSelectionTest, PackingSurveyGoesOnToAMachineThatTakesAGroupSample) {
    // z, idle and exclusive in a1's group, takes a1's figure of 4 free
    // slots, more than its own 2 starters.
    cmMachine* a1 = host("a1", 4, "exclusive");
    cmMachine* b = host("b", 4);
    b->running_tasks.setReal(2);
    for (const char* n : {"c", "d"}) host(n, 4)->running_tasks.setReal(4);
    cmMachine* z = host("z", 2, "exclusive");
    group({a1, z});
    cmStep* s = tasks_step("a", 6, 0);
    checks().create_vector_map(s);
    s->tasksPossible = 6;
    Ref<Accumulator> acc = fresh(6);
    EXPECT_EQ(hard().schedule_by_packing(s, acc.get(), 0, 0), 0) << reasons();
    EXPECT_EQ(placed(acc.get(), 1)[0], (std::vector<std::string>{"a1:4", "z:2"}));
}

// ---- by host list

class HostListTest : public NodeSelectionTest {
protected:
    // One node per name, each naming its own host-list entry.
    cmStep* naming(const char* job, const std::vector<const char*>& hosts) {
        std::vector<std::tuple<int, int, int>> shape(hosts.size(), std::make_tuple(1, 1, 1));
        cmStep* s = nodes_step(job, shape);
        for (size_t i = 0; i < hosts.size(); ++i) {
            s->hostList.push_back(string(hosts[i]));
            node(s, (int)i)->hostlistIndex = (int)i;
        }
        return s;
    }
};

TEST_F(HostListTest, EveryNamedMachinePlacesItsNode) {
    host("h1", 4);
    host("h2", 4);
    cmStep* s = naming("a", {"h2", "h1"});
    Accumulator* acc = select(s);
    ASSERT_NE(acc, nullptr) << reasons();
    EXPECT_EQ(placed(acc, 2), (Placement{{"h2:1"}, {"h1:1"}}));
    EXPECT_EQ(acc->task_count, 2);
}

// After an unknown host the step cannot have all its machines: the nodes
// after it get no resource check, and no fabric can help.
TEST_F(HostListTest, UnknownHostFailsTheStepForEveryFabric) {
    host("h1", 4);
    host("h2", 4);
    cmStep* s = naming("a", {"h1", "ghost", "h2"});
    coretest::LogCapture log(D_SCHED);
    EXPECT_EQ(select(s), nullptr);
    EXPECT_EQ(rc_, -1);
    EXPECT_TRUE(has_reason("Machine ghost in hostlist is not in the cluster.\n")) << reasons();
    EXPECT_EQ(Machine::find_machine("ghost"), nullptr);  // no machine is made for the name
    EXPECT_NE(log.text().find("Checking resources on machine h1"), std::string::npos);
    EXPECT_EQ(log.text().find("Checking resources on machine h2"), std::string::npos) << log.text();
}

TEST_F(HostListTest, AdapterOnlyFailureTriesTheNextFabric) {
    ZvCluster::set_networkid_list({22, 33});
    cmMachine* m = host("h1", 4);
    switch_adapter(m, "sn0", "sn_single", 8)->set_network_id(33);
    cmStep* s = naming("a", {"h1"});
    require_adapter(s, "sn_single");
    hard().fabric_rotation = UINT64_MAX;  // wraps to 0: 22 first
    Accumulator* acc = select(s);
    ASSERT_NE(acc, nullptr) << reasons();
    EXPECT_EQ(acc->fabric, 33u);
    EXPECT_EQ(placed(acc, 1)[0], (std::vector<std::string>{"h1:1"}));
}

TEST_F(HostListTest, RefusalsBeforeTheResourceCheck) {
    struct Row {
        const char* what;
        std::function<cmStep*()> make;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"adapters that could never serve",
         [this] {
             cmMachine* m = host("ha", 4);
             switch_adapter(m, "sn0", "sn_single", 0);
             cmStep* s = naming("ja", {"ha"});
             require_adapter(s, "sn_single");
             return s;
         },
         "Machine ha cannot be used: cannot meet the adapter requirement.\n"},
        {"batch step on an interactive machine",
         [this] {
             host("hi", 4, "interactive");
             return naming("ji", {"hi"});
         },
         "Batch step ji.0 cannot run on machine hi, machine mode is interactive\n"},
    };
    for (const Row& r : rows) {
        SchedulingReasons::reasons.clear();
        cmStep* s = r.make();
        EXPECT_EQ(select(s), nullptr) << r.what;
        EXPECT_EQ(rc_, -1) << r.what;
        EXPECT_TRUE(has_reason(r.reason)) << r.what << ": " << reasons();
    }
}

// The cluster's floating resources are looked at before any machine, the
// nodes' amounts summed: each node fitting on its own is not enough.
TEST_F(HostListTest, ShortFloatingResourcesRefuseBeforeAnyMachine) {
    struct Case {
        const char* what;
        int64_t licences;
        std::vector<int64_t> per_node;
        int rc;
    } cases[] = {
        {"one node asking more than there is", 1, {2}, -1},
        {"two nodes that each fit but not together", 100, {10, 95}, -1},
        {"two nodes that fit together", 100, {10, 90}, 0},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZvResourceList& floating = planning::floating_resources();
        floating.clear();
        floating.add(new ZvResource(string("lic"), c.licences));
        std::vector<std::string> names;
        for (size_t i = 0; i < c.per_node.size(); ++i) {
            names.push_back("hf" + std::to_string(k) + "_" + std::to_string(i));
            host(names.back().c_str(), 4);
        }
        std::vector<const char*> hosts;
        for (const std::string& n : names) hosts.push_back(n.c_str());
        cmStep* s = naming(("jf" + std::to_string(k++)).c_str(), hosts);
        for (size_t i = 0; i < c.per_node.size(); ++i) request(s, (int)i, "lic", c.per_node[i]);
        checks().create_vector_map(s);
        Ref<Accumulator> acc = fresh((int)c.per_node.size(), (int)c.per_node.size());
        SchedulingReasons::reasons.clear();
        coretest::LogCapture log(D_SCHED);
        EXPECT_EQ(hard().schedule_by_hostlist(s, acc.get(), 0, 0), c.rc) << reasons();
        if (c.rc != 0) {
            EXPECT_EQ(reasons(), "Floating consumable resources are not sufficient.\n");
            EXPECT_EQ(log.text().find("is looking at Machine"), std::string::npos);
        }
    }
}

TEST_F(HostListTest, ForAReservationANamedMachineNeedsNoResourceCheck) {
    cmMachine* full = host("h1", 1);
    full->running_tasks.setReal(1);
    RESmachinepath().enqueue(full, full);
    cmStep* s = naming("a", {"h1"});
    Accumulator* acc = select(s, 1);
    RESmachinepath().dequeue(full);
    ASSERT_NE(acc, nullptr) << reasons();
    EXPECT_EQ(placed(acc, 1)[0], (std::vector<std::string>{"h1:1"}));
}

// ---- by task geometry

class GeometryTest : public NodeSelectionTest {
protected:
    // Rows of one task each, in node order, with the first row each
    // machine qualifies from.
    cmStep* rows_step(const char* job, int rows, const std::vector<std::pair<cmMachine*, int>>& qualified) {
        std::vector<std::tuple<int, int, int>> shape((size_t)rows, std::make_tuple(1, 1, 1));
        cmStep* s = nodes_step(job, shape);
        std::string g = "{";
        for (int i = 0; i < rows; ++i) g += "(" + std::to_string(i) + ")";
        s->taskGeometry = (g + "}").c_str();
        checks().create_vector_map(s);
        for (int i = 0; i < rows; ++i) s->nodeOrder[i] = i;
        for (auto& q : qualified) s->nodeWorkVector[q.first->machine_index] = q.second;
        return s;
    }
    Accumulator* place_rows(cmStep* s) {
        Accumulator* acc = nullptr;
        rc_ = hard().Hard::do_schedule_step(s, acc, 0);
        if (acc) held_.emplace_back(acc, "test");
        if (acc) acc->rel_ref("test");
        return acc;
    }
};

// Met in the order C (only row 2), B (from row 1), A (from row 0): C and B
// wait as candidates of their rows, A fills row 0 and the rows below fill
// from the candidates; the walk ends at A.
TEST_F(GeometryTest, LowerRowsFillFromTheirCandidatesOnceTheTopRowIsFilled) {
    cmMachine* c = host("m1C", 4);
    cmMachine* b = host("m2B", 4);
    cmMachine* a = host("m3A", 4);
    cmMachine* d = host("m4D", 4);
    cmStep* s = rows_step("a", 3, {{c, 2}, {b, 1}, {a, 0}, {d, 0}});
    coretest::LogCapture log(D_SCHED);
    Accumulator* acc = place_rows(s);
    ASSERT_NE(acc, nullptr) << reasons() << log.text();
    EXPECT_EQ(placed(acc, 3), (Placement{{"m3A:1"}, {"m2B:1"}, {"m1C:1"}}));
    EXPECT_EQ(acc->task_count, 3);
    EXPECT_EQ(log.text().find("is looking at Machine m4D"), std::string::npos) << log.text();
    for (size_t n = 0; n < acc->slot_list.size(); ++n) EXPECT_EQ(acc->slot_list[n], nullptr);
}

TEST_F(GeometryTest, RowsLeftEmptyWithTooFewReusableMachinesTryNoOtherFabric) {
    cmMachine* a = host("m1", 4);
    cmStep* s = rows_step("a", 2, {{a, 0}});
    coretest::LogCapture log(D_SCHED);
    EXPECT_EQ(place_rows(s), nullptr);
    EXPECT_EQ(rc_, -1);
    EXPECT_NE(log.text().find("by_task_geo: Node 1 has 0 reusable machines, requires 1 as minimal.\n"),
              std::string::npos)
        << log.text();
}

// A first candidate that fails the preferences stops the top row and waits
// aside with its row; after the walk it fills a row at or below that row.
TEST_F(GeometryTest, NonPreferredCandidateFillsItsRowAfterTheWalk) {
    cmMachine* b = host("m1B", 4);
    cmMachine* a = host("m2A", 4);
    cmStep* s = rows_step("a", 2, {{b, 1}, {a, 0}});
    node(s, 0)->preferences = "(Machine == \"m2A\")";
    Accumulator* acc = place_rows(s);
    ASSERT_NE(acc, nullptr) << reasons();
    EXPECT_EQ(placed(acc, 2), (Placement{{"m2A:1"}, {"m1B:1"}}));
}

// A machine whose starters fall short for the first row's node is still
// checked for a later row whose node needs fewer: it waits there as the
// candidate and fills that row once the top row is filled.
TEST_F(GeometryTest, StartersShortForOneNodeStillServeASmallerOne) {
    cmMachine* m = host("m1M", 4);
    m->running_tasks.setReal(2);  // two starters free
    cmMachine* n = host("m2N", 4);
    cmMachine* o = host("m3O", 4);
    cmStep* s = nodes_step("a", {{3, 1, 1}, {1, 1, 1}, {3, 1, 1}});
    s->taskGeometry = "{(0,1,2)(3)(4,5,6)}";
    checks().create_vector_map(s);
    for (int i = 0; i < 3; ++i) s->nodeOrder[i] = i;
    for (cmMachine* x : {m, n, o}) s->nodeWorkVector[x->machine_index] = 0;
    Accumulator* acc = place_rows(s);
    ASSERT_NE(acc, nullptr) << reasons();
    auto names = [&](int node) {
        std::vector<std::string> out;
        UiList<Machine_Allocation>::cursor_t c = nullptr;
        for (Machine_Allocation* a = acc->runlist[(size_t)node].next(c); a; a = acc->runlist[(size_t)node].next(c))
            out.push_back(a->machine->name().str());
        return out;
    };
    EXPECT_EQ(names(0), (std::vector<std::string>{"m2N"}));
    EXPECT_EQ(names(1), (std::vector<std::string>{"m1M"}));
    EXPECT_EQ(names(2), (std::vector<std::string>{"m3O"}));
    EXPECT_NE(reasons().find("Machine m1M cannot be used: MAX_STARTERS = 4, 2 is in use, 2 is reserved, 3 is needed\n"),
              std::string::npos)
        << reasons();
}

// A machine whose starters are all in use is refused once and marked
// checked for every row of a node of the same size, so that a later
// fabric attempt passes it over: the same with the traces on and off.
TEST_F(GeometryTest, MachineShortOfStartersIsMarkedCheckedForEveryRow) {
    cmMachine* busy = host("m0Busy", 4);
    busy->running_tasks.setReal(4);
    cmMachine* a = host("m1A", 4);
    cmMachine* b = host("m2B", 4);
    cmMachine* c = host("m3C", 4);
    for (bool traced : {false, true}) {
        SchedulingReasons::reasons.clear();
        cmStep* s = rows_step(traced ? "t" : "q", 3, {{busy, 0}, {a, 0}, {b, 0}, {c, 0}});
        std::unique_ptr<coretest::LogCapture> log;
        if (traced) log = std::make_unique<coretest::LogCapture>(D_SCHED | D_FULLDEBUG);
        Accumulator* acc = place_rows(s);
        ASSERT_NE(acc, nullptr) << reasons();
        EXPECT_EQ(placed(acc, 3), (Placement{{"m1A:1"}, {"m2B:1"}, {"m3C:1"}})) << traced;
        for (int n = 0; n < 3; ++n) {
            EXPECT_TRUE(acc->checkHistory[(size_t)n]->test(busy->machine_index)) << traced << " node " << n;
            EXPECT_FALSE(acc->reusable[(size_t)n]->test(busy->machine_index)) << traced << " node " << n;
        }
        EXPECT_FALSE(acc->unusable->test(busy->machine_index));
        EXPECT_NE(reasons().find("Machine m0Busy cannot be used: MAX_STARTERS = 4, 4 is in use, 4 is reserved, 1 is "
                                 "needed\n"),
                  std::string::npos)
            << reasons();
        if (log) {
            EXPECT_EQ(log->count("Machine m0Busy is marked checked for step"), 3u) << log->text();
        }
    }
}

// ---- a preempted step

TEST_F(NodeSelectionTest, PreemptedStepThatCanResumeGetsThePlaceholder) {
    cmMachine* m = host("pm", 4);
    m->flags |= cmMachine::on_serverpath;
    cmMachine* schedd = machine("ps");
    schedd->max_jobs_scheduled = -1;
    StepSpec spec;
    spec.state = STATE_PREEMPTED;
    spec.schedd = schedd;
    cmStep* s = step("a", spec);
    place(s, 0, m, 1);
    Accumulator* acc = nullptr;
    ASSERT_EQ(hard().Hard::do_schedule_step(s, acc, 0), 0);
    Ref<Accumulator> hold(acc, "test");
    acc->rel_ref("test");
    EXPECT_EQ(acc->max_nodes, 1);
    EXPECT_EQ(acc->runlist[0].count(), 0);
    // Its machine gone from the server path, it cannot resume.
    serverpath().dequeue(m);
    m->flags &= ~cmMachine::on_serverpath;
    Accumulator* none = nullptr;
    EXPECT_NE(hard().Hard::do_schedule_step(s, none, 0), 0);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace schedtest
