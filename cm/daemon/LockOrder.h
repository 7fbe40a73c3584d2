// The central manager's named locks and the one order in which a thread may
// take them (docs/locking.md). Each named lock has a rank; a thread takes
// locks in rising rank only. Debug builds keep the ranks each thread holds
// and end through zvexcept when a lock would be taken out of order, so a
// deadlock shows as the first wrong acquisition rather than as a hang.
//
//   CmWriteLock g(cm::thecm->update_queues_lock, LockRank::UpdateQueues);
//   CmReadLock  r(pending_status_update_lock, LockRank::PendingStatus, __PRETTY_FUNCTION__);
#pragma once

#include "zvapi/core/Semaphore.h"

enum class LockRank : int {
    Control = 10,             // the process-wide control lock
    Configuration = 20,       // the framework's configuration lock
    CloudServerPath = 25,     // Cloudserverpath's lock (configuration hooks only)
    ServerPath = 30,          // "serverpath"
    UpdateQueues = 40,        // "Update Queues"
    StartPreempt = 50,        // "JobStartPreemptCollection"
    Step = 60,                // a step's lock
    MachineSync = 70,         // Machine::MachineSync
    Machine = 80,             // a machine's lock
    GlobalMachineGroup = 90,  // globalMachineGroup_lock
    MachineGroup = 100,       // a machine group's lock
    ScheddStepPath = 110,     // a machine's schedd_steppath
    // Taken alone or innermost: nothing is taken while one of these is held.
    Innermost = 1000,         // "new_jobs_list", "pending_status_update_lock",
                              // "queue_dirty_flags", "immediate_steps_list",
                              // "Update MachineNumber lock",
                              // reconfig_lock, the timed queues' locks
};

const char* lock_rank_name(LockRank r);

namespace lockorder {
// True in builds that check the order (debug builds).
bool checking();
// Records that the calling thread takes a lock of rank r; ends the process
// when it already holds one of equal or higher rank (equal ranks may be
// taken together only for Step, Machine and MachineGroup, whose instances
// are many). `what` names the lock and `caller` the taker in the message.
void acquire(LockRank r, const char* what, const char* caller);
void release(LockRank r);
// Ranks held by the calling thread (innermost last), for tests.
int held_count();
bool holds(LockRank r);
}  // namespace lockorder

// Scoped write hold of a named lock, traced with the caller's name.
class CmWriteLock {
public:
    CmWriteLock(Semaphore& s, LockRank r, const char* caller = __builtin_FUNCTION());
    ~CmWriteLock();
    CmWriteLock(const CmWriteLock&) = delete;
    CmWriteLock& operator=(const CmWriteLock&) = delete;

private:
    Semaphore& s_;
    LockRank r_;
    const char* caller_;
};

// Scoped read hold.
class CmReadLock {
public:
    CmReadLock(Semaphore& s, LockRank r, const char* caller = __builtin_FUNCTION());
    ~CmReadLock();
    CmReadLock(const CmReadLock&) = delete;
    CmReadLock& operator=(const CmReadLock&) = delete;

private:
    Semaphore& s_;
    LockRank r_;
    const char* caller_;
};
