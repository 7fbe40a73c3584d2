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
    // The time of the runs' phases since the planner was made, in
    // milliseconds: gathering P_s, building the heuristic, the test of the
    // whole set, the sort, and the search.
    struct Phases {
        double gather = 0, heuristic = 0, whole_set = 0, sort = 0, search = 0;
    } phases;
    // The seed of the candidates' merge; 0: the clock.
    uint32_t seed = 0;
};
