/*
 * Checks that the lock inside is made on first use, once, even when threads race for it. State
 * queries before that answer as for a free lock and make nothing.
 */
#include "zvapi/core/LazySemaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr LockRank kRank{77, "lazy test lock"};

TEST(LazySemaphoreTest, NothingIsMadeUntilTheFirstUseAndTheStateIsTheMadeLocks) {
    LazySemaphore l(kRank);
    EXPECT_FALSE(l.made());
    // 1 means free; the write guard below takes it to 0.
    EXPECT_EQ(l.value(), 1);
    EXPECT_EQ(l.reader_count(), 0);
    EXPECT_FALSE(l.made());  // asking the state makes nothing
    {
        ReadGuard r(l, "test");
        EXPECT_TRUE(l.made());
        EXPECT_EQ(l.reader_count(), 1);
        EXPECT_EQ(l.get().rank().level, 77);
        EXPECT_STREQ(l.get().rank().label, "lazy test lock");
    }
    EXPECT_EQ(l.reader_count(), 0);
    {
        WriteGuard w(l, "test");
        EXPECT_EQ(l.value(), 0);
    }
    EXPECT_EQ(l.value(), 1);
}

TEST(LazySemaphoreTest, ThreadsRacingToTheFirstUseShareOneLock) {
    // An object can be raced for only once, so each round starts with a new one.
    for (int round = 0; round < 20; ++round) {
        LazySemaphore l(kRank);
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::vector<Semaphore*> got(kThreads, nullptr);
        std::vector<std::thread> ts;
        for (int i = 0; i < kThreads; ++i) {
            ts.emplace_back([&, i] {
                ready.fetch_add(1);
                // Spins until all 8 threads have started, so that their first calls to get() fall
                // close together.
                while (ready.load() < kThreads) {
                }
                // Each thread writes its own element, and the elements are read only after the
                // joins, so they need no lock.
                got[i] = &l.get();
            });
        }
        for (auto& t : ts) t.join();
        for (int i = 1; i < kThreads; ++i) ASSERT_EQ(got[i], got[0]) << "round " << round;
        // The one lock excludes: a write hold by this thread shows in the state.
        WriteGuard w(l, "test");
        EXPECT_EQ(got[0]->value(), 0);
    }
}

}  // namespace
