/*
 * Turns change and remove requests into result codes, provided the daemon has reservations and its
 * backfill setting is on. A change has two stages that share one work object: serve builds it,
 * waits for the step and computes the code, and after_answer lets the same object finish once the
 * code has gone out. A remove has no later stage, so its object lives only inside serve.
 */
#include "cm/handlers/ReservationChanges.h"

#include "cm/daemon/DaemonContext.h"
#include "cm/reservations/ChangeReservation.h"
#include "cm/reservations/Install.h"
#include "cm/reservations/RemoveReservation.h"
#include "cm/reservations/Reservations.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"

namespace {
// Null covers both a daemon without reservations and one whose backfill setting is off; the
// callers answer both with the same code.
Reservations* backfill_reservations(const InboundTransAction& t, const char* cmd) {
    DaemonContext* d = daemon_context(t);
    Reservations* rs = d ? cmreservations::of(*d) : nullptr;
    if (!rs || !rs->settings().backfill) {
        dprintfx(D_ALWAYS, "RES: %s: %s: Advance Reservation does not support the %s scheduler.\n", cmd,
                 reservation_rc(RESERVATION_SCHEDULER_NOT_SUPPORTED), "configured");
        return nullptr;
    }
    return rs;
}
}  // namespace

// ---- change

ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction() = default;

void ChangeReservationInboundTransaction::arrived() { dprintfx(D_ALWAYS, "RES: Got ChangeReservationCmd from API\n"); }

int ChangeReservationInboundTransaction::refused(Refusal why) {
    UserRequest::refused(why);
    if (why == UNREADABLE) dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: receiveRequestfromAPI failed.\n");
    // Each refusal other than UNREADABLE is answered as missing permission.
    return why == UNREADABLE ? RESERVATION_REQUEST_NOT_RECEIVED : RESERVATION_NO_PERMISSION;
}

int ChangeReservationInboundTransaction::serve(ZvChangeReservationParms& p) {
    Reservations* rs = backfill_reservations(*this, "ChangeReservationCmd");
    if (!rs) return RESERVATION_SCHEDULER_NOT_SUPPORTED;
    // Held in a member, not a local, because after_answer needs the same object after serve has
    // returned.
    change_ = std::make_unique<ChangeReservation>(*rs, p, requester(), administrator());
    {
        // The wait for a step that has not reached the daemon yet holds no
        // lock.
        ControlRelease free;
        change_->wait_for_step();
    }
    // Stands outside the block above, so the release covers the wait but not the change itself.
    return change_->do_command();
}

void ChangeReservationInboundTransaction::after_answer() {
    // Null when the request was refused before serve built the object.
    if (change_) change_->after_answer();
    change_.reset();
}

// ---- remove

void RemoveReservationInboundTransaction::arrived() { dprintfx(D_ALWAYS, "RES: Got RemoveReservationCmd from API\n"); }

int RemoveReservationInboundTransaction::refused(Refusal why) {
    UserRequest::refused(why);
    dprintfx(D_ALWAYS, "Error found processing RemoveReservationCmd.\n");
    return why == UNREADABLE ? RESERVATION_REQUEST_NOT_RECEIVED : RESERVATION_NO_PERMISSION;
}

int RemoveReservationInboundTransaction::serve(ZvRemoveReservationParms& p) {
    Reservations* rs = backfill_reservations(*this, "RemoveReservationCmd");
    if (!rs) return RESERVATION_SCHEDULER_NOT_SUPPORTED;
    RemoveReservation remove(*rs, p, requester(), administrator());
    return remove.do_command();
}
