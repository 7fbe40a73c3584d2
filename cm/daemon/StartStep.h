// The last step of every start decision: the step becomes Pending, its
// dispatch and wall-clock end times are stamped, it is filed under its new
// state and the start order goes to its schedd. The caller holds "Update
// Queues" and the step's lock and has assigned its machines.
#pragma once

#include <cstdint>

class cmStep;
class OutboundTransAction;
class Semaphore;
class StepQueues;

class StepStarter {
public:
    explicit StepStarter(StepQueues& q) : q_(q) {}

    // The start order of a request number (3, 109, 110) for a step; by
    // default a JobStartCommand, its run clusters added by start_step.
    static OutboundTransAction* (*make_start_order)(cmStep* s, int request);
    // Whether this cluster is the scale-across main (or a local) cluster.
    static bool (*scale_across_main)(cmStep* s);
    static bool (*scale_across_local)();

    void start_step(cmStep* s);
    // Limit plus start, in 64 bits, clamped to what the 32-bit end-time
    // fields carry.
    static int32_t end_time(int64_t limit, int64_t start);
    // The start order's request number for a step.
    static int start_request(cmStep* s);
    // Rebuilds the step's machine names from its nodes' machines, first
    // machine first, each once.
    static void refresh_machine_list(cmStep* s);

    // A start order given up: a step still Pending goes back to Idle
    // through the queues and admission, its wall-clock entries are
    // refiled, its dispatch is cleared and a pass is asked for. Takes
    // `update_queues` (when given), then the step's lock.
    void start_abandoned(cmStep* s, const char* order, Semaphore* update_queues);
    // Asks for a dispatch pass (null: none).
    static void (*request_pass)();

private:
    StepQueues& q_;
};
