/*
 * Arms timers on an Event and checks both sides: what the timer says of itself and whether the
 * event was posted. A timer posts 0 to its event once when its delay runs out, unless it was
 * cancelled or armed again first. The tests run on real time, so each sleep that proves a post did
 * not come outlasts the delay in question.
 */
#include "zvapi/core/Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

#include "zvapi/core/Event.h"

using namespace std::chrono_literals;

TEST(Timer, EnableResults) {
    Event ev;
    struct Case {
        long ms;
        bool with_event;
        int rc;
        bool armed;
    } cases[] = {
        {0, true, 0, false},
        {-1, true, 0, false},
        {-5000, true, 0, false},
        {100, false, -1, false},
        {60000, true, 1, true},
    };
    // The cases share one event, so the check after the loop covers them all: a zero or negative
    // delay returns 0 without posting, and the 60000 ms timer is cancelled long before it is due.
    for (const auto& c : cases) {
        Timer t;
        EXPECT_EQ(t.enable(c.ms, c.with_event ? &ev : nullptr), c.rc) << c.ms;
        EXPECT_EQ(t.armed(), c.armed) << c.ms;
        EXPECT_EQ(t.cancel(), c.armed ? 1 : 0);
    }
    EXPECT_FALSE(ev.posted());
}

// Huge delays are clamped, never wrapped into the past (UBSan: no overflow).
TEST(Timer, HugeDelaysAreClamped) {
    // LONG_MAX / 1000 + 1 is the smallest count that overflows a long when multiplied by 1000; the
    // last value is one past the timer's own limit.
    for (long ms : {LONG_MAX, LONG_MAX / 1000 + 1, static_cast<long>(Timer::MAX_DELAY_MS) + 1}) {
        Event ev;
        Timer t;
        ASSERT_EQ(t.enable(ms, &ev), 1) << ms;
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(ev.posted()) << ms;
        EXPECT_TRUE(t.armed()) << ms;
        // Remaining time is in seconds, so a clamped delay still leaves at least nine years.
        EXPECT_GE(t.get_remaining_time(), 9 * 365 * 86400) << ms;
        EXPECT_EQ(t.cancel(), 1);
    }
}

TEST(Timer, PostsZeroOnceOnExpiry) {
    Event ev;
    Timer t;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(t.enable(80, &ev), 1);
    EXPECT_FALSE(t.expired());
    EXPECT_EQ(ev.wait(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
    EXPECT_TRUE(t.expired());
    EXPECT_FALSE(t.armed());
    EXPECT_EQ(t.get_remaining_time(), 0);
    // The event is cleared so that a second post would show up in the check below.
    ev.clear();
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(ev.posted());  // one shot
    EXPECT_EQ(t.cancel(), 0);
    EXPECT_TRUE(t.expired());  // until enabled again
}

TEST(Timer, CancelPreventsThePost) {
    Event ev;
    Timer t;
    ASSERT_EQ(t.enable(300, &ev), 1);
    EXPECT_EQ(t.cancel(), 1);
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(ev.posted());
    EXPECT_FALSE(t.expired());
}

// A post made before expiry keeps its value: the wait tells an interruption
// (1) from a time-out (0).
TEST(Timer, ExpiryDoesNotOverwriteAnEarlierPost) {
    Event ev;
    Timer t;
    ASSERT_EQ(t.enable(40, &ev), 1);
    ev.do_post(1);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(t.expired());
    EXPECT_EQ(ev.wait(), 1);
}

TEST(Timer, EnableAgainRearms) {
    Event ev;
    Timer t;
    ASSERT_EQ(t.enable(300, &ev), 1);
    ASSERT_EQ(t.enable(60000, &ev), 1);
    EXPECT_EQ(t.get_remaining_time(), 60);
    // 400 ms is past the first delay of 300 ms, so a post here would mean the replaced arming was
    // still alive.
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(ev.posted());
    EXPECT_EQ(t.cancel(), 1);
}

TEST(Timer, ManyTimersFireInTheirOrder) {
    Event a, b, c;
    Timer ta, tb, tc;
    // The longest delay is armed first, so firing in order of arming would post c before a and
    // fail the check after a.wait().
    tc.enable(600, &c);
    ta.enable(30, &a);
    tb.enable(60, &b);
    a.wait();
    EXPECT_FALSE(c.posted());
    b.wait();
    c.wait();
    EXPECT_TRUE(ta.expired() && tb.expired() && tc.expired());
}
