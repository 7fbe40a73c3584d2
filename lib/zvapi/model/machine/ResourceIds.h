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
#include <cstdint>
#include <cstring>
#include <string>

#include "zvapi/core/String.h"

namespace resource_ids {

constexpr int NONE = -1;
constexpr int MAX = 1024;

// A numbered name: its id and its bytes (never freed, never changed).
struct Numbered {
    int id;
    std::string name;
    template <class W>
    static W word(const char* p) {
        W w;
        std::memcpy(&w, p, sizeof(W));
        return w;
    }
    bool names(const string& n) const {
        const std::string& s = n.str();
        const size_t len = s.size();
        if (len != name.size()) return false;
        // Names are short: compared in line by words, the last word (or
        // half word) overlapping the one before.
        const char* a = name.data();
        const char* b = s.data();
        if (len >= 8) {
            for (size_t i = 0; i + 8 < len; i += 8)
                if (word<uint64_t>(a + i) != word<uint64_t>(b + i)) return false;
            return word<uint64_t>(a + len - 8) == word<uint64_t>(b + len - 8);
        }
        if (len >= 4)
            return word<uint32_t>(a) == word<uint32_t>(b) && word<uint32_t>(a + len - 4) == word<uint32_t>(b + len - 4);
        for (size_t i = 0; i < len; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
};

// The id of a name (all its bytes), numbering it when it is new (NONE once
// MAX names are numbered). Takes the table's own lock; any thread.
int intern(const string& name);
// The same with the numbered entry (null for NONE).
const Numbered* intern_entry(const string& name);
// Whether `id` (an id intern gave, or NONE) is the id of `name`. No lock.
bool names(int id, const string& name);

// The id last found for a name that may change (a request's public name
// field): the numbered name is kept beside the name and compared with it on
// each read, and found again when the name changed. Copies start
// unresolved.
class Hint {
public:
    Hint() = default;
    Hint(const Hint&) {}
    Hint& operator=(const Hint&) { return *this; }

    int of(const string& name) const {
        const Numbered* e = entry_.load(std::memory_order_acquire);
        if (e && e->names(name)) return e->id;
        e = intern_entry(name);
        entry_.store(e, std::memory_order_release);
        return e ? e->id : NONE;
    }

private:
    mutable std::atomic<const Numbered*> entry_{nullptr};
};

}  // namespace resource_ids
