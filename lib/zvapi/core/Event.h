// Event: a posted mark with a value.
//
// do_post(v) sets the mark and the value and wakes every waiter; wait
// returns at once while the mark is set (a post made before the wait is not
// lost) and gives the value of the last post. The mark stays set until
// reset. The usual use, under the event's lock:
//
//   ev.lock(); if (!ev.posted()) ev.do_post(1); ev.unlock();   // ask
//   int v = ev.wait(); ev.reset();                              // serve
//
// The event's lock only serialises such test-and-post sequences; do_post and
// wait may be called with or without it.
#pragma once

#include <condition_variable>
#include <mutex>

class Event {
public:
    Event() = default;
    virtual ~Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void do_post(int value);
    // Posts `value` unless the mark is set already; 1 when it posted.
    int post_if_clear(int value);
    int wait();
    void simple_wait() { wait(); }
    // Takes the event's lock; when not posted, posts 0 (releases any other
    // waiter); then clears the mark.
    void reset();
    // Clears the mark (the caller holds the event's lock).
    void clear();

    bool posted() const;
    int value() const;

    // The event's own lock.
    void lock() { user_lock_.lock(); }
    void unlock() { user_lock_.unlock(); }
    std::mutex& mutex() { return user_lock_; }

private:
    std::mutex user_lock_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool posted_ = false;
    int value_ = 0;
    unsigned long gen_ = 0;  // counts posts
};

// The event of a wait that a timer may end (the scale-across exchanges).
class SynchronizationEvent : public Event {};
