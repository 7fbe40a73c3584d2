// The step-limit order (request 90 over a stream socket) to the startd of a
// step's first machine: the step has reached its hard (kind 2) or soft
// (kind 3) wall-clock limit.
#pragma once

#include "zvapi/core/String.h"
#include "zvapi/net/TransAction.h"

class StepLimitOutboundTransaction : public OutboundTransAction {
public:
    enum { STEP_LIMIT = 90 };
    enum Kind { HARD_WALL_CLOCK = 2, SOFT_WALL_CLOCK = 3 };

    StepLimitOutboundTransaction(int kind, const string& step_id)
        : OutboundTransAction(STEP_LIMIT, SOCKET_STREAM), kind_(kind), step_id_(step_id) {}
    ~StepLimitOutboundTransaction() override = default;

    // Writes the step id and the kind, then reads the startd's answer (one
    // integer, not examined) and skips the rest of its record.
    void do_command() override;

    int kind() const { return kind_; }
    const string& step_id() const { return step_id_; }
    static const char* limit_name(int kind) { return kind == HARD_WALL_CLOCK ? "Hard Wall Clock" : "Soft Wall Clock"; }

private:
    int kind_ = 0;
    string step_id_;
};
