// A mutex for short sections that are rarely contended (the state of a
// read/write lock): taking and giving it back are one atomic operation each
// when nobody waits; a thread that finds it taken spins a little, then
// sleeps on a futex. Builds with ThreadSanitizer use std::mutex, which the
// sanitizer understands.
#pragma once

#include <atomic>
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
