/*
 * Applies the schedds' reports on dispatched steps to the daemon's records. On arrival,
 * read_fields takes a report's extra fields off the stream, and take can refuse a step in the
 * wrong state and copies the values into a StatusUpdate. The static do_work makes the change
 * later, under the step's lock, and tests the state again because it may have moved meanwhile. A
 * move between queues goes dequeue_step, changeState, enqueue_step in that order, and the reports
 * that end a dispatch also clear the step's dispatch bookkeeping. The checkpoint update differs:
 * it is acknowledged and applied within its own do_command.
 */
#include "cm/handlers/JobReports.h"

#include "cm/daemon/TimedQueues.h"
#include "cm/daemon/cm.h"
#include "cm/handlers/StepOrders.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/CmCkptUpdateData.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordServices.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/PreemptionService.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/core/Clamp.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/net/ZvStream.h"

namespace {
const char* sid(const cmStep* s) { return s->id().c_str(); }
// The peer a report about the step came from: its schedd (for the limiter).
const char* schedd_of(const cmStep* s) { return s->scheddMachine ? s->scheddMachine->name().c_str() : ""; }

bool in(int state, std::initializer_list<int> states) {
    for (int x : states)
        if (state == x) return true;
    return false;
}

// The states a step leaves when its schedd vacates or rejects it.
bool dispatched_state(int state) {
    // Idle and Remove Pending are absent on purpose of the callers: a reject that arrives after
    // the step went back to Idle, or while it is being removed, must not requeue it.
    return in(state, {STATE_PENDING, STATE_STARTING, STATE_RUNNING, STATE_VACATE_PENDING, STATE_PREEMPT_PENDING,
                      STATE_PREEMPTED, STATE_RESUME_PENDING});
}

// The step is a scale-across step of this cluster's setup: a distributed
// copy on a local cluster, or a scale-across step on the main cluster.
bool scale_across_step(cmStep* s) {
    // Tested first because the flags live in the step variables. On a local cluster DISTRIBUTED
    // alone decides: a step with just SCALE_ACROSS gives false there, and main_cluster is not
    // asked.
    if (!s->hasStepVars()) return false;
    unsigned f = s->stepVars()->flags;
    ScaleAcrossService& sa = service<ScaleAcrossService>();
    if (sa.local_cluster()) return f & StepVars::DISTRIBUTED;
    return (f & StepVars::SCALE_ACROSS) && sa.main_cluster(s);
}

bool data_staging(cmStep* s) {
    return s->hasStepVars() && (s->stepVars()->flags & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND));
}

// Files the step under its new state, between the start-and-preempt
// collection's end-of-step halves under backfill (the caller holds the
// collection's lock there).
void enqueue_ended(cmStep* s) {
    StepSubsystems& q = step_subsystems();
    // The position returned by the first handler is handed to the second, and the step has to be
    // filed between the two. The caller has already taken the step off its old queue and changed
    // its state.
    if (backfill_scheduler()) {
        PreemptionService& p = service<PreemptionService>();
        int position = p.terminateSuccessEventHandler(s);
        q.enqueue_step(s);
        p.postTerminateSuccessEventHandler(s, position);
    } else {
        q.enqueue_step(s);
    }
}

// What every report that ends a dispatch does after the state change: the
// wall-clock queues, the immediate-step list, the step filed again, its
// dispatch cleared.
void requeue_ended(cmStep* s, DaemonContext& d) {
    // Call this with the step dequeued and its new state set; enqueue_ended files it by that
    // state. The dispatch is cleared last, after the queues have been brought up to date.
    StepSubsystems& q = step_subsystems();
    q.manage_wallclockqueue(s);
    d.queues().immediate_steps_list.remove(s);
    enqueue_ended(s);
    s->dispatched(0);
}

// The limits a step leaving the idle state may have freed.
void retest_limits(cmStep* s) {
    // Only a user already marked as at the limit is tested. Idle is what remains of the queued
    // steps after the running and both kinds of preempted ones: 10 queued, 4 running, 1
    // user-preempted and 1 system-preempted leave 4. A negative maximum means no limit, and the
    // comparison is strict, so with 4 idle a maxidle of 5 passes and a maxidle of 4 does not. Both
    // maximums must pass before the user's held-back steps are looked at.
    if (UserRec* u = s->userRec; u && (u->limit_flags & UserRec::AT_MAXQUEUED)) {
        int idle = u->steps_queued - u->running_count - u->user_preempted_steps_queued - u->sys_preempted_steps_queued;
        dprintfx(D_QUEUE, "test_maxqueued(%d): user %s (%d): %d queued (%d max), %d dependent, %d idle, (%d max).\n", 1,
                 u->name.c_str(), 1, u->steps_queued, u->maxqueued, u->dependent_steps_queued, idle, u->maxidle);
        if ((u->maxqueued < 0 || u->maxqueued > u->steps_queued) && (u->maxidle < 0 || u->maxidle > idle))
            u->check_maxqueued_user();
        else
            u->limit_flags |= UserRec::AT_MAXQUEUED;
    }
    // The group is judged by the same arithmetic on its own counters, whatever the result for the
    // user was.
    if (GroupRec* g = s->groupRec; g && (g->limit_flags & GroupRec::AT_MAXQUEUED)) {
        int idle = g->steps_queued - g->running_count - g->user_preempted_steps_queued - g->sys_preempted_steps_queued;
        dprintfx(D_QUEUE, "test_maxqueued(%d): group %s (%d): %d queued (%d max), %d dependent, %d idle (%d max).\n", 1,
                 g->name.c_str(), 1, g->steps_queued, g->maxqueued, g->dependent_steps_queued, idle, g->maxidle);
        if ((g->maxqueued < 0 || g->maxqueued > g->steps_queued) && (g->maxidle < 0 || g->maxidle > idle))
            g->check_maxqueued_group();
        else
            g->limit_flags |= GroupRec::AT_MAXQUEUED;
    }
    if (AuxClassRec* a = s->userClassRec; a && a->at_maxqueued && a->test_maxqueued(1)) a->check_maxqueued();
}

void dump_queues(cmStep* s, const char* title) {
    // Leaves before show_queues, so that a daemon without D_QUEUE does not pay for a queue listing
    // at each completion.
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "%s", title);
    step_subsystems().show_queues(s);
    dprintfx(D_QUEUE, "\n");
}
}  // namespace

// ---- 114 starting

void JobStartingInboundTransaction::do_work(cmStep* s, const StatusUpdate&) {
    static const char* const me = "static void JobStartingInboundTransaction::do_work(cmStep*)";
    StepLock l(*s, me);
    // A step can reach Starting from a resume as well as from a first dispatch, so both pending
    // states are accepted.
    if (!in(s->state, {STATE_RESUME_PENDING, STATE_PENDING})) {
        dprintf_limited(schedd_of(s), D_ALWAYS, "Step %s not found in pending or resume pending state by JobStarting command.\n", sid(s));
        return;
    }
    StepSubsystems& q = step_subsystems();
    // The queues follow the state, so the step leaves while it still has the old one and is filed
    // again once it has the new one.
    q.dequeue_step(s);
    s->changeState(STATE_STARTING);
    q.enqueue_step(s);
}

// ---- 9 started

bool JobStartedCommand::take(cmStep& s, StatusUpdate&) {
    // An early refusal when the report arrives; do_work repeats the test under the step's lock.
    if (in(s.state, {STATE_PENDING, STATE_STARTING})) return true;
    dprintf_limited(stream->peerKey(), D_ALWAYS, "Step %s not found in pending queue by JobStarted command.\n",
                    sid(&s));
    return false;
}

void JobStartedCommand::do_work(cmStep* s, const StatusUpdate&) {
    static const char* const me = "static void JobStartedCommand::do_work(cmStep*)";
    {
        // The lock covers only the state change and the filing. It ends with this block, so the
        // preemption handler, the limit tests and the scheduler's wake-up run without it.
        StepLock l(*s, me);
        if (!in(s->state, {STATE_PENDING, STATE_STARTING})) {
            dprintf_limited(schedd_of(s), D_ALWAYS, "Step %s not found in pending queue by JobStarted command.\n", sid(s));
            return;
        }
        StepSubsystems& q = step_subsystems();
        q.dequeue_step(s);
        s->changeState(STATE_RUNNING);
        q.enqueue_step(s);
    }
    if (backfill_scheduler()) service<PreemptionService>().startSuccessEventHandler(s);
    // A step that starts running lowers the idle counts of its user and group, which can let a
    // step held back by maxidle through.
    retest_limits(s);
    step_subsystems().set_work_pending();
}

// ---- 10 completed

bool JobCompletedCommand::read_fields(ZvStream& s) {
    int code = 0;
    if (s.route(code)) {
        code_ = code;
    } else {
        dprintfx(D_ALWAYS, "Cannot receive JobCompleted completion code for step %s\n", step_id().c_str());
        // An unreadable code does not stop the report: the step has ended all the same, so it
        // completes with the substitute code and the method still returns true.
        code_ = UNREADABLE_CODE;
    }
    return true;
}

bool JobCompletedCommand::take(cmStep&, StatusUpdate& u) {
    // No state is tested here; do_work alone decides whether the step can complete. It is static
    // and cannot see code_, so the code travels in the update.
    u.value = code_;
    return true;
}

void JobCompletedCommand::do_work(cmStep* s, const StatusUpdate& u) {
    static const char* const me = "static void JobCompletedCommand::do_work(cmStep*)";
    StepLock l(*s, me);
    // These are the states of dispatched_state plus Remove Pending: a step that ends by itself
    // while its removal is under way still becomes Completed.
    if (!in(s->state, {STATE_PENDING, STATE_STARTING, STATE_RUNNING, STATE_REMOVE_PENDING, STATE_VACATE_PENDING,
                       STATE_PREEMPTED, STATE_PREEMPT_PENDING, STATE_RESUME_PENDING})) {
        dprintfx(D_ALWAYS,
                 "Step %s found neither pending, starting, running, preempted, preempt pending, resume pending, nor "
                 "remove pending by JobCompleted command.\n",
                 sid(s));
        return;
    }
    s->completionCode = u.value;
    s->setExitCodeForDstgSteps();
    if (dprintf_flag_is_set(D_QUEUE)) dprintfx(D_QUEUE, "Completing step %s\n", sid(s));
    dump_queues(s, "Queues before completing step\n");
    StepSubsystems& q = step_subsystems();
    q.dequeue_step(s);
    s->changeState(STATE_COMPLETED);
    // From here to dispatched(0) the work and its order are those of requeue_ended, so a change to
    // one most likely belongs in the other.
    q.manage_wallclockqueue(s);
    u.context->queues().immediate_steps_list.remove(s);
    enqueue_ended(s);
    s->dispatched(0);
    q.set_work_pending();
    dump_queues(s, "Queues after completing step\n");
}

// ---- 12 vacated

bool JobVacatedCommand::read_fields(ZvStream& s) {
    // Cleared before the version test, so that a report without the flag counts as a plain vacate.
    // The flag is read from version 202 upwards; at 201 and below nothing is taken from the
    // stream.
    hold_ = 0;
    if (remoteVersion() <= 201) return true;
    if (!s.route(hold_)) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot receive hold_and_vacate flag for JobVacated command\n");
        return false;
    }
    return true;
}

bool JobVacatedCommand::take(cmStep& s, StatusUpdate& u) {
    const bool sa = scale_across_step(&s);
    // A scale-across step may be vacated while Idle; for other steps Idle means there is no
    // dispatch to end.
    if (!dispatched_state(s.state) && !(sa && s.state == STATE_IDLE)) {
        dprintf_limited(stream->peerKey(), D_ALWAYS,
                        "Step %s found neither pending, starting, running, vacate pending preempt pending, preempted, "
                        "nor resume pending by JobVacated command.\n",
                        sid(&s));
        if (sa) dprintfx(D_ALWAYS, "Also, scale-across step %s is not found idle by JobVacated command.\n", sid(&s));
        return false;
    }
    // With the hold already in place the request shrinks to a plain vacate, and do_work then
    // neither restarts the hold time nor sends a flags order.
    if (hold_ && (s.flags & Step::USER_HOLD)) {
        dprintfx(D_ALWAYS, "Step %s already on user hold\n", sid(&s));
        hold_ = 0;
    }
    if (hold_)
        dprintfx(D_FULLDEBUG, "Got JobHoldAndVacate command for %s\n", sid(&s));
    // Reduced to 0 or 1, so a flag of 5 on the wire arrives in do_work as 1.
    u.value = hold_ ? 1 : 0;
    return true;
}

void JobVacatedCommand::do_work(cmStep* s, const StatusUpdate& u) {
    static const char* const me = "static void JobVacatedCommand::do_work(cmStep*)";
    const bool sa = scale_across_step(s);
    StepLock l(*s, me);
    StepSubsystems& q = step_subsystems();
    if (u.value) {
        // The hold is judged apart from the vacate. None of these ended or ending states is a
        // dispatched state, so the vacate below turns such a step away too.
        if (in(s->state, {STATE_COMPLETED, STATE_NOT_RUN, STATE_REMOVED, STATE_REMOVE_PENDING, STATE_CANCELED})) {
            dprintfx(D_ALWAYS, "Step %s is completed or removed\n", sid(s));
        } else if (s->flags & Step::USER_HOLD) {
            dprintfx(D_ALWAYS, "Step %s already on user hold\n", sid(s));
        } else {
            dprintfx(D_FULLDEBUG, "processing hold_and_vacate for step %s.\n", sid(s));
            // The step is filed again completely here, because the vacate below may refuse it. A
            // plain Idle step, for example, is put on hold, stays queued, and is then logged as
            // not dispatched.
            q.dequeue_step(s);
            s->flags |= Step::USER_HOLD;
            s->userHoldStartTime = Clock::now();
            q.enqueue_step(s);
            q.set_work_pending();
            // The schedd is sent an order about the flags, since the hold was set on this side.
            q.queue_step_order(s, s->scheddMachine.get(), new JobFlagsCommand(s));
        }
    }
    if (dispatched_state(s->state) || (sa && s->state == STATE_IDLE)) {
        q.dequeue_step(s);
        // Set before the state changes, so the step is already marked as a vacated one when it
        // becomes Idle and is filed again.
        s->vacateRequeue = 1;
        s->changeState(STATE_IDLE);
        requeue_ended(s, *u.context);
        q.set_work_pending();
        // Done last: the scale-across service hears of the distributed step when it is Idle,
        // queued and free of its dispatch.
        if (s->hasStepVars() && (s->stepVars()->flags & StepVars::DISTRIBUTED))
            service<ScaleAcrossService>().distributed_step_arrived(s->id());
        return;
    }
    dprintfx(D_ALWAYS,
             "Step %s found neither pending, starting, running, preempt pending, preempted, nor resume pending by "
             "JobVacated command.\n",
             sid(s));
    if (s->state != STATE_IDLE && sa)
        dprintfx(D_ALWAYS, "Also, scale-across step %s is not found idle by JobVacated command.\n", sid(s));
}

// ---- 8 removed

void JobRemovedCommand::do_work(cmStep* s, const StatusUpdate& u) {
    static const char* const me = "static void JobRemovedCommand::do_work(cmStep*)";
    StepLock l(*s, me);
    // Kept because the last line needs the state from before the changes.
    const int old = s->state;
    if (in(old, {STATE_NOT_RUN, STATE_CANCELED, STATE_COMPLETED, STATE_TERMINATED})) {
        dprintf_limited(schedd_of(s), D_ALWAYS, "Step %s found already completed by JobRemoved command.\n", sid(s));
        return;
    }
    // A further report on a step already Removed just finishes the move to Canceled. The first
    // report did the queue work, so none is repeated.
    if (old == STATE_REMOVED) {
        s->changeState(STATE_CANCELED);
        return;
    }
    StepSubsystems& q = step_subsystems();
    q.dequeue_step(s);
    // A date set earlier is kept; zero means none has been recorded.
    if (s->completionDate == 0) s->completionDate = Clock::now();
    s->changeState(STATE_REMOVED);
    requeue_ended(s, *u.context);
    q.set_work_pending();
    // A step that was Remove Pending passes through both states: it is filed while Removed, then
    // becomes Canceled. A Running step stops at Removed. The test on the present state avoids a
    // second change to Canceled.
    if (old == STATE_REMOVE_PENDING && s->state != STATE_CANCELED) s->changeState(STATE_CANCELED);
}

// ---- 11 rejected

bool JobRejectedCommand::read_fields(ZvStream& s) {
    // Unlike the completion code, a missing machine name fails the report, since there is no
    // substitute for it.
    if (s.route(machine_)) return true;
    dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot receive rejecting machine name for JobRejected command for step %s\n",
                    step_id().c_str());
    return false;
}

bool JobRejectedCommand::take(cmStep& s, StatusUpdate& u) {
    if (!dispatched_state(s.state)) {
        dprintf_limited(stream->peerKey(), D_ALWAYS, "Step %s found to be not pending or running by JobRejected command.\n",
                        sid(&s));
        return false;
    }
    dprintfx(D_FULLDEBUG | D_STEP, "Got JobRejected command for %s on machine \"%s\"\n", sid(&s), machine_.c_str());
    // Handed over in the update because do_work has no command object to read machine_ from.
    u.machine = machine_;
    return true;
}

namespace {
// The rejecting machine among the step's assigned machines, or null.
cmMachine* assigned_machine(cmStep* s, const string& name) {
    for (int i = 0; i < s->run_mach.size(); i++)
        if (cmMachine* m = s->run_mach[i]; m && m->name() == name) return m;
    return nullptr;
}

cmMachine* first_assigned(cmStep* s) {
    for (int i = 0; i < s->run_mach.size(); i++)
        if (cmMachine* m = s->run_mach[i]) return m;
    return nullptr;
}

// Entries of run_mach can be null, so its size is not the number of machines: null, A, null counts
// as 1, and first_assigned gives A.
int assigned_count(cmStep* s) {
    int n = 0;
    for (int i = 0; i < s->run_mach.size(); i++)
        if (s->run_mach[i]) ++n;
    return n;
}

// The step runs on one node (one node entry of one instance).
bool single_node(cmStep* s) {
    // One node entry is not enough, because an entry can stand for several instances: a single
    // entry with maxInstances 4 gives false.
    if (s->nodes.count() != 1) return false;
    UiList<Node>::cursor_t c = nullptr;
    Node* n = s->nodes.list().next(c);
    return n && n->minInstances <= 1 && n->maxInstances <= 1;
}

// The machine keeps the step away already (one entry per machine).
bool already_rejected(cmStep* s, cmMachine* m) {
    // The null cursor starts the walk at the head of the list. Machines are compared by address,
    // not by name.
    UiList<RejectedStepMach>::cursor_t c = nullptr;
    for (RejectedStepMach* r = s->rejectedMachines.next(c); r; r = s->rejectedMachines.next(c))
        if (r->machine() == m) return true;
    return false;
}

// The machine a reject is recorded against: the named one among the
// step's machines; a single-node step's first machine when the name is not
// among them; else the named machine the daemon knows, or the only machine
// of the step. Null: none (the reason logged).
Ref<Machine> rejecting_machine(cmStep* s, const string& reported, const char* me) {
    // Say the report names "c1.site" and the step's only machine is "c1". The name is not in the
    // list, but for a single-node step there is just one candidate, so "c1" is looked up instead.
    // A step of several nodes keeps the reported name for the lookup.
    string name = reported;
    if (!assigned_machine(s, name)) {
        dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s in list of assigned machines for step %s\n",
                 name.c_str(), sid(s));
        if (cmMachine* first = first_assigned(s); first && single_node(s)) name = first->name();
    }
    // A name from the report makes no machine.
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(name.c_str(), 0), me);
    // The cast also turns away a null result and a machine that is not a cmMachine, so the
    // caller's static_cast to cmMachine holds for what is returned here.
    if (dynamic_cast<cmMachine*>(m.get())) return m;
    dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s\n", name.c_str());
    // With exactly one assigned machine there is no doubt which one rejected the step. With two or
    // more the result is null, and the step goes back to Idle with no reject recorded.
    if (assigned_count(s) == 1) return Ref<Machine>(first_assigned(s), me);
    return Ref<Machine>();
}
}  // namespace

void JobRejectedCommand::do_work(cmStep* s, const StatusUpdate& u) {
    static const char* const me = "static void JobRejectedCommand::do_work(cmStep*)";
    StepLock l(*s, me);
    if (!dispatched_state(s->state)) {
        dprintf_limited(schedd_of(s), D_ALWAYS, "Step %s found to be not pending or running by JobRejected command.\n", sid(s));
        return;
    }
    StepSubsystems& q = step_subsystems();
    q.dequeue_step(s);
    // Under the API scheduler, or without a machine name, no reject is recorded; the step is still
    // requeued below.
    if (running_scheduler().kind() != SCHEDULER_API && !u.machine.empty()) {
        if (Ref<Machine> found = rejecting_machine(s, u.machine, me)) {
            auto* m = static_cast<cmMachine*>(found.get());
            dprintfx(D_REJECT, "Adding rejected_step_mach to rejectqueue for step %s on machine %s\n", sid(s),
                     m->name().c_str());
            Ref<RejectedStepMach> r(new RejectedStepMach(s, m), me);
            // The step's own list is asked first, and when it has the machine the reject queue is
            // not called. This keeps one entry per machine when the same reject is reported again.
            if (already_rejected(s, m) || !u.context->reject_queue().reject(r.get()))
                dprintfx(D_ALWAYS, "Job %s for machine %s already in reject queue.\n", sid(s), m->name().c_str());
        }
    }
    // The reject is recorded before the step is filed as Idle, so it does not return to the queue
    // without the machine marked against it.
    s->changeState(STATE_IDLE);
    requeue_ended(s, *u.context);
    q.set_work_pending();
}

// ---- 98 preempted

void JobPreemptedInboundTransaction::do_work(cmStep* s, const StatusUpdate&) {
    static const char* const me = "static void JobPreemptedInboundTransaction::do_work(cmStep*)";
    StepLock l(*s, me);
    if (s->state != STATE_PREEMPT_PENDING) {
        dprintf_limited(schedd_of(s), D_ALWAYS, "Step %s not found in preempt pending state by JobPreempted command.\n", sid(s));
        return;
    }
    if (data_staging(s)) {
        dprintfx(D_ALWAYS, "Step %s cannot be preempted since it is data stage step.\n", sid(s));
        return;
    }
    // It stays in the preempted queues, which hold both states.
    s->changeState(STATE_PREEMPTED);
    dprintfx(D_FULLDEBUG, "Step %s state changed to preempted\n", sid(s));
    // The resource, time and wall-clock work below belongs to backfill; with other schedulers the
    // state change is the whole effect.
    if (!backfill_scheduler()) return;
    s->preempt_used_resources();
    service<PreemptionService>().preemptSuccessEventHandler(s);
    // JobResumed subtracts this time to learn how long the step was preempted.
    s->preemptionTime = Clock::now();
    step_subsystems().dequeue_wallclock(s);
}

// ---- 99 resumed

void JobResumedInboundTransaction::do_work(cmStep* s, const StatusUpdate&) {
    static const char* const me = "static void JobResumedInboundTransaction::do_work(cmStep*)";
    // Read once, so that the work under the lock and the handler call after it follow the same
    // answer.
    const bool backfill = backfill_scheduler();
    {
        StepLock l(*s, me);
        if (s->state != STATE_RESUME_PENDING) {
            dprintf_limited(schedd_of(s), D_ALWAYS, "Step %s not found in resume pending state by JobResumed command.\n", sid(s));
            return;
        }
        StepSubsystems& q = step_subsystems();
        q.dequeue_step(s);
        s->changeState(STATE_RUNNING);
        q.enqueue_step(s);
        if (backfill) {
            // The time spent preempted no longer counts against the wall clock.
            int64_t d = Clock::now() - s->preemptionTime;
            // Preempted at 1000 and resumed at 1600, the step has both end times moved by 600. A
            // zero or negative difference, as after the clock was set back, moves nothing. The
            // 64-bit difference is clamped to fit the 32-bit adjustment.
            if (d > 0) {
                s->adj_expected_end_time(clamp32(d));
                s->adj_soft_limit_end_time(clamp32(d));
            }
            // Comes after the adjustments, so the wall-clock queue works with the moved end times.
            q.manage_wallclockqueue(s);
        }
    }
    if (backfill) service<PreemptionService>().startSuccessEventHandler(s);
}

// ---- 93 checkpoint update

void CmCkptUpdateInboundTransaction::log_trans_start() {
    InboundTransAction::log_trans_start();
    auto* m = dynamic_cast<cmMachine*>(machine());
    // The driver refuses a sender without a machine object.
    if (!m) zvexcept("CmCkptUpdateInboundTransaction created with zvmachine NULL.");
    bool fenced;
    {
        // The read lock covers only the look at the fence flag and is gone before
        // schedd_up_contact is called. A fenced schedd's message does not count as contact.
        MachineLock l(m, "virtual void CmCkptUpdateInboundTransaction::log_trans_start()", MachineLock::READ);
        fenced = m->schedd_fenced != 0;
    }
    if (!fenced) m->schedd_up_contact();
}

void CmCkptUpdateInboundTransaction::do_command() {
    static const char* const me = "CmCkptUpdate::do_command";
    ZvStream& s = *stream;
    Ref<CmCkptUpdateData> rec(new CmCkptUpdateData, me);
    s.decode();
    // The decoder is given the existing record to fill, so rec owns the result and there is
    // nothing to free separately.
    Element* e = rec.get();
    if (!Element::route_decode(s, e)) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "%s: the checkpoint update from %s cannot be read.\n", me,
                        machine() ? machine()->name().c_str() : "");
        status = 0;
        return;
    }
    s.encode();
    // The acknowledgement goes out before the step is looked up. It says that the update was read,
    // not that it was accepted, and a failure to send it does not keep the update from being
    // applied.
    int ack = 1;
    if (!s.route(ack) || !s.endofrecord(TRUE)) status = 0;
    Ref<cmStep> step = find_step(rec->stepId, me, me);
    dprintfx(D_REQUEST, "@@@ CkptUpdate machine %s\n", rec->stepId.c_str());
    if (!step) return;
    // Update Queues is taken before the step's lock; keep this order. The check and the change
    // share both locks, so the step cannot alter between them.
    UpdateQueuesLock uq(me);
    StepLock l(*step, me);
    string why;
    // A refusal is only logged, because the sender already has its answer.
    if (rec->check(step.get(), machine(), Clock::now(), why) != CmCkptUpdateData::ACCEPTED) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "%s: refused the checkpoint update for step %s from %s: %s.\n", me,
                        sid(step.get()), machine() ? machine()->name().c_str() : s.peerKey(), why.c_str());
        return;
    }
    rec->processData(step.get());
}
