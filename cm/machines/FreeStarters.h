// The free starters of every machine, bounded from above: a machine's bound
// is its starter limit less the least of its running tasks in the spaces of
// the planning timeline, so that no free-slot count of the machine in any
// working range exceeds it. The bounds of all machines are
// counted by value, so that a walk over the machines can tell, from the
// machines it has not reached yet, how many free slots any of them can have
// at most.
//
// A machine's running tasks and its starter limit file the new bound on
// every change. A new or reordered space of the timeline can expose a value
// that no amount was told of; the counts are then filed again from every
// machine when they are next read.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "util/ResourceAmount.h"

// Changes of the machines that reservations hold, counted: every write of a
// machine's reservation hold (ReservationUse) and every change of the
// running tasks of a watched machine (StarterUse::watch). What is derived
// from the held machines stands while the count does.
class HeldMachineChanges {
public:
    static uint64_t count();
    static void note();
};

// An amount in use that runs written() after every write of its values.
class WrittenUse : public ResourceAmount<int> {
public:
    WrittenUse() : ResourceAmount<int>(AMOUNT_IN_USE) {}
    WrittenUse(const WrittenUse&) = delete;
    WrittenUse& operator=(const WrittenUse&) = delete;

    ResourceAmount<int>& operator=(const ResourceAmount<int>& o) override;
    using ResourceAmount<int>::setReal;
    using ResourceAmount<int>::increaseReal;
    using ResourceAmount<int>::decreaseReal;
    using ResourceAmount<int>::increaseVirtual;
    using ResourceAmount<int>::decreaseVirtual;
    void setReal(int amount, int last) override;
    void increaseReal(int amount, int last) override;
    void decreaseReal(int amount, int last) override;
    void increaseVirtual(int amount, int from, int to) override;
    void decreaseVirtual(int amount, int from, int to) override;
    void resetVirtual(int space) override;

protected:
    virtual void written() = 0;
};

// A machine's reservation hold (in use: 1 while a reservation holds the
// machine), noting every write in HeldMachineChanges.
class ReservationUse : public WrittenUse {
protected:
    void written() override;
};

// A machine's running tasks (in use: its values rise as tasks start),
// filing the machine's bound whenever they change.
class StarterUse : public WrittenUse {
public:
    StarterUse();
    ~StarterUse() override;

    // The machine's starter limit (MAX_STARTERS in force).
    int limit() const { return limit_; }
    void setLimit(int v);
    // The bound as it is counted now.
    int filedBound() const { return filed_.load(std::memory_order_relaxed); }
    // The bound from the values now: the limit less the least running
    // tasks of slot 0 and every space; never below 0.
    int bound() const;
    // While watched, every change is noted in HeldMachineChanges (the
    // planner's thread sets it).
    void watch(bool on) { watched_ = on; }

protected:
    void written() override { refile(); }

private:
    friend class FreeStarters;
    void refile();
    int limit_ = 0;
    bool watched_ = false;
    std::atomic<int> filed_{-1};  // written under the index's lock
};

// A machine's starter limit: reads as an int, and filing the bound on every
// write.
class StarterLimit {
public:
    explicit StarterLimit(StarterUse* use) : use_(use) {}
    StarterLimit(const StarterLimit&) = delete;
    StarterLimit& operator=(const StarterLimit&) = delete;
    operator int() const { return use_->limit(); }
    int get() const { return use_->limit(); }
    StarterLimit& operator=(int v) {
        use_->setLimit(v);
        return *this;
    }

private:
    StarterUse* use_;
};

// The counts of the filed bounds of every machine of the process.
class FreeStarters {
public:
    // Machines by bound (bound -> machines), current for the timeline as
    // it stands; `version` tells whether any bound changed since.
    static std::map<int, int> counts(uint64_t& version);
    // Files every bound again when the timeline's layout changed since
    // they were filed, so that each machine's filed bound holds.
    static void refresh();
    // Changes every time a filed bound changes.
    static uint64_t version();

private:
    // Under the index's lock.
    static void refile_all();
};
