// The dispatch thread's cycle: waits, passes and the gap between them. It
// reads the time from the process's Clock; its timer and waits can be
// replaced by tests.
#pragma once

#include <ctime>

class Event;

// What the cycle asks of the daemon.
class DispatchHost {
public:
    virtual ~DispatchHost() = default;
    virtual int min_cycle_delay() = 0;
    virtual int max_cycle_delay() = 0;
    virtual bool performPendingReconfig() = 0;
    virtual void checkOrphan() = 0;
    virtual void processPendingWork() = 0;
    virtual void do_dispatching() = 0;
    virtual int immediate_steps() = 0;
    // Tests and clears fastpath_pending.
    virtual bool take_fastpath_pending() = 0;
    virtual Event& dispatchEvent() = 0;
    // True when the cycle is to end (the daemon stops).
    virtual bool stop_cycle() { return false; }
};

// Timer and waits of the cycle.
class DispatchTimer {
public:
    virtual ~DispatchTimer() = default;
    // Arms the one-shot timer on the event; 1 armed, 0 or -1 not armed.
    virtual int arm(long milliseconds, Event& ev) = 0;
    virtual void cancel() = 0;
    // Waits for a post of the event and answers its value.
    virtual int wait(Event& ev) = 0;
};

// The daemon's: a Timer and the Event's wait.
class EventDispatchTimer : public DispatchTimer {
public:
    EventDispatchTimer();
    ~EventDispatchTimer() override;
    int arm(long milliseconds, Event& ev) override;
    void cancel() override;
    int wait(Event& ev) override;

private:
    class Timer* timer_;
};

class DispatchCycle {
public:
    DispatchCycle(DispatchHost& host, DispatchTimer& timer) : h_(host), c_(timer) {}
    // The cycle; it ends only when the host stops it (checked after every
    // wait) or by an exception (the timer is then cancelled).
    void run();

    // Milliseconds of a timer of `seconds`, clamped to what an int holds.
    static long timer_ms(long long seconds);

private:
    enum Next { TOP, PASS, GAP };
    Next pass();
    Next gap();
    // Arms the timer for `seconds`, waits, logs; TOP on expiry or when not
    // armed, GAP when interrupted.
    Next timed_wait(long long seconds);

    DispatchHost& h_;
    DispatchTimer& c_;
    time_t last_orphan_check_ = 0;
    time_t pass_start_ = 0;
    time_t pass_end_ = 0;
};
