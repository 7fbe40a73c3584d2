/*
 * Connects the scheduler to a daemon and disconnects it again. install fills the daemon's service
 * slots, sets the availability hook, attaches the planning data and registers at_end callbacks
 * that release the rebalance timer, the queues and the staging slots. uninstall clears the hook
 * and the planning attachment, which those callbacks leave alone.
 */
#include "cm/scheduler/Install.h"

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/MachineMonitor.h"
#include "cm/daemon/ServiceRegistry.h"
#include "cm/scheduler/DstgSchedHelper.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/Rebalance.h"
#include "cm/scheduler/SchedulerKinds.h"

namespace cmscheduler {

void install(DaemonContext& daemon) {
    static SchedulerKindMaker kinds;
    if (!daemon.services().scheduler.filled()) daemon.services().scheduler.fill(&kinds);
    machine_monitor::make_availability_space = &planning::make_availability_space;
    planning::attach(&daemon);
    RebalanceScan::install(daemon.core().timers.rebalance, &daemon.queues());
    cm* core = &daemon.core();
    daemon.at_end([core] { RebalanceScan::install(core->timers.rebalance, nullptr); });

    // Data staging: the daemon core's queueing slot and the pass's slot.
    DstgSchedHelper& dstg = DstgSchedHelper::instance();
    dstg.useQueues(&daemon.queues());
    daemon.services().staging.fill(&dstg);
    install_planning_service<DataStagingPlanning>(&dstg);
    StepQueues* queues = &daemon.queues();
    ServiceRegistry* services = &daemon.services();
    daemon.at_end([queues, services] {
        DstgSchedHelper& h = DstgSchedHelper::instance();
        // The queues are dropped only while they are still this daemon's: if a later install has
        // pointed the shared helper at other queues, those must stay.
        if (h.usedQueues() == queues) h.useQueues(nullptr);
        if (services->staging.filled_with() == &h) services->staging.fill(nullptr);
        if (ServiceSlot<DataStagingPlanning>::current().filled_with() == &h) install_planning_service<DataStagingPlanning>(nullptr);
    });
}

void uninstall() {
    machine_monitor::make_availability_space = nullptr;
    planning::attach(nullptr);
}

}  // namespace cmscheduler
