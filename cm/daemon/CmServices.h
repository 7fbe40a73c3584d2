// The daemon's implementations of what the records and fair share need of
// it: record lookups, admission and orders to schedds.
#pragma once

#include "cm/records/FairShareServices.h"
#include "cm/records/StepSubsystems.h"

class StepQueues;

class CmStepSubsystems : public StepSubsystems {
public:
    explicit CmStepSubsystems(StepQueues& q) : q_(q) {}
    cmMachine* get_machine(const string& host, const RefCounted*& counted) override;
    cmMachine* find_machine(const string& host) override;
    void release_machine(cmMachine* m, const char* label) override;
    string machine_name(cmMachine* m) override;
    int last_known_version(cmMachine* m) override;
    UserRec* do_get_user(const string& name) override;
    GroupRec* do_get_group(const string& name) override;
    void addmax_step(cmStep* s) override;
    void queue_step_order(cmStep* s, cmMachine* schedd, OutboundTransAction* t) override;

private:
    StepQueues& q_;
};

class CmFairShareServices : public FairShareServices {
public:
    explicit CmFairShareServices(StepQueues& q) : q_(q) {}
    string requester_name(Machine* m) override;
    cmMachine* find_machine(const string& name) override;
    string machine_name(cmMachine* m) override;
    bool schedd_up(cmMachine* m) override;
    void release_machine(cmMachine* m, const char* label) override;
    int queue_order(cmMachine* m, OutboundTransAction* t) override;
    int allotted_shares(const string& name, int type) override;
    void tap_negotiator() override;

private:
    StepQueues& q_;
};
