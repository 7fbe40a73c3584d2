// The check of the tracker's counter updates, in debug builds: a counter
// whose requirement is applied must move by exactly that requirement, in
// the real value and every space the update covers, and nowhere else (so a
// decrease then an increase over the same range restores it: no wrap, no
// clamp), and a usage count never falls below zero. The first broken
// invariant ends the process through zvexcept with the counter's name. In
// other builds it costs nothing.
//
//   CounterAudit a(CounterAudit::VIRTUAL, true, "decreaseVirtualResourcesByRequirements");
//   a.add(m->steps_running, "machine", m->name(), "steps_running");
//   m->decreaseVirtualResourcesByRequirements(cmMachine::CM_MACHINE_RUNS);
//   a.check();
#pragma once

#include <cstdint>
#include <vector>

#include "util/ResourceAmount.h"
#include "zvapi/core/String.h"

class CounterAudit {
public:
    // Which values an update changes: the working range, or the real value
    // and every space from V0 to the working last.
    enum Scope { VIRTUAL, REAL };

    // `take`: the update takes the resources (a decrease), else it gives
    // them back.
    CounterAudit(Scope scope, bool take, const char* operation)
#ifndef NDEBUG
        : scope_(scope), take_(take), operation_(operation)
#endif
    {
        (void)scope;
        (void)take;
        (void)operation;
    }

    // Watches a counter about to be updated by its bounded requirement.
    void add(const ResourceAmount<int>& a, const char* holder_kind, const string& holder, const char* counter) {
#ifndef NDEBUG
        watch(&a, nullptr, holder_kind, holder, counter);
#else
        (void)a, (void)holder_kind, (void)holder, (void)counter;
#endif
    }
    void add(const ResourceAmount<int64_t>& a, const char* holder_kind, const string& holder, const char* counter) {
#ifndef NDEBUG
        watch(nullptr, &a, holder_kind, holder, counter);
#else
        (void)a, (void)holder_kind, (void)holder, (void)counter;
#endif
    }
    // Checks every watched counter after the update.
    void check() const {
#ifndef NDEBUG
        verify();
#endif
    }

private:
#ifndef NDEBUG
    struct Entry {
        const ResourceAmount<int>* i;
        const ResourceAmount<int64_t>* l;
        const char* kind;
        string holder;
        const char* counter;
        __int128 delta;
        bool usage;
        std::vector<__int128> before;  // the real value, then spaces 0 .. number-1
    };
    void watch(const ResourceAmount<int>* i, const ResourceAmount<int64_t>* l, const char* kind, const string& holder,
               const char* counter);
    void verify() const;
    static std::vector<__int128> values(const Entry& e);

    Scope scope_;
    bool take_;
    const char* operation_;
    std::vector<Entry> entries_;
#endif
};
