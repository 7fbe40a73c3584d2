// What the schedd side of a machine asks of the daemon core and of the
// preemption subsystem: interfaces the higher folders install at start-up
// (cm/machines never includes them). Without an installation every
// operation is harmless, so the machine model works alone (tests, tools).
#pragma once

#include "zvapi/core/Semaphore.h"
#include "zvapi/core/String.h"

class cmMachine;
class cmStep;
class ZvStream;

class cmScheddHooks {
public:
    virtual ~cmScheddHooks() = default;

    // "Update Queues" (the default: a lock of the machine model's own).
    virtual Semaphore& update_queues_lock();
    // Takes the step out of the daemon's queues and files it again under
    // its state (cm::dequeue_step, cm::enqueue_step); the caller holds
    // "Update Queues" and the step's lock.
    virtual void dequeue_step(cmStep* s) { (void)s; }
    virtual void enqueue_step(cmStep* s) { (void)s; }
    // The user and group queues into the log (cm::show_queues_usergroup).
    virtual void show_queues_usergroup() {}
    // Deletes the allocations held in a scale-across step's data and
    // empties that list (the scale-across subsystem's).
    virtual void release_scale_across_allocations(cmStep* s) { (void)s; }
    // The schedd's answer to a send-all-jobs order (request 25 or 181):
    // its jobs decoded, each marked resent, and filed under "Update
    // Queues" (the daemon's job intake). False when nothing was read.
    virtual bool receive_all_jobs(cmMachine* m, ZvStream& s, int request) {
        (void)m;
        (void)s;
        (void)request;
        return false;
    }
    // The local cluster's name, sent first in a remote send-all-jobs.
    virtual string local_cluster_name() { return string(); }
};

cmScheddHooks& schedd_hooks();
// The daemon keeps ownership of what it installs; null restores the default.
void install_schedd_hooks(cmScheddHooks* h);

// The backfill scheduler's start-and-preempt collection (the preemption
// subsystem's), as the schedd side uses it. theInstance makes it on first
// use through the installed maker; without one a collection that does
// nothing stands in.
class JobStartPreemptCollection {
public:
    virtual ~JobStartPreemptCollection() = default;
    using Maker = JobStartPreemptCollection* (*)();

    static JobStartPreemptCollection* theInstance();
    // Installs the maker (null: the stand-in) and drops the instance made
    // so far; the caller makes sure nobody uses it meanwhile.
    static void install(Maker m);

    virtual Semaphore& lock() { return lock_; }
    // A step of the collection ended well (terminated or released); the
    // result goes to postTerminateSuccessEventHandler.
    virtual int terminateSuccessEventHandler(cmStep* s) {
        (void)s;
        return 0;
    }
    virtual void postTerminateSuccessEventHandler(cmStep* s, int result) {
        (void)s;
        (void)result;
    }

private:
    Semaphore lock_{1, 0, 0, "JobStartPreemptCollection"};
};
