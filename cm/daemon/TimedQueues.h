// The daemon's six timed queues: finished jobs waiting to be dropped,
// machines that rejected a step, steps waiting for their start date, steps
// holding assigned machines, and running steps waiting for their hard and
// soft wall-clock ends. Each supplies the due time of an entry and the
// action on a due one; the framework's queue does the rest.
#pragma once

#include <ctime>

#include "cm/daemon/cmContext.h"
#include "cm/records/RecordServices.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/core/TimeDelayQueue.h"
#include "zvapi/net/Context.h"

class cmJob;
class cmMachine;
class cmStep;
class Event;
class Semaphore;
class StepQueues;

// What the queues' actions work on: the step queues, "Update Queues", the
// dispatch event and the negotiator interval. The daemon fills it with its
// own members; tests with theirs. Times come from the process's Clock.
struct TimedQueueHost {
    StepQueues* queues = nullptr;
    Semaphore* update_queues = nullptr;
    Event* dispatch_event = nullptr;
    int (*negotiator_interval)() = nullptr;

    time_t time_now() const { return Clock::now(); }
    // Posts the dispatch event (unless posted) when the negotiator interval
    // is positive.
    void request_dispatch() const;
};

// A machine's rejection of a step, kept until the reject delay has passed:
// on the step's list of rejecting machines and on the reject queue.
class RejectedStepMach : public cmContext {
public:
    RejectedStepMach(cmStep* s, cmMachine* m);
    ~RejectedStepMach() override;

    cmStep* step() const { return step_.get(); }
    cmMachine* machine() const { return machine_.get(); }
    const char* machine_name() const;
    time_t due = 0;

private:
    Ref<cmStep> step_;
    Ref<cmMachine> machine_;
};

// The finished jobs: after the remove-completed delay each step of a job is
// terminated.
class CmInactiveQueue : public InactiveQueue {
public:
    explicit CmInactiveQueue(TimedQueueHost& h);
    ~CmInactiveQueue() override;
    void set_timestamp(cmJob* j) override;
    void IntervalAction() override;
    int process(cmJob* j) override;
    // The interval after a run that saw the time `now` (milliseconds).
    int next_interval(time_t now);

private:
    TimedQueueHost& h_;
};

using ContextDelayQueue = TimeDelayQueue<Context>;

class RejectQueue : public ContextDelayQueue {
public:
    explicit RejectQueue(TimedQueueHost& h);
    ~RejectQueue() override;
    void set_timestamp(Context* e) override;
    time_t get_timestamp(Context* e) override;
    int process(Context* e) override;
    // Files a rejection on the queue and on the step's list; 0 when the
    // entry was queued already.
    int reject(RejectedStepMach* r);

private:
    TimedQueueHost& h_;
};

// Deferred (18) steps until their start date.
class DeferredQueue : public ContextDelayQueue {
public:
    explicit DeferredQueue(TimedQueueHost& h);
    ~DeferredQueue() override;
    time_t get_timestamp(Context* e) override;
    int process(Context* e) override;

private:
    TimedQueueHost& h_;
};

// Idle steps holding machines assigned for the parallel-hold delay.
class AssignedQueue : public ContextDelayQueue {
public:
    explicit AssignedQueue(TimedQueueHost& h);
    ~AssignedQueue() override;
    void set_timestamp(Context* e) override;
    time_t get_timestamp(Context* e) override;
    int process(Context* e) override;

private:
    TimedQueueHost& h_;
};

// Running steps until their hard (kind 2) or soft (kind 3) wall-clock end.
class WallClockQueue : public ContextDelayQueue {
public:
    enum Kind { HARD = 2, SOFT = 3 };
    WallClockQueue(TimedQueueHost& h, Kind kind);
    ~WallClockQueue() override;
    time_t get_timestamp(Context* e) override;
    int process(Context* e) override;
    Kind kind() const { return kind_; }

private:
    TimedQueueHost& h_;
    Kind kind_{};
};

class WallClockHardQueue : public WallClockQueue {
public:
    explicit WallClockHardQueue(TimedQueueHost& h) : WallClockQueue(h, HARD) {}
};
class WallClockSoftQueue : public WallClockQueue {
public:
    explicit WallClockSoftQueue(TimedQueueHost& h) : WallClockQueue(h, SOFT) {}
};

// Files a step on the wall-clock queues by its state: Pending or Running
// with a limit puts it on, Idle, Completed or Removed takes it off.
void manage_wallclockqueue(cmStep* s, WallClockHardQueue& hard, WallClockSoftQueue& soft);
void dequeue_wallclock(cmStep* s, WallClockHardQueue& hard, WallClockSoftQueue& soft);

// Re-queues every assigned step that holds the machine (a machine that left
// the server path).
void release_assigned(TimedQueueHost& h, AssignedQueue& q, cmMachine* m);
// The step holds the machine in its run-machine array.
bool check_machine_assigned(cmStep* s, cmMachine* m);

// The orders of the queues (earlier due time first).
int job_date_compare(const cmJob* a, const cmJob* b);
int step_rejected_date_compare(const Context* a, const Context* b);
int step_date_compare(const Context* a, const Context* b);
int step_assigned_date_compare(const Context* a, const Context* b);
int step_wallclock_hard_date_compare(const Context* a, const Context* b);
int step_wallclock_soft_date_compare(const Context* a, const Context* b);

// The daemon's timed queues, over one host.
struct TimedQueueSet {
    explicit TimedQueueSet(const TimedQueueHost& h) : host(h) {}
    TimedQueueHost host;
    CmInactiveQueue daemon_inactivequeue{host};
    InactiveQueue& inactivequeue = daemon_inactivequeue;
    RejectQueue rejectqueue{host};
    WallClockHardQueue wallclockhardqueue{host};
    WallClockSoftQueue wallclocksoftqueue{host};
    AssignedQueue assignedqueue{host};
    DeferredQueue deferredqueue{host};
    // Stops every queue's thread (their actions use the step queues).
    void stop_all();
};
