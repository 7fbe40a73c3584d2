// The daemon's implementations of what the records and fair share need of
// it: the machine model's parts, with the record trees, admission and the
// dispatch thread added.
#pragma once

#include <atomic>
#include <functional>

#include "cm/machines/MachineRecordServices.h"

class StepQueues;
class WallClockHardQueue;
class WallClockSoftQueue;

class CmStepSubsystems : public MachineStepSubsystems {
public:
    CmStepSubsystems(StepQueues& q, std::atomic<int>& work_pending) : q_(q), work_pending_(work_pending) {}
    UserRec* do_get_user(const string& name) override;
    GroupRec* do_get_group(const string& name) override;
    void addmax_step(cmStep* s) override;
    void queue_step_order(cmStep* s, cmMachine* schedd, OutboundTransAction* t) override;
    int createJobKey() override;
    void returnJobKey(cmStep* s, int key) override;
    void recordJobKey(cmStep* s, int key) override;
    void show_queues(cmStep* s) override;
    // The step's refiling by state, and the preempted queues.
    void dequeue_step(cmStep* s) override;
    void enqueue_step(cmStep* s) override;
    int dequeue_userpreempted(cmStep* s) override;
    void enqueue_step_system_preempted(cmStep* s) override;
    void set_work_pending() override;
    // Takes an order about a step off its schedd machine's queue, cancelled.
    void purge_order(OutboundTransAction* t) override;
    // The daemon's wall-clock queues, once set.
    void set_wallclock_queues(WallClockHardQueue* hard, WallClockSoftQueue* soft) {
        hard_ = hard;
        soft_ = soft;
    }
    void dequeue_wallclock(cmStep* s) override;
    void manage_wallclockqueue(cmStep* s) override;

private:
    StepQueues& q_;
    std::atomic<int>& work_pending_;
    WallClockHardQueue* hard_ = nullptr;
    WallClockSoftQueue* soft_ = nullptr;
};

class CmFairShareServices : public MachineFairShareServices {
public:
    // `tap`: the daemon's ask for a pass.
    CmFairShareServices(StepQueues& q, std::function<void()> tap) : q_(q), tap_(std::move(tap)) {}
    // A held record's shares, else its stanza's; no record is made.
    int allotted_shares(const string& name, int type) override;
    void tap_negotiator() override;

private:
    StepQueues& q_;
    std::function<void()> tap_;
};
