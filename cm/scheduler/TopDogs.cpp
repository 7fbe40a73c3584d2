// Top dogs: a blocked step's claim on the earliest future time at which it
// fits. The search walks the holders of the cluster-availability space in
// end order, cut into sub-intervals at the start of every recorded
// allocation, and binary-searches each sub-interval with node selection as
// the test; the claim is then recorded on the timeline (its own space, the
// machines' top-dog lists, the class count, a container in the
// availability space) and its resources taken over the step's range.
// Persistent top dogs are put back at the start of each pass, moved to
// now + 1 as far as their step's fudge seconds allow.
#include <algorithm>
#include <vector>

#include "cm/scheduler/DstgSchedHelper.h"
#include "cm/records/ClassRec.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/ClusterAvailabilitySpace.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "cm/scheduler/StepWrite.h"
#include "cm/scheduler/WorkingRange.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Log.h"

namespace {
typedef PreemptResourcesTracker T;

const char* sid(const cmStep* s) { return s ? s->id().c_str() : ""; }

// A coscheduled set counts once against its class: its first member
// decided in the walk.
bool counts_for_class(cmStep* s) { return !s->coscheduled() || !s->coscheduleMark; }

// The step's resources taken (or given back) over [its space, its last
// interfering space] with its machines locked; a Preempted step still holds
// all but its preemptable resources.
void charge_top_dog(Hard& h, cmStep* s, int space, bool take) {
    VirtualSpaces& vs = virtual_spaces();
    const int first = vs.currentSpace(), last = vs.lastSpace();
    vs.setRange(space, space);
    // Must follow setRange, since the computation starts from the current space. With spaces at 0,
    // 100, 250 and 400, a step in the one at 100 with 200 seconds remaining ends at 300; the first
    // space at or past that is 400, so the range ends at 250.
    vs.setLastSpace(h.computeLastInterferingVirtualSpace(s));
    const int method = s->state == STATE_PREEMPTED ? T::SUSPEND : T::TERMINATE;
    T::lockMachinesOf(s, nullptr, false);
    if (take) T::decreaseVirtualResourcesBy(s, method, false);
    else T::increaseVirtualResourcesBy(s, method, false);
    T::unlockMachinesOf(s);
    // The caller's range comes back, so charging one member of a coscheduled set does not shift
    // the range for the next.
    vs.setRange(first, last);
}
}  // namespace

// ---------------------------------------------------------------- the record

void TopDog::recordUsage() {
    // Callers set the space and the start time first, and the step must have its machines already,
    // because the record is hung on each of them.
    cmStep* s = step();
    planning::allocations().insert(this);
    if (s) {
        for (const StepMachineTasks& mt : step_machine_tasks(s)) mt.machine->top_dogs.push_back(this);
        // The same test guards the decrement in removeUsage; if the step's coschedule mark changed
        // in between, the class count would drift.
        if (ClassRec* c = s->classRec; c && counts_for_class(s)) c->cur_top_dogs++;
    }
    // The upper bound is the last space existing now, so the top dog's own space has to be added
    // to the timeline before this call.
    counter.setReal(0, virtual_spaces().number() - 1);
    planning::availability_space()->addResourceContainer(createResourceUpdatingContainer());
    if (s) s->topDog = this;
}

// Undoes recordUsage entry by entry. It must run while the step still has its machines, or their
// top_dogs lists would keep pointing at this record. The resources charged over the spaces are not
// given back here; removeTopDogConsumer does that beforehand.
void TopDog::removeUsage() {
    cmStep* s = step();
    SimpleVector<ResourceAllocation*>& list = planning::allocations();
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == this) {
            // The last entry fills the gap, so the order is not kept: taking B from A, B, C, D
            // leaves A, D, C. The start-time search sorts the starts for itself and does not
            // depend on it.
            list[i] = list[list.size() - 1];
            list.remove(list.size() - 1);
            break;
        }
    if (s) {
        for (const StepMachineTasks& mt : step_machine_tasks(s)) mt.machine->top_dogs.remove(this);
        if (ClassRec* c = s->classRec; c && counts_for_class(s) && c->cur_top_dogs > 0) c->cur_top_dogs--;
    }
    ClusterAvailabilityVSpace* cas = planning::availability_space();
    const int i = cas->findTopDogContainer(this);
    if (i < 0) {
        // A missing container is only logged; the other entries are already gone and the step's
        // pointer is still cleared below.
        dprintfx(D_ALWAYS, "ERROR: TopDog::removeUsage() did not find %s in CAS\n", sid(s));
    } else {
        cas->removeResourceContainer(i);
        dprintfx(D_FULLDEBUG, "BF PR: %s (td) removed from CAS\n", sid(s));
    }
    if (s && s->topDog == this) s->topDog = nullptr;
}

void TopDog::preempt() {
    // The number is saved first, and the space is tested for emptiness only once the record is
    // out. Without a Hard scheduler the space stays.
    const int sp = space;
    removeUsage();
    Hard* h = dynamic_cast<Hard*>(planning::daemon().scheduler);
    if (h && h->isEmptyVirtualSpace(sp)) h->removeVirtualSpace(sp);
}

// ---------------------------------------------------------------- the search

int64_t Hard::compute_top_dog_search_interval(ClusterAvailabilityVSpace& cas) {
    // The result is a point in time, not a length: a last holder ending at 5000 and a longest
    // remaining wall clock of 3600 give 8600. It relies on the containers being in end order, so
    // that the last one ends latest.
    const int64_t last = cas.count > 0 ? cas.container(cas.count - 1)->getExpectedEndTime() : 0;
    return last + planning::state().longest_wall_clock_remaining;
}

TopDog* Hard::compute_top_dog_start_time(cmStep* s) {
    static const char* const fn = "virtual TopDog* Hard::compute_top_dog_start_time(cmStep*)";
    // Returns null when there are no holders, nothing fits or the search is interrupted. On
    // success the claim is already recorded and charged; for a coscheduled set each member gets a
    // record, and the last one is returned.
    planning::PlanningState& ps = planning::state();
    VirtualSpaces& vs = virtual_spaces();
    ClusterAvailabilityVSpace* cas = planning::availability_space(s);
    cas->printResourceContainers();
    if (cas->count == 0) return nullptr;

    TopDog* made = nullptr;
    bool interrupted = false;
    bool solution = false;
    const int64_t v0 = vs.time(0);
    int64_t start = 0;
    int space = -1;
    {
        WorkingRange range;
        {
            StepWrite w(s, fn);
            // Stays set for the whole search. Nothing returns from inside this block, so every
            // outcome reaches the code below that clears it.
            s->topDogStartComputed = 1;
        }
        cas->setStep(s);
        cas->resetSchedulingState();
        const int64_t interval = compute_top_dog_search_interval(*cas);
        const int64_t wall = s->expectedWallClockRemaining();
        // A start as late as the interval's end would run until interval + wall, so reservations
        // are laid out that far: 8600 and a wall clock of 600 give 9200.
        planning_service<ReservationPlanning>().insert_reservation_virtual_space(v0, interval + wall, nullptr, -1, 0);
        if (DstgSchedHelper::instance().countOfSchedWindows() > 0)
            planning_service<DataStagingPlanning>().insertSchedWindowVirtualSpaces(s, v0, interval + wall);
        dprintfx(D_SCHED, "BF PR: compute_top_dog_start_time(%s) now = %d\n", sid(s), (int)v0);
        space = addVirtualSpace(v0);
        vs.setRange(space, space);
        // The new space stands at V0's time: only the holders that end by
        // then count as ended there.
        cas->setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter(cas->computeIndexAtTime(v0).index, cas));

        // Collected and sorted once, for the binary lookup below. This stays valid during the walk
        // because new claims are recorded only after it.
        std::vector<int64_t> starts;
        SimpleVector<ResourceAllocation*>& list = planning::allocations();
        for (int k = 0; k < list.size(); ++k)
            if (list[k]) starts.push_back(list[k]->getStartTime());
        std::sort(starts.begin(), starts.end());

        bool gave_up = false;
        int i = 0;
        while (!gave_up) {
            if (i >= cas->count) break;
            const int64_t t = cas->container(i)->getExpectedEndTime();
            if (t > interval) {
                dprintfx(D_SCHED,
                         "BF PR: compute_top_dog_start_time(%s) begin time after top_dog_interval, No solution exist.\n",
                         sid(s));
                break;
            }
            dprintfx(D_RESERVATION, "RES: Time at beginning of sub-interval: %d.\n", (int)t);
            // An allocation that begins just as the step would end at t
            // closes the sub-interval too: a later start would meet it.
            auto next = std::lower_bound(starts.begin(), starts.end(), t + wall);
            ClusterAvailabilitySpaceIter end = cas->end();
            // With starts at 500 and 900 and a wall clock of 300, t = 200 picks 500, since 200 +
            // 300 just meets it, while t = 250 picks 900.
            if (next == starts.end()) {
                dprintfx(D_RESERVATION, "RES: This is the last sub-interval.\n");
            } else {
                end = cas->nextInterference(ClusterAvailabilitySpaceIter(i, cas), wall, *next);
                dprintfx(D_RESERVATION, "RES: Time at end of sub-interval[%d]: %d.\n", end.index, (int)*next);
            }
            dprintfx(D_SCHED, "BF PR: binary searching region [%d, %d]\n", i, end.index);
            // The first position of [i, end) with a solution: within the
            // sub-interval the answer only turns from no to yes.
            int lo = i, hi = end.index;
            // For example, in [4, 12) with 7 the first that fits: 8 says yes, 6 says no, 7 says
            // yes, and the loop ends after three selections instead of up to eight.
            while (lo < hi) {
                // Asked before each test, as each one is a whole node selection. A stop request
                // ends the search without marking the dispatch interrupted, so it is reported like
                // a search with no solution.
                if (planning::fastpath_interrupt() || stop_requested()) {
                    gave_up = true;
                    break;
                }
                const int mid = lo + (hi - lo) / 2;
                // Dereferencing the iterator is the test itself. A solution is left in
                // best_accumulator with its position in best_index, which is why lo is not read
                // after the loop.
                if (*ClusterAvailabilitySpaceIter(mid, cas)) hi = mid;
                else lo = mid + 1;
            }
            // Sub-intervals are walked from early to late, so the first one with a solution holds
            // the earliest start.
            if (cas->best_accumulator) break;
            // The end was exclusive, so the walk resumes on it. It has to lie past i, or the walk
            // would not advance.
            i = end.index;
        }

        // Asked again after the walk, so an interrupt arriving after the last test also counts;
        // even a solution already found is then dropped.
        if (planning::fastpath_interrupt()) {
            dprintfx(D_SCHED, "FASTPATH: do_dispatching() interrupted in location 3 part III (in top-dog, after "
                              "schedule_step, before virtual_assign)\n");
            cas->resetSchedulingState();
            ps.dispatch_interrupted = true;
            interrupted = true;
        }
        // A search given up halfway may hold a selection that is not the earliest: 8 may have said
        // yes while 4 to 7 were still untested. Such a result is not used.
        solution = !interrupted && !gave_up && cas->best_accumulator;
        if (solution) {
            {
                // The last position tested need not be the best one: after yes at 8 and no at 6
                // and 7, the space stands at 7 and has to go back to 8.
                ClusterAvailabilityVSpace::Uninterrupted u(*cas);
                cas->setCurrentIndex(ClusterAvailabilitySpaceIter(cas->best_index, cas));
            }
            space = vs.currentSpace();
            start = vs.time(space);
            // A Preempted step is claimed with the machines it already has, so the selection found
            // is not assigned to it.
            if (s->state != STATE_PREEMPTED) {
                virtual_assign_step(s, cas->best_accumulator.get());
                TorusPlanning& torus = planning_service<TorusPlanning>();
                if (s->jobType == Step::NIMBREL && torus.enabled() && torus.placement_reuses_partitions()) {
                    ReadGuard pm(torus.part_manager_lock(), fn, "jx_part_manager.lock");
                    torus.setReusablePartitionTopDogInterference(s);
                }
            }
            // The records outlive this function: the allocation list, the machines' lists and each
            // step's topDog keep pointing at them. All members of a set share one space and one
            // start time.
            std::vector<TopDog*> dogs;
            for (cmStep* m : coschedule_members(s)) dogs.push_back(new TopDog(m));
            for (TopDog* td : dogs) {
                td->space = space;
                td->setStartTime(start);
                td->computed_at = v0;
                td->recordUsage();
                charge_top_dog(*this, td->step(), space, true);
            }
            made = dogs.back();
        } else {
            // The search moved the space: its index now is the working one.
            space = vs.currentSpace();
            // Without a claim, the space added for the search must not stay on the timeline.
            removeVirtualSpace(space);
        }
    }
    // The availability space is shared with later searches, so it must not keep this step or its
    // selection.
    cas->setStep(nullptr);
    cas->resetSchedulingState();
    {
        StepWrite w(s, fn);
        s->topDogStartComputed = 0;
    }
    if (interrupted) {
        dprintfx(D_SCHED, "FASTPATH: do_dispatching() was interrupted in location 3 (in top-dog)\n");
        return nullptr;
    }
    if (!made) {
        dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", sid(s), (int)v0);
        return nullptr;
    }
    dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, future = %d, VS = %d\n", sid(s), (int)v0, (int)start, space);
    return made;
}

// ---------------------------------------------------------------- persistent top dogs

void Hard::initializePersistentTopDogs() {
    static const char* const fn = "virtual void Hard::initializePersistentTopDogs()";
    if (persistent_top_dogs.empty()) return;
    WorkingRange range;
    VirtualSpaces& vs = virtual_spaces();
    dprintfx(D_SCHED, "TD: Restore %d persistent top-dog step(s).\n", (int)persistent_top_dogs.size());
    WriteGuard g(planning_service<StartCollectionPlanning>().collection_lock(), fn);
    const int64_t now = vs.time(0);
    for (size_t k = 0; k < persistent_top_dogs.size(); ++k) {
        TopDog* td = persistent_top_dogs[k];
        cmStep* s = td->step();
        dprintfx(D_FULLDEBUG, "TD: Restore persistent top-dog %s\n", sid(s));
        if (!s) continue;
        const int64_t old_start = td->getStartTime();
        if (old_start <= now) {
            // One second past now is the target: a start of 995 at now = 1000 needs 6 seconds, so
            // a fudge of 10 drops to 4 and the start becomes 1001. A start equal to now costs 1.
            const int64_t d = now + 1 - old_start;
            if (s->persistentTopDogFudge >= d) {
                const int32_t was = s->persistentTopDogFudge;
                s->persistentTopDogFudge = (int32_t)(was - d);
                dprintfx(D_SCHED, "TD: adjust persistent top-dog fudge for step %s from %ds to %ds\n", sid(s), was,
                         s->persistentTopDogFudge);
                dprintfx(D_SCHED, "TD: start_time for persistent top-dog %s, %d, is %s now, %d.\n", sid(s),
                         (int)old_start, old_start < now ? "earlier than" : "equal to", (int)now);
                td->setStartTime(now + 1);
                dprintfx(D_SCHED, "TD: start_time for persistent top-dog %s is adjusted to %d.\n", sid(s),
                         (int)td->getStartTime());
            } else {
                dprintfx(D_SCHED,
                         "TD: remaining persistent fudge of %ds is not enough to account for %ds of increase in "
                         "start time for step %s\n",
                         s->persistentTopDogFudge, (int)d, sid(s));
                s->persistentTopDogFudge = 0;
                const int64_t new_start = now + 1, new_end = s->expectedEndTimeAt(new_start);
                TopDog* hit = nullptr;
                // The outcome only chooses the log line; the top dog is released either way.
                // Ranges that merely touch do not meet: one ending at 1601 is clear of one
                // starting at 1601.
                for (size_t j = k + 1; j < persistent_top_dogs.size() && !hit; ++j) {
                    TopDog* o = persistent_top_dogs[j];
                    if (o->getStartTime() < new_end && new_start < o->expectedEndTime()) hit = o;
                }
                if (hit)
                    dprintfx(D_SCHED,
                             "TD: top-dog %s with new start_time=%d end_time=%d interferes with top-dog %s "
                             "start_time=%d end_time=%d\n",
                             sid(s), (int)new_start, (int)new_end, sid(hit->step()), (int)hit->getStartTime(),
                             (int)hit->expectedEndTime());
                else
                    dprintfx(D_SCHED, "TD: top-dog %s can not be moved to a new time.\n", sid(s));
                dprintfx(D_ALWAYS, "TD: top-dog %s can not be restored. releasing its resources.\n", sid(s));
                {
                    StepWrite w(s, fn);
                    // This record has not been put on the timeline in this pass, so only the
                    // step's assignment has to go.
                    virtual_unassign_single_step(s);
                }
                td->persistent = false;
                continue;
            }
        }
        // The space comes first, because recordUsage counts the existing spaces; the range must be
        // set before the last interfering space is computed from it.
        const int sp = addVirtualSpace(td->getStartTime());
        td->space = sp;
        td->recordUsage();
        vs.setRange(sp, sp);
        vs.setLastSpace(computeLastInterferingVirtualSpace(s));
        T::decreaseVirtualResourcesWithLockingBy(s, T::TERMINATE);
        // Back to now, so that the next record does not start from this one's range.
        vs.setRange(0, 0);
    }
    g.unlock();
    persistent_top_dogs.clear();
}

// ---------------------------------------------------------------- scale-across and post-processing

void Hard::removeTopDogConsumer(TopDog* td) {
    cmStep* s = td->step();
    dprintfx(D_SCHED, "TD: removeTopDogConsumer(%s) removing step from V%d\n", sid(s), td->space);
    if (s && s->scaleAcrossData) s->scaleAcrossData->requestedStartTime = td->getStartTime();
    {
        WorkingRange range;
        VirtualSpaces& vs = virtual_spaces();
        // The resources go back from the top dog's space through the last one before its expected
        // end. The end is read while the record is still in place.
        vs.setRange(td->space, ResourceUpdatingContainer::lastSpaceBefore(td->expectedEndTime()));
        if (s) {
            // Has to match the method the claim was charged with, or the giving back would not
            // balance the taking.
            const int method = s->state == STATE_PREEMPTED ? T::SUSPEND : T::TERMINATE;
            T::lockMachinesOf(s, nullptr, false);
            T::increaseVirtualResourcesBy(s, method, false);
            T::unlockMachinesOf(s);
        }
        // The order matters: giving back the resources and removing the record both go through the
        // step's machines, so the assignment is dropped last.
        td->preempt();
        td->persistent = false;
        if (s) virtual_unassign_single_step(s);
    }
}

// Only logs; the record and the step are left as they are.
void Hard::formerTopDog(TopDog* td) {
    dprintfx(D_SCHED, "TD: Step %s is no longer a top dog.\n", sid(td->step()));
}
