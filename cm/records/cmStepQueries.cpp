// Wall clock, eligibility, dependency, machines, orders in flight, job
// keys and the return to Idle of a step.
#include <atomic>
#include <ctime>
#include <vector>

#include "cm/records/ContextExprSource.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/HandlerOrders.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/Expr.h"
#include "zvapi/core/Clamp.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/net/TransAction.h"

namespace {
// Works out a step's wall clock and end times, tells whether it may be scheduled, and keeps its
// machines, outbound orders and job key in line with its state. Sums are made in 64 bits and cut
// back with clamp32 or MAX_TIME32, so a late end time saturates instead of wrapping. dispatched()
// gives back a key still held before it draws another, and the pool sees keys only in their
// unshifted form. enqueued() takes a reference on an order, which dequeued() or
// purgeTransActions() gives up, whichever takes the order off the list under
// activeTransactionsLock.
constexpr int64_t MAX_TIME32 = 0x7fffffff;
// Bit 0x20 of the variables' second flag byte: the step takes no job key.
constexpr unsigned NO_JOB_KEY = 0x2000;

int64_t wall_clock_limit(cmStep* s) { return clamp32(s->stepVars()->wallClockLimit()); }

int64_t t_now() { return static_cast<int64_t>(Clock::now()); }

bool preempted_like(int state) { return state == STATE_PREEMPTED || state == STATE_RESUME_PENDING; }

// The pool key of a stored job key: scale-across steps keep theirs shifted
// left by 16 bits.
int pool_key(cmStep* s, int stored, bool& adjusted) {
    // With SCALE_ACROSS a stored 0x00120000 gives 0x12. The shift is unsigned so that 0x80010000
    // gives 0x8001 without sign bits. The unset value -1 would come out as 0xffff, so callers must
    // rule it out first.
    adjusted = false;
    if (!(s->stepVars()->flags & StepVars::SCALE_ACROSS)) return stored;
    int k = static_cast<int>(static_cast<unsigned>(stored) >> 16);
    if (k == stored) return stored;
    adjusted = true;
    return k;
}
}  // namespace

int32_t cmStep::expectedWallClockRemaining() {
    // A preempted or resume-pending step keeps what was left when it was preempted; in other
    // states the full limit counts. With an end of 10000, preemption at 9000 and 60 extra seconds,
    // the result is 60 + 5 + 1000 = 1065.
    int64_t left = preempted_like(state) ? static_cast<int64_t>(expectedEndTime) - static_cast<int32_t>(preemptionTime)
                                         : wall_clock_limit(this);
    return clamp32(static_cast<int64_t>(extraWallClock) + 5 + left);
}

int64_t cmStep::expectedEndTimeAt(int64_t start) {
    int64_t end = start + expectedWallClockRemaining();
    // The second test also catches a negative remainder, which would put the end before the start.
    return end > MAX_TIME32 || end < start ? MAX_TIME32 : end;
}

int cmStep::updateWallClockUsed() {
    if (!isRunningLike()) {
        wallClockUsed = 0;
        return 0;
    }
    // The reference time stands still while the step is preempted or its clock is stopped, so the
    // used time does not grow then.
    int64_t ref = preempted_like(state) ? preemptionTime
                  : clockStopped == 1   ? static_cast<int64_t>(clockStopTime)
                                        : static_cast<int64_t>(Clock::now());
    int64_t remaining = static_cast<int64_t>(expectedEndTime) - ref;
    // Used time is the limit less what remains: a limit of 3600, an end of 10000 and a reference
    // of 9000 leave 1000, so 2600 is used. Moving expectedEndTime later therefore lowers this
    // figure.
    wallClockUsed = clamp32(wall_clock_limit(this) - remaining);
    return wallClockUsed;
}

void cmStep::adj_expected_end_time(int32_t seconds) {
    expectedEndTime = clamp32(static_cast<int64_t>(expectedEndTime) + seconds);
}

void cmStep::adj_soft_limit_end_time(int32_t seconds) {
    softLimitEndTime = clamp32(static_cast<int64_t>(softLimitEndTime) + seconds);
}

// Measured from the scheduler's space time, not the wall clock. An end beyond MAX_TIME32 gives
// false whatever t is.
bool cmStep::willEndBy(int64_t t) {
    int64_t end = running_scheduler().current_space_time() + expectedWallClockRemaining();
    if (end > MAX_TIME32) return false;
    return end <= t;
}

void cmStep::eligible(int64_t t) {
    eligibleTime = t;
    StepSubsystems& svc = step_subsystems();
    // When no order is made, only the eligible time is stored and nothing is queued.
    if (OutboundTransAction* order = service<HandlerOrders>().make_eligible_order(this)) svc.queue_step_order(this, scheddMachine.get(), order);
}

bool cmStep::isSchedulable() const { return (state == STATE_IDLE || state == STATE_PREEMPTED) && startPending == 0; }

// The return value says whether the dependency could be evaluated, not whether it holds; the
// outcome goes to *result. Without a dependency it returns true and leaves *result untouched, so
// callers should set it beforehand.
bool cmStep::dependencyCanBeEvaluated(int* result) {
    if (!(flags & HAS_DEPENDENCY)) return true;
    if (dependency.empty()) return false;
    // The user's text is parsed on its own: it can only be the statement's
    // one operand, whatever it holds.
    ExprError err;
    ExprStatement* stmt = scan_user_expr("DEPENDENCY", dependency.c_str(), &err);
    dprintfx(D_FULLDEBUG, "Step %s has dependency %s \n", id().c_str(),
             (string("DEPENDENCY = (") + dependency + ")").c_str());
    if (!stmt) return false;
    // Takes the outcome when the caller passed no result pointer.
    int local = 1;
    ContextExprSource job_vars(job_rec()), step_vars(this);
    int status = evaluate_bool(stmt, result ? *result : local, {&job_vars, &step_vars});
    free_expr(stmt);
    return status >= 0;
}

namespace {
// Walks the machines node by node and stops at the first one fn accepts; a step without nodes or
// machines gives false.
template <class Fn>
bool any_machine(cmStep* s, Fn fn) {
    StepSubsystems& svc = step_subsystems();
    UiList<Node>::cursor_t c = nullptr;
    for (Node* n = s->nodes.list().next(c); n; n = s->nodes.list().next(c))
        for (cmMachine* m : svc.node_machines(n))
            if (fn(m)) return true;
    return false;
}
}  // namespace

bool cmStep::usesMachine(cmMachine* m) {
    if (!m) return false;
    return any_machine(this, [m](cmMachine* x) { return x == m; });
}

bool cmStep::sharesMachinesWithStep(cmStep* other) {
    StepSubsystems& svc = step_subsystems();
    // Marks left on the other step's machines are cleared first, or they would count as shared.
    // With this step on A and B and the other on B and C, clearing B and C and then marking A and
    // B leaves B as the marked one found.
    svc.mark_machines_of(other, 0);
    svc.mark_machines_of(this, 1);
    bool shared = any_machine(other, [&svc](cmMachine* x) { return svc.machine_marked(x); });
    svc.mark_machines_of(this, 0);
    return shared;
}

void cmStep::removeMachines() {
    StepSubsystems& svc = step_subsystems();
    UiList<Node>::cursor_t c = nullptr;
    for (Node* n = nodes.list().next(c); n; n = nodes.list().next(c))
        for (;;) {
            // The list is fetched again after each removal rather than walked while it changes.
            // The loop ends only when the node reports no machines, so each removal must shrink
            // the list.
            std::vector<cmMachine*> ms = svc.node_machines(n);
            if (ms.empty()) break;
            svc.remove_node_machine(n, ms.front());
        }
}

void cmStep::enqueued(OutboundTransAction* t) {
    static const char* const me = "void cmStep::enqueued(OutboundTransAction*)";
    dprintfx(D_LOCK, "%s: Attempting to get activeTransactions lock, value = %d\n", me, activeTransactionsLock.value());
    WriteGuard g(activeTransactionsLock, me);
    dprintfx(D_LOCK, "%s: Got activeTransactions lock, value = %d\n", me, activeTransactionsLock.value());
    // The reference is taken before the order is listed and under the lock, so no dequeue can
    // release it first.
    int n = t->get_ref();
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", me, static_cast<void*>(t), n);
    activeTransactions.insert_last(t);
    dprintfx(D_LOCK, "%s: Releasing activeTransactions lock, value = %d\n", me, activeTransactionsLock.value());
}

void cmStep::dequeued(OutboundTransAction* t) {
    static const char* const me = "void cmStep::dequeued(OutboundTransAction*)";
    bool found = false;
    {
        dprintfx(D_LOCK, "%s: Attempting to get activeTransactions lock, value = %d\n", me,
                 activeTransactionsLock.value());
        WriteGuard g(activeTransactionsLock, me);
        dprintfx(D_LOCK, "%s: Got activeTransactions lock, value = %d\n", me, activeTransactionsLock.value());
        UiList<OutboundTransAction>::cursor_t c = nullptr;
        found = activeTransactions.delete_elem(t, c) != nullptr;
        dprintfx(D_LOCK, "%s: Releasing activeTransactions lock, value = %d\n", me, activeTransactionsLock.value());
    }
    // An order already taken by purgeTransActions() is not in the list; returning here keeps its
    // reference from being released twice.
    if (!found) return;
    // The new count is logged ahead of the release, because the order may be gone after rel_ref().
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", me, static_cast<void*>(t),
             t->display_ref() - 1);
    t->rel_ref();
}

void cmStep::purgeTransActions() {
    static const char* const me = "void cmStep::purgeTransActions()";
    std::vector<OutboundTransAction*> orders;
    {
        // The list is read and emptied under its lock only.
        WriteGuard g(activeTransactionsLock, me);
        while (OutboundTransAction* t = activeTransactions.delete_first()) orders.push_back(t);
    }
    if (orders.empty()) return;
    dprintfx(D_FULLDEBUG, "Step %s purging %d transactions before terminating.\n",
             job() ? job()->name().c_str() : id().c_str(), static_cast<int>(orders.size()));
    // The lock is free by now, so a purge that leads back to dequeued() can take it and finds the
    // order already unlisted.
    StepSubsystems& svc = step_subsystems();
    for (OutboundTransAction* t : orders) {
        svc.purge_order(t);
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", me, static_cast<void*>(t),
                 t->display_ref() - 1);
        t->rel_ref();
    }
}

void cmStep::dispatched(int64_t t) {
    // The old key must go back first, since createJobKey() overwrites jobKey.
    if (jobKey != -1) returnJobKey();
    dispatchTime = t;
    // A zero time clears dispatchTime, but lastDispatchTime keeps the earlier dispatch and no key
    // is drawn.
    if (static_cast<int32_t>(t) == 0) return;
    lastDispatchTime = t;
    createJobKey();
}

int cmStep::createJobKey() {
    static const char* const me = "int cmStep::createJobKey()";
    unsigned vflags = stepVars()->flags;
    if (vflags & NO_JOB_KEY) return -1;
    int key = step_subsystems().createJobKey();
    dprintfx(D_STEP | D_FULLDEBUG, "%s: Job Key %x is obtained for step %s.\n", me, key, id().c_str());
    bool sa = vflags & StepVars::SCALE_ACROSS;
    jobKey = sa ? static_cast<int>(static_cast<unsigned>(key) << 16) : key;
    dprintfx(D_STEP | D_FULLDEBUG, "%s: %sJob Key %x assigned to step %s.\n", me, sa ? "Adjusted " : "", jobKey,
             id().c_str());
    // Assigned once and kept over later dispatches, unlike the job key. The clock fills the high
    // 32 bits and the serial the low ones, so steps dispatched at the same clock value still
    // differ.
    if (acctKey == 0) {
        // A key of its own: the dispatch time and a count of the daemon's.
        static std::atomic<uint32_t> serial{0};
        acctKey = (static_cast<uint64_t>(static_cast<uint32_t>(t_now())) << 32) | ++serial;
        dprintfx(D_STEP | D_FULLDEBUG, "Accounting Key %llu assigned to step %s.\n",
                 static_cast<unsigned long long>(acctKey), id().c_str());
    }
    // Callers get the pool's key, while jobKey may hold the shifted form.
    return key;
}

void cmStep::recordJobKey() {
    static const char* const me = "void cmStep::recordJobKey()";
    if (jobKey == -1 || (stepVars()->flags & NO_JOB_KEY)) return;
    bool adjusted = false;
    int k = pool_key(this, jobKey, adjusted);
    dprintfx(D_STEP | D_FULLDEBUG, "%s: %sJob Key %x was previously assigned to step %s.\n", me,
             adjusted ? "Adjusted " : "", jobKey, id().c_str());
    dprintfx(D_STEP | D_FULLDEBUG, "%s: Job Key %x is recorded as in-use for step %s.\n", me, k, id().c_str());
    step_subsystems().recordJobKey(this, k);
}

void cmStep::returnJobKey() {
    static const char* const me = "void cmStep::returnJobKey()";
    if (jobKey == -1) return;
    bool adjusted = false;
    int k = pool_key(this, jobKey, adjusted);
    dprintfx(D_STEP | D_FULLDEBUG, "%s: %sJob Key %x is removed from step %s.\n", me, adjusted ? "Adjusted " : "",
             jobKey, id().c_str());
    dprintfx(D_STEP | D_FULLDEBUG, "%s: Job Key %x is returned for re-use.\n", me, k);
    step_subsystems().returnJobKey(this, k);
    // Marks the key as given back, so a second call returns at the top.
    jobKey = -1;
}

void cmStep::transformStep() {
    // Both sizes are read before the restore, which may change them.
    int old_nodes = nodes.count();
    int old_geometry = taskGeometry.length();
    restoreStepToIdle(false);
    bool geometry = taskGeometry.length() > 0;
    // The maps stay valid only if the node count is unchanged and no task geometry was lost in the
    // restore.
    if (nodes.count() == old_nodes && (old_geometry == 0 || geometry)) return;
    dprintfx(D_ALWAYS, "Step %s node count modified when step returned to IDLE, new node count = %d.\n", id().c_str(),
             nodes.count());
    // Slots are emptied, not removed, so the vector keeps its size. With a task geometry only the
    // first map is dropped.
    for (int i = 0; i < old_nodes && i < nodeMachineMaps.size(); ++i) {
        delete nodeMachineMaps[i];
        nodeMachineMaps[i] = nullptr;
        if (geometry) break;
    }
    vectorMapTime = 0;
    nodeCount = 0;
}

// One step that cannot start holds back the whole coscheduled set. A step whose job is not a
// cmJob, or a set with no steps, counts as startable.
bool cmStep::coscheduleStepStartable() {
    cmJob* j = dynamic_cast<cmJob*>(job());
    if (!j) return true;
    StepSubsystems& svc = step_subsystems();
    UiList<Step>::cursor_t c = nullptr;
    for (Step* s = j->getFirstCoscheduleStep(c); s; s = j->getNextCoscheduleStep(c))
        if (!svc.preemptedStepStartable(static_cast<cmStep*>(s))) return false;
    return true;
}
