#include "cm/reservations/RemoveReservation.h"

#include <algorithm>

#include "cm/records/UpdateQueues.h"
#include "zvapi/core/Log.h"

namespace {
const char* const RM = "RES: RemoveReservationCmd: ";

bool has(const std::vector<int>& v, int n) { return std::find(v.begin(), v.end(), n) != v.end(); }
}  // namespace

RemoveReservation::RemoveReservation(Reservations& rs, const ZvRemoveReservationParms& p, const string& requester,
                                     bool admin)
    : rs_(rs), p_(p), requester_(requester), admin_(admin) {}

RemoveReservation::~RemoveReservation() {
    if (removed_ > 0 && rs_.host().tap) rs_.host().tap();
}

void RemoveReservation::note(int rc) {
    if (rc_ == 0) rc_ = rc;
}

int RemoveReservation::do_command() {
    static const char* const fn = "RES: RemoveReservationInboundTransaction::do_command";
    dprintfx(D_RESERVATION, "%srequestor=%s, isZVadmin=%d, securityId=%s\n", RM, requester_.c_str(), admin_ ? 1 : 0,
             requester_.c_str());
    collect();
    dprintfx(D_ALWAYS, "%s# of reservations to be removed=%d.\n", RM, static_cast<int>(list_.size()));
    {
        dprintfx(D_LOCK, " LOCK: Update Queues lock requested for %s\n", fn);
        UpdateQueuesLock uq(fn);
        dprintfx(D_LOCK, " LOCK: Update Queues lock was acquired for %s\n", fn);
        for (size_t i = 0; i < list_.size(); ++i) {
            cmReservation* r = list_[i].get();
            const int st = r->rec.state;
            if (st == RESERVATION_CANCEL || st == RESERVATION_COMPLETE) {
                dprintfx(D_ALWAYS, "%sReservation %s is in the %s state. Remove request is ignored.\n", RM,
                         r->rec.id.c_str(), reservation_state(st));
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
        const int cur = r->rec.occurrence_id < 0 ? 0 : r->rec.occurrence_id;
        const bool may = admin_ || requester_ == r->rec.owner;
        if (n != -1 && n < cur) continue;  // that occurrence is over
        auto in_list = std::find_if(list_.begin(), list_.end(), [&](const Ref<cmReservation>& x) { return x == r; });
        if (!may) {
            if (in_list == list_.end()) {
                list_.push_back(r);
                named_.push_back(true);
            }
            continue;
        }
        WriteGuard w(r->lock, "RemoveReservationInboundTransaction::do_command");
        Reservation& rec = r->rec;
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
            dprintfx(D_ALWAYS, "%sReservation %s has been removed.\n", RM, id.c_str());
            continue;
        } else {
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
    const bool s = rs_.reservationsetupqueue.dequeue(r) != 0;
    const bool t = rs_.reservationstartqueue.dequeue(r) != 0;
    const bool e = rs_.reservationendqueue.dequeue(r) != 0;
    const bool a = rs_.deactivate(r);
    dprintfx(D_RESERVATION | D_QUEUE,
             "%sReservation %s has been removed from the setup(%s), start(%s), and end queues(%s) and "
             "active_reservation_path(%s).\n",
             RM, r->rec.id.c_str(), s ? "OK" : "NOTOK", t ? "OK" : "NOTOK", e ? "OK" : "NOTOK", a ? "OK" : "NOTOK");
    rs_.setReservationStatus(r, RESERVATION_CANCEL);
    r->incrementReservationUpdateCount();
    dprintfx(D_ALWAYS, "%sthe state of Reservation %s has been changed to CANCEL.\n", RM, r->rec.id.c_str());
    rs_.sendReservationRemoveOrder(r);
    rs_.to_remove_queue(r);
    removed_++;
}

void RemoveReservation::remove_recurring(cmReservation* p) {
    if (p_.begin > 0 || p_.end > 0) {
        // The record carries no schedule to find the occurrences of a window
        // in: none is cancelled.
        dprintfx(D_ALWAYS, "%sReservation %s's requested occurrence has been cancelled\n", RM, p->rec.id.c_str());
        return;
    }
    std::vector<int> pending;
    {
        ReadGuard g(p->lock, "RemoveReservationInboundTransaction::do_command");
        pending = p->rec.HistoryPendingOccurrences;
    }
    if (pending.empty()) {
        cancel(p);
        return;
    }
    // Only later occurrences: through CANCEL back to WAITING, the schedd
    // told the numbers cancelled.
    rs_.setReservationStatus(p, RESERVATION_CANCEL);
    p->incrementReservationUpdateCount();
    rs_.setReservationStatus(p, RESERVATION_WAITING);
    dprintfx(D_ALWAYS, "%sthe state of Reservation %s has been changed to CANCEL.\n", RM, p->rec.id.c_str());
    rs_.sendReservationRemoveOrder(p);
    rs_.to_remove_queue(p);
    removed_++;
}
