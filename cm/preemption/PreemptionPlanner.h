// Preemption planning for a waiting step that does not fit now: gather the
// candidates its class may preempt, order them, find by binary search the
// shortest prefix whose release lets node selection place the step, spare
// every candidate of that prefix the step does not need after all (a
// counter test, not a node selection), and hand the step with its victims
// to the start collection.
#pragma once

#include <cstdint>

#include "cm/scheduler/PreemptionPlanning.h"

class PreemptionPlanner : public PreemptionPlanning {
public:
    bool schedule_step_using_preemption(Hard& scheduler, cmStep* s) override;

    // The last run's figures: its node selections (the full set, then the
    // probes), |P_s|, and the time of the whole run and of its
    // minimisation in milliseconds.
    int selections = 0;
    int candidates = 0;
    double run_ms = 0;
    double minimisation_ms = 0;
    // Every run's time so far by phase, in milliseconds: the candidates
    // gathered, the heuristic built, the whole set released and tested,
    // the sorts and the search down to the prefix; and the node selections
    // of the whole set and the search among them.
    struct Phases {
        double gathering = 0, heuristic = 0, whole_set = 0, sorts = 0, search = 0, selections = 0;
    } phases;
    // The seed of the candidates' merge; 0: the clock.
    uint32_t seed = 0;
};
