/*
 * Stresses the mutex and the condition variable with real threads, using plain counters that stay
 * correct only if the lock excludes and no wake-up goes missing. A broken lock shows as an overlap
 * or a wrong total, while a lost notification shows as a join that never returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "zvapi/core/FastMutex.h"

TEST(FastMutex, ExcludesUnderContention) {
    FastMutex m;
    long counter = 0;  // guarded by m alone
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    constexpr int kThreads = 8, kRounds = 20000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&] {
            // The longer section comes at i = 0, 997, ... 19940, which is 21 times per thread.
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard<FastMutex> g(m);
                // fetch_add returns the count before this thread entered, so anything but 0 means
                // another thread is inside too.
                if (inside.fetch_add(1) != 0) overlap = true;
                ++counter;
                // Now and then a longer section, so that waiters sleep.
                if (i % 997 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
                inside.fetch_sub(1);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_FALSE(overlap);
    // 8 threads of 20000 rounds must give 160000; an increment lost to a race would leave less.
    EXPECT_EQ(counter, (long)kThreads * kRounds);
}

TEST(FastMutex, TryLockAndASleeperIsWoken) {
    FastMutex m;
    ASSERT_TRUE(m.try_lock());
    // Another thread cannot take it; one that waits sleeps until the unlock.
    auto tried = std::async(std::launch::async, [&] { return m.try_lock(); });
    EXPECT_FALSE(tried.get());
    std::atomic<bool> got{false};
    auto waiter = std::async(std::launch::async, [&] {
        m.lock();
        got = true;
        m.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past its spinning
    EXPECT_FALSE(got);
    m.unlock();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(got);
    // Free again, and taken again by this thread.
    ASSERT_TRUE(m.try_lock());
    m.unlock();
}

TEST(FastCondition, NoNotificationIsLostAndAllWaitersWake) {
    FastMutex m;
    FastCondition cv;
    int produced = 0, consumed = 0;  // guarded by m
    bool open = false;
    constexpr int kItems = 20000, kConsumers = 4;
    std::vector<std::thread> consumers;
    for (int t = 0; t < kConsumers; ++t)
        consumers.emplace_back([&] {
            std::unique_lock<FastMutex> g(m);
            // Every consumer sleeps here until the producer opens the gate.
            cv.wait(g, [&] { return open; });
            for (;;) {
                // The second condition lets a consumer out once everything is produced, even if
                // the others took the last items; without it that consumer would sleep on.
                cv.wait(g, [&] { return produced > consumed || produced == kItems; });
                if (consumed == kItems) break;
                if (produced > consumed) ++consumed;
                // Whoever takes the last item wakes the consumers still asleep, so that they see
                // the end and leave.
                if (consumed == kItems) cv.notify_all();
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<FastMutex> g(m);
        open = true;
        cv.notify_all();
    }
    for (int i = 0; i < kItems; ++i) {
        std::lock_guard<FastMutex> g(m);
        ++produced;
        cv.notify_one();
    }
    {
        // All items are out by now, so each consumer still waiting finds its condition true and
        // either takes an item or ends.
        std::lock_guard<FastMutex> g(m);
        cv.notify_all();
    }
    for (auto& t : consumers) t.join();
    EXPECT_EQ(consumed, kItems);
    EXPECT_EQ(sizeof(FastCondition), 4u);
}
