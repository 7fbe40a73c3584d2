// Carrying requirements into the counters' values: over the working range
// of the timeline (decrease takes the resources, increase gives them back),
// or into the real values and every space from V0 to the working last for a
// step that really starts. Holders: a step or its coschedule set, a starting
// step net of its victims, a reservation allocation, an advance reservation.
#include <algorithm>
#include <unordered_map>

#include "cm/machines/MachineMarks.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/machines/cmPCoreManager.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/scheduler/CounterAudit.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "cm/scheduler/StartingSteps.h"
#include "cm/scheduler/TrackerSteps.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"

namespace {
typedef PreemptResourcesTracker T;

// The machine's assigned-step mark (its flags word).
constexpr uint32_t kAssignedStep = 0x80;

cmCpuManager* cpu_of(cmMachine* m) { return dynamic_cast<cmCpuManager*>(m->cpu_manager); }
cmMcmManager* mcm_of(cmMachine* m) { return dynamic_cast<cmMcmManager*>(m->mcm_manager); }
cmPCoreManager* cores_of(cmMachine* m) { return dynamic_cast<cmPCoreManager*>(m->pcore_manager); }

template <class F>
void each_resource(ZvResourceList& l, F f) {
    int cur = 0;
    for (ZvResource* r = l.getFirstResource(cur); r; r = l.getNextResource(cur)) f(r);
}

bool adapters_take_part(int method) {
    return method == T::TERMINATE || method == T::ASSIGN_STEP || planning::adapter_preemption();
}

// One direction of the virtual (or real) update of a counter.
template <class A>
void apply(A& a, bool take, bool real) {
    if (real) {
        if (take) a.decreaseRealResourcesByRequirements();
        else a.increaseRealResourcesByRequirements();
    } else {
        if (take) a.decreaseVirtualResourcesByRequirements();
        else a.increaseVirtualResourcesByRequirements();
    }
}

// The counters a machine applies for a role, watched by the audit.
void watch_machine(CounterAudit& a, cmMachine* m, int role) {
#ifdef NDEBUG
    (void)a, (void)m, (void)role;
#else
    const string& n = m->name();
    if (role == cmMachine::CM_MACHINE_SCHEDD) {
        a.add(m->scheduled_jobs, "machine", n, "steps_scheduled");
        return;
    }
    if (role == cmMachine::CM_MACHINE_RESERVED) {
        a.add(m->reservation_use, "machine", n, "reserved_use");
        return;
    }
    a.add(m->steps_running, "machine", n, "steps_running");
    a.add(m->running_tasks, "machine", n, "tasks_running");
    a.add(m->running_dstg_tasks, "machine", n, "dstg_tasks_run");
    a.add(m->exclusive_use, "machine", n, "exclusive_use");
    planning::for_each(m->runclasses, [&a, &n](RunClassRec* r) {
        a.add(r->count, "run class", n + ":" + (r->class_rec ? r->class_rec->name : string()), "count");
    });
#endif
}

void machine_update(cmMachine* m, int role, bool take, bool real, const char* op) {
    CounterAudit audit(real ? CounterAudit::REAL : CounterAudit::VIRTUAL, take, op);
    watch_machine(audit, m, role);
    if (real) m->decreaseRealResourcesByRequirements(role);
    else if (take) m->decreaseVirtualResourcesByRequirements(role);
    else m->increaseVirtualResourcesByRequirements(role);
    audit.check();
}

void counter_update(ResourceAmount<int>& c, const char* kind, const string& holder, const char* name, bool take,
                    bool real, const char* op) {
    CounterAudit audit(real ? CounterAudit::REAL : CounterAudit::VIRTUAL, take, op);
    audit.add(c, kind, holder, name);
    apply(c, take, real);
    audit.check();
}

void resource_update(ZvResource* r, const char* kind, bool take, const char* op) {
    CounterAudit audit(CounterAudit::VIRTUAL, take, op);
    audit.add(r->used, kind, r->name(), "used");
    apply(r->used, take, false);
    audit.check();
}

void record_update(ResourceAmount<int>& steps, ResourceAmount<int>& tasks, const char* kind, const string& name,
                   bool take, bool real, const char* op) {
    CounterAudit audit(real ? CounterAudit::REAL : CounterAudit::VIRTUAL, take, op);
    audit.add(steps, kind, name, "steps_running");
    audit.add(tasks, kind, name, "cur_total_tasks");
    apply(steps, take, real);
    apply(tasks, take, real);
    audit.check();
}

// The virtual update of the machine's processor managers by their
// requirements.
void managers_update(cmMachine* m, bool take) {
    if (cmMcmManager* mcm = mcm_of(m)) {
        if (take) mcm->decreaseVirtualResourcesByRequirements();
        else mcm->increaseVirtualResourcesByRequirements();
    }
    if (cmPCoreManager* cores = cores_of(m)) {
        if (take) cores->decreaseVirtualResourcesByRequirements();
        else cores->increaseVirtualResourcesByRequirements();
    }
    if (cmCpuManager* cpu = cpu_of(m)) {
        if (take) cpu->decreaseVirtualResourcesByRequirements();
        else cpu->increaseVirtualResourcesByRequirements();
    }
}

string class_user_key(AuxClassRec* a) { return string(a->className()) + ":" + string(a->userName()); }
// The same for the audit's traces alone: not built where the audit is not.
string audit_class_user_key(AuxClassRec* a) {
#ifdef NDEBUG
    (void)a;
    return string();
#else
    return class_user_key(a);
#endif
}

// The virtual update of a step (or its coschedule set) by the requirements,
// each machine, adapter and record once; without `consumables` no
// consumable requires anything and none is read. With `firsts` (over the
// entries of all the visits, in order) a machine is updated at the entry
// marked its first, and `order` (the machines in the order of their first
// entries) lets the machines ahead be fetched; else the machines met are
// told apart here.
void virtual_by_requirements(cmStep* s, const std::vector<tracker::StepVisit>& visits, int from_now, int method,
                             bool take, bool consumables = true, const uint8_t* firsts = nullptr,
                             const std::vector<cmMachine*>* order = nullptr) {
    (void)s;
    const char* op = take ? "decreaseVirtualResourcesByRequirements" : "increaseVirtualResourcesByRequirements";
    dprintfx(D_ENTRY, "%s: Entered\n", op);
    const bool adapters = adapters_take_part(method);
    const bool one = visits.size() == 1;
    tracker::Seen<cmMachine*> machines, schedds;
    tracker::Seen<std::pair<cmMachine*, ZvAdapter*>, tracker::PairHash> pairs;
    tracker::Seen<UserRec*> users;
    tracker::Seen<GroupRec*> groups;
    tracker::Seen<std::string> class_users;
    tracker::Seen<AuxClassRec*> class_user_records;
    tracker::Seen<ClassRec*> classes;
    // The machines ahead: their amounts kAhead machines ahead, their run
    // classes half as far.
    constexpr size_t kAhead = 4;
    const size_t ordered = order ? order->size() : 0;
    for (size_t k = 0; k < kAhead && k < ordered; ++k) tracker::fetch_machine((*order)[k]);
    size_t nth = 0;
    size_t g = 0;
    for (const tracker::StepVisit& v : visits) {
        cmStep* st = v.step;
        const size_t at = g;
        g += v.entries.size();
        if (!planning::scale_across_main(st)) {
            for (size_t i = 0; i < v.entries.size(); ++i) {
                const StepMachineTasks& mt = v.entries[i];
                cmMachine* m = mt.machine;
                if (firsts ? firsts[at + i] != 0 : machines.first(m)) {
                    if (nth + kAhead / 2 < ordered) tracker::fetch_records((*order)[nth + kAhead / 2]);
                    if (nth + kAhead < ordered) tracker::fetch_machine((*order)[nth + kAhead]);
                    ++nth;
                    machine_update(m, cmMachine::CM_MACHINE_RUNS, take, false, op);
                    m->virtuallyPreemptedStepCount += take ? -from_now : from_now;
                    if (consumables)
                        each_resource(m->resources(), [take, op](ZvResource* r) { resource_update(r, "consumable", take, op); });
                    managers_update(m, take);
                }
                if (!adapters) continue;
                for (ZvNetworkUsage* u : st->networkUsages)
                    for (ZvAdapter* a : usage_adapters_of(m, u))
                        if (pairs.first({m, a}))
                            counter_update(a->planned_use, "adapter", a->adapterName(), "planned_use", take, false, op);
            }
        }
        if (UserRec* u = st->userRec)
            if (users.first(u)) record_update(u->steps_running, u->cur_total_tasks, "user", u->name, take, false, op);
        if (GroupRec* g = st->groupRec)
            if (groups.first(g)) record_update(g->steps_running, g->cur_total_tasks, "group", g->name, take, false, op);
        if (AuxClassRec* cu = st->userClassRec) {
            // The key names the record in the audit; a set of several steps
            // counts each key once (a record met before has its key met).
            if (one || class_user_records.first(cu)) {
                string key = class_user_key(cu);
                if (one || class_users.first(std::string(key.c_str())))
                    record_update(cu->steps_running, cu->cur_total_tasks, "class-user", key, take, false, op);
            }
        }
        if (ClassRec* c = st->classRec)
            if (classes.first(c)) {
                record_update(c->steps_running, c->cur_total_tasks, "class", c->name, take, false, op);
                if (planning::scale_across_main(st))
                    counter_update(c->num_init_avail, "class", c->name, "num_init_avail", take, false, op);
            }
        if (cmMachine* sm = st->scheddMachine.get())
            if (schedds.first(sm)) machine_update(sm, cmMachine::CM_MACHINE_SCHEDD, take, false, op);
        if (TopDog* td = st->topDog) counter_update(td->counter, "top dog", st->id(), "counter", take, false, op);
        TorusPlanning& torus = planning_service<TorusPlanning>();
        if (torus.enabled() && st->jxPartition) {
            if (take) torus.decreaseVirtualResourcesByRequirements(st->jxPartition.get());
            else torus.increaseVirtualResourcesByRequirements(st->jxPartition.get());
        }
    }
    if (consumables)
        each_resource(planning::floating_resources(),
                      [take, op](ZvResource* r) { resource_update(r, "floating resource", take, op); });
    dprintfx(D_ENTRY, "%s: Exiting\n", op);
}

void virtual_by_requirements(cmStep* s, int method, int from_now, bool coschedule, bool take) {
    tracker::Visits visits(s, coschedule);
    virtual_by_requirements(s, visits.list(), from_now, method, take);
}

// The update under "jx_machine.lock" when the torus machine is in use (the
// caller holds the machines' locks).
template <class F>
void with_torus_lock(const char* fn, F update) {
    TorusPlanning& torus = planning_service<TorusPlanning>();
    const bool jx = torus.enabled();
    if (jx) torus.machine_lock().p(fn);
    update();
    if (jx) torus.machine_lock().v(fn);
}

// A step's resources moving over spaces f..l by the method.
void log_move(cmStep* s, int f, int l, int method, bool take) {
    dprintfx(D_SCHED, take ? "BF PR: VR -V%d..%d(%s by %s)\n" : "BF PR: VR +V%d..%d(%s by %s)\n", f, l, s->id().c_str(),
             T::toString(method));
}

// The step forms: requirements of the step (or set) for the method, then
// the update; virtuallyPreemptedStepCount moves over a range from V0 only.
void step_form(cmStep* s, const std::vector<tracker::StepVisit>& visits, int method, bool take) {
    const VirtualSpaces& vs = virtual_spaces();
    int f = vs.currentSpace(), l = vs.lastSpace();
    log_move(s, f, l, method, take);
    if (f > l) return;
    for (const tracker::StepVisit& v : visits) tracker::initialize_requirements(v.step, v.entries);
    bool consumables = false;
    for (const tracker::StepVisit& v : visits) consumables |= tracker::increase_requirements(v.step, method, v.entries);
    virtual_by_requirements(s, visits, f == 0 ? 1 : 0, method, take, consumables);
}

void step_form(cmStep* s, int method, bool coschedule, bool take) {
    tracker::Visits visits(s, coschedule);
    step_form(s, visits.list(), method, take);
}

// The step's machines are read once for the locks, the requirements and
// the update.
void step_with_locking(cmStep* s, int method, bool take, bool step_held = false) {
    static const char* const dec = "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep*, int)";
    static const char* const inc = "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep*, int)";
    const char* fn = take ? dec : inc;
    if (!step_held) Step::readLock(s, nullptr, fn, __LINE__);
    tracker::Visits visits;
    std::vector<tracker::StepVisit> kept;
    if (tracker::EntriesCache* cache = tracker::EntriesCache::current())
        if (auto k = cache->of(s)) kept.push_back({s, k->entries});
    if (kept.empty()) visits.add(s);
    const std::vector<tracker::StepVisit>& list = kept.empty() ? visits.list() : kept;
    const std::vector<cmMachine*> machines = tracker::machines_by_number(list.front().entries);
    tracker::lock_step_machines(machines);
    with_torus_lock(fn, [&] { step_form(s, list, method, take); });
    tracker::unlock_step_machines(machines);
    if (!step_held) Step::unlock(s, nullptr, fn, __LINE__);
}

// Several steps at once: every step's requirements, then one update of
// each machine, adapter and record by their sum (the form of a coschedule
// set). The running values move as they would step by step: the counts and
// amounts add up, the CPU sets join, and the free-initiator and idle
// marks only follow the first and last values of a change that moves one
// way.
// `firsts` marks each machine's first entry over all the steps' entries,
// `order` lists the machines in the order of those entries.
void several_form(const std::vector<tracker::StepVisit>& visits, const uint8_t* firsts,
                  const std::vector<cmMachine*>& order, int method, bool take) {
    const VirtualSpaces& vs = virtual_spaces();
    int f = vs.currentSpace(), l = vs.lastSpace();
    for (const tracker::StepVisit& v : visits) log_move(v.step, f, l, method, take);
    if (f > l) return;
    const bool consumables = tracker::several_requirements(visits, method, firsts);
    virtual_by_requirements(visits.front().step, visits, 0, method, take, consumables, firsts, &order);
    if (f != 0) return;
    // From V0 each step moves virtuallyPreemptedStepCount on each of its
    // machines once, as one by one (a wide step's machines told apart by
    // the thread's marks, not by a search of those met).
    thread_local MachineMarks step_marks;
    for (const tracker::StepVisit& v : visits) {
        if (planning::scale_across_main(v.step)) continue;
        MachineMarks::Walk met(step_marks);
        for (const StepMachineTasks& mt : v.entries)
            if (met.first(mt.machine)) mt.machine->virtuallyPreemptedStepCount += take ? -1 : 1;
    }
}

// The form of several plain steps whose entries the thread keeps: their
// needs summed by machine number, and each machine's count of virtually
// preempted steps moved once by the number of steps that name it.
void plain_form(const std::vector<tracker::StepVisit>& visits, const std::vector<const int32_t*>& numbers,
                const uint8_t* firsts, const std::vector<cmMachine*>& order, const std::vector<int32_t>& order_numbers,
                int method, bool take) {
    const VirtualSpaces& vs = virtual_spaces();
    int f = vs.currentSpace(), l = vs.lastSpace();
    for (const tracker::StepVisit& v : visits) log_move(v.step, f, l, method, take);
    if (f > l) return;
    tracker::plain_requirements(visits, numbers, method, firsts, order, order_numbers);
    virtual_by_requirements(visits.front().step, visits, 0, method, take, false, firsts, &order);
    if (f != 0) return;
    // Each step once on each of its machines, told apart by number.
    thread_local std::vector<int> moved;
    thread_local std::vector<uint32_t> stamp;
    thread_local uint32_t walk = 0;
    int32_t most = 0;
    for (int32_t n : order_numbers) most = std::max(most, n);
    if (moved.size() <= (size_t)most) {
        moved.resize((size_t)most + 1, 0);
        stamp.resize((size_t)most + 1, 0);
    }
    for (size_t i = 0; i < visits.size(); ++i) {
        if (++walk == 0) {
            std::fill(stamp.begin(), stamp.end(), 0);
            walk = 1;
        }
        for (size_t j = 0; j < visits[i].entries.size(); ++j) {
            const size_t n = (size_t)numbers[i][j];
            if (stamp[n] == walk) continue;
            stamp[n] = walk;
            moved[n] += take ? -1 : 1;
        }
    }
    for (size_t i = 0; i < order.size(); ++i) {
        const size_t n = (size_t)order_numbers[i];
        order[i]->virtuallyPreemptedStepCount += moved[n];
        moved[n] = 0;
    }
}

// The plain steps' kept entries, each machine's first entry and the
// machines in that order with their numbers; false when a step is not
// kept or not plain, or two machines share a number.
bool kept_plain(const std::vector<cmStep*>& steps, std::vector<tracker::StepVisit>& visits,
                std::vector<const int32_t*>& numbers, std::vector<uint8_t>& firsts, std::vector<cmMachine*>& order,
                std::vector<int32_t>& order_numbers) {
    tracker::EntriesCache* cache = tracker::EntriesCache::current();
    if (!cache) return false;
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (i + kAhead < steps.size()) cache->fetch(steps[i + kAhead]);
        auto k = cache->of(steps[i]);
        if (!k || !k->plain) return false;
        visits.push_back({steps[i], k->entries});
        numbers.push_back(k->numbers);
    }
    thread_local std::vector<cmMachine*> owner;
    bool distinct = true;
    for (size_t i = 0; i < visits.size() && distinct; ++i)
        for (size_t j = 0; j < visits[i].entries.size(); ++j) {
            const int32_t n = numbers[i][j];
            cmMachine* m = visits[i].entries[j].machine;
            if (n < 0) {
                distinct = false;
                break;
            }
            if ((size_t)n >= owner.size()) owner.resize(std::max((size_t)n + 1, 2 * owner.size()), nullptr);
            cmMachine*& o = owner[(size_t)n];
            const bool first = o == nullptr;
            if (!first && o != m) {
                distinct = false;
                break;
            }
            o = m;
            firsts.push_back(first);
            if (first) {
                order.push_back(m);
                order_numbers.push_back(n);
            }
        }
    for (int32_t n : order_numbers) owner[(size_t)n] = nullptr;
    return distinct;
}

// The virtual update of the machines and records the flat forms' sums
// required (flat_requirements), as virtual_by_requirements leaves them for
// plain steps: each machine and record once, no consumable.
// From V0 each step moves virtuallyPreemptedStepCount once on each of its
// machines (`from_v0`); the moves summed are zeroed either way.
void flat_virtual(tracker::FlatSums& z, const tracker::EntriesCache::Records& r, bool take, bool from_v0) {
    const char* op = take ? "decreaseVirtualResourcesByRequirements" : "increaseVirtualResourcesByRequirements";
    dprintfx(D_ENTRY, "%s: Entered\n", op);
    const std::vector<cmMachine*>& order = z.order;
    constexpr size_t kAhead = 4;
    for (size_t k = 0; k < kAhead && k < order.size(); ++k) tracker::fetch_machine(order[k]);
    for (size_t i = 0; i < order.size(); ++i) {
        if (i + kAhead / 2 < order.size()) tracker::fetch_records(order[i + kAhead / 2]);
        if (i + kAhead < order.size()) tracker::fetch_machine(order[i + kAhead]);
        cmMachine* m = order[i];
        machine_update(m, cmMachine::CM_MACHINE_RUNS, take, false, op);
        managers_update(m, take);
        int& moved = z.moved[(size_t)z.numbers[i]];
        if (from_v0) m->virtuallyPreemptedStepCount += moved;
        moved = 0;
    }
    for (int32_t i : z.users) {
        UserRec* u = r.users[(size_t)i];
        record_update(u->steps_running, u->cur_total_tasks, "user", u->name, take, false, op);
    }
    for (int32_t i : z.groups) {
        GroupRec* g = r.groups[(size_t)i];
        record_update(g->steps_running, g->cur_total_tasks, "group", g->name, take, false, op);
    }
    // Each key once, as for a set of several steps.
    tracker::Seen<std::string> keys;
    for (int32_t i : z.class_users) {
        AuxClassRec* cu = r.class_users[(size_t)i];
        string key = class_user_key(cu);
        if (keys.first(std::string(key.c_str())))
            record_update(cu->steps_running, cu->cur_total_tasks, "class-user", key, take, false, op);
    }
    for (int32_t i : z.classes) {
        ClassRec* c = r.classes[(size_t)i];
        record_update(c->steps_running, c->cur_total_tasks, "class", c->name, take, false, op);
    }
    for (int32_t i : z.schedds) machine_update(r.schedds[(size_t)i], cmMachine::CM_MACHINE_SCHEDD, take, false, op);
    dprintfx(D_ENTRY, "%s: Exiting\n", op);
}

// The sums of a move that goes no further, zeroed.
void clear_flat_sums(tracker::FlatSums& z) {
    for (int32_t n : z.numbers) {
        const size_t k = (size_t)n;
        z.steps[k] = z.tasks[k] = z.dstg[k] = z.moved[k] = 0;
        z.owner[k] = nullptr;
        for (size_t c = 0; c < z.run.size(); ++c)
            if (k < z.run[c].size()) z.run[c][k] = z.named[c][k] = 0;
    }
    z.clear_records();
}

// Several plain steps that the thread's cache keeps in flat form, moved
// from those forms alone: their needs summed by machine number in plain
// arrays, then each machine and record written once, under the machines'
// write locks (the steps themselves are not read, so not locked, once
// their forms are made). False, with nothing changed, when a step has no
// flat form, is named twice or two machines share a number.
bool flat_with_locking(const std::vector<cmStep*>& steps, int method, bool take, const char* fn) {
    tracker::EntriesCache* cache = tracker::EntriesCache::current();
    if (!cache || steps.size() < 2) return false;
    thread_local std::vector<const tracker::EntriesCache::Flat*> forms;
    forms.clear();
    const uint32_t walk = cache->next_walk();
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (i + kAhead < steps.size()) cache->fetch(steps[i + kAhead]);
        const tracker::EntriesCache::Flat* f = cache->flat(steps[i], walk, fn);
        if (!f) return false;
        forms.push_back(f);
    }
    const tracker::EntriesCache::Records& records = cache->records();
    tracker::FlatSums& z = tracker::flat_sums();
    z.fit(cache->most_number(), records);
    z.order.clear();
    z.numbers.clear();
    z.begin_records();
    const int step_move = take ? -1 : 1;
    bool distinct = true;
    // The forms and their entries lie apart: fetched a few forms ahead.
    constexpr size_t kFormsAhead = 8;
    for (size_t k = 0; k < kFormsAhead && k < forms.size(); ++k) __builtin_prefetch(forms[k]);
    for (size_t i = 0; i < forms.size(); ++i) {
        if (i + kFormsAhead < forms.size()) __builtin_prefetch(forms[i + kFormsAhead]);
        if (i + kFormsAhead / 2 < forms.size()) __builtin_prefetch(forms[i + kFormsAhead / 2]->entries);
        const tracker::EntriesCache::Flat* p = forms[i];
        z.add_records(*p, method);
        int* run = p->cls >= 0 ? z.run[(size_t)p->cls].data() : nullptr;
        uint8_t* named = p->cls >= 0 ? z.named[(size_t)p->cls].data() : nullptr;
        int* tasks = p->dstg ? z.dstg.data() : z.tasks.data();
        for (uint32_t j = 0; j < p->count; ++j) {
            const tracker::EntriesCache::FlatEntry& e = p->entries[j];
            const size_t n = (size_t)e.number;
            cmMachine*& o = z.owner[n];
            if (!o) {
                o = e.machine;
                z.order.push_back(e.machine);
                z.numbers.push_back(e.number);
            } else if (o != e.machine) {
                distinct = false;
            }
            z.steps[n] += 1;
            tasks[n] += e.tasks;
            if (run) {
                run[n] += p->runclass_counts ? e.tasks : 0;
                named[n] = 1;
            }
            if (!e.again) z.moved[n] += step_move;
        }
    }
    const VirtualSpaces& vs = virtual_spaces();
    const int f = vs.currentSpace(), l = vs.lastSpace();
    if (!distinct || f > l) {
        clear_flat_sums(z);
        if (!distinct) return false;
    }
    // The machines in number order, from the numbers the forms keep (the
    // machines themselves are not read for it).
    thread_local std::vector<uint64_t> marks;
    std::vector<cmMachine*> machines;
    if (f <= l) {
        machines.reserve(z.numbers.size());
        marks.resize(z.owner.size() / 64 + 1);
        for (int32_t n : z.numbers) marks[(size_t)n >> 6] |= uint64_t(1) << (n & 63);
        for (size_t w = 0; w < marks.size(); ++w)
            for (uint64_t word = marks[w]; word; word &= word - 1)
                machines.push_back(z.owner[w * 64 + (size_t)__builtin_ctzll(word)]);
        std::fill(marks.begin(), marks.end(), 0);
    }
    for (int32_t n : z.numbers) z.owner[(size_t)n] = nullptr;
    if (dprintf_flag_is_set(D_SCHED))
        for (cmStep* s : steps) log_move(s, f, l, method, take);
    if (f > l) return true;
    tracker::lock_step_machines(machines);
    with_torus_lock(fn, [&] {
        tracker::flat_requirements(z, records);
        flat_virtual(z, records, take, f == 0);
    });
    tracker::unlock_step_machines(machines);
    return true;
}

void several_with_locking(const std::vector<cmStep*>& steps, int method, bool take) {
    static const char* const dec =
        "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(const std::vector<cmStep*>&, int)";
    static const char* const inc =
        "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(const std::vector<cmStep*>&, int)";
    const char* fn = take ? dec : inc;
    if (steps.empty()) return;
    if (flat_with_locking(steps, method, take, fn)) return;
    // A step named twice is not locked twice.
    // A main scale-across step charges no machine: it is not among them.
    bool one_by_one = steps.size() == 1 ||
                      std::any_of(steps.begin(), steps.end(), [](cmStep* s) { return planning::scale_across_main(s); });
    if (!one_by_one) {
        std::vector<cmStep*> named(steps);
        std::sort(named.begin(), named.end());
        one_by_one = std::adjacent_find(named.begin(), named.end()) != named.end();
    }
    if (one_by_one) {
        for (cmStep* s : steps) step_with_locking(s, method, take);
        return;
    }
    for (cmStep* s : steps) Step::readLock(s, nullptr, fn, __LINE__);
    {
        // Plain steps whose entries the thread keeps.
        std::vector<tracker::StepVisit> visits;
        std::vector<const int32_t*> numbers;
        std::vector<uint8_t> firsts;
        std::vector<cmMachine*> order;
        std::vector<int32_t> order_numbers;
        if (kept_plain(steps, visits, numbers, firsts, order, order_numbers)) {
            const std::vector<cmMachine*> machines = tracker::machines_by_number(order);
            tracker::lock_step_machines(machines);
            with_torus_lock(fn, [&] { plain_form(visits, numbers, firsts.data(), order, order_numbers, method, take); });
            tracker::unlock_step_machines(machines);
            for (cmStep* s : steps) Step::unlock(s, nullptr, fn, __LINE__);
            return;
        }
    }
    // The steps' entries, read once each into blocks of a fixed room that
    // never move (a step that does not fit moves to a new block with the
    // entries it has so far): a few allocations for thousands of steps, and
    // no copies as they grow. A block (64 KiB) comes from the heap's pages,
    // not from a mapping of its own faulted in page by page.
    constexpr size_t kBlock = 1 << 11;
    std::vector<std::vector<StepMachineTasks>> blocks;
    std::vector<tracker::StepVisit> visits;
    visits.reserve(steps.size());
    tracker::EntriesCache* cache = tracker::EntriesCache::current();
    for (size_t i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        if (cache)
            if (auto k = cache->of(s)) {
                visits.push_back({s, k->entries});
                continue;
            }
        // The walk fetches the steps ahead, link by link.
        prefetch_steps_ahead(steps, i, [](cmStep* x) { return x; });
        if (blocks.empty()) blocks.emplace_back().reserve(kBlock);
        size_t from = blocks.back().size();
        each_step_machine_task(s, [&](const StepMachineTasks& e) {
            std::vector<StepMachineTasks>* b = &blocks.back();
            if (b->size() == b->capacity()) {
                const size_t had = b->size() - from;
                std::vector<StepMachineTasks> next;
                next.reserve(std::max(kBlock, 2 * had + 1));
                next.insert(next.end(), b->begin() + (std::ptrdiff_t)from, b->end());
                b->resize(from);
                blocks.push_back(std::move(next));
                b = &blocks.back();
                from = 0;
            }
            b->push_back(e);
            return true;
        });
        const std::vector<StepMachineTasks>& b = blocks.back();
        visits.push_back({s, std::span<const StepMachineTasks>(b.data() + from, b.size() - from)});
    }
    // Each machine's first entry is found once, for the locks, the
    // requirements and the update.
    size_t entries = 0;
    for (const tracker::StepVisit& v : visits) entries += v.entries.size();
    std::vector<uint8_t> firsts(entries);
    std::vector<cmMachine*> all;
    tracker::Seen<cmMachine*> met;
    size_t g = 0;
    for (const tracker::StepVisit& v : visits)
        for (const StepMachineTasks& mt : v.entries) {
            const bool first = met.first(mt.machine);
            firsts[g++] = first;
            if (first) all.push_back(mt.machine);
        }
    const std::vector<cmMachine*> machines = tracker::machines_by_number(all);
    tracker::lock_step_machines(machines);
    with_torus_lock(fn, [&] { several_form(visits, firsts.data(), all, method, take); });
    tracker::unlock_step_machines(machines);
    for (cmStep* s : steps) Step::unlock(s, nullptr, fn, __LINE__);
}

// A starting step's needs less what its pending victims will free.
void extra_form(StartingCMStepContainer* c, int method, bool take) {
    const VirtualSpaces& vs = virtual_spaces();
    int f = vs.currentSpace(), l = vs.lastSpace();
    cmStep* s = c->step();
    dprintfx(D_SCHED, take ? "BF PR: VR -eV%d..%d(%s by %s)\n" : "BF PR: VR +eV%d..%d(%s by %s)\n", f, l,
             s->id().c_str(), T::toString(method));
    if (f > l) return;
    tracker::Visits listed(s, true);
    const std::vector<tracker::StepVisit>& visits = listed.list();
    for (const tracker::StepVisit& v : visits) tracker::initialize_requirements(v.step, v.entries);
    for (const tracker::StepVisit& v : visits) tracker::increase_requirements(v.step, method, v.entries);
    for (PreemptPendingCMStepContainer* v : c->victims())
        if (v->step()) T::decreaseRequirementsOnResourcesBy(v->step(), v->getPreemptMethod());
    virtual_by_requirements(s, visits, 0, method, take);
}

void extra_with_locking(StartingCMStepContainer* c, int method, cmStep* locked, bool take) {
    static const char* const dec =
        "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer*, int, cmStep*)";
    static const char* const inc =
        "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer*, int, cmStep*)";
    const char* fn = take ? dec : inc;
    cmStep* s = c->step();
    if (s != locked) Step::writeLock(s, nullptr, fn, __LINE__);
    c->lock_p_steps(locked);
    T::lockMachinesOf(s, nullptr, false);
    with_torus_lock(fn, [&] { extra_form(c, method, take); });
    T::unlockMachinesOf(s);
    c->unlock_p_steps(locked);
    if (s != locked) Step::unlock(s, nullptr, fn, __LINE__);
}

// reserved_use of each machine over the working range.
void reserved_machines(const std::vector<cmMachine*>& machines, bool take) {
    const VirtualSpaces& vs = virtual_spaces();
    if (vs.currentSpace() > vs.lastSpace()) return;
    const char* op = take ? "decreaseVirtualResourcesBy(reserved machines)" : "increaseVirtualResourcesBy(reserved machines)";
    for (cmMachine* m : machines) {
        m->reservation_use.resetRequirement();
        if (m->reservation_use.getAmountRequirement() < 1) m->reservation_use.increaseRequirement(1);
        machine_update(m, cmMachine::CM_MACHINE_RESERVED, take, false, op);
    }
}

// A reservation's machines or torus partition over the working range.
void reservation_virtual(const std::vector<cmMachine*>& machines, cmJxPartition* partition, bool take,
                         const char* fn) {
    T::lockMachinesOf(machines);
    TorusPlanning& torus = planning_service<TorusPlanning>();
    const bool jx = torus.enabled();
    if (jx) torus.machine_lock().p(fn);
    if (!partition) reserved_machines(machines, take);
    else if (jx) {
        if (take) torus.decreaseVirtualResourcesByReservedPartition(partition);
        else torus.increaseVirtualResourcesByReservedPartition(partition);
    }
    if (jx) torus.machine_lock().v(fn);
    T::unlockMachinesOf(machines);
}

void reservation_real(PlannedReservation* r, bool take) {
    static const char* const dec = "static void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(cmReservation*)";
    static const char* const inc = "static void PreemptResourcesTracker::increaseRealResourcesWithLockingBy(cmReservation*)";
    const char* fn = take ? dec : inc;
    if (!r) return;
    int l = virtual_spaces().lastSpace();
    if (l < 0) return;
    dprintfx(D_SCHED, take ? "BF PR: VR -R..V%d(%s)\n" : "BF PR: VR +R..V%d(%s)\n", l, r->reservation_id().c_str());
    std::vector<cmMachine*> machines = r->reserved_machines();
    T::lockMachinesOf(machines);
    TorusPlanning& torus = planning_service<TorusPlanning>();
    const bool jx = torus.enabled();
    if (jx) torus.machine_lock().p(fn);
    cmJxPartition* p = r->reserved_partition();
    if (!p) {
        for (cmMachine* m : machines) {
            m->reservation_use.resetRequirement();
            if (m->reservation_use.getAmountRequirement() < 1) m->reservation_use.increaseRequirement(1);
            if (take) machine_update(m, cmMachine::CM_MACHINE_RESERVED, true, true, fn);
            else counter_update(m->reservation_use, "machine", m->name(), "reserved_use", false, true, fn);
        }
    } else if (jx) {
        if (take) torus.decreaseRealResourcesByReservedPartition(p);
        else torus.increaseRealResourcesByReservedPartition(p);
    }
    if (jx) torus.machine_lock().v(fn);
    T::unlockMachinesOf(machines);
}
}  // namespace

void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep* s, int method, int from_now,
                                                                      bool coschedule) {
    virtual_by_requirements(s, method, from_now, coschedule, true);
}
void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep* s, int method, int from_now,
                                                                      bool coschedule) {
    virtual_by_requirements(s, method, from_now, coschedule, false);
}
void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* s, int method, bool coschedule) {
    step_form(s, method, coschedule, true);
}
void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* s, int method, bool coschedule) {
    step_form(s, method, coschedule, false);
}
void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* s, int method) {
    step_with_locking(s, method, true);
}
void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* s, int method) {
    step_with_locking(s, method, false);
}
void PreemptResourcesTracker::decreaseVirtualResourcesOfHeldStepBy(cmStep* s, int method) {
    step_with_locking(s, method, true, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(const std::vector<cmStep*>& steps, int method) {
    several_with_locking(steps, method, true);
}
void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(const std::vector<cmStep*>& steps, int method) {
    several_with_locking(steps, method, false);
}
bool PreemptResourcesTracker::updatesWithOthers(cmStep* s) {
    if (!s || tracker::exclusive(s) || s->topDog || planning::scale_across_main(s)) return false;
    return !(s->jxPartition && planning_service<TorusPlanning>().enabled());
}

namespace {
// The machines met, told apart by the thread's marks.
thread_local MachineMarks marks;

// The entries whose machine no entry before names.
void first_entries(std::span<const StepMachineTasks> all, std::vector<uint8_t>& firsts) {
    MachineMarks::Walk machines(marks);
    firsts.resize(all.size());
    for (size_t i = 0; i < all.size(); ++i) firsts[i] = machines.first(all[i].machine);
}

// The real charge of a step by the requirements, over its machine entries;
// without `consumables` no consumable requires anything (they were reset
// and the step names none) and none is read. With `firsts`, a machine is
// charged at the entry marked its first; else the machines are told apart
// here.
void real_by_requirements(cmStep* s, int method, std::span<const StepMachineTasks> all, bool consumables,
                          const uint8_t* firsts = nullptr) {
    const char* op = "decreaseRealResourcesByRequirements";
    dprintfx(D_ENTRY, "decreaseRealResourcesByRequirements: Entered\n");
    const bool sa_main = planning::scale_across_main(s);
    // A resume takes the windows again that the suspension gave back; a
    // step that kept them is not charged them twice.
    const bool charge_adapters = method == T::ASSIGN_STEP || method == T::TERMINATE || !s->windowsCharged;
    MachineMarks::Walk machines(marks);
    tracker::Seen<std::pair<cmMachine*, ZvAdapter*>, tracker::PairHash> pairs;
    // Each machine's entries, in order, for the adapter charges.
    std::unordered_map<cmMachine*, std::vector<const StepMachineTasks*>> entries_of;
    if (charge_adapters && !s->networkUsages.empty())
        for (const StepMachineTasks& on : all) entries_of[on.machine].push_back(&on);
    for (size_t i = 0; i < all.size(); ++i) {
        cmMachine* m = all[i].machine;
        if (firsts ? !firsts[i] : !machines.first(m)) continue;
        if (method == T::ASSIGN_STEP) m->flags |= kAssignedStep;
        if (!sa_main) {
            machine_update(m, cmMachine::CM_MACHINE_RUNS, true, true, op);
            if (consumables) each_resource(m->resources(), [s, op](ZvResource* r) {
                int64_t req = r->used.getBoundedAmountRequirement();
                if (req == 0) return;
                CounterAudit audit(CounterAudit::REAL, true, op);
                audit.add(r->used, "consumable", r->name(), "used");
                r->consume(req, s->id());
                audit.check();
            });
        }
        if (!(m->flags & cmMachine::resources_accounted)) {
            dprintfx(D_FULLDEBUG, "Adding step %s to unaccounted_recovery_steps_list.\n", s->id().c_str());
            m->unaccounted_recovery_steps_list.emplace_back(s, "unaccounted_recovery_steps_list");
            continue;
        }
        if (cmMcmManager* mcm = mcm_of(m)) mcm->decreaseRealResourcesByRequirements();
        if (cmPCoreManager* cores = cores_of(m)) cores->decreaseRealResourcesByRequirements();
        if (cmCpuManager* cpu = cpu_of(m)) cpu->decreaseRealResourcesByRequirements();
        if (!charge_adapters) continue;
        if (auto it = entries_of.find(m); it != entries_of.end())
            for (const StepMachineTasks* on : it->second)
                for (ZvNetworkUsage* u : s->networkUsages)
                    for (ZvAdapter* a : usage_adapters_of(m, u)) {
                        if (pairs.first({m, a}))
                            counter_update(a->planned_use, "adapter", a->adapterName(), "planned_use", true, true, op);
                        a->charge_usage(u->windows_per_task(), on->tasks);
                    }
        if (!s->networkUsages.empty()) s->windowsCharged = 1;
    }
    if (UserRec* u = s->userRec) record_update(u->steps_running, u->cur_total_tasks, "user", u->name, true, true, op);
    if (GroupRec* g = s->groupRec)
        record_update(g->steps_running, g->cur_total_tasks, "group", g->name, true, true, op);
    if (AuxClassRec* cu = s->userClassRec)
        record_update(cu->steps_running, cu->cur_total_tasks, "class-user", audit_class_user_key(cu), true, true, op);
    if (ClassRec* c = s->classRec) {
        record_update(c->steps_running, c->cur_total_tasks, "class", c->name, true, true, op);
        if (sa_main) counter_update(c->num_init_avail, "class", c->name, "num_init_avail", true, true, op);
    }
    if (method != T::ASSIGN_STEP && method != T::ASSIGN_SUSPENDED_STEP)
        if (cmMachine* sm = s->scheddMachine.get()) machine_update(sm, cmMachine::CM_MACHINE_SCHEDD, true, true, op);
    if (consumables) each_resource(planning::floating_resources(), [s, op](ZvResource* r) {
        int64_t req = r->used.getBoundedAmountRequirement();
        if (req == 0) return;
        CounterAudit audit(CounterAudit::REAL, true, op);
        audit.add(r->used, "floating resource", r->name(), "used");
        r->consume(req, s->id());
        audit.check();
    });
    TorusPlanning& torus = planning_service<TorusPlanning>();
    if (torus.enabled() && s->jxPartition) torus.decreaseRealResourcesByRequirements(s, s->jxPartition.get());
    s->stepMarks |= cmStep::MARK_CHARGED;
    dprintfx(D_ENTRY, "decreaseRealResourcesByRequirements: Exiting\n");
}
}  // namespace

void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* s, int method) {
    // The step's machines, listed once for the three walks.
    tracker::Visits listed;
    listed.add(s);
    decreaseRealResourcesBy(s, method, listed.list().front().entries);
}

void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* s, int method,
                                                      std::span<const StepMachineTasks> entries) {
    dprintfx(D_SCHED, "BF PR: VR -R..V%d(%s by %s)\n", virtual_spaces().lastSpace(), s->id().c_str(), toString(method));
    // What was kept of the step's holdings is read again next time.
    tracker::KeptEntries::forget(s);
    // Each machine's first entry, found once for the requirements and the
    // charge.
    thread_local std::vector<uint8_t> firsts;
    first_entries(entries, firsts);
    const bool consumables = tracker::requirements_of(s, method, entries, firsts.data());
    real_by_requirements(s, method, entries, consumables, firsts.data());
}

void PreemptResourcesTracker::decreaseRealResourcesByRequirements(cmStep* s, int method) {
    tracker::KeptEntries::forget(s);
    tracker::Visits listed;
    listed.add(s);
    real_by_requirements(s, method, listed.list().front().entries, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* c, int method) {
    extra_form(c, method, true);
}
void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* c, int method) {
    extra_form(c, method, false);
}
void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* c) {
    extra_form(c, c->planningMethod(), true);
}
void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* c) {
    extra_form(c, c->planningMethod(), false);
}
void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, int method,
                                                                          cmStep* locked) {
    extra_with_locking(c, method, locked, true);
}
void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, int method,
                                                                          cmStep* locked) {
    extra_with_locking(c, method, locked, false);
}
void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* locked) {
    extra_with_locking(c, c->planningMethod(), locked, true);
}
void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* locked) {
    extra_with_locking(c, c->planningMethod(), locked, false);
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(const std::vector<cmMachine*>& machines) {
    reserved_machines(machines, true);
}
void PreemptResourcesTracker::increaseVirtualResourcesBy(const std::vector<cmMachine*>& machines) {
    reserved_machines(machines, false);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(ReservationAllocation* a) {
    const VirtualSpaces& vs = virtual_spaces();
    dprintfx(D_SCHED, "BF PR: VR -V%d..%d(%s)\n", vs.currentSpace(), vs.lastSpace(),
             a->reservation() ? a->reservation()->reservation_id().c_str() : "");
    reservation_virtual(a->machines(), a->partition(), true,
                        "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(ReservationAllocation*)");
}
void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(ReservationAllocation* a) {
    const VirtualSpaces& vs = virtual_spaces();
    dprintfx(D_SCHED, "BF PR: VR +V%d..%d(%s)\n", vs.currentSpace(), vs.lastSpace(),
             a->reservation() ? a->reservation()->reservation_id().c_str() : "");
    reservation_virtual(a->machines(), a->partition(), false,
                        "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(ReservationAllocation*)");
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(PlannedReservation* r) {
    if (!r) return;
    const VirtualSpaces& vs = virtual_spaces();
    dprintfx(D_SCHED, "BF PR: VR -V%d..%d(%s)\n", vs.currentSpace(), vs.lastSpace(), r->reservation_id().c_str());
    reservation_virtual(r->reserved_machines(), r->reserved_partition(), true,
                        "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmReservation*)");
}

void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(PlannedReservation* r) { reservation_real(r, true); }
void PreemptResourcesTracker::increaseRealResourcesWithLockingBy(PlannedReservation* r) { reservation_real(r, false); }
