// Preemption planning for a waiting step that does not fit now: gather the
// candidates its class may preempt, order them, find by binary search the
// shortest prefix whose release lets node selection place the step, spare
// every candidate of that prefix the step does not need after all (a
// counter test, not a node selection), and hand the step with its victims
// to the start collection.
#pragma once

#include <cstdint>
#include <memory>

#include "cm/scheduler/PreemptionPlanning.h"

namespace tracker {
class KeptEntries;
}

class PreemptionPlanner : public PreemptionPlanning {
public:
    PreemptionPlanner();
    ~PreemptionPlanner() override;
    bool schedule_step_using_preemption(Hard& scheduler, cmStep* s) override;
    // Drops the candidates' machine entries kept over the pass.
    void passEnded() override;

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

private:
    // The running candidates' entries, kept over the runs of one pass.
    std::unique_ptr<tracker::KeptEntries> kept_;
    int kept_cycle_ = -1;
};
