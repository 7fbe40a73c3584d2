// The candidates of one preemption planning run: the top dogs, starting
// steps and running steps that the step's class may preempt and that are
// in a state to be preempted (P_s), as containers of an availability
// space that releases them in place; the sorters' view of one candidate;
// and the start-deferral marks of the preempted steps.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/scheduler/ClusterAvailabilitySpace.h"

class cmStep;
class Hard;
class ResourceUpdatingContainer;

class ClusterAvailabilityPreemptSpace : public ClusterAvailabilitySpace {
public:
    ClusterAvailabilityPreemptSpace(cmStep* s, int index, Hard* scheduler);
    // Releases the best Accumulator and deletes every container of P_s.
    ~ClusterAvailabilityPreemptSpace() override;

    // Fills P_s in the order top dogs, starting steps, running steps. The
    // caller holds the step's promotable read lock and the collection's
    // lock, and holds them again on return.
    void retrieveResourceContainers() override;
    // The line of every candidate (D_SCHED), in P_s order.
    void printResourceContainers();
    // Counts the node selections it runs, and adds their time to
    // *selection_ms (when set) in milliseconds.
    int solutionExistsAtCurrentIndex() override;

    int selections = 0;
    double* selection_ms = nullptr;
};

// One candidate as the sorters see it.
class StepPosition {
public:
    enum Kind { NONE = 0, RUNNING = 1, STARTING = 2, TOP_DOG = 3 };

    StepPosition(ResourceUpdatingContainer* c, int position);

    ResourceUpdatingContainer* container;
    cmStep* step = nullptr;
    int32_t kind = NONE;
    int32_t position;
    bool taken = false;
    // The place of the step in the tie-break order, set by the heuristic
    // before its sorters sort (equal steps share one); -1 until then.
    int32_t tie = -1;
};

// The victim step of a candidate: the running step, the starting step, the
// top dog's step, a list's first member's step (null for others).
cmStep* candidate_step(ResourceUpdatingContainer* c);
// The steps of a candidate (every member of a list).
std::vector<cmStep*> candidate_steps(ResourceUpdatingContainer* c);

// Sets the start-deferral mark of every step of the preempted queues: a
// preempted step waits while a step queued behind it may preempt its class.
void initializeStepPreemptDependencies();
