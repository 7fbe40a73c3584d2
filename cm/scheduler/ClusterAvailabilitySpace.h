// Cluster availability spaces: the holders of the cluster's resources, as
// resource-updating containers sorted by expected end time, with a current
// index that says how many of them are treated as ended. Moving the index
// asks whether a step could run once the first holders have ended; a
// binary search over positions, with node selection as the test, finds the
// earliest. The daemon's one virtual-space kind (ClusterAvailabilityVSpace)
// holds every holder and moves one virtual space through time; the
// preemption space releases running steps in place.
#pragma once

#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/ResourceUpdatingContainer.h"

class cmStep;
class ClusterAvailabilitySpace;
class Hard;
class PlannedReservation;
class ReservationAllocation;
class SchedWindowAllocation;
class StartingCMStepContainer;
class TopDog;

// A position in a space. Dereferencing moves the space's current index to
// the position and answers whether a solution exists there (0 or 1), so a
// lower-bound search for 1 finds the first position with a solution.
class ClusterAvailabilitySpaceIter {
public:
    typedef std::random_access_iterator_tag iterator_category;
    typedef int value_type;
    typedef int difference_type;
    typedef const int* pointer;
    typedef int reference;

    ClusterAvailabilitySpaceIter() = default;
    ClusterAvailabilitySpaceIter(int i, ClusterAvailabilitySpace* s) : index(i), space(s) {}

    int operator*() const;
    ClusterAvailabilitySpaceIter& operator++() {
        ++index;
        return *this;
    }
    ClusterAvailabilitySpaceIter operator++(int) {
        ClusterAvailabilitySpaceIter t = *this;
        ++index;
        return t;
    }
    ClusterAvailabilitySpaceIter& operator--() {
        --index;
        return *this;
    }
    ClusterAvailabilitySpaceIter& operator+=(int n) {
        index += n;
        return *this;
    }
    ClusterAvailabilitySpaceIter& operator-=(int n) {
        index -= n;
        return *this;
    }
    friend ClusterAvailabilitySpaceIter operator+(ClusterAvailabilitySpaceIter a, int n) { return a += n; }
    friend int operator-(const ClusterAvailabilitySpaceIter& a, const ClusterAvailabilitySpaceIter& b) {
        return a.index - b.index;
    }
    friend bool operator==(const ClusterAvailabilitySpaceIter& a, const ClusterAvailabilitySpaceIter& b) {
        return a.index == b.index;
    }
    friend bool operator<(const ClusterAvailabilitySpaceIter& a, const ClusterAvailabilitySpaceIter& b) {
        return a.index < b.index;
    }

    int index = -1;
    ClusterAvailabilitySpace* space = nullptr;
};

class ClusterAvailabilitySpace {
public:
    static constexpr int NO_BEST = 100000000;

    explicit ClusterAvailabilitySpace(Hard* scheduler);
    // Releases the best Accumulator and deletes every container.
    virtual ~ClusterAvailabilitySpace();
    ClusterAvailabilitySpace(const ClusterAvailabilitySpace&) = delete;
    ClusterAvailabilitySpace& operator=(const ClusterAvailabilitySpace&) = delete;

    // Gathers the containers, then current index -1.
    virtual void initialize();
    // Releases in place: moving forward gives the resources of every
    // container after the current index up to the new one back over its
    // own range, moving back takes them again.
    virtual void setCurrentIndex(ClusterAvailabilitySpaceIter p);
    virtual void setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter p) { current_index = p.index; }
    virtual void setStep(cmStep* s) { step_ = s; }
    virtual cmStep* getStep() { return step_; }
    virtual void reset() { setCurrentIndex(ClusterAvailabilitySpaceIter(-1, this)); }
    virtual void resetSchedulingState();
    virtual int solutionExistsAtCurrentIndex();
    virtual void retrieveResourceContainers() = 0;
    virtual void freeAllocatedData();
    virtual void addResourceContainer(ResourceUpdatingContainer* c) { (void)c; }

    // The first position at or after `from` whose container's end plus the
    // duration is later than the limit; the end position when none.
    ClusterAvailabilitySpaceIter nextInterference(ClusterAvailabilitySpaceIter from, int64_t duration, int64_t limit);
    ClusterAvailabilitySpaceIter begin() { return ClusterAvailabilitySpaceIter(0, this); }
    ClusterAvailabilitySpaceIter end() { return ClusterAvailabilitySpaceIter(count, this); }

    ResourceUpdatingContainer* container(int i) const {
        return (i >= 0 && i < (int)containers.size()) ? containers[(size_t)i] : nullptr;
    }

    // Ascending by expected end time (equal ends in no defined order); owned.
    std::vector<ResourceUpdatingContainer*> containers;
    int empty = 1;
    int current_index = -1;
    int last_tried_index = -1;
    int best_index = NO_BEST;
    int64_t best_start_time = 0;
    Ref<Accumulator> best_accumulator;
    Hard* scheduler;
    int count = 0;

protected:
    void delete_containers();

    cmStep* step_ = nullptr;
    // A search may ask again where nothing moved since a probe failed
    // (positions of equal end times stand for one state): the failure is
    // answered again without the step's selection. Only for a space whose
    // state follows from its position and its working space's time.
    bool repeats_failures_ = false;
    struct Probe {
        bool failed = false;
        const cmStep* step = nullptr;
        int index = 0, space = 0, last = 0;
        int64_t time = 0;
        uint64_t layout = 0, starters = 0, held = 0;
        bool operator==(const Probe& o) const {
            return step == o.step && index == o.index && space == o.space && last == o.last && time == o.time &&
                   layout == o.layout && starters == o.starters && held == o.held;
        }
    };
    Probe failed_probe_;
    Probe probe_now() const;
};

class ClusterAvailabilityVSpace : public ClusterAvailabilitySpace {
public:
    explicit ClusterAvailabilityVSpace(Hard* scheduler) : ClusterAvailabilitySpace(scheduler) {
        repeats_failures_ = true;
    }
    ~ClusterAvailabilityVSpace() override;

    // Moves the working virtual space (time -1: the expected end of the
    // container at the position, V0's time at position -1).
    void setCurrentIndex(ClusterAvailabilitySpaceIter p) override { setCurrentIndex(p, -1); }
    void retrieveResourceContainers() override;
    // Empties the future-start list only.
    void freeAllocatedData() override { future_starts.clear(); }
    void addResourceContainer(ResourceUpdatingContainer* c) override;

    virtual void setCurrentIndex(ClusterAvailabilitySpaceIter p, int64_t t);
    // 1 removed, 0 for an index out of range.
    virtual int removeResourceContainer(int i);
    virtual int findStartingCMStepContainer(cmStep* s);
    virtual int findCMStepContainer(cmStep* s);
    virtual int findCMReservationContainer(ReservationAllocation* a);
    virtual int findTopDogContainer(TopDog* td);
    virtual int findCMReservationContainer(PlannedReservation* r);
    virtual int findSchedWindowAllocationContainer(SchedWindowAllocation* a);
    // The last container (in end order) whose end is not later than t;
    // index -1 when none, and no space.
    virtual ClusterAvailabilitySpaceIter computeIndexAtTime(int64_t t);
    void printResourceContainers();

    // While one lives, moves of the working space are not given up for a
    // fast-path interrupt (a virtual space that is moved must arrive).
    class Uninterrupted {
    public:
        explicit Uninterrupted(ClusterAvailabilityVSpace& s) : s_(s), was_(s.uninterruptible_) {
            s.uninterruptible_ = true;
        }
        ~Uninterrupted() { s_.uninterruptible_ = was_; }
        Uninterrupted(const Uninterrupted&) = delete;
        Uninterrupted& operator=(const Uninterrupted&) = delete;

    private:
        ClusterAvailabilityVSpace& s_;
        bool was_;
    };

    // Containers that start after V0's time (not owned).
    std::vector<ResourceUpdatingContainer*> future_starts;
    int total_running_steps = 0;
    int total_unique_end_times = 0;

private:
    // The last container with the same end as container i (i itself when
    // none; -1 stays -1).
    int widen(int i);
    // The neighbour of space k (moved to N) whose counters are nearer to
    // N's than its own old ones (`own` holders away), or -1.
    int nearest_source(int k, int64_t N, int own);
    // Space k at N takes the counters of space j, and the holders between
    // the two times are applied to it.
    void derive_from(int k, int j, int64_t N);
    void forget_future(ResourceUpdatingContainer* c);
    // The schedule-window containers held, by allocation: how many, and
    // which when there is exactly one (null: look it up).
    struct WindowContainers {
        ResourceUpdatingContainer* only = nullptr;
        int count = 0;
    };
    std::unordered_map<const SchedWindowAllocation*, WindowContainers> window_containers_;
    void note_added(ResourceUpdatingContainer* c);
    void note_removed(ResourceUpdatingContainer* c);
    // The position of container c, found by its end first.
    int position_of(ResourceUpdatingContainer* c);

    bool uninterruptible_ = false;
};
