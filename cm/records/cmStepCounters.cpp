// The step's charge on its machines and limit records while it holds them
// (increment_count), and giving it back (decrement_count), with the
// hand-over of its preempted steps and the rebuilt wall-clock end times.
#include <algorithm>
#include <ctime>

#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/PreemptionService.h"
#include "cm/records/RecordServices.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/TorusService.h"
#include "cm/records/StepMachines.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"

namespace {
// Charges a step's tasks, CPUs, adapters and node resources to its machines and limit records, and
// later takes back exactly the parts still held. Under backfill, increment_count has the
// preemption tracker make the charge and then corrects it for the step's state; otherwise it
// charges machine by machine itself. MARK_CHARGED, tasksCharged and preemptResourcesReleased carry
// what was taken or already returned over to decrement_count. Both directions need the update
// queues lock for writing, and machine counts change under each machine's own lock.
bool backfill() { return backfill_scheduler(); }
// The charge sets exclusive_use and decrement_count clears it by this same test, so nodeUsage has
// to stay the same while the step is charged.
bool not_shared(const cmStep* s) { return s->nodeUsage == 3 || s->nodeUsage == 4; }
// a + b + d + limit, the largest int when the sum passes it.
int32_t end_time(int64_t adjust, int64_t d, int64_t limit) {
    // The sum is made in 64 bits so that it cannot wrap: a dispatch time of 2000000000 plus a
    // limit of 2147483647 gives 4147483647, which is cut to 2147483647.
    int64_t e = adjust + d + limit;
    return e > INT32_MAX ? INT32_MAX : (int32_t)e;
}
// Only takes this one step off the machine's list; nothing else in the list is built anew.
void rebuild_step_list(cmMachine* m, cmStep* s) { remove_machine_step(m, s); }
// The node's CPUs on the machine, taken now when its startd has reported;
// otherwise the step waits on the machine's unaccounted list (holding a
// reference) for the charge of the first report. True when taken now. The
// caller holds the machine's lock.
bool take_machine_cpus(cmStep* s, const StepMachineTasks& mt) {
    cmMachine* m = mt.machine;
    // A step put on the list has taken no CPUs, and increment_count charges no adapters for it
    // either. decrement_count relies on this when it finds the step still waiting there.
    if (!(m->flags & cmMachine::resources_accounted)) {
        dprintfx(D_FULLDEBUG, "Adding step %s to unaccounted_recovery_steps_list.\n", s->id().c_str());
        m->unaccounted_recovery_steps_list.emplace_back(s, "unaccounted_recovery_steps_list");
        return false;
    }
    dprintfx(D_ALWAYS, "startd already updated, decreasing resources.\n");
    take_cpus(m, mt.usage, s->pcoreReq);
    return true;
}
}  // namespace

// ---- the tracker's default: the charge made directly on the machines,
// the run classes, the records and the schedd machine.

void PreemptionService::lock_machines_of(cmStep* s) {
    // One common order for all steps keeps two threads from each holding a machine the other waits
    // for.
    for (cmMachine* m : machines_in_lock_order(step_machine_tasks(s))) m->write_lock("PreemptResourcesTracker::lockMachinesOf");
}
void PreemptionService::unlock_machines_of(cmStep* s) {
    // The list is worked out again from the step, so its machines must not change between locking
    // and unlocking, or the wrong locks would be released.
    std::vector<cmMachine*> ms = machines_in_lock_order(step_machine_tasks(s));
    for (auto it = ms.rbegin(); it != ms.rend(); ++it) (*it)->unlock("PreemptResourcesTracker::unlockMachinesOf");
}
// With this default tracker the two requirement calls change nothing, so outside backfill the
// whole charge comes from the machine loop in increment_count.
void PreemptionService::initialize_requirements(cmStep*, int) {}
void PreemptionService::increase_requirements(cmStep*, int) {}
// The caller must hold the locks of all the step's machines, as lock_machines_of takes them; none
// is taken here.
void PreemptionService::decrease_real_resources(cmStep* s, int) {
    int total = 0;
    bool dstg = s->stagesData();
    for (const StepMachineTasks& mt : step_machine_tasks(s)) {
        cmMachine* m = mt.machine;
        // Tasks are summed over the machines, but the step counts once on each limit record: 4
        // tasks on one machine and 3 on another add 7 to cur_total_tasks and 1 to steps_running.
        total += mt.tasks;
        if (s->classRec) m->get_runclass(s->classRec)->count.increaseReal(mt.tasks);
        (dstg ? m->running_dstg_tasks : m->running_tasks).increaseReal(mt.tasks);
        m->steps_running.increaseReal(1);
        if (not_shared(s)) m->exclusive_use.setReal(1);
        // What preempt_used_resources and decrement_count give back.
        take_machine_cpus(s, mt);
    }
    if (s->classRec) {
        s->classRec->steps_running.increaseReal(1);
        s->classRec->cur_total_tasks.increaseReal(total);
    }
    if (s->userRec) {
        s->userRec->steps_running.increaseReal(1);
        s->userRec->cur_total_tasks.increaseReal(total);
    }
    if (s->groupRec) {
        s->groupRec->steps_running.increaseReal(1);
        s->groupRec->cur_total_tasks.increaseReal(total);
    }
    if (s->userClassRec) {
        s->userClassRec->steps_running.increaseReal(1);
        s->userClassRec->cur_total_tasks.increaseReal(total);
    }
    if (cmMachine* sm = s->scheddMachine.get()) sm->scheduled_jobs.increaseReal(1);
    for (const StepMachineTasks& mt : step_machine_tasks(s)) step_subsystems().consume_node_resources(s, mt.node, mt.machine);
    // Under backfill decrement_count acts only on a step with this mark, so it is set once the
    // charge is complete.
    s->stepMarks |= cmStep::MARK_CHARGED;
}

bool cmStep::stagesData() {
    return hasStepVars() && (stepVars()->flags & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND));
}

void cmStep::increment_count() {
    // The machines', classes', users' and groups' counts change under
    // "Update Queues".
    ZV_ASSERT_HELD(update_queues_lock(), Semaphore::Hold::Write);
    StepSubsystems& svc = step_subsystems();
    PreemptionService& tracker = service<PreemptionService>();
    dprintfx(D_ALWAYS, "BF PR: increment_count(%s)\n", id().c_str());
    std::vector<StepMachineTasks> all = step_machine_tasks(this);
    std::vector<cmMachine*> ms = distinct_machines(all);
    // The run machines are recorded before either branch, whatever the step's state;
    // decrement_count empties run_mach again.
    run_mach.assign(ms);
    runMachineCount = run_mach.size();
    firstRunMachine = run_mach.first();

    if (backfill()) {
        if (jobType == 4) virtualAssigned = 1;
        tracker.lock_machines_of(this);
        tracker.initialize_requirements(this, 1);
        tracker.increase_requirements(this, 1);
        // The full charge is made first in every state, and the branches below then give back the
        // part that does not apply.
        tracker.decrease_real_resources(this, 1);
        tracker.unlock_machines_of(this);
        if (state == STATE_PREEMPTED) {
            preempt_used_resources();
        } else if (state != STATE_PREEMPT_PENDING) {
            // These undo the increments just made by the tracker, leaving class, user and group
            // steps_running where they were. The class-user record is left out on purpose of
            // balance: its steps_running stays raised until decrement_count lowers it.
            if (classRec) classRec->steps_running.decreaseReal(1);
            if (userRec) userRec->steps_running.decreaseReal(1);
            if (groupRec) groupRec->steps_running.decreaseReal(1);
            if (cmMachine* sm = scheddMachine.get()) sm->scheduled_jobs.decreaseReal(1);
            mplID = 0;
        }
    } else {
        const char* op = "void cmStep::increment_count()";
        tracker.lock_machines_of(this);
        tracker.initialize_requirements(this, 1);
        tracker.increase_requirements(this, 1);
        tracker.unlock_machines_of(this);
        svc.consume_cluster_resources(this);
        dprintfx(D_ALWAYS, "BF PR: node_count = %d\n", nodes.count());
        bool dstg = stagesData();
        // Adapters are left uncharged only for a preempted step on a cluster whose
        // preemption_support() is not 3; in every other case they are charged.
        bool charge_adapters = !(state == STATE_PREEMPTED && ZvConfig::this_cluster->preemption_support() != 3);
        for (const StepMachineTasks& mt : all) {
            cmMachine* m = mt.machine;
            m->write_lock(op);
            dprintfx(D_ALWAYS, "BF PR: increment_count(%s) machine=%s\n", id().c_str(), m->name().c_str());
            RunClassRec* rc = classRec ? m->get_runclass(classRec) : nullptr;
            // A step without a classRec ends up here too. The code below uses rc unchecked, so
            // zvexcept must not return.
            if (!rc)
                zvexcept("Server run class record not found for class %s on machine %s, for step %s",
                         classRec ? classRec->name.c_str() : "", m->name().c_str(), id().c_str());
            int tasks = mt.tasks;
            // Only these four states raise the task counts. A step in another state still takes
            // node resources and CPUs below, which is why decrement_count judges tasks and CPUs
            // separately.
            if (state == STATE_RUNNING || state == STATE_PENDING || state == STATE_RESUME_PENDING ||
                state == STATE_STARTING) {
                if (not_shared(this)) m->exclusive_use.setReal(1);
                dprintfx(D_SCHED, "Increment_count:step %s initiator count is %d, on machine %s, exclusive use is %d\n",
                         id().c_str(), tasks, m->name().c_str(), m->exclusive_use.getReal());
                // The class-user record is not raised on this path, so decrement_count lowers its
                // tasks only under backfill.
                if (groupRec) groupRec->cur_total_tasks.increaseReal(tasks);
                if (classRec) classRec->cur_total_tasks.increaseReal(tasks);
                if (userRec) userRec->cur_total_tasks.increaseReal(tasks);
                dprintfx(D_SCHED, "%s: after increment, cur_total_tasks for class=%d user=%d group=%d\n", id().c_str(),
                         classRec ? classRec->cur_total_tasks.getReal() : 0,
                         userRec ? userRec->cur_total_tasks.getReal() : 0,
                         groupRec ? groupRec->cur_total_tasks.getReal() : 0);
                rc->count.increaseReal(tasks);
                (dstg ? m->running_dstg_tasks : m->running_tasks).increaseReal(tasks);
                m->steps_running.increaseReal(1);
                // Tells decrement_count that run class, machine and owner task counts were raised.
                // Without it they would be lowered for a step that never raised them.
                tasksCharged = 1;
            }
            svc.consume_node_resources(this, mt.node, m);
            // Adapters follow the CPUs: while the machine's startd has not reported, neither is
            // charged here.
            if (take_machine_cpus(this, mt)) {
                if (charge_adapters) {
                    dprintfx(D_SCHED, "Increment_count:step %s uses adapters, adapterReqCount is %d  \n", id().c_str(),
                             adapterReqs.list().count());
                    for (ZvNetworkUsage* u : networkUsages)
                        for (ZvAdapter* a : usage_adapters_of(m, u)) a->charge_usage(u->windows_per_task(), tasks);
                    // What is charged here is given back by releaseNetwork.
                    if (!networkUsages.empty()) windowsCharged = 1;
                }
            }
            dprintfx(D_RESOURCE | D_SCHED, "CONS %s: Resources decreased on machine %s for step %s\n", op,
                     m->name().c_str(), id().c_str());
            m->unlock(op);
        }
    }

    // Wall clock.
    int64_t d = (int32_t)dispatchTime;
    dprintfx(D_SCHED, "step %s reconstructed dispatch time is %d\n", id().c_str(), (int)d);
    // -1 stands for no limit, and is also used when the step has no step variables.
    int64_t hard_limit = hasStepVars() ? stepVars()->wallClockLimit() : -1;
    int64_t soft_limit = hasStepVars() ? stepVars()->softWallClockLimit() : -1;
    // Clamped before the cast, because a plain cast would turn 4294967295 into -1 and a huge limit
    // would read as none.
    int32_t hard = hard_limit > INT32_MAX ? INT32_MAX : hard_limit < INT32_MIN ? INT32_MIN : (int32_t)hard_limit;
    int32_t soft = soft_limit > INT32_MAX ? INT32_MAX : soft_limit < INT32_MIN ? INT32_MIN : (int32_t)soft_limit;
    dprintfx(D_SCHED, "Step %s hard limit is %d\n", id().c_str(), hard);
    if (hard != -1) {
        // A dispatch time of 1000, 60 extra seconds and a limit of 3600 give 4660 for both fields.
        expectedEndTime = initialEndTime = end_time(extraWallClock, d, hard);
        dprintfx(D_SCHED, "step %s reconstructed end time is %d\n", id().c_str(), expectedEndTime);
    }
    dprintfx(D_SCHED, "Step %s soft limit is %d\n", id().c_str(), soft);
    if (soft != -1) {
        softLimitEndTime = end_time(extraWallClock, d, soft);
        dprintfx(D_SCHED, "step %s reconstructed soft limit is %d\n", id().c_str(), softLimitEndTime);
        // An end equal to the current time counts as reached, so a step rebuilt at or after its
        // soft end has the flag set at once.
        if (softLimitEndTime <= Clock::now()) softLimitSent = 1;
    }
    // Called after both end times are rebuilt, and also when neither limit is set.
    svc.manage_wallclockqueue(this);
}

void cmStep::decrement_count() {
    ZV_ASSERT_HELD(update_queues_lock(), Semaphore::Hold::Write);
    const char* op = "void cmStep::decrement_count()";
    StepSubsystems& svc = step_subsystems();
    bool bf = backfill();
    // These three answers are fixed before anything is changed, since the flags they read are
    // reset at the end. Outside backfill, a step charged in a state that raised no tasks has
    // machines_released true but cpus_released false: its run class counts stay alone while its
    // CPUs still go back.
    bool released = bf && (previousState == STATE_PREEMPTED || preemptResourcesReleased);
    // Under the other kinds a preemption already gave the machine counts back.
    bool machines_released = released || (!bf && (preemptResourcesReleased || !tasksCharged));
    // CPUs are taken in every charged state; only a preemption gives them
    // back before.
    bool cpus_released = bf ? released : preemptResourcesReleased != 0;
    // The mark is cleared just below, so a second call under backfill stops here and lowers
    // nothing twice. The clean-up at the end is skipped as well.
    if (bf && !(stepMarks & MARK_CHARGED)) {
        dprintfx(D_STEP, "%s: Step %s does not consume real resources. No action taken.\n", op, id().c_str());
        return;
    }
    dprintfx(D_STEP, "%s: Step %s consumes real resources. Proceeding to decrement counts.\n", op, id().c_str());
    stepMarks &= ~MARK_CHARGED;

    std::vector<StepMachineTasks> all = step_machine_tasks(this);
    if (service<ScaleAcrossService>().main_cluster(this)) {
        // Checked before front(), which is undefined on an empty vector.
        if (all.empty()) zvexcept("Invalid machine objects\n");
        cmMachine* m = all.front().machine;
        m->write_lock(op);
        remove_machine_step(m, this);
        svc.release_node_resources(this, all.front().node, m);
        m->unlock(op);
        // The task total comes from the scale-across record rather than from the machine entries,
        // and is 0 when there is none. Only the first machine is touched in this branch.
        int n = getScaleAcross() ? getScaleAcross()->totalTasks : 0;
        if (bf && !released) {
            if (userRec) userRec->cur_total_tasks.decreaseReal(n);
            if (groupRec) groupRec->cur_total_tasks.decreaseReal(n);
            if (userClassRec) userClassRec->cur_total_tasks.decreaseReal(n);
            if (classRec) {
                classRec->cur_total_tasks.decreaseReal(n);
                classRec->num_init_avail.increaseReal(n);
                dprintfx(D_SCHED, "SA: %s: after decrement, numInitAvail for class=%d\n", id().c_str(),
                         classRec->num_init_avail.getReal());
            }
        }
    } else {
        for (const StepMachineTasks& mt : all) {
            cmMachine* m = mt.machine;
            m->write_lock(op);
            rebuild_step_list(m, this);
            int tasks = mt.tasks;
            if (!machines_released) {
                // The run class is needed only while machine counts are still held; after a
                // preemption gave them back, a missing one raises no error.
                RunClassRec* rc = classRec ? m->find_runclass(classRec->name.c_str()) : nullptr;
                if (!rc)
                    zvexcept("Server run class record not found for class %s on machine %s, for step %s",
                             classRec ? classRec->name.c_str() : "", m->name().c_str(), id().c_str());
                rc->count.decreaseReal(tasks);
                (classRec->is_data_stage ? m->running_dstg_tasks : m->running_tasks).decreaseReal(tasks);
                m->steps_running.decreaseReal(1);
                dprintfx(D_SCHED,
                         "%s: after decrement on machine %s, runclass_rec->count=%d tasks_running=%d steps_running=%d\n",
                         id().c_str(), m->name().c_str(), rc->count.getReal(), m->running_tasks.getReal(),
                         m->steps_running.getReal());
                // exclusive_use is a flag and not a count, so it is set to 0 instead of being
                // lowered.
                if (not_shared(this)) m->exclusive_use.setReal(0);
            }
            dprintfx(D_SCHED, "%s: machine %s: exclusive use is %d\n", id().c_str(), m->name().c_str(),
                     m->exclusive_use.getReal());
            // A step still on a recovery list is just taken off it. For the unaccounted list no
            // CPUs or adapters were ever taken, and giving them back would free more than the
            // machine lent.
            if (!take_off_recovery_lists(m, this, "Removing step %s from preemption_recovery_steps_list.\n",
                                         "Removing step %s from unaccounted_recovery_steps_list.\n")) {
                // CPUs a preemption has returned are skipped, but releaseNetwork is called either
                // way.
                if (!cpus_released) give_back_cpus(m, mt.usage, pcoreReq);
                releaseNetwork(m, tasks, false);
            }
            // Under the other kinds the task counts raised per machine come
            // down here as well.
            if (bf ? !released : tasksCharged) {
                // Outside backfill this depends on tasksCharged alone, so a preempted step that
                // skipped the machine counts above can still lower its owners' task totals here.
                if (groupRec) groupRec->cur_total_tasks.decreaseReal(tasks);
                if (classRec) classRec->cur_total_tasks.decreaseReal(tasks);
                if (userRec) userRec->cur_total_tasks.decreaseReal(tasks);
                if (bf && userClassRec) userClassRec->cur_total_tasks.decreaseReal(tasks);
                dprintfx(D_SCHED, "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n",
                         id().c_str(), classRec ? classRec->cur_total_tasks.getReal() : 0,
                         userRec ? userRec->cur_total_tasks.getReal() : 0,
                         userClassRec ? userClassRec->cur_total_tasks.getReal() : 0,
                         groupRec ? groupRec->cur_total_tasks.getReal() : 0);
            }
            svc.release_node_resources(this, mt.node, m);
            dprintfx(D_RESOURCE | D_SCHED, "CONS %s: called releaseResources for step %s (STATE: %s) mpl: %d\n", op,
                     id().c_str(), stateName(), mplID);
            m->unlock(op);
        }
    }

    // Takes the ending step out of a preemption chain. If A preempted B and B preempted C, then
    // when B ends it leaves A's list, C's preemptorName() becomes A, and C joins A's list.
    if (windowAccounting) {
        Ref<cmStep> p = find_step(preemptorName(), op);
        string new_name;
        bool moved = false;
        if (p) {
            // A negative index means the preemptor does not list this step; nothing is then handed
            // over to it.
            int i = p->preemptedSteps.locate(id());
            if (i >= 0) {
                p->preemptedSteps.remove(i);
                new_name = preemptorName();
                moved = true;
            }
        }
        for (int i = 0; i < preemptedSteps.size(); ++i)
            if (Ref<cmStep> v = find_step(preemptedSteps[i], op)) v->preemptorName() = new_name;
        // Runs after the renaming loop, which still needs the list that is cleared here.
        if (moved && preemptedSteps.size() > 0) {
            for (int i = 0; i < preemptedSteps.size(); ++i) p->preemptedSteps.insert(preemptedSteps[i]);
            preemptedSteps.clear();
        }
        // Tested only after the hand-over, as the steps just inserted keep the preemptor's flag in
        // place.
        if (p && p->preemptedSteps.size() == 0) p->usesPreemptedWindows = 0;
    }
    usesPreemptedWindows = 0;
    windowAccounting = 1;
    // Class, user and group need no such line: increment_count took their steps_running back right
    // after the charge, except in the preemption states.
    if (bf && !released && userClassRec) userClassRec->steps_running.decreaseReal(1);
    svc.scrub_cluster_resources();
    run_mach.clear();
    // Reset only now that the machine loop is done, so that the next increment_count starts with
    // nothing marked as charged or released.
    preemptResourcesReleased = 0;
    windowsCharged = 0;
    tasksCharged = 0;
    if (jobType == 4) {
        if (jxPartition) {
            // The partition must drop its step while jxPartition still refers to it; the reset
            // below gives up that reference.
            service<TorusService>().clear_partition_step(jxPartition.get());
            jxPartition.reset(op);
        }
        dprintfx(D_SCHED, "cmStep::decrement_count: step %s in %s: jxStepSize=%d is to be reset to 0\n", id().c_str(),
                 stateName(), 0);
        virtualAssigned = 0;
    }
    // The usages are kept until every releaseNetwork call of the machine loop has been made.
    clearNetworkUsages();
    dprintfx(D_SCHED, "cmStep::decrement_count: step %s clear network usage.\n", id().c_str());
}
