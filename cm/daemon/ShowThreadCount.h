// Periodic report of the transaction counters of every machine.
#pragma once

#include "zvapi/core/IntervalTimer.h"

class TransActionCounter;

class ShowThreadCount : public IntervalTimer {
public:
    ShowThreadCount() : IntervalTimer(0) {}
    ~ShowThreadCount() override { stop(); }
    int lock_needed() override { return 0; }
    void IntervalAction() override;
    // Sums the counters of every machine (and of peers without a machine).
    static void gather(TransActionCounter& into);
};
