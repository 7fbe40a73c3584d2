// Counts of connections and transactions, by kind.
#pragma once

#include <atomic>

// Keeps one atomic count per Kind. Relaxed ordering loses no increment but orders nothing else, so
// counts read one after another need not belong to the same instant. A kind outside the range is
// ignored when counting and reads as 0.
class TransActionCounter {
public:
    enum Kind {
        TOTAL_CONNECTIONS = 0,
        FAILED_CONNECTIONS = 1,
        TOTAL_IN_TRANSACTIONS = 2,
        FAILED_IN_TRANSACTIONS = 3,
        TOTAL_OUT_TRANSACTIONS = 4,
        FAILED_OUT_TRANSACTIONS = 5,
        KIND_COUNT = 6,
    };

    TransActionCounter() = default;
    // Adds onto zeroed counts, since std::atomic has no copy constructor.
    TransActionCounter(const TransActionCounter& o) { accumData(o); }

    void incrData(int kind) {
        if (kind >= 0 && kind < KIND_COUNT) counts_[kind].fetch_add(1, std::memory_order_relaxed);
    }
    int getCount(int kind) const {
        return (kind >= 0 && kind < KIND_COUNT) ? counts_[kind].load(std::memory_order_relaxed) : 0;
    }
    // Adds another counter's counts into this one.
    void accumData(const TransActionCounter& o) {
        for (int k = 0; k < KIND_COUNT; k++) counts_[k].fetch_add(o.getCount(k), std::memory_order_relaxed);
    }
    static const char* kindName(int kind);

private:
    std::atomic<int> counts_[KIND_COUNT] = {};
};
