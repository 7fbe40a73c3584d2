// The base of the orders about one step to its schedd (the start order and
// the step orders): it holds the step and keeps the order on the step's
// list of active orders while it is queued.
#pragma once

#include "zvapi/core/RefCounted.h"
#include "zvapi/net/TransAction.h"

class cmStep;

// An order's name in the log lines ("JOB_START" for 3); the request
// table's name, or the number, for a number that is none of the orders.
string order_name(int number);

// An order about one step: it holds a reference on the step for its life
// and is on the step's list of active orders while it is queued.
class OutboundStepTransAction : public OutboundTransAction {
public:
    OutboundStepTransAction(int number, int socket_type, cmStep* s);
    ~OutboundStepTransAction() override;
    void enqueued() override;
    void dequeued() override;
    cmStep* step() const { return step_.get(); }
    // Sent without the control lock: nothing waits on a schedd with it held.
    int set_thread_control() override;
    // A failed send is tried again, at most retry_limit more times and only
    // while the step's schedd is up.
    int reInit() override;
    // Whether the step's schedd is marked up (read under its lock).
    bool schedd_up() const;

    int retry_count = 0;
    int retry_limit = 5;

protected:
    Ref<cmStep> step_;
};
