#include "zvapi/net/TransAction.h"

#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/NetCommon.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/Protocol.h"

const char* TransActionCounter::kindName(int kind) {
    static const char* names[] = {"Total Connections",      "Failed Connections",     "Total In Transactions",
                                  "Failed In Transactions", "Total Out Transactions", "Failed Out Transactions"};
    return (kind >= 0 && kind < KIND_COUNT) ? names[kind] : "";
}

TransAction::TransAction(int command) : command_(command) {}

TransAction::~TransAction() = default;

int TransAction::get_ref(const char* label) {
    int n;
    {
        std::lock_guard<std::mutex> g(ref_lock_);
        n = ++refs_;
    }
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "+REF(TRANSACTION): %s[%p]: count incremented to %d, label %s.\n",
                 transaction_name(command_).c_str(), static_cast<void*>(this), n, label ? label : "NULL");
    return n;
}

int TransAction::rel_ref(const char* label) {
    int n;
    {
        std::lock_guard<std::mutex> g(ref_lock_);
        n = --refs_;
    }
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "-REF(TRANSACTION): %s[%p]: count decremented to %d, label %s.\n",
                 transaction_name(command_).c_str(), static_cast<void*>(this), n, label ? label : "NULL");
    if (n < 0)
        NET_FATAL("%s: reference count of transaction %s[%p] fell below zero (%d), label %s.", "TransAction::rel_ref",
                  transaction_name(command_).c_str(), static_cast<void*>(this), n, label ? label : "NULL");
    if (n == 0) delete this;
    return n;
}

int TransAction::display_ref() {
    std::lock_guard<std::mutex> g(ref_lock_);
    return refs_;
}

int TransAction::set_thread_control() { return Thread::gainControl(); }

int TransAction::reExecute() {
    if (!started_) {
        started_ = true;
        log_trans_start();
    }
    again_ = false;
    set_thread_control();
    do_command();
    if (again_) return 0;
    log_trans_end();
    return 1;
}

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
    auto* t = static_cast<TransAction*>(p);
    if (!t) return;
    t->get_ref("static void TransAction::drive_execute(void*)");
    while (!t->reExecute()) {
    }
    if (Thread::holdsControl()) Thread::loseControl();
    t->rel_ref("static void TransAction::drive_execute(void*)");
}

InboundTransAction::InboundTransAction(ZvStream& s, Machine* m) : TransAction(s.command()), machine_(m) {
    stream = &s;
}

OutboundTransAction::OutboundTransAction(int command, int socket_type)
    : TransAction(command), socket_type_(socket_type) {}

int OutboundTransAction::executeCommand(ZvStream& s) {
    stream = &s;
    auto* rs = dynamic_cast<NetRecordStream*>(&s);
    if (!rs || !Protocol::write_request_header(*rs, routeFlag())) {
        status = 0;
        return status;
    }
    while (!reExecute()) {
    }
    return status;
}
