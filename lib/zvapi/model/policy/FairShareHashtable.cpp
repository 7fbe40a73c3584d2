/*
 * Stores counted references to fair-share records under text keys and moves whole tables over a
 * stream. The do_ methods and update_all take no lock and expect the caller to hold one, while
 * insert and clear wrap their do_ forms in the write lock. Decoding goes through insert record by
 * record, but encoding does not lock at all.
 */
#include "zvapi/model/policy/FairShareHashtable.h"

#include <vector>

#include "zvapi/core/Log.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/net/ZvStream.h"

FairShareHashtable::FairShareHashtable(const char* name, const LockRank& rank)
    : name_(name ? name : "NewTable"), lock_(rank) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", name_.c_str());
}

FairShareHashtable::~FairShareHashtable() {
    string label = name_ + " Destructor";
    clear(label.c_str());
}

int FairShareHashtable::routeFastPath(ZvStream& s, const char* label) {
    if (s.encoding()) {
        int n = size();
        if (!s.route(n)) return 0;
        // The count has already been sent, so the table must not change until the loop ends; the
        // caller has to hold the lock across the call.
        for (auto it = table_.begin(); it != table_.end(); ++it)
            if (!it.value()->routeFastPath(s, label)) return 0;
        return 1;
    }
    if (!s.decoding()) return 1;
    int n = 0;
    // The count is checked before any record is read. Zero is valid and leaves the table as it
    // was, since decoding adds to the present contents and does not clear them.
    if (!s.route(n) || n < 0 || n > MAX_RECORDS) return 0;
    for (int i = 0; i < n; ++i) {
        auto d = Ref<FairShareData>::make(label);
        if (!d->routeFastPath(s, label)) return 0;
        // Records inserted before a later one fails stay in the table, and a repeated key replaces
        // the earlier record.
        insert(d->fs_key, d.get(), label);
    }
    return 1;
}

// The pointer is borrowed: no reference is added, so it is good only while the table keeps the
// record or the caller takes a reference.
FairShareData* FairShareHashtable::do_find(const string& key) {
    FairShareData** d = table_.find(key);
    return d ? *d : nullptr;
}

void FairShareHashtable::do_insert(const string& key, FairShareData* d, const char* label) {
    if (!d) return;
    // Taken before the old entry is released, so storing the same record again under its key
    // cannot drop its last reference.
    d->get_ref(label);
    FairShareData** old = table_.find(key);
    if (old) {
        FairShareData* prev = *old;
        *old = d;
        prev->rel_ref(label);
        return;
    }
    table_.insert(key, d);
}

void FairShareHashtable::do_clear(const char* label) {
    // The pointers are set aside and the table emptied first, so no entry points to a record that
    // the release below destroys.
    std::vector<FairShareData*> gone;
    gone.reserve(table_.size());
    for (auto it = table_.begin(); it != table_.end(); ++it) gone.push_back(it.value());
    table_.clear();
    for (FairShareData* d : gone) d->rel_ref(label);
}

void FairShareHashtable::update_all(const char* label, int64_t t) {
    (void)label;
    // With t at 0 each record reads the clock for itself, so the stamps within one pass may
    // differ.
    for (auto it = table_.begin(); it != table_.end(); ++it) it.value()->update(t);
}

void FairShareHashtable::insert(const string& key, FairShareData* d, const char* label) {
    FairShareTableLock g(*this, FairShareTableLock::WRITE, label ? label : __PRETTY_FUNCTION__);
    do_insert(key, d, label);
}

void FairShareHashtable::clear(const char* label) {
    FairShareTableLock g(*this, FairShareTableLock::WRITE, label ? label : __PRETTY_FUNCTION__);
    do_clear(label);
}

FairShareTableLock::FairShareTableLock(FairShareHashtable& t, Mode mode, const char* caller)
    : t_(t), caller_(caller) {
    bool trace = dprintf_flag_is_set(D_LOCK);
    if (mode == WRITE) {
        if (trace)
            dprintfx(D_LOCK, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n", caller_,
                     t_.name().c_str(), t_.lock().value());
        t_.lock().p(caller_);
        if (trace) dprintfx(D_LOCK, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", caller_, t_.lock().value());
    } else {
        if (trace)
            dprintfx(D_LOCK, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for read, value = %d\n", caller_,
                     t_.name().c_str(), t_.lock().value());
        t_.lock().pr(caller_);
        if (trace) dprintfx(D_LOCK, "FAIRSHARE: %s: Got FairShareHashtable read lock, value = %d\n", caller_, t_.lock().value());
    }
}

FairShareTableLock::~FairShareTableLock() {
    if (dprintf_flag_is_set(D_LOCK))
        dprintfx(D_LOCK, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n", caller_,
                 t_.name().c_str(), t_.lock().value());
    // The same call ends both a read and a write hold, so the mode need not be kept.
    t_.lock().v(caller_);
}
