#include "zvapi/core/TimeDelayQueue.h"

#include "zvapi/core/Clock.h"

namespace {

constexpr long long kMaxWaitMs = 86400000LL;  // one day; the queue looks again then
constexpr const char* kQueued = "TimeDelayQueue: queued";
constexpr const char* kProcessing = "TimeDelayQueue: processing";

long long now_ms() { return Clock::now_us() / 1000; }

// Gives the (held) queue lock up for a scope and takes it again.
struct Unlocked {
    explicit Unlocked(Semaphore& s) : s_(s) { s_.v("TimeDelayQueueBase::IntervalAction"); }
    ~Unlocked() { s_.p("TimeDelayQueueBase::IntervalAction"); }
    Semaphore& s_;
};

}  // namespace

TimeDelayQueueBase::TimeDelayQueueBase(int delay) : IntervalTimer(0), delay_(delay), entries_(Order{this}) {
    timer_lock_.set_rank(lockrank::TimedQueue);
}

TimeDelayQueueBase::~TimeDelayQueueBase() { stop(); }

void TimeDelayQueueBase::erase_locked(Entries::iterator it) {
    where_.erase(*it);
    entries_.erase(it);
}

void TimeDelayQueueBase::reschedule() {
    if (entries_.empty()) {
        update_interval(0);
        return;
    }
    // Due times are clamped to a day on either side of now before they
    // become milliseconds, so no due time overflows the wait.
    long long now = now_ms();
    long long due_s = static_cast<long long>(entry_time(*entries_.begin()));
    long long lo = now / 1000 - kMaxWaitMs / 1000, hi = now / 1000 + kMaxWaitMs / 1000 + 1;
    due_s = due_s < lo ? lo : due_s > hi ? hi : due_s;
    long long wait = due_s * 1000 - now;
    if (wait < 1) wait = 1;
    if (wait > kMaxWaitMs) wait = kMaxWaitMs;
    update_interval(static_cast<int>(wait));
}

int TimeDelayQueueBase::enqueue_entry(void* entry) {
    if (!entry) return 0;
    WriteGuard g(timer_lock_);
    if (where_.count(entry)) return 0;
    // Stamped under the lock: a second enqueue of the same entry must not
    // change the due time of an entry already filed by it, and the delay is
    // read under the lock it is set under.
    stamp_entry(entry);
    hold_entry(entry, kQueued);
    auto it = entries_.insert(entry);
    where_.emplace(entry, it);
    if (it == entries_.begin()) reschedule();
    return 1;
}

int TimeDelayQueueBase::dequeue_entry(void* entry) {
    {
        WriteGuard g(timer_lock_);
        auto w = where_.find(entry);
        if (w == where_.end()) return 0;
        bool was_first = w->second == entries_.begin();
        erase_locked(w->second);
        if (was_first) reschedule();
    }
    release_entry(entry, kQueued);
    return 1;
}

void TimeDelayQueueBase::clear_entries() {
    std::vector<void*> gone;
    {
        WriteGuard g(timer_lock_);
        gone.assign(entries_.begin(), entries_.end());
        entries_.clear();
        where_.clear();
    }
    for (void* e : gone) release_entry(e, kQueued);
}

void TimeDelayQueueBase::scan_entries(const std::function<void(void*)>& fn) {
    WriteGuard g(timer_lock_);
    for (void* e : entries_) fn(e);
}

int TimeDelayQueueBase::count() {
    WriteGuard g(timer_lock_);
    return static_cast<int>(entries_.size());
}

bool TimeDelayQueueBase::contains_entry(void* entry) {
    WriteGuard g(timer_lock_);
    return where_.count(entry) != 0;
}

void TimeDelayQueueBase::IntervalAction() {
    for (;;) {
        void* e = first_entry();
        if (!e) break;
        time_t now = Clock::now();
        if (entry_time(e) > now) break;
        // Taken under the lock, so the entry lives through process even when
        // another thread takes it off and lets it go meanwhile.
        hold_entry(e, kProcessing);
        bool left = false;
        {
            Unlocked u(timer_lock_);
            process_entry(e);
        }
        // process takes the entry off; one left due at the head would be
        // processed again at once, so it goes.
        if (first_entry() == e && entry_time(e) <= now) {
            erase_locked(entries_.begin());
            left = true;
        }
        Unlocked u(timer_lock_);
        if (left) release_entry(e, kQueued);
        release_entry(e, kProcessing);
    }
    reschedule();
}
