// What the records ask of the request handlers: the orders about one step
// to its schedd (eligibility 235, preempt 95, terminate 133). Held in the
// registry's handlers slot; without it no order is made.
#pragma once

#include "zvapi/core/String.h"

class cmStep;
class OutboundTransAction;

class HandlerOrders {
public:
    static constexpr const char* service_name = "Request handlers";
    static constexpr const char* owner_name = "handlers";
    virtual ~HandlerOrders() = default;

    // The orders about a step; null when none can be made. The caller
    // queues the order on the step's schedd machine.
    virtual OutboundTransAction* make_eligible_order(cmStep* s) {
        (void)s;
        return nullptr;
    }
    virtual OutboundTransAction* make_preempt_order(cmStep* s, const string& preemptor, int option) {
        (void)s;
        (void)preemptor;
        (void)option;
        return nullptr;
    }
    virtual OutboundTransAction* make_terminate_order(cmStep* s, const string& requester, int mode) {
        (void)s;
        (void)requester;
        (void)mode;
        return nullptr;
    }
};
