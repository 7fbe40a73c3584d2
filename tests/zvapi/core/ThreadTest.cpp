/*
 * Runs real threads to check starting, joining, the limit on running threads and the single
 * control lock they share. Probe threads wait on a flag, which lets a test inspect the running
 * count before they finish, and they record what they saw of themselves. The count, the limit and
 * the lock belong to the whole process, so tests compare against a starting count and give the
 * lock back before ending. Detached threads cannot be joined, so their end is awaited by polling.
 */
#include "zvapi/core/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"

using namespace std::chrono_literals;

namespace {

// Lives on the test's stack while another thread writes to it, so a test must see that thread
// finish before returning. The test sets go and the thread fills in the rest. The starting id of
// -2 and had_control of true differ from the expected results, so a probe that was never filled in
// fails the checks.
struct Probe {
    std::atomic<bool> go{false};
    std::atomic<bool> ran{false};
    std::string name;
    int id = -2;
    bool had_control = true;
};

void probe_fn(void* p) {
    auto* pr = static_cast<Probe*>(p);
    while (!pr->go) std::this_thread::sleep_for(1ms);
    pr->name = Thread::current()->name().c_str();
    pr->id = Thread::current()->id();
    pr->had_control = Thread::holdsControl();
    // Must stay last: name, id and had_control are plain fields, and this atomic store makes them
    // visible to a reader that sees ran as true.
    pr->ran = true;
}

using coretest::eventually;

ThreadAttrs joinable() {
    // Works on a copy, so the shared defaults stay unchanged for other tests.
    ThreadAttrs a = Thread::default_attrs;
    a.joinable = true;
    return a;
}

}  // namespace

TEST(Thread, OriginThreadIsTheMainThreadsRecord) {
    ASSERT_NE(Thread::origin_thread, nullptr);
    EXPECT_EQ(Thread::current(), Thread::origin_thread);
    Thread* other = nullptr;
    std::thread([&] { other = Thread::current(); }).join();
    EXPECT_NE(other, Thread::origin_thread);
}

TEST(Thread, StartRunsNamedThreadAndCountsIt) {
    Probe p;
    ThreadAttrs a = joinable();
    int before = Thread::active_thread_count();
    int id = Thread::start(a, probe_fn, &p, 0, "negotiateThread");
    ASSERT_GT(id, 0);
    // The probe is still waiting for go, so it cannot have left the count yet.
    EXPECT_EQ(Thread::active_thread_count(), before + 1);
    p.go = true;
    EXPECT_EQ(Thread::join(id), 0);
    EXPECT_TRUE(p.ran);
    EXPECT_EQ(p.name, "negotiateThread");
    EXPECT_EQ(p.id, id);
    EXPECT_FALSE(p.had_control);  // a new thread does not hold the control lock
    EXPECT_EQ(Thread::active_thread_count(), before);
    EXPECT_EQ(Thread::join(id), -1);  // already joined
}

TEST(Thread, DetachedThreadEndsAndLeavesTheCount) {
    Probe p;
    int before = Thread::active_thread_count();
    int id = Thread::start(Thread::default_attrs, probe_fn, &p, 1, string("QueryJobs on fd 7"));
    ASSERT_GT(id, 0);
    // The refusal has to come at once. Waiting here would hang, because go is set only afterwards.
    EXPECT_EQ(Thread::join(id), -1);  // not joinable
    p.go = true;
    // Both conditions matter: ran turns true inside the thread function, while the thread may
    // still be counted.
    EXPECT_TRUE(eventually([&] { return p.ran && Thread::active_thread_count() == before; }));
    EXPECT_EQ(p.name, "QueryJobs on fd 7");
}

TEST(Thread, StartFailuresAreNegativeErrnos) {
    Probe p;
    ThreadAttrs tiny = Thread::default_attrs;
    tiny.stack_size = 1;  // below the system minimum
    coretest::CaptureDefault log;
    int count = Thread::active_thread_count();
    EXPECT_EQ(Thread::start(tiny, probe_fn, &p, 0, "tiny"), -EINVAL);
    EXPECT_EQ(Thread::start(Thread::default_attrs, nullptr, &p, 0, "none"), -EINVAL);
    EXPECT_FALSE(p.ran);
    // Each failure is logged (always printed) with the start's signature.
    std::string line = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*): Unable to "
                       "allocate thread, running thread count = " +
                       std::to_string(count) + ".  Reason is " + std::strerror(EINVAL) + "\n";
    // Both failures give the same reason and leave the count alone, hence two identical lines.
    EXPECT_EQ(log.capture()->texts(), (std::vector<std::string>{line, line}));
}

// At the limit a start with flag 0 is queued (-99) and runs when a thread is
// free; any other flag starts at once.
TEST(Thread, LimitQueuesStartsWithFlagZero) {
    int base = Thread::active_thread_count();
    // Leaves room for exactly one more thread, which the first probe takes.
    Thread::set_thread_limit(base + 1);
    Probe first, forced, queued;
    ThreadAttrs a = Thread::default_attrs;
    ASSERT_GT(Thread::start(a, probe_fn, &first, 0, "first"), 0);
    EXPECT_GT(Thread::start(a, probe_fn, &forced, 1, "forced"), 0);  // over the limit
    forced.go = true;
    // With the forced thread gone the count is base + 1 again, exactly the limit, so the next
    // start with flag 0 has to queue.
    EXPECT_TRUE(eventually([&] { return forced.ran && Thread::active_thread_count() == base + 1; }));
    {
        coretest::CaptureDefault log;
        EXPECT_EQ(Thread::start(a, probe_fn, &queued, 0, "queued"), Thread::QUEUED);
        EXPECT_TRUE(log.capture()->texts().empty());  // a queued start is no failure
    }
    // Set before the check below, so that only the limit can be holding the queued probe back.
    queued.go = true;
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(queued.ran);  // waits for a free thread
    first.go = true;
    // The count reaches base only after both remaining probes have ended, which also makes it fine
    // for their stack objects to go away.
    EXPECT_TRUE(eventually([&] { return queued.ran && Thread::active_thread_count() == base; }));
    EXPECT_EQ(queued.name, "queued");
    // The limit outlives this test, so base + 1 must not carry over to later ones.
    Thread::set_thread_limit(0);
}

namespace {

// inside counts the threads currently between gaining and losing control; max_inside keeps the
// highest count seen.
struct ControlRun {
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::atomic<int> again{0};
};

void control_fn(void* p) {
    auto* r = static_cast<ControlRun*>(p);
    for (int i = 0; i < 200; i++) {
        // The return value tells whether the call changed anything. Holding is not counted: after
        // a second gain that returns 0, a single loseControl releases the lock.
        EXPECT_EQ(Thread::gainControl(), 1);
        EXPECT_EQ(Thread::gainControl(), 0);  // held already
        int n = ++r->inside;
        int m = r->max_inside;
        // A failed exchange reloads m, so the loop ends once the stored maximum is at least n.
        // With n = 2 and m = 1 it stores 2.
        while (n > m && !r->max_inside.compare_exchange_weak(m, n)) {
        }
        // Yields while still counted as inside, giving the other threads a chance to overlap if
        // the lock let them.
        std::this_thread::yield();
        --r->inside;
        EXPECT_EQ(Thread::loseControl(), 1);
        EXPECT_EQ(Thread::loseControl(), 0);
    }
}

// Returns with the lock held, so only the ending of the thread can release it.
void end_holding_control(void*) { Thread::gainControl(); }

}  // namespace

TEST(Thread, ControlLockIsExclusive) {
    ControlRun r;
    ThreadAttrs a = joinable();
    std::vector<int> ids;
    for (int i = 0; i < 6; i++) ids.push_back(Thread::start(a, control_fn, &r, 1, "control"));
    for (int id : ids) {
        ASSERT_GT(id, 0);
        EXPECT_EQ(Thread::join(id), 0);
    }
    EXPECT_EQ(r.max_inside, 1);
}

TEST(Thread, EachThreadKnowsWhetherItHoldsControl) {
    ASSERT_EQ(Thread::gainControl(), 1);
    EXPECT_TRUE(Thread::holdsControl());
    EXPECT_TRUE(Thread::current()->has_control());
    bool other_holds = true;
    std::atomic<bool> other_got{false};
    std::thread t([&] {
        other_holds = Thread::holdsControl();
        Thread::gainControl();
        other_got = true;
        Thread::loseControl();
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(other_got);
    // Each synchronize lets the threads waiting by then through and takes the
    // lock back.
    for (int i = 0; i < 500 && !other_got; i++) {
        // Repeated because the other thread may not be waiting yet on an early pass, in which case
        // nobody is let through.
        Thread::synchronize();
        if (!other_got) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(other_got);
    EXPECT_TRUE(Thread::holdsControl());
    // Comes before the join: if the other thread never got its turn, it would still be waiting for
    // this lock and the join would hang.
    EXPECT_EQ(Thread::loseControl(), 1);
    EXPECT_FALSE(Thread::holdsControl());
    t.join();
    EXPECT_FALSE(other_holds);
}

TEST(Thread, ThreadEndingWithControlGivesItBack) {
    ThreadAttrs a = joinable();
    int id = Thread::start(a, end_holding_control, nullptr, 1, "holder");
    ASSERT_GT(id, 0);
    EXPECT_EQ(Thread::join(id), 0);
    // Would block here if the ended thread still owned the lock.
    EXPECT_EQ(Thread::gainControl(), 1);
    Thread::loseControl();
}

TEST(Thread, AbandonedControlWaitIsSkipped) {
    ASSERT_EQ(Thread::gainControl(), 1);
    std::atomic<bool> give_up{false};
    std::atomic<int> rc{0};
    std::thread quitter([&] { rc = Thread::gainControlUnless(&give_up); });
    std::atomic<bool> later_got{false};
    std::this_thread::sleep_for(20ms);
    // Started after a pause so that it normally queues behind the thread that gives up.
    std::thread later([&] {
        later_got = Thread::gainControl() == 1;
        Thread::loseControl();
    });
    std::this_thread::sleep_for(20ms);
    give_up = true;
    // Joined while this thread still holds control, so the wait must end through the flag and not
    // by getting the lock.
    quitter.join();
    EXPECT_EQ(rc, -1);
    Thread::loseControl();
    later.join();  // gets its turn although the turn before it was given up
    EXPECT_TRUE(later_got);
}

// The control guard gives back only what it took; the release scope takes
// back only what it gave up.
TEST(Thread, ControlGuardsTable) {
    try {
        ControlGuard g;
        EXPECT_TRUE(g.took());
        EXPECT_TRUE(Thread::holdsControl());
        {
            ControlGuard inner;  // already held: not taken, not released
            EXPECT_FALSE(inner.took());
        }
        EXPECT_TRUE(Thread::holdsControl());
        {
            ControlRelease r;
            EXPECT_FALSE(Thread::holdsControl());
            bool other = false;
            // The thread has to finish inside this scope. If control were still held here, its
            // guard would wait and the join would never return.
            std::thread([&] {
                ControlGuard og;
                other = og.took();
            }).join();
            EXPECT_TRUE(other);  // another thread got it meanwhile
        }
        EXPECT_TRUE(Thread::holdsControl());
        // Leaves the scope by exception, so the guard's destructor has to release control during
        // unwinding.
        throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(Thread::holdsControl());
    {
        ControlRelease r;  // not held: nothing to take back
    }
    EXPECT_FALSE(Thread::holdsControl());
}
