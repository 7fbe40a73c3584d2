#include "cm/scheduler/Install.h"

#include "cm/daemon/MachineMonitor.h"
#include "cm/scheduler/PlanningData.h"

namespace cmscheduler {

void install(cm& daemon) {
    (void)daemon;
    machine_monitor::make_availability_space = &planning::make_availability_space;
}

void uninstall() { machine_monitor::make_availability_space = nullptr; }

}  // namespace cmscheduler
