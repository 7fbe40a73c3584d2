// The exchange of all reservations with a schedd that came back: the schedd
// sends its stored copies (request 132, or the answer to order 131), the
// daemon reconciles them with what it holds and sends back the copies the
// schedd is to store.
//
// Every received copy must be of the peer schedd (its schedd host and its
// identifier's host are the authenticated peer's name); others are refused
// and never touch the reservations of another schedd. A recreated
// reservation is held to the limits a new one is held to.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/reservations/Reservations.h"

class ZvStream;

class ReservationSync {
public:
    // `schedd`: the peer's machine name, from the authenticated connection.
    ReservationSync(Reservations& rs, const string& schedd);
    ~ReservationSync();
    ReservationSync(const ReservationSync&) = delete;
    ReservationSync& operator=(const ReservationSync&) = delete;

    // The whole exchange on a stream positioned at the schedd's list: 1
    // when it succeeded, 0 otherwise (logged). `skip_to_end`: the rest of
    // the schedd's record is skipped before the answer (a request's own
    // record); an order's reader leaves that to the next reader of the
    // connection, which skips to its record first.
    int syncReservations(ZvStream& s, bool skip_to_end = true);

    // Reconciles the received copies; afterwards answer() holds what goes
    // back. Takes "Update Queues" for a batch of copies at a time.
    void process_reservations(std::vector<Ref<Reservation>>& received);

    // One received copy against one held reservation: false drops the
    // received one; true keeps it (the held one may have joined
    // `conflict`).
    bool recover_reservation(const Reservation& r, cmReservation* e, std::vector<Ref<cmReservation>>& conflict);

    const std::vector<Ref<cmReservation>>& answer() const { return answer_; }
    int received_count() const { return received_; }
    int sent_count() const { return sent_; }
    // The longest single hold of "Update Queues" by the reconciliation.
    int64_t longest_hold_us() const { return longest_hold_us_; }

    // The copy is the peer's: its schedd host and its identifier's host.
    bool ours(const Reservation& r) const;
    // Why a copy of the peer's that is not held is refused ("" when it may
    // be recreated): over a limit, or on a machine that permits none.
    string refusal(const Reservation& r) const;

private:
    // One received copy against the held reservations it may displace.
    void reconcile(Reservation& r, const std::vector<Ref<cmReservation>>& held,
                   std::vector<Ref<cmReservation>>& removal);
    void recreate(const Reservation& r);
    // A recurring reservation's stored occurrence made again on c.
    void recreate_occurrence(cmReservation* c, const Reservation& r);
    void discard(const Reservation& r, bool conflict);
    void cancel(cmReservation* e);

    Reservations& rs_;
    string schedd_;
    int64_t now_ = 0;
    int received_ = 0;
    int sent_ = 0;
    int64_t longest_hold_us_ = 0;
    std::vector<Ref<cmReservation>> answer_;
};

// The two reservations' windows overlap: one starts no later than the
// other ends (a window ending as the other starts counts as overlapping).
bool reservation_windows_overlap(const Reservation& a, const Reservation& b);
// They share a reserved machine.
bool reservation_nodes_overlap(const Reservation& a, const Reservation& b);
