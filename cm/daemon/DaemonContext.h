// What the subsystems above the daemon core and their request handlers
// reach of the daemon. Each subsystem's install is given the daemon's
// context (cm/programs), and the driver hands it to every handler through
// the daemon's row of its request (RequestEntry::context); a schedd's
// report's state change finds it on its update (StatusUpdate::context).
#pragma once

class cm;
class cmStep;
class CommandTable;
class JobIntake;
class RejectQueue;
class RequestBinder;
class ServiceRegistry;
class StepQueues;
class StepScans;
struct StatusUpdate;

class DaemonContext {
public:
    explicit DaemonContext(cm& c) : core_(c) {}
    DaemonContext(const DaemonContext&) = delete;
    DaemonContext& operator=(const DaemonContext&) = delete;

    // The step queues by state, and the filing and admission of steps.
    StepQueues& queues();
    // The machines that rejected a step, for a while.
    RejectQueue& reject_queue();
    // Filing of received jobs.
    JobIntake& intake();
    // The service slots of the subsystems.
    ServiceRegistry& services();
    // Binds handler classes at the daemon's request rows.
    RequestBinder request_binder();
    CommandTable* command_table();

    // Wakes the dispatch thread; with a negotiator interval of 0 applies the
    // queued work on the calling thread, so the caller holds neither
    // "Update Queues" nor "serverpath".
    void tap_dispatch();
    // The step scans of the requests (by user record, schedd, job).
    StepScans& scans();
    // Posts the dispatch event unless it is posted already; 1 when it
    // posted.
    int post_dispatch_if_clear();
    // The negotiator interval of the configuration in force.
    int negotiator_interval();
    // Hands a step's report to the pending status update; takes over the
    // caller's reference on the step.
    void pending_status_update(cmStep* s, const StatusUpdate& u);

    // The daemon object, for what its parts do not cover yet (new jobs, the
    // planner).
    cm& core() { return core_; }

private:
    cm& core_;
};

class InboundTransAction;
// The context of the daemon that runs handler t: its row's; for a handler
// built without the daemon's rows (a test's, a benchmark's), the process's
// daemon's; null without a daemon.
DaemonContext* daemon_context(const InboundTransAction& t);
