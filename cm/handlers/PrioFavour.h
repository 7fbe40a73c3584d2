// The priority request (38) and the favour-job (42) and favour-user (41)
// requests: they change what orders waiting steps in their queues and file
// the steps again so that the queues see it at once.
#pragma once

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/StepRequest.h"
#include "zvapi/model/policy/JobControlParms.h"

// Sets the job's user priority of steps to a value (0 to 100) or moves it
// by an amount (kept within 0 to 100); each changed step's schedd gets the
// priority order.
class PrioCommand : public StepRequest<ZvPrioParms> {
public:
    static constexpr AllCommands requests[] = {CMD_PRIO};
    using StepRequest::StepRequest;

    int check_step(cmStep* s) override;
    void process_step(cmStep* s) override;
    // The new priority of a step whose priority is `old`.
    int calc_new_prio(int old) const;

protected:
    void arrived() override;
    int serve(ZvPrioParms& p) override;
    void after_answer() override;

private:
    int permitted_ = 0;
    bool refused_ = false;
    bool changed_ = false;
};

// Favours (flag 0) or unfavours (1) steps: the step's ordered mark puts it
// ahead of every step without one. Administrators only.
class OrderJobCommand : public StepRequest<ZvFavorjobParms> {
public:
    static constexpr AllCommands requests[] = {CMD_ORDER_JOB};
    using StepRequest::StepRequest;

    int check_step(cmStep* s) override;
    void process_step(cmStep* s) override;

protected:
    void arrived() override;
    int serve(ZvFavorjobParms& p) override;
    void after_answer() override;

private:
    bool changed_ = false;
};

// Favours or unfavours users: the user's ordered mark puts its steps ahead
// of other users' steps in the class-group queues. Administrators only.
class OrderUserCommand : public StepRequest<ZvFavoruserParms> {
public:
    static constexpr AllCommands requests[] = {CMD_ORDER_USER};
    using StepRequest::StepRequest;

    int order_user_dequeue(std::vector<cmStep*>& steps);
    int order_user_enqueue(std::vector<cmStep*>& steps);

protected:
    void arrived() override;
    int serve(ZvFavoruserParms& p) override;
    void after_answer() override;

private:
    bool changed_ = false;
};
