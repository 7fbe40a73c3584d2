#include "zvapi/core/IntervalTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CoreTestSupport.h"
#include "zvapi/core/Thread.h"

using namespace std::chrono_literals;

namespace {

using coretest::eventually;

class Counting : public IntervalTimer {
public:
    explicit Counting(int ms = 0, int needs = 0) : IntervalTimer(ms), needs_(needs) {}
    ~Counting() override { stop(); }
    int lock_needed() override { return needs_; }
    void IntervalAction() override {
        had_control = Thread::holdsControl();
        held_own_lock = lock().state()[0] == 'E';
        active = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms.load()));
        active = false;
        runs++;
    }
    std::atomic<int> runs{0};
    std::atomic<int> sleep_ms{0};
    std::atomic<bool> active{false};
    std::atomic<bool> had_control{false};
    std::atomic<bool> held_own_lock{false};

private:
    int needs_;
};

}  // namespace

TEST(IntervalTimer, RunsEveryPeriodAndZeroStopsIt) {
    Counting t;
    t.update_interval(10);
    EXPECT_TRUE(eventually([&] { return t.runs >= 3; }));
    EXPECT_TRUE(t.held_own_lock);
    t.update_interval(0);
    t.wait_till_inactive();
    int n = t.runs;
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(t.runs, n);
    EXPECT_EQ(t.interval(), 0);
    t.update_interval(10);  // starts again
    EXPECT_TRUE(eventually([&] { return t.runs > n; }));
}

TEST(IntervalTimer, PeriodChangesTakeEffectAtRunTime) {
    Counting t;
    t.update_interval(60000);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(t.runs, 0);
    t.update_interval(5);  // counted from now, not after the long period
    EXPECT_TRUE(eventually([&] { return t.runs >= 2; }, 2s));
}

TEST(IntervalTimer, ConstructorPeriodWaitsForPostReady) {
    Counting t(5);
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(t.runs, 0);
    t.post_ready();
    EXPECT_TRUE(eventually([&] { return t.runs >= 1; }));
}

TEST(IntervalTimer, WakeupRunsTheActionAtOnce) {
    Counting t;
    t.wakeup();  // stopped: nothing
    t.update_interval(60000);
    t.wakeup();
    EXPECT_TRUE(eventually([&] { return t.runs == 1; }, 2s));
}

TEST(IntervalTimer, LockNeededRunsTheActionUnderTheControlLock) {
    for (int needs : {0, 1}) {
        Counting t(0, needs);
        t.update_interval(5);
        ASSERT_TRUE(eventually([&] { return t.runs >= 1; }));
        t.stop();
        EXPECT_EQ(t.had_control, needs == 1);
    }
    // The timer thread gave the control lock back.
    EXPECT_EQ(Thread::gainControl(), 1);
    Thread::loseControl();
}

namespace {

// Notes outside itself when its action has ended.
class Sleeper : public IntervalTimer {
public:
    Sleeper(std::atomic<bool>& started, std::atomic<bool>& ended) : started_(started), ended_(ended) {}
    ~Sleeper() override { stop(); }
    void IntervalAction() override {
        started_ = true;
        std::this_thread::sleep_for(150ms);
        ended_ = true;
    }

private:
    std::atomic<bool>& started_;
    std::atomic<bool>& ended_;
};

}  // namespace

// Destruction stops the timer and waits until a running action has ended.
TEST(IntervalTimer, DestructionWaitsForARunningAction) {
    std::atomic<bool> started{false}, ended{false};
    auto* t = new Sleeper(started, ended);
    t->update_interval(1);
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    EXPECT_FALSE(ended);
    delete t;
    EXPECT_TRUE(ended);
}

TEST(IntervalTimer, WaitTillInactiveWaitsForTheAction) {
    Counting t;
    t.sleep_ms = 100;
    t.update_interval(1);
    ASSERT_TRUE(eventually([&] { return t.active.load(); }));
    t.update_interval(0);
    t.wait_till_inactive();
    EXPECT_FALSE(t.active);
    EXPECT_FALSE(t.action_running());
    EXPECT_EQ(t.runs, 1);
}

namespace {

// Sets its own next wake-up from inside the action.
class SelfTiming : public IntervalTimer {
public:
    ~SelfTiming() override { stop(); }
    void IntervalAction() override {
        stamps[runs++] = std::chrono::steady_clock::now();
        if (runs < 3)
            update_interval(runs == 1 ? 200 : 5);
        else
            update_interval(0);
    }
    std::atomic<int> runs{0};
    std::chrono::steady_clock::time_point stamps[3];
};

}  // namespace

TEST(IntervalTimer, ActionCanSetTheNextWakeUp) {
    SelfTiming t;
    t.update_interval(5);
    ASSERT_TRUE(eventually([&] { return t.runs == 3; }));
    EXPECT_GE(t.stamps[1] - t.stamps[0], 200ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(t.runs, 3);  // the last action stopped it
}

// A timer whose action needs the control lock is stopped by a thread that
// holds it: the stop does not wait forever for an action that cannot start.
TEST(IntervalTimer, StopUnderTheControlLockDoesNotHang) {
    Counting t(0, 1);
    ASSERT_EQ(Thread::gainControl(), 1);
    t.update_interval(1);
    std::this_thread::sleep_for(30ms);  // the timer waits for the control lock
    t.stop();
    EXPECT_EQ(t.runs, 0);
    Thread::loseControl();
    std::atomic<bool> got{false};
    std::thread other([&] {
        got = Thread::gainControl() == 1;
        Thread::loseControl();
    });
    other.join();
    EXPECT_TRUE(got);  // the abandoned turn was skipped
}
