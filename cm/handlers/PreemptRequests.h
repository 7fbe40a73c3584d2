// The preempt and resume request (95), and the two requests on the central
// manager itself: run the scheduler now (134) and write the
// preemption-planning state into the log (82).
#pragma once

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/StepRequest.h"
#include "zvapi/model/policy/CmdParms.h"
#include "zvapi/model/policy/JobControlParms.h"

// Preempts running steps by a method (suspend, or terminate by vacate,
// remove, system hold, user hold) or resumes user-preempted steps.
// Administrators only.
class PreemptJobInboundTransaction : public StepRequest<ZvPreemptParms> {
public:
    static constexpr AllCommands requests[] = {CMD_PREEMPT_JOB};
    using StepRequest::StepRequest;

    int check_step(cmStep* s) override;
    void process_step(cmStep* s) override;

    // The terminate mode of a method 1 to 4 (-1 for the others).
    static int terminate_mode(int method);

protected:
    void arrived() override;
    int serve(ZvPreemptParms& p) override;
    void after_answer() override;

private:
    int preempt_type = 0;
    int preempt_method = 0;
};

// Asks for a dispatch cycle now: 0 asked, -4 the negotiator interval is not
// 0, -7 not an administrator.
class RunSchedulerInboundTransaction : public UserRequest<CmdParms> {
public:
    static constexpr AllCommands requests[] = {CMD_RUN_SCHEDULER};
    using UserRequest::UserRequest;

protected:
    void arrived() override;
    int serve(CmdParms& p) override;
    int refused(Refusal why) override;
    void after_answer() override;

private:
    int result_ = -1;
};

// Writes the start/preempt collection and the global step path into the
// log; answers nothing.
class DaemonInfoInboundTransaction : public UserRequest<ZvDaemonInfoParms> {
public:
    static constexpr AllCommands requests[] = {CMD_DAEMON_INFO};
    using UserRequest::UserRequest;

protected:
    void arrived() override;
    int serve(ZvDaemonInfoParms& p) override;
    int refused(Refusal why) override;
};
