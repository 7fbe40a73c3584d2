// The reservation requests a user's command sends: make (123) and job bind
// (126). Both serve through the daemon's reservations (cm/reservations);
// the requester and its administrator rights come from authentication.
#pragma once

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/StepRequest.h"
#include "cm/handlers/UserRequest.h"
#include "zvapi/model/reservation/Reservation.h"

#include "cm/reservations/cmReservation.h"

class Reservations;

// Makes a reservation; answers 0 or a negative result code. The
// reservation is filed before the answer; when the answer cannot be
// written, the filing is undone.
class MakeReservationInboundTransaction : public UserRequest<ZvMakeReservationParms> {
public:
    static constexpr AllCommands requests[] = {CMD_MAKE_RESERVATION};
    using UserRequest::UserRequest;

protected:
    void arrived() override;
    int refused(Refusal why) override;
    int serve(ZvMakeReservationParms& p) override;
    bool answer(ZvStream& s, int result) override;

private:
    Ref<cmReservation> made_;
};

// Binds steps to a reservation, or unbinds them; answers after the
// request's and the steps' checks (a request none of whose steps passes is
// refused with the first step's reason), then rebinds each accepted step.
class JobBindInboundTransaction : public StepRequest<ZvBindParms> {
public:
    static constexpr AllCommands requests[] = {CMD_JOB_BIND};
    using StepRequest::StepRequest;
    ~JobBindInboundTransaction() override;

    int check_step(cmStep* s) override;
    void process_step(cmStep* s) override;

protected:
    void arrived() override;
    int refused(Refusal why) override;
    int serve(ZvBindParms& p) override;
    void after_answer() override;

private:
    int select_steps();
    // Records the first step's refusal code; answers 0 (refused).
    int refuse_step(int rc);

    Reservations* rs_ = nullptr;
    std::vector<cmStep*> steps_;
    int refusal_ = 0;
    bool unchanged_ = false;
    Ref<cmReservation> reservation_;
    string id_;
    int unbind_ = 0;
    int method_ = 0;
    bool accepted_ = false;
};
