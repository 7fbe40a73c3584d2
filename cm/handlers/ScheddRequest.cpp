#include "cm/handlers/ScheddRequest.h"

#include "cm/machines/cmMachine.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/ServiceSlot.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/zvexcept.h"

InboundScheddTransAction::InboundScheddTransAction(ZvStream& s, Machine* m)
    : InboundTransAction(s, m), schedd_(dynamic_cast<cmMachine*>(m)) {}

void InboundScheddTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    // The driver refuses a sender without a machine object.
    if (!schedd_) zvexcept("InboundScheddTransAction created with zvmachine NULL.");
    if (command_ >= 174 && command_ <= 179) {
        // Relayed from the main cluster: a sign of its life, not the
        // sender's contact.
        if (ZvConfig::this_cluster->main_scale_across_cluster()) service<ScaleAcrossService>().main_cluster_alive();
        return;
    }
    bool fenced;
    {
        MachineLock l(schedd_, "virtual void InboundScheddTransAction::log_trans_start()", MachineLock::READ);
        fenced = schedd_->schedd_fenced != 0;
    }
    if (!fenced) schedd_->schedd_up_contact();
}
