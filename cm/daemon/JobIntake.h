// Job intake: the schedds' jobs filed in the job and step trees, their new
// steps handed to admission, and new steps the scheduler cannot run made
// Not Run. Filing runs under "Update Queues".
#pragma once

#include <atomic>
#include <vector>

#include "util/SimpleVector.h"
#include "zvapi/core/String.h"

class cmJob;
class cmStep;
class StepQueues;
class ZvStream;
class Machine;
class cmMachine;

class JobIntake {
public:
    // The flags and the immediate-step list are the daemon's.
    JobIntake(StepQueues& q, std::atomic<int>& work_pending, std::atomic<bool>& fastpath_pending,
              SimpleVector<cmStep*>& immediate)
        : work_pending(work_pending), fastpath_pending(fastpath_pending), immediate_steps_list(immediate), q_(q) {}

    // The configured scheduler type (0 hold-and-defer, 1 backfill, 2 API).
    static int (*scheduler_type)();
    // Whether a machine's schedd is up (read under the machine's lock).
    static bool (*schedd_is_up)(cmMachine* m);

    // Decodes a schedd's jobs from the stream into `list` (each with a
    // reference); the positive decode result after the end element, 0 on
    // any failure (the jobs decoded before it are released and the list is
    // left empty). `sender` is the authenticated peer: a job naming another
    // schedd host is refused.
    int receive_steps(ZvStream& s, SimpleVector<cmJob*>& list, int request, Machine* sender);
    void process_received_steps(SimpleVector<cmJob*>& jobs);
    void check_new_steps(const std::vector<string>& ids);

    std::atomic<int>& work_pending;
    std::atomic<bool>& fastpath_pending;
    SimpleVector<cmStep*>& immediate_steps_list;

private:
    void terminate_job_steps(cmJob* held);
    StepQueues& q_;
};

