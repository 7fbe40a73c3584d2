/*
 * Drives PreemptResourcesTracker against small hand-built clusters and reads back the counters it
 * moves. The path under test runs in two stages: a step's needs are first reset and summed as
 * requirements on users, groups, classes, machines, consumables and adapters, and are then added
 * to or taken from the real value and the virtual spaces. A "decrease" takes resources away, so
 * the usage counters go up, and an "increase" gives them back. Later tests cover the layers around
 * this: batched updates, the entries cache, machine locks, reservations, the torus service and the
 * debug audit. Virtual updates act on the working range held by virtual_spaces(), so a test sets
 * that range before it calls them.
 */
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "SchedulerTestSupport.h"
#include "cm/scheduler/CounterAudit.h"
#include "cm/scheduler/ResourceUpdatingContainer.h"
#include "cm/scheduler/StartingSteps.h"
#include "cm/scheduler/TrackerSteps.h"

namespace schedtest {
namespace {

typedef PreemptResourcesTracker T;

// The values 7 and -1 lie on either side of the named methods 0 to 3, so the fallback name is
// checked for numbers too large and for negative ones.
TEST(PreemptResourcesTracker, MethodNames) {
    struct {
        int method;
        const char* name;
    } rows[] = {{0, "SUSPEND"}, {1, "TERMINATE"}, {2, "ASSIGN_STEP"}, {3, "ASSIGN_SUSPENDED_STEP"}, {7, "UNDEFINED"},
                {-1, "UNDEFINED"}};
    for (auto& r : rows) EXPECT_STREQ(T::toString(r.method), r.name) << r.method;
}

// The shared step has one node of two tasks placed as one instance on m1, which is where the 2 in
// many expectations comes from. Its schedd sits on a separate machine, so the schedd's own counter
// can be told apart from the counters of the machine that runs the tasks.
class TrackerTest : public PlanningTest {
protected:
    // One step of alice on m1 (its schedd machine is s1).
    void SetUp() override {
        PlanningTest::SetUp();
        m1 = machine("m1");
        schedd = machine("s1");
        StepSpec spec;
        spec.node_tasks = {2};
        spec.schedd = schedd;
        // The step must exist before it is placed. The last argument of place is the number of
        // instances, which multiplies the tasks and consumables of the node on that machine.
        s = step("job1", spec);
        place(s, 0, m1, 1);
    }
    // Leaves the counters holding the requirements of this one step. The increase adds to whatever
    // is already there, so without the reset a second call would report the sum of both. Tests
    // rely on this to reuse one step over many rows.
    void requirements(cmStep* st, int method) {
        T::initializeRequirementsOnResources(st, method);
        T::increaseRequirementsOnResourcesBy(st, method);
    }
    cmMachine* m1 = nullptr;
    cmMachine* schedd = nullptr;
    cmStep* s = nullptr;
};

// The per-method switches: the step count of the user, group and class and
// the schedd's steps_scheduled, which the class-user always counts.
TEST_F(TrackerTest, MethodTableOfStepCounts) {
    // The class-user column stays 1 while user, group and class drop to 0 for the two assign
    // methods. A change that treated the four step counts alike would break those rows.
    struct {
        int method;
        int user, group, cls, class_user, schedd;
    } rows[] = {
        {T::SUSPEND, 1, 1, 1, 1, 1},
        {T::TERMINATE, 1, 1, 1, 1, 1},
        {T::ASSIGN_STEP, 0, 0, 0, 1, 0},
        {T::ASSIGN_SUSPENDED_STEP, 0, 0, 0, 1, 0},
    };
    for (auto& r : rows) {
        requirements(s, r.method);
        SCOPED_TRACE(T::toString(r.method));
        EXPECT_EQ(s->userRec->steps_running.getAmountRequirement(), r.user);
        EXPECT_EQ(s->groupRec->steps_running.getAmountRequirement(), r.group);
        EXPECT_EQ(s->classRec->steps_running.getAmountRequirement(), r.cls);
        EXPECT_EQ(s->userClassRec->steps_running.getAmountRequirement(), r.class_user);
        EXPECT_EQ(schedd->scheduled_jobs.getAmountRequirement(), r.schedd);
        // Tasks count for every method: 2 initiators on one instance.
        EXPECT_EQ(s->userRec->cur_total_tasks.getAmountRequirement(), 2);
        EXPECT_EQ(m1->running_tasks.getAmountRequirement(), 2);
        // The per-class count on a machine is kept in tasks, not steps, so one step of two tasks
        // gives 2 here while it adds 1 to the class record's steps_running.
        EXPECT_EQ(m1->get_runclass(s->classRec)->count.getAmountRequirement(), 2);
    }
}

// Both nodes hold one task and land on m1. The step count is summed per node, 1 + 1 = 2, and so
// are the tasks, but exclusive use belongs to the step as a whole and is counted once however many
// of its nodes meet there.
TEST_F(TrackerTest, TwoNodesOnOneMachineCountTwoStepsButOneExclusiveUse) {
    StepSpec spec;
    spec.node_tasks = {1, 1};
    spec.node_usage = Step::NOT_SHARED;
    cmStep* two = step("job2", spec);
    place(two, 0, m1, 1);
    place(two, 1, m1, 1);
    requirements(two, T::TERMINATE);
    EXPECT_EQ(m1->steps_running.getAmountRequirement(), 2);
    EXPECT_EQ(m1->exclusive_use.getAmountRequirement(), 1);
    EXPECT_EQ(m1->running_tasks.getAmountRequirement(), 2);
}

// A start whose nodes meet on a machine: the machine is reset once and
// charged once, by every node's share on it.
TEST_F(TrackerTest, ARealChargeCountsEveryNodeOnASharedMachine) {
    cmMachine* m2 = machine("m2");
    StepSpec spec;
    spec.node_tasks = {2, 1, 1};
    cmStep* three = step("job3", spec);
    // Nodes 0 and 2 meet on m1, which gives it 2 steps and 2 + 1 = 3 tasks. Node 1 alone gives m2
    // one step and one task. The nodes on m1 are deliberately not neighbours in the list.
    place(three, 0, m1, 1);
    place(three, 1, m2, 1);
    place(three, 2, m1, 1);
    // What an earlier charge left in the requirements is not carried.
    m1->steps_running.increaseRequirement(5);
    m1->get_runclass(three->classRec)->count.increaseRequirement(5);
    // The real charge does its own reset and summing, so no call to requirements comes first. It
    // moves the real value and V0 together, and the requirement it worked from can still be read
    // afterwards.
    T::decreaseRealResourcesBy(three, T::TERMINATE);
    struct {
        cmMachine* m;
        int steps, tasks;
    } rows[] = {{m1, 2, 3}, {m2, 1, 1}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.m->name().str());
        EXPECT_EQ(r.m->steps_running.getReal(), r.steps);
        EXPECT_EQ(r.m->steps_running.getVirtual(0), r.steps);
        EXPECT_EQ(r.m->running_tasks.getReal(), r.tasks);
        EXPECT_EQ(r.m->get_runclass(three->classRec)->count.getReal(), r.tasks);
        EXPECT_EQ(r.m->steps_running.getAmountRequirement(), r.steps);
    }
    // The user's tasks add up over all nodes, 2 + 1 + 1 = 4, but the user has one more running
    // step, not three. Machine records count nodes, while user records count the step.
    EXPECT_EQ(three->userRec->cur_total_tasks.getReal(), 4);
    EXPECT_EQ(three->userRec->steps_running.getReal(), 1);
}

// A preemptable consumable is counted for all four methods. One without that flag is counted only
// when the step is terminated or assigned, not when it is suspended or resumed. With two tasks
// asking for 100 each, the memory is 2 * 100 = 200 or 0, and the cpus are 2 * 1 = 2 throughout.
TEST_F(TrackerTest, ConsumablesCountByKindAndMethod) {
    ZvResource* plain = consumable(m1, "ConsumableMemory", 1024, 0);
    ZvResource* pre = consumable(m1, "ConsumableCpus", 8, ZvResource::PREEMPTABLE);
    // A null cursor makes next return the first element of the list. The node has a single Task
    // entry that stands for both of its tasks, so one request added here is multiplied by two.
    UiList<Task>::cursor_t c = nullptr;
    Task* t = node(s, 0)->tasks.list().next(c);
    t->resourceReqs.insert_last(new ResourceReq("ConsumableMemory", 100));
    t->resourceReqs.insert_last(new ResourceReq("ConsumableCpus", 1));
    struct {
        int method;
        int64_t memory, cpus;
    } rows[] = {
        {T::SUSPEND, 0, 2},
        {T::TERMINATE, 200, 2},
        {T::ASSIGN_STEP, 200, 2},
        {T::ASSIGN_SUSPENDED_STEP, 0, 2},
    };
    for (auto& r : rows) {
        requirements(s, r.method);
        SCOPED_TRACE(T::toString(r.method));
        EXPECT_EQ(plain->used.getAmountRequirement(), r.memory);
        EXPECT_EQ(pre->used.getAmountRequirement(), r.cpus);
    }
}

// A real start charges the consumables its step names, the machine's and
// the cluster's, and none that another step's requirements named before it.
TEST_F(TrackerTest, AStartChargesOnlyTheConsumablesItsStepNames) {
    ZvResource* memory = consumable(m1, "ConsumableMemory", 1024, 0);
    ZvResource* licence = new ZvResource(string("licence"), 10);
    planning::floating_resources().add(licence);
    // Adds a request to the first Task of node 0. The cursor is local, so each call starts again
    // from the head of the list.
    auto name = [this](cmStep* st, const char* what, int amount) {
        UiList<Task>::cursor_t c = nullptr;
        node(st, 0)->tasks.list().next(c)->resourceReqs.insert_last(new ResourceReq(what, amount));
    };
    StepSpec spec;
    spec.node_tasks = {2};
    cmStep* earlier = step("earlier", spec);
    place(earlier, 0, m1, 1);
    name(earlier, "ConsumableMemory", 50);
    name(earlier, "licence", 3);
    // The rows cover the four combinations of naming the machine's consumable and the cluster's.
    // With two tasks, 100 of memory becomes 200 and one licence becomes 2.
    struct {
        bool memory, licence;
        int64_t memory_used, licence_used;  // the start's own charge
    } rows[] = {
        {false, false, 0, 0},
        {true, false, 200, 0},
        {false, true, 0, 2},
        {true, true, 200, 2},
    };
    int k = 0;
    for (auto& r : rows) {
        cmStep* st = step(("start" + std::to_string(k++)).c_str(), spec);
        place(st, 0, m1, 1);
        if (r.memory) name(st, "ConsumableMemory", 100);
        if (r.licence) name(st, "licence", 1);
        // Leaves 2 * 50 = 100 of memory and 2 * 3 = 6 licences as requirements just before the
        // start. A charge that failed to clear them would book them to a step that did not ask for
        // them, which the rows with a false flag would show.
        requirements(earlier, T::TERMINATE);  // requirements of another step left behind
        // No row gives its charge back, so the real values grow from row to row. The expectations
        // are therefore differences from the values read here.
        const int64_t memory_before = memory->used.getReal(), licence_before = licence->used.getReal();
        const int steps_before = m1->steps_running.getReal();
        T::decreaseRealResourcesBy(st, T::TERMINATE);
        SCOPED_TRACE(testing::Message() << "memory " << r.memory << " licence " << r.licence);
        EXPECT_EQ(memory->used.getReal() - memory_before, r.memory_used);
        EXPECT_EQ(memory->used.getVirtual(0), memory->used.getReal());
        EXPECT_EQ(licence->used.getReal() - licence_before, r.licence_used);
        EXPECT_EQ(m1->steps_running.getReal(), steps_before + 1) << "the machine is charged all the same";
    }
}

// A start of several nodes whose tasks name different consumables: each
// machine is charged what its own node names, whichever node comes first,
// and the machines of a node that names nothing are charged none.
TEST_F(TrackerTest, EachNodesMachinesAreChargedWhatThatNodeNames) {
    // The false, true row matters most: a charge that looked only at the first node for
    // consumables would find none and leave the second node's machines uncharged.
    struct {
        bool first_names, second_names;
    } rows[] = {{false, true}, {true, false}, {true, true}, {false, false}};
    int k = 0;
    for (auto& r : rows) {
        const std::string tag = std::to_string(k++);
        std::vector<cmMachine*> ms;
        std::vector<ZvResource*> memory;
        // Machines and consumables are new in every row, and the row number in their names keeps
        // them apart. Their counters start at zero, so the checks below can compare absolute
        // values.
        for (int i = 0; i < 4; ++i) {
            ms.push_back(machine(("nodes" + tag + "m" + std::to_string(i)).c_str()));
            memory.push_back(consumable(ms.back(), "ConsumableMemory", 1024, 0));
        }
        StepSpec spec;
        spec.node_tasks = {2, 3};
        cmStep* st = step(("nodes" + tag).c_str(), spec);
        place(st, 0, ms[0], 1);
        place(st, 0, ms[1], 1);
        place(st, 1, ms[2], 1);
        // Two instances on the last machine double its share: 3 tasks * 10 * 2 instances = 60,
        // against 3 * 10 = 30 on the machine before it. The first node's two machines are charged
        // 2 * 10 = 20 each.
        place(st, 1, ms[3], 2);
        const bool names[] = {r.first_names, r.second_names};
        for (int n = 0; n < 2; ++n) {
            if (!names[n]) continue;
            UiList<Task>::cursor_t c = nullptr;
            node(st, n)->tasks.list().next(c)->resourceReqs.insert_last(new ResourceReq("ConsumableMemory", 10));
        }
        T::decreaseRealResourcesBy(st, T::TERMINATE);
        const int64_t charged[] = {r.first_names ? 20 : 0, r.first_names ? 20 : 0, r.second_names ? 30 : 0,
                                   r.second_names ? 60 : 0};
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(testing::Message() << "first names " << r.first_names << " second names " << r.second_names
                                            << " machine " << i);
            EXPECT_EQ(memory[i]->used.getReal(), charged[i]);
            EXPECT_EQ(memory[i]->used.getVirtual(0), charged[i]);
            // The last machine holds two instances of the node and still counts one running step.
            // Instances multiply tasks and consumables, but the step count goes up once per node
            // on a machine.
            EXPECT_EQ(ms[i]->steps_running.getReal(), 1);
        }
    }
}

// The reset before a step's requirements leaves no consumable of its
// machines or of the cluster requiring anything, whatever set it: another
// step's requirements, or a resource that joined its list carrying one
// (each row starts from a reset, with no requirement anywhere).
TEST_F(TrackerTest, TheResetLeavesNoConsumableRequirementBehind) {
    ZvResource* memory = consumable(m1, "ConsumableMemory", 1024, 0);
    ZvResource* licence = new ZvResource(string("licence"), 10);
    planning::floating_resources().add(licence);
    StepSpec spec;
    spec.node_tasks = {2};
    cmStep* other = step("other", spec);
    place(other, 0, m1, 1);
    UiList<Task>::cursor_t c = nullptr;
    Task* t = node(other, 0)->tasks.list().next(c);
    t->resourceReqs.insert_last(new ResourceReq("ConsumableMemory", 100));
    t->resourceReqs.insert_last(new ResourceReq("licence", 1));
    // OTHER_STEP comes round a second time at the end of the loop, when the resources that joined
    // in the earlier rows are also on the lists.
    enum Setter { NONE, OTHER_STEP, JOINS_MACHINE, JOINS_CLUSTER };
    int k = 0;
    for (Setter setter : {NONE, OTHER_STEP, JOINS_MACHINE, JOINS_CLUSTER, OTHER_STEP}) {
        SCOPED_TRACE(testing::Message() << "setter " << setter);
        // The shared step names no consumable, so this puts all consumable requirements back to
        // zero and gives each row the same starting point. The assertion after it stops the test
        // if that premise fails.
        requirements(s, T::TERMINATE);
        ASSERT_EQ(memory->used.getAmountRequirement(), 0);
        std::vector<ZvResource*> watched{memory, licence};
        if (setter == OTHER_STEP) {
            requirements(other, T::TERMINATE);
            EXPECT_EQ(memory->used.getAmountRequirement(), 200);
            EXPECT_EQ(licence->used.getAmountRequirement(), 2);
        } else if (setter != NONE) {
            auto* joining = new ZvResource(string("scratch") + std::to_string(k++), 100);
            // The requirement is set before the resource is put on any list. A reset that
            // remembered only what earlier steps had touched would not know of it, so the reset
            // has to cover the lists as they stand when it runs.
            joining->used.increaseRequirement(7);
            if (setter == JOINS_MACHINE) m1->resources().add(joining);
            else planning::floating_resources().add(joining);
            watched.push_back(joining);
        }
        // Only the reset runs here, with nothing added after it, so a zero below can come from the
        // reset alone. The shared step names none of these consumables, which shows that the reset
        // is not limited to what its own step asks for.
        T::initializeRequirementsOnResources(s, T::TERMINATE);
        for (ZvResource* r : watched) EXPECT_EQ(r->used.getAmountRequirement(), 0) << r->name().c_str();
    }
}

// The adapter is chosen by kind here, not by network. The ethernet adapter is skipped, and of the
// two multilink adapters the one added first takes the full 2 while the other gets nothing, so the
// use is neither split nor counted twice.
TEST_F(TrackerTest, NetworkUsageOfKindMultilinkGoesToTheFirstMultilinkAdapterOnly) {
    ZvAdapter* eth = adapter(m1, new ZvAdapter("en0", "ethernet"));
    ZvAdapter* ml0 = adapter(m1, new ZvAdapter("ml0", "multilink"));
    ZvAdapter* ml1 = adapter(m1, new ZvAdapter("ml1", "multilink"));
    network_usage(s, ZvNetworkUsage::NO_NETWORK, ZvNetworkUsage::KIND_MULTILINK);
    requirements(s, T::TERMINATE);
    EXPECT_EQ(eth->planned_use.getAmountRequirement(), 0);
    EXPECT_EQ(ml0->planned_use.getAmountRequirement(), 2);
    EXPECT_EQ(ml1->planned_use.getAmountRequirement(), 0);
}

// Changes only the configuration text, through the virtual hook, so the step and machines of the
// parent fixture stay the same and any difference in the counts comes from PREEMPTION_SUPPORT.
class NoAdapterPreemptionTest : public TrackerTest {
protected:
    std::string config_text() const override {
        return "NEGOTIATOR_INTERVAL = 30\nMACHPRIO = 0 - (LoadAvg)\nPREEMPTION_SUPPORT = NO_ADAPTER\n";
    }
};

TEST_F(NoAdapterPreemptionTest, SuspensionCountsNoAdapters) {
    ZvAdapter* sw = adapter(m1, new ZvSwitchAdapter("sn0"));
    network_usage(s, 0, ZvNetworkUsage::KIND_SWITCH, 2);
    struct {
        int method;
        int windows;
    } rows[] = {{T::SUSPEND, 0}, {T::ASSIGN_SUSPENDED_STEP, 0}, {T::TERMINATE, 4}, {T::ASSIGN_STEP, 4}};
    // Two tasks with two windows each need 2 * 2 = 4 windows. Under this setting the methods that
    // suspend or resume a step count no windows, while terminating or assigning it counts all 4.
    for (auto& r : rows) {
        requirements(s, r.method);
        EXPECT_EQ(sw->planned_use.getAmountRequirement(), r.windows) << T::toString(r.method);
    }
}

// Checks the subtraction against the addition for two methods. TERMINATE adds and subtracts the
// same amounts, so it comes back to the start. ASSIGN_STEP does not, because the addition skips
// some step counts that the subtraction still lowers.
TEST_F(TrackerTest, AddThenSubtractRestoresTheRequirements) {
    TopDog* td = new TopDog(s);
    s->topDog = td;
    // The positions matter, because the checks for ASSIGN_STEP read the vector by index: 0 user, 1
    // group, 2 class-user, 3 class, 4 schedd, then the machine's steps and tasks and the user's
    // tasks.
    auto reqs = [&] {
        return std::vector<int>{s->userRec->steps_running.getAmountRequirement(),
                                s->groupRec->steps_running.getAmountRequirement(),
                                s->userClassRec->steps_running.getAmountRequirement(),
                                s->classRec->steps_running.getAmountRequirement(),
                                schedd->scheduled_jobs.getAmountRequirement(),
                                m1->steps_running.getAmountRequirement(),
                                m1->running_tasks.getAmountRequirement(),
                                s->userRec->cur_total_tasks.getAmountRequirement()};
    };
    T::initializeRequirementsOnResources(s, T::TERMINATE);
    std::vector<int> before = reqs();
    T::increaseRequirementsOnResourcesBy(s, T::TERMINATE);
    T::decreaseRequirementsOnResourcesBy(s, T::TERMINATE);
    EXPECT_EQ(reqs(), before);
    EXPECT_EQ(td->counter.getAmountRequirement(), 1) << "the subtraction leaves the top dog alone";

    // For this method the addition leaves user, group, class and schedd at 0, and the subtraction
    // then takes one from each, giving -1. The class-user is counted by both sides and returns to
    // 0. Requirements may therefore be negative between calls, and callers must not take the pair
    // as neutral for every method.
    T::initializeRequirementsOnResources(s, T::ASSIGN_STEP);
    T::increaseRequirementsOnResourcesBy(s, T::ASSIGN_STEP);
    T::decreaseRequirementsOnResourcesBy(s, T::ASSIGN_STEP);
    std::vector<int> after = reqs();
    EXPECT_EQ(after[0], -1);  // user
    EXPECT_EQ(after[1], -1);  // group
    EXPECT_EQ(after[2], 0);   // class-user: +1 -1
    EXPECT_EQ(after[3], -1);  // class
    EXPECT_EQ(after[4], -1);  // schedd
    // The step's pointer is cleared before the object is deleted, so the step does not keep a
    // pointer to freed memory while the fixture is torn down.
    s->topDog = nullptr;
    delete td;
}

// A first space above the last one is an empty range, not an error. The line is still logged with
// the bounds as given, V2..1, and comparing the snapshots shows that no counter moved.
TEST_F(TrackerTest, EmptyWorkingRangeLogsAndChangesNothing) {
    set_spaces({kNow, kNow + 10, kNow + 20});
    virtual_spaces().setRange(2, 1);
    CounterSnapshot before = snapshot(machines_, steps_);
    coretest::LogCapture log(D_SCHED);
    T::decreaseVirtualResourcesBy(s, T::TERMINATE, false);
    EXPECT_TRUE(log.contains("BF PR: VR -V2..1(" + s->id().str() + " by TERMINATE)\n")) << log.text();
    EXPECT_TRUE(before == snapshot(machines_, steps_));
}

// The virtually preempted count goes down by one when a step is taken and up by one when it is
// given back, per machine and not per node. Two nodes on m1 therefore give -1 and not -2, although
// steps_running moves by 2.
TEST_F(TrackerTest, VirtuallyPreemptedCountMovesOnceAndOnlyFromNow) {
    StepSpec spec;
    spec.node_tasks = {1, 1};
    cmStep* two = step("job2", spec);
    place(two, 0, m1, 1);
    place(two, 1, m1, 1);
    set_spaces({kNow, kNow + 10, kNow + 20, kNow + 30});
    virtual_spaces().setRange(0, 3);
    T::decreaseVirtualResourcesBy(two, T::TERMINATE, false);
    EXPECT_EQ(m1->virtuallyPreemptedStepCount, -1);
    T::increaseVirtualResourcesBy(two, T::TERMINATE, false);
    EXPECT_EQ(m1->virtuallyPreemptedStepCount, 0);
    // A range that starts after V0 describes a change in the future, so the count of steps
    // preempted now stays at 0. V0 of the step count is untouched as well, while V1 shows both
    // nodes.
    virtual_spaces().setRange(1, 3);
    T::decreaseVirtualResourcesBy(two, T::TERMINATE, false);
    EXPECT_EQ(m1->virtuallyPreemptedStepCount, 0);
    EXPECT_EQ(m1->steps_running.getVirtual(0), 0);
    EXPECT_EQ(m1->steps_running.getVirtual(1), 2);
    T::increaseVirtualResourcesBy(two, T::TERMINATE, false);
}

// Seeded: decreasing then increasing any step with any method over any
// range gives every counter its values back; the virtually preempted count
// moves only while a range starts at V0.
TEST_F(TrackerTest, DecreaseThenIncreaseRestoresEveryCounter) {
    // The fixed seed makes the run repeatable, so a failing round named in a message can be
    // reached again.
    std::mt19937 rng(20260525);
    std::vector<cmMachine*> ms = {m1, machine("m2"), machine("m3"), machine("m4")};
    for (cmMachine* m : ms) {
        m->get_runclass(cls("small"));
        m->get_runclass(cls("big"));
        consumable(m, "ConsumableCpus", 16, ZvResource::PREEMPTABLE);
        consumable(m, "ConsumableMemory", 4096, 0);
        adapter(m, new ZvSwitchAdapter("sn0"));
    }
    planning::floating_resources().add(new ZvResource(string("licence"), 10));
    for (int i = 0; i < 6; ++i) {
        StepSpec spec;
        spec.node_tasks = {1 + (int)(rng() % 3), 1 + (int)(rng() % 2)};
        spec.node_usage = rng() % 2 ? Step::NOT_SHARED : Step::SHARED;
        spec.cls = rng() % 2 ? "small" : "big";
        spec.user = rng() % 2 ? "alice" : "bob";
        spec.schedd = schedd;
        cmStep* st = step(("p" + std::to_string(i)).c_str(), spec);
        // Both nodes may land on the same machine, with one or two instances each, so the random
        // steps also cover shared machines and multiplied shares.
        for (int n = 0; n < 2; ++n) place(st, n, ms[rng() % ms.size()], 1 + (int)(rng() % 2));
        network_usage(st, 0, ZvNetworkUsage::KIND_SWITCH, 1);
        UiList<Task>::cursor_t c = nullptr;
        Task* t = node(st, 0)->tasks.list().next(c);
        t->resourceReqs.insert_last(new ResourceReq("ConsumableCpus", 1));
        t->resourceReqs.insert_last(new ResourceReq("licence", 1));
    }
    set_spaces({kNow, kNow + 100, kNow + 200, kNow + 300, kNow + 400});
    for (int round = 0; round < 200; ++round) {
        cmStep* st = steps_[rng() % steps_.size()];
        int method = (int)(rng() % 4);
        // There are five spaces, V0 to V4, and last is drawn from first up to 4, so the range is
        // never empty. With first = 3 the remainder is taken by 5 - 3 = 2, which gives a last of 3
        // or 4.
        int first = (int)(rng() % 5), last = first + (int)(rng() % (5 - first));
        virtual_spaces().setRange(first, last);
        CounterSnapshot before = snapshot(machines_, steps_);
        std::vector<int> counts;
        for (cmMachine* m : ms) counts.push_back(m->virtuallyPreemptedStepCount);
        T::decreaseVirtualResourcesBy(st, method, false);
        bool moved = false;
        for (size_t k = 0; k < ms.size(); ++k) moved |= ms[k]->virtuallyPreemptedStepCount != counts[k];
        // Any machine whose count changed sets the flag. Since each step has at least one machine,
        // a range from V0 must move some count, and a later start must move none.
        EXPECT_EQ(moved, first == 0) << "round " << round << " range " << first << ".." << last;
        T::increaseVirtualResourcesBy(st, method, false);
        CounterSnapshot after = snapshot(machines_, steps_);
        // This is an assertion and not an expectation because the rounds share the same counters.
        // One value left unrestored would make the later rounds fail for no reason of their own.
        ASSERT_TRUE(before == after) << "round " << round << " " << T::toString(method) << " " << first << ".." << last
                                     << ": " << testing::PrintToString(before.differences(after));
        for (size_t k = 0; k < ms.size(); ++k) EXPECT_EQ(ms[k]->virtuallyPreemptedStepCount, counts[k]);
    }
}

// Seeded: running steps of random shapes that share machines, charged for
// real; any run of them given back (or taken) together over a range, from
// V0 or a later space, leaves every counter of every space, and each
// machine's count of virtually preempted steps, as giving them back one by
// one would. Steps with machines of their own go one by one within the run.
// Plain steps (no consumable, no network usage) whose entries a cache keeps
// have their needs summed by machine number.
TEST_F(TrackerTest, StepsUpdatedTogetherMoveEveryCounterAsOneByOne) {
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain steps, kept" : "steps with consumables and windows");
        std::mt19937 rng(20261227);
        const std::string tag = plain ? "p" : "";
        // The second pass runs in the same fixture, so it uses machines with other names. Their
        // counters do not carry the real charges that the first pass left on its own machines.
        std::vector<cmMachine*> ms = {plain ? machine("p1", 4) : m1, machine((tag + "m2").c_str(), 6),
                                      machine((tag + "m3").c_str(), 3), machine((tag + "m4").c_str())};
        for (cmMachine* m : ms) {
            m->get_runclass(cls("small"))->max_count = 3;
            m->get_runclass(cls("big"))->max_count = 2;
            consumable(m, "ConsumableCpus", 16, ZvResource::PREEMPTABLE);
            adapter(m, new ZvSwitchAdapter("sn0"));
        }
        // The cluster-wide resource is added in the first pass only. It remains on the cluster's
        // list during the second pass, where no step names it.
        if (!plain) planning::floating_resources().add(new ZvResource(string("licence"), 10));
        std::vector<cmStep*> running;
        for (int i = 0; i < 10; ++i) {
            StepSpec spec;
            spec.state = STATE_RUNNING;
            spec.node_tasks = {1 + (int)(rng() % 2), 1};
            // About one step in four does not share its nodes. Those steps are not admitted to the
            // joint update, so runs that mix both kinds test the one-by-one path inside a batch.
            spec.node_usage = rng() % 4 == 0 ? Step::NOT_SHARED : Step::SHARED;
            spec.cls = rng() % 2 ? "small" : "big";
            spec.user = rng() % 2 ? "alice" : "bob";
            spec.schedd = schedd;
            cmStep* st = step((tag + "r" + std::to_string(i)).c_str(), spec);
            for (int n = 0; n < 2; ++n) place(st, n, ms[rng() % ms.size()], 1);
            if (rng() % 2 && !plain) network_usage(st, 0, ZvNetworkUsage::KIND_SWITCH, 1);
            UiList<Task>::cursor_t c = nullptr;
            Task* t = node(st, 0)->tasks.list().next(c);
            if (!plain) {
                t->resourceReqs.insert_last(new ResourceReq("ConsumableCpus", 1));
                t->resourceReqs.insert_last(new ResourceReq("licence", 1));
            }
            // The steps are charged for real before the spaces are set up, so the spaces start
            // from counters that already contain them. Giving a step back then takes away
            // something that is there.
            T::decreaseRealResourcesBy(st, T::TERMINATE);
            running.push_back(st);
        }
        set_spaces({kNow, kNow + 100, kNow + 200, kNow + 300});
        // Being optional, the cache exists only in the plain pass, and it ends with that pass
        // because the variable is local to the loop body.
        std::optional<tracker::EntriesCache> kept;
        if (plain) kept.emplace(running);
        std::vector<std::unique_ptr<ResourceUpdatingCMStepContainer>> holders;
        for (cmStep* st : running)
            holders.push_back(std::make_unique<ResourceUpdatingCMStepContainer>(st, kNow + 500, kNow, T::TERMINATE));
        int together = 0, from_now = 0;
        auto preempted_counts = [&ms] {
            std::vector<int> v;
            for (cmMachine* m : ms) v.push_back(m->virtuallyPreemptedStepCount);
            return v;
        };
        for (int round = 0; round < 160; ++round) {
            std::vector<ResourceUpdatingContainer*> run;
            for (auto& h : holders)
                if (rng() % 3) run.push_back(h.get());
            const int method = (int)(rng() % 4);
            // One method applies to the whole run and replaces the TERMINATE given at
            // construction. The downcast holds because the holders contain no other container
            // type.
            for (ResourceUpdatingContainer* c : run) static_cast<ResourceUpdatingCMStepContainer*>(c)->method = method;
            const bool take = rng() % 2;
            const int first = (int)(rng() % 4), last = first + (int)(rng() % (4 - first));
            from_now += first == 0 ? 1 : 0;
            // Puts the working range at a known value before the updates, which take their own
            // bounds as arguments. The later check that the current space is 0 depends on this.
            virtual_spaces().setRange(0, 0);
            const CounterSnapshot start = snapshot(machines_, steps_);
            const std::vector<int> counts = preempted_counts();
            // The reference result is built first: update the containers singly, record the
            // counters, undo them and confirm that the start is restored. The joint update then
            // runs from the same state and must land on the recorded values. Without the undo it
            // would be applied on top of the single updates.
            for (ResourceUpdatingContainer* c : run) {
                if (take) c->decreaseVirtualResources(first, last);
                else c->increaseVirtualResources(first, last);
            }
            const CounterSnapshot one_by_one = snapshot(machines_, steps_);
            const std::vector<int> one_by_one_counts = preempted_counts();
            for (ResourceUpdatingContainer* c : run) {
                if (take) c->increaseVirtualResources(first, last);
                else c->decreaseVirtualResources(first, last);
            }
            ASSERT_TRUE(snapshot(machines_, steps_) == start) << "round " << round;
            ResourceUpdatingContainer::updateSeveral(run, first, last, take);
            const CounterSnapshot several = snapshot(machines_, steps_);
            ASSERT_TRUE(several == one_by_one) << "round " << round << " " << T::toString(method) << (take ? " take " : " give ")
                                               << first << ".." << last << ": "
                                               << testing::PrintToString(several.differences(one_by_one));
            ASSERT_EQ(preempted_counts(), one_by_one_counts) << "round " << round << " from V" << first;
            EXPECT_EQ(virtual_spaces().currentSpace(), 0) << "the working range is given back";
            // Reversing the flag undoes the joint update through the same joint path, so the next
            // round starts clean and the inverse is tested as well.
            ResourceUpdatingContainer::updateSeveral(run, first, last, !take);
            ASSERT_TRUE(snapshot(machines_, steps_) == start) << "round " << round;
            ASSERT_EQ(preempted_counts(), counts) << "round " << round;
            // A run tests the joint path only if at least two of its steps are admitted; with one
            // or none there is nothing to combine. The totals after the loop keep the test from
            // passing on runs that never reached that path.
            int admitted = 0;
            for (ResourceUpdatingContainer* c : run)
                admitted += T::updatesWithOthers(static_cast<ResourceUpdatingCMStepContainer*>(c)->step()) ? 1 : 0;
            together += admitted > 1 ? 1 : 0;
        }
        EXPECT_GT(together, 50) << "most runs hold several steps updated together";
        EXPECT_GT(from_now, 20) << "many runs start at V0";
        // Admission depends on node usage alone for these steps: all are admitted except those
        // that do not share their nodes.
        for (cmStep* st : running)
            EXPECT_EQ(T::updatesWithOthers(st), st->nodeUsage != Step::NOT_SHARED) << st->id().str();
    }
}

// While an entries cache lives, the moves of a step it admits, alone or
// with others, act on the machines the step held at its first move, so a
// take and a give-back match; a step it does not admit is read again at
// each move, and so is every step once the cache is gone.
TEST_F(TrackerTest, AnEntriesCacheKeepsTheMachinesOfTheStepsItAdmits) {
    cmMachine* m2 = machine("m2");
    StepSpec spec;
    spec.state = STATE_RUNNING;
    spec.node_tasks = {1};
    cmStep* a = step("kept_a", spec);
    cmStep* b = step("kept_b", spec);
    cmStep* c = step("kept_c", spec);
    cmStep* other = step("unkept", spec);
    for (cmStep* x : {a, b, c, other}) place(x, 0, m1, 1);
    set_spaces({kNow, kNow + 100});
    virtual_spaces().setRange(0, 1);
    // Running steps and tasks of m1 and m2, and the user's tasks.
    auto counts = [&] {
        return std::vector<int>{m1->steps_running.getVirtual(1), m1->running_tasks.getVirtual(1),
                                m2->steps_running.getVirtual(1), m2->running_tasks.getVirtual(1),
                                a->userRec->cur_total_tasks.getVirtual(1)};
    };
    const std::vector<int> start = counts();
    {
        // The fourth step is left out of the cache on purpose, as the control that is read anew at
        // each move.
        tracker::EntriesCache cache({a, b, c});
        T::decreaseVirtualResourcesWithLockingBy(a, T::TERMINATE);
        T::decreaseVirtualResourcesWithLockingBy(std::vector<cmStep*>{b, c}, T::TERMINATE);
        EXPECT_EQ(m1->steps_running.getVirtual(1), 3);
        // The steps now name m2 as well: the kept ones still move on m1 alone.
        for (cmStep* x : {a, b, c, other}) place(x, 0, m2, 1);
        // If the give-back read the steps again, it would also take one step per mover from m2,
        // which was never charged for them, and leave it below its starting value. The kept
        // entries make it undo just what was taken on m1.
        T::increaseVirtualResourcesWithLockingBy(a, T::TERMINATE);
        T::increaseVirtualResourcesWithLockingBy(std::vector<cmStep*>{b, c}, T::TERMINATE);
        EXPECT_EQ(counts(), start);
        // The kept step moves on m1 alone, while the other one is read now and moves on both
        // machines. That makes 1 + 1 = 2 on m1 and 1 on m2.
        T::decreaseVirtualResourcesWithLockingBy(std::vector<cmStep*>{b, other}, T::TERMINATE);
        EXPECT_EQ(m1->steps_running.getVirtual(1), 2);
        EXPECT_EQ(m2->steps_running.getVirtual(1), 1) << "the step not admitted is read at each move";
        T::increaseVirtualResourcesWithLockingBy(std::vector<cmStep*>{b, other}, T::TERMINATE);
        EXPECT_EQ(counts(), start);
    }
    EXPECT_EQ(tracker::EntriesCache::current(), nullptr);
    // Since the cache is gone, the step's present machines are used, m1 and m2. Take and give-back
    // match here because the step's placement does not change between the two calls.
    T::decreaseVirtualResourcesWithLockingBy(a, T::TERMINATE);
    EXPECT_EQ(m2->steps_running.getVirtual(1), 1) << "without the cache the step is read again";
    T::increaseVirtualResourcesWithLockingBy(a, T::TERMINATE);
    EXPECT_EQ(counts(), start);
}

// What one cache read is found again by the next cache on the same kept
// entries while the step keeps its state; a step whose state changed, or
// whose real charge moved, is read again.
TEST_F(TrackerTest, KeptEntriesServeLaterCachesUntilTheStepChanges) {
    cmMachine* m2 = machine("m2");
    StepSpec spec;
    spec.state = STATE_RUNNING;
    spec.node_tasks = {1};
    cmStep* a = step("kept_a", spec);
    cmStep* b = step("kept_b", spec);
    for (cmStep* x : {a, b}) place(x, 0, m1, 1);
    set_spaces({kNow, kNow + 100});
    virtual_spaces().setRange(0, 1);
    auto on = [](cmMachine* m) { return m->steps_running.getVirtual(1); };
    const int m1_start = on(m1), m2_start = on(m2);
    const std::vector<cmStep*> both{a, b};
    // Declared outside the inner scopes so that it outlives the caches that fill and use it. Each
    // cache is given its address and leaves what it read behind for the next one.
    tracker::KeptEntries kept;
    {
        tracker::EntriesCache cache(both, &kept);
        T::decreaseVirtualResourcesWithLockingBy(both, T::TERMINATE);
        EXPECT_EQ(on(m1), m1_start + 2);
        T::increaseVirtualResourcesWithLockingBy(both, T::TERMINATE);
    }
    EXPECT_EQ(kept.size(), 2u);
    // The steps now name m2 as well; a later cache still moves them on m1.
    for (cmStep* x : {a, b}) place(x, 0, m2, 1);
    {
        tracker::EntriesCache cache(both, &kept);
        T::decreaseVirtualResourcesWithLockingBy(both, T::TERMINATE);
        EXPECT_EQ(on(m1), m1_start + 2);
        EXPECT_EQ(on(m2), m2_start) << "kept entries are not read again";
        T::increaseVirtualResourcesWithLockingBy(both, T::TERMINATE);
    }
    // A changed state, then a real charge, make the step read again.
    a->state = STATE_PREEMPTED;
    {
        tracker::EntriesCache cache(both, &kept);
        T::decreaseVirtualResourcesWithLockingBy(both, T::TERMINATE);
        EXPECT_EQ(on(m2), m2_start + 1) << "the step whose state changed is read again";
        T::increaseVirtualResourcesWithLockingBy(both, T::TERMINATE);
    }
    EXPECT_EQ(on(m1), m1_start);
    EXPECT_EQ(on(m2), m2_start);
    // The charge is made while no cache is alive, so the kept entries themselves are told of it.
    // They drop the charged step and keep the other, leaving one of two.
    T::decreaseRealResourcesBy(b, T::TERMINATE);
    EXPECT_EQ(kept.size(), 1u) << "a real charge forgets the step";
}

// Each row has its own schedd, machine and step, named after the method, so the real values start
// at zero. The schedd's count rises only for TERMINATE, while the machine's step count and the
// step's charged mark are set by all three methods.
TEST_F(TrackerTest, RealChargeOfAResumedStepLeavesItsScheddAlone) {
    struct {
        int method;
        int steps_scheduled;
        bool assigned_mark;
    } rows[] = {{T::ASSIGN_SUSPENDED_STEP, 0, false}, {T::TERMINATE, 1, false}, {T::ASSIGN_STEP, 0, true}};
    for (auto& r : rows) {
        StepSpec spec;
        spec.schedd = machine(("sd" + std::to_string(r.method)).c_str());
        cmMachine* m = machine(("rm" + std::to_string(r.method)).c_str());
        cmStep* st = step(("real" + std::to_string(r.method)).c_str(), spec);
        place(st, 0, m, 1);
        coretest::LogCapture log(D_SCHED);
        T::decreaseRealResourcesBy(st, r.method);
        SCOPED_TRACE(T::toString(r.method));
        EXPECT_EQ(spec.schedd->scheduled_jobs.getReal(), r.steps_scheduled);
        EXPECT_EQ(m->steps_running.getReal(), 1);
        EXPECT_EQ(m->steps_running.getVirtual(0), 1);
        EXPECT_EQ((m->flags & 0x80) != 0, r.assigned_mark);
        EXPECT_TRUE(st->stepMarks & cmStep::MARK_CHARGED);
        // The range printed for a real update runs from R, the real value, to the last working
        // space, which is V0 here.
        EXPECT_TRUE(log.contains("BF PR: VR -R..V0(" + st->id().str() + " by " + T::toString(r.method) + ")\n"));
    }
}

TEST_F(TrackerTest, AMachineWithoutItsStartdReportWaitsForItsCpuCharge) {
    cmMachine* late = machine("late");
    // Clears the flag that says the machine's resources are accounted for. With it cleared, the
    // step is also put on the machine's recovery list, while the ordinary counters are charged at
    // once and do not wait.
    late->flags &= ~cmMachine::resources_accounted;
    StepSpec spec;
    cmStep* st = step("late1", spec);
    place(st, 0, late, 1);
    coretest::LogCapture log(D_FULLDEBUG);
    T::decreaseRealResourcesBy(st, T::TERMINATE);
    EXPECT_TRUE(log.contains("Adding step " + st->id().str() + " to unaccounted_recovery_steps_list.\n"));
    ASSERT_EQ(late->unaccounted_recovery_steps_list.size(), 1u);
    EXPECT_EQ(late->unaccounted_recovery_steps_list[0].get(), st);
    EXPECT_EQ(late->steps_running.getReal(), 1) << "the counters are charged now";
}

// The table collects the locked machines by name over several calls. m1 is in it already when the
// second step comes, so it is not locked again, and the two steps leave two entries and not three.
// Unlocking through the table releases the locks but keeps the entries.
TEST_F(TrackerTest, LockingTwoStepsThatShareAMachineLocksItOnce) {
    cmMachine* m2 = machine("m2");
    StepSpec spec;
    cmStep* other = step("job2", spec);
    place(other, 0, m1, 1);
    place(other, 0, m2, 1);
    T::MachineTable table(19);
    T::lockMachinesOf(s, &table, false);
    T::lockMachinesOf(other, &table, false);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_NE(table.find(string("m1")), nullptr);
    EXPECT_NE(table.find(string("m2")), nullptr);
    EXPECT_TRUE(m1->lock().held_by_caller(Semaphore::Hold::Write));
    EXPECT_TRUE(m2->lock().held_by_caller(Semaphore::Hold::Write));
    T::unlockMachinesOf(table);
    EXPECT_STREQ(m1->lock().state(), "Unlocked");
    EXPECT_STREQ(m2->lock().state(), "Unlocked");
    EXPECT_EQ(table.size(), 2u) << "the table stays the caller's";
}

// With the last argument true, the machines can be locked only through a table, so a null table
// makes the call do nothing. With false and no table, the step's machines are locked directly and
// are released by the overload that takes the step.
TEST_F(TrackerTest, CoscheduleFlagWithoutTableLocksNothing) {
    T::lockMachinesOf(s, nullptr, true);
    EXPECT_STREQ(m1->lock().state(), "Unlocked");
    T::lockMachinesOf(s, nullptr, false);
    EXPECT_STREQ(m1->lock().state(), "Exclusive Lock");
    T::unlockMachinesOf(s);
    EXPECT_STREQ(m1->lock().state(), "Unlocked");
}

// A start locks its step's machines and gives them back: every round takes
// the machines the step names then, after the step gained a machine, after
// another step's round, and after its machines were numbered again.
TEST_F(TrackerTest, EachLockRoundTakesAndGivesBackTheMachinesNamedThen) {
    cmMachine* m2 = machine("m2");
    StepSpec spec;
    cmStep* other = step("job2", spec);
    place(other, 0, m2, 1);
    // The rounds depend on their order, since the changes made in before are not undone. The
    // shared step gains m2 in the third round and still names it in the fifth and sixth.
    struct Round {
        const char* what;
        std::function<void()> before;
        cmStep* step;
        std::vector<cmMachine*> held;
    } rounds[] = {
        {"the step alone", [] {}, s, {m1}},
        {"the same step again", [] {}, s, {m1}},
        {"after it gained a machine", [&] { place(s, 0, m2, 1); }, s, {m1, m2}},
        {"another step", [] {}, other, {m2}},
        {"the first step after the other", [] {}, s, {m1, m2}},
        {"after its machines were numbered again", [&] {
             // Numbered again as a machine is numbered: its lock's order key too.
             std::swap(m1->machine_index, m2->machine_index);
             m1->lock().set_order_key(m1->machine_index);
             m2->lock().set_order_key(m2->machine_index);
         }, s, {m1, m2}},
    };
    for (Round& r : rounds) {
        SCOPED_TRACE(r.what);
        r.before();
        T::lockMachinesOf(r.step, nullptr, false);
        // Both machines are checked in every round, including the one that should stay free, so a
        // list of machines left from an earlier round is caught as well as a missing lock.
        for (cmMachine* m : {m1, m2}) {
            const bool want = std::find(r.held.begin(), r.held.end(), m) != r.held.end();
            EXPECT_EQ(m->lock().held_by_caller(Semaphore::Hold::Write), want) << m->name().c_str();
        }
        T::unlockMachinesOf(r.step);
        EXPECT_STREQ(m1->lock().state(), "Unlocked");
        EXPECT_STREQ(m2->lock().state(), "Unlocked");
    }
}

// The test for shared machines uses a mark on the machines, and it must put the mark back to 0
// whether it finds a match or not. A mark left behind could make a later comparison of other steps
// report a machine they do not share.
TEST_F(TrackerTest, SharesMachinesLeavesNoMark) {
    cmMachine* m2 = machine("m2");
    StepSpec spec;
    cmStep* other = step("job2", spec);
    place(other, 0, m2, 1);
    EXPECT_FALSE(s->sharesMachinesWithStep(other));
    place(other, 0, m1, 1);
    EXPECT_TRUE(s->sharesMachinesWithStep(other));
    EXPECT_EQ(m1->preempt_mark, 0);
    EXPECT_EQ(m2->preempt_mark, 0);
    T::markMachinesOf(other);
    EXPECT_EQ(m1->preempt_mark, 1);
    EXPECT_EQ(m2->preempt_mark, 1);
    T::unmarkMachinesOf(other);
    EXPECT_EQ(m1->preempt_mark + m2->preempt_mark, 0);
}

TEST_F(TrackerTest, StartingStepNetOfItsSuspendedVictim) {
    cmMachine* vm = machine("vm");
    ZvResource* cpus = consumable(vm, "ConsumableCpus", 8, ZvResource::PREEMPTABLE);
    StepSpec vspec;
    vspec.state = STATE_RUNNING;
    cmStep* victim = step("victim", vspec);
    place(victim, 0, vm, 1);
    UiList<Task>::cursor_t c = nullptr;
    node(victim, 0)->tasks.list().next(c)->resourceReqs.insert_last(new ResourceReq("ConsumableCpus", 3));
    StepSpec sspec;
    cmStep* starting = step("starting", sspec);
    place(starting, 0, vm, 1);
    // The cursor has moved past the victim's task, so it is set to null again to start at the head
    // of the other node's list.
    c = nullptr;
    node(starting, 0)->tasks.list().next(c)->resourceReqs.insert_last(new ResourceReq("ConsumableCpus", 5));
    set_spaces({kNow, kNow + 10});
    virtual_spaces().setRange(0, 1);

    // Without a victim, the extra claim equals the step's full needs: 5 cpus and one running step
    // in V0 and V1. It is given back before the next part, so the net figures below start from
    // zero.
    StartingCMStepContainer alone(starting, T::TERMINATE);
    T::decreaseVirtualResourcesByExtra(&alone);
    EXPECT_EQ(cpus->used.getVirtual(0), 5);
    EXPECT_EQ(vm->steps_running.getVirtual(1), 1);
    EXPECT_EQ(vm->virtuallyPreemptedStepCount, 0) << "the net claim leaves the count alone";
    T::increaseVirtualResourcesByExtra(&alone);
    EXPECT_EQ(cpus->used.getVirtual(0), 0);

    // The victim was never charged to these counters, so what appears is the net claim alone: 5 -
    // 3 = 2 cpus and 1 - 1 = 0 steps. The victim must be added before the decrease, and the same
    // container is used for the increase so that both move equal amounts.
    StartingCMStepContainer net(starting, T::TERMINATE);
    net.add_victim(victim, PREEMPT_SUSPEND);
    coretest::LogCapture log(D_SCHED);
    T::decreaseVirtualResourcesWithLockingByExtra(&net, nullptr);
    EXPECT_TRUE(log.contains("BF PR: VR -eV0..1(" + starting->id().str() + " by TERMINATE)\n"));
    EXPECT_EQ(cpus->used.getVirtual(0), 2) << "5 needed less the victim's 3 preemptable";
    EXPECT_EQ(vm->steps_running.getVirtual(0), 0) << "one step more less the victim";
    T::increaseVirtualResourcesWithLockingByExtra(&net, nullptr);
    EXPECT_EQ(cpus->used.getVirtual(0), 0);
    EXPECT_STREQ(vm->lock().state(), "Unlocked");
}

// A reservation as the tracker reads it.
class TestReservation : public PlannedReservation {
public:
    // A null partition makes this a reservation of plain machines. The partition pointer is only
    // stored and handed back.
    explicit TestReservation(std::vector<cmMachine*> m, cmJxPartition* p = nullptr) : machines_(std::move(m)), p_(p) {}
    const string& reservation_id() const override { return id_; }
    int reservation_state() const override { return ACTIVE; }
    bool holds_machine_index(int) const override { return false; }
    int64_t start_time() const override { return kNow + 100; }
    int64_t duration() const override { return 500; }
    std::vector<cmMachine*> reserved_machines() const override { return machines_; }
    cmJxPartition* reserved_partition() const override { return p_; }

private:
    string id_{"r1.1"};
    std::vector<cmMachine*> machines_;
    cmJxPartition* p_;
};

TEST_F(TrackerTest, ReservationMachinesCountAsReservedOverTheRangeOrForReal) {
    set_spaces({kNow, kNow + 10, kNow + 20});
    auto* r = new TestReservation({m1});
    // The test holds a reference while it uses the reservation and ends by giving it back with
    // rel_ref, not with a delete.
    r->get_ref("test");
    virtual_spaces().setRange(1, 2);
    coretest::LogCapture log(D_SCHED);
    T::decreaseVirtualResourcesWithLockingBy(static_cast<PlannedReservation*>(r));
    EXPECT_TRUE(log.contains("BF PR: VR -V1..2(r1.1)\n"));
    // The values are listed as real, V0, V1, V2. A virtual update moves only the working range
    // 1..2, which gives 0, 0, 1, 1.
    EXPECT_EQ(values(m1->reservation_use), (std::vector<long long>{0, 0, 1, 1}));
    // A real update ignores where the working range starts and moves the real value and all spaces
    // up to the range's last one. Added to the 0, 0, 1, 1 from before, this gives 1, 1, 2, 2.
    T::decreaseRealResourcesWithLockingBy(r);
    EXPECT_TRUE(log.contains("BF PR: VR -R..V2(r1.1)\n"));
    EXPECT_EQ(values(m1->reservation_use), (std::vector<long long>{1, 1, 2, 2}));
    T::increaseRealResourcesWithLockingBy(r);
    EXPECT_TRUE(log.contains("BF PR: VR +R..V2(r1.1)\n"));
    EXPECT_EQ(values(m1->reservation_use), (std::vector<long long>{0, 0, 1, 1}));
    virtual_spaces().setRange(-1, -1);
    // The captured text has to be emptied first, since it still holds the lines of the earlier
    // updates and the check for their absence would fail.
    log.clear();
    T::decreaseRealResourcesWithLockingBy(r);
    EXPECT_FALSE(log.contains("BF PR: VR")) << "a working last below 0 does nothing";
    r->rel_ref("test");
}

// An allocation with no machines is a valid input. The update is logged with its range and
// reservation id, and the snapshots show that no counter changed.
TEST_F(TrackerTest, AReservationWithoutMachinesChangesNothingButLogs) {
    set_spaces({kNow, kNow + 10});
    auto* r = new TestReservation({});
    r->get_ref("test");
    ReservationAllocation a(r, 1, kNow + 10, false);
    virtual_spaces().setRange(1, 1);
    CounterSnapshot before = snapshot(machines_, steps_);
    coretest::LogCapture log(D_SCHED);
    T::decreaseVirtualResourcesWithLockingBy(&a);
    EXPECT_TRUE(log.contains("BF PR: VR -V1..1(r1.1)\n"));
    EXPECT_TRUE(before == snapshot(machines_, steps_));
    r->rel_ref("test");
}

// Records what the tracker asks of the torus machine.
class TestTorus : public TorusPlanning {
public:
    bool enabled() override { return true; }
    // The stub records the partition pointer and never reads through it, so a test may pass an
    // address that points to no object.
    void decreaseVirtualResourcesByReservedPartition(cmJxPartition* p) override { calls.push_back({"-V", p}); }
    void increaseVirtualResourcesByReservedPartition(cmJxPartition* p) override { calls.push_back({"+V", p}); }
    void initializeVirtualResourcesFromVirtualSpace(int space) override {
        calls.push_back({"init" + std::to_string(space), nullptr});
    }
    std::vector<std::pair<std::string, cmJxPartition*>> calls;
};

TEST_F(TrackerTest, AReservedPartitionChangesOnlyTheTorusComponents) {
    TestTorus torus;
    // The service is installed before the spaces are set up, because adding a space is itself one
    // of the calls to record. Two spaces give a single call, for V1.
    install_planning_service<TorusPlanning>(&torus);
    set_spaces({kNow, kNow + 10});
    ASSERT_EQ(torus.calls.size(), 1u);
    EXPECT_EQ(torus.calls[0].first, "init1") << "a new space asks the torus machine too";
    torus.calls.clear();
    cmJxPartition* p = reinterpret_cast<cmJxPartition*>(0x1234);
    auto* r = new TestReservation({m1}, p);
    r->get_ref("test");
    ReservationAllocation a(r, 1, kNow + 10, false);
    // The allocation holds both a machine and a partition. The partition decides: the two updates
    // go to the torus service, and the machine's reservation_use stays at 0 for the real value, V0
    // and V1.
    a.set_machines({m1});
    a.set_partition(p);
    virtual_spaces().setRange(1, 1);
    T::decreaseVirtualResourcesWithLockingBy(&a);
    T::increaseVirtualResourcesWithLockingBy(&a);
    EXPECT_EQ(torus.calls.size(), 2u);
    EXPECT_EQ(torus.calls[0].first, "-V");
    EXPECT_EQ(torus.calls[0].second, p);
    EXPECT_EQ(torus.calls[1].first, "+V");
    EXPECT_EQ(values(m1->reservation_use), (std::vector<long long>{0, 0, 0}));
    // Drops the made-up pointer from the allocation and removes the stub from the services. The
    // stub is a local object, so the registered pointer must not outlast this test.
    a.set_partition(nullptr);
    install_planning_service<TorusPlanning>(nullptr);
    r->rel_ref("test");
}

TEST_F(TrackerTest, ANewSpaceStartsFromTheOneBefore) {
    cmMachine* cloud = machine("cloud1", 4, true);
    ZvResource* cpus = consumable(m1, "ConsumableCpus", 8);
    ZvResource* cloud_cpus = consumable(cloud, "ConsumableCpus", 8);
    m1->steps_running.setReal(3, -1);
    cpus->used.setReal(5, -1);
    cloud->steps_running.setReal(2, -1);
    cloud_cpus->used.setReal(6, -1);
    s->userRec->cur_total_tasks.setReal(7, -1);
    // The argument names the space to be filled, and its values come from the one before it. V0
    // takes the real values, and after a space is appended V1 takes those of V0.
    T::initializeVirtualResourcesFromVirtualSpace(0);
    EXPECT_EQ(m1->steps_running.getVirtual(0), 3);
    EXPECT_EQ(cpus->used.getVirtual(0), 5);
    EXPECT_EQ(s->userRec->cur_total_tasks.getVirtual(0), 7);
    EXPECT_EQ(cloud->steps_running.getVirtual(0), 2);
    // The real value was set to 6, so the 0 in V0 shows that setReal did not reach the virtual
    // space. The 3, 5 and 7 seen above therefore come from the initialisation.
    EXPECT_EQ(cloud_cpus->used.getVirtual(0), 0) << "a cloud machine's consumables keep their own values";
    virtual_spaces().appendSpace();
    T::initializeVirtualResourcesFromVirtualSpace(1);
    EXPECT_EQ(m1->steps_running.getVirtual(1), 3);
    EXPECT_EQ(cpus->used.getVirtual(1), 5);
    EXPECT_EQ(s->userRec->cur_total_tasks.getVirtual(1), 7);
}

// An audit is told of a counter before the update and checks it afterwards, so add must come
// before the change it is to judge. The flag matches the direction: true around a decrease, false
// around an increase.
TEST(CounterAudit, AnUpdateThatDoesNotRestoreEndsTheProcess) {
#ifdef NDEBUG
    GTEST_SKIP() << "the audit is part of debug builds";
#else
    virtual_spaces().resetAt(kNow);
    ResourceAmount<int> c(AMOUNT_IN_USE);
    c.increaseRequirement(2);
    CounterAudit fine(CounterAudit::VIRTUAL, true, "test");
    fine.add(c, "machine", string("m1"), "steps_running");
    c.decreaseVirtualResourcesByRequirements();
    fine.check();
    // V0 holds 2 from the update before, and giving back 3 takes it to 2 - 3 = -1. The death test
    // runs the check in a child process, so the test goes on with the counter still at -1.
    CounterAudit below(CounterAudit::VIRTUAL, false, "test");
    c.resetRequirement();
    c.increaseRequirement(3);
    below.add(c, "machine", string("m1"), "steps_running");
    c.increaseVirtualResourcesByRequirements();
    EXPECT_DEATH(below.check(), "counter steps_running of machine m1 fell below zero");
    CounterAudit wrong(CounterAudit::VIRTUAL, true, "test");
    wrong.add(c, "user", string("alice"), "cur_total_tasks");
    c.decreaseVirtualResourcesByRequirements();
    // The update alone moves V0 from -1 by 3 to 2, which the requirement accounts for. This extra
    // 1 makes it 3, and although the value is not negative the check fails because it differs from
    // what the requirement explains.
    c.increaseVirtual(1);
    EXPECT_DEATH(wrong.check(), "counter cur_total_tasks of user alice broke its invariant");
#endif
}

}  // namespace
}  // namespace schedtest
