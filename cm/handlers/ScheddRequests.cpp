#include "cm/handlers/ScheddRequests.h"

#include <ctime>

#include "cm/daemon/LockOrder.h"
#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Thread.h"

namespace {
// "Update Queues" and then the machine's lock, for the scope.
class QueuesAndMachine {
public:
    QueuesAndMachine(cmMachine* m, const char* who)
        : uq_(cm::thecm->update_queues_lock, LockRank::UpdateQueues, who), ml_(m, who) {}

private:
    CmWriteLock uq_;
    MachineLock ml_;
};
}  // namespace

InboundScheddTransAction::InboundScheddTransAction(ZvStream& s, Machine* m)
    : InboundTransAction(s, m), schedd_(dynamic_cast<cmMachine*>(m)) {}

void InboundScheddTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    // The remote scale-across requests (174 to 179) are not the schedd's own.
    if (!schedd_ || (command_ >= 174 && command_ <= 179)) return;
    bool fenced;
    {
        MachineLock l(schedd_, "virtual void InboundScheddTransAction::log_trans_start()", MachineLock::READ);
        fenced = schedd_->schedd_fenced != 0;
    }
    if (!fenced) schedd_->schedd_up_contact();
}

bool InboundScheddTransAction::have_schedd(const char* what) {
    if (schedd_ && cm::thecm) return true;
    dprintf_limited(requestStream().peerKey(), D_ALWAYS, "%s: %s from %s refused: the sender has no machine object.\n",
                    dprintf_command(), what, requestStream().userName());
    status = 0;
    return false;
}

int ScheddInfoInboundTransaction::set_thread_control() { return Thread::loseControl(); }

void ScheddInfoInboundTransaction::do_command() {
    if (have_schedd("ScheddInfo")) status = schedd_->scheddInfo(*stream) ? 1 : 0;
}

void ScheddInfoCommand::do_command() {
    if (have_schedd("ScheddInfo")) status = schedd_->scheddInfo(*stream) ? 1 : 0;
}

void ScheddResetCommand::do_command() {
    static const char* const me = "virtual void ScheddResetCommand::do_command()";
    if (!have_schedd("ScheddReset")) return;
    {
        MachineLock l(schedd_, me, MachineLock::READ);
        if (schedd_->schedd_fenced) {
            dprintf_limited(schedd_->name().c_str(), D_ALWAYS,
                            "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n",
                            schedd_->name().c_str());
            return;
        }
    }
    QueuesAndMachine held(schedd_, me);
    schedd_->set_schedd_state(SCHEDD_AVAIL);
    if (command_ == cmMachine::RESET_SCHEDD) schedd_->set_connected(1);
    schedd_->schedd_reset(command_);
}

void ScheddShutdownCommand::do_command() {
    static const char* const me = "virtual void ScheddShutdownCommand::do_command()";
    if (!have_schedd("ScheddShutdown")) return;
    QueuesAndMachine held(schedd_, me);
    schedd_->time_stamp = static_cast<int>(::time(nullptr));
    schedd_->set_connected(0);
    if (schedd_->flags & cmMachine::schedd_up) schedd_->schedd_down();
}
