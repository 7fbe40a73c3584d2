/*
 * Ties together the names in a reservation's travelling record, the machine objects behind them,
 * and the counts kept for the owner and the cluster. addMachine and removeMachine change the
 * names, the machine list and the bitmap under the record's write lock; only after releasing it do
 * they file the reservation on the machine or take it off. A recurring parent passes questions
 * about its state, start and machines to the current occurrence, which createFirstOccurrence makes
 * and replaces. initializeCM raises the counts, uncount lowers them, and recount raises them again
 * with the records remembered from the first time.
 */
#include "cm/reservations/cmReservation.h"

#include <algorithm>
#include <cstring>

#include "cm/machines/cmMachine.h"
#include "cm/records/GroupRec.h"
#include "cm/records/StepOrder.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"

namespace {
// The tree hands over untyped pointers, so whatever is stored in reswaitpath, and any key used to
// search it, must be a cmStep.
int wait_order(const void* stored, const void* key) {
    return step_prio_compare(static_cast<const cmStep*>(stored), static_cast<const cmStep*>(key));
}
// Identifiers compare as text, not by number: "s.10" sorts before "s.9" because '1' is less than
// '9'. That is enough for finding a step, but a walk of the tree is not in numeric order.
int id_order(const void* stored, const void* key) {
    return std::strcmp(static_cast<const cmStep*>(stored)->id().c_str(),
                       static_cast<const cmStep*>(key)->id().c_str());
}

// The record lock's trace lines around a write.
class RecordWrite {
public:
    // Takes the lock for the guard's whole scope, so an early return releases it too. The guard
    // keeps a plain reference and the bare `fn` pointer: the reservation must outlive it, and the
    // text should be a literal or otherwise last as long.
    RecordWrite(const cmReservation& r, const char* fn) : r_(r), fn_(fn) {
        dprintfx(D_LOCK, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", fn_,
                 r_.rec.id.c_str(), r_.lock.value());
        r_.lock.p(fn_);
        dprintfx(D_LOCK, "RES: %s: Got Reservation write lock, value = %d\n", fn_, r_.lock.value());
    }
    // The trace line comes before the release because it still reads the record's id.
    ~RecordWrite() {
        dprintfx(D_LOCK, "RES: %s: Releasing lock on Reservation %s , value = %d\n", fn_, r_.rec.id.c_str(),
                 r_.lock.value());
        r_.lock.v(fn_);
    }

private:
    const cmReservation& r_;
    const char* fn_;
};

// The shared counterpart of RecordWrite. It can serve const methods because the reservation's lock
// is mutable.
class RecordRead {
public:
    RecordRead(const cmReservation& r, const char* fn) : r_(r), fn_(fn) {
        dprintfx(D_LOCK, "RES: %s: Attempting to lock Reservation %s for read, value = %d\n", fn_,
                 r_.rec.id.c_str(), r_.lock.value());
        r_.lock.pr(fn_);
        dprintfx(D_LOCK, "RES: %s: Got Reservation read lock, value = %d\n", fn_, r_.lock.value());
    }
    ~RecordRead() {
        dprintfx(D_LOCK, "RES: %s: Releasing lock on Reservation %s , value = %d\n", fn_, r_.rec.id.c_str(),
                 r_.lock.value());
        r_.lock.v(fn_);
    }

private:
    const cmReservation& r_;
    const char* fn_;
};
}  // namespace

std::atomic<uint64_t> cmReservation::window_changes{0};
std::atomic<int> cmReservation::cur_total_reservations{0};

// The result is reversed on purpose: a higher machine number compares as smaller and so comes
// first. For numbers 7 and 3 the result is -1, for 3 and 7 it is 1.
int machine_index_compare(const cmMachine* a, const cmMachine* b) {
    if (a->machine_index < b->machine_index) return 1;
    if (a->machine_index > b->machine_index) return -1;
    return 0;
}

cmReservation::cmReservation()
    : reswaitpath(wait_order, lockrank::StepQueueIndex), resrunningstepspath(id_order, lockrank::StepQueueIndex) {
    build();
}

// Only the record is filled in. The machine list and the bitmap stay empty even when the record
// names machines, until addMachines resolves those names; the reservation also starts uncounted,
// until initializeCM.
cmReservation::cmReservation(const Reservation& data)
    : reswaitpath(wait_order, lockrank::StepQueueIndex), resrunningstepspath(id_order, lockrank::StepQueueIndex) {
    rec.setData(data);
    // The daemon links its own occurrence; a travelling copy's is dropped.
    rec.first_occurrence = Ref<Reservation>();
    build();
}

void cmReservation::build() {
    include_first_occurrence_ = true;
    dprintfx(D_RESERVATION, "RES: A new cmReservation object has been created.\n");
}

// Gives back the references on the machines and nothing more. Taking the reservation off the
// machines' own lists and lowering the counts belong to removeAllMachines and uncount, which have
// to run while the object still exists.
cmReservation::~cmReservation() {
    dprintfx(D_RESERVATION, "RES: cmReservation destructor entered for %s.\n", rec.id.c_str());
    for (cmMachine* m : resnodespath) m->rel_ref("cmReservation::resnodespath");
    resnodespath.clear();
    for (cmMachine* m : alternate_machines_) m->rel_ref("cmReservation::alternate_machines_");
    alternate_machines_.clear();
}

int cmReservation::reservation_state() const {
    if (cmReservation* o = first_occurrence_.get()) return o->rec.state;
    return rec.state;
}

// The machine set changes only under "Update Queues", which its readers
// hold: they read it without the record lock, which ranks before the
// machines' and the reservation paths' locks they may hold.
bool cmReservation::holds_machine_index(int index) const {
    // With an occurrence present the parent's own bitmap is not consulted, even if the parent
    // holds the machine itself; own_machines() is the way to see the parent's.
    if (cmReservation* o = first_occurrence_.get()) return o->holds_machine_index(index);
    return reservation_bitmap.test(index);
}

int64_t cmReservation::start_time() const {
    if (cmReservation* o = first_occurrence_.get()) return o->rec.start_time;
    return rec.start_time;
}
int64_t cmReservation::duration() const { return rec.duration; }

std::vector<cmMachine*> cmReservation::reserved_machines() const {
    if (cmReservation* o = first_occurrence_.get()) return o->resnodespath;
    return resnodespath;
}

// Gives the object that planning should work on: the occurrence if there is one, nothing for a
// parent still without one, and the reservation itself when it is one-time or already an
// occurrence. Callers must therefore handle an empty result.
Ref<PlannedReservation> cmReservation::current_occurrence() {
    if (cmReservation* o = first_occurrence_.get())
        return Ref<PlannedReservation>(o, "cmReservation::current_occurrence");
    if (is_parent()) return {};
    return Ref<PlannedReservation>(this, "cmReservation::current_occurrence");
}

// The reference is taken while the read lock is held, so the occurrence stays alive for the caller
// even if createFirstOccurrence replaces it right afterwards.
Ref<cmReservation> cmReservation::first_occurrence() const {
    RecordRead r(*this, "Reservation* Reservation::getFirstOccurrence()");
    return first_occurrence_;
}

// The new occurrence starts with no machines. As the parent answers through it,
// reserved_machines() is empty and holds_machine_index() false from here on, until the caller adds
// machines to the occurrence.
int cmReservation::createFirstOccurrence(int n) {
    static const char* const fn = "int cmReservation::createFirstOccurrence(int)";
    // Declared ahead of the guard so that it is destroyed after it. If this was the last
    // reference, the old occurrence's destructor gives its machines back with this record's lock
    // already released, as the lock order demands.
    Ref<cmReservation> old;
    RecordWrite w(*this, fn);
    old = std::move(first_occurrence_);
    Ref<cmReservation> occ = Ref<cmReservation>::make(fn);
    // The previous occurrence has already been moved out by now, so after -1 the reservation has
    // no current occurrence.
    if (!occ) return -1;
    occ->rec.setData(rec);
    occ->rec.occurrence_flag = true;
    // The occurrence holds only its own resources and steps.
    occ->rec.reserved_nodes.clear();
    // These two lists are parallel, one entry per bound step, and have to be emptied together.
    occ->rec.bound_step_ids.clear();
    occ->rec.bound_step_occurrences.clear();
    occ->rec.HistoryPendingOccurrences.clear();
    // Example: a parent with the id "r.5" and n = 3 gives an occurrence "r.5.3" with occurrence_id
    // 3. With n = -1 both fields stay as copied, so the occurrence carries the parent's id.
    if (n != -1) {
        occ->rec.occurrence_id = n;
        occ->rec.id += ".";
        occ->rec.id += string(std::to_string(n).c_str());
    }
    first_occurrence_ = std::move(occ);
    return 0;
}

// Works only between an uncount and the next count: a reservation that was never counted has no
// remembered owner records, and one still counted would be counted twice.
void cmReservation::recount() {
    if (counted_ || !ever_counted_) return;
    initializeCM(user_rec, group_rec);
}

int cmReservation::machine_count() const { return static_cast<int>(resnodespath.size()); }

// The name and the machine object are checked separately, since the name may already be recorded
// without its machine, as in a record that has just been received. Adding a machine twice changes
// nothing and does not file the reservation again.
void cmReservation::addMachine(cmMachine* m) {
    static const char* const fn = "void cmReservation::addMachine(cmMachine*)";
    if (!m) {
        dprintfx(D_RESERVATION, "RES: cmReservation::addMachine: reservation %s: cm_machine==NULL\n", rec.id.c_str());
        return;
    }
    {
        RecordWrite w(*this, fn);
        if (std::find(rec.reserved_nodes.begin(), rec.reserved_nodes.end(), m->name()) == rec.reserved_nodes.end()) {
            rec.reserved_nodes.push_back(m->name());
            dprintfx(D_RESERVATION, "RES: cmReservation::addMachine: %s has been added to reserved_nodes of reservation %s.\n",
                     m->name().c_str(), rec.id.c_str());
        }
        if (std::find(resnodespath.begin(), resnodespath.end(), m) != resnodespath.end()) {
            dprintfx(D_RESERVATION,
                     "RES: cmReservation::addMachine: %s (index %d)  was already enqueued to resnodespath of reservation %s.\n",
                     m->name().c_str(), m->machine_index, rec.id.c_str());
            return;
        }
        // Keeps the list sorted with the highest machine number first. With 9, 6 and 2 in the
        // list, machine 4 goes in ahead of 2.
        auto at = std::lower_bound(resnodespath.begin(), resnodespath.end(), m,
                                   [](cmMachine* a, cmMachine* b) { return machine_index_compare(a, b) < 0; });
        // This reference belongs to the list entry; removeMachine or the destructor gives it back.
        m->get_ref("cmReservation::resnodespath");
        resnodespath.insert(at, m);
        reservation_bitmap.set(m->machine_index);
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::addMachine: %s (index %d)  has been enqueued to resnodespath of reservation %s(%s).\n",
                 m->name().c_str(), m->machine_index, rec.id.c_str(), "OK");
    }
    // Done after the guard's block because the record lock must not be held while a machine's lock
    // is taken. An occurrence is not filed; the machine knows the parent, which answers for it.
    if (!rec.occurrence_flag) m->addReservation(this);
}

// The name is the way in: a machine whose name is not in reserved_nodes is left untouched, even if
// it is in the list. With keepName nonzero the name stays in the record and only the link to the
// machine object goes.
void cmReservation::removeMachine(cmMachine* m, int keepName) {
    static const char* const fn = "void cmReservation::removeMachine(cmMachine*, int)";
    if (!m) {
        dprintfx(D_RESERVATION, "RES: cmReservation::removeMachine: reservation %s: cm_machine==NULL\n",
                 rec.id.c_str());
        return;
    }
    bool taken = false;
    {
        RecordWrite w(*this, fn);
        auto n = std::find(rec.reserved_nodes.begin(), rec.reserved_nodes.end(), m->name());
        if (n == rec.reserved_nodes.end()) {
            dprintfx(D_RESERVATION, "RES: cmReservation::removeMachine: %s is not found in reserved_nodes of reservation %s.\n",
                     m->name().c_str(), rec.id.c_str());
            return;
        }
        if (keepName == 0) {
            rec.reserved_nodes.erase(n);
            dprintfx(D_RESERVATION,
                     "RES: cmReservation::removeMachine: %s has been removed from reserved_nodes of reservation %s.\n",
                     m->name().c_str(), rec.id.c_str());
        }
        auto at = std::find(resnodespath.begin(), resnodespath.end(), m);
        if (at != resnodespath.end()) {
            // Clears the bit that addMachine set, so the machine's number must not change while it
            // is reserved; otherwise a stale bit would remain.
            reservation_bitmap.reset(m->machine_index);
            resnodespath.erase(at);
            taken = true;
            dprintfx(D_RESERVATION,
                     "RES: cmReservation::removeMachine: %s (index %d)  has been dequeued from resnodespath of reservation %s(%s).\n",
                     m->name().c_str(), m->machine_index, rec.id.c_str(), "OK");
        }
    }
    // Runs only when an entry really was removed, so a second call for the same machine cannot
    // drop a reference twice. The reference goes last because removeReservation still needs the
    // machine.
    if (taken) {
        if (!rec.occurrence_flag) m->removeReservation(this);
        m->rel_ref("cmReservation::resnodespath");
    }
}

// A name that resolves to no cmMachine is still recorded, so the reservation keeps it without a
// list entry or a bit in the bitmap.
void cmReservation::addMachines(const std::vector<string>& names) {
    for (const string& n : names) {
        Machine* found = Machine::find_machine(n.c_str());
        cmMachine* m = dynamic_cast<cmMachine*>(found);
        if (m) {
            addMachine(m);
        } else {
            RecordWrite w(*this, "void cmReservation::addMachines(Vector<String>&)");
            rec.reserved_nodes.push_back(n);
        }
        // The lookup's own reference is given back whether or not the cast succeeded; the list
        // entry has its own from addMachine.
        if (found) found->rel_ref("cmReservation::addMachines");
    }
}

void cmReservation::addMachines(const std::vector<cmMachine*>* machines) {
    if (!machines) return;
    for (cmMachine* m : *machines) addMachine(m);
}

// The list passed in must not be the one own_machines() returns, because removeMachine erases from
// that vector while this loop walks it.
void cmReservation::removeMachines(const std::vector<cmMachine*>* machines) {
    if (!machines) return;
    for (cmMachine* m : *machines) removeMachine(m, 0);
}

void cmReservation::registerAlternateMachines() {
    if (rec.occurrence_flag) return;
    // Names are gathered under the read lock and looked up after its release, since filing on a
    // machine must not happen under the record lock. The reservation's own machines are left out
    // because addMachine has filed it there already.
    std::vector<string> names;
    {
        RecordRead r(*this, "void cmReservation::registerAlternateMachines()");
        for (size_t k = 0; k < rec.alternate_host_lists.size(); ++k)
            for (const string& n : rec.alternate_hosts(static_cast<int>(k)))
                if (std::find(rec.reserved_nodes.begin(), rec.reserved_nodes.end(), n) == rec.reserved_nodes.end() &&
                    std::find(names.begin(), names.end(), n) == names.end())
                    names.push_back(n);
    }
    for (const string& n : names) {
        Machine* found = Machine::find_machine(n.c_str());
        if (auto* m = dynamic_cast<cmMachine*>(found);
            m && std::find(alternate_machines_.begin(), alternate_machines_.end(), m) == alternate_machines_.end()) {
            m->get_ref("cmReservation::alternate_machines_");
            alternate_machines_.push_back(m);
            m->addReservation(this);
        }
        if (found) found->rel_ref("cmReservation::registerAlternateMachines");
    }
}

void cmReservation::removeAllMachines() {
    std::vector<cmMachine*> alternates;
    // The member is emptied before any machine is called, so a repeated call finds nothing left to
    // take off.
    alternates.swap(alternate_machines_);
    for (cmMachine* m : alternates) {
        m->removeReservation(this);
        m->rel_ref("cmReservation::alternate_machines_");
    }
    // Works on a copy, because removeMachine takes the write lock for each name. The names
    // themselves stay in the record (keepName is 1), which lets replaceMachines or a later
    // addMachines decide what becomes of them.
    std::vector<string> names;
    {
        ReadGuard g(lock, "void cmReservation::removeAllMachines()");
        names = rec.reserved_nodes;
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        Machine* found = Machine::find_machine(it->c_str());
        if (cmMachine* m = dynamic_cast<cmMachine*>(found)) removeMachine(m, 1);
        if (found) found->rel_ref("cmReservation::removeAllMachines");
    }
}

void cmReservation::replaceMachines(const std::vector<cmMachine*>* machines) {
    // The machines must go before the names are cleared: removeAllMachines finds them through
    // reserved_nodes and would leave them linked if that were already empty. A null list then
    // leaves the reservation with no machines.
    removeAllMachines();
    {
        RecordWrite w(*this, "void cmReservation::replaceMachines(SimpleVector<cmMachine*>*)");
        rec.reserved_nodes.clear();
    }
    addMachines(machines);
}

// The owner records are remembered so that uncount lowers exactly the counts raised here. Either
// may be null, in which case only the others are counted.
void cmReservation::initializeCM(UserRec* u, GroupRec* g) {
    if (counted_) return;
    user_rec = u;
    group_rec = g;
    int total = ++cur_total_reservations;
    if (u) u->cur_total_reservations++;
    if (g) g->cur_total_reservations++;
    counted_ = true;
    ever_counted_ = true;
    dprintfx(D_RESERVATION,
             "RES: Adding reservation %s: schedd=%s; cur_total_reservations = %d for cluster, %d for User %s, %d for "
             "Group %s\n",
             rec.id.c_str(), rec.schedd_host.c_str(), total, u ? u->cur_total_reservations : 0,
             u ? u->name.c_str() : "", g ? g->cur_total_reservations : 0, g ? g->name.c_str() : "");
}

// Leaves user_rec and group_rec set, which is what lets recount restore the same counts later.
void cmReservation::uncount() {
    if (!counted_) return;
    counted_ = false;
    if (user_rec) user_rec->cur_total_reservations--;
    if (group_rec) group_rec->cur_total_reservations--;
    --cur_total_reservations;
}

void cmReservation::setReservationStatus_only(int state) {
    RecordWrite w(*this, "void Reservation::setReservationStatus(reservation_state_code)");
    rec.state = state;
    // Raised after the write and still under the lock, so a planner that sees the new count and
    // then reads under the lock finds the new state.
    note_window_change();
}
void cmReservation::setActualReservationStartTime(int64_t t) {
    RecordWrite w(*this, "void Reservation::setActualReservationStartTime(time_t)");
    rec.actual_start_time = t;
}
void cmReservation::setActualReservationEndTime(int64_t t) {
    RecordWrite w(*this, "void Reservation::setActualReservationEndTime(time_t)");
    rec.actual_end_time = t;
}
void cmReservation::incrementReservationUpdateCount() {
    RecordWrite w(*this, "void Reservation::incrementReservationUpdateCount()");
    rec.update_count++;
}
// Raises the update count as well, so a caller that also calls incrementReservationUpdateCount
// records two updates.
void cmReservation::setReservationModificationTime(int64_t t) {
    RecordWrite w(*this, "void Reservation::setReservationModificationTime(time_t)");
    rec.modification_time = t;
    rec.update_count++;
}
void cmReservation::reservationLastModifiedBy(const string& who) {
    RecordWrite w(*this, "void Reservation::reservationLastModifiedBy(const String&)");
    rec.last_modified_by = who;
}
void cmReservation::setModeShared(bool on) {
    RecordWrite w(*this, "void Reservation::setModeShared(Boolean)");
    rec.mode = on ? (rec.mode | RESERVATION_SHARED) : (rec.mode & ~RESERVATION_SHARED);
}
void cmReservation::setModeRemoveOnIdle(bool on) {
    RecordWrite w(*this, "void Reservation::setModeRemoveOnIdle(Boolean)");
    rec.mode = on ? (rec.mode | RESERVATION_REMOVE_ON_IDLE) : (rec.mode & ~RESERVATION_REMOVE_ON_IDLE);
}

// The returned copy is complete before the guard's destructor runs, so no writer can change the
// record halfway through.
Reservation cmReservation::snapshot() const {
    RecordRead r(*this, "Reservation cmReservation::snapshot()");
    return Reservation(rec);
}

void cmReservation::to_string(string& out) const {
    RecordRead r(*this, "virtual String& cmReservation::to_string(String&)");
    rec.to_string(out);
    out += "\t RES: reservation_bitmap = ";
    out += reservation_bitmap.to_string();
    out += "\n\t RES: resnodespath.count() = ";
    out += string(std::to_string(resnodespath.size()).c_str());
    out += "\n\t RES: reswaitpath.count() = ";
    out += string(std::to_string(reswaitpath.count()).c_str());
    out += "\n\t RES: resrunningstepspath.count() = ";
    out += string(std::to_string(resrunningstepspath.count()).c_str());
    out += "\n";
}

// Takes no lock itself. The index, or -1 when the step is not bound, holds only as long as the
// caller keeps the record lock, since a removal shifts the later entries.
int cmReservation::locate_bound_step(const string& step_id) const {
    for (size_t i = 0; i < rec.bound_step_ids.size(); i++)
        if (rec.bound_step_ids[i] == step_id) return static_cast<int>(i);
    return -1;
}

void cmReservation::insert_bound_step(const string& step_id, int occurrence) {
    rec.bound_step_ids.push_back(step_id);
    rec.bound_step_occurrences.push_back(occurrence);
}

void cmReservation::remove_bound_step(int index) {
    if (index < 0 || index >= static_cast<int>(rec.bound_step_ids.size())) return;
    rec.bound_step_ids.erase(rec.bound_step_ids.begin() + index);
    // The occurrence list may be shorter than the id list, so its bound is checked on its own.
    // With three ids and two occurrence numbers, removing index 2 erases only the id.
    if (index < static_cast<int>(rec.bound_step_occurrences.size()))
        rec.bound_step_occurrences.erase(rec.bound_step_occurrences.begin() + index);
}
