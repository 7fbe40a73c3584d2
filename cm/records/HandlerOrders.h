// What the folders below the request handlers ask of them: the orders to a
// schedd. About one step: eligibility 235, preempt 95, resume 96, terminate
// 133, start 3/109/110, not-run 65; about a job: cancel a duplicate remote job 148;
// resynchronising a schedd: send all jobs 25/181, enable the negotiator
// queue 118/182, send all reservations 131. Held in the registry's handlers
// slot; without it no order is made.
#pragma once

#include <vector>

#include "zvapi/core/String.h"

class cmStep;
class MachineOrder;
class OutboundTransAction;
class StepStarter;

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
    virtual OutboundTransAction* make_resume_order(cmStep* s) {
        (void)s;
        return nullptr;
    }
    virtual OutboundTransAction* make_terminate_order(cmStep* s, const string& requester, int mode) {
        (void)s;
        (void)requester;
        (void)mode;
        return nullptr;
    }
    // The start order of a number for a step, naming the clusters it runs
    // on (110); a start given up goes back to `starter`.
    virtual OutboundTransAction* make_start_order(int number, cmStep* s, StepStarter* starter,
                                                  const std::vector<string>& run_clusters) {
        (void)number;
        (void)s;
        (void)starter;
        (void)run_clusters;
        return nullptr;
    }
    virtual OutboundTransAction* make_not_run_order(cmStep* s) {
        (void)s;
        return nullptr;
    }
    virtual OutboundTransAction* make_remove_duplicate_order(const string& job_id, const string& schedd) {
        (void)job_id;
        (void)schedd;
        return nullptr;
    }
    // The resynchronisation orders, queued on the schedd machine.
    virtual MachineOrder* make_send_all_jobs(int number) {
        (void)number;
        return nullptr;
    }
    virtual MachineOrder* make_enable_negotiator_queue(int number) {
        (void)number;
        return nullptr;
    }
    virtual MachineOrder* make_send_all_reservations() { return nullptr; }
};
