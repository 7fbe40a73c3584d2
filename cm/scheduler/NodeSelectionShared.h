// What the node-selection strategies share: the machine path of a call and
// its two-pass walk, the machine-group samples, the reservation tests of a
// machine, the free-slot survey of the packing strategies and the end of a
// selection. Internal to the scheduler folder.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/machines/cmMachine.h"
#include "util/UiList.h"
#include "zvapi/core/BitVector.h"
#include "zvapi/core/RefCounted.h"

class Accumulator;
class cmMachineGroup;
class cmStep;
class Hard;
class Machine_Allocation;
class Node;
class PlannedReservation;

namespace nodesel {

// A group entry without a sample.
constexpr int NO_SAMPLE = -255;

// The staged fetch ahead of a walk over machines, or over items that stand
// for machines: an item fed is handed to `f` kHeld items later, in order,
// and meanwhile to ahead(item, stage): stage 0 when it is fed, 1 with the
// next item and, when that answered true, 2 three items after it and, when
// that answered true too, 3 five items after it, so that ahead may ask the
// processor, stage by stage, for what f will read of it (each stage reading
// what the one before fetched).
template <class Item, class Ahead, class F>
class AheadQueue {
public:
    AheadQueue(Ahead& ahead, F& f) : ahead_(ahead), f_(f) {}
    // False once f ended the walk (f is not called again).
    bool feed(const Item& x) {
        ahead_(x, 0);
        if (held_ < kHeld) {
            // Filling: only the items held that far back are due a stage.
            for (int s = 1; s < kStages && held_ >= kAt[s]; ++s) stage((head_ + held_ - kAt[s]) & kMask, s);
            queue_[(head_ + held_++) & kMask] = x;
            return true;
        }
        stage((head_ + kHeld - kAt[1]) & kMask, 1);
        stage((head_ + kHeld - kAt[2]) & kMask, 2);
        stage((head_ + kHeld - kAt[3]) & kMask, 3);
        Item due = queue_[head_];
        queue_[(head_ + kHeld) & kMask] = x;
        head_ = (head_ + 1) & kMask;
        if (f_(due)) return true;
        ended_ = true;
        return false;
    }
    // Hands f the items still held; false when f ended the walk.
    bool finish() {
        for (; !ended_ && held_ > 0; --held_) {
            Item due = queue_[head_];
            head_ = (head_ + 1) & kMask;
            if (!f_(due)) ended_ = true;
        }
        return !ended_;
    }

private:
    // Stage s of the item at place k, when the stage before wanted it.
    void stage(size_t k, int s) {
        if (s == 1) wanted_[k] = ahead_(queue_[k], 1);
        else if (wanted_[k]) wanted_[k] = ahead_(queue_[k], s);
    }
    static constexpr int kStages = 4;
    static constexpr size_t kAt[kStages] = {0, 1, 3, 5};
    static constexpr size_t kHeld = 7;
    // The ring holds kHeld items in a power of two of places.
    static constexpr size_t kRing = 8;
    static constexpr size_t kMask = kRing - 1;
    static_assert(kHeld < kRing && (kRing & kMask) == 0);
    Ahead& ahead_;
    F& f_;
    Item queue_[kRing];
    bool wanted_[kRing] = {};
    size_t head_ = 0, held_ = 0;
    bool ended_ = false;
};

// The stages of the fetch ahead for a machine that node selection checks:
// 0 its index lines, 1 the lines of a visit, 2 its run policy and, when it
// has a free starter by its filed bound (a busy machine is refused before
// the rest is read), its resource list, run-class records and adapters, 3
// then its resources; of those, what the checks of one step read when
// `f` gives it (CheckFacts::fetch). False at stage 2 for a busy machine:
// its stage 3 fetches nothing.
inline bool fetch_machine_ahead(const cmMachine* m, int stage, const cmMachine::FetchFor* f = nullptr) {
    switch (stage) {
    case 0: m->prefetch_selection_index(); break;
    case 1: m->prefetch_selection_lines(); break;
    case 2:
        m->prefetch_selection_links();
        if (m->running_tasks.filedBound() <= 0) return false;
        m->prefetch_check(0, f);
        break;
    default: m->prefetch_check(1, f);
    }
    return true;
}

// Items 0 .. n-1 in order to visit(i) while it answers true (false: it
// ended the walk), with the machine of each, machine_of(i), fetched ahead
// in the stages of fetch_machine_ahead (for one step's checks: `f`).
template <class MachineOf, class Visit>
bool walk_fetching_ahead(size_t n, MachineOf&& machine_of, Visit&& visit, const cmMachine::FetchFor* f = nullptr) {
    auto ahead = [&](size_t i, int stage) { return fetch_machine_ahead(machine_of(i), stage, f); };
    AheadQueue<size_t, decltype(ahead), Visit> q(ahead, visit);
    for (size_t i = 0; i < n; ++i)
        if (!q.feed(i)) return false;
    return q.finish();
}

// The machines of the call's path: the reservation machine path when
// machines are chosen for a reservation (`whatfor` 1), else the server path
// (the caller holds its lock; node selection does not change it). The two
// passes of a walk: machines with virtually preempted steps first, then the
// others, each in path order. The path is read as it is walked, so a walk
// that stops early reads no more of it; the machines with virtually
// preempted steps are known from their set (taken when the path is made),
// so the first pass ends once it has met them all.
class MachineWalkPath {
public:
    // Without `walked` only contains() is asked.
    explicit MachineWalkPath(int whatfor, bool walked = true);
    // Calls f(m) for the machines of pass p (0 those with virtually
    // preempted steps, 1 the others) in path order while f answers true;
    // false when f ended the pass. The path is read a few machines ahead of
    // f, each machine handed to ahead(m, stage) as AheadQueue says.
    // Pass 1 of a path without machines of pass 0 may begin after its
    // first `skip` machines.
    template <class Ahead, class F>
    bool each(int p, Ahead&& ahead, F&& f, int skip = 0) const {
        if (p == 0 && preempted_count_ == 0) return true;
        AheadQueue<cmMachine*, Ahead, F> q(ahead, f);
        size_t met = 0;
        path_->tree().each_while_from(p == 1 && preempted_count_ == 0 ? skip : 0, [&](void* x) {
            cmMachine* m = static_cast<cmMachine*>(x);
            const bool preempted = preempted_count_ != 0 && (p == 0 ? listed(m) : is_preempted(m));
            if (p == 0) {
                if (!preempted) return true;
                ++met;
                return q.feed(m) && met < preempted_count_;
            }
            if (preempted) return true;
            return q.feed(m);
        });
        return q.finish();
    }
    template <class F>
    bool each(int p, F&& f) const {
        return each(p, [](cmMachine*, int) { return false; }, f);
    }
    // The machine is on the path (looked up in its index).
    bool contains(cmMachine* m) const;
    // Some machine has virtually preempted steps (walked first).
    bool any_preempted() const { return preempted_count_ != 0; }

private:
    // By address, without reading the machine (the first pass passes most
    // machines over): an open table of the listed addresses.
    bool listed(const cmMachine* m) const {
        const size_t mask = slots_.size() - 1;
        for (size_t i = slot_of(m) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == m) return true;
            if (!slots_[i]) return false;
        }
    }
    static size_t slot_of(const cmMachine* m) {
        return (size_t)((((uintptr_t)m >> 4) * 0x9E3779B97F4A7C15ull) >> 32);
    }
    bool is_preempted(const cmMachine* m) const {
        const size_t i = (size_t)m->machine_index;
        return i < preempted_.size() && preempted_[i] != 0;
    }
    MachinePath* path_;
    std::vector<const cmMachine*> slots_{nullptr};  // a power of two, at least one free
    std::vector<char> preempted_;           // by machine number: 1 with virtually preempted steps
    size_t preempted_count_ = 0;
};

// Set on this thread while the members of a coscheduled set are placed one
// by one: what a member records of the single machines it refuses is never
// read (a set that fails replaces it with its one text, one that fits
// drops it), so a member may pass over a machine that cannot serve it
// without its resource check.
class SetMembers {
public:
    SetMembers();
    ~SetMembers();
    SetMembers(const SetMembers&) = delete;
    SetMembers& operator=(const SetMembers&) = delete;
    static bool placing();

private:
    bool was_;
};

enum Walk { NEXT, STOP };
// The two passes over the path. A machine whose bit is clear in
// `candidates`, or for which `passes(m)` answers true, is passed over
// unlocked (`passes` reads only what may be read without the machine's
// lock); each machine looked at is locked shared until the walk moves on.
// `visit` answers NEXT or STOP (the walk ends); `stopped` is asked before
// each machine. The lines a visit reads are fetched ahead for the
// candidates for which `likely(m)` answers true (it reads only what
// `passes` may read; a machine passed over wastes its fetches), for one
// step's checks when `f` is given.
// The walk may begin after the first `skip` machines of a path without
// machines of pass 0 (the caller did for them what passing them over would).
template <class Passes, class Visit, class Stopped, class Likely>
void walk_passing(const MachineWalkPath& path, const BitVector* candidates, const char* fn, Passes&& passes,
                  Visit&& visit, Stopped&& stopped, Likely&& likely, const cmMachine::FetchFor* f = nullptr,
                  int skip = 0) {
    auto ahead = [&](cmMachine* m, int stage) {
        if (stage == 1 && ((candidates && !candidates->test(m->machine_index)) || !likely(m))) return false;
        return fetch_machine_ahead(m, stage, f);
    };
    for (int pass = 0; pass < 2; ++pass) {
        const bool went_on = path.each(pass, ahead, [&](cmMachine* m) {
            if (stopped()) return false;
            if (candidates && !candidates->test(m->machine_index)) return true;
            if (passes(m)) return true;
            MachineLock lock(m, fn, MachineLock::READ);
            return visit(m) != STOP;
        }, skip);
        if (!went_on) return;
    }
}
template <class Visit, class Stopped>
void walk(const MachineWalkPath& path, const BitVector* candidates, const char* fn, Visit&& visit, Stopped&& stopped) {
    walk_passing(
        path, candidates, fn, [](cmMachine*) { return false; }, visit, stopped, [](cmMachine*) { return true; });
}

// A new machine allocation of the machine, held (fatal when there is no
// memory). A list that keeps it takes the reference with release().
Ref<Machine_Allocation> new_allocation(cmMachine* m, const char* label);

// The allocations of one call for the machines it checks: an allocation
// that a refused machine gives back and nobody else holds is emptied and
// serves the next machine, sparing a new one per machine.
class AllocationPool {
public:
    explicit AllocationPool(const char* label) : label_(label) {}
    ~AllocationPool();
    // An allocation of the machine, as new, held.
    Ref<Machine_Allocation> take(cmMachine* m);
    // The caller's handle given back: the allocation is kept when it held
    // the only reference, else the reference is released.
    void give_back(Ref<Machine_Allocation> a);
    AllocationPool(const AllocationPool&) = delete;
    AllocationPool& operator=(const AllocationPool&) = delete;

private:
    const char* label_;
    Ref<Machine_Allocation> spare_;
};

// Every group's samples released and its lists sized to `nodes` entries
// without a sample, under globalMachineGroup_lock.
void reset_group_samples(int nodes);

// The groups that received a sample in one call, each held once.
class SelectedGroups {
public:
    explicit SelectedGroups(const char* hold_label) : hold_label_(hold_label) {}
    ~SelectedGroups();
    void add(cmMachineGroup* g);
    // Each group's samples released (`sample_label`), its lists back to
    // one entry without a sample, and the group given back.
    void release(const char* sample_label);
    SelectedGroups(const SelectedGroups&) = delete;
    SelectedGroups& operator=(const SelectedGroups&) = delete;

private:
    const char* hold_label_;
    std::vector<Ref<cmMachineGroup>> groups_;
};

// Stores a sample into a group entry that holds none (a sample found there
// is a broken invariant).
void save_sample(cmMachineGroup* g, int n, Machine_Allocation* a, int result, const char* label);

// The step's current reservation, held for the call.
class StepReservation {
public:
    explicit StepReservation(cmStep* s);
    ~StepReservation();
    void release();
    PlannedReservation* get() const { return r_.get(); }

private:
    Ref<PlannedReservation> r_;
};

// The step is bound firmly to its reservation and the machine is not
// among the reservation's machines.
bool outside_firm_reservation(cmStep* s, PlannedReservation* r, cmMachine* m);
// The firm-binding refusal's text, added to the reasons and logged
// "RES(<strategy>): %s".
void record_outside_reservation(cmMachine* m, PlannedReservation* r, const char* strategy);
// The daemon holds at least one reservation.
bool reservations_exist();
// The machine's reservation counter takes no more over the working range:
// the overlap text is added to the reasons and logged
// "RES(<strategy>): Step %s: %s"; true when refused.
bool overlap_refuses(cmStep* s, cmMachine* m, const char* strategy);

// No step runs on the machine and none uses it exclusively, now or in any
// space of the working range.
bool idle(cmMachine* m);
// The step asks for not-shared nodes.
bool not_shared(const cmStep* s);
// The run policy's machine mode is "exclusive" (a machine without a run
// policy is a broken invariant).
bool exclusive_machine(cmMachine* m);
// Its preferences over a whole call, parsed once: 1 the machine satisfies
// them, 0 it does not, -1 they cannot be evaluated.
class Preferences {
public:
    explicit Preferences(cmStep* s);
    ~Preferences();
    bool stated() const { return !text_.empty(); }
    const string& text() const { return text_; }
    int evaluate(cmMachine* m) const;
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

private:
    cmStep* s_;
    string text_;
    struct Parsed;
    Parsed* parsed_ = nullptr;
};

// The step's nodes in order.
std::vector<Node*> nodes_of(cmStep* s);
// Takes the first allocation of the machine out of the list and releases
// it; true when there was one.
bool drop_machine(UiList<Machine_Allocation>& list, cmMachine* m, const char* label);
// The allocations of all lists.
int allocations_in(const std::vector<UiList<Machine_Allocation>>& lists, int nodes);

// The set bits (unusable, reusable ...) of a vector that may be absent.
inline bool marked(const BitVector* v, int bit) { return v && v->test(bit); }
// Widens the set to take the bit (see mark).
void widen_to_mark(BitVector* v, int bit);
inline void mark(BitVector* v, int bit) {
    if (!v) return;
    if (bit >= v->size() && bit < BitVector::MaxBits) widen_to_mark(v, bit);
    v->set(bit);
}

// The free-slot survey of one machine for the first node (the blocking and
// packing strategies): the result code (0 usable for `slots` tasks, 1 only
// its adapters fail on this fabric, -2 never, other: not now) with the
// machine-group sample used or saved. `rec` is the machine's allocation
// record; `tag` names the strategy in the log ("by_blocking"). `saved`,
// when given, tells whether the machine's result became its group's sample.
int survey_free_slots(Hard& h, cmStep* s, Accumulator* acc, cmMachine* m, Machine_Allocation* rec, int reuse,
                      int whatfor, SelectedGroups& groups, const char* tag, const char* save_label, int& slots,
                      bool* saved = nullptr);

// The end of a selection: usages scrubbed, the selected groups cleaned.
void finish_selection(Accumulator* acc, SelectedGroups& groups, const char* tag);
// Tasks remain: 1 when some machine is reusable for the first node, else
// -1 ("\tNo need to try next fabric.").
int reusable_verdict(Accumulator* acc, const char* tag);

// Nodes remain unplaced: -1 ("\tNo need to try next fabric.") when some
// node has fewer reusable machines than its minimum, else 1.
int nodes_reusable_verdict(Accumulator* acc, const std::vector<Node*>& nodes, const char* tag);

}  // namespace nodesel
