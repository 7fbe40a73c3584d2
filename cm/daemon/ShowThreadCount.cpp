/*
 * Adds up the transaction counters of the machines and of the peers without one, and writes six of
 * the totals to the log at each interval. IntervalAction calls gather, which hands its accumulator
 * through for_each_machine's untyped argument to add_machine.
 */
#include "cm/daemon/ShowThreadCount.h"

#include "cm/machines/MachineServices.h"
#include "zvapi/core/Log.h"
#include "zvapi/net/TransActionCounter.h"

namespace {
void add_machine(Machine* m, void* arg) {
    // The argument must be the TransActionCounter that gather passes; a machine without a counter
    // adds nothing.
    auto* into = static_cast<TransActionCounter*>(arg);
    if (TransActionCounter* c = machine_counter(m)) into->accumData(*c);
}
}  // namespace

void ShowThreadCount::gather(TransActionCounter& into) const {
    for_each_machine(&add_machine, &into);
    if (unknown_peers_) into.accumData(*unknown_peers_);
}

void ShowThreadCount::IntervalAction() {
    dprintfx(D_REQUEST, "ShowThreadCount::IntervalAction: Entered\n");
    // A fresh counter for each report keeps the previous report's sums out of this one.
    TransActionCounter c;
    gather(c);
    dprintfx(D_STATS, "Total Connections = %d.\n", c.getCount(TransActionCounter::TOTAL_CONNECTIONS));
    dprintfx(D_STATS, "Failed Connections = %d.\n", c.getCount(TransActionCounter::FAILED_CONNECTIONS));
    dprintfx(D_STATS, "Total Out Transactions = %d.\n", c.getCount(TransActionCounter::TOTAL_OUT_TRANSACTIONS));
    dprintfx(D_STATS, "Failed Out Transactions = %d.\n", c.getCount(TransActionCounter::FAILED_OUT_TRANSACTIONS));
    dprintfx(D_STATS, "Total In Transactions = %d.\n", c.getCount(TransActionCounter::TOTAL_IN_TRANSACTIONS));
    dprintfx(D_STATS, "Failed In Transactions = %d.\n", c.getCount(TransActionCounter::FAILED_IN_TRANSACTIONS));
    dprintfx(D_REQUEST, "ShowThreadCount::IntervalAction: Exiting\n");
}
