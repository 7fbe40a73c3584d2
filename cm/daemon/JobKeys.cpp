/*
 * Hands out and takes back job keys with a bit map, a count and a moving start point, all guarded
 * by one lock. A key's bit is set while at least one step holds it, and used_ counts the set bits.
 * Extra holders are entries in pool_, used up before the bit is cleared.
 */
#include "cm/daemon/JobKeys.h"

#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"

namespace {
const char* id_of(cmStep* s) { return s ? s->id().c_str() : ""; }
}  // namespace

JobKeys::JobKeys() : map_(KEY_COUNT) {}

int JobKeys::createJobKey() {
    WriteGuard g(lock_);
    // Key 0 is never given, so the table is full at 65535. Without this test the search below
    // would never end.
    if (used_ >= KEY_COUNT - 1) {
        dprintf_limited(nullptr, D_ALWAYS, "JobKeys: every job key is in use; step gets none.\n");
        return -1;
    }
    while (map_.test(next_)) next_ = next_ + 1 < KEY_COUNT ? next_ + 1 : 1;
    int key = next_;
    map_.set(key);
    ++used_;
    next_ = key + 1 < KEY_COUNT ? key + 1 : 1;
    return key;
}

void JobKeys::returnJobKey(cmStep* s, int key) {
    WriteGuard g(lock_);
    if (!valid(key) || !map_.test(key)) {
        dprintfx(D_ALWAYS, "JobKeys: key %x of step %s is not in use.\n", key, id_of(s));
        return;
    }
    // With two holders, the first return removes the pool entry and the second clears the bit.
    for (auto it = pool_.begin(); it != pool_.end(); ++it) {
        if (it->key == key) {
            pool_.erase(it);  // another step still holds it
            return;
        }
    }
    map_.reset(key);
    --used_;
}

void JobKeys::recordJobKey(cmStep* s, int key) {
    WriteGuard g(lock_);
    if (!valid(key)) {
        dprintfx(D_ALWAYS, "JobKeys: key %x of step %s is out of range.\n", key, id_of(s));
        return;
    }
    if (map_.test(key)) {
        dprintfx(D_ALWAYS, "JobKeys: key %x of step %s is in use by another step.\n", key, id_of(s));
        pool_.push_back({key, string(id_of(s))});
        return;
    }
    map_.set(key);
    ++used_;
}

bool JobKeys::in_use(int key) {
    ReadGuard g(lock_);
    return valid(key) && map_.test(key);
}

int JobKeys::keys_in_use() {
    ReadGuard g(lock_);
    return used_;
}

int JobKeys::duplicates() {
    ReadGuard g(lock_);
    return (int)pool_.size();
}
