// Orders the central manager queues on a machine's schedd or startd queue
// when it learns that a machine is gone, and the base of the orders that
// resynchronise a schedd (made by the handlers, through their orders slot).
// Each is built for the stream connection and belongs to the queue once
// handed over; what the peer answers is handled by the order's own family.
#pragma once

#include <vector>

#include "zvapi/core/RefCounted.h"
#include "zvapi/core/String.h"
#include "zvapi/net/TransAction.h"

class cmMachine;
class cmStep;

// This cluster's name in a multi-cluster setup ("" when none): sent first
// in a remote send-all-jobs and in the start order 109.
string local_cluster_name();

// Request numbers of the orders.
constexpr int SEND_ALL_JOBS = 25;
constexpr int SEND_ALL_JOBS_REMOTE = 181;
constexpr int ENABLE_NEGOTIATOR_QUEUE = 118;
constexpr int ENABLE_NEGOTIATOR_QUEUE_REMOTE = 182;
constexpr int SEND_ALL_RESERVATIONS = 131;
constexpr int MACHINE_DOWN = 2;
constexpr int VERIFY_JOBS = 50;

class MachineOrder : public OutboundTransAction {
public:
    MachineOrder(int command, const char* name) : OutboundTransAction(command, SOCKET_STREAM), name_(name) {}
    const char* name() const { return name_; }
    // Orders run on the queue's thread beside the handlers.
    int set_thread_control() override;
    // The machine the order went to (set by the queue), or null.
    cmMachine* target() const;

protected:
    // Ends the record; false (status 0) when that failed.
    bool finish();

private:
    const char* name_ = nullptr;
};

// Tells a step's schedd that machines of the step may be down (2): the
// step id as a text element, then the machines' names as a text-array
// element. While queued it is on the step's list of active orders, so that
// the step's end purges it.
class MachineDownCommand : public MachineOrder {
public:
    MachineDownCommand(cmStep* s, const std::vector<string>& machines);
    ~MachineDownCommand() override;
    void enqueued() override;
    void dequeued() override;
    void do_command() override;
    const string& step_id() const { return step_id_; }
    const std::vector<string>& machines() const { return machines_; }

private:
    Ref<cmStep> step_;
    string step_id_;
    std::vector<string> machines_;
};

// Asks a startd to verify its jobs (50).
class VerifyJobsOutboundTransaction : public MachineOrder {
public:
    VerifyJobsOutboundTransaction() : MachineOrder(VERIFY_JOBS, "VerifyJobsOutboundTransaction") {}
    void do_command() override;
};
