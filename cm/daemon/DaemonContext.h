// What the subsystems above the daemon core and their request handlers
// reach of the daemon. Each subsystem's install is given the daemon's
// context (cm/programs), and the driver hands it to every handler through
// the daemon's row of its request (RequestEntry::context); a schedd's
// report's state change finds it on its update (StatusUpdate::context).
#pragma once

#include <functional>
#include <vector>

class cm;
class cmStep;
class CommandTable;
class JobIntake;
class RejectQueue;
class RequestBinder;
class ServiceRegistry;
class StepQueues;
class StepStarter;
class Machine;
class TransActionCounter;
class StepScans;
struct StatusUpdate;

class DaemonContext {
public:
    explicit DaemonContext(cm& c) : core_(c) {}
    // The subsystems that kept the context forget it (at_end).
    ~DaemonContext();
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

    // The start of a step the pass chose, and the load raise of its
    // machines after it.
    StepStarter& starter();
    void adjust_loadavg(cmStep* s);
    // The request counter of a peer machine (null: of the peers without one).
    TransActionCounter& peer_counter(Machine* m);

    // The daemon object, for what its parts do not cover yet (new jobs, the
    // planner).
    cm& core() { return core_; }

    // Runs f when the context ends with its daemon: a subsystem that keeps
    // the context beyond its install forgets it there.
    void at_end(std::function<void()> f) { at_end_.push_back(std::move(f)); }

private:
    cm& core_;
    std::vector<std::function<void()>> at_end_;
};

class InboundTransAction;
// The context of the daemon that runs handler t: its row's; null for a
// handler built without the daemon's rows.
DaemonContext* daemon_context(const InboundTransAction& t);
