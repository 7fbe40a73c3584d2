/*
 * Logs an unfilled slot once: the atomic exchange lets one thread through.
 */
#include "cm/records/ServiceSlot.h"

#include "zvapi/core/Log.h"

void ServiceSlotBase::note_default() const {
    if (noted_.load(std::memory_order_relaxed) || noted_.exchange(true)) return;
    dprintfx(D_ALWAYS, "%s is not built yet\n", service_);
}
