// The state changes that the schedds' job reports hand to the pending
// status updates, as rows: one per number that a report queues (the
// request table's `update`). The handlers install each row's change; an
// update whose row has none yet is logged and dropped (the step is still
// released).
#pragma once

class DaemonContext;

#include "cm/daemon/AllCommands.h"
#include "zvapi/core/String.h"

class cmStep;

// One queued update: the number of the report and the values it carries to
// the state change (they never wait in the step itself).
struct StatusUpdate {
    StatusUpdate() = default;
    StatusUpdate(AllCommands n, int v = 0, const string& m = string()) : number(n), value(v), machine(m) {}
    AllCommands number = CMD_NONE;
    int value = 0;   // the completion code (10), the hold-and-vacate flag (12)
    string machine;  // the rejecting machine (11)
    // The daemon that applies the update (set when it is applied).
    DaemonContext* context = nullptr;
};

// Applies a report to its step; the caller holds "serverpath" and "Update
// Queues" for write and a reference on the step.
using StatusChange = void (*)(cmStep* s, const StatusUpdate& u);

struct StatusChangeRow {
    AllCommands number = CMD_NONE;
    StatusChange change = nullptr;
};

// The rows, in number order.
StatusChangeRow* status_change_rows(int& count);
// The row of a number, or null when no report queues it.
StatusChangeRow* status_change_row(int number);
