// The orders about one step to its schedd: the eligibility time (235),
// terminate (133), flags (4), priority (5), preempt (95) and resume (96).
// Each is queued on the outbound queue of the step's schedd machine and
// sends one record: the step id, its payload, then (but for 235) reads the
// schedd's answer, which must be 1.
#pragma once

#include "cm/handlers/OutboundStepTransAction.h"
#include "cm/records/HandlerOrders.h"
#include "zvapi/core/String.h"

// 235: the step's eligibility time (read under the step's lock when sent).
class JobEligibleCommand : public OutboundStepTransAction {
public:
    explicit JobEligibleCommand(cmStep* s);
    void do_command() override;
};

// 133: removes (mode 0, "JOB_REMOVE") or vacates ("JOB_VACATE") the step.
class JobTerminateCommand : public OutboundStepTransAction {
public:
    JobTerminateCommand(cmStep* s, const string& requester, int mode);
    void do_command() override;
    const char* order_name() const { return mode_ == 0 ? "JOB_REMOVE" : "JOB_VACATE"; }

private:
    string requester_;
    int mode_ = 0;
};

// 4: the step's flags (those the schedd keeps) and hold times, read under
// the step's lock when sent.
class JobFlagsCommand : public OutboundStepTransAction {
public:
    static constexpr unsigned SENT_FLAGS = 0x1ffd01f;
    explicit JobFlagsCommand(cmStep* s);
    void do_command() override;
};

// 5: the step's user priority, read under the step's lock when sent.
class JobPrioCommand : public OutboundStepTransAction {
public:
    explicit JobPrioCommand(cmStep* s);
    void do_command() override;
};

// An order that copies what it sends when built and holds no reference on
// the step (95, 96): sent without the control lock.
class CopiedStepOrder : public OutboundTransAction {
public:
    int set_thread_control() override;
    // Tried again at most 5 more times while the schedd is up.
    int reInit() override;
    int retry_count = 0;

protected:
    CopiedStepOrder(int number, const string& step_id);
    string step_id_;
};

// 96: resumes a preempted step.
class ResumeJobOutboundTransaction : public CopiedStepOrder {
public:
    explicit ResumeJobOutboundTransaction(const string& step_id);
    void do_command() override;
};

// 95: suspends the step for a preemption.
class PreemptJobOutboundTransaction : public CopiedStepOrder {
public:
    PreemptJobOutboundTransaction(const string& step_id, const string& preemptor, int option);
    void do_command() override;

private:
    string preemptor_;
    int option_ = 0;
};

// The handlers' orders as the folders below reach them (the handlers
// slot): the orders above and those of the other order families.
class DaemonContext;

class StepOrders : public HandlerOrders {
public:
    OutboundTransAction* make_eligible_order(cmStep* s) override;
    OutboundTransAction* make_preempt_order(cmStep* s, const string& preemptor, int option) override;
    OutboundTransAction* make_resume_order(cmStep* s) override;
    OutboundTransAction* make_terminate_order(cmStep* s, const string& requester, int mode) override;
    OutboundTransAction* make_start_order(int number, cmStep* s, StepStarter* starter,
                                          const std::vector<string>& run_clusters) override;
    OutboundTransAction* make_not_run_order(cmStep* s) override;
    OutboundTransAction* make_remove_duplicate_order(const string& job_id, const string& schedd) override;
    MachineOrder* make_send_all_jobs(int number) override;
    MachineOrder* make_enable_negotiator_queue(int number) override;
    MachineOrder* make_send_all_reservations() override;
    // The daemon whose queues the resynchronisation files into (set at
    // install).
    DaemonContext* daemon = nullptr;
};
