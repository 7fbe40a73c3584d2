// The daemon's implementations of what the records and fair share need of
// it: the machine model's parts, with the record trees, admission and the
// dispatch thread added.
#pragma once

#include "cm/machines/MachineRecordServices.h"

class StepQueues;
class WallClockHardQueue;
class WallClockSoftQueue;

class CmStepSubsystems : public MachineStepSubsystems {
public:
    explicit CmStepSubsystems(StepQueues& q) : q_(q) {}
    UserRec* do_get_user(const string& name) override;
    GroupRec* do_get_group(const string& name) override;
    void addmax_step(cmStep* s) override;
    void queue_step_order(cmStep* s, cmMachine* schedd, OutboundTransAction* t) override;
    int createJobKey() override;
    void returnJobKey(cmStep* s, int key) override;
    void recordJobKey(cmStep* s, int key) override;
    void show_queues(cmStep* s) override;
    // The daemon's wall-clock queues, once set.
    void set_wallclock_queues(WallClockHardQueue* hard, WallClockSoftQueue* soft) {
        hard_ = hard;
        soft_ = soft;
    }
    void dequeue_wallclock(cmStep* s) override;
    void manage_wallclockqueue(cmStep* s) override;

private:
    StepQueues& q_;
    WallClockHardQueue* hard_ = nullptr;
    WallClockSoftQueue* soft_ = nullptr;
};

class CmFairShareServices : public MachineFairShareServices {
public:
    explicit CmFairShareServices(StepQueues& q) : q_(q) {}
    // A held record's shares, else its stanza's; no record is made.
    int allotted_shares(const string& name, int type) override;
    void tap_negotiator() override;

private:
    StepQueues& q_;
};
