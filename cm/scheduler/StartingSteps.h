// A step that is to start once the steps it preempts have given way, as the
// planner reads it: the starting step (one reference), its planning method
// and the victims it waits for. The start-and-preempt collection (the
// preemption subsystem) builds and holds these.
#pragma once

#include <vector>

#include "cm/records/cmStep.h"
#include "zvapi/core/RefCounted.h"

// One victim a starting step waits for: the step (one reference) and the
// preempt method it is preempted by (PREEMPT_SUSPEND ... PREEMPT_USER_HOLD).
class PreemptPendingCMStepContainer {
public:
    PreemptPendingCMStepContainer(cmStep* victim, int preempt_method);
    cmStep* step() const { return step_.get(); }
    int preempt_method() const { return preempt_method_; }
    // The tracker's planning method of the victim: SUSPEND when it is
    // suspended, TERMINATE for any other method.
    int getPreemptMethod() const;

private:
    Ref<cmStep> step_;
    int preempt_method_;
};

class StartingCMStepContainer {
public:
    // The planning method: SUSPEND when the start resumes a preempted step,
    // else TERMINATE.
    StartingCMStepContainer(cmStep* starting, int method);
    ~StartingCMStepContainer();
    StartingCMStepContainer(const StartingCMStepContainer&) = delete;
    StartingCMStepContainer& operator=(const StartingCMStepContainer&) = delete;

    cmStep* step() const { return step_.get(); }
    int planningMethod() const { return method_; }
    // Appends a victim (owned by the container).
    void add_victim(cmStep* victim, int preempt_method);
    const std::vector<PreemptPendingCMStepContainer*>& victims() const { return victims_; }

    // The write locks of the victims' steps, in the victims' order, leaving
    // out `skip` (a step the caller holds already); and their release.
    void lock_p_steps(cmStep* skip);
    void unlock_p_steps(cmStep* skip);

private:
    Ref<cmStep> step_;
    int method_;
    std::vector<PreemptPendingCMStepContainer*> victims_;
};
