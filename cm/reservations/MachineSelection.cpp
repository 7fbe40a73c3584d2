/*
 * Decides which machines a reservation can have in a time window. A machine is judged to a level,
 * lowered to RES_OVERLAP_RESERVATION when another reservation holds it, and passes if the level
 * reaches the caller's who. Passing machines are gathered on the shared RESmachinepath, from which
 * a selection by count is taken; a selection by name judges the named machines directly, and a
 * later walk finds alternates for a recurring reservation's further occurrences. The open scope's
 * recurring request, RESmachinepath and the machines' levels are shared state, so a new gathering
 * or judgement replaces what an earlier one left.
 */
#include "cm/reservations/MachineSelection.h"

#include <algorithm>

#include "cm/machines/MachineReservation.h"
#include "cm/machines/cmMachine.h"
#include "cm/reservations/cmReservation.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Semaphore.h"

namespace ressel {
namespace {
// The recurring request of the open scope (requests run one at a time
// under the control lock).
const RecurringRequest* recurring_request = nullptr;

// Another reservation, not finished, holds the machine somewhere in
// [begin, end).
bool taken_by_other(cmMachine* m, cmReservation* existing, int64_t begin, int64_t end) {
    bool taken = false;
    std::vector<Ref<MachineReservation>> held;
    {
        // The scan only collects references; the reservations are examined after it, while held,
        // so none can go away in between.
        BTreeManager<MachineReservation, char>::PathVector path(0, 5);
        m->reservation_path.scan(
            path, [&](MachineReservation* r, int, int) { held.emplace_back(r, "ressel::taken_by_other"); }, 0, 0);
    }
    for (const Ref<MachineReservation>& h : held) {
        auto* r = dynamic_cast<cmReservation*>(h.get());
        if (!r || r == existing) continue;
        // A recurring reservation's occurrences are the reservation itself.
        if (existing && reservation_id_compare(r->rec.id, existing->rec.id) == 0) continue;
        const int st = r->rec.state;
        if (st == RESERVATION_CANCEL || st == RESERVATION_COMPLETE) continue;
        if (holds_within(r, m->name(), begin, end, recurring_request)) {
            dprintfx(D_RESERVATION, "RES: Machine %s is reserved by %s within the window.\n", m->name().c_str(),
                     r->rec.id.c_str());
            taken = true;
        }
    }
    return taken;
}

// Other reservations are looked for only when the machine's own answer is at least
// RES_OVERLAP_RUNNING_STEPS; a lower level is returned as it is. The lowered level is also written
// to res_prio, so that the machine and the caller agree on it.
int judge(cmMachine* m, cmReservation* existing, int who, int64_t begin, int64_t end) {
    int level = m->availableForReservation(begin, end, existing, who);
    if (level >= RES_OVERLAP_RUNNING_STEPS && taken_by_other(m, existing, begin, end)) {
        level = RES_OVERLAP_RESERVATION;
        m->res_prio = level;
    }
    return level;
}

// Without a given list the candidates are the whole serverpath; a given but empty list yields
// none. The references go into keep, so the bare pointers returned are good only as long as the
// caller holds it.
std::vector<cmMachine*> candidates_of(const std::vector<cmMachine*>* given, std::vector<Ref<cmMachine>>& keep) {
    std::vector<cmMachine*> out;
    if (given) {
        for (cmMachine* m : *given) {
            keep.emplace_back(m, "ressel::candidates");
            out.push_back(m);
        }
        return out;
    }
    MachinePath& sp = serverpath();
    MachinePath::PathVector path(0, 5);
    sp.scan(
        path,
        [&](cmMachine* m, int, int) {
            keep.emplace_back(m, "ressel::candidates");
            out.push_back(m);
        },
        0, 0);
    return out;
}

bool meets_type(cmMachine* m, const string& type) {
    if (type.empty()) return true;
    return m->checkMachineTypeRequirements(type) == 0;
}
}  // namespace

// Only the pointer is kept, so the request must outlive its scope. Scopes do not nest: the end of
// one leaves no request open, whatever was set before it.
RecurringScope::RecurringScope(const RecurringRequest* r) { recurring_request = r; }
RecurringScope::~RecurringScope() { recurring_request = nullptr; }

// Four cases: the reservation is one-time or recurring, and it is tested against a single window
// or, when w is given, against that request's whole recurrence; begin and end are then unused.
// Windows are half open: a reservation ending at 200 does not meet a window beginning at 200.
bool holds_within(const cmReservation* r, const string& machine, int64_t begin, int64_t end,
                  const RecurringRequest* w) {
    const Reservation& o = r->rec;
    if (!o.recurring()) {
        if (w) return w->schedule.isInterruptRecurringReservation(o.setup_time, o.end_time(), w->expiration,
                                                                  w->duration, w->setup);
        return o.setup_time < end && begin < o.end_time();
    }
    const bool own = std::find(o.reserved_nodes.begin(), o.reserved_nodes.end(), machine) != o.reserved_nodes.end();
    // Whether occurrence c runs on the machine.
    auto on_it = [&](int64_t c) {
        // An occurrence with no alternate hosts runs on the reservation's own nodes; one with
        // alternates runs on those instead.
        std::vector<string> alt = o.alternate_hosts(o.alternate_at(c));
        if (alt.empty()) return own;
        return std::find(alt.begin(), alt.end(), machine) != alt.end();
    };
    auto meets = [&](int64_t c) {
        // An occurrence takes its machines from the set-up on: with c = 10000, a lead of 600 and a
        // duration of 3600 it holds them from 9400 to 13600.
        const int64_t b = c - o.setup_lead, e = c + o.duration;
        if (w) return w->schedule.isInterruptRecurringReservation(b, e, w->expiration, w->duration, w->setup);
        return b < end && begin < e;
    };
    const RecurringSchedule rs = o.schedule();
    if (!w) {
        // For one of its own nodes the schedule answers for the whole recurrence. Another machine
        // can be held only through an alternate, so the alternates' start times are all that need
        // checking, without those before the current occurrence.
        if (own) return rs.isInterruptRecurringReservation(begin, end, o.expiration, o.duration, o.setup_lead);
        for (int64_t c : o.alternate_start_times)
            if (c >= r->start_time() && on_it(c) && meets(c)) return true;
        return false;
    }
    // Schedules whose daily windows never meet need no walk.
    if (!checkHourOverlap(w->schedule, w->setup, w->duration, rs, o.setup_lead, o.duration)) return false;
    // Occurrence by occurrence of r, from its current one to the search's
    // end.
    constexpr int kMaxOccurrences = 4000;
    int64_t c = r->start_time();
    int n = rs.indexAtTime(c);
    // The number n goes along with the time c, to recognise skipped occurrences. If the start has
    // no number, n stays negative and no occurrence is treated as skipped.
    for (int i = 0; i < kMaxOccurrences && c >= 0 && c <= w->search_end; ++i, n = n < 0 ? n : n + 1) {
        if (o.expiration != -1 && c > o.expiration) break;
        if (!(n >= 0 && o.skipped(n)) && on_it(c) && meets(c)) return true;
        // Asking from a minute later moves the walk past the current occurrence; a negative answer
        // ends it.
        c = rs.nextOccurrence(c + 60);
    }
    return false;
}

// gathered() returns a copy, so taking machines off the path does not disturb a scan in progress.
void clear_gathered() {
    MachinePath& rp = RESmachinepath();
    for (cmMachine* m : gathered()) rp.dequeue(m);
}

// Empties RESmachinepath before judging, as the judgement may change the level by which a member
// is ordered there. An earlier gathering is lost, so its machines must be copied out first.
bool available_for(cmMachine* m, int64_t begin, int64_t end, int who, cmReservation* existing) {
    clear_gathered();
    return judge(m, existing, who, begin, end) >= who;
}

// The first occurrence is the caller's matter; the walk begins with the one after it. An entry
// goes to out only where at least one chosen machine is taken, and it names a full replacement
// set, not just the missing machines. One occurrence without a replacement fails the whole
// request.
int alternate_occurrences(const AlternateWalk& w, cmReservation* existing, int who,
                          const std::vector<cmMachine*>& chosen, const AlternatePick& pick, const char* caller,
                          std::vector<std::pair<int64_t, std::vector<string>>>& out) {
    out.clear();
    // Each occurrence by itself.
    RecurringScope alone(nullptr);
    constexpr int kMaxOccurrences = 4000;
    const RecurringSchedule& sched = w.schedule;
    int64_t t = sched.nextOccurrence(w.first + 60);
    // Cancelled occurrences are passed over but still numbered: with first_index 3 and number 4
    // cancelled, the next one tested is 5.
    int index = w.first_index + 1;
    for (int i = 0; i < kMaxOccurrences && t >= 0 && t - w.setup < w.search_end;
         ++i, ++index, t = sched.nextOccurrence(t + 60)) {
        if (std::find(w.cancelled.begin(), w.cancelled.end(), index) != w.cancelled.end()) continue;
        const int64_t b = t - w.setup, e = t + w.duration;
        bool all_free = true;
        for (cmMachine* m : chosen)
            if (!available_for(m, b, e, who, existing)) {
                all_free = false;
                break;
            }
        if (all_free) continue;
        std::vector<cmMachine*> alt;
        if (!pick(b, e, alt) || alt.empty()) {
            dprintfx(D_ALWAYS, "RES: %s: selectAltResourceForRecurringReservation: No enough resource for %d occurrence.\n",
                     caller, index);
            // Alternates found for earlier occurrences are dropped, so a refusal never leaves a
            // partial list.
            out.clear();
            return RESERVATION_NO_RESOURCE;
        }
        std::vector<string> names;
        for (cmMachine* m : alt) names.push_back(m->name());
        out.emplace_back(t, std::move(names));
    }
    return 0;
}

// The pointers come in the path's order and carry no references of their own.
std::vector<cmMachine*> gathered() {
    std::vector<cmMachine*> out;
    MachinePath& rp = RESmachinepath();
    MachinePath::PathVector path(0, 5);
    rp.scan(path, [&](cmMachine* m, int, int) { out.push_back(m); }, 0, 0);
    return out;
}

int gatherMachinesAvailableForReservation(int64_t begin, int64_t end, cmReservation* existing, int who,
                                          const std::vector<cmMachine*>* given, const string& machine_type) {
    dprintfx(D_RESERVATION, "RES: gatherMachinesAvailableForReservation: who_can_reserve = %d, begin_time = %lld, end_time = %lld\n",
             who, (long long)begin, (long long)end);
    MachinePath& rp = RESmachinepath();
    clear_gathered();
    std::vector<Ref<cmMachine>> keep;
    std::vector<cmMachine*> cands = candidates_of(given, keep);
    for (cmMachine* m : cands) {
        if (!meets_type(m, machine_type)) {
            dprintfx(D_RESERVATION, "RES:%s: Machine %s can not meet the machine type requirement \"%s\".\n",
                     "gatherMachinesAvailableForReservation", m->name().c_str(), machine_type.c_str());
            continue;
        }
        // Judged first and enqueued after, since the path orders its members by the level that
        // judging sets.
        if (judge(m, existing, who, begin, end) >= who) {
            int rc = rp.enqueue(m, m);
            dprintfx(D_RESERVATION,
                     "RES: gatherMachinesAvailableForReservation: Machine %s(index=%d) has been enqueued to "
                     "RESserverpath(count=%d). rc = %d.\n",
                     m->name().c_str(), m->machine_index, rp.count(), rc);
        }
    }
    int n = rp.count();
    dprintfx(D_RESERVATION, "RES: gatherMachinesAvailableForReservation: RESserverpath.count() = %d\n", n);
    return n;
}

// Works on what the last gathering left on the path, so the caller must gather for the right
// window first. It takes the first count machines in path order; with 3 gathered and 5 asked for
// it returns false and out stays empty.
bool selectMachinesForReservation(int count, std::vector<cmMachine*>& out) {
    out.clear();
    std::vector<cmMachine*> all = gathered();
    if (count > static_cast<int>(all.size())) {
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: %d machines are available for reservation but %d have been "
                 "requested.\n",
                 static_cast<int>(all.size()), count);
        return false;
    }
    for (int i = 0; i < count; i++) {
        out.push_back(all[i]);
        dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %s has been selected as one of the %d machines to reserve.\n",
                 all[i]->name().c_str(), count);
    }
    return true;
}

// Up to allowed of the listed machines may be missing. The return value is the verdict: rc can
// hold RESERVATION_HOST_NOT_FOUND on success too, when an unknown name was within the allowance.
bool selectMachinesForReservation(const std::vector<string>& listed, int& rc, int64_t begin, int64_t end,
                                  cmReservation* existing, int who, int allowed, const std::vector<cmMachine*>* given,
                                  const string& machine_type, std::vector<cmMachine*>& out) {
    out.clear();
    rc = 0;
    // Judging a machine changes the level RESserverpath orders it by: a
    // member left there from an earlier gathering could no longer be taken
    // out.
    clear_gathered();
    // A name listed twice is one machine.
    std::vector<string> hosts;
    for (const string& h : listed)
        if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: who_can_reserve = %d, begin_time = %lld, end_time = %lld\n",
             who, (long long)begin, (long long)end);
    // The words count only as the sole entry; beside other names they are looked up as machine
    // names. The allowance plays no part here: one available machine is enough.
    if (hosts.size() == 1 && (hosts[0] == "all" || hosts[0] == "free")) {
        dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: All free machines are requested: %d machines are on the serverpath.\n",
                 serverpath().count());
        int n = gatherMachinesAvailableForReservation(begin, end, existing, who, given, machine_type);
        dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %d machines are currently available.\n", n);
        if (n == 0) return false;
        out = gathered();
        return true;
    }
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %d machine name(s) are in the specified hostlist.\n",
             static_cast<int>(hosts.size()));
    for (const string& h : hosts) {
        Machine* found = Machine::find_machine(h.c_str());
        // The reference that came with the lookup is taken over here and given back at the end of
        // the turn, on the early exits too.
        Ref<Machine> keep = Ref<Machine>::adopt(found, "ressel::select");
        cmMachine* m = dynamic_cast<cmMachine*>(found);
        if (!m) {
            rc = RESERVATION_HOST_NOT_FOUND;
            dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %s in the specified hostlist is not found in the Zorvane cluster.\n",
                     h.c_str());
            // With an allowance, an unknown name is skipped and the walk goes on; a machine of the
            // wrong type or one not available ends it.
            if (allowed == 0) break;
            continue;
        }
        if (!meets_type(m, machine_type)) {
            dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: Machine %s can not meet the machine type requirement \"%s\".\n",
                     m->name().c_str(), machine_type.c_str());
            break;
        }
        int level = judge(m, existing, who, begin, end);
        if (level < who) {
            rc = level == RES_NOT_PERMITTED ? RESERVATION_HOST_NOT_PERMITTED : RESERVATION_NO_RESOURCE;
            dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %s in the specified hostlist is not available for reservation.\n",
                     h.c_str());
            break;
        }
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
        dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %s has been selected.\n", h.c_str());
    }
    // Names not reached after an early end count as missing as well. With 4 names and 1 allowed,
    // an unavailable third leaves 2 selected and 2 missing, which is refused; an unavailable
    // fourth leaves 1 missing, which is accepted.
    int missing = static_cast<int>(hosts.size()) - static_cast<int>(out.size());
    if (missing <= allowed) {
        dprintfx(D_RESERVATION,
                 "RES: selectMachinesForReservation: Enough machines are available: %d machine(s) from the specified "
                 "hostlist have been selected. %d not available (%d allowed).\n",
                 static_cast<int>(out.size()), missing, allowed);
        return true;
    }
    dprintfx(D_ALWAYS,
             "RES: selectMachinesForReservation: Not enough machines are available: %d machines in the specified "
             "hostlist are not available (%d allowed).\n",
             missing, allowed);
    out.clear();
    return false;
}

}  // namespace ressel
