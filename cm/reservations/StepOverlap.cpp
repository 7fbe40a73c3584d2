// Whether a running step, running longer than it now would, collides with a
// reservation it does not belong to: asked before a wall-clock extension
// and before a step is made non-preemptable.
#include <algorithm>
#include <limits>

#include "cm/machines/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/Reservations.h"
#include "cm/reservations/cmReservation.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/reservation/RecurringSchedule.h"

namespace {

constexpr const char* kOverlapFn = "bool cmStep::overlapWithReservation(int)";
constexpr const char* kOverlapOneFn = "bool cmStep::overlapWith(cmReservation*, int)";

// The step's end with the added seconds, saturating.
int64_t step_end_with(const cmStep* s, int64_t seconds) {
    const int64_t end = s->expectedEndTime;
    if (seconds > 0 && end > std::numeric_limits<int64_t>::max() - seconds) return std::numeric_limits<int64_t>::max();
    return end + seconds;
}

bool skipped_state(int state) {
    return state == RESERVATION_ACTIVE_SHARED || state == RESERVATION_CANCEL || state == RESERVATION_COMPLETE;
}

bool any_named(const std::vector<string>& names, const std::vector<string>& hosts) {
    for (const string& n : names)
        if (std::find(hosts.begin(), hosts.end(), n) != hosts.end()) return true;
    return false;
}

string base_id(const string& id) {
    int occurrence = -1;
    return cut_occurrence_id(id, occurrence);
}

// A copy of the record taken under its read lock.
Reservation record_of(cmReservation* r) {
    ReadGuard g(r->lock, "Reservations::step_would_overlap", "Reservation");
    Reservation rec;
    rec.setData(r->rec);
    return rec;
}

}  // namespace

std::vector<string> Reservations::step_run_machine_names(cmStep* s) {
    std::vector<string> names;
    const int n = std::min(s->runMachineCount, s->run_mach.size());
    names.reserve(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i)
        if (cmMachine* m = s->run_mach[i]) names.push_back(m->name());
    return names;
}

std::vector<string> Reservations::step_node_machine_names(cmStep* s) {
    std::vector<string> names;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = s->nodes.list().next(nc); n; n = s->nodes.list().next(nc)) {
        NodeMachineList<ZvMachine>* l = node_machines<ZvMachine>(n);
        if (!l) continue;
        UiList<NodeMachineList<ZvMachine>::AttributedAssociation>::cursor_t lc = nullptr;
        for (auto* a = l->list().next(lc); a; a = l->list().next(lc))
            if (a->object) names.push_back(a->object->name());
    }
    return names;
}

bool Reservations::step_overlaps(cmStep* s, cmReservation* r, int64_t seconds) {
    if (!s || !r) return false;
    const std::vector<string> names = step_node_machine_names(s);
    if (!names.empty())
        dprintfx(D_RESERVATION, "RES: %s: step %s has %d machines. add_time=%lld.\n", kOverlapOneFn, s->id().c_str(),
                 static_cast<int>(names.size()), static_cast<long long>(seconds));
    const int64_t end = step_end_with(s, seconds);
    const Reservation rec = record_of(r);
    if (skipped_state(rec.state)) {
        dprintfx(D_RESERVATION, "RES: Ignore overlap with reservation %s which is in the %s state.\n", rec.id.c_str(),
                 reservation_state(rec.state));
        return false;
    }
    int step_occurrence = -1;
    const string own = s->reservationId.empty() ? string() : cut_occurrence_id(s->reservationId, step_occurrence);
    if (rec.recurring()) {
        if (!own.empty() && base_id(rec.id) == own && step_occurrence < 0) return false;
        return recurring_step_overlap(r, rec, s, names, end, own, step_occurrence, true);
    }
    if (!own.empty() && rec.id == own) {
        dprintfx(D_RESERVATION, "RES: Ignore overlap with reservation %s to which step %s belongs.\n", rec.id.c_str(),
                 s->id().c_str());
        return false;
    }
    // A setup that begins exactly at the step's end collides.
    if (end < rec.setup_time) {
        dprintfx(D_RESERVATION, "RES: reservation %s start time = %lld, greater than step end time %lld\n",
                 rec.id.c_str(), static_cast<long long>(rec.setup_time), static_cast<long long>(end));
        return false;
    }
    if (any_named(names, rec.reserved_nodes)) {
        dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s.\n", kOverlapOneFn, s->id().c_str(),
                 rec.id.c_str());
        return true;
    }
    return false;
}

bool Reservations::step_would_overlap(cmStep* s, int64_t seconds) {
    if (!s || !s->isRunningLike()) return false;
    const std::vector<string> names = step_run_machine_names(s);
    if (!names.empty())
        dprintfx(D_RESERVATION, "RES: %s: step %s is running on %d machines. add_time=%lld.\n", kOverlapFn,
                 s->id().c_str(), static_cast<int>(names.size()), static_cast<long long>(seconds));
    const int64_t end = step_end_with(s, seconds);
    int step_occurrence = -1;
    const string own = s->reservationId.empty() ? string() : cut_occurrence_id(s->reservationId, step_occurrence);

    // In id order; each record is read under its own lock, which is never
    // taken under the reservation path's lock.
    for (Ref<cmReservation>& ref : all()) {
        cmReservation* r = ref.get();
        const Reservation rec = record_of(r);
        if (skipped_state(rec.state)) {
            dprintfx(D_RESERVATION, "RES: Skip reservation %s which is in the %s state.\n", rec.id.c_str(),
                     reservation_state(rec.state));
            continue;
        }
        if (rec.recurring()) {
            // The step's own reservation, when it names no occurrence.
            if (!own.empty() && rec.id == own && step_occurrence < 0) continue;
            if (recurring_step_overlap(r, rec, s, names, end, own, step_occurrence)) return true;
            continue;
        }
        if (!own.empty() && rec.id == own) {
            dprintfx(D_RESERVATION, "RES: Skip reservation %s to which step %s belongs.\n", rec.id.c_str(),
                     s->id().c_str());
            continue;
        }
        // A setup that begins exactly at the step's end does not collide.
        if (rec.setup_time >= end) continue;
        dprintfx(D_RESERVATION, "RES: reservation %s start time %lld.\n", rec.id.c_str(),
                 static_cast<long long>(rec.setup_time));
        if (any_named(names, rec.reserved_nodes)) {
            dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s.\n", kOverlapFn, s->id().c_str(),
                     rec.id.c_str());
            return true;
        }
    }
    return false;
}

// The occurrences of a recurring reservation that begin (with their setup)
// before the step's end and are not over now: each on its alternate's
// machines once it sets up, else on the reservation's own.
bool Reservations::recurring_step_overlap(cmReservation* r, const Reservation& rec, cmStep* s,
                                          const std::vector<string>& names, int64_t end, const string& own,
                                          int step_occurrence, bool one) {
    // The current occurrence: the reservation itself when it is one.
    Reservation cur(rec);
    if (!rec.occurrence_flag)
        if (Ref<cmReservation> o = r->first_occurrence()) {
            ReadGuard g(o->lock, "Reservations::step_would_overlap", "Reservation");
            cur.setData(o->rec);
        }
    const int c = cur.occurrence_id;
    const int64_t now = Clock::now();
    const RecurringSchedule sched = rec.schedule();
    if (!sched.valid()) return false;
    const int first = sched.getFirstIncludeInterruptID(now, rec.expiration, rec.duration);
    int last = sched.getLastInterruptID(end, rec.expiration, rec.setup_lead);
    if (last == -1) return false;
    if (c == last) {
        if (end <= cur.setup_time) last = c - 1;
    } else if (c == last + 1 && end > cur.setup_time) {
        last = c;
    }
    if (first == -1 || last == -1 || first > last) return false;
    // The occurrence asked about lies outside the window.
    if (one && rec.occurrence_flag && rec.occurrence_id != -1 && (rec.occurrence_id < first || rec.occurrence_id > last))
        return false;
    const bool own_reservation = !own.empty() && base_id(rec.id) == own;
    const char* const fn = one ? kOverlapOneFn : kOverlapFn;
    for (int n = first; n <= last; ++n) {
        if (own_reservation && n >= step_occurrence) continue;
        if (rec.skipped(n)) continue;
        const int64_t t = n == c ? cur.start_time : sched.timeAtIndex(n);
        const int p = rec.alternate_at(t);
        const bool on_alternate = p >= 0 && now >= t - rec.setup_lead;
        const std::vector<string> hosts = on_alternate ? rec.alternate_hosts(p) : rec.reserved_nodes;
        if (any_named(names, hosts)) {
            dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s occurrence id %d.\n", fn,
                     s->id().c_str(), rec.id.c_str(), n);
            return true;
        }
        // Asked of one reservation, an occurrence on its planned machines
        // that misses the step ends the scan.
        if (one && !on_alternate) return false;
    }
    return false;
}
