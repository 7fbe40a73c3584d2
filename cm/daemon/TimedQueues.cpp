/*
 * Gives the daemon's timed queues their sort orders, their due times and the work done when an
 * entry falls due. The process methods of the queues of steps and rejections take "Update Queues"
 * first and the step's lock second, then remove the entry and act on it; the inactive queue takes
 * "Update Queues" in its interval action, around its calls to process. Steps are put under a new
 * state or queue through StepQueues, and an event asks for a dispatch cycle when a step may have
 * become startable. The sort key of each queue is also its due time, so the head is the next entry
 * due. The free functions at the end file steps in the wall-clock queues, take them out again, and
 * release assigned steps by machine.
 */
#include "cm/daemon/TimedQueues.h"

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "cm/daemon/StartStep.h"
#include "cm/daemon/StepLimitOrder.h"
#include "cm/daemon/StepQueueHelpers.h"
#include "cm/daemon/StepQueues.h"
#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Event.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/job/StepVars.h"

namespace {
// The longest wait of the inactive queue's timer: 86400 seconds times 1000, which still fits a
// 32-bit int.
constexpr int ONE_DAY_MS = 86400000;
// The marks of a step kept back by a user, group or class-user limit. They are cleared together
// when a deferred step goes through admission again.
constexpr unsigned REASONS =
    cmStep::FLAG_NOT_QUEUED_USER | cmStep::FLAG_NOT_QUEUED_GROUP | cmStep::FLAG_NOT_QUEUED_CLASS_USER;
using stepq::sid;

cmStep* step_of(Context* e) { return static_cast<cmStep*>(e); }
const cmStep* step_of(const Context* e) { return static_cast<const cmStep*>(e); }

// Compares instead of subtracting, because a 64-bit difference cut down to int can lose its sign
// or vanish: times 4294967296 apart would come out as equal.
int by_time(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }
// The tie-break for steps with equal times. Without it two different steps due in the same second
// would compare as equal, and a sorted queue could not tell them apart.
int by_id(const cmStep* a, const cmStep* b) { return std::strcmp(a->id().c_str(), b->id().c_str()); }

// A step's write lock for a scope.
class StepLock {
public:
    // Keeps a bare pointer and no reference, so the step must outlive the scope. In this file it
    // is taken after "Update Queues", and new code has to keep that order.
    explicit StepLock(cmStep* s) : s_(s) { s_->contextLock(nullptr); }
    ~StepLock() { s_->contextUnLock(nullptr); }
    StepLock(const StepLock&) = delete;
    StepLock& operator=(const StepLock&) = delete;

private:
    cmStep* s_;
};

cmMachine* first_machine(cmStep* s) { return stepq::first_machine(s); }
}  // namespace

// ---- the host

void TimedQueueHost::request_dispatch() const {
    // Without an event, or with an interval of zero or less, the request is dropped silently.
    if (!dispatch_event || !negotiator_interval || negotiator_interval() <= 0) return;
    dispatch_event->lock();
    // The test and the post happen under the event's lock, so several requests made before the
    // event is consumed leave a single post.
    if (!dispatch_event->posted()) dispatch_event->do_post(1);
    dispatch_event->unlock();
}

// ---- orders

int job_date_compare(const cmJob* a, const cmJob* b) {
    if (int c = by_time(a->inactiveDueTime.tv_sec, b->inactiveDueTime.tv_sec)) return c;
    return std::strcmp(a->name().c_str(), b->name().c_str());
}

// One step can be rejected by several machines and one machine can reject several steps, so after
// the due time both the step id and the machine name are needed to tell entries apart.
int step_rejected_date_compare(const Context* a, const Context* b) {
    auto* x = static_cast<const RejectedStepMach*>(a);
    auto* y = static_cast<const RejectedStepMach*>(b);
    if (int c = by_time(x->due, y->due)) return c;
    if (int c = by_id(x->step(), y->step())) return c;
    return std::strcmp(x->machine_name(), y->machine_name());
}

// The start date is the key while the step is filed, so it must not change until the step has been
// taken out. The same holds for the time fields used by the other orders here.
int step_date_compare(const Context* a, const Context* b) {
    if (int c = by_time(step_of(a)->startDate, step_of(b)->startDate)) return c;
    return by_id(step_of(a), step_of(b));
}

int step_assigned_date_compare(const Context* a, const Context* b) {
    if (int c = by_time(step_of(a)->assignedQueueTime.tv_sec, step_of(b)->assignedQueueTime.tv_sec)) return c;
    return by_id(step_of(a), step_of(b));
}

int step_wallclock_hard_date_compare(const Context* a, const Context* b) {
    if (int c = by_time(step_of(a)->expectedEndTime, step_of(b)->expectedEndTime)) return c;
    return by_id(step_of(a), step_of(b));
}

int step_wallclock_soft_date_compare(const Context* a, const Context* b) {
    if (int c = by_time(step_of(a)->softLimitEndTime, step_of(b)->softLimitEndTime)) return c;
    return by_id(step_of(a), step_of(b));
}

// ---- rejections

RejectedStepMach::RejectedStepMach(cmStep* s, cmMachine* m)
    : step_(s, "RejectedStepMach"), machine_(m, "RejectedStepMach") {}

RejectedStepMach::~RejectedStepMach() {
    step_.reset();
    machine_.reset();
}

// An empty name stands in for a missing machine, because the order above passes the result to
// strcmp, which must not be given null.
const char* RejectedStepMach::machine_name() const { return machine_ ? machine_->name().c_str() : ""; }

// ---- the inactive queue

CmInactiveQueue::CmInactiveQueue(TimedQueueHost& h) : InactiveQueue(job_date_compare), h_(h) {}

// Stops the queue while this class's members and overrides still exist. Once a base destructor
// runs, virtual calls no longer reach them.
CmInactiveQueue::~CmInactiveQueue() { stop(); }

// The due time is kept in whole seconds, matching the order, which ignores microseconds: filed at
// 1000 with a delay of 60, a job is due at 1060.
void CmInactiveQueue::set_timestamp(cmJob* j) {
    j->inactiveDueTime.tv_sec = h_.time_now() + delay();
    j->inactiveDueTime.tv_usec = 0;
}

int CmInactiveQueue::next_interval(time_t now) {
    cmJob* e = first();
    if (!e) return ONE_DAY_MS;
    // A job due in 90 seconds gives 90000 ms. One due in two days (172800 seconds) is over the
    // cap, so the timer wakes after one day and works the wait out again. The range check also
    // keeps the multiplication by 1000 within int.
    int32_t d = static_cast<int32_t>(get_timestamp(e) - now);
    return d >= 0 && d <= 86400 ? d * 1000 : ONE_DAY_MS;
}

void CmInactiveQueue::IntervalAction() {
    static const char* const me = "InactiveQueue::IntervalAction";
    Thread::loseControl();
    time_t now = h_.time_now();
    cmJob* e = first();
    if (e && get_timestamp(e) <= now) {
        // Held while the queue's lock is given up, so the job outlives a
        // removal by another thread.
        Ref<cmJob> held(e, me);
        // The queue's lock is released before "Update Queues" is taken, so this thread does not
        // wait for the outer lock while holding the inner one. Inside the loop the inner lock is
        // taken again with the outer one held.
        timer_lock_.v(me);
        {
            UpdateQueuesLock uq(me, *h_.update_queues);
            for (;;) {
                process(held.get());
                // Dropped before the queue's lock is taken again, so that if this was the last
                // reference the job is not destroyed under that lock.
                held.reset();
                timer_lock_.p(me);
                // The head is read afresh because the queue may have changed while its lock was
                // free. The loop ends with that lock held, as the interval update below needs.
                e = first();
                if (!e || get_timestamp(e) > now) break;
                held = Ref<cmJob>(e, me);
                timer_lock_.v(me);
            }
        }
    }
    // Uses the time read at the start of the pass. After the loop the head is later than that
    // time, so the result is positive: a job that fell due meanwhile, at now + 1, gives 1000 ms.
    int interval = next_interval(now);
    if (interval <= 0) zvexcept("Invalid interval value<=0, interval=%d.", interval);
    update_interval(interval);
}

int CmInactiveQueue::process(cmJob* j) {
    static const char* const me = "InactiveQueue::process";
    Ref<cmJob> held(j, me);
    // A job that is no longer in the queue has been dealt with elsewhere, so its steps are left
    // alone.
    if (!dequeue(j)) return 0;
    dprintfx(D_FULLDEBUG, "Terminating job %s\n", j->name().c_str());
    // The ids first: the last step's termination lets the job go.
    std::vector<std::string> ids;
    UiList<Step>::cursor_t c = nullptr;
    for (Step* s = j->steps().list().next(c); s; s = j->steps().list().next(c)) ids.push_back(s->id().str());
    for (const std::string& id : ids) {
        Ref<cmStep> s = Ref<cmStep>::adopt(record_services().stepPath().find_r(const_cast<char*>(id.c_str())), me);
        if (!s) {
            dprintfx(D_ALWAYS, "Step %s was not terminated because it was not found in steppath queue.\n", id.c_str());
            continue;
        }
        {
            StepLock l(s.get());
            // dequeue_step works from the state the step was filed under, so it must run before
            // changeState; enqueue_step then files the step as Terminated. Swapping these calls
            // would leave the step in its old queues.
            h_.queues->dequeue_step(s.get());
            if (s->state != STATE_TERMINATED) s->changeState(STATE_TERMINATED);
            h_.queues->enqueue_step(s.get());
        }
    }
    return 0;
}

// ---- the reject queue

RejectQueue::RejectQueue(TimedQueueHost& h) : ContextDelayQueue(step_rejected_date_compare), h_(h) {}

RejectQueue::~RejectQueue() { stop(); }

void RejectQueue::set_timestamp(Context* e) { static_cast<RejectedStepMach*>(e)->due = h_.time_now() + delay(); }

time_t RejectQueue::get_timestamp(Context* e) { return static_cast<RejectedStepMach*>(e)->due; }

int RejectQueue::reject(RejectedStepMach* r) {
    // The rejection joins the step's list after the queue has accepted it, so a refused entry
    // leaves no trace on the step. A null rejection or one without a step also returns 0.
    if (!r || !r->step() || !enqueue(r)) return 0;
    r->step()->rejectedMachines.insert_first(r);
    return 1;
}

int RejectQueue::process(Context* e) {
    static const char* const me = "RejectQueue::process";
    auto* r = static_cast<RejectedStepMach*>(e);
    UpdateQueuesLock uq(me, *h_.update_queues);
    // Both the queue and the step's list let go of the rejection below, and it is still read for
    // the log in between, so a reference is held until the end.
    Ref<RejectedStepMach> held(r, me);
    cmStep* s = r->step();
    if (!dequeue(r))
        zvexcept("Unable to remove step_mach from rejectqueue for Step %s rejected by machine %s ", sid(s),
                 r->machine_name());
    {
        StepLock l(s);
        dprintfx(D_FULLDEBUG, "Removing rejected_step_mach from rejectqueue for Step %s rejected by machine %s \n",
                 sid(s), r->machine_name());
        s->rejectedMachines.delete_elem(r);
        // Losing a rejection can make an Idle step startable on that machine again. In other
        // states nothing is waiting for a machine, so neither a rescan nor a dispatch is asked
        // for.
        if (s->state == STATE_IDLE) {
            stepq::mark_rescan(s);
            dprintfx(D_SCHED, "RejectQueue::process requests NEGOTIATOR CYCLE\n");
            h_.request_dispatch();
        }
    }
    return 0;
}

// ---- the deferred queue

DeferredQueue::DeferredQueue(TimedQueueHost& h) : ContextDelayQueue(step_date_compare), h_(h) {}

DeferredQueue::~DeferredQueue() { stop(); }

time_t DeferredQueue::get_timestamp(Context* e) { return static_cast<time_t>(step_of(e)->startDate); }

int DeferredQueue::process(Context* e) {
    static const char* const me = "DeferredQueue::process";
    cmStep* s = step_of(e);
    UpdateQueuesLock uq(me, *h_.update_queues);
    {
        StepLock l(s);
        // False when the step left the queue before both locks were obtained; it is then not filed
        // a second time, though a dispatch is still requested.
        if (dequeue(s)) {
            dprintfx(D_FULLDEBUG, "Released step %s\n", sid(s));
            // The state comes first because enqueue_step files by it. The old not-queued place and
            // reasons are then cleared, so that add_to_user judges the step against the limits
            // afresh before it is filed.
            if (s->state != STATE_IDLE) s->changeState(STATE_IDLE);
            stepq::out_of_not_queued(s);
            s->flags &= ~REASONS;
            h_.queues->add_to_user(s);
            h_.queues->enqueue_step(s);
        }
    }
    dprintfx(D_SCHED, "DeferredQueue:process requests NEGOTIATOR CYCLE\n");
    h_.request_dispatch();
    return 0;
}

// ---- the assigned queue

AssignedQueue::AssignedQueue(TimedQueueHost& h) : ContextDelayQueue(step_assigned_date_compare), h_(h) {}

AssignedQueue::~AssignedQueue() { stop(); }

void AssignedQueue::set_timestamp(Context* e) {
    cmStep* s = step_of(e);
    s->assignedQueueTime.tv_sec = h_.time_now() + delay();
    s->assignedQueueTime.tv_usec = 0;
}

time_t AssignedQueue::get_timestamp(Context* e) { return step_of(e)->assignedQueueTime.tv_sec; }

int AssignedQueue::process(Context* e) {
    static const char* const me = "AssignedQueue::process";
    cmStep* s = step_of(e);
    UpdateQueuesLock uq(me, *h_.update_queues);
    {
        StepLock l(s);
        if (dequeue(s)) {
            // The count is lowered while the step still has its machines; removeMachines then
            // detaches them. The step is filed again afterwards, when it no longer holds any.
            s->decrement_count();
            s->removeMachines();
            h_.queues->dequeue_step(s);
            dprintfx(D_FULLDEBUG, "Released processors held by step %s\n", sid(s));
            h_.queues->enqueue_step(s);
        }
    }
    dprintfx(D_SCHED, "AssignedQueue::process requests NEGOTIATOR CYCLE\n");
    h_.request_dispatch();
    return 0;
}

bool check_machine_assigned(cmStep* s, cmMachine* m) {
    if (!s || !m) return false;
    const RunMachines& held = s->run_mach;
    for (int i = 0; i < s->runMachineCount; ++i)
        if (held[i] == m) return true;
    return false;
}

void release_assigned(TimedQueueHost& h, AssignedQueue& q, cmMachine* m) {
    static const char* const me = "cm::release_assigned";
    UpdateQueuesLock uq(me, *h.update_queues);
    std::vector<Ref<cmStep>> held;
    // Matching steps are gathered first, each with a reference, and handled after the scan.
    // Refiling them inside the scan could change the queue while it is being walked.
    q.scan([&](Context* e) {
        cmStep* s = step_of(e);
        if (check_machine_assigned(s, m)) held.emplace_back(s, me);
    });
    for (Ref<cmStep>& s : held) {
        {
            StepLock l(s.get());
            h.queues->dequeue_step(s.get());
            h.queues->enqueue_step(s.get());
            stepq::mark_rescan(s.get());
        }
        // The lock's scope has closed by now. Unlocking touches the step, so the reference must
        // not be dropped earlier.
        s.reset();
    }
}

// ---- the wall-clock queues

WallClockQueue::WallClockQueue(TimedQueueHost& h, Kind kind)
    : ContextDelayQueue(kind == HARD ? step_wallclock_hard_date_compare : step_wallclock_soft_date_compare),
      h_(h),
      kind_(kind) {}

WallClockQueue::~WallClockQueue() { stop(); }

time_t WallClockQueue::get_timestamp(Context* e) {
    // Must return the same field that the order chosen in the constructor sorts by, or the head
    // would not be the next step due.
    return kind_ == HARD ? step_of(e)->expectedEndTime : step_of(e)->softLimitEndTime;
}

int WallClockQueue::process(Context* e) {
    bool hard = kind_ == HARD;
    const char* me = hard ? "WallClockHardQueue::process" : "WallClockSoftQueue::process";
    cmStep* s = step_of(e);
    dprintfx(D_ALWAYS, hard ? "Step %s exceeded the hard wallclock limit\n" : "Step %s has reached soft wallclock limit\n",
             sid(s));
    UpdateQueuesLock uq(me, *h_.update_queues);
    StepLock l(s);
    if (!dequeue(s)) return 0;
    dprintfx(D_FULLDEBUG, "%s: Step %s removed from the queue\n", me, sid(s));
    // Set as soon as the step leaves the soft queue, whether or not a transaction goes out below.
    if (!hard) s->softLimitSent = 1;
    bool scale_across = s->hasStepVars() && (s->stepVars()->flags & StepVars::SCALE_ACROSS);
    // When main_cluster returns true for a scale-across step, the work here ends and no local
    // machine is told.
    if (scale_across && service<ScaleAcrossService>().main_cluster(s)) return 0;
    cmMachine* m = first_machine(s);
    if (!m) {
        dprintfx(D_ALWAYS, "%s: Step %s has no machine; no StepLimitOutboundTransaction sent\n", me, sid(s));
        return 0;
    }
    // Just the step's first machine gets the transaction, whichever limit was reached.
    if (!StepLimitOutboundTransaction::send(m, kind_, s->id())) return 0;
    dprintfx(D_FULLDEBUG, "%s: Sent StepLimitOutboundTransaction for step %s to Startd on machine %s\n", me, sid(s),
             m->name().c_str());
    return 0;
}

namespace {
// One wall-clock queue by the step's state: Pending or Running on (filed
// again by its end time, which may have moved), Idle, Completed or Removed
// off.
void manage_one(cmStep* s, WallClockQueue& q, int64_t limit, const char* added, int32_t end, const char* removed) {
    // A limit of -1 means the step has none of this kind, so its queue is left untouched.
    if (limit == -1) return;
    if (s->state == STATE_PENDING || s->state == STATE_RUNNING) {
        // The result is ignored, because a step that has just become Pending may not be filed yet.
        q.dequeue(s);
        q.enqueue(s);
        dprintfx(D_SCHED, added, sid(s), end);
    } else if ((s->state == STATE_IDLE || s->state == STATE_COMPLETED || s->state == STATE_REMOVED) && q.dequeue(s)) {
        dprintfx(D_SCHED, removed, sid(s));
    }
}
}  // namespace

// The two limits are handled independently: with a hard limit of 3600 and a soft limit of -1, a
// Running step is filed in the hard queue alone.
void manage_wallclockqueue(cmStep* s, WallClockHardQueue& hard, WallClockSoftQueue& soft) {
    if (!s || !s->hasStepVars()) return;
    StepVars* v = s->stepVars();
    manage_one(s, hard, v->wallClockLimit(),
               "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to wallclockhardqueue\n",
               s->expectedEndTime,
               "Scheduler::manage_wallclockqueue:: removed Step %s removed from wallclockhardqueue\n");
    manage_one(s, soft, v->softWallClockLimit(),
               "Scheduler::manage_wallclockqueue::Step %s with end_time of %d to wallclocksoftqueue\n",
               s->softLimitEndTime, "Scheduler::manage_wallclockqueue:: removed Step %s from wallclocksoftqueue\n");
}

// Unlike manage_wallclockqueue, this looks at neither state nor limits. The step may be in both
// queues or in neither, so the results are ignored.
void dequeue_wallclock(cmStep* s, WallClockHardQueue& hard, WallClockSoftQueue& soft) {
    if (!s) return;
    hard.dequeue(s);
    soft.dequeue(s);
}

void cm::release_assigned(cmMachine* m) { ::release_assigned(timed.host, timed.assignedqueue, m); }

// The queues' destructors call stop() too, so it has to tolerate a second call.
void TimedQueueSet::stop_all() {
    for (TimeDelayQueueBase* q : std::initializer_list<TimeDelayQueueBase*>{
             &daemon_inactivequeue, &rejectqueue, &wallclockhardqueue, &wallclocksoftqueue, &assignedqueue, &deferredqueue})
        q->stop();
}
