// PooledSemaphore: an object's lock taken from a pool of locks of its rank,
// the one its address picks, instead of a lock of its own (a Semaphore is
// 56 bytes; this is empty, kept with [[no_unique_address]]). For locks of a
// rank that does not nest: no thread holds two of the rank at once, so
// objects that share a pool lock only wait on each other's holds and never
// form a cycle. Guards take it as a Semaphore:
//   [[no_unique_address]] PooledSemaphore<lockrank::Some> lock;
//   WriteGuard g(lock, me);
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvapi/core/LockOrder.h"
#include "zvapi/core/Semaphore.h"

class SemaphorePool {
public:
    static constexpr size_t kLocks = 1024;
    explicit SemaphorePool(const LockRank& rank);
    SemaphorePool(const SemaphorePool&) = delete;
    SemaphorePool& operator=(const SemaphorePool&) = delete;

    Semaphore& of(const void* owner) const {
        // Objects are at least 16 bytes apart; a multiplicative hash of
        // the rest spreads neighbours over the pool.
        const uint64_t a = reinterpret_cast<uintptr_t>(owner) >> 4;
        return locks_[(a * 0x9E3779B97F4A7C15ull) >> (64 - kBits)];
    }

private:
    static constexpr int kBits = 10;
    static_assert((size_t{1} << kBits) == kLocks);
    Semaphore* locks_;  // never freed: objects may outlive static destructors
};

template <const LockRank& Rank>
class PooledSemaphore {
public:
    static_assert(Rank.nesting == LockRank::Nesting::None, "a pooled lock's rank must not nest");
    PooledSemaphore() = default;
    PooledSemaphore(const PooledSemaphore&) = delete;
    PooledSemaphore& operator=(const PooledSemaphore&) = delete;

    Semaphore& get() const { return pool().of(this); }
    operator Semaphore&() const { return get(); }

    void p(const char* caller = __builtin_FUNCTION()) const { get().p(caller); }
    void pr(const char* caller = __builtin_FUNCTION()) const { get().pr(caller); }
    void v(const char* caller = __builtin_FUNCTION()) const { get().v(caller); }
    int value() const { return get().value(); }
    int reader_count() const { return get().reader_count(); }
    bool held_by_caller(Semaphore::Hold h = Semaphore::Hold::Any) const { return get().held_by_caller(h); }

private:
    static SemaphorePool& pool() {
        static SemaphorePool* const p = new SemaphorePool(Rank);
        return *p;
    }
};
