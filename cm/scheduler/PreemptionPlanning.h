// What the backfill pass asks of preemption planning (owner: preemption):
// whether preempting running, starting or top-dog work lets a waiting step
// start now. Until preemption fills the slot, preemption never helps.
#pragma once

#include "cm/records/ServiceSlot.h"

class Hard;
class cmStep;

class PreemptionPlanning {
public:
    static constexpr const char* service_name = "Preemption planning";
    static constexpr const char* owner_name = "preemption";
    virtual ~PreemptionPlanning() = default;

    // True when victims were chosen and the step handed to the start
    // collection; the caller holds the step's promotable read lock and the
    // collection's lock.
    virtual bool schedule_step_using_preemption(Hard& scheduler, cmStep* s) {
        (void)scheduler;
        (void)s;
        return false;
    }
    // The backfill pass has ended: nothing it read is kept for the next.
    virtual void passEnded() {}
};
