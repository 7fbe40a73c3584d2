// The change (124) and remove (125) reservation requests a user's command
// sends. Both serve through the daemon's reservations (cm/reservations) and
// answer after their work, so that a refusal reaches the requester; the
// requester and its administrator rights come from authentication.
#pragma once

#include <memory>

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/UserRequest.h"
#include "cm/reservations/ChangeReservation.h"
#include "zvapi/model/reservation/ReservationChangeParms.h"

// Changes a reservation; answers 0 or a negative result code. The schedd
// is told and a step named by the change is bound after the answer.
class ChangeReservationInboundTransaction : public UserRequest<ZvChangeReservationParms> {
public:
    static constexpr AllCommands requests[] = {CMD_CHANGE_RESERVATION};
    using UserRequest::UserRequest;
    ~ChangeReservationInboundTransaction() override;

protected:
    void arrived() override;
    int refused(Refusal why) override;
    int serve(ZvChangeReservationParms& p) override;
    void after_answer() override;

private:
    std::unique_ptr<ChangeReservation> change_;
};

// Cancels the reservations a request names or selects; answers 0, or the
// code of the first named reservation it could not remove.
class RemoveReservationInboundTransaction : public UserRequest<ZvRemoveReservationParms> {
public:
    static constexpr AllCommands requests[] = {CMD_REMOVE_RESERVATION};
    using UserRequest::UserRequest;

protected:
    void arrived() override;
    int refused(Refusal why) override;
    int serve(ZvRemoveReservationParms& p) override;
};
