// IntervalTimer: runs IntervalAction every `update_interval` milliseconds on
// a thread of its own.
//
// update_interval(ms) sets the period and counts it from now (also from
// inside IntervalAction, which then sets the next wake-up); 0 or less stops
// the timer, a running action finishes. The timer thread starts at the
// first positive update_interval or at post_ready (a period given to the
// constructor waits for post_ready, so no action runs on a half-built
// object). Each action runs with the timer's lock ("interval timer") held for
// write, and with the process-wide control lock when lock_needed answers 1.
//
// Periods run on the process's clock (Clock), simulated time included.
//
// Destruction stops the timer and waits until a running action has ended. A
// derived class whose action uses its own members calls stop() in its own
// destructor. An action must not destroy its own timer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "zvapi/core/Clock.h"
#include "zvapi/core/Semaphore.h"

class Thread;

class IntervalTimer {
public:
    explicit IntervalTimer(int interval_ms = 0);
    virtual ~IntervalTimer();
    IntervalTimer(const IntervalTimer&) = delete;
    IntervalTimer& operator=(const IntervalTimer&) = delete;

    // Releases "interval timer synch": the timer may start with its period.
    virtual void post_ready();
    virtual void update_interval(int interval_ms);
    // 1: the action runs holding the control lock.
    virtual int lock_needed() { return 0; }
    virtual void IntervalAction() {}

    // Runs the action at once when the timer is running (positive period).
    void wakeup();
    // Waits until no action is running (at once on the timer's own thread).
    void wait_till_inactive();
    // Period 0, waits for a running action, ends the timer thread.
    void stop();

    int interval() const;
    bool action_running() const;
    // "interval timer": held for write around every action.
    Semaphore& lock() { return timer_lock_; }

protected:
    Semaphore timer_lock_{lockrank::IntervalTimer};

private:
    static void run(void* self);
    void loop();
    void start_locked();
    bool on_timer_thread() const;

    mutable std::mutex m_;
    std::condition_variable cv_;       // the timer thread's wake-ups
    ClockWaiter clock_{m_, cv_};       // notifies cv_, waits for due_
    std::condition_variable idle_cv_;  // action ended
    int period_ = 0;
    int64_t due_ = 0;  // Clock::steady_us
    unsigned long gen_ = 0;  // counts period changes
    bool ready_ = false;
    bool quit_ = false;
    std::atomic<bool> stopping_{false};
    bool active_ = false;
    int thread_id_ = 0;  // 0: no thread
    std::atomic<Thread*> thread_rec_{nullptr};
};
