// TimeDelayQueue<T>: an interval timer holding entries of type T until their
// due time.
//
// Entries are kept in the order of the queue's compare function (called with
// two entries; null: by due time). A subclass gives the due time of an entry
// (get_timestamp, whole seconds since the epoch of the process's Clock), may
// stamp an entry as it is queued (set_timestamp, called holding the queue's
// lock, so it must not take it) and acts on a due entry (process, which
// takes the entry off the queue itself). The queue's timer wakes when the
// earliest entry falls due and calls process for every due entry, in order,
// with the queue's lock released and (lock_needed answers 1) the control
// lock held.
//
// When T is counted (has get_ref/rel_ref taking a label) the queue holds a
// reference on every entry it files, and one more across each process call,
// so no other thread can free an entry while it is processed. References are
// given back with the queue's lock released.
//
// The queue's lock is the timer's lock, "interval timer" (lock()); enqueue,
// dequeue, scan and count take it. IntervalAction runs holding it; an
// overriding action may use first() and must release the lock around process.
#pragma once

#include <ctime>
#include <functional>
#include <set>
#include <unordered_map>
#include <vector>

#include "zvapi/core/IntervalTimer.h"

// The untyped part: entries as pointers, the typed hooks through virtuals.
class TimeDelayQueueBase : public IntervalTimer {
public:
    int count();

    // The delay (seconds) that stamping subclasses add to the time of day;
    // set under lock().
    int delay() const { return delay_; }
    void set_delay(int seconds) { delay_ = seconds; }

    int lock_needed() override { return 1; }
    void IntervalAction() override;

protected:
    explicit TimeDelayQueueBase(int delay);
    ~TimeDelayQueueBase() override;

    int enqueue_entry(void* e);
    int dequeue_entry(void* e);
    bool contains_entry(void* e);
    void scan_entries(const std::function<void(void*)>& fn);
    void* first_entry() const { return entries_.empty() ? nullptr : *entries_.begin(); }
    // Takes every entry off and gives back their references (destruction).
    void clear_entries();
    // Sets the next wake-up from the earliest entry (stops the timer when the
    // queue is empty); the caller holds lock().
    void reschedule();

    // <0: a goes first.
    virtual int compare_entries(void* a, void* b) = 0;
    virtual void stamp_entry(void* e) = 0;
    virtual time_t entry_time(void* e) = 0;
    virtual int process_entry(void* e) = 0;
    virtual void hold_entry(void* e, const char* label) = 0;
    virtual void release_entry(void* e, const char* label) = 0;

private:
    struct Order {
        TimeDelayQueueBase* q;
        bool operator()(void* a, void* b) const { return q->compare_entries(a, b) < 0; }
    };
    using Entries = std::multiset<void*, Order>;
    void erase_locked(Entries::iterator it);

    int delay_;
    Entries entries_;
    std::unordered_map<void*, Entries::iterator> where_;
};

template <class T>
class TimeDelayQueue : public TimeDelayQueueBase {
public:
    typedef int (*CompareFn)(const T* a, const T* b);

    explicit TimeDelayQueue(CompareFn order = nullptr, int delay = 0) : TimeDelayQueueBase(delay), order_(order) {}
    ~TimeDelayQueue() override {
        stop();
        clear_entries();
    }

    // Stamps the entry (set_timestamp), files it and adjusts the wake-up;
    // 0 when it is null or queued already (then nothing is stamped).
    int enqueue(T* entry) { return enqueue_entry(entry); }
    // Nonzero when the entry was queued.
    int dequeue(T* entry) { return dequeue_entry(entry); }
    // Calls fn(entry, a, b) for every entry in order, under the queue's lock
    // (fn must not queue or dequeue on this queue).
    void scan(void (*fn)(T*, void*, void*), void* a, void* b) {
        if (fn) scan_entries([&](void* e) { fn(static_cast<T*>(e), a, b); });
    }
    void scan(const std::function<void(T*)>& fn) {
        scan_entries([&](void* e) { fn(static_cast<T*>(e)); });
    }
    bool contains(T* entry) { return contains_entry(entry); }
    // The earliest entry or null; the caller holds lock().
    T* first() const { return static_cast<T*>(first_entry()); }

    virtual void set_timestamp(T*) {}
    virtual time_t get_timestamp(T*) { return 0; }
    // Default: takes the entry off the queue.
    virtual int process(T* entry) {
        dequeue(entry);
        return 0;
    }

    static constexpr bool counted = requires(T* t) {
        t->get_ref("");
        t->rel_ref("");
    };

protected:
    int compare_entries(void* a, void* b) override {
        T* x = static_cast<T*>(a);
        T* y = static_cast<T*>(b);
        if (order_) return order_(x, y);
        time_t tx = get_timestamp(x), ty = get_timestamp(y);
        return tx < ty ? -1 : tx > ty ? 1 : 0;
    }
    void stamp_entry(void* e) override { set_timestamp(static_cast<T*>(e)); }
    time_t entry_time(void* e) override { return get_timestamp(static_cast<T*>(e)); }
    int process_entry(void* e) override { return process(static_cast<T*>(e)); }
    void hold_entry(void* e, const char* label) override {
        if constexpr (counted) static_cast<T*>(e)->get_ref(label);
    }
    void release_entry(void* e, const char* label) override {
        if constexpr (counted) static_cast<T*>(e)->rel_ref(label);
    }

private:
    CompareFn order_;
};
