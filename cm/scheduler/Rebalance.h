// Priority rebalancing: the action of the daemon's Rebalance timer. It
// recomputes the SYSPRIO of every waiting step filed in its class queues
// and files again, in its queues' order, each step whose value changed.
// "Update Queues" is held in short slices, never for the whole pass.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cm/daemon/StepQueues.h"
#include "cm/daemon/StepScans.h"
#include "zvapi/core/RefCounted.h"

class HookedIntervalTimer;
class cmStep;

class RebalanceScan : public ScanSteps {
public:
    explicit RebalanceScan(StepQueues& q) : q_(q), near_(std::make_unique<StepQueues::RefileNear>()) {}

    // 1 for a waiting step whose SYSPRIO changed (state test under the
    // step's read lock); the caller holds "Update Queues".
    int check_step(cmStep* s) override;
    // Files the step again under its new SYSPRIO; the caller holds
    // "Update Queues" and the step's write lock. False (nothing changed)
    // when the step is missing from an index its queued mark files it in.
    bool process_step(cmStep* s);

    // One rebalancing: the steps of the class queues, then slices of at
    // most `slice_us` microseconds under "Update Queues".
    struct Figures {
        int collected = 0;
        int refiled = 0;
        int skipped = 0;
        int slices = 0;
        int64_t longest_hold_us = 0;
    };
    Figures run(int interval_seconds, int64_t slice_us = 5000);

    // Whether the step's state is one rebalancing leaves alone.
    static bool excluded_state(int state);

    // Installs the action on the daemon's timer (null queues: removes it).
    static void install(HookedIntervalTimer& timer, StepQueues* q);

private:
    // Whether the step has the records and state that its re-filing needs.
    bool membership_confirmed(cmStep* s);

    StepQueues& q_;
    // Fingers of the in-place filing, kept from step to step.
    std::unique_ptr<StepQueues::RefileNear> near_;
    int scanning_ = 0;
    int new_value_ = 0;
};
