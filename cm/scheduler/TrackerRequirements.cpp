// The requirements of one step for a planning method: reset on everything
// the step touches, the step's needs added, or subtracted. Records shared by
// several steps then hold the total of the steps added.

#include <algorithm>

#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/machines/cmPCoreManager.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/UserRec.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "cm/scheduler/StepResources.h"
#include "cm/scheduler/TrackerSteps.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"

namespace {
// Sets the requirement amounts on machines, adapters, owner and class records, the schedd,
// floating resources and torus components to what one step or a group of steps needs. The order is
// reset, then add: a shared record must be reset before the first need goes on it and not again
// after, or the needs of earlier steps are lost. The one-step calls and the calls for several
// steps share the same reset and add helpers. The plain and flat ways gather sums by machine
// number first and write each machine once; their sums stay with the thread and must be zero again
// when a call ends. Subtraction works on the amounts as they stand, without a reset.
typedef PreemptResourcesTracker T;

// The per-method switches.
bool counts_steps(int method) { return method == T::SUSPEND || method == T::TERMINATE; }
// SUSPEND is not among these, so the flag handed to StepResources is false for it.
bool counts_all_consumables(int method) { return method == T::TERMINATE || method == T::ASSIGN_STEP; }
// For TERMINATE and ASSIGN_STEP the answer is fixed; for other methods it comes from
// planning::adapter_preemption().
bool counts_adapters(int method) {
    return method == T::TERMINATE || method == T::ASSIGN_STEP || planning::adapter_preemption();
}

// The cast gives null when the machine has no such manager or has one of another type, so the
// callers of these three helpers test the result before using it.
cmCpuManager* cpu_of(cmMachine* m) { return dynamic_cast<cmCpuManager*>(m->cpu_manager); }
cmMcmManager* mcm_of(cmMachine* m) { return dynamic_cast<cmMcmManager*>(m->mcm_manager); }
cmPCoreManager* cores_of(cmMachine* m) { return dynamic_cast<cmPCoreManager*>(m->pcore_manager); }

template <class F>
void each_cpu_usage(NodeMachineUsage* u, F f) {
    // An entry may come without a usage; it then has no CPU usages to visit. The cursor must start
    // at null for the list to begin at its head.
    if (!u) return;
    UiList<CpuUsage>::cursor_t c = nullptr;
    for (CpuUsage* cu = u->cpuUsages.list().next(c); cu; cu = u->cpuUsages.list().next(c)) f(cu);
}

// True when there was one.
template <class F>
bool each_requirement(const LazyContextList<ResourceReq>& reqs, F f) {
    bool any = false;
    UiList<ResourceReq>::cursor_t c = nullptr;
    for (ResourceReq* r = reqs.list().next(c); r; r = reqs.list().next(c)) {
        f(r);
        any = true;
    }
    return any;
}

// The consumable requirements of a node on a machine: its own with count 1,
// then every task's with count t. True when there was one.
bool node_consumables(Node* n, cmMachine* m, int t, bool count_all, bool positive) {
    StepResources own(count_all, 2, m, 1, positive);
    // A node with one requirement of its own and two tasks with one each, at t = 3, makes one call
    // with count 1 and two calls with count 3.
    bool any = each_requirement(n->resourceReqs, [&own](ResourceReq* r) { own(r); });
    // Without tasks on the machine, the node's own requirements still count and the tasks' are
    // left out.
    if (t <= 0) return any;
    StepResources per_task(count_all, 1, m, t, positive);
    UiList<Task>::cursor_t c = nullptr;
    for (Task* k = n->tasks.list().next(c); k; k = n->tasks.list().next(c))
        any |= each_requirement(k->resourceReqs, [&per_task](ResourceReq* r) { per_task(r); });
    return any;
}

// Whether the node or one of its tasks names a resource requirement (when
// neither does, node_consumables finds none on any machine).
bool names_requirements(Node* n) {
    // Stops at the first requirement found. The answer does not depend on a machine, so one answer
    // serves all the entries of the node.
    if (n->resourceReqs.list().count() > 0) return true;
    UiList<Task>::cursor_t c = nullptr;
    for (Task* k = n->tasks.list().next(c); k; k = n->tasks.list().next(c))
        if (k->resourceReqs.list().count() > 0) return true;
    return false;
}

// On the main scale-across cluster: the first node's tasks' requirements
// of the cluster's floating resources, T times. True when there was one.
bool scale_across_consumables(cmStep* s, int total, bool count_all, bool positive) {
    UiList<Node>::cursor_t c = nullptr;
    Node* n = s->nodes.list().next(c);
    // A step without nodes requires nothing here. No machine is passed to StepResources below,
    // since the requirements are on the cluster.
    if (!n) return false;
    bool any = false;
    StepResources f(count_all, 4, nullptr, total, positive);
    UiList<Task>::cursor_t tc = nullptr;
    for (Task* k = n->tasks.list().next(tc); k; k = n->tasks.list().next(tc))
        any |= each_requirement(k->resourceReqs, [&f](ResourceReq* r) { f(r); });
    return any;
}

int scale_across_tasks(cmStep* s) {
    ScaleAcrossStepData* d = s->getScaleAcross();
    // A step without scale-across data counts as zero tasks.
    return d ? d->totalTasks : 0;
}

// Each adapter of each network usage of the step on the machine.
template <class F>
void each_usage_adapter(cmStep* s, cmMachine* m, F f) {
    // Two usages can lead to the same adapter, and f is then called twice for it. That is right
    // for adding needs, but a reset must go through a set of the adapters already seen.
    for (ZvNetworkUsage* u : s->networkUsages)
        for (ZvAdapter* a : usage_adapters_of(m, u)) f(u, a);
}

// A walk over a step's entries fetches each entry's machine and usage
// kFetchAhead entries ahead and, half as far ahead, once the machine's
// table has come, its run-class records; the first entries are fetched
// before the walk, together.
constexpr size_t kFetchAhead = 4;
using tracker::fetch_records;
[[gnu::always_inline]] inline void fetch_first(std::span<const StepMachineTasks> entries) {
    // The smaller of the two sizes keeps the loop inside a step that has fewer entries than the
    // fetch distance.
    const size_t n = std::min(entries.size(), kFetchAhead);
    for (size_t i = 0; i < n; ++i) tracker::fetch_machine(entries[i].machine);
}
[[gnu::always_inline]] inline void fetch_ahead(std::span<const StepMachineTasks> entries, size_t i) {
    // The nearer fetch stands before the early return, so it goes on when the farther one has run
    // out. With 6 entries, at i = 3 the records of entry 5 are still fetched, while entry 7 does
    // not exist.
    if (i + kFetchAhead / 2 < entries.size()) fetch_records(entries[i + kFetchAhead / 2].machine);
    if (i + kFetchAhead >= entries.size()) return;
    const StepMachineTasks& e = entries[i + kFetchAhead];
    tracker::fetch_machine(e.machine);
    // The usage's CPU list, which the walk asks for its count.
    if (e.usage) __builtin_prefetch(&e.usage->cpuUsages);
}

void reset_record(ResourceAmount<int>& steps, ResourceAmount<int>& tasks) {
    steps.resetRequirement();
    tasks.resetRequirement();
}
}  // namespace

// The method plays no part: the reset covers the same amounts whichever of them the method will
// raise.
void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* s, int method) {
    (void)method;
    tracker::initialize_requirements(s, step_machine_tasks(s));
}

// Adds to whatever the requirements hold, so an initialize must come first when the result is to
// be this step's alone. Calling it for several steps after their resets gives their total.
void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* s, int method) {
    tracker::increase_requirements(s, method, step_machine_tasks(s));
}

namespace {
// The step's records and its schedd's steps_scheduled.
void reset_step_records(cmStep* s) {
    // Each record is optional and may be shared with other steps. When several steps are planned
    // together, this must run for all of them before any needs are added.
    if (s->userRec) reset_record(s->userRec->steps_running, s->userRec->cur_total_tasks);
    if (s->groupRec) reset_record(s->groupRec->steps_running, s->groupRec->cur_total_tasks);
    if (s->userClassRec) reset_record(s->userClassRec->steps_running, s->userClassRec->cur_total_tasks);
    if (ClassRec* c = s->classRec) {
        reset_record(c->steps_running, c->cur_total_tasks);
        c->num_init_avail.resetRequirement();
        c->num_node_avail.resetRequirement();
    }
    if (cmMachine* sm = s->scheddMachine.get()) sm->scheduled_jobs.resetRequirement();
}

// The step's top-dog counter and torus components.
void reset_step_others(cmStep* s) {
    if (s->topDog) s->topDog->counter.resetRequirement();
    TorusPlanning& torus = planning_service<TorusPlanning>();
    // Asked only when torus planning is enabled and the step has a partition, the same condition
    // under which needs are added and subtracted.
    if (torus.enabled() && s->jxPartition) torus.initializeRequirementsOnResources(s->jxPartition.get());
}

// Everything of the machine that a step's entry on it requires, the
// adapters aside.
[[gnu::always_inline]] inline void reset_machine(cmMachine* m) {
    // Wipes the needs of all steps on this machine, not of one, so it may run again only while
    // nothing has been added since. Adapters are left out because they are reached through a
    // step's network usages.
    m->steps_running.resetRequirement();
    m->running_tasks.resetRequirement();
    m->running_dstg_tasks.resetRequirement();
    m->exclusive_use.resetRequirement();
    m->runclass_table.each([](RunClassRec* r) {
        // The record's class and limit, which the charge that follows
        // reads: asked for now, beside the requirement set here.
        __builtin_prefetch(r, 0, 3);
        r->count.resetRequirement();
    });
    m->resources().reset_requirements();
    if (cmCpuManager* cpu = cpu_of(m)) cpu->initializeRequirementsOnResources();
    if (cmMcmManager* mcm = mcm_of(m)) mcm->initializeRequirementsOnResources();
    if (cmPCoreManager* cores = cores_of(m)) cores->initializeRequirementsOnResources();
}

// A step's needs added entry by entry: what depends on the step alone is
// read once.
class EntryNeeds {
public:
    EntryNeeds(cmStep* s, int method)
        : s_(s),
          cls_(s->classRec),
          all_(counts_all_consumables(method)),
          adapters_(counts_adapters(method) && !s->networkUsages.empty()),
          dstg_(tracker::data_staging_class(s)),
          runclass_counts_(!dstg_ || tracker::data_staging_step(s)),
          excl_(tracker::exclusive(s)) {}

    // The entry's needs added; its tasks are counted into `tasks`.
    [[gnu::always_inline]] void add(const StepMachineTasks& mt) {
        cmMachine* m = mt.machine;
        const int t = mt.tasks;
        // Counts one for each entry, not for each step: a step with two entries on the same
        // machine raises steps_running by 2.
        m->steps_running.increaseRequirement(1);
        // The tasks go to one of the two counters and zero goes to the other. With t = 4, a data
        // staging class gives 0 and 4, another class 4 and 0.
        m->running_tasks.increaseRequirement(dstg_ ? 0 : t);
        m->running_dstg_tasks.increaseRequirement(dstg_ ? t : 0);
        // Exclusive use is a yes or no, so the requirement stops at 1. A second exclusive entry on
        // the machine finds 1 there and adds nothing.
        if (excl_ && m->exclusive_use.getAmountRequirement() < 1) m->exclusive_use.increaseRequirement(1);
        if (cls_) {
            // The machine's table first: the record is nearly always there.
            RunClassRec* r = m->runclass_table.find(cls_);
            (r ? r : m->get_runclass(cls_))->count.increaseRequirement(runclass_counts_ ? t : 0);
        }
        if (adapters_)
            each_usage_adapter(s_, m, [t](ZvNetworkUsage* u, ZvAdapter* a) {
                // The amount is worked out by the adapter from the windows per task and the tasks
                // of this entry, so two usages on one adapter add up.
                a->planned_use.increaseRequirement(a->planned_amount(u->windows_per_task(), t));
            });
        // Most of the cost here is in the three casts, so they are skipped when the entry has no
        // CPU usages.
        if (mt.usage && mt.usage->cpuUsages.list().count() > 0) {
            // The machine's managers, found once for all its usages.
            cmMcmManager* mcm = mcm_of(m);
            cmPCoreManager* cores = cores_of(m);
            cmCpuManager* cpu = cpu_of(m);
            cmStep* s = s_;
            each_cpu_usage(mt.usage, [mcm, cores, cpu, s](CpuUsage* cu) {
                if (mcm) mcm->increaseRequirementsOnResources(cu);
                if (cores) cores->increaseRequirementsOnResources(cu, s->pcoreReq);
                if (cpu) cpu->increaseRequirementsOnResources(cu);
            });
        }
        // The entries come node by node: each node's requirements are
        // looked for once.
        if (mt.node != node_) {
            node_ = mt.node;
            node_names_ = names_requirements(node_);
        }
        // The node's own requirements are added for each entry, with count 1, because each entry
        // places the node on a machine.
        if (node_names_) consumables |= node_consumables(mt.node, m, t, all_, true);
        tasks += t;
    }

    // Both results are complete only after the last entry has been added; the callers read them
    // after the walk and pass the task total on to add_step_needs.
    int tasks = 0;
    bool consumables = false;

private:
    cmStep* s_;
    ClassRec* cls_;
    // dstg_ must stay declared before runclass_counts_: members are initialised in the order of
    // declaration, and the constructor computes runclass_counts_ from dstg_.
    bool all_, adapters_, dstg_, runclass_counts_, excl_;
    Node* node_ = nullptr;
    bool node_names_ = false;
};

// The needs of the step beside its machines': its records, its schedd,
// its top dog and torus components, with T tasks.
void add_step_needs(cmStep* s, int method, int T) {
    // Under ASSIGN_STEP, S is 0: a step with 8 tasks raises the user's tasks by 8 and its steps by
    // 0. The user-class record below counts the step as 1 under any method. The parameter T hides
    // the typedef of the same name.
    const int S = counts_steps(method) ? 1 : 0;
    if (UserRec* u = s->userRec) {
        u->steps_running.increaseRequirement(S);
        u->cur_total_tasks.increaseRequirement(T);
    }
    if (GroupRec* g = s->groupRec) {
        g->steps_running.increaseRequirement(S);
        g->cur_total_tasks.increaseRequirement(T);
    }
    if (AuxClassRec* cu = s->userClassRec) {
        cu->steps_running.increaseRequirement(1);
        cu->cur_total_tasks.increaseRequirement(T);
    }
    if (ClassRec* c = s->classRec) {
        c->steps_running.increaseRequirement(S);
        c->cur_total_tasks.increaseRequirement(T);
        // The machines of such a step are not walked, so its tasks are put on the class's
        // initiators here instead.
        if (planning::scale_across_main(s)) c->num_init_avail.increaseRequirement(T);
    }
    // scheduled_jobs follows the same rule as the step counters, so under ASSIGN_STEP the schedd
    // is left as it is.
    if (S == 1)
        if (cmMachine* sm = s->scheddMachine.get()) sm->scheduled_jobs.increaseRequirement(1);
    if (s->topDog) s->topDog->counter.increaseRequirement(1);
    TorusPlanning& torus = planning_service<TorusPlanning>();
    if (torus.enabled() && s->jxPartition) torus.increaseRequirementsOnResourcesBy(s->jxPartition.get());
}
}  // namespace

void tracker::initialize_requirements(cmStep* s, std::span<const StepMachineTasks> entries,
                                      tracker::Seen<cmMachine*>* reset) {
    dprintfx(D_ENTRY, "initializeRequirementsOnResources: Entered\n");
    reset_step_records(s);
    // On the main scale-across cluster no machine is charged when the needs are added, so none has
    // to be reset here.
    if (!planning::scale_across_main(s)) {
        tracker::Seen<std::pair<cmMachine*, ZvAdapter*>, tracker::PairHash> adapters;
        fetch_first(entries);
        for (size_t i = 0; i < entries.size(); ++i) {
            fetch_ahead(entries, i);
            cmMachine* m = entries[i].machine;
            // Without a set, a machine is reset at each of its entries, which does no harm because
            // nothing is added during this walk. With a set shared between calls, a machine seen
            // by an earlier call is passed over.
            if (!reset || reset->first(m)) reset_machine(m);
            each_usage_adapter(s, m, [&](ZvNetworkUsage*, ZvAdapter* a) {
                if (adapters.first({m, a})) a->planned_use.resetRequirement();
            });
        }
    }
    planning::floating_resources().reset_requirements();
    reset_step_others(s);
    dprintfx(D_ENTRY, "initializeRequirementsOnResources: Exiting\n");
}

bool tracker::increase_requirements(cmStep* s, int method, std::span<const StepMachineTasks> entries) {
    dprintfx(D_ENTRY, "increaseRequirementsOnResourcesBy: Entered\n");
    bool consumables = false;
    int T = 0;
    // Both ways yield the step's task total and whether any consumable was required. The total
    // must be known before add_step_needs, which puts it on the owner and class records.
    if (!planning::scale_across_main(s)) {
        EntryNeeds needs(s, method);
        for (size_t i = 0; i < entries.size(); ++i) {
            fetch_ahead(entries, i);
            needs.add(entries[i]);
        }
        T = needs.tasks;
        consumables = needs.consumables;
    } else {
        T = scale_across_tasks(s);
        consumables = scale_across_consumables(s, T, counts_all_consumables(method), true);
    }
    add_step_needs(s, method, T);
    dprintfx(D_ENTRY, "increaseRequirementsOnResourcesBy: Exiting\n");
    return consumables;
}

namespace {
// A step's entries after its records are reset: each machine reset at its
// first entry (`firsts`), each adapter at its first use, then the entry's
// needs added; the step's tasks in `T`. With `fetch` the walk fetches its
// entries ahead.
[[gnu::always_inline]] inline bool reset_and_add(cmStep* s, int method, std::span<const StepMachineTasks> entries,
                                                 const uint8_t* firsts, tracker::Seen<ZvAdapter*>& adapters,
                                                 bool fetch, int& T) {
    // No machine is reset and no entry is read for such a step, so its marks in firsts have no
    // effect.
    if (planning::scale_across_main(s)) {
        T = scale_across_tasks(s);
        return scale_across_consumables(s, T, counts_all_consumables(method), true);
    }
    EntryNeeds needs(s, method);
    const bool usages = !s->networkUsages.empty();
    if (fetch) fetch_first(entries);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (fetch) fetch_ahead(entries, i);
        const StepMachineTasks& mt = entries[i];
        // For machines A, B, A the marks are 1, 1, 0. The second entry on A must not reset it, or
        // the needs just added by the first would be lost.
        if (firsts[i]) reset_machine(mt.machine);
        if (usages)
            each_usage_adapter(s, mt.machine, [&](ZvNetworkUsage*, ZvAdapter* a) {
                // The set belongs to the caller and can span several steps, so an adapter used by
                // two of them is reset once, before its first need.
                if (adapters.first(a)) a->planned_use.resetRequirement();
            });
        needs.add(mt);
    }
    T = needs.tasks;
    return needs.consumables;
}
}  // namespace

bool tracker::requirements_of(cmStep* s, int method, std::span<const StepMachineTasks> entries,
                              const uint8_t* firsts) {
    dprintfx(D_ENTRY, "initializeRequirementsOnResources: Entered\n");
    reset_step_records(s);
    // Must come before reset_and_add, which can put requirements on the floating resources while
    // it walks the step.
    planning::floating_resources().reset_requirements();
    reset_step_others(s);
    tracker::Seen<ZvAdapter*> adapters;
    int T = 0;
    const bool consumables = reset_and_add(s, method, entries, firsts, adapters, true, T);
    dprintfx(D_ENTRY, "initializeRequirementsOnResources: Exiting\n");
    add_step_needs(s, method, T);
    return consumables;
}

// firsts holds one mark for each entry of all the visits, laid end to end in the order of the
// visits.
bool tracker::several_requirements(const std::vector<StepVisit>& visits, int method, const uint8_t* firsts) {
    dprintfx(D_ENTRY, "initializeRequirementsOnResources: Entered\n");
    // What the steps share beside their machines is reset before any of
    // them adds to it; a machine is reset at its first entry, before the
    // first need on it is added.
    for (const StepVisit& v : visits) {
        // Two steps of one user with 4 and 6 tasks must leave 10 on the user's record. Resetting
        // inside the loop below would wipe the first step's 4 and leave 6.
        reset_step_records(v.step);
        reset_step_others(v.step);
    }
    planning::floating_resources().reset_requirements();
    bool consumables = false;
    tracker::Seen<ZvAdapter*> adapters;
    size_t g = 0;
    for (const StepVisit& v : visits) {
        // No fetches ahead: the machines of many steps come again and
        // again, mostly fetched already.
        int T = 0;
        consumables |= reset_and_add(v.step, method, v.entries, firsts + g, adapters, false, T);
        // Moves past this visit's marks: after visits of 3 and 2 entries, a third one reads its
        // marks from position 5.
        g += v.entries.size();
        add_step_needs(v.step, method, T);
    }
    dprintfx(D_ENTRY, "increaseRequirementsOnResourcesBy: Exiting\n");
    return consumables;
}

// True when the step needs nothing beyond counts of steps and tasks on its machines, run classes
// and records. This is the condition for plain_requirements, which handles neither exclusive use,
// adapters and CPU usages nor consumables.
bool tracker::plain_step(cmStep* s, std::span<const StepMachineTasks> entries) {
    if (planning::scale_across_main(s) || tracker::exclusive(s) || !s->networkUsages.empty()) return false;
    Node* node = nullptr;
    for (const StepMachineTasks& mt : entries) {
        // An entry without a machine rules the step out, because the sums are kept by machine
        // number.
        if (!mt.machine) return false;
        if (mt.node != node) {
            node = mt.node;
            if (names_requirements(node)) return false;
        }
        if (mt.usage && mt.usage->cpuUsages.list().count() > 0) return false;
    }
    return true;
}

namespace {
// Sums by machine number, kept by the thread (zero between uses).
struct PlainSums {
    std::vector<int> steps, tasks, dstg;
    std::vector<std::vector<int>> run;  // by the run's class, then number
    void fit(size_t n, size_t classes) {
        // The three vectors grow together, so the size of one speaks for all. They do not shrink,
        // and new places start at zero like the old ones between uses.
        if (steps.size() < n) {
            steps.resize(n, 0);
            tasks.resize(n, 0);
            dstg.resize(n, 0);
        }
        if (run.size() < classes) run.resize(classes);
        // Each class has its own row and rows may have been sized by different calls, so each is
        // tested by itself.
        for (size_t k = 0; k < classes; ++k)
            if (run[k].size() < n) run[k].resize(n, 0);
    }
};
}  // namespace

// The visits must hold steps that plain_step accepts, and numbers[i][j] is the number of the
// machine of entry j of visit i. The order must list each machine of the entries once with its
// number: a machine missing from it would get no needs and leave its sums behind for the thread's
// next call.
void tracker::plain_requirements(const std::vector<StepVisit>& visits, const std::vector<const int32_t*>& numbers,
                                 int method, const uint8_t* firsts, const std::vector<cmMachine*>& order,
                                 const std::vector<int32_t>& order_numbers) {
    dprintfx(D_ENTRY, "initializeRequirementsOnResources: Entered\n");
    for (const StepVisit& v : visits) {
        reset_step_records(v.step);
        reset_step_others(v.step);
    }
    planning::floating_resources().reset_requirements();
    // The run's classes, each with the machines whose entries name it.
    std::vector<ClassRec*> classes;
    int32_t most = 0;
    for (int32_t n : order_numbers) most = std::max(most, n);
    thread_local PlainSums sums;
    for (const StepVisit& v : visits)
        if (ClassRec* c = v.step->classRec)
            if (std::find(classes.begin(), classes.end(), c) == classes.end()) classes.push_back(c);
    // The highest number needs a place of its own, hence the one more. With numbers up to 9, the
    // vectors have at least 10 places.
    sums.fit((size_t)most + 1, classes.size());
    thread_local std::vector<uint8_t> named;  // by class, then number: an entry named it
    // Unlike the sums, this table is cleared in full at each call, since its row length changes
    // with the highest number.
    named.assign(classes.size() * ((size_t)most + 1), 0);
    size_t g = 0;
    for (size_t i = 0; i < visits.size(); ++i) {
        cmStep* s = visits[i].step;
        const bool dstg = tracker::data_staging_class(s);
        const bool rc_counts = !dstg || tracker::data_staging_step(s);
        // A step without a class gets the index just past the last class, which the test in the
        // loop below takes as no class.
        const size_t k = s->classRec ? (size_t)(std::find(classes.begin(), classes.end(), s->classRec) - classes.begin())
                                     : classes.size();
        int T = 0;
        for (size_t j = 0; j < visits[i].entries.size(); ++j, ++g) {
            const StepMachineTasks& mt = visits[i].entries[j];
            // Resetting while the entries are walked is sound here because nothing is added to a
            // machine until the last loop. The marks keep it to one reset for each machine.
            if (firsts[g]) reset_machine(mt.machine);
            const size_t n = (size_t)numbers[i][j];
            const int t = mt.tasks;
            sums.steps[n] += 1;
            (dstg ? sums.dstg : sums.tasks)[n] += t;
            if (k < classes.size()) {
                sums.run[k][n] += rc_counts ? t : 0;
                // The mark is kept apart from the sum because a named class can have a sum of 0,
                // as when rc_counts is false. With the highest number 9, class 2 and machine 3,
                // the place is 2 * 10 + 3 = 23.
                named[k * ((size_t)most + 1) + n] = 1;
            }
            T += t;
        }
        add_step_needs(s, method, T);
    }
    for (size_t i = 0; i < order.size(); ++i) {
        cmMachine* m = order[i];
        const size_t n = (size_t)order_numbers[i];
        m->steps_running.increaseRequirement(sums.steps[n]);
        m->running_tasks.increaseRequirement(sums.tasks[n]);
        m->running_dstg_tasks.increaseRequirement(sums.dstg[n]);
        // Leaves the thread's sums at zero for the next call, at a cost that follows the machines
        // used and not the size of the vectors.
        sums.steps[n] = sums.tasks[n] = sums.dstg[n] = 0;
        for (size_t k = 0; k < classes.size(); ++k) {
            if (!named[k * ((size_t)most + 1) + n]) continue;
            RunClassRec* r = m->runclass_table.find(classes[k]);
            (r ? r : m->get_runclass(classes[k]))->count.increaseRequirement(sums.run[k][n]);
            sums.run[k][n] = 0;
        }
    }
    dprintfx(D_ENTRY, "increaseRequirementsOnResourcesBy: Exiting\n");
}

void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep* s, int method) {
    dprintfx(D_ENTRY, "decreaseRequirementsOnResourcesBy: Entered\n");
    const bool all = counts_all_consumables(method);
    const bool adapters = counts_adapters(method);
    int T = 0;
    if (!planning::scale_across_main(s)) {
        const bool dstg = tracker::data_staging_class(s);
        const int excl = tracker::exclusive(s) ? 1 : 0;
        for (const StepMachineTasks& mt : step_machine_tasks(s)) {
            cmMachine* m = mt.machine;
            const int t = mt.tasks;
            // The tasks are split between the two arguments as they are when added: one of them is
            // t and the other 0.
            m->decreaseRequirementsOnResources(cmMachine::CM_MACHINE_RUNS, s, dstg ? 0 : t, excl, s, dstg ? t : 0);
            if (adapters)
                each_usage_adapter(s, m, [t](ZvNetworkUsage* u, ZvAdapter* a) {
                    a->planned_use.decreaseRequirement(a->planned_amount(u->windows_per_task(), t));
                });
            each_cpu_usage(mt.usage, [m, s](CpuUsage* cu) {
                if (cmMcmManager* mcm = mcm_of(m)) mcm->decreaseRequirementsOnResources(cu);
                if (cmPCoreManager* cores = cores_of(m)) cores->decreaseRequirementsOnResources(cu, s->pcoreReq);
                if (cmCpuManager* cpu = cpu_of(m)) cpu->decreaseRequirementsOnResources(cu);
            });
            // The same walk as for adding, with the sign turned by the last argument. The result
            // is not needed here.
            node_consumables(mt.node, m, t, all, false);
            T += t;
        }
    } else {
        T = scale_across_tasks(s);
        scale_across_consumables(s, T, all, false);
    }
    // T is captured by value, so this must stand after the walk that totals the tasks.
    auto lower = [T](ResourceAmount<int>& steps, ResourceAmount<int>& tasks) {
        steps.decreaseRequirement(1);
        tasks.decreaseRequirement(T);
    };
    if (UserRec* u = s->userRec) lower(u->steps_running, u->cur_total_tasks);
    if (GroupRec* g = s->groupRec) lower(g->steps_running, g->cur_total_tasks);
    if (AuxClassRec* cu = s->userClassRec) lower(cu->steps_running, cu->cur_total_tasks);
    if (ClassRec* c = s->classRec) {
        lower(c->steps_running, c->cur_total_tasks);
        // Mirrors the addition: the class's initiators are charged for a scale-across step only,
        // so they are lowered only for one.
        if (planning::scale_across_main(s)) c->num_init_avail.decreaseRequirement(T);
    }
    if (cmMachine* sm = s->scheddMachine.get())
        sm->decreaseRequirementsOnResources(cmMachine::CM_MACHINE_SCHEDD, s, 0, 0, s, 0);
    TorusPlanning& torus = planning_service<TorusPlanning>();
    if (torus.enabled() && s->jxPartition) torus.decreaseRequirementsOnResourcesBy(s->jxPartition.get());
    dprintfx(D_ENTRY, "decreaseRequirementsOnResourcesBy: Exiting\n");
}

namespace tracker {

FlatSums& flat_sums() {
    // One object for each thread, alive as long as the thread. Its sums need no lock, but the
    // reference must not be handed to another thread.
    static thread_local FlatSums z;
    return z;
}

void FlatSums::fit(int32_t most, const EntriesCache::Records& r) {
    // A negative number still gives one place, so the vectors are not empty. With most = 9 there
    // are 10 places.
    const size_t n = (size_t)std::max(most, 0) + 1;
    if (steps.size() < n) {
        steps.resize(n, 0);
        tasks.resize(n, 0);
        dstg.resize(n, 0);
        moved.resize(n, 0);
        owner.resize(n, nullptr);
    }
    const size_t classes_now = r.classes.size();
    if (run.size() < classes_now) {
        run.resize(classes_now);
        named.resize(classes_now);
    }
    for (size_t k = 0; k < classes_now; ++k)
        if (run[k].size() < n) {
            run[k].resize(n, 0);
            named[k].resize(n, 0);
        }
    // Grows each vector that is too short and leaves longer ones alone, so places used by an
    // earlier walk keep their values. Those are expected to be zero again by now.
    auto room = [](size_t want, auto&... v) {
        ((v.size() < want ? v.resize(want, 0) : void()), ...);
    };
    room(r.users.size(), user_steps, user_tasks, user_met);
    room(r.groups.size(), group_steps, group_tasks, group_met);
    room(r.class_users.size(), cu_steps, cu_tasks, cu_met);
    room(classes_now, class_steps, class_tasks, class_met);
    room(r.schedds.size(), schedd_steps, schedd_met);
}

void FlatSums::begin_records() {
    // The walk number marks which records have been met, so the marks need no clearing at each
    // start. Zero is the value of a fresh mark, so when the counter wraps to 0 all marks are
    // cleared and the count goes on from 1.
    if (++walk == 0) {
        for (auto* met : {&user_met, &group_met, &cu_met, &class_met, &schedd_met})
            std::fill(met->begin(), met->end(), 0);
        walk = 1;
    }
    for (auto* list : {&users, &groups, &class_users, &classes, &schedds}) list->clear();
}

// Each record once, in the order the steps name them, with the steps'
// sums.
void FlatSums::add_records(const EntriesCache::Flat& f, int method) {
    auto meet = [this](int32_t at, std::vector<uint32_t>& met, std::vector<int32_t>& list) {
        // A negative index means the step has no such record; the caller then adds nothing for it.
        if (at < 0) return false;
        // A mark equal to the walk number means the record is already listed. Two steps of user 2
        // with 4 and 6 tasks list it once and leave 10 in user_tasks[2].
        if (met[(size_t)at] != walk) {
            met[(size_t)at] = walk;
            list.push_back(at);
        }
        return true;
    };
    const int S = counts_steps(method) ? 1 : 0;
    const int T = f.tasks;
    if (meet(f.user, user_met, users)) {
        user_steps[(size_t)f.user] += S;
        user_tasks[(size_t)f.user] += T;
    }
    if (meet(f.group, group_met, groups)) {
        group_steps[(size_t)f.group] += S;
        group_tasks[(size_t)f.group] += T;
    }
    if (meet(f.class_user, cu_met, class_users)) {
        // The user-class steps rise by 1 under any method, while the user, group, class and schedd
        // steps take S, as in add_step_needs.
        cu_steps[(size_t)f.class_user] += 1;
        cu_tasks[(size_t)f.class_user] += T;
    }
    if (meet(f.cls, class_met, classes)) {
        class_steps[(size_t)f.cls] += S;
        class_tasks[(size_t)f.cls] += T;
    }
    if (meet(f.schedd, schedd_met, schedds)) schedd_steps[(size_t)f.schedd] += S;
}

void FlatSums::clear_records() {
    // Visits the records listed in this walk and no others, so it must run before begin_records
    // empties the lists. The sums by machine are not touched.
    auto zero = [](const std::vector<int32_t>& met, std::vector<int>& a, std::vector<int>* b) {
        for (int32_t i : met) {
            a[(size_t)i] = 0;
            if (b) (*b)[(size_t)i] = 0;
        }
    };
    zero(users, user_steps, &user_tasks);
    zero(groups, group_steps, &group_tasks);
    zero(class_users, cu_steps, &cu_tasks);
    zero(classes, class_steps, &class_tasks);
    zero(schedds, schedd_steps, nullptr);
}

// The record sums, the sums by machine and the order with its numbers must all be filled
// beforehand. Sums are zeroed as they are written, so a second call without new ones would set the
// requirements to zero.
void flat_requirements(FlatSums& z, const EntriesCache::Records& r) {
    dprintfx(D_ENTRY, "initializeRequirementsOnResources: Entered\n");
    // Reset and increase together leave exactly the sum on the amount, whatever it held before.
    // Zeroing the sum makes it ready for the next walk.
    auto set = [](ResourceAmount<int>& a, int& sum) {
        a.resetRequirement();
        a.increaseRequirement(sum);
        sum = 0;
    };
    // The records met of one kind: their steps and tasks.
    auto set_records = [&set](const std::vector<int32_t>& met, const auto& records, std::vector<int>& steps,
                              std::vector<int>& tasks) {
        for (int32_t i : met) {
            auto* x = records[(size_t)i];
            set(x->steps_running, steps[(size_t)i]);
            set(x->cur_total_tasks, tasks[(size_t)i]);
        }
    };
    set_records(z.users, r.users, z.user_steps, z.user_tasks);
    set_records(z.groups, r.groups, z.group_steps, z.group_tasks);
    set_records(z.class_users, r.class_users, z.cu_steps, z.cu_tasks);
    for (int32_t i : z.classes) {
        ClassRec* c = r.classes[(size_t)i];
        set(c->steps_running, z.class_steps[(size_t)i]);
        set(c->cur_total_tasks, z.class_tasks[(size_t)i]);
        // These two amounts are reset without a sum to add, which is why classes are not handled
        // by set_records.
        c->num_init_avail.resetRequirement();
        c->num_node_avail.resetRequirement();
    }
    for (int32_t i : z.schedds) set(r.schedds[(size_t)i]->scheduled_jobs, z.schedd_steps[(size_t)i]);
    planning::floating_resources().reset_requirements();
    // The machines, each once, from the sums by number.
    constexpr size_t kAhead = 4;
    for (size_t k = 0; k < kAhead && k < z.order.size(); ++k) fetch_machine(z.order[k]);
    for (size_t i = 0; i < z.order.size(); ++i) {
        if (i + kAhead < z.order.size()) fetch_machine(z.order[i + kAhead]);
        cmMachine* m = z.order[i];
        const size_t n = (size_t)z.numbers[i];
        // Each machine must stand once in the order: a second pass would reset it and then add
        // sums that are already zero, losing its needs.
        reset_machine(m);
        m->steps_running.increaseRequirement(z.steps[n]);
        m->running_tasks.increaseRequirement(z.tasks[n]);
        m->running_dstg_tasks.increaseRequirement(z.dstg[n]);
        z.steps[n] = z.tasks[n] = z.dstg[n] = 0;
        // Goes through the classes met by add_records. A class marked in named but not met there
        // would keep its sum and its mark after this call.
        for (int32_t c : z.classes) {
            const size_t k = (size_t)c;
            // Tests the mark and not the sum, because a class that was named with a sum of 0 still
            // has its record looked up.
            if (!z.named[k][n]) continue;
            RunClassRec* rc = m->runclass_table.find(r.classes[k]);
            (rc ? rc : m->get_runclass(r.classes[k]))->count.increaseRequirement(z.run[k][n]);
            z.run[k][n] = 0;
            z.named[k][n] = 0;
        }
    }
    dprintfx(D_ENTRY, "increaseRequirementsOnResourcesBy: Exiting\n");
}

}  // namespace tracker
