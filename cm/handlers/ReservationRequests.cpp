/*
 * Makes reservations and binds steps to them or unbinds them, with the work split around the
 * answer. A made reservation is filed first and kept in made_, so that answer can take it back if
 * the requester cannot be told. A bind or unbind goes the other way: serve only checks the request
 * and gathers the acceptable steps in steps_, and after_answer changes them under the update
 * queues lock. Between the two, accepted_ says whether there is work left, and the destructor
 * releases whatever was not handed on.
 */
#include "cm/handlers/ReservationRequests.h"

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/StepScans.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/Install.h"
#include "cm/reservations/MakeReservation.h"
#include "cm/reservations/Reservations.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/net/ZvStream.h"

namespace {
Reservations* reservations_of(const InboundTransAction& t) {
    DaemonContext* d = daemon_context(t);
    return d ? cmreservations::of(*d) : nullptr;
}
}  // namespace

// ---- make

void MakeReservationInboundTransaction::arrived() {}

int MakeReservationInboundTransaction::refused(Refusal why) {
    UserRequest::refused(why);
    if (why == UNREADABLE)
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: receiveRequestfromSchedd failed.\n");
    return why == UNREADABLE ? RESERVATION_REQUEST_NOT_RECEIVED : RESERVATION_NO_PERMISSION;
}

int MakeReservationInboundTransaction::serve(ZvMakeReservationParms& p) {
    Reservations* rs = reservations_of(*this);
    if (!rs) return RESERVATION_SCHEDULER_NOT_SUPPORTED;
    MakeReservation make(*rs, p, requester(), administrator());
    int rc = make.do_command();
    // The reference outlives the local MakeReservation object, so answer can still reach the
    // reservation. After a failure made_ stays empty and answer has nothing to undo.
    if (rc == 0 && make.made()) made_ = Ref<cmReservation>(make.made(), "MakeReservationInboundTransaction");
    return rc;
}

bool MakeReservationInboundTransaction::answer(ZvStream& s, int result) {
    bool ok = UserRequest::answer(s, result);
    if (!ok && made_) {
        // The requester never learned of it: the reservation goes again.
        dprintfx(D_ALWAYS, "RES: MakeReservationCmd: the answer for reservation %s was not delivered; it is removed.\n",
                 made_->rec.id.c_str());
        if (Reservations* rs = reservations_of(*this)) {
            // Taken before unfile, as after_answer of a bind takes it before it touches steps.
            UpdateQueuesLock uq("MakeReservationInboundTransaction::answer");
            rs->unfile(made_.get());
        }
    }
    // Dropped on both outcomes; the transaction needs the reservation no longer.
    made_.reset();
    return ok;
}

// ---- job bind

JobBindInboundTransaction::~JobBindInboundTransaction() {
    // Steps remain here when after_answer did not take them, for instance because the reservation
    // was cancelled after the answer. In the normal course the swap there has left the list empty.
    release_refs(steps_);
    reservation_.reset();
    // Dispatching is only prompted when at least one step was accepted; a refused request changed
    // nothing that could matter to it.
    if (accepted_)
        if (DaemonContext* d = daemon_context(*this)) d->tap_dispatch();
}

void JobBindInboundTransaction::arrived() { dprintfx(D_RESERVATION, "RES: Got JobBindCmd from API\n"); }

int JobBindInboundTransaction::refused(Refusal why) {
    StepRequest::refused(why);
    dprintfx(D_ALWAYS, "RES: %s: Error found processing JobBindCmd command.\n",
             reservation_rc(RESERVATION_REQUEST_NOT_RECEIVED));
    return why == UNREADABLE ? RESERVATION_REQUEST_NOT_RECEIVED : RESERVATION_NO_PERMISSION;
}

int JobBindInboundTransaction::serve(ZvBindParms& p) {
    rs_ = reservations_of(*this);
    if (!rs_ || !rs_->settings().backfill) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 reservation_rc(RESERVATION_SCHEDULER_NOT_SUPPORTED), "configured");
        return RESERVATION_SCHEDULER_NOT_SUPPORTED;
    }
    take_requester();
    joblist = p.job_list;
    steplist = p.step_list;
    dprintfx(D_RESERVATION, "RES: JobBindCmd: requestor=%s, isZVadmin=%d, securityId=%s\n", requester_name.c_str(),
             requester_admin ? 1 : 0, requester_name.c_str());
    // Kept in members because check_step and process_step are handed only the step and must find
    // the request's terms here.
    id_ = p.reservation_id;
    unbind_ = p.unbind;
    method_ = p.binding_method;
    if (unbind_) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Unbind Request\n");
        // An unbind looks up no reservation and ignores the id and method given; the steps alone
        // decide whether it can go on.
        return select_steps();
    }
    // 0 is let through here and means that the reservation's own mode chooses the method further
    // down.
    if (method_ != 0 && method_ != RESERVATION_FIRM && method_ != RESERVATION_SOFT) return RESERVATION_REQUEST_NOT_RECEIVED;
    int occ;
    string base = cut_occurrence_id(id_, occ);
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Bind Request to Reservation %s\n", id_.c_str());
    const char* rc17 = reservation_rc(RESERVATION_NOT_EXIST);
    if (id_.empty()) return RESERVATION_NOT_EXIST;
    reservation_ = rs_->find(id_);
    if (!reservation_) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Reservation %s does not exist.\n", rc17, id_.c_str());
        return RESERVATION_NOT_EXIST;
    }
    // The checks below all read this one copy, so they judge a single state. It can be out of date
    // by the time the steps are bound, which is why after_answer looks at the state again.
    Reservation r = reservation_->snapshot();
    // An id that names an occurrence fits only a reservation of type 1. On another type it is
    // answered as not existing, although the reservation was found.
    if (occ >= 0 && r.reservation_type != 1) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Reservation %s is not recurring reservation. \n", rc17, r.id.c_str());
        return RESERVATION_NOT_EXIST;
    }
    if (r.state == RESERVATION_CANCEL || r.state == RESERVATION_COMPLETE) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: reservation %s is in the %s state.\n",
                 reservation_rc(RESERVATION_WRONG_STATE), r.id.c_str(), reservation_state(r.state));
        return RESERVATION_WRONG_STATE;
    }
    if (!requester_admin && !r.canUse(requester_name)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: %s has no permission to bind steps to reservation %s.\n",
                 reservation_rc(RESERVATION_NO_PERMISSION), requester_name.c_str(), r.id.c_str());
        return RESERVATION_NO_PERMISSION;
    }
    // Settled before the steps are checked, because check_step compares method_ with each step's
    // present binding. A mode with the RESERVATION_FIRM bit set gives firm, any other mode soft.
    if (method_ == 0) method_ = (r.mode & RESERVATION_FIRM) ? RESERVATION_FIRM : RESERVATION_SOFT;
    return select_steps();
}

// The steps are checked before the answer, so that a request none of whose
// steps can be bound is refused with the first step's reason.
int JobBindInboundTransaction::select_steps() {
    // Both are filled in by refuse_step while the lists are scanned, and read only when no step
    // was left.
    refusal_ = 0;
    unchanged_ = false;
    if (!joblist.empty()) scan_cmdjoblist(steps_);
    if (!steplist.empty()) scan_cmdsteplist(steps_);
    // A step can be named both through its job and by itself, yet must be bound only once.
    unique_steps(steps_);
    if (steps_.empty()) {
        // If one step is already bound as asked and the next is not idle, the not-idle code is
        // returned. If all were already bound, the answer is 0. Lists that match no step at all
        // give RESERVATION_JOBSTEP_NOT_EXIST.
        if (refusal_ != 0) return refusal_;
        // Steps already bound as asked: nothing to do, which is no failure.
        return unchanged_ || (joblist.empty() && steplist.empty()) ? 0 : RESERVATION_JOBSTEP_NOT_EXIST;
    }
    accepted_ = true;
    return 0;
}

int JobBindInboundTransaction::refuse_step(int rc) {
    if (rc == 0) unchanged_ = true;
    // The first nonzero code stays. A 0 does not occupy the place: after codes 0, A, B the
    // recorded one is A.
    if (refusal_ == 0) refusal_ = rc;
    return 0;
}

void JobBindInboundTransaction::after_answer() {
    if (!accepted_ || !rs_) return;
    static const char* const fn = "JobBindInboundTransaction::after_answer";
    UpdateQueuesLock uq(fn);
    if (!unbind_ && reservation_) {
        // Read from the live record under the lock, since the reservation may have ended after
        // serve took its snapshot. Returning here leaves steps_ filled for the destructor to
        // release.
        int st = reservation_->rec.state;
        if (st == RESERVATION_CANCEL || st == RESERVATION_COMPLETE) {
            dprintfx(D_RESERVATION | D_QUEUE,
                     "RES: JobBindInboundTransaction::do_command: Reservation %s is in %s state. The bind request is "
                     "ignored.\n",
                     reservation_->rec.id.c_str(), reservation_state(st));
            return;
        }
    }
    std::vector<cmStep*> steps;
    // Moves the steps out of the member, so that the destructor finds an empty list and does not
    // release them a second time.
    steps.swap(steps_);
    check_for_coschedule_steps(steps);
    process_step_list(steps);
}

// The order of the tests decides the code when several apply: a running step that the requester
// may not touch is refused for permission, not for its state.
int JobBindInboundTransaction::check_step(cmStep* s) {
    const char* sid = s->id().c_str();
    if (!check_permission(s)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s has no permission to bind or unbind step %s.\n", requester_name.c_str(),
                 sid);
        return refuse_step(RESERVATION_NO_PERMISSION);
    }
    if (!unbind_) {
        if (!s->isIdleLike()) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s(STATE:%s) is not in an idle-like state. Bind request is ignored.\n",
                     sid, Step::stateName(s->state));
            return refuse_step(RESERVATION_JOBSTEP_NOT_IDLE);
        }
        // Both must match. The same reservation with another method passes, so a soft binding can
        // be turned into a firm one.
        if (s->reservationId == id_ && s->reservationBinding == method_) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s is already bound to reservation %s. Bind request is ignored.\n",
                     sid, id_.c_str());
            return refuse_step(0);
        }
        if (s->recurringMark && method_ == RESERVATION_SOFT) {
            dprintfx(D_ALWAYS,
                     "RES: JobBindCmd: step %s is recurring step, can NOT soft binding to reservation %s. Bind request "
                     "is ignored.\n",
                     sid, id_.c_str());
            return refuse_step(RESERVATION_RECURRING_STEP_SOFT_BIND);
        }
    } else if (s->requestedResId.empty() && s->reservationId.empty()) {
        // Reached only when both ids are empty; a step that has merely requested a reservation can
        // still be unbound.
        dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s is not bound to any reservation. Unbind request is ignored.\n", sid);
        return refuse_step(RESERVATION_REQUEST_DATA_NOT_VALID);
    }
    if (s->stepVars() && (s->stepVars()->flags & StepVars::SCALE_ACROSS)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Reservation binding is not supported for scale-across step %s.\n", sid);
        return refuse_step(RESERVATION_SCALE_ACROSS_STEP);
    }
    // Binding has already demanded an idle-like state, so this matters for unbinding alone, where
    // a running step is acceptable but a finished one is not.
    if (unbind_ && completed_state(s->state)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s is completed or removed\n", sid);
        return refuse_step(RESERVATION_JOBSTEP_NOT_IDLE);
    }
    // Applies to binding only; a step of this type can still be unbound.
    if (!unbind_ && s->jobType == 4) {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Not binding JX step %s to non-JX reservation %s. Bind request is ignored.\n",
                 sid, reservation_ ? reservation_->rec.id.c_str() : id_.c_str());
        return refuse_step(RESERVATION_NO_RESOURCE);
    }
    return 1;
}

void JobBindInboundTransaction::process_step(cmStep* s) {
    dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s\n", s->id().c_str());
    // The lambda captures these locals by reference, so it is valid only until process_step
    // returns.
    const string id = id_;
    const int method = method_;
    const bool unbind = unbind_ != 0;
    Reservations* rs = rs_;
    rs->rebind(s, [&](cmStep* st) {
        // Comes before the new values are written, while the step still carries the id of the
        // reservation it is leaving. The same call serves a move between reservations and a plain
        // unbind.
        rs->unbind_step(st);
        if (!unbind) {
            st->reservationId = id;
            st->reservationBinding = method;
        } else {
            st->reservationBinding = 0;
        }
    });
}
