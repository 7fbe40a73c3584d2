// The central manager's entries of the request table: number, name, whether
// the handler gives the control lock up, and who may send the request.
#pragma once

#include "zvapi/net/TransAction.h"

class CommandTable;

// Who may send a request. Daemon requests come from the daemons' user (or
// root) on a configured machine of the role.
enum class RequestPeer {
    Schedd,  // a schedd: a machine whose schedd runs there
    Startd,  // a startd: a machine whose startd runs there
    Daemon,  // another daemon of the cluster (master, central manager)
    User,    // a user or administrator command
};

struct RequestEntry {
    int number;
    const char* name;
    const char* handler;  // the handler's class
    bool lock_free;       // the handler gives the control lock up
    RequestPeer peer;
    int subsystem;        // the subsystem the handler belongs to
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
    int set_thread_control() override;
};

// Fills every entry with the driver of UnbuiltRequest; the subsystems put
// their handler classes in with register_request (CommandDriver.h).
void fill_request_table(CommandTable* t);
