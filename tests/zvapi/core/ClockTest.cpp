#include "zvapi/core/Clock.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "zvapi/core/Event.h"
#include "zvapi/core/IntervalTimer.h"
#include "zvapi/core/TimeDelayQueue.h"
#include "zvapi/core/Timer.h"

using namespace std::chrono_literals;

namespace {

constexpr time_t T0 = 1700000000;  // a simulated start

// What the timers below saw, in order: "<who>@<seconds after T0>".
class Journal {
public:
    void note(const std::string& who) {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(who + "@" + std::to_string(Clock::now() - T0));
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

class Ticker : public IntervalTimer {
public:
    explicit Ticker(Journal& j) : j_(j) {}
    ~Ticker() override { stop(); }
    void IntervalAction() override { j_.note("tick"); }

private:
    Journal& j_;
};

struct Due {
    const char* name;
    time_t at;
};

class DueQueue : public TimeDelayQueue<Due> {
public:
    explicit DueQueue(Journal& j) : j_(j) {}
    ~DueQueue() override { stop(); }
    time_t get_timestamp(Due* d) override { return d->at; }
    int process(Due* d) override {
        dequeue(d);
        j_.note(d->name);
        return 0;
    }

private:
    Journal& j_;
};

}  // namespace

TEST(Clock, RealModeReadsTheSystemClock) {
    ASSERT_FALSE(Clock::simulated());
    time_t before = time(nullptr);
    time_t t = Clock::now();
    timeval tv = Clock::timeofday();
    int64_t us = Clock::now_us();
    time_t after = time(nullptr);
    EXPECT_LE(before, t);
    EXPECT_LE(t, after);
    EXPECT_LE(before, tv.tv_sec);
    EXPECT_LE(tv.tv_sec, after + 1);  // time() may lag the fine clock by a tick
    EXPECT_LE(static_cast<int64_t>(before) * 1000000, us);
    EXPECT_LE(us, (static_cast<int64_t>(after) + 2) * 1000000);
    EXPECT_FALSE(Clock::advance(10s));  // no effect in real mode
    EXPECT_LE(Clock::now(), time(nullptr));
}

TEST(Clock, SimulatedTimeIsSetAndAdvanced) {
    int64_t steady0 = Clock::steady_us();
    {
        Clock::Simulated sim(T0);
        EXPECT_TRUE(Clock::simulated());
        EXPECT_EQ(Clock::now(), T0);
        int64_t steady = Clock::steady_us();
        EXPECT_GE(steady, steady0);  // the due times' clock goes on from where it was

        ASSERT_TRUE(Clock::advance(1500ms));
        EXPECT_EQ(Clock::now_us(), static_cast<int64_t>(T0) * 1000000 + 1500000);
        EXPECT_EQ(Clock::now(), T0 + 1);
        timeval tv = Clock::timeofday();
        EXPECT_EQ(tv.tv_sec, T0 + 1);
        EXPECT_EQ(tv.tv_usec, 500000);
        EXPECT_EQ(Clock::steady_us(), steady + 1500000);

        // Setting the time moves only the wall time, back or forward.
        for (time_t t : {T0 - 100, T0 + 86400}) {
            Clock::set_simulated(t);
            EXPECT_EQ(Clock::now(), t);
            EXPECT_EQ(Clock::steady_us(), steady + 1500000);
        }

        // Times before the epoch round down, as time() would.
        Clock::set_simulated_us(-1);
        EXPECT_EQ(Clock::now(), -1);
        EXPECT_EQ(Clock::timeofday().tv_usec, 999999);
        steady0 = Clock::steady_us();
    }
    EXPECT_FALSE(Clock::simulated());
    EXPECT_GE(Clock::now(), T0);
    EXPECT_GE(Clock::steady_us(), steady0);  // never back after simulated time ran ahead
}

// Timers, interval timers and delay queues wake by simulated time, each at
// the time it is due, in order; advance returns with their actions done.
TEST(Clock, TimersWakeBySimulatedTimeInDueOrder) {
    Clock::Simulated sim(T0);
    Journal j;
    Event short_ev, long_ev;
    Timer short_timer, long_timer;
    Ticker ticker(j);
    DueQueue q(j);
    Due a{"a", T0 + 4}, b{"b", T0 + 7};

    ASSERT_EQ(long_timer.enable(5000, &long_ev), 1);
    ASSERT_EQ(short_timer.enable(2000, &short_ev), 1);
    ticker.update_interval(3000);
    ASSERT_EQ(q.enqueue(&b), 1);
    ASSERT_EQ(q.enqueue(&a), 1);

    ASSERT_TRUE(Clock::advance(4s));
    EXPECT_TRUE(short_ev.posted());
    EXPECT_FALSE(long_ev.posted());
    EXPECT_EQ(long_timer.get_remaining_time(), 1);
    EXPECT_EQ(j.lines(), (std::vector<std::string>{"tick@3", "a@4"}));
    EXPECT_EQ(q.count(), 1);

    ASSERT_TRUE(Clock::advance(4s));
    EXPECT_TRUE(long_ev.posted());
    EXPECT_EQ(long_ev.value(), 0);
    EXPECT_EQ(j.lines(), (std::vector<std::string>{"tick@3", "a@4", "tick@6", "b@7"}));
    EXPECT_EQ(q.count(), 0);
    EXPECT_EQ(Clock::now(), T0 + 8);
}

// A timer armed on the real clock keeps its due time in simulated time;
// setting the wall time neither fires nor stalls it.
TEST(Clock, ATimerArmedBeforeSimulationFiresBySimulatedTime) {
    Event ev;
    Timer t;
    ASSERT_EQ(t.enable(3600 * 1000, &ev), 1);
    Clock::Simulated sim(T0);
    Clock::set_simulated(T0 + 7200);
    EXPECT_FALSE(ev.posted());
    ASSERT_TRUE(Clock::advance(3500s));
    EXPECT_FALSE(ev.posted());
    ASSERT_TRUE(Clock::advance(100s));
    EXPECT_TRUE(ev.posted());
}

TEST(Clock, SleepWaitsForSimulatedTime) {
    Clock::Simulated sim(T0);
    int before = Clock::waiting_for_due();
    std::atomic<bool> woke{false};
    time_t woke_at = 0;
    std::thread sleeper([&] {
        Clock::sleep_for(10s);
        woke_at = Clock::now();
        woke = true;
    });
    ASSERT_TRUE(coretest::eventually([&] { return Clock::waiting_for_due() == before + 1; }));
    ASSERT_TRUE(Clock::advance(9s));
    EXPECT_FALSE(woke);
    EXPECT_EQ(Clock::waiting_for_due(), before + 1);
    ASSERT_TRUE(Clock::advance(1s));
    EXPECT_EQ(Clock::waiting_for_due(), before);  // advance waited until the sleeper was out
    sleeper.join();
    EXPECT_EQ(woke_at, T0 + 10);
}

// Leaving simulated time wakes a simulated sleeper by the real clock.
TEST(Clock, RealModeEndsASimulatedSleep) {
    std::atomic<bool> woke{false};
    std::thread sleeper;
    {
        Clock::Simulated sim(T0);
        int before = Clock::waiting_for_due();
        sleeper = std::thread([&] {
            Clock::sleep_for(20ms);
            woke = true;
        });
        ASSERT_TRUE(coretest::eventually([&] { return Clock::waiting_for_due() == before + 1; }));
        EXPECT_FALSE(woke);
    }
    sleeper.join();
    EXPECT_TRUE(woke);
}
