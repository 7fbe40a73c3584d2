// What the daemon core asks of the data-staging scheduling (owner: the
// scheduler, which holds the schedule windows and the staging
// dependencies): whether a step being queued waits for staging, and the
// windows at reconfiguration. Unfilled: no step waits and there is no
// window.
#pragma once

class cmStep;

class StagingService {
public:
    static constexpr const char* service_name = "Data-staging queueing";
    static constexpr const char* owner_name = "scheduler";
    virtual ~StagingService() = default;

    // 0: the step waits for staging (put into its not-queued queues);
    // 1: queue it normally. The caller holds "Update Queues".
    virtual int evaluateDstgDependency(cmStep* s) {
        (void)s;
        return 1;
    }
    virtual int countOfSchedWindows() { return 0; }
    // Releases every window; the windows left (0).
    virtual int removeAllSchedWindows() { return 0; }
};
