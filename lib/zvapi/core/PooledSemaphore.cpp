/*
 * Builds the pool's locks one by one in raw storage, passing each the rank.
 */
#include "zvapi/core/PooledSemaphore.h"

#include <new>

SemaphorePool::SemaphorePool(const LockRank& rank)
    : locks_(static_cast<Semaphore*>(::operator new(sizeof(Semaphore) * kLocks))) {
    for (size_t i = 0; i < kLocks; ++i) new (&locks_[i]) Semaphore(rank);
}
