// The make-reservation request's work (123), stream-free: the checks, the
// limits, the machine selection and the filing of the new reservation.
// The requester and whether it is an administrator come from
// authentication, never from the parameters.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/reservations/Reservations.h"

class MakeReservation {
public:
    MakeReservation(Reservations& rs, const ZvMakeReservationParms& p, const string& requester, bool admin);
    ~MakeReservation();

    // Runs every step under the request's locks; the result code (0 made,
    // or 0 for a repeat of a request already made).
    int do_command();

    int checkRequest();
    int checkLimits();
    // The limits of a recurring request: its expiration and self-overlap.
    int checkRecurringLimits();
    int selectMachines();
    // A recurring request whose machines are not free at every occurrence:
    // the first occurrence's machines, and an alternate choice for each
    // later occurrence where they are not; 0, or -13 when some occurrence
    // has too few machines.
    int selectAltResourceForRecurringReservation(int who, int want, std::vector<cmMachine*>& chosen);
    int makeReservation();

    const string& id() const { return id_; }
    // A recurring request's expiration after checkLimits (-1 none).
    int64_t expiration() const { return expiration_; }
    bool duplicate() const { return duplicate_; }
    const std::vector<std::pair<int64_t, std::vector<string>>>& alternates() const { return alternates_; }
    // The reservation made (null when none).
    cmReservation* made() const { return made_.get(); }

private:
    // The stored reservation is the one this request asks for.
    bool same_request(cmReservation* r) const;
    int mode_word() const;

    Reservations& rs_;
    const ZvMakeReservationParms& p_;
    string requester_;
    bool admin_;
    string id_;
    bool duplicate_ = false;
    const bool recurring_;
    int64_t expiration_ = -1;
    int64_t search_end_ = 0;
    // Alternates: an occurrence's start and its machines' names.
    std::vector<std::pair<int64_t, std::vector<string>>> alternates_;
    UserRec* user_ = nullptr;
    GroupRec* group_ = nullptr;
    Ref<cmStep> step_;
    std::vector<Ref<cmMachine>> selected_;
    Ref<cmReservation> made_;
};

// The latest start the request accepts (year 9999), so that every end time
// and window stays within 64 bits.
constexpr int64_t RESERVATION_LATEST_START = 253402300799LL;
