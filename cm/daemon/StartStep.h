// The last step of every start decision: the step becomes Pending, its
// dispatch and wall-clock end times are stamped, it is filed under its new
// state and the start order goes to its schedd. The caller holds "Update
// Queues" and the step's lock and has assigned its machines.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class cmMachine;
class cmStep;
class OutboundTransAction;
class Semaphore;
class StepQueues;

class StepStarter {
public:
    // `update_queues` is the daemon's "Update Queues" (null: not taken);
    // `tap` asks the daemon for a dispatch pass.
    StepStarter(StepQueues& q, Semaphore* update_queues, std::function<void()> tap)
        : q_(q), update_queues_(update_queues), tap_(std::move(tap)) {}

    void start_step(cmStep* s);
    // Limit plus start, in 64 bits, clamped to what the 32-bit end-time
    // fields carry.
    static int32_t end_time(int64_t limit, int64_t start);
    // The start order's request number for a step.
    static int start_request(cmStep* s);
    // Rebuilds the step's machine names from its nodes' machines, first
    // machine first, each once; answers those machines in that order (a
    // list the thread keeps until its next call).
    static const std::vector<cmMachine*>& refresh_machine_list(cmStep* s);

    // A start order given up: a step still Pending goes back to Idle
    // through the queues and admission, its wall-clock entries are
    // refiled, its dispatch is cleared and a pass is asked for. Takes
    // "Update Queues" (when the starter has it), then the step's lock.
    void start_abandoned(cmStep* s, const char* order);

private:
    StepQueues& q_;
    Semaphore* update_queues_ = nullptr;
    std::function<void()> tap_;
};
