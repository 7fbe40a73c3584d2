/*
 * Racing first callers may each build a Semaphore, but the compare-exchange publishes only one; a
 * failed exchange leaves the winner's pointer in s.
 */
#include "zvapi/core/LazySemaphore.h"

Semaphore& LazySemaphore::get() {
    Semaphore* s = lock_.load(std::memory_order_acquire);
    if (s) return *s;
    Semaphore* made = new Semaphore(*rank_);
    if (lock_.compare_exchange_strong(s, made, std::memory_order_acq_rel, std::memory_order_acquire)) return *made;
    delete made;  // another thread made it first
    return *s;
}

int LazySemaphore::value() const {
    Semaphore* s = lock_.load(std::memory_order_acquire);
    // Asking does not create the lock; 1 stands for free.
    return s ? s->value() : 1;
}

int LazySemaphore::reader_count() const {
    Semaphore* s = lock_.load(std::memory_order_acquire);
    return s ? s->reader_count() : 0;
}
