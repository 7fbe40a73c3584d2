// TimeDelayQueue: an interval timer holding entries until their due time.
//
// Entries are kept in the order of the queue's compare function (called with
// two entries; null: by due time). A subclass gives the due time of an entry
// (get_timestamp, whole seconds since the epoch), may stamp an entry as it is
// queued (set_timestamp, called holding the queue's lock, so it must not take
// it) and acts on a due entry (process, which takes the entry off the queue
// itself). The queue's timer wakes when the earliest
// entry falls due and calls process for every due entry, in order, with the
// queue's lock released and (lock_needed answers 1) the control lock held.
//
// The queue's lock is the timer's lock, "interval timer" (lock()); enqueue,
// dequeue, scan and count take it. IntervalAction runs holding it; an
// overriding action may use first() and must release the lock around process.
#pragma once

#include <ctime>
#include <functional>
#include <set>
#include <unordered_map>

#include "zvapi/core/IntervalTimer.h"

class Context;

class TimeDelayQueue : public IntervalTimer {
public:
    typedef int (*CompareFn)(const void* a, const void* b);

    explicit TimeDelayQueue(CompareFn order = nullptr, int delay = 0);
    ~TimeDelayQueue() override;

    // Stamps the entry (set_timestamp), files it and adjusts the wake-up;
    // 0 when it is null or queued already (then nothing is stamped).
    int enqueue(Context* entry);
    // Nonzero when the entry was queued.
    int dequeue(Context* entry);
    // Calls fn(entry, a, b) for every entry in order, under the queue's lock
    // (fn must not queue or dequeue on this queue).
    void scan(void (*fn)(Context*, void*, void*), void* a, void* b);
    void scan(const std::function<void(Context*)>& fn);
    int count();
    bool contains(Context* entry);

    // The earliest entry or null; the caller holds lock().
    Context* first() const;

    // The delay (seconds) that stamping subclasses add to the time of day;
    // set under lock().
    int delay() const { return delay_; }
    void set_delay(int seconds) { delay_ = seconds; }

    int lock_needed() override { return 1; }
    void IntervalAction() override;

    virtual void set_timestamp(Context* entry);
    virtual time_t get_timestamp(Context* entry);
    // Default: takes the entry off the queue.
    virtual int process(Context* entry);

protected:
    // Sets the next wake-up from the earliest entry (stops the timer when the
    // queue is empty); the caller holds lock().
    void reschedule();

private:
    struct Order {
        TimeDelayQueue* q;
        bool operator()(Context* a, Context* b) const;
    };
    using Entries = std::multiset<Context*, Order>;
    void erase_locked(Entries::iterator it);

    CompareFn order_;
    int delay_;
    Entries entries_;
    std::unordered_map<Context*, Entries::iterator> where_;
};
