// The window hand-over of a start that preempted (or cancelled) steps,
// recorded on the switch adapters' window tables; fills the preemption
// folder's window-records slot.
#pragma once

#include <vector>

#include "cm/preemption/JobStartPreemptCollection.h"

class WindowHandOver : public PreemptionWindowRecords {
public:
    // A fresh (Idle) start; `waiting`: it waits in the collection.
    void recordPreemptionWindowInfo(cmStep* s, const std::vector<cmStep*>& cancelled, bool waiting) override;
    // A resuming (Preempted) start.
    void recordPreemptedResumeByPreemption(cmStep* s, const std::vector<cmStep*>& cancelled, bool waiting) override;
};
