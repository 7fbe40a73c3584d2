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
class OutboundTransAction;
class StepQueues;
class ZvStream;
class Machine;
class cmMachine;

class JobIntake {
public:
    // The flags are the daemon's; immediate steps go on the queues' list.
    JobIntake(StepQueues& q, std::atomic<int>& work_pending, std::atomic<bool>& fastpath_pending)
        : work_pending(work_pending), fastpath_pending(fastpath_pending), q_(q) {}

    // The job-not-run order (65) about a step to a schedd (the step's own
    // when `schedd` is null), queued as every step order is.
    static void queue_not_run(cmStep* s, cmMachine* schedd);
    // A class the configuration knows: its own stanza or a "default" class
    // stanza.
    static bool class_known(const string& name);

    // Decodes a schedd's jobs from the stream into `list` (each with a
    // reference); the positive decode result after the end element, 0 on
    // any failure (the jobs this call decoded are released and the list is
    // left as it was). `sender` is the authenticated peer: a job naming
    // another schedd host fails the report.
    int receive_steps(ZvStream& s, SimpleVector<cmJob*>& list, int request, Machine* sender);
    void process_received_steps(SimpleVector<cmJob*>& jobs);
    void check_new_steps(const std::vector<string>& ids);

    std::atomic<int>& work_pending;
    std::atomic<bool>& fastpath_pending;

private:
    void terminate_job_steps(cmJob* held);
    // A new job's classification; steps of an unknown class are refused
    // and taken off the job. False when no step is left.
    bool classify_new_job(cmJob* j, cmMachine* schedd);
    void refuse_step(cmJob* j, cmStep* s, cmMachine* schedd);
    // A new step's state the queues can file (idle-like states are filed
    // as Idle); false for Rejected, Vacated and Submission Error.
    static bool fileable_state(cmStep* s);
    void refuse_new_step(cmJob* j, cmStep* s, const char* why);
    StepQueues& q_;
};

