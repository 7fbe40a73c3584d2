// What the planning timeline asks of the folders that stand on the
// scheduler: the start-and-preempt collection (preemption), the torus
// machine (torus support), the reservations in force (reservations) and
// the data-staging scheduling.
// Each is a small interface that its owner installs at start-up
// (install_planning_service); until then the defaults answer as a cluster
// without it: no starting step, no torus machine, no reservation, no
// schedule window and no data-staging step.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/machines/MachineReservation.h"
#include "cm/records/LockRanks.h"
#include "cm/records/PreemptionService.h"
#include "cm/records/ServiceSlot.h"
#include "util/BTreeManager.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/core/String.h"

class Accumulator;
class cmJxPartition;
class cmMachine;
class cmStep;
class PlannedReservation;
class ResourceAllocation;
class StartingCMStepContainer;

// ---- the start-and-preempt collection (owner: preemption)
class StartCollectionPlanning {
public:
    static constexpr const char* service_name = "Start-and-preempt collection of the planner";
    static constexpr const char* owner_name = "preemption";
    virtual ~StartCollectionPlanning() = default;

    // The collection's lock ("JobStartPreemptCollection").
    virtual Semaphore& collection_lock() { return start_preempt_collection_lock(); }
    // The starting-step containers, in the collection's order; the caller
    // holds the collection's lock.
    virtual std::vector<StartingCMStepContainer*> starting_containers() { return {}; }
    // A step's mark in the diagnostic prints: 's' while it waits to start,
    // 'p' while it is preempted for a start, 'r' else; the caller holds the
    // collection's lock.
    virtual char step_mark(cmStep* s) {
        (void)s;
        return 'r';
    }
    // Drops the starts whose preemptions have all succeeded (at the start
    // of a pass).
    virtual void removePreemptSuccessCMSteps() {}
    // The start-deferral marks of the preempted steps (at the start of a
    // pass).
    virtual void initializeStepPreemptDependencies() {}
};

// ---- the torus machine (owner: torus support)
class TorusPlanning {
public:
    static constexpr const char* service_name = "Torus planning";
    static constexpr const char* owner_name = "torus";
    virtual ~TorusPlanning() = default;

    // Whether the cluster has a torus machine; the operations below are
    // only called when it has.
    virtual bool enabled() { return false; }
    // "jx_machine.lock".
    virtual Semaphore& machine_lock() { return lock_; }
    virtual void initializeVirtualResourcesFromVirtualSpace(int space) { (void)space; }
    virtual void initializeRequirementsOnResources(cmJxPartition* p) { (void)p; }
    virtual void increaseRequirementsOnResourcesBy(cmJxPartition* p) { (void)p; }
    virtual void decreaseRequirementsOnResourcesBy(cmJxPartition* p) { (void)p; }
    virtual void decreaseVirtualResourcesByRequirements(cmJxPartition* p) { (void)p; }
    virtual void increaseVirtualResourcesByRequirements(cmJxPartition* p) { (void)p; }
    virtual void decreaseRealResourcesByRequirements(cmStep* s, cmJxPartition* p) {
        (void)s;
        (void)p;
    }
    // 0 when the partition's components and state allow the step over the
    // working range (the caller holds machine_lock for write).
    virtual int test_schedule_with_requirements(cmStep* s, cmJxPartition* p) {
        (void)s;
        (void)p;
        return 0;
    }
    virtual void decreaseVirtualResourcesByReservedPartition(cmJxPartition* p) { (void)p; }
    virtual void increaseVirtualResourcesByReservedPartition(cmJxPartition* p) { (void)p; }
    virtual void decreaseRealResourcesByReservedPartition(cmJxPartition* p) { (void)p; }
    virtual void increaseRealResourcesByReservedPartition(cmJxPartition* p) { (void)p; }
    // A partition's reference count, its identifier and the identifiers of
    // the partitions that share a component with it.
    virtual void partition_ref(cmJxPartition* p, bool take) {
        (void)p;
        (void)take;
    }
    virtual string partition_id(cmJxPartition* p) {
        (void)p;
        return string();
    }
    virtual std::vector<string> get_interfering_partitions(cmJxPartition* p) {
        (void)p;
        return {};
    }
    // Sets a step's partition (a reference held by the step) and its name;
    // null clears both.
    virtual void set_step_partition(cmStep* s, cmJxPartition* p) {
        (void)s;
        (void)p;
    }
    // The per-pass set-up of the torus resources (cycle preparation).
    virtual void initializeNimbrelResources(string* messages) { (void)messages; }
    // Node selection's partition search for a torus step whose machines
    // are chosen: 0 with the partition set in the Accumulator, -1 when the
    // torus machine cannot hold the step.
    virtual int schedule_nimbrel(cmStep* s, Accumulator* acc, int whatfor) {
        (void)s;
        (void)acc;
        (void)whatfor;
        return -1;
    }
    // A chosen partition gets a new id when it has none, and its
    // description (its component names, each followed by a blank) when
    // that is empty; the description.
    virtual string name_partition(cmJxPartition* p) {
        (void)p;
        return string();
    }
    // Partition reuse: the cluster's three torus settings all set.
    virtual bool reuses_partitions() { return false; }
    // Reuse of partitions in torus placement: only then does the top-dog
    // search mark the reusable partitions that interfere with a top dog.
    virtual bool placement_reuses_partitions() { return false; }
    // "jx_part_manager.lock", taken after machine_lock.
    virtual Semaphore& part_manager_lock() { return part_manager_lock_; }
    // Takes every reusable partition off the virtual usage of space 0
    // (machine_lock held for write, part_manager_lock for read).
    virtual void decreaseVirtualByReusablePartitions() {}
    // Marks the reusable partitions that interfere with the step
    // (part_manager_lock held for read).
    virtual void setReusablePartitionTopDogInterference(cmStep* s) { (void)s; }
    // The reservation-include marks: all cleared, then set on the
    // components of the reservation's partition.
    virtual void initializeReservationIncludeResources() {}
    virtual void addReservationToIncludeResources(PlannedReservation* r) { (void)r; }
    // Lists a partition as terminating and available (once; never an empty
    // id).
    virtual void addTerminatingAndAvailablePartition(const string& id) { (void)id; }
    // The partition manager's reusable test.
    virtual bool partition_reusable(cmJxPartition* p) {
        (void)p;
        return false;
    }
    // Frees a booted partition.
    virtual void destroyPartition(cmJxPartition* p) { (void)p; }

private:
    Semaphore lock_{lockrank::TorusMachine, "jx_machine.lock"};
    Semaphore part_manager_lock_{lockrank::TorusPartitionManager, "jx_part_manager.lock"};
};

// ---- data-staging scheduling (owner: data staging)
class DataStagingPlanning {
public:
    static constexpr const char* service_name = "Data-staging scheduling";
    static constexpr const char* owner_name = "data staging";
    virtual ~DataStagingPlanning() = default;

    // Decides a step of a job that has data-staging steps (its lock held
    // read-to-promote): 0 decide it as any other step; otherwise the data
    // staging handled it (started, planned for a later start, waiting).
    virtual int checkScheduleDstgStep(cmStep* s) {
        (void)s;
        return 0;
    }
    // Records on the timeline the schedule windows that start strictly
    // between from and to and have no allocation in this pass.
    virtual void insertSchedWindowVirtualSpaces(cmStep* s, int64_t from, int64_t to) {
        (void)s;
        (void)from;
        (void)to;
    }
};

// ---- the reservations in force (owner: reservations)

// A reservation as the planner reads it (the reservations subsystem's
// reservation implements it).
class PlannedReservation : public MachineReservation {
public:
    virtual int64_t start_time() const = 0;
    virtual int64_t duration() const = 0;
    // The reserved machines in the order of the reservation's machine path.
    virtual std::vector<cmMachine*> reserved_machines() const = 0;
    // The reserved torus partition, or none.
    virtual cmJxPartition* reserved_partition() const { return nullptr; }
    // The include-first-occurrence mark.
    virtual bool include_first_occurrence() const { return true; }
    // A recurring reservation's current occurrence, itself for a one-time
    // reservation; held for the caller.
    virtual Ref<PlannedReservation> current_occurrence() {
        return Ref<PlannedReservation>(this, "PlannedReservation::current_occurrence");
    }
    // The steps waiting to run in it, in priority order.
    virtual BTreeManager<cmStep, cmStep>* wait_queue() { return nullptr; }
};

class ReservationPlanning {
public:
    static constexpr const char* service_name = "Reservation planning";
    static constexpr const char* owner_name = "reservations";
    virtual ~ReservationPlanning() = default;

    // "global_reservation_path.lock" and the reservations of the global
    // reservation path (each held for the caller), in path order; the
    // caller holds the lock for read.
    virtual Semaphore& global_lock() { return global_lock_; }
    virtual std::vector<Ref<PlannedReservation>> global_reservations() { return {}; }
    // The global reservation path holds a reservation (the caller holds
    // its lock for read).
    virtual bool any_global_reservation() { return !global_reservations().empty(); }
    // "active_reservation_path.lock" and the active reservations (each
    // held for the caller) in the active index's order; a recurring
    // occurrence is answered by the record found under its id (skipped when
    // none); the caller holds the lock for read.
    virtual Semaphore& active_lock() { return active_lock_; }
    virtual std::vector<Ref<PlannedReservation>> active_reservations() { return {}; }
    // The reservation a step is bound to (its current occurrence for a
    // recurring one), held for the caller; empty when unbound.
    virtual Ref<PlannedReservation> current_reservation(cmStep* s) {
        (void)s;
        return {};
    }
    // The cluster lets the steps of a reservation run past its end.
    virtual bool steps_may_outlast_reservations() { return false; }
    // Records on the timeline every reservation overlapping [start, end]
    // not recorded yet, leaving out the one named (see the reservations).
    virtual void insert_reservation_virtual_space(int64_t start, int64_t end, const string* id, int occurrence,
                                                  int flag) {
        (void)start;
        (void)end;
        (void)id;
        (void)occurrence;
        (void)flag;
    }
    // Re-applies the alternate-resource occurrences after a recovery
    // (cycle preparation, under the collection's lock).
    virtual void recover_alt_resource_reservation_occurrence(string* messages) { (void)messages; }
    // Around the placement of a step of a reservation (r: the reservation
    // whose queue is walked, null in the general queues): the reservation's
    // own claim is lifted for the attempt and put back after it.
    virtual void prepare_schedule_step(cmStep* s, PlannedReservation* r, std::vector<ResourceAllocation*>& saved,
                                       int& saved_state) {
        (void)s;
        (void)r;
        (void)saved;
        (void)saved_state;
    }
    virtual void post_schedule_step(std::vector<ResourceAllocation*>& saved, int& saved_state) {
        (void)saved;
        (void)saved_state;
    }
    // After the walk of an active reservation's queue: true when it was
    // shared or cancelled for idleness (its resources freed).
    virtual bool after_reservation_dispatch(PlannedReservation* r) {
        (void)r;
        return false;
    }

private:
    Semaphore global_lock_{lockrank::GlobalReservationPath, "global_reservation_path.lock"};
    Semaphore active_lock_{lockrank::ActiveReservationPath, "active_reservation_path.lock"};
};

// ---- the slots: one per interface, as the daemon's registry keeps its own
// (an empty slot answers its default and says once that it is not built).
template <class I>
I& planning_service() {
    return service<I>();
}
// Fills the slot (not owned; null: the default again).
template <class I>
void install_planning_service(I* impl) {
    ServiceSlot<I>::current().fill(impl);
}
