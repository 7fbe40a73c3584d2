/*
 * Turns a holder's claim into a range of virtual spaces and has the tracker give back or take the
 * holder's resources there. The public calls work out the range, ranged() makes it the shared
 * working range, update() calls the tracker in the way the holder's kind needs, and the previous
 * range is put back. The two batch functions hand neighbouring running steps to the tracker in one
 * call, yet keep the order of the containers.
 */
#include "cm/scheduler/ResourceUpdatingContainer.h"

#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "cm/scheduler/StartingSteps.h"
#include "cm/scheduler/TrackerSteps.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Log.h"

typedef PreemptResourcesTracker T;


int ResourceUpdatingContainer::lastSpaceBefore(int64_t end) {
    const VirtualSpaces& vs = virtual_spaces();
    int n = vs.number();
    // Relies on the times rising with the index. With spaces at 100, 200 and 300, an end of 250 or
    // 300 gives 1, an end of 301 gives 2, and an end of 100 or earlier gives 0. A space that
    // begins exactly at the end is therefore left out, except V0, which is the lowest answer.
    for (int j = 0; j < n; ++j)
        if (vs.time(j) >= end) return j >= 1 ? j - 1 : 0;
    return n - 1;
}

void ResourceUpdatingContainer::ranged(int from, int to, bool take) {
    if (!selected) return;
    VirtualSpaces& vs = virtual_spaces();
    // The working range is shared by everything that uses virtual_spaces(), so the caller's range
    // is saved here and restored after the update. Without that, the caller would go on over this
    // container's spaces.
    int f = vs.currentSpace(), l = vs.lastSpace();
    vs.setRange(from, to);
    update(take);
    vs.setRange(f, l);
}

void ResourceUpdatingContainer::updateSeveral(const std::vector<ResourceUpdatingContainer*>& cs, int from, int to,
                                              bool take) {
    std::vector<cmStep*> steps;
    int method = -1;
    // Sends the waiting steps in one tracker call and empties the batch. It reads `method` by
    // reference, so it must run before `method` changes.
    auto flush = [&] {
        if (steps.empty()) return;
        VirtualSpaces& vs = virtual_spaces();
        int f = vs.currentSpace(), l = vs.lastSpace();
        vs.setRange(from, to);
        if (take) T::decreaseVirtualResourcesWithLockingBy(steps, method);
        else T::increaseVirtualResourcesWithLockingBy(steps, method);
        vs.setRange(f, l);
        steps.clear();
    };
    for (ResourceUpdatingContainer* c : cs) {
        if (!c || !c->selected) continue;
        auto* r = c->type() == CMSTEP ? static_cast<ResourceUpdatingCMStepContainer*>(c) : nullptr;
        if (r && r->joinsOthers()) {
            // Steps in one call share one method. Methods 1, 1, 2 make two calls, the first with
            // two steps and the second with one.
            if (r->method != method) flush();
            method = r->method;
            steps.push_back(r->step());
            continue;
        }
        // This container cannot join, so the steps collected before it are applied first to keep
        // the order of the list.
        flush();
        if (take) c->decreaseVirtualResources(from, to);
        else c->increaseVirtualResources(from, to);
    }
    // The loop sends a batch only when something follows that cannot join it, so the last batch is
    // still waiting here.
    flush();
}

void ResourceUpdatingContainer::updateEachOwn(const std::vector<ResourceUpdatingContainer*>& cs, bool take) {
    std::vector<ResourceUpdatingContainer*> run;
    int from = 0, to = -1, method = -1;
    // A run of one goes through the container's own call, which works out its range again. A
    // longer run uses the common range found while collecting.
    auto flush = [&] {
        if (run.size() == 1) {
            if (take) run.front()->decreaseVirtualResources();
            else run.front()->increaseVirtualResources();
        } else if (!run.empty()) {
            updateSeveral(run, from, to, take);
        }
        run.clear();
    };
    for (ResourceUpdatingContainer* c : cs) {
        if (!c || !c->selected) continue;
        auto* r = c->type() == CMSTEP ? static_cast<ResourceUpdatingCMStepContainer*>(c) : nullptr;
        if (r && r->joinsOthers()) {
            // With spaces at 0, 100 and 200, steps ending at 150 and 180 both cover 0 to 1 and
            // share a run. One ending at 250 covers 0 to 2 and starts a new run.
            const int f = c->ownFirstSpace(), l = lastSpaceBefore(c->getExpectedEndTime());
            // The range and method describe the run collected so far, so it is sent before they
            // are overwritten. While the run is empty they mean nothing and are not compared.
            if (!run.empty() && (f != from || l != to || r->method != method)) flush();
            from = f;
            to = l;
            method = r->method;
            run.push_back(c);
            continue;
        }
        flush();
        if (take) c->decreaseVirtualResources();
        else c->increaseVirtualResources();
    }
    flush();
}

void ResourceUpdatingContainer::increaseVirtualResources(int from, int to) { ranged(from, to, false); }
void ResourceUpdatingContainer::decreaseVirtualResources(int from, int to) { ranged(from, to, true); }
void ResourceUpdatingContainer::increaseVirtualResources() {
    // The range is worked out at each call. If spaces are added or the claim's times change
    // between an increase and its decrease, the two can cover different spaces; a caller that
    // needs them to match names the range itself.
    increaseVirtualResources(ownFirstSpace(), lastSpaceBefore(getExpectedEndTime()));
}
void ResourceUpdatingContainer::decreaseVirtualResources() {
    decreaseVirtualResources(ownFirstSpace(), lastSpaceBefore(getExpectedEndTime()));
}

// ---- list

ResourceUpdatingContainerList::~ResourceUpdatingContainerList() {
    // The list owns what append() was given, so a member must not be deleted elsewhere or put in
    // two lists. Members are used without a null test, so each must be a real container.
    for (ResourceUpdatingContainer* c : members_) delete c;
}

void ResourceUpdatingContainerList::increaseVirtualResources() {
    // The list's flag switches off the whole group; when it is set, each member's own flag still
    // counts. Members use their own ranges here, not the list's start and end. These overrides are
    // needed because the list's update() does nothing.
    if (!selected) return;
    for (ResourceUpdatingContainer* c : members_) c->increaseVirtualResources();
}
void ResourceUpdatingContainerList::decreaseVirtualResources() {
    if (!selected) return;
    for (ResourceUpdatingContainer* c : members_) c->decreaseVirtualResources();
}
void ResourceUpdatingContainerList::increaseVirtualResources(int from, int to) {
    if (!selected) return;
    for (ResourceUpdatingContainer* c : members_) c->increaseVirtualResources(from, to);
}
void ResourceUpdatingContainerList::decreaseVirtualResources(int from, int to) {
    if (!selected) return;
    for (ResourceUpdatingContainer* c : members_) c->decreaseVirtualResources(from, to);
}
void ResourceUpdatingContainerList::dprintfMe() {
    for (ResourceUpdatingContainer* c : members_) c->dprintfMe();
}

// ---- running step

ResourceUpdatingCMStepContainer::ResourceUpdatingCMStepContainer(cmStep* s, int64_t end, int64_t start, int m)
    : method(m), step_(s, "ResourceUpdatingCMStepContainer"), end_(end), start_(start) {}

bool ResourceUpdatingCMStepContainer::joinsOthers() {
    tracker::EntriesCache* cache = tracker::EntriesCache::current();
    // Without an entries cache on this thread no answer can be kept, so the tracker is asked at
    // every call.
    if (!cache) return T::updatesWithOthers(step_.get());
    // The kept answer holds only under the cache it was asked under; another serial means asking
    // again.
    if (joins_cache_ != cache->serial()) {
        std::optional<bool> kept = cache->joins(step_.get());
        joins_ = kept ? *kept : T::updatesWithOthers(step_.get());
        // When the cache does not keep the step, 0 is stored instead of its serial, so this answer
        // is not taken for one kept under that cache.
        joins_cache_ = kept ? cache->serial() : 0;
    }
    return joins_;
}

void ResourceUpdatingCMStepContainer::update(bool take) {
    if (take) T::decreaseVirtualResourcesWithLockingBy(step_.get(), method);
    else T::increaseVirtualResourcesWithLockingBy(step_.get(), method);
}

void ResourceUpdatingCMStepContainer::dprintfMe() {
    dprintfx(D_SCHED, "BF PR: end time of %s (r) is at %d\n", step_->id().c_str(), (int)end_);
}

// ---- starting step

ResourceUpdatingStartingCMStepContainer::ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* c,
                                                                                 int64_t start, int64_t end)
    : method(c->planningMethod()), starting_(c), start_(start), end_(end) {}

string ResourceUpdatingStartingCMStepContainer::name() { return starting_->step()->id(); }

// One value per thread, null until set. It is handed to the tracker with each update of a starting
// step, so whoever sets it must clear it once the lock is released.
thread_local cmStep* ResourceUpdatingStartingCMStepContainer::held = nullptr;

void ResourceUpdatingStartingCMStepContainer::update(bool take) {
    if (take) T::decreaseVirtualResourcesWithLockingByExtra(starting_, method, held);
    else T::increaseVirtualResourcesWithLockingByExtra(starting_, method, held);
}

void ResourceUpdatingStartingCMStepContainer::dprintfMe() {
    dprintfx(D_SCHED, "BF PR: end time of %s (s) is at %d\n", name().c_str(), (int)end_);
}

// ---- top dog

ResourceUpdatingTopDogContainer::ResourceUpdatingTopDogContainer(TopDog* td, int m) : method(m), top_dog_(td) {}

int64_t ResourceUpdatingTopDogContainer::getStartTime() { return top_dog_->getStartTime(); }
// Worked out from the top dog's present start at each call, so it follows a top dog that moves.
// The ends of the other kinds are fixed when their container is built.
int64_t ResourceUpdatingTopDogContainer::getExpectedEndTime() { return top_dog_->expectedEndTime(); }
int64_t ResourceUpdatingTopDogContainer::getExpectedEndTime(cmStep* s) {
    return s->expectedEndTimeAt(top_dog_->getStartTime());
}
string ResourceUpdatingTopDogContainer::name() { return top_dog_->step()->id(); }
int ResourceUpdatingTopDogContainer::ownFirstSpace() { return top_dog_->space; }

void ResourceUpdatingTopDogContainer::update(bool take) {
    if (take) T::decreaseVirtualResourcesWithLockingBy(top_dog_->step(), method);
    else T::increaseVirtualResourcesWithLockingBy(top_dog_->step(), method);
}

void ResourceUpdatingTopDogContainer::dprintfMe() {
    dprintfx(D_SCHED, "BF PR: end time of %s (td) is at %d; start time is at %d\n", name().c_str(),
             (int)getExpectedEndTime(), (int)getStartTime());
}

// ---- reservation

ResourceUpdatingCMReservationContainer::ResourceUpdatingCMReservationContainer(ReservationAllocation* a,
                                                                               int64_t end, bool owns)
    : allocation_(a), end_(end), owns_(owns) {}

ResourceUpdatingCMReservationContainer::~ResourceUpdatingCMReservationContainer() {
    // ReservationAllocation builds its own containers with `owns` false. With true, deleting the
    // container would also delete the allocation that made it.
    if (owns_) delete allocation_;
}

int64_t ResourceUpdatingCMReservationContainer::getStartTime() { return allocation_->getStartTime(); }
string ResourceUpdatingCMReservationContainer::name() {
    return allocation_->reservation() ? allocation_->reservation()->reservation_id() : string();
}
int ResourceUpdatingCMReservationContainer::ownFirstSpace() { return allocation_->space; }

void ResourceUpdatingCMReservationContainer::update(bool take) {
    // The tracker gets the allocation itself, since a reservation holds machines or a partition
    // and has no step or planning method to pass.
    if (take) T::decreaseVirtualResourcesWithLockingBy(allocation_);
    else T::increaseVirtualResourcesWithLockingBy(allocation_);
}

void ResourceUpdatingCMReservationContainer::dprintfMe() {
    dprintfx(D_SCHED, "BF PR: end time of %s (res) is at %d\n", name().c_str(), (int)end_);
}

// ---- schedule window

ResourceUpdatingSchedWindowAllocationContainer::ResourceUpdatingSchedWindowAllocationContainer(
    SchedWindowAllocation* a, int64_t end, int m)
    : method(m), allocation_(a), end_(end) {}

int64_t ResourceUpdatingSchedWindowAllocationContainer::getStartTime() {
    SchedWindow* w = allocation_->window();
    return w ? w->startTime : planning::now();
}

string ResourceUpdatingSchedWindowAllocationContainer::name() {
    SchedWindow* w = allocation_->window();
    return w && w->step() ? w->step()->id() : string();
}

int ResourceUpdatingSchedWindowAllocationContainer::ownFirstSpace() { return allocation_->space; }

void ResourceUpdatingSchedWindowAllocationContainer::update(bool take) {
    SchedWindow* w = allocation_->window();
    cmStep* s = w ? w->step() : nullptr;
    // An allocation without a window, or a window without a step, holds nothing the tracker could
    // change.
    if (!s) return;
    if (take) T::decreaseVirtualResourcesWithLockingBy(s, method);
    else T::increaseVirtualResourcesWithLockingBy(s, method);
}

void ResourceUpdatingSchedWindowAllocationContainer::dprintfMe() {
    dprintfx(D_SCHED, "BF PR: end time of %s (SW) is at %d; start time is at %d\n", name().c_str(), (int)end_,
             (int)getStartTime());
}
