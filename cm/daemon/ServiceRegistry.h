// The daemon's service slots: one per subsystem that stands on the daemon
// core, filled by that subsystem's install at the composition root
// (cm/programs) and published for the folders below (service<I>()). A slot
// that nobody filled answers with its interface's default.
#pragma once

#include <vector>

#include "cm/daemon/Scheduler.h"
#include "cm/machines/ReservationService.h"
#include "cm/records/HandlerOrders.h"
#include "cm/records/PreemptionService.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/TorusService.h"
#include "cm/daemon/StagingService.h"

class ServiceRegistry {
public:
    // Publishes every slot (the last registry made is the one in force).
    ServiceRegistry();
    ServiceRegistry(const ServiceRegistry&) = delete;
    ServiceRegistry& operator=(const ServiceRegistry&) = delete;

    ServiceSlot<HandlerOrders> handlers;
    ServiceSlot<SchedulerMaker> scheduler;
    ServiceSlot<PreemptionService> preemption;
    ServiceSlot<ReservationService> reservations;
    ServiceSlot<TorusService> torus;
    ServiceSlot<ScaleAcrossService> scale_across;
    ServiceSlot<StagingService> staging;

    // The slots in install order.
    std::vector<const ServiceSlotBase*> slots() const;
    // Logs each slot that is empty (debug class D_FULLDEBUG).
    void log_empty_slots() const;
};
