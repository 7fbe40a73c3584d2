/*
 * Ties an order about one step to that step while it waits to be sent, and decides after a failed
 * send whether to try again. enqueued and dequeued put the order on and off the step's list.
 * reInit combines schedd_up with the retry counter and returns 1 to send again or 0 to drop the
 * order. order_name supplies the names for its log lines.
 */
#include "cm/handlers/OutboundStepTransAction.h"

#include "cm/machines/cmMachine.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"

string order_name(int number) {
    switch (number) {
        case 2: return string("MachineDown");
        case 3: return string("JOB_START");
        case 4: return string("JOB_FLAGS");
        case 5: return string("JOB_PRIO");
        case 65: return string("JOB_NOTRUN");
        case 95: return string("Preempt");
        case 96: return string("Resume");
        case 109: return string("REMOTE_JOB_START");
        case 110: return string("SCALE_ACROSS_JOB_START");
        case 133: return string("JOB_TERMINATE");
        case 235: return string("JOB_ELIGIBLE_TIME");
        default: return TransAction::transaction_name(number);
    }
}

OutboundStepTransAction::OutboundStepTransAction(int number, int socket_type, cmStep* s)
    : OutboundTransAction(number, socket_type), step_(s, "OutboundStepTransAction") {}

OutboundStepTransAction::~OutboundStepTransAction() = default;

void OutboundStepTransAction::enqueued() {
    OutboundTransAction::enqueued();
    if (step_) step_->enqueued(this);
}

void OutboundStepTransAction::dequeued() {
    // The reverse of enqueued: the step lets go of the order before the base class does its part.
    if (step_) step_->dequeued(this);
    OutboundTransAction::dequeued();
}

int OutboundStepTransAction::set_thread_control() { return Thread::loseControl(); }

bool OutboundStepTransAction::schedd_up() const {
    cmMachine* m = step_ ? step_->scheddMachine.get() : nullptr;
    // No step or no schedd machine counts as down, so reInit drops such an order.
    if (!m) return false;
    static const char* const me = "virtual OutboundTransAction::_reinit_rc JobStartCommand::reInit(int)";
    dprintfx(D_LOCK, "%s: Requesting shared lock for machine %s.\n", me, m->name().c_str());
    ReadGuard g(m->lock());
    dprintfx(D_LOCK, "%s: Acquired shared lock for machine %s.\n", me, m->name().c_str());
    bool up = (m->flags & cmMachine::schedd_up) != 0;
    dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", me, m->name().c_str());
    return up;
}

int OutboundStepTransAction::reInit() {
    const char* host = step_ && step_->scheddMachine.get() ? step_->scheddMachine.get()->name().c_str() : "";
    const char* id = step_ ? step_->id().c_str() : "";
    if (!schedd_up()) {
        dprintfx(D_ALWAYS, "%s (%d) for step %s dropped: the schedd on %s is down.\n", order_name(command_).c_str(),
                 command_, id, host);
        return 0;
    }
    // The count rises before the test: with a limit of 5, failures 1 to 5 give counts 1 to 5 and
    // another send, and the sixth gives 6 and drops the order. A down schedd returns above without
    // using up a try.
    if (++retry_count > retry_limit) {
        dprintfx(D_ALWAYS, "%s (%d) for step %s dropped after %d attempts to the schedd on %s.\n",
                 order_name(command_).c_str(), command_, id, retry_count, host);
        return 0;
    }
    dprintfx(D_SCHEDD, "%s (%d) for step %s will be sent again to %s. Retry count = %d.\n", order_name(command_).c_str(),
             command_, id, host, retry_count);
    return 1;
}
