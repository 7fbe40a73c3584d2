// The why-not-running report (-s).
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "commands/lib/CmdMessages.h"
#include "commands/zvq/Zvq.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ZvQueryJobs.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/Step.h"

// Fetches jobs from the central manager and prints, step by step, why a step has not started.
// Process_ZVQDS_Query sets the flag below, runs the query and passes the steps to EvaluateStep,
// which chooses the explanation by step state. For a waiting step the text kept in the step object
// comes first; without it, the reservation fields and then the result of NegotiatorFlagCheck
// decide what is printed. NegotiatorFlagCheck turns flag bits into a sentence through
// GetNegotiatorMessage. The flag has to be set before a step is evaluated, since EvaluateStep
// reads it to decide on the external scheduler warning.
int scheduler_is_api = 0;

namespace {

// These helpers give an empty string or false when the step, its job, the credential or the step
// variables are absent, so the message code can call them without checks of its own.
string owner_of(Step* s) {
    Job* j = s ? s->job() : nullptr;
    return j && j->credential() ? j->credential()->uname : string();
}
string class_of(Step* s) { return s && s->hasStepVars() ? s->stepVars()->jobClass : string(); }
string group_of(Step* s) { return s && s->hasStepVars() ? s->stepVars()->group : string(); }
// The staging bit is in the flags of the step variables, a different word from the step's own
// flags that GetNegotiatorMessage tests.
bool staging_of(Step* s) { return s && s->hasStepVars() && (s->stepVars()->flags & StepVars::USES_STAGED_DATA); }
string staging_text(Step* s) { return s && s->hasStepVars() ? s->stepVars()->dstgDependency : string(); }

// The copy comes from strdup, so whoever receives it must release it with free, not delete.
char* heap(const string& s) {
    char* c = strdup(s.c_str());
    if (!c) OutOfMemory();
    return c;
}

void state_line(ZVQ_STEP* s) {
    dprintfx(3, "Step state                       : %s\n",
             GetStepStatus(s->state, s->flags, 1, nullptr, nullptr, s->preempt_detail.c_str()));
}

}  // namespace

// Returns a heap string that the caller frees. A lone newline means "nothing to explain": it is
// the answer for a null step, for a state other than the two handled here and when no tested bit
// is set. NegotiatorFlagCheck compares against exactly that string, so the two must change
// together.
char* GetNegotiatorMessage(Step* s) {
    if (!s || (s->state != STATE_IDLE && s->state != STATE_NOT_QUEUED)) return heap("\n");
    const unsigned f = s->flags;
    string m;
    const string user = owner_of(s), cls = class_of(s), grp = group_of(s);
    if (s->state == STATE_NOT_QUEUED) {
        // The first matching test wins, so the order ranks the reasons. With flags 0x40000020 the
        // dependency sentence is chosen and the user limit behind 0x20 goes unmentioned.
        if (f & 0x2000000)
            dprintfToBuf(m, 0x82, 14, 182, "The Zorv_schedd daemon of the machine that schedules this job step is down.\n");
        else if (f & 0x40000000)
            dprintfToBuf(m, 0x82, 14, 184, "This job step has a dependency which is not yet resolved.\n");
        else if (staging_of(s) && !staging_text(s).empty())
            dprintfToBuf(m, 0x82, 14, 184, "This job step has a data staging dependency which is not yet resolved.\n");
        else if (f & 0x20)
            dprintfToBuf(m, 0x82, 14, 722, "User = %1$s has reached the maximum number of job steps allowed in the queue.\n",
                         user.c_str());
        else if (f & 0x40)
            dprintfToBuf(m, 0x82, 14, 723, "Group = %1$s has reached the maximum number of job steps allowed in the queue.\n",
                         grp.c_str());
        else if (f & 0x80)
            dprintfToBuf(m, 0x82, 14, 724,
                         "User = %1$s has reached the maximum number of job steps allowed in the queue for class %2$s.\n",
                         user.c_str(), cls.c_str());
        else if (f & 0x20000000)
            dprintfToBuf(m, 0x82, 14, 186,
                         "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n",
                         user.c_str(), grp.c_str());
    } else {
        // An idle step is matched against a different set of bits, those for scheduling and
        // running limits, again with the first match winning. Flags 0x4000400 give the class job
        // limit, not the class task limit.
        if (f & 0x80000000)
            dprintfToBuf(m, 0x82, 14, 189,
                         "The scheduling machine associated with this job step is at the max_jobs_scheduled limit.\n");
        else if (f & 0x4000000)
            dprintfToBuf(m, 0x82, 14, 188, "Class = %1$s has reached the maximum number jobs allowed running.\n", cls.c_str());
        else if (f & 0x8000000)
            dprintfToBuf(m, 0x82, 14, 190, "User = %1$s has reached the maximum number jobs allowed running.\n", user.c_str());
        else if (f & 0x10000000)
            dprintfToBuf(m, 0x82, 14, 191, "Group = %1$s has reached the maximum number jobs allowed running.\n", grp.c_str());
        else if (f & 0x2000)
            dprintfToBuf(m, 0x82, 14, 725,
                         "User = %1$s has reached the maximum number of job steps allowed running in class %2$s.\n",
                         user.c_str(), cls.c_str());
        else if (f & 0x400)
            dprintfToBuf(m, 0x82, 14, 726, "Class = %1$s has reached the maximum number of total tasks allowed running.\n",
                         cls.c_str());
        else if (f & 0x100)
            dprintfToBuf(m, 0x82, 14, 727, "User = %1$s has reached the maximum number of total tasks allowed running.\n",
                         user.c_str());
        else if (f & 0x200)
            dprintfToBuf(m, 0x82, 14, 728, "Group = %1$s has reached the maximum number of total tasks allowed running.\n",
                         grp.c_str());
        else if (f & 0x800)
            dprintfToBuf(m, 0x82, 14, 729,
                         "User = %1$s has reached the maximum number of total tasks allowed running in class %2$s.\n",
                         user.c_str(), cls.c_str());
    }
    return heap(m.empty() ? string("\n") : m);
}

// Returns -1 for a null step, 0 when none of the listed bits is set and 1 otherwise. A 1 says that
// a bit was found, not that a reason was printed, because the message may still be the lone
// newline. The state line is printed in the 0 case too.
int NegotiatorFlagCheck(ZVQ_STEP* s) {
    if (!s) return -1;
    state_line(s);
    Step* st = s->step_object;
    // A missing step object counts as having no flags, so the function returns 0 before the
    // message is built.
    const unsigned f = st ? st->flags : 0;
    const bool waits = false;  // the preempt-wait list does not travel to the commands
    if (!(f & (0x2000000u | 0x40000000u | 0x20u | 0x40u | 0x80u | 0x20000000u)) && !waits) return 0;
    char* msg = GetNegotiatorMessage(st);
    if (msg && strcmp(msg, "\n") != 0) {
        dprintfx(3, "%s", msg);
        // The expressions follow the general sentence and have their own tests, so a step with
        // both a job dependency and a staging dependency gets both lines even though the sentence
        // names one reason.
        if ((f & 0x40000000) && st && !st->dependency.str().empty())
            dprintfx(0x83, 14, 185, "The following dependency expression is associated with this job step: %1$s\n",
                     st->dependency.c_str());
        if (staging_of(st) && !staging_text(st).empty())
            dprintfx(0x83, 14, 808,
                     "The following data staging dependency expression is associated with this job step: %1$s\n",
                     staging_text(st).c_str());
    }
    free(msg);
    return 1;
}

void ShowDeferredDiag(ZVQ_STEP* s) {
    if (!s) return;
    state_line(s);
    // A hold time that has already passed explains nothing any more, so it falls to the "unable to
    // determine" text, as does a value of zero.
    if (s->hold_until > 0 && s->hold_until > time(nullptr))
        dprintfx(0x83, 14, 181, "The job is being held until %1$s\n", NLS_Time_r(s->hold_until).c_str());
    else
        dprintfx(0x83, 14, 179,
                 "The zvq command is unable to determine the reason why this job step is in this state.\n");
}

void ShowNonWaitingDiag(ZVQ_STEP* s) {
    if (!s) return;
    state_line(s);
    dprintfx(0x83, 14, 178,
             "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why "
             "this job step has not been started.\n");
}

// Returns 1 when it has printed the explanation, which tells EvaluateStep to leave out the general
// text. The bit is read from the step object's flags, not from the flags of the listing record
// that EvaluateStep tests beforehand.
int PrintConsResModifyHold(ZVQ_STEP* s) {
    if (!s || !s->step_object || !(s->step_object->flags & 0x8000)) return 0;
    dprintfx(0x83, 14, 177, "The status of job step is : %1$s\n",
             GetStepStatus(s->state, s->flags, 1, nullptr, nullptr, s->preempt_detail.c_str()));
    NewLine();
    dprintfx(0x83, 14, 810,
             "The ENFORCE_RESOURCE_SUBMISSION keyword is true. \nThis job step does not have the required consumable "
             "resources defined in either the\nresources or node_resources job command file keywords.\n\nIssue the "
             "zvmodify -k command to define the required consumable resources for those keywords.\n");
    NewLine();
    return 1;
}

void Print_ZVQDS_SimpleBanner(ZVQ_STEP* s) {
    if (!s) return;
    NewLine();
    dprintfx(0x83, 14, 579, "===== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d =====\n\n", s->schedd_host.c_str(),
             s->job_number, s->step_number);
}

void EvaluateStep(ZVQ_STEP* s, Job* job, int long_listing) {
    if (!s) return;
    // These three states go on to an analysis; 18 is split off just below for the deferred text.
    // Other states get the short "no attempt" text, unless the hold explanation applies.
    const bool waiting = s->state == 0 || s->state == 18 || s->state == 19;
    if (long_listing) DisplayStepLong(4, s, KIND_CUSTOM, job);
    Print_ZVQDS_SimpleBanner(s);
    if (waiting && s->state == 18) {
        ShowDeferredDiag(s);
        return;
    }
    if (!waiting) {
        // The hold bit alone is not enough: PrintConsResModifyHold must also recognise its own
        // bit, otherwise it returns 0 and the step falls through to the general text.
        if ((s->flags & ZVQ_SYSTEM_HOLD) && PrintConsResModifyHold(s)) return;
        ShowNonWaitingDiag(s);
        return;
    }
    if (scheduler_is_api) {
        NewLine();
        dprintfx(0x83, 14, 688,
                 "The configuration keyword SCHEDULER_TYPE is set to API. zvq -s analysis may not be able to provide "
                 "valid diagnostic information when an External Scheduler is used.\n");
        NewLine();
    }
    Step* st = s->step_object;
    string text;
    if (st) st->getMessages(text);
    // Called before the text is tested, so the state line appears whether or not the step object
    // has messages. Its result matters further down, when there is neither text nor a reservation.
    const int flagged = NegotiatorFlagCheck(s);
    // Scale-across steps of a local cluster are explained on the main
    // cluster; there is no multicluster set-up on this system.
    if (text.empty()) {
        // A requested reservation is tested before an assigned one, so with both identifiers set
        // the "does not exist or cannot be used" explanation is the one shown.
        if (!s->requested_res_id.empty()) {
            dprintfx(3, "Requested reservation ID         : %s\n", s->requested_res_id.c_str());
            dprintfx(3, "The reservation does not exist or cannot be used by the step due to permission or resource "
                        "type mismatch related to Nimbrel.\n");
        } else if (!s->reservation_id.empty()) {
            dprintfx(3, "Reservation ID                   : %s\n", s->reservation_id.c_str());
            dprintfx(3, "The step can only start after the reservation becomes active.\n");
        } else if (flagged == 0) {
            dprintfx(0x83, 14, 821, "This step is waiting to be scheduled.\n");
        }
        return;
    }
    // The step object cannot be null here, because text is filled from it alone and an empty text
    // has already returned.
    dprintfx(3, "Considered for scheduling at     : %s\n", NLS_Time_r(st->consideredAt()).c_str());
    if (st->estimatedStartTime() > 0)
        dprintfx(3, "Top dog estimated start time     : %s\n", NLS_Time_r(st->estimatedStartTime()).c_str());
    dprintfx(3, "\n%s\n", text.c_str());
}

// Returns only after jobs were received and listed. The other outcomes end the process: exit code
// 1 when the query object cannot be made or receiving fails, 0 when there is nothing to report.
void Process_ZVQDS_Query(char** jobs, int njobs, char** steps, int nsteps, int long_listing) {
    scheduler_is_api = ZvConfig::current()->cluster().get_string("SCHEDULER_TYPE") == "API" ? 1 : 0;
    ZvQueryJobs* q = nullptr;
    try {
        q = new ZvQueryJobs();
    } catch (ZvError* e) {
        // The error is thrown as a pointer, so the handler owns it and deletes it after printing.
        e->explain(1);
        delete e;
        exit(1);
    }
    // The two filters are set independently, so job and step identifiers given together both reach
    // the query.
    if (njobs > 0) q->setRequest(ZvQueryJobs::QUERY_JOBID, jobs, 0, 0);
    if (nsteps > 0) q->setRequest(ZvQueryJobs::QUERY_STEPID, steps, 0, 0);
    int count = 0, status = 0;
    Job* j = q->getObjs(ZvQueryJobs::DAEMON_CM, activeCM, &count, &status);
    if (!j) {
        // A null answer is an error only with a negative status other than STATUS_NO_OBJECTS; an
        // empty queue is a normal result.
        if (status < 0 && status != ZvQueryJobs::STATUS_NO_OBJECTS) {
            dprintfx(0x83, 15, 112,
                     "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                     MyName, "Zorv_negotiator", activeCM ? activeCM : "");
            delete q;
            exit(1);
        }
        dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        delete q;
        exit(0);
    }
    // Both the count and a null job end the loop. The fetch sits in the loop header, so the
    // continue below still moves on to the next job.
    for (int taken = 0; j && taken < count; taken++, j = q->nextObj()) {
        ZVQ_JOB* r = Create_ZVQ_JOB(j);
        if (!r) continue;
        for (ZVQ_STEP* s : r->steps) {
            // A null entry ends this job's step list; entries behind it are not looked at.
            if (!s) break;
            EvaluateStep(s, j, long_listing);
        }
        // The record is freed before the next job is fetched, so one job's listing record is held
        // at a time.
        Free_ZVQ_JOB(r);
    }
    delete q;
}
