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
        if (!s.free.empty()) {
            t_thread_token = s.free.back();
            s.free.pop_back();
        } else {
            t_thread_token = s.next++;
        }
    }
    static thread_local TokenReturn give_back;
    (void)&give_back;
    return t_thread_token;
}

}  // namespace zvlock

Semaphore::Semaphore(int value, int readers, int kind, const char* name) : kind_(kind), name_(name ? name : "") {
    if (readers > 0) {
        // Holds of no thread: only the fields can say them.
        readers_ = readers;
        word_.store(kShared, std::memory_order_relaxed);
    } else if (value <= 0) {
        word_.store(kWriter, std::memory_order_relaxed);
    }
}

Semaphore::Semaphore(const LockRank& rank, const char* name) : kind_(0), name_(name ? name : ""), rank_(rank) {}

Semaphore::~Semaphore() = default;

void Semaphore::share() {
    uint64_t w = word_.load(std::memory_order_relaxed);
    while (!(w & kShared)) {
        if (word_.compare_exchange_weak(w, kShared, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            const uint32_t t = static_cast<uint32_t>(w & kTokenMask);
            const int n = static_cast<int>(w >> kHoldsShift);
            writer_ = (w & kWriter) != 0;
            writer_id_ = writer_ ? t : 0;
            readers_ = n;
            tracked_ = n;
            first_holds_ = n;
            first_holder_ = n > 0 ? t : 0;
            more_holders_.clear();
            upgrader_ = (w & kUpgrader) != 0;
            upgrader_id_ = upgrader_ ? t : 0;
            writer_woken_ = false;
            return;
        }
    }
}

void Semaphore::settle() {
    if (waiting_ != 0 || !more_holders_.empty() || tracked_ != readers_ || readers_ > kMostWordHolds) return;
    uint64_t w = 0;
    if (writer_) {
        if (readers_ > 0) return;
        w = kWriter | writer_id_;
    } else if (readers_ > 0) {
        if (upgrader_ && upgrader_id_ != first_holder_) return;
        w = (static_cast<uint64_t>(readers_) << kHoldsShift) | first_holder_ | (upgrader_ ? kUpgrader : 0);
    } else if (upgrader_) {
        return;
    }
    word_.store(w, std::memory_order_release);
}

Semaphore::Snapshot Semaphore::snapshot() const {
    uint64_t w = word_.load(std::memory_order_acquire);
    if (w & kShared) {
        std::lock_guard<FastMutex> g(m_);
        w = word_.load(std::memory_order_acquire);
        if (w & kShared) return {writer_, readers_, waiting_};
    }
    return {(w & kWriter) != 0, static_cast<int>(w >> kHoldsShift), 0};
}

inline const char* Semaphore::order_name(const char* name) const {
    if (name) return name;
    return name_.empty() ? nullptr : name_.c_str();
}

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

int Semaphore::value() const {
    const Snapshot s = snapshot();
    return (s.writer || s.readers > 0 ? 0 : 1) - s.waiting;
}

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

void Semaphore::acquire_write(std::unique_lock<FastMutex>& g) {
    if (writer_ || readers_ > 0) {
        waiting_writers_++;
        waiting_++;
        plain_writers_waiting_++;
        do {
            cv_writers_.wait(g);
            writer_woken_ = false;
        } while (writer_ || readers_ > 0);
        plain_writers_waiting_--;
        waiting_--;
        waiting_writers_--;
    }
    writer_ = true;
    writer_id_ = zvlock::thread_token();
}

int Semaphore::holds_of(uint32_t t) const {
    if (first_holds_ == 0) return 0;
    if (first_holder_ == t) return first_holds_;
    for (const auto& h : more_holders_)
        if (h.first == t) return h.second;
    return 0;
}

void Semaphore::add_hold(uint32_t t) {
    tracked_++;
    if (first_holds_ == 0) {
        first_holder_ = t;
        first_holds_ = 1;
        return;
    }
    if (first_holder_ == t) {
        first_holds_++;
        return;
    }
    for (auto& h : more_holders_)
        if (h.first == t) {
            h.second++;
            return;
        }
    more_holders_.emplace_back(t, 1);
}

// A hold released by a thread that has none is one of the constructor's,
// else one taken by another thread (any thread may release): the first
// holder's then. A holder whose last hold goes is replaced by the last one.
void Semaphore::drop_hold(uint32_t t) {
    if (tracked_ == 0) return;
    size_t i = 0;  // 0: the first slot, else more_holders_[i - 1]
    if (first_holder_ != t) {
        while (i < more_holders_.size() && more_holders_[i].first != t) i++;
        if (i == more_holders_.size()) {
            if (readers_ > tracked_) return;
            i = 0;
        } else {
            i++;
        }
    }
    tracked_--;
    if (i == 0) {
        if (--first_holds_ == 0) {
            first_holder_ = 0;
            if (!more_holders_.empty()) {
                first_holder_ = more_holders_.back().first;
                first_holds_ = more_holders_.back().second;
                more_holders_.pop_back();
            }
        }
        return;
    }
    if (--more_holders_[i - 1].second == 0) {
        more_holders_[i - 1] = more_holders_.back();
        more_holders_.pop_back();
    }
}

void Semaphore::clear_holds() {
    first_holds_ = 0;
    first_holder_ = 0;
    more_holders_.clear();
    tracked_ = 0;
}

bool Semaphore::held_by_caller_shared(Hold h) const {
    std::lock_guard<FastMutex> g(m_);
    const uint64_t word = word_.load(std::memory_order_relaxed);
    if (!(word & kShared)) return held_by_caller(h);  // given back to the word meanwhile
    const uint32_t self = zvlock::thread_token();
    bool w = writer_ && writer_id_ == self;
    bool r = readers_ > 0 && holds_of(self) > 0;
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
    if constexpr (lockorder::checking()) lockorder::acquire(this, rank_, order_key_, order_name(name), caller);
    const char* nm = traced_name(name);
    if (nm) trace_now(TraceOp::WriteRequest, caller, nm);
    if (!try_p()) {
        std::unique_lock<FastMutex> g(m_);
        share();
        if (writer_ || readers_ > 0) {
            acquire_write(g);
        } else {
            writer_ = true;
            writer_id_ = zvlock::thread_token();
        }
        settle();
    }
    if (nm) trace_now(TraceOp::WriteGrant, caller, nm);
}

void Semaphore::pr_full(const char* caller, const char* name) {
    if constexpr (lockorder::checking()) lockorder::acquire(this, rank_, order_key_, order_name(name), caller);
    const char* nm = traced_name(name);
    if (nm) trace_now(TraceOp::ReadRequest, caller, nm);
    if (!try_pr(0)) {
        std::unique_lock<FastMutex> g(m_);
        share();
        if (writer_ || waiting_writers_ > 0) {
            waiting_++;
            readers_waiting_++;
            cv_.wait(g, [this] { return !writer_ && waiting_writers_ == 0; });
            readers_waiting_--;
            waiting_--;
        }
        readers_++;
        add_hold(zvlock::thread_token());
        settle();
    }
    if (nm) trace_now(TraceOp::ReadGrant, caller, nm);
}

void Semaphore::pr_promote_full(const char* caller, const char* name) {
    if constexpr (lockorder::checking()) lockorder::acquire(this, rank_, order_key_, order_name(name), caller);
    const char* nm = traced_name(name);
    if (nm) trace_now(TraceOp::PromotableRequest, caller, nm);
    if (!try_pr(kUpgrader)) {
        std::unique_lock<FastMutex> g(m_);
        share();
        if (writer_ || upgrader_ || waiting_writers_ > 0) {
            waiting_++;
            readers_waiting_++;
            cv_.wait(g, [this] { return !writer_ && !upgrader_ && waiting_writers_ == 0; });
            readers_waiting_--;
            waiting_--;
        }
        readers_++;
        add_hold(zvlock::thread_token());
        upgrader_ = true;
        upgrader_id_ = zvlock::thread_token();
        settle();
    }
    if (nm) trace_now(TraceOp::PromotableGrant, caller, nm);
}

int Semaphore::promote_full(const char* caller, const char* name) {
    if constexpr (lockorder::checking())
        if (!lockorder::check_wait(this, caller)) lockorder::acquire(this, rank_, order_key_, order_name(name), caller);
    const char* nm = traced_name(name);
    if (nm) trace_now(TraceOp::PromoteRequest, caller, nm);
    int atomic = 1;
    if (!try_promote()) {
        std::unique_lock<FastMutex> g(m_);
        share();
        const uint32_t self = zvlock::thread_token();
        const int mine = holds_of(self);
        if (writer_ && writer_id_ == self) {
            // Already held for write by the caller.
        } else if (mine > 0 && (!upgrader_ || upgrader_id_ == self)) {
            // The caller's read hold becomes the promotable one if it was not;
            // writers stay out while it waits for the other readers.
            upgrader_ = true;
            upgrader_id_ = self;
            if (readers_ > mine) {
                waiting_writers_++;
                waiting_++;
                promote_waiting_ = true;
                cv_promote_.wait(g, [this, mine] { return readers_ == mine; });
                promote_waiting_ = false;
                waiting_--;
                waiting_writers_--;
            }
            readers_ = 0;
            clear_holds();
            upgrader_ = false;
            writer_ = true;
            writer_id_ = self;
        } else {
            // Another thread holds the promotable hold, or the caller holds no
            // read hold at all: give up ours, if any, and queue as a writer.
            for (int i = 0; i < mine; i++) {
                drop_hold(self);
                readers_--;
            }
            wake();
            acquire_write(g);
            atomic = 0;
        }
        settle();
    }
    if (nm) trace_now(atomic ? TraceOp::PromoteGrant : TraceOp::PromoteGrantReleased, caller, nm);
    return atomic;
}

int Semaphore::demote_full(const char* caller, const char* name) {
    const char* nm = traced_name(name);
    int r = try_demote();
    if (r < 0) {
        std::lock_guard<FastMutex> g(m_);
        share();
        if (!writer_) {
            r = 0;
        } else {
            r = 1;
            writer_ = false;
            readers_ = 1;
            clear_holds();
            add_hold(zvlock::thread_token());
            upgrader_ = true;
            upgrader_id_ = zvlock::thread_token();
            wake();
        }
        settle();
    }
    if (r == 0) return 0;
    if (nm) trace_now(TraceOp::Demote, caller, nm);
    return 1;
}

void Semaphore::v_full(const char* caller, const char* name) {
    const char* nm = traced_name(name);
    if (nm) trace_now(TraceOp::ReleaseBefore, caller, nm);
    if (!try_v()) {
        std::lock_guard<FastMutex> g(m_);
        share();
        if (writer_) {
            writer_ = false;
            writer_id_ = 0;
        } else if (readers_ > 0) {
            const uint32_t self = zvlock::thread_token();
            drop_hold(self);
            readers_--;
            if (upgrader_ && (readers_ == 0 || upgrader_id_ == self)) upgrader_ = false;
        }
        wake();
        settle();
    }
    if constexpr (lockorder::checking()) lockorder::release(this);
    if (nm) trace_now(TraceOp::ReleaseAfter, caller, nm);
}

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
