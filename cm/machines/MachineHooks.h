// What the machine model asks of the daemon core: an interface that the
// daemon installs at start-up (cm/machines never includes a higher folder).
// What it asks of the scheduler, the reservations and the preemption
// subsystem goes through their services (SchedulerService.h,
// ReservationService.h, PreemptionService.h). Every operation has a
// harmless default, so the model works alone (tests, tools).
#pragma once

class cmMachine;

class cmMachineHooks {
public:
    virtual ~cmMachineHooks() = default;

    // Posts the dispatch event (under its lock) unless it is posted already.
    virtual void post_dispatch() {}
    // cm::release_assigned: the steps the assigned queue holds for a machine
    // that left the server path.
    virtual void release_assigned(cmMachine* m) { (void)m; }
    // ConsumableMemory is sized by the total real memory.
    virtual bool consumable_memory_is_total() const { return false; }
    // Queues a verify-jobs order (request 50) on the machine's startd queue.
    virtual void queue_verify_jobs(cmMachine* m) { (void)m; }
};

// The installed hooks (a default object until the daemon installs its own;
// the daemon keeps ownership of what it installs).
cmMachineHooks& machine_hooks();
void install_machine_hooks(cmMachineHooks* h);
