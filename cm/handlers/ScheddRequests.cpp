#include "cm/handlers/ScheddRequests.h"

#include <ctime>

#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Thread.h"

namespace {
// "Update Queues" and then the machine's lock, for the scope.
class QueuesAndMachine {
public:
    QueuesAndMachine(cmMachine* m, const char* who) : uq_(who), ml_(m, who) {}

private:
    UpdateQueuesLock uq_;
    MachineLock ml_;
};
}  // namespace

void ScheddInfoInboundTransaction::do_command() { status = schedd_->scheddInfo(*stream) ? 1 : 0; }

void ScheddResetCommand::do_command() {
    static const char* const me = "virtual void ScheddResetCommand::do_command()";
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
    QueuesAndMachine held(schedd_, me);
    schedd_->time_stamp = static_cast<int>(Clock::now());
    schedd_->set_connected(0);
    if (schedd_->flags & cmMachine::schedd_up) schedd_->schedd_down();
}
