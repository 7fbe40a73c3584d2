/*
 * Answers a reservation query by walking the global reservations, copying each record, testing the
 * copy against the request and encoding the accepted ones into a memory stream. The encoding is
 * done ahead of the answer, so the count and the bytes grow together and a record that fails
 * leaves no trace in either. The same copying function supplies the change order to the schedd, so
 * both carry a record in the same form.
 */
#include "cm/reservations/Query.h"

#include <algorithm>

#include "zvapi/core/Log.h"
#include "zvapi/net/Element.h"

namespace {
// Exact comparison over the whole list. An empty list gives false, so callers test the size first
// where an empty list is to mean no restriction.
bool listed(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}
}  // namespace

bool selectReservation(const Reservation& r, const QueryParms& q) {
    if (q.userlist.size() > 0 && !listed(q.userlist, r.owner)) return false;
    if (q.grouplist.size() > 0 && !listed(q.grouplist, r.group)) return false;
    if (q.hostlist.size() > 0) {
        // A reservation without machines cannot match a host list, not even by "all". Otherwise
        // one shared name is enough: a list holding b accepts a reservation on a and b.
        bool any = listed(q.hostlist, string("all")) && !r.reserved_nodes.empty();
        for (size_t i = 0; !any && i < r.reserved_nodes.size(); ++i) any = listed(q.hostlist, r.reserved_nodes[i]);
        if (!any) return false;
    }
    if (q.list9.size() > 0 && !(listed(q.list9, string("all")) && !r.reserved_nodes.empty())) return false;
    return true;
}

Reservation reservation_wire_copy(const cmReservation& r) {
    Reservation copy = r.snapshot();
    // The link taken over by the snapshot is cleared first, so only a parent travels with an
    // occurrence, and that one is a separate copy and not the live record.
    copy.first_occurrence = Ref<Reservation>();
    if (!r.is_parent()) return copy;
    if (Ref<cmReservation> occ = r.first_occurrence())
        copy.first_occurrence = Ref<Reservation>::make("reservation_wire_copy", occ->snapshot());
    return copy;
}

// The flags choose how to select: by id list, everything, or the combined lists of
// selectReservation. Results add to count_ and records_, which are not reset here, so an object
// serves one query.
int ReservationQuery::run(const QueryParms& q) {
    const int flags = q.query_flags;
    if (flags & QueryParms::QUERY_ALL) {
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_ALL\n");
    } else if (flags & QueryParms::QUERY_RESERVATION) {
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: %d reservations are on the list\n", q.reservationlist.size());
    } else {
        if (flags & QueryParms::QUERY_HOST)
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_HOST: %d hosts are on the list; first one is %s\n",
                     q.hostlist.size(), q.hostlist.size() ? q.hostlist[0].c_str() : "");
        if (flags & QueryParms::QUERY_USER)
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_USER: %d users are on the list\n", q.userlist.size());
        if (flags & QueryParms::QUERY_GROUP)
            dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_GROUP: %d groups are on the list\n",
                     q.grouplist.size());
        if (flags & QUERY_JX_BASE_PARTITION)
            dprintfx(D_RESERVATION,
                     "RES: QueryReservationsCmd: QUERY_JX_BASE_PARTITION: %d JX BPs are on the list; first one is %s\n",
                     q.list9.size(), q.list9.size() ? q.list9[0].c_str() : "");
    }
    // The selection, in identifier order, from the global index's
    // references (its lock is given back before any record lock is
    // taken). Each record is copied under its read lock, tested and
    // encoded from the copy; one that cannot be encoded is left out of the
    // count and the bytes.
    records_.setRouteFlag(QUERY_RESERVATIONS_ANSWER_ROUTE);
    // The references returned by all() keep each record in being while it is copied, even if it
    // leaves the index meanwhile.
    for (Ref<cmReservation>& r : rs_.all()) {
        Reservation copy = reservation_wire_copy(*r);
        bool take;
        if (flags & QueryParms::QUERY_RESERVATION) take = listed(q.reservationlist, copy.id);
        else if (!(flags & QueryParms::QUERY_ALL)) take = selectReservation(copy, q);
        else take = true;
        if (!take) {
            dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Reservation %s is not on the specified list.\n",
                     copy.id.c_str());
            continue;
        }
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: send reservation %s to API.\n", copy.id.c_str());
        // Remembers where this record starts. A route that fails half way has already written
        // bytes, and truncating to the mark removes them so the next record follows the last
        // complete one.
        const size_t mark = records_.size();
        Element* e = &copy;
        if (!records_.route(e)) {
            records_.truncate(mark);
            dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send reservation %s to API.\n", copy.id.c_str());
            continue;
        }
        count_++;
    }
    records_.setRouteFlag(0);
    return count_;
}
