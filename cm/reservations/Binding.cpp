// The step's side of a reservation: binding at every enqueue, unbinding at
// every dequeue, the orphan path, and the binding requeue of the requests.
#include <algorithm>
#include <cstring>

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/StepQueues.h"
#include "cm/daemon/cm.h"
#include "cm/records/UserRec.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/Reservations.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Credential.h"
#include "zvapi/model/job/Job.h"

namespace {
const char* sid(cmStep* s) { return s->id().c_str(); }

// Text beyond 1023 characters is cut off. The considered time is set along with the message, so
// the two belong together. A format that uses a single name simply ignores b.
void set_message(cmStep* s, const char* fmt, const char* a, const char* b = nullptr) {
    char text[1024];
    snprintf(text, sizeof text, fmt, a, b);
    s->setMessages(text);
    s->consideredAt(Clock::now());
}

bool torus_step(cmStep* s) { return s->jobType == 4; }
}  // namespace

// Gives an empty name when the step, its job or the credential is missing, so callers can pass the
// result straight to canUse without null checks.
string Reservations::step_owner(cmStep* s) {
    Job* j = s ? s->job() : nullptr;
    Credential* c = j ? j->credential() : nullptr;
    return c ? c->uname : string();
}

// Decides where a step with a reservation belongs. Soft bindings are settled first and return;
// after that a missing reservation, an unsuitable step type or an owner without permission sends
// the step to the orphanpath, and only a step that passes all of these is bound or filed again.
void Reservations::enqueue_step_reservation(cmStep* s) {
    static const char* const fn = "void enqueue_step_reservation(cmStep*)";
    if (!s) return;
    const string requested(s->requestedResId.c_str());
    if (requested.empty() && s->reservationId.empty()) return;
    if (s->reservationBinding == RESERVATION_SOFT) {
        // A soft binding stays in the ordinary queues; it is kept only while
        // the owner may use the reservation.
        Ref<cmReservation> r = find(s->reservationId);
        // Starts as true so that a soft binding to a reservation that cannot be found is left as
        // it is; only a definite refusal removes it.
        bool may = true;
        if (r) {
            ReadGuard g(r->lock, fn);
            may = r->rec.canUse(step_owner(s));
        }
        if (!may) {
            dprintfx(D_ALWAYS, "RES: enqueue_step_reservation: The step owner %s has no permission to use reservation %s.\n",
                     step_owner(s).c_str(), s->reservationId.c_str());
            // Id and binding are cleared together, which turns the step back into an ordinary one
            // that needs no reservation.
            s->reservationId = string();
            s->reservationBinding = 0;
        }
        return;
    }
    if (!settings().backfill) {
        // Both ids are dropped, so the step is handled as one without a reservation from now on
        // instead of waiting for one that cannot be served.
        s->reservationId = string();
        s->requestedResId = LeanString();
        dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s: Advance Reservation does not support the %s scheduler.\n",
                 sid(s), "configured");
        return;
    }
    if (s->state == STATE_TERMINATED)
        dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: Step %s is in TERMINATED state.\n", sid(s));
    string id;
    if (!requested.empty()) {
        // A pending request takes precedence over a binding the step already has.
        id = requested;
        dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s: requested_reservation_id = %s\n", sid(s),
                 id.c_str());
    } else {
        id = s->reservationId;
        dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s: reservation_id = %s\n", sid(s), id.c_str());
    }
    Ref<cmReservation> r = find(id);
    // Files the step in the orphanpath, tells the user why and logs it. When b is null the log
    // line gets the step name as its second argument, which is what both callers' formats expect.
    auto orphan = [&](const char* message, const char* line, const char* a, const char* b) {
        if (host_.daemon) {
            cm& c = host_.daemon->core();
            c.paths.orphanpath.enqueue(s, const_cast<char*>(s->id().c_str()));
        }
        set_message(s, message, a, b);
        dprintfx(D_RESERVATION, line, a, b ? b : sid(s), sid(s));
        // Only an idle step marked as queued changes state; a step in another state, such as a
        // running one, keeps it even though it is now an orphan.
        if (s->state == STATE_IDLE && (s->stepMarks & cmStep::MARK_QUEUED)) {
            const int old = s->state;
            // The old state has to be saved before the next line overwrites it.
            s->previousState = s->state;
            s->state = STATE_NOT_QUEUED;
            s->stateChangeTime = Clock::now();
            dprintfx(D_ALWAYS, "ZV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", sid(s),
                     Step::stateName(s->previousState), Step::stateName(old), Step::stateName(s->state));
            dprintfx(D_RESERVATION,
                     "RES: enqueue_step_reservation: step %s: step state has been changed to STATE_NOTQUEUED.\n",
                     sid(s));
        }
    };
    if (!r) {
        orphan("Reservation %s does not exist.\n",
               "RES: enqueue_step_reservation: Reservation %s doesn't exist. Step %s has been added to the orphanpath.\n",
               id.c_str(), nullptr);
        return;
    }
    if (torus_step(s)) {
        orphan("This Nimbrel step cannot be bound to non-JX reservation %s.\n",
               "RES: enqueue_step_reservation: A JX step can not be bound to non-JX Reservation %s. Step %s has been "
               "added to the orphanpath.\n",
               id.c_str(), nullptr);
        return;
    }
    // Whoever binds (first binding or not, firm or not), the owner must be
    // allowed to use the reservation.
    const string owner = step_owner(s);
    bool may;
    {
        // The guard ends with this block on purpose: reservation_enqueue_step takes the write lock
        // on the same reservation further down and must not meet a read lock held by its own
        // caller.
        ReadGuard g(r->lock, fn);
        may = r->rec.canUse(owner);
    }
    if (!may) {
        char text[1024];
        snprintf(text, sizeof text, "The step owner %s has no permission to use reservation %s.\n", owner.c_str(),
                 id.c_str());
        // The same treatment as in the orphan helper, written out because this text names both the
        // owner and the reservation.
        if (host_.daemon) host_.daemon->core().paths.orphanpath.enqueue(s, const_cast<char*>(s->id().c_str()));
        s->setMessages(text);
        s->consideredAt(Clock::now());
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: The step owner %s has no permission to use reservation %s. Step %s "
                 "has been added to the orphanpath.\n",
                 owner.c_str(), id.c_str(), sid(s));
        if (s->state == STATE_IDLE && (s->stepMarks & cmStep::MARK_QUEUED)) {
            s->previousState = s->state;
            s->state = STATE_NOT_QUEUED;
            s->stateChangeTime = Clock::now();
        }
        return;
    }
    setStepBindMessage(id, s, r.get());
    // An empty reservationId means a first binding, where bind_step sets the id and the mode. A
    // step that already carries one is just put back into the reservation's lists.
    if (s->reservationId.empty()) bind_step(r.get(), s);
    else reservation_enqueue_step(r.get(), s);
}

void Reservations::bind_step(cmReservation* r, cmStep* s) {
    if (!s) {
        dprintfx(D_RESERVATION, "RES: cmReservation::bind_step: reservation %s: cm_step==NULL\n", r->rec.id.c_str());
        return;
    }
    dprintfx(D_RESERVATION, "RES: cmReservation::bind_step: Bind step %s to reservation %s.\n", sid(s),
             r->rec.id.c_str());
    // Zero means no mode was chosen for the step, so it takes the reservation's default; a mode
    // set earlier is kept.
    if (s->reservationBinding == 0) {
        s->reservationBinding = (r->rec.mode & RESERVATION_FIRM) ? RESERVATION_FIRM : RESERVATION_SOFT;
        dprintfx(D_RESERVATION, "cmReservation::bind_step: Set binding method for step to default of %s.\n",
                 reservation_mode(s->reservationBinding).c_str());
    }
    int occ;
    const string requested(s->requestedResId.c_str());
    string base = cut_occurrence_id(requested, occ);
    // A request that names an occurrence of this reservation is kept whole, so the occurrence is
    // not lost. In all other cases the plain reservation id is stored.
    s->reservationId = (base == r->rec.id && occ >= 0) ? requested : r->rec.id;
    // The request is now fulfilled. Were it left in place, dequeue_step_reservation would look for
    // the step in the orphanpath and not in the reservation.
    s->requestedResId = LeanString();
    // Comes after reservationId is set, because reservation_enqueue_step refuses a step whose id
    // does not lead to r. A soft step is not filed here.
    if (s->reservationBinding == RESERVATION_FIRM) reservation_enqueue_step(r, s);
    sendJobBindInfo(s);
}

void Reservations::reservation_enqueue_step(cmReservation* r, cmStep* s) {
    static const char* const fn = "void cmReservation::enqueue_step(cmStep*)";
    if (!s) {
        dprintfx(D_RESERVATION, "RES: cmReservation::enqueue_step: reservation %s: cm_step==NULL\n", r->rec.id.c_str());
        return;
    }
    int occ;
    // Besides the check this delivers occ, which is stored with the step in bound_steps.
    if (cut_occurrence_id(s->reservationId, occ) != r->rec.id) {
        dprintfx(D_RESERVATION, "RES: cmReservation::enqueue_step: %s has reservation_id %s and does not belong to reservation %s.\n",
                 sid(s), s->reservationId.c_str(), r->rec.id.c_str());
        return;
    }
    {
        // Search and change happen under one write lock, so the position stays valid and the step
        // cannot be added twice. The guard ends before the step enters a path.
        WriteGuard w(r->lock, fn);
        int at = r->locate_bound_step(s->id());
        if (at < 0) {
            r->insert_bound_step(s->id(), occ);
            dprintfx(D_RESERVATION, "RES: cmReservation::enqueue_step: %s has been added to bound_steps of reservation %s.\n",
                     sid(s), r->rec.id.c_str());
        } else if (s->state == STATE_TERMINATED) {
            // A bound step that has terminated is taken off the list and enters neither path.
            r->remove_bound_step(at);
            dprintfx(D_RESERVATION,
                     "RES: cmReservation::enqueue_step: %s has been removed from bound_steps of reservation %s.\n", sid(s),
                     r->rec.id.c_str());
            return;
        }
    }
    // A soft step is listed as bound but waits and runs through the ordinary queues, so neither
    // path of the reservation receives it.
    if (s->reservationBinding == RESERVATION_SOFT) return;
    if (s->isIdleLike()) {
        // The eligible time is set only when the path reports that it took the step.
        if (r->reswaitpath.enqueue(s, s)) s->eligible(Clock::now());
        dprintfx(D_RESERVATION | D_QUEUE, "RES: cmReservation::enqueue_step: %s has been enqueued to reswaitpath of reservation %s.\n",
                 sid(s), r->rec.id.c_str());
    } else if (s->isRunningLike()) {
        r->resrunningstepspath.enqueue(s, s);
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmReservation::enqueue_step: %s has been enqueued to resrunningstepspath of reservation %s.\n",
                 sid(s), r->rec.id.c_str());
    } else {
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmReservation::enqueue_step: %s (STATE:%s) has not been enqueued to any queue of reservation %s.\n",
                 sid(s), Step::stateName(s->state), r->rec.id.c_str());
    }
}

void Reservations::setStepBindMessage(const string& id, cmStep* s, cmReservation* r) {
    if (!s || !r) return;
    // Such a reservation gets no message here, whatever its state; neither does an active one,
    // since the step is not held up by it.
    if (r->rec.reservation_type == 1 && r->rec.occurrence_flag) return;
    if (r->rec.state == RESERVATION_ACTIVE || r->rec.state == RESERVATION_ACTIVE_SHARED) return;
    set_message(s,
                "The reservation ID of this job step is %s. The job step can not start since the reservation is not "
                "active yet.\n",
                id.c_str());
}

void Reservations::dequeue_step_reservation(cmStep* s) {
    if (!s) return;
    const string requested(s->requestedResId.c_str());
    cm* c = host_.daemon ? &host_.daemon->core() : nullptr;
    // bind_step clears the request, so a step that still has one was not bound through it and is
    // looked for in the orphanpath alone.
    if (!requested.empty()) {
        // Without a daemon there is no orphanpath; rc is then logged as 0.
        int rc = c ? c->paths.orphanpath.dequeue(const_cast<char*>(s->id().c_str())) : 0;
        dprintfx(D_RESERVATION,
                 "RES: dequeue_step_reservation: Step %s(requested_reservation_id=%s) has been removed from the "
                 "orphanpath (rc=%d).\n",
                 sid(s), requested.c_str(), rc);
        s->clearMessages();
    } else if (!s->reservationId.empty()) {
        dprintfx(D_RESERVATION, "RES: dequeue_step_reservation: step %s: reservation_id = %s\n", sid(s),
                 s->reservationId.c_str());
        Ref<cmReservation> r = find(s->reservationId);
        if (!r) {
            int rc = c ? c->paths.orphanpath.dequeue(const_cast<char*>(s->id().c_str())) : 0;
            dprintfx(D_RESERVATION,
                     "RES: dequeue_step_reservation: Reservation %s doesn't exist. Step %s has been removed from the "
                     "orphanpath (rc=%d).\n",
                     s->reservationId.c_str(), sid(s), rc);
        } else {
            // A step that was orphaned for want of permission leaves the path.
            if (c) c->paths.orphanpath.dequeue(const_cast<char*>(s->id().c_str()));
            reservation_dequeue_step(r.get(), s);
        }
        s->clearMessages();
    }
}

// Takes the step out of the reservation's paths but leaves it in bound_steps, so the binding
// outlives a dequeue and the next enqueue finds it again. Removing the binding is the work of
// unbind_step.
void Reservations::reservation_dequeue_step(cmReservation* r, cmStep* s) {
    static const char* const fn = "void cmReservation::dequeue_step(cmStep*)";
    if (!s) {
        dprintfx(D_RESERVATION, "RES: cmReservation::dequeue_step: reservation %s: cm_step==NULL\n", r->rec.id.c_str());
        return;
    }
    int occ;
    if (cut_occurrence_id(s->reservationId, occ) != r->rec.id) {
        dprintfx(D_RESERVATION, "RES: cmReservation::dequeue_step: %s has reservation_id %s and does not belong to reservation %s.\n",
                 sid(s), s->reservationId.c_str(), r->rec.id.c_str());
        return;
    }
    {
        // The lock covers just this check. A step missing from the list is logged, and the paths
        // are still cleared below.
        ReadGuard g(r->lock, fn);
        if (r->locate_bound_step(s->id()) < 0)
            dprintfx(D_RESERVATION, "RES: cmReservation::dequeue_step: %s is not found in bound_steps of reservation %s.\n",
                     sid(s), r->rec.id.c_str());
    }
    // Out of both paths: the step may have changed its state since it was
    // filed.
    if (r->reswaitpath.dequeue(s))
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmReservation::dequeue_step: %s has been dequeued from reswaitpath of reservation %s.\n", sid(s),
                 r->rec.id.c_str());
    if (r->resrunningstepspath.dequeue(s))
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmReservation::dequeue_step: %s has been dequeued from resrunningstepspath of reservation %s.\n",
                 sid(s), r->rec.id.c_str());
}

// Ends the binding but does not touch the reservation's paths. A step that may still be filed
// there has to go through dequeue_step_reservation first, as that needs the reservationId erased
// here.
void Reservations::unbind_step(cmStep* s) {
    if (!s) {
        dprintfx(D_RESERVATION, "RES: unbind_step: cm_step==NULL\n");
        return;
    }
    s->clearMessages();
    s->requestedResId = LeanString();
    if (s->reservationId.empty()) return;
    Ref<cmReservation> r = find(s->reservationId);
    if (!r) {
        dprintfx(D_RESERVATION, "RES: unbind_step: step %s: reservation %s does not exist.\n", sid(s),
                 s->reservationId.c_str());
    } else {
        dprintfx(D_RESERVATION, "RES: unbind_step: Unbind step %s from reservation %s.\n", sid(s),
                 s->reservationId.c_str());
        reservation_unbind_step(r.get(), s);
    }
    // Cleared last, because the lookup and the log lines above still need the id.
    s->reservationId = string();
}

void Reservations::reservation_unbind_step(cmReservation* r, cmStep* s) {
    // Held across search and removal, so that the position found is still the right one when it is
    // removed.
    WriteGuard w(r->lock, "void cmReservation::unbind_step(cmStep*)");
    int at = r->locate_bound_step(s->id());
    if (at >= 0) {
        r->remove_bound_step(at);
        dprintfx(D_RESERVATION, "RES: cmReservation::unbind_step: %s has been removed from bound_steps of reservation %s.\n",
                 sid(s), r->rec.id.c_str());
    } else {
        dprintfx(D_RESERVATION, "RES: cmReservation::unbind_step: %s is not found in bound_steps of reservation %s.\n",
                 sid(s), r->rec.id.c_str());
    }
}

// Works from a snapshot: the steps of both paths are collected and the bound lists emptied under
// the write lock, then the steps are handled one by one after it is released. Waiting steps return
// to the ordinary queues; running ones merely lose their id.
void Reservations::unbind_all_steps(cmReservation* r) {
    static const char* const fn = "void cmReservation::unbind_all_steps()";
    dprintfx(D_RESERVATION,
             "RES: cmReservation::unbind_all_steps: Unbind all steps from reservation %s. reswaitpath.count()=%d, "
             "resrunningstepspath.count()=%d.\n",
             r->rec.id.c_str(), r->reswaitpath.count(), r->resrunningstepspath.count());
    // The references keep the steps alive after they leave the paths. Collecting them first also
    // avoids changing a path while it is being scanned.
    std::vector<Ref<cmStep>> waiting, running;
    {
        WriteGuard w(r->lock, fn);
        BTreeManager<cmStep, cmStep>::PathVector p1(0, 5), p2(0, 5);
        r->reswaitpath.scan(p1, [&](cmStep* s, int, int) { waiting.emplace_back(s, fn); }, 0, 0);
        r->resrunningstepspath.scan(p2, [&](cmStep* s, int, int) { running.emplace_back(s, fn); }, 0, 0);
        // The two lists describe the same steps position by position and have to be emptied
        // together.
        r->rec.bound_step_ids.clear();
        r->rec.bound_step_occurrences.clear();
    }
    for (Ref<cmStep>& ref : waiting) {
        cmStep* s = ref.get();
        dprintfx(D_RESERVATION, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) is in reswaitpath\n", sid(s),
                 Step::stateName(s->state));
        // Done here because the callback below erases the reservationId, and without it
        // reservation_dequeue_step could no longer connect the step with this reservation.
        r->reswaitpath.dequeue(s);
        rebind(s, [](cmStep* st) {
            st->reservationId = string();
            st->clearMessages();
        });
    }
    for (Ref<cmStep>& ref : running) {
        cmStep* s = ref.get();
        dprintfx(D_RESERVATION, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) in resrunningstepspath\n",
                 sid(s), Step::stateName(s->state));
        // A running step is not requeued, so a short write lock for the id is enough. It is
        // released before the path is changed and the notice sent.
        Step::writeLock(s, nullptr, fn, __LINE__);
        s->reservationId = string();
        Step::unlock(s, nullptr, fn, __LINE__);
        r->resrunningstepspath.dequeue(s);
        sendJobBindInfo(s);
    }
}

// Changes a step's binding while it is out of the queues. The step is write-locked, removed under
// its old binding, changed, and enqueued under the new one. The callback runs with the lock held,
// so it must not lock the step itself.
void Reservations::rebind(cmStep* s, const std::function<void(cmStep*)>& change) {
    static const char* const fn = "Reservations::rebind";
    Step::writeLock(s, nullptr, fn, __LINE__);
    StepSubsystems& q = step_subsystems();
    // A terminated step is in no need of queueing: it gets the change and the notice, and the
    // queues are left alone.
    const bool filed = s->state != STATE_TERMINATED;
    // Has to come before change(s): the dequeue uses the reservation fields to find where the step
    // is filed.
    if (filed) q.dequeue_step(s);
    AuxClassRec* uc = s->userClassRec;
    AuxClassRec* gc = s->groupClassRec;
    bool out = false;
    if (filed && uc && gc) {
        if (s->stepMarks & cmStep::MARK_QUEUED) {
            // `out` records whether the user's list really held the step. The group's list is
            // touched only then, and only then is the step added again below, so a step that was
            // not counted before is not counted afterwards.
            out = uc->queued_steps.remove(s);
            if (out) gc->queued_steps.remove(s);
        } else {
            out = uc->not_queued_steps.remove(s);
            if (out) gc->not_queued_steps.remove(s);
            // The old reasons for not being queued are wiped, so they do not cling to the step
            // when it is added to the lists again.
            s->flags &= ~(cmStep::FLAG_NOT_QUEUED_USER | cmStep::FLAG_NOT_QUEUED_GROUP |
                          cmStep::FLAG_NOT_QUEUED_CLASS_USER);
        }
    }
    s->clearMessages();
    change(s);
    if (filed) {
        // Comes before enqueue_step, so the user and group lists are settled when the step enters
        // the queues.
        if (out && host_.daemon) host_.daemon->queues().add_to_user(s);
        q.enqueue_step(s);
        q.set_work_pending();
    }
    Step::unlock(s, nullptr, fn, __LINE__);
    // Sent after the unlock, so the step is not kept locked while the notice goes out.
    sendJobBindInfo(s);
}
