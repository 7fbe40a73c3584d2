// Step-side preemption: which step may preempt which (the classes'
// preempt rules), and carrying a preemption, a resume or a termination out.
#include <ctime>

#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepMachines.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/HandlerOrders.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "zvapi/config/ZvConfig.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"
#include "zvapi/net/TransAction.h"

namespace {
// Precedence of methods and rules, by code.
constexpr int method_strength[] = {0, 3, 4, 2, 1};
// The index is the rule's code and the larger number wins, so code 0 outranks code 1. A new rule
// code needs its entry here as well as a wider valid_rule.
constexpr int rule_strength[] = {1, 0};

// Guards the index into method_strength. A code outside the range is passed over when pairs are
// merged, and the method found so far stands.
bool valid_method(int m) { return m >= PREEMPT_SUSPEND && m <= PREEMPT_USER_HOLD; }
bool valid_rule(int r) { return r >= PREEMPT_RULE_ALL && r <= PREEMPT_RULE_ENOUGH; }

// The step's coschedule set in the job's order (the step alone when it has
// no job).
std::vector<cmStep*> coschedule_set(cmStep* s) {
    std::vector<cmStep*> out;
    // The job record is preferred; the step's own job link serves when there is no record and the
    // link really is a cmJob.
    cmJob* j = s->job_rec() ? s->job_rec() : dynamic_cast<cmJob*>(s->job());
    if (!j) return {s};
    UiList<Step>::cursor_t c = nullptr;
    for (Step* x = j->getFirstCoscheduleStep(c); x; x = j->getNextCoscheduleStep(c))
        out.push_back(static_cast<cmStep*>(x));
    // The result is never empty: a job that lists no coscheduled steps still yields the step
    // itself, so the loops over the set always test something.
    if (out.empty()) out.push_back(s);
    return out;
}

// Steps of the set in another state keep their flag as it was; just the preempted ones are
// changed.
void try_preemption(cmStep* s, unsigned char v) {
    for (cmStep* x : coschedule_set(s))
        if (x->state == STATE_PREEMPTED) x->tryPreemption = v;
}

// An empty rule list counts the same as having no preempt_class.
bool class_has_rule(cmStep* s) { return s->classRec && s->classRec->preempt_class && s->classRec->preempt_class->count() > 0; }
}  // namespace

bool cmStep::coscheduled() { return hasStepVars() && stepVars()->coscheduled(); }

// Looks the pair up in the preempting step's class. On 0, rule and method are left as the caller
// set them. The class records are compared by pointer, so steps of one class never preempt each
// other, and neither do two steps that both lack a class.
int cmStep::getPreemptRuleForSingleStep(cmStep* other, int& rule, int& method) {
    if (!other || classRec == other->classRec) return 0;
    if (!classRec || !classRec->preempt_class) return 0;
    PreemptClassRec* r = classRec->preempt_class;
    // The index found here serves both rules and methods, so the two lists must stay parallel. A
    // negative index means no rule names the other class.
    int i = r->match(other->classRec);
    if (i < 0) return 0;
    rule = r->rules[i];
    method = r->methods[i];
    return 1;
}

// Merges the rules of the pairs into one answer, keeping the strongest rule and the strongest
// method separately, so the two may come from different pairs. Method codes 3 then 1 have
// strengths 2 then 3, so 1 stands; a later code 4, strength 1, changes nothing. Read the results
// only when 1 is returned: a refusal can leave them partly merged.
int cmStep::getPreemptRuleForStep(cmStep* other, int& rule, int& method) {
    // These starting values also index the strength tables below, so they must be valid codes.
    rule = PREEMPT_RULE_ENOUGH;
    method = PREEMPT_SUSPEND;
    // Two single steps: the one pair, without the sets.
    const bool sets = coscheduled() || other->coscheduled();
    if (!sets) {
        int r = rule, m = method;
        if (!getPreemptRuleForSingleStep(other, r, m)) return 0;
        // A code out of range does not refuse the pair; the step may still be preempted, with the
        // value held so far.
        if (valid_rule(r) && rule_strength[r] > rule_strength[rule]) rule = r;
        if (valid_method(m) && method_strength[m] > method_strength[method]) method = m;
        return 1;
    }
    std::vector<cmStep*> preemptors = coscheduled() ? coschedule_set(this) : std::vector<cmStep*>{this};
    // The other step may come up again from its own set. The repeat is harmless because merging
    // keeps a maximum.
    std::vector<cmStep*> victims{other};
    if (other->coscheduled())
        for (cmStep* v : coschedule_set(other)) victims.push_back(v);
    for (cmStep* p : preemptors)
        for (cmStep* v : victims) {
            int r = rule, m = method;
            // One pair without a rule refuses the whole set, since coscheduled steps are judged
            // together.
            if (!p->getPreemptRuleForSingleStep(v, r, m)) return 0;
            if (valid_rule(r) && rule_strength[r] > rule_strength[rule]) rule = r;
            if (valid_method(m) && method_strength[m] > method_strength[method]) method = m;
        }
    return 1;
}

int cmStep::getPreemptRuleForStep(cmStep* other, int& rule) {
    int method = PREEMPT_SUSPEND;
    return getPreemptRuleForStep(other, rule, method);
}

int cmStep::canPreemptStep(cmStep* other) {
    // Both are left unset because the call gives them values before it reads them.
    int rule, method;
    return getPreemptRuleForStep(other, rule, method);
}

// Tells whether the step could preempt at all, without naming a victim. In a coscheduled set, one
// step whose class has no rules makes the answer 0.
int cmStep::canPreempt() {
    if (!coscheduled()) return class_has_rule(this) ? 1 : 0;
    for (cmStep* s : coschedule_set(this))
        if (!class_has_rule(s)) return 0;
    return 1;
}

// The victim's side of the test: one step of the set that is not preemptable protects the others
// too.
int cmStep::isStepPreemptable() {
    if (!coscheduled()) return preemptable != 0;
    for (cmStep* s : coschedule_set(this))
        if (!s->preemptable) return 0;
    return 1;
}

void cmStep::turnOnTryPreemptionOnCoscheduleStep() { try_preemption(this, 1); }
void cmStep::turnOffTryPreemptionOnCoscheduleStep() { try_preemption(this, 0); }

// ---- preempting, resuming and terminating

void cmStep::preempt() {
    StepSubsystems& svc = step_subsystems();
    // The maker may return null. Then no order goes to the schedd machine, but the counts and
    // times below are still updated.
    if (OutboundTransAction* order = service<HandlerOrders>().make_preempt_order(this, preemptorName().str(), preemptOrderValue))
        svc.queue_step_order(this, scheddMachine.get(), order);
    svc.set_work_pending();
    // With a scheduler other than backfill the resources are given back at once, so the caller
    // must hold the "Update Queues" lock for writing. Under backfill this call leaves them
    // charged.
    if (!backfill_scheduler()) preempt_used_resources();
    preemptCount++;
    preemptionTime = Clock::now();
    mplID = -1;
    // The pointer is read once, so the test and the call use the same observer. It is told last,
    // when the count and the time are already set.
    if (auto* told = state_observer.load(std::memory_order_relaxed)) told(this);
}

void cmStep::preempt_hold() {
    preempt();
    // Taken after preempt() and before changeState, then kept in queuedState as the state the step
    // had before the hold.
    int was = state;
    StepSubsystems& svc = step_subsystems();
    // The step is off the queues while its state changes and goes back on under the new state.
    // Keep these three calls in this order.
    svc.dequeue_step(this);
    changeState(STATE_PREEMPT_PENDING);
    svc.enqueue_step(this);
    queuedState = was;
}

void cmStep::preempt_nohold() { preempt_hold(); }

void cmStep::preempt_unhold() {
    StepSubsystems& svc = step_subsystems();
    // Removal from the queue doubles as the check: a step that was not there is logged and left
    // unchanged.
    if (!svc.dequeue_userpreempted(this)) {
        dprintfx(D_ALWAYS, "step %s not found in user preempted queue\n", id().c_str());
        return;
    }
    // These fields are the input of generatePreemptionLog, so they must be set before it runs.
    // Here they give a record of the form R#time#user#N/A#PM#, where the end time of -1 prints as
    // N/A.
    preemptedBy = "user";
    preemptEventTime = Clock::now();
    preemptorEndTime = -1;
    preemptEvent = 1;
    preemptStepKind = 1;
    generatePreemptionLog();
    // preemptedStepStartable looks up a step by this name. When none is found, the preempted step
    // is free to start.
    preemptorName() = "user-initiated-unpreempted";
    svc.enqueue_step_system_preempted(this);
    svc.set_work_pending();
}

// Mode 0 removes the step; another mode vacates it, with 2 adding a user hold and 3 a system hold.
// Both paths end by queueing the terminate order, which carries the mode.
void cmStep::terminate(string& requester, int mode) {
    StepSubsystems& svc = step_subsystems();
    if (mode != 0) {
        svc.dequeue_step(this);
        changeState(STATE_VACATE_PENDING);
        svc.enqueue_step(this);
        if (mode == 2) {
            flags |= 0x10;
            userHoldStartTime = Clock::now();
        } else if (mode == 3) {
            flags |= 0x8;
            systemHoldStartTime = Clock::now();
        }
    } else {
        // Read once, so the "before" and "after" listings are written as a pair even if the flag
        // changes in between.
        bool dump = dprintf_flag_is_set(D_QUEUE);
        if (dump) {
            dprintfx(D_QUEUE, "Removing step %s\n", id().c_str());
            dprintfx(D_QUEUE, "\n");
            dprintfx(D_QUEUE, "Queues before remove\n");
            svc.show_queues(this);
        }
        svc.dequeue_step(this);
        changeState(STATE_REMOVE_PENDING);
        svc.enqueue_step(this);
        svc.set_work_pending();
        if (dump) {
            dprintfx(D_QUEUE, "\n");
            dprintfx(D_QUEUE, "Queues after remove\n");
            svc.show_queues(this);
            dprintfx(D_QUEUE, "\n");
        }
        // Comes before the terminate order is made, so that order is not yet queued when the purge
        // runs.
        purgeTransActions();
    }
    if (OutboundTransAction* order = service<HandlerOrders>().make_terminate_order(this, requester, mode))
        svc.queue_step_order(this, scheddMachine.get(), order);
}

bool cmStep::preemptedStepStartable() {
    if (state != STATE_PREEMPTED) return true;
    // The reference keeps the preemptor while it is examined. If it can no longer be found,
    // nothing holds the step back.
    Ref<cmStep> p = find_step(preemptorName(), "bool cmStep::preemptedStepStartable()");
    if (!p) return true;
    bool startable = true;
    int ps = p->state;
    // The step waits only while its preemptor is in none of these four states and still lists it
    // among its preempted steps. A preemptor that has dropped it from the list no longer blocks
    // it.
    if (ps != STATE_REMOVED && ps != STATE_CANCELED && ps != STATE_COMPLETE_PENDING && ps != STATE_COMPLETED &&
        p->preemptedSteps.find(id())) {
        dprintfx(D_ALWAYS,
                 "BF PR: do_dispatching PREEMPTED step should wait it's preemptor complete/canceled, but %s's "
                 "preemptor in state %s\n",
                 id().c_str(), p->stateName());
        startable = false;
    }
    return startable;
}

void cmStep::preempt_used_resources() {
    // The machines' and run classes' counts change under "Update Queues".
    ZV_ASSERT_HELD(update_queues_lock(), Semaphore::Hold::Write);
    const char* op = "void cmStep::preempt_used_resources()";
    // Resources are given back once.
    if (preemptResourcesReleased) return;
    StepSubsystems& svc = step_subsystems();
    svc.release_cluster_resources(this, 2);
    dprintfx(D_SCHED, "CONS %s: Release preemptable resources on %s\n", op, id().c_str());
    bool exclusive = nodeUsage == 3 || nodeUsage == 4;
    // With support level 3 the step keeps its network windows while preempted, so windowsCharged
    // must stay set at the end.
    bool keep_network = ZvConfig::this_cluster->preemption_support() == 3;
    // Adds up the tasks over the machines, for the user, group and class records below. Entries of
    // 3 and 5 tasks take 8 tasks but one step off those records.
    int total = 0;
    for (const StepMachineTasks& mt : step_machine_tasks(this)) {
        cmMachine* m = mt.machine;
        int T = mt.tasks;
        total += T;
        // Held until the unlock at the end of the pass, so an early exit added between the two
        // must release it.
        m->write_lock(op);
        RunClassRec* rc = classRec ? m->find_runclass(classRec->name.c_str()) : nullptr;
        if (rc) {
            // The tasks move from count to hold_count: with T = 4 one falls by 4 and the other
            // rises by 4. Without a run class record the machine's own counts are still reduced.
            rc->count.decreaseReal(T);
            rc->hold_count += T;
        } else {
            dprintfx(D_ALWAYS, "%s: no run class record for class %s on machine %s, step %s.\n", op,
                     classRec ? classRec->name.c_str() : "", m->name().c_str(), id().c_str());
        }
        m->running_tasks.decreaseReal(T);
        if (exclusive) m->exclusive_use.setReal(0);
        m->steps_running.decreaseReal(1);
        dprintfx(D_SCHED, "%s: after decrement on machine %s: tasks_running=%d steps_running=%d runclass_rec->count=%d\n",
                 op, m->name().c_str(), m->running_tasks.getReal(), m->steps_running.getReal(),
                 rc ? rc->count.getReal() : 0);
        // When this returns true, neither the CPUs nor the windows are given back here.
        if (!take_off_recovery_lists(m, this, "Removing step %s to preemption_recovery_steps_list.\n",
                                     "Removing step %s to unaccounted_recovery_steps_list.\n")) {
            give_back_cpus(m, mt.usage, pcoreReq);
            // Windows are returned only if they were charged, which keeps a second release from
            // lowering the adapters' usage again.
            if (!keep_network && windowsCharged)
                for (ZvNetworkUsage* u : networkUsages)
                    for (ZvAdapter* a : usage_adapters_of(m, u)) a->release_usage(u->windows_per_task(), T);
        }
        remove_machine_step(m, this);
        m->unlock(op);
    }
    // These wider counts are lowered here only for the backfill scheduler. A missing record is
    // passed over without affecting the others.
    if (backfill_scheduler()) {
        if (cmMachine* s = scheddMachine.get()) s->scheduled_jobs.decreaseReal(1);
        if (userRec) {
            userRec->steps_running.decreaseReal(1);
            userRec->cur_total_tasks.decreaseReal(total);
        }
        if (groupRec) {
            groupRec->steps_running.decreaseReal(1);
            groupRec->cur_total_tasks.decreaseReal(total);
        }
        if (userClassRec) {
            userClassRec->steps_running.decreaseReal(1);
            userClassRec->cur_total_tasks.decreaseReal(total);
        }
        if (classRec) {
            classRec->steps_running.decreaseReal(1);
            classRec->cur_total_tasks.decreaseReal(total);
        }
    }
    // Set once the work is done; a later call then returns early instead of lowering the counts
    // twice.
    preemptResourcesReleased = 1;
    if (!keep_network) windowsCharged = 0;
}
