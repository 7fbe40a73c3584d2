// Freed blocks of one size kept by each thread for its next allocations of
// that size. Small records that a scheduling pass makes and drops by the
// hundred thousand (list links, a node's usage of a machine, a machine's
// allocation in a selection) come out of a burst that the heap's own
// per-thread cache is too short for. A thread keeps up to kKeep blocks;
// past that, and after the thread ended, a block goes back to the heap, so
// what a daemon frees in bulk still reaches HeapRelease's trim.
//
// A class takes its blocks from here by deriving from CachedBlocks<Self>:
// allocations of exactly sizeof(Self) use the cache, others (a larger
// derived class) the heap. Builds with a sanitizer use the heap alone, so
// that a block used after it was freed is still caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORV_BLOCK_CACHE 0
#else
#define ZORV_BLOCK_CACHE 1
#endif

template <std::size_t Size>
class BlockCache {
public:
    static constexpr bool kEnabled = ZORV_BLOCK_CACHE != 0;
    static constexpr std::size_t kKeep = 4096;
    static_assert(Size >= sizeof(void*), "a block holds the link of the free list");

    static void* allocate() {
        if (void* p = take()) return p;
        return ::operator new(Size);
    }
    static void* allocate(const std::nothrow_t&) noexcept {
        if (void* p = take()) return p;
        return ::operator new(Size, std::nothrow);
    }
    static void release(void* p) noexcept {
        if (!p) return;
        if constexpr (kEnabled) {
            State& s = state();
            if (s.count < kKeep && !s.closed) {
                if (!s.flush_set) {
                    s.flush_set = true;
                    (void)flusher();
                }
                Free* f = static_cast<Free*>(p);
                f->next = s.head;
                s.head = f;
                ++s.count;
                return;
            }
        }
        ::operator delete(p);
    }
    // The blocks the calling thread keeps.
    static std::size_t cached() { return state().count; }

private:
    struct Free {
        Free* next;
    };
    // A kept block, or null.
    static void* take() noexcept {
        if constexpr (kEnabled) {
            State& s = state();
            if (Free* f = s.head) {
                s.head = f->next;
                --s.count;
                return f;
            }
        }
        return nullptr;
    }
    // Plain data, so that it can be read after the thread's destructors ran
    // (a record freed by a later destructor goes to the heap).
    struct State {
        Free* head;
        std::size_t count;
        bool closed;
        bool flush_set;
    };
    static State& state() {
        static thread_local constinit State s{nullptr, 0, false, false};
        return s;
    }
    // Gives the thread's blocks back to the heap when the thread ends.
    struct Flusher {
        ~Flusher() {
            State& s = state();
            s.closed = true;
            while (Free* f = s.head) {
                s.head = f->next;
                ::operator delete(f);
            }
            s.count = 0;
        }
    };
    static Flusher& flusher() {
        static thread_local Flusher f;
        return f;
    }
};

template <class T>
class CachedBlocks {
public:
    static void* operator new(std::size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                      "cached blocks have the heap's default alignment");
        return n == sizeof(T) ? BlockCache<sizeof(T)>::allocate() : ::operator new(n);
    }
    static void* operator new(std::size_t n, const std::nothrow_t& t) noexcept {
        return n == sizeof(T) ? BlockCache<sizeof(T)>::allocate(t) : ::operator new(n, t);
    }
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void* p, std::size_t n) noexcept {
        if (n == sizeof(T)) BlockCache<sizeof(T)>::release(p);
        else ::operator delete(p);
    }
    // A constructor that threw under new(std::nothrow): every block is the
    // heap's own.
    static void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
    static void operator delete(void*, void*) noexcept {}
};
