/*
 * Creates the queue semaphore on first use and lets a scoped guard take it and give it back,
 * tracing each stage with the taker's name.
 */
#include "cm/records/UpdateQueues.h"

#include "cm/records/LockRanks.h"
#include "zvapi/core/Log.h"

Semaphore& update_queues_lock() {
    static Semaphore lock{lockrank::UpdateQueues, "Update Queues"};
    return lock;
}

UpdateQueuesLock::UpdateQueuesLock(const char* who, Semaphore& lock) : who_(who ? who : ""), lock_(lock) {
    dprintfx(D_LOCK, " LOCK: Update Queues lock requested for %s\n", who_);
    lock_.p(who_);
    dprintfx(D_LOCK, " LOCK: Update Queues lock was acquired for %s\n", who_);
}

void UpdateQueuesLock::unlock() {
    // After an early unlock() the destructor's call returns here, so the semaphore is released
    // once.
    if (!held_) return;
    held_ = false;
    lock_.v(who_);
    dprintfx(D_LOCK, " LOCK: Queues lock was released for %s\n", who_);
}
