// What the daemon core needs of the folders below it (records, machines)
// and of the subsystems above it (handlers, scheduler, preemption), as
// narrow interfaces. Each is installed at start-up by the folder that owns
// the class; until then the daemon uses the fallback named beside it.
#pragma once

#include "cm/daemon/AllCommands.h"

class cmStep;
class cmJob;
class Machine;
class Semaphore;
class TransActionCounter;
class ZvStream;
template <class T>
class SimpleVector;

// Steps and jobs (cm/records).
struct StepServices {
    // The step's fast-path mark (a step of a fast-path class).
    bool (*fastpath)(cmStep* s) = nullptr;
    // The step's id text.
    const char* (*id)(cmStep* s) = nullptr;
    // Releases one reference, with a label.
    void (*rel_ref)(cmStep* s, const char* label) = nullptr;
    // Releases one reference on a job.
    void (*job_rel_ref)(cmJob* j, const char* label) = nullptr;
};

// Machines (cm/machines): the transaction counter of a machine, the walk
// over every machine under Machine::MachineSync for read, and a machine's
// re-initialisation under its write lock when its configuration is current.
struct MachineServices {
    TransActionCounter* (*counter)(Machine* m) = nullptr;
    void (*for_each)(void (*fn)(Machine* m, void* arg), void* arg) = nullptr;
    void (*init_current)(const char* caller) = nullptr;
    // The process's own machine (set into the central-manager field and
    // marked contacted by init_cm); null when unknown.
    Machine* (*own_machine)() = nullptr;
    // The machine object of a request's peer, or null.
    Machine* (*peer)(ZvStream& s) = nullptr;
    // Marks a machine contacted (bit 0x200 of its flags word).
    void (*set_contacted)(Machine* m) = nullptr;
};

// Job intake (the queues, Part of the intake subsystem): files the received
// jobs of new_jobs_list; the caller holds "Update Queues" and
// "new_jobs_list" for write.
using ProcessReceivedSteps = void (*)(SimpleVector<cmJob*>& jobs);
