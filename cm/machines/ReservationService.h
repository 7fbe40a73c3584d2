// What the machine model and the daemon core ask of the advance
// reservations. Held in the registry's reservations slot; without it no
// reservation names a machine, a step binds to no reservation and no
// recurring job finds its occurrence.
#pragma once

#include <cstdint>
#include <vector>

#include "zvapi/core/String.h"

class cmMachine;
class cmStep;

class ReservationService {
public:
    static constexpr const char* service_name = "Reservations";
    static constexpr const char* owner_name = "reservations";
    virtual ~ReservationService() = default;

    // The reservations naming a machine, collected (each with a reference)
    // under the global reservation path's lock; each is then given the
    // machine and released after the machine's and the server path's locks
    // are released.
    virtual std::vector<void*> reservations_naming(const string& machine) {
        (void)machine;
        return {};
    }
    virtual void add_machine_to_reservation(void* reservation, cmMachine* m, const char* label) {
        (void)reservation;
        (void)m;
        (void)label;
    }
    // The reservation ids of a machine's reservation index.
    virtual std::vector<string> reservation_ids(cmMachine* m) {
        (void)m;
        return {};
    }
    // Binds a step naming a reservation at every enqueue, and unbinds it
    // at every dequeue.
    virtual void enqueue_step(cmStep* s) { (void)s; }
    virtual void dequeue_step(cmStep* s) { (void)s; }
    // The occurrence a recurring reservation's next job runs in; false when
    // the reservation is not found.
    virtual bool occurrence_of(const string& reservation, string& occurrence, int& number) {
        (void)reservation;
        (void)occurrence;
        (void)number;
        return false;
    }
    // Writes every reservation into the dump file of the base name given
    // (only when its debug class is on).
    virtual void print(const char* file) { (void)file; }
    // Whether the step, running `seconds` longer than it now would, would
    // overlap a reservation it does not run in.
    virtual bool step_would_overlap(cmStep* s, int64_t seconds) {
        (void)s;
        (void)seconds;
        return false;
    }
};
