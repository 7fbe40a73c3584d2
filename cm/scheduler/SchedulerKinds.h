// The scheduler kinds besides the backfill scheduler, and the maker the
// daemon builds its one scheduler with: SCHEDULER_TYPE 1 the backfill
// scheduler (Hard), 2 the external scheduler (API_scheduler: placement is
// left to the start requests), any other code the hold-and-defer kind.
#pragma once

#include "cm/daemon/Scheduler.h"
#include "cm/scheduler/SchedulerChecks.h"

class HoldandDefer : public SchedulerChecks {
public:
    HoldandDefer() : SchedulerChecks(HOLD_AND_DEFER) {}
    void scheduler_init() override {}
    // The machine-driven negotiation of the daemon.
    int do_dispatching() override;
    void inform_changes(cmMachine* m) override { (void)m; }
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
