/*
 * Checks locks that take no room in the object they protect. A record finds its lock in a shared
 * pool, finds the same one each time, and can share it with other records. One test therefore
 * looks at exclusion on a single record, the other at how a row of records spreads over the pool.
 */
#include "zvapi/core/PooledSemaphore.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

constexpr LockRank kRank{78, "pooled test lock"};

struct Record {
    int before = 0;
    // With this attribute an empty member need not add to the size of the record, which the
    // comparison with the twin struct below proves at compile time.
    [[no_unique_address]] PooledSemaphore<kRank> lock;
    long counter = 0;
    char rest[40] = {};
};

struct RecordWithoutLock {
    int before = 0;
    long counter = 0;
    char rest[40] = {};
};

TEST(PooledSemaphoreTest, AnObjectAlwaysTakesOneLockOfItsRankAndTheLockExcludes) {
    static_assert(sizeof(Record) == sizeof(RecordWithoutLock), "the member costs nothing");
    Record r;
    // If two calls could give different locks, two guards on one object would not exclude each
    // other.
    EXPECT_EQ(&r.lock.get(), &r.lock.get());
    EXPECT_EQ(r.lock.get().rank().level, 78);
    EXPECT_STREQ(r.lock.get().rank().label, "pooled test lock");
    {
        WriteGuard w(r.lock, "test");
        // The value is 1 while the lock is free and 0 while a writer holds it.
        EXPECT_EQ(r.lock.value(), 0);
        EXPECT_TRUE(r.lock.held_by_caller(Semaphore::Hold::Write));
    }
    EXPECT_EQ(r.lock.value(), 1);
    r.lock.pr("test");
    EXPECT_EQ(r.lock.reader_count(), 1);
    r.lock.v("test");

    // Threads adding under the lock of one object lose no addition.
    constexpr int kThreads = 4, kAdds = 20000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&r] {
            for (int i = 0; i < kAdds; ++i) {
                WriteGuard w(r.lock, "adder");
                // The counter is not atomic: without the lock two threads could read the same
                // value and one addition would be lost, leaving less than 80000.
                r.counter = r.counter + 1;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(r.counter, long(kThreads) * kAdds);
}

TEST(PooledSemaphoreTest, NeighbouringObjectsMostlyTakeLocksOfTheirOwn) {
    // Records laid out as an allocator lays them: side by side.
    std::vector<Record> records(SemaphorePool::kLocks);
    std::set<const Semaphore*> locks;
    for (const Record& r : records) locks.insert(&r.lock.get());
    // More than half is enough, because different records may fall on the same lock.
    EXPECT_GT(locks.size(), SemaphorePool::kLocks / 2);
    // And objects sharing one lock still each take it for themselves.
    for (size_t i = 1; i < records.size(); ++i) {
        if (&records[i].lock.get() != &records[0].lock.get()) continue;
        WriteGuard w(records[0].lock, "test");
        EXPECT_EQ(records[i].lock.value(), 0);
        break;
    }
}

}  // namespace
