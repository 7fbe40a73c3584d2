/*
 * Supplies the steps that node-selection strategies share, from ordering machines to judging
 * whether another fabric is worth trying. A survey of one machine marks it in the accumulator's
 * bit sets and may leave its allocation record as entry 0 of its machine group, so that later
 * machines of that group copy the result instead of being checked again. Groups sampled this way
 * are collected in SelectedGroups, and finish_selection has to follow the surveys to give those
 * samples and holds back. Allocation records are reference counted and recycled, first within one
 * call and then through SpareAllocations. The verdict functions read the bit sets that the surveys
 * filled.
 */
#include "cm/scheduler/NodeSelectionShared.h"

#include <algorithm>
#include <new>

#include "cm/machines/ScheduleResult.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/records/ContextExprSource.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "zvapi/config/Expr.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/machine/ZvRunpolicy.h"

namespace nodesel {

MachineWalkPath::MachineWalkPath(int whatfor, bool walked)
    : path_(whatfor == 1 ? &RESmachinepath() : &planning::servers()) {
    // Returning here leaves the preempted count at zero, so pass 0 ends at once and pass 1 takes
    // the whole path.
    if (!walked || PreemptedStepCount::machines_with_any() == 0) return;
    std::vector<const cmMachine*> listed;
    for (const cmMachine* m : PreemptedStepCount::machines()) {
        // A machine without a number can't be entered in the table; is_preempted answers false for
        // it too, so pass 1 still visits it.
        if (m->machine_index < 0) continue;
        const size_t i = (size_t)m->machine_index;
        if (i >= preempted_.size()) preempted_.resize(i + 1, 0);
        // A machine counted twice would push the count above what pass 0 can meet, and that pass
        // would then read the path to its end.
        if (preempted_[i]) continue;
        preempted_[i] = 1;
        ++preempted_count_;
        listed.push_back(m);
    }
    // The smallest power of two that is at least twice the listed machines plus one: 3 machines
    // need 7, giving 8 slots. More than half stay null, which is what ends the probe loop in
    // listed().
    size_t n = 1;
    while (n < 2 * listed.size() + 1) n *= 2;
    slots_.assign(n, nullptr);
    for (const cmMachine* m : listed) {
        // Linear probing from the same hash and mask that listed() uses; the two must change
        // together.
        size_t i = slot_of(m) & (n - 1);
        while (slots_[i]) i = (i + 1) & (n - 1);
        slots_[i] = m;
    }
}

bool MachineWalkPath::contains(cmMachine* m) const {
    // The handle adopts the reference that find_r returns and drops it after the comparison. Only
    // this very object counts, not another one found in its place.
    return Ref<cmMachine>::adopt(path_->find_r(m)).get() == m;
}

namespace {
thread_local bool placing_set_members = false;
}  // namespace

// The former value is kept so that scopes can nest: leaving an inner one restores true, not false.
SetMembers::SetMembers() : was_(placing_set_members) { placing_set_members = true; }

SetMembers::~SetMembers() { placing_set_members = was_; }

bool SetMembers::placing() { return placing_set_members; }

// A spare comes with the reference that was handed over with it, so it is adopted; a newly built
// allocation gets its first reference from the Ref constructor. Mixing the two would leak the
// allocation or free it early.
Ref<Machine_Allocation> new_allocation(cmMachine* m, const char* label) {
    if (Machine_Allocation* spare = SpareAllocations::take()) {
        spare->machine = m;
        return Ref<Machine_Allocation>::adopt(spare, label);
    }
    // The nothrow form returns null when memory runs out, so the failure reaches zvexcept rather
    // than std::bad_alloc.
    Machine_Allocation* a = new (std::nothrow) Machine_Allocation;
    if (!a) zvexcept("No storage for a Machine_Allocation.");
    a->machine = m;
    return Ref<Machine_Allocation>(a, label);
}

AllocationPool::~AllocationPool() {
    // release() hands the pool's reference on with the allocation, without dropping it.
    if (spare_) SpareAllocations::give(spare_.release(), label_);
}

Ref<Machine_Allocation> AllocationPool::take(cmMachine* m) {
    if (!spare_) return new_allocation(m, label_);
    Ref<Machine_Allocation> a = std::move(spare_);
    // Setting the machine is enough, because give_back emptied the allocation before keeping it.
    a->machine = m;
    return a;
}

void AllocationPool::give_back(Ref<Machine_Allocation> a) {
    // A count above 1 means someone else still uses the record, for example a machine group that
    // took it in save_sample. Resetting it would wipe that sample, so only the caller's reference
    // goes. The pool keeps one spare at most.
    if (!a || spare_ || a->display_ref() != 1) return;  // released here
    a->reset();
    spare_ = std::move(a);
}

namespace {
// Both lists are reset together, so an entry marked NO_SAMPLE also has a null allocation, as
// save_sample requires. A node count of zero or less still leaves one entry.
void clear_samples(cmMachineGroup* g, int nodes, const char* label) {
    for (Machine_Allocation*& a : g->sampleMachAllocs) {
        if (a) a->rel_ref(label);
        a = nullptr;
    }
    const size_t n = (size_t)(nodes > 0 ? nodes : 1);
    g->sampleMachAllocs.assign(n, nullptr);
    g->byNode_isQualified.assign(n, NO_SAMPLE);
}
}  // namespace

void reset_group_samples(int nodes) {
    MachineGroupTable& t = machine_groups();
    ReadGuard g(t.lock, "globalMachineGroup_lock, reset byNode_isQulified flags.");
    for (auto& e : t.groups) clear_samples(e.second, nodes, "by_node, release sampleMachAlloc.");
}

SelectedGroups::~SelectedGroups() = default;

// Adding a group again does nothing, so each group is held and cleaned once however many of its
// machines are surveyed.
void SelectedGroups::add(cmMachineGroup* g) {
    for (const Ref<cmMachineGroup>& x : groups_)
        if (x.get() == g) return;
    groups_.emplace_back(g, hold_label_);
}

void SelectedGroups::release(const char* sample_label) {
    // Samples are cleared while the groups are still held; dropping the holds first could destroy
    // a group before its samples are released.
    for (const Ref<cmMachineGroup>& g : groups_) clear_samples(g.get(), 1, sample_label);
    groups_.clear();
}

void save_sample(cmMachineGroup* g, int n, Machine_Allocation* a, int result, const char* label) {
    if ((int)g->sampleMachAllocs.size() <= n) g->sampleMachAllocs.resize((size_t)n + 1, nullptr);
    if ((int)g->byNode_isQualified.size() <= n) g->byNode_isQualified.resize((size_t)n + 1, NO_SAMPLE);
    // Overwriting a sample would lose the reference taken on it.
    if (g->sampleMachAllocs[(size_t)n]) zvexcept("sampleMachAllocs[%d] of machine group %s already holds a sample", n,
                                               g->name().c_str());
    // The group's own reference lets the sample outlive the caller's handle; clear_samples drops
    // it.
    a->get_ref(label);
    g->sampleMachAllocs[(size_t)n] = a;
    g->byNode_isQualified[(size_t)n] = result;
}

StepReservation::StepReservation(cmStep* s) : r_(planning_service<ReservationPlanning>().current_reservation(s)) {}

StepReservation::~StepReservation() = default;

void StepReservation::release() { r_.reset(); }

bool outside_firm_reservation(cmStep* s, PlannedReservation* r, cmMachine* m) {
    // False without a reservation, so a true answer also guarantees the non-null pointer that
    // record_outside_reservation needs.
    return r && s->reservationBinding == 4 && !r->holds_machine_index(m->machine_index);
}

void record_outside_reservation(cmMachine* m, PlannedReservation* r, const char* strategy) {
    string text = plain_format("Machine %s is not in reservation %s.\n", m->name().c_str(),
                                 r->reservation_id().c_str());
    dprintfx(D_SCHED | D_RESERVATION, "RES(%s): %s", strategy, text.c_str());
    SchedulingReasons::reasons.add(text);
}

bool reservations_exist() {
    ReservationPlanning& r = planning_service<ReservationPlanning>();
    ReadGuard g(r.global_lock(), "bool nodesel::reservations_exist()");
    // The answer holds only for the moment of the call, since the lock is dropped on return.
    return r.any_global_reservation();
}

bool overlap_refuses(cmStep* s, cmMachine* m, const char* strategy) {
    int space = -1;
    if (m->reservation_use.testVirtual(1, 1, space)) return false;
    static const char* const fmt = "This step cannot run on machine %s because it would overlap with reservation %s\n";
    // A walk meets every held machine: the text is written out only when
    // it is logged or the reasons are read.
    if (!dprintf_flag_is_set(D_SCHED | D_RESERVATION)) {
        defer_reason(fmt, m->name().c_str(), m->getOverlapReservationID(space).c_str());
        return true;
    }
    string text = plain_format(fmt, m->name().c_str(), m->getOverlapReservationID(space).c_str());
    dprintfx(D_SCHED | D_RESERVATION, "RES(%s): Step %s: %s", strategy, s->id().c_str(), text.c_str());
    SchedulingReasons::reasons.add(text);
    return true;
}

bool idle(cmMachine* m) { return m->steps_running.testVirtual(1, 1) && m->exclusive_use.testVirtual(1, 1); }

bool not_shared(const cmStep* s) { return s->nodeUsage == Step::NOT_SHARED || s->nodeUsage == Step::SLICE_NOT_SHARED; }

bool exclusive_machine(cmMachine* m) {
    if (!m->runpolicy) zvexcept("runpolicy!=__null");
    return m->runpolicy->exclusive_mode();
}

struct Preferences::Parsed {
    ExprStatement* st = nullptr;
};

Preferences::Preferences(cmStep* s) : s_(s) {
    UiList<Node>::cursor_t c = nullptr;
    // Only the first node's preferences are used; a step without nodes has none stated.
    Node* first = s->nodes.list().next(c);
    if (first) text_ = first->preferences;
    if (!text_.empty()) {
        parsed_ = new Parsed;
        parsed_->st = scan_user_expr("PREFERENCES", text_.c_str());
    }
}

Preferences::~Preferences() {
    if (parsed_) free_expr(parsed_->st);
    delete parsed_;
}

int Preferences::evaluate(cmMachine* m) const {
    // Covers both preferences that were never stated and text that gave no statement when scanned.
    if (!parsed_ || !parsed_->st) return -1;
    ContextExprSource step_ctx(s_);
    ContextExprSource job_ctx(s_->job_rec());
    MachineExprContext machine_ctx(*m);
    int result = 0;
    int rc = s_->job_rec() ? evaluate_bool(parsed_->st, result, {&machine_ctx, &step_ctx, &job_ctx})
                           : evaluate_bool(parsed_->st, result, {&machine_ctx, &step_ctx});
    if (rc != EXPR_OK) return -1;
    return result ? 1 : 0;
}

std::vector<Node*> nodes_of(cmStep* s) {
    std::vector<Node*> out;
    UiList<Node>::cursor_t c = nullptr;
    for (Node* n = s->nodes.list().next(c); n; n = s->nodes.list().next(c)) out.push_back(n);
    return out;
}

bool drop_machine(UiList<Machine_Allocation>& list, cmMachine* m, const char* label) {
    UiList<Machine_Allocation>::cursor_t c = nullptr;
    for (Machine_Allocation* a = list.next(c); a; a = list.next(c))
        if (a->machine == m) {
            // Unlinked before the release, which may free the allocation. The cursor isn't used
            // again afterwards.
            list.delete_next(c);
            a->rel_ref(label);
            return true;
        }
    return false;
}

int allocations_in(const std::vector<UiList<Machine_Allocation>>& lists, int nodes) {
    int n = 0;
    // Bounded by both counts: with 3 nodes and 2 lists, only the 2 lists are summed.
    for (int i = 0; i < nodes && i < (int)lists.size(); ++i) n += lists[(size_t)i].count();
    return n;
}

void widen_to_mark(BitVector* v, int bit) {
    // Twice the width and 4,096 bits (512 bytes) at least: a walk marking
    // ever higher machine numbers widens the set a few times, not at every
    // machine, and a first mark makes room for a few thousand machines.
    constexpr int64_t kLeast = 4096;
    // Computed in 64 bits so that neither doubling nor bit + 1 can overflow. From size 0, bit 10
    // gives 4096; from 4096, bit 5000 gives 8192; from 8192, bit 20000 gives 20001. The cap still
    // fits the bit, because mark() calls this only for bits below MaxBits.
    const int64_t twice = 2 * (int64_t)v->size();
    v->resize((int)std::min<int64_t>(BitVector::MaxBits, std::max({bit + (int64_t)1, twice, kLeast})));
}

int survey_free_slots(Hard& h, cmStep* s, Accumulator* acc, cmMachine* m, Machine_Allocation* rec, int reuse,
                      int whatfor, SelectedGroups& groups, const char* tag, const char* save_label, int& slots,
                      bool* saved) {
    const char* mname = m->name().c_str();
    cmMachineGroup* g = m->machineGroup();
    // A result is shared through the group only for an idle machine that the step would have to
    // itself, by its own request or by the machine's policy. The null test on g must precede
    // isPending.
    const bool groupable = idle(m) && (not_shared(s) || exclusive_machine(m)) && g && !g->isPending(m);
    const bool hit = groupable && !g->byNode_isQualified.empty() && g->byNode_isQualified[0] != NO_SAMPLE;
    int code = 0;
    slots = 0;
    if (hit) {
        Machine_Allocation* sample = g->sampleMachAllocs[0];
        if (sample) {
            rec->max_tasks = sample->max_tasks;
            rec->num_tasks = sample->num_tasks;
            rec->pref_level = sample->pref_level;
        }
        code = g->byNode_isQualified[0];
        slots = g->free_machine_slots;
        dprintfx(D_SCHED, "%s: pick from mg %s, sampleMachAllocs[-] ==> %s, rc = %d, free_machine_slots = %d\n", tag,
                 g->name().c_str(), mname, code, slots);
    }
    // For a reservation the step's own task entry replaces even a group sample. An entry of -1
    // gives 0 slots but still code 0, so the machine is marked reusable.
    if (whatfor == 1) {
        const int entry = s->machine_tasks(m->machine_index);
        slots = entry < 0 ? 0 : entry;
        code = 0;
    } else if (!hit) {
        UiList<Node>::cursor_t c = nullptr;
        Node* first = s->nodes.list().next(c);
        code = h.get_free_machine_slots(s, first, rec, slots, reuse == 1);
    }
    // Code 1 counts as reusable too, since only the adapters of this fabric failed. Codes other
    // than 0, 1 and -2 leave the machine unmarked in both sets.
    if (code == 0 || code == 1) {
        dprintfx(D_SCHED, "Machine %s is marked reusable for step %s.\n", mname, s->id().c_str());
        mark(acc->reusable[0], m->machine_index);
    } else if (code == -2) {
        mark(acc->unusable, m->machine_index);
    }
    if (!hit && groupable) {
        dprintfx(D_SCHED, "%s: save to   mg %s, sampleMachAllocs[-] <== %s, rc = %d, free_machine_slots = %d\n", tag,
                 g->name().c_str(), mname, code, slots);
        save_sample(g, 0, rec, code, save_label);
        g->free_machine_slots = slots;
        groups.add(g);
        // Only ever set to true, so the caller must initialise it to false.
        if (saved) *saved = true;
    }
    return code;
}

void finish_selection(Accumulator* acc, SelectedGroups& groups, const char* tag) {
    acc->traverseMachineAllocations([](Machine_Allocation* a) { a->scrubUsages(); });
    string sample_label = plain_format("%s, release sampleMachAlloc, cleanup.", tag);
    groups.release(sample_label.c_str());
}

int reusable_verdict(Accumulator* acc, const char* tag) {
    const bool none = !acc->reusable[0] || acc->reusable[0]->none();
    dprintfx(D_SCHED, "%s: Node %d has %s reusable machines, requires 1 as minimal.\n", tag, 0, none ? "NO" : "  ");
    if (none) {
        dprintfx(D_SCHED | D_ERROR, "\tNo need to try next fabric.\n");
        return -1;
    }
    return 1;
}

int nodes_reusable_verdict(Accumulator* acc, const std::vector<Node*>& nodes, const char* tag) {
    for (size_t i = 0; i < nodes.size(); ++i) {
        // A missing bit set counts as zero reusable machines, which still satisfies a node whose
        // minimum is 0. With a minimum of 2 and one bit set, the verdict is -1 and later nodes
        // aren't looked at.
        const BitVector* v = i < acc->reusable.size() ? acc->reusable[i] : nullptr;
        const int reusable = v ? v->count() : 0;
        dprintfx(D_SCHED, "%s: Node %d has %d reusable machines, requires %d as minimal.\n", tag, (int)i, reusable,
                 nodes[i]->minInstances);
        if (reusable < nodes[i]->minInstances) {
            dprintfx(D_SCHED | D_ERROR, "\tNo need to try next fabric.\n");
            return -1;
        }
    }
    return 1;
}

}  // namespace nodesel
