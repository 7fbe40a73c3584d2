// The central manager's request table: one row per request number, read by
// the request driver (CommandDriver.h), which checks the sender's role,
// takes or leaves the control lock as the row says, sets the current
// transaction, counts and runs the handler.
#pragma once

#include "cm/daemon/AllCommands.h"
#include "zvapi/net/TransAction.h"

class CommandTable;

// Who may send a request. Daemon requests come from the daemons' user (or
// root) on a configured machine of the role.
enum class RequestPeer {
    Schedd,  // a schedd: a machine whose schedd runs there
    Startd,  // a startd: a machine whose startd runs there
    RegionManager,  // the region manager: a machine that runs it (or its alternate)
    Daemon,  // another daemon of the cluster (master, central manager)
    User,    // a user or administrator command
};

struct RequestEntry {
    int number = 0;
    const char* name = nullptr;
    const char* handler = nullptr;  // the handler's class
    bool lock_free = false;         // runs without the process-wide control lock
    RequestPeer peer = RequestPeer::User;
    // The pending status update a schedd's job-state report queues (a
    // relayed report queues its plain form's number); none for the others.
    AllCommands update = CMD_NONE;
};

// The 66 entries, in number order.
const RequestEntry* request_entries(int& count);
// The entry of a number, or null.
const RequestEntry* request_entry(int number);

// Handler of a request whose subsystem is not built yet: its filter refuses
// it with a log line and skips the request's record, so the connection goes
// on with the next request.
class UnbuiltRequest : public InboundTransAction {
public:
    UnbuiltRequest(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override;
    void do_command() override {}
};

// Fills every entry with the driver of UnbuiltRequest; the subsystems put
// their handler classes in with register_request (CommandDriver.h).
void fill_request_table(CommandTable* t);
