/*
 * Takes in the jobs of a schedd's report, files the new ones with their steps, and turns away
 * steps that cannot run. receive_steps decodes jobs into a list and compares each with the job
 * path; process_received_steps then goes through such a list and either files a job or lets its
 * steps update those already held. What the first pass learns travels on the job as
 * MARK_DUPLICATE, so the list has to be processed after it is received. Newly filed steps go
 * through check_new_steps, which applies the limits of the running scheduler. A refused step gets
 * its message first and then a not-run notice to a schedd, since the notice is made from the step.
 */
#include "cm/daemon/JobIntake.h"

#include <algorithm>
#include <cstring>

#include "cm/records/HandlerOrders.h"
#include "cm/daemon/StepQueues.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/ClassRec.h"
#include "cm/records/FoundMachine.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/config/ZvStanza.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/model/job/JobSpecs.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/ZvStream.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/job/StepVars.h"

namespace {
// The read lock covers only this one look at the flag, so the schedd can go down right after the
// answer is given.
bool machine_schedd_up(cmMachine* m) {
    ReadGuard g(m->lock());
    return m->flags & cmMachine::schedd_up;
}
const char* sid(cmStep* s) { return s->id().c_str(); }
// Copies the step pointers out of the job's list, so a caller can remove steps from the job while
// it loops, as classify_new_job does through refuse_step. The pointers carry no reference; the
// job, or a Ref taken by the caller, has to keep the steps alive.
std::vector<cmStep*> steps_of(cmJob* j) {
    std::vector<cmStep*> out;
    UiList<Step>::cursor_t c = nullptr;
    for (Step* s = j->steps().list().next(c); s; s = j->steps().list().next(c)) out.push_back(static_cast<cmStep*>(s));
    return out;
}
constexpr const char* PROGRAM = "Zorv_negotiator";

bool stanza_exists(const string& name) {
    // The temporary StanzaRef takes over the reference from the lookup and drops it at the end of
    // the statement, so only the yes or no is left.
    return bool(StanzaRef::adopt(ZvConfig::find_stanza(name, STANZA_CLASS), "JobIntake::class_known"));
}
}  // namespace

bool JobIntake::class_known(const string& name) { return stanza_exists(name) || stanza_exists(string("default")); }

// Does nothing for a null step, and queues nothing when no order is made. Any message the schedd
// should see has to be on the step before this call, because the order is made from the step
// alone.
void JobIntake::queue_not_run(cmStep* s, cmMachine* schedd) {
    if (!s) return;
    if (!schedd) schedd = s->scheddMachine.get();
    if (OutboundTransAction* o = service<HandlerOrders>().make_not_run_order(s))
        step_subsystems().queue_step_order(s, schedd, o);
}

// ---- decoding a schedd's report

void JobIntake::refuse_step(cmJob* j, cmStep* s, cmMachine* schedd) {
    // This is a reference into the step, not a copy, so the step must outlive every use of it
    // below.
    const string& cls = s->stepVars()->jobClass;
    dprintf_limited(schedd ? schedd->name().c_str() : "local", D_ALWAYS, "Step %s class not found.\n", sid(s));
    dprintf_limited(schedd ? schedd->name().c_str() : "local", D_ALWAYS, "Step %s of job %s is refused: its class \"%s\" is not configured.\n",
                    sid(s), j->name().c_str(), cls.c_str());
    s->messages(string::format("%s: Step %s cannot run: its class \"%s\" is not configured.\n", PROGRAM, sid(s),
                               cls.c_str())
                    .c_str());
    queue_not_run(s, schedd);
    // The step leaves the job only after the notice has been queued, and free_if_unheld comes last
    // because it may end the step. Nothing may touch s or cls after that.
    j->steps().removeStep(s);
    s->free_if_unheld();
}

bool JobIntake::classify_new_job(cmJob* j, cmMachine* schedd) {
    std::vector<cmStep*> steps = steps_of(j);
    // Staging is worked out over all steps before any step is classified, because one staging step
    // keeps the whole job off the fastpath. In a job of three steps where only the third has
    // DSTG_INBOUND, none of the three is marked as fastpath.
    bool staging = false;
    for (cmStep* s : steps)
        staging |= (s->stepVars()->flags &
                    (StepVars::USES_STAGED_DATA | StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) != 0;
    bool backfill = backfill_scheduler();
    RecordServices& rs = record_services();
    for (cmStep* s : steps) {
        const string& cls = s->stepVars()->jobClass;
        if (!class_known(cls)) {
            refuse_step(j, s, schedd);
            continue;
        }
        // The fastpath and provision marks are given only under the backfill scheduler; under
        // another one a step is tested just for a known class.
        if (!backfill) continue;
        ClassRec* c;
        {
            WriteGuard g(rs.classPath().lock(), "int cm::receive_steps(ZvStream&, Vector<cmJob*>*, int)", "classpath");
            c = rs.classPath().do_get(const_cast<char*>(cls.c_str()));
        }
        // A class without a record in the class path leaves the step unmarked. The two marks are
        // independent: a staging or scale-across step is barred from the fastpath mark but can
        // still get the provision mark.
        if (c && c->fastpath_class && !(s->stepVars()->flags & StepVars::SCALE_ACROSS) && !staging) {
            dprintfx(D_ALWAYS, "Step %s belongs to fastpath class %s.\n", sid(s), c->name.c_str());
            s->fastpathStep = 1;
            fastpath_pending = true;
        }
        if (c && c->provision_job_class) {
            dprintfx(D_ALWAYS, "Step %s belongs to provision job class %s.\n", sid(s), c->name.c_str());
            s->provisionStep = 1;
        }
    }
    // Counted after the refusals. A job that arrived without steps gives false as well, and
    // receive_steps then drops it.
    return j->stepCount() > 0;
}

// Each pass of the loop decodes one element: a job is checked, compared with the job path and
// added to the list, an integer ends the report, and anything else fails it. An empty report, just
// the end element, succeeds without the sender being looked at.
int JobIntake::receive_steps(ZvStream& s, SimpleVector<cmJob*>& list, int request, Machine* sender) {
    static const char* const me = "int cm::receive_steps(ZvStream&, Vector<cmJob*>*, int)";
    RecordServices& rs = record_services();
    StepSubsystems& svc = step_subsystems();
    // Marks where this report begins, so a failure leaves the caller's earlier jobs alone. With 2
    // jobs already listed and 2 more accepted, fail() removes entries 3 and 2 and leaves 0 and 1.
    const int start = list.size();
    // A report that fails leaves nothing of itself behind.
    auto fail = [&]() {
        // Goes from the end down, so removing an entry does not shift those still to be visited.
        // Each removal is paired with a rel_ref for the reference the list carried.
        for (int k = list.size() - 1; k >= start; --k) {
            cmJob* j = list[k];
            list.remove(k);
            j->rel_ref(me);
        }
        return 0;
    };
    s.decode();
    for (;;) {
        Element* e = nullptr;
        int rc = Element::route_decode(s, e);
        if (!rc || !e) {
            dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot receive Job from schedd\n");
            return fail();
        }
        if (e->type() != ELEM_CONTEXT || e->sub_type() != KIND_JOB) {
            // The kind of element is read before free_decoded, since the element must not be
            // touched afterwards.
            bool end = e->type() == ELEM_INTEGER;
            Element::free_decoded(e);
            if (end) return rc;
            dprintf_limited(s.peerKey(), D_ALWAYS,
                            "Encountered unrecognized element type attempting to receive Job from schedd\n");
            return fail();
        }
        cmJob* j = dynamic_cast<cmJob*>(e);
        if (!j) {
            Element::free_decoded(e);
            dprintf_limited(s.peerKey(), D_ALWAYS,
                            "Encountered unrecognized element type attempting to receive Job from schedd\n");
            return fail();
        }
        // Set as soon as a job has been decoded, even if that job is then discarded.
        work_pending = 1;
        FoundMachine<StepSubsystems> m(svc, j->scheddHost, me);
        if (!m) {
            dprintf_limited(s.peerKey(), D_ALWAYS,
                            "Job %s discarded because get_machine returned NULL for the job's schedd host, %s.\n",
                            j->name().c_str(), j->scheddHost.c_str());
            Element::free_decoded(j);
            return fail();
        }
        // The job's schedd is the peer that sent it.
        if (!sender || static_cast<Machine*>(m.get()) != sender) {
            dprintf_limited(s.peerKey(), D_ALWAYS,
                            "Job %s discarded: its schedd host %s is not the sending machine %s.\n",
                            j->name().c_str(), j->scheddHost.c_str(), sender ? sender->name().c_str() : "(unknown)");
            m.reset();
            Element::free_decoded(j);
            return fail();
        }
        // For this request the maps are taken from the same stream right after their job, so they
        // have to be read before the loop decodes its next element.
        if (request == 181 && !service<ScaleAcrossService>().receive_job_maps(s, j)) {
            m.reset();
            Element::free_decoded(j);
            return fail();
        }
        // From here on the job is held by reference and goes away through it. The failure paths
        // above come before this line and so use free_decoded instead.
        Ref<cmJob> job(j, me);
        if (dprintf_flag_is_set(D_FULLDEBUG | D_STEP)) {
            dprintfx(D_FULLDEBUG | D_STEP, "Received Job %s from schedd, step count is %d \n", j->name().c_str(),
                     j->stepCount());
            for (cmStep* x : steps_of(j))
                if (x->flags) dprintfx(D_FULLDEBUG | D_STEP, "Step %s has _flags of %x \n", sid(x), x->flags);
        }
        // Points into the job's own name, so it is good only while j lives.
        char* jid = const_cast<char*>(j->name().c_str());
        Ref<cmJob> held;
        {
            dprintfx(D_LOCK, " LOCK: Requested lock for jobpath in cm::receive_steps\n");
            // The lock covers only the lookup; the reference in held keeps the found job alive
            // afterwards. The answer can be out of date by the time the job is filed, which is why
            // process_received_steps tests the result of its own enqueue.
            WriteGuard g(rs.jobPath().lock(), me, "jobpath");
            dprintfx(D_LOCK, " LOCK: Acquired lock for jobpath in cm::receive_steps\n");
            held = Ref<cmJob>::adopt(rs.jobPath().do_find(jid), me);
        }
        dprintfx(D_LOCK, " LOCK: Released lock for jobpath in cm::receive_steps\n\n");
        bool keep = true;
        if (!held) {
            dprintfx(D_ALWAYS, "Job %s is to be put in jobpath Btree\n", j->name().c_str());
            // The mark is cleared in case the job arrived with it set; otherwise
            // process_received_steps would treat a new job as a duplicate and never file it.
            j->jobMarks &= ~cmJob::MARK_DUPLICATE;
            keep = classify_new_job(j, m.get());
        } else {
            ClusterInfo* ci = j->clusterInfo();
            // The same name with another queue date means a different job. If the held job was
            // queued at 1000 and the remote one at 2000, the schedd is told to cancel its copy;
            // with equal dates the job takes the next branch instead.
            if (ci && ci->remoteJob && j->queueDate != held->queueDate) {
                dprintfx(D_ALWAYS,
                         "Duplicate job %s is a remote job that is not the same as the job currently on the queue. "
                         "It will be discarded\n",
                         j->name().c_str());
                // The job still goes on the list, but this branch does not set MARK_DUPLICATE, as
                // that would let its steps update those of a different job. While the held job
                // stays in the job path, the enqueue in process_received_steps turns this one
                // away.
                if (OutboundTransAction* o = service<HandlerOrders>().make_remove_duplicate_order(j->name(), m->name()))
                    svc.queue_step_order(nullptr, m.get(), o);
                dprintfx(D_SCHEDD, "Sending RemoveDuplicateRemoteJobOutboundTransaction for job %s to schedd on machine %s\n",
                         j->name().c_str(), m->name().c_str());
            } else if (request != 171) {
                dprintfx(D_FULLDEBUG, "Job %s already in jobpath Btree\n", j->name().c_str());
                // The mark sends the job to the branch of process_received_steps that updates held
                // steps instead of filing new ones. Request 171 does not set it.
                j->jobMarks |= cmJob::MARK_DUPLICATE;
            }
            held.reset();
        }
        m.reset();
        // When the job is not kept, the reference in job is dropped at the end of this pass, so
        // the log call can still read j.
        if (keep)
            list.insert(job.release());  // the list carries the reference
        else
            dprintf_limited(j->scheddHost.c_str(), D_ALWAYS, "Job %s is dropped: none of its steps can be taken.\n",
                            j->name().c_str());
    }
}

// Works from the step ids of the held job and looks each up in the step path, so a step that is no
// longer filed is logged and passed over.
void JobIntake::terminate_job_steps(cmJob* held) {
    dprintfx(D_FULLDEBUG, "Terminating job %s\n", held->name().c_str());
    RecordServices& rs = record_services();
    for (cmStep* s : steps_of(held)) {
        dprintfx(D_LOCK, "%s: Attempting to acquire read lock for global_steppath", __PRETTY_FUNCTION__);
        Ref<cmStep> t = Ref<cmStep>::adopt(rs.stepPath().find_r(const_cast<char*>(sid(s))), __func__);
        dprintfx(D_LOCK, "%s: Acquired, and released read lock for global_steppath", __PRETTY_FUNCTION__);
        if (!t) {
            dprintfx(D_ALWAYS, "Step %s was not terminated because it was not found in steppath queue.\n", sid(s));
            continue;
        }
        t->contextLock(nullptr);
        // The step leaves its queue under the old state and goes back under the new one, all with
        // the step locked, so no queue holds it while its state changes. A step that is already
        // Terminated is requeued without a second state change.
        q_.dequeue_step(t.get());
        if (t->state != STATE_TERMINATED) t->changeState(STATE_TERMINATED);
        q_.enqueue_step(t.get());
        t->contextUnLock(nullptr);
    }
}

bool JobIntake::fileable_state(cmStep* s) {
    switch (s->state) {
    case STATE_REJECTED: case STATE_VACATED: case STATE_SUBMISSION_ERR:
        return false;
    case STATE_IDLE_15: case STATE_HOLD: case STATE_DEFERRED: case STATE_NOT_QUEUED:
        // Hold, deferral and admission are the daemon's to decide.
        dprintfx(D_FULLDEBUG, "Step %s arrived %s; it is filed as Idle.\n", sid(s), s->stateName());
        // Written directly, not through changeState: the step is not yet in the step path or in a
        // queue.
        s->state = STATE_IDLE;
        return true;
    // Other states are kept as they arrived, including ended ones such as Completed, so a step can
    // be filed that has already finished.
    default:
        return true;
    }
}

// A new step that cannot be filed: logged, made Not Run and its schedd
// told; it never enters the step tree (the job's list gives it up with the
// last reference).
void JobIntake::refuse_new_step(cmJob* j, cmStep* s, const char* why) {
    // Logged before changeState, so that stateName() still gives the state in which the step
    // arrived.
    dprintf_limited(j->scheddHost.c_str(), D_ALWAYS, "Step %s of job %s is refused: %s (state %s).\n", sid(s),
                    j->name().c_str(), why, s->stateName());
    s->changeState(STATE_NOT_RUN);
    s->messages(string::format("%s: Step %s cannot run: %s.\n", PROGRAM, sid(s), why).c_str());
    // The step was never linked to its schedd: the notice goes to the job's.
    FoundMachine<StepSubsystems> sm(step_subsystems(), j->scheddHost, __func__);
    // If the schedd host is not found, sm.get() is null and queue_not_run falls back on the step's
    // own scheddMachine.
    queue_not_run(s, sm.get());
}

// Handles the jobs one by one: a job is skipped when its schedd is down, filed when it is new, or
// used to update held steps when it is a duplicate. The list itself is left unchanged, so its
// references remain the caller's to release.
void JobIntake::process_received_steps(SimpleVector<cmJob*>& jobs) {
    RecordServices& rs = record_services();
    // Gathers the filed steps of all jobs, with references, for the window recovery that runs once
    // the last job is done.
    std::vector<Ref<cmStep>> filed;
    for (int k = 0; k < jobs.size(); ++k) {
        cmJob* j = jobs[k];
        std::vector<cmStep*> steps = steps_of(j);
        // Judged by the first step in the job's own order, before the sort, and both flags are
        // needed. Such a job is taken without asking whether its schedd is up.
        bool distributed = !steps.empty() && (steps[0]->stepVars()->flags & StepVars::SCALE_ACROSS) &&
                           (steps[0]->stepVars()->flags & StepVars::DISTRIBUTED);
        if (!distributed) {
            FoundMachine<StepSubsystems> m(step_subsystems(), j->scheddHost, __func__);
            if (!m || !machine_schedd_up(m.get())) {
                dprintf_limited(j->scheddHost.c_str(), D_ALWAYS,
                                "%s: Schedd on %s has been marked down.  Job %s will be deleted.\n",
                                __PRETTY_FUNCTION__, j->scheddHost.c_str(), j->name().c_str());
                continue;
            }
        }
        // The order is that of the characters, not of the numbers: an id ending in ".10" comes
        // before one ending in ".2". Steps are filed and checked in this order.
        std::sort(steps.begin(), steps.end(),
                  [](cmStep* a, cmStep* b) { return std::strcmp(a->id().c_str(), b->id().c_str()) < 0; });
        // Each step held for the rest of its job's filing.
        std::vector<Ref<cmStep>> held;
        std::vector<string> names;
        for (cmStep* s : steps) {
            held.emplace_back(s, __func__);
            names.push_back(s->id());
        }
        char* jid = const_cast<char*>(j->name().c_str());
        if (Ref<cmJob> h = Ref<cmJob>::adopt(rs.jobPath().find(jid), __func__)) {
            if (!steps.empty() && steps[0]->recurring) {
                // For a recurring job, dequeue both tests and removes. If the held job was not on
                // the inactive queue, the new copy becomes a duplicate; if it was, its steps are
                // terminated and the new copy goes on to be filed.
                if (!rs.inactiveQueue().dequeue(h.get())) j->jobMarks |= cmJob::MARK_DUPLICATE;
                else terminate_job_steps(h.get());
            }
        }
        if (!(j->jobMarks & cmJob::MARK_DUPLICATE)) {
            // This enqueue has the final say on whether the job is new. It catches a job that
            // entered the path after receive_steps looked, and one that receive_steps found there
            // but left unmarked.
            if (!rs.jobPath().enqueue(j, jid)) {
                dprintfx(D_ALWAYS,
                         "Job %s is a duplicate after all, its already in jobpath Btree. Duplicate job ignored.\n",
                         j->name().c_str());
                dprintfx(D_ALWAYS, "Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                         j->name().c_str());
                // JobKeys does not accept -1 as a valid key, so giving it back for one of these
                // discarded copies could not free a key that a held step is using.
                for (cmStep* s : steps) s->jobKey = -1;
                continue;
            }
            dprintfx(D_STEP, "Job %s added to jobpath.\n", j->name().c_str());
            // A step that ends on arrival must not take the job out of the
            // job path while its siblings are still to be filed.
            j->hold_for_filing();
            // Ids are kept, not pointers, because check_new_steps looks each step up again and
            // passes over one that has gone.
            std::vector<string> entered;
            for (cmStep* s : steps) {
                char* id = const_cast<char*>(sid(s));
                // Steps are filed only here, under "Update Queues": the id
                // found free stays free until the step is entered. The step
                // is set up (its own lock, then the class and job indexes)
                // before it enters the index: a step's lock comes before the
                // index's.
                if (Ref<cmStep> t = Ref<cmStep>::adopt(rs.stepPath().find_r(id), __func__)) {
                    // A peer's step id that collides with a held step is
                    // refused; the daemon goes on.
                    dprintf_limited(j->scheddHost.c_str(), D_ALWAYS,
                                    "Step %s already in step queue, but its job object is not found.\n", id);
                    t.reset();
                    refuse_new_step(j, s, "a step of that id is held already");
                    continue;
                }
                if (!fileable_state(s)) {
                    refuse_new_step(j, s, "it arrived in a state that a new step cannot have");
                    continue;
                }
                s->initialize();
                rs.stepPath().enqueue(s, id);
                dprintfx(D_STEP, "Step %s added to global_steppath.\n", id);
                s->recordJobKey();
                service<ScaleAcrossService>().process_new_step(s);
                q_.add_step_queue(s);
                work_pending = 1;
                entered.push_back(s->id());
                filed.emplace_back(s, __func__);
            }
            // Runs once all the steps of the job have been tried, so its siblings are already
            // filed when a step is made Not Run here.
            check_new_steps(entered);
            // Ends the hold taken by hold_for_filing. It has to come after check_new_steps, which
            // can still end steps of this job.
            j->job_terminated();
        } else {
            // A step already filed takes the report's news; the rest go
            // with the duplicate job.
            for (size_t i = 0; i < steps.size();) {
                cmStep* s = steps[i];
                dprintfx(D_LOCK, " LOCK: Requested read lock for global_steppath in cm::process_received_steps (duplicate) \n");
                Ref<cmStep> t = Ref<cmStep>::adopt(rs.stepPath().find_r(const_cast<char*>(sid(s))), __func__);
                dprintfx(D_LOCK, " LOCK: Acquired read lock for global_steppath in cm::process_received_steps (duplicate)\n");
                dprintfx(D_LOCK,
                         " LOCK: Released read lock for global_steppath in cm::process_received_steps (duplicate) \n\n");
                if (t) {
                    q_.update_step_queue(t.get(), s);
                    if (j->jobMarks & cmJob::MARK_RESENT) service<ScaleAcrossService>().process_duplicate_step(t.get(), s);
                    // The index stays put after an erase, and both vectors lose the same entry so
                    // that they keep matching. With A, B and C where only B is held already, B is
                    // updated and A and C remain to go with the job.
                    steps.erase(steps.begin() + i);
                    held.erase(held.begin() + i);
                } else {
                    ++i;
                }
            }
            dprintfx(D_ALWAYS, " Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                     j->name().c_str());
            for (cmStep* s : steps) s->jobKey = -1;
            continue;
        }
    }
    // The windows a step that is still alive holds after a recovery.
    for (const Ref<cmStep>& s : filed) {
        // Steps that check_new_steps has just made Not Run are in this list too, as are steps that
        // arrived already ended; they are passed over. For the rest, the step is locked around the
        // recovery.
        switch (s->state) {
        case STATE_NOT_RUN: case STATE_CANCELED: case STATE_TERMINATED: case STATE_COMPLETED: case STATE_REMOVE_PENDING: case STATE_COMPLETE_PENDING:
            break;
        default:
            s->contextLock(nullptr);
            s->recoveryStepWindowResources();
            s->contextUnLock(nullptr);
        }
    }
}

void JobIntake::check_new_steps(const std::vector<string>& ids) {
    int type = running_scheduler().kind();
    // For this kind the function makes no checks at all, and it also adds nothing to
    // immediate_steps_list.
    if (type == 2) return;
    // Each lookup takes the step path's read lock for itself.
    for (const string& id : ids) {
        Ref<cmStep> held = find_step(id, __func__, __func__);
        cmStep* s = held.get();
        if (!s) continue;
        // Only waiting steps are tested, so a step that arrives in a later state, such as one
        // already running, is not made Not Run by these limits.
        if (s->state != STATE_IDLE && s->state != STATE_HOLD) continue;
        dprintfx(D_FULLDEBUG, "Checking Step %s for scheduler-specific limitations in cm::check_new_steps\n", sid(s));
        // Old messages are cleared first, so a notice sent below carries only the findings of this
        // check.
        s->clearMessages();
        string reasons, messages;
        int n = 0;
        // Collects a finding instead of stopping, so a step with several problems reports them
        // together. Each msg must hold exactly one %s, which is filled with PROGRAM.
        auto fail = [&](const char* reason, const char* msg) {
            ++n;
            reasons += reason;
            messages += string::format(msg, PROGRAM);
        };
        StepVars* v = s->stepVars();
        if (type == 1) {
            // A limit of -1 means that none was given; this is the only test made for this kind of
            // scheduler.
            if (v->wallClockLimit() == -1)
                fail("Wall_clock_limit not specified, but is required when using Backfill scheduler.\n",
                     "%s: 2544-851 Wall_clock_limit not specified, but is required when using this scheduler.\n");
        } else {
            const char* multi = "The default scheduler does not support multiple tasks per node.\n";
            const char* multi_msg = "%s: 2544-852 The default scheduler does not support multiple tasks per node.\n";
            if (s->nodes.list().count() > 1) fail(multi, multi_msg);
            UiList<Node>::cursor_t c = nullptr;
            // Only the first node entry is looked at, and its master task does not count. A task
            // with numTasks 4 fails the step, and one such task is enough to end the search.
            if (Node* first = s->nodes.list().next(c)) {
                UiList<Task>::cursor_t tc = nullptr;
                for (Task* t = first->tasks.list().next(tc); t; t = first->tasks.list().next(tc))
                    if (!t->isMaster() && t->numTasks() > 1) {
                        fail(multi, multi_msg);
                        break;
                    }
            }
            int adapters = s->adapterReqs.list().count();
            if (adapters > 1)
                fail("The default scheduler does not support multiple adapter requirements.\n",
                     "%s: 2544-853 The default scheduler does not support multiple adapter requirements.\n");
            if (!s->taskGeometry.empty())
                fail("The default scheduler does not support task geometry function.\n",
                     "%s: 2544-871 The default scheduler does not support task geometry function.\n");
            // Without a job record the job type cannot be read, and the test is passed over.
            if (s->job_rec() && s->job_rec()->jobType == Job::INTERACTIVE)
                fail("The default scheduler does not support interactive jobsteps.\n",
                     "%s: 2544-854 The default scheduler does not support interactive jobsteps.\n");
            if (v->blockingKind != 0)
                fail("The default scheduler does not support the blocking function.\n",
                     "%s: 2544-872 The default scheduler does not support the blocking function.\n");
            // Two or more requests have already failed above, so only a single one is examined
            // here. One US request with 2 instances fails, while one with 1 instance passes.
            if (adapters == 1) {
                UiList<AdapterReq>::cursor_t ac = nullptr;
                AdapterReq* a = s->adapterReqs.list().next(ac);
                if (a && a->subsystem == AdapterReq::US && a->instances > 1)
                    fail("The default scheduler does not support adapter requests for more than one instance.\n",
                         "%s: 2544-878 The default scheduler does not support adapter requests for more than one "
                         "instance.\n");
            }
            if (v->flags & StepVars::RESTART_SAME_NODES)
                fail("The default scheduler does not support the restart on same node option.\n",
                     "%s: 2544-876 The default scheduler does not support the restart on same node option.\n");
        }
        if (n == 0) {
            // Only an immediate step that passed every test goes on the list; when add returns
            // false, nothing is logged.
            if ((s->flags & Step::IMMEDIATE) && q_.immediate_steps_list.add(s))
                dprintfx(D_FULLDEBUG, "Added Step %s to immediate_steps_list\n", sid(s));
        } else {
            dprintfx(D_ALWAYS, "Step %s cannot be scheduled because of the following reasons: %s\n", sid(s),
                     reasons.c_str());
            // The collected text has to be on the step before queue_not_run makes the order from
            // it.
            s->messages(messages.c_str());
            queue_not_run(s, nullptr);
            dprintfx(D_ALWAYS, "Sent JobNotRunCommand to schedd on %s for step %s that cannot be scheduled.\n",
                     s->job_rec() ? s->job_rec()->scheddHost.c_str() : "", sid(s));
            // As in terminate_job_steps, the step is out of its queue while its state changes and
            // is then queued again under the new one.
            q_.dequeue_step(s);
            if (s->state != STATE_NOT_RUN) s->changeState(STATE_NOT_RUN);
            q_.enqueue_step(s);
        }
    }
}
