#include "cm/scheduler/ClusterAvailabilitySpace.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "cm/machines/FreeStarters.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepMachines.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "cm/scheduler/StartingSteps.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

// ---- positions

int ClusterAvailabilitySpaceIter::operator*() const {
    if (!space) return 0;
    space->setCurrentIndex(*this);
    return space->solutionExistsAtCurrentIndex();
}

// ---- the base

ClusterAvailabilitySpace::ClusterAvailabilitySpace(Hard* s) : scheduler(s) {}

ClusterAvailabilitySpace::~ClusterAvailabilitySpace() {
    best_accumulator.reset();
    delete_containers();
}

void ClusterAvailabilitySpace::delete_containers() {
    for (ResourceUpdatingContainer* c : containers) delete c;
    containers.clear();
    count = 0;
}

void ClusterAvailabilitySpace::initialize() {
    retrieveResourceContainers();
    current_index = -1;
}

void ClusterAvailabilitySpace::resetSchedulingState() {
    best_accumulator = Ref<Accumulator>();
    best_index = NO_BEST;
    failed_probe_ = Probe();
}

ClusterAvailabilitySpace::Probe ClusterAvailabilitySpace::probe_now() const {
    const VirtualSpaces& vs = virtual_spaces();
    Probe p;
    p.step = step_;
    p.index = current_index;
    p.space = vs.currentSpace();
    p.last = vs.lastSpace();
    p.time = vs.time(p.space);
    p.layout = vs.layout();
    p.starters = FreeStarters::version();
    p.held = HeldMachineChanges::count();
    return p;
}

void ClusterAvailabilitySpace::freeAllocatedData() {
    best_accumulator = Ref<Accumulator>();
    delete_containers();
}

void ClusterAvailabilitySpace::setCurrentIndex(ClusterAvailabilitySpaceIter p) {
    dprintfx(D_REQUEST, "ClusterAvailabilitySpace::setCurrentIndex: Entered\n");
    dprintfx(D_SCHED, "BF PR: cas::setCurrentIndex(thisIndex=%d, lastIndex=%d)\n", p.index, current_index);
    if (p.index != current_index && !empty) {
        // The holders between the two indices move together.
        const bool release = p.index > current_index;
        const int lo = release ? current_index + 1 : p.index + 1, hi = release ? p.index : current_index;
        std::vector<ResourceUpdatingContainer*> moving;
        moving.reserve((size_t)std::max(0, hi - lo + 1));
        for (int i = lo; i <= hi; ++i)
            if (ResourceUpdatingContainer* c = container(i)) moving.push_back(c);
        ResourceUpdatingContainer::updateEachOwn(moving, !release);
        current_index = p.index;
    }
    dprintfx(D_REQUEST, "ClusterAvailabilitySpace::setCurrentIndex: Exiting\n");
}

int ClusterAvailabilitySpace::solutionExistsAtCurrentIndex() {
    if (empty) return 0;
    if (current_index == best_index) return 1;
    last_tried_index = current_index;
    if (planning::fastpath_interrupt()) {
        dprintfx(D_SCHED,
                 "FASTPATH: do_dispatching() interrupted in location 3 part II (in top-dog, before schedule_step)\n");
        return 0;
    }
    if (!step_ || !scheduler) return 0;
    std::optional<Probe> probe;
    if (repeats_failures_) {
        probe = probe_now();
        if (failed_probe_.failed && failed_probe_ == *probe) {
            dprintfx(D_SCHED, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n", 0,
                     current_index, count - 1, "F");
            return 0;
        }
    }
    Accumulator* placed = nullptr;
    int rc = scheduler->schedule_step(step_, placed, 0);
    Ref<Accumulator> acc = Ref<Accumulator>::adopt(placed, "del solutionAccumulator");
    bool found = rc == 0 && acc;
    dprintfx(D_SCHED, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n", 0, current_index,
             count - 1, found ? "T" : "F");
    if (!found) {
        // What the probe left (a selection that failed charges nothing).
        if (probe) {
            failed_probe_ = probe_now();
            failed_probe_.failed = failed_probe_ == *probe;
        }
        return 0;
    }
    if (best_index <= current_index) return 1;
    best_index = current_index;
    ResourceUpdatingContainer* c = container(current_index);
    best_start_time = c ? c->getExpectedEndTime() : virtual_spaces().time(0);
    best_accumulator = std::move(acc);
    return 1;
}

ClusterAvailabilitySpaceIter ClusterAvailabilitySpace::nextInterference(ClusterAvailabilitySpaceIter from,
                                                                        int64_t duration, int64_t limit) {
    for (int i = std::max(from.index, 0); i < count; ++i)
        if (containers[(size_t)i]->getExpectedEndTime() + duration > limit) return ClusterAvailabilitySpaceIter(i, this);
    return end();
}

// ---- the virtual-space kind

ClusterAvailabilityVSpace::~ClusterAvailabilityVSpace() { future_starts.clear(); }

namespace {
const char* const kGather = "virtual void ClusterAvailabilityVSpace::retrieveResourceContainers()";
// How far ahead of the step whose count moves its count is fetched.
constexpr size_t kRefsAhead = 8;

bool holds_resources_state(int state) {
    switch (state) {
    case STATE_RUNNING:
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_RESUME_PENDING:
    case STATE_VACATE_PENDING:
    case STATE_REMOVE_PENDING:
        return true;
    default:
        return false;
    }
}
}  // namespace

void ClusterAvailabilityVSpace::retrieveResourceContainers() {
    future_starts.clear();
    delete_containers();
    const int64_t now = virtual_spaces().time(0);
    StartCollectionPlanning& collection = planning_service<StartCollectionPlanning>();
    Semaphore& coll = collection.collection_lock();
    // The caller normally holds the collection's lock for write and the
    // step's for read; the locks end as they were found.
    const bool held_coll = coll.held_by_caller(Semaphore::Hold::Write);
    const bool held_step = step_ && step_->stepLock().held_by_caller(Semaphore::Hold::Any);
    if (!held_coll && held_step) {
        // The collection's lock comes before a step's: the step's is given
        // up while the collection's is taken.
        Step::unlock(step_, nullptr, kGather, __LINE__);
        coll.p(kGather);
        step_->stepLock().pr_promote(kGather);
    } else if (!held_coll) {
        coll.p(kGather);
    }
    for (StartingCMStepContainer* sc : collection.starting_containers()) {
        cmStep* s = sc ? sc->step() : nullptr;
        if (!s) continue;
        // A start order's answer changes the step's state under its lock
        // only, on the order's queue thread.
        std::optional<ReadGuard> sl;
        if (!s->stepLock().held_by_caller()) sl.emplace(s->stepLock(), kGather);
        if (s->state == STATE_REMOVE_PENDING) continue;
        auto* c = new ResourceUpdatingStartingCMStepContainer(sc, now, s->expectedEndTimeAt(now));
        c->method = PreemptResourcesTracker::TERMINATE;
        containers.push_back(c);
    }
    if (held_step) Step::unlock(step_, nullptr, kGather, __LINE__);
    coll.v(kGather);
    // The steps are listed under the index's lock and looked at after it,
    // under the collection's and the step's locks (which come first).
    BTreeManager<cmStep, char>& steps = record_services().stepPath();
    std::vector<Ref<cmStep>> all;
    {
        ReadGuard g(steps.lock(), kGather, "global_steppath");
        // The index is read first, then each step takes its reference
        // with the steps ahead fetched for the count's write.
        std::vector<cmStep*> listed;
        listed.reserve((size_t)std::max(0, steps.tree().count()));
        planning::for_each(steps, [&listed](cmStep* s) { listed.push_back(s); });
        all.reserve(listed.size());
        for (size_t i = 0; i < listed.size(); ++i) {
            if (i + kRefsAhead < listed.size())
                __builtin_prefetch(static_cast<const RefCounted*>(listed[i + kRefsAhead]), 1);
            all.emplace_back(listed[i], kGather);
        }
    }
    {
        coll.p(kGather);
        if (held_step) step_->stepLock().pr_promote(kGather);
        for (size_t i = 0; i < all.size(); ++i) {
            // The steps ahead are fetched: their lock and state first, then
            // the links to their first machine.
            if (i + kStepEntryLevels + 1 < all.size()) {
                cmStep* x = all[i + kStepEntryLevels + 1].get();
                __builtin_prefetch(&x->stepLock());
                __builtin_prefetch(&x->state);
            }
            prefetch_steps_ahead(all, i, [](const Ref<cmStep>& x) { return x.get(); });
            cmStep* s = all[i].get();
            std::optional<ReadGuard> sl;
            if (!s->stepLock().held_by_caller()) sl.emplace(s->stepLock(), kGather);
            if (!holds_resources_state(s->state)) continue;
            if (!step_holds_machines(s)) {
                dprintfx(D_FULLDEBUG, "BF PR: CAS skip step %s in state %s that doesn't hold any resource.\n",
                         s->id().c_str(), s->stateName());
                continue;
            }
            if (s->preemptResourcesReleased) continue;
            int64_t end = (int64_t)s->expectedEndTime + s->extraWallClock + 5;
            if (end <= now) {
                dprintfx(D_ALWAYS, "BF PR: expected_end_time for terminating job step %s, %d, is %s now, %d.\n",
                         s->id().c_str(), (int)end, end < now ? "earlier than" : "equal to", (int)now);
                end = now + 1;
                dprintfx(D_ALWAYS, "BF PR: expected_end_time for job step %s is adjusted to %d.\n", s->id().c_str(),
                         (int)end);
            }
            containers.push_back(new ResourceUpdatingCMStepContainer(s, end, now, PreemptResourcesTracker::TERMINATE));
        }
    }
    SimpleVector<ResourceAllocation*>& list = planning::allocations();
    for (int i = 0; i < list.size(); ++i) {
        ResourceUpdatingContainer* c = list[i] ? list[i]->createResourceUpdatingContainer() : nullptr;
        if (!c) continue;
        containers.push_back(c);
        future_starts.push_back(c);
    }
    ReservationPlanning& reservations = planning_service<ReservationPlanning>();
    {
        ReadGuard g(reservations.global_lock(), kGather);
        for (const Ref<PlannedReservation>& r : reservations.global_reservations()) {
            if (r->include_first_occurrence()) {
                Ref<PlannedReservation> occ = r->current_occurrence();
                int st = occ ? occ->reservation_state() : -1;
                if (st == MachineReservation::SETUP || st == MachineReservation::ACTIVE) {
                    auto* a = new ReservationAllocation(occ.get(), 0, occ->start_time(), false);
                    if (cmJxPartition* p = occ->reserved_partition()) a->set_partition(p);
                    else a->set_machines(occ->reserved_machines());
                    containers.push_back(new ResourceUpdatingCMReservationContainer(a, a->expectedEndTime(), true));
                }
            }
        }
    }
    std::sort(containers.begin(), containers.end(), [](ResourceUpdatingContainer* a, ResourceUpdatingContainer* b) {
        return a->getExpectedEndTime() < b->getExpectedEndTime();
    });
    window_containers_.clear();
    for (ResourceUpdatingContainer* c : containers) note_added(c);
    count = (int)containers.size();
    total_running_steps = total_unique_end_times = count;
    empty = count == 0 ? 1 : 0;
    printResourceContainers();
    // The caller leaves with the holds it came with.
    if (!held_coll) coll.v(kGather);
    // The references go back the same way.
    for (size_t i = 0; i < all.size(); ++i) {
        if (i + kRefsAhead < all.size())
            __builtin_prefetch(static_cast<const RefCounted*>(all[i + kRefsAhead].get()), 1);
        all[i].reset();
    }
}

void ClusterAvailabilityVSpace::printResourceContainers() {
    if (!dprintf_flag_is_set(D_SCHED)) return;
    for (ResourceUpdatingContainer* c : containers) c->dprintfMe();
    dprintfx(D_SCHED, "BF PR: total running steps = %d; total unique end times = %d\n", total_running_steps,
             total_unique_end_times);
}

void ClusterAvailabilityVSpace::addResourceContainer(ResourceUpdatingContainer* c) {
    if (!c) return;
    if (c->getStartTime() > virtual_spaces().time(0)) future_starts.push_back(c);
    containers.push_back(c);
    note_added(c);
    ++count;
    empty = 0;
    dprintfx(D_SCHED, "BF PR: CAS addResourceContainer():\n");
    c->dprintfMe();
    for (size_t i = containers.size() - 1; i > 0; --i) {
        if (containers[i]->getExpectedEndTime() >= containers[i - 1]->getExpectedEndTime()) break;
        std::swap(containers[i], containers[i - 1]);
    }
}

void ClusterAvailabilityVSpace::forget_future(ResourceUpdatingContainer* c) {
    auto it = std::find(future_starts.begin(), future_starts.end(), c);
    if (it == future_starts.end()) return;
    *it = future_starts.back();
    future_starts.pop_back();
}

int ClusterAvailabilityVSpace::removeResourceContainer(int i) {
    if (i < 0 || i >= count) return 0;
    ResourceUpdatingContainer* c = containers[(size_t)i];
    if (c->getStartTime() > virtual_spaces().time(0)) forget_future(c);
    note_removed(c);
    containers.erase(containers.begin() + i);
    delete c;
    --count;
    return 1;
}

namespace {
// The kind of each container class: a container is of class C exactly
// when its type() is C's (no container class derives from another).
template <class C> constexpr int kind_of = -1;
template <> constexpr int kind_of<ResourceUpdatingCMStepContainer> = ResourceUpdatingContainer::CMSTEP;
template <> constexpr int kind_of<ResourceUpdatingStartingCMStepContainer> = ResourceUpdatingContainer::STARTING_CMSTEP;
template <> constexpr int kind_of<ResourceUpdatingTopDogContainer> = ResourceUpdatingContainer::TOP_DOG;
template <> constexpr int kind_of<ResourceUpdatingCMReservationContainer> = ResourceUpdatingContainer::CMRESERVATION;
template <>
constexpr int kind_of<ResourceUpdatingSchedWindowAllocationContainer> = ResourceUpdatingContainer::SCHED_WINDOW_ALLOCATION;

template <class C, class F>
int find_first(const std::vector<ResourceUpdatingContainer*>& v, F matches) {
    static_assert(kind_of<C> >= 0);
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i]->type() == kind_of<C>)
            if (matches(static_cast<C*>(v[i]))) return (int)i;
    return -1;
}
}  // namespace

int ClusterAvailabilityVSpace::findStartingCMStepContainer(cmStep* s) {
    return find_first<ResourceUpdatingStartingCMStepContainer>(
        containers, [s](ResourceUpdatingStartingCMStepContainer* c) { return c->starting()->step() == s; });
}
int ClusterAvailabilityVSpace::findCMStepContainer(cmStep* s) {
    return find_first<ResourceUpdatingCMStepContainer>(containers,
                                                       [s](ResourceUpdatingCMStepContainer* c) { return c->step() == s; });
}
int ClusterAvailabilityVSpace::findCMReservationContainer(ReservationAllocation* a) {
    return find_first<ResourceUpdatingCMReservationContainer>(
        containers, [a](ResourceUpdatingCMReservationContainer* c) { return c->allocation() == a; });
}
int ClusterAvailabilityVSpace::findTopDogContainer(TopDog* td) {
    return find_first<ResourceUpdatingTopDogContainer>(containers,
                                                       [td](ResourceUpdatingTopDogContainer* c) { return c->topDog() == td; });
}
int ClusterAvailabilityVSpace::findCMReservationContainer(PlannedReservation* r) {
    return find_first<ResourceUpdatingCMReservationContainer>(containers, [r](ResourceUpdatingCMReservationContainer* c) {
        PlannedReservation* mine = c->allocation()->reservation();
        return mine && r && mine->reservation_id() == r->reservation_id() &&
               c->allocation()->getStartTime() == r->start_time();
    });
}
int ClusterAvailabilityVSpace::findSchedWindowAllocationContainer(SchedWindowAllocation* a) {
    auto it = window_containers_.find(a);
    if (it == window_containers_.end()) return -1;
    if (it->second.only) return position_of(it->second.only);
    return find_first<ResourceUpdatingSchedWindowAllocationContainer>(
        containers, [a](ResourceUpdatingSchedWindowAllocationContainer* c) { return c->allocation() == a; });
}

void ClusterAvailabilityVSpace::note_added(ResourceUpdatingContainer* c) {
    if (c->type() != ResourceUpdatingContainer::SCHED_WINDOW_ALLOCATION) return;
    WindowContainers& w = window_containers_[static_cast<ResourceUpdatingSchedWindowAllocationContainer*>(c)->allocation()];
    w.only = ++w.count == 1 ? c : nullptr;
}

void ClusterAvailabilityVSpace::note_removed(ResourceUpdatingContainer* c) {
    if (c->type() != ResourceUpdatingContainer::SCHED_WINDOW_ALLOCATION) return;
    auto it = window_containers_.find(static_cast<ResourceUpdatingSchedWindowAllocationContainer*>(c)->allocation());
    if (it == window_containers_.end()) return;
    // Which one is left is not known: it is looked up.
    if (--it->second.count <= 0) window_containers_.erase(it);
    else it->second.only = nullptr;
}

int ClusterAvailabilityVSpace::position_of(ResourceUpdatingContainer* c) {
    const int64_t e = c->getExpectedEndTime();
    auto first = containers.begin(), last = containers.begin() + count;
    auto i = std::lower_bound(first, last, e,
                              [](ResourceUpdatingContainer* x, int64_t v) { return x->getExpectedEndTime() < v; });
    for (; i != last && (*i)->getExpectedEndTime() == e; ++i)
        if (*i == c) return (int)(i - first);
    i = std::find(first, last, c);
    return i == last ? -1 : (int)(i - first);
}

ClusterAvailabilitySpaceIter ClusterAvailabilityVSpace::computeIndexAtTime(int64_t t) {
    // The containers are in end order: the last one ending by t is the
    // one before the first that ends later.
    auto first = containers.begin(), last = containers.begin() + count;
    const int i = (int)(std::upper_bound(first, last, t,
                                         [](int64_t v, ResourceUpdatingContainer* x) {
                                             return v < x->getExpectedEndTime();
                                         }) -
                        first) -
                  1;
#ifndef NDEBUG
    int scanned = count - 1;
    while (scanned >= 0 && containers[(size_t)scanned]->getExpectedEndTime() > t) --scanned;
    if (scanned != i)
        zvexcept("computeIndexAtTime: the containers left end order (%d found by search, %d by scan).", i, scanned);
#endif
    return ClusterAvailabilitySpaceIter(i, nullptr);
}

int ClusterAvailabilityVSpace::widen(int i) {
    if (i < 0 || i >= count) return i;
    int64_t e = containers[(size_t)i]->getExpectedEndTime();
    while (i + 1 < count && containers[(size_t)i + 1]->getExpectedEndTime() == e) ++i;
    return i;
}

int ClusterAvailabilityVSpace::nearest_source(int k, int64_t N, int own) {
    // Every space but V0 holds the counters of its time (V0 holds the real
    // values, without the entries placed at V0's time), so the space moved
    // to N may start from its neighbour instead of its own old values:
    // then only the holders ending or beginning between the two times are
    // applied. The neighbour with the fewest such holders, when it has
    // fewer than the move itself.
    VirtualSpaces& vs = virtual_spaces();
    if (k - 1 >= 1 && vs.time(k - 1) == N) return k - 1;
    const int at = computeIndexAtTime(N).index;
    int best = -1, fewest = own;
    for (int j : {k - 1, k + 1}) {
        if (j < 1 || j >= vs.number()) continue;
        const int between = std::abs(computeIndexAtTime(vs.time(j)).index - at);
        if (between < fewest) {
            best = j;
            fewest = between;
        }
    }
    return best;
}

void ClusterAvailabilityVSpace::derive_from(int k, int j, int64_t N) {
    VirtualSpaces& vs = virtual_spaces();
    const int64_t S = vs.time(j);
    const int at = computeIndexAtTime(N).index, there = computeIndexAtTime(S).index;
    vs.replaceFrom(k, j);
    const std::vector<ResourceUpdatingContainer*> futures(future_starts);
    if (S <= N) {
        // What had begun by S and ended by N is given back; what began
        // after S and still runs at N is taken.
        std::vector<ResourceUpdatingContainer*> ended;
        for (int i = there + 1; i <= at; ++i)
            if (ResourceUpdatingContainer* c = container(i))
                if (c->getStartTime() <= S) ended.push_back(c);
        ResourceUpdatingContainer::updateSeveral(ended, k, k, false);
        for (ResourceUpdatingContainer* c : futures) {
            const int64_t s = c->getStartTime();
            if (s > S && s <= N && c->getExpectedEndTime() > N) c->decreaseVirtualResources(k, k);
        }
    } else {
        // What begins after N and still runs at S is given back; what had
        // begun by N and ends by S is taken.
        for (ResourceUpdatingContainer* c : futures) {
            const int64_t s = c->getStartTime();
            if (s > N && s <= S && c->getExpectedEndTime() > S) c->increaseVirtualResources(k, k);
        }
        std::vector<ResourceUpdatingContainer*> running;
        for (int i = at + 1; i <= there; ++i)
            if (ResourceUpdatingContainer* c = container(i))
                if (c->getStartTime() <= N) running.push_back(c);
        ResourceUpdatingContainer::updateSeveral(running, k, k, true);
    }
}

void ClusterAvailabilityVSpace::setCurrentIndex(ClusterAvailabilitySpaceIter p, int64_t t) {
    dprintfx(D_REQUEST, "ClusterAvailabilityVSpace::setCurrentIndex: Entered\n");
    if (!uninterruptible_ && planning::fastpath_interrupt()) {
        dprintfx(D_SCHED,
                 "FASTPATH: do_dispatching() interrupted in location 3 part I (in top-dog, before setCurrentIndex)\n");
        dprintfx(D_REQUEST, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting\n");
        return;
    }
    VirtualSpaces& vs = virtual_spaces();
    const int w = vs.currentSpace();
    const int64_t T = vs.time(w);
    int64_t N = t;
    if (t == -1) N = p.index < 0 ? vs.time(0) : (container(p.index) ? container(p.index)->getExpectedEndTime() : T);
    dprintfx(D_SCHED, "BF PR: cas_td::setCurrentIndex index old=%d new=%d cVS=%d cVS_TIME=%d new_TIME=%d\n",
             current_index, p.index, w, (int)T, (int)N);
    if (N == T) {
        dprintfx(D_REQUEST, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting\n");
        return;
    }
    int o = widen(current_index);
    if (o != current_index) dprintfx(D_FULLDEBUG, "BF PR: _index %d adjusted to %d\n", current_index, o);
    int n = widen(p.index);
    if (n != p.index) dprintfx(D_FULLDEBUG, "BF PR: index %d adjusted to %d\n", p.index, n);
    SimpleVector<ResourceAllocation*>& list = planning::allocations();
    auto shift_named = [&list](int space, int by) {
        for (int i = 0; i < list.size(); ++i)
            if (list[i] && list[i]->space == space) list[i]->space += by;
    };
    int k = w;
    // With a debug class on, the space's own updates are made and traced.
    const bool traced = dprintf_flag_is_set(~D_ALWAYS);
    if (N > T) {
        while (k + 1 < vs.number() && vs.time(k + 1) <= N) {
            vs.swapSpaces(k, k + 1);
            shift_named(k + 1, -1);
            ++k;
        }
        vs.setRange(k, k);
        vs.setTime(k, N);
        dprintfx(D_FULLDEBUG, "BF PR: moving forward in time. TD VS old=%d new=%d\n", w, k);
        const int from = traced ? -1 : nearest_source(k, N, n - o);
        if (from >= 0) {
            derive_from(k, from, N);
        } else {
            std::vector<ResourceUpdatingContainer*> ended;
            for (int i = o + 1; i <= n; ++i)
                if (ResourceUpdatingContainer* c = container(i))
                    if (c->getStartTime() <= T) ended.push_back(c);
            ResourceUpdatingContainer::updateSeveral(ended, k, k, false);
            if (k != w)
                for (ResourceUpdatingContainer* c : std::vector<ResourceUpdatingContainer*>(future_starts)) {
                    int64_t s = c->getStartTime();
                    if (s > T && s <= N && c->getExpectedEndTime() > N) c->decreaseVirtualResources(k, k);
                }
        }
    } else {
        while (k - 1 >= 1 && vs.time(k - 1) > N) {
            vs.swapSpaces(k - 1, k);
            shift_named(k - 1, +1);
            --k;
        }
        vs.setRange(k, k);
        vs.setTime(k, N);
        dprintfx(D_FULLDEBUG, "BF PR: moving back in time. TD VS old=%d new=%d\n", w, k);
        const int from = traced ? -1 : nearest_source(k, N, o - n);
        if (from >= 0) {
            derive_from(k, from, N);
        } else {
            if (k != w)
                for (ResourceUpdatingContainer* c : std::vector<ResourceUpdatingContainer*>(future_starts)) {
                    int64_t s = c->getStartTime();
                    if (s > N && s <= T && c->getExpectedEndTime() > T) c->increaseVirtualResources(k, k);
                }
            std::vector<ResourceUpdatingContainer*> running;
            for (int i = n + 1; i <= o; ++i)
                if (ResourceUpdatingContainer* c = container(i))
                    if (c->getStartTime() <= N) running.push_back(c);
            ResourceUpdatingContainer::updateSeveral(running, k, k, true);
        }
    }
    current_index = p.index;
    vs.setRange(k, k);
    dprintfx(D_REQUEST, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting\n");
}
