// The reservation query's work (127), stream-free: the selection from the
// global index and the records encoded ahead, so that the count the answer
// announces is the number of records that follow.
#pragma once

#include <vector>

#include "cm/reservations/Reservations.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/net/PayloadStream.h"

// Base-partition selection bit of the reservation query.
constexpr int QUERY_JX_BASE_PARTITION = 0x4000;
// The route flag of the answer's records: (3 << 28) | (8 << 24) | 127.
constexpr unsigned QUERY_RESERVATIONS_ANSWER_ROUTE = 0x3800007Fu;

// The record test of a reservation against the query's lists: each
// non-empty list must match (a user list the owner, a group list the owning
// group, a host list one reserved machine or "all" any machine). Torus
// base partitions are not reserved by anything yet: a base-partition list
// matches "all" only for reservations with machines.
bool selectReservation(const Reservation& r, const QueryParms& q);

// The record as it travels to a command or a schedd: a copy taken under its
// read lock, with a recurring reservation's current occurrence (a copy
// taken under that occurrence's own lock, after the parent's is released).
Reservation reservation_wire_copy(const cmReservation& r);

class ReservationQuery {
public:
    explicit ReservationQuery(Reservations& rs) : rs_(rs) {}
    // Selects and encodes; the number of records encoded.
    int run(const QueryParms& q);
    int count() const { return count_; }
    // The encoded records, as they travel in the answer's second record.
    const PayloadStream& records() const { return records_; }

private:
    Reservations& rs_;
    PayloadStream records_;
    int count_ = 0;
};
