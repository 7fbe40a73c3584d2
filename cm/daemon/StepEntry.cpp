// Entry of new steps, reconciliation of a held step with its schedd's
// re-sent copy, and the user and group record trees.
#include <cstring>

#include "cm/daemon/JobIntake.h"
#include "cm/daemon/StepQueues.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/GroupRec.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/zvexcept.h"

// The tree hands over a stored record first and a bare name second, so a lookup needs no temporary
// record. The result is strcmp's: negative, zero or positive, case-sensitive.
int user_name_compare(const void* stored, const void* name) {
    return std::strcmp(static_cast<const UserRec*>(stored)->name.c_str(), static_cast<const char*>(name));
}
int group_name_compare(const void* stored, const void* name) {
    return std::strcmp(static_cast<const GroupRec*>(stored)->name.c_str(), static_cast<const char*>(name));
}

namespace {
// The reasons a step can carry for being kept out of the queue. update_step_queue clears them
// together when it puts such a step back in line.
constexpr unsigned REASONS =
    cmStep::FLAG_NOT_QUEUED_USER | cmStep::FLAG_NOT_QUEUED_GROUP | cmStep::FLAG_NOT_QUEUED_CLASS_USER;
const char* sid(cmStep* s) { return s->id().c_str(); }
// False for states an active step must not be refiled in. enqueue_step ends in zvexcept for HOLD
// and DEFERRED and, through its default case, for REJECTED, VACATED and SUBMISSION_ERR; for
// NOT_QUEUED it expects the step in its class queues.
bool active_step_can_take(int r) {
    switch (r) {
    case STATE_REJECTED: case STATE_VACATED: case STATE_SUBMISSION_ERR:
    case STATE_HOLD: case STATE_DEFERRED: case STATE_NOT_QUEUED:
        return false;
    default:
        return true;
    }
}
}  // namespace

// The trees own the records that do_get_user and do_get_group allocate, so each is deleted here
// and pointers to them die with this object.
StepQueues::~StepQueues() {
    userpath.do_scan([](UserRec* u, void*, void*) { delete u; }, nullptr, nullptr);
    grouppath.do_scan([](GroupRec* g, void*, void*) { delete g; }, nullptr, nullptr);
}

UserRec* StepQueues::do_get_user(const char* name) {
    // The write lock covers both the search and the insertion, so two callers with the same new
    // name cannot both miss and create two records. The result is never null.
    WriteGuard g(records_lock);
    char* key = const_cast<char*>(name);
    if (UserRec* u = userpath.do_find(key)) return u;
    UserRec* u = new (std::nothrow) UserRec(name);
    if (!u) zvexcept("No storage for a user record.");
    userpath.do_enqueue(u, key);
    return u;
}

GroupRec* StepQueues::do_get_group(const char* name) {
    WriteGuard g(records_lock);
    char* key = const_cast<char*>(name);
    if (GroupRec* r = grouppath.do_find(key)) return r;
    GroupRec* r = new (std::nothrow) GroupRec(name);
    if (!r) zvexcept("No storage for a group record.");
    grouppath.do_enqueue(r, key);
    return r;
}

bool StepQueues::add_step_queue(cmStep* s) {
    Ref<cmStep> keep(s, "add_step_queue");
    cmMachine* schedd = s->scheddMachine.get();
    // A step its schedd already sent is refused: peer input never ends the
    // daemon.
    if (!schedd || !schedd->schedd_steppath.enqueue(s, const_cast<char*>(sid(s)))) {
        dprintf_limited(schedd ? schedd->name().c_str() : "", D_ALWAYS, "Step %s already in schedd queue.\n", sid(s));
        JobIntake::queue_not_run(s, nullptr);
        return false;
    }
    dprintfx(D_QUEUE, "Adding new step %s to system\n", sid(s));
    s->contextLock(nullptr);
    // add_to_user comes before enqueue_step, which works on the step's user, group and class
    // records while filing it.
    add_to_user(s);
    enqueue_step(s);
    s->contextUnLock(nullptr);
    return true;
}

// Brings the held step in line with the schedd's copy. Only the state and, on completion, the
// completion code are taken from `sent`; its state may be rewritten on the way.
void StepQueues::update_step_queue(cmStep* held, cmStep* sent) {
    held->contextLock(nullptr);
    if (held->state == STATE_IDLE && (held->flags & Step::SCHEDD_DOWN))
        zvexcept("Step %s schedd is down but step is IDLE.", sid(held));
    if ((held->flags & Step::SCHEDD_DOWN) && held->state == STATE_NOT_QUEUED) {
        // dequeue_step finds the class queue by the state NOT_QUEUED and leaves the step IDLE, so
        // the enqueue_step below files it as an idle step. The class-user and class-group lists
        // are not its business and are emptied here.
        dequeue_step(held);
        if (!held->userClassRec || !held->userClassRec->not_queued_steps.remove(held))
            zvexcept("Step %s not in user class not queued queue.", sid(held));
        if (!held->groupClassRec || !held->groupClassRec->not_queued_steps.remove(held))
            zvexcept("Step %s not in group class not queued queue.", sid(held));
        held->flags &= ~REASONS;
        dprintfx(D_FULLDEBUG, "Moving step %s to queued queue.\n", sid(held));
        held->flags &= ~Step::SCHEDD_DOWN;
        add_to_user(held);
        enqueue_step(held);
        queue_changed = 1;
    } else {
        held->flags &= ~Step::SCHEDD_DOWN;
    }
    held->stepMarks &= ~cmStep::MARK_VERIFY;
    if (held->state == STATE_REMOVE_PENDING) {
        held->contextUnLock(nullptr);
        return;
    }
    // A negative result means the sent state stands as it is. The mapping is done before the
    // comparison, so the table below sees settled states only where one exists.
    if (int settled = cmStep::settled_state(sent->state); settled >= 0) sent->changeState(settled);
    int h = held->state, r = sent->state;
    bool take = false, differs = false;
    // `take` adopts the schedd's state, `differs` only logs it. Held STARTING against sent RUNNING
    // is taken; held RUNNING against sent STARTING would go backwards and is logged; held PENDING
    // against sent IDLE does neither.
    if (h != r) {
        switch (h) {
        case STATE_IDLE: case STATE_COMPLETED: case STATE_REMOVED: case STATE_CANCELED: case STATE_NOT_RUN: differs = true; break;
        case STATE_PENDING: take = r != STATE_IDLE; break;
        case STATE_STARTING: differs = r == STATE_IDLE; take = !differs; break;
        case STATE_RUNNING: differs = r == STATE_STARTING || r == STATE_IDLE; take = !differs; break;
        case STATE_HOLD: case STATE_DEFERRED: case STATE_NOT_QUEUED: differs = r != STATE_IDLE; break;
        default: break;
        }
    }
    // An active step cannot be filed in these states (nor keep its charge
    // in them): the schedd's word is logged and the held step kept.
    if (take && !active_step_can_take(r)) {
        // For example, held RUNNING against sent HOLD was marked to be taken above; it is now only
        // logged and the step stays RUNNING.
        take = false;
        differs = true;
    }
    if (differs)
        dprintfx(D_ALWAYS, "Central Manager status (%d) for step %s differs from Schedd status (%d)\n", h, sid(held), r);
    if (take) {
        if (r == STATE_COMPLETED) {
            held->completionCode = sent->completionCode;
            held->setExitCodeForDstgSteps();
        }
        dprintfx(D_FULLDEBUG, "Changing status of step %s from %d to %d.\n", sid(held), h, r);
        // Both filing calls choose the queue from the current state, so the step leaves under the
        // old one before changeState() and enters under the new one. Changing it first would
        // search the wrong queue and end in zvexcept.
        dequeue_step(held);
        held->changeState(r);
        step_subsystems().manage_wallclockqueue(held);
        enqueue_step(held);
        queue_changed = 1;
    }
    held->contextUnLock(nullptr);
}
