// Filing of finished steps: the completed queue, the machines and counts
// they give back, the release of the steps that depended on them; and the
// removal of terminated steps from the daemon.
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "cm/daemon/StepQueueHelpers.h"
#include "cm/daemon/StepQueues.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/HeapRelease.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/job/Node.h"

namespace {
// A not-queued step with a dependency and none of these bits is waiting for the dependency alone,
// and is still included in its owners' dependent counts.
constexpr unsigned REASONS =
    cmStep::FLAG_NOT_QUEUED_USER | cmStep::FLAG_NOT_QUEUED_GROUP | cmStep::FLAG_NOT_QUEUED_CLASS_USER;
// Set while the step counts as active in its job. It is cleared together with the call of
// job_completed, which keeps a step from being reported to its job twice.
constexpr uint32_t ACTIVE_IN_JOB = cmStep::MARK_INITIALIZED;  // queue flag 0x10
using stepq::out_of_class_queues;
using stepq::out_of_not_queued;
using stepq::queued;
using stepq::sid;
using stepq::holds_machines;
// The owner record ("user", "group") gives back a dependent step's queued
// counts.
void uncount_dependent(OwnerRec* r, const char* kind) {
    if (!r) return;
    r->steps_queued--;
    dprintfx(D_QUEUE, "%s %s steps_queued decremented to %d.\n", kind, r->name.c_str(), r->steps_queued);
    r->dependent_steps_queued--;
    dprintfx(D_QUEUE, "%s %s dependent_steps_queued decremented to %d.\n", kind, r->name.c_str(),
             r->dependent_steps_queued);
}

// A dependent step that stops waiting gives back its queued count.
void uncount_dependent(cmStep* s) {
    // The counts below are changed by plain decrements, so the write hold is what keeps them
    // consistent. A step may lack any of the three records.
    ZV_ASSERT_HELD(update_queues_lock(), Semaphore::Hold::Write);
    uncount_dependent(s->userRec, "user");
    uncount_dependent(s->groupRec, "group");
    if (AuxClassRec* a = s->userClassRec) {
        a->decrementStepsQueued();
        a->decrementDependentStepsQueued();
    }
}
}  // namespace

// The return code becomes a job attribute under the step's name; a step without a job publishes
// nothing.
void StepQueues::publish_to_job(cmStep* s, int rc) {
    if (cmJob* j = s->job_rec()) j->addAttribute(s->name.c_str(), Element::allocate_int(rc));
}

// Takes a wait status apart. 256 has its low seven bits clear and gives 256 >> 8 = 1; 9 has some
// of them set, as after a signal, and comes back whole. The codes 1001 and 1002 set by
// enqueue_step_completed also pass unchanged.
int StepQueues::return_code(int completion_code) {
    if (completion_code == 1001 || completion_code == 1002 || (completion_code & 0x7f) != 0) return completion_code;
    return (completion_code >> 8) & 0xff;
}

// Works in two passes: the first takes the waiting dependents out of the queues, the second admits
// and files them again. Only siblings that come after the finished step in the job's list are
// looked at.
void StepQueues::release_dependents(cmStep* s) {
    cmJob* j = s->job_rec();
    if (!j) return;
    std::vector<cmStep*> all;
    UiList<Step>::cursor_t c = nullptr;
    for (Step* x = j->steps().list().next(c); x; x = j->steps().list().next(c)) all.push_back(static_cast<cmStep*>(x));
    size_t at = 0;
    while (at < all.size() && all[at]->id() != s->id()) ++at;
    if (at == all.size()) zvexcept("Sustaining step %s cannot be found.", sid(s));
    std::vector<Ref<cmStep>> released;
    for (size_t i = at + 1; i < all.size(); ++i) {
        cmStep* d = all[i];
        // A sibling still to be filed (or finished) is not in the queues:
        // its dependency is decided when it is filed.
        if (!(d->stepMarks & ACTIVE_IN_JOB)) continue;
        dprintfx(D_LOCK, " LOCK: Requested lock for step %s in cm::enqueue_step_completed\n", sid(d));
        d->contextLock(nullptr);
        dprintfx(D_LOCK, " LOCK: Acquired lock for step %s in cm::enqueue_step_completed\n", sid(d));
        if (d->flags & Step::HAS_DEPENDENCY) {
            if (d->state == STATE_IDLE) zvexcept("Dependent step %s is IDLE and should be NOTQUEUED.", sid(d));
            if (d->state == STATE_NOT_QUEUED) {
                // A step that waited for the dependency alone gives back its queued counts. One
                // held by a limit as well gets a new admission check time instead.
                if (!(d->flags & REASONS)) uncount_dependent(d);
                else d->admissionCheckTime = static_cast<int32_t>(Clock::now());
                dequeue_step(d);
                out_of_not_queued(d);
                d->flags &= ~REASONS;
                // The reference keeps the step alive between the passes, while its lock is not
                // held.
                released.emplace_back(d, __func__);
            }
        }
        d->contextUnLock(nullptr);
    }
    for (const Ref<cmStep>& held : released) {
        cmStep* d = held.get();
        d->contextLock(nullptr);
        add_to_user(d);
        // Read after add_to_user, so that the state the step has after admission decides where it
        // is filed. The 1 keeps the nested call from releasing dependents again: the first pass
        // has already collected the waiting steps further down the list.
        int st = d->state;
        if (st == 13 || st == 8 || st == 10 || st == 6) enqueue_step_completed(d, 1);
        else enqueue_step(d);
        d->contextUnLock(nullptr);
    }
}

// Answers 1 for a step already filed as completed and 0 otherwise. A step in Remove Pending is
// filed early and keeps its machines; the other states go on to give back machines and counts and
// to report to the job. Dependents are released only when f is 0.
int StepQueues::enqueue_step_completed(cmStep* s, int f) {
    switch (s->state) {
    case STATE_REMOVE_PENDING:
        dprintfx(D_FULLDEBUG, "Step %s enqueued REMOVE_PENDING\n", sid(s));
        s->completionCode = 1001;
        s->setExitCodeForDstgSteps();
        break;
    case STATE_COMPLETED:
        dprintfx(D_FULLDEBUG, "Step %s enqueued COMPLETED; completion code %d\n", sid(s), s->completionCode);
        // A repeated completion must leave here, before machines, counts and the job are touched a
        // second time.
        if (s->queuedState == STATE_COMPLETED) {
            dprintfx(D_ALWAYS, "Step %s already COMPLETED\n", sid(s));
            return 1;
        }
        break;
    case STATE_REMOVED:
    case STATE_CANCELED:
        dprintfx(D_FULLDEBUG, s->state == STATE_REMOVED ? "Step %s enqueued REMOVED\n" : "Step %s enqueued CANCELED\n", sid(s));
        s->completionCode = 1001;
        s->setExitCodeForDstgSteps();
        break;
    case STATE_NOT_RUN:
        dprintfx(D_FULLDEBUG, "Step %s enqueued NOTRUN\n", sid(s));
        s->completionCode = 1002;
        s->setExitCodeForDstgSteps();
        break;
    default:
        break;
    }
    // These are worked out before removeMachines and the clearing of MARK_CHARGED below, which
    // would change the answers.
    bool has_machines = holds_machines(s);
    bool first = s->run_mach.first() != nullptr;
    bool k = backfill_scheduler() && (s->stepMarks & cmStep::MARK_CHARGED) && first && has_machines &&
             s->previousState != STATE_PREEMPTED && !s->preemptResourcesReleased;
    if (s->state == STATE_REMOVE_PENDING) {
        if (!enqueue_completed(s)) zvexcept("Step %s already in completed queue.", sid(s));
        if (queued(s)) {
            out_of_class_queues(s);
            // A step waiting for its dependency alone is still counted and must give the counts
            // back; for other unqueued steps clearing the reason bits is enough.
            add_to_user(s);
        } else if ((s->flags & Step::HAS_DEPENDENCY) && !(s->flags & REASONS)) {
            uncount_dependent(s);
        } else {
            s->flags &= ~REASONS;
        }
        // The machines stay with the step for now; the matching -1 follows when it is filed again
        // in its final state.
        if (k) running_amounts(s, 1);
        return 0;
    }
    if (first && has_machines) {
        // This must come before removeMachines, while run_mach still leads to the machines whose
        // scan marks are cleared.
        if (running_scheduler().kind() == SCHEDULER_HOLD_AND_DEFER) {
            for (int i = 0; i < s->runMachineCount; ++i) {
                cmMachine* m = std::as_const(s->run_mach)[i];
                if (!m) continue;
                WriteGuard g(m->lock());
                dprintfx(D_FULLDEBUG, "set machine rescan in machine %s \n", m->name().c_str());
                m->runclasses.do_scan([](RunClassRec* r, void*, void*) { r->clearScan(); }, nullptr, nullptr);
            }
        }
        if (k && s->previousState == STATE_REMOVE_PENDING) running_amounts(s, -1);
        s->decrement_count();
        s->removeMachines();
    }
    // With both cleared, enqueue_step_terminated finds nothing left to give back and does not
    // lower the counts again.
    s->runMachineCount = 0;
    s->stepMarks &= ~cmStep::MARK_CHARGED;
    // Remembered because the answer is needed again after the step has left the class queues and
    // been filed as completed.
    bool was_queued = queued(s);
    if (was_queued) out_of_class_queues(s);
    // Passes names that start with 'A' (65) or a higher byte; a digit such as '0' (48) or an empty
    // name fails. The cast keeps bytes from 128 up from counting as negative.
    if (static_cast<unsigned char>(s->name.c_str()[0]) > 64) {
        int rc = return_code(s->completionCode);
        // Published before the dependents are released, so that they are admitted with this result
        // already in the job.
        publish_to_job(s, rc);
        dprintfx(D_SCHED, "step %s is COMPLETED, step name is %s, wait status is %x (hex), rc is %d\n", sid(s),
                 s->name.c_str(), s->completionCode, rc);
        if (f == 0) release_dependents(s);
    }
    if (!enqueue_completed(s)) zvexcept("Step %s already in completed queue.", sid(s));
    if (was_queued) add_to_user(s);
    else s->flags &= ~REASONS;
    check_maxrunning(s);
    immediate_steps_list.remove(s);
    // A date that is already set is kept.
    if (s->completionDate == 0) s->completionDate = Clock::now();
    if (!(s->stepMarks & ACTIVE_IN_JOB)) zvexcept("Step %s not active in job.", sid(s));
    s->stepMarks &= ~ACTIVE_IN_JOB;
    if (cmJob* j = s->job_rec()) j->job_completed();
    return 0;
}

void StepQueues::enqueue_step_terminated(cmStep* s) {
    ZV_ASSERT_HELD(update_queues_lock(), Semaphore::Hold::Write);
    // Points into the step's own id, so it is good only as long as the step is; the reference
    // taken below covers its uses.
    const char* id = sid(s);
    dprintfx(D_FULLDEBUG | D_STEP, "Step %s enqueued TERMINATED\n", id);
    dprintfx(D_STEP, "enqueue_step_terminated(%s): removing step from global_steppath.\n", id);
    // Held for the rest of the call: the step tree's reference may be the
    // last one.
    Ref<cmStep> keep(s, __func__);
    RecordServices& rs = record_services();
    dprintfx(D_LOCK, "%s: Attempting to acquire lock for global_steppath\n", __func__);
    if (!rs.stepPath().dequeue(const_cast<char*>(id))) zvexcept("Step %s not in global step queue.", id);
    dprintfx(D_LOCK, "%s: Acquired, and released lock for global_steppath\n", __func__);
    // Covers a step that still has machines or is still charged because it did not go through the
    // full completion above.
    if (s->runMachineCount > 0 || (s->stepMarks & cmStep::MARK_CHARGED)) {
        s->decrement_count();
        s->removeMachines();
        s->stepMarks &= ~cmStep::MARK_CHARGED;
    }
    // A step that leaves while still active is reported completed first; job_terminated follows
    // near the end.
    if (s->stepMarks & ACTIVE_IN_JOB) {
        s->stepMarks &= ~ACTIVE_IN_JOB;
        if (cmJob* j = s->job_rec()) j->job_completed();
    }
    immediate_steps_list.remove(s);
    // A step leaving the daemon leaves its wall-clock queues with it.
    step_subsystems().dequeue_wallclock(s);
    dprintfx(D_STEP, "enqueue_step_terminated(%s): purging step transactions.\n", id);
    s->purgeTransActions();
    // A step is either in the not-queued queues, with its reason bits, or in the class queues, and
    // is taken out on the matching side.
    if (!queued(s)) {
        dprintfx(D_STEP, "enqueue_step_terminated(%s): removing step from user and group notqueued queues.\n", id);
        out_of_not_queued(s);
        s->flags &= ~REASONS;
    } else {
        dprintfx(D_STEP, "enqueue_step_terminated(%s): removing step from user and group queues.\n", id);
        out_of_class_queues(s);
        unqueue_step(s);
    }
    if (s->userRec) s->userRec->step_count--;
    if (s->groupRec) s->groupRec->step_count--;
    dprintfx(D_STEP, "enqueue_step_terminated(%s): removing step from schedd_steppath.\n", id);
    cmMachine* schedd = s->scheddMachine.get();
    // A missing schedd and a step absent from the schedd's path are both treated as errors, unlike
    // absence from the orphan path below, which is accepted.
    if (!schedd || !schedd->schedd_steppath.dequeue(const_cast<char*>(id))) zvexcept("Step %s not in schedd queue.", id);
    if (!s->requestedResId.empty() && rs.orphanPath().dequeue(const_cast<char*>(id)))
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_terminated: Step %s(requested_reservation_id=%s) has been removed from the "
                 "orphanpath.\n",
                 id, s->requestedResId.c_str());
    if (cmJob* j = s->job_rec()) j->job_terminated();
    // This may destroy the step, so neither s nor id may be used after it; the heap is told only
    // once the reference is gone.
    keep.reset();
    HeapRelease::released();
}
