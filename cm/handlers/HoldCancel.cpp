/*
 * Carries out the hold, release and cancel requests made on job steps. Both commands copy the
 * requester and the name lists, gather the steps meant, and turn the request down whole if a
 * permission check has set the refusal flag. Steps that pass are changed under their step lock; a
 * step distributed to other clusters is not changed here but adds to a list of forwards. That list
 * is run after the answer. Steps selected for a cancel carry a reference that has to be given back
 * once on each path.
 */
#include "cm/handlers/HoldCancel.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/JobIntake.h"
#include "cm/daemon/StepQueues.h"
#include "cm/daemon/StepScans.h"
#include "cm/handlers/ScheddReport.h"
#include "cm/handlers/StepOrders.h"
#include "cm/preemption/JobStartPreemptCollection.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/model/machine/Machine.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/StepVars.h"

namespace {
constexpr unsigned USER_HOLD = Step::USER_HOLD;           // 0x10
// The mask includes MOVE_HOLD: 0x800a is 0x8000, 0x8 and 0x2. A step whose only hold bit is 0x2
// thus passes for one on system hold wherever this mask is tested.
constexpr unsigned SYSTEM_HOLDS = 0x800a;                 // system, move, modify hold
constexpr unsigned MOVE_HOLD = 0x2;
constexpr unsigned NOT_QUEUED_BITS =
    cmStep::FLAG_NOT_QUEUED_USER | cmStep::FLAG_NOT_QUEUED_GROUP | cmStep::FLAG_NOT_QUEUED_CLASS_USER;

const char* sid(cmStep* s) { return s->id().c_str(); }
bool distributed(cmStep* s) { return s->hasStepVars() && (s->stepVars()->flags & StepVars::DISTRIBUTED); }
bool scale_across(cmStep* s) { return s->hasStepVars() && (s->stepVars()->flags & StepVars::SCALE_ACROSS); }

// A new system priority for a released step.
void new_sysprio(cmStep* s) {
    int value = s->calculate_sysprio();
    if (value == s->sysprio) return;
    if (value != s->previousSysprio) s->previousSysprio = s->sysprio;
    s->sysprio = value;
    dprintfx(D_FULLDEBUG, "Changed sysprio of step %s to %d\n", sid(s), value);
}

// The collection's write lock for a scope, when asked for.
class CollectionLock {
public:
    // When the lock is not asked for, lock_ stays null and the destructor releases nothing. The
    // name is kept as a bare pointer, so it must outlive the object.
    CollectionLock(bool take, const char* who) : who_(who) {
        if (!take) return;
        lock_ = &JobStartPreemptCollection::theInstance().collection_lock();
        lock_->p(who_);
    }
    ~CollectionLock() {
        if (lock_) lock_->v(who_);
    }
    bool held() const { return lock_ != nullptr; }

private:
    Semaphore* lock_ = nullptr;
    const char* who_;
};
}  // namespace

// ---- hold and release

HoldCommand::~HoldCommand() = default;

void HoldCommand::arrived() {
    dprintfx(D_FULLDEBUG, "Got Hold command\n");
    dprintfx(D_REQUEST, "@@@ Hold\n");
}

// Nothing is changed until the whole selection has been examined. The right to set a system hold
// is checked up front, as it depends on the requester alone; the right to release depends on the
// holds each step carries and is left to check_step.
int HoldCommand::serve(ZvHoldParms& p) {
    take_requester();
    // The cast to unsigned lets one comparison reject both ends: a hold type of -1 becomes a very
    // large number and fails the same test as 4.
    unsigned type = static_cast<unsigned>(p.hold_type);
    if (type >= 4) {
        dprintfx(D_ALWAYS, "Unknown hold command type\n");
        return NO_ANSWER;
    }
    // Daemon treatment needs both the request's claim and a peer that is a daemon. A claim alone
    // leaves 0, and the ordinary permission checks apply.
    cmd_kind_ = p.cmd_type == ZV_CMD_TYPE_DAEMON && daemon_peer() ? ZV_CMD_TYPE_DAEMON : 0;
    if (type == ZvHoldParms::HOLD_SYSTEM && !requester_admin) {
        dprintfx(D_ALWAYS, "User %s cannot place steps in system hold\n", requester_name.c_str());
        return -1;
    }
    userlist = names_of(p.userlist);
    hostlist = names_of(p.hostlist);
    steplist = names_of(p.steplist);
    joblist = names_of(p.joblist);
    host_restricted = 0;
    command_type = static_cast<int>(type);

    std::vector<cmStep*> selected;
    if (!select_named(selected)) {
        dprintfx(D_ALWAYS, "Unknown hold command type\n");
        return 0;
    }
    unique_steps(selected);
    check_for_coschedule_steps(selected);
    // A step the requester may not hold or release refuses the request
    // whole, whatever the order of the names.
    if (refused_) {
        release_refs(selected);
        return -1;
    }
    process_step_list(selected);
    return 0;
}

// Returns 1 when the command has something to do for the step, 0 when the step is to be passed
// over. Only a failed check_permission sets refused_ and so sinks the whole request; a completed
// step, one already held or one under a system hold the user may not release is merely left out.
// The step counts as found even when permission is then denied.
int HoldCommand::check_step(cmStep* s) {
    static const char* const me = "virtual int HoldCommand::check_step(cmStep*)";
    if (host_restricted == 1 && !on_listed_host(s)) return 0;
    found = 1;
    if (cmd_kind_ != ZV_CMD_TYPE_DAEMON && !check_permission(s)) {
        refused_ = true;
        dprintfx(D_ALWAYS, "User %s cannot hold or release step %s\n", requester_name.c_str(), sid(s));
        return 0;
    }
    StepLock l(*s, me, StepLock::READ);
    if (completed_state(s->state)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", sid(s));
        return 0;
    }
    if (command_type == ZvHoldParms::HOLD_RELEASE || command_type == ZvHoldParms::HOLD_RELEASE_MOVE) {
        int result = 1;
        if (!(s->flags & (USER_HOLD | SYSTEM_HOLDS))) {
            dprintfx(D_ALWAYS, "Step %s not on hold\n", sid(s));
            result = 0;
        } else if (s->flags & USER_HOLD) {
            return result;
        }
        // A daemon's own release (of the move hold) needs no administrator.
        if (requester_admin || cmd_kind_ == ZV_CMD_TYPE_DAEMON) return result;
        dprintfx(D_ALWAYS, "User %s cannot release step %s from system hold\n", requester_name.c_str(), sid(s));
        return 0;
    }
    // An active step is not turned away. Its hold flag is set now and the message tells that it
    // takes effect later.
    if (s->state == STATE_PENDING || s->state == STATE_STARTING || s->state == STATE_RUNNING ||
        s->state == STATE_VACATE_PENDING)
        dprintfx(D_ALWAYS, "Step %s will be held when next idle\n", sid(s));
    if (command_type == ZvHoldParms::HOLD_SYSTEM && (s->flags & SYSTEM_HOLDS)) {
        dprintfx(D_ALWAYS, "Step %s already on system hold\n", sid(s));
        return 0;
    }
    if (command_type == ZvHoldParms::HOLD_USER && (s->flags & USER_HOLD)) {
        dprintfx(D_ALWAYS, "Step %s already on user hold\n", sid(s));
        return 0;
    }
    return 1;
}

// The step is out of the queues from dequeue_step to enqueue_step while its flags and priority
// change. Each path between the two has to reach enqueue_step, so an early return added there
// would lose the step from its queues.
void HoldCommand::process_step(cmStep* s) {
    static const char* const me = "virtual void HoldCommand::process_step(cmStep*)";
    if (distributed(s)) {
        std::vector<std::string> options;
        if (command_type == ZvHoldParms::HOLD_SYSTEM) options.push_back("-s");
        if (command_type >= ZvHoldParms::HOLD_RELEASE) options.push_back("-r");
        process_scale_across_step(s, "zvhold", options, requester_name, forwards_);
        return;
    }
    // The collection lock is taken before the step lock and, by the order of destruction, given up
    // after it. It is needed only for a scale-across step under the backfill scheduler.
    CollectionLock collection(scale_across(s) && backfill_scheduler(), me);
    StepLock l(*s, me);
    StepSubsystems& q = step_subsystems();
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "Holding step %s\n", sid(s));
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues before hold\n");
        q.show_queues(s);
    }
    q.dequeue_step(s);
    int64_t now = Clock::now();
    switch (command_type) {
    case ZvHoldParms::HOLD_USER:
        s->flags |= USER_HOLD;
        s->userHoldStartTime = now;
        break;
    case ZvHoldParms::HOLD_SYSTEM:
        s->flags |= Step::SYSTEM_HOLD;
        s->systemHoldStartTime = now;
        break;
    case ZvHoldParms::HOLD_RELEASE:
        // An administrator's release lifts the system side first and leaves a user hold for a
        // second release. Flags of 0x12 (user and move hold) become 0x10, so the step is still
        // held; the next release finds no system bit and clears 0x10.
        if (requester_admin && (s->flags & SYSTEM_HOLDS)) {
            s->flags &= ~(Step::SYSTEM_HOLD | MOVE_HOLD);
            s->systemHoldStartTime = 0;
        } else {
            s->flags &= ~USER_HOLD;
            // The time on hold adds up over several holds: held at 1000 and released at 1600, a
            // step with 300 seconds behind it comes to 900. Without the test a start time of 0
            // would add the whole clock value.
            if (s->userHoldStartTime > 0) s->userHoldTime += now - s->userHoldStartTime;
            s->userHoldStartTime = 0;
        }
        break;
    case ZvHoldParms::HOLD_RELEASE_MOVE:
        if (cmd_kind_ == ZV_CMD_TYPE_DAEMON) s->flags &= ~MOVE_HOLD;
        break;
    }
    if (command_type <= ZvHoldParms::HOLD_SYSTEM && scale_across(s)) {
        dprintfx(D_SCHEDD, "SA: release resources for step %s, ZV_HOLD_USER\n", sid(s));
        if (collection.held()) {
            JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
            // The index returned by the first handler is what the second one needs, so the two
            // calls belong together and both run under the collection lock.
            int at = c.terminateSuccessEventHandler(s);
            c.postTerminateSuccessEventHandler(s, at);
        }
        // The clusters' states of its distribution go: a held step is
        // distributed anew when it is released.
        if (ScaleAcrossStepData* d = s->scaleAcrossData.get()) {
            const string lock_name = string("_scale_across_lock, step=") + s->id();
            WriteGuard g(s->scaleAcrossLock, me, lock_name.c_str());
            d->distribution.clear();
        }
    }
    // Reached with effect only when no hold of either kind is left. A step released from one of
    // two holds keeps its place and its old priority.
    if (command_type >= ZvHoldParms::HOLD_RELEASE && !(s->flags & (USER_HOLD | SYSTEM_HOLDS)) &&
        s->state == STATE_IDLE) {
        // A step held back (held at arrival) comes into its class queues
        // again; one that stayed in them only gets its priority anew.
        AuxClassRec* uc = s->userClassRec;
        AuxClassRec* gc = s->groupClassRec;
        // The user class record alone decides whether the step was held back. If the group class
        // record does not have it, that is logged and the step is queued all the same.
        bool held_back = uc && uc->not_queued_steps.contains(s);
        if (held_back) {
            uc->not_queued_steps.remove(s);
            if (!gc || !gc->not_queued_steps.remove(s))
                dprintfx(D_ALWAYS, "Step %s not in group class not queued queue.\n", sid(s));
            s->flags &= ~NOT_QUEUED_BITS;
        }
        // The priority is settled before the step is added to its user's queue, so that it enters
        // with the new value.
        new_sysprio(s);
        if (held_back) daemon_context(*this)->queues().add_to_user(s);
    }
    q.enqueue_step(s);
    q.set_work_pending();
    changed_ = true;
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues after hold\n");
        q.show_queues(s);
        dprintfx(D_QUEUE, "\n");
    }
    q.queue_step_order(s, s->scheddMachine.get(), new JobFlagsCommand(s));
}

// A distributed step leaves process_step before changed_ is set, so a request that touched only
// such steps starts its forwards but asks for no dispatch cycle.
void HoldCommand::after_answer() {
    run_scale_across_forwards(std::move(forwards_));
    if (changed_)
        if (DaemonContext* d = daemon_context(*this)) d->tap_dispatch();
}

// ---- cancel

void RemoveCommand::arrived() {
    dprintfx(D_FULLDEBUG, "Got Remove command.\n");
    dprintfx(D_REQUEST, "@@@ Remove\n");
}

// Cancels in two stages: the selection is examined as a whole, then the steps are ended.
// References are given back by release_refs on refusal, after not_run for a step marked Not Run,
// and in the slice loop for the others.
int RemoveCommand::serve(ZvCancelParms& p) {
    static const char* const me = "RemoveCommand::do_command";
    take_requester();
    userlist = names_of(p.userlist);
    hostlist = names_of(p.hostlist);
    steplist = names_of(p.steplist);
    joblist = names_of(p.joblist);
    host_restricted = 0;
    found = 0;

    std::vector<cmStep*> selected;
    if (!select_named(selected)) {
        dprintfx(D_ALWAYS, "Unknown remove command type.\n");
        return NO_ANSWER;
    }
    unique_steps(selected);
    {
        UpdateQueuesLock queues(me);
        check_for_coschedule_steps(selected);
    }
    // A refusal of any step examined refuses the request whole: the answer
    // does not depend on the order the steps were named in.
    if (refused_ || selected.empty()) {
        release_refs(selected);
        return refused_ ? -1 : 0;
    }

    // Under the external scheduler an Idle step of an interactive job is
    // not terminated but marked Not Run.
    std::vector<cmStep*> to_end;
    to_end.reserve(selected.size());
    bool external = running_scheduler().kind() == SCHEDULER_API;
    for (cmStep* s : selected) {
        cmJob* j = s->job_rec();
        if (external && s->state == STATE_IDLE && j && j->jobType == Job::INTERACTIVE) {
            not_run(s, p.message);
            s->rel_ref(nullptr);
        } else {
            to_end.push_back(s);
        }
    }
    // The steps are ended in slices, "Update Queues" given up between them;
    // a thread waiting for it (a pass) gets it before the next slice.
    Semaphore& uq = update_queues_lock();
    // The index runs on across slices and is advanced only by the inner loop. If SLICE were 10, 25
    // steps would go as 0 to 9, 10 to 19 and 20 to 24, with the lock taken three times.
    for (size_t at = 0; at < to_end.size();) {
        {
            UpdateQueuesLock queues(me);
            size_t end = std::min(to_end.size(), at + SLICE);
            for (; at < end; at++) {
                cmStep* s = to_end[at];
                // Steps are checked again here because the lock is given up between slices, and a
                // step may have completed since it was selected. Its reference is dropped whether
                // or not it was ended.
                if (check_step(s) && s->state != STATE_TERMINATED) process_step(s);
                s->rel_ref(nullptr);
            }
        }
        // The short sleep comes after the lock's scope has closed; without it this thread could
        // take the lock straight back before the waiting one has run. It is left out after the
        // last slice.
        if (at < to_end.size() && uq.value() < 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return 0;
}

// Marks the step Not Run instead of terminating it. The caller's message is stored on the step, or
// a standard text with the local time if the message is empty. The caller must not hold "Update
// Queues", which is taken here, and keeps its own reference to the step.
void RemoveCommand::not_run(cmStep* s, const string& message) {
    static const char* const me = "RemoveCommand::do_command";
    dprintfx(D_FULLDEBUG, "Got Remove command from external Scheduler.\n");
    if (message.length() == 0) {
        char when[256] = {0};
        time_t now = Clock::now();
        struct tm tmv;
        localtime_r(&now, &tmv);
        strftime(when, sizeof when - 1, "%c", &tmv);
        string text;
        dprintfToBuf(text, D_ALWAYS | D_CATALOG, 20, 47, "The job step was canceled by %s at: %s\n",
                     "the external scheduler", when);
        s->messages(text.c_str());
    } else {
        s->messages(message.c_str());
        dprintfx(D_FULLDEBUG, "API step messages = %s\n", s->messagesCopy().c_str());
    }
    JobIntake::queue_not_run(s, nullptr);
    cmMachine* schedd = s->scheddMachine.get();
    dprintfx(D_ALWAYS,
             "Sent JobNotRunCommand to Schedd on %s for immediate step %s that was not scheduled by the external "
             "scheduler.\n",
             schedd ? step_subsystems().machine_name(schedd).c_str() : "", sid(s));
    // "Update Queues" comes before the step lock, the same order as when serve ends a slice and
    // process_step locks each step.
    UpdateQueuesLock queues(me);
    StepLock l(*s, me);
    StepSubsystems& q = step_subsystems();
    q.dequeue_step(s);
    if (s->state != STATE_NOT_RUN) s->changeState(STATE_NOT_RUN);
    q.enqueue_step(s);
    changed_ = true;
}

int RemoveCommand::check_step(cmStep* s) {
    if (host_restricted == 1 && !on_listed_host(s)) return 0;
    found = 1;
    if (!check_permission(s)) {
        refused_ = true;
        dprintfx(D_ALWAYS, "User %s cannot remove step %s\n", requester_name.c_str(), sid(s));
        return 0;
    }
    if (completed_state(s->state)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", sid(s));
        return 0;
    }
    return 1;
}

// Runs with "Update Queues" held by serve. A distributed step only adds a zvcancel forward and
// keeps its state here; any other is terminated under its step lock in the requester's name.
void RemoveCommand::process_step(cmStep* s) {
    static const char* const me = "virtual void RemoveCommand::process_step(cmStep*)";
    if (distributed(s)) {
        process_scale_across_step(s, "zvcancel", {}, requester_name, forwards_);
        return;
    }
    {
        StepLock l(*s, me);
        string who = requester_name;
        s->terminate(who, 0);
    }
    changed_ = true;
    dprintfx(D_FULLDEBUG, "Removed step %s, by user %s from machine %s\n", sid(s), requester_name.c_str(),
             machine() ? machine()->name().c_str() : "");
}

// The forwards gathered slice by slice are run together here, when serve has given up its locks.
void RemoveCommand::after_answer() { run_scale_across_forwards(std::move(forwards_)); }
