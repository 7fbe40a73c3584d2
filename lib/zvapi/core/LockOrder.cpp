/*
 * Checks lock ordering at run time in builds without NDEBUG. Each thread keeps its own list of
 * held ranked locks, so no locking is needed here. acquire compares the wanted lock with the list
 * before adding it, release takes it out, and a forbidden order ends in zvexcept, which reports
 * both locks.
 */
#include "zvapi/core/LockOrder.h"

#ifndef NDEBUG
#include <string>
#include <vector>

#include "zvapi/core/zvexcept.h"

namespace lockorder {
namespace {
struct Held {
    const void* lock;
    LockRank rank;
    int64_t key;
    const char* name;
};

// The calling thread's locks, innermost last. The list is freed with the
// thread's other thread_local objects; the pointer, trivially destroyed,
// stays readable for a release made by one of those destructors.
thread_local std::vector<Held>* held_list = nullptr;
struct HeldOwner {
    bool armed = false;
    ~HeldOwner() {
        delete held_list;
        held_list = nullptr;
    }
};
thread_local HeldOwner held_owner;

std::vector<Held>& held() {
    if (!held_list) {
        held_owner.armed = true;  // registers the owner's destructor
        held_list = new std::vector<Held>();
    }
    return *held_list;
}

std::string describe(const char* name, const LockRank& r, int64_t key) {
    std::string s = name && *name ? name : r.label ? r.label : "lock";
    s += " (rank " + std::to_string(r.level);
    if (r.nesting == LockRank::Nesting::ByKey) s += ", key " + std::to_string(key);
    s += ")";
    return s;
}

[[noreturn]] void violated(const Held& want, const Held& have, const char* caller) {
    zvexcept("Lock order violated: %s requested by %s while %s is held.",
             describe(want.name, want.rank, want.key).c_str(), caller ? caller : "",
             describe(have.name, have.rank, have.key).c_str());
}

// May `want` be taken while `have` is held?
bool may_follow(const Held& have, const Held& want) {
    // Taking a lock the thread already holds is refused whatever its rank says.
    if (have.lock == want.lock) return false;
    // Levels must rise: with level 10 held, 20 may follow, but not the other way round.
    if (have.rank.level != want.rank.level) return have.rank.level < want.rank.level;
    switch (want.rank.nesting) {
    case LockRank::Nesting::Any: return true;
    // Keys must rise strictly: after key 3, key 5 passes and another 3 is refused.
    case LockRank::Nesting::ByKey: return have.key < want.key;
    case LockRank::Nesting::None: break;
    }
    return false;
}
}  // namespace

void acquire(const void* lock, const LockRank& r, int64_t key, const char* name, const char* caller) {
    // Locks of level 0 or below are neither checked nor listed, so held_count leaves them out.
    if (r.level <= 0) return;
    Held want{lock, r, key, name};
    std::vector<Held>& v = held();
    for (const Held& h : v)
        if (!may_follow(h, want)) violated(want, h, caller);
    v.push_back(want);
}

void release(const void* lock) {
    if (!held_list) return;
    std::vector<Held>& v = *held_list;
    for (auto it = v.rbegin(); it != v.rend(); ++it)
        if (it->lock == lock) {
            // A reverse iterator's base() is one element further on, hence the next: in A B C with
            // it at B, it.base() is C and next(it).base() is B.
            v.erase(std::next(it).base());
            return;
        }
}

// Judges the lock as if it were taken anew after all the others held, including those acquired
// later. Holding level 10 and then 20, a check on the 10 is a violation. The result is false when
// this thread has no record of the lock.
bool check_wait(const void* lock, const char* caller) {
    if (!held_list) return false;
    const Held* mine = nullptr;
    for (const Held& h : *held_list)
        if (h.lock == lock) mine = &h;
    if (!mine) return false;
    for (const Held& h : *held_list)
        if (&h != mine && !may_follow(h, *mine)) violated(*mine, h, caller);
    return true;
}

int held_count() { return held_list ? static_cast<int>(held_list->size()) : 0; }

bool holds_level(int level) {
    if (!held_list) return false;
    for (const Held& h : *held_list)
        if (h.rank.level == level) return true;
    return false;
}
}  // namespace lockorder
#endif
