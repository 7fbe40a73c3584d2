// A named table of fair-share records keyed by text, with its own
// read/write lock. The table holds one reference on every stored record.
//
// Fast form (routeFastPath): int count, then count records in their fast
// form. A decoder refuses a count below 0 or above MAX_RECORDS and keeps
// only the records that arrived whole.
#pragma once

#include <cstdint>

#include "util/Hashtable.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/model/LockRanks.h"
#include "zvapi/core/String.h"
#include "zvapi/model/policy/FairShareData.h"

class ZvStream;

class FairShareHashtable {
public:
    static constexpr int MAX_RECORDS = 1 << 20;
    typedef Hashtable<string, FairShareData*> Table;

    // `rank`: the table lock's place in the lock order.
    explicit FairShareHashtable(const char* name = nullptr, const LockRank& rank = lockrank::FairShareTable);
    virtual ~FairShareHashtable();
    FairShareHashtable(const FairShareHashtable&) = delete;
    FairShareHashtable& operator=(const FairShareHashtable&) = delete;

    virtual int encode(ZvStream&) { return 0; }
    virtual int routeFastPath(ZvStream& s, const char* label);

    // Without locking.
    FairShareData* do_find(const string& key);
    // Stores the record (taking a reference labelled `label`), replacing and
    // releasing one stored under the key before.
    void do_insert(const string& key, FairShareData* d, const char* label);
    void do_clear(const char* label);
    // Ages every record to `t` (0: now).
    void update_all(const char* label, int64_t t);

    // Under the write lock.
    void insert(const string& key, FairShareData* d, const char* label);
    void clear(const char* label);

    const string& name() const { return name_; }
    int size() const { return static_cast<int>(table_.size()); }
    Table& records() { return table_; }
    Semaphore& lock() { return lock_; }

    int64_t long_value = 0;
    int flag = 0;

protected:
    string name_;
    Table table_{19, 0.75f};
    Semaphore lock_;
};

// Holds a table's lock for a scope, with the fair-share lock traces.
class FairShareTableLock {
public:
    enum Mode { READ, WRITE };
    FairShareTableLock(FairShareHashtable& t, Mode mode, const char* caller);
    ~FairShareTableLock();
    FairShareTableLock(const FairShareTableLock&) = delete;
    FairShareTableLock& operator=(const FairShareTableLock&) = delete;

private:
    FairShareHashtable& t_;
    const char* caller_ = nullptr;
};
