// LazySemaphore: a free read/write lock with a rank, made on first use, for
// objects kept by the thousand of which few ever take the lock (16 bytes
// until then instead of a whole Semaphore). Guards take it as a Semaphore:
//   LazySemaphore lock{SomeRank};
//   WriteGuard g(lock, me);
#pragma once

#include <atomic>

#include "zvapi/core/LockOrder.h"
#include "zvapi/core/Semaphore.h"

class LazySemaphore {
public:
    // `rank` must outlive the lock (a rank constant).
    explicit LazySemaphore(const LockRank& rank) : rank_(&rank) {}
    ~LazySemaphore() { delete lock_.load(std::memory_order_acquire); }
    LazySemaphore(const LazySemaphore&) = delete;
    LazySemaphore& operator=(const LazySemaphore&) = delete;

    // The lock, made by the first caller; every thread gets the same one.
    Semaphore& get();
    operator Semaphore&() { return get(); }
    bool made() const { return lock_.load(std::memory_order_acquire) != nullptr; }

    // As Semaphore's; a lock not made yet is free.
    int value() const;
    int reader_count() const;
    const LockRank& rank() const { return *rank_; }

private:
    const LockRank* rank_;
    std::atomic<Semaphore*> lock_{nullptr};
};
