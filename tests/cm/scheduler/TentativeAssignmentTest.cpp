/*
 * Checks how Hard puts a step on the machines of a selection and takes it off again.
 * virtual_assign_step fills the step's run machines and its nodes' machine lists under the
 * machines' write locks, and virtual_unassign_step empties them. The tests run the two in pairs
 * and compare what is left, also for the shorter undo and redo at a start, for torus partitions
 * and for coscheduled steps. Others cover lock order, visits to a step's machine entries, the last
 * interfering virtual space and the reservation window. Each test drops its own reference to a
 * selection after unassigning the step.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "SchedulerTestSupport.h"

namespace schedtest {
namespace {

class AssignTest : public PlanningTest {
protected:
    void SetUp() override {
        PlanningTest::SetUp();
        m1 = machine("m1");
        m2 = machine("m2");
    }
    // Writes the machine list of node i as "name:count" in list order, so m2 selected for two
    // instances of the node reads "m2:2". A node without a list gives an empty result, just as an
    // empty list does.
    std::vector<std::string> node_machine_names(cmStep* s, int i) {
        std::vector<std::string> out;
        NodeMachineList<ZvMachine>* l = node_machines<ZvMachine>(node(s, i));
        if (!l) return out;
        // The walk starts from a null cursor, and next() gives null after the last entry.
        UiList<NodeMachineList<ZvMachine>::AttributedAssociation>::cursor_t c = nullptr;
        for (auto* a = l->list().next(c); a; a = l->list().next(c))
            out.push_back(a->object->name().str() + ":" + std::to_string(a->attribute->count));
        return out;
    }
    cmMachine* m1 = nullptr;
    cmMachine* m2 = nullptr;
};

// A torus machine's partition links, kept by name.
class TestTorus : public TorusPlanning {
public:
    std::map<cmStep*, cmJxPartition*> partitions;
    // A null partition means the step has lost its link, so the entry is erased; an empty map then
    // shows that unassigning reported back.
    void set_step_partition(cmStep* s, cmJxPartition* p) override {
        if (p) partitions[s] = p;
        else partitions.erase(s);
    }
    // The pointer is not followed here or in the other overrides, which lets a test pass a made-up
    // address as a partition.
    string partition_id(cmJxPartition*) override { return string("P1"); }
    std::vector<string> get_interfering_partitions(cmJxPartition*) override { return {string("P2"), string("P3")}; }
};

// The selection has three entries, m1 and m2 for node 0 and m2 again for node 1. The run machines
// follow those entries, not the instance counts: m2 counts twice in node 0 but stands there once,
// so runMachineCount is 3 and not 1 + 2 + 1 = 4.
TEST_F(AssignTest, AssignThenUnassignTwiceLeavesNothing) {
    StepSpec spec;
    spec.node_tasks = {2, 1};
    cmStep* s = step("a1", spec);
    s->jobType = Step::PARALLEL;
    Accumulator* acc = selection({{{m1, 1}, {m2, 2}}, {{m2, 1}}});
    CpuUsage* cu = new_cpu_usage(BitArray(4, 1), "test");
    Machine_Allocation* first = acc->runlist[0].first()->element;
    // addUsages takes a begin and end pointer, here around the single cu. The test's own reference
    // can go right after, since the allocation still has the usage when the assignment copies it.
    first->addUsages(&cu, &cu + 1, 0, 0);
    cu->rel_ref("test");
    coretest::LogCapture log(D_FULLDEBUG);
    hard().virtual_assign_step(s, acc);
    EXPECT_TRUE(log.contains("BF PR: virtual_assign_single_step(a1.0)\n"));
    EXPECT_TRUE(log.contains("virtual_assign_adapters: network usage size:1\n")) << log.text();
    ASSERT_EQ(s->runMachineCount, 3);
    EXPECT_EQ(s->run_mach[0], m1);
    EXPECT_EQ(s->run_mach[1], m2);
    EXPECT_EQ(s->run_mach[2], m2);
    EXPECT_EQ(s->firstRunMachine, m1);
    EXPECT_EQ(node_machine_names(s, 0), (std::vector<std::string>{"m1:1", "m2:2"}));
    EXPECT_EQ(node_machine_names(s, 1), (std::vector<std::string>{"m2:1"}));
    EXPECT_EQ(step_machine_tasks(s).size(), 3u);
    NodeMachineList<ZvMachine>* l = node_machines<ZvMachine>(node(s, 0));
    EXPECT_EQ(l->list().first()->element->attribute->cpuUsages.count(), 1) << "the CPU usages are copied";
    EXPECT_EQ(s->networkUsages.size(), 1u);
    EXPECT_STREQ(m1->lock().state(), "Unlocked");

    // The second round unassigns a step that has nothing assigned, which must leave the same empty
    // state.
    for (int round = 0; round < 2; ++round) {
        hard().virtual_unassign_step(s);
        EXPECT_EQ(s->runMachineCount, 0);
        EXPECT_TRUE(s->networkUsages.empty());
        EXPECT_TRUE(node_machine_names(s, 0).empty());
        EXPECT_TRUE(step_machine_tasks(s).empty());
        EXPECT_FALSE(s->jxPartition);
    }
    acc->rel_ref("selection");
}

// The assignment takes each selected machine's lock once, in machine-number
// order, and gives them back in the reverse order; lock traces show it and
// change nothing else.
TEST_F(AssignTest, ALockTracedAssignmentShowsEachMachinesLockOnce) {
    const std::string fn = "void Hard::virtual_assign_single_step(cmStep*, Accumulator*)";
    StepSpec spec;
    spec.node_tasks = {1, 1};
    for (bool traced : {false, true}) {
        SCOPED_TRACE(traced);
        cmStep* s = step(traced ? "lt" : "lu", spec);
        // m2 comes first and appears in both nodes, so locking in selection order, or once per
        // entry, would not give the expected lines. The node lists still keep the selection's
        // order, m2 before m1.
        Accumulator* acc = selection({{{m2, 1}, {m1, 1}}, {{m2, 1}}});
        std::optional<coretest::LogCapture> log;
        if (traced) log.emplace(D_LOCK);
        hard().virtual_assign_step(s, acc);
        EXPECT_EQ(node_machine_names(s, 0), (std::vector<std::string>{"m2:1", "m1:1"}));
        EXPECT_EQ(node_machine_names(s, 1), (std::vector<std::string>{"m2:1"}));
        EXPECT_STREQ(m1->lock().state(), "Unlocked");
        EXPECT_STREQ(m2->lock().state(), "Unlocked");
        if (log) {
            const std::string text = log->text();
            std::vector<size_t> at;
            for (const char* line : {"Requesting lock for machine m1.", "Acquired lock for machine m1.",
                                     "Requesting lock for machine m2.", "Acquired lock for machine m2.",
                                     "Released lock for machine m2.", "Released lock for machine m1."}) {
                EXPECT_EQ(log->count(fn + ": " + line + "\n"), 1u) << line << "\n" << text;
                // The lines are listed in the order they must appear: m1 then m2 requested and
                // acquired, m2 then m1 released. Sorted positions in the text therefore prove the
                // order.
                at.push_back(text.find(fn + ": " + line));
            }
            EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
        }
        log.reset();
        hard().virtual_unassign_step(s);
        acc->rel_ref("selection");
    }
}

// The assignment holds every selected machine's write lock while it
// changes the step, traced or not: with a machine's lock held by another
// thread it waits until that lock is given back.
TEST_F(AssignTest, TheAssignmentWaitsForItsMachinesLocksTracedOrNot) {
    StepSpec spec;
    spec.node_tasks = {1, 1};
    for (uint64_t traces : {(uint64_t)0, (uint64_t)D_LOCK}) {
        SCOPED_TRACE(traces);
        cmStep* s = step(traces ? "wt" : "wu", spec);
        Accumulator* acc = selection({{{m1, 1}}, {{m2, 1}}});
        std::optional<coretest::LogCapture> log;
        if (traces) log.emplace(traces);
        // Atomic because this thread reads it while the assigning thread may be writing it.
        std::atomic<bool> assigned{false};
        // The lock is taken before the thread starts, so the assignment cannot get m2 first. By
        // machine-number order it takes m1 and then waits at m2.
        m2->write_lock("test");
        std::thread t([&] {
            hard().virtual_assign_step(s, acc);
            assigned = true;
        });
        // Gives the other thread time to run into the held lock before the flag is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(assigned.load()) << "assigned while machine m2 was locked elsewhere";
        m2->unlock("test");
        // The step is read only after the join, when the other thread no longer changes it.
        t.join();
        EXPECT_TRUE(assigned.load());
        EXPECT_EQ(node_machine_names(s, 1), (std::vector<std::string>{"m2:1"}));
        EXPECT_STREQ(m1->lock().state(), "Unlocked");
        EXPECT_STREQ(m2->lock().state(), "Unlocked");
        log.reset();
        hard().virtual_unassign_step(s);
        acc->rel_ref("selection");
    }
}

// Unassigning forgets the step's usage records on its machines' consumables
// and the cluster's floating resources, and no one else's.
TEST_F(AssignTest, UnassignForgetsOnlyTheStepsUsageRecords) {
    StepSpec spec;
    cmStep* s = step("a5", spec);
    ZvResource* mem = consumable(m1, "ConsumableMemory", 4096);
    ZvResource* lic = new ZvResource(string("licence"), 10);
    planning::floating_resources().add(lic);
    // Each resource gets a record of 2 for another step and 1 for this one, so unassigning has to
    // take out the 1 and leave the 2. The records are made by hand, one on a machine the step will
    // run on and one on a resource of the whole cluster.
    for (ZvResource* r : {mem, lic}) {
        r->consume(2, string("other.1.0"));
        r->consume(1, s->id());
    }
    Accumulator* acc = selection({{{m1, 1}}});
    hard().virtual_assign_step(s, acc);
    hard().virtual_unassign_step(s);
    for (ZvResource* r : {mem, lic}) {
        EXPECT_EQ(r->usage_of(s->id()), 0) << r->name().str();
        EXPECT_EQ(r->usage_of(string("other.1.0")), 2) << r->name().str();
    }
    acc->rel_ref("selection");
}

// The second selection names another machine, so anything left from the first would show as m1 in
// the list or as a run machine count of 2.
TEST_F(AssignTest, AssigningAgainReplacesTheFormerAssignment) {
    StepSpec spec;
    cmStep* s = step("a2", spec);
    Accumulator* one = selection({{{m1, 1}}});
    Accumulator* other = selection({{{m2, 1}}});
    hard().virtual_assign_step(s, one);
    hard().virtual_unassign_step(s);
    hard().virtual_assign_step(s, other);
    EXPECT_EQ(node_machine_names(s, 0), (std::vector<std::string>{"m2:1"}));
    EXPECT_EQ(s->runMachineCount, 1);
    hard().virtual_unassign_step(s);
    one->rel_ref("selection");
    other->rel_ref("selection");
}

// A torus step whose selection has no partition is logged as an error but keeps its machines. With
// a partition, the step is linked to it and takes over the interfering partitions the service
// names, here P2 and P3; unassigning removes the link.
TEST_F(AssignTest, ATorusStepTakesThePartitionOfTheSelection) {
    TestTorus torus;
    install_planning_service<TorusPlanning>(&torus);
    StepSpec spec;
    cmStep* s = step("jx", spec);
    s->jobType = Step::NIMBREL;
    Accumulator* without = selection({{{m1, 1}}});
    coretest::LogCapture log;
    hard().virtual_assign_step(s, without);
    EXPECT_TRUE(log.contains("JX: ERROR in void Hard::virtual_assign_single_step(cmStep*, Accumulator*): Accumulator "
                             "object for Nimbrel step jx.0 does not contain a pointer to partition. Data integrity "
                             "error.\n"));
    EXPECT_EQ(s->runMachineCount, 1) << "the machines stay assigned";
    hard().virtual_unassign_step(s);
    Accumulator* with = selection({{{m1, 1}}});
    // A stand-alone address that is compared but not followed, as TestTorus does not look behind
    // it.
    cmJxPartition* p = reinterpret_cast<cmJxPartition*>(0x42);
    with->setPartition(p);
    hard().virtual_assign_step(s, with);
    EXPECT_TRUE(log.contains("ZV: JX: Step jx.0: assigned partition P1\n"));
    EXPECT_EQ(torus.partitions[s], p);
    EXPECT_EQ(s->virtualAssigned, 1);
    EXPECT_EQ(s->interferingPartitions.size(), 2);
    hard().virtual_unassign_step(s);
    EXPECT_TRUE(torus.partitions.empty());
    EXPECT_EQ(s->virtualAssigned, 0);
    // The made-up pointer is taken out before the selection's reference is dropped, so that giving
    // up the selection cannot touch it.
    with->setPartition(nullptr);
    without->rel_ref("selection");
    with->rel_ref("selection");
    // The service is a local of this test, so it must be uninstalled before it goes out of scope.
    install_planning_service<TorusPlanning>(nullptr);
}

// Only the first step is passed to assign and unassign. The second, made in the same job, takes
// its machines from the selection linked through coschedule_next: the first gets m1 and the second
// m2, and unassigning the first empties both.
TEST_F(AssignTest, ACoscheduledJobTakesEachStepsOwnSelection) {
    StepSpec spec;
    cmStep* first = step("co", spec);
    cmStep* second = step("co", spec, jobs_.back());
    for (cmStep* s : {first, second}) s->stepVars()->flags |= StepVars::COSCHEDULE;
    Accumulator* acc = selection({{{m1, 1}}});
    Accumulator* next = new Accumulator(1);
    Machine_Allocation* ma = new Machine_Allocation;
    ma->get_ref("selection");
    ma->machine = m2;
    next->runlist[0].insert_last(ma);
    acc->coschedule_next = next;
    // The caller holds the first step's lock across both calls. The assignment hands it back as a
    // read hold and the unassignment as a write hold, so one v() at the end still matches this one
    // call.
    first->stepLock().pr_promote("test");
    hard().virtual_assign_step(first, acc);
    EXPECT_TRUE(first->stepLock().held_by_caller(Semaphore::Hold::Read)) << "the caller's hold is given back";
    EXPECT_EQ(node_machine_names(first, 0), (std::vector<std::string>{"m1:1"}));
    EXPECT_EQ(node_machine_names(second, 0), (std::vector<std::string>{"m2:1"}));
    hard().virtual_unassign_step(first);
    EXPECT_TRUE(first->stepLock().held_by_caller(Semaphore::Hold::Write)) << "it comes back promoted";
    first->stepLock().v("test");
    EXPECT_TRUE(node_machine_names(second, 0).empty());
    acc->rel_ref("selection");
}

// The start undoes the planned assignment and makes it again from the same
// selection; where the node machine lists hold just the selection they are
// kept between the two, and the step ends as the full undo and redo leave
// it. Anything else in the lists takes the full way.
TEST_F(AssignTest, TheStartsRedoFromTheSameSelectionEndsAsAFullUndoAndRedo) {
    // Everything an assignment leaves on a step, its id aside.
    auto picture = [this](cmStep* s) {
        std::string out = "runs";
        for (int i = 0; i < s->runMachineCount; ++i) out += " " + s->run_mach[i]->name().str();
        out += " first " + (s->firstRunMachine ? s->firstRunMachine->name().str() : std::string("-"));
        for (int i = 0; i < s->nodes.count(); ++i) {
            out += " | node";
            NodeMachineList<ZvMachine>* l = node_machines<ZvMachine>(node(s, i));
            if (!l) continue;
            UiList<NodeMachineList<ZvMachine>::AttributedAssociation>::cursor_t c = nullptr;
            for (auto* a = l->list().next(c); a; a = l->list().next(c)) {
                out += " " + a->object->name().str() + ":" + std::to_string(a->attribute->count) + ":" +
                       std::to_string(a->attribute->display_ref());
                UiList<CpuUsage>::cursor_t cc = nullptr;
                for (CpuUsage* u = a->attribute->cpuUsages.list().next(cc); u; u = a->attribute->cpuUsages.list().next(cc))
                    out += "/" + string(*u).str();
            }
            // The list's own position is part of the state as well: a list not standing at its
            // last entry is marked, so a kept list must end where a rebuilt one does.
            if (l->list().get_cur() != l->list().last()) out += " (cursor)";
        }
        out += " | nets " + std::to_string(s->networkUsages.size()) + " names " + std::to_string(s->machines.size()) +
               " statuses " + std::to_string(s->machineStatus.list().count());
        return out;
    };
    cmMachine* m3 = machine("m3");
    // What is changed between the first assignment and the undo. The lists may be kept when
    // nothing changed or when only the selection gained CPUs; a different machine or count, a
    // usage someone else holds, an additional entry or debug tracing takes the full way.
    enum Meddle { NONE, CPUS_COMPLETED, OTHER_MACHINE, OTHER_COUNT, HELD_USAGE, EXTRA_ENTRY, TRACED };
    struct {
        Meddle meddle;
        bool kept;
    } rows[] = {
        {NONE, true},          {CPUS_COMPLETED, true}, {OTHER_MACHINE, false}, {OTHER_COUNT, false},
        {HELD_USAGE, false},   {EXTRA_ENTRY, false},   {TRACED, false},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.meddle);
        StepSpec spec;
        // The step has three nodes but the selection covers two, so node 2 stays empty until
        // EXTRA_ENTRY puts m3 there.
        spec.node_tasks = {2, 1, 1};
        cmStep* full = step("full", spec);
        cmStep* start = step("start", spec);
        Accumulator* acc = selection({{{m1, 1}, {m2, 2}}, {{m2, 1}}});
        std::vector<Ref<NodeMachineUsage>> held;
        // Both steps are assigned and changed alike, so they start equal and any later difference
        // comes from the way the assignment was redone.
        for (cmStep* s : {full, start}) {
            hard().virtual_assign_step(s, acc);
            switch (row.meddle) {
            // The pointer is replaced directly, without touching a reference count; the counts are
            // put right after the loop, twice over because two steps were changed.
            case OTHER_MACHINE: node_machines<ZvMachine>(node(s, 1))->list().first()->element->object = m1; break;
            case OTHER_COUNT: node_machines<ZvMachine>(node(s, 0))->list().last()->element->attribute->count = 3; break;
            // A second reference to the usage makes its count differ from what the list alone
            // would give, and held keeps it until the end of the row.
            case HELD_USAGE: held.emplace_back(node_machines<ZvMachine>(node(s, 1))->list().first()->element->attribute, "test"); break;
            case EXTRA_ENTRY: place(s, 2, m3, 1); break;
            default: break;
            }
        }
        // The machine swapped in is referenced as the list's own would be.
        if (row.meddle == OTHER_MACHINE) {
            m1->get_ref("test");
            m1->get_ref("test");
            m2->rel_ref("test");
            m2->rel_ref("test");
        }
        const std::string before = picture(start);
        ASSERT_EQ(picture(full), before);
        if (row.meddle == CPUS_COMPLETED) {
            // Completing the usage data gives the selection CPUs.
            CpuUsage* cu = new_cpu_usage(BitArray(4, 1), "test");
            // The selection is shared, so both steps' redo meets the new CPUs. The start's lists
            // were filled before they existed, so keeping the lists must still bring the CPUs in.
            acc->runlist[0].first()->element->addUsages(&cu, &cu + 1, 0, 0);
            cu->rel_ref("test");
        }
        std::optional<coretest::LogCapture> traced;
        if (row.meddle == TRACED) traced.emplace(D_FULLDEBUG);
        // One step goes through the plain unassign and assign, and its end state is the measure
        // for the other.
        hard().virtual_unassign_step(full);
        hard().virtual_assign_step(full, acc);
        const bool kept = hard().undo_assignment_for_start(start, acc);
        EXPECT_EQ(kept, row.kept);
        // The answer of the undo has to be passed on, as it tells the redo whether the node lists
        // are still filled.
        hard().redo_assignment_for_start(start, acc, kept);
        EXPECT_EQ(picture(start), picture(full));
        // Compared with the state before only where nothing was changed, since a redo wipes out a
        // change made to the lists and picks up added CPUs.
        if (row.meddle == NONE) { EXPECT_EQ(picture(start), before); }
        if (row.meddle == CPUS_COMPLETED) {
            // m1 with count 1, one reference and CPUs 0-3, the four set bits of BitArray(4, 1).
            EXPECT_NE(picture(start).find("m1:1:1/0-3"), std::string::npos) << picture(start);
        }
        if (traced) {
            // The lines carry the id start.0, so they can only come from this step and not from
            // the full redo beside it.
            EXPECT_TRUE(traced->contains("BF PR: virtual_unassign_step(start.0)\n"));
            EXPECT_TRUE(traced->contains("BF PR: virtual_assign_single_step(start.0)\n"));
        }
        // The additional references go before the steps are unassigned for good.
        held.clear();
        for (cmStep* s : {full, start}) hard().virtual_unassign_step(s);
        acc->rel_ref("selection");
    }
}

// Several machines are locked each once, in machine-number order, however
// they come (in order already, repeated, out of order, with a null).
TEST_F(AssignTest, MachinesAreLockedEachOnceByNumber) {
    cmMachine* m3 = machine("m3");
    // The expected order below rests on machine numbers rising in the order the machines were
    // made.
    ASSERT_LT(m1->machine_index, m2->machine_index);
    ASSERT_LT(m2->machine_index, m3->machine_index);
    const std::vector<cmMachine*> ordered{m1, m2, m3};
    const std::vector<std::vector<cmMachine*>> rows = {
        {m1, m2, m3}, {m1, m1, m2, m3}, {m1, m2, m3, m3}, {m3, m1, m2}, {m2, nullptr, m3, m1, m2}, {m1, m3, m2, m1},
    };
    for (const auto& row : rows) EXPECT_EQ(in_machine_number_order(row), ordered);
    EXPECT_TRUE(in_machine_number_order({}).empty());
    {
        // m2 is named twice; each lock must be taken once, and all are given back when held leaves
        // this block.
        MachinesLock held({m2, m3, m2, m1}, "test");
        for (cmMachine* m : ordered) EXPECT_STREQ(m->lock().state(), "Exclusive Lock") << m->name().str();
    }
    for (cmMachine* m : ordered) EXPECT_STREQ(m->lock().state(), "Unlocked") << m->name().str();
}

// The entries of a step's machines one by one, as the list gives them, and
// the walk ends where the visitor says.
TEST_F(AssignTest, TheStepsMachineEntriesAreVisitedInListOrder) {
    StepSpec spec;
    spec.node_tasks = {2, 1};
    cmStep* s = step("v1", spec);
    Accumulator* acc = selection({{{m1, 1}, {m2, 2}}, {{m2, 3}}});
    hard().virtual_assign_step(s, acc);
    std::vector<std::string> seen;
    auto names = [&seen](const StepMachineTasks& e) {
        seen.push_back(e.machine->name().str() + ":" + std::to_string(e.tasks));
        return true;
    };
    EXPECT_TRUE(each_step_machine_task(s, names));
    EXPECT_EQ(seen, (std::vector<std::string>{"m1:2", "m2:4", "m2:3"}));
    std::vector<std::string> listed;
    for (const StepMachineTasks& e : step_machine_tasks(s)) listed.push_back(e.machine->name().str() + ":" + std::to_string(e.tasks));
    EXPECT_EQ(listed, seen);
    int visits = 0;
    // The visitor says go on at the first entry (1 < 2) and stop at the second (2 < 2 fails), so
    // the third is not visited and the walk returns false.
    EXPECT_FALSE(each_step_machine_task(s, [&visits](const StepMachineTasks&) { return ++visits < 2; }));
    EXPECT_EQ(visits, 2);
    hard().virtual_unassign_step(s);
    acc->rel_ref("selection");
}

// The step ends at kNow + 100. A space that begins exactly then no longer interferes, so with
// spaces at 0, 50, 100 and 200 the last one is V1; with just 0 and 50 it is the final space, also
// V1.
TEST_F(AssignTest, TheLastInterferingSpaceEndsBeforeTheStepsEnd) {
    StepSpec spec;
    spec.wall_clock = 95;  // remaining: 95 + 5
    cmStep* s = step("li", spec);
    struct {
        std::vector<int64_t> spaces;
        int last;
    } rows[] = {
        {{kNow, kNow + 50, kNow + 100, kNow + 200}, 1},  // ends exactly at V2's time
        {{kNow, kNow + 50}, 1},                          // reaches past every space
        {{kNow, kNow + 100}, 0},
    };
    for (auto& r : rows) {
        set_spaces(r.spaces);
        coretest::LogCapture log(D_FULLDEBUG);
        EXPECT_EQ(hard().computeLastInterferingVirtualSpace(s), r.last);
        EXPECT_TRUE(log.contains("BF PR: last interfering virtual space for li.0 end=" + std::to_string(kNow + 100) +
                                 " is V0.." + std::to_string(r.last) + "\n"));
    }
}

// The reservations the step may meet, as the timeline is asked for them.
class TestReservations : public ReservationPlanning {
public:
    // One request to the timeline. A missing id is stored as an empty string, and the last
    // argument of the call is not kept.
    struct Ask {
        int64_t start, end;
        std::string id;
        int occurrence;
    };
    std::vector<Ask> asked;
    PlannedReservation* bound = nullptr;
    // Each call gives out a new counted reference, which the caller has to release; the test
    // checks the count at the end.
    Ref<PlannedReservation> current_reservation(cmStep*) override { return Ref<PlannedReservation>(bound, "test"); }
    void insert_reservation_virtual_space(int64_t start, int64_t end, const string* id, int occ, int) override {
        asked.push_back({start, end, id ? id->str() : std::string(), occ});
    }
};

// An active reservation that holds no machines, so only its id and its times can matter to the
// window.
class BoundReservation : public PlannedReservation {
public:
    BoundReservation(int64_t start, int64_t duration) : start_(start), duration_(duration) {}
    const string& reservation_id() const override { return id_; }
    int reservation_state() const override { return ACTIVE; }
    bool holds_machine_index(int) const override { return false; }
    int64_t start_time() const override { return start_; }
    int64_t duration() const override { return duration_; }
    std::vector<cmMachine*> reserved_machines() const override { return {}; }

private:
    string id_{"host.7.r"};
    int64_t start_, duration_;
};

// Without a reservation the window runs from kNow for the wall clock of 600 plus 5. A soft binding
// asks for 600 and leaves out the step's own reservation; a binding of 0 asks for an empty window
// with occurrence -1.
TEST_F(AssignTest, TheInterferenceWindowPutsTheReservationsOnTheTimeline) {
    TestReservations res;
    install_planning_service<ReservationPlanning>(&res);
    StepSpec spec;
    cmStep* s = step("iw", spec);
    hard().calculateInterfereTime(s, 1);
    EXPECT_TRUE(res.asked.empty()) << "mode 1 does nothing";
    hard().calculateInterfereTime(s, 0);
    ASSERT_EQ(res.asked.size(), 1u);
    EXPECT_EQ(res.asked[0].start, kNow);
    EXPECT_EQ(res.asked[0].end, kNow + 605);
    EXPECT_EQ(res.asked[0].id, "");

    auto* r = new BoundReservation(kNow, 10000);
    r->get_ref("test");
    res.bound = r;
    // The id is the reservation's own followed by the occurrence, so host.7.r.3 is split into
    // host.7.r and 3.
    s->reservationId = "host.7.r.3";
    struct {
        int binding;
        size_t asks;
        int64_t start, end;
        std::string id;
        int occurrence;
    } rows[] = {
        {8, 1, kNow, kNow + 600, "host.7.r", 3},  // soft: everything but its own over the wall clock
        {4, 0, 0, 0, "", 0},                       // firm, ending after T + the longest wall clock
        {0, 1, kNow, kNow, "", -1},
    };
    // The reservation ends at kNow + 10000, well past kNow + 700, so the firm row needs no request
    // at all.
    planning::state().longest_wall_clock_remaining = 700;
    for (auto& row : rows) {
        res.asked.clear();
        s->reservationBinding = row.binding;
        coretest::LogCapture log(D_RESERVATION);
        hard().calculateInterfereTime(s, 0);
        ASSERT_EQ(res.asked.size(), row.asks) << row.binding;
        if (row.asks) {
            EXPECT_EQ(res.asked[0].start, row.start);
            EXPECT_EQ(res.asked[0].end, row.end);
            EXPECT_EQ(res.asked[0].id, row.id);
            EXPECT_EQ(res.asked[0].occurrence, row.occurrence);
        }
        if (row.binding == 8) {
            EXPECT_TRUE(log.contains("step iw.0 soft bind to host.7.r\n")) << log.text();
        }
    }
    // The count was 1 after get_ref above, and res.bound is a plain pointer that adds none.
    EXPECT_EQ(r->display_ref(), 1) << "every reference the lookups gave is released";
    install_planning_service<ReservationPlanning>(nullptr);
    r->rel_ref("test");
}

}  // namespace
}  // namespace schedtest
