#include "cm/handlers/ScheddRequest.h"

#include "cm/machines/cmMachine.h"
#include "zvapi/core/zvexcept.h"

InboundScheddTransAction::InboundScheddTransAction(ZvStream& s, Machine* m)
    : InboundTransAction(s, m), schedd_(dynamic_cast<cmMachine*>(m)) {}

void InboundScheddTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    // The driver refuses a sender without a machine object.
    if (!schedd_) zvexcept("InboundScheddTransAction created with zvmachine NULL.");
    if (command_ >= 174 && command_ <= 179) return;
    bool fenced;
    {
        MachineLock l(schedd_, "virtual void InboundScheddTransAction::log_trans_start()", MachineLock::READ);
        fenced = schedd_->schedd_fenced != 0;
    }
    if (!fenced) schedd_->schedd_up_contact();
}
