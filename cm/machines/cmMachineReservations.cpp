// The reservations that hold a machine and the machine's answers to the
// reservation code.
#include <cstring>

#include "cm/machines/MachineReservation.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/cmStep.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"

namespace {
// Atomic because the pointer may be replaced by one thread while another reads it. It is a plain
// pointer: nothing here deletes the services, so the installer must keep them alive while they can
// be used.
std::atomic<MachineReservationServices*> services{nullptr};
constexpr uint64_t D_RES = D_RESERVATION;

// Every step of the machine's step index, under the index's read lock.
template <class F>
void each_step(StepsOnMachine& steps, F f) {
    // The callback runs while the index is being scanned, so it must not add or remove steps. It
    // has no way to end the scan early; callers that need one match have to ignore the later ones
    // themselves.
    steps.scan([&](cmStep* s, int, int) { f(s); }, 0, 0);
}
}  // namespace

// Orders the reservation index by the bytes of the id, comparing a stored reservation with a bare
// id string. A reservation's id must therefore not change while it is filed, or lookups would miss
// it.
int reservation_compare(const void* stored, const void* id) {
    return strcmp(static_cast<const MachineReservation*>(stored)->reservation_id().c_str(),
                  static_cast<const char*>(id));
}

// Strips a trailing all-digit part, so that the occurrences of one reservation compare equal:
// "c1.7.r.2" becomes "c1.7.r". An id with no dot, with nothing after the last dot, or with a
// non-digit there, such as "c1.7.r", comes back unchanged.
string cut_occurrence_id(const string& id) {
    const char* s = id.c_str();
    const char* dot = strrchr(s, '.');
    if (!dot || !dot[1]) return id;
    for (const char* p = dot + 1; *p; ++p)
        if (*p < '0' || *p > '9') return id;
    return string(s, (size_t)(dot - s));
}

void install_machine_reservation_services(MachineReservationServices* s) { services.store(s); }
MachineReservationServices* machine_reservation_services() { return services.load(); }

void cmMachine::addReservation(MachineReservation* r) {
    if (!r) {
        dprintfx(D_RES, "RES: cmMachine::addReservation: machine %s: cm_res==NULL\n", name().c_str());
        return;
    }
    MachineLock l(this, "void cmMachine::addReservation(cmReservation*)");
    char* key = const_cast<char*>(r->reservation_id().c_str());
    // The lookup is by id, so a second reservation object with the same id is refused too. The
    // reference that find returns is taken over by the temporary Ref and dropped as soon as the
    // test is done.
    if (Ref<MachineReservation>::adopt(reservation_path.find(key), "void cmMachine::addReservation(cmReservation*)")) {
        dprintfx(D_RES,
                 "RES: ATTENTION: cmMachine::addReservation: reservation %s was already enqueued to "
                 "reservation_path of machine %s(%s).\n",
                 r->reservation_id().c_str(), name().c_str(), "OK");
        return;
    }
    int rc = reservation_path.enqueue(r, key);
    dprintfx(D_RES,
             "RES: cmMachine::addReservation: reservation %s has been enqueued to reservation_path of machine "
             "%s(%s).\n",
             r->reservation_id().c_str(), name().c_str(), rc ? "OK" : "FAILED");
}

// Removes whatever entry is filed under the reservation's id. The log lines read the reservation
// after the index has let go of it, so the caller must hold a reference of its own during the
// call.
void cmMachine::removeReservation(MachineReservation* r) {
    if (!r) {
        dprintfx(D_RES, "RES: cmMachine::removeReservation: machine %s: cm_res==NULL\n", name().c_str());
        return;
    }
    MachineLock l(this, "void cmMachine::removeReservation(cmReservation*)");
    char* key = const_cast<char*>(r->reservation_id().c_str());
    if (Ref<MachineReservation> found =
            Ref<MachineReservation>::adopt(reservation_path.find(key), "void cmMachine::removeReservation(cmReservation*)")) {
        int rc = reservation_path.dequeue(key);
        found.reset();
        dprintfx(D_RES,
                 "RES: cmMachine::removeReservation: reservation %s has been dequeued from reservation_path of "
                 "machine %s(%s).\n",
                 r->reservation_id().c_str(), name().c_str(), rc ? "OK" : "FAILED");
    } else {
        dprintfx(D_RES,
                 "RES: ATTENTION: cmMachine::removeReservation: reservation %s is not enqueued to reservation_path "
                 "of machine %s.\n",
                 r->reservation_id().c_str(), name().c_str());
    }
}

// Takes the entry with this id out of the index and files the given reservation in its place. When
// nothing was filed under the id, it simply adds the reservation.
void cmMachine::requeueReservation(MachineReservation* r) {
    if (!r) {
        dprintfx(D_RES, "RES: cmMachine::requeueReservation: machine %s: cm_res==NULL\n", name().c_str());
        return;
    }
    // The machine's lock is taken before the index's lock; code that needs both should keep this
    // order to avoid a deadlock.
    MachineLock l(this, "void cmMachine::requeueReservation(cmReservation*)");
    // The index's lock is held across the lookup, the removal and the
    // insertion.
    WriteGuard g(reservation_path.lock(), "void cmMachine::requeueReservation(cmReservation*)");
    char* key = const_cast<char*>(r->reservation_id().c_str());
    // From here on the do_ forms of the index calls are used, since this method already holds the
    // index's write lock.
    Ref<MachineReservation> found =
        Ref<MachineReservation>::adopt(reservation_path.do_find(key), "void cmMachine::requeueReservation(cmReservation*)");
    if (found) {
        reservation_path.do_dequeue(key);
        dprintfx(D_RES,
                 "RES: cmMachine::requeueReservation: reservation %s has been dequeued from reservation_path of "
                 "machine %s.\n",
                 r->reservation_id().c_str(), name().c_str());
    }
    reservation_path.do_enqueue(r, key);
    // The old entry's reference is kept until the new one is filed. If both are the same object,
    // this keeps it, and the id that key points into, alive between the removal and the insertion.
    found.reset();
    dprintfx(D_RES,
             "RES: cmMachine::requeueReservation: reservation %s has been enqueued to reservation_path of machine "
             "%s.\n",
             r->reservation_id().c_str(), name().c_str());
}

// Copies the ids out, so the caller can go through them without touching the index or the
// reservations. The count only sizes the vector beforehand; a different number found by the scan
// does no harm.
std::vector<string> cmMachine::reservation_path_ids() {
    std::vector<string> ids;
    ids.reserve((size_t)reservation_path.count());
    ReservationPath::PathVector cursor(0, 5);
    reservation_path.scan(cursor, [&](MachineReservation* r, int, int) { ids.push_back(r->reservation_id()); }, 0,
                          0);
    return ids;
}

// Finds the latest expected end among the steps on the machine that could stand in the way of
// reservation r, or of a new one if r is null. The result is also left in running_steps_endtime,
// which the next call overwrites. It is 0 when there are no steps or all of them are skipped.
long cmMachine::runningStepsEndtime(int subset, MachineReservation* r) {
    running_steps_endtime = 0;
    string rid = r ? cut_occurrence_id(r->reservation_id()) : string();
    if (steps_on_machine.count() == 0) {
        dprintfx(D_RES, "RES: cmMachine::runningStepsEndtime: machine %s: There are no running steps on this machine.\n",
                 name().c_str());
        return 0;
    }
    if (r)
        dprintfx(D_RES, "RES: cmMachine::runningStepsEndtime: skip checking steps already bound to reservation %s\n",
                 r->reservation_id().c_str());
    each_step(steps_on_machine, [&](cmStep* s) {
        // Both ids are cut to the reservation's base, so a step bound to occurrence "c1.7.r.1" is
        // also skipped when r is "c1.7.r.2".
        if (r && !s->reservationId.empty() && cut_occurrence_id(s->reservationId) == rid) {
            dprintfx(D_RES, "RES: cmMachine::runningStepsEndtime: skip checking step %s which is bound to this "
                            "reservation %s.\n",
                     s->id().c_str(), r->reservation_id().c_str());
            return;
        }
        // Preemptable steps are left out of the NONPREEMPTABLE_STEPS subset only while r is null
        // or still WAITING. Once r is in another state they count like the rest, so a preemptable
        // step can then set the end time.
        if (subset == NONPREEMPTABLE_STEPS && s->preemptable &&
            !(r && r->reservation_state() != MachineReservation::WAITING)) {
            dprintfx(D_RES, "RES: cmMachine::runningStepsEndtime: skip checking step %s which is preemptable.\n",
                     s->id().c_str());
            return;
        }
        if (s->expectedEndTime > running_steps_endtime) running_steps_endtime = s->expectedEndTime;
    });
    dprintfx(D_RES, "RES: cmMachine::runningStepsEndtime: machine %s: subset = %d latest_end_time = %d\n",
             name().c_str(), subset, (int)running_steps_endtime);
    return running_steps_endtime;
}

// Decides whether the machine can be reserved from begin to end, and for whom. The checks run in
// order and the first that applies gives the verdict: permission, overlap with other reservations,
// then running steps. The verdict is both returned and kept in res_prio.
int cmMachine::availableForReservation(int64_t begin, int64_t end, MachineReservation* existing, int who_can_reserve) {
    if (existing)
        dprintfx(D_RES, "RES: cmMachine::availableForReservation: existing_res=%s\n",
                 existing->reservation_id().c_str());
    MachineLock l(this, "RESPrio cmMachine::availableForReservation(int, int, cmReservation*, RESPrio)");
    // The results of an earlier call are reset under the lock, before any check can leave the
    // method's fields half updated.
    res_prio = RES_NOT_PERMITTED;
    res_already_reserved = 0;
    int verdict = RES_NOT_PERMITTED;
    if (!get_reservation_permitted()) {
        dprintfx(D_RES, "RES: cmMachine::availableForReservation: machine %s: reservation_permitted=False\n",
                 name().c_str());
    } else {
        // This only records that the existing reservation already has the machine; it does not
        // decide the verdict, and the checks below still run.
        if (existing && existing->holds_machine_index(machine_index)) {
            dprintfx(D_RES, "RES: %s: machine %s is already reserved by reservation %s.\n",
                     "RESPrio cmMachine::availableForReservation(int, int, cmReservation*, RESPrio)", name().c_str(),
                     existing->reservation_id().c_str());
            res_already_reserved = 1;
        }
        // The test is not passed begin or end, which appear here only in the message. Its answer
        // rests on what reservation_use holds at the time of the call.
        if (!reservation_use.testVirtual(1, 1)) {
            dprintfx(D_RES, "RES: cmMachine::availableForReservation: machine %s: Resource status: %s\n",
                     name().c_str(), string(reservation_use).c_str());
            dprintfx(D_RES,
                     "RES: cmMachine::availableForReservation: machine %s has overlap reservation in begin_time=%d "
                     "end_time=%d\n",
                     name().c_str(), static_cast<int>(begin), static_cast<int>(end));
            verdict = RES_OVERLAP_RESERVATION;
        } else if (runningStepsEndtime(ALL_STEPS, existing) <= begin) {
            verdict = RES_FREE;
        } else {
            ConfigRef cfg = ZvConfig::current();
            bool high = cfg && stricmp(cfg->cluster().get_string("RESERVATION_PRIORITY").c_str(), "high") == 0;
            // All three conditions are needed. With begin 1000, a preemptable step ending at 1200
            // and a nonpreemptable one ending at 900, an admin-only request under high priority
            // gets RES_ADMIN_ONLY; otherwise the verdict is RES_OVERLAP_RUNNING_STEPS. The steps
            // are scanned again only when the first two hold.
            if (who_can_reserve == RES_ADMIN_ONLY && high &&
                runningStepsEndtime(NONPREEMPTABLE_STEPS, existing) <= begin) {
                verdict = RES_ADMIN_ONLY;
                dprintfx(D_RES, "RES: cmMachine::availableForReservation: machine %s: machine can be reserved by ZV "
                                "admin only.\n",
                         name().c_str());
            } else {
                verdict = RES_OVERLAP_RUNNING_STEPS;
                dprintfx(D_RES, "RES: cmMachine::availableForReservation: machine %s: the time period overlaps with "
                                "running steps.\n",
                         name().c_str());
            }
        }
    }
    res_prio = verdict;
    return verdict;
}

// Tells whether a reservation could start using the machine now. The startd's condition is checked
// first, and the steps are looked at only if none of the states below applies.
int cmMachine::prepareForReservationUse() {
    const char* fn = "RESAvailability cmMachine::prepareForReservationUse()";
    if (get_startd_runs_here() == 0) {
        dprintfx(D_RES, "RES: %s: Startd is not configured to run on machine %s.\n", fn, name().c_str());
        return RES_STARTD_DOWN;
    }
    // The state names are compared exactly, including case. A state not listed here goes on to the
    // check of the steps.
    const string& st = startd_state();
    if (st == "Down") {
        dprintfx(D_RES, "RES: %s: Startd is down on machine %s.\n", fn, name().c_str());
        return RES_STARTD_DOWN;
    }
    if (st == "Suspend") {
        dprintfx(D_RES, "RES: %s: Startd is in suspend state on machine %s.\n", fn, name().c_str());
        return RES_STARTD_SUSPENDED;
    }
    if (st == "Flush") {
        dprintfx(D_RES, "RES: %s: Startd is flushed on machine %s.\n", fn, name().c_str());
        return RES_STARTD_FLUSHED;
    }
    if (st == "Drain") {
        dprintfx(D_RES, "RES: %s: Startd is draining or drained on machine %s.\n", fn, name().c_str());
        return RES_STARTD_DRAINING;
    }
    int verdict = RES_AVAILABLE;
    each_step(steps_on_machine, [&](cmStep* s) {
        // A step bound to any reservation is passed over, and so is an unbound step that is
        // preemptable. A single unbound nonpreemptable step settles the verdict, but the scan goes
        // on, so every such step is logged.
        if (!s->reservationId.empty()) return;
        if (!s->preemptable) {
            dprintfx(D_RES, "RES: %s: Machine %s is running nonpreemptable step %s.\n", fn, name().c_str(),
                     s->id().c_str());
            verdict = RES_NONPREEMPTABLE_STEP;
        }
    });
    if (verdict == RES_AVAILABLE)
        dprintfx(D_RES, "RES: %s: Machine %s is available for use by a reservation.\n", fn, name().c_str());
    return verdict;
}

bool cmMachine::runningBoundSteps(const string& reservation) {
    MachineLock l(this, "Boolean cmMachine::runningBoundSteps(String)");
    if (steps_on_machine.count() == 0) {
        dprintfx(D_RES, "RES: cmMachine::runningBoundSteps: machine %s: There are no running steps on this machine.\n",
                 name().c_str());
        return false;
    }
    // Cut once here and compared with each step's cut id, so a step bound to any occurrence of the
    // reservation counts.
    string want = cut_occurrence_id(reservation);
    string found;
    each_step(steps_on_machine, [&](cmStep* s) {
        // The scan can't be stopped, so the empty test keeps the first match and skips the
        // comparison for the steps after it.
        if (found.empty() && !s->reservationId.empty() && cut_occurrence_id(s->reservationId) == want)
            found = s->id();
    });
    if (!found.empty()) {
        dprintfx(D_RES, "RES: cmMachine::runningBoundSteps: Step %s bound to %s is running on machine %s.\n",
                 found.c_str(), reservation.c_str(), name().c_str());
        return true;
    }
    dprintfx(D_RES, "RES: cmMachine::runningBoundSteps: No steps bound to %s is running on machine %s.\n",
             reservation.c_str(), name().c_str());
    return false;
}

string cmMachine::getOverlapReservationID(int space) {
    // Read once into a local, so the null test and the calls below use the same object even if
    // other services are installed meanwhile.
    MachineReservationServices* s = services.load();
    if (space < 0 || !s) return string();
    // Space 0 stands for the reservation active on the machine now; higher spaces refer to the
    // resource allocations.
    if (space == 0) return s->active_reservation_of(name());
    int n = s->resource_allocation_count();
    // Allocation positions start at 1 and include the count itself: with 3 allocations and enough
    // virtual spaces, spaces 1 to 3 are looked up and space 4 gives an empty string.
    if (space < virtual_spaces().number() && space <= n && n > 0) return s->reservation_allocation_at(space);
    return string();
}
