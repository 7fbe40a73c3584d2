/*
 * Moves reservations through their life: enqueue_reservation files one in the global path and in
 * the timed queue for its state, and the queues' process methods carry it from setup to start, end
 * and removal. setReservationStatus is the common step for state changes and adjusts machine use
 * as it goes. The planning half lends the scheduler these reservations, enters waiting ones on its
 * virtual timeline and lifts a reservation's own hold while its step is placed. Shared state is
 * the global and active paths, each under its own lock, with the global lock first when both are
 * held.
 */
#include "cm/reservations/Reservations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/StepQueues.h"
#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/GroupRec.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/StepSubsystems.h"
#include "cm/scheduler/ClusterAvailabilitySpace.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "cm/scheduler/WorkingRange.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"

namespace {
// The id with its occurrence part cut off, so that looking up an occurrence's id reaches the entry
// filed for its parent. The occurrence number itself is dropped here.
std::string base_key(const string& id) {
    int occ;
    return std::string(cut_occurrence_id(id, occ).c_str());
}

// The reservation entries of the resource-allocation list by reservation
// and start: an open-addressed set refilled for each look-up round (the
// list holds a few hundred entries at most), kept per thread so that its
// table is not made again every time.
class TimelineEntries {
public:
    // Rebuilds the set from the list. The capacity is a power of two, as the mask needs, and at
    // least twice the entries plus two, so an empty slot remains and every probe ends. For 20
    // entries the bound is 42, so cap goes 16, 32, 64 and the mask is 63.
    void fill(SimpleVector<ResourceAllocation*>& list) {
        size_t cap = 16;
        while (cap < 2 * static_cast<size_t>(list.size()) + 2) cap *= 2;
        // Clears what an earlier round left; the vector keeps its storage when it is already large
        // enough.
        slots_.assign(cap, Slot{});
        mask_ = cap - 1;
        for (int i = 0; i < list.size(); ++i) {
            // Null entries and allocations that are not for reservations are passed over, though
            // they still counted towards the capacity.
            ReservationAllocation* a = list[i] ? list[i]->asReservationAllocation() : nullptr;
            if (!a) continue;
            const void* r = a->reservation();
            // Linear probing: step on from the hashed slot until an empty one, or one with the
            // same reservation and start, is found. A duplicate therefore overwrites its own slot
            // and takes no second one.
            size_t k = slot_of(r, a->start_time);
            while (slots_[k].r && !(slots_[k].r == r && slots_[k].t == a->start_time)) k = (k + 1) & mask_;
            slots_[k] = Slot{r, a->start_time};
        }
    }
    // Must follow at least one fill on this thread, since an unfilled table has no slots to probe.
    bool contains(const void* r, int64_t t) const {
        // An empty slot ends the search. That is sound because entries are not taken out singly,
        // so no gap can open in the middle of a probe run.
        for (size_t k = slot_of(r, t); slots_[k].r; k = (k + 1) & mask_)
            if (slots_[k].r == r && slots_[k].t == t) return true;
        return false;
    }

private:
    // A null r marks an empty slot; t is the start time that tells one reservation's several
    // entries apart.
    struct Slot {
        const void* r = nullptr;
        int64_t t = 0;
    };
    size_t slot_of(const void* r, int64_t t) const {
        // The products wrap modulo 2^64 by design. Pointers are aligned, so their low bits carry
        // little, and the mask keeps low bits only; folding the high bits down by the shift lets
        // them take part in the choice of slot.
        uint64_t h = reinterpret_cast<uintptr_t>(r) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(t) * 0xC2B2AE3D27D4EB4Full;
        return static_cast<size_t>(h ^ (h >> 29)) & mask_;
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
};

// The table outlives the call, so it still holds the previous round's entries until fill is called
// again. The reference belongs to the calling thread.
TimelineEntries& timeline_entries() {
    thread_local TimelineEntries entries;
    return entries;
}
}  // namespace

// Orders by start time, then by id, giving 0 only when both agree. The times are compared and not
// subtracted, since a 64-bit difference may not fit the int result.
int reservation_start_time_compare(const cmReservation* a, const cmReservation* b) {
    if (a->rec.start_time != b->rec.start_time) return a->rec.start_time < b->rec.start_time ? -1 : 1;
    return strcmp(a->rec.id.c_str(), b->rec.id.c_str());
}
// The same scheme on the end time, again with the id to settle equal times.
int reservation_end_time_compare(const cmReservation* a, const cmReservation* b) {
    int64_t ea = a->rec.end_time(), eb = b->rec.end_time();
    if (ea != eb) return ea < eb ? -1 : 1;
    return strcmp(a->rec.id.c_str(), b->rec.id.c_str());
}

// ---- the timed queues

ReservationSetupQueue::ReservationSetupQueue(Reservations& o)
    : ReservationTimedQueue(o, &reservation_start_time_compare) {}
ReservationStartQueue::ReservationStartQueue(Reservations& o)
    : ReservationTimedQueue(o, &reservation_start_time_compare) {}
ReservationEndQueue::ReservationEndQueue(Reservations& o) : ReservationTimedQueue(o, &reservation_end_time_compare) {}
ReservationRemoveQueue::ReservationRemoveQueue(Reservations& o)
    : ReservationTimedQueue(o, &reservation_end_time_compare) {}

// The due time of this queue is the setup time, while its order comes from the start time
// comparison.
time_t ReservationSetupQueue::get_timestamp(cmReservation* r) { return static_cast<time_t>(r->rec.setup_time); }
time_t ReservationStartQueue::get_timestamp(cmReservation* r) { return static_cast<time_t>(r->rec.start_time); }
time_t ReservationEndQueue::get_timestamp(cmReservation* r) { return static_cast<time_t>(r->rec.end_time()); }
// A finished reservation stays for remove_completed after its actual end: with an end of 1000 and
// a setting of 300 it is due at 1300. The setting is an atomic stored by to_remove_queue; relaxed
// order is enough because no other data is published through it.
time_t ReservationRemoveQueue::get_timestamp(cmReservation* r) {
    return static_cast<time_t>(r->rec.actual_end_time + remove_completed.load(std::memory_order_relaxed));
}

namespace {
// The states a reservation does not leave through the setup, start and end queues; their process
// methods test this first, because a cancel may have come before the timer.
bool finished(const cmReservation* r) {
    return r->rec.state == RESERVATION_CANCEL || r->rec.state == RESERVATION_COMPLETE;
}

// " LOCK: Update Queues lock requested for ..." around a queue's action.
class QueueAction {
public:
    // Takes the update-queues lock for the life of the object, or until release is called.
    explicit QueueAction(const char* fn) : fn_(fn) {
        dprintfx(D_LOCK, " LOCK: Update Queues lock requested for %s\n", fn_);
        l_ = new UpdateQueuesLock(fn_);
        dprintfx(D_LOCK, " LOCK: Update Queues lock was acquired for %s\n", fn_);
    }
    ~QueueAction() { release(); }
    // May be called early and is called again by the destructor; the null pointer makes the second
    // call do nothing, so the lock is given back once.
    void release() {
        if (!l_) return;
        delete l_;
        l_ = nullptr;
        dprintfx(D_LOCK, " LOCK: Queues lock was released for %s\n", fn_);
    }

private:
    const char* fn_;
    UpdateQueuesLock* l_ = nullptr;
};
}  // namespace

// Runs when the setup time has come: the reservation leaves this queue, gets its machines marked
// and prepared, and then waits in the start queue.
int ReservationSetupQueue::process(cmReservation* r) {
    static const char* const fn = "ReservationSetupQueue::process";
    dprintfx(D_RESERVATION, "RES: ReservationSetupQueue::process: Reservation %s has reached its setup begin time.\n",
             r->rec.id.c_str());
    QueueAction a(fn);
    // Keeps r alive whatever references dequeue gives up. Being declared after the lock object, it
    // is dropped before the lock is released.
    Ref<cmReservation> keep(r, fn);
    // Taken off before the state test, so that a finished reservation leaves the queue too.
    dequeue(r);
    if (finished(r)) {
        dprintfx(D_RESERVATION,
                 "RES: ReservationSetupQueue::process: Reservation %s is in %s state. The SETUP process will not continue.\n",
                 r->rec.id.c_str(), reservation_state(r->rec.state));
        return 0;
    }
    // The status change does the real work, marking the machines reserved and running
    // setupReservation, so it comes before the reservation is handed to the start queue.
    owner_.setReservationStatus(r, RESERVATION_SETUP);
    dprintfx(D_RESERVATION, "RES: ReservationSetupQueue::process: the state of Reservation %s has been changed to SETUP.\n",
             r->rec.id.c_str());
    int ok = owner_.reservationstartqueue.enqueue(r);
    dprintfx(D_RESERVATION,
             "RES: ReservationSetupQueue::process: Reservation %s has been enqueued to reservationstartqueue(%s).\n",
             r->rec.id.c_str(), ok ? "OK" : "FAILED");
    return 0;
}

// Turns the reservation ACTIVE, tells the schedd, and files it in the end queue and the active
// path. The inner block ends the queue lock before the scheduler is asked for a cycle.
int ReservationStartQueue::process(cmReservation* r) {
    static const char* const fn = "ReservationStartQueue::process";
    dprintfx(D_RESERVATION, "RES: ReservationStartQueue::process: Reservation %s has reached its start time\n",
             r->rec.id.c_str());
    {
        QueueAction a(fn);
        Ref<cmReservation> keep(r, fn);
        dequeue(r);
        if (finished(r)) {
            dprintfx(D_RESERVATION,
                     "RES: ReservationStartQueue::process: Reservation %s is in %s state. The reservation will not become "
                     "active.\n",
                     r->rec.id.c_str(), reservation_state(r->rec.state));
        } else {
            owner_.setReservationStatus(r, RESERVATION_ACTIVE);
            // The update count and the actual start time are set before sendReservationData, so
            // that the data sent can carry them.
            r->incrementReservationUpdateCount();
            r->setActualReservationStartTime(Clock::now());
            owner_.sendReservationData(r);
            dprintfx(D_RESERVATION,
                     "RES: ReservationStartQueue::process: the state of Reservation %s has been changed to ACTIVE\n",
                     r->rec.id.c_str());
            int ok = owner_.reservationendqueue.enqueue(r);
            dprintfx(D_RESERVATION,
                     "RES: ReservationStartQueue::process: Reservation %s has been enqueued to reservationendqueue(%s).\n",
                     r->rec.id.c_str(), ok ? "OK" : "FAILED");
            // From here active_reservations can show the reservation, or an occurrence's parent,
            // to the planner.
            owner_.active_add(r);
            dprintfx(D_RESERVATION,
                     "RES: ReservationStartQueue::process: Reservation %s has been enqueued to "
                     "active_reservation_path(%s). Actual start time=%d.\n",
                     r->rec.id.c_str(), "OK", static_cast<int>(r->rec.actual_start_time));
        }
    }
    // The cycle is requested on the finished branch as well; the tap is optional and is tested
    // before use.
    dprintfx(D_SCHED, "ReservationStartQueue:process requests NEGOTIATOR CYCLE\n");
    if (owner_.host().tap) owner_.host().tap();
    return 0;
}

// Completes the reservation: the status change frees its machines and counts, the remove order
// goes out, a recurring one is moved on, and the reservation waits in the remove queue.
int ReservationEndQueue::process(cmReservation* r) {
    static const char* const fn = "ReservationEndQueue::process";
    dprintfx(D_RESERVATION, "RES: ReservationEndQueue::process: Reservation %s has reached its end time\n",
             r->rec.id.c_str());
    QueueAction a(fn);
    Ref<cmReservation> keep(r, fn);
    dequeue(r);
    if (finished(r)) {
        dprintfx(D_RESERVATION,
                 "RES: ReservationEndQueue::process: Reservation %s is in %s state. The END process will not continue.\n",
                 r->rec.id.c_str(), reservation_state(r->rec.state));
        return 0;
    }
    owner_.setReservationStatus(r, RESERVATION_COMPLETE);
    r->incrementReservationUpdateCount();
    dprintfx(D_RESERVATION, "RES: ReservationEndQueue::process: the state of Reservation %s has been changed to COMPLETE\n",
             r->rec.id.c_str());
    bool out = owner_.active_remove(r);
    dprintfx(D_RESERVATION,
             "RES: ReservationEndQueue::process: Reservation %s has been dequeued from active_reservation_path(%s).\n",
             r->rec.id.c_str(), out ? "OK" : "FAILED");
    // Read once, before the steps below, and used twice, so that the pending occurrence and the
    // recurring step go together. An occurrence id of -1 names no occurrence and leaves both out.
    const bool recurring = r->rec.recurring() && r->rec.occurrence_id != -1;
    if (recurring) {
        // The record lock covers only this assignment and is free again before the remove order is
        // sent. The list is replaced, not extended: it then holds just the occurrence that ended,
        // ready for the order below.
        WriteGuard w(r->lock, fn);
        r->rec.HistoryPendingOccurrences.assign(1, r->rec.occurrence_id);
    }
    owner_.sendReservationRemoveOrder(r);
    if (recurring) owner_.processRecurringReservation(r->rec.id, false);
    owner_.to_remove_queue(r);
    // Gives up the queue lock before calling out through the tap; the destructor then finds
    // nothing to release.
    a.release();
    if (owner_.host().tap) owner_.host().tap();
    return 0;
}

// The actual end time is stamped by Reservations::to_remove_queue before the
// reservation is queued: this runs under the queue's lock, which comes after
// the record lock.
void ReservationRemoveQueue::set_timestamp(cmReservation* r) { (void)r; }

// The last stage: once the keeping time is over, removeReservationFromQueue decides whether the
// reservation leaves the global path or only drops its pending occurrences.
int ReservationRemoveQueue::process(cmReservation* r) {
    static const char* const fn = "ReservationRemoveQueue::process";
    dprintfx(D_RESERVATION, "RES: ReservationRemoveQueue::process: Reservation %s has reached its remove time\n",
             r->rec.id.c_str());
    QueueAction a(fn);
    Ref<cmReservation> keep(r, fn);
    dequeue(r);
    owner_.removeReservationFromQueue(r);
    return 0;
}

// Files a finished reservation for later removal. A recurring parent that still lists pending
// occurrences skips the block below, so its steps stay bound and its machines stay in place; a
// one-time reservation, an occurrence or a parent with none pending is wound up.
void Reservations::to_remove_queue(cmReservation* r) {
    if (r->rec.reservation_type == 0 || r->rec.occurrence_flag || r->rec.HistoryPendingOccurrences.empty()) {
        // Must come before the enqueue, because the queue works out its due time from the actual
        // end time.
        r->setActualReservationEndTime(Clock::now());
        dprintfx(D_RESERVATION,
                 "RES: ReservationRemoveQueue::set_timestamp: Reservation %s has been enqueued to "
                 "reservationremovequeue. Actual end time = %d.\n",
                 r->rec.id.c_str(), static_cast<int>(r->rec.actual_end_time));
        unbind_all_steps(r);
        r->removeAllMachines();
    }
    // Refreshes the setting that get_timestamp adds, so it too has to be stored before the
    // enqueue.
    reservationremovequeue.remove_completed.store(settings().remove_completed, std::memory_order_relaxed);
    int ok = reservationremovequeue.enqueue(r);
    dprintfx(D_RESERVATION, "RES: Reservation %s has been enqueued to reservationremovequeue(%s).\n", r->rec.id.c_str(),
             ok ? "OK" : "FAILED");
    if (host_.daemon) step_subsystems().set_work_pending();
}

// ---- the daemon's reservations

Reservations::Reservations(ReservationHost host)
    : reservationsetupqueue(*this),
      reservationstartqueue(*this),
      reservationendqueue(*this),
      reservationremovequeue(*this),
      host_(std::move(host)) {
    register_reservation_records();
}

// The queues call back into this object through owner_, so they are stopped here, before any
// member is destroyed.
Reservations::~Reservations() {
    reservationsetupqueue.stop();
    reservationstartqueue.stop();
    reservationendqueue.stop();
    reservationremovequeue.stop();
}

// Values given by set_settings win; otherwise the configuration is read anew on each call, so a
// changed one is seen the next time. Without a configuration the defaults of Settings are
// returned.
Reservations::Settings Reservations::settings() const {
    if (settings_set_) return settings_;
    Settings s;
    ConfigRef cfg = ZvConfig::current();
    if (!cfg) return s;
    const ZvCluster& k = cfg->cluster();
    s.max_reservations = k.get_int("MAX_RESERVATIONS");
    // Configured in minutes and kept in seconds: 5 becomes 300. The cast comes first so that the
    // product is made in 64 bits.
    s.min_advance = static_cast<int64_t>(k.get_int("RESERVATION_MIN_ADVANCE_TIME")) * 60;
    s.setup = k.get_int("RESERVATION_SETUP_TIME");
    s.remove_completed = k.get_int("NEGOTIATOR_REMOVE_COMPLETED");
    s.backfill = backfill_scheduler();
    s.preempt_invading = k.get_bool("PREEMPT_INVADING_STEPS");
    s.preempt_method = k.get_int("DEFAULT_PREEMPT_METHOD");
    s.admins = k.administrators();
    return s;
}

// A null pointer drops the override and goes back to the configuration.
void Reservations::set_settings(const Settings* s) {
    settings_set_ = s != nullptr;
    if (s) settings_ = *s;
}

// Gives a counted reference made under the read lock, so the result stays valid after the
// reservation leaves the path. It is empty for an unknown id, and for an occurrence's id it is the
// parent.
Ref<cmReservation> Reservations::find(const string& id) {
    ReadGuard g(global_lock(), "Reservations::find", "global_reservation_path.lock");
    auto it = global_.find(base_key(id));
    return it == global_.end() ? Ref<cmReservation>() : it->second;
}

// A snapshot: callers can walk the references and take other locks without holding this one, but
// may meet reservations that have left the path since.
std::vector<Ref<cmReservation>> Reservations::all() {
    ReadGuard g(global_lock(), "Reservations::all", "global_reservation_path.lock");
    std::vector<Ref<cmReservation>> out;
    for (auto& [k, r] : global_) out.push_back(r);
    return out;
}

std::vector<Ref<cmReservation>> Reservations::active() {
    ReadGuard g(active_lock(), "Reservations::active", "active_reservation_path.lock");
    return active_;
}

int Reservations::count() {
    ReadGuard g(global_lock(), "Reservations::count", "global_reservation_path.lock");
    return static_cast<int>(global_.size());
}

// Adds to the active path in start order, once per reservation. For an occurrence the parent is
// remembered as well, since active_reservations hands out the parent in its place.
void Reservations::active_add(cmReservation* r) {
    // The planner works on an occurrence's parent (looked up first: the
    // global path's lock comes before the active path's).
    Ref<cmReservation> parent;
    if (r->rec.occurrence_flag) parent = find(r->rec.id);
    WriteGuard g(active_lock(), "Reservations::active_add", "active_reservation_path.lock");
    // Done before the duplicate test, so a repeated call still refreshes the parent.
    if (parent) active_parents_[r] = parent;
    for (auto& a : active_)
        if (a.get() == r) return;
    // The path is kept sorted by this same comparison, which is what lets the binary search find
    // the place.
    auto at = std::lower_bound(active_.begin(), active_.end(), r, [](const Ref<cmReservation>& a, cmReservation* b) {
        return reservation_start_time_compare(a.get(), b) < 0;
    });
    active_.insert(at, Ref<cmReservation>(r, "active_reservation_path"));
}

// Matches by address, not by id, and tells whether the reservation was there.
bool Reservations::active_remove(cmReservation* r) {
    // Declared before the guard so that it is destroyed after it: if this was the last reference,
    // the reservation is deleted with the lock already free.
    Ref<cmReservation> gone;
    WriteGuard g(active_lock(), "Reservations::active_remove", "active_reservation_path.lock");
    for (auto it = active_.begin(); it != active_.end(); ++it)
        if (it->get() == r) {
            gone = std::move(*it);
            active_.erase(it);
            active_parents_.erase(r);
            return true;
        }
    return false;
}

// Writes the new state and then does what entering it calls for. It does not touch the timed
// queues or the active path; the callers do that around it.
void Reservations::setReservationStatus(cmReservation* r, int state) {
    static const char* const fn = "void cmReservation::setReservationStatus(reservation_state_code)";
    dprintfx(D_RESERVATION | 0x20000, "%s: %s (OLD) => %s (NEW)\n", fn, reservation_state(r->rec.state),
             reservation_state(state));
    // The state is stored before the side effects, so the methods called below see the new one.
    r->setReservationStatus_only(state);
    switch (state) {
    case RESERVATION_WAITING:
        // A recurring reservation waiting for its next occurrence again
        // counts again, however often a CANCEL lowered its counts.
        if (r->is_parent()) r->recount();
        break;
    case RESERVATION_SETUP:
        // The machines are marked before setupReservation prepares them and preempts the steps in
        // the way.
        change_reserved_machine_status(r, 1);
        setupReservation(r);
        break;
    case RESERVATION_ACTIVE: change_reserved_machine_status(r, 1); break;
    // Sharing lets go of the machines' real use although the reservation goes on until its end
    // time.
    case RESERVATION_ACTIVE_SHARED: change_reserved_machine_status(r, 0); break;
    case RESERVATION_CANCEL:
        // Counts are lowered for one-time reservations and parents only; an occurrence's own
        // cancel leaves them as they are.
        if (!r->rec.occurrence_flag) r->uncount();
        cancel_reservation(r);
        break;
    case RESERVATION_COMPLETE:
        if (!r->rec.occurrence_flag) r->uncount();
        change_reserved_machine_status(r, 0);
        break;
    default: dprintfx(D_ALWAYS, "%s: unknown state (%d).\n", fn, state);
    }
}

// Marks (1) or frees (0) the real reservation use of each reserved machine, with holders_
// recording who has it. Other status values and a null reservation are ignored.
void Reservations::change_reserved_machine_status(cmReservation* r, int status) {
    static const char* const fn = "void Hard::change_reserved_machine_status(cmReservation*, int)";
    if (!r || (status != 0 && status != 1)) return;
    // A recurring parent is skipped, because its machines are marked through its occurrence.
    if (r->rec.reservation_type == 1 && !r->rec.occurrence_flag) return;
    for (cmMachine* m : r->reserved_machines()) {
        MachineLock l(m, fn);
        Holder& h = holders_[m->name().c_str()];
        // While two reservations overlap on a machine, the first release only ends the overlap.
        // Say A holds it and B enters SETUP before A ends: use stays 1, the holder becomes B and
        // overlap is set. A's release clears the flag, use stays 1 for B, and B's own release sets
        // it to 0.
        if (h.overlap && status == 0) {
            h.overlap = false;
            continue;
        }
        // The id test separates a second reservation from the same one marking again, as happens
        // when SETUP is followed by ACTIVE; the latter falls through and simply sets 1 again.
        if (m->reservation_use.getReal() >= 1 && status == 1 && h.id != r->rec.id) {
            h.overlap = true;
            h.id = r->rec.id;
            continue;
        }
        h.id = status ? r->rec.id : string();
        m->reservation_use.setReal(status);
    }
}

// Looks up with find, so asking about an unknown machine adds no entry. An empty result means the
// machine is unknown or freed.
string Reservations::holder_of(const string& machine, bool* overlap) {
    auto it = holders_.find(machine.c_str());
    if (overlap) *overlap = it != holders_.end() && it->second.overlap;
    return it == holders_.end() ? string() : it->second.id;
}

void Reservations::cancel_reservation(cmReservation* r) {
    static const char* const fn = "void Hard::cancel_reservation(cmReservation*)";
    dprintfx(D_FULLDEBUG, "%s: Entered\n", fn);
    int64_t now = Clock::now();
    // A half-open window: with setup at 900 and end at 2000, a cancel at 900 frees the machines,
    // while one at 899 or at 2000 leaves them untouched.
    if (r->rec.setup_time <= now && now < r->rec.end_time()) {
        dprintfx(D_RESERVATION, "Hard::cancel_reservation: Reservation %s has been canceled from active status.\n",
                 r->rec.id.c_str());
        for (cmMachine* m : r->reserved_machines()) {
            dprintfx(D_RESERVATION, "Hard::cancel_reservation: Change machine:%s status to free.\n", m->name().c_str());
            MachineLock l(m, fn);
            m->reservation_use.setReal(0);
        }
    }
}

// Files a new or recovered reservation by its state. The result says whether its mode was reset,
// not whether it was filed: false also comes back when no first occurrence could be made.
bool Reservations::enqueue_reservation(cmReservation* r, bool recovering) {
    static const char* const fn = "bool enqueue_reservation(cmReservation*, Boolean)";
    // A recurring reservation files its current occurrence in the queues.
    cmReservation* const parent = r;
    r = create_first_occurrence(parent, recovering);
    if (!r) {
        dprintfx(D_ALWAYS, "RES:%s: Error in create Reservation %s first occurrence.\n", fn, parent->rec.id.c_str());
        return false;
    }
    {
        WriteGuard g(global_lock(), fn, "global_reservation_path.lock");
        // An entry already under this key is kept as it is. The version rises only on a real
        // insertion, which makes planned_order and window_index rebuild.
        auto [it, added] =
            global_.emplace(base_key(parent->rec.id), Ref<cmReservation>(parent, "global_reservation_path"));
        if (added) ++global_version_;
        if (added)
            dprintfx(D_RESERVATION, "RES:%s: Reservation %s has been added to global_reservation_path.\n", fn,
                     parent->rec.id.c_str());
        else
            dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on global_reservation_path.\n", fn,
                     parent->rec.id.c_str());
    }
    // Noted before the recovery branches below can change the mode; the comparison at the end
    // decides on the mail and the result.
    const int old_mode = r->rec.mode;
    const int64_t now = Clock::now();
    // A refused enqueue is logged and the filing carries on.
    auto queue = [&](ReservationTimedQueue& q, const char* name) {
        if (q.enqueue(r))
            dprintfx(D_RESERVATION, "RES:%s: Reservation %s has been added to %s.\n", fn, r->rec.id.c_str(), name);
        else
            dprintfx(D_ALWAYS, "RES:%s: Reservation %s is already on %s.\n", fn, r->rec.id.c_str(), name);
    };
    const int bits = RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE;
    switch (r->rec.state) {
    case RESERVATION_WAITING:
        queue(reservationsetupqueue, "reservationsetupqueue");
        // On recovery a reservation still WAITING after its setup time is late, so its SHARED and
        // REMOVE_ON_IDLE modes are turned off; one whose setup is still ahead keeps them.
        if (recovering && r->rec.setup_time <= now && (r->rec.mode & bits)) {
            dprintfx(D_RESERVATION,
                     "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state whose setup time has "
                     "already passed.\n",
                     fn, r->rec.id.c_str(), reservation_state(r->rec.state));
            r->setModeShared(false);
            r->setModeRemoveOnIdle(false);
        }
        break;
    case RESERVATION_SETUP:
        queue(reservationstartqueue, "reservationstartqueue");
        if (recovering && (r->rec.mode & bits)) {
            dprintfx(D_RESERVATION, "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state.\n",
                     fn, r->rec.id.c_str(), reservation_state(r->rec.state));
            r->setModeShared(false);
            r->setModeRemoveOnIdle(false);
        }
        break;
    case RESERVATION_ACTIVE:
    case RESERVATION_ACTIVE_SHARED:
        // Steps in the way are preempted before the reservation shows up on the active path.
        preemptInvadingSteps(parent);
        active_add(r);
        dprintfx(D_RESERVATION, "RES:%s: Reservation %s has been added to active_reservation_path.\n", fn,
                 r->rec.id.c_str());
        queue(reservationendqueue, "reservationendqueue");
        if (recovering && (r->rec.mode & RESERVATION_REMOVE_ON_IDLE)) {
            dprintfx(D_RESERVATION, "RES:%s: Disabling REMOVE_ON_IDLE mode for reservation %s in %s state.\n", fn,
                     r->rec.id.c_str(), reservation_state(r->rec.state));
            r->setModeRemoveOnIdle(false);
        }
        // Only plain ACTIVE loses SHARED here. One recovered as ACTIVE_SHARED has already been
        // shared and keeps the mode, though REMOVE_ON_IDLE is disabled for both.
        if (recovering && r->rec.state == RESERVATION_ACTIVE && (r->rec.mode & RESERVATION_SHARED)) {
            dprintfx(D_RESERVATION, "RES:%s: Disabling SHARED mode for reservation %s in %s state.\n", fn,
                     r->rec.id.c_str(), reservation_state(r->rec.state));
            r->setModeShared(false);
        }
        break;
    // Finished reservations enter the global path but no timed queue from here.
    default: break;
    }
    const bool reset = r->rec.mode != old_mode;
    if (reset) modeResetMail(r, old_mode);

    // The orphans that named this reservation are bound now.
    std::vector<Ref<cmStep>> orphans;
    if (host_.daemon) {
        cm& c = host_.daemon->core();
        // The matching steps are gathered with references first and dequeued afterwards, so the
        // path is not changed while it is being scanned.
        BTreeManager<cmStep, char>::PathVector path(0, 5);
        c.paths.orphanpath.scan(
            path,
            [&](cmStep* s, int, int) {
                int o;
                // Either the bound or the requested id may name the reservation, and both are
                // compared without their occurrence part, so a step that asked for one occurrence
                // is found through the parent.
                if (cut_occurrence_id(s->reservationId, o) == parent->rec.id ||
                    cut_occurrence_id(string(s->requestedResId.c_str()), o) == parent->rec.id)
                    orphans.emplace_back(s, fn);
            },
            0, 0);
    }
    for (Ref<cmStep>& s : orphans) {
        cmStep* st = s.get();
        if (host_.daemon) {
            cm& c = host_.daemon->core();
            char* key = const_cast<char*>(st->id().c_str());
            if (c.paths.orphanpath.dequeue(key))
                dprintfx(D_RESERVATION, "RES:%s: Step %s has been removed from the orphanpath.\n", fn, st->id().c_str());
        }
        dprintfx(D_QUEUE, "RES:%s: Binding step %s to reservation %s.\n", fn, st->id().c_str(), parent->rec.id.c_str());
        rebind(st, [](cmStep*) {});
    }
    return reset;
}

// Erasing goes through here so that the version rises with it; otherwise planned_order would go on
// handing out a raw pointer to a reservation that may be gone. The caller holds the write lock and
// has moved the reference out beforehand, so that nothing is deleted under the lock.
void Reservations::global_erase(std::map<std::string, Ref<cmReservation>>::iterator it) {
    global_.erase(it);
    ++global_version_;
}

// The global path in key order as raw pointers, rebuilt when the version has moved. The pointers
// are kept valid by global_, so the result is for use while the global lock is held.
const std::vector<cmReservation*>& Reservations::planned_order() {
    if (planned_version_ != global_version_) {
        planned_order_.clear();
        for (auto& [k, r] : global_) planned_order_.push_back(r.get());
        planned_version_ = global_version_;
    }
    return planned_order_;
}

// A cache for finding the reservations that meet a time window without visiting them all. It is
// stale when the path's membership changed or when window_changes moved.
Reservations::WindowIndex& Reservations::window_index() {
    WindowIndex& x = window_index_;
    // Read before the rebuild: a change made during it leaves the stored number behind the
    // counter, and the next call rebuilds again.
    const uint64_t changes = cmReservation::window_changes.load(std::memory_order_relaxed);
    if (x.version == global_version_ && x.changes == changes) return x;
    const std::vector<cmReservation*>& order = planned_order();
    x.waiting.clear();
    x.recurring.clear();
    // Entries refer to reservations by their place in planned_order, which lets a caller restore
    // path order by sorting plain numbers.
    for (uint32_t i = 0; i < (uint32_t)order.size(); ++i) {
        const Reservation& rec = order[i]->rec;
        // Recurring reservations are listed whatever their state, since one pair of times cannot
        // stand for all their occurrences. One-time ones count only while WAITING.
        if (rec.reservation_type == 1) x.recurring.push_back(i);
        else if (rec.reservation_type == 0 && rec.state == RESERVATION_WAITING)
            x.waiting.push_back({rec.setup_time, rec.end_time(), i});
    }
    // Sorted by setup time so that the caller can cut off by binary search everything that begins
    // after its window.
    std::sort(x.waiting.begin(), x.waiting.end(),
              [](const WaitingEntry& a, const WaitingEntry& b) { return a.setup < b.setup; });
    x.version = global_version_;
    x.changes = changes;
    return x;
}

// Ends the stay of a reservation whose keeping time is over. Nothing is done for an occurrence; a
// reservation with pending occurrences only has that list cleared and stays on the global path.
void Reservations::removeReservationFromQueue(cmReservation* r) {
    static const char* const fn = "void removeReservationFromQueue(Reservation*)";
    if (!r || r->rec.occurrence_flag) return;
    if (r->rec.HistoryPendingOccurrences.empty()) {
        // Outlives the guard in the inner block, so the path's reference is dropped after the lock
        // is free.
        Ref<cmReservation> gone;
        {
            WriteGuard g(global_lock(), fn, "global_reservation_path.lock");
            auto it = global_.find(base_key(r->rec.id));
            // The address is compared too, so another reservation filed under the same key is left
            // alone.
            if (it != global_.end() && it->second.get() == r) {
                gone = std::move(it->second);
                global_erase(it);
            }
        }
        dprintfx(D_RESERVATION, "RES: %s: Reservation %s has been removed from global_reservation_path. ref_count=%d\n",
                 fn, r->rec.id.c_str(), r->display_ref() - 1);
    } else {
        WriteGuard w(r->lock, fn);
        r->rec.HistoryPendingOccurrences.clear();
        dprintfx(D_RESERVATION, "RES: %s: Reservation %s has removed some occurrence.\n", fn, r->rec.id.c_str());
    }
}

// Takes a reservation off the queues and paths at once, with no change of state and no order to
// the schedd. A parent's occurrence goes first, because the occurrence is what the timed queues
// and the active path hold for it.
void Reservations::unfile(cmReservation* r) {
    static const char* const fn = "Reservations::unfile";
    if (r->is_parent())
        if (Ref<cmReservation> occ = r->first_occurrence()) {
            reservationsetupqueue.dequeue(occ.get());
            reservationstartqueue.dequeue(occ.get());
            reservationendqueue.dequeue(occ.get());
            active_remove(occ.get());
            occ->removeAllMachines();
        }
    reservationsetupqueue.dequeue(r);
    reservationstartqueue.dequeue(r);
    reservationendqueue.dequeue(r);
    active_remove(r);
    r->removeAllMachines();
    r->uncount();
    // Again declared before the guard, to let the reference go after the lock is released.
    Ref<cmReservation> gone;
    WriteGuard g(global_lock(), fn, "global_reservation_path.lock");
    auto it = global_.find(base_key(r->rec.id));
    if (it != global_.end() && it->second.get() == r) {
        gone = std::move(it->second);
        global_erase(it);
    }
}

// Runs the timers' work on the calling thread, entering each queue's IntervalAction with that
// queue's lock held. The queues are taken in life order, so a reservation that setup hands to the
// start queue can be met there in the same call.
void Reservations::run_due() {
    ReservationTimedQueue* qs[] = {&reservationsetupqueue, &reservationstartqueue, &reservationendqueue,
                                   &reservationremovequeue};
    for (ReservationTimedQueue* q : qs) {
        q->lock().p("Reservations::run_due");
        q->IntervalAction();
        q->lock().v("Reservations::run_due");
    }
}

// Prepares the reserved machines and preempts the steps in the way. Trouble does not stop the
// setup: it is collected per machine and mailed at the end.
void Reservations::setupReservation(cmReservation* r) {
    static const char* const fn = "void cmReservation::setupReservation()";
    std::vector<string> names;
    {
        // The names are copied so that the record lock is free before any machine lock is taken.
        ReadGuard g(r->lock, fn);
        names = r->rec.reserved_nodes;
    }
    // Runs parallel to names: entry i is the finding for machine i, available until shown
    // otherwise.
    std::vector<int> availability(names.size(), RES_AVAILABLE);
    bool problem = false;
    for (size_t i = 0; i < names.size(); i++) {
        Machine* found = Machine::find_machine(names[i].c_str());
        cmMachine* m = dynamic_cast<cmMachine*>(found);
        if (!m) {
            availability[i] = RES_NOT_IN_MACHINE_LIST;
            problem = true;
        } else {
            MachineLock l(m, fn);
            availability[i] = m->prepareForReservationUse();
            if (availability[i] != RES_AVAILABLE) problem = true;
        }
        // Releases the reference from find_machine, outside the machine lock's scope and also when
        // the machine was not a cmMachine.
        if (found) found->rel_ref(fn);
    }
    string invading = preemptInvadingSteps(r);
    string torus;
    if (!invading.empty()) problem = true;
    dprintfx(D_RESERVATION, "RES: %s: invading_steps = %s\n", fn, invading.c_str());
    dprintfx(D_RESERVATION, "RES: %s: JX Availability = %s\n", fn, torus.c_str());
    if (problem) {
        dprintfx(D_ALWAYS, "RES: %s: One or more machines are not available for reservation %s.\n", fn,
                 r->rec.id.c_str());
        dprintfx(D_ALWAYS, "RES: Sending email notification to Zorvane administrators and reservation owner.\n");
        setupErrorMail(r, availability, invading, torus);
    }
}

// ---- ReservationService

std::vector<void*> Reservations::reservations_naming(const string& machine) {
    // Each pointer handed out carries a reference of its own, which add_machine_to_reservation
    // gives back; a caller that skips that call has to release it itself.
    std::vector<void*> out;
    for (const Ref<cmReservation>& r : all()) {
        if (finished(r.get())) continue;
        ReadGuard l(r->lock, "Reservations::reservations_naming");
        if (std::find(r->rec.reserved_nodes.begin(), r->rec.reserved_nodes.end(), machine) !=
            r->rec.reserved_nodes.end()) {
            // The references in the snapshot end with this loop, so one is taken for the caller.
            r->get_ref("Reservations::reservations_naming");
            out.push_back(r.get());
        }
    }
    return out;
}

void Reservations::add_machine_to_reservation(void* reservation, cmMachine* m, const char* label) {
    // The void pointer was made from a cmReservation pointer in reservations_naming and has to be
    // turned back into exactly that type.
    auto* r = static_cast<cmReservation*>(reservation);
    r->addMachine(m);
    r->rel_ref(label);
}

std::vector<string> Reservations::reservation_ids(cmMachine* m) { return m->reservation_path_ids(); }

// ---- ReservationPlanning

std::vector<Ref<PlannedReservation>> Reservations::global_reservations() {
    // Unlike all, this takes no lock, so the path must not change while it is walked.
    std::vector<Ref<PlannedReservation>> out;
    for (auto& [k, r] : global_) out.emplace_back(r.get(), "Reservations::global_reservations");
    return out;
}

std::vector<Ref<PlannedReservation>> Reservations::active_reservations() {
    std::vector<Ref<PlannedReservation>> out;
    for (auto& r : active_) {
        cmReservation* x = r.get();
        // The planner gets an occurrence's parent; an occurrence whose parent was not recorded by
        // active_add is left out.
        if (x->rec.occurrence_flag) {
            auto p = active_parents_.find(x);
            if (p == active_parents_.end()) continue;
            x = p->second.get();
        }
        out.emplace_back(x, "Reservations::active_reservations");
    }
    return out;
}

// Empty for a null step, a step bound to no reservation, or an id that is not on the path; the id
// may name an occurrence and still gives the parent.
Ref<PlannedReservation> Reservations::current_reservation(cmStep* s) {
    if (!s || s->reservationId.empty()) return {};
    Ref<cmReservation> r = find(s->reservationId);
    if (!r) return {};
    return Ref<PlannedReservation>(r.get(), "Reservations::current_reservation");
}

// Enters the waiting reservations that meet [start, end) on the planner's timeline. First the new
// entries are collected under the global read lock; then, with it released, each is given a
// virtual space, its machines are taken from the spaces it covers, and it joins the allocation
// list. Without a Hard scheduler nothing happens.
void Reservations::insert_reservation_virtual_space(int64_t start, int64_t end, const string* id, int occurrence,
                                                    int flag) {
    static const char* const fn = "void Hard::insert_reservation_virtual_space(time_t, time_t, String*, int, int)";
    Hard* hard = dynamic_cast<Hard*>(planning::daemon().scheduler);
    if (!hard) return;
    dprintfx(D_RESERVATION, "%s: start_time:%lld, end_time:%lld\n", fn, (long long)start, (long long)end);
    SimpleVector<ResourceAllocation*>& list = planning::allocations();
    // The entries on the timeline already, by reservation and start: read
    // once per call, and only when a reservation meets the window.
    TimelineEntries& on_timeline = timeline_entries();
    bool read = false;
    auto entered = [&](cmReservation* r, int64_t t) {
        if (!read) {
            on_timeline.fill(list);
            read = true;
        }
        // The cast to the base comes before the turn into void, because the set compares bare
        // addresses and a base part may lie at another address than the whole object.
        return on_timeline.contains(static_cast<const PlannedReservation*>(r), t);
    };
    std::vector<ReservationAllocation*> local;
    std::vector<std::pair<ReservationAllocation*, std::vector<string>>> named;
    bool setup_passed = false;
    {
        ReadGuard g(global_lock(), fn, "global_reservation_path.lock");
        auto visit = [&](cmReservation* r) {
            // With occurrence -1 the reservation named by id is left out altogether; for another
            // occurrence number the choice is left to enter_occurrences.
            if (occurrence == -1 && id && reservation_id_compare(r->rec.id, *id) == 0) return;
            if (r->rec.reservation_type == 1) {
                enter_occurrences(r, start, end, id, occurrence, flag, entered, local, named, setup_passed);
                return;
            }
            if (r->rec.reservation_type != 0) return;
            DPRINTF_IF(D_RESERVATION,
                       "%s: One time reservation status:%s, reservation:%s, start time:%lld, end time:%lld\n", fn,
                       reservation_state(r->rec.state), r->rec.id.c_str(), (long long)r->rec.setup_time,
                       (long long)r->rec.end_time());
            // SETUP and ACTIVE reservations hold their machines in the real
            // values already.
            if (r->rec.state != RESERVATION_WAITING) return;
            // Both windows are half-open: a reservation with setup 900 and end 2000 meets [1999,
            // 3000) but not [2000, 3000).
            if (!(r->rec.setup_time < end && start < r->rec.end_time())) return;
            if (r->rec.setup_time < start) {
                dprintfx(D_RESERVATION, "%s: reservation:%s setp up delay start time:%lld, current dispatching time:%lld\n",
                         fn, r->rec.id.c_str(), (long long)r->rec.setup_time, (long long)start);
                setup_passed = true;
            }
            // Keeps a repeated call from entering the same reservation and start twice and so
            // taking its machines twice.
            if (entered(r, r->rec.start_time)) return;
            auto* a = new ReservationAllocation(r, -1, r->rec.start_time, false);
            a->set_machines(r->reserved_machines());
            dprintfx(D_RESERVATION, "%s: insert new ReservationAllocation for one time reservation:%s, start time:%lld\n",
                     fn, r->rec.id.c_str(), (long long)r->rec.start_time);
            local.push_back(a);
        };
        const std::vector<cmReservation*>& order = planned_order();
        if (dprintf_flag_is_set(D_RESERVATION)) {
            // Traced: every reservation is met and logged.
            for (cmReservation* r : order) visit(r);
        } else {
            // Only the recurring reservations and the waiting one-time ones
            // whose window meets [start, end) can enter; they are met in
            // path order.
            WindowIndex& x = window_index();
            std::vector<uint32_t>& met = x.met;
            // Recurring ones are all candidates, as their occurrences are tested against the
            // window later, in enter_occurrences.
            met.assign(x.recurring.begin(), x.recurring.end());
            // Finds the first waiting entry whose setup is not before the window's end; those
            // ahead of it still need the test on their own end time. With setups 100, 500 and 900
            // and an end of 900, the first two are looked at.
            auto last = std::lower_bound(x.waiting.begin(), x.waiting.end(), end,
                                         [](const WaitingEntry& w, int64_t t) { return w.setup < t; });
            for (auto w = x.waiting.begin(); w != last; ++w)
                if (start < w->end) met.push_back(w->place);
            // Puts recurring and waiting ones back into path order, the order the traced branch
            // uses, so tracing does not change the order of entry.
            if (met.size() > 1) std::sort(met.begin(), met.end());
            for (uint32_t i : met) visit(order[i]);
        }
    }
    (void)flag;
    // Comes after the block that held the global lock, and before the entries are placed.
    resolve_named(named);
    VirtualSpaces& vs = virtual_spaces();
    for (ReservationAllocation* a : local) {
        auto* r = static_cast<cmReservation*>(a->reservation());
        // An occurrence's setup is worked out from its own start: a start of 5000 with a lead of
        // 600 gives 4400. A one-time reservation has its setup time on record.
        int64_t t = r->rec.reservation_type == 1 ? a->start_time - r->rec.setup_lead : r->rec.setup_time;
        // A setup already begun stands at V0: no entry without a space.
        if (t < vs.time(0)) {
            dprintfx(D_RESERVATION,
                     "%s: Add new VirtualSpace with fake start time, orig start time:%lld, insert start time:%lld, "
                     "reservation id:%s\n",
                     fn, (long long)t, (long long)vs.time(0), r->rec.id.c_str());
            t = vs.time(0);
        }
        (void)setup_passed;
        // Entries that begin at one time share that time's space.
        int space = -1;
        for (int i = 1; i < vs.number() && space < 0; ++i)
            if (vs.time(i) == t) space = i;
        if (space < 0) space = hard->addVirtualSpace(t);
        // Without a space the entry cannot be placed, and as it is not yet on the list it is
        // deleted here.
        if (space < 0) {
            delete a;
            continue;
        }
        a->space = space;
        dprintfx(D_RESERVATION, "%s: Add new VS vs(%d) for reservation %s start time:%lld\n", fn, space,
                 r->rec.id.c_str(), (long long)t);
        // Widens the range to the last space that begins before the reservation ends. With spaces
        // at 0, 100, 200 and 300, an entry in space 1 that ends at 300 covers spaces 1 and 2.
        int last = space;
        const int64_t e = a->expectedEndTime();
        while (last + 1 < vs.number() && vs.time(last + 1) < e) last++;
        {
            // The range is in force only inside this block, so the decrease touches just the
            // spaces the reservation covers.
            WorkingRange range(space, last);
            PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(a);
        }
        list.insert(a);
        // An availability space is updated only if one exists already; none is made for this.
        if (ClusterAvailabilityVSpace* cas = planning::existing_availability_space())
            if (ResourceUpdatingContainer* c2 = a->createResourceUpdatingContainer()) cas->addResourceContainer(c2);
    }
}

// Gives back what the reservation holds so that its own step can be placed on its machines. It
// uses the reservation passed in, or else the one a softly bound step names. saved_state 1 tells
// post_schedule_step that something was lifted.
void Reservations::prepare_schedule_step(cmStep* s, PlannedReservation* r, std::vector<ResourceAllocation*>& saved,
                                         int& saved_state) {
    (void)saved;
    saved_state = 0;
    Ref<cmReservation> res;
    if (r) {
        res = Ref<cmReservation>(dynamic_cast<cmReservation*>(r), "Reservations::prepare_schedule_step");
    } else if (s && s->reservationBinding == RESERVATION_SOFT && !s->reservationId.empty()) {
        res = find(s->reservationId);
    }
    if (!res) return;
    const int st = res->reservation_state();
    // Only in these states is there a hold on the real values to lift; a WAITING reservation
    // stands on the virtual timeline instead.
    if (st != RESERVATION_SETUP && st != RESERVATION_ACTIVE) return;
    PreemptResourcesTracker::increaseRealResourcesWithLockingBy(res.get());
    res->include_first_occurrence_ = false;
    // There is room for one lifted reservation, so each call has to be matched by
    // post_schedule_step before the next.
    lifted_ = res;
    saved_state = 1;
}

void Reservations::post_schedule_step(std::vector<ResourceAllocation*>& saved, int& saved_state) {
    (void)saved;
    // Does nothing unless the matching call lifted a reservation; clearing the state below makes a
    // second call harmless.
    if (saved_state != 1 || !lifted_) return;
    PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(lifted_.get());
    lifted_->include_first_occurrence_ = true;
    lifted_.reset();
    saved_state = 0;
}

// Looks at a reservation after its steps were dispatched and either cancels it as idle or opens it
// for sharing. True means that its state was changed.
bool Reservations::after_reservation_dispatch(PlannedReservation* pr) {
    cmReservation* r = dynamic_cast<cmReservation*>(pr);
    if (!r) return false;
    // Counted before r may be switched to the occurrence, because the steps are queued on the
    // parent.
    const bool waiting = r->reswaitpath.count() > 0;
    const bool running = r->resrunningstepspath.count() > 0;
    // A recurring reservation's steps are the parent's; its occurrence is
    // what is cancelled or shared.
    Ref<cmReservation> occ;
    if (r->is_parent()) {
        occ = r->first_occurrence();
        if (!occ) return false;
        r = occ.get();
    }
    // Idle means neither waiting nor running steps; a step still running puts the removal off to a
    // later call.
    if ((r->rec.mode & RESERVATION_REMOVE_ON_IDLE) && !waiting && !running) {
        Ref<cmReservation> keep(r, "Reservations::after_reservation_dispatch");
        dprintfx(D_ALWAYS, "RES: Reservation %s with REMOVE_ON_IDLE mode set is now idle and will be removed.\n",
                 r->rec.id.c_str());
        // Taken off the end queue before the cancel, so that the end timer does not pick it up as
        // well.
        reservationendqueue.dequeue(r);
        active_remove(r);
        dprintfx(D_RESERVATION,
                 "RES: REMOVE_ON_IDLE: Reservation %s has been removed from the reservationendqueue and "
                 "active_reservation_path.\n",
                 r->rec.id.c_str());
        setReservationStatus(r, RESERVATION_CANCEL);
        r->incrementReservationUpdateCount();
        dprintfx(D_RESERVATION, "RES: REMOVE_ON_IDLE: the state of Reservation %s has been changed to CANCEL.\n",
                 r->rec.id.c_str());
        reservationstartqueue.dequeue(r);
        const bool recurring = r->rec.recurring() && r->rec.occurrence_id != -1;
        if (recurring) {
            // As at a normal end, the occurrence is noted before the remove order goes out, and
            // the recurring reservation is moved on before this one is queued for removal.
            WriteGuard w(r->lock, "Reservations::after_reservation_dispatch");
            r->rec.HistoryPendingOccurrences.assign(1, r->rec.occurrence_id);
        }
        sendReservationRemoveOrder(r);
        if (recurring) processRecurringReservation(r->rec.id, false);
        to_remove_queue(r);
        return true;
    }
    // Running steps do not prevent sharing; it is enough that none waits. The ACTIVE test keeps a
    // reservation already shared from being changed and reported again.
    if ((r->rec.mode & RESERVATION_SHARED) && r->rec.state == RESERVATION_ACTIVE && !waiting) {
        dprintfx(D_ALWAYS, "RES: Reservation %s with SHARED mode set has no more schedulable steps and will be shared.\n",
                 r->rec.id.c_str());
        setReservationStatus(r, RESERVATION_ACTIVE_SHARED);
        r->incrementReservationUpdateCount();
        sendReservationData(r);
        return true;
    }
    return false;
}

// ---- the dump

void Reservations::print(const char* file) {
    // Dumps the reservations as text, but only while the matching debug flag is set; without a log
    // directory nothing is written.
    if (!file || !dprintf_flag_is_set(0x400000)) return;
    // Only a plain name: the dump goes into the daemon's own log directory.
    const char* base = strrchr(file, '/');
    base = base ? base + 1 : file;
    // A name that ends in a slash leaves nothing to use as a file name. A name such as a/b.out
    // becomes b.out in the log directory.
    if (!*base) return;
    ConfigRef cfg = ZvConfig::current();
    string dir = cfg ? cfg->cluster().get_string("LOG") : string();
    if (dir.empty()) return;
    string path = dir;
    path += "/";
    path += base;
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, mode 0600 gives a new file to
    // its owner alone, and O_TRUNC discards an earlier dump.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    string text;
    for (const Ref<cmReservation>& r : all()) {
        r->to_string(text);
        text += "\n";
    }
    size_t off = 0;
    // A write may take only part of the text, so the loop goes on from where it stopped; an error
    // ends it and leaves the dump short.
    while (off < static_cast<size_t>(text.length())) {
        ssize_t n = ::write(fd, text.c_str() + off, text.length() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::close(fd);
}
