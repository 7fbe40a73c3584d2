// The orders of the central manager to the schedd that keeps a
// reservation's copy: change (124, the whole record), remove (125) and job
// bind (126). Each runs on the machine queue's thread, reads the record
// when it runs, and waits for one int acknowledgement; an order that fails
// is sent again at most max_attempts times, each attempt logged.
#pragma once

#include "cm/reservations/cmReservation.h"
#include "zvapi/net/TransAction.h"

class ReservationOrder : public OutboundTransAction {
public:
    static constexpr int max_attempts = 5;
    ReservationOrder(int command, const char* name);
    int set_thread_control() override;
    int reInit() override;
    const char* name() const { return name_; }

private:
    const char* name_;
};

class ChangeReservationOutboundTransaction : public ReservationOrder {
public:
    explicit ChangeReservationOutboundTransaction(cmReservation* r);
    ~ChangeReservationOutboundTransaction() override;
    void do_command() override;

private:
    Ref<cmReservation> r_;
};

class RemoveReservationOutboundTransaction : public ReservationOrder {
public:
    explicit RemoveReservationOutboundTransaction(cmReservation* r);
    ~RemoveReservationOutboundTransaction() override;
    void do_command() override;

private:
    Ref<cmReservation> r_;
};

class JobBindOutboundTransaction : public ReservationOrder {
public:
    JobBindOutboundTransaction(const string& step, const string& reservation, int method);
    void do_command() override;
    const string& step_id() const { return step_; }
    const string& reservation_id() const { return reservation_; }
    int method() const { return method_; }

private:
    string step_;
    string reservation_;
    int method_;
};

// The body of the action-required mail.
string setup_error_mail_body(const Reservation& r, const std::vector<int>& availability, const string& invading,
                             const string& torus);
