/*
 * Ties each timeline claim to the objects it names: it takes and drops their references, clears
 * the step's pointer back and works out when the claim ends. Each claim also makes the container
 * that gives back or takes its resources. That container keeps a plain pointer to the claim, so
 * the claim must outlive it.
 */
#include "cm/scheduler/ResourceAllocation.h"

#include <climits>

#include "cm/machines/cmMachine.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/ResourceUpdatingContainer.h"

// ---- top dog

TopDog::TopDog(cmStep* s) : step_(s, "TopDog") {}

TopDog::~TopDog() {
    // The step may already point to a newer top dog, whose pointer must stay.
    if (cmStep* s = step_.get())
        if (s->topDog == this) s->topDog = nullptr;
}

int64_t TopDog::expectedEndTime() { return step_ ? step_->expectedEndTimeAt(getStartTime()) : getStartTime(); }

ResourceUpdatingContainer* TopDog::createResourceUpdatingContainer() {
    return new ResourceUpdatingTopDogContainer(this, PreemptResourcesTracker::TERMINATE);
}

// ---- reservation allocation

ReservationAllocation::ReservationAllocation(PlannedReservation* r, int sp, int64_t start, bool alternate)
    : reservation_(r, "ReservationAllocation"), alternate_(alternate) {
    space = sp;
    start_time = start;
}

ReservationAllocation::~ReservationAllocation() {
    set_machines({});
    set_partition(nullptr);
}

void ReservationAllocation::set_machines(const std::vector<cmMachine*>& machines) {
    std::vector<Ref<cmMachine>> held;
    std::vector<cmMachine*> raw;
    for (cmMachine* m : machines)
        if (m) {
            held.emplace_back(m, "ReservationAllocation");
            raw.push_back(m);
        }
    // The old references go only when the local vector dies, after the new ones are held, so a
    // machine in both lists is never without one.
    held_.swap(held);
    machines_.swap(raw);
}

void ReservationAllocation::set_partition(cmJxPartition* p) {
    TorusPlanning& torus = planning_service<TorusPlanning>();
    // Counted before the old one is released, so setting the same partition again never lets its
    // count dip.
    if (p) torus.partition_ref(p, true);
    if (partition_) torus.partition_ref(partition_, false);
    partition_ = p;
}

int64_t ReservationAllocation::expectedEndTime() {
    int64_t end = getStartTime() + (reservation_ ? reservation_->duration() : 0);
    // A start of 2147483000 with a duration of 1000 gives 2147484000, returned as 2147483647.
    return end > INT32_MAX ? INT32_MAX : end;
}

ResourceUpdatingContainer* ReservationAllocation::createResourceUpdatingContainer() {
    return new ResourceUpdatingCMReservationContainer(this, expectedEndTime(), false);
}

// ---- schedule-window allocation

SchedWindowAllocation::SchedWindowAllocation(SchedWindow* w) : window_(w, "SchedWindowAllocation") {
    space = -1;
    start_time = 0;
}

ResourceUpdatingContainer* SchedWindowAllocation::createResourceUpdatingContainer() {
    return new ResourceUpdatingSchedWindowAllocationContainer(this, expectedEndTime(),
                                                              PreemptResourcesTracker::TERMINATE);
}
