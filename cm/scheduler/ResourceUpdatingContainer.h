// Resource-updating containers: each stands for one holder of resources on
// the availability timeline (a running step, a starting step, a top dog, an
// advance reservation occurrence, a schedule window, or a list of them) and
// knows when the holder's claim starts and is expected to end. It gives the
// holder's resources back to the virtual values (increase) or takes them
// again (decrease), over the spaces during which the holder holds them or
// over a range of spaces the caller names, always through the resource
// tracker. An unselected container changes nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/records/cmStep.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/core/String.h"

class ReservationAllocation;
class SchedWindowAllocation;
class StartingCMStepContainer;
class TopDog;

class ResourceUpdatingContainer {
public:
    enum Type {
        LIST = 0,
        CMSTEP = 1,
        STARTING_CMSTEP = 2,
        TOP_DOG = 3,
        CMRESERVATION = 4,
        SCHED_WINDOW_ALLOCATION = 5,
    };

    virtual ~ResourceUpdatingContainer() = default;
    ResourceUpdatingContainer(const ResourceUpdatingContainer&) = delete;
    ResourceUpdatingContainer& operator=(const ResourceUpdatingContainer&) = delete;

    virtual int64_t getStartTime() = 0;
    virtual int64_t getExpectedEndTime() = 0;
    // Over the holder's own spaces: from its first space (V0 for running
    // and starting steps, the allocation's space otherwise) to the last
    // space before its expected end.
    virtual void increaseVirtualResources();
    virtual void decreaseVirtualResources();
    // Over spaces from .. to.
    virtual void increaseVirtualResources(int from, int to);
    virtual void decreaseVirtualResources(int from, int to);
    virtual string name() = 0;
    virtual int type() = 0;
    // One debug line (D_SCHED).
    virtual void dprintfMe() = 0;

    // Each container's increase (take false) or decrease (take true) over
    // from .. to, in order; running steps that may join others' updates go
    // to the tracker together, which leaves the values as one by one.
    static void updateSeveral(const std::vector<ResourceUpdatingContainer*>& cs, int from, int to, bool take);
    // Each container's increase (take false) or decrease (take true) over
    // its own spaces, in order; a run of running steps with one range and
    // method that may join others' updates goes to the tracker together.
    static void updateEachOwn(const std::vector<ResourceUpdatingContainer*>& cs, bool take);

    // The last space before the time `end`: the space before the first
    // whose time is not earlier than `end`, 0 when that is V0, the last
    // space when every space lies before it.
    static int lastSpaceBefore(int64_t end);

    bool selected = true;

protected:
    ResourceUpdatingContainer() = default;
    // The first space of the holder's own range.
    virtual int ownFirstSpace() { return 0; }
    // The tracker's operation over the working range.
    virtual void update(bool take) = 0;

private:
    void ranged(int from, int to, bool take);
};

// Several containers acting as one (the running members of a coscheduled
// candidate), owned.
class ResourceUpdatingContainerList : public ResourceUpdatingContainer {
public:
    ResourceUpdatingContainerList(int64_t start = 0, int64_t end = 0) : start_(start), end_(end) {}
    ~ResourceUpdatingContainerList() override;

    void append(ResourceUpdatingContainer* c) { members_.push_back(c); }
    const std::vector<ResourceUpdatingContainer*>& members() const { return members_; }

    int64_t getStartTime() override { return start_; }
    int64_t getExpectedEndTime() override { return end_; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    void increaseVirtualResources(int from, int to) override;
    void decreaseVirtualResources(int from, int to) override;
    string name() override { return string("ResourceUpdatingContainerList"); }
    int type() override { return LIST; }
    void dprintfMe() override;

protected:
    void update(bool take) override { (void)take; }

private:
    std::vector<ResourceUpdatingContainer*> members_;
    int64_t start_;
    int64_t end_;
};

// A running step (one reference held).
class ResourceUpdatingCMStepContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingCMStepContainer(cmStep* s, int64_t end, int64_t start, int method);

    cmStep* step() const { return step_.get(); }
    int64_t getStartTime() override { return start_; }
    int64_t getExpectedEndTime() override { return end_; }
    string name() override { return step_->id(); }
    int type() override { return CMSTEP; }
    void dprintfMe() override;
    int method;
    // Whether the step's update may join others' (PreemptResourcesTracker::
    // updatesWithOthers), asked once while one entries cache of the thread
    // keeps the step.
    bool joinsOthers();

protected:
    void update(bool take) override;

private:
    Ref<cmStep> step_;
    uint64_t joins_cache_ = 0;  // the entries cache the answer was asked under
    bool joins_ = false;
    int64_t end_;
    int64_t start_;
};

// A starting step net of the victims it waits for (the container belongs
// to the start collection).
class ResourceUpdatingStartingCMStepContainer : public ResourceUpdatingContainer {
public:
    // The method is the starting-step container's own.
    ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* c, int64_t start, int64_t end);

    StartingCMStepContainer* starting() const { return starting_; }
    int64_t getStartTime() override { return start_; }
    int64_t getExpectedEndTime() override { return end_; }
    string name() override;
    int type() override { return STARTING_CMSTEP; }
    void dprintfMe() override;
    int method;
    // The step this thread already holds write-locked (the pass's step
    // while the planner recomputes top dogs); updates do not lock it again.
    static thread_local cmStep* held;

protected:
    void update(bool take) override;

private:
    StartingCMStepContainer* starting_;
    int64_t start_;
    int64_t end_;
};

// A top dog (belongs to the resource-allocation list).
class ResourceUpdatingTopDogContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingTopDogContainer(TopDog* td, int method);

    TopDog* topDog() const { return top_dog_; }
    int64_t getStartTime() override;
    int64_t getExpectedEndTime() override;
    // The step's expected end if it started at the top dog's start.
    int64_t getExpectedEndTime(cmStep* s);
    string name() override;
    int type() override { return TOP_DOG; }
    void dprintfMe() override;
    int method;

protected:
    int ownFirstSpace() override;
    void update(bool take) override;

private:
    TopDog* top_dog_;
};

// A reservation occurrence; the allocation is deleted with the container
// when the container owns it.
class ResourceUpdatingCMReservationContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingCMReservationContainer(ReservationAllocation* a, int64_t end, bool owns);
    ~ResourceUpdatingCMReservationContainer() override;

    ReservationAllocation* allocation() const { return allocation_; }
    int64_t getStartTime() override;
    int64_t getExpectedEndTime() override { return end_; }
    string name() override;
    int type() override { return CMRESERVATION; }
    void dprintfMe() override;

protected:
    int ownFirstSpace() override;
    void update(bool take) override;

private:
    ReservationAllocation* allocation_;
    int64_t end_;
    bool owns_;
};

// A data-staging schedule window (belongs to the resource-allocation list).
class ResourceUpdatingSchedWindowAllocationContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingSchedWindowAllocationContainer(SchedWindowAllocation* a, int64_t end, int method);

    SchedWindowAllocation* allocation() const { return allocation_; }
    // The window's start, or now when the allocation has no window.
    int64_t getStartTime() override;
    int64_t getExpectedEndTime() override { return end_; }
    string name() override;
    int type() override { return SCHED_WINDOW_ALLOCATION; }
    void dprintfMe() override;
    int method;

protected:
    int ownFirstSpace() override;
    void update(bool take) override;

private:
    SchedWindowAllocation* allocation_;
    int64_t end_;
};
