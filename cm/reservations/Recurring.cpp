// Recurring reservations: the parent in global_reservation_path and its one
// current occurrence, which goes through the timed queues; the step to the
// next occurrence when one ends; the resources of an occurrence (its own
// alternate host list, or the parent's machines).
#include <algorithm>

#include "cm/reservations/Reservations.h"

#include "cm/machines/cmMachine.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

namespace {

// The occurrence's window moves to start t (setup = t - setup lead).
void set_start(cmReservation* occ, int64_t t) {
    // Both times change under one write guard, so a reader who locks never sees a new start with
    // the old setup. With t at 10000 and a lead of 900, setup becomes 9100.
    WriteGuard w(occ->lock, "void Reservation::setReservationStartTime(time_t, int)");
    occ->rec.start_time = t;
    occ->rec.setup_time = t - occ->rec.setup_lead;
    cmReservation::note_window_change();
}

// The host names occurrence `t` of r runs on: its alternate host list when
// it has one, else the reservation's own names.
std::vector<string> hosts_at(const Reservation& r, int64_t t) {
    // The alternate list depends on the start time, so the same reservation can give different
    // hosts for different t. An empty alternate list falls back to the reservation's own names.
    if (r.recurring()) {
        int k = r.alternate_at(t);
        std::vector<string> alt = r.alternate_hosts(k);
        if (!alt.empty()) return alt;
    }
    return r.reserved_nodes;
}
}  // namespace

// Gives the reservation that should be filed in the timed queues: r itself when it does not recur,
// its occurrence when it does, or null when there is none to run. The pointer is not counted for
// the caller; the parent's reference keeps the occurrence.
cmReservation* Reservations::create_first_occurrence(cmReservation* r, bool recovering) {
    static const char* const fn = "cmReservation* create_first_occurrence(cmReservation*, Boolean)";
    if (!r->rec.recurring()) return r;
    const Reservation parent = r->snapshot();
    const RecurringSchedule sched = parent.schedule();
    int64_t start;
    bool remade = false;
    // A new reservation starts with occurrence 0 at its own start time; no skipped numbers or
    // expiration are looked at.
    if (!recovering) {
        if (r->createFirstOccurrence(0) != 0) return nullptr;
        start = parent.start_time;
        remade = true;
    } else {
        // A resent reservation goes on from the occurrence it arrived with, or from 0, passing
        // over skipped numbers. With occurrence 3 current and 3 and 4 skipped, n ends at 5.
        Ref<cmReservation> cur = r->first_occurrence();
        int n = cur ? cur->rec.occurrence_id : 0;
        const int was = n;
        while (parent.skipped(n)) n++;
        start = sched.timeAtIndex(n);
        // A negative start means the schedule has no such occurrence, and expiration -1 means no
        // limit. A start exactly at the expiration still counts.
        if (start < 0 || (parent.expiration != -1 && parent.expiration < start)) return nullptr;
        // An occurrence that arrived with the right number is kept, and the function then returns
        // it with its state, times and machines untouched. Only a new one is set up below.
        if (n != was || !cur) {
            if (r->createFirstOccurrence(n) != 0) return nullptr;
            remade = true;
        }
    }
    Ref<cmReservation> occ = r->first_occurrence();
    // Our own invariant: the occurrence was made just above.
    if (!occ) zvexcept("Reservation %s no first occurrence.", parent.id.c_str());
    if (!remade) return occ.get();
    setReservationStatus(r, RESERVATION_WAITING);
    r->incrementReservationUpdateCount();
    occ->setReservationStatus_only(RESERVATION_WAITING);
    occ->incrementReservationUpdateCount();
    set_start(occ.get(), start);
    // A resent reservation's occurrence takes its alternate machines when
    // its start has them; otherwise every occurrence has the parent's.
    occ->addMachines(recovering ? hosts_at(parent, start) : parent.reserved_nodes);
    dprintfx(D_RESERVATION, "RES: %s: Reservation %s files occurrence %s.\n", fn, parent.id.c_str(), occ->rec.id.c_str());
    return occ.get();
}

// Replaces an ended or cancelled occurrence by the next one that is not skipped, or completes the
// parent when none is left. The id must carry an occurrence number; an unknown id, one without a
// number or a reservation that does not recur is ignored.
void Reservations::processRecurringReservation(const string& id, bool include_current) {
    static const char* const fn = "void processRecurringReservation(String, Boolean)";
    int n = -1;
    cut_occurrence_id(id, n);
    Ref<cmReservation> p = find(id);
    if (!p || !p->rec.recurring() || n == -1) return;
    const Reservation parent = p->snapshot();
    const RecurringSchedule sched = parent.schedule();
    // k is the candidate number and t its start; the two are kept in step through the loop. With
    // occurrence 2 ended and 3 skipped, k begins at 3 and moves to 4.
    int k = include_current ? n : n + 1;
    int64_t t = sched.timeAtIndex(k);
    while (k != -1 && parent.skipped(k)) {
        // The search starts 60 seconds past the skipped start so that it moves on from it. A
        // negative answer sets k to -1, which ends the loop and leads to completion below.
        t = sched.nextOccurrence(t + 60);
        k = t < 0 ? -1 : sched.indexAtTime(t);
    }
    if (k == -1 || t < 0 || (parent.expiration != -1 && parent.expiration < t)) {
        // No further occurrence: the reservation is done and leaves after
        // the remove-completed interval.
        setReservationStatus(p.get(), RESERVATION_COMPLETE);
        p->incrementReservationUpdateCount();
        {
            // The numbers still waiting to be reported are dropped along with the reservation's
            // completion. The guard covers only this list, since the status and update count go
            // through their own methods.
            WriteGuard w(p->lock, fn);
            p->rec.HistoryPendingOccurrences.clear();
        }
        to_remove_queue(p.get());
        return;
    }
    // On failure the parent is left as it was and nothing is queued.
    if (p->createFirstOccurrence(k) != 0) return;
    Ref<cmReservation> occ = p->first_occurrence();
    if (!occ) zvexcept("Reservation %s no first occurrence.", parent.id.c_str());
    setReservationStatus(p.get(), RESERVATION_WAITING);
    p->incrementReservationUpdateCount();
    occ->setReservationStatus_only(RESERVATION_WAITING);
    occ->incrementReservationUpdateCount();
    // Start, setup time and machines are set before the enqueue below, so whoever takes the
    // occurrence from the setup queue finds them complete.
    set_start(occ.get(), t);
    dprintfx(D_RESERVATION, "RES: processRecurringReservation: Create a new occurrence %s .\n", occ->rec.id.c_str());
    occ->addMachines(hosts_at(parent, t));
    if (reservationsetupqueue.enqueue(occ.get()))
        dprintfx(D_RESERVATION,
                 "RES: processRecurringReservation: New occurrence %s enqueue to cm::thecm->reservationsetupqueue "
                 "Successful.\n",
                 occ->rec.id.c_str());
    else
        dprintfx(D_RESERVATION,
                 "RES: processRecurringReservation: New occurrence %s enqueue to cm::thecm->reservationsetupqueu "
                 "Failed!\n",
                 occ->rec.id.c_str());
}

// The two snapshots are taken one after the other, so the two record locks are not held together
// and their order does not matter.
int Reservations::overlap_resource(cmReservation* a, int64_t ta, cmReservation* b, int64_t tb) {
    return overlap_resource(a->snapshot(), ta, b->snapshot(), tb);
}

// Compares host names only, for the occurrences starting at ta and tb; whether their times overlap
// is for the caller to establish. Hosts a, b against b, c give 1, and an empty list on either side
// gives 0.
int Reservations::overlap_resource(const Reservation& ra, int64_t ta, const Reservation& rb, int64_t tb) {
    std::vector<string> ha = hosts_at(ra, ta), hb = hosts_at(rb, tb);
    for (const string& h : ha)
        if (std::find(hb.begin(), hb.end(), h) != hb.end()) return 1;
    return 0;
}

void Reservations::setIncludeFirstOccurrence(const string& id, bool on) {
    if (Ref<cmReservation> r = find(id)) r->include_first_occurrence_ = on;
}

// Adds one allocation for each occurrence of r that touches the window from start to end and is
// neither skipped nor already entered. Allocations go to local; those on alternate hosts also go
// to named with their host names, and resolve_named must run later to give them machines.
void Reservations::enter_occurrences(cmReservation* r, int64_t start, int64_t end, const string* id, int excluded,
                                     int flag, const std::function<bool(cmReservation*, int64_t)>& entered,
                                     std::vector<ReservationAllocation*>& local,
                                     std::vector<std::pair<ReservationAllocation*, std::vector<string>>>& named,
                                     bool& setup_passed) {
    static const char* const fn = "void Hard::insert_reservation_virtual_space(time_t, time_t, String*, int, int)";
    const Reservation& o = r->rec;
    dprintfx(D_RESERVATION, "%s: Recurring reservation:%s\n", fn, o.id.c_str());
    if (o.state == RESERVATION_CANCEL || o.state == RESERVATION_COMPLETE) return;
    const RecurringSchedule sched = o.schedule();
    int first = sched.getFirstIncludeInterruptID(start, o.expiration, o.duration);
    const cmReservation* cur = r->occurrence_held();
    // -1 stands for no current occurrence. waiting is then false as well, so the adjustments below
    // that need a waiting occurrence do not apply.
    const int current = cur ? cur->rec.occurrence_id : -1;
    const bool waiting = cur && cur->rec.state == RESERVATION_WAITING;
    if (flag == 1) {
        // A running occurrence holds real resources; a waiting one still
        // under way is entered too.
        if (first != -1 && first == current && !waiting) first++;
        // The schedule may already point past a waiting occurrence whose own end is still ahead of
        // start. With current 3, first 4 and start before the end of 3, first goes back to 3.
        if (cur && current == first - 1 && waiting && start < cur->rec.end_time()) first = current;
    } else {
        dprintfx(D_RESERVATION, "%s: startid:%d, current_id:%d\n", fn, first, current);
        // Without flag 1 a current occurrence that is no longer waiting is stepped over too. If it
        // is waiting and start lies from its setup time up to its end, setup_passed is raised; it
        // is never lowered here, so the caller sets its initial value.
        if (current != -1 && first == current) {
            if (!waiting) first++;
            else if (start < cur->rec.end_time() && start >= cur->rec.setup_time) setup_passed = true;
        }
    }
    // The setup lead is part of the reckoning because an occurrence needs its machines from setup
    // on, before its start.
    const int last = sched.getLastInterruptID(end, o.expiration, o.setup_lead);
    dprintfx(D_RESERVATION, "%s: recurring reservation:%s overlap startid:%d, endid:%d\n", fn, o.id.c_str(), first,
             last);
    if (first == -1 || last == -1) return;
    const bool mine = id && reservation_id_compare(o.id, *id) == 0;
    int64_t t = sched.timeAtIndex(first);
    // n and t advance together, also on continue, so t is the start of occurrence n throughout. A
    // negative t means the schedule has ended, even if last has not been reached.
    for (int n = first; n <= last && t >= 0; ++n, t = sched.nextOccurrence(t + 60)) {
        // For the reservation named by id, only occurrences below excluded are entered. With first
        // 3, last 7 and excluded 5, those are 3 and 4.
        if (mine && n >= excluded) break;
        if (o.skipped(n)) continue;
        dprintfx(D_RESERVATION, "%s: current Id:%d\n", fn, n);
        if (entered(r, t)) continue;
        auto* a = new ReservationAllocation(r, -1, t, false);
        const int k = o.alternate_at(t);
        std::vector<string> alt = o.alternate_hosts(k);
        // The parent's machines are at hand and set at once. Alternate hosts are only names at
        // this point, so they wait in named, which points to the same allocation as local; it must
        // stay alive until they are resolved.
        if (alt.empty()) a->set_machines(r->own_machines());
        else named.emplace_back(a, std::move(alt));
        dprintfx(D_RESERVATION, "%s: insert new ReservationAllocation for recurring reservation:%s, start time:%lld\n",
                 fn, o.id.c_str(), (long long)t);
        local.push_back(a);
    }
}

// Second step for the allocations left without machines by enter_occurrences: looks up each host
// name and sets the machines found.
void Reservations::resolve_named(std::vector<std::pair<ReservationAllocation*, std::vector<string>>>& named) {
    for (auto& [a, names] : named) {
        std::vector<cmMachine*> machines;
        // Holds the lookup references until set_machines has run. They are adopted, not counted
        // anew, so each one is released once at the end of the pass.
        std::vector<Ref<Machine>> keep;
        for (const string& n : names) {
            Machine* found = Machine::find_machine(n.c_str());
            keep.push_back(Ref<Machine>::adopt(found, "Reservations::resolve_named"));
            // A name with no machine, or with one that is not a cmMachine, is left out, so an
            // allocation may end with fewer machines than names.
            if (auto* m = dynamic_cast<cmMachine*>(found)) machines.push_back(m);
        }
        a->set_machines(machines);
    }
    // Emptied so that a later call does not handle the same allocations again.
    named.clear();
}
