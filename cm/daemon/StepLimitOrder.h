// The step-limit order (request 90 over a stream socket) to the startd of a
// step's first machine: the step has reached its hard (kind 2) or soft
// (kind 3) wall-clock limit.
//
// The order waits on its startd without the control lock (it takes no lock
// of the daemon). At most one order of a kind for a step is waiting at a
// time: a report or an expiry while one waits queues nothing more. A failed
// attempt is tried again at most MAX_ATTEMPTS times in all, and not at all
// once the machine's startd is down.
#pragma once

#include "zvapi/core/String.h"
#include "zvapi/net/TransAction.h"

class cmMachine;

class StepLimitOutboundTransaction : public OutboundTransAction {
public:
    enum { STEP_LIMIT = 90 };
    enum Kind { HARD_WALL_CLOCK = 2, SOFT_WALL_CLOCK = 3 };
    static constexpr int MAX_ATTEMPTS = 3;

    StepLimitOutboundTransaction(int kind, const string& step_id);
    ~StepLimitOutboundTransaction() override;

    // Queues the order on the startd queue of `m` unless one of that kind
    // for the step is waiting already; true when it was queued.
    static bool send(cmMachine* m, int kind, const string& step_id);
    // Orders waiting (queued or being sent) now.
    static int waiting();

    // Writes the step id and the kind, then reads the startd's answer (one
    // integer, not examined) and skips the rest of its record.
    void do_command() override;
    int set_thread_control() override;
    int reInit() override;

    int kind() const { return kind_; }
    const string& step_id() const { return step_id_; }
    static const char* limit_name(int kind) { return kind == HARD_WALL_CLOCK ? "Hard Wall Clock" : "Soft Wall Clock"; }

private:
    int kind_ = 0;
    string step_id_;
    bool registered_ = false;
};
