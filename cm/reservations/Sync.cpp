#include "cm/reservations/Sync.h"

#include "cm/reservations/Query.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/StepQueues.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/ZvStream.h"

namespace {
constexpr uint64_t D_SYNC = D_RESERVATION | D_SCHED;
// Most reservations one schedd may send in one exchange.
constexpr int MOST_RECEIVED = 1 << 20;
// Received reservations reconciled under one hold of "Update Queues".
constexpr size_t SYNC_BATCH = 32;
const char* const LABEL = "ReservationSync";

bool active_state(int st) { return st == RESERVATION_ACTIVE || st == RESERVATION_ACTIVE_SHARED; }
}  // namespace

bool reservation_windows_overlap(const Reservation& a, const Reservation& b) {
    const int64_t a_end = a.start_time + static_cast<int64_t>(a.duration);
    const int64_t b_end = b.start_time + static_cast<int64_t>(b.duration);
    return !(a_end < b.start_time || b_end < a.start_time);
}

bool reservation_nodes_overlap(const Reservation& a, const Reservation& b) {
    for (const string& n : a.reserved_nodes)
        if (std::find(b.reserved_nodes.begin(), b.reserved_nodes.end(), n) != b.reserved_nodes.end()) return true;
    return false;
}

ReservationSync::ReservationSync(Reservations& rs, const string& schedd) : rs_(rs), schedd_(schedd) {}

ReservationSync::~ReservationSync() = default;

int ReservationSync::syncReservations(ZvStream& s, bool skip_to_end) {
    const char* host = schedd_.c_str();
    dprintfx(D_SYNC, "RES_SYNC: Receiving reservations from schedd on %s.\n", host);
    std::vector<Ref<Reservation>> received;
    s.decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n", host);
            return 0;
        }
        if (e->type() == ELEM_CONTEXT && e->sub_type() == ZV_KIND_RESERVATION &&
            static_cast<int>(received.size()) < MOST_RECEIVED) {
            auto* r = static_cast<Reservation*>(e);
            received.emplace_back(r, LABEL);
            received_++;
            dprintfx(D_RESERVATION, "RES_SYNC: Received reservation %s from schedd.\n", r->id.c_str());
            continue;
        }
        if (e->type() == ELEM_INTEGER) {
            Element::free_decoded(e);
            dprintfx(D_RESERVATION, "RES_SYNC: Received end of reservations from schedd.\n");
            break;
        }
        dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from schedd.\n", e->type(),
                 Element::type_to_string(e->type()));
        Element::free_decoded(e);
        dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n", host);
        return 0;
    }
    process_reservations(received);
    if (skip_to_end && !s.skiprecord()) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error receiving endofrecord from schedd on %s.\n", host);
        answer_.clear();
        return 0;
    }
    s.encode();
    bool ok = true;
    for (Ref<cmReservation>& r : answer_) {
        if (!ok) break;
        // Copied under the record's read lock, sent without it.
        Reservation copy = reservation_wire_copy(*r);
        dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s to schedd.\n", copy.id.c_str());
        sent_++;
        Element* e = &copy;
        ok = s.route(e) != 0;
    }
    answer_.clear();
    if (!ok) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to schedd on %s.\n", host);
        return 0;
    }
    Element* end = Element::allocate_int(-1);
    dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
    int sent_end = s.route(end);
    end->deallocate();
    if (!sent_end) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to schedd on %s.\n", host);
        return 0;
    }
    dprintfx(D_SYNC, "RES_SYNC: Received %d reservations from schedd on %s, sent %d.\n", received_, host, sent_);
    return 1;
}

bool ReservationSync::ours(const Reservation& r) const {
    string prefix = schedd_;
    prefix += ".";
    return r.schedd_host == schedd_ && r.id.str().rfind(prefix.str(), 0) == 0;
}

string ReservationSync::refusal(const Reservation& r) const {
    if (r.owner.empty()) return string("it names no owner");
    const Reservations::Settings st = rs_.settings();
    const int total = cmReservation::cur_total_reservations.load();
    if (st.max_reservations >= 0 && st.max_reservations <= total)
        return string::format("MAX_RESERVATIONS = %d, cur_total_reservations = %d", st.max_reservations, total);
    if (DaemonContext* d = rs_.host().daemon) {
        StepQueues& q = d->queues();
        UserRec* u = q.do_get_user(r.owner.c_str());
        GroupRec* g = q.do_get_group(r.group.empty() ? "No_Group" : r.group.c_str());
        if (u && u->max_reservations >= 0 && u->max_reservations <= u->cur_total_reservations)
            return string::format("user %s: max_reservations = %d, cur_total_reservations = %d", u->name.c_str(),
                                  u->max_reservations, u->cur_total_reservations);
        if (g && g->max_reservations >= 0 && g->max_reservations <= g->cur_total_reservations)
            return string::format("group %s: max_reservations = %d, cur_total_reservations = %d", g->name.c_str(),
                                  g->max_reservations, g->cur_total_reservations);
        if (u && g && u->max_reservations < 0 && g->max_reservations < 0)
            return string::format("neither user %s nor group %s may make reservations", u->name.c_str(),
                                  g->name.c_str());
    }
    for (const string& n : r.reserved_nodes) {
        Machine* m = Machine::find_machine(n.c_str());
        if (!m) continue;
        auto* zm = dynamic_cast<ZvMachine*>(m);
        bool permitted = !zm || zm->get_reservation_permitted() != 0;
        m->rel_ref("ReservationSync::refusal");
        if (!permitted) return string::format("machine %s does not permit reservations", n.c_str());
    }
    return string();
}

void ReservationSync::process_reservations(std::vector<Ref<Reservation>>& received) {
    static const char* const fn = "ReservationSync::process_reservations";
    now_ = Clock::now();
    std::set<std::string> received_ids;
    for (const Ref<Reservation>& r : received) received_ids.insert(r->id.str());
    std::vector<Ref<cmReservation>> removal;
    // "Update Queues" is given back between batches, so that the pass and
    // the requests are never held up long; each batch reads the held
    // reservations afresh.
    using Steady = std::chrono::steady_clock;
    auto held_for = [this](Steady::time_point since) {
        int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - since).count();
        longest_hold_us_ = std::max(longest_hold_us_, us);
    };
    for (size_t i = 0; i < received.size();) {
        UpdateQueuesLock uq(fn);
        const Steady::time_point since = Steady::now();
        // The held reservations a received copy is tried against: none that
        // the schedd sent itself.
        std::vector<Ref<cmReservation>> held;
        for (Ref<cmReservation>& e : rs_.all())
            if (!received_ids.count(e->rec.id.str())) held.push_back(std::move(e));
        for (size_t k = 0; k < SYNC_BATCH && i < received.size(); ++k, ++i)
            reconcile(*received[i], held, removal);
        held.clear();
        held_for(since);
    }

    UpdateQueuesLock uq(fn);
    const Steady::time_point since = Steady::now();
    // The schedd's reservations it did not send go back to it.
    for (Ref<cmReservation>& e : rs_.all()) {
        if (e->rec.schedd_host != schedd_ || received_ids.count(e->rec.id.str())) continue;
        dprintfx(D_ALWAYS, "RES_SYNC: Updating Schedd on %s with reservation %s, which was not received from schedd.\n",
                 schedd_.c_str(), e->rec.id.c_str());
        answer_.push_back(std::move(e));
    }
    for (Ref<cmReservation>& e : removal) cancel(e.get());
    removal.clear();
    held_for(since);
    uq.unlock();
    dprintfx(D_RESERVATION, "RES_SYNC: Update Queues held at most %lld microseconds at a time.\n",
             (long long)longest_hold_us_);
    received.clear();
    if (rs_.host().tap) rs_.host().tap();
}

void ReservationSync::reconcile(Reservation& r, const std::vector<Ref<cmReservation>>& held,
                                std::vector<Ref<cmReservation>>& removal) {
    // Another schedd's copy is neither filed, nor answered, nor removed at
    // its schedd.
    if (!ours(r)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s received from schedd on %s is refused: its schedd is %s.\n",
                 r.id.c_str(), schedd_.c_str(), r.schedd_host.c_str());
        return;
    }
    if (Ref<cmReservation> e = rs_.find(r.id)) {
        // The held copy stands; it goes back when it is newer.
        if (r.update_count < e->rec.update_count) answer_.push_back(std::move(e));
        return;
    }
    string why = refusal(r);
    if (!why.empty()) {
        dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s received from schedd on %s is refused: %s.\n", r.id.c_str(),
                 schedd_.c_str(), why.c_str());
        discard(r, false);
        return;
    }
    bool keep;
    if (r.reservation_type != 1) {
        const int64_t end = r.start_time + static_cast<int64_t>(r.duration);
        dprintfx(D_RESERVATION, "RES_SYNC: New reservation %s has start time %lld, end time %lld.\n", r.id.c_str(),
                 (long long)r.start_time, (long long)end);
        keep = r.state != RESERVATION_CANCEL && r.state != RESERVATION_COMPLETE && now_ < end;
    } else {
        keep = r.state != RESERVATION_CANCEL && r.state != RESERVATION_COMPLETE &&
               (r.expiration == -1 || now_ < r.expiration);
    }
    if (!keep) {
        discard(r, false);
        return;
    }
    auto on_removal = [&removal](cmReservation* e) {
        for (const Ref<cmReservation>& x : removal)
            if (x.get() == e) return true;
        return false;
    };
    std::vector<Ref<cmReservation>> conflict;
    for (const Ref<cmReservation>& e : held) {
        if (!keep) break;
        if (on_removal(e.get())) continue;
        keep = recover_reservation(r, e.get(), conflict);
    }
    if (keep) {
        recreate(r);
        for (Ref<cmReservation>& c : conflict) removal.push_back(std::move(c));
    } else {
        discard(r, true);
    }
}

bool ReservationSync::recover_reservation(const Reservation& r, cmReservation* e,
                                          std::vector<Ref<cmReservation>>& conflict) {
    // Read under "Update Queues", which every writer of these fields holds.
    const Reservation& held = e->rec;
    auto drop = [] { return false; };
    auto remove = [&] {
        dprintfx(D_ALWAYS,
                 "RES_SYNC: Removing existing reservation %s due to a conflict with reservation %s received from "
                 "Schedd.\n",
                 held.id.c_str(), r.id.c_str());
        for (const Ref<cmReservation>& c : conflict)
            if (c.get() == e) return true;
        {
            WriteGuard w(e->lock, "ReservationSync::recover_reservation");
            e->rec.HistoryPendingOccurrences.clear();
        }
        conflict.emplace_back(e, LABEL);
        return true;
    };
    auto creation_rule = [&] {
        if (held.creation_time <= r.creation_time) {
            dprintfx(D_ALWAYS,
                     "RES_SYNC: Existing reservation %s created earlier than newly received reservation; discarding "
                     "newly received reservation.\n",
                     held.id.c_str());
            return drop();
        }
        return remove();
    };
    auto active_rule = [&] {
        dprintfx(D_ALWAYS, "RES_SYNC: Existing reservation %s is already active; discarding newly received reservation.\n",
                 held.id.c_str());
        return drop();
    };

    // Recurring reservations are compared as whole reservations: any shared
    // machine conflicts; one-time ones by window and machines.
    const bool recurring = r.reservation_type == 1 || held.reservation_type == 1;
    if (!recurring && !reservation_windows_overlap(r, held)) return true;
    if (!reservation_nodes_overlap(r, held)) return true;
    dprintfx(D_RESERVATION, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n", r.id.c_str(),
             held.id.c_str());
    if (active_state(held.state)) return active_rule();
    // Another schedd's reservation is never cancelled by this schedd's copy.
    if (held.schedd_host != schedd_) {
        dprintfx(D_ALWAYS,
                 "RES_SYNC: Existing reservation %s belongs to the schedd on %s; discarding newly received "
                 "reservation %s.\n",
                 held.id.c_str(), held.schedd_host.c_str(), r.id.c_str());
        return drop();
    }
    if (active_state(r.state)) return remove();
    return creation_rule();
}

void ReservationSync::recreate(const Reservation& r) {
    Ref<cmReservation> c = Ref<cmReservation>::make(LABEL, r);
    c->rec.reserved_nodes.clear();
    UserRec* u = nullptr;
    GroupRec* g = nullptr;
    if (DaemonContext* d = rs_.host().daemon) {
        u = d->queues().do_get_user(r.owner.c_str());
        g = d->queues().do_get_group(r.group.empty() ? "No_Group" : r.group.c_str());
    }
    c->initializeCM(u, g);
    c->addMachines(r.reserved_nodes);
    const bool reset = rs_.enqueue_reservation(c.get(), true);
    rs_.setReservationStatus(c.get(), c->rec.state);
    if (reset) {
        c->incrementReservationUpdateCount();
        answer_.push_back(c);
    }
    if (dprintf_flag_is_set(D_RESERVATION)) {
        string text;
        c->to_string(text);
        dprintfx(D_ALWAYS, "RES_SYNC: Adding reservation:\n%s", text.c_str());
    }
}

void ReservationSync::discard(const Reservation& r, bool conflict) {
    // The schedd drops its copy: a remove order names it, as filed nowhere.
    Ref<cmReservation> c = Ref<cmReservation>::make(LABEL, r);
    c->incrementReservationUpdateCount();
    c->setActualReservationEndTime(now_);
    rs_.sendReservationRemoveOrder(c.get());
    rs_.removeReservationFromQueue(c.get());
    if (conflict)
        dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s received from schedd on %s is discarded for a conflict.\n",
                 r.id.c_str(), schedd_.c_str());
}

void ReservationSync::cancel(cmReservation* e) {
    rs_.reservationsetupqueue.dequeue(e);
    rs_.reservationstartqueue.dequeue(e);
    rs_.reservationendqueue.dequeue(e);
    rs_.reservationremovequeue.dequeue(e);
    rs_.active_remove(e);
    rs_.setReservationStatus(e, RESERVATION_CANCEL);
    e->incrementReservationUpdateCount();
    rs_.to_remove_queue(e);
    dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s has been canceled.\n", e->rec.id.c_str());
}
