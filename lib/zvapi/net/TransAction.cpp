/*
 * Runs a request to its end on the calling thread. drive_execute, which owns a request started as
 * a thread, and executeCommand, which first writes the header on an open stream, both name the
 * request as the thread's current one and then call reExecute until it answers nonzero. Each pass
 * settles the control lock before do_command, which can ask for a further pass through again().
 */
#include "zvapi/net/TransAction.h"

#include <cstdio>

#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/NetCommon.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/Protocol.h"

const char* TransActionCounter::kindName(int kind) {
    // Indexed by Kind, so the order must follow the enum: kind 3 gives "Failed In Transactions".
    static const char* names[] = {"Total Connections",      "Failed Connections",     "Total In Transactions",
                                  "Failed In Transactions", "Total Out Transactions", "Failed Out Transactions"};
    return (kind >= 0 && kind < KIND_COUNT) ? names[kind] : "";
}

TransAction::TransAction(int command) : command_(command) {}

TransAction::~TransAction() = default;

string TransAction::ref_id() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%p]", static_cast<const void*>(this));
    return transaction_name(command_) + buf;
}

// Keeps the thread's previous request, so an order executed inside another request hands that one
// back when the scope ends.
TransAction::Running::Running(TransAction* t) : self_(Thread::current()), saved_(self_->transaction()) {
    self_->set_transaction(t);
}

TransAction::Running::~Running() { self_->set_transaction(saved_); }

TransAction* TransAction::current() { return Thread::current()->transaction(); }

int TransAction::set_thread_control() { return Thread::gainControl(); }

int TransAction::reExecute() {
    if (!started_) {
        started_ = true;
        log_trans_start();
    }
    // Cleared before do_command; a flag left from the last pass would repeat the request for ever.
    again_ = false;
    set_thread_control();
    do_command();
    if (again_) return 0;
    log_trans_end();
    return 1;
}

// Command 5 with codes 1 and 2 gives 0x12000005.
unsigned TransAction::routeFlag() { return ZvStream::makeRouteFlag(command_, route_code_hi, route_code_lo); }

void TransAction::log_trans_start() {
    dprintfx(0x20000000000ULL, "%s: %s (%d) started.\n", "TransAction", transaction_name(command_).c_str(), command_);
}

void TransAction::log_trans_end() {
    dprintfx(0x20000000000ULL, "%s: %s (%d) ended, status %d.\n", "TransAction", transaction_name(command_).c_str(),
             command_, status);
}

int TransAction::remoteVersion() { return stream ? stream->peerVersion() : 0; }

string TransAction::transaction_name(int number) { return CommandTable::name_of(number); }

void TransAction::drive_execute(void* p) {
    if (!p) return;
    Ref<TransAction> t(static_cast<TransAction*>(p), "static void TransAction::drive_execute(void*)");
    {
        // The inner scope ends before the reference does, so the thread stops naming the request
        // before it can be deleted.
        Running running(t.get());
        while (!t->reExecute()) {
        }
    }
    // A request that ran free has already given the lock up, hence the test.
    if (Thread::holdsControl()) Thread::loseControl();
}

InboundTransAction::InboundTransAction(ZvStream& s, Machine* m) : TransAction(s.command()), machine_(m) {
    stream = &s;
}

int InboundTransAction::set_thread_control() { return lock_free_ ? Thread::loseControl() : Thread::gainControl(); }

OutboundTransAction::OutboundTransAction(int command, int socket_type)
    : TransAction(command), socket_type_(socket_type) {}

int OutboundTransAction::executeCommand(ZvStream& s) {
    stream = &s;
    auto* rs = dynamic_cast<NetRecordStream*>(&s);
    // A stream of another class, or a header that cannot be written, ends the order with status 0
    // before do_command has run.
    if (!rs || !Protocol::write_request_header(*rs, routeFlag(), senderVersion())) {
        status = 0;
        return status;
    }
    Running running(this);
    while (!reExecute()) {
    }
    return status;
}
