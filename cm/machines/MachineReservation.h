// Reservations as a machine sees them: the reservation's side that the
// machine reads (the reservations subsystem's cmReservation derives from
// it), the verdicts the machine computes for the reservation code, and the
// daemon's services that the machine asks about reservations in force.
#pragma once

#include "zvapi/core/RefCounted.h"
#include "zvapi/core/String.h"

// RESPrio: how freely a machine can be reserved for a window.
enum RESPrio {
    RES_NOT_PERMITTED = 0,
    RES_OVERLAP_RESERVATION = 1,
    RES_OVERLAP_RUNNING_STEPS = 2,
    RES_ADMIN_ONLY = 3,
    RES_FREE = 4,
};

// RESAvailability: whether a reservation that starts now can use a machine.
enum RESAvailability {
    RES_AVAILABLE = 0,
    RES_NOT_IN_MACHINE_LIST = 1,
    RES_STARTD_DOWN = 2,
    RES_NONPREEMPTABLE_STEP = 3,
    RES_STARTD_FLUSHED = 4,
    RES_STARTD_DRAINING = 5,
    RES_STARTD_SUSPENDED = 6,
};

// Subsets of a machine's steps for runningStepsEndtime.
enum StepSubset { ALL_STEPS = 0, NONPREEMPTABLE_STEPS = 1 };

class MachineReservation : public RefCounted {
public:
    enum State { WAITING = 0, SETUP = 1, ACTIVE = 2, ACTIVE_SHARED = 3, CANCEL = 4, COMPLETE = 5 };
    virtual const string& reservation_id() const = 0;
    virtual int reservation_state() const = 0;
    // The machine's bit (its machine_index) is set in the reservation's map.
    virtual bool holds_machine_index(int index) const = 0;

protected:
    const char* ref_kind() const override { return "RESERVATION"; }
};

// Orders a machine's reservation_path: a stored reservation's id against a
// key id.
int reservation_compare(const void* stored, const void* id);
// An occurrence id ("res.3") without its occurrence part ("res").
string cut_occurrence_id(const string& id);

// What the daemon knows of the reservations in force.
class MachineReservationServices {
public:
    virtual ~MachineReservationServices() = default;
    // Under active_reservation_path's read lock: the id of the first active
    // reservation (by start time) whose machine list names the machine; ""
    // when none.
    virtual string active_reservation_of(const string& machine) = 0;
    // Entries of resource_allocation_list, and the reservation id of the
    // first reservation allocation recorded at a space ("" when none).
    virtual int resource_allocation_count() = 0;
    virtual string reservation_allocation_at(int space) = 0;
};
void install_machine_reservation_services(MachineReservationServices* s);
MachineReservationServices* machine_reservation_services();
