// Small numbers for the names of consumable resources, adapters and
// networks, the same wherever the names are kept: a check that asks a
// machine for a resource reads one slot of its resource list's index, and
// one that asks for an adapter compares two numbers, instead of comparing
// names. Ids are handed out in the order the names are first met and never
// change. At most MAX names are numbered; a name met after them has no id
// and is looked up by name, so reports that name ever new resources cannot
// grow the table without end.
#pragma once

#include <atomic>

#include "zvapi/core/String.h"

namespace resource_ids {

constexpr int NONE = -1;
constexpr int MAX = 1024;

// The id of a name (all its bytes), numbering it when it is new (NONE once
// MAX names are numbered). Takes the table's own lock; any thread.
int intern(const string& name);
// Whether `id` (an id intern gave, or NONE) is the id of `name`. No lock.
bool names(int id, const string& name);

// The id last found for a name that may change (a request's public name
// field): the id is kept beside the name and checked against it on each
// read, and found again when the name changed. Copies start unresolved.
class Hint {
public:
    Hint() = default;
    Hint(const Hint&) {}
    Hint& operator=(const Hint&) { return *this; }

    int of(const string& name) const {
        int id = id_.load(std::memory_order_acquire);
        if (id != NONE && names(id, name)) return id;
        id = intern(name);
        id_.store(id, std::memory_order_release);
        return id;
    }

private:
    mutable std::atomic<int> id_{NONE};
};

}  // namespace resource_ids
