// "Update Queues": the one lock of the daemon's step queues and of every
// record count, and the one guard that takes it, traced with the taker:
//   " LOCK: Update Queues lock requested for %s"
//   " LOCK: Update Queues lock was acquired for %s"
//   " LOCK: Queues lock was released for %s"
//
//   UpdateQueuesLock uq("void cm::processPendingWork()");
#pragma once

#include "zvapi/core/Semaphore.h"

// The process's "Update Queues" lock (rank lockrank::UpdateQueues).
Semaphore& update_queues_lock();

// Holds "Update Queues" (the process's, or a test's own) for write for a
// scope; unlock() gives it back early.
class UpdateQueuesLock {
public:
    explicit UpdateQueuesLock(const char* who, Semaphore& lock = update_queues_lock());
    ~UpdateQueuesLock() { unlock(); }
    void unlock();
    UpdateQueuesLock(const UpdateQueuesLock&) = delete;
    UpdateQueuesLock& operator=(const UpdateQueuesLock&) = delete;

private:
    const char* who_;
    Semaphore& lock_;
    bool held_ = true;
};
