// Filing of steps by state: the daemon's sorted step queues, the active and
// preempted filing, the hold, minimum and completed queues and the exchange
// of system-order keys.
#include "cm/daemon/StepQueues.h"

#include "cm/daemon/StepQueueHelpers.h"
#include "cm/daemon/StepScans.h"

#include <sys/time.h>

#include <cstring>
#include <ctime>

#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/StepMachines.h"
#include "cm/records/StepOrder.h"
#include "cm/records/StepSubsystems.h"
#include "cm/machines/ReservationService.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/TorusService.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/job/Node.h"

namespace {
// The search key is a whole step, not a separate value. Whatever step_prio_compare looks at must
// stay unchanged while the step is in a tree sorted this way, or the tree can no longer find it.
int sys_order(const void* stored, const void* key) {
    return step_prio_compare(static_cast<const cmStep*>(stored), static_cast<const cmStep*>(key));
}
// The order is that of the text, not of numbers: an id ending in ".10" sorts before one ending in
// ".9".
int id_order(const cmStep* a, const cmStep* b) { return std::strcmp(a->id().c_str(), b->id().c_str()); }
using stepq::first_machine;
using stepq::first_node;
using stepq::first_run_machine;
bool node_has_machines(Node* n) { return n && step_subsystems().first_node_machine(n); }
}  // namespace

using stepq::sid;

// The two delay queues, the dirty flags and their lock are references to objects owned elsewhere,
// which must outlive this one. userpreemptedpath is sorted by step id, while the other three trees
// here use the system order.
StepQueues::StepQueues(TimeDelayQueue<Context>& deferred, TimeDelayQueue<Context>& assigned, int& dirty,
                       Semaphore& dirty_lock)
    : systempreemptedpath(sys_order, lockrank::StepQueueIndex),
      userpreemptedpath(step_id_compare, lockrank::StepQueueIndex),
      globalwaitpath(sys_order, lockrank::StepQueueIndex),
      fastpath(sys_order, lockrank::StepQueueIndex),
      holdpath(id_order),
      minimumpath(id_order),
      completedpath(id_order),
      queue_dirty_flags(dirty),
      queue_dirty_flags_lock(dirty_lock),
      deferredqueue(deferred),
      assignedqueue(assigned) {}

void StepQueues::set_dirty(int bit, const char* who) {
    // The lock makes the read and write of the OR one step, so bits set by two threads at once are
    // both kept.
    WriteGuard g(queue_dirty_flags_lock, who);
    queue_dirty_flags |= bit;
}

int StepQueues::dirty_flags() {
    ReadGuard g(queue_dirty_flags_lock);
    return queue_dirty_flags;
}

// True when the step neither has nor asks for a reservation, or when its binding is 8 whatever the
// ids say. dequeue_step uses the answer to decide whether an IDLE step is in a waiting tree; if it
// turned false while the step was filed, the step would be left behind there.
bool StepQueues::eligible_outside_reservations(cmStep* s) const {
    return (s->reservationId.empty() && s->requestedResId.empty()) || s->reservationBinding == 8;
}

// Adds or takes back one step's share in its schedd, user, group and class. The sign of `delta`
// selects the call, which gets a positive amount: -1 becomes decreaseReal(1). Absent records are
// skipped, so a record must not be attached or dropped between the two calls.
void StepQueues::running_amounts(cmStep* s, int delta) {
    ZV_ASSERT_HELD(update_queues_lock(), Semaphore::Hold::Write);
    auto change = [delta](ResourceAmount<int>& a) {
        if (delta > 0) a.increaseReal(delta);
        else a.decreaseReal(-delta);
    };
    if (cmMachine* m = s->scheddMachine.get()) change(m->scheduled_jobs);
    if (s->userRec) change(s->userRec->steps_running);
    if (s->groupRec) change(s->groupRec->steps_running);
    if (s->classRec) change(s->classRec->steps_running);
}

// Counts only steps filed as RUNNING or VACATE_PENDING, whereas running_amounts also covers
// pending ones. The class itself and the class-group record have no counter here.
void StepQueues::running_counts(cmStep* s, int delta) {
    ZV_ASSERT_HELD(update_queues_lock(), Semaphore::Hold::Write);
    if (s->userRec) s->userRec->running_count += delta;
    if (s->groupRec) s->groupRec->running_count += delta;
    if (s->userClassRec) s->userClassRec->running_count += delta;
}

// Files the step by its current state, which the caller sets beforehand. The step must not be in a
// state queue already, since a second insertion ends in zvexcept.
void StepQueues::enqueue_step(cmStep* s) {
    ZV_ASSERT_HELD(update_queues_lock(), Semaphore::Hold::Write);
    dprintfx(D_FULLDEBUG, "enqueue_step %s.\n", sid(s));
    // Saved ahead of the reservation call, so the torus service is told the state in which the
    // step arrived.
    int entry_state = s->state;
    service<ReservationService>().enqueue_step(s);
    if (s->jobType == 4) service<TorusService>().increment_job_counts(s, entry_state);
    switch (s->state) {
    case STATE_IDLE:
        enqueue_step_idle(s);
        break;
    case STATE_PENDING: case STATE_STARTING: case STATE_RUNNING: case STATE_VACATE_PENDING: case STATE_RESUME_PENDING:
        // A result of 1 means the step was discarded and is now TERMINATED, so the stamps at the
        // end must not be written.
        if (enqueue_step_running(s) == 1) return;
        break;
    case STATE_REMOVE_PENDING: case STATE_COMPLETED: case STATE_REMOVED: case STATE_CANCELED: case STATE_NOT_RUN:
        if (enqueue_step_completed(s, 0)) return;
        break;
    case STATE_TERMINATED:
        enqueue_step_terminated(s);
        return;
    case STATE_HOLD:
        // A held step comes in as IDLE, and enqueue_step_idle files it in the hold queue. Arriving
        // with HOLD already set is a caller's error.
        zvexcept("Step %s cannot be enqueued hold.", sid(s));
    case STATE_DEFERRED:
        zvexcept("Step %s cannot be enqueued deferred.", sid(s));
    case STATE_NOT_QUEUED:
        // The step must still be in the queued lists of both its class-user and class-group
        // records; being absent from either is fatal. It leaves them before add_to_user files it
        // anew.
        stepq::out_of_class_queues(s);
        add_to_user(s);
        if (!s->classRec || !s->classRec->not_queued_steps.insert(s))
            zvexcept("Step %s already in class not queued queue.", sid(s));
        break;
    case STATE_PREEMPTED: case STATE_PREEMPT_PENDING:
        enqueue_step_preempted(s);
        break;
    default:
        zvexcept("Step %s has been enqueued in unrecognizable state %d.", sid(s), s->state);
    }
    // queuedSince moves only when the state differs from the last one filed. A RUNNING step that
    // is taken out and refiled as RUNNING keeps its time.
    if (s->queuedState != s->state) s->queuedSince = Clock::timeofday();
    s->queuedState = s->state;
}

// Undoes enqueue_step, finding the queue by the current state, so the state must still be the one
// the step was filed under. Steps from the hold, deferred and not-queued queues come out IDLE; the
// others keep their state for the caller to change.
void StepQueues::dequeue_step(cmStep* s) {
    ZV_ASSERT_HELD(update_queues_lock(), Semaphore::Hold::Write);
    dprintfx(D_FULLDEBUG, "dequeue_step %s.\n", sid(s));
    service<ReservationService>().dequeue_step(s);
    if (s->jobType == 4) service<TorusService>().decrement_job_counts(s, s->state);
    bool to_idle = false;
    switch (s->state) {
    case STATE_IDLE:
        if (!(s->stepMarks & cmStep::MARK_QUEUED)) zvexcept("Step %s IDLE and QUEUED_STEP flag is not on.", sid(s));
        // An IDLE step found here already has machines assigned to it. Its count is given back
        // while it still has those machines, then they are removed and the charged mark goes, so
        // it can be scheduled from the start.
        if (assignedqueue.dequeue(s)) {
            s->decrement_count();
            s->removeMachines();
            s->stepMarks &= ~cmStep::MARK_CHARGED;
        }
        if (eligible_outside_reservations(s)) {
            // fastpathStep must be the same as at filing: looking in the other tree finds nothing
            // and ends in zvexcept.
            if (s->fastpathStep) {
                dprintfx(D_FULLDEBUG, "Dequeue %s from fastpath\n", sid(s));
                dequeue_fastpath(s);
            } else {
                dprintfx(D_FULLDEBUG, "Dequeue %s from globalwait queue\n", sid(s));
                dequeue_globalwait(s);
            }
        }
        if (!s->classRec || !s->classRec->queued_steps.remove(s)) zvexcept("Step %s not in class queue.", sid(s));
        break;
    case STATE_PENDING: case STATE_STARTING: case STATE_RESUME_PENDING:
        // enqueue_step_running sets this mark along with the amounts, so a step without it has
        // nothing to give back and its records would go below their true values.
        if (!(s->stepMarks & cmStep::MARK_CHARGED)) zvexcept("No processors assigned to pending step %s", sid(s));
        running_amounts(s, -1);
        {
            // The step was filed on its first machine, so it must still have the same one now.
            // Machines may be removed only after the step has left the queue.
            cmMachine* m = first_machine(s);
            if (!m || !m->dequeue_pending(s))
                zvexcept("Step %s not in pending queue.", sid(s));
        }
        break;
    case STATE_RUNNING: case STATE_VACATE_PENDING:
        if (!(s->stepMarks & cmStep::MARK_CHARGED)) zvexcept("No processors assigned to running step %s", sid(s));
        running_amounts(s, -1);
        // Mirrors filing: a step going from PENDING to RUNNING gives back one amount, then adds
        // one amount and one count, so it is never charged twice.
        running_counts(s, -1);
        {
            cmMachine* m = first_machine(s);
            if (!m || !m->dequeue_running(s))
                zvexcept("Step %s not in running queue.", sid(s));
        }
        break;
    case STATE_REMOVE_PENDING: case STATE_COMPLETED: case STATE_REMOVED: case STATE_CANCELED: case STATE_NOT_RUN:
        if (!dequeue_completed(s)) zvexcept("Step %s not in completed queue.", sid(s));
        break;
    case STATE_TERMINATED:
        zvexcept("Step %s already terminated.", sid(s));
    case STATE_HOLD:
        if (!dequeue_hold(s)) zvexcept("Step %s not in hold queue.", sid(s));
        to_idle = true;
        break;
    case STATE_DEFERRED:
        if (!deferredqueue.dequeue(s)) zvexcept("Step %s not in deferred queue.", sid(s));
        to_idle = true;
        break;
    case STATE_NOT_QUEUED:
        if (s->stepMarks & cmStep::MARK_QUEUED) zvexcept("Step %s NOTQUEUED with QUEUED_STEP flag on.", sid(s));
        if (!s->classRec || !s->classRec->not_queued_steps.remove(s))
            zvexcept("Step %s not in class not queued queue.", sid(s));
        s->stepMarks |= cmStep::MARK_QUEUE;
        to_idle = true;
        break;
    case STATE_PREEMPTED:
        // The preempted report's release gave the running amounts back
        // already; a step not yet released still holds what its filing
        // added.
        if (backfill_scheduler() && !s->preemptResourcesReleased) running_amounts(s, -1);
        dequeue_preempted(s);
        break;
    case STATE_PREEMPT_PENDING:
        if (backfill_scheduler()) running_amounts(s, -1);
        dequeue_preempted(s);
        break;
    default:
        break;
    }
    // enqueue_step refuses HOLD and DEFERRED, so the step becomes IDLE once it is out of its
    // queue. The caller can then refile it directly, as update_step_queue does.
    if (to_idle) {
        s->changeState(STATE_IDLE);
        s->stateChangeTime = Clock::now();
    }
}

// Charges an active step that holds no machines yet.
void StepQueues::charge_now(cmStep* s) {
    s->increment_count();
    s->stepMarks |= cmStep::MARK_CHARGED;
    // Results of an earlier run are wiped. The code is set before setExitCodeForDstgSteps(), the
    // same order update_step_queue keeps.
    s->completionCode = 0;
    s->completionDate = 0;
    s->setExitCodeForDstgSteps();
}

void StepQueues::discard_stepless(cmStep* s) {
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>> No machines assigned to pending or running step %s; step discarded\n", sid(s));
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    // The state is changed before the terminated filing, and only if needed. Callers must stop
    // after this call and file the step nowhere else.
    if (s->state != STATE_TERMINATED) s->changeState(STATE_TERMINATED);
    enqueue_step_terminated(s);
}

// Files an active step on its first machine and returns 0, or returns 1 if it had no machine and
// was discarded. Amounts are added for both kinds of step, running counts only for RUNNING and
// VACATE_PENDING.
int StepQueues::enqueue_step_running(cmStep* s) {
    bool running = s->state == STATE_RUNNING || s->state == STATE_VACATE_PENDING;
    dprintfx(D_FULLDEBUG, running ? "Step %s enqueued RUNNING\n" : "Step %s enqueued PENDING\n", sid(s));
    if (!node_has_machines(first_node(s))) {
        if (!first_run_machine(s)) {
            discard_stepless(s);
            return 1;
        }
        // The first node is empty although the run-machine array is not. That is accepted if some
        // other node has machines; if none has, the two records contradict each other and the
        // daemon stops.
        bool any = false;
        UiList<Node>::cursor_t c = nullptr;
        for (Node* n = s->nodes.list().next(c); n && !any; n = s->nodes.list().next(c)) any = node_has_machines(n);
        if (!any) zvexcept("No machines assigned to pending or running step %s.", sid(s));
    }
    // A step that already has a run machine counts as charged, so refiling it from PENDING to
    // RUNNING does not call increment_count() again.
    if (!first_run_machine(s)) charge_now(s);
    s->stepMarks |= cmStep::MARK_CHARGED;
    running_amounts(s, 1);
    // The step holds its amounts again. The preempted filing and removal read this flag to learn
    // whether there is still something to give back.
    s->preemptResourcesReleased = 0;
    cmMachine* m = first_machine(s);
    if (!m) zvexcept("No machines assigned to pending or running step %s.", sid(s));
    if (running) {
        if (!m->enqueue_running(s))
            zvexcept("Step %s already in running queue.", sid(s));
        running_counts(s, 1);
        // A step named "step1" gives the job an attribute "machine.step1" whose value is the name
        // of its first machine.
        string attr = "machine." + s->name;
        dprintfx(D_FULLDEBUG, "Adding to job attributes %s and %s\n", attr.c_str(), m->name().c_str());
        if (cmJob* j = s->job_rec()) j->addAttribute(attr, Element::allocate_string(m->name()));
    } else if (!m->enqueue_pending(s)) {
        zvexcept("Step %s already in pending queue.", sid(s));
    }
    return 0;
}

// Adds the step's tasks to each of its machines with sign 1, and takes them off with -1. With 4
// tasks on one machine and 2 on another, the fields grow by 4 and 2 and later shrink by the same.
// A step that stages data uses the separate dstg counter, so stagesData() must answer alike both
// times. Machines are locked one at a time.
void StepQueues::change_preempted_initiators(cmStep* s, int sign, const char* who) {
    bool dstg = s->stagesData();
    // Each node's initiators times its instance count on the machine.
    for (const StepMachineTasks& mt : step_machine_tasks(s)) {
        cmMachine* m = mt.machine;
        m->write_lock(who);
        int& field = dstg ? m->dstg_preempted_initiators : m->preempted_initiators;
        field += sign * mt.tasks;
        dprintfx(D_FULLDEBUG, "%s: %s %s to %d on machine %s\n", who,
                 dstg ? "dstg_preempted_initiators" : "preempted_initiators",
                 sign > 0 ? "incremented" : "decremented", field, m->name().c_str());
        m->unlock(who);
    }
}

void StepQueues::enqueue_step_preempted(cmStep* s) {
    // Stricter than enqueue_step_running: an empty first node is fatal if the step has a run
    // machine, without a look at the other nodes. With no machine in either place, the step is
    // discarded.
    if (!node_has_machines(first_node(s))) {
        if (!first_run_machine(s)) {
            discard_stepless(s);
            return;
        }
        zvexcept("No machines assigned to pending or running step %s.", sid(s));
    }
    bool charged = false;
    if (!first_run_machine(s)) {
        charge_now(s);
        charged = true;
    }
    change_preempted_initiators(s, 1, "enqueue_step_preempted");
    // A released step (charged here, or preempted and refiled) holds none.
    if (backfill_scheduler() && !charged && !s->preemptResourcesReleased) running_amounts(s, 1);
    // A step that names the step preempting it goes to the system queue, and one with an empty
    // name to the user queue.
    if (s->preemptingStepId.empty()) enqueue_step_user_preempted(s);
    else enqueue_step_system_preempted(s);
}

// Tries both queues instead of reading preemptingStepId, so a change to that field since filing
// does no harm. A miss in the first changes no counts; a miss in both is fatal.
void StepQueues::dequeue_preempted(cmStep* s) {
    change_preempted_initiators(s, -1, "dequeue_preempted");
    if (dequeue_systempreempted(s)) return;
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted returned 0, step not found\n");
    if (dequeue_userpreempted(s)) return;
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted returned 0, step not found\n");
    zvexcept("Step %s not found in systempreempted or userpreempted queues.", sid(s));
}

void StepQueues::enqueue_step_system_preempted(cmStep* s) {
    dprintfx(D_FULLDEBUG, "Step %s enqueued system preempted\n", sid(s));
    enqueue_systempreempted(s);
}

void StepQueues::enqueue_step_user_preempted(cmStep* s) {
    dprintfx(D_FULLDEBUG, "Step %s enqueued user preempted\n", sid(s));
    enqueue_userpreempted(s);
}

namespace {
// One member pointer per record type, which lets the same code keep the counters of either
// preempted queue.
struct Fields {
    int UserRec::*u;
    int GroupRec::*g;
    int AuxClassRec::*a;
};
void preempted_counts(cmStep* s, const Fields& f, int delta) {
    if (s->userRec) s->userRec->*f.u += delta;
    if (s->groupRec) s->groupRec->*f.g += delta;
    if (s->userClassRec) s->userClassRec->*f.a += delta;
}
int uval(cmStep* s, int UserRec::*f) { return s->userRec ? s->userRec->*f : 0; }
int gval(cmStep* s, int GroupRec::*f) { return s->groupRec ? s->groupRec->*f : 0; }

// The two queues of preempted steps (by system order and by id): filing
// counts the step in its user, group and class-user records.
struct PreemptedQueue {
    const char* enqueue_fn;  // the names the log gives the two operations
    const char* dequeue_fn;
    const char* dequeue_caller;  // traced when the step leaves its waiting queue
    const char* path;            // the index's name in the log
    Fields counts;
    const char* counts_name;
    const char* already;     // fatal: the step is in the queue already
    bool recount;            // the count is logged again after a dequeue
    bool leaves_waiting;     // a dequeued step's waiting queue is set to none
};
// Kept in system order. Only this one of the two queues resets the step's waiting queue when it
// leaves.
const PreemptedQueue SYS{"enqueue_systempreempted",
                         "dequeue_systempreempted",
                         "int StepQueues::dequeue_systempreempted(cmStep*)",
                         "systempreemptedpath",
                         {&UserRec::sys_preempted_steps_queued, &GroupRec::sys_preempted_steps_queued,
                          &AuxClassRec::sys_preempted_steps_queued},
                         "sys_preempted_steps_queued",
                         "Step %s already in system preempted queue.",
                         true,
                         true};
const PreemptedQueue USR{"enqueue_userpreempted",
                         "dequeue_userpreempted",
                         "int StepQueues::dequeue_userpreempted(cmStep*)",
                         "userpreemptedpath",
                         {&UserRec::user_preempted_steps_queued, &GroupRec::user_preempted_steps_queued,
                          &AuxClassRec::user_preempted_steps_queued},
                         "user_preempted_steps_queued",
                         "Step %s already in user preempted queue.",
                         false,
                         false};

void log_preempted_counts(cmStep* s, const PreemptedQueue& q, const char* fn) {
    dprintfx(D_FULLDEBUG, "%s: user_rec %s = %d , group_rec %s=%d \n", fn, q.counts_name, uval(s, q.counts.u),
             q.counts_name, gval(s, q.counts.g));
}

// The key is passed apart from the step because the two trees differ: one is searched by the step
// itself, the other by its id text. Counters rise only after the insertion succeeded, so they
// match the tree.
template <class Path, class Key>
void enter_preempted(Path& path, Key* key, cmStep* s, const PreemptedQueue& q) {
    const char* fn = q.enqueue_fn;
    DPRINTF_IF(D_FULLDEBUG, "%s:  %s count is %d.\n", fn, q.path, path.count());
    if (!path.enqueue(s, key)) zvexcept(q.already, sid(s));
    DPRINTF_IF(D_FULLDEBUG, "%s:  after enqueue, %s.count is %d\n", fn, q.path, path.count());
    preempted_counts(s, q.counts, 1);
    log_preempted_counts(s, q, fn);
}

template <class Path, class Key>
int leave_preempted(Path& path, Key* key, cmStep* s, const PreemptedQueue& q) {
    const char* fn = q.dequeue_fn;
    DPRINTF_IF(D_FULLDEBUG, "%s:  %s count is %d.\n", fn, q.path, path.count());
    Ref<cmStep> keep(s, fn);  // the queue's reference may be the last one
    int rc = path.dequeue(key);
    dprintfx(D_FULLDEBUG, "%s:  %s.dequeue returned %d.\n", fn, q.path, rc);
    if (q.recount) DPRINTF_IF(D_FULLDEBUG, "%s:  %s count is %d.\n", fn, q.path, path.count());
    // A result of 0 means the step was not in this tree. The counters then stay as they are and
    // the caller may try the other queue.
    if (rc) preempted_counts(s, q.counts, -1);
    log_preempted_counts(s, q, fn);
    if (rc && q.leaves_waiting) stepq::set_waiting_queue(s, StepQueues::WQ_NONE, 0, q.dequeue_caller);
    return rc;
}

// The queues of eligible steps in system order (the fast path and the
// global wait queue): entry stamps the step's eligibility time, leaving
// sets its waiting queue to none; a step in the wrong place is fatal.
struct WaitingQueue {
    const char* path;     // the index's name in the log
    const char* already;  // fatal: the step is in the queue already
    const char* missing;  // fatal: the step is not in it
    const char* dequeue_caller;
};
const WaitingQueue FASTPATH{"fastpath", "Step %s already in fastpath queue.", "Step %s not in fastpath queue.",
                            "void StepQueues::dequeue_fastpath(cmStep*)"};
const WaitingQueue GLOBALWAIT{"globalwaitpath", "Step %s already in global wait queue.",
                              "Step %s not in global wait queue.", "void StepQueues::dequeue_globalwait(cmStep*)"};

// Used for both waiting trees. The eligibility time is stamped anew at each entry, so a step that
// leaves and returns starts again from now.
void enter_waiting(BTreeManager<cmStep, cmStep>& path, cmStep* s, const WaitingQueue& q, const char* fn) {
    DPRINTF_IF(D_QUEUE, "%s: before enqueue, %s count is %d\n", fn, q.path, path.count());
    if (!path.enqueue(s, s)) zvexcept(q.already, sid(s));
    s->eligible(Clock::now());
    DPRINTF_IF(D_QUEUE, "%s: after enqueue, %s count is %d\n", fn, q.path, path.count());
}

void leave_waiting(BTreeManager<cmStep, cmStep>& path, cmStep* s, const WaitingQueue& q, const char* fn) {
    DPRINTF_IF(D_QUEUE, "%s: before dequeue, %s count is %d\n", fn, q.path, path.count());
    Ref<cmStep> keep(s, fn);  // the queue's reference may be the last one
    // Unlike leave_preempted, a miss here is fatal: the caller has already decided that the step
    // is in this tree.
    if (!path.dequeue(s)) zvexcept(q.missing, sid(s));
    stepq::set_waiting_queue(s, StepQueues::WQ_NONE, 0, q.dequeue_caller);
    DPRINTF_IF(D_QUEUE, "%s: after dequeue, %s count is %d\n", fn, q.path, path.count());
}
}  // namespace

void StepQueues::enqueue_systempreempted(cmStep* s) {
    enter_preempted(systempreemptedpath, s, s, SYS);
    // The bit is set after the insertion, so whoever sees it also finds the step in the tree.
    // Leaving the queue sets no bit.
    set_dirty(DIRTY_SYSPREEMPTED, __PRETTY_FUNCTION__);
}

int StepQueues::dequeue_systempreempted(cmStep* s) { return leave_preempted(systempreemptedpath, s, s, SYS); }

void StepQueues::enqueue_userpreempted(cmStep* s) {
    // The key points into the step's own id text. The cast only satisfies the tree's non-const key
    // type.
    enter_preempted(userpreemptedpath, const_cast<char*>(sid(s)), s, USR);
}

int StepQueues::dequeue_userpreempted(cmStep* s) {
    return leave_preempted(userpreemptedpath, const_cast<char*>(sid(s)), s, USR);
}

void StepQueues::enqueue_fastpath(cmStep* s) {
    enter_waiting(fastpath, s, FASTPATH, __func__);
    set_dirty(DIRTY_FASTPATH, __PRETTY_FUNCTION__);
}

void StepQueues::dequeue_fastpath(cmStep* s) { leave_waiting(fastpath, s, FASTPATH, __func__); }

void StepQueues::enqueue_globalwait(cmStep* s) {
    enter_waiting(globalwaitpath, s, GLOBALWAIT, __func__);
    set_dirty(DIRTY_GLOBALWAIT, __PRETTY_FUNCTION__);
}

void StepQueues::dequeue_globalwait(cmStep* s) { leave_waiting(globalwaitpath, s, GLOBALWAIT, __func__); }

// Exchanges the places of two steps in the system order; if either has KEEP_SYSPRIO, nothing
// changes. Both must be out of the trees sorted by that order, since their keys change under it.
void StepQueues::swap_key(cmStep* a, cmStep* b) {
    if ((a->flags & Step::KEEP_SYSPRIO) || (b->flags & Step::KEEP_SYSPRIO)) return;
    if (a->sysprio != b->sysprio) {
        int pa = a->sysprio, pb = b->sysprio;
        // With priorities 50 and 80, `a` ends with 80 and remembers 50, and `b` ends with 50 and
        // remembers 80. Equal priorities leave the remembered values alone.
        a->previousSysprio = pa;
        b->previousSysprio = pb;
        a->sysprio = pb;
        b->sysprio = pa;
    }
    // Swapped even when the priorities are equal, because then these two values are what is left
    // to tell the steps apart.
    std::swap(a->queueOrderDate, b->queueOrderDate);
    std::swap(a->stepSequence, b->stepSequence);
}
