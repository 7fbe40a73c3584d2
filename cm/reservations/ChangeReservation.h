// The change-reservation request's work (124), stream-free: the checks and
// limits, the selection of the machines the changed reservation will hold
// and the change itself. The requester and whether it is an administrator
// come from authentication, never from the parameters.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/reservations/MachineSelection.h"
#include "cm/reservations/Reservations.h"
#include "zvapi/model/reservation/ReservationChangeParms.h"

class GroupRec;
class UserRec;

class ChangeReservation {
public:
    ChangeReservation(Reservations& rs, const ZvChangeReservationParms& p, const string& requester, bool admin);
    ~ChangeReservation();

    // Gives a step named by a change by job step the time to reach the
    // daemon (step_waits of a second each, on the daemon's clock). Called
    // without the control lock.
    void wait_for_step();
    static inline int step_waits = 10;
    // The checks, the selection and the change under the request's locks;
    // 0 or a negative result code. Nothing is changed on a refusal.
    int do_command();
    // After the answer: the schedd gets the changed reservation and the
    // step of a change by job step is bound to it.
    void after_answer();

    int checkRequest();
    int checkLimits();
    int prepareResourceSpaceForSelectResources();
    int selectMachines();
    // A whole recurring reservation: the first occurrence's machines and
    // an alternate choice for each later occurrence where they are taken;
    // 0 or -13.
    int selectAltResourceForRecurringReservation();
    // The alternates found: an occurrence's start and its machines' names.
    const std::vector<std::pair<int64_t, std::vector<string>>>& alternates() const { return alternates_; }
    int selectNimbrelResources();
    int changeReservation();

    // Derived values, readable by tests.
    int64_t new_start() const { return start_; }
    int64_t setup_begin() const { return setup_begin_; }
    int64_t new_duration() const { return duration_; }
    bool change_time_period() const { return change_time_period_; }
    bool change_machine_resources() const { return change_machine_resources_; }

private:
    bool period_given() const { return p_.start_kind == 0 || p_.start_kind == 1; }
    bool duration_given() const { return p_.duration_kind == 2 || p_.duration_kind == 3; }
    std::vector<string> reserved_hosts() const;
    int gather();
    void keep(const std::vector<cmMachine*>& in, std::vector<Ref<cmMachine>>& out);
    static std::vector<cmMachine*> raw(const std::vector<Ref<cmMachine>>& v);
    void restore_freed();
    void record_occurrence_alternate(int64_t old_start);
    void set_schedule(cmReservation* r);
    int select_for_every_occurrence();
    ressel::RecurringRequest every_occurrence() const;
    int check_recurring_times(const Reservation& r, int64_t now, int64_t advance);
    void bind_requested_step();

    Reservations& rs_;
    ZvChangeReservationParms p_;
    string requester_;
    bool admin_;
    Ref<cmReservation> r_;
    // A single-occurrence change: the recurring reservation, r_ being its
    // current occurrence until the change is made.
    Ref<cmReservation> parent_;
    Ref<cmStep> step_;
    UserRec* user_ = nullptr;
    GroupRec* group_ = nullptr;

    int node_kind_ = -1;
    int64_t start_ = 0;
    int64_t duration_ = 0;
    int64_t setup_lead_ = 0;
    int64_t setup_begin_ = 0;
    int64_t end_ = 0;
    int new_count_ = 0;
    bool change_time_period_ = true;
    bool change_machine_resources_ = true;
    int to_add_ = 0;
    int to_delete_ = 0;
    int to_select_ = 0;
    std::vector<string> new_hosts_;

    std::vector<Ref<cmMachine>> selected_;
    std::vector<Ref<cmMachine>> added_;
    std::vector<Ref<cmMachine>> deleted_;
    std::vector<string> deleted_names_;
    Ref<cmReservation> freed_;
    bool changed_ = false;
    int64_t expiration_ = -1;
    bool expiration_changed_ = false;
    // A new recurrence, anchored so that its occurrences go on from the
    // current occurrence's number.
    RecurringSchedule new_schedule_;
    bool recurrence_changed_ = false;
    int anchor_number_ = 0;
    // The number of the occurrence the change is planned on.
    int planned_index_ = 0;
    std::vector<std::pair<int64_t, std::vector<string>>> alternates_;
    bool alternates_found_ = false;
};

// The user is a member of the group (its primary group or a supplementary
// one, as the password and group databases give them).
bool is_group_member(const string& user, const string& group);
