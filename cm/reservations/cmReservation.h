// The central manager's reservation: the record that travels (rec) and what
// only the daemon keeps: the bound steps waiting (reswaitpath) and running
// (resrunningstepspath), the known reserved machines (resnodespath, highest
// machine number first, each held) with their bitmap, and the owner's
// records, whose counts include the reservation while it is counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "cm/scheduler/PlanningServices.h"
#include "util/BTreeManager.h"
#include "zvapi/core/BitArray.h"
#include "zvapi/core/LockOrder.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/model/reservation/Reservation.h"

class cmMachine;
class cmStep;
class GroupRec;
class UserRec;

namespace lockrank {
// A reservation's record lock: after a step's lock, before the step paths'
// and the reservation paths' locks; never held while a machine's lock is
// taken.
inline constexpr LockRank ReservationRecord{61, "Reservation"};
}  // namespace lockrank

class cmReservation : public PlannedReservation {
public:
    cmReservation();
    explicit cmReservation(const Reservation& data);
    ~cmReservation() override;

    // ---- what the planner and the machines read (a recurring parent
    // answers with its current occurrence's window, state and machines)
    const string& reservation_id() const override { return rec.id; }
    int reservation_state() const override;
    bool holds_machine_index(int index) const override;
    int64_t start_time() const override;
    int64_t duration() const override;
    std::vector<cmMachine*> reserved_machines() const override;
    bool include_first_occurrence() const override { return include_first_occurrence_; }
    BTreeManager<cmStep, cmStep>* wait_queue() override { return &reswaitpath; }
    Ref<PlannedReservation> current_occurrence() override;

    // ---- recurrence
    // A recurring reservation as a whole (not one of its occurrences).
    bool is_parent() const { return rec.recurring() && !rec.occurrence_flag; }
    // Makes occurrence n (-1: unnumbered) the current one, filled from this
    // record; 0, or -1 when no object was made.
    int createFirstOccurrence(int n);
    // The current occurrence (held), none for a one-time reservation.
    Ref<cmReservation> first_occurrence() const;
    // The same for a caller holding "Update Queues", without the record
    // lock; and the reservation's own machines (a parent's, not its
    // occurrence's).
    cmReservation* occurrence_held() const { return first_occurrence_.get(); }
    const std::vector<cmMachine*>& own_machines() const { return resnodespath; }
    // Files a recurring reservation on the machines of its alternates
    // that are not its own, so that other requests see them held there;
    // removeAllMachines takes it off them again.
    void registerAlternateMachines();
    // Counts a parent again that a CANCEL left uncounted (it is WAITING
    // for its next occurrence once more).
    void recount();

    // ---- the reserved machines
    void addMachine(cmMachine* m);
    void removeMachine(cmMachine* m, int keepName);
    void addMachines(const std::vector<string>& names);
    void addMachines(const std::vector<cmMachine*>* machines);
    void removeMachines(const std::vector<cmMachine*>* machines);
    void removeAllMachines();
    void replaceMachines(const std::vector<cmMachine*>* machines);
    int machine_count() const;

    // Counts the reservation against its owner's records and the cluster
    // (once: the counted mark guards it).
    void initializeCM(UserRec* u, GroupRec* g);
    // Lowers the counts raised by initializeCM, once.
    void uncount();
    bool counted() const { return counted_; }

    // ---- record setters (each under the record lock for write)
    void setReservationStatus_only(int state);
    void setActualReservationStartTime(int64_t t);
    void setActualReservationEndTime(int64_t t);
    void incrementReservationUpdateCount();
    void setReservationModificationTime(int64_t t);
    void reservationLastModifiedBy(const string& who);
    void setModeShared(bool on);
    void setModeRemoveOnIdle(bool on);

    void to_string(string& out) const;
    // A copy of the record taken under the read lock.
    Reservation snapshot() const;

    // The bound steps: id and occurrence number, under the record lock.
    int locate_bound_step(const string& step_id) const;
    void insert_bound_step(const string& step_id, int occurrence);
    void remove_bound_step(int index);

    static std::atomic<int> cur_total_reservations;
    // Counts the changes of any reservation's state or window (setup,
    // start, duration), which the planner's index of waiting reservations
    // follows; each writer raises it after the write, under the record lock.
    static std::atomic<uint64_t> window_changes;
    static void note_window_change() { window_changes.fetch_add(1, std::memory_order_relaxed); }

    Reservation rec;
    mutable Semaphore lock{lockrank::ReservationRecord, "Reservation"};
    BTreeManager<cmStep, cmStep> reswaitpath;
    BTreeManager<cmStep, cmStep> resrunningstepspath;
    BitArray reservation_bitmap;
    UserRec* user_rec = nullptr;
    GroupRec* group_rec = nullptr;
    bool include_first_occurrence_ = true;

private:
    void build();
    // resnodespath: highest machine number first; each entry held. Changed
    // under "Update Queues" and the record lock, read under either.
    std::vector<cmMachine*> resnodespath;
    bool counted_ = false;
    bool ever_counted_ = false;
    // The alternates' machines it is filed on (each held).
    std::vector<cmMachine*> alternate_machines_;
    // A recurring parent's current occurrence; changed under "Update
    // Queues" and the record lock, read under either.
    Ref<cmReservation> first_occurrence_;
};

// Indexes order machines by number, highest first.
int machine_index_compare(const cmMachine* a, const cmMachine* b);
