// What the schedd side of a machine asks of the daemon core: an interface
// the daemon installs at start-up (cm/machines never includes it). What it
// asks of the preemption and scale-across subsystems goes through their
// services (PreemptionService.h, ScaleAcrossService.h). Without an
// installation every operation is harmless, so the machine model works
// alone (tests, tools).
#pragma once

#include "zvapi/core/Semaphore.h"

class cmMachine;
class cmStep;
class ZvStream;

class cmScheddHooks {
public:
    virtual ~cmScheddHooks() = default;

    // Takes the step out of the daemon's queues and files it again under
    // its state (cm::dequeue_step, cm::enqueue_step); the caller holds
    // "Update Queues" and the step's lock.
    virtual void dequeue_step(cmStep* s) { (void)s; }
    virtual void enqueue_step(cmStep* s) { (void)s; }
    // The user and group queues into the log (cm::show_queues_usergroup).
    virtual void show_queues_usergroup() {}
    // The schedd's answer to a send-all-jobs order (request 25 or 181):
    // its jobs decoded, each marked resent, and filed under "Update
    // Queues" (the daemon's job intake). False when nothing was read.
    virtual bool receive_all_jobs(cmMachine* m, ZvStream& s, int request) {
        (void)m;
        (void)s;
        (void)request;
        return false;
    }
};

cmScheddHooks& schedd_hooks();
// The daemon keeps ownership of what it installs; null restores the default.
void install_schedd_hooks(cmScheddHooks* h);
