#include "cm/scheduler/PlanningData.h"

#include <mutex>

#include "cm/daemon/MachineMonitor.h"
#include "cm/daemon/Scheduler.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/scheduler/ClusterAvailabilitySpace.h"
#include "cm/scheduler/Hard.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clock.h"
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

std::shared_ptr<const std::vector<PathMachine>> server_list() {
    static std::mutex guard;
    static std::shared_ptr<const std::vector<PathMachine>> made;
    static const BTree* made_of = nullptr;
    static uint64_t made_at = 0;
    const BTree& tree = servers().tree();
    std::lock_guard<std::mutex> g(guard);
    if (!made || made_of != &tree || made_at != tree.stamp()) {
        auto list = std::make_shared<std::vector<PathMachine>>();
        list->reserve((size_t)tree.count());
        tree.each([&list](void* m) {
            auto* x = static_cast<cmMachine*>(m);
            list->push_back({x, x->machine_index});
        });
        made = std::move(list);
        made_of = &tree;
        made_at = tree.stamp();
    }
    return made;
}

ResourceAmount<int>* scheduler_counter() {
    Scheduler* s = daemon().scheduler;
    return s ? &s->idle_machines : nullptr;
}

PlanningState& state() {
    static PlanningState* s = new PlanningState;
    return *s;
}

SimpleVector<ResourceAllocation*>& allocations() { return state().resource_allocation_list; }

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

ClusterAvailabilityVSpace* availability_space(cmStep* searching) {
    cm& c = daemon();
    if (c.availability_space) return c.availability_space;
    auto* v = new ClusterAvailabilityVSpace(dynamic_cast<Hard*>(c.scheduler));
    v->setStep(searching);
    v->initialize();
    v->setStep(nullptr);
    c.availability_space = v;
    c.scheduling_time = Clock::now();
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
    return state().fastpath_interrupt_enabled.load() && daemon().fastpath_pending.load();
}

int64_t now() { return (int64_t)Clock::now(); }

bool scale_across_main(cmStep* s) { return service<ScaleAcrossService>().main_cluster(s); }

bool scale_across_configured() { return ZvConfig::this_cluster->scale_across_scheduling(); }

bool scale_across_main_cluster() {
    ClusterPin k = ZvConfig::this_cluster.get();
    if (!scale_across_configured()) return false;
    const ZvStanza* local = k->local_cluster();
    return local && local == k->main_scale_across_cluster();
}

bool adapter_preemption() { return ZvConfig::this_cluster->preemption_support() != 3; }

}  // namespace planning
