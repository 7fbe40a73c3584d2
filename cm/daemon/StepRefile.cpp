// Filing a queued Idle step again under a new key (its SYSPRIO) without
// taking it out of its queues: it keeps its admission and its places, and
// moves only in the queues where its neighbours no longer bracket it. The
// result is that of dequeue_step, add_to_user and enqueue_step.
#include <functional>

#include "cm/daemon/StepQueueHelpers.h"
#include "cm/daemon/StepQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepOrder.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/zvexcept.h"

using stepq::queued;
using stepq::sid;

namespace {
constexpr const char* kLeaveWaiting[2] = {"void StepQueues::dequeue_globalwait(cmStep*)",
                                          "void StepQueues::dequeue_fastpath(cmStep*)"};

// Whether the full filing of the step would do no more than take it out of
// its four ordered queues and put it back: no admission, hold, start date,
// reservation, staging or machines that its filing handles.
bool plain_idle(cmStep* s, int64_t now) {
    if (s->state != STATE_IDLE || s->queuedState != STATE_IDLE || !queued(s)) return false;
    if (s->flags & (Step::SCHEDD_DOWN | stepq::HOLD_BITS | Step::HAS_DEPENDENCY)) return false;
    if (s->jobType == 4 || !s->reservationId.empty() || !s->requestedResId.empty() || s->run_mach.first()) return false;
    if (!s->userRec || !s->groupRec || !s->userClassRec || !s->groupClassRec || !s->classRec) return false;
    if (StepVars* v = s->hasStepVars() ? s->stepVars() : nullptr) {
        if (v->flags & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND | StepVars::USES_STAGED_DATA)) return false;
        if (v->startDate != 0 && v->startDate > now) return false;
    }
    return true;
}
}  // namespace

bool StepQueues::refile_in_place(cmStep* s, const std::function<void()>& set_key, RefileNear* near) {
    ZV_ASSERT_HELD(update_queues_lock(), Semaphore::Hold::Write);
    const int64_t now = Clock::now();
    if (!s || !plain_idle(s, now) || assignedqueue.contains(s)) return false;
    const bool fast = s->fastpathStep;
    BTreeManager<cmStep, cmStep>& waiting = fast ? fastpath : globalwaitpath;
    StepIndex& uq = s->userClassRec->queued_steps;
    StepIndex& gq = s->groupClassRec->queued_steps;
    StepIndex& cq = s->classRec->queued_steps;
    bool user_order_kept = true;
    {
        WriteGuard wg(waiting.lock(), __PRETTY_FUNCTION__);
        BT_Path wait_cursor(&waiting.tree());
        BT_Path::LocalPath wait_at;
        StepIndex::Refile u(uq, s, near ? &near->user : nullptr), g(gq, s, near ? &near->group : nullptr),
            c(cq, s, near ? &near->cls : nullptr);
        void* at = near ? wait_cursor.locate_member(wait_at, s, near->wait.found, near->wait.left)
                        : wait_cursor.locate_value(wait_at, s);
        if (at != s || !u.found() || !g.found() || !c.found()) return false;
        set_key();
        if (!u.settle()) zvexcept("Step %s already in user class queue.", sid(s));
        if (!g.settle()) zvexcept("Step %s already in group class queue.", sid(s));
        if (!c.settle()) zvexcept("Step %s already in class queue.", sid(s));
        if (!(near ? wait_cursor.settle_near(wait_at, s, near->wait.left) : wait_cursor.settle(wait_at, s)))
            zvexcept(fast ? "Step %s already in fastpath queue." : "Step %s already in global wait queue.", sid(s));
        // The user's queue keeps the system order: where it no longer
        // does, keys are exchanged as a new filing exchanges them.
        cmStep* before;
        cmStep* after;
        u.neighbours(before, after);
        user_order_kept =
            (!before || step_prio_compare(before, s) <= 0) && (!after || step_prio_compare(after, s) >= 0);
    }
    if (!user_order_kept) {
        // As in a new filing: out of the system-ordered queues while the
        // user's order is restored, then back in them.
        Ref<cmStep> keep(s, __func__);
        if (!gq.remove(s)) zvexcept("Step %s not in group class queue.", sid(s));
        if (!cq.remove(s)) zvexcept("Step %s not in class queue.", sid(s));
        if (!waiting.dequeue(s)) zvexcept(fast ? "Step %s not in fastpath queue." : "Step %s not in global wait queue.", sid(s));
        keep_user_order(s);
        if (!gq.insert(s)) zvexcept("Step %s already in group class queue.", sid(s));
        if (!cq.insert(s)) zvexcept("Step %s already in class queue.", sid(s));
        if (!waiting.enqueue(s, s))
            zvexcept(fast ? "Step %s already in fastpath queue." : "Step %s already in global wait queue.", sid(s));
    }
    // What leaving and entering the queues sets besides the places.
    stepq::set_waiting_queue(s, WQ_NONE, 0, kLeaveWaiting[fast ? 1 : 0]);
    s->startDate = 0;
    if (s->stepMarks & cmStep::MARK_QUEUE) stepq::mark_rescan(s);
    s->eligible(Clock::now());
    set_dirty(fast ? DIRTY_FASTPATH : DIRTY_GLOBALWAIT, fast ? "void StepQueues::enqueue_fastpath(cmStep*)"
                                                             : "void StepQueues::enqueue_globalwait(cmStep*)");
    s->stepMarks &= ~cmStep::MARK_CHARGED;
    s->completionCode = 0;
    s->completionDate = 0;
    s->setExitCodeForDstgSteps();
    s->preemptResourcesReleased = 0;
    check_maxrunning(s);
    return true;
}
