/*
 * Builds the daemon object and gives it a callback that runs four folder installs in a fixed
 * order; the caller must delete the returned object.
 */
#include "cm/programs/Negotiator.h"

#include "cm/daemon/cm.h"
#include "cm/handlers/Install.h"
#include "cm/preemption/Install.h"
#include "cm/reservations/Install.h"
#include "cm/scheduler/Install.h"

void install_subsystems(DaemonContext& daemon) {
    cmhandlers::install(daemon);
    cmscheduler::install(daemon);
    cmpreemption::install(daemon);
    cmreservations::install(daemon);
}

cm* build_negotiator() {
    cm* daemon = new cm;
    daemon->set_installer(&install_subsystems);
    return daemon;
}
