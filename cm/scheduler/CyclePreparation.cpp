// The start of every backfill pass (and of a reservation request's machine
// choice): the timeline back to "now" alone, the per-cycle counters of the
// classes and of the scheduler rebuilt from the machines' state, the
// just-arrived marks cleared, the queue positions numbered, and the longest
// remaining wall clock of the waiting steps found.
#include <algorithm>

#include "cm/records/ClassRec.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/HeldMachines.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PlanningServices.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"

namespace {
// A negative start limit is no limit.
int start_limit(const ClassRec* c) { return c->start_limit < 0 ? 2147483647 : c->start_limit; }

// The steps of a queue in its order, each visited under the queue's lock.
// (the caller holds "Update Queues", which keeps the queues still).
template <class F>
void each_queued(BTreeManager<cmStep, cmStep>& q, F f) {
    planning::for_each(q, f);
}

// The steps waiting in the active reservations, reservation by reservation
// (the list is copied under its lock, which ranks after the steps' locks
// the visits take).
template <class F>
void each_reservation_queue(const char* fn, F f) {
    ReservationPlanning& rp = planning_service<ReservationPlanning>();
    std::vector<Ref<PlannedReservation>> active;
    {
        ReadGuard g(rp.active_lock(), fn, "active_reservation_path.lock");
        active = rp.active_reservations();
    }
    // The copied references are used after the list's lock is released, so f may take other locks.
    for (const Ref<PlannedReservation>& r : active) f(r.get());
}
}  // namespace

// Resets the timeline first, then fills the counters either from the machines or, on a
// scale-across main cluster, from the class limits alone, and last prepares the queues and top
// dogs. free_init and free_dstg_init count machines with at least one free initiator, not
// initiators. The parameter domains is just logged, and the result is 0 on every path.
int Hard::initializeResources(int64_t& now, int& free_init, int& free_dstg_init, int& domains, bool keep_persistent,
                              string* messages) {
    static const char* const fn = "int Hard::initializeResources(int64_t&, int&, int&, int&, bool, string*)";
    dprintfx(D_ENTRY, "initializeResources: Entered\n");
    // Has to come first: the code below fills counters for space 0 and reads time(0), which must
    // already stand for the start of this pass.
    virtual_spaces().resetAt(now);
    heldmachines::forget();
    if (!planning::scale_across_main_cluster()) {
        {
            BTreeManager<ClassRec, char>& classes = planning::classes();
            WriteGuard g(classes.lock(), fn, "classpath");
            planning::for_each(classes, [](ClassRec* c) {
                c->num_node_avail.setReal(0, 0);
                c->num_init_avail.setReal(0, 0);
                c->cur_top_dogs = 0;
                c->preempt_mark = 0;
            });
        }
        free_init = 0;
        free_dstg_init = 0;
        idle_machines.setReal(0, 0);
        planning::for_each(planning::servers(), [&](cmMachine* m) {
            dprintfx(D_LOCK, "%s: Requesting shared lock for machine %s.\n", fn, m->name().c_str());
            // Paired by hand with the v() further down. The returns in the run class visit leave
            // just the inner lambda; a return added to this one would keep the machine locked.
            m->lock().pr(fn);
            dprintfx(D_LOCK, "%s: Acquired shared lock for machine %s.\n", fn, m->name().c_str());
            dprintfx(D_SCHED, "Machine %s with index number %d\n", m->name().c_str(), m->machine_index);
            m->top_dogs.clear();
            // The real value and space 0 are worked out side by side, because a machine can have
            // room in one and be full in the other.
            const int free_real = m->max_initiators - m->running_tasks.getReal();
            const int free_v0 = m->max_initiators - m->running_tasks.getVirtual(0);
            const int dstg_real = m->max_dstg_initiators - m->running_dstg_tasks.getReal();
            const int dstg_v0 = m->max_dstg_initiators - m->running_dstg_tasks.getVirtual(0);
            // The real count and the count for space 0 are raised apart: a machine without a
            // running step in reality but with one in space 0 adds to the first alone.
            if (m->steps_running.getReal() == 0) idle_machines.increaseReal(1, -1);
            if (m->steps_running.getVirtual(0) == 0) idle_machines.increaseVirtual(1, 0, 0);
            if (free_real > 0) ++free_init;
            if (dstg_real > 0) ++free_dstg_init;
            planning::for_each(m->runclasses, [&](RunClassRec* r) {
                ClassRec* c = r->class_rec;
                // A run class entry without a class record has no counter to feed.
                if (!c) return;
                const bool ds = c->is_data_stage != 0;
                // A data stage class draws on the machine's dstg initiators, any other class on
                // the ordinary ones.
                const int machine_real = ds ? dstg_real : free_real;
                const int machine_v0 = ds ? dstg_v0 : free_v0;
                // A machine that is full in reality adds nothing to the class, not even for space
                // 0.
                if (machine_real <= 0) return;
                const int class_real = r->max_count - r->count.getReal();
                const int class_v0 = r->max_count - r->count.getVirtual(0);
                if (class_real > 0) {
                    c->num_node_avail.increaseReal(1, 0);
                    // The line above counted the machine for the real value and for space 0; it is
                    // taken out of space 0 again when the machine or the class has no room there.
                    if (machine_v0 < 1 || class_v0 < 1) c->num_node_avail.decreaseVirtual(1, 0, 0);
                }
                // What a class can start here is the smaller of its own room and the machine's,
                // and an overfull class counts as 0.
                const int give_real = class_real < 0 ? 0 : std::min(class_real, machine_real);
                const int least_v0 = std::min(class_v0, machine_v0);
                const int give_v0 = least_v0 > 0 ? least_v0 : 0;
                c->num_init_avail.increaseReal(give_real, 0);
                // Brings space 0 from the real figure to its own. With class room 3 and machine
                // room 5 in reality, both values rise by 3; if space 0 has room for 2, the
                // difference of -1 leaves 2 there.
                c->num_init_avail.increaseVirtual(give_v0 - give_real, 0, 0);
            });
            printResourceInventoryForMachine(m);
            m->lock().v(fn);
            dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
        });
        planning_service<TorusPlanning>().initializeNimbrelResources(messages);
    } else {
        BTreeManager<ClassRec, char>& classes = planning::classes();
        WriteGuard g(classes.lock(), fn, "classpath");
        planning::for_each(classes, [](ClassRec* c) {
            // Machines are not counted on the main cluster, so the room of a class is its limit
            // less what has started: a limit of 10 with 4 started leaves 6.
            c->num_init_avail.setReal(start_limit(c) - c->start_running.getReal(), 0);
            c->cur_top_dogs = 0;
        });
        free_init = 0;
    }
    initializeStepJustArrived();
    printResourceInventoryForCluster();
    dprintfx(D_SCHED, "\t\t# of idle machines available (R, V0): (%d, %d) \n", idle_machines.getReal(),
             idle_machines.getVirtual(0));
    dprintfx(D_SCHED, "\t\t# of machines which have free initiators: %d \n", free_init);
    dprintfx(D_SCHED, "\t\t# of machines which have free dstg initiators: %d \n", free_dstg_init);
    dprintfx(D_ALWAYS, "ZV: Resource inventory completed\n");
    dprintfx(D_SCHED, "num_domains is %d, NumberOfBits %d\n", domains, bitmap_width());
    StartCollectionPlanning& collection = planning_service<StartCollectionPlanning>();
    service<PreemptionService>().removePreemptSuccessCMSteps();
    {
        // The collection lock is held for writing just for the recovery of the reservation
        // occurrences, and is released before the walks over the queues below.
        WriteGuard g(collection.collection_lock(), fn);
        planning_service<ReservationPlanning>().recover_alt_resource_reservation_occurrence(messages);
    }
    planning::delete_availability_space();
    computeLongestWallClockLimit();
    // Queue positions are numbered just for clusters that take part in scale-across without being
    // the main one.
    if (planning::scale_across_configured()) {
        if (planning::scale_across_main_cluster()) {
            initializeScaleAcrossStepsMain();
        } else {
            initializeStepQueuePositions();
            initializeScaleAcrossIdleStepHash();
        }
        cycle_start_time = virtual_spaces().time(0);
    }
    // With keep_persistent the persistent top dogs of the caller are carried into this pass
    // untouched.
    if (!keep_persistent) initializePersistentTopDogs();
    collection.initializeStepPreemptDependencies();
    dprintfx(D_ENTRY, "initializeResources: Exiting(%d)\n", 0);
    return 0;
}

void Hard::initializeStepJustArrived() {
    static const char* const fn = "void Hard::initializeStepJustArrived()";
    dprintfx(D_ENTRY, "initializeStepJustArrived: Entered\n");
    // Only the marks are written (the queues are still under "Update
    // Queues", and so is every writer of the mark).
    auto clear = [](cmStep* s) {
        // Tested before the lock is taken, so an unmarked step costs no write lock.
        if (!(s->stepMarks & cmStep::MARK_JUST_ARRIVED)) return;
        Step::writeLock(s, nullptr, fn, __LINE__);
        s->stepMarks &= ~cmStep::MARK_JUST_ARRIVED;
        Step::unlock(s, nullptr, fn, __LINE__);
    };
    cm& c = planning::daemon();
    each_queued(c.queues.fastpath, clear);
    each_queued(c.queues.systempreemptedpath, clear);
    each_queued(c.queues.globalwaitpath, clear);
    each_reservation_queue(fn, [&clear](PlannedReservation* r) {
        // A reservation may have no wait queue yet; the walks in this file skip it.
        if (BTreeManager<cmStep, cmStep>* q = r->wait_queue()) each_queued(*q, clear);
    });
    dprintfx(D_ENTRY, "initializeStepJustArrived: Exiting(%d)\n", 0);
}

// Returns the next free position, so that calls can be chained: three steps numbered from 0 take
// 0, 1 and 2, and the result is 3.
int Hard::initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int first) {
    int next = first;
    each_queued(queue, [&next](cmStep* s) { s->dispatchPosition = next++; });
    return next;
}

// Gives one run of numbers over several queues: the preempted steps come first, then the active
// reservations in list order, then the global wait queue. Changing the order of these calls
// changes the positions.
void Hard::initializeStepQueuePositions() {
    static const char* const fn = "void Hard::initializeStepQueuePositions()";
    cm& c = planning::daemon();
    int next = initializeStepQueuePositions(c.queues.systempreemptedpath, 0);
    each_reservation_queue(fn, [this, &next](PlannedReservation* r) {
        if (BTreeManager<cmStep, cmStep>* q = r->wait_queue()) next = initializeStepQueuePositions(*q, next);
    });
    initializeStepQueuePositions(c.queues.globalwaitpath, next);
}

int64_t Hard::computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>& queue) {
    dprintfx(D_ENTRY, "computeLongestWallClockLimit(BTreeManager): Entered\n");
    // An empty queue gives 0, and the result is never negative.
    int64_t longest = 0;
    each_queued(queue, [&longest](cmStep* s) { longest = std::max<int64_t>(longest, s->expectedWallClockRemaining()); });
    dprintfx(D_ENTRY, "computeLongestWallClockLimit(BTreeManager): Exiting(%d)\n", (int)longest);
    return longest;
}

void Hard::computeLongestWallClockLimit() {
    static const char* const fn = "void Hard::computeLongestWallClockLimit()";
    dprintfx(D_ENTRY, "computeLongestWallClockLimit(void): Entered\n");
    cm& c = planning::daemon();
    // Readers of the shared value see 0 while the queues are walked; the result is stored once at
    // the end.
    planning::state().longest_wall_clock_remaining = 0;
    int64_t longest = std::max(computeLongestWallClockLimit(c.queues.systempreemptedpath),
                               computeLongestWallClockLimit(c.queues.globalwaitpath));
    const int64_t now = virtual_spaces().time(0);
    const bool may_outlast = planning_service<ReservationPlanning>().steps_may_outlast_reservations();
    each_reservation_queue(fn, [&](PlannedReservation* r) {
        BTreeManager<cmStep, cmStep>* q = r->wait_queue();
        if (!q) return;
        // The end is that of the reservation's whole span, and the limit below is measured from
        // now, not from the reservation's start.
        const int64_t end = r->start_time() + r->duration();
        each_queued(*q, [&](cmStep* s) {
            int64_t w = s->expectedWallClockRemaining();
            // A step that cannot end in time counts with the time up to the reservation's end.
            // With now at 2000 and the end at 5000, a step with 8000 left counts 3000. If steps
            // may outlast reservations, its full 8000 counts.
            if (!may_outlast && !s->willEndBy(end)) w = end - now;
            // For a reservation whose end has passed the difference is negative, and max ignores
            // it because longest starts at 0 or more.
            longest = std::max(longest, w);
        });
    });
    planning::state().longest_wall_clock_remaining = longest;
    dprintfx(D_ENTRY, "computeLongestWallClockLimit(void): Exiting(%d)\n", (int)longest);
}
