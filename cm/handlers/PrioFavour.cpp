/*
 * Changes what orders waiting steps (a step's user priority, a step's ordered mark or a user's
 * ordered mark) and moves the steps in their queues to match. In the two step requests, serve
 * scans the named jobs and steps, check_step drops those that must not change, and process_step
 * changes one step through refile and then queues an order or a job map for its schedd. The user
 * request flips the mark between a pass that dequeues the user's steps and one that enqueues them.
 * after_answer calls tap_dispatch only when changed_ was set.
 */
#include "cm/handlers/PrioFavour.h"

#include <algorithm>

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/StepQueues.h"
#include "cm/daemon/StepScans.h"
#include "cm/handlers/ScheddReport.h"
#include "cm/handlers/StepOrders.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/StepVars.h"

namespace {
constexpr unsigned NOT_QUEUED_BITS =
    cmStep::FLAG_NOT_QUEUED_USER | cmStep::FLAG_NOT_QUEUED_GROUP | cmStep::FLAG_NOT_QUEUED_CLASS_USER;
const char* sid(cmStep* s) { return s->id().c_str(); }
bool queued(cmStep* s) { return s->stepMarks & cmStep::MARK_QUEUED; }

// A step that the main cluster of a scale-across setup distributed to this
// local cluster: its schedd gets the job's map instead of a step order.
// True when the step is such a step (a map that cannot be prepared is
// logged where it is made).
bool sent_job_map(cmStep* s) {
    if (!s->hasStepVars() || !(s->stepVars()->flags & StepVars::DISTRIBUTED)) return false;
    ScaleAcrossService& sa = service<ScaleAcrossService>();
    if (!sa.local_cluster()) return false;
    sa.queue_job_map(s);
    return true;
}

// Takes the step out of its class-user and class-group queues (the queued
// or the not-queued ones, as its queued mark says), lets `change` change
// it, and files it again: the queues that order by what changed see it at
// once, and a held-back step meets its limits again. The caller holds
// "Update Queues" and the step's lock.
template <class Change>
void refile(DaemonContext& d, cmStep* s, Change change) {
    StepSubsystems& q = step_subsystems();
    // The removals come before the change because the queues order by the value that is about to
    // move: a step at priority 50 has to be looked up as 50 and only then becomes 60.
    q.dequeue_step(s);
    AuxClassRec* uc = s->userClassRec;
    AuxClassRec* gc = s->groupClassRec;
    bool out = false;
    if (uc && gc) {
        if (queued(s)) {
            // out follows the class-user queue alone. A miss there skips the class-group queue
            // too, and the step is then not given to add_to_user; a miss in the class-group queue
            // is only logged and the step is still filed again.
            out = uc->queued_steps.remove(s);
            if (!out) dprintfx(D_ALWAYS, "Step %s not in user class queue.\n", sid(s));
            else if (!gc->queued_steps.remove(s)) dprintfx(D_ALWAYS, "Step %s not in group class queue.\n", sid(s));
        } else {
            out = uc->not_queued_steps.remove(s);
            if (!out) dprintfx(D_ALWAYS, "Step %s not in user class not queued queue.\n", sid(s));
            else if (!gc->not_queued_steps.remove(s))
                dprintfx(D_ALWAYS, "Step %s not in group class not queued queue.\n", sid(s));
            // Cleared whether or not the step was found in its queue, and before add_to_user, so
            // that old reasons for holding it back do not carry over into the new filing.
            s->flags &= ~NOT_QUEUED_BITS;
        }
    }
    change(s);
    if (out) d.queues().add_to_user(s);
    q.enqueue_step(s);
    q.set_work_pending();
}

int job_user_priority(cmStep* s) { return s->hasStepVars() ? s->stepVars()->userPriority : 0; }
}  // namespace

// ---- priority

void PrioCommand::arrived() {
    dprintfx(D_FULLDEBUG, "Got Prio command\n");
    dprintfx(D_REQUEST, "@@@ Prio\n");
}

int PrioCommand::serve(ZvPrioParms& p) {
    take_requester();
    // A negative type turns into a large unsigned value, so the one comparison with 2 refuses it
    // too: -1 becomes 4294967295.
    unsigned kind = static_cast<unsigned>(p.prio_type);
    if (kind >= 2) {
        dprintfx(D_ALWAYS, "Unknown priority command type\n");
        return NO_ANSWER;
    }
    // The range applies to absolute values only. A relative amount may be negative or beyond 100,
    // since calc_new_prio clamps the result.
    if (kind == ZvPrioParms::PRIO_ABSOLUTE && (p.prio_value < ZvPrioParms::MIN_PRIO || p.prio_value > ZvPrioParms::MAX_PRIO)) {
        dprintfx(D_ALWAYS, "Priority %d is not between %d and %d\n", p.prio_value, ZvPrioParms::MIN_PRIO,
                 ZvPrioParms::MAX_PRIO);
        return -1;
    }
    command_type = static_cast<int>(kind);
    command_value = p.prio_value;
    steplist = names_of(p.steplist);
    joblist = names_of(p.joblist);
    std::vector<cmStep*> selected;
    if (!joblist.empty()) scan_cmdjoblist(selected);
    if (!steplist.empty()) scan_cmdsteplist(selected);
    // A step may be selected through its job and again by its own name. Run twice, a relative
    // change of +10 would take it from 50 to 70 instead of 60, so repeats have to go before
    // processing.
    unique_steps(selected);
    // Worked out from what check_step left behind during the scans. If no step was seen,
    // permitted_ is still 0 and the answer is -1. One refused step also gives -1, yet the steps
    // that were accepted are still processed below.
    int answer = permitted_ && !refused_ ? 0 : -1;
    process_step_list(selected);
    return answer;
}

// Decides whether a scanned step is to be changed (1 for yes) and records the outcome for serve.
// found is set before the tests, so a refused or completed step still counts as found.
int PrioCommand::check_step(cmStep* s) {
    found = 1;
    permitted_ = 1;
    if (!check_permission(s)) {
        permitted_ = 0;
        // refused_ is not reset, unlike permitted_, which the next allowed step sets back to 1.
        // That keeps the answer at -1 when a refused step is followed by allowed ones.
        refused_ = true;
        dprintfx(D_ALWAYS, "User %s cannot change priority of step %s\n", requester_name.c_str(), sid(s));
        return 0;
    }
    if (completed_state(s->state)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", sid(s));
        return 0;
    }
    return 1;
}

int PrioCommand::calc_new_prio(int old) const {
    // The sum is made in 64 bits so that a huge amount cannot overflow before the clamp. With the
    // range 0 to 100, 90 moved by +20 gives 110 and ends at 100, and 30 moved by -50 ends at 0.
    int64_t v = command_type == ZvPrioParms::PRIO_ABSOLUTE ? int64_t(command_value) : int64_t(old) + command_value;
    return static_cast<int>(std::clamp<int64_t>(v, ZvPrioParms::MIN_PRIO, ZvPrioParms::MAX_PRIO));
}

void PrioCommand::process_step(cmStep* s) {
    static const char* const me = "virtual void PrioCommand::process_step(cmStep*)";
    int now_prio;
    {
        StepLock l(*s, me);
        if (dprintf_flag_is_set(D_QUEUE)) {
            dprintfx(D_QUEUE, "Changing prioity of step %s\n", sid(s));
            dprintfx(D_QUEUE, "\n");
            dprintfx(D_QUEUE, "Queues before changing priority\n");
            step_subsystems().show_queues(s);
        }
        refile(*daemon_context(*this), s,
               [this](cmStep* x) { x->stepVars()->userPriority = calc_new_prio(job_user_priority(x)); });
        now_prio = job_user_priority(s);
        if (dprintf_flag_is_set(D_QUEUE)) {
            dprintfx(D_QUEUE, "\n");
            dprintfx(D_QUEUE, "Queues after changing priority\n");
            step_subsystems().show_queues(s);
            dprintfx(D_QUEUE, "\n");
        }
    }
    changed_ = true;
    // Made after refile, from the step with its new priority. A step that the main cluster
    // distributed here gets its job map queued instead, not both.
    if (!sent_job_map(s)) step_subsystems().queue_step_order(s, s->scheddMachine.get(), new JobPrioCommand(s));
    dprintfx(D_FULLDEBUG, "Changed priority of step %s to %d\n", sid(s), now_prio);
}

void PrioCommand::after_answer() {
    if (changed_)
        if (DaemonContext* d = daemon_context(*this)) d->tap_dispatch();
}

// ---- favour job

void OrderJobCommand::arrived() {
    dprintfx(D_FULLDEBUG, "Got OrderJob command\n");
    dprintfx(D_REQUEST, "@@@ OrderJob\n");
}

int OrderJobCommand::serve(ZvFavorjobParms& p) {
    take_requester();
    if (!requester_admin) {
        dprintfx(D_ALWAYS, "Zorvane administrator must issue ORDER_JOB command\n");
        return -1;
    }
    unsigned flag = static_cast<unsigned>(p.favor_type);
    if (flag >= 2) {
        dprintfx(D_ALWAYS, "Unknown order step command flag\n");
        return -1;
    }
    // Has to be set before the scans, because check_step compares it with the step's present mark.
    command_type = static_cast<int>(flag);
    joblist = names_of(p.joblist);
    steplist = names_of(p.steplist);
    std::vector<cmStep*> selected;
    if (!joblist.empty()) scan_cmdjoblist(selected);
    if (!steplist.empty()) scan_cmdsteplist(selected);
    unique_steps(selected);
    process_step_list(selected);
    return 0;
}

int OrderJobCommand::check_step(cmStep* s) {
    found = 1;
    if (completed_state(s->state)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", sid(s));
        return 0;
    }
    // A step already in the wanted state is turned down, which saves taking it out of its queues
    // and sending its schedd an order that changes nothing.
    bool ordered = s->flags & Step::FAVORED;
    if (command_type == FAVOR && ordered) {
        dprintfx(D_ALWAYS, "Step %s already ordered\n", sid(s));
        return 0;
    }
    if (command_type == UNFAVOR && !ordered) {
        dprintfx(D_ALWAYS, "Step %s not ordered\n", sid(s));
        return 0;
    }
    return 1;
}

void OrderJobCommand::process_step(cmStep* s) {
    static const char* const me = "virtual void OrderJobCommand::process_step(cmStep*)";
    {
        StepLock l(*s, me);
        if (dprintf_flag_is_set(D_QUEUE)) {
            dprintfx(D_QUEUE, "Ordering step %s\n", sid(s));
            dprintfx(D_QUEUE, "\n");
            dprintfx(D_QUEUE, "Queues before order step\n");
            step_subsystems().show_queues(s);
        }
        refile(*daemon_context(*this), s, [this](cmStep* x) {
            if (command_type == FAVOR) {
                x->flags |= Step::FAVORED;
                dprintfx(D_FULLDEBUG, "Ordered step %s\n", sid(x));
            } else {
                x->flags &= ~Step::FAVORED;
                dprintfx(D_FULLDEBUG, "Unordered step %s\n", sid(x));
            }
        });
        if (dprintf_flag_is_set(D_QUEUE)) {
            dprintfx(D_QUEUE, "\n");
            dprintfx(D_QUEUE, "Queues after order step\n");
            step_subsystems().show_queues(s);
            dprintfx(D_QUEUE, "\n");
        }
    }
    changed_ = true;
    if (!sent_job_map(s)) step_subsystems().queue_step_order(s, s->scheddMachine.get(), new JobFlagsCommand(s));
}

void OrderJobCommand::after_answer() {
    if (changed_)
        if (DaemonContext* d = daemon_context(*this)) d->tap_dispatch();
}

// ---- favour user

void OrderUserCommand::arrived() {
    dprintfx(D_FULLDEBUG, "Got OrderUser command\n");
    dprintfx(D_REQUEST, "@@@ OrderUser\n");
}

int OrderUserCommand::serve(ZvFavoruserParms& p) {
    take_requester();
    if (!requester_admin) {
        dprintfx(D_ALWAYS, "Zorvane administrator must issue ORDER_USER command\n");
        return -1;
    }
    unsigned flag = static_cast<unsigned>(p.favor_type);
    if (flag >= 2) {
        dprintfx(D_ALWAYS, "Unknown order user command flag\n");
        return -1;
    }
    command_type = static_cast<int>(flag);
    userlist = names_of(p.userlist);
    if (userlist.empty()) {
        dprintfx(D_ALWAYS, "No users in the userlist\n");
        return 0;
    }
    DaemonContext& d = *daemon_context(*this);
    for (const string& name : userlist) {
        UserRec* u = d.queues().do_get_user(name.c_str());
        bool ordered = u->limit_flags & UserRec::FAVORED_USER;
        // A name given twice is handled once: the first round sets the mark and the second finds
        // it already set. Such a skip does not change the answer, which stays 0.
        if (command_type == FAVOR && ordered) {
            dprintfx(D_ALWAYS, "User %s already ordered\n", name.c_str());
            continue;
        }
        if (command_type == UNFAVOR && !ordered) {
            dprintfx(D_ALWAYS, "User %s not ordered\n", name.c_str());
            continue;
        }
        Vector<cmStep*> collected(0, 64);
        d.scans().scan_steps(&collected, u, this);
        std::vector<cmStep*> steps;
        steps.reserve(static_cast<size_t>(collected.size()));
        for (int i = 0; i < collected.size(); i++) steps.push_back(collected[i]);
        // All the collected steps leave the queues before the mark changes and return after it,
        // because the mark belongs to the user and shifts all of them in the class-group queues at
        // once.
        order_user_dequeue(steps);
        if (command_type == FAVOR) u->limit_flags |= UserRec::FAVORED_USER;
        else u->limit_flags &= ~UserRec::FAVORED_USER;
        order_user_enqueue(steps);
        changed_ = true;
        dprintfx(D_FULLDEBUG, command_type == FAVOR ? "Ordered user %s\n" : "Unordered user %s\n", name.c_str());
    }
    return 0;
}

namespace {
// The states in which a step is taken out of step_subsystems() and put back. Both passes use this
// one test so that what was dequeued is also enqueued.
bool state_filed(cmStep* s) {
    return s->state == STATE_IDLE || s->state == STATE_NOT_QUEUED || s->state == STATE_PREEMPTED ||
           s->state == STATE_PREEMPT_PENDING;
}
}  // namespace

int OrderUserCommand::order_user_dequeue(std::vector<cmStep*>& steps) {
    static const char* const me = "int OrderUserCommand::order_user_dequeue(Vector<cmStep*>&)";
    for (cmStep* s : steps) {
        StepLock l(*s, me);
        if (dprintf_flag_is_set(D_QUEUE)) {
            dprintfx(D_QUEUE, "Ordering user %s; dequeuing step %s\n", owner_of(s).c_str(), sid(s));
            dprintfx(D_QUEUE, "\n");
            dprintfx(D_QUEUE, "Queues before dequeue step\n");
            step_subsystems().show_queues(s);
        }
        if (state_filed(s)) step_subsystems().dequeue_step(s);
        // The class-user queue is left alone, since the mark is the same for all of one user's
        // steps. The removal itself happens inside the condition, from the queue that the step's
        // queued mark selects.
        if (AuxClassRec* gc = s->groupClassRec) {
            if (queued(s) ? !gc->queued_steps.remove(s) : !gc->not_queued_steps.remove(s))
                dprintfx(D_ALWAYS, queued(s) ? "Step %s not in group class queue.\n"
                                             : "Step %s not in group class not queued queue.\n",
                         sid(s));
        }
        if (dprintf_flag_is_set(D_QUEUE)) {
            dprintfx(D_QUEUE, "\n");
            dprintfx(D_QUEUE, "Queues after dequeue step\n");
            step_subsystems().show_queues(s);
            dprintfx(D_QUEUE, "\n");
        }
    }
    return 0;
}

int OrderUserCommand::order_user_enqueue(std::vector<cmStep*>& steps) {
    static const char* const me = "int OrderUserCommand::order_user_enqueue(Vector<cmStep*>&)";
    for (cmStep* s : steps) {
        {
            StepLock l(*s, me);
            if (dprintf_flag_is_set(D_QUEUE)) {
                dprintfx(D_QUEUE, "Ordering user %s; enqueuing step %s\n", owner_of(s).c_str(), sid(s));
                dprintfx(D_QUEUE, "\n");
                dprintfx(D_QUEUE, "Queues before enqueue step\n");
                step_subsystems().show_queues(s);
            }
            // Undoes order_user_dequeue in the reverse order: the class-group queue first, then
            // step_subsystems().
            if (AuxClassRec* gc = s->groupClassRec) {
                if (queued(s) ? !gc->queued_steps.insert(s) : !gc->not_queued_steps.insert(s))
                    dprintfx(D_ALWAYS, queued(s) ? "Step %s already in group class queue.\n"
                                                 : "Step %s already in group class not queued queue.\n",
                             sid(s));
            }
            if (state_filed(s)) step_subsystems().enqueue_step(s);
            step_subsystems().set_work_pending();
            if (dprintf_flag_is_set(D_QUEUE)) {
                dprintfx(D_QUEUE, "\n");
                dprintfx(D_QUEUE, "Queues after enqueue step\n");
                step_subsystems().show_queues(s);
                dprintfx(D_QUEUE, "\n");
            }
        }
        // Released after the lock's block has closed, because the step may go away with its last
        // reference. The dequeue pass does not release, so each collected list has to go through
        // this pass once.
        s->rel_ref(nullptr);
    }
    return 0;
}

void OrderUserCommand::after_answer() {
    if (changed_)
        if (DaemonContext* d = daemon_context(*this)) d->tap_dispatch();
}
