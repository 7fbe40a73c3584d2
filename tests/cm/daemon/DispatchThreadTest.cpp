// The dispatch thread ends with the daemon: its stop reaches a running pass
// and the daemon object waits for the thread before it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "DaemonTestSupport.h"
#include "cm/daemon/Scheduler.h"
#include "zvapi/core/Clock.h"

using namespace cmtest;
using namespace std::chrono_literals;

namespace {

constexpr time_t T0 = 1700000000;

// What the pass below did, kept outside the daemon so it outlives it.
struct PassRecord {
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> stopped{false};  // it ended on the stop request
    std::atomic<time_t> ended_at{0};
};

// A pass of `seconds`. One that polls waits on the process's clock and looks
// at time_is_up each second, as a pass between its steps; one that does not
// runs on the real clock and reads the daemon's state all the while, as a
// pass deep in one long search.
class LongPass : public Scheduler {
public:
    LongPass(PassRecord& r, bool polls, int seconds) : Scheduler(BACKFILL), r_(r), polls_(polls), seconds_(seconds) {}
    int do_dispatching() override {
        r_.started = true;
        if (polls_) {
            int64_t deadline = Clock::now() + seconds_;
            while (!time_is_up(deadline)) Clock::sleep_for(1s);
        } else {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
            while (std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(20ms);
                seen_ += cm::thecm->work_pending.load() + kind_;
            }
        }
        r_.stopped = stop_requested();
        r_.ended_at = Clock::now();
        r_.ended = true;
        return ++passes_;
    }

private:
    PassRecord& r_;
    bool polls_;
    int seconds_;
    long seen_ = 0;
};

// A daemon whose scheduler is the pass above, its dispatch thread running
// one pass (the negotiator interval is 0: passes run when asked for).
cm* daemon_in_a_pass(PassRecord& r, bool polls, int seconds) {
    auto* c = new cm;
    c->scheduler = new LongPass(r, polls, seconds);
    EXPECT_GT(c->start_dispatching(), 0);
    c->postDispatch();
    return c;
}

}  // namespace

// The destructor waits for a pass that runs on past the old 5 s limit and
// does not poll (AddressSanitizer sees any use of the freed daemon).
TEST(DispatchThread, TheDaemonWaitsForAPassThatRunsOn) {
    ASSERT_TRUE(load_config(""));
    PassRecord r;
    cm* c = daemon_in_a_pass(r, false, 7);
    ASSERT_TRUE(coretest::eventually([&] { return r.started.load(); }));
    delete c;
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.stopped);  // asked to stop while it ran
}

// A polling pass ends at the first poll after the stop request, or at its
// deadline; the daemon's stop then joins the thread.
TEST(DispatchThread, APassEndsAtAStopRequestOrAtItsDeadline) {
    struct Case {
        const char* what;
        bool stop;
        time_t ended_at;
    } cases[] = {
        {"stopped 2 s in: out at the next poll", true, T0 + 3},
        {"no stop: out once its 7 s are past", false, T0 + 8},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(load_config(""));
        Clock::Simulated sim(T0);
        PassRecord r;
        int before = Clock::waiting_for_due();
        cm* c = daemon_in_a_pass(r, true, 7);
        ASSERT_TRUE(coretest::eventually([&] { return r.started && Clock::waiting_for_due() == before + 1; }))
            << k.what;
        ASSERT_TRUE(Clock::advance(2s));
        EXPECT_FALSE(r.ended) << k.what;
        if (k.stop) c->request_dispatch_stop();
        // Time for the rest of the pass; advance returns with it out of its
        // last wait.
        ASSERT_TRUE(Clock::advance(k.stop ? 1s : 6s)) << k.what;
        ASSERT_TRUE(coretest::eventually([&] { return r.ended.load(); })) << k.what;
        EXPECT_EQ(r.ended_at, k.ended_at) << k.what;
        EXPECT_EQ(r.stopped, k.stop) << k.what;
        c->stop_dispatching();
        EXPECT_FALSE(c->dispatch_running()) << k.what;  // joined: the cycle is over
        delete c;
    }
}
