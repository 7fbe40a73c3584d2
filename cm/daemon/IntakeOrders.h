// Orders that intake and the start of a step send to a schedd: the base of
// the orders about one step, the start order (3, 109, 110), the not-run
// notice (65) and the cancellation of a duplicate remote job (148). Each is
// handed to the schedd machine's queue, which owns it from then on.
#pragma once

#include <vector>

#include "zvapi/core/String.h"
#include "zvapi/net/TransAction.h"

class cmMachine;
class cmStep;
class Semaphore;
class StepQueues;
class StepStarter;

// An order about one step: it holds a reference on the step for its life
// and is on the step's list of active orders while it is queued.
class OutboundStepTransAction : public OutboundTransAction {
public:
    OutboundStepTransAction(int number, int socket_type, cmStep* s);
    ~OutboundStepTransAction() override;
    void enqueued() override;
    void dequeued() override;
    cmStep* step() const { return step_; }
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
    cmStep* step_;
};

// The start order. Wire: step id; for 109 this cluster's name and the
// dispatch time; for 110 the run-cluster list; the step; end of record.
// The schedd answers an int (1 accepted).
class JobStartCommand : public OutboundStepTransAction {
public:
    // A start given up goes back to `starter`, which returns the step to
    // the idle queues.
    JobStartCommand(int number, cmStep* s, StepStarter* starter);
    void do_command() override;
    int reInit() override;

    string name;
    std::vector<string>* run_clusters = nullptr;  // owned, made on the first name
    ~JobStartCommand() override;
    void add_run_cluster(const string& c);

private:
    string schedd_host() const;
    // The step is still in the dispatch the order was made for.
    bool current() const;
    StepStarter* starter_;
    int64_t dispatch_;  // the step's dispatch time when the order was made
};

// The not-run notice: the step id and its messages. The schedd answers an
// int; anything but 1 counts as a failed attempt.
class JobNotRunCommand : public OutboundTransAction {
public:
    explicit JobNotRunCommand(cmStep* s);
    void do_command() override;
    int set_thread_control() override;
    // Tried again at most retry_limit more times.
    int reInit() override;
    int retry_count = 0;
    int retry_limit = 5;

    string step_id;
    string messages;
    string schedd;  // for the log
};

// Order 148: the schedd cancels its copy of a remote job that is not the
// one the daemon holds. Wire: the job id, end of record.
class RemoveDuplicateRemoteJobOutboundTransaction : public OutboundTransAction {
public:
    RemoveDuplicateRemoteJobOutboundTransaction(const string& job_id, const string& schedd);
    void do_command() override;
    int set_thread_control() override;
    int reInit() override;

    string job_id;
    string schedd;
    int retry_count = 0;
    int retry_limit = 5;
};
