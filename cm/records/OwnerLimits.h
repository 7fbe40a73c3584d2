// Reading the limits of a user or group record from its stanza (shared by
// UserRec and GroupRec, which differ only in their texts).
#pragma once

#include <climits>

#include "cm/records/RecordServices.h"
#include "cm/records/RecordStanza.h"
#include "zvapi/core/Log.h"

// Initialised by position, so the order of the fields matters. Each text is a printf format whose
// conversions must match the arguments passed in take_owner_limits.
struct OwnerTexts {
    int type = 0;
    const char* missing = nullptr;
    const char* built = nullptr;
    const char* reservations = nullptr;
    const char* fairshare = nullptr;
    const char* reconfig = nullptr;
};

// Overwrites the limits in the record on both paths; `reconfiguring` changes the logging alone.
template <class Rec>
void take_owner_limits(Rec& r, const OwnerTexts& t, const char* caller, bool reconfiguring) {
    StanzaRef s = record_stanza(r.name, t.type, t.missing, caller);
    r.maxjobs = s->maxjobs();
    r.maxqueued = s->maxqueued();
    r.maxidle = s->maxidle();
    r.max_total_tasks = s->max_total_tasks();
    if (!reconfiguring) dprintfx(D_FULLDEBUG, t.built, r.name.c_str(), r.max_total_tasks);
    r.max_reservations = s->max_reservations();
    r.max_reservation_expiration = s->max_reservation_expiration();
    r.max_reservation_duration = s->max_reservation_duration();
    int64_t e = r.max_reservation_expiration;
    // The format prints this with %d, so the value is clamped to int for the log: 3000000000 shows
    // as 2147483647, while the record keeps what it was given.
    int shown = e > INT_MAX ? INT_MAX : e < INT_MIN ? INT_MIN : (int)e;
    if (!reconfiguring)
        dprintfx(D_RESERVATION, t.reservations, r.name.c_str(), r.max_reservations, r.max_reservation_duration, shown);
    r.fair_shares = s->fair_shares();
    if (!reconfiguring && record_services().fairShareOn())
        dprintfx(D_FAIRSHARE, t.fairshare, r.name.c_str(), r.fair_shares);
    // The argument order follows the text: maxjobs comes third, printed as max_steps_running.
    if (reconfiguring)
        dprintfx(D_ALWAYS, t.reconfig, r.name.c_str(), r.maxqueued, r.maxidle, r.maxjobs, r.max_total_tasks);
}
