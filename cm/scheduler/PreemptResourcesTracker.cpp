// The tracker's shared part: the planning methods' names, the values of a
// newly inserted virtual space, and the locking and marking of a step's
// machines.
#include "cm/scheduler/PreemptResourcesTracker.h"

#include <algorithm>
#include <optional>

#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/machines/cmPCoreManager.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "cm/scheduler/TrackerSteps.h"
#include "zvapi/core/Log.h"

const char* PreemptResourcesTracker::toString(int method) {
    switch (method) {
    case SUSPEND:
        return "SUSPEND";
    case TERMINATE:
        return "TERMINATE";
    case ASSIGN_STEP:
        return "ASSIGN_STEP";
    case ASSIGN_SUSPENDED_STEP:
        return "ASSIGN_SUSPENDED_STEP";
    default:
        return "UNDEFINED";
    }
}

namespace {
// The six machine counters a new space takes from the one before.
void reset_machine_counters(cmMachine* m, int s) {
    m->steps_running.resetVirtual(s);
    m->running_tasks.resetVirtual(s);
    m->running_dstg_tasks.resetVirtual(s);
    m->exclusive_use.resetVirtual(s);
    m->scheduled_jobs.resetVirtual(s);
    m->reservation_use.resetVirtual(s);
}

void reset_machine(cmMachine* m, int s) {
    reset_machine_counters(m, s);
    planning::for_each(m->runclasses, [s](RunClassRec* r) { r->count.resetVirtual(s); });
    int cur = 0;
    for (ZvResource* r = m->resources().getFirstResource(cur); r; r = m->resources().getNextResource(cur))
        r->used.resetVirtual(s);
    for (ZvAdapter* a : m->adapters()) a->planned_use.resetVirtual(s);
    if (auto* cpu = dynamic_cast<cmCpuManager*>(m->cpu_manager)) cpu->initializeVirtualResources(s);
    if (auto* mcm = dynamic_cast<cmMcmManager*>(m->mcm_manager)) mcm->initializeVirtualResources(s);
    if (auto* core = dynamic_cast<cmPCoreManager*>(m->pcore_manager)) core->initializeVirtualResources(s);
}
}  // namespace

namespace {
// Every counter of the daemon takes, in space s, the value of the space
// before (space 0: the real value).
void reset_every_counter(int s) {
    static const char* const fn = "static void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int&)";
    planning::for_each(planning::users(), [s](UserRec* u) {
        u->steps_running.resetVirtual(s);
        u->cur_total_tasks.resetVirtual(s);
        planning::for_each(u->classes, [s](AuxClassRec* a) {
            a->steps_running.resetVirtual(s);
            a->cur_total_tasks.resetVirtual(s);
        });
    });
    planning::for_each(planning::groups(), [s](GroupRec* g) {
        g->steps_running.resetVirtual(s);
        g->cur_total_tasks.resetVirtual(s);
    });
    {
        BTreeManager<ClassRec, char>& classes = planning::classes();
        ReadGuard g(classes.lock(), fn, "classpath");
        planning::for_each(classes, [s](ClassRec* c) {
            c->steps_running.resetVirtual(s);
            c->num_init_avail.resetVirtual(s);
            c->num_node_avail.resetVirtual(s);
            c->cur_total_tasks.resetVirtual(s);
        });
    }
    planning::for_each(planning::servers(), [s](cmMachine* m) {
        m->write_lock(fn);
        reset_machine(m, s);
        m->unlock(fn);
    });
    planning::for_each(planning::cloud_servers(), [s](cmMachine* m) {
        m->write_lock(fn);
        reset_machine_counters(m, s);
        m->unlock(fn);
    });
    if (ResourceAmount<int>* c = planning::scheduler_counter()) c->resetVirtual(s);
    ZvResourceList& floating = planning::floating_resources();
    int cur = 0;
    for (ZvResource* r = floating.getFirstResource(cur); r; r = floating.getNextResource(cur)) r->used.resetVirtual(s);
    SimpleVector<ResourceAllocation*>& list = planning::allocations();
    for (int i = 0; i < list.size(); ++i)
        if (TopDog* td = dynamic_cast<TopDog*>(list[i])) td->counter.resetVirtual(s);
}
}  // namespace

namespace {
// A cloud machine takes only its six machine counters from the space
// before: its run classes' counts, consumables, adapters, CPU sets and MCM
// and core task counts keep the values they had in the space, read before
// the copy and put back after it.
class CloudMachineValues {
public:
    explicit CloudMachineValues(int s) : s_(s) {
        planning::for_each(planning::cloud_servers(), [this](cmMachine* m) {
            m->write_lock(fn);
            Kept k{m, ints_.size(), longs_.size()};
            planning::for_each(m->runclasses, [this](RunClassRec* r) { ints_.emplace_back(&r->count, r->count.getVirtual(s_)); });
            int cur = 0;
            for (ZvResource* r = m->resources().getFirstResource(cur); r; r = m->resources().getNextResource(cur))
                longs_.emplace_back(&r->used, r->used.getVirtual(s_));
            for (ZvAdapter* a : m->adapters()) ints_.emplace_back(&a->planned_use, a->planned_use.getVirtual(s_));
            if (auto* mcms = dynamic_cast<cmMcmManager*>(m->mcm_manager))
                for (cmMcm* x : mcms->mcms()) ints_.emplace_back(&x->tasks, x->tasks.getVirtual(s_));
            if (auto* cores = dynamic_cast<cmPCoreManager*>(m->pcore_manager))
                for (cmPCore* x : cores->cores()) {
                    ints_.emplace_back(&x->tasks, x->tasks.getVirtual(s_));
                    ints_.emplace_back(&x->strict_tasks, x->strict_tasks.getVirtual(s_));
                }
            if (auto* cpus = dynamic_cast<cmCpuManager*>(m->cpu_manager)) k.cpus.emplace(cpus, cpus->usedCpusInSpace(s_));
            k.ints_end = ints_.size();
            k.longs_end = longs_.size();
            m->unlock(fn);
            machines_.push_back(k);
        });
    }
    void put_back() {
        for (const Kept& k : machines_) {
            if (k.ints == k.ints_end && k.longs == k.longs_end && !k.cpus) continue;
            k.machine->write_lock(fn);
            for (size_t i = k.ints; i < k.ints_end; ++i) restore(*ints_[i].first, ints_[i].second);
            for (size_t i = k.longs; i < k.longs_end; ++i) restore(*longs_[i].first, longs_[i].second);
            if (k.cpus) k.cpus->first->setUsedCpusInSpace(s_, k.cpus->second);
            k.machine->unlock(fn);
        }
    }

private:
    static constexpr const char* fn =
        "static void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int&)";
    struct Kept {
        cmMachine* machine;
        size_t ints, longs;
        size_t ints_end = 0, longs_end = 0;
        std::optional<std::pair<cmCpuManager*, BitArray>> cpus;
    };
    template <class A, class V>
    void restore(A& a, V v) {
        const V now = a.getVirtual(s_);
        if (now < v) a.increaseVirtual(v - now, s_, s_);
        else if (v < now) a.decreaseVirtual(now - v, s_, s_);
    }
    int s_;
    std::vector<Kept> machines_;
    std::vector<std::pair<ResourceAmount<int>*, int>> ints_;
    std::vector<std::pair<ResourceAmount<int64_t>*, int64_t>> longs_;
};
}  // namespace

void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int& space) {
    dprintfx(D_ENTRY, "initializeVirtualResourcesFromVirtualSpace: Entered\n");
    const int s = space;
    // A later space takes the values of the one before it in every amount
    // and CPU set of the timeline's table; each makes the copy on its next
    // use, so the thousands of counters of a large cluster are not walked.
    if (s > 0) {
        CloudMachineValues cloud(s);
        virtual_spaces().copyFromPrevious(s);
        cloud.put_back();
    } else {
        reset_every_counter(s);
    }
    TorusPlanning& torus = planning_service<TorusPlanning>();
    if (torus.enabled()) torus.initializeVirtualResourcesFromVirtualSpace(s);
    dprintfx(D_ENTRY, "initializeVirtualResourcesFromVirtualSpace: Exiting\n");
}

// ---- locks

namespace {
using tracker::kLockStep;
const char* const kUnlockTable = "static void PreemptResourcesTracker::unlockMachinesOf(MachineTable&)";
const char* const kLockVector = "static void PreemptResourcesTracker::lockMachinesOf(const std::vector<cmMachine*>&)";
const char* const kUnlockVector =
    "static void PreemptResourcesTracker::unlockMachinesOf(const std::vector<cmMachine*>&)";

std::vector<cmMachine*> table_machines(PreemptResourcesTracker::MachineTable& t) {
    std::vector<cmMachine*> v;
    for (auto it = t.begin(); it != t.end(); ++it) v.push_back(it.value());
    return v;
}
}  // namespace

namespace {
// One step's machines in machine-number order, each once, read from its
// entries without listing them; in buffers the thread keeps, since every
// start locks and unlocks its step's machines. The order made last is kept
// with the step, its entries' machines and their numbers: the unlock that
// follows a lock finds them the same and takes that order again.
const std::vector<cmMachine*>& step_machines_by_number(cmStep* s) {
    struct Kept {
        cmStep* step = nullptr;
        std::vector<cmMachine*> named;  // as the entries named them
        std::vector<int> numbers;       // their numbers then
        std::vector<cmMachine*> in_order;
        std::vector<cmMachine*> spare;
    };
    static thread_local Kept k;
    std::vector<cmMachine*>& ms = k.spare;
    ms.clear();
    each_step_machine_task(s, [&ms](const StepMachineTasks& e) {
        ms.push_back(e.machine);
        return true;
    });
    auto number = [](const cmMachine* m) { return m ? m->machine_index : 0; };
    if (s == k.step && ms == k.named) {
        bool same = true;
        for (size_t i = 0; same && i < ms.size(); ++i) same = number(ms[i]) == k.numbers[i];
        if (same) return k.in_order;
    }
    k.step = s;
    k.named.assign(ms.begin(), ms.end());
    k.numbers.clear();
    for (const cmMachine* m : ms) k.numbers.push_back(number(m));
    // The entries' buffer becomes the order, the old order's the next spare.
    std::swap(k.spare, k.in_order);
    k.in_order = tracker::machines_by_number(std::move(k.in_order));
    return k.in_order;
}
}  // namespace

void PreemptResourcesTracker::lockMachinesOf(cmStep* s, MachineTable* table, bool coschedule) {
    if (coschedule && !table) return;
    if (!table) {
        tracker::lock_step_machines(step_machines_by_number(s));
        return;
    }
    std::vector<cmMachine*> ms = tracker::machines_by_number(tracker::all_coschedule_steps(s, coschedule));
    std::vector<cmMachine*> fresh;
    for (cmMachine* m : ms)
        if (!table->find(m->name())) fresh.push_back(m);
    if (fresh.empty()) return;
    // Machines are taken in machine-number order: when a new one sorts below
    // one the table holds, the table's are let go and all are taken again.
    std::vector<cmMachine*> held = table_machines(*table);
    int highest = -1;
    for (cmMachine* m : held) highest = std::max(highest, m->machine_index);
    if (!held.empty() && fresh.front()->machine_index < highest) {
        for (cmMachine* m : held) tracker::unlock_machine(m, kLockStep);
        held.insert(held.end(), fresh.begin(), fresh.end());
        for (cmMachine* m : tracker::machines_by_number(held)) tracker::lock_machine(m, kLockStep);
    } else {
        for (cmMachine* m : fresh) tracker::lock_machine(m, kLockStep);
    }
    for (cmMachine* m : fresh) table->insert(m->name(), m);
}

void PreemptResourcesTracker::unlockMachinesOf(cmStep* s) { tracker::unlock_step_machines(step_machines_by_number(s)); }

void PreemptResourcesTracker::unlockMachinesOf(MachineTable& table) {
    for (auto it = table.begin(); it != table.end(); ++it) tracker::unlock_machine(it.value(), kUnlockTable);
}

void PreemptResourcesTracker::lockMachinesOf(const std::vector<cmMachine*>& machines) {
    for (cmMachine* m : tracker::machines_by_number(machines)) tracker::lock_machine(m, kLockVector);
}

void PreemptResourcesTracker::unlockMachinesOf(const std::vector<cmMachine*>& machines) {
    for (cmMachine* m : tracker::machines_by_number(machines)) tracker::unlock_machine(m, kUnlockVector);
}

void PreemptResourcesTracker::markMachinesOf(cmStep* s) {
    for (const StepMachineTasks& mt : step_machine_tasks(s)) mt.machine->preempt_mark = 1;
}

void PreemptResourcesTracker::unmarkMachinesOf(cmStep* s) {
    for (const StepMachineTasks& mt : step_machine_tasks(s)) mt.machine->preempt_mark = 0;
}
