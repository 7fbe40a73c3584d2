#include "zvapi/core/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(Event, PostBeforeWaitIsNotLost) {
    Event ev;
    EXPECT_FALSE(ev.posted());
    ev.do_post(1);
    EXPECT_TRUE(ev.posted());
    EXPECT_EQ(ev.wait(), 1);
    EXPECT_EQ(ev.wait(), 1);  // the mark stays until reset
    ev.reset();
    EXPECT_FALSE(ev.posted());
}

TEST(Event, PostWakesEveryWaiterWithItsValue) {
    Event ev;
    std::atomic<int> woke{0}, sum{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++) ts.emplace_back([&] {
        sum += ev.wait();
        woke++;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(woke, 0);
    ev.do_post(7);
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke, 4);
    EXPECT_EQ(sum, 28);
}

// reset of an event nobody posted posts 0 first, so any other waiter returns.
TEST(Event, ResetReleasesOtherWaitersWithZero) {
    Event ev;
    std::atomic<int> got{-1};
    std::thread t([&] { got = ev.wait(); });
    std::this_thread::sleep_for(30ms);
    ev.reset();
    t.join();
    EXPECT_EQ(got, 0);
    EXPECT_FALSE(ev.posted());
}

// The ask-for-work pattern: under the event's lock, post 1 unless posted.
// Several asks before the waiter runs give one wake-up.
TEST(Event, TestAndPostUnderTheLockKeepsTheFirstPost) {
    Event ev;
    for (int v : {1, 0, 1}) {
        ev.lock();
        if (!ev.posted()) ev.do_post(v);
        ev.unlock();
    }
    EXPECT_EQ(ev.wait(), 1);
    EXPECT_EQ(ev.post_if_clear(0), 0);
    EXPECT_EQ(ev.value(), 1);
    ev.reset();
    EXPECT_EQ(ev.post_if_clear(0), 1);
    EXPECT_EQ(ev.wait(), 0);
}

TEST(Event, SynchronizationEventIsAnEvent) {
    SynchronizationEvent sev;
    Event& ev = sev;
    std::thread t([&] { ev.do_post(3); });
    sev.simple_wait();
    t.join();
    EXPECT_EQ(sev.value(), 3);
}
