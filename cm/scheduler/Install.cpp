#include "cm/scheduler/Install.h"

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/MachineMonitor.h"
#include "cm/daemon/ServiceRegistry.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/SchedulerKinds.h"

namespace cmscheduler {

void install(DaemonContext& daemon) {
    static SchedulerKindMaker kinds;
    if (!daemon.services().scheduler.filled()) daemon.services().scheduler.fill(&kinds);
    machine_monitor::make_availability_space = &planning::make_availability_space;
    planning::attach(&daemon);
}

void uninstall() {
    machine_monitor::make_availability_space = nullptr;
    planning::attach(nullptr);
}

}  // namespace cmscheduler
