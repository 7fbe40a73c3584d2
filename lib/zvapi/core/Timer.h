// Timer: a one-shot timer that posts an event.
//
//   timer.enable(5000, &ev);   // in 5 s: ev.do_post(0), unless ev is posted
//   timer.cancel();            // disarms; no post follows
//
// enable answers 1 when armed; 0 for a time of 0 or less and -1 without an
// event (not armed in both cases). Delays beyond MAX_DELAY_MS are clamped to
// it. Enabling an armed timer re-arms it. All timers are served by one timer
// thread, on the process's Clock (simulated time included).
#pragma once

#include <map>

class Event;

class Timer {
public:
    // Ten years.
    static constexpr long long MAX_DELAY_MS = 10LL * 366 * 24 * 3600 * 1000;

    Timer() = default;
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    int enable(long milliseconds, Event* event);
    // 1 when it was armed.
    int cancel();
    // Seconds left (rounded up), 0 when not armed.
    int get_remaining_time() const;
    // True once an armed timer has run out, until it is enabled again.
    bool expired() const;
    bool armed() const;

    // Sleeps the calling thread (on the process's Clock).
    static void selectDelay(int milliseconds);

private:
    friend struct TimerService;
    std::multimap<long long, Timer*>::iterator slot_;  // the service's entry while armed
    bool is_armed_ = false;
    Event* event_ = nullptr;
    long long due_us_ = 0;  // Clock::steady_us
    bool expired_ = false;
};
