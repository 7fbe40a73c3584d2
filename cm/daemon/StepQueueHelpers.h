// Small operations on a step that the queue, admission, completion and timed
// queue code share: its id for the log, its queued mark, its first machine,
// and taking it out of its class-user and class-group queues.
#pragma once

#include "cm/daemon/StepScans.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/job/Node.h"

namespace stepq {

inline const char* sid(cmStep* s) { return s->id().c_str(); }
// The flags that hold a step (enqueue_step_idle files it Hold).
constexpr unsigned HOLD_BITS = Step::USER_HOLD | 0x2 | Step::SYSTEM_HOLD | 0x8000;
inline bool queued(cmStep* s) { return s->stepMarks & cmStep::MARK_QUEUED; }

inline Node* first_node(cmStep* s) {
    UiList<Node>::cursor_t c = nullptr;
    return s->nodes.list().next(c);
}
inline cmMachine* first_run_machine(cmStep* s) { return s->run_mach.first(); }
// The step's first machine: its run-machine array's first entry, else the
// first node's first machine.
inline cmMachine* first_machine(cmStep* s) {
    if (cmMachine* m = first_run_machine(s)) return m;
    Node* n = first_node(s);
    return n ? step_subsystems().first_node_machine(n) : nullptr;
}

// Out of the queued steps of its class-user and class-group records; a step
// missing from either is our own broken bookkeeping.
inline void out_of_class_queues(cmStep* s) {
    if (!s->userClassRec || !s->userClassRec->queued_steps.remove(s))
        zvexcept("Step %s not in user class queue.", sid(s));
    if (!s->groupClassRec || !s->groupClassRec->queued_steps.remove(s))
        zvexcept("Step %s not in group class queue.", sid(s));
}
inline void out_of_not_queued(cmStep* s) {
    if (!s->userClassRec || !s->userClassRec->not_queued_steps.remove(s))
        zvexcept("Step %s not in user class not queued queue.", sid(s));
    if (!s->groupClassRec || !s->groupClassRec->not_queued_steps.remove(s))
        zvexcept("Step %s not in group class not queued queue.", sid(s));
}

// The step's queues between a heading and empty lines, when the queue
// debug class is on.
inline void dump_queues(cmStep* s, const char* heading) {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "%s", heading);
    StepScans::show_queues(s);
    dprintfx(D_QUEUE, "\n");
}

// Whether a node of the step holds machines.
inline bool holds_machines(cmStep* s) {
    UiList<Node>::cursor_t c = nullptr;
    for (Node* n = s->nodes.list().next(c); n; n = s->nodes.list().next(c))
        if (step_subsystems().first_node_machine(n)) return true;
    return false;
}

// Asks for a fresh look at a step: its class's rescan flag and the step's
// rescan time (microseconds since the daemon started).
inline void mark_rescan(cmStep* s) {
    if (ClassRec* c = s->classRec) c->class_flags |= ClassRec::RESCAN;
    s->arrivalMicros = record_services().microsSinceStart();
}

// The step's "waitingqueue" lock held for write over a scope, traced.
class WaitingQueueGuard {
public:
    WaitingQueueGuard(cmStep* s, const char* who) : s_(s), who_(who) {
        DPRINTF_IF(D_LOCK, "%s: Attempting to lock waitingqueue lock for write, value = %d\n", who_,
                   s_->waitingQueueLock.value());
        s_->waitingQueueLock.p(who_);
        DPRINTF_IF(D_LOCK, "%s: Got waitingqueue write lock, value = %d\n", who_, s_->waitingQueueLock.value());
    }
    ~WaitingQueueGuard() {
        DPRINTF_IF(D_LOCK, "%s: Releasing lock on waitingqueue, value = %d\n", who_, s_->waitingQueueLock.value());
        s_->waitingQueueLock.v(who_);
    }
    WaitingQueueGuard(const WaitingQueueGuard&) = delete;
    WaitingQueueGuard& operator=(const WaitingQueueGuard&) = delete;

private:
    cmStep* s_ = nullptr;
    const char* who_ = nullptr;
};

// Sets the step's waiting queue and position under its "waitingqueue" lock.
inline void set_waiting_queue(cmStep* s, int id, int position, const char* who) {
    WaitingQueueGuard g(s, who);
    s->waitingQueueId = id;
    s->queuePosition = position;
}

}  // namespace stepq
