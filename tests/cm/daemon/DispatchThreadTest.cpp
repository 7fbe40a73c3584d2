// The dispatch thread ends with the daemon: its stop reaches a running pass
// and the daemon object waits for the thread before it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "DaemonTestSupport.h"
#include "cm/daemon/Scheduler.h"
#include "zvapi/core/Clock.h"

using namespace cmtest;
using namespace std::chrono_literals;

namespace {

constexpr time_t T0 = 1700000000;

// What the pass below did; shared with the pass, so that it outlives a test
// that fails while the pass runs.
struct PassRecord {
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> stopped{false};  // it ended on the stop request
    std::atomic<time_t> ended_at{0};
};

// A pass of `seconds`. One that polls waits on the process's clock and looks
// at time_is_up each second, as a pass between its steps would; one that does not
// runs on the real clock and reads the daemon's state all the while, as a
// pass deep in one long search.
class LongPass : public Scheduler {
public:
    LongPass(std::shared_ptr<PassRecord> r, bool polls, int seconds)
        : Scheduler(BACKFILL), rec_(std::move(r)), r_(*rec_), polls_(polls), seconds_(seconds) {}
    int do_dispatching() override {
        r_.started = true;
        if (polls_) {
            // One waiter for all its sleeps: an advance waits for the pass
            // between them too.
            std::mutex m;
            std::condition_variable cv;
            ClockWaiter w(m, cv);
            std::unique_lock<std::mutex> g(m);
            int64_t deadline = Clock::now() + seconds_;
            int64_t due = Clock::steady_us();
            while (!time_is_up(deadline)) {
                due += 1000000;
                while (Clock::steady_us() < due) w.wait_until(g, due);
            }
        } else {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
            while (std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(20ms);
                seen_ += cm::thecm->dispatch.work_pending.load() + kind_;
            }
        }
        r_.stopped = stop_requested();
        r_.ended_at = Clock::now();
        r_.ended = true;
        return ++passes_;
    }

private:
    std::shared_ptr<PassRecord> rec_;
    PassRecord& r_;
    bool polls_;
    int seconds_;
    long seen_ = 0;
};

// A daemon whose scheduler is the pass above (the negotiator interval is 0:
// passes run when asked for).
cm* daemon_with(std::shared_ptr<PassRecord> r, bool polls, int seconds) {
    auto* c = new cm;
    c->set_scheduler(new LongPass(std::move(r), polls, seconds));
    return c;
}

// Its dispatch thread running one pass.
void run_a_pass(cm* c) {
    EXPECT_GT(c->start_dispatching(), 0);
    c->postDispatch();
}

}  // namespace

// The destructor waits for a pass that runs on past the old 5 s limit and
// does not poll (AddressSanitizer sees any use of the freed daemon).
TEST(DispatchThread, TheDaemonWaitsForAPassThatRunsOn) {
    ASSERT_TRUE(load_config(""));
    auto r = std::make_shared<PassRecord>();
    cm* c = daemon_with(r, false, 7);
    run_a_pass(c);
    ASSERT_TRUE(coretest::eventually([&] { return r->started.load(); }));
    delete c;
    EXPECT_TRUE(r->ended);
    EXPECT_TRUE(r->stopped);  // asked to stop while it ran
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
        auto r = std::make_shared<PassRecord>();
        cm* c = daemon_with(r, true, 7);
        // Whatever of the daemon waits on the clock is settled first; then
        // one more waiter is the pass asleep.
        ASSERT_TRUE(Clock::advance(0s));
        int before = Clock::waiting_for_due();
        run_a_pass(c);
        ASSERT_TRUE(coretest::eventually([&] { return r->started && Clock::waiting_for_due() == before + 1; }))
            << k.what;
        ASSERT_TRUE(Clock::advance(2s));
        EXPECT_FALSE(r->ended) << k.what;
        if (k.stop) c->request_dispatch_stop();
        // Time for the rest of the pass; advance returns with it out of its
        // last wait.
        ASSERT_TRUE(Clock::advance(k.stop ? 1s : 6s)) << k.what;
        ASSERT_TRUE(coretest::eventually([&] { return r->ended.load(); })) << k.what;
        EXPECT_EQ(r->ended_at, k.ended_at) << k.what;
        EXPECT_EQ(r->stopped, k.stop) << k.what;
        c->stop_dispatching();
        EXPECT_FALSE(c->dispatch_running()) << k.what;  // joined: the cycle is over
        delete c;
    }
}
