/*
 * Compares counters before and after an update. watch stores a counter's real value and its spaces
 * together with the signed change to expect, and verify reads the same values again through the
 * stored pointers. A watched counter must therefore outlive the check, and watch has to run before
 * the update it covers.
 */
#include "cm/scheduler/CounterAudit.h"

#ifndef NDEBUG

#include "util/VirtualSpaces.h"
#include "zvapi/core/zvexcept.h"

namespace {
// Expected values are worked out in 128 bits, so the audit's own sums do not wrap; this cuts them
// to 64 bits for the message alone.
long long clip(__int128 v) {
    if (v > (__int128)INT64_MAX) return INT64_MAX;
    if (v < (__int128)INT64_MIN) return INT64_MIN;
    return (long long)v;
}
}  // namespace

std::vector<__int128> CounterAudit::values(const Entry& e) {
    const VirtualSpaces& t = virtual_spaces();
    std::vector<__int128> v;
    v.reserve((size_t)t.number() + 1);
    if (e.i) {
        v.push_back(e.i->getReal());
        for (int s = 0; s < t.number(); ++s) v.push_back(e.i->getVirtual(s));
    } else {
        v.push_back(e.l->getReal());
        for (int s = 0; s < t.number(); ++s) v.push_back(e.l->getVirtual(s));
    }
    return v;
}

void CounterAudit::watch(const ResourceAmount<int>* i, const ResourceAmount<int64_t>* l, const char* kind,
                         const string& holder, const char* counter) {
    Entry e{i, l, kind, holder, counter, 0, false, {}};
    __int128 b = i ? (__int128)i->getBoundedAmountRequirement() : (__int128)l->getBoundedAmountRequirement();
    // With a bounded requirement of 5, taking expects +5 on an in-use counter and -5 on an
    // available amount; giving back reverses both signs.
    e.usage = (i ? i->getAmountConnotation() : l->getAmountConnotation()) == AMOUNT_IN_USE;
    // Taking raises a usage count and lowers an available amount.
    e.delta = (take_ == e.usage) ? b : -b;
    e.before = values(e);
    entries_.push_back(std::move(e));
}

void CounterAudit::verify() const {
    const VirtualSpaces& t = virtual_spaces();
    for (const Entry& e : entries_) {
        std::vector<__int128> after = values(e);
        // If the number of spaces changed in between, just the values present in both snapshots
        // are compared.
        for (size_t k = 0; k < after.size() && k < e.before.size(); ++k) {
            int space = (int)k - 1;  // -1: the real value
            // With a working range of 2 to 4, VIRTUAL covers spaces 2, 3 and 4, and REAL covers -1
            // to 4; outside that the old value must still stand.
            bool covered = scope_ == REAL ? (space <= t.lastSpace())
                                          : (space >= t.currentSpace() && space <= t.lastSpace());
            __int128 want = covered ? e.before[k] + e.delta : e.before[k];
            if (after[k] != want)
                zvexcept("%s: counter %s of %s %s broke its invariant in %s: was %lld, became %lld, expected %lld.",
                         operation_, e.counter, e.kind, e.holder.c_str(),
                         space < 0 ? "the real value" : string::format("space %d", space).c_str(), clip(e.before[k]),
                         clip(after[k]), clip(want));
            if (e.usage && covered && after[k] < 0)
                zvexcept("%s: counter %s of %s %s fell below zero in %s: %lld.", operation_, e.counter, e.kind,
                         e.holder.c_str(), space < 0 ? "the real value" : string::format("space %d", space).c_str(),
                         clip(after[k]));
        }
    }
}

#endif
