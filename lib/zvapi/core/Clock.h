// Clock: the one clock of the process. Every time the daemons read and every
// due time of their timers comes from here.
//
//   time_t t = Clock::now();        // whole seconds since the epoch
//   int64_t us = Clock::now_us();   // microseconds since the epoch
//   timeval tv = Clock::timeofday();
//
// Real mode (the default): the system's wall clock, and a monotonic clock
// for due times (steady_us), so that setting the wall clock neither fires
// nor stalls a timer.
//
// Simulated mode (tests, the replay benchmark): time stands still but for
// set_simulated and advance. Threads that wait for a due time on this clock
// (Timer, IntervalTimer, TimeDelayQueue, Clock::sleep_for) wake by simulated
// time: advance(dt) moves the time to each due time up to now + dt in turn,
// wakes the waiters due then and goes on once they wait again, so every
// waiter sees the time it was due at, and when advance returns every action
// due by then has run. It first waits for actions already under way. The
// caller of advance must hold no lock that a timer's action takes (the
// control lock, a queue's lock) and must not be a timer's action itself.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

class Clock {
public:
    // A wait without a due time.
    static constexpr int64_t NO_DUE = INT64_MAX;

    static time_t now();
    static int64_t now_us();
    static timeval timeofday();
    // Monotonic microseconds, for due times only (their origin is arbitrary).
    static int64_t steady_us();

    // Simulated mode at wall time t (seconds or microseconds since the
    // epoch). Like setting a system's clock it moves the wall time only:
    // due times keep their distance (entering simulated mode included), and
    // only advance lets time pass.
    static void set_simulated(time_t t);
    static void set_simulated_us(int64_t us);
    // Simulated mode: lets dt pass (see above); false in real mode, where it
    // does nothing.
    static bool advance(std::chrono::microseconds dt);
    // Back to the system's clock; the due times' clock never goes back.
    static void set_real();
    static bool simulated();

    // Sleeps the calling thread for d of this clock. Between two sleeps an
    // advance does not wait for the thread: a loop that sleeps and acts
    // waits on one ClockWaiter of its own instead.
    static void sleep_for(std::chrono::microseconds d);
    // Threads waiting now for a due time (a driver of simulated time waits
    // for a thread to be asleep before it lets time pass).
    static int waiting_for_due();

    // Simulated mode at t for a scope (tests), real mode after it.
    class Simulated {
    public:
        explicit Simulated(time_t t) { Clock::set_simulated(t); }
        ~Simulated() { Clock::set_real(); }
        Simulated(const Simulated&) = delete;
        Simulated& operator=(const Simulated&) = delete;
    };
};

// The clock's side of one waiting thread: an object whose thread waits for
// due times (a timer service, an interval timer) holds one for its life,
// with the mutex and condition variable that thread waits on. It replaces
// the condition variable's notify and timed waits, so that simulated time
// knows what each waiter waits for.
class ClockWaiter {
public:
    ClockWaiter(std::mutex& m, std::condition_variable& cv);
    // Waits out an advance that is waking this waiter.
    ~ClockWaiter();
    ClockWaiter(const ClockWaiter&) = delete;
    ClockWaiter& operator=(const ClockWaiter&) = delete;

    // Holding g (on the mutex): waits until steady_us() reaches due (NO_DUE:
    // without a due time) or a notify. It may return early; the caller looks
    // at its state again.
    void wait_until(std::unique_lock<std::mutex>& g, int64_t due);
    // Wakes the waiting thread (the caller holds the mutex); until it waits
    // again an advance waits for it.
    void notify();
    // The owner starts the thread that waits: an advance waits until it
    // waits.
    void starting();
    // The thread has ended or could not start: nothing to wait for.
    void idle();

private:
    friend struct ClockState;
    enum State { IDLE, WAITING, RUNNING };
    std::mutex& m_;
    std::condition_variable& cv_;
    // Under the clock's lock.
    State state_ = IDLE;
    int64_t due_ = Clock::NO_DUE;
    int in_use_ = 0;  // advances waking it outside the clock's lock
};
