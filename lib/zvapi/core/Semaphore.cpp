/*
 * A read/write lock whose state lives in one atomic word while it is simple, and in the fields of
 * a mutex-protected Waits record once threads wait or several hold it. The kShared bit says which
 * form is current. A *_full method first tries the word; if that fails it locks Waits::m, lets
 * share move the state into the fields, changes them, waiting there if it must, and lets settle
 * move the state back when the word can express it. Waiting writers keep new readers out, and one
 * reader at a time may hold the right to promote.
 */
#include "zvapi/core/Semaphore.h"

#include <cstdarg>

#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

namespace zvlock {

constinit thread_local uint32_t t_thread_token = 0;

namespace {
// The tokens given back. Never destroyed: a thread still running while the
// process exits gives its token back after the static objects are gone.
struct TokenStore {
    std::mutex lock;
    // Numbering starts at 1, which leaves 0 to mean "no thread" in the word, writer_id and
    // first_holder.
    uint32_t next = 1;
    std::vector<uint32_t> free;
};

TokenStore& token_store() {
    static TokenStore* const store = new TokenStore;
    return *store;
}

// Gives the thread's token back when the thread ends.
struct TokenReturn {
    ~TokenReturn() {
        TokenStore& s = token_store();
        std::lock_guard<std::mutex> g(s.lock);
        s.free.push_back(t_thread_token);
        t_thread_token = 0;
    }
};
}  // namespace

uint32_t new_thread_token() {
    {
        TokenStore& s = token_store();
        std::lock_guard<std::mutex> g(s.lock);
        // Reuse keeps the numbers no higher than the most tokens in use at one time; the word has
        // only the bits of kTokenMask for them.
        if (!s.free.empty()) {
            t_thread_token = s.free.back();
            s.free.pop_back();
        } else {
            t_thread_token = s.next++;
        }
    }
    // The first pass through this declaration in a thread registers the destructor that gives the
    // token back at thread end.
    static thread_local TokenReturn give_back;
    (void)&give_back;
    return t_thread_token;
}

}  // namespace zvlock

Semaphore::Semaphore(int value, int readers, int kind, const char* name)
    : name_(name), kind_(static_cast<int16_t>(kind)) {
    if (readers > 0) {
        // Holds of no thread: only the fields can say them.
        Waits* w = new Waits;
        // tracked stays 0, and its difference from readers keeps settle from moving these holds
        // into the word, which could not name a holder.
        w->readers = readers;
        waits_.store(w, std::memory_order_relaxed);
        word_.store(kShared, std::memory_order_relaxed);
    } else if (value <= 0) {
        // The lock starts held for write with token 0, so no thread counts as the holder.
        word_.store(kWriter, std::memory_order_relaxed);
    }
}

Semaphore::Semaphore(const LockRank& rank, const char* name)
    : rank_label_(rank.label), name_(name), rank_level_(rank.level), rank_nesting_(rank.nesting) {}

Semaphore::~Semaphore() { delete waits_.load(std::memory_order_acquire); }

Semaphore::Waits& Semaphore::waits() const {
    Waits* w = waits_.load(std::memory_order_acquire);
    if (w) [[likely]]
        return *w;
    Waits* made = new Waits;
    if (waits_.compare_exchange_strong(w, made, std::memory_order_acq_rel, std::memory_order_acquire)) return *made;
    delete made;  // another thread made it first
    // The failed exchange has loaded the winner's pointer into w.
    return *w;
}

// Call with ws.m held. If kShared is already set the fields are current and stay as they are.
// Otherwise the word can still change without the mutex, so the exchange repeats until it succeeds
// against the very value that is decoded: 2 holds of token 7 give readers, tracked and first_holds
// 2, first_holder 7.
void Semaphore::share(Waits& ws) {
    uint64_t w = word_.load(std::memory_order_relaxed);
    while (!(w & kShared)) {
        if (word_.compare_exchange_weak(w, kShared, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            const uint32_t t = static_cast<uint32_t>(w & kTokenMask);
            const int n = static_cast<int>(w >> kHoldsShift);
            ws.writer = (w & kWriter) != 0;
            ws.writer_id = ws.writer ? t : 0;
            ws.readers = n;
            ws.tracked = n;
            ws.first_holds = n;
            ws.first_holder = n > 0 ? t : 0;
            ws.more_holders.clear();
            ws.upgrader = (w & kUpgrader) != 0;
            ws.upgrader_id = ws.upgrader ? t : 0;
            ws.writer_woken = false;
            return;
        }
    }
}

// Call with ws.m held, as the last step of a change. The state goes back to the word only if
// nobody waits, at most one thread holds the lock, every hold is tracked and the count fits;
// otherwise kShared stays set and the fields remain current.
void Semaphore::settle(Waits& ws) {
    if (ws.waiting != 0 || !ws.more_holders.empty() || ws.tracked != ws.readers || ws.readers > kMostWordHolds) return;
    uint64_t w = 0;
    if (ws.writer) {
        if (ws.readers > 0) return;
        w = kWriter | ws.writer_id;
    } else if (ws.readers > 0) {
        // The word has room for one token, so promoter and reader must be the same thread.
        if (ws.upgrader && ws.upgrader_id != ws.first_holder) return;
        w = (static_cast<uint64_t>(ws.readers) << kHoldsShift) | ws.first_holder | (ws.upgrader ? kUpgrader : 0);
    } else if (ws.upgrader) {
        return;
    }
    // This store also clears kShared, after which the fields are stale until the next share.
    word_.store(w, std::memory_order_release);
}

Semaphore::Snapshot Semaphore::snapshot() const {
    uint64_t w = word_.load(std::memory_order_acquire);
    if (w & kShared) {
        // kShared is set under the waiting state's mutex: the state is made.
        const Waits& ws = waits();
        std::lock_guard<FastMutex> g(ws.m);
        // Read again, because settle may have moved the state back to the word before the mutex
        // was obtained.
        w = word_.load(std::memory_order_acquire);
        if (w & kShared) return {ws.writer, ws.readers, ws.waiting};
    }
    // The word form implies no waiters: settle leaves kShared set while there are some.
    return {(w & kWriter) != 0, static_cast<int>(w >> kHoldsShift), 0};
}

inline const char* Semaphore::order_name(const char* name) const {
    if (name) return name;
    return name_.empty() ? nullptr : name_.c_str();
}

// Null means no tracing: D_LOCK is off, or neither the caller nor the lock supplies a name. The
// methods ask once and keep the answer, so the request and grant lines appear together even if the
// flag changes during the wait.
const char* Semaphore::traced_name(const char* name) const {
    if (!dprintf_flag_is_set(D_LOCK)) [[likely]]
        return nullptr;
    return order_name(name);
}

namespace {
const char* state_of(bool writer, int readers) {
    if (writer) return "Exclusive Lock";
    if (readers > 0) return "Shared Lock";
    return "Unlocked";
}
}  // namespace

const char* Semaphore::state() const {
    const Snapshot s = snapshot();
    return state_of(s.writer, s.readers);
}

int Semaphore::reader_count() const { return snapshot().readers; }

// 1 when free, 0 when held with nobody waiting, and one less for each waiter: held with 3 waiting
// gives -3.
int Semaphore::value() const {
    const Snapshot s = snapshot();
    return (s.writer || s.readers > 0 ? 0 : 1) - s.waiting;
}

// The snapshot may lock Waits::m, so call this without that mutex. The state can change before the
// line is printed.
void Semaphore::trace_now(TraceOp op, const char* caller, const char* name) const {
    const Snapshot s = snapshot();
    trace(op, caller ? caller : "", name, state_of(s.writer, s.readers), s.readers);
}

void Semaphore::emit(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdprintfx(D_LOCK, fmt, ap);
    va_end(ap);
}

void Semaphore::trace(TraceOp op, const char* caller, const char* name, const char* st, int n) const {
    switch (op) {
    case TraceOp::ReadRequest:
        emit("LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n", caller, name, st, n);
        break;
    case TraceOp::ReadGrant:
        emit("%s : Got %s read lock.  state = %s, %d shared locks\n", caller, name, st, n);
        break;
    case TraceOp::WriteRequest:
        emit("LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n", caller, name, st, n);
        break;
    case TraceOp::WriteGrant:
        emit("%s : Got %s write lock.  state = %s, %d shared locks\n", caller, name, st, n);
        break;
    case TraceOp::PromotableRequest:
        emit("LOCK: (%s) Attempting to lock %s for read with promotion.  Current state is %s, %d shared locks\n", caller,
             name, st, n);
        break;
    case TraceOp::PromotableGrant:
        emit("%s : Got %s promotable read lock.  state = %s, %d shared locks\n", caller, name, st, n);
        break;
    case TraceOp::PromoteRequest:
        emit("LOCK: (%s) Attempting to promote %s to write.  Current state is %s, %d shared locks\n", caller, name, st,
             n);
        break;
    case TraceOp::PromoteGrant:
        emit("%s : Promoted %s to write lock.  state = %s, %d shared locks\n", caller, name, st, n);
        break;
    case TraceOp::PromoteGrantReleased:
        emit("%s : Promoted %s to write lock after releasing the read lock.  state = %s, %d shared locks\n", caller,
             name, st, n);
        break;
    case TraceOp::Demote:
        emit("LOCK: (%s) Demoted %s to read.  state = %s, %d shared locks\n", caller, name, st, n);
        break;
    case TraceOp::ReleaseBefore:
        emit("LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", caller, name, st, n);
        break;
    case TraceOp::ReleaseAfter:
        break;
    case TraceOp::Init:
        break;  // written by trace_init, which knows the reader count
    }
}

void Semaphore::trace_init(const char* caller, const char* name) const {
    const char* nm = traced_name(name);
    if (!nm) return;
    const Snapshot s = snapshot();
    emit("LOCK: (%s) Initialized lock %s as held for read by %d readers.  Current state is %s, %d shared locks\n",
         caller ? caller : "", nm, s.readers, state_of(s.writer, s.readers), s.readers);
}

// Picks whom to wake after a change, with the mutex held: a promoting reader, then writers once
// the lock is free, and readers only when no writer waits. Waking readers sooner would be wasted,
// since their wait conditions refuse them while waiting_writers is above 0.
void Semaphore::Waits::wake() {
    if (waiting == 0) return;
    // One notify is enough: a thread waits here only while it owns the right to promote, so there
    // is at most one.
    if (promote_waiting) cv_promote.notify_one();
    if (plain_writers_waiting > 0) {
        if (writer || readers > 0) return;
        if (plain_writers_waiting <= kWakeEveryWriterUpTo) {
            cv_writers.notify_all();
        } else if (!writer_woken) {
            // Set until the woken writer runs, so further releases do not wake a second one for
            // the same turn.
            writer_woken = true;
            cv_writers.notify_one();
        }
    } else if (readers_waiting > 0 && !writer && waiting_writers == 0) {
        cv.notify_all();
    }
}

void Semaphore::Waits::acquire_write(std::unique_lock<FastMutex>& g) {
    if (writer || readers > 0) {
        // Raised before the wait so that readers arriving meanwhile queue behind. A promoter
        // counts in waiting_writers too; plain_writers_waiting is what tells wake that threads
        // sleep on cv_writers.
        waiting_writers++;
        waiting++;
        plain_writers_waiting++;
        do {
            cv_writers.wait(g);
            // Cleared after each wait, even if another thread took the lock first, so that the
            // next release can notify a writer again.
            writer_woken = false;
        } while (writer || readers > 0);
        plain_writers_waiting--;
        waiting--;
        waiting_writers--;
    }
    writer = true;
    writer_id = zvlock::thread_token();
}

int Semaphore::Waits::holds_of(uint32_t t) const {
    // add_hold and drop_hold keep the first slot filled while there are tracked holds, so an empty
    // one ends the search.
    if (first_holds == 0) return 0;
    if (first_holder == t) return first_holds;
    for (const auto& h : more_holders)
        if (h.first == t) return h.second;
    return 0;
}

void Semaphore::Waits::add_hold(uint32_t t) {
    tracked++;
    if (first_holds == 0) {
        first_holder = t;
        first_holds = 1;
        return;
    }
    if (first_holder == t) {
        first_holds++;
        return;
    }
    for (auto& h : more_holders)
        if (h.first == t) {
            h.second++;
            return;
        }
    more_holders.emplace_back(t, 1);
}

// A hold released by a thread that has none is one of the constructor's,
// else one taken by another thread (any thread may release): the first
// holder's then. A holder whose last hold goes is replaced by the last one.
void Semaphore::Waits::drop_hold(uint32_t t) {
    // Only holds of no thread can be left, and readers alone counts those.
    if (tracked == 0) return;
    size_t i = 0;  // 0: the first slot, else more_holders[i - 1]
    if (first_holder != t) {
        while (i < more_holders.size() && more_holders[i].first != t) i++;
        if (i == more_holders.size()) {
            // With 3 holds from the constructor and 1 of a thread, readers is 4 and tracked 1: a
            // release by a stranger uses up a constructor's hold and leaves the thread's alone.
            if (readers > tracked) return;
            i = 0;
        } else {
            i++;
        }
    }
    tracked--;
    if (i == 0) {
        if (--first_holds == 0) {
            first_holder = 0;
            if (!more_holders.empty()) {
                // If token 5 drops its last hold while the list has 8 and 9, then 9 moves to the
                // first slot and 8 stays in the list.
                first_holder = more_holders.back().first;
                first_holds = more_holders.back().second;
                more_holders.pop_back();
            }
        }
        return;
    }
    if (--more_holders[i - 1].second == 0) {
        // The order of the entries means nothing, so the last one fills the gap.
        more_holders[i - 1] = more_holders.back();
        more_holders.pop_back();
    }
}

void Semaphore::Waits::clear_holds() {
    first_holds = 0;
    first_holder = 0;
    more_holders.clear();
    tracked = 0;
}

bool Semaphore::held_by_caller_shared(Hold h) const {
    const Waits& ws = waits();
    std::lock_guard<FastMutex> g(ws.m);
    const uint64_t word = word_.load(std::memory_order_relaxed);
    // share needs the mutex held here, so the word cannot turn kShared again during this call.
    if (!(word & kShared)) return held_by_caller(h);  // given back to the word meanwhile
    const uint32_t self = zvlock::thread_token();
    bool w = ws.writer && ws.writer_id == self;
    bool r = ws.readers > 0 && ws.holds_of(self) > 0;
    switch (h) {
    case Hold::Read: return r;
    case Hold::Write: return w;
    case Hold::Any: break;
    }
    return r || w;
}

void Semaphore::assert_held(const char* caller, Hold h) const {
    if (held_by_caller(h)) return;
    const char* what = h == Hold::Read ? "for read" : h == Hold::Write ? "for write" : "";
    zvexcept("%s: lock %s is not held %s by the calling thread (state %s).", caller ? caller : "",
             name_.empty() ? "(unnamed)" : name_.c_str(), what, state());
}

void Semaphore::p_full(const char* caller, const char* name) {
    // Done before the thread can block; a check after the grant would not be reached in a
    // deadlock.
    if constexpr (lockorder::checking()) lockorder::acquire(this, rank(), order_key_, order_name(name), caller);
    const char* nm = traced_name(name);
    if (nm) trace_now(TraceOp::WriteRequest, caller, nm);
    if (!try_p()) {
        Waits& ws = waits();
        std::unique_lock<FastMutex> g(ws.m);
        share(ws);
        // The holder may have released the lock between try_p and the mutex; then no wait is
        // needed.
        if (ws.writer || ws.readers > 0) {
            ws.acquire_write(g);
        } else {
            ws.writer = true;
            ws.writer_id = zvlock::thread_token();
        }
        settle(ws);
    }
    // Placed after the block because trace_now may lock the same mutex.
    if (nm) trace_now(TraceOp::WriteGrant, caller, nm);
}

void Semaphore::pr_full(const char* caller, const char* name) {
    if constexpr (lockorder::checking()) lockorder::acquire(this, rank(), order_key_, order_name(name), caller);
    const char* nm = traced_name(name);
    if (nm) trace_now(TraceOp::ReadRequest, caller, nm);
    if (!try_pr(0)) {
        Waits& ws = waits();
        std::unique_lock<FastMutex> g(ws.m);
        share(ws);
        // A waiting writer holds up new readers even while others are reading; otherwise a steady
        // flow of readers could keep it out.
        if (ws.writer || ws.waiting_writers > 0) {
            ws.waiting++;
            ws.readers_waiting++;
            ws.cv.wait(g, [&ws] { return !ws.writer && ws.waiting_writers == 0; });
            ws.readers_waiting--;
            ws.waiting--;
        }
        ws.readers++;
        ws.add_hold(zvlock::thread_token());
        settle(ws);
    }
    if (nm) trace_now(TraceOp::ReadGrant, caller, nm);
}

void Semaphore::pr_promote_full(const char* caller, const char* name) {
    if constexpr (lockorder::checking()) lockorder::acquire(this, rank(), order_key_, order_name(name), caller);
    const char* nm = traced_name(name);
    if (nm) trace_now(TraceOp::PromotableRequest, caller, nm);
    if (!try_pr(kUpgrader)) {
        Waits& ws = waits();
        std::unique_lock<FastMutex> g(ws.m);
        share(ws);
        // Plain readers may be inside, but a second promotable hold has to wait: two promoters,
        // each waiting for the other's read hold to go, would never finish.
        if (ws.writer || ws.upgrader || ws.waiting_writers > 0) {
            ws.waiting++;
            ws.readers_waiting++;
            ws.cv.wait(g, [&ws] { return !ws.writer && !ws.upgrader && ws.waiting_writers == 0; });
            ws.readers_waiting--;
            ws.waiting--;
        }
        ws.readers++;
        ws.add_hold(zvlock::thread_token());
        ws.upgrader = true;
        ws.upgrader_id = zvlock::thread_token();
        settle(ws);
    }
    if (nm) trace_now(TraceOp::PromotableGrant, caller, nm);
}

// Answers 1 when no other writer could come between the read hold and the write hold. On 0 the
// caller had to give up its read holds, or had none, so whatever it read before must be read
// again.
int Semaphore::promote_full(const char* caller, const char* name) {
    if constexpr (lockorder::checking())
        if (!lockorder::check_wait(this, caller)) lockorder::acquire(this, rank(), order_key_, order_name(name), caller);
    const char* nm = traced_name(name);
    if (nm) trace_now(TraceOp::PromoteRequest, caller, nm);
    int atomic = 1;
    if (!try_promote()) {
        Waits& ws = waits();
        std::unique_lock<FastMutex> g(ws.m);
        share(ws);
        const uint32_t self = zvlock::thread_token();
        const int mine = ws.holds_of(self);
        if (ws.writer && ws.writer_id == self) {
            // Already held for write by the caller.
        } else if (mine > 0 && (!ws.upgrader || ws.upgrader_id == self)) {
            // The caller's read hold becomes the promotable one if it was not;
            // writers stay out while it waits for the other readers.
            ws.upgrader = true;
            ws.upgrader_id = self;
            if (ws.readers > mine) {
                ws.waiting_writers++;
                ws.waiting++;
                ws.promote_waiting = true;
                // Waits for its own count, not for 0, as its holds stay in place: with 3 readers
                // of which 2 are its own, it goes on when readers falls to 2.
                ws.cv_promote.wait(g, [&ws, mine] { return ws.readers == mine; });
                ws.promote_waiting = false;
                ws.waiting--;
                ws.waiting_writers--;
            }
            // However many read holds the caller had, they become one write hold, which a single
            // release frees.
            ws.readers = 0;
            ws.clear_holds();
            ws.upgrader = false;
            ws.writer = true;
            ws.writer_id = self;
        } else {
            // Another thread holds the promotable hold, or the caller holds no
            // read hold at all: give up ours, if any, and queue as a writer.
            for (int i = 0; i < mine; i++) {
                // drop_hold compares readers with tracked, so it must run before readers goes
                // down.
                ws.drop_hold(self);
                ws.readers--;
            }
            // The other promoter may be waiting for just these holds to go; without the wake both
            // threads would sleep.
            ws.wake();
            ws.acquire_write(g);
            atomic = 0;
        }
        settle(ws);
    }
    if (nm) trace_now(atomic ? TraceOp::PromoteGrant : TraceOp::PromoteGrantReleased, caller, nm);
    return atomic;
}

// The writer becomes a single reader with the right to promote, in one step, so no other writer
// gets in between. Answers 0, without a trace, when the lock is not held for write; a negative
// try_demote sends the decision to the fields.
int Semaphore::demote_full(const char* caller, const char* name) {
    const char* nm = traced_name(name);
    int r = try_demote();
    if (r < 0) {
        Waits& ws = waits();
        std::lock_guard<FastMutex> g(ws.m);
        share(ws);
        if (!ws.writer) {
            r = 0;
        } else {
            r = 1;
            ws.writer = false;
            ws.readers = 1;
            ws.clear_holds();
            ws.add_hold(zvlock::thread_token());
            ws.upgrader = true;
            ws.upgrader_id = zvlock::thread_token();
            // Waiting readers can now come in beside the demoted holder, provided no writer waits.
            ws.wake();
        }
        settle(ws);
    }
    if (r == 0) return 0;
    if (nm) trace_now(TraceOp::Demote, caller, nm);
    return 1;
}

// Ends the write hold if there is one, else one read hold; the state decides, not the caller.
void Semaphore::v_full(const char* caller, const char* name) {
    const char* nm = traced_name(name);
    if (nm) trace_now(TraceOp::ReleaseBefore, caller, nm);
    if (!try_v()) {
        Waits& ws = waits();
        std::lock_guard<FastMutex> g(ws.m);
        share(ws);
        if (ws.writer) {
            ws.writer = false;
            ws.writer_id = 0;
        } else if (ws.readers > 0) {
            const uint32_t self = zvlock::thread_token();
            ws.drop_hold(self);
            ws.readers--;
            // The right to promote ends with its owner's release or the last reader's; left set,
            // it would keep pr_promote_full waiting.
            if (ws.upgrader && (ws.readers == 0 || ws.upgrader_id == self)) ws.upgrader = false;
        }
        ws.wake();
        settle(ws);
    }
    if constexpr (lockorder::checking()) lockorder::release(this);
    // The lock has been given back by now, so the state printed may already be another thread's.
    if (nm) trace_now(TraceOp::ReleaseAfter, caller, nm);
}

// Ignores the name it is given and writes "Configuration". The release is reported once it has
// happened, where the base trace reports it beforehand; operations without a text of their own go
// to the base with the fixed name.
void SemaphoreConfig::trace(TraceOp op, const char* caller, const char*, const char* st, int n) const {
    switch (op) {
    case TraceOp::ReadRequest:
        emit("LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", caller, st);
        break;
    case TraceOp::ReadGrant:
        emit("%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", caller, st, n);
        break;
    case TraceOp::WriteRequest:
        emit("LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", caller, st);
        break;
    case TraceOp::WriteGrant:
        emit("%s: Got Configuration write lock, (Current state is %s)\n", caller, st);
        break;
    case TraceOp::ReleaseAfter:
        emit("LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n", caller, st, n);
        break;
    case TraceOp::ReleaseBefore:
        break;
    default:
        Semaphore::trace(op, caller, "Configuration", st, n);
        break;
    }
}
