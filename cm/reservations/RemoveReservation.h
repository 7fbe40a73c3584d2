// The remove-reservation request's work (125), stream-free: the
// reservations it names or selects go to CANCEL, out of their timed queues
// and the active path, into the remove queue, and the schedd is told. The
// requester and whether it is an administrator come from authentication.
#pragma once

#include <vector>

#include "cm/reservations/Reservations.h"
#include "zvapi/model/reservation/ReservationChangeParms.h"

class RemoveReservation {
public:
    RemoveReservation(Reservations& rs, const ZvRemoveReservationParms& p, const string& requester, bool admin);
    ~RemoveReservation();

    // Collects and cancels; 0 when every named reservation went (or, for a
    // selection, whatever it selected), else the code of the first refusal
    // of a named one (-17 unknown, -21 finished, -19 not the requester's).
    int do_command();
    // The number cancelled.
    int removed() const { return removed_; }

private:
    void collect();
    void remove_recurring(cmReservation* p);
    void cancel(cmReservation* r);
    void dequeue(cmReservation* r);
    bool window(cmReservation* p, const cmReservation* occ, int cur);
    void cancelled(cmReservation* p);
    void note(int rc);

    Reservations& rs_;
    const ZvRemoveReservationParms& p_;
    string requester_;
    bool admin_;
    // The reservations to go, and whether each was named by its id.
    std::vector<Ref<cmReservation>> list_;
    std::vector<bool> named_;
    int rc_ = 0;
    int removed_ = 0;
};
