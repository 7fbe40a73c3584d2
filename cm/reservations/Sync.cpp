/*
 * Carries out one exchange of reservations with a schedd: its copies are read from the stream and
 * reconciled with those held here, then the ones it has to add or correct go back on the same
 * stream. syncReservations() frames the exchange and hands the complete list to
 * process_reservations(), which takes "Update Queues" batch by batch while reconcile() files,
 * ignores, refuses or discards the copies. recover_reservation() settles conflicts, using the
 * occurrence walks of the anonymous namespace for recurring reservations. Two lists carry results
 * between the steps: answer_ gathers what goes back, and removal the held reservations that lost,
 * cancelled only after the last batch.
 */
#include "cm/reservations/Sync.h"

#include "cm/reservations/Query.h"

#include <algorithm>
#include <chrono>
#include <iterator>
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
// ... and for at most about this long.
constexpr std::chrono::milliseconds SYNC_HOLD{8};
const char* const LABEL = "ReservationSync";

// Only these two states count as active. The rules for recurring reservations mostly ask instead
// whether the occurrence has left RESERVATION_WAITING, which is a wider test.
bool active_state(int st) { return st == RESERVATION_ACTIVE || st == RESERVATION_ACTIVE_SHARED; }

// The current occurrence of a reservation as the conflict walk reads it.
struct OccurrenceView {
    // -1 means that the number is not known; first_occurrence_over() then goes by the schedule
    // alone, and two recurring reservations are not walked at all.
    int number = -1;
    // setup is a point in time like start, not a length; the length before the start is setup_lead
    // on the reservation.
    int64_t start = 0, duration = 0, setup = 0;
    int state = RESERVATION_WAITING;
    int64_t end() const { return start + duration; }
};

OccurrenceView view_of(const Reservation& o, int number) {
    OccurrenceView v;
    v.number = number;
    v.start = o.start_time;
    v.duration = o.duration;
    v.setup = o.setup_time;
    v.state = o.state;
    return v;
}

// A received copy carries its occurrence; one without (an older store)
// stands for the occurrence its own start begins.
OccurrenceView received_occurrence(const Reservation& r) {
    if (const Reservation* o = r.first_occurrence.get()) {
        int n = o->occurrence_id;
        // An occurrence that came without a number has it taken from its id, since the walks need
        // the number to ask skipped().
        if (n == -1) cut_occurrence_id(o->id, n);
        return view_of(*o, n);
    }
    return view_of(r, r.schedule().indexAtTime(r.start_time));
}

// Read under "Update Queues", which every writer of the link holds.
OccurrenceView held_occurrence(const cmReservation& e) {
    if (const cmReservation* o = e.occurrence_held()) return view_of(o->rec, o->rec.occurrence_id);
    // Without an occurrence the view has number -1 and counts as waiting, so the held reservation
    // gets no precedence for being active.
    return OccurrenceView{};
}

// The first occurrence of recurring p (current occurrence P) whose window
// meets the one-time window [begin, end] and that shares a machine with
// o's: its number, -1 when none does.
int first_occurrence_over(const Reservation& p, const OccurrenceView& P, const Reservation& o, int64_t begin,
                          int64_t end) {
    const RecurringSchedule s = p.schedule();
    const int n = P.number;
    // The schedule counts occurrences by its regular times, but the current one, n, is judged by
    // its own window. With n = 4 and P ending at 1000, a window beginning at 1200 turns first from
    // 4 to 5, and one beginning at 900 turns first from 5 to 4.
    int first = s.getFirstIncludeInterruptID(begin, p.expiration, p.duration);
    if (n != -1) {
        if (first == n) first = begin < P.end() ? n : n + 1;
        else if (first == n + 1 && begin < P.end()) first = n;
    }
    // The same correction at the far end, measured from P's setup time. With n = 4 and setup at
    // 2000, a window ending at 1900 turns last from 4 to 3, and one ending at 2100 turns last from
    // 3 to 4.
    int last = s.getLastInterruptID(end, p.expiration, p.setup_lead);
    if (n != -1) {
        if (last == n) last = P.setup < end ? n : n - 1;
        else if (last == n - 1 && P.setup < end) last = n;
    }
    if (first == -1 || last == -1 || first > last) return -1;
    int64_t t = first == n ? P.start : s.timeAtIndex(first);
    // t must move along with k even past a skipped occurrence, or the times would no longer belong
    // to their numbers. On reaching n the time comes from P.start, not from the schedule; a
    // negative t means that the schedule has no more occurrences and ends the search.
    for (int k = first; k <= last && t >= 0; ++k) {
        if (!p.skipped(k) && Reservations::overlap_resource(p, t, o, o.start_time) == 1) return k;
        t = k + 1 == n ? P.start : s.nextOccurrence(t + 60);
    }
    return -1;
}

// Every machine a reservation may hold: its own and its alternates'.
std::vector<string> every_machine(const Reservation& r) {
    std::vector<string> out = r.reserved_nodes;
    for (size_t k = 0; k < r.alternate_host_lists.size(); ++k)
        for (const string& n : r.alternate_hosts(static_cast<int>(k))) out.push_back(n);
    // set_intersection() in any_machine_shared() needs sorted input, and a machine may stand in
    // several alternate lists, so the names are sorted and made unique here.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Counts the alternates' machines as well, unlike reservation_nodes_overlap(). A false result
// therefore rules out a meeting on any machine that either may hold, and recover_reservation() can
// leave out the walks.
bool any_machine_shared(const Reservation& a, const Reservation& b) {
    const std::vector<string> x = every_machine(a), y = every_machine(b);
    std::vector<string> both;
    std::set_intersection(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(both));
    return !both.empty();
}

constexpr int64_t HORIZON = 31622400;  // 366 days
// Bounds the rounds of the walk, not the days: a round moves at most one of the two schedules on
// by one occurrence, and passing over a skipped occurrence uses up a round too.
constexpr int MOST_STEPS = 367;

// cut is settled before the walk begins, so it may be set even when the walk stops for another
// reason. The caller reads it only when conflict is false.
struct WalkResult {
    bool conflict = false;
    bool cut = false;  // an expiration ended the horizon early
};

// Two recurring reservations r and e (current occurrences R and E): their
// first occurrences compared, then a walk over both schedules, one step at
// a time, until an occurrence of each meets on a shared machine, the
// horizon or the step limit.
WalkResult walk_occurrences(const Reservation& r, const OccurrenceView& R, const Reservation& e,
                            const OccurrenceView& E) {
    WalkResult w;
    const RecurringSchedule rs = r.schedule(), es = e.schedule();
    // The horizon counts from the later of the two starts and is then lowered to the earliest
    // expiration before it. Starts of 1000 and 5000 give 31627400; an expiration at 90000 lowers
    // that to 90000 and sets cut.
    int64_t horizon = std::max(R.start, E.start) + HORIZON;
    for (int64_t x : {r.expiration, e.expiration})
        if (x != -1 && x < horizon) {
            horizon = x;
            w.cut = true;
        }
    // Where a case below keeps the result in t, 1 is a conflict, -1 makes the walk start from the
    // very pair just tested, and 0 makes it start further on.
    auto test = [&](int64_t x, int64_t y) { return Reservations::overlap_resource(r, x, e, y); };
    // A probe: the start time with its occurrence number.
    struct Probe {
        int64_t t;
        int n;
    };
    auto next = [](const RecurringSchedule& s, Probe p) {
        // The search begins a minute past p.t so that the same occurrence is not found again. A
        // negative time stays negative, which later ends the walk, while the number is counted on
        // regardless.
        return Probe{p.t < 0 ? -1 : s.nextOccurrence(p.t + 60), p.n + 1};
    };
    const Probe r0{R.start, R.number}, e0{E.start, E.number};
    const Probe r1 = next(rs, r0), e1 = next(es, e0);
    Probe rt = r0, et = e0;
    auto from = [&](Probe a, Probe b) {
        rt = a;
        et = b;
    };
    // With equal starts nothing is compared beforehand: the first round of the walk tests this
    // pair itself.
    if (R.start == E.start) {
        from(r0, e0);
    } else if ((R.start < E.start && E.start < R.end()) || (E.start < R.start && R.start < E.end())) {
        const int t = test(r0.t, e0.t);
        if (t == 1) {
            w.conflict = true;
            return w;
        }
        if (t == -1) {
            from(r0, e0);
        } else if (R.end() <= E.end()) {
            // The current occurrences share no machine, but the longer one may still run when the
            // shorter one's next begins. With R from 0 to 100, E from 50 to 300 and R's next at
            // 200, that next one is tested against E here, because the walk goes on from r1 and e1
            // and would not see the pair.
            if (r1.t >= 0 && r1.t < E.end() && test(r1.t, e0.t) == 1) w.conflict = true;
            from(r1, e1);
        } else {
            if (e1.t >= 0 && e1.t < R.end() && test(r0.t, e1.t) == 1) w.conflict = true;
            from(r1, e1);
        }
    } else if (E.end() <= R.start) {
        // The next occurrence of e is tested against R only when the two
        // meet in time; one that ends before R starts is walked from.
        if (e1.t >= 0 && e1.t < R.end() && e1.t + e.duration > R.start) {
            const int t = test(r0.t, e1.t);
            if (t == 1) w.conflict = true;
            else if (t == -1) from(r0, e1);
            else from(r1, e1);
        } else if (e1.t >= 0 && e1.t < R.end()) {
            from(r0, e1);
        } else {
            from(r1, e1);
        }
    } else if (R.end() < E.start) {
        // The mirror of the case above: R is over before E starts, so R's next occurrence is tried
        // against E. If it ends before E starts, it is only the place where the walk begins.
        if (r1.t >= 0 && r1.t < E.end() && r1.t + r.duration > E.start) {
            const int t = test(r1.t, e0.t);
            if (t == 1) w.conflict = true;
            else if (t == -1) from(r1, e0);
            else from(r1, e1);
        } else if (r1.t >= 0 && r1.t < E.end()) {
            from(r1, e0);
        } else {
            from(r1, e1);
        }
    } else {
        // What remains is R ending exactly where E starts. They do not meet by their starts and
        // durations, but the walk begins with this pair and also counts the setup leads.
        from(r0, e0);
    }
    if (w.conflict) return w;
    // Only r's time is held against the horizon; e's own expiration is tested inside the loop. The
    // walk also ends once either schedule has run out, shown by a negative time.
    for (int step = 0; step < MOST_STEPS && rt.t >= 0 && et.t >= 0 && rt.t < horizon; ++step) {
        if (e.expiration != -1 && e.expiration < et.t) {
            dprintfx(D_RESERVATION, "RES_SYNC: Reservation %s cur_st has expand %s expiration time.\n", r.id.c_str(),
                     e.id.c_str());
            break;
        }
        // A skipped occurrence holds no machines, so it is stepped over before any comparison of
        // times.
        if (e.skipped(et.n)) {
            et = next(es, et);
            continue;
        }
        if (r.skipped(rt.n)) {
            rt = next(rs, rt);
            continue;
        }
        // The setup lead belongs to the window: a start of 1000 with a lead of 200 and a duration
        // of 300 gives 800 to 1300. Windows that only touch do not meet, so another one ending at
        // 800 is clear of it.
        const int64_t e_from = et.t - e.setup_lead, e_to = et.t + e.duration;
        const int64_t r_from = rt.t - r.setup_lead, r_to = rt.t + r.duration;
        if (e_from < r_to && r_from < e_to) {
            const int t = test(rt.t, et.t);
            if (t == 1) {
                w.conflict = true;
                break;
            }
            // They meet in time without sharing a machine. Only r moves on, so the same occurrence
            // of e is next tried against r's following one.
            if (t == 0) rt = next(rs, rt);
        } else if (r_to <= e_from) {
            rt = next(rs, rt);
        } else {
            et = next(es, et);
        }
    }
    return w;
}
}  // namespace

// The ends belong to the windows here: a reservation ending at 1000 and one starting at 1000 do
// overlap, unlike in walk_occurrences(). Setup leads are not counted.
bool reservation_windows_overlap(const Reservation& a, const Reservation& b) {
    const int64_t a_end = a.start_time + static_cast<int64_t>(a.duration);
    const int64_t b_end = b.start_time + static_cast<int64_t>(b.duration);
    return !(a_end < b.start_time || b_end < a.start_time);
}

// Compares only the reservations' own machines; those of the alternate host lists are left out.
bool reservation_nodes_overlap(const Reservation& a, const Reservation& b) {
    for (const string& n : a.reserved_nodes)
        if (std::find(b.reserved_nodes.begin(), b.reserved_nodes.end(), n) != b.reserved_nodes.end()) return true;
    return false;
}

// One object is meant for one exchange: syncReservations() does not reset received_, sent_ or
// longest_hold_us_, so a second call would log the sums of both.
ReservationSync::ReservationSync(Reservations& rs, const string& schedd) : rs_(rs), schedd_(schedd) {}

ReservationSync::~ReservationSync() = default;

// Returns 1 when both directions went through and 0 on any failure. A failure after
// process_reservations() does not undo it: what was filed, discarded or cancelled stays so, and
// only the answer is lost.
int ReservationSync::syncReservations(ZvStream& s, bool skip_to_end) {
    const char* host = schedd_.c_str();
    dprintfx(D_SYNC, "RES_SYNC: Receiving reservations from schedd on %s.\n", host);
    std::vector<Ref<Reservation>> received;
    s.decode();
    // Nothing is reconciled until the end marker has come. A list broken off halfway would make
    // the reservations missing from it look as if the schedd did not have them.
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n", host);
            return 0;
        }
        // A reservation beyond MOST_RECEIVED fails this test and falls through to the error below,
        // so a list that is too long is turned down as a whole instead of being cut short.
        if (e->type() == ELEM_CONTEXT && e->sub_type() == ZV_KIND_RESERVATION &&
            static_cast<int>(received.size()) < MOST_RECEIVED) {
            auto* r = static_cast<Reservation*>(e);
            received.emplace_back(r, LABEL);
            received_++;
            dprintfx(D_RESERVATION, "RES_SYNC: Received reservation %s from schedd.\n", r->id.c_str());
            continue;
        }
        // Any integer ends the list; its value is not looked at.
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
    // The rest of the incoming record has to be read before the stream is turned round to sending.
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
    // The answer ends as the received list does, with an integer after the last reservation. It is
    // sent even when there was nothing to answer.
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

// Both the schedd_host field and the id have to name this schedd. The dot keeps one name from
// matching a longer one: for "node1" the id "node1.12" passes and "node10.12" does not.
bool ReservationSync::ours(const Reservation& r) const {
    string prefix = schedd_;
    prefix += ".";
    return r.schedd_host == schedd_ && r.id.str().rfind(prefix.str(), 0) == 0;
}

// Gives the reason for turning the copy down, or an empty string when it may be filed. The order
// matters only for which reason is logged.
string ReservationSync::refusal(const Reservation& r) const {
    if (r.owner.empty()) return string("it names no owner");
    if (r.reservation_type == 1 && !r.schedule().valid()) return string("its schedule is not valid");
    const Reservations::Settings st = rs_.settings();
    const int total = cmReservation::cur_total_reservations.load();
    // A negative maximum sets no limit, while 0 refuses every new reservation. The test is made
    // before the copy is counted, so with a maximum of 5 the sixth is refused.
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
        // A negative maximum passes the two tests above, yet when both records have one, the
        // reservation is refused: at least one of user and group must carry a number.
        if (u && g && u->max_reservations < 0 && g->max_reservations < 0)
            return string::format("neither user %s nor group %s may make reservations", u->name.c_str(),
                                  g->name.c_str());
    }
    for (const string& n : r.reserved_nodes) {
        Machine* m = Machine::find_machine(n.c_str());
        // A machine not known here is no reason to refuse; only one that is found and forbids
        // reservations is.
        if (!m) continue;
        auto* zm = dynamic_cast<ZvMachine*>(m);
        bool permitted = !zm || zm->get_reservation_permitted() != 0;
        // find_machine() gave a reference, which is returned on either outcome. The permission is
        // read beforehand, and m is not used afterwards.
        m->rel_ref("ReservationSync::refusal");
        if (!permitted) return string::format("machine %s does not permit reservations", n.c_str());
    }
    return string();
}

// Runs in two stages. The batches first decide on each received copy and note the losers in
// removal; then, under one last hold of the lock, the unsent reservations are added to the answer
// and the losers cancelled. received is emptied on return.
void ReservationSync::process_reservations(std::vector<Ref<Reservation>>& received) {
    static const char* const fn = "ReservationSync::process_reservations";
    // One time for the whole exchange, so that copies in different batches are judged alike.
    // discard() uses it too and relies on its being set here.
    now_ = Clock::now();
    std::set<std::string> received_ids;
    // The ids are gathered before the first batch because a copy filed in one batch shows up among
    // the held reservations of the next. It must not be tried there against the other copies of
    // the same schedd.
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
        // A batch also ends early once it has held the lock long (copies
        // walked against many recurring reservations).
        for (size_t k = 0; k < SYNC_BATCH && i < received.size() && Steady::now() - since < SYNC_HOLD; ++k, ++i)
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
        // This comes before the cancels, so a reservation about to be cancelled is still found and
        // answered. Its wire copy is made only in syncReservations(), after the cancel.
        answer_.push_back(std::move(e));
    }
    for (Ref<cmReservation>& e : removal) cancel(e.get());
    removal.clear();
    held_for(since);
    uq.unlock();
    dprintfx(D_RESERVATION, "RES_SYNC: Update Queues held at most %lld microseconds at a time.\n",
             (long long)longest_hold_us_);
    received.clear();
    // Called with "Update Queues" already given back.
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
        // A one-time reservation is over as soon as its end is reached: with a start of 1000 and a
        // duration of 600 it is dropped from 1600 on. The setup time plays no part.
        keep = r.state != RESERVATION_CANCEL && r.state != RESERVATION_COMPLETE && now_ < end;
    } else {
        // A recurring reservation is judged by its expiration, where -1 stands for none; the end
        // of its current occurrence does not matter.
        keep = r.state != RESERVATION_CANCEL && r.state != RESERVATION_COMPLETE &&
               (r.expiration == -1 || now_ < r.expiration);
    }
    if (!keep) {
        discard(r, false);
        return;
    }
    // Losers stay among the held reservations until the last step, so each batch meets them again.
    // Passing over them keeps a reservation already due for removal from defeating a later copy.
    auto on_removal = [&removal](cmReservation* e) {
        for (const Ref<cmReservation>& x : removal)
            if (x.get() == e) return true;
        return false;
    };
    // Collected apart from removal because r may beat one held reservation and lose to the next.
    // Only when r has outlasted them all do the ones it beat go on the removal list.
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

// Returns true when r may stay as far as e is concerned, either because they do not meet or
// because e gives way and was added to conflict. False means that r is to be discarded.
bool ReservationSync::recover_reservation(const Reservation& r, cmReservation* e,
                                          std::vector<Ref<cmReservation>>& conflict) {
    // Read under "Update Queues", which every writer of these fields holds.
    const Reservation& held = e->rec;
    auto drop = [] { return false; };
    auto remove = [&] {
        // Another schedd's reservation is never cancelled by this schedd's
        // copy.
        if (held.schedd_host != schedd_) {
            dprintfx(D_ALWAYS,
                     "RES_SYNC: Existing reservation %s belongs to the schedd on %s; discarding newly received "
                     "reservation %s.\n",
                     held.id.c_str(), held.schedd_host.c_str(), r.id.c_str());
            return false;
        }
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
        // The earlier creation wins, and a tie goes to the held reservation: with both created at
        // 500, r is discarded.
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

    auto overlaps = [&] {
        dprintfx(D_RESERVATION, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n", r.id.c_str(),
                 held.id.c_str());
    };
    const bool r_recurring = r.recurring(), e_recurring = held.recurring();
    if (!r_recurring && !e_recurring) {
        if (!reservation_windows_overlap(r, held) || !Reservations::overlap_resource(r, r.start_time, held, held.start_time))
            return true;
        overlaps();
        // The order sets the precedence: an active held reservation wins even over an active r, an
        // active r wins over an inactive held one, and only when neither is active does the
        // creation time decide.
        if (active_state(held.state)) return active_rule();
        if (active_state(r.state)) return remove();
        return creation_rule();
    }
    // No occurrence of either can meet the other on a machine neither
    // ever holds: the walks are spared.
    if (!any_machine_shared(r, held)) return true;
    const OccurrenceView R = received_occurrence(r);
    const OccurrenceView E = held_occurrence(*e);
    if (r_recurring != e_recurring) {
        // One recurring reservation (p, its occurrence P) against a one-time
        // one (o): the occurrences of p that meet o's window, tried in turn.
        const Reservation& p = r_recurring ? r : held;
        const Reservation& o = r_recurring ? held : r;
        const OccurrenceView& P = r_recurring ? R : E;
        const int k = first_occurrence_over(p, P, o, o.start_time, o.start_time + static_cast<int64_t>(o.duration));
        if (k < 0) return true;
        overlaps();
        // For the recurring side the state of its current occurrence counts, for the one-time side
        // that of the reservation. A held reservation that has begun wins in both directions.
        if (r_recurring) {
            if (active_state(held.state)) return active_rule();
            if (R.state == RESERVATION_WAITING) return creation_rule();
            return remove();
        }
        if (E.state != RESERVATION_WAITING) return active_rule();
        if (active_state(r.state)) return remove();
        return creation_rule();
    }

    // Both recurring.
    const RecurringSchedule rs = r.schedule(), es = held.schedule();
    // When the schedules, with their leads and durations, cannot meet by this test, r is kept
    // without a walk.
    if (!checkHourOverlap(rs, r.setup_lead, r.duration, es, held.setup_lead, held.duration)) return true;
    // Who would give way is settled before the walk but takes effect only through decide(), once a
    // conflict is found. Even then remove() can still turn it round when e belongs to another
    // schedd.
    bool may_remove;
    if (E.state != RESERVATION_WAITING) {
        dprintfx(D_ALWAYS, "RES_SYNC: Existing reservation %s is already active.\n", held.id.c_str());
        may_remove = false;
    } else if (R.state != RESERVATION_WAITING) {
        may_remove = true;
    } else if (r.creation_time < held.creation_time) {
        may_remove = true;
    } else {
        dprintfx(D_ALWAYS, "RES_SYNC: Existing reservation %s created earlier than newly received reservation.\n",
                 held.id.c_str());
        may_remove = false;
    }
    auto decide = [&] {
        overlaps();
        if (may_remove) return remove();
        dprintfx(D_ALWAYS, "RES_SYNC: Discarding newly received reservation %s.\n", r.id.c_str());
        return drop();
    };
    // Without both numbers the walk could not tell which occurrences are skipped. r is given up
    // then, and e stays untouched whatever may_remove says.
    if (R.number == -1 || E.number == -1) return drop();
    const WalkResult w = walk_occurrences(r, R, held, E);
    if (w.conflict) return decide();
    // No meeting was found, but neither reservation expires within the horizon, so the walk does
    // not speak for the time after it. A pair that checkMismatch() reports and that shares one of
    // its own machines is therefore treated as a conflict.
    if (!w.cut && checkMismatch(rs, es) && reservation_nodes_overlap(r, held)) return decide();
    return true;
}

void ReservationSync::recreate(const Reservation& r) {
    Ref<cmReservation> c = Ref<cmReservation>::make(LABEL, r);
    // The machine list copied from r is emptied so that addMachines() below builds it up anew.
    c->rec.reserved_nodes.clear();
    if (c->is_parent()) recreate_occurrence(c.get(), r);
    UserRec* u = nullptr;
    GroupRec* g = nullptr;
    if (DaemonContext* d = rs_.host().daemon) {
        u = d->queues().do_get_user(r.owner.c_str());
        g = d->queues().do_get_group(r.group.empty() ? "No_Group" : r.group.c_str());
    }
    c->initializeCM(u, g);
    c->addMachines(r.reserved_nodes);
    // The alternates' machines are held against other requests, as when
    // the reservation was made.
    if (c->is_parent()) c->registerAlternateMachines();
    const bool reset = rs_.enqueue_reservation(c.get(), true);
    rs_.setReservationStatus(c.get(), c->rec.state);
    // When enqueue_reservation() answers true, the count is raised and the reservation sent back,
    // so the schedd learns of the newer state.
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

void ReservationSync::recreate_occurrence(cmReservation* c, const Reservation& r) {
    // The occurrence the schedd stored, with its own number, window and
    // state; one that did not travel is occurrence 0 as the reservation
    // was made.
    const Reservation* stored = r.first_occurrence.get();
    int n = stored ? stored->occurrence_id : 0;
    if (stored && n == -1) cut_occurrence_id(stored->id, n);
    // On failure the reservation is still filed by recreate(), but without an occurrence restored
    // from the stored one.
    if (c->createFirstOccurrence(n) != 0) return;
    Ref<cmReservation> occ = c->first_occurrence();
    if (!occ) return;
    {
        WriteGuard w(occ->lock, "ReservationSync::recreate_occurrence");
        if (stored) {
            // setData() takes over the stored fields, so the id just made is kept aside and put
            // back. The flag and number are set afterwards for the same reason.
            const string id = occ->rec.id;
            occ->rec.setData(*stored);
            occ->rec.id = id;
            // An occurrence carries none of its own, and its machines are filled in by
            // addMachines() below.
            occ->rec.first_occurrence = Ref<Reservation>();
            occ->rec.reserved_nodes.clear();
        }
        occ->rec.occurrence_flag = true;
        occ->rec.occurrence_id = n;
        cmReservation::note_window_change();
    }
    // Its machines: the alternate host list of its start when it has one,
    // else the reservation's own.
    std::vector<string> hosts = r.alternate_hosts(r.alternate_at(occ->rec.start_time));
    occ->addMachines(hosts.empty() ? r.reserved_nodes : hosts);
}

// Works on a passing record made from r, which is never enqueued here; it only serves to carry the
// remove order. The conflict flag affects nothing but the log.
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

// Called under "Update Queues" from the last step of process_reservations(), whose removal list
// keeps e referenced while it leaves the queues. It is taken out of the remove queue as well, so
// that to_remove_queue() files it afresh in its cancelled state.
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
