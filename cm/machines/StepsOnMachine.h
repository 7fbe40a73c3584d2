// StepsOnMachine: the steps placed on one machine, by id, each held by a
// reference while it is filed.
//
// A start files its step on every machine it uses, so filing and taking out
// must cost about the same for a machine with a few steps and one with many:
// the steps sit in a hash table over their ids (open addressing, each slot
// keeping the id's hash beside the step, so a look-up reads a step only when
// the hashes agree). The few walks want the steps in id order (byte order):
// they sort a copy. Plain operations take the set's lock around the work; the
// do_ forms leave the locking to the caller (the machine's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zvapi/core/Semaphore.h"

class cmStep;

class StepsOnMachine {
public:
    explicit StepsOnMachine(const LockRank& rank = {}) : lock_(rank) {}
    // Steps still filed are not released (as a machine's other indexes).
    ~StepsOnMachine() = default;
    StepsOnMachine(const StepsOnMachine&) = delete;
    StepsOnMachine& operator=(const StepsOnMachine&) = delete;

    Semaphore& lock() { return lock_; }
    // Steps filed, read under the read lock.
    int count() const;

    // 1 filed (the set took a reference), 0 when a step of that id is filed.
    int enqueue(cmStep* s, const char* id);
    // 1 taken out (its reference released after the lock), 0 absent.
    int dequeue(const char* id);
    int do_enqueue(cmStep* s, const char* id);
    // The same with the id's hash_of already in hand.
    int do_enqueue(cmStep* s, const char* id, uint64_t h);
    int do_dequeue(const char* id);
    // Makes the first table with room for `steps` (a machine's starters: it
    // runs about that many one-task steps), so that a busy machine does not
    // grow it step by step; nothing once the table is made.
    void do_make_room(int steps) {
        if (slots_.empty() && steps > 0) make_first(steps);
    }
    // The steps the table holds before it grows (0 before the first filing).
    int do_room() const { return (int)(slots_.size() / 2); }
    // The step of the id with a new reference for the caller, or null.
    cmStep* do_find(const char* id) const;

    // The hash that files an id. A caller filing one step on many machines
    // fetches ahead what the next sets read (each set is met cold): first the
    // table's place, then the slot of the hash. Always inlined: the compiler
    // takes a call that only prefetches for one without effect and drops it.
    static uint64_t hash_of(const char* id);
    [[gnu::always_inline]] void prefetch_table() const { __builtin_prefetch(&slots_); }
    [[gnu::always_inline]] void prefetch_slot(uint64_t h) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
    }

    // The filed steps in id order. sorted() takes the read lock; do_sorted
    // leaves it to the caller.
    std::vector<cmStep*> sorted() const;
    std::vector<cmStep*> do_sorted() const;
    // Calls fn(step, a, b) for every step in id order under the read lock.
    template <class Fn, class A, class B>
    void scan(Fn fn, A a, B b) const {
        for (cmStep* s : sorted()) fn(s, a, b);
    }
    template <class Fn, class A, class B>
    void do_scan(Fn fn, A a, B b) const {
        for (cmStep* s : do_sorted()) fn(s, a, b);
    }
    // Empties the set without touching the steps (their references are the
    // caller's to settle first).
    void do_destroy();

private:
    struct Slot {
        uint64_t hash = 0;
        cmStep* step = nullptr;  // null: free
    };
    // The slot of the id, or the free slot where it would go.
    size_t probe(uint64_t h, const char* id) const;
    void make_first(int steps);
    void grow();
    cmStep* take_out(const char* id);

    mutable Semaphore lock_;
    std::vector<Slot> slots_;  // a power of two long, at most half full
    int count_ = 0;
};
