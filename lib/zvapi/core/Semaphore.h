// Semaphore: the named read/write lock.
//
//   Semaphore(1, 0, 0)   a free read/write lock
//   Semaphore(0, N, 0)   held for read by N holders (a latch: each v releases
//                        one; a writer gets it after the N-th v)
//   Semaphore(0, 0, 0)   held for write: p waits until someone calls v
//
// p takes it for write, pr for read, v releases one hold (any thread may
// release). pr_promote takes a read hold that can later be promoted: it
// shares with plain readers but excludes writers and other promotable holds,
// so promote turns it into the write lock without letting a writer in
// between; demote turns the write lock back into a promotable read hold.
// A waiting writer holds back new readers, so a thread must not take a read
// hold on a lock it already holds.
//
// A lock with a name (given here, or per call) traces every request, grant and
// release under D_LOCK (0x20); the first text of each line is the caller,
// the calling function by default. The ZV_*_LOCK macros pass
// __PRETTY_FUNCTION__ instead:
//   ZV_WRITE_LOCK(sem);            ZV_READ_LOCK(sem, "jobpath");
//   ZV_RELEASE_LOCK(sem);
//
// Code that holds a lock for a scope uses a guard (below), which gives the
// hold back however the scope is left (a throw included):
//   ZV_WRITE_GUARD(g, sem);  ...            // WriteGuard g(sem, __PRETTY_FUNCTION__)
//   ReadGuard r(sem);  r.unlock();          // caller: the calling function
//
// The lock knows which threads hold it: held_by_caller answers whether the
// calling thread holds it (for read, for write or either); ZV_ASSERT_HELD
// ends the process through zvexcept when it does not (debug builds only).
//
// A lock with a rank (LockOrder.h) has its place in the process's lock
// order: debug builds end the process when a thread takes it out of order.
// Every p, pr, pr_promote and promote is checked, so every guard is.
//   Semaphore uq{UpdateQueuesRank, "Update Queues"};
//   machine_lock.set_order_key(machine_number);  // ranks that nest by key
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "zvapi/core/FastMutex.h"
#include "zvapi/core/LeanString.h"
#include "zvapi/core/LockOrder.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/String.h"

namespace zvlock {
// A small number naming the calling thread to the locks, never 0; a number
// given back at a thread's end goes to a later thread.
extern constinit thread_local uint32_t t_thread_token;
uint32_t new_thread_token();
inline uint32_t thread_token() {
    const uint32_t t = t_thread_token;
    return t ? t : new_thread_token();
}
}  // namespace zvlock

class Semaphore {
public:
    explicit Semaphore(int value = 1, int readers = 0, int kind = 0, const char* name = nullptr);
    // A free lock with its place in the lock order.
    explicit Semaphore(const LockRank& rank, const char* name = nullptr);
    virtual ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // `name` overrides the lock's own name in the trace lines; a lock with
    // neither is not traced.
    void p(const char* caller = __builtin_FUNCTION(), const char* name = nullptr) {
        if (plain() && try_p()) [[likely]]
            return;
        p_full(caller, name);
    }
    void pr(const char* caller = __builtin_FUNCTION(), const char* name = nullptr) {
        if (plain() && try_pr(0)) [[likely]]
            return;
        pr_full(caller, name);
    }
    void v(const char* caller = __builtin_FUNCTION(), const char* name = nullptr) {
        if (plain() && try_v()) [[likely]]
            return;
        v_full(caller, name);
    }
    void pr_promote(const char* caller = __builtin_FUNCTION(), const char* name = nullptr) {
        if (plain() && try_pr(kUpgrader)) [[likely]]
            return;
        pr_promote_full(caller, name);
    }
    // 1: the caller's read hold became the write lock with no writer in
    // between; 0: the read hold had to be released first (another thread
    // held the promotable hold), or the caller held no read hold at all and
    // waited for the write lock like p, so the data may have changed.
    // Either way the caller holds the write lock on return.
    int promote(const char* caller = __builtin_FUNCTION(), const char* name = nullptr) {
        if (plain() && try_promote()) [[likely]]
            return 1;
        return promote_full(caller, name);
    }
    // Write lock -> promotable read hold; 0 when the lock was not held for write.
    int demote(const char* caller = __builtin_FUNCTION(), const char* name = nullptr) {
        if (plain()) [[likely]] {
            const int r = try_demote();
            if (r >= 0) [[likely]]
                return r;
        }
        return demote_full(caller, name);
    }

    // Traces the lock's initial read holds ("Initialized lock ... as held for
    // read by %d readers").
    void trace_init(const char* caller = __builtin_FUNCTION(), const char* name = nullptr) const;

    // 1 when free, 0 when held; each waiting request lowers it by one.
    int value() const;
    // "Unlocked", "Shared Lock" or "Exclusive Lock".
    const char* state() const;
    // Read holds (the promotable one included).
    int reader_count() const;
    int kind() const { return kind_; }

    // What a thread holds.
    enum class Hold { Read, Write, Any };
    // True when the calling thread holds the lock as asked (Read: a plain or
    // promotable read hold). Holds made by the constructor, and a write hold
    // taken by another thread, are not the caller's.
    bool held_by_caller(Hold h = Hold::Any) const {
        const uint64_t w = word_.load(std::memory_order_relaxed);
        if (w & kShared) [[unlikely]]
            return held_by_caller_shared(h);
        if ((w & kTokenMask) != zvlock::thread_token()) return false;
        // The word names a thread only while it holds the lock.
        switch (h) {
        case Hold::Read: return !(w & kWriter);
        case Hold::Write: return (w & kWriter) != 0;
        case Hold::Any: break;
        }
        return true;
    }
    // Ends the process (zvexcept) when the calling thread does not hold the
    // lock as asked; used through ZV_ASSERT_HELD.
    void assert_held(const char* caller, Hold h = Hold::Any) const;

    const char* name() const { return name_.c_str(); }
    void set_name(const char* name) { name_ = name; }

    // The lock's place in the lock order (level 0: not checked), and its key
    // among locks of a rank that nests by key. Set before the lock is used.
    LockRank rank() const { return {rank_level_, rank_label_, rank_nesting_}; }
    void set_rank(const LockRank& r) {
        rank_level_ = r.level;
        rank_label_ = r.label;
        rank_nesting_ = r.nesting;
    }
    int64_t order_key() const { return order_key_; }
    void set_order_key(int64_t k) { order_key_ = k; }

protected:
    enum class TraceOp {
        ReadRequest,
        ReadGrant,
        WriteRequest,
        WriteGrant,
        PromotableRequest,
        PromotableGrant,
        PromoteRequest,
        PromoteGrant,
        PromoteGrantReleased,
        Demote,
        ReleaseBefore,
        ReleaseAfter,
        Init,
    };
    // Writes the trace line of `op`; state and count are the lock's at the
    // time of the line.
    virtual void trace(TraceOp op, const char* caller, const char* name, const char* state, int count) const;
    // Writes one line to the log under D_LOCK.
    static void emit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

private:
    // The lock word. While kShared is clear it is the whole state, changed
    // by compare-exchange alone: nobody waits and every read hold is one
    // thread's, the thread in the token bits (the writer's while kWriter is
    // set; 0 when free or when made held for write). Otherwise the fields
    // of the waiting state (Waits, below) are the state, and every request
    // takes its mutex. A request that must wait, or that another thread's
    // read hold would make a second holder, sets kShared under that mutex;
    // a change under it that leaves a state the word can say clears it
    // again.
    static constexpr uint64_t kTokenMask = 0xffffffffu;
    static constexpr uint64_t kWriter = 1ull << 32;
    static constexpr uint64_t kUpgrader = 1ull << 33;  // one read hold is the promotable one
    static constexpr uint64_t kShared = 1ull << 34;
    static constexpr int kHoldsShift = 40;
    static constexpr uint64_t kReadOne = 1ull << kHoldsShift;
    static constexpr int kMostWordHolds = (1 << (64 - kHoldsShift)) - 1;

    // A request with nothing to trace and no lock order to check.
    static bool plain() {
        if constexpr (lockorder::checking()) return false;
        return !dprintf_flag_is_set(D_LOCK);
    }
    bool try_p() {
        uint64_t w = 0;
        return word_.compare_exchange_strong(w, kWriter | zvlock::thread_token(), std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    // A read hold (promotable with kUpgrader) when no writer holds it and no
    // other thread holds a read hold.
    bool try_pr(uint64_t upgrader) {
        const uint64_t me = zvlock::thread_token();
        uint64_t w = word_.load(std::memory_order_relaxed);
        for (;;) {
            if (w & (kShared | kWriter | upgrader)) return false;
            if (w != 0 && ((w & kTokenMask) != me || (w >> kHoldsShift) == kMostWordHolds)) return false;
            if (word_.compare_exchange_weak(w, (w + kReadOne) | me | upgrader, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return true;
        }
    }
    // A release: of the write lock, or of a read hold (all are one
    // thread's); the holder's own release of a read hold ends the
    // promotable one.
    bool try_v() {
        uint64_t w = word_.load(std::memory_order_relaxed);
        for (;;) {
            if (w & kShared) return false;
            if (w == 0) return true;  // nothing held: nothing to do
            uint64_t n = 0;
            if (!(w & kWriter) && (w >> kHoldsShift) > 1) {
                n = w - kReadOne;
                if ((w & kTokenMask) == zvlock::thread_token()) n &= ~kUpgrader;
            }
            if (word_.compare_exchange_weak(w, n, std::memory_order_release, std::memory_order_relaxed)) return true;
        }
    }
    // The caller's read holds, all there are, become the write lock; or the
    // caller holds it for write already.
    bool try_promote() {
        const uint64_t me = zvlock::thread_token();
        uint64_t w = word_.load(std::memory_order_relaxed);
        for (;;) {
            if ((w & (kShared | kTokenMask)) != me) return false;
            if (w & kWriter) return true;
            if (word_.compare_exchange_weak(w, kWriter | me, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        }
    }
    // -1: not settled here.
    int try_demote() {
        uint64_t w = word_.load(std::memory_order_relaxed);
        for (;;) {
            if (w & kShared) return -1;
            if (!(w & kWriter)) return 0;
            if (word_.compare_exchange_weak(w, kReadOne | kUpgrader | zvlock::thread_token(),
                                            std::memory_order_release, std::memory_order_relaxed))
                return 1;
        }
    }
    void p_full(const char* caller, const char* name);
    void pr_full(const char* caller, const char* name);
    void v_full(const char* caller, const char* name);
    void pr_promote_full(const char* caller, const char* name);
    int promote_full(const char* caller, const char* name);
    int demote_full(const char* caller, const char* name);
    bool held_by_caller_shared(Hold h) const;

    // The state while kShared is set: the fields p, pr and v read and write
    // under m. Made by the first request that needs it (few locks are ever
    // waited on or read-held by two threads) and kept until the lock goes.
    struct Waits {
        mutable FastMutex m;
        bool writer = false;
        bool upgrader = false;  // one read hold is the promotable one
        bool promote_waiting = false;
        bool writer_woken = false;  // a woken plain writer has not yet looked
        int readers = 0;
        int waiting = 0;
        int waiting_writers = 0;
        int readers_waiting = 0;
        int plain_writers_waiting = 0;
        int tracked = 0;  // read holds of threads
        // The threads' read holds: the first thread's here, the others'
        // (rarely any) in more_holders. The first slot is empty only when
        // no thread holds one.
        int first_holds = 0;
        uint32_t first_holder = 0;
        uint32_t writer_id = 0;  // 0 when made held or released elsewhere
        uint32_t upgrader_id = 0;
        std::vector<std::pair<uint32_t, int>> more_holders;
        FastCondition cv;          // readers
        FastCondition cv_writers;  // plain writers
        FastCondition cv_promote;  // the promoting reader

        // After every change of the holds: wakes the waiters that could now
        // go on. A free lock wakes its plain writers, only one of them when
        // more than a few wait (so a crowd of writers is not woken for each
        // release), and no other while that one has not yet looked at the
        // lock (it takes the lock, or waits again and the next release
        // wakes one); readers are woken when no writer holds or waits; a
        // promoting reader whenever it waits.
        void wake();
        void acquire_write(std::unique_lock<FastMutex>& g);
        // Read holds by thread, so that promote knows whether its caller
        // holds one. Holds made by the constructor belong to no thread.
        int holds_of(uint32_t t) const;
        void add_hold(uint32_t t);
        void drop_hold(uint32_t t);
        void clear_holds();
    };
    static constexpr int kWakeEveryWriterUpTo = 16;

    // The waiting state, made now when there is none; every thread gets
    // the same one.
    Waits& waits() const;
    // With m held: makes the fields the state (kShared set), and gives the
    // state back to the word when it can say it.
    void share(Waits& w);
    void settle(Waits& w);
    struct Snapshot {
        bool writer;
        int readers;
        int waiting;
    };
    Snapshot snapshot() const;

    const char* traced_name(const char* name) const;
    const char* order_name(const char* name) const;
    void trace_now(TraceOp op, const char* caller, const char* name) const;

    // A lock is kept by the thousand (every job and step holds some): the
    // word, the waiting state's pointer and the rarely set parts, in 56
    // bytes.
    std::atomic<uint64_t> word_{0};
    mutable std::atomic<Waits*> waits_{nullptr};
    const char* rank_label_ = nullptr;
    int64_t order_key_ = 0;
    LeanString name_;
    int32_t rank_level_ = 0;
    int16_t kind_ = 0;
    LockRank::Nesting rank_nesting_ = LockRank::Nesting::None;
};

// The process's configuration lock: traced as "Configuration" in its own
// line forms.
class SemaphoreConfig : public Semaphore {
public:
    explicit SemaphoreConfig(const LockRank& rank = {}) : Semaphore(rank, "Configuration") {}

protected:
    void trace(TraceOp op, const char* caller, const char* name, const char* state, int count) const override;
};

#define ZV_WRITE_LOCK(sem, ...) (sem).p(__PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__)
#define ZV_READ_LOCK(sem, ...) (sem).pr(__PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__)
#define ZV_RELEASE_LOCK(sem, ...) (sem).v(__PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__)
#define ZV_PROMOTABLE_LOCK(sem, ...) (sem).pr_promote(__PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__)
#define ZV_PROMOTE_LOCK(sem, ...) (sem).promote(__PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__)
#define ZV_DEMOTE_LOCK(sem, ...) (sem).demote(__PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__)
#define ZV_TRACE_LOCK_INIT(sem, ...) (sem).trace_init(__PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__)
#ifdef NDEBUG
#define ZV_ASSERT_HELD(sem, ...) ((void)0)
#else
// ZV_ASSERT_HELD(sem) or ZV_ASSERT_HELD(sem, Semaphore::Hold::Write).
#define ZV_ASSERT_HELD(sem, ...) (sem).assert_held(__PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__)
#endif

// Scoped holds. The constructor takes the lock (tracing `caller`, the calling
// function unless given, and `name` as p/pr/pr_promote do); the destructor
// gives back the hold that is still held. unlock() gives it back early,
// lock() takes it again.
class SemaphoreGuard {
public:
    SemaphoreGuard(const SemaphoreGuard&) = delete;
    SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;
    ~SemaphoreGuard() { unlock(); }
    void unlock() {
        if (held_) {
            held_ = false;
            sem_.v(caller_, name_);
        }
    }
    bool held() const { return held_; }
    Semaphore& semaphore() const { return sem_; }

protected:
    SemaphoreGuard(Semaphore& s, const char* caller, const char* name) : sem_(s), caller_(caller), name_(name) {}
    Semaphore& sem_;
    const char* caller_;
    const char* name_;
    bool held_ = false;
};

class ReadGuard : public SemaphoreGuard {
public:
    explicit ReadGuard(Semaphore& s, const char* caller = __builtin_FUNCTION(), const char* name = nullptr)
        : SemaphoreGuard(s, caller, name) {
        lock();
    }
    void lock() {
        if (!held_) {
            sem_.pr(caller_, name_);
            held_ = true;
        }
    }
};

class WriteGuard : public SemaphoreGuard {
public:
    explicit WriteGuard(Semaphore& s, const char* caller = __builtin_FUNCTION(), const char* name = nullptr)
        : SemaphoreGuard(s, caller, name) {
        lock();
    }
    void lock() {
        if (!held_) {
            sem_.p(caller_, name_);
            held_ = true;
        }
    }
};

// A promotable read hold; promote() and demote() change it in place (their
// answers as Semaphore's), the destructor gives back whichever it is then.
class PromotableGuard : public SemaphoreGuard {
public:
    explicit PromotableGuard(Semaphore& s, const char* caller = __builtin_FUNCTION(), const char* name = nullptr)
        : SemaphoreGuard(s, caller, name) {
        lock();
    }
    void lock() {
        if (!held_) {
            sem_.pr_promote(caller_, name_);
            held_ = true;
        }
    }
    int promote() { return held_ ? sem_.promote(caller_, name_) : 0; }
    int demote() { return held_ ? sem_.demote(caller_, name_) : 0; }
};

#define ZV_READ_GUARD(g, sem, ...) ReadGuard g((sem), __PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__)
#define ZV_WRITE_GUARD(g, sem, ...) WriteGuard g((sem), __PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__)
#define ZV_PROMOTABLE_GUARD(g, sem, ...) PromotableGuard g((sem), __PRETTY_FUNCTION__ __VA_OPT__(, ) __VA_ARGS__)
