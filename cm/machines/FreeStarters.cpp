#include "cm/machines/FreeStarters.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "util/VirtualSpaces.h"
#include "zvapi/core/FastMutex.h"

namespace {

// Innermost: nothing is taken while it is held, and it guards a few counts
// (or one refiling of every machine, on the planner's thread): a fast mutex,
// one atomic operation each way on every change of a machine's running
// tasks. Never destroyed, as the machines that outlive the statics still
// take it.
FastMutex& index_lock() {
    static FastMutex* m = new FastMutex;
    return *m;
}

// Machines by bound: a slot per bound for the small ones (a machine's
// bound is at most its starter limit), a map for the rest; a bound no
// machine has counts none and is not listed.
class BoundCounts {
public:
    void add(int bound) {
        if (bound >= 0 && bound < kSlots) {
            if ((size_t)bound >= slots_.size()) slots_.resize((size_t)bound + 1, 0);
            ++slots_[(size_t)bound];
        } else {
            ++large_[bound];
        }
    }
    void remove(int bound) {
        if (bound >= 0 && bound < kSlots) {
            if ((size_t)bound < slots_.size() && slots_[(size_t)bound] > 0) --slots_[(size_t)bound];
            return;
        }
        auto it = large_.find(bound);
        if (it != large_.end() && --it->second == 0) large_.erase(it);
    }
    void clear() {
        std::fill(slots_.begin(), slots_.end(), 0);
        large_.clear();
    }
    std::map<int, int> listed() const {
        std::map<int, int> out(large_);
        for (size_t b = 0; b < slots_.size(); ++b)
            if (slots_[b] > 0) out.emplace((int)b, slots_[b]);
        return out;
    }

private:
    static constexpr int kSlots = 4096;
    std::vector<int> slots_;
    std::map<int, int> large_;
};

struct Index {
    std::unordered_set<StarterUse*> members;
    BoundCounts counts;  // bound -> machines
    uint64_t layout = 0;  // the timeline's layout the bounds were filed for
};

Index& index() {
    static Index* x = new Index;
    return *x;
}

std::atomic<uint64_t> changes{0};
std::atomic<uint64_t> held_changes{0};

void uncount(Index& x, int bound) { x.counts.remove(bound); }

}  // namespace

StarterUse::StarterUse() {
    std::lock_guard<FastMutex> g(index_lock());
    index().members.insert(this);
    filed_ = bound();
    index().counts.add(bound());
    changes.fetch_add(1, std::memory_order_relaxed);
}

StarterUse::~StarterUse() {
    std::lock_guard<FastMutex> g(index_lock());
    index().members.erase(this);
    uncount(index(), filed_);
    changes.fetch_add(1, std::memory_order_relaxed);
}

int StarterUse::bound() const {
    // One catch-up and one view of the values: nothing moves while they
    // are read.
    sync();
    const Values values(*this);
    int least = values[-1];  // slot 0
    const int n = table_->number();
    for (int s = 0; s < n; ++s) least = std::min(least, values[s]);
    const int64_t free = (int64_t)limit_ - least;
    return free < 0 ? 0 : (int)std::min<int64_t>(free, 2147483647);
}

void StarterUse::refile() {
    if (watched_) HeldMachineChanges::note();
    const int b = bound();
    // Most changes leave the bound as filed: no lock for them.
    if (b == filed_.load(std::memory_order_relaxed)) return;
    std::lock_guard<FastMutex> g(index_lock());
    if (b == filed_) return;
    Index& x = index();
    uncount(x, filed_);
    filed_ = b;
    x.counts.add(b);
    changes.fetch_add(1, std::memory_order_relaxed);
}

void StarterUse::setLimit(int v) {
    limit_ = v;
    refile();
}

void FreeStarters::refile_all() {
    Index& x = index();
    const uint64_t layout = virtual_spaces().layout();
    if (x.layout != layout) {
        // Runs on the planner's thread, which owns the timeline; the
        // amounts change on it or under the server path it holds.
        x.layout = layout;
        x.counts.clear();
        for (StarterUse* u : x.members) {
            const int b = u->bound();
            u->filed_ = b;
            x.counts.add(b);
        }
        changes.fetch_add(1, std::memory_order_relaxed);
    }
}

std::map<int, int> FreeStarters::counts(uint64_t& version) {
    std::lock_guard<FastMutex> g(index_lock());
    Index& x = index();
    refile_all();
    version = changes.load(std::memory_order_relaxed);
    return x.counts.listed();
}

void FreeStarters::refresh() {
    std::lock_guard<FastMutex> g(index_lock());
    refile_all();
}

uint64_t FreeStarters::version() { return changes.load(std::memory_order_relaxed); }

uint64_t HeldMachineChanges::count() { return held_changes.load(std::memory_order_relaxed); }

void HeldMachineChanges::note() { held_changes.fetch_add(1, std::memory_order_relaxed); }

ResourceAmount<int>& WrittenUse::operator=(const ResourceAmount<int>& o) {
    ResourceAmount<int>::operator=(o);
    written();
    return *this;
}

void WrittenUse::setReal(int amount, int last) {
    ResourceAmount<int>::setReal(amount, last);
    written();
}

void WrittenUse::increaseReal(int amount, int last) {
    ResourceAmount<int>::increaseReal(amount, last);
    written();
}

void WrittenUse::decreaseReal(int amount, int last) {
    ResourceAmount<int>::decreaseReal(amount, last);
    written();
}

void WrittenUse::increaseVirtual(int amount, int from, int to) {
    ResourceAmount<int>::increaseVirtual(amount, from, to);
    written();
}

void WrittenUse::decreaseVirtual(int amount, int from, int to) {
    ResourceAmount<int>::decreaseVirtual(amount, from, to);
    written();
}

void WrittenUse::resetVirtual(int space) {
    ResourceAmount<int>::resetVirtual(space);
    written();
}

void ReservationUse::written() { HeldMachineChanges::note(); }
