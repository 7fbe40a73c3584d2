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
void DaemonContext::pending_status_update(cmStep* s, const StatusUpdate& u) { core_.pendingStatusUpdate(s, u); }

DaemonContext* daemon_context(const InboundTransAction& t) {
    const RequestEntry* e = request_row(t);
    if (e && e->context) return e->context;
    cm* c = cm::thecm;
    return c ? &c->context() : nullptr;
}
