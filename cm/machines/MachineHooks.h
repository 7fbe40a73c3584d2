// What the machine model asks of the daemon core, the scheduler, the
// reservations and fair share: an interface that the daemon installs at
// start-up (cm/machines never includes a higher folder). Every operation
// has a harmless default, so the model works alone (tests, tools).
#pragma once

#include <vector>

#include "util/ResourceAmount.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/core/String.h"

class cmMachine;
class ClassRec;

class cmMachineHooks {
public:
    virtual ~cmMachineHooks() = default;

    // ---- scheduler
    // Scheduler::inform_changes: the backfill scheduler stamps the time.
    virtual void inform_changes(cmMachine* m) { (void)m; }
    // The scheduler is the backfill scheduler (kind 1).
    virtual bool backfill() const { return false; }
    // Hard::groupMachine (backfill only).
    virtual void group_machine(cmMachine* m) { (void)m; }
    // cm::incMachineIndex: Scheduler::addMachine (number, machine).
    virtual void add_machine(int index, cmMachine* m) { (void)index; (void)m; }
    // The scheduler's count of idle machines; null before a scheduler.
    virtual ResourceAmount<int>* idle_machine_count() { return nullptr; }

    // ---- daemon core
    // Posts the dispatch event (under its lock) unless it is posted already.
    virtual void post_dispatch() {}
    // cm::release_assigned: the steps the assigned queue holds for a machine
    // that left the server path.
    virtual void release_assigned(cmMachine* m) { (void)m; }
    // The class record of a name, made when missing; the caller holds the
    // class index lock (class_index_lock). The default: the records' class
    // index ("classpath").
    virtual ClassRec* get_class(const string& name);
    virtual Semaphore& class_index_lock();
    // "CM Loadavg Increment" (the default: NEGOTIATOR_LOADAVG_INCREMENT).
    virtual double loadavg_increment() const;
    // ConsumableMemory is sized by the total real memory.
    virtual bool consumable_memory_is_total() const { return false; }
    // The cluster's preemption setting (PREEMPTION_SUPPORT as a code).
    virtual int preemption_support() const;

    // ---- orders (request handlers)
    // Queues a verify-jobs order (request 50) on the machine's startd queue.
    virtual void queue_verify_jobs(cmMachine* m) { (void)m; }

    // ---- reservations: collected (each with a reference) under the global
    // reservation path lock, then given the machine and released after the
    // machine's and the server path's locks are released.
    virtual std::vector<void*> reservations_naming(const string& machine) {
        (void)machine;
        return {};
    }
    virtual void add_machine_to_reservation(void* reservation, cmMachine* m, const char* label) {
        (void)reservation;
        (void)m;
        (void)label;
    }
    // The reservation ids of the machine's reservation index (code 25154).
    virtual std::vector<string> reservation_ids(cmMachine* m) {
        (void)m;
        return {};
    }

    // ---- fair share: cmFairShare::addProcessors.
    virtual void add_processors(int n, const char* machine, const char* caller) {
        (void)n;
        (void)machine;
        (void)caller;
    }
};

// The installed hooks (a default object until the daemon installs its own;
// the daemon keeps ownership of what it installs).
cmMachineHooks& machine_hooks();
void install_machine_hooks(cmMachineHooks* h);
