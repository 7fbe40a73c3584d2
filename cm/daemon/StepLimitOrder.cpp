/*
 * Carries a wall-clock limit order to a startd and keeps a process-wide set of step and kind
 * pairs, so that the same order is not queued twice. send() enters the pair and gives the
 * transaction to the machine's queue; the destructor removes the pair, which therefore lasts
 * through all retries. reInit() decides whether an attempt may go ahead, and do_command() makes
 * the exchange, leaving the outcome in `status`. One mutex guards the set and is not held while
 * queueing or talking to the startd.
 */
#include "cm/daemon/StepLimitOrder.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "cm/machines/cmMachine.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/machine/Machine.h"
#include "zvapi/net/ZvStream.h"

namespace {
// The (step, kind) pairs whose order is waiting.
struct Waiting {
    std::mutex m;
    std::set<std::pair<std::string, int>> orders;
};
// The object is never deleted, so a transaction destroyed late in process exit still finds a live
// mutex and set.
Waiting& waiting_orders() {
    static Waiting* w = new Waiting;
    return *w;
}
}  // namespace

StepLimitOutboundTransaction::StepLimitOutboundTransaction(int kind, const string& step_id)
    : OutboundTransAction(STEP_LIMIT, SOCKET_STREAM), kind_(kind), step_id_(step_id) {}

StepLimitOutboundTransaction::~StepLimitOutboundTransaction() {
    // Only send() sets registered_. An order built directly must not erase a pair that belongs to
    // another one.
    if (!registered_) return;
    Waiting& w = waiting_orders();
    std::lock_guard<std::mutex> g(w.m);
    w.orders.erase({step_id_.str(), kind_});
}

bool StepLimitOutboundTransaction::send(cmMachine* m, int kind, const string& step_id) {
    if (!m) return false;
    {
        Waiting& w = waiting_orders();
        std::lock_guard<std::mutex> g(w.m);
        if (!w.orders.insert({step_id.str(), kind}).second) {
            dprintfx(D_LIMITS, "STEP_LIMIT for %s limit for step %s to %s is waiting already\n", limit_name(kind),
                     step_id.c_str(), m->name().c_str());
            return false;
        }
    }
    auto* t = new StepLimitOutboundTransaction(kind, step_id);
    // The pair and this mark are in place before queueing, because the queue may finish and
    // destroy the order before queueStartd() returns. For the same reason `t` is not touched
    // afterwards.
    t->registered_ = true;
    // A queue that is shut down releases the order, and with it the mark.
    return m->queueStartd(t) != 0;
}

int StepLimitOutboundTransaction::waiting() {
    Waiting& w = waiting_orders();
    std::lock_guard<std::mutex> g(w.m);
    return static_cast<int>(w.orders.size());
}

// It waits on its startd: never under the control lock.
int StepLimitOutboundTransaction::set_thread_control() { return Thread::loseControl(); }

// Returns 1 to go on and 0 to give up: attempts() of 0, 1 or 2 passes, 3 does not. If the queued
// machine is null or no cmMachine, the startd check is skipped.
int StepLimitOutboundTransaction::reInit() {
    if (attempts() >= MAX_ATTEMPTS) {
        dprintfx(D_ALWAYS, "STEP_LIMIT for %s limit for step %s given up after %d attempts\n", limit_name(kind_),
                 step_id_.c_str(), attempts());
        return 0;
    }
    auto* m = dynamic_cast<cmMachine*>(queued_machine);
    if (m) {
        bool up;
        {
            MachineLock l(m, "virtual int StepLimitOutboundTransaction::reInit()");
            up = (m->flags & cmMachine::startd_available) != 0;
        }
        if (!up) {
            dprintfx(D_ALWAYS, "STEP_LIMIT for %s limit for step %s given up: the startd on %s is down\n",
                     limit_name(kind_), step_id_.c_str(), m->name().c_str());
            return 0;
        }
    }
    return 1;
}

void StepLimitOutboundTransaction::do_command() {
    const char* host = queued_machine ? queued_machine->name().c_str() : "";
    dprintfx(D_LIMITS, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", STEP_LIMIT, limit_name(kind_),
             step_id_.c_str(), host);
    ZvStream* s = stream;
    if (!s) status = 0;
    if (status) {
        s->encode();
        string id = step_id_;
        int kind = kind_;
        status = s->route(id);
        if (status) status = s->route(kind);
        if (status) status = s->endofrecord(TRUE);
    }
    // A null stream has set status to 0, so it also leaves here and `s` is valid below.
    if (!status) {
        dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", host);
        return;
    }
    s->decode();
    int answer = -1;
    // The rest of the answer is skipped by the next read's start: skipping
    // it here too would skip the answer of the next order on the queue's
    // connection.
    status = s->skiprecord() && s->route(answer);
    if (!status) dprintfx(D_ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", host);
}
