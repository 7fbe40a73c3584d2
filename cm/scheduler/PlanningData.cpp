#include "cm/scheduler/PlanningData.h"

#include <ctime>

#include "cm/daemon/MachineMonitor.h"
#include "cm/daemon/Scheduler.h"
#include "cm/records/StepSubsystems.h"
#include "cm/scheduler/ClusterAvailabilitySpace.h"
#include "cm/scheduler/Hard.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/zvexcept.h"

namespace planning {

cm& daemon() {
    if (!cm::thecm) zvexcept("The planner needs the daemon object, and there is none.");
    return *cm::thecm;
}

BTreeManager<UserRec, char>& users() { return daemon().queues.userpath; }
BTreeManager<GroupRec, char>& groups() { return daemon().queues.grouppath; }
BTreeManager<ClassRec, char>& classes() { return daemon().classpath; }
MachinePath& servers() { return serverpath(); }
MachinePath& cloud_servers() { return Cloudserverpath(); }

ResourceAmount<int>* scheduler_counter() {
    Scheduler* s = daemon().scheduler;
    return s ? &s->idle_machines : nullptr;
}

SimpleVector<ResourceAllocation*>& allocations() { return daemon().resource_allocation_list; }

ClusterAvailabilityVSpace* make_availability_space(cm& c) {
    auto* v = new ClusterAvailabilityVSpace(dynamic_cast<Hard*>(c.scheduler));
    v->initialize();
    return v;
}

ClusterAvailabilityVSpace* availability_space() {
    cm& c = daemon();
    ClusterAvailabilityVSpace* v = c.getClusterAvailabilityVSpace();
    if (!v) c.availability_space = v = make_availability_space(c);
    return v;
}

void delete_availability_space() {
    cm& c = daemon();
    ClusterAvailabilityVSpace* v = c.availability_space;
    c.availability_space = nullptr;
    delete v;
}

ZvResourceList& floating_resources() {
    static ZvResourceList* list = new ZvResourceList;
    return *list;
}

bool fastpath_interrupt() {
    cm& c = daemon();
    return c.fastpath_interruptible.load() && c.fastpath_pending.load();
}

int64_t now() { return (int64_t)time(nullptr); }

bool scale_across_main(cmStep* s) { return step_subsystems().scale_across_main_cluster(s); }

bool scale_across_configured() { return ZvConfig::this_cluster->get_bool("SCALE_ACROSS_SCHEDULING"); }

bool scale_across_main_cluster() {
    ClusterPin k = ZvConfig::this_cluster.get();
    if (!scale_across_configured()) return false;
    const ZvStanza* local = k->local_cluster();
    return local && local == k->main_scale_across_cluster();
}

bool adapter_preemption() { return machine_hooks().preemption_support() != 3; }

}  // namespace planning
