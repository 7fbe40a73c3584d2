/*
 * Forwards each call to the daemon object the context was built on, or to one of its parts, so
 * subsystems and handlers reach the daemon without holding state of their own. A handler gets its
 * context from its request's row through daemon_context.
 */
#include "cm/daemon/DaemonContext.h"

#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/cm.h"

StepQueues& DaemonContext::queues() { return core_.queues; }
RejectQueue& DaemonContext::reject_queue() { return core_.timed.rejectqueue; }
JobIntake& DaemonContext::intake() { return core_.intake; }
ServiceRegistry& DaemonContext::services() { return core_.services; }
RequestBinder DaemonContext::request_binder() { return core_.request_binder(); }
CommandTable* DaemonContext::command_table() { return core_.commandTable(); }
void DaemonContext::tap_dispatch() { core_.tapNegotiatorThread(); }
StepStarter& DaemonContext::starter() { return core_.starter; }
void DaemonContext::adjust_loadavg(cmStep* s) { core_.adjust_loadavg(s); }
TransActionCounter& DaemonContext::peer_counter(Machine* m) { return core_.peer_counter(m); }

DaemonContext::~DaemonContext() {
    // The callbacks run in stored order, while the context's own members still exist.
    for (auto& f : at_end_) f();
}

StepScans& DaemonContext::scans() { return core_.scans; }
// The value 1 is what DispatchCycle::timed_wait takes for an interruption, so this post leads to
// the gap and not straight to a pass.
int DaemonContext::post_dispatch_if_clear() { return core_.dispatch.dispatch_event.post_if_clear(1); }
int DaemonContext::negotiator_interval() { return cm::live_negotiator_interval(); }
void DaemonContext::pending_status_update(cmStep* s, const StatusUpdate& u) { core_.pendingStatusUpdate(s, u); }

DaemonContext* daemon_context(const InboundTransAction& t) {
    const RequestEntry* e = request_row(t);
    return e ? e->context : nullptr;
}
