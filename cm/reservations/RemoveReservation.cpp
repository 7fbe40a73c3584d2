/*
 * Carries out a request to remove reservations, in two steps. First the request is turned into a
 * list of records, with the occurrence numbers named for a recurring one written into its
 * HistoryPendingOccurrences. Then, under the update queues lock, each entry is checked for state
 * and permission and cancelled. An empty pending list stands for the whole recurring reservation,
 * so that list is what links the two steps. One flag per entry tells whether it was named by id,
 * since only those turn a refusal into an error code.
 */
#include "cm/reservations/RemoveReservation.h"

#include <algorithm>

#include "cm/records/UpdateQueues.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

namespace {
const char* const RM = "RES: RemoveReservationCmd: ";

bool has(const std::vector<int>& v, int n) { return std::find(v.begin(), v.end(), n) != v.end(); }
}  // namespace

RemoveReservation::RemoveReservation(Reservations& rs, const ZvRemoveReservationParms& p, const string& requester,
                                     bool admin)
    : rs_(rs), p_(p), requester_(requester), admin_(admin) {}

// The host's tap is called once at the end, however many reservations were removed, and not at all
// when none was.
RemoveReservation::~RemoveReservation() {
    if (removed_ > 0 && rs_.host().tap) rs_.host().tap();
}

// Keeps the first error, so later refusals are logged without changing the code returned.
void RemoveReservation::note(int rc) {
    if (rc_ == 0) rc_ = rc;
}

// Returns 0 or the first error noted. A refused entry does not stop the others, so some
// reservations may have been removed although an error is returned.
int RemoveReservation::do_command() {
    static const char* const fn = "RES: RemoveReservationInboundTransaction::do_command";
    dprintfx(D_RESERVATION, "%srequestor=%s, isZVadmin=%d, securityId=%s\n", RM, requester_.c_str(), admin_ ? 1 : 0,
             requester_.c_str());
    collect();
    dprintfx(D_ALWAYS, "%s# of reservations to be removed=%d.\n", RM, static_cast<int>(list_.size()));
    {
        dprintfx(D_LOCK, " LOCK: Update Queues lock requested for %s\n", fn);
        // Held over the whole loop, so the moves between queues for one request are not mixed with
        // those of others who take this lock. collect runs before it, which is why the state is
        // tested again for each entry.
        UpdateQueuesLock uq(fn);
        dprintfx(D_LOCK, " LOCK: Update Queues lock was acquired for %s\n", fn);
        // Goes by index because named_ runs parallel to list_.
        for (size_t i = 0; i < list_.size(); ++i) {
            cmReservation* r = list_[i].get();
            const int st = r->rec.state;
            if (st == RESERVATION_CANCEL || st == RESERVATION_COMPLETE) {
                dprintfx(D_ALWAYS, "%sReservation %s is in the %s state. Remove request is ignored.\n", RM,
                         r->rec.id.c_str(), reservation_state(st));
                // A reservation reached by "all" or by a filter is passed over with a log line
                // only; one asked for by id also sets the error code.
                if (named_[i]) note(RESERVATION_WRONG_STATE);
                continue;
            }
            if (!admin_ && requester_ != r->rec.owner) {
                dprintfx(D_ALWAYS, "%s%s has no permission to remove reservation %s.\n", RM, requester_.c_str(),
                         r->rec.id.c_str());
                if (named_[i]) note(RESERVATION_NO_PERMISSION);
                continue;
            }
            if (r->rec.reservation_type == 1) remove_recurring(r);
            else cancel(r);
        }
        dprintfx(D_LOCK, " LOCK: Queues lock was released for %s\n", fn);
    }
    list_.clear();
    return rc_;
}

void RemoveReservation::collect() {
    const std::vector<string>& ids = p_.ids;
    // No ids means select by the request's filters; the single id "all" skips the filters. "all"
    // next to other ids has no such meaning and is looked up like an id.
    if (ids.empty() || (ids.size() == 1 && ids[0] == "all")) {
        const bool all = !ids.empty();
        for (const Ref<cmReservation>& r : rs_.all()) {
            // "all" takes every one: those of others are refused (logged)
            // for a requester who is not an administrator.
            if (!all && !selectReservation(r->snapshot(), p_.users, p_.groups, p_.hosts, p_.base_partitions)) continue;
            list_.push_back(r);
            named_.push_back(false);
        }
        return;
    }
    for (const string& id : ids) {
        // The reference goes into list_, so the record stays in being until do_command clears the
        // list.
        Ref<cmReservation> r = rs_.find(id);
        if (!r) {
            dprintfx(D_ALWAYS, "%sReservation %s does not exist.\n", RM, id.c_str());
            note(RESERVATION_NOT_EXIST);
            continue;
        }
        if (r->rec.reservation_type != 1) {
            list_.push_back(r);
            named_.push_back(true);
            continue;
        }
        int n;
        cut_occurrence_id(id, n);
        int cur = 0;
        // An occurrence number below zero, or no occurrence, counts as 0, so no number named by a
        // request is taken as past.
        if (Ref<cmReservation> occ = r->first_occurrence()) cur = occ->rec.occurrence_id < 0 ? 0 : occ->rec.occurrence_id;
        if (n != -1 && n < cur) continue;  // that occurrence is over
        if (n != -1 && r->rec.expiration != -1) {
            // A number whose start is missing from the schedule or lies after the expiration is
            // logged and passed over without an error code. A start equal to the expiration is
            // accepted.
            const int64_t t = r->rec.schedule().timeAtIndex(n);
            if (t < 0 || t > r->rec.expiration) {
                dprintfx(D_ALWAYS, "%sReservation %s has expire. It doesn't in the system.\n", RM, id.c_str());
                continue;
            }
        }
        const bool may = admin_ || requester_ == r->rec.owner;
        if (n != -1 && n < cur) continue;  // that occurrence is over
        // A recurring reservation gets one entry however many of its occurrences are named; the
        // numbers gather in its record instead.
        auto in_list = std::find_if(list_.begin(), list_.end(), [&](const Ref<cmReservation>& x) { return x == r; });
        // Without permission the record is not touched, but it is still listed, so that do_command
        // logs the refusal and notes the error.
        if (!may) {
            if (in_list == list_.end()) {
                list_.push_back(r);
                named_.push_back(true);
            }
            continue;
        }
        // The lookups in the two number lists and the additions to them happen under one guard, so
        // a number cannot be added twice by two requests.
        WriteGuard w(r->lock, "RemoveReservationInboundTransaction::do_command");
        Reservation& rec = r->rec;
        // A further id for a reservation already listed. Occurrences 3 and 5 named in turn leave 3
        // and 5 pending; an id without a number after them empties the list again, which stands
        // for the whole reservation.
        if (in_list != list_.end()) {
            if (!rec.HistoryPendingOccurrences.empty() && n == -1) {
                rec.HistoryPendingOccurrences.clear();
            } else if (n != -1 && !has(rec.HistoryPendingOccurrences, n) && !has(rec.skipped_occurrences, n)) {
                rec.HistoryPendingOccurrences.push_back(n);
                rec.skipped_occurrences.push_back(n);
            }
            continue;
        }
        if (n == -1) {
            rec.HistoryPendingOccurrences.clear();
        } else if (has(rec.skipped_occurrences, n)) {
            // This occurrence was cancelled before, so the entry is not listed and no error is
            // noted.
            dprintfx(D_ALWAYS, "%sReservation %s has been removed.\n", RM, id.c_str());
            continue;
        } else {
            // The number goes to both lists: pending is what the schedd is told, skipped is what
            // the schedule passes over from now on.
            rec.HistoryPendingOccurrences.push_back(n);
            rec.skipped_occurrences.push_back(n);
        }
        list_.push_back(r);
        named_.push_back(true);
    }
}

// Off the setup, start and end queues and the active path, to CANCEL, into
// the remove queue; the schedd gets the remove order.
void RemoveReservation::cancel(cmReservation* r) {
    // Off the timed queues first, so that no setup, start or end falls due for a reservation
    // already in CANCEL.
    dequeue(r);
    rs_.setReservationStatus(r, RESERVATION_CANCEL);
    r->incrementReservationUpdateCount();
    dprintfx(D_ALWAYS, "%sthe state of Reservation %s has been changed to CANCEL.\n", RM, r->rec.id.c_str());
    rs_.sendReservationRemoveOrder(r);
    rs_.to_remove_queue(r);
    removed_++;
}

// Takes an occurrence off its timed queues and the active path (logged).
void RemoveReservation::dequeue(cmReservation* r) {
    // Each result is kept in its own variable so that all four removals run; joined by && the
    // first one not found would stop the rest.
    const bool s = rs_.reservationsetupqueue.dequeue(r) != 0;
    const bool t = rs_.reservationstartqueue.dequeue(r) != 0;
    const bool e = rs_.reservationendqueue.dequeue(r) != 0;
    const bool a = rs_.deactivate(r);
    dprintfx(D_RESERVATION | D_QUEUE,
             "%sReservation %s has been removed from the setup(%s), start(%s), and end queues(%s) and "
             "active_reservation_path(%s).\n",
             RM, r->rec.id.c_str(), s ? "OK" : "NOTOK", t ? "OK" : "NOTOK", e ? "OK" : "NOTOK", a ? "OK" : "NOTOK");
}

// The occurrences numbered in a time window of the request go to both of
// p's lists; false when the window touches none of them.
bool RemoveReservation::window(cmReservation* p, const cmReservation* occ, int cur) {
    // The numbers are worked out on a snapshot, and the write guard is taken only for the
    // additions at the end.
    const Reservation rec = p->snapshot();
    const RecurringSchedule sched = rec.schedule();
    int first = cur;
    if (p_.begin > 0) {
        first = sched.getFirstIncludeInterruptID(p_.begin, rec.expiration, rec.duration);
        if (first == -1) return false;
        // Near the current occurrence its real end decides, not the schedule. With cur 4 and first
        // 4 or 5, a begin before that end gives 4 and a later one gives 5.
        if (first == cur || first == cur + 1) first = p_.begin < occ->rec.end_time() ? cur : cur + 1;
    }
    if (p_.end <= 0) return true;  // a begin alone names no occurrence
    int last = sched.getLastInterruptID(p_.end, rec.expiration, rec.setup_lead);
    if (last == -1) return false;
    // The same at the other side, with the setup time as the limit: for cur 4 and last 3 or 4, an
    // end after setup gives 4, otherwise 3.
    if (last == cur || last == cur - 1) last = p_.end > occ->rec.setup_time ? cur : cur - 1;
    WriteGuard w(p->lock, "RemoveReservationInboundTransaction::do_command");
    // Starts no lower than cur, so past occurrences are left alone. From 4 to 6 with 5 already
    // skipped, 4 and 6 are added. When last is below the start nothing is added, yet the result is
    // still true.
    for (int k = std::max(first, cur); k <= last; ++k) {
        if (has(p->rec.skipped_occurrences, k)) continue;
        if (!has(p->rec.HistoryPendingOccurrences, k)) p->rec.HistoryPendingOccurrences.push_back(k);
        p->rec.skipped_occurrences.push_back(k);
    }
    return true;
}

// Takes one of three paths by the pending numbers: none cancels the occurrence and the parent, the
// current number replaces the occurrence by the next, and only later numbers leave the occurrence
// running.
void RemoveReservation::remove_recurring(cmReservation* p) {
    Ref<cmReservation> occ = p->first_occurrence();
    // Our own invariant: a recurring reservation always has one.
    if (!occ) zvexcept("Reservation %s no first occurrence.", p->rec.id.c_str());
    const int cur = occ->rec.occurrence_id < 0 ? 0 : occ->rec.occurrence_id;
    const bool windowed = p_.begin > 0 || p_.end > 0;
    if (windowed && !window(p, occ.get(), cur)) return;
    std::vector<int> pending;
    {
        // The path is chosen from this copy, because processRecurringReservation may empty the
        // record's own list further down.
        ReadGuard g(p->lock, "RemoveReservationInboundTransaction::do_command");
        pending = p->rec.HistoryPendingOccurrences;
    }
    // Must come before the next test: after a time window an empty list means that nothing was
    // hit, not that the whole reservation is to go.
    if (windowed && pending.empty()) {
        dprintfx(D_ALWAYS, "%sReservation %s's requested occurrence has been cancelled\n", RM, p->rec.id.c_str());
        return;
    }
    if (pending.empty()) {
        // The whole recurring reservation: its occurrence, then itself.
        dequeue(occ.get());
        dprintfx(D_ALWAYS, "%sthe state of Reservation %s has been changed to CANCEL.\n", RM, occ->rec.id.c_str());
        {
            // The occurrence carries its own number in its list, which is how its remove order
            // tells the schedd which one is gone.
            WriteGuard w(occ->lock, "RemoveReservationInboundTransaction::do_command");
            occ->rec.HistoryPendingOccurrences.assign(1, cur);
        }
        rs_.setReservationStatus(occ.get(), RESERVATION_CANCEL);
        rs_.setReservationStatus(p, RESERVATION_CANCEL);
        rs_.to_remove_queue(occ.get());
        rs_.sendReservationRemoveOrder(occ.get());
        cancelled(p);
        return;
    }
    if (has(pending, cur)) {
        // The current occurrence goes now; the next one is filed.
        if (!admin_ && requester_ != occ->rec.owner) {
            dprintfx(D_ALWAYS, "%s%s has no permission to remove reservation %s.\n", RM, requester_.c_str(),
                     occ->rec.id.c_str());
            note(RESERVATION_NO_PERMISSION);
            return;
        }
        dequeue(occ.get());
        {
            WriteGuard w(occ->lock, "RemoveReservationInboundTransaction::do_command");
            occ->rec.HistoryPendingOccurrences.assign(1, cur);
        }
        rs_.setReservationStatus(occ.get(), RESERVATION_CANCEL);
        rs_.setReservationStatus(p, RESERVATION_CANCEL);
        dprintfx(D_ALWAYS, "%sthe state of Reservation %s has been changed to CANCEL.\n", RM, occ->rec.id.c_str());
        rs_.sendReservationRemoveOrder(occ.get());
        rs_.to_remove_queue(occ.get());
        removed_++;
        // false asks for the occurrence after this one, so the one just cancelled is not made
        // again. occ still holds the old record, so its id can be read although the parent moves
        // on to a new occurrence.
        rs_.processRecurringReservation(occ->rec.id, false);
        // More than one number means that later occurrences were cancelled too, so the parent
        // sends an order of its own with them.
        if (pending.size() > 1) {
            cancelled(p);
        } else if (p->rec.state != RESERVATION_COMPLETE) {
            // Only the current one was named: nothing later is left for
            // the schedd to hear of.
            WriteGuard w(p->lock, "RemoveReservationInboundTransaction::do_command");
            p->rec.HistoryPendingOccurrences.clear();
        }
        return;
    }
    // Only later occurrences: through CANCEL back to WAITING, the schedd
    // told the numbers cancelled.
    rs_.setReservationStatus(p, RESERVATION_CANCEL);
    // The occurrence stays in its timed queues on this path; dequeue is not called, as only
    // numbers after it are cancelled.
    p->incrementReservationUpdateCount();
    rs_.setReservationStatus(p, RESERVATION_WAITING);
    dprintfx(D_ALWAYS, "%sthe state of Reservation %s has been changed to CANCEL.\n", RM, p->rec.id.c_str());
    rs_.sendReservationRemoveOrder(p);
    rs_.to_remove_queue(p);
    removed_++;
}

// A recurring reservation told gone (or some of its occurrences): its
// update count, the remove order and the remove queue.
void RemoveReservation::cancelled(cmReservation* p) {
    // The count is raised before the order is queued, so the order, which copies the record when
    // it runs, is made from the updated one.
    p->incrementReservationUpdateCount();
    dprintfx(D_ALWAYS, "%sthe state of Reservation %s has been changed to CANCEL.\n", RM, p->rec.id.c_str());
    rs_.sendReservationRemoveOrder(p);
    rs_.to_remove_queue(p);
    removed_++;
}
