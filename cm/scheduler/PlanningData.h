// The daemon's data the planner reads and writes: the record and machine
// paths, the scheduler's own counter, the resource-allocation list, the
// cluster-availability virtual space, the cluster's floating resources and
// the two cluster settings the accounting depends on. All of it belongs to
// the daemon the scheduler was installed in (its context, given to
// cmscheduler::install); the planner runs under the daemon's control lock.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "util/SimpleVector.h"
#include "zvapi/model/machine/ZvResource.h"

class ClusterAvailabilityVSpace;
class DaemonContext;
class ResourceAllocation;

namespace planning {

// The planner's own state, one per process like the timeline's table: the
// resource-allocation list (every recorded claim on future resources: top
// dogs, reservation and schedule-window allocations), the longest remaining
// wall clock of the waiting steps (found by the pass's preparation) and
// whether long searches may be given up for a fast-path step.
struct PlanningState {
    SimpleVector<ResourceAllocation*> resource_allocation_list{0, 5};
    int64_t longest_wall_clock_remaining = 0;
    std::atomic<bool> fastpath_interrupt_enabled{true};
    // A search gave up for a waiting fast-path step: the pass decides the
    // interrupted step again once the fast-path steps are decided.
    std::atomic<bool> dispatch_interrupted{false};
    // The step whose lock the pass holds while it plans spaces for it (an
    // availability space first built then gives that lock up around its
    // gathering); null outside such a search.
    cmStep* searching_step = nullptr;
};
PlanningState& state();

// Names the step whose lock the caller holds for the searches in its scope.
class SearchingStep {
public:
    explicit SearchingStep(cmStep* s);
    ~SearchingStep();
    SearchingStep(const SearchingStep&) = delete;
    SearchingStep& operator=(const SearchingStep&) = delete;

private:
    cmStep* outer_;
};

// The daemon the scheduler was installed in; a broken invariant when there
// is none.
cm& daemon();
// Sets that daemon's context (install), or none; forgotten when the context
// ends.
void attach(DaemonContext* c);
// The cluster-availability virtual space of the installed daemon's pass
// when one was built (none without a daemon).
ClusterAvailabilityVSpace* existing_availability_space();

// Every member of an index in its order; `f` does not change the index,
// and the index's lock is the caller's business.
template <class O, class K, class F>
void for_each(BTreeManager<O, K>& index, F f) {
    index.tree().each([&f](void* m) { f(static_cast<O*>(m)); });
}

BTreeManager<UserRec, char>& users();
BTreeManager<GroupRec, char>& groups();
BTreeManager<ClassRec, char>& classes();
// The machines that may run steps now, in MACHPRIO order (the caller holds
// "serverpath"), and the cloud server path.
MachinePath& servers();
MachinePath& cloud_servers();
// The server path's machines in its order with their machine numbers, as
// one array: made again only when the path changed since the last call
// (the caller holds "serverpath"), so a walk of it touches no machine.
struct PathMachine {
    cmMachine* machine;
    int number;
};
std::shared_ptr<const std::vector<PathMachine>> server_list();
// The backfill scheduler's counter of idle machines (null before the
// daemon made a scheduler).
ResourceAmount<int>* scheduler_counter();
// The resource-allocation list of the state.
SimpleVector<ResourceAllocation*>& allocations();
// The daemon's cluster-availability virtual space of the pass, built on
// first use; and forgetting it (it is deleted).
ClusterAvailabilityVSpace* availability_space();
// The same for a search whose step the caller holds locked: a space built
// now gathers with the step set, so the step's lock is given up and taken
// again around the gathering as the lock order wants.
ClusterAvailabilityVSpace* availability_space(cmStep* searching);
// A new space over the daemon's holders, gathered (the daemon's maker).
ClusterAvailabilityVSpace* make_availability_space(cm& c);
void delete_availability_space();
// The cluster's floating resources (cluster-wide consumables).
ZvResourceList& floating_resources();

// Fast-path interruption is allowed and a fast-path step is waiting.
bool fastpath_interrupt();

// The daemon's clock (seconds).
int64_t now();

// The step belongs to a scale-across setup of which this cluster is the
// main cluster (its machines are the local clusters').
bool scale_across_main(cmStep* s);
// The cluster takes part in scale-across scheduling; as its main cluster.
bool scale_across_configured();
bool scale_across_main_cluster();
// Preemption by suspension also gives the adapter windows back (the
// cluster's preemption support is not NO_ADAPTER).
bool adapter_preemption();

}  // namespace planning
