// The scheduler kinds besides the backfill scheduler, and the maker the
// daemon builds its one scheduler with: SCHEDULER_TYPE 1 the backfill
// scheduler (Hard), 2 the external scheduler (API_scheduler: placement is
// left to the start requests), any other code the hold-and-defer kind.
#pragma once

#include "cm/daemon/Scheduler.h"
#include "cm/scheduler/SchedulerChecks.h"

#include <vector>

class Machine_Allocation;
class RunClassRec;
class StepIndex;

// The machine-driven negotiation: each machine of the server path, in its
// order, takes the best step of its classes that fits it now; a step
// collects one machine a negotiation until it starts.
class HoldandDefer : public SchedulerChecks {
public:
    HoldandDefer() : SchedulerChecks(HOLD_AND_DEFER) {}
    void scheduler_init() override {}
    // One negotiation (do_negotiations).
    int do_dispatching() override;
    void inform_changes(cmMachine* m) override { (void)m; }

    // Pass 1 (steps whose preferences hold too), then pass 0, then the
    // steps of the minimum path when neither chose a step. Takes
    // "serverpath" and "Update Queues".
    void do_negotiations();
    // 1 when some machine chose a step; `machines` collects the machines
    // whose load average is to be raised.
    int negotiate_machs(std::vector<cmMachine*>& machines, int pass);
    // 1 a step was chosen (`chosen`), -1 some step could not be decided
    // now, 0 nothing fits. The caller holds the machine's lock.
    int negotiate_steps(Machine_Allocation* a, RunClassRec* rc, StepIndex& path, cmStep*& chosen, int pass);
    // 1 the step holds all it needs and starts now, 0 it collects more
    // machines. The caller holds the machine's and the step's locks.
    int assign_step(Machine_Allocation* a, cmStep* s, std::vector<cmMachine*>& machines);

    // Total seconds of all negotiations.
    double dispatch_time_total = 0;
    // Steps started by the last negotiation, and how many skipped because
    // their schedd was not available (for the log and the tests).
    int steps_started = 0;
    int schedd_unavailable_skips = 0;
};

class API_scheduler : public SchedulerChecks {
public:
    API_scheduler() : SchedulerChecks(API) {}
    void scheduler_init() override {}
    int do_dispatching() override { return 0; }
    void inform_changes(cmMachine* m) override { (void)m; }
};

class SchedulerKindMaker : public SchedulerMaker {
public:
    Scheduler* make(int kind) override;
};
