/*
 * Serves three administrator requests: preempting or resuming steps, running the scheduler, and
 * printing the daemon's preemption state. For a preemption, serve checks the type and method and
 * turns the request's lists into a selection; check_step tells which steps qualify and
 * process_step changes a step under its lock. The scheduler request keeps its outcome in result_,
 * which after_answer reads to decide whether to post a dispatch. The information request ends
 * without an answer to the requester.
 */
#include "cm/handlers/PreemptRequests.h"

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/StepQueues.h"
#include "cm/handlers/ScheddReport.h"
#include "cm/preemption/JobStartPreemptCollection.h"
#include "cm/records/RecordServices.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/StepVars.h"

namespace {
const char* sid(cmStep* s) { return s->id().c_str(); }
// A step without step variables reads as having no flags, so it counts as neither data staging nor
// scale-across.
unsigned vars_flags(cmStep* s) { return s->hasStepVars() ? s->stepVars()->flags : 0u; }
bool data_staging(cmStep* s) { return vars_flags(s) & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND); }
}  // namespace

// ---- preempt and resume

void PreemptJobInboundTransaction::arrived() {
    dprintfx(D_ALWAYS, "Got Preempt command\n");
    dprintfx(D_REQUEST, "@@@ PreemptJob\n");
}

int PreemptJobInboundTransaction::terminate_mode(int method) {
    switch (method) {
    case PREEMPT_VACATE: return 1;
    case PREEMPT_REMOVE: return 0;
    case PREEMPT_SYSTEM_HOLD: return 3;
    case PREEMPT_USER_HOLD: return 2;
    // Suspend has no terminate mode; process_step handles it on a branch that does not ask for
    // one.
    default: return -1;
    }
}

int PreemptJobInboundTransaction::serve(ZvPreemptParms& p) {
    take_requester();
    if (!requester_admin) {
        dprintfx(D_ALWAYS, "Zorvane administrator must issue PREEMPT command\n");
        return -1;
    }
    preempt_type = p.preempt_type;
    preempt_method = p.method;
    // The cast lets one comparison cover both ends of the range: a type of -1 becomes 4294967295
    // and is refused.
    if (static_cast<unsigned>(preempt_type) > ZvPreemptParms::PREEMPT_SYSTEM) {
        dprintfx(D_ALWAYS, "Unknown preempt type %d.\n", preempt_type);
        return -1;
    }
    // A resume does not use the method, so it is let through with whatever value it carries.
    if (preempt_type != ZvPreemptParms::RESUME && static_cast<unsigned>(preempt_method) >= PREEMPT_METHODS) {
        dprintfx(D_ALWAYS, "Unknown preempt method %d.\n", preempt_method);
        return -1;
    }
    userlist = names_of(p.userlist);
    hostlist = names_of(p.hostlist);
    steplist = names_of(p.steplist);
    joblist = names_of(p.joblist);
    // A single step id replaces the four lists, so the user and host branches below are skipped
    // and just this step is scanned.
    if (p.step_id.length() > 0) {
        userlist.clear();
        hostlist.clear();
        joblist.clear();
        steplist.assign(1, p.step_id);
    }
    host_restricted = 0;
    std::vector<cmStep*> selected;
    // The first kind of list present decides. With users named, hosts only narrow the selection
    // through host_restricted, and the step and job lists are not scanned; hosts select by
    // themselves when no user is named.
    if (!userlist.empty()) {
        host_restricted = hostlist.empty() ? 0 : 1;
        scan_userlist(selected);
    } else if (!hostlist.empty()) {
        scan_hostlist(selected);
    } else if (!steplist.empty() || !joblist.empty()) {
        if (!joblist.empty()) scan_cmdjoblist(selected);
        if (!steplist.empty()) scan_cmdsteplist(selected);
    } else {
        dprintfx(D_ALWAYS, "Unknown preempt command type.\n");
        return 0;
    }
    // The job and step lists can both be scanned, so one step may be selected twice; duplicates
    // must go before process_step_list, or the step would be acted on again.
    unique_steps(selected);
    check_for_coschedule_steps(selected);
    process_step_list(selected);
    return 0;
}

int PreemptJobInboundTransaction::check_step(cmStep* s) {
    if (host_restricted == 1 && !on_listed_host(s)) return 0;
    // Set after the host test, so a step on other hosts does not count as found, but before the
    // state tests, so an ineligible step does.
    found = 1;
    int st = s->state;
    if (preempt_type == ZvPreemptParms::RESUME) {
        if (st == STATE_PREEMPTED) return 1;
        dprintfx(D_ALWAYS, "Step %s found not preempted by Resume command.\n", sid(s));
        return 0;
    }
    // STATE_PREEMPTED passes because a user's preempt can take over a step from the system
    // preempted queue, and a system preempt with a method other than suspend can still terminate
    // it.
    if (st != STATE_RUNNING && st != STATE_PENDING && st != STATE_RESUME_PENDING && st != STATE_STARTING &&
        st != STATE_PREEMPTED) {
        dprintfx(D_ALWAYS,
                 "Step %s found not running, pending, resume pending, system preempted, or starting by Preempt "
                 "command, so cannot preempt this step.\n",
                 sid(s));
        return 0;
    }
    // A suspended step is not suspended again on the system's behalf.
    if (preempt_type == ZvPreemptParms::PREEMPT_SYSTEM && preempt_method == PREEMPT_SUSPEND &&
        st == STATE_PREEMPTED) {
        dprintfx(D_ALWAYS, "Step %s is already preempted, the step will not be preempted again.\n", sid(s));
        return 0;
    }
    int kind = running_scheduler().kind();
    if ((kind == SCHEDULER_BACKFILL || kind == SCHEDULER_API) && data_staging(s)) {
        dprintfx(D_ALWAYS, "Step %s is data stage step, the step will not be preempted.\n", sid(s));
        return 0;
    }
    // Under every scheduler kind a step marked non-preemptable stays.
    if (s->preemptable == 0) {
        dprintfx(D_ALWAYS, "Step %s has been marked non preemptable, the step will not be preempted.\n", sid(s));
        return 0;
    }
    return 1;
}

void PreemptJobInboundTransaction::process_step(cmStep* s) {
    static const char* const me = "virtual void PreemptJobInboundTransaction::process_step(cmStep*)";
    if (vars_flags(s) & StepVars::SCALE_ACROSS) {
        dprintfx(D_ALWAYS, "Preemption is not supported for scale-across step %s. \n", sid(s));
        return;
    }
    // check_step turns data staging steps away under two scheduler kinds only; this test holds for
    // the others too.
    if (data_staging(s)) {
        dprintfx(D_ALWAYS, "Preemption is not supported for data stage step %s. \n", sid(s));
        return;
    }
    bool backfill = backfill_scheduler();
    Semaphore* collection = nullptr;
    if (backfill) {
        // With backfill the collection lock is taken before the step lock and given back after it.
        // The refusals above return before p; code added between p and v must not return early, or
        // the semaphore would stay taken.
        collection = &JobStartPreemptCollection::theInstance().collection_lock();
        collection->p(me);
    }
    {
        StepLock l(*s, me);
        StepQueues& q = daemon_context(*this)->queues();
        int64_t now = Clock::now();
        if (preempt_type == ZvPreemptParms::RESUME) {
            s->preempt_unhold();
            dprintfx(D_FULLDEBUG, "Step %s resumed by user %s\n", sid(s), requester_name.c_str());
        } else if (preempt_type == ZvPreemptParms::PREEMPT && s->state == STATE_PREEMPTED) {
            // The step is already stopped, so it only moves from the system preempted queue to the
            // user preempted one, recorded as the user's. A step not on the first queue is logged
            // and keeps its preemption fields.
            if (!q.dequeue_systempreempted(s)) {
                dprintfx(D_ALWAYS, "step %s not found in system preempted queue\n", sid(s));
            } else {
                s->preemptedBy = "user";
                s->preemptEventTime = now;
                s->preemptorEndTime = -1;
                s->preemptEvent = 0;
                s->preemptStepKind = 1;
                s->generatePreemptionLog();
                s->preemptorName() = "";
                q.enqueue_step_user_preempted(s);
            }
        } else {
            s->preemptedBy = "user";
            s->preemptEventTime = now;
            s->preemptorEndTime = -1;
            s->preemptEvent = 0;
            s->preemptStepKind = 0;
            s->generatePreemptionLog();
            // A local copy, since preempt_method serves the whole request: on a vacate request an
            // interactive step is removed (mode 0), while a batch step after it is still vacated
            // (mode 1).
            int method = preempt_method;
            cmJob* j = s->job_rec();
            if (j && j->jobType == Job::INTERACTIVE &&
                (method == PREEMPT_VACATE || method == PREEMPT_SYSTEM_HOLD || method == PREEMPT_USER_HOLD)) {
                method = PREEMPT_REMOVE;
                dprintfx(D_ALWAYS,
                         "Interactive step %s can not be preempted by a vacate method, the step will be removed.\n",
                         sid(s));
            }
            if (method == PREEMPT_SUSPEND) {
                if (ZvConfig::current()->cluster().preemption_support() == 3) s->preemptOrderValue = 0;
                if (backfill) JobStartPreemptCollection::theInstance().getPreemptPendingCMStepContainer(s);
                s->preemptorName() = preempt_type == ZvPreemptParms::PREEMPT ? "" : "Zorvane";
                s->userSuspendStep();
                // A user's suspension sets the hold that the resume branch above lifts with
                // preempt_unhold; a system one goes through preempt_nohold instead.
                if (preempt_type == ZvPreemptParms::PREEMPT) s->preempt_hold();
                else s->preempt_nohold();
            } else {
                string who = requester_name;
                s->terminate(who, terminate_mode(method));
            }
            dprintfx(D_FULLDEBUG, "Step %s preempted by method %s by user %s\n", sid(s), preemptMethodName(method),
                     requester_name.c_str());
        }
    }
    if (collection) collection->v(me);
}

void PreemptJobInboundTransaction::after_answer() {
    if (DaemonContext* d = daemon_context(*this)) d->tap_dispatch();
}

// ---- run the scheduler

void RunSchedulerInboundTransaction::arrived() { dprintfx(D_REQUEST, "@@@ RunScheduler\n"); }

int RunSchedulerInboundTransaction::serve(CmdParms&) {
    static const char* const me = "virtual void RunSchedulerInboundTransaction::do_command()";
    if (!administrator()) {
        dprintfx(D_ALWAYS, "%s: %s has no permissions to issue RunScheduler command\n", me, requester().c_str());
        return result_ = -7;
    }
    DaemonContext* d = daemon_context(*this);
    if (!d || d->negotiator_interval() != 0) {
        dprintfx(D_ALWAYS, "%s: Negotiator interval must be zero to issue RunScheduler command\n", me);
        // The outcome is stored as well as returned, because after_answer needs it later. A null
        // daemon context also ends here with -4.
        return result_ = -4;
    }
    return result_ = 0;
}

int RunSchedulerInboundTransaction::refused(Refusal why) {
    UserRequest::refused(why);
    // The base class's return value is replaced by -7, and storing it keeps after_answer from
    // posting a dispatch.
    return result_ = -7;
}

void RunSchedulerInboundTransaction::after_answer() {
    static const char* const me = "virtual void RunSchedulerInboundTransaction::do_command()";
    if (result_ != 0) return;
    dprintfx(D_SCHED, "%s: Posting event to do negotiation.\n", me);
    if (DaemonContext* d = daemon_context(*this)) d->post_dispatch_if_clear();
}

// ---- daemon information

void DaemonInfoInboundTransaction::arrived() { dprintfx(D_REQUEST, "@@@ DaemonInfo\n"); }

int DaemonInfoInboundTransaction::refused(Refusal why) {
    if (why == UNREADABLE) dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
    else UserRequest::refused(why);
    return NO_ANSWER;
}

int DaemonInfoInboundTransaction::serve(ZvDaemonInfoParms& p) {
    static const char* const me = "virtual void DaemonInfoInboundTransaction::do_command()";
    // data_kinds is a set of bits, so other bits set beside DAEMON_INFO do not matter.
    if (!(p.data_kinds & ZvDaemonInfoParms::DAEMON_INFO)) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
        return NO_ANSWER;
    }
    // The planning state of every user and machine: administrators only.
    if (!administrator()) {
        dprintfx(D_ALWAYS, "%s: %s has no permissions to issue DaemonInfo command\n", me, requester().c_str());
        return NO_ANSWER;
    }
    dprintfx(D_ALWAYS, "DAEMON_INFO: Got request for daemon info.\n");
    PreemptResourcesTracker::printAnalysis();
    JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
    {
        // One shared lock spans both calls: the collection must not change while it is printed,
        // nor while printGlobalStepPath calls back into step_mark.
        ReadGuard g(c.collection_lock(), me);
        c.print();
        PreemptResourcesTracker::printGlobalStepPath([&c](cmStep* s) { return c.step_mark(s); });
    }
    PreemptResourcesTracker::printInventory();
    return NO_ANSWER;
}
