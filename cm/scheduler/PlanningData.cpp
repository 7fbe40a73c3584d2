/*
 * Gives the planner the installed daemon's records, machine paths and cluster-availability space
 * through one atomic context pointer, which attach sets and the context's end clears. Whatever
 * goes through daemon() needs a context attached first, while the planner's own state is a
 * process-wide object that needs none. The availability space is built on first request and kept
 * in the daemon until it is deleted. The machine array and the scale-across answers are cached,
 * and made again when the tree's stamp or the configuration count no longer matches.
 */
#include "cm/scheduler/PlanningData.h"

#include <atomic>
#include <mutex>

#include "cm/daemon/DaemonContext.h"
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

namespace {
std::atomic<DaemonContext*> attached{nullptr};
}  // namespace

void attach(DaemonContext* c) {
    attached.store(c);
    if (c) c->at_end([c] {
            DaemonContext* was = c;
            // Clears the pointer only while it still names the ending context; if another was
            // attached meanwhile, the exchange fails and the newer one stays.
            attached.compare_exchange_strong(was, nullptr);
        });
}

cm& daemon() {
    DaemonContext* c = attached.load();
    if (!c) zvexcept("The planner needs the daemon object, and there is none.");
    return c->core();
}

ClusterAvailabilityVSpace* existing_availability_space() {
    DaemonContext* c = attached.load();
    return c ? c->core().availability_space : nullptr;
}

BTreeManager<UserRec, char>& users() { return daemon().queues.userpath; }
BTreeManager<GroupRec, char>& groups() { return daemon().queues.grouppath; }
BTreeManager<ClassRec, char>& classes() { return daemon().paths.classpath; }
MachinePath& servers() { return serverpath(); }
MachinePath& cloud_servers() { return Cloudserverpath(); }

std::shared_ptr<const std::vector<PathMachine>> server_list() {
    static std::mutex guard;
    static std::shared_ptr<const std::vector<PathMachine>> made;
    static const BTree* made_of = nullptr;
    static uint64_t made_at = 0;
    const BTree& tree = servers().tree();
    std::lock_guard<std::mutex> g(guard);
    // The stamp alone is not enough: a different tree could carry the same number, so its address
    // is compared too.
    if (!made || made_of != &tree || made_at != tree.stamp()) {
        auto list = std::make_shared<std::vector<PathMachine>>();
        list->reserve((size_t)tree.count());
        tree.each([&list](void* m) {
            auto* x = static_cast<cmMachine*>(m);
            list->push_back({x, x->machine_index});
        });
        // Callers still walking the former array keep it alive through their own shared pointer;
        // its machines are plain pointers that it does not own.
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
    // Never deleted, so the state stays usable while static objects are destroyed at process exit.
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
    if (!c.availability_space)
        if (cmStep* held = state().searching_step) return availability_space(held);
    ClusterAvailabilityVSpace* v = c.getClusterAvailabilityVSpace();
    if (!v) c.availability_space = v = make_availability_space(c);
    return v;
}

// Scopes nest: with A named, a scope for B names B and its end puts A back, so they must end in
// reverse order.
SearchingStep::SearchingStep(cmStep* s) : outer_(state().searching_step) { state().searching_step = s; }
SearchingStep::~SearchingStep() { state().searching_step = outer_; }

ClusterAvailabilityVSpace* availability_space(cmStep* searching) {
    cm& c = daemon();
    if (c.availability_space) return c.availability_space;
    auto* v = new ClusterAvailabilityVSpace(dynamic_cast<Hard*>(c.scheduler));
    // The step is set only for the gathering, and the daemon receives the space once that is done.
    v->setStep(searching);
    v->initialize();
    v->setStep(nullptr);
    c.availability_space = v;
    c.settings.scheduling_time = Clock::now();
    return v;
}

void delete_availability_space() {
    cm& c = daemon();
    ClusterAvailabilityVSpace* v = c.availability_space;
    // Emptied before the delete, so a lookup during the destructor cannot find the dying space.
    c.availability_space = nullptr;
    delete v;
}

ZvResourceList& floating_resources() {
    static ZvResourceList* list = new ZvResourceList;
    return *list;
}

bool fastpath_interrupt() {
    // The flag is tested first, so with interruption disabled no daemon is needed.
    return state().fastpath_interrupt_enabled.load() && daemon().dispatch.fastpath_pending.load();
}

int64_t now() { return (int64_t)Clock::now(); }

bool scale_across_main(cmStep* s) { return service<ScaleAcrossService>().main_cluster(s); }

namespace {
// The two scale-across answers of the configuration in force, asked several
// times a start: kept with the configuration count they were read under
// (bit 0 configured, bit 1 main cluster, the count above them), so that a
// call reads one atomic word instead of taking the configuration's lock.
// A word read under an older count is read again; one stored under a count
// that a newer configuration has since replaced no longer matches it.
std::atomic<int64_t> scale_across_word{-1};

int scale_across_bits() {
    // Read before the configuration: if a newer one arrives in between, its answers go under the
    // older count and are merely read again.
    const int64_t count = ZvConfig::global_config_count.load();
    const int64_t word = scale_across_word.load(std::memory_order_acquire);
    // The initial -1 fails the first test. Count 5 with both bits set is stored as 23: 23 >> 2
    // gives 5, 23 & 3 gives 3.
    if (word >= 0 && (word >> 2) == count) return (int)(word & 3);
    ClusterPin k = ZvConfig::this_cluster.get();
    int bits = 0;
    if (k->scale_across_scheduling()) {
        bits |= 1;
        const ZvStanza* local = k->local_cluster();
        if (local && local == k->main_scale_across_cluster()) bits |= 2;
    }
    scale_across_word.store((count << 2) | bits, std::memory_order_release);
    return bits;
}
}  // namespace

bool scale_across_configured() { return (scale_across_bits() & 1) != 0; }

bool scale_across_main_cluster() { return (scale_across_bits() & 2) != 0; }

bool adapter_preemption() { return ZvConfig::this_cluster->preemption_support() != 3; }

}  // namespace planning
