#include "cm/daemon/DaemonContext.h"

#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/cm.h"

StepQueues& DaemonContext::queues() { return core_.queues; }
RejectQueue& DaemonContext::reject_queue() { return core_.rejectqueue; }
JobIntake& DaemonContext::intake() { return core_.intake; }
ServiceRegistry& DaemonContext::services() { return core_.services; }
RequestBinder DaemonContext::request_binder() { return core_.request_binder(); }
CommandTable* DaemonContext::command_table() { return core_.commandTable(); }
void DaemonContext::tap_dispatch() { core_.tapNegotiatorThread(); }
StepScans& DaemonContext::scans() { return core_.scans; }
int DaemonContext::post_dispatch_if_clear() { return core_.dispatch_event.post_if_clear(1); }
int DaemonContext::negotiator_interval() { return cm::live_negotiator_interval(); }
void DaemonContext::pending_status_update(cmStep* s, const StatusUpdate& u) { core_.pendingStatusUpdate(s, u); }

DaemonContext* daemon_context(const InboundTransAction& t) {
    const RequestEntry* e = request_row(t);
    if (e && e->context) return e->context;
    cm* c = cm::thecm;
    return c ? &c->context() : nullptr;
}
