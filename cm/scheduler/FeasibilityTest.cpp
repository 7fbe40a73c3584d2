// Whether a step still fits on the machines it is assigned to once the
// requirement counters (filled by the caller with other steps' needs) are
// counted: a comparison of counters, no machine search.
#include <algorithm>
#include <climits>
#include <map>

#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepMachines.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/TrackerSteps.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/machine/ZvAdapter.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"

namespace {

constexpr const char* kFn = "bool Hard::do_test_schedule_with_requirements(cmStep*, int, bool)";

// A count limit: virtual + need + requirement must stay within a limit
// that is not negative.
bool over(const ResourceAmount<int>& a, int need, int limit) {
    // A negative limit means no limit. Otherwise the sum may reach the limit but not pass it:
    // virtual 3, need 1 and requirement 2 give 6, which is over a limit of 5 and fits a limit of
    // 6. The cast on the first operand makes the whole sum 64-bit, so large counters cannot wrap
    // and look small.
    if (limit < 0) return false;
    return (int64_t)a.getVirtual() + need + a.getAmountRequirement() > limit;
}

// Tests room for one more step. `text` is used as the format string, so it must take exactly three
// integers in the order requirement, virtual, limit.
bool count_check(const ResourceAmount<int>& a, int limit, const char* text) {
    if (!over(a, 1, limit)) return true;
    dprintfx(D_SCHED, text, a.getAmountRequirement(), a.getVirtual(), limit);
    return false;
}

// Like count_check, but for a number of tasks, and `text` must take four integers: tasks,
// requirement, virtual, limit. The two kinds of text must not be swapped between the helpers.
bool task_check(const ResourceAmount<int>& a, int tasks, int limit, const char* text) {
    if (!over(a, tasks, limit)) return true;
    dprintfx(D_SCHED, text, tasks, a.getAmountRequirement(), a.getVirtual(), limit);
    return false;
}

// Entries that repeat a name add up, and a name that is not in the list gives 0, so callers can
// ask about a resource the step never named.
int64_t amount_of(const LazyContextList<ResourceReq>& reqs, const string& name) {
    int64_t total = 0;
    UiList<ResourceReq>::cursor_t c = nullptr;
    for (ResourceReq* r = reqs.list().next(c); r; r = reqs.list().next(c))
        if (r->name == name) total += r->amount;
    return total;
}

// The node's own amount of a resource, and one task's (over its tasks).
int64_t amount_used_by_step(Node* n, const string& name) { return n ? amount_of(n->resourceReqs, name) : 0; }
// Adds one instance of each Task record of the node, without regard to how many tasks run. Callers
// multiply by the entry's task count: two records asking 2 and 3 give 5 here, and an entry of 4
// tasks then needs 20.
int64_t amount_used_by_task(Node* n, const string& name) {
    int64_t total = 0;
    if (!n) return 0;
    UiList<Task>::cursor_t c = nullptr;
    for (Task* k = n->tasks.list().next(c); k; k = n->tasks.list().next(c)) total += amount_of(k->resourceReqs, name);
    return total;
}

// With the SUSPEND method only resources of kind PREEMPTABLE are compared, and the others cannot
// reject the step. With another method every resource counts.
bool tested(const ZvResource* r, int method) {
    return method != PreemptResourcesTracker::SUSPEND || r->kind() == ZvResource::PREEMPTABLE;
}

// What is left of a resource after the requirement and a need.
int64_t left_after(ZvResource* r, int64_t need) {
    int64_t used = r->used.getVirtual();
    int64_t total = r->initial_value();
    // Use beyond the total is taken as nothing available, not as a debt. With a total of 10 and 12
    // used, a need and requirement of 0 leave 0, which passes; a plain subtraction would leave -2
    // and reject a step that asks for nothing.
    int64_t available = used > total ? 0 : total - used;
    return available - r->used.getAmountRequirement() - need;
}

// Gives null for a null adapter, for one of another kind, and for one that reports the switch kind
// but is not a ZvSwitchAdapter object, so callers test the result before using it.
ZvSwitchAdapter* switch_adapter(ZvAdapter* a) {
    if (!a || !a->isType(ZvAdapter::KIND_SWITCH)) return nullptr;
    return dynamic_cast<ZvSwitchAdapter*>(a);
}

// The adapter keeps a window table the planner can count on.
bool tracked(const ZvSwitchAdapter* a) { return a->windowCount() > 0; }

// The window test: the windows planned on the adapter, its requirement and
// the needed ones fit its table (with `preempted_windows`, counting the
// windows preempted steps left free).
bool window_test(ZvSwitchAdapter* a, int needed, bool preempted_windows) {
    int64_t limit = a->windowCount();
    // A negative count of freed windows is ignored, so it cannot shrink the table. With 16
    // windows, 4 freed, 14 planned, a requirement of 1 and 3 needed, the sum of 18 fits the limit
    // of 20; without `preempted_windows` it fails against 16.
    if (preempted_windows) limit += std::max(0, a->windows.freePreemptedWindows);
    return (int64_t)a->planned_use.getVirtual() + a->planned_use.getAmountRequirement() + needed <= limit;
}

// The result is compared with a usage's network_kind. Types other than these two give 0.
int network_type_code(const ZvAdapter* a) {
    const string& t = a->networkType();
    if (t == "ethernet") return ZvNetworkUsage::KIND_ETHERNET;
    if (t == "multilink") return ZvNetworkUsage::KIND_MULTILINK;
    return 0;
}

// The switch-adapter windows of the step's network usages on one machine.
bool adapters_fit(cmStep* s, cmMachine* m, int t, bool windows) {
    std::map<ZvSwitchAdapter*, int> table;
    for (ZvNetworkUsage* u : s->networkUsages) {
        // A usage of mode 1 adds no windows to the table. The second pass still visits it with a
        // need of 0, so an adapter that is already over its limit can reject it.
        if (u->mode == 1) continue;
        // Windows for the tasks on this machine only: 2 instances with a window_flag of 1 and 4
        // tasks make 8.
        const int amount = (int)u->instances * (int)u->window_flag * t;
        if (u->network_id == 0) {
            // A usage with network id 0 puts its full amount on every tracked switch adapter of
            // the machine and does not divide it. An amount of 8 on a machine with two such
            // adapters asks 8 of each.
            for (ZvAdapter* a : m->adapters())
                if (ZvSwitchAdapter* sw = switch_adapter(a); sw && tracked(sw)) table[sw] += amount;
        } else if (u->network_id != ZvNetworkUsage::NO_NETWORK) {
            for (ZvAdapter* a : m->adapters()) {
                ZvSwitchAdapter* sw = switch_adapter(a);
                if (!sw || (uint64_t)sw->networkId() != u->network_id) continue;
                if (tracked(sw)) table[sw] += amount;
                // Only the first switch adapter on the network is charged, even if it is not
                // tracked. The second pass picks its adapter by the same rule, so the two must
                // stay in step, or the test would look up a total that was booked on another
                // adapter.
                break;
            }
        }
    }
    const bool search_mark = s->topDogStartComputed != 0;
    // Windows freed by preempted steps count only if the caller asks for it and the step is
    // neither trying preemption nor marked by topDogStartComputed. test_schedule_with_requirements
    // passes false, so its tests use the plain table size.
    const bool flag = windows && !s->tryPreemption && !search_mark;
    // With windowsCharged set, the window comparisons below are taken as passed. A usage that
    // names a network whose adapter is not tracked still fails.
    const bool holds = s->windowsCharged != 0;
    auto test_one = [&](ZvSwitchAdapter* sw, ZvNetworkUsage* u) {
        // The total covers the usages of the step on this adapter, not just `u`, so each usage of
        // mode 0 on one adapter is tested with the same number.
        int needed = u->mode == 0 ? table[sw] : 0;
        // The flag is kept on the adapter, which outlives this call. It is cleared right after the
        // comparison, whether that passed or not, so an early return must not be put between the
        // two calls.
        if (search_mark) sw->windows.setConsiderFlag(1);
        bool ok = holds || window_test(sw, needed, flag);
        sw->windows.setConsiderFlag(0);
        if (!ok) dprintfx(D_SCHED, "PMPT LOG: test_schedule_with_requirements() - mach->adapters overbooked\n");
        return ok;
    };
    for (ZvNetworkUsage* u : s->networkUsages) {
        if (u->network_id == 0) {
            for (ZvAdapter* a : m->adapters()) {
                if (!a->isType(ZvAdapter::KIND_SWITCH)) continue;
                ZvSwitchAdapter* sw = switch_adapter(a);
                if (!sw) break;
                // Must skip the same adapters as the first pass. An untracked adapter has a table
                // size of 0, and any positive need would fail against it.
                if (!tracked(sw)) continue;
                if (!test_one(sw, u)) return false;
            }
        } else if (u->network_id == ZvNetworkUsage::NO_NETWORK) {
            // No adapter of the usage's type on the machine: nothing holds
            // the usage back.
            bool verdict = true;
            for (ZvAdapter* a : m->adapters()) {
                if (network_type_code(a) != u->network_kind) continue;
                ZvSwitchAdapter* sw = switch_adapter(a);
                verdict = holds || (sw ? window_test(sw, 0, false) : true);
            }
            if (!verdict) {
                dprintfx(D_SCHED,
                         "PMPT LOG: test_schedule_with_requirements() - ethernet/multilink network overbooked\n");
                return false;
            }
        } else {
            ZvSwitchAdapter* sw = nullptr;
            for (ZvAdapter* a : m->adapters()) {
                ZvSwitchAdapter* x = switch_adapter(a);
                if (x && (uint64_t)x->networkId() == u->network_id) {
                    sw = x;
                    break;
                }
            }
            if (!sw) continue;
            // A usage that names its network cannot be counted on an adapter without a window
            // table, so the machine is refused. A usage with network id 0 passes over such an
            // adapter instead.
            if (!tracked(sw)) return false;
            if (!test_one(sw, u)) return false;
        }
    }
    return true;
}

bool each_cpu_usage_fits(cmMachine* m, NodeMachineUsage* u) {
    cmCpuManager* cpu = dynamic_cast<cmCpuManager*>(m->cpu_manager);
    // Without a usage record, or with a CPU manager of another type, there is nothing to compare
    // per CPU and the machine passes.
    if (!u || !cpu) return true;
    UiList<CpuUsage>::cursor_t c = nullptr;
    for (CpuUsage* cu = u->cpuUsages.list().next(c); cu; cu = u->cpuUsages.list().next(c))
        if (!cpu->test_schedule_with_requirements(cu)) return false;
    return true;
}

// The end time order of a coschedule set.
bool CmStepEndTimeLessThan(cmStep* a, cmStep* b, int64_t now) { return a->expectedEndTimeAt(now) < b->expectedEndTimeAt(now); }

}  // namespace

// A step that is not coscheduled is tested alone. The members of a coschedule set are tested one
// after the other, each on top of the needs of those before it, and one that does not fit fails
// the whole set.
bool Hard::test_schedule_with_requirements(cmStep* s, int method) {
    if (!s->coscheduled()) return do_test_schedule_with_requirements(s, method, false);
    std::vector<cmStep*> set = tracker::visited_steps(s, true);
    // The time is read once for the whole sort. Reading it inside the comparison could change the
    // order between two calls, and std::stable_sort needs a consistent order.
    const int64_t now = virtual_spaces().time(0);
    std::stable_sort(set.begin(), set.end(), [now](cmStep* a, cmStep* b) { return CmStepEndTimeLessThan(a, b, now); });
    for (cmStep* member : set) {
        if (!do_test_schedule_with_requirements(member, method, false)) return false;
        // Adds the member's needs to the requirement counters so that the next member sees them.
        // With a limit of 6 tasks, two members of 4 each fit alone, but the second finds 4 + 4 = 8
        // and fails. The increases are not taken back here, neither on success nor when a later
        // member fails.
        PreemptResourcesTracker::increaseRequirementsOnResourcesBy(member, method);
    }
    return true;
}

// The first test that fails ends the call with false. This function does not add the step's own
// needs to the requirement counters, so a caller that tests several steps together has to do so
// between calls, as test_schedule_with_requirements does.
bool Hard::do_test_schedule_with_requirements(cmStep* s, int method, bool windows) {
    VirtualSpaces& vs = virtual_spaces();
    // 1. A preemptor that still runs past the working range's start.
    if (!s->preemptedStepStartable()) {
        Ref<cmStep> p = find_step(s->preemptingStepId, kFn);
        // A preemptor that can no longer be found does not hold the step back. One that is found
        // must be running, starting or pending, and must also end in time.
        if (p) {
            const int ps = p->state;
            if (ps != STATE_RUNNING && ps != STATE_STARTING && ps != STATE_PENDING) return false;
            // In 64 bits: an end near the 32-bit limit must not wrap to
            // the past.
            const int64_t end = (int64_t)p->expectedEndTime + (int64_t)p->extraWallClock + 5;
            const int64_t first_time = vs.time(vs.currentSpace());
            dprintfx(D_SCHED,
                     "PMPT LOG: test_schedule_with_requirements() - schedule preempted step to top dog, preemptor %s "
                     "expect end time %d, current virtual sapce time %d\n",
                     p->id().c_str(), (int)std::min<int64_t>(end, INT32_MAX), (int)first_time);
            // The end includes the extra wall clock and a margin of 5. An expected end of 1000
            // with 60 extra gives 1065: a range starting at 1065 passes, one at 1064 does not. The
            // cut to INT32_MAX above is for the log text only; this comparison uses the full
            // value.
            if (end > first_time) return false;
        }
    }
    // 2. START_CLASS, over every machine of the step.
    const std::vector<StepMachineTasks> entries = step_machine_tasks(s);
    {
        int rc = 0;
        for (const StepMachineTasks& e : entries) {
            rc = checkStartClass(s, e.machine, true);
            if (rc < 0) break;
        }
        if (rc != 0) return false;
    }
    // 3. Step counts.
    if (cmMachine* sm = s->scheddMachine.get())
        if (!count_check(sm->scheduled_jobs, sm->max_jobs_scheduled,
                         "PMPT LOG: test_schedule_with_requirements() - cmMachine::steps_scheduled overbooked (step "
                         "needs 1 req=%d virt=%d max=%d)\n"))
            return false;
    if (UserRec* u = s->userRec)
        if (!count_check(u->steps_running, u->maxjobs,
                         "PMPT LOG: test_schedule_with_requirements() - UserRec::steps_running overbooked (step needs "
                         "1 req=%d virt=%d max=%d)\n"))
            return false;
    if (GroupRec* g = s->groupRec)
        if (!count_check(g->steps_running, g->maxjobs,
                         "PMPT LOG: test_schedule_with_requirements() - GroupRec::steps_running overbooked (step "
                         "needs 1 req=%d virt=%d max=%d)\n"))
            return false;
    if (AuxClassRec* cu = s->userClassRec)
        if (!count_check(cu->steps_running, cu->maxjobs,
                         "PMPT LOG: test_schedule_with_requirements() - AuxClassRec::steps_running (user) overbooked "
                         "(step needs 1 req=%d virt=%d max=%d)\n"))
            return false;
    if (ClassRec* c = s->classRec)
        if (!count_check(c->steps_running, c->maxjobs,
                         "PMPT LOG: test_schedule_with_requirements() - ClassRec::steps_running overbooked (step "
                         "needs 1 req=%d virt=%d max=%d)\n"))
            return false;
    // 4. The tasks per machine entry and in all.
    int T = 0;
    for (const StepMachineTasks& e : entries) {
        dprintfx(D_FULLDEBUG, "PMPT LOG: test_schedule_with_requirements: step %s used to run %d tasks on machine %s\n",
                 s->id().c_str(), e.tasks, e.machine->name().c_str());
        // The user, group and class limits are compared with this sum, the limits of a machine
        // with that entry's own count. Entries of 4 and 2 tasks give 6 here.
        T += e.tasks;
    }
    dprintfx(D_FULLDEBUG, "PMPT LOG: test_schedule_with_requirements(): step %s used to run %d tasks.\n",
             s->id().c_str(), T);
    // 5. Task counts.
    if (UserRec* u = s->userRec)
        if (!task_check(u->cur_total_tasks, T, u->max_total_tasks,
                        "PMPT LOG: test_schedule_with_requirements() - UserRec::cur_total_steps overbooked (step needs "
                        "%d req=%d virt=%d max=%d)\n"))
            return false;
    if (GroupRec* g = s->groupRec)
        if (!task_check(g->cur_total_tasks, T, g->max_total_tasks,
                        "PMPT LOG: test_schedule_with_requirements() - GroupRec::cur_total_steps overbooked (step "
                        "needs %d req=%d virt=%d max=%d)\n"))
            return false;
    if (AuxClassRec* cu = s->userClassRec)
        if (!task_check(cu->cur_total_tasks, T, cu->max_total_tasks,
                        "PMPT LOG: test_schedule_with_requirements() - AuxClassRec::cur_total_tasks (user) overbooked "
                        "(step needs %d req=%d virt=%d max=%d)\n"))
            return false;
    if (ClassRec* c = s->classRec) {
        if (!task_check(c->cur_total_tasks, T, c->max_total_tasks,
                        "PMPT LOG: test_schedule_with_requirements() - ClassRec::cur_total_steps overbooked (step "
                        "needs %d req=%d virt=%d max=%d)\n"))
            return false;
        // 6. Class initiators (an available amount: its virtual value is
        // the limit).
        const int avail = c->num_init_avail.getVirtual();
        const int req = c->num_init_avail.getAmountRequirement();
        // The counter holds what is free, not what is used, so the comparison runs the other way
        // from `over`. With 8 available and a requirement of 3, a step of 5 tasks fits and one of
        // 6 does not, since 3 + 6 = 9. A negative value means no limit.
        if (avail >= 0 && (int64_t)avail < (int64_t)req + T) {
            dprintfx(D_SCHED,
                     "PMPT LOG: test_schedule_with_requirements() - ClassRec::num_init_avail overbooked (step needs %d "
                     "req=%d max=%d)\n",
                     T, req, avail);
            return false;
        }
    }
    // 7. Each machine entry.
    const bool step_exclusive = s->nodeUsage == 3 || s->nodeUsage == 4;
    // Read once before the loop, so all machines of the step are held to the same value even if
    // the setting changes meanwhile.
    const int max_steps = planning::daemon().settings.max_steps_running_per_machine.load();
    for (const StepMachineTasks& e : entries) {
        cmMachine* m = e.machine;
        const int t = e.tasks;
        const char* mname = m->name().c_str();
        if (!(m->flags & cmMachine::on_serverpath)) {
            dprintfx(D_SCHED, "PMPT LOG: test_schedule_with_requirements() - machine %s is not on serverpath\n", mname);
            return false;
        }
        const bool mach_exclusive = m->runpolicy && m->runpolicy->machine_mode() == "exclusive";
        const int ex_req = m->exclusive_use.getAmountRequirement();
        const int ex_virt = m->exclusive_use.getVirtual();
        const int sr_req = m->steps_running.getAmountRequirement();
        const int sr_virt = m->steps_running.getVirtual();
        // Sharing fails in either direction. An exclusive use that is planned or required on the
        // machine keeps out every step; a step or machine that wants exclusive use is kept out by
        // any other step there. With one step planned on the machine, an exclusive step stops
        // here, while a shared one goes on to the counts.
        if (ex_req > 0 || ((step_exclusive || mach_exclusive) && sr_virt + sr_req > 0) || ex_virt > 0) {
            dprintfx(D_SCHED,
                     "PMPT LOG: test_schedule_with_requirements() - machine::exclusive overbooked (mach=%s step needs "
                     "exclusive=%s mach needs exclusive=%s req=%d virt=%d step_running_req=%d "
                     "steps_running_virtual=%d)\n",
                     mname, step_exclusive ? "TRUE" : "FALSE", mach_exclusive ? "TRUE" : "FALSE", ex_req, ex_virt,
                     sr_req, sr_virt);
            return false;
        }
        // Only a cluster under the workload manager limits the steps per
        // machine.
        if (max_steps >= 0 && max_steps < UNLIMITED && over(m->steps_running, 1, max_steps)) {
            dprintfx(D_SCHED,
                     "PMPT LOG: test_schedule_with_requirements() - machine::steps_running overbooked (mach=%s step "
                     "needs 1 req=%d virt=%d max=%d)\n",
                     mname, sr_req, sr_virt, max_steps);
            return false;
        }
        if (over(m->running_tasks, t, m->max_initiators)) {
            dprintfx(D_SCHED,
                     "PMPT LOG: test_schedule_with_requirements() - machine::tasks_running overbooked (mach=%s step "
                     "needs %d req=%d virt=%d max=%d)\n",
                     mname, t, m->running_tasks.getAmountRequirement(), m->running_tasks.getVirtual(),
                     m->max_initiators.get());
            return false;
        }
        if (s->classRec) {
            // Looked up, never made: a machine without the class's record
            // runs none of its tasks.
            RunClassRec* rc = m->runclass_of(s->classRec);
            // An entry with no tasks needs no class record and passes. Where the record exists, a
            // negative max_count sets no limit.
            if (!rc && t > 0) {
                dprintfx(D_SCHED,
                         "PMPT LOG: test_schedule_with_requirements() - mach->rcr::count overbooked (mach=%s rcr=%s "
                         "step needs %d req=%d virt=%d max=%d)\n",
                         mname, s->classRec->name.c_str(), t, 0, 0, 0);
                return false;
            }
            if (rc && over(rc->count, t, rc->max_count)) {
                dprintfx(D_SCHED,
                         "PMPT LOG: test_schedule_with_requirements() - mach->rcr::count overbooked (mach=%s rcr=%s "
                         "step needs %d req=%d virt=%d max=%d)\n",
                         mname, rc->class_rec->name.c_str(), t, rc->count.getAmountRequirement(), rc->count.getVirtual(),
                         rc->max_count);
                return false;
            }
        }
        int space = -1;
        // On a conflict, `space` is passed on to find the reservation that the log line names.
        if (!m->reservation_use.testVirtual(1, 1, space)) {
            string id = m->getOverlapReservationID(space);
            dprintfx(D_SCHED, "PMPT LOG: test_schedule_with_requirements() - overlap with %s\n", id.c_str());
            return false;
        }
        if (!adapters_fit(s, m, t, windows)) return false;
        if (!each_cpu_usage_fits(m, e.usage)) {
            dprintfx(D_SCHED, "PMPT LOG: test_schedule_with_requirements() - mach->cpus overbooked\n");
            return false;
        }
        // The cursor starts again at 0 for each machine; carried over, it would begin the next
        // machine's walk in the middle of its list.
        int cur = 0;
        for (ZvResource* r = m->resources().getFirstResource(cur); r; r = m->resources().getNextResource(cur)) {
            if (!tested(r, method)) continue;
            // The node's own amount is needed once per entry, the task amount once per task: 100
            // for the node and 50 per task make 300 for 4 tasks.
            const int64_t need = amount_used_by_step(e.node, r->name()) + amount_used_by_task(e.node, r->name()) * t;
            if (left_after(r, need) < 0) {
                dprintfx(D_SCHED, "PMPT LOG: test_schedule_with_requirements() - mach->zvres overbooked\n");
                return false;
            }
        }
    }
    // 8. The cluster's floating resources: what the tasks ask of them where
    // their machine does not have the resource itself.
    ZvResourceList& floating = planning::floating_resources();
    int cur = 0;
    for (ZvResource* r = floating.getFirstResource(cur); r; r = floating.getNextResource(cur)) {
        if (!tested(r, method)) continue;
        int64_t need = 0;
        // A machine that has a resource of this name was already tested against its own amount
        // above, so counting its tasks here would charge them twice. With three entries of 2 tasks
        // asking 1 each, one of them on a machine with its own, the need is 4. Amounts asked by
        // the node itself are not part of this sum.
        for (const StepMachineTasks& e : entries)
            if (!e.machine->resources().find(r->name().c_str()))
                need += amount_used_by_task(e.node, r->name()) * e.tasks;
        if (left_after(r, need) < 0) {
            dprintfx(D_SCHED, "PMPT LOG: test_schedule_with_requirements() - zvres overbooked\n");
            return false;
        }
    }
    // 9. The torus machine.
    if (s->jobType == 4 && s->jxPartition) {
        TorusPlanning& torus = planning_service<TorusPlanning>();
        if (torus.enabled()) {
            int rc = 0;
            {
                // The inner block limits the write lock to the torus test, so it is released
                // before the result is judged and logged. `rc` is declared outside the block for
                // that reason; a value other than 0 means the partition does not fit.
                WriteGuard g(torus.machine_lock(), kFn);
                rc = torus.test_schedule_with_requirements(s, s->jxPartition.get());
            }
            if (rc != 0) {
                dprintfx(D_SCHED, "PMPT LOG JX: test_schedule_with_requirements() - Nimbrel resources overbooked\n");
                return false;
            }
        }
    }
    dprintfx(D_SCHED, "PMPT LOG: test_schedule_with_requirements(%s) - There is solution.\n", s->id().c_str());
    return true;
}
