// Periodic report of the transaction counters of every machine.
#pragma once

#include "zvapi/core/IntervalTimer.h"

class TransActionCounter;

class ShowThreadCount : public IntervalTimer {
public:
    // `unknown_peers`: the daemon's counter of peers without a machine.
    explicit ShowThreadCount(const TransActionCounter* unknown_peers = nullptr)
        : IntervalTimer(0), unknown_peers_(unknown_peers) {}
    ~ShowThreadCount() override { stop(); }
    int lock_needed() override { return 0; }
    void IntervalAction() override;
    // Sums the counters of every machine (and of peers without a machine).
    void gather(TransActionCounter& into) const;

private:
    const TransActionCounter* unknown_peers_;
};
