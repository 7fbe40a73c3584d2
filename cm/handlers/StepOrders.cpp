#include "cm/handlers/StepOrders.h"

#include "cm/handlers/DuplicateJobOrder.h"
#include "cm/handlers/ScheddReport.h"
#include "cm/handlers/ScheddResync.h"
#include "cm/handlers/StartOrders.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Clamp.h"
#include "zvapi/core/Thread.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/model/machine/Machine.h"
#include "zvapi/net/ZvStream.h"

namespace {
constexpr int JOB_ELIGIBLE_TIME = 235;
constexpr int JOB_TERMINATE = 133;
constexpr int PREEMPT_JOB = 95;
constexpr int RESUME_JOB = 96;
constexpr int JOB_FLAGS = 4;
constexpr int JOB_PRIO = 5;

string queue_host(const OutboundTransAction& t) {
    return t.queued_machine ? t.queued_machine->name() : string();
}

int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Ends the record and reads the answer; an answer other than 1 is a failed
// attempt. The two texts are the order's log lines of a failed send and of
// a failed answer.
void finish(ZvStream& s, int& status, const string& send_failed, const string& ack_failed) {
    if (!status || !s.endofrecord(TRUE)) {
        status = 0;
        dprintfx(D_ALWAYS, "%s", send_failed.c_str());
        return;
    }
    int ack = -1;
    s.decode();
    // The rest of the answer is skipped by the next read's start: skipping
    // it here too would skip the answer of the next order on the queue's
    // connection.
    status = s.skiprecord() && s.route(ack);
    if (!status) {
        dprintfx(D_ALWAYS, "%s", ack_failed.c_str());
        return;
    }
    if (ack != 1) status = 0;
}
}  // namespace

// ---- 235

JobEligibleCommand::JobEligibleCommand(cmStep* s) : OutboundStepTransAction(JOB_ELIGIBLE_TIME, SOCKET_STREAM, s) {}

void JobEligibleCommand::do_command() {
    static const char* const me = "virtual void JobEligibleCommand::do_command()";
    ZvStream& s = *stream;
    if (!step_) status = 0;
    string id = step_ ? step_->id() : string();
    dprintfx(D_FULLDEBUG, "Sent JOB_ELIGIBLE_TIME (%d) for %s\n", command_, id.c_str());
    s.encode();
    if (status) status = s.route(id);
    if (status) {
        step_->contextReadLock(nullptr, me);
        int t = low32(step_->eligible());
        step_->contextUnLock(nullptr, me);
        status = s.route(t);
    }
    // No answer is read: the order is sent once its record is ended.
    if (!status || !s.endofrecord(TRUE)) {
        status = 0;
        dprintfx(D_ALWAYS, "Cannot send JOB_ELIGIBLE_TIME data to schedd on %s\n", queue_host(*this).c_str());
    }
}

// ---- the orders that copy what they send (95, 96)

namespace {
constexpr int COPIED_RETRY_LIMIT = 5;

// A failed send of an order that holds no step: again while the machine it
// went to has its schedd up, at most COPIED_RETRY_LIMIT more times.
int retry_copied(const OutboundTransAction& t, int& count, const string& id) {
    auto* m = dynamic_cast<cmMachine*>(t.queued_machine);
    bool up = false;
    if (m) {
        ReadGuard g(m->lock());
        up = (m->flags & cmMachine::schedd_up) != 0;
    }
    if (up && ++count <= COPIED_RETRY_LIMIT) return 1;
    dprintfx(D_ALWAYS, "%s (%d) for step %s dropped: %s.\n", order_name(t.command()).c_str(), t.command(), id.c_str(),
             up ? "too many attempts" : "the schedd is down");
    return 0;
}
}  // namespace

CopiedStepOrder::CopiedStepOrder(int number, const string& step_id)
    : OutboundTransAction(number, SOCKET_STREAM), step_id_(step_id) {
    route_code_hi = 3;
    route_code_lo = 2;
}

int CopiedStepOrder::set_thread_control() { return Thread::loseControl(); }
int CopiedStepOrder::reInit() { return retry_copied(*this, retry_count, step_id_); }

// ---- 4 and 5: the step id, then the payload read under the step's lock

JobFlagsCommand::JobFlagsCommand(cmStep* s) : OutboundStepTransAction(JOB_FLAGS, SOCKET_STREAM, s) {}

void JobFlagsCommand::do_command() {
    static const char* const me = "virtual void JobFlagsCommand::do_command()";
    ZvStream& s = *stream;
    if (!step_) status = 0;
    string id = step_ ? step_->id() : string();
    dprintfx(D_FULLDEBUG, "Sent JOB_FLAGS (%d) for %s\n", command_, id.c_str());
    s.encode();
    if (status) status = s.route(id);
    if (status) {
        const int version = s.peerVersion();
        int flags, held, held_since, sys_held;
        {
            StepLock l(*step_, me, StepLock::READ);
            flags = static_cast<int>(step_->flags & SENT_FLAGS);
            held = clamp32(step_->userHoldTime);
            held_since = clamp32(step_->userHoldStartTime);
            sys_held = clamp32(step_->systemHoldStartTime);
        }
        dprintfx(D_FULLDEBUG, "Sending _flags value %x for %s to Schedd\n", flags, id.c_str());
        status = s.route(flags);
        if (status && version >= 160) status = s.route(held) && s.route(held_since);
        if (status && version >= 161) status = s.route(sys_held);
    }
    string host = queue_host(*this);
    finish(s, status, string::format("Cannot send JOB_FLAGS data to schedd on %s\n", host.c_str()),
           string::format("Error receiving JOB_FLAGS ack from %s\n", host.c_str()));
}

JobPrioCommand::JobPrioCommand(cmStep* s) : OutboundStepTransAction(JOB_PRIO, SOCKET_STREAM, s) {}

void JobPrioCommand::do_command() {
    static const char* const me = "virtual void JobPrioCommand::do_command()";
    ZvStream& s = *stream;
    if (!step_) status = 0;
    string id = step_ ? step_->id() : string();
    dprintfx(D_FULLDEBUG, "Sent JOB_PRIO (%d) for %s\n", command_, id.c_str());
    s.encode();
    if (status) status = s.route(id);
    if (status) {
        int prio;
        {
            StepLock l(*step_, me, StepLock::READ);
            prio = step_->hasStepVars() ? step_->stepVars()->userPriority : step_->userPriority;
        }
        status = s.route(prio);
    }
    string host = queue_host(*this);
    finish(s, status, string::format("Cannot send JOB_PRIO data to schedd on %s\n", host.c_str()),
           string::format("Error receiving JOB_PRIO ack from %s\n", host.c_str()));
}

// ---- 96

ResumeJobOutboundTransaction::ResumeJobOutboundTransaction(const string& step_id)
    : CopiedStepOrder(RESUME_JOB, step_id) {}

void ResumeJobOutboundTransaction::do_command() {
    ZvStream& s = *stream;
    s.encode();
    if (status) status = s.route(step_id_);
    string host = queue_host(*this);
    finish(s, status, string::format("Cannot send Resume command data to schedd on %s\n", host.c_str()),
           string::format("Error receiving Resume command ack from %s\n", host.c_str()));
}

// ---- 133

JobTerminateCommand::JobTerminateCommand(cmStep* s, const string& requester, int mode)
    : OutboundStepTransAction(JOB_TERMINATE, SOCKET_STREAM, s), requester_(requester), mode_(mode) {}

void JobTerminateCommand::do_command() {
    static const char* const me = "virtual void JobTerminateCommand::do_command()";
    ZvStream& s = *stream;
    string id;
    if (step_) {
        step_->contextReadLock(nullptr, me);
        id = step_->id();
        step_->contextUnLock(nullptr, me);
    } else {
        status = 0;
    }
    dprintfx(D_FULLDEBUG, "Sent %s (%d) for %s by %s\n", order_name(), command_, id.c_str(), requester_.c_str());
    s.encode();
    int mode = mode_;
    if (status) status = s.route(id) && s.route(requester_) && s.route(mode);
    string host = queue_host(*this);
    finish(s, status, string::format("Cannot send %s data to schedd on %s\n", order_name(), host.c_str()),
           string::format("Error receiving %s ack from %s\n", order_name(), host.c_str()));
}

// ---- 95

PreemptJobOutboundTransaction::PreemptJobOutboundTransaction(const string& step_id, const string& preemptor,
                                                             int option)
    : CopiedStepOrder(PREEMPT_JOB, step_id), preemptor_(preemptor), option_(option) {}

void PreemptJobOutboundTransaction::do_command() {
    ZvStream& s = *stream;
    s.encode();
    int option = option_;
    if (status) status = s.route(step_id_) && s.route(preemptor_) && s.route(option);
    string host = queue_host(*this);
    finish(s, status, string::format("Cannot send Preempt command data to schedd on %s\n", host.c_str()),
           string::format("Error receiving Preempt command ack from %s\n", host.c_str()));
}

// ---- the handlers' slot

OutboundTransAction* StepOrders::make_eligible_order(cmStep* s) { return s ? new JobEligibleCommand(s) : nullptr; }

OutboundTransAction* StepOrders::make_preempt_order(cmStep* s, const string& preemptor, int option) {
    return s ? new PreemptJobOutboundTransaction(s->id(), preemptor, option) : nullptr;
}

OutboundTransAction* StepOrders::make_resume_order(cmStep* s) {
    return s ? new ResumeJobOutboundTransaction(s->id()) : nullptr;
}

OutboundTransAction* StepOrders::make_terminate_order(cmStep* s, const string& requester, int mode) {
    return s ? new JobTerminateCommand(s, requester, mode) : nullptr;
}

OutboundTransAction* StepOrders::make_start_order(int number, cmStep* s, StepStarter* starter,
                                                  const std::vector<string>& run_clusters) {
    if (!s) return nullptr;
    auto* order = new JobStartCommand(number, s, starter);
    for (const string& c : run_clusters) order->add_run_cluster(c);
    order->route_code_hi = 3;
    order->route_code_lo = 2;
    return order;
}

OutboundTransAction* StepOrders::make_not_run_order(cmStep* s) { return s ? new JobNotRunCommand(s) : nullptr; }

OutboundTransAction* StepOrders::make_remove_duplicate_order(const string& job_id, const string& schedd) {
    return new RemoveDuplicateRemoteJobOutboundTransaction(job_id, schedd);
}

MachineOrder* StepOrders::make_send_all_jobs(int number) { return new SendAllJobsCommand(number, daemon); }

MachineOrder* StepOrders::make_enable_negotiator_queue(int number) {
    return new EnableNegotiatorQueueOutboundTransaction(number);
}

MachineOrder* StepOrders::make_send_all_reservations() { return new SendAllReservationsOutboundTransaction(daemon); }
