// Claims on future resources recorded on the planning timeline: each starts
// at a virtual space of its own and holds its resources until its expected
// end. The kinds are the top dog (a blocked step promised its earliest
// start), the reservation allocation (one occurrence of an advance
// reservation) and the schedule-window allocation (a data-staging window).
// The daemon's resource-allocation list holds every recorded one.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/scheduler/DstgSchedHelper.h"
#include "cm/records/cmStep.h"
#include "util/ResourceAmount.h"
#include "zvapi/core/RefCounted.h"

class cmJxPartition;
class Hard;
class cmMachine;
class PlannedReservation;
class ResourceUpdatingContainer;
class ReservationAllocation;
class SchedWindowAllocation;
class TopDog;

class ResourceAllocation {
public:
    virtual ~ResourceAllocation() = default;
    ResourceAllocation(const ResourceAllocation&) = delete;
    ResourceAllocation& operator=(const ResourceAllocation&) = delete;

    virtual int64_t expectedEndTime() = 0;
    virtual int64_t getStartTime() { return start_time; }
    virtual void setStartTime(int64_t t) { start_time = t; }
    // A new container standing for the claim (the caller owns it), or null.
    virtual ResourceUpdatingContainer* createResourceUpdatingContainer() = 0;
    // This allocation as a schedule window's, null for the other kinds.
    virtual SchedWindowAllocation* asSchedWindowAllocation() { return nullptr; }
    // The same for the two other kinds: the pass asks of every entry of the
    // list for every step, where a cast costs more than the rest of the walk.
    virtual TopDog* asTopDog() { return nullptr; }
    virtual ReservationAllocation* asReservationAllocation() { return nullptr; }

    // The index of the virtual space at which the claim begins; kept
    // current by the timeline's operations.
    int space = -1;
    int64_t start_time = 0;

protected:
    ResourceAllocation() = default;
};

// A blocked high-priority step's claim: the step (one reference), its own
// usage counter (the tracker adds 1 to its requirement with the step's
// other requirements), the time of the pass that computed it and whether it
// is kept across passes.
class TopDog : public ResourceAllocation {
public:
    // Not persistent, start 0, the counter zero in every space.
    explicit TopDog(cmStep* s);
    // Clears the step's top-dog pointer when it points here.
    ~TopDog() override;

    // The step's expected end if it started at the top dog's start.
    int64_t expectedEndTime() override;
    // A selected top-dog container with the planning method TERMINATE.
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;
    TopDog* asTopDog() override { return this; }

    cmStep* step() const { return step_.get(); }

    // On the timeline: in the resource-allocation list, on its step's
    // machines' top-dog lists, counted by its class (a coscheduled set
    // once), its container in the availability space, the step pointing
    // here. removeUsage undoes all of it; preempt also drops its space
    // when no other allocation names it.
    void recordUsage();
    void removeUsage();
    void preempt();

    ResourceAmount<int> counter{AMOUNT_IN_USE};
    int64_t computed_at = 0;
    bool persistent = false;

private:
    Ref<cmStep> step_;
};

// One occurrence of an advance reservation on the timeline: its reserved
// machines (each referenced) or its torus partition (referenced) and the
// reservation (referenced).
class ReservationAllocation : public ResourceAllocation {
public:
    ReservationAllocation(PlannedReservation* r, int space, int64_t start, bool alternate);
    ~ReservationAllocation() override;

    void set_machines(const std::vector<cmMachine*>& machines);
    void set_partition(cmJxPartition* p);
    const std::vector<cmMachine*>& machines() const { return machines_; }
    cmJxPartition* partition() const { return partition_; }
    PlannedReservation* reservation() const { return reservation_.get(); }
    bool alternate() const { return alternate_; }

    // The start plus the reservation's duration, 2147483647 past the
    // signed 32-bit range.
    int64_t expectedEndTime() override;
    // A selected reservation container that does not own the allocation.
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;
    ReservationAllocation* asReservationAllocation() override { return this; }

private:
    Ref<PlannedReservation> reservation_;
    std::vector<cmMachine*> machines_;
    std::vector<Ref<cmMachine>> held_;  // machines_, each held
    cmJxPartition* partition_ = nullptr;
    bool alternate_;
};

// A data-staging schedule window on the timeline.
class SchedWindowAllocation : public ResourceAllocation {
public:
    // Space -1, start 0.
    explicit SchedWindowAllocation(SchedWindow* w);
    // Takes the allocation off the timeline first (removeUsage).
    ~SchedWindowAllocation() override;

    SchedWindow* window() const { return window_.get(); }
    // The window's end, 0 without a window.
    int64_t expectedEndTime() override { return window_ ? window_->endTime : 0; }
    // A selected window container with the planning method TERMINATE.
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;
    SchedWindowAllocation* asSchedWindowAllocation() override { return this; }

    // On the timeline: on the step's machines' window lists, in the
    // resource-allocation list, its container in the availability space
    // (the step already placed in the space). removeUsage undoes it all
    // and drops the allocation's own space when no other begins there.
    void recordUsage();
    void removeUsage();
    // Places the window's step at the window's start: 1 placed (the
    // machines held by the window), 0 not.
    int computeNewStartTime(Hard& hard);

private:
    Ref<SchedWindow> window_;
};
