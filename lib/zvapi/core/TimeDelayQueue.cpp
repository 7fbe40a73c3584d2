#include "zvapi/core/TimeDelayQueue.h"

#include <chrono>

namespace {

constexpr long long kMaxWaitMs = 86400000LL;  // one day; the queue looks again then

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool TimeDelayQueue::Order::operator()(Context* a, Context* b) const {
    if (q->order_) return q->order_(a, b) < 0;
    return q->get_timestamp(a) < q->get_timestamp(b);
}

TimeDelayQueue::TimeDelayQueue(CompareFn order, int delay)
    : IntervalTimer(0), order_(order), delay_(delay), entries_(Order{this}) {}

TimeDelayQueue::~TimeDelayQueue() { stop(); }

void TimeDelayQueue::set_timestamp(Context*) {}

time_t TimeDelayQueue::get_timestamp(Context*) { return 0; }

int TimeDelayQueue::process(Context* entry) {
    dequeue(entry);
    return 0;
}

Context* TimeDelayQueue::first() const { return entries_.empty() ? nullptr : *entries_.begin(); }

void TimeDelayQueue::erase_locked(Entries::iterator it) {
    where_.erase(*it);
    entries_.erase(it);
}

void TimeDelayQueue::reschedule() {
    if (entries_.empty()) {
        update_interval(0);
        return;
    }
    long long due_ms = static_cast<long long>(get_timestamp(*entries_.begin())) * 1000;
    long long wait = due_ms - now_ms();
    if (wait < 1) wait = 1;
    if (wait > kMaxWaitMs) wait = kMaxWaitMs;
    update_interval(static_cast<int>(wait));
}

int TimeDelayQueue::enqueue(Context* entry) {
    if (!entry) return 0;
    timer_lock_.p();
    if (where_.count(entry)) {
        timer_lock_.v();
        return 0;
    }
    // Stamped under the lock: a second enqueue of the same entry must not
    // change the due time of an entry already filed by it, and the delay is
    // read under the lock it is set under.
    set_timestamp(entry);
    auto it = entries_.insert(entry);
    where_.emplace(entry, it);
    if (it == entries_.begin()) reschedule();
    timer_lock_.v();
    return 1;
}

int TimeDelayQueue::dequeue(Context* entry) {
    timer_lock_.p();
    auto w = where_.find(entry);
    if (w == where_.end()) {
        timer_lock_.v();
        return 0;
    }
    bool was_first = w->second == entries_.begin();
    erase_locked(w->second);
    if (was_first) reschedule();
    timer_lock_.v();
    return 1;
}

void TimeDelayQueue::scan(void (*fn)(Context*, void*, void*), void* a, void* b) {
    if (!fn) return;
    timer_lock_.p();
    for (Context* e : entries_) fn(e, a, b);
    timer_lock_.v();
}

void TimeDelayQueue::scan(const std::function<void(Context*)>& fn) {
    timer_lock_.p();
    for (Context* e : entries_) fn(e);
    timer_lock_.v();
}

int TimeDelayQueue::count() {
    timer_lock_.p();
    int n = static_cast<int>(entries_.size());
    timer_lock_.v();
    return n;
}

bool TimeDelayQueue::contains(Context* entry) {
    timer_lock_.p();
    bool in = where_.count(entry) != 0;
    timer_lock_.v();
    return in;
}

void TimeDelayQueue::IntervalAction() {
    for (;;) {
        Context* e = first();
        if (!e) break;
        time_t now = std::time(nullptr);
        if (get_timestamp(e) > now) break;
        timer_lock_.v();
        process(e);
        timer_lock_.p();
        // process takes the entry off; one left due at the head would be
        // processed again at once, so it goes.
        if (first() == e && get_timestamp(e) <= now) erase_locked(entries_.begin());
    }
    reschedule();
}
