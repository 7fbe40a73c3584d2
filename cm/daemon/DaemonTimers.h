// The daemon object's interval timers and timed queues. Each timer's action
// belongs to its own subsystem, which installs it; the daemon core owns the
// objects and sets their periods and delays.
#pragma once

#include <atomic>
#include <initializer_list>

#include "cm/daemon/TimedQueues.h"
#include "zvapi/core/IntervalTimer.h"

// An interval timer whose action a subsystem installs (none: nothing runs).
class HookedIntervalTimer : public IntervalTimer {
public:
    using Action = void (*)(HookedIntervalTimer* self);
    explicit HookedIntervalTimer(int interval_ms = 0) : IntervalTimer(interval_ms) {}
    ~HookedIntervalTimer() override { stop(); }
    void set_action(Action a) { action_ = a; }
    void IntervalAction() override {
        if (Action a = action_.load()) a(this);
    }

private:
    std::atomic<Action> action_{nullptr};
};

// Machine monitoring (its action: the machine monitor).
class MonitorMachines : public HookedIntervalTimer {
public:
    MonitorMachines() : HookedIntervalTimer(0) {}
};

// Priority rebalancing (its action: the scheduler's).
class Rebalance : public HookedIntervalTimer {
public:
    Rebalance() : HookedIntervalTimer(0) {}
};

// Torus partition clean-up.
class CleanJxPartitions : public HookedIntervalTimer {
public:
    CleanJxPartitions() : HookedIntervalTimer(0) {}
};

// Polling of the local clusters (scale-across main cluster).
class MonitorLocalCMs : public HookedIntervalTimer {
public:
    MonitorLocalCMs() : HookedIntervalTimer(0) {}
};

// The timed queues of the daemon object (their classes and actions:
// TimedQueues.h).

// The daemon's interval timers.
struct DaemonTimerSet {
    MonitorMachines monitor_machines;
    Rebalance rebalance;
    CleanJxPartitions clean_partitions;
    MonitorLocalCMs monitor_local_cms;
    // Stops every timer's thread (their actions use the daemon).
    void stop_all() {
        for (IntervalTimer* t :
             std::initializer_list<IntervalTimer*>{&monitor_machines, &rebalance, &clean_partitions, &monitor_local_cms})
            t->stop();
    }
};
