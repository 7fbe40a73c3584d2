// The central manager's request table: one row per request number, read by
// the request driver (CommandDriver.h), which checks the sender's role,
// takes the locks the row declares, sets the current transaction, counts
// and runs the handler bound at the row.
#pragma once

#include "cm/daemon/AllCommands.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/TransAction.h"

#include <vector>

// Who may send a request. Daemon requests come from the daemons' user (or
// root) on a configured machine of the role.
enum class RequestPeer {
    Schedd,  // a schedd: a machine whose schedd runs there
    Startd,  // a startd: a machine whose startd runs there
    RegionManager,  // the region manager: a machine that runs it (or its alternate)
    Daemon,  // another daemon of the cluster (master, central manager)
    User,    // a user or administrator command
};

class DaemonContext;

// The locks a request runs under, declared with its row and taken by the
// driver in rank order: the control lock for the whole request (a user
// request's base gives it up before it answers), then "serverpath" for
// write and "Update Queues" around a user request's serve.
enum RequestLock : unsigned {
    LOCKS_NONE = 0,
    LOCK_CONTROL = 1u << 0,        // the process-wide control lock
    LOCK_SERVERPATH = 1u << 1,     // "serverpath", for write
    LOCK_UPDATE_QUEUES = 1u << 2,  // "Update Queues"
};
// The locks a handler's base takes around its stream-free work (the
// driver refuses to bind a handler without one to a row declaring them).
constexpr unsigned SERVE_LOCKS = LOCK_SERVERPATH | LOCK_UPDATE_QUEUES;

struct RequestEntry {
    int number = 0;
    const char* name = nullptr;
    const char* handler = nullptr;  // the handler's class
    unsigned locks = LOCK_CONTROL;  // RequestLock bits
    RequestPeer peer = RequestPeer::User;
    // The pending status update a schedd's job-state report queues (a
    // relayed report queues its plain form's number); none for the others.
    AllCommands update = CMD_NONE;
    // The daemon's context, on the daemon's own rows (RequestRows); null on
    // the table's.
    DaemonContext* context = nullptr;

    // Runs without the process-wide control lock.
    bool lock_free() const { return (locks & LOCK_CONTROL) == 0; }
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

// Fills every entry of `t` with the driver of UnbuiltRequest, the table's
// own rows as their arguments.
void fill_request_table(CommandTable* t);

// The daemon's rows: a copy of every entry that carries the daemon's
// context, and the handler class bound at each. Binding is checked: a class
// bound at a number whose row names another class, and a row naming a class
// that is bound at another row but not at it, are faults, and the daemon
// does not start with a fault.
class RequestRows {
public:
    explicit RequestRows(DaemonContext* context = nullptr);
    RequestRows(const RequestRows&) = delete;
    RequestRows& operator=(const RequestRows&) = delete;

    // The daemon's row of a number, or null.
    const RequestEntry* row(int number) const;
    int count() const { return static_cast<int>(rows_.size()); }
    const RequestEntry& at(int i) const { return rows_[i]; }
    // Puts UnbuiltRequest at every row of `t`, the daemon's rows as the
    // arguments.
    void fill(CommandTable* t);
    // Binds handler class `cls` (its driver `run`) at `number`; `serves`
    // says whether the class's base takes the row's SERVE_LOCKS. Notes a
    // fault and binds nothing when the number has no row, its row names
    // another class, or it declares locks the class cannot take.
    bool bind(CommandTable* t, int number, const string& cls, TransActionRun run, bool serves);
    // The class bound at a number ("" when none).
    const string& bound(int number) const;
    // The numbers bound, in number order.
    std::vector<int> bound_numbers() const;
    // Notes a fault found by whoever binds.
    void fault(const string& why) { faults_.push_back(why); }
    // Every fault of the binding; empty when it is sound.
    std::vector<string> faults() const;

private:
    int index(int number) const;

    std::vector<RequestEntry> rows_;
    std::vector<string> bound_;
    std::vector<string> faults_;
};
