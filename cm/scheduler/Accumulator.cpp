/*
 * Holds the working data of a machine selection: allocations with their CPU usages and adapter
 * allocations, ordered lists of slots and tasks, and the Accumulator that gathers them per entry.
 * When an Accumulator is destroyed, its allocations go to SpareAllocations, which resets suitable
 * ones and keeps a limited number per thread for reuse through take(). The spare list needs no
 * lock because each thread has its own.
 */
#include "cm/scheduler/Accumulator.h"

#include <algorithm>
#include <iterator>
#include <typeinfo>

#include "cm/scheduler/PlanningServices.h"
#include "zvapi/core/Log.h"

// ---- Machine_Allocation

Machine_Allocation::~Machine_Allocation() {
    cpu_usages.clear();
    // Most allocations of a selection never held an adapter allocation.
    if (adapter_allocation_count() != 0) clearAdpAllocations();
}

// Adapter allocations are not copied: each is deleted by the table that holds it, so sharing the
// pointers would free them twice. swapAdpAllocations is the way to move them.
Machine_Allocation& Machine_Allocation::operator=(const Machine_Allocation& o) {
    if (&o == this) return *this;
    machine = o.machine;
    num_tasks = o.num_tasks;
    pcell_instances = o.pcell_instances;
    pref_level = o.pref_level;
    cpu_usages = o.cpu_usages;
    return *this;
}

// The pointers are borrowed and stay good only while something, such as this allocation, still
// holds the usages.
std::vector<CpuUsage*> Machine_Allocation::usages() const {
    std::vector<CpuUsage*> out;
    for (const Ref<CpuUsage>& u : cpu_usages) out.push_back(u.get());
    return out;
}

Machine_Allocation::AdapterTable& Machine_Allocation::adapter_allocations() {
    if (!adapter_table_) adapter_table_ = std::make_unique<AdapterTable>(19);
    return *adapter_table_;
}

ZvAdapter_Allocation* Machine_Allocation::getAdapterAllocation(ZvAdapter* a) {
    // Repeated questions about the same adapter skip the table. Whatever deletes or moves entries
    // must therefore clear this remembered pair first, as clearAdpAllocations and
    // swapAdpAllocations do.
    if (a && a == last_adapter_) return last_allocation_;
    AdapterTable& table = adapter_allocations();
    ZvAdapter_Allocation* got;
    if (ZvAdapter_Allocation** found = table.find(a)) {
        got = *found;
    } else {
        table.resize(table.size() + 1);
        got = ZvAdapter_Allocation::createAdapterAllocation(a, &table);
        table.insert(a, got);
    }
    last_adapter_ = a;
    last_allocation_ = got;
    return got;
}

// Prepares the allocation for its next user, with num_tasks back at 1 rather than 0. The adapter
// table is emptied but kept, so a reused allocation need not build it again.
void Machine_Allocation::reset() {
    cpu_usages.clear();
    clearAdpAllocations();
    machine = nullptr;
    max_tasks = 0;
    num_tasks = 1;
    pref_level = 0;
    pcell_instances = 0;
}

void Machine_Allocation::clearAdpAllocations() {
    last_adapter_ = nullptr;
    last_allocation_ = nullptr;
    // A nonzero count has to mean that the table exists, as it is dereferenced next without being
    // created.
    if (adapter_allocation_count() == 0) return;
    AdapterTable& table = *adapter_table_;
    for (auto it = table.begin(); it != table.end(); ++it) delete it.value();
    table.clear();
}

void Machine_Allocation::swapAdpAllocations(Machine_Allocation& o) {
    if (&o == this) return;
    AdapterTable& table = adapter_allocations();
    AdapterTable& other = o.adapter_allocations();
    last_adapter_ = o.last_adapter_ = nullptr;
    last_allocation_ = o.last_allocation_ = nullptr;
    // Both sets are copied out before either table is cleared. Each entry is then pointed at the
    // table that now holds it, so two entries here and one there become one here and two there,
    // each with the right owner.
    std::vector<std::pair<ZvAdapter*, ZvAdapter_Allocation*>> mine, theirs;
    for (auto it = table.begin(); it != table.end(); ++it) mine.push_back({it.key(), it.value()});
    for (auto it = other.begin(); it != other.end(); ++it) theirs.push_back({it.key(), it.value()});
    table.clear();
    other.clear();
    for (auto& e : theirs) {
        e.second->set_table(&table);
        table.insert(e.first, e.second);
    }
    for (auto& e : mine) {
        e.second->set_table(&other);
        other.insert(e.first, e.second);
    }
}

void Machine_Allocation::addUsages(CpuUsage* const* first, CpuUsage* const* last, int pcell, int pref) {
    std::vector<Ref<CpuUsage>> added;
    for (CpuUsage* const* p = first; p != last; ++p) added.emplace_back(*p);
    // New usages go to the front in their given order, and scrubUsages drops from the back, so the
    // latest additions survive. With [C, D] held, adding A gives [A, C, D]; with num_tasks 2,
    // scrubbing then drops D.
    cpu_usages.insert(cpu_usages.begin(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    pcell_instances = pcell;
    pref_level = pref;
}

// num_tasks must not be negative, or the loop would go on removing from an empty vector.
void Machine_Allocation::scrubUsages() {
    while ((int)cpu_usages.size() > num_tasks) cpu_usages.pop_back();
}

// ---- SpareAllocations

namespace {
// Plain data, readable after the thread's destructors ran (an allocation
// given back by a later destructor is released).
struct SpareState {
    Machine_Allocation* head;
    size_t count;
    bool closed;
    bool flush_set;
};
thread_local constinit SpareState spare_state{nullptr, 0, false, false};

// Releases the thread's spares when the thread ends.
struct SpareFlusher {
    ~SpareFlusher() {
        // Set before the list is emptied, so an allocation given back while the others are being
        // released is released too instead of joining the list again.
        spare_state.closed = true;
        while (Machine_Allocation* a = SpareAllocations::take()) a->rel_ref("thread's spare allocations");
    }
};
SpareFlusher& spare_flusher() {
    static thread_local SpareFlusher f;
    return f;
}
}  // namespace

// The caller receives the one reference the list was holding, on an allocation that give() has
// already reset.
Machine_Allocation* SpareAllocations::take() {
    SpareState& st = spare_state;
    Machine_Allocation* a = st.head;
    if (!a) return nullptr;
    st.head = a->spare_next_;
    a->spare_next_ = nullptr;
    --st.count;
    return a;
}

// Uses up the caller's reference whether the allocation is kept or released, so the caller must
// not touch it afterwards.
void SpareAllocations::give(Machine_Allocation* a, const char* label) {
    if (!a) return;
    SpareState& st = spare_state;
    // Kept only if nobody else holds it, since a reset would empty it under the other holder, and
    // only if it is exactly a Machine_Allocation, because take() promises no derived type.
    if (!kEnabled || st.closed || st.count >= kKeep || a->display_ref() != 1 ||
        typeid(*a) != typeid(Machine_Allocation)) {
        a->rel_ref(label);
        return;
    }
    // The first call constructs the thread's flusher, which registers its destructor; threads that
    // never keep a spare do without it.
    if (!st.flush_set) {
        st.flush_set = true;
        (void)spare_flusher();
    }
    a->reset();
    a->spare_next_ = st.head;
    st.head = a;
    ++st.count;
}

size_t SpareAllocations::kept() { return spare_state.count; }

// ---- Slot

void Slot::order_insert(Slot*& list) {
    // Ascending by key, with equal keys in order of arrival: a new 5 put into 2, 5, 8 lands after
    // the existing 5. Walking the links themselves makes the front no special case.
    Slot** at = &list;
    while (*at && (*at)->key <= key) at = &(*at)->next;
    next = *at;
    *at = this;
}

int Slot::within_bound(Slot*& list, int bound) {
    if (!list || !list->next) return 0;
    // Keeps the first bound + 1 slots, or one when bound is zero or negative, and returns how many
    // were freed. With five slots and bound 2, three stay and the result is 2.
    int keep = bound > 0 ? bound + 1 : 1;
    Slot* c = list;
    for (int i = 1; i < keep && c->next; ++i) c = c->next;
    Slot* rest = c->next;
    c->next = nullptr;
    int freed = 0;
    while (rest) {
        Slot* n = rest->next;
        delete rest;
        rest = n;
        ++freed;
    }
    return freed;
}

void Slot::delete_list() {
    // The first round deletes this very slot, so from there on only the locals are used, and the
    // caller's pointer is dead on return.
    Slot* c = this;
    while (c) {
        Slot* n = c->next;
        delete c;
        c = n;
    }
}

// ---- Machine_Tasks

void Machine_Tasks::order_insert(Machine_Tasks*& list) {
    // Descending by free slots; a machine equal to one already listed goes behind it.
    Machine_Tasks** at = &list;
    while (*at && (*at)->free_slots >= free_slots) at = &(*at)->next;
    next = *at;
    *at = this;
}

void Machine_Tasks::delete_list() {
    Machine_Tasks* c = next;
    while (c) {
        Machine_Tasks* n = c->next;
        delete c;
        c = n;
    }
    delete this;
}

// ---- Accumulator

Accumulator::Accumulator(int n, int entries)
    : runlist((size_t)std::max(entries, 0)),
      non_pref_list((size_t)std::max(entries, 0)),
      slot_list((size_t)std::max(entries, 0), nullptr),
      num_slot((size_t)std::max(entries, 0), 0),
      checkHistory((size_t)std::max(entries, 0), nullptr),
      reusable((size_t)std::max(entries, 0), nullptr),
      max_nodes(n) {
    // A negative `entries` counts as zero; cast directly to size_t it would become a huge size.
    // The per-entry vectors all get the same length, which lets the destructor index them
    // together.
    dprintfx(D_FULLDEBUG, "max_nodes from totalTasks requested %d \n", n);
}

Accumulator::~Accumulator() {
    static const char* const label = "Accumulator::~Accumulator()";
    setMetaResourceAllocation(nullptr);
    for (size_t i = 0; i < runlist.size(); ++i) {
        while (Machine_Allocation* a = runlist[i].delete_first()) SpareAllocations::give(a, label);
        while (Machine_Allocation* a = non_pref_list[i].delete_first()) SpareAllocations::give(a, label);
        if (slot_list[i]) slot_list[i]->delete_list();
        slot_list[i] = nullptr;
        delete checkHistory[i];
        checkHistory[i] = nullptr;
        delete reusable[i];
        reusable[i] = nullptr;
    }
    delete unusable;
    unusable = nullptr;
    setPartition(nullptr);
    delete coschedule_next;
    coschedule_next = nullptr;
}

void Accumulator::setPartition(cmJxPartition* p) {
    TorusPlanning& torus = planning_service<TorusPlanning>();
    // The new partition is referenced before the old one is released, so setting the same
    // partition again never lets go of its last reference in between.
    if (p) torus.partition_ref(p, true);
    if (partition_) torus.partition_ref(partition_, false);
    partition_ = p;
}

// Visits each entry's runlist before its non_pref_list, then moves to the next entry. The cursor
// goes back to null in between so that the second list starts at its head.
int Accumulator::traverseMachineAllocations(const std::function<void(Machine_Allocation*)>& f) {
    for (size_t i = 0; i < runlist.size(); ++i) {
        UiList<Machine_Allocation>::cursor_t c = nullptr;
        for (Machine_Allocation* a = runlist[i].next(c); a; a = runlist[i].next(c)) f(a);
        c = nullptr;
        for (Machine_Allocation* a = non_pref_list[i].next(c); a; a = non_pref_list[i].next(c)) f(a);
    }
    return 0;
}
