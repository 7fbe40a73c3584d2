// A mutex for short sections that are rarely contended (the state of a
// read/write lock): taking and giving it back are one atomic operation each
// when nobody waits; a thread that finds it taken spins a little, then
// sleeps on a futex. Builds with ThreadSanitizer use std::mutex, which the
// sanitizer understands.
//
// FastCondition is the condition variable to wait on with either: a counter
// of notifications, 4 bytes, nothing on the heap (std::condition_variable_any
// allocates a mutex of its own for each variable). Notify with the mutex
// held, as the read/write lock does: a waiter reads the counter under the
// mutex and sleeps only while it is unchanged, so no notification is lost.
// Wake-ups may be spurious: wait with a predicate, or in a loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define ZV_FAST_MUTEX_IS_STD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZV_FAST_MUTEX_IS_STD 1
#endif
#endif

#ifdef ZV_FAST_MUTEX_IS_STD
using FastMutex = std::mutex;
#else
class FastMutex {
public:
    FastMutex() = default;
    FastMutex(const FastMutex&) = delete;
    FastMutex& operator=(const FastMutex&) = delete;

    void lock() {
        int c = 0;
        if (!state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
            lock_contended(c);
    }
    bool try_lock() {
        int c = 0;
        return state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) wake_one();
    }

private:
    void lock_contended(int c);
    void wake_one();
    // 0 free, 1 held, 2 held and a thread may sleep on it.
    std::atomic<int> state_{0};
};
#endif

class FastCondition {
public:
    FastCondition() = default;
    FastCondition(const FastCondition&) = delete;
    FastCondition& operator=(const FastCondition&) = delete;

    // `lock` holds the mutex; it is given up while sleeping and held again
    // on return.
    template <class Lock>
    void wait(Lock& lock) {
        const uint32_t seen = count_.load(std::memory_order_relaxed);
        lock.unlock();
        sleep_while(seen);
        lock.lock();
    }
    template <class Lock, class Pred>
    void wait(Lock& lock, Pred done) {
        while (!done()) wait(lock);
    }
    void notify_one() {
        count_.fetch_add(1, std::memory_order_relaxed);
        wake(1);
    }
    void notify_all() {
        count_.fetch_add(1, std::memory_order_relaxed);
        wake(0);
    }

private:
    void sleep_while(uint32_t seen);
    void wake(int how_many);  // 0: every waiter
    std::atomic<uint32_t> count_{0};
};
