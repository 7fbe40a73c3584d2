// Admission of Idle steps: the user, group and class-user limits, job
// dependencies, holds and start dates, and the user's order kept inside the
// system order.
#include <cstring>
#include <ctime>

#include "cm/daemon/StagingService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/daemon/StepQueueHelpers.h"
#include "cm/daemon/JobIntake.h"
#include "cm/daemon/StepQueues.h"
#include "cm/daemon/StepScans.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/StepOrder.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/net/NetCommon.h"

// Both return true while there is room for the step under the limit. add_to_user passes d as 1 for
// a step whose dependency cannot be determined yet and as 0 for the others.
bool test_maxqueued_user(UserRec* u, int d);
bool test_maxqueued_group(GroupRec* g, int d);

namespace {
// The limits that turned a step away. Several can be set at once, and they are cleared together
// when the step is counted as queued or filed afresh.
constexpr unsigned REASONS =
    cmStep::FLAG_NOT_QUEUED_USER | cmStep::FLAG_NOT_QUEUED_GROUP | cmStep::FLAG_NOT_QUEUED_CLASS_USER;
using stepq::HOLD_BITS;
using stepq::out_of_class_queues;
using stepq::out_of_not_queued;
using stepq::queued;
using stepq::sid;
bool schedd_up(cmStep* s) { return !(s->flags & Step::SCHEDD_DOWN); }
// The states in which keep_user_order takes a step out of the system queues and files it there
// again. For other states it exchanges the key and renews the group class entry alone.
bool sys_filed(cmStep* s) { return s->state == STATE_IDLE || s->state == STATE_PREEMPTED || s->state == STATE_PREEMPT_PENDING; }

// Passes over a missing record and ignores a step that is already there, unlike the inserts into
// the queued sets of the group class and the class, which end in zvexcept.
void into_not_queued(cmStep* s) {
    if (s->userClassRec) s->userClassRec->not_queued_steps.insert(s);
    if (s->groupClassRec) s->groupClassRec->not_queued_steps.insert(s);
}
void rescan_of(cmStep* s) { stepq::mark_rescan(s); }
// The text of the step's not-runnable mark (catalogue set 30, number 19).
string not_runnable_text(cmStep* s) {
    time_t now = Clock::now();
    // ctime_r needs room for at least 26 bytes.
    char when[64] = {0};
    ctime_r(&now, when);
    string text;
    dprintfToBuf(text, D_ALWAYS | D_CATALOG, 30, 19,
                 "%s: 2544-869 Step %s was marked \"not runnable\" at %s due to dependency.\n", net_program_name(), sid(s),
                 when);
    return text;
}
}  // namespace

// previousSysprio moves only on a real change. With sysprio 100 and a new value of 120 it becomes
// 100; a second call that gives 120 again leaves it at 100. Both callers here run this before the
// step enters its user's queue.
void StepQueues::sysprio_now(cmStep* s) {
    int value = s->calculate_sysprio();
    dprintfx(D_FULLDEBUG, "SYSPRIO for step %s is %d\n", sid(s), value);
    s->computedSysprio = value;
    if (value != s->sysprio) {
        s->previousSysprio = s->sysprio;
        s->sysprio = value;
    }
}

// Decides whether a step counts as queued and files it under its user's and group's class records,
// in queued_steps or in not_queued_steps. The caller holds the update queues lock for writing and
// has taken the step out of these four sets first; a step still in one of them, or a missing
// record, ends in zvexcept. The checks run in order: state, staging dependency, job dependency,
// then the limits, and an earlier one that fails keeps the later ones from being reached.
void StepQueues::add_to_user(cmStep* s) {
    ZV_ASSERT_HELD(update_queues_lock(), Semaphore::Hold::Write);
    dprintfx(D_QUEUE, "add_to_user: %s (%s) queued: %d.\n", sid(s), s->stateName(), queued(s) ? 1 : 0);
    UserRec* u = s->userRec;
    GroupRec* g = s->groupRec;
    AuxClassRec* uc = s->userClassRec;
    AuxClassRec* gc = s->groupClassRec;
    if (!u || !g || !uc || !gc) zvexcept("Step %s has no user, group or class records.", sid(s));
    if (uc->queued_steps.contains(s)) zvexcept("Step %s already in user class queue.", sid(s));
    if (uc->not_queued_steps.contains(s)) zvexcept("Step %s already in user class not queued queue.", sid(s));
    if (u->step_count == 0) zvexcept("User %s step count zero and step %s is queued.", u->name.c_str(), sid(s));
    if (gc->queued_steps.contains(s)) zvexcept("Step %s already in group class queue.", sid(s));
    if (gc->not_queued_steps.contains(s)) zvexcept("Step %s already in group class not queued queue.", sid(s));
    if (g->step_count == 0) zvexcept("Group %s step count zero and step %s is queued.", g->name.c_str(), sid(s));

    int st = s->state;
    // These steps wait outside the queues whatever the limits say. One that was counted as queued
    // gives its place back through unqueue_step, which may let a waiting step in.
    bool hold_back = (st == STATE_IDLE && !schedd_up(s)) || st == 6 || st == 8 || st == 10 || st == 12 ||
                     st == 13 || st == 17 || st == 18 || st == 19;
    if (hold_back) {
        into_not_queued(s);
        if (queued(s)) unqueue_step(s);
        return;
    }
    // When this is false, nothing below runs: the step is not counted and is put in none of the
    // four sets here.
    if (!service<StagingService>().evaluateDstgDependency(s)) return;

    bool dependent = false;
    if (s->flags & Step::HAS_DEPENDENCY) {
        // MARK_QUEUED is set further down, past the return for dependent steps, so a step with an
        // open dependency that is queued means the bookkeeping is broken.
        if (queued(s)) zvexcept("Unresolved dependent step %s was queued.", sid(s));
        if (s->dependency.empty()) {
            s->flags &= ~Step::HAS_DEPENDENCY;
            dprintfx(D_FULLDEBUG, "Step %s to be queued; dependency TRUE\n", sid(s));
        } else {
            // result counts only when dependencyCanBeEvaluated returns true. That leaves three
            // cases: not known yet, which goes on as dependent; true, which goes on as a plain
            // step; and false, which ends here.
            int result = 1;
            if (!s->dependencyCanBeEvaluated(&result)) {
                dprintfx(D_FULLDEBUG, "Step %s not queued; dependency cannot yet be determined\n", sid(s));
                dependent = true;
            } else if (result) {
                s->flags &= ~Step::HAS_DEPENDENCY;
                dprintfx(D_FULLDEBUG, "Step %s to be queued; dependency TRUE\n", sid(s));
            } else {
                // A false dependency is final: the step becomes NOT_RUN, its job gets an empty
                // "machine." attribute for it, and the flag is cleared. It is filed as not queued
                // without touching the counters or limits.
                if (s->state != STATE_NOT_RUN) s->changeState(STATE_NOT_RUN);
                if (cmJob* j = s->job_rec()) j->addAttribute("machine." + s->name, Element::allocate_string(""));
                s->flags &= ~Step::HAS_DEPENDENCY;
                s->messages(not_runnable_text(s).c_str());
                JobIntake::queue_not_run(s, nullptr);
                into_not_queued(s);
                dprintfx(D_FULLDEBUG, "Step %s not run; dependency FALSE\n", sid(s));
                return;
            }
        }
    }

    // A step already counted skips this block, or it would be charged to its user, group and class
    // a second time. A step that is not Idle skips the limits but is still counted.
    if (!queued(s)) {
        if (s->state == STATE_IDLE) {
            int d = dependent ? 1 : 0;
            // This first pass stops at the limit that fails first. AT_MAXQUEUED is recorded
            // because unqueue_step looks at it to decide whether a freed place calls for a check
            // of waiting steps.
            bool ok = test_maxqueued_user(u, d);
            if (!ok) u->limit_flags |= UserRec::AT_MAXQUEUED;
            if (ok) {
                ok = test_maxqueued_group(g, d);
                if (!ok) g->limit_flags |= GroupRec::AT_MAXQUEUED;
            }
            if (ok) ok = uc->test_maxqueued(d);
            if (!ok) {
                // The three limits are tested again one by one, so the step gets a reason for each
                // limit it meets. With user and group both full, the first pass marks the user
                // alone, and this one marks both.
                if (!test_maxqueued_user(u, d)) {
                    u->limit_flags |= UserRec::AT_MAXQUEUED;
                    dprintfx(D_QUEUE, "Step %s not queued; user %s at max queued.\n", sid(s), u->name.c_str());
                    s->flags |= cmStep::FLAG_NOT_QUEUED_USER;
                    dprintfx(D_FULLDEBUG, "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n",
                             u->name.c_str(), u->steps_queued, u->running_count, u->maxqueued, u->maxidle);
                    dprintfx(D_FULLDEBUG, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
                             u->sys_preempted_steps_queued, u->user_preempted_steps_queued);
                }
                if (!test_maxqueued_group(g, d)) {
                    g->limit_flags |= GroupRec::AT_MAXQUEUED;
                    dprintfx(D_QUEUE, "Step %s not queued; group %s at max queued.\n", sid(s), g->name.c_str());
                    s->flags |= cmStep::FLAG_NOT_QUEUED_GROUP;
                    dprintfx(D_FULLDEBUG, "Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n",
                             g->name.c_str(), g->steps_queued, g->running_count, g->maxqueued, g->maxidle);
                    dprintfx(D_FULLDEBUG, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
                             g->sys_preempted_steps_queued, g->user_preempted_steps_queued);
                }
                if (!uc->test_maxqueued(d)) {
                    dprintfx(D_QUEUE, "Step %s not queued; user %s at max queued for class %s.\n", sid(s),
                             u->name.c_str(), uc->className());
                    s->flags |= cmStep::FLAG_NOT_QUEUED_CLASS_USER;
                    // Does for the class what AT_MAXQUEUED does for user and group: unqueue_step
                    // calls check_maxqueued only when it is set.
                    uc->at_maxqueued = 1;
                }
                into_not_queued(s);
                return;
            }
        }
        s->flags &= ~REASONS;
        u->steps_queued++;
        dprintfx(D_QUEUE, "user %s steps_queued incremented to %d.\n", u->name.c_str(), u->steps_queued);
        g->steps_queued++;
        dprintfx(D_QUEUE, "group %s steps_queued incremented to %d.\n", g->name.c_str(), g->steps_queued);
        uc->incrementStepsQueued();
        // A dependent step takes a place under the limits, in steps_queued as well as
        // dependent_steps_queued, yet it is filed with the not queued steps and does not get
        // MARK_QUEUED.
        if (dependent) {
            into_not_queued(s);
            u->dependent_steps_queued++;
            dprintfx(D_QUEUE, "user %s dependent_steps_queued incremented to %d.\n", u->name.c_str(),
                     u->dependent_steps_queued);
            g->dependent_steps_queued++;
            dprintfx(D_QUEUE, "group %s dependent_steps_queued incremented to %d.\n", g->name.c_str(),
                     g->dependent_steps_queued);
            uc->incrementDependentStepsQueued();
            return;
        }
        s->stepMarks |= cmStep::MARK_QUEUED;
        // The queue dates move up to the admission check when that is later, and the priority is
        // worked out anew from them. With a check at 9600, a queue date of 9000 and a start time
        // of 8000, QDate becomes 1600. This has to precede the inserts below.
        if (s->admissionCheckTime > s->jobQueueDate) {
            s->queueOrderDate = s->admissionCheckTime;
            s->jobQueueDate = s->admissionCheckTime;
            s->QDate = static_cast<int32_t>(s->admissionCheckTime - record_services().startTime());
            sysprio_now(s);
            stepq::dump_queues(s, "Queues when setting sysprio in add_to_user:\n");
        }
    }
    uc->queued_steps.insert(s);
    // May exchange the step's key with its neighbours', so the group class insert comes after it
    // and files the step under its final key.
    keep_user_order(s);
    if (!gc->queued_steps.insert(s)) zvexcept("Step %s already in group class queue.", sid(s));
}

// Puts a step whose key was exchanged back into its system queues.
void StepQueues::put_back(cmStep* c, cmStep* s) {
    // s itself is passed over: it was not locked or taken out by keep_user_order, and add_to_user
    // puts it in the group class queue afterwards. Other steps were locked there and are unlocked
    // here once filed.
    if (c == s) return;
    if (!c->groupClassRec || !c->groupClassRec->queued_steps.insert(c))
        zvexcept("Step %s already in group class queue.", sid(c));
    if (sys_filed(c)) enqueue_step(c);
    c->contextUnLock(nullptr);
}

// Makes the system order of a user's steps agree with the order of the user's own queue, by
// handing keys along the queue and not by moving steps in it. A step leaves its group class queue
// and system queues before its key changes, and returns when no further exchange will touch it.
void StepQueues::keep_user_order(cmStep* s) {
    StepIndex& q = s->userClassRec->queued_steps;
    dprintfx(D_FULLDEBUG, "New step id - %s, New StepCnt %d\n", sid(s), s->stepSequence);
    // Usually both neighbours are in system order already: nothing moves,
    // and the queue is not walked.
    if (!q.contains(s)) return;
    cmStep* before = q.before(s);
    cmStep* after = q.after(s);
    // A missing neighbour counts as being in order, so the first and the last step of the queue
    // are tested on one side.
    if ((!before || step_prio_compare(before, s) <= 0) && (!after || step_prio_compare(after, s) >= 0)) {
        if (before) dprintfx(D_FULLDEBUG, "Previous step id - %s, Previous StepCnt %d\n", sid(before), before->stepSequence);
        if (after) dprintfx(D_FULLDEBUG, "Next step id - %s, Next StepCnt %d\n", sid(after), after->stepSequence);
        return;
    }
    // The user's queue is walked from s only as far as steps move.
    StepIndex::Walker back(q, s), fwd(q, s);
    if (!back.valid()) return;

    if (cmStep* p = back.prior()) {
        dprintfx(D_FULLDEBUG, "Previous step id - %s, Previous StepCnt %d\n", sid(p), p->stepSequence);
        if (step_prio_compare(p, s) > 0) {
            dprintfx(D_FULLDEBUG, "Reposition previous steps on system queues\n");
            // c is the step that received a key last and is still out of its queues. Take A, B, s
            // with keys 10, 20, 5, lower first: s and B exchange (s 20, B 5), then B and A (B 10,
            // A 5). The queue now reads 5, 10, 20, and B was put back only after its second
            // exchange.
            cmStep* c = s;
            for (cmStep* pp = p; pp && step_prio_compare(pp, c) > 0; pp = back.prior()) {
                pp->contextLock(nullptr);
                if (!pp->groupClassRec || !pp->groupClassRec->queued_steps.remove(pp))
                    zvexcept("Step %s not in group class queue.", sid(pp));
                if (sys_filed(pp)) dequeue_step(pp);
                swap_key(c, pp);
                put_back(c, s);
                c = pp;
            }
            put_back(c, s);
        }
    }
    if (cmStep* n = fwd.next()) {
        dprintfx(D_FULLDEBUG, "Next step id - %s, Next StepCnt %d\n", sid(n), n->stepSequence);
        if (step_prio_compare(n, s) < 0) {
            dprintfx(D_FULLDEBUG, "Reposition following steps on system queues\n");
            // The mirror case: s, N, M with keys 30, 10, 20 become 10, 20, 30. If no step was
            // moved, c is still s and the last put_back does nothing.
            cmStep* c = s;
            for (cmStep* nn = n; nn && step_prio_compare(nn, c) < 0; nn = fwd.next()) {
                // Following steps that are not Idle keep their keys and the walk goes on past
                // them. This is also why dequeue_step needs no sys_filed test here, as it does in
                // the backward walk.
                if (nn->state != STATE_IDLE) continue;
                nn->contextLock(nullptr);
                if (!nn->groupClassRec || !nn->groupClassRec->queued_steps.remove(nn))
                    zvexcept("Step %s not in group class queue.", sid(nn));
                dequeue_step(nn);
                swap_key(c, nn);
                put_back(c, s);
                c = nn;
            }
            put_back(c, s);
        }
    }
}

// Files a step in one of three places: the hold queue, the deferred queue, or the class queues
// with the fast path or global wait. It then clears what an earlier run left on the step, has the
// running limits checked, and last brings the state and the user and group queues into line with
// the outcome. A hold wins over a start date.
void StepQueues::enqueue_step_idle(cmStep* s) {
    time_t now = Clock::now();
    if (s->flags & HOLD_BITS) {
        dprintfx(D_FULLDEBUG, "Step %s enqueued HOLD\n", sid(s));
        if (s->state != STATE_HOLD) s->changeState(STATE_HOLD);
        if (!enqueue_hold(s)) zvexcept("Step %s already in hold queue.", sid(s));
    } else if (int64_t start = s->hasStepVars() ? s->stepVars()->startDate : 0; start != 0 && start > now) {
        s->startDate = start;
        dprintfx(D_FULLDEBUG, "Step %s enqueued DEFERRED,start time %d\n", sid(s), static_cast<int>(s->startDate));
        if (s->state != STATE_DEFERRED) s->changeState(STATE_DEFERRED);
        if (!deferredqueue.enqueue(s)) zvexcept("Step %s already in deferred queue.", sid(s));
    } else {
        // A start date of now or earlier counts as reached and is wiped: start 1000 at time 1000
        // ends up here, 1001 is deferred.
        s->startDate = 0;
        bool take_not_queued = !queued(s);
        if (queued(s) && schedd_up(s)) {
            // MARK_QUEUE, which asks for a rescan here, is a different mark from MARK_QUEUED,
            // which add_to_user sets on admission.
            if (s->state != s->queuedState) s->stepMarks |= cmStep::MARK_QUEUE;
            if (s->stepMarks & cmStep::MARK_QUEUE) rescan_of(s);
            // A step that is not eligible outside reservations joins neither the fast path nor the
            // global wait, but it still enters the class queue below.
            if (eligible_outside_reservations(s)) {
                if (s->fastpathStep) {
                    dprintfx(D_FULLDEBUG, "Step %s enqueued to fastpath\n", sid(s));
                    enqueue_fastpath(s);
                } else {
                    dprintfx(D_FULLDEBUG, "Step %s enqueued globalwait IDLE\n", sid(s));
                    enqueue_globalwait(s);
                }
            }
            if (!s->classRec || !s->classRec->queued_steps.insert(s))
                zvexcept("Step %s already in class queue.", sid(s));
        } else if (queued(s)) {
            // The schedd is down. The step leaves the class queues first because add_to_user ends
            // in zvexcept on a step it finds there; for an Idle step add_to_user then gives its
            // queued place back.
            out_of_class_queues(s);
            add_to_user(s);
            take_not_queued = true;
        }
        if (take_not_queued) {
            if (!s->classRec || !s->classRec->not_queued_steps.insert(s))
                zvexcept("Step %s already in class not queued queue.", sid(s));
            dprintfx(D_FULLDEBUG, "Step %s enqueued NOTQUEUED\n", sid(s));
        }
    }
    if (!s->run_mach.first()) {
        s->stepMarks &= ~cmStep::MARK_CHARGED;
        s->completionCode = 0;
        s->completionDate = 0;
        s->setExitCodeForDstgSteps();
    } else if (!s->startPending && !s->topDogMark && stepq::holds_machines(s)) {
        // The step still holds machines from an earlier start. The counts are lowered while the
        // machines are still attached, and vacateRequeue is reset so that the transformation is
        // done once per requeue.
        s->decrement_count();
        if (s->vacateRequeue == 1) {
            s->jxPartition.reset("StepQueues::enqueue_step_idle");
            s->transformStep();
            s->vacateRequeue = 0;
        }
        s->removeMachines();
        s->stepMarks &= ~cmStep::MARK_CHARGED;
    }
    s->preemptResourcesReleased = 0;
    check_maxrunning(s);
    // An Idle step that was not admitted shows NOT_QUEUED as its state; the refiling below is for
    // held and deferred steps.
    if (s->state == STATE_IDLE && !queued(s)) {
        s->changeState(STATE_NOT_QUEUED);
        return;
    }
    if (s->state == STATE_HOLD || s->state == STATE_DEFERRED) {
        // add_to_user files the step afresh for its new state, so it has to be out of its old sets
        // first. For one that a limit had turned away, the reasons are dropped, since the limits
        // are tested for Idle steps only.
        if (queued(s)) {
            out_of_class_queues(s);
            add_to_user(s);
        } else if (s->flags & REASONS) {
            out_of_not_queued(s);
            s->flags &= ~REASONS;
            add_to_user(s);
        }
    }
}

// Gives back the step's place under the three limits; it does not take the step out of any set,
// which is left to the caller. The checks for waiting steps come after the three counters are
// lowered, so they see the new numbers, and they run only where a limit was noted as reached.
void StepQueues::unqueue_step(cmStep* s) {
    ZV_ASSERT_HELD(update_queues_lock(), Semaphore::Hold::Write);
    s->stepMarks &= ~cmStep::MARK_QUEUED;
    UserRec* u = s->userRec;
    GroupRec* g = s->groupRec;
    if (u) {
        u->steps_queued--;
        dprintfx(D_QUEUE, "user %s steps_queued decremented to %d.\n", u->name.c_str(), u->steps_queued);
    }
    if (g) {
        g->steps_queued--;
        dprintfx(D_QUEUE, "group %s steps_queued decremented to %d.\n", g->name.c_str(), g->steps_queued);
    }
    if (s->userClassRec) s->userClassRec->decrementStepsQueued();
    if (u && (u->limit_flags & UserRec::AT_MAXQUEUED)) u->check_maxqueued_user();
    if (g && (g->limit_flags & GroupRec::AT_MAXQUEUED)) g->check_maxqueued_group();
    if (s->userClassRec && s->userClassRec->at_maxqueued) s->userClassRec->check_maxqueued();
}

// Lets in a step that had waited at a maxqueued limit. It leaves the system queues and the not
// queued sets before its dates and priority change, and add_to_user precedes enqueue_step because
// it may still exchange the step's key.
void StepQueues::addmax_step(cmStep* s) {
    s->contextLock(nullptr);
    dprintfx(D_QUEUE, "Adding maxqueued step %s to system queues\n", sid(s));
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues before adding maxqueued step\n");
        StepScans::show_queues(s);
    }
    dequeue_step(s);
    if (s->state != STATE_IDLE) zvexcept("Step %s at max queued and not idle.", sid(s));
    out_of_not_queued(s);
    s->flags &= ~REASONS;
    // Time spent waiting at the limit does not count towards the queue date: the step is dated
    // from now.
    int32_t now = static_cast<int32_t>(Clock::now());
    s->queueOrderDate = now;
    s->jobQueueDate = now;
    s->QDate = static_cast<int32_t>(now - record_services().startTime());
    sysprio_now(s);
    add_to_user(s);
    enqueue_step(s);
    stepq::dump_queues(s, "Queues after adding maxqueued step\n");
    s->contextUnLock(nullptr);
}

// Marks other steps for a rescan when a full limit has just opened. The test is count + 1 == limit
// on the count already lowered: with maxjobs 5, a fall from 5 to 4 marks the steps, while a fall
// to 3 does not, as there was room before it.
void StepQueues::check_maxrunning(cmStep* s) {
    int rs = s->queuedState;
    if (rs != 1 && rs != 2 && rs != 3 && rs != 7) return;
    if (cmMachine* m = s->scheddMachine.get()) {
        // Listed under the index's lock and marked after it, each under its
        // own lock: a step's lock comes before schedd_steppath.
        if (m->scheduled_jobs.getReal() + 1 == m->max_jobs_scheduled) {
            static const char* const me = "void cm::check_maxrunning(cmStep*)";
            for (const Ref<cmStep>& x : m->schedd_steps(me)) StepScans::set_rescan_on(x.get(), s, nullptr);
        }
    }
    // Goes through the queued steps of each class record of the user or group, passing over s. A
    // step's state is read under that step's own lock, and Idle ones are marked.
    auto mark = [s](BTreeManager<AuxClassRec, char>& classes) {
        classes.do_scan(
            [s](AuxClassRec* rec, void*, void*) {
                rec->queued_steps.for_each([s](cmStep* x) {
                    if (x == s) return;
                    x->contextLock(nullptr);
                    if (x->state == STATE_IDLE) {
                        dprintfx(D_SCHED, "Rescan needed for step %s\n", sid(x));
                        rescan_of(x);
                    }
                    x->contextUnLock(nullptr);
                });
            },
            nullptr, nullptr);
    };
    if (UserRec* u = s->userRec; u && u->steps_running.getReal() + 1 == u->maxjobs) mark(u->classes);
    if (GroupRec* g = s->groupRec; g && g->steps_running.getReal() + 1 == g->maxjobs) mark(g->classes);
}
