// The dispatch cycle's timing rules on a simulated clock.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "cm/daemon/DispatchCycle.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/core/Event.h"

namespace {

// Drives the real DispatchCycle loop against a host that is also its timer, so hours of waiting
// cost no real time. The cycle calls back into SimHost, whose passes and waits move the simulated
// clock and record when each callback came. Throwing Stop from a callback is the way out of the
// loop, and run() catches it. The tests then compare the recorded times, in seconds after T0, and
// the captured log lines with the expected ones.
struct Stop {};

constexpr time_t T0 = 1700000000;

// Simulated time (seconds after T0): a pass lasts `pass_seconds`; taps come
// at the given times; the cycle is stopped after `max_passes` passes or when
// it would wait for ever.
class SimHost : public DispatchHost, public DispatchTimer {
public:
    int min = 10, max = 60;
    long pass_seconds = 5;
    int max_passes = 4;
    int immediate = 0;
    bool fastpath = false;
    std::deque<long> taps;  // times of posts of the dispatch event
    Clock::Simulated sim{T0};
    std::vector<long> passes, orphans, work;
    // Due time in seconds after T0; -1 means no timer is armed, so a wait can end only by a tap.
    long armed_due = -1;
    Event ev;

    int min_cycle_delay() override { return min; }
    int max_cycle_delay() override { return max; }
    bool performPendingReconfig() override { return false; }
    static long t() { return static_cast<long>(Clock::now() - T0); }
    // Lets time pass until `s`.
    static void to(long s) {
        if (s > t()) Clock::advance(std::chrono::seconds(s - t()));
    }
    void checkOrphan() override { orphans.push_back(t()); }
    void processPendingWork() override { work.push_back(t()); }
    void do_dispatching() override {
        // Checked before the pass is recorded, so the cycle has already applied pending work for
        // the pass that is cut off here.
        if (static_cast<int>(passes.size()) == max_passes) throw Stop{};
        passes.push_back(t());
        to(t() + pass_seconds);
    }
    // Hands out the count and lowers it by one per call, so a value of 1 shortens just one gap.
    int immediate_steps() override { return immediate > 0 ? immediate-- : 0; }
    bool take_fastpath_pending() override {
        bool f = fastpath;
        fastpath = false;
        return f;
    }
    Event& dispatchEvent() override { return ev; }

    // A delay of zero or less arms nothing and returns 0, which lets the cycle go on without a
    // wait.
    int arm(long ms, Event&) override {
        if (ms <= 0) return 0;
        armed_due = t() + ms / 1000;
        return 1;
    }
    void cancel() override { armed_due = -1; }
    int wait(Event&) override {
        // On a tie the timer wins. A tap whose time passed during a pass is delivered at once,
        // since to() never moves the clock back.
        if (!taps.empty() && (armed_due < 0 || taps.front() < armed_due)) {
            to(taps.front());
            taps.pop_front();
            return 1;
        }
        // No tap left and no timer: this wait could never end.
        if (armed_due < 0) throw Stop{};
        to(armed_due);
        return 0;
    }

    void run() {
        DispatchCycle c(*this, *this);
        try {
            c.run();
        } catch (const Stop&) {
        }
    }
};

using Times = std::vector<long>;

// With 10 and 60, a pass from 0 to 5 leaves 60 - 5 = 55 s to wait. A tap at 7 comes 2 s after its
// end, so 10 - 2 = 8 s remain and the next pass starts at 15. A tap at 25 gives 10 - 20 = -10, so
// it starts at once.
TEST(DispatchCycle, TimingRules) {
    struct Case {
        const char* what;
        int min, max;
        long pass;
        std::deque<long> taps;
        Times passes;
        std::vector<std::string> lines;  // log lines expected in order
    } cases[] = {
        {"a pass every interval, counted from the start of the last", 10, 60, 5, {}, {0, 60, 120, 180},
         {"Enabling dispatching timer for 55 seconds.", "Dispatching event wait timed out."}},
        {"a tap 20 s into the long wait: the next pass at once", 10, 60, 5, {25}, {0, 25, 85, 145},
         {"Enabling dispatching timer for 55 seconds.", "Dispatching event wait was interrupted.",
          "Enabling dispatching timer for -10 seconds."}},
        {"a tap 2 s after a pass: the next pass 8 s later", 10, 60, 5, {7}, {0, 15, 75, 135},
         {"Dispatching event wait was interrupted.", "Enabling dispatching timer for 8 seconds.",
          "Dispatching event wait timed out."}},
        {"a pass of 55 s: no long wait, the next 10 s after its end", 10, 60, 55, {}, {0, 65, 130, 195},
         {"Enabling dispatching timer for 10 seconds."}},
        {"minimum above the interval: passes that far apart from each end", 20, 10, 5, {}, {0, 25, 50, 75},
         {"Enabling dispatching timer for 20 seconds."}},
    };
    for (const Case& c : cases) {
        coretest::LogCapture log(D_SCHED);
        SimHost h;
        h.min = c.min;
        h.max = c.max;
        h.pass_seconds = c.pass;
        h.taps = c.taps;
        h.run();
        EXPECT_EQ(h.passes, c.passes) << c.what;
        std::string text = log.text();
        size_t at = 0;
        for (const std::string& l : c.lines) {
            size_t p = text.find(l, at);
            EXPECT_NE(p, std::string::npos) << c.what << ": " << l;
            // After a miss the position stays, so the remaining lines are still checked.
            if (p != std::string::npos) at = p;
        }
        // The orphan check runs at most once per interval.
        for (size_t i = 1; i < h.orphans.size(); i++) EXPECT_GE(h.orphans[i] - h.orphans[i - 1], c.max) << c.what;
    }
}

TEST(DispatchCycle, TapAppliesWorkAtOnce) {
    SimHost h;
    h.taps = {25};
    h.max_passes = 2;
    h.run();
    // Work is applied at the start of each pass and in the gap right after
    // the tap (the third pass is stopped after applying it).
    EXPECT_EQ(h.work, (Times{0, 25, 25, 85}));
}

// Without either flag, the tap at 7 would give a pass at 15, as in the timing table.
TEST(DispatchCycle, ImmediateStepsAndFastPathSkipTheGap) {
    SimHost h;
    h.taps = {7};
    h.immediate = 1;
    h.max_passes = 2;
    h.run();
    EXPECT_EQ(h.passes, (Times{0, 7}));

    // A second host starts its own simulated clock at T0, so its times count from 0 again.
    SimHost f;
    f.taps = {7};
    f.fastpath = true;
    f.max_passes = 2;
    f.run();
    EXPECT_EQ(f.passes, (Times{0, 7}));
    EXPECT_FALSE(f.fastpath);
}

TEST(DispatchCycle, IntervalZeroRunsRequestedPassesOnly) {
    coretest::LogCapture log(D_SCHED);
    SimHost h;
    h.max = 0;
    h.min = 0;
    h.taps = {3, 100, 250};
    // Set above the three taps, so the run ends in the untimed wait after the last one.
    h.max_passes = 10;
    h.run();
    EXPECT_EQ(h.passes, (Times{3, 100, 250}));
    EXPECT_EQ(h.orphans, h.passes);
    EXPECT_EQ(log.count("Enabling dispatching timer"), 0u);
    EXPECT_EQ(log.count("Dispatching."), 3u);
}

TEST(DispatchCycle, TimerMillisecondsAreClamped) {
    EXPECT_EQ(DispatchCycle::timer_ms(55), 55000);
    // 3000000 s is 3000000000 ms, more than a signed 32-bit value holds.
    EXPECT_EQ(DispatchCycle::timer_ms(3000000), 2147483647L);
    EXPECT_EQ(DispatchCycle::timer_ms(-3000000), -2147483647L - 1);
}

}  // namespace
