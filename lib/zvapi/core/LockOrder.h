// The process's one lock order. A lock with a rank (a Semaphore given one,
// the control lock) has a level, and a thread takes locks in rising level
// only: while it holds a lock it takes only locks of a higher level. Locks
// of one level nest only when their rank says so: in any order (steps) or
// in rising key order (machines, keyed by machine number).
//
// Debug builds keep, per thread, the ranked locks it holds and end through
// zvexcept at the first acquisition out of order ("Lock order violated:
// ..." naming both locks and the caller), so a possible deadlock shows at
// once rather than as a hang. Builds with NDEBUG check nothing.
//
// Each layer declares the ranks of its own locks as constants in namespace
// lockrank (the whole order is listed in docs/locking.md):
//   namespace lockrank { inline constexpr LockRank Step{60, "step lock", LockRank::Nesting::Any}; }
//   Semaphore lock{lockrank::Step};
#pragma once

#include <cstdint>

struct LockRank {
    // How locks of one level nest with each other.
    enum class Nesting : unsigned char {
        None,   // one at a time
        Any,    // several, in any order
        ByKey,  // several, each with a higher key than the ones held
    };
    int level = 0;                // 0: outside the order, never checked
    const char* label = nullptr;  // names the lock in the order message
    Nesting nesting = Nesting::None;
};

namespace lockorder {
// Nothing is taken while a lock of this level is held.
inline constexpr int INNERMOST = 1000;
}  // namespace lockorder

// The ranks of the core's own locks (each layer adds its own to this namespace).
namespace lockrank {
inline constexpr LockRank Control{10, "control lock"};
// An interval timer's lock, held around its action.
inline constexpr LockRank IntervalTimer{12, "interval timer"};
// A timed queue's lock (its entries), taken innermost.
inline constexpr LockRank TimedQueue{lockorder::INNERMOST, "timed queue lock"};
}  // namespace lockrank

namespace lockorder {
#ifdef NDEBUG
constexpr bool checking() { return false; }
inline void acquire(const void*, const LockRank&, int64_t, const char*, const char*) {}
inline void release(const void*) {}
inline bool check_wait(const void*, const char*) { return true; }
inline int held_count() { return 0; }
inline bool holds_level(int) { return false; }
#else
constexpr bool checking() { return true; }
// Records that the calling thread takes `lock` (of rank r, key `key`);
// ends the process when that breaks the order. `name` names the lock and
// `caller` the taker in the message. A rank of level 0 is not recorded.
void acquire(const void* lock, const LockRank& r, int64_t key, const char* name, const char* caller);
// The calling thread gave `lock` up (nothing when it did not record it:
// any thread may release a lock).
void release(const void* lock);
// The calling thread waits on a lock it holds (a promotion to write): ends
// the process when it holds a lock taken later in the order meanwhile.
// False when the thread holds no record of `lock` (nothing checked).
bool check_wait(const void* lock, const char* caller);
// Ranked locks the calling thread holds, and whether one is of `level`.
int held_count();
bool holds_level(int level);
#endif
}  // namespace lockorder
