// The records of node selection. An Accumulator holds, per node of the
// step, the machines chosen to run it and those kept as non-preferred
// (each share a Machine_Allocation), with per-node memories of the machines
// already checked, found reusable or found unusable, so that a second
// attempt on another network fabric repeats no expensive check. Both are
// shared objects with labelled reference counts ("+REF(Accumulator): ..."
// under D_REFCOUNT); the last release destroys them. Slot and
// Machine_Tasks are the strategies' small ordered scratch lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cm/records/Links.h"
#include "util/UiList.h"
#include "util/Vector.h"
#include "zvapi/core/BitVector.h"
#include "zvapi/core/BlockCache.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/machine/ZvAdapterAllocation.h"

class cmJxPartition;
class cmMachine;
class MetaResourceAllocation;

class Machine_Allocation : public RefCounted, public CachedBlocks<Machine_Allocation> {
public:
    typedef ZvAdapter_Allocation::Table AdapterTable;

    Machine_Allocation() = default;
    ~Machine_Allocation() override;

    // Copies machine, num_tasks, pcell_instances and pref_level, and takes
    // the source's CPU usages in place of its own; max_tasks and the
    // adapter allocations stay.
    Machine_Allocation& operator=(const Machine_Allocation& o);

    // The adapter's allocation, made (and filed) when there is none.
    ZvAdapter_Allocation* getAdapterAllocation(ZvAdapter* a);
    // Deletes every adapter allocation.
    void clearAdpAllocations();
    // Exchanges the whole adapter allocations with `other`'s; each
    // allocation then names the table that holds it.
    void swapAdpAllocations(Machine_Allocation& other);
    // Puts the usages in front of the ones held (a reference on each), and
    // stores the two values.
    void addUsages(CpuUsage* const* first, CpuUsage* const* last, int pcell, int pref);
    // Releases usages from the back until no more than num_tasks are held.
    void scrubUsages();
    // Every field back as a new allocation has it: usages released,
    // adapter allocations deleted, no machine. (A field added below is
    // added here too.)
    void reset();

    // The adapter allocations by adapter; the table is made on first use
    // (most allocations of a selection never hold one). Changed only
    // through the methods above, which keep the last allocation given.
    AdapterTable& adapter_allocations();
    size_t adapter_allocation_count() const { return adapter_table_ ? (size_t)adapter_table_->size() : 0; }

    cmMachine* machine = nullptr;
    int max_tasks = 0;
    int num_tasks = 1;
    int pref_level = 0;
    std::vector<Ref<CpuUsage>> cpu_usages;
    // The usages as plain pointers (held by the allocation).
    std::vector<CpuUsage*> usages() const;
    int pcell_instances = 0;

protected:
    const char* ref_kind() const override { return "Machine_Allocation"; }

private:
    friend class SpareAllocations;
    std::unique_ptr<AdapterTable> adapter_table_;
    // The allocation getAdapterAllocation gave last, and its adapter: the
    // checks of node selection ask a machine for the same adapter again and
    // again. Both null once the table changed otherwise.
    ZvAdapter* last_adapter_ = nullptr;
    ZvAdapter_Allocation* last_allocation_ = nullptr;
    // The next of the thread's spare allocations while this one is kept.
    Machine_Allocation* spare_next_ = nullptr;
};

// Emptied allocations kept by each thread for its next selections: the
// last release of an Accumulator hands its allocations that nobody else
// holds here instead of freeing them, and node selection's new allocations
// are taken from here first. A thread keeps up to kKeep; past that, and
// for a class derived from Machine_Allocation, an allocation is released
// as before. Builds with a sanitizer keep none (an allocation used after
// its release is still caught).
class SpareAllocations {
public:
    static constexpr bool kEnabled = BlockCache<sizeof(void*)>::kEnabled;
    static constexpr size_t kKeep = 1024;
    // One of the thread's spares (as new, machine null, its one reference
    // the caller's), or null.
    static Machine_Allocation* take();
    // The caller's reference on `a` given back (`label`): kept emptied
    // when it is the only one, else released.
    static void give(Machine_Allocation* a, const char* label);
    // The spares the calling thread keeps.
    static size_t kept();
};

// A task-geometry cell of a strategy's scratch list, ascending by key, a
// new cell after the equal ones.
struct Slot {
    int machine_number = 0;
    cmMachine* machine = nullptr;
    int64_t key = 0;
    int prefer = 0;
    Ref<Machine_Allocation> allocation;
    Slot* next = nullptr;

    void order_insert(Slot*& list);
    // Keeps the first bound+1 cells (the first alone for a bound of 0 or
    // less) and frees the rest with their allocations: how many were freed;
    // 0 when the list has no second cell.
    static int within_bound(Slot*& list, int bound);
    // Frees this cell and every cell behind it.
    void delete_list();
};

// A machine's free task slots (the key, descending, a new cell after the
// equal ones) with its allocation (one reference held).
struct Machine_Tasks {
    int free_slots = 0;
    Ref<Machine_Allocation> allocation;
    Machine_Tasks* next = nullptr;

    void order_insert(Machine_Tasks*& list);
    // Releases every cell's allocation (the first last) and frees the cells.
    void delete_list();
};

class Accumulator : public RefCounted {
public:
    // Per-node arrays of max_nodes entries, empty.
    explicit Accumulator(int max_nodes) : Accumulator(max_nodes, max_nodes) {}
    // Per-node arrays of `entries` entries for a step that asks max_nodes:
    // a selection that files by node needs one entry per node only.
    Accumulator(int max_nodes, int entries);
    // Releases every allocation, frees the scratch lists and bit vectors,
    // the partition and meta-allocation references and the coschedule chain.
    ~Accumulator() override;

    int taskCount() const { return task_count; }
    void setTaskCount(int n) { task_count = n; }
    void incrementTaskCount(int n) { task_count += n; }

    // The scale-across allocation (one reference held; the old one given
    // back).
    template <class M>
    void setMetaResourceAllocation(M* m) {
        if (m) meta_.set(m, nullptr, nullptr);
        else meta_.reset(nullptr);
    }
    void setMetaResourceAllocation(std::nullptr_t) { meta_.reset(nullptr); }
    MetaResourceAllocation* metaResourceAllocation() const { return meta_.get(); }

    // The torus partition chosen (one reference held, through the torus
    // support).
    void setPartition(cmJxPartition* p);
    cmJxPartition* partition() const { return partition_; }

    // Applies the operation to every allocation: node by node, the run list
    // then the non-preferred list. Returns 0.
    int traverseMachineAllocations(const std::function<void(Machine_Allocation*)>& f);

    std::vector<UiList<Machine_Allocation>> runlist;
    std::vector<UiList<Machine_Allocation>> non_pref_list;
    std::vector<Slot*> slot_list;
    std::vector<int> num_slot;
    Vector<int> tg_seq{0, 5};
    int master = 0;
    int worker = 0;
    int top_row = 0;
    uint64_t fabric = 0;
    std::vector<BitVector*> checkHistory;
    std::vector<BitVector*> reusable;
    BitVector* unusable = nullptr;
    int task_count = 0;
    const int max_nodes;
    // The next coschedule step's result, owned outright.
    Accumulator* coschedule_next = nullptr;

protected:
    const char* ref_kind() const override { return "Accumulator"; }

private:
    cmJxPartition* partition_ = nullptr;
    CountedLink<MetaResourceAllocation> meta_;
};
