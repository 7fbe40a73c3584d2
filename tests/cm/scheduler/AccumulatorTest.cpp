/*
 * Checks who owns what around an Accumulator: which allocations, slot cells and CPU usages go when
 * a reference is given back, and which stay because someone else holds one. Counts start at zero,
 * so the tests take the first reference by hand and read the rest with display_ref(). Watched
 * turns a destruction into a flag that can be read once the object is gone. Later tests cover the
 * spares, which are kept per thread and outlive a single test, so those tests empty them first.
 * The last ones fix the order and the cutting of the linked cell lists.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/NodeSelectionShared.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/core/DebugClasses.h"

namespace {

// An allocation that reports its end.
class Watched : public Machine_Allocation {
public:
    // The flag belongs to the test and must outlive the object, because the destructor writes
    // through this pointer.
    explicit Watched(bool* gone) : gone_(gone) {}
    ~Watched() override { *gone_ = true; }

private:
    bool* gone_;
};

// The caller gets one reference and must give it back with rel_ref(nullptr); addUsages takes its
// own on top. The array is just long enough for the CPU: usage(2) has 3 bits with bit 2 set.
CpuUsage* usage(int cpu) {
    CpuUsage* u = new CpuUsage;
    u->cpus = BitArray(cpu + 1);
    u->cpus.set(cpu);
    u->get_ref(nullptr);
    return u;
}

// Each usage made here has a single CPU, so its first set bit is enough to tell the usages apart
// and show their order.
std::vector<int> first_cpus(const Machine_Allocation& a) {
    std::vector<int> v;
    for (CpuUsage* u : a.usages()) v.push_back(u->cpus.first());
    return v;
}

TEST(Accumulator, TheLastReleaseDestroysTheChainAndItsAllocations) {
    bool kept_gone = false, dropped_gone = false, chained_gone = false;
    Accumulator* head = new Accumulator(2);
    auto* kept = new Watched(&kept_gone);
    auto* dropped = new Watched(&dropped_gone);
    auto* chained = new Watched(&chained_gone);
    // The reference named "list" is taken by hand for the list that will hold the allocation. Only
    // kept gets a second one, so it stands at 2 while the others stand at 1.
    kept->get_ref("list");
    kept->get_ref("elsewhere");
    dropped->get_ref("list");
    chained->get_ref("list");
    head->runlist[0].insert_last(kept);
    head->non_pref_list[1].insert_last(dropped);
    head->checkHistory[0] = new BitVector(16);
    head->unusable = new BitVector(16);
    // The allocation in the chained Accumulator can only be reached through the head, so its flag
    // shows whether the release went down the chain.
    head->coschedule_next = new Accumulator(1);
    head->coschedule_next->runlist[0].insert_last(chained);

    // Capturing starts after the lists are filled, so the reference messages of the set-up above
    // are not in the text searched below.
    coretest::LogCapture log(D_REFCOUNT);
    EXPECT_EQ(head->get_ref(nullptr), 1);
    char addr[32];
    // The address is turned into text while head still exists; after the release only this text
    // may be used, not the pointer.
    std::snprintf(addr, sizeof addr, "%p", static_cast<void*>(head));
    EXPECT_TRUE(log.contains(std::string("+REF(Accumulator): ") + addr + ": count incremented to 1, label NULL.\n"))
        << log.text();
    // A result of 0 means the object has destroyed itself, so head dangles from here on.
    EXPECT_EQ(head->rel_ref("test"), 0);
    EXPECT_TRUE(log.contains(std::string("-REF(Accumulator): ") + addr + ": count decremented to 0, label test.\n"));
    EXPECT_TRUE(log.contains("label Accumulator::~Accumulator()."));
    EXPECT_TRUE(dropped_gone);
    EXPECT_TRUE(chained_gone) << "the coschedule chain goes with its head";
    EXPECT_FALSE(kept_gone) << "an allocation held elsewhere survives";
    // Two references less the list's one leaves 1, and the next release is the one that destroys
    // it.
    EXPECT_EQ(kept->display_ref(), 1);
    kept->rel_ref("elsewhere");
    EXPECT_TRUE(kept_gone);
}

// The task-geometry cells hold a reference on their allocation: the cells
// cut off and those still filed when the Accumulator ends give theirs back,
// and an allocation held elsewhere survives both.
TEST(Accumulator, SlotCellsGiveBackTheirAllocations) {
    // Flags 0 to 2 belong to allocations held by a cell alone, flag 3 to the one that is also held
    // outside.
    bool gone[4] = {};
    Accumulator* acc = new Accumulator(1);
    acc->get_ref("test");
    // The handle's reference is the first; the copy put in the last cell makes it 2.
    Ref<Machine_Allocation> outside(new Watched(&gone[3]), "elsewhere");
    for (int i = 0; i < 3; ++i) {
        Slot* cell = new Slot;
        cell->key = i;
        cell->allocation = Ref<Machine_Allocation>(new Watched(&gone[i]), "cell");
        cell->order_insert(acc->slot_list[0]);
    }
    Slot* last = new Slot;
    last->key = 9;
    last->allocation = outside;
    last->order_insert(acc->slot_list[0]);
    EXPECT_EQ(outside->display_ref(), 2);

    // A bound of 1 keeps two cells, one more than the bound. The keys are 0, 1, 2 and 9, so the
    // cells with 2 and 9 are cut and the call returns 2.
    EXPECT_EQ(Slot::within_bound(acc->slot_list[0], 1), 2);
    EXPECT_FALSE(gone[0]);
    EXPECT_FALSE(gone[1]);
    EXPECT_TRUE(gone[2]) << "a cut cell gives its allocation back";
    EXPECT_EQ(outside->display_ref(), 1) << "the cut cell's reference on a shared allocation is given back";

    acc->rel_ref("test");
    EXPECT_TRUE(gone[0]) << "the cells still filed give theirs back with the Accumulator";
    EXPECT_TRUE(gone[1]);
    EXPECT_FALSE(gone[3]);
    // The handle has the last reference by now, so letting it go must destroy the allocation.
    outside.reset();
    EXPECT_TRUE(gone[3]);
}

// The traversal goes index by index and, within each, through the preferred list before the other
// one. The task numbers serve as labels: 1 and 2 are in runlist, 10 and 11 in non_pref_list, which
// gives 1, 10, 2, 11 and not 1, 2, 10, 11.
TEST(Accumulator, TaskCountAndTraversal) {
    Accumulator a(2);
    a.setTaskCount(3);
    a.incrementTaskCount(4);
    EXPECT_EQ(a.taskCount(), 7);
    for (int i = 0; i < 2; ++i) {
        auto* r = new Machine_Allocation;
        r->get_ref("list");
        r->num_tasks = 1 + i;
        a.runlist[(size_t)i].insert_last(r);
        auto* n = new Machine_Allocation;
        n->get_ref("list");
        n->num_tasks = 10 + i;
        a.non_pref_list[(size_t)i].insert_last(n);
    }
    std::vector<int> seen;
    EXPECT_EQ(a.traverseMachineAllocations([&seen](Machine_Allocation* m) { seen.push_back(m->num_tasks); }), 0);
    EXPECT_EQ(seen, (std::vector<int>{1, 10, 2, 11}));
}

// A later range goes in front of the earlier one but keeps its own order: {2}, then {0, 1}, reads
// 0, 1, 2. The instance count and preference level read 5 and -2 after the second call.
TEST(MachineAllocation, UsagesInFrontAndScrubbedFromTheBack) {
    Machine_Allocation a;
    CpuUsage* c = usage(2);
    a.addUsages(&c, &c + 1, 0, 0);
    CpuUsage* ab[] = {usage(0), usage(1)};
    a.addUsages(ab, ab + 2, 5, -2);
    EXPECT_EQ(first_cpus(a), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(a.pcell_instances, 5);
    EXPECT_EQ(a.pref_level, -2);
    EXPECT_EQ(c->display_ref(), 2);
    // With one task, three usages are cut to one. The cut starts at the back, so CPU 0 from the
    // last range added stays and CPU 2 loses the allocation's reference.
    a.num_tasks = 1;
    a.scrubUsages();
    EXPECT_EQ(first_cpus(a), (std::vector<int>{0}));
    EXPECT_EQ(c->display_ref(), 1) << "the scrubbed usage was released";
    // These are the references usage() handed out; the allocation still has its own on CPU 0 until
    // the end of the scope.
    for (CpuUsage* u : {c, ab[0], ab[1]}) u->rel_ref(nullptr);
}

// Assignment takes over the task count and the usages but neither max_tasks nor the adapter table.
// The target had an adapter allocation before and the source none, so a count of 1 afterwards
// shows that the target's was left alone.
TEST(MachineAllocation, AssignmentLeavesTheAdapterAllocations) {
    ZvAdapter sn("sn0");
    Machine_Allocation source, target;
    source.num_tasks = 4;
    source.pcell_instances = 2;
    source.pref_level = -1;
    source.max_tasks = 9;
    CpuUsage* u = usage(3);
    source.addUsages(&u, &u + 1, 2, -1);
    ZvAdapter_Allocation* mine = target.getAdapterAllocation(&sn);
    EXPECT_EQ(target.getAdapterAllocation(&sn), mine) << "one allocation per adapter";
    target = source;
    EXPECT_EQ(target.num_tasks, 4);
    EXPECT_EQ(target.max_tasks, 0);
    EXPECT_EQ(target.adapter_allocation_count(), 1u);
    EXPECT_EQ(first_cpus(target), (std::vector<int>{3}));
    // One reference each for the test, the source and the target: assignment shares the usage and
    // does not copy it.
    EXPECT_EQ(u->display_ref(), 3);

    Machine_Allocation other;
    // The swap exchanges whole tables, so the allocation must be told its new table; a stale
    // pointer would name the table of the wrong machine allocation.
    target.swapAdpAllocations(other);
    EXPECT_EQ(target.adapter_allocation_count(), 0u);
    ASSERT_EQ(other.adapter_allocation_count(), 1u);
    EXPECT_EQ(mine->table(), &other.adapter_allocations()) << "each allocation names the table that holds it";
    target.swapAdpAllocations(other);
    EXPECT_EQ(mine->table(), &target.adapter_allocations());
    u->rel_ref(nullptr);
}

// An allocation that moved to another table, or was deleted, is not given
// again for its adapter.
TEST(MachineAllocation, AnAdapterAllocationThatMovedIsNotGivenAgain) {
    ZvAdapter sn("sn0");
    Machine_Allocation a, b;
    ZvAdapter_Allocation* in_a = a.getAdapterAllocation(&sn);
    ZvAdapter_Allocation* in_b = b.getAdapterAllocation(&sn);
    // After the swap the lookup must go by the table and not by what the adapter gave before: a
    // now holds the one made for b, and the other way round.
    a.swapAdpAllocations(b);
    EXPECT_EQ(a.getAdapterAllocation(&sn), in_b);
    EXPECT_EQ(b.getAdapterAllocation(&sn), in_a);
    EXPECT_EQ(a.adapter_allocation_count(), 1u);
    a.clearAdpAllocations();
    // Its address is not compared with the old one, because the heap may hand out the same address
    // again; the count and the table are what show that it was filed.
    ZvAdapter_Allocation* fresh = a.getAdapterAllocation(&sn);
    EXPECT_EQ(a.adapter_allocation_count(), 1u) << "made and filed again after the clear";
    EXPECT_EQ(fresh->table(), &a.adapter_allocations());
    a.reset();
    a.getAdapterAllocation(&sn);
    EXPECT_EQ(a.adapter_allocation_count(), 1u) << "made and filed again after the reset";
}

TEST(MachineAllocation, ResetLeavesNothingOfTheLastMachine) {
    ZvAdapter sn("sn0");
    Machine_Allocation a;
    a.machine = reinterpret_cast<cmMachine*>(&sn);  // any non-null machine
    a.max_tasks = 9;
    a.num_tasks = 4;
    CpuUsage* u = usage(3);
    a.addUsages(&u, &u + 1, 2, -3);
    a.getAdapterAllocation(&sn);
    a.reset();
    // The expected values come from a newly built allocation, so the test follows the defaults if
    // they change.
    const Machine_Allocation fresh;
    EXPECT_EQ(a.machine, nullptr);
    EXPECT_EQ(a.max_tasks, fresh.max_tasks);
    EXPECT_EQ(a.num_tasks, fresh.num_tasks);
    EXPECT_EQ(a.pref_level, fresh.pref_level);
    EXPECT_EQ(a.pcell_instances, fresh.pcell_instances);
    EXPECT_TRUE(a.cpu_usages.empty());
    EXPECT_EQ(u->display_ref(), 1) << "the usage was released";
    EXPECT_EQ(a.adapter_allocation_count(), 0u);
    u->rel_ref(nullptr);
}

// Gives back every spare the calling thread keeps.
void drop_spares() {
    while (Machine_Allocation* a = SpareAllocations::take()) a->rel_ref("test");
}

// The last release of an Accumulator keeps, emptied, the allocations nobody
// else holds; one held elsewhere or of a derived class is released as
// before. Node selection's next allocation is a kept one, as new.
TEST(SpareAllocations, TheLastReleaseKeepsWhatNobodyElseHoldsEmptied) {
    if (!SpareAllocations::kEnabled) GTEST_SKIP() << "a sanitizer build keeps no spares";
    // Earlier tests on this thread may have left spares behind, which would spoil the counts
    // below.
    drop_spares();
    ZvAdapter sn("sn0");
    cmMachine* const some = reinterpret_cast<cmMachine*>(&sn);  // any non-null machine
    bool derived_gone = false;
    auto* alone = new Machine_Allocation;
    auto* held = new Machine_Allocation;
    auto* derived = new Watched(&derived_gone);
    alone->get_ref("list");
    held->get_ref("list");
    held->get_ref("elsewhere");
    derived->get_ref("list");
    // Each field is moved away from its default, so that finding the default later proves the
    // allocation was emptied.
    alone->machine = some;
    alone->max_tasks = 7;
    alone->num_tasks = 3;
    alone->pref_level = -2;
    CpuUsage* u = usage(5);
    alone->addUsages(&u, &u + 1, 4, -2);
    alone->getAdapterAllocation(&sn);
    Accumulator* acc = new Accumulator(2);
    acc->runlist[0].insert_last(alone);
    acc->non_pref_list[1].insert_last(held);
    acc->runlist[1].insert_last(derived);
    acc->get_ref("test");
    EXPECT_EQ(acc->rel_ref("test"), 0);

    // Of the three allocations only alone qualifies: held still has a reference and derived is of
    // another class.
    EXPECT_EQ(SpareAllocations::kept(), 1u);
    EXPECT_TRUE(derived_gone) << "a derived allocation is not kept";
    EXPECT_EQ(held->display_ref(), 1) << "held elsewhere: only the list's reference went";
    EXPECT_EQ(u->display_ref(), 1) << "the kept allocation let its usage go";
    u->rel_ref(nullptr);

    Ref<Machine_Allocation> next = nodesel::new_allocation(some, "test");
    EXPECT_EQ(next.get(), alone);
    EXPECT_EQ(SpareAllocations::kept(), 0u);
    const Machine_Allocation fresh;
    EXPECT_EQ(next->machine, some);
    EXPECT_EQ(next->max_tasks, fresh.max_tasks);
    EXPECT_EQ(next->num_tasks, fresh.num_tasks);
    EXPECT_EQ(next->pref_level, fresh.pref_level);
    EXPECT_EQ(next->pcell_instances, fresh.pcell_instances);
    EXPECT_TRUE(next->cpu_usages.empty());
    EXPECT_EQ(next->adapter_allocation_count(), 0u);
    EXPECT_EQ(next->display_ref(), 1) << "the handle holds the one reference";
    // next still holds alone here, so the heap cannot give its address to the new object and the
    // comparison means something.
    EXPECT_NE(nodesel::new_allocation(some, "test").get(), alone) << "none kept: a new one";

    SpareAllocations::give(held, "elsewhere");
    EXPECT_EQ(SpareAllocations::kept(), 1u) << "its last reference given back: kept";
    drop_spares();
}

// Each thread keeps its own spares, up to its bound; what passes the bound
// is released.
TEST(SpareAllocations, AThreadKeepsItsOwnUpToItsBound) {
    if (!SpareAllocations::kEnabled) GTEST_SKIP() << "a sanitizer build keeps no spares";
    drop_spares();
    // Three more than the bound are given, so three must be let go and the count stops at kKeep.
    const size_t given = SpareAllocations::kKeep + 3;
    for (size_t i = 0; i < given; ++i) {
        auto* a = new Machine_Allocation;
        a->get_ref("test");
        SpareAllocations::give(a, "test");
    }
    EXPECT_EQ(SpareAllocations::kept(), SpareAllocations::kKeep);
    Machine_Allocation* mine = SpareAllocations::take();
    ASSERT_NE(mine, nullptr);
    // The start values 99 and mine could not come from a correct thread, so the results below
    // prove that it really wrote them.
    size_t other_kept_at_start = 99, other_kept = 0;
    Machine_Allocation* other_took = mine;
    Machine_Allocation* other_given = new Machine_Allocation;
    other_given->get_ref("test");
    std::thread t([&] {
        other_kept_at_start = SpareAllocations::kept();
        other_took = SpareAllocations::take();
        SpareAllocations::give(other_given, "test");
        other_kept = SpareAllocations::kept();
        // The thread's end releases what it kept.
    });
    // The thread's results may be read only after the join, which also means its own spares have
    // ended.
    t.join();
    EXPECT_EQ(other_kept_at_start, 0u);
    EXPECT_EQ(other_took, nullptr) << "another thread's spares are not taken";
    EXPECT_EQ(other_kept, 1u);
    // One spare was taken on this thread; what the other thread gave must not show up in this
    // count.
    EXPECT_EQ(SpareAllocations::kept(), SpareAllocations::kKeep - 1);
    SpareAllocations::give(mine, "test");
    EXPECT_EQ(SpareAllocations::kept(), SpareAllocations::kKeep);
    drop_spares();
    EXPECT_EQ(SpareAllocations::kept(), 0u);
}

TEST(Slot, WithinBound) {
    auto make = [](int n) {
        Slot* list = nullptr;
        for (int i = 0; i < n; ++i) (new Slot)->order_insert(list);
        return list;
    };
    struct {
        // The list keeps bound + 1 cells, and at least one. Five cells with bound 2 lose 2 and
        // keep 3; bounds 0 and -1 both leave 1; a single cell under bound 3 loses none.
        int cells, bound, freed, left;
    } rows[] = {{5, 2, 2, 3}, {5, 0, 4, 1}, {5, -1, 4, 1}, {1, 3, 0, 1}};
    for (auto& r : rows) {
        Slot* list = make(r.cells);
        EXPECT_EQ(Slot::within_bound(list, r.bound), r.freed) << r.cells << "/" << r.bound;
        int left = 0;
        for (Slot* c = list; c; c = c->next) ++left;
        EXPECT_EQ(left, r.left);
        list->delete_list();
    }
}

// Keys 5, 1, 5, 3 end up as 1, 3, 5, 5, with the 5 that came first ahead of the later one. The
// cells are compared by address, since equal keys alone would not show a swap.
TEST(Slot, OrderInsertKeepsArrivalOrderAmongEqualKeys) {
    Slot* list = nullptr;
    int64_t keys[] = {5, 1, 5, 3};
    std::vector<Slot*> made;
    for (int64_t k : keys) {
        Slot* s = new Slot;
        s->key = k;
        s->order_insert(list);
        made.push_back(s);
    }
    std::vector<Slot*> order;
    for (Slot* c = list; c; c = c->next) order.push_back(c);
    EXPECT_EQ(order, (std::vector<Slot*>{made[1], made[3], made[0], made[2]}));
    list->delete_list();
}

// Keys 7, 5, 3, 5 become 7, 5, 5, 3. This order is descending, unlike that of Slot, but equal keys
// keep their order of arrival here too.
TEST(MachineTasks, DescendingAfterEqualKeysAndReleasedAtTheEnd) {
    Machine_Tasks* list = nullptr;
    std::vector<Machine_Tasks*> made;
    bool gone[4] = {};
    for (int k : {7, 5, 3, 5}) {
        auto* t = new Machine_Tasks;
        t->free_slots = k;
        // made grows only at the end of the loop body, so its size is the index this element will
        // get.
        t->allocation = Ref<Machine_Allocation>(new Watched(&gone[made.size()]), "cell");
        t->order_insert(list);
        made.push_back(t);
    }
    std::vector<Machine_Tasks*> order;
    for (Machine_Tasks* c = list; c; c = c->next) order.push_back(c);
    EXPECT_EQ(order, (std::vector<Machine_Tasks*>{made[0], made[1], made[3], made[2]})) << "the new 5 after the old";
    list->delete_list();
    for (bool g : gone) EXPECT_TRUE(g);
}

}  // namespace
