#include "zvapi/core/Semaphore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"

using namespace std::chrono_literals;

namespace {

// Runs `fn` on a thread and tells whether it finished within `wait`.
class Attempt {
public:
    template <class F>
    explicit Attempt(F fn) : t_([this, fn] {
        fn();
        done_ = true;
    }) {}
    ~Attempt() {
        if (t_.joinable()) t_.join();
    }
    bool finished_within(std::chrono::milliseconds wait) {
        auto end = std::chrono::steady_clock::now() + wait;
        while (!done_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        return done_;
    }
    void join() { t_.join(); }

private:
    std::atomic<bool> done_{false};
    std::thread t_;
};

// A blocked request is still blocked after this long.
constexpr auto kBlocked = 60ms;
// A free request finishes well within this.
constexpr auto kFree = 5s;

enum class Hold { Read, Write, Promotable };

void take(Semaphore& s, Hold h) {
    switch (h) {
    case Hold::Read: s.pr(); break;
    case Hold::Write: s.p(); break;
    case Hold::Promotable: s.pr_promote(); break;
    }
}

}  // namespace

TEST(Semaphore, ConstructorStates) {
    struct Case {
        int value, readers;
        const char* state;
        int count;
        int val;
    } cases[] = {
        {1, 0, "Unlocked", 0, 1},
        {0, 1, "Shared Lock", 1, 0},
        {0, 3, "Shared Lock", 3, 0},
        {0, 0, "Exclusive Lock", 0, 0},
    };
    for (const auto& c : cases) {
        Semaphore s(c.value, c.readers, 0);
        EXPECT_STREQ(s.state(), c.state) << c.value << "," << c.readers;
        EXPECT_EQ(s.reader_count(), c.count);
        EXPECT_EQ(s.value(), c.val);
    }
}

// Which holds exclude which requests.
TEST(Semaphore, SharingTable) {
    struct Case {
        Hold held, wanted;
        bool shares;
    } cases[] = {
        {Hold::Read, Hold::Read, true},
        {Hold::Read, Hold::Promotable, true},
        {Hold::Promotable, Hold::Read, true},
        {Hold::Read, Hold::Write, false},
        {Hold::Promotable, Hold::Write, false},
        {Hold::Promotable, Hold::Promotable, false},
        {Hold::Write, Hold::Read, false},
        {Hold::Write, Hold::Write, false},
        {Hold::Write, Hold::Promotable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "held " << int(c.held) << " wanted " << int(c.wanted));
        Semaphore s(1, 0, 0);
        take(s, c.held);
        Attempt a([&] {
            take(s, c.wanted);
            s.v();
        });
        if (c.shares) {
            EXPECT_TRUE(a.finished_within(kFree));
            s.v();
        } else {
            EXPECT_FALSE(a.finished_within(kBlocked));
            s.v();
            EXPECT_TRUE(a.finished_within(kFree));
        }
        a.join();
        EXPECT_STREQ(s.state(), "Unlocked");
        EXPECT_EQ(s.value(), 1);
    }
}

TEST(Semaphore, WaitingWriterHoldsBackNewReaders) {
    Semaphore s(1, 0, 0);
    s.pr();
    Attempt writer([&] {
        s.p();
        s.v();
    });
    while (s.value() >= 0) std::this_thread::sleep_for(1ms);  // writer queued
    Attempt reader([&] {
        s.pr();
        s.v();
    });
    EXPECT_FALSE(reader.finished_within(kBlocked));
    s.v();
    EXPECT_TRUE(writer.finished_within(kFree));
    EXPECT_TRUE(reader.finished_within(kFree));
}

// promote waits for the plain readers, lets no writer in between, and demote
// keeps the lock held until the final v.
TEST(Semaphore, PromoteAndDemoteKeepTheLockHeld) {
    Semaphore s(1, 0, 0);
    std::mutex m;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
        std::lock_guard<std::mutex> g(m);
        order.push_back(what);
    };
    int data = 0;

    s.pr();  // a plain reader (this thread)
    std::atomic<bool> promoted{false}, demoted{false}, release{false};
    int seen_by_writer = -1;
    std::thread promoter([&] {
        s.pr_promote();
        EXPECT_EQ(s.promote(), 1);
        note("promoted");
        data = 42;
        promoted = true;
        EXPECT_EQ(s.demote(), 1);
        note("demoted");
        demoted = true;
        while (!release) std::this_thread::sleep_for(1ms);
        note("released");
        s.v();
    });
    while (s.reader_count() < 2) std::this_thread::sleep_for(1ms);
    Attempt writer([&] {
        s.p();
        note("writer");
        seen_by_writer = data;
        s.v();
    });
    std::this_thread::sleep_for(kBlocked);
    EXPECT_FALSE(promoted);  // waits for the plain reader
    s.v();
    while (!demoted) std::this_thread::sleep_for(1ms);
    EXPECT_STREQ(s.state(), "Shared Lock");
    EXPECT_FALSE(writer.finished_within(kBlocked));  // demoted: still held
    release = true;
    promoter.join();
    EXPECT_TRUE(writer.finished_within(kFree));
    writer.join();
    EXPECT_EQ(order, (std::vector<std::string>{"promoted", "demoted", "released", "writer"}));
    EXPECT_EQ(seen_by_writer, 42);
    EXPECT_STREQ(s.state(), "Unlocked");
}

TEST(Semaphore, PromoteAgainAfterDemote) {
    Semaphore s(1, 0, 0);
    s.pr_promote();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s.promote(), 1);
        EXPECT_STREQ(s.state(), "Exclusive Lock");
        EXPECT_EQ(s.demote(), 1);
        EXPECT_STREQ(s.state(), "Shared Lock");
        EXPECT_EQ(s.reader_count(), 1);
    }
    s.v();
    EXPECT_STREQ(s.state(), "Unlocked");
    EXPECT_EQ(s.demote(), 0);  // not held for write
}

// Two plain readers that both promote: one keeps its hold, the other must
// let go first; neither deadlocks.
TEST(Semaphore, TwoReadersPromoting) {
    Semaphore s(1, 0, 0);
    std::atomic<int> both{0};
    std::atomic<int> atomic_count{0};
    int inside = 0, max_inside = 0;
    auto body = [&] {
        s.pr();
        both++;
        while (both < 2) std::this_thread::sleep_for(1ms);
        atomic_count += s.promote();
        inside++;
        max_inside = std::max(max_inside, inside);
        std::this_thread::sleep_for(5ms);
        inside--;
        s.v();
    };
    Attempt a(body), b(body);
    EXPECT_TRUE(a.finished_within(kFree));
    EXPECT_TRUE(b.finished_within(kFree));
    a.join();
    b.join();
    EXPECT_EQ(atomic_count, 1);
    EXPECT_EQ(max_inside, 1);
    EXPECT_STREQ(s.state(), "Unlocked");
}

// promote from a thread that holds no read hold while another thread holds
// one: answered 0, and the caller waits for the reader as a writer would.
// A third thread that asks for the write lock once the reader has gone never
// overlaps the promoter.
TEST(Semaphore, PromoteWithoutReadHoldKeepsExclusion) {
    Semaphore s(1, 0, 0);
    std::mutex m;
    int readers_in = 0, writers_in = 0, overlaps = 0;
    auto enter = [&](bool writer) {
        std::lock_guard<std::mutex> g(m);
        if (writers_in > 0 || (writer && readers_in > 0)) overlaps++;
        (writer ? writers_in : readers_in)++;
    };
    auto leave = [&](bool writer) {
        std::lock_guard<std::mutex> g(m);
        (writer ? writers_in : readers_in)--;
    };
    std::atomic<bool> reading{false}, reader_gone{false};
    std::atomic<int> promoted{-1};
    std::thread reader([&] {
        s.pr();
        enter(false);
        reading = true;
        std::this_thread::sleep_for(100ms);
        leave(false);
        s.v();
        reader_gone = true;
    });
    while (!reading) std::this_thread::sleep_for(1ms);
    std::thread promoter([&] {
        promoted = s.promote();
        enter(true);
        std::this_thread::sleep_for(150ms);
        leave(true);
        s.v();
    });
    while (!reader_gone) std::this_thread::sleep_for(1ms);
    std::thread writer([&] {
        s.p();
        enter(true);
        std::this_thread::sleep_for(20ms);
        leave(true);
        s.v();
    });
    reader.join();
    promoter.join();
    writer.join();
    EXPECT_EQ(promoted, 0);
    EXPECT_EQ(overlaps, 0);
    EXPECT_STREQ(s.state(), "Unlocked");
    EXPECT_EQ(s.value(), 1);
}

// promote by a thread holding nothing while another holds the write lock
// waits for it instead of sharing it.
TEST(Semaphore, PromoteWithoutHoldWaitsForTheWriter) {
    Semaphore s(1, 0, 0);
    s.p();
    Attempt a([&] {
        EXPECT_EQ(s.promote(), 0);
        s.v();
    });
    EXPECT_FALSE(a.finished_within(kBlocked));
    s.v();
    EXPECT_TRUE(a.finished_within(kFree));
    a.join();
    EXPECT_STREQ(s.state(), "Unlocked");
}

// A lock made held for read by N holders lets a writer in after N releases,
// from whatever threads they come.
TEST(Semaphore, LatchReleasesWriterAfterNReleases) {
    for (int n : {1, 2, 3}) {
        SCOPED_TRACE(n);
        Semaphore latch(0, n, 0);
        Attempt writer([&] {
            latch.p();
            latch.v();
        });
        for (int i = 0; i < n; i++) {
            EXPECT_FALSE(writer.finished_within(i == 0 ? kBlocked : 10ms)) << "after " << i << " releases";
            std::thread([&] { latch.v(); }).join();
        }
        EXPECT_TRUE(writer.finished_within(kFree));
        writer.join();
        EXPECT_STREQ(latch.state(), "Unlocked");
    }
}

// A lock made held (0, 0, 0) is a completion signal: p waits for another
// thread's v.
TEST(Semaphore, HeldLockIsACompletionSignal) {
    Semaphore done(0, 0, 0);
    Attempt waiter([&] { done.p(); });
    EXPECT_FALSE(waiter.finished_within(kBlocked));
    std::thread([&] { done.v(); }).join();
    EXPECT_TRUE(waiter.finished_within(kFree));
}

// Fresh locks first met by a crowd at once: the waiting state is made by
// whichever thread needs it first, and every request is granted (none
// waits for a wake-up that never comes) with writers alone and readers
// only beside readers. More than 16 writers are woken one at a time.
TEST(Semaphore, CrowdsOnFreshLocksAllGetThrough) {
    struct Case {
        int writers, readers, promoters;
    };
    const Case cases[] = {{2, 0, 0}, {24, 0, 0}, {4, 8, 0}, {20, 20, 1}, {3, 3, 3}};
    constexpr int kLocks = 20;
    constexpr int kRounds = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.writers << " writers, " << c.readers << " readers, " << c.promoters
                                        << " promoters");
        for (int l = 0; l < kLocks; ++l) {
            auto lock = std::make_unique<Semaphore>(1, 0, 0);
            std::atomic<int> writing{0}, reading{0}, overlaps{0};
            const int n = c.writers + c.readers + c.promoters;
            std::barrier start(n);
            std::vector<std::thread> ts;
            for (int t = 0; t < n; ++t)
                ts.emplace_back([&, t] {
                    const Hold h = t < c.writers ? Hold::Write
                                   : t < c.writers + c.readers ? Hold::Read
                                                               : Hold::Promotable;
                    start.arrive_and_wait();
                    for (int r = 0; r < kRounds; ++r) {
                        take(*lock, h);
                        bool promoted = h == Hold::Promotable && (r & 1);
                        if (promoted) lock->promote();
                        if (h == Hold::Write || promoted) {
                            if (writing.fetch_add(1) != 0 || reading.load() != 0) overlaps++;
                            writing.fetch_sub(1);
                        } else {
                            reading.fetch_add(1);
                            if (writing.load() != 0) overlaps++;
                            reading.fetch_sub(1);
                        }
                        lock->v();
                    }
                });
            Attempt all([&] {
                for (auto& t : ts) t.join();
            });
            ASSERT_TRUE(all.finished_within(60s)) << "lock " << l << ": a request was never granted";
            all.join();
            EXPECT_EQ(overlaps.load(), 0) << "lock " << l;
            EXPECT_STREQ(lock->state(), "Unlocked");
            EXPECT_EQ(lock->value(), 1);
        }
    }
}

TEST(Semaphore, ValueCountsWaiters) {
    Semaphore s(1, 0, 0);
    EXPECT_EQ(s.value(), 1);
    s.p();
    EXPECT_EQ(s.value(), 0);
    Attempt a([&] {
        s.p();
        s.v();
    });
    while (s.value() != -1) std::this_thread::sleep_for(1ms);
    s.v();
    a.join();
    EXPECT_EQ(s.value(), 1);
}

namespace {

// Every line the default printer writes is kept.
class SemaphoreTrace : public testing::Test {
protected:
    void lock_on(bool on) { guard_.printer()->set_flags(on ? (D_ALWAYS | D_LOCK) : D_ALWAYS); }
    void clear() { guard_.capture()->clear(); }
    std::vector<std::string> lines() { return guard_.capture()->texts(); }
    coretest::CaptureDefault guard_;
};

}  // namespace

TEST_F(SemaphoreTrace, ReadWriteReleaseLines) {
    lock_on(true);
    Semaphore s(1, 0, 0, "jobpath");
    s.pr("fn");
    s.v("fn");
    s.p("fn");
    s.v("fn");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "LOCK: (fn) Attempting to lock jobpath for read.  Current state is Unlocked, 0 shared locks\n",
                           "fn : Got jobpath read lock.  state = Shared Lock, 1 shared locks\n",
                           "LOCK: (fn) Releasing lock on jobpath.  state = Shared Lock, 1 shared locks\n",
                           "LOCK: (fn) Attempting to lock jobpath for write.  Current state is Unlocked, 0 shared locks\n",
                           "fn : Got jobpath write lock.  state = Exclusive Lock, 0 shared locks\n",
                           "LOCK: (fn) Releasing lock on jobpath.  state = Exclusive Lock, 0 shared locks\n",
                       }));
}

TEST_F(SemaphoreTrace, OnlyWhenLockClassIsOnAndNamed) {
    struct Case {
        bool on;
        const char* own_name;
        const char* call_name;
        size_t lines;
    } cases[] = {
        {false, "classpath", nullptr, 0},
        {true, "classpath", nullptr, 3},
        {true, nullptr, nullptr, 0},
        {true, nullptr, "_scale_across_lock", 3},
        {false, nullptr, "_scale_across_lock", 0},
    };
    for (const auto& c : cases) {
        clear();
        lock_on(c.on);
        Semaphore s(1, 0, 0, c.own_name);
        s.p("f", c.call_name);
        s.v("f", c.call_name);
        EXPECT_EQ(lines().size(), c.lines) << c.on << " " << (c.own_name ? c.own_name : "-");
    }
}

TEST_F(SemaphoreTrace, PerCallNameOverridesOwnName) {
    lock_on(true);
    Semaphore s(1, 0, 0, "own");
    s.pr("Boolean ZvMCluster::flagIsSet(int)", "cluster_cm_lock");
    s.v("Boolean ZvMCluster::flagIsSet(int)", "cluster_cm_lock");
    auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[1], "Boolean ZvMCluster::flagIsSet(int) : Got cluster_cm_lock read lock.  state = Shared Lock, 1 shared locks\n");
}

TEST_F(SemaphoreTrace, MacrosPassThePrettyFunction) {
    lock_on(true);
    Semaphore s(1, 0, 0, "queue_dirty_flags");
    ZV_WRITE_LOCK(s);
    ZV_RELEASE_LOCK(s, "other");
    auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    std::string me = __PRETTY_FUNCTION__;
    EXPECT_EQ(l[0], "LOCK: (" + me + ") Attempting to lock queue_dirty_flags for write.  Current state is Unlocked, 0 shared locks\n");
    EXPECT_EQ(l[2], "LOCK: (" + me + ") Releasing lock on other.  state = Exclusive Lock, 0 shared locks\n");
}

TEST_F(SemaphoreTrace, DefaultCallerIsTheCallingFunction) {
    lock_on(true);
    Semaphore s(1, 0, 0, "x");
    s.p();
    s.v();
    auto l = lines();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], "LOCK: (TestBody) Attempting to lock x for write.  Current state is Unlocked, 0 shared locks\n");
}

TEST_F(SemaphoreTrace, LatchLines) {
    lock_on(true);
    const char* fn = "static void cm::negotiateThread(void*)";
    Semaphore latch(0, 1, 0, "GetJobsFromCM lock");
    latch.trace_init(fn);
    latch.v("virtual GetJobsFromCM::~GetJobsFromCM()");
    latch.p(fn);
    latch.v(fn);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "LOCK: (static void cm::negotiateThread(void*)) Initialized lock GetJobsFromCM lock as held for read by 1 "
                  "readers.  Current state is Shared Lock, 1 shared locks\n",
                  "LOCK: (virtual GetJobsFromCM::~GetJobsFromCM()) Releasing lock on GetJobsFromCM lock.  state = Shared "
                  "Lock, 1 shared locks\n",
                  "LOCK: (static void cm::negotiateThread(void*)) Attempting to lock GetJobsFromCM lock for write.  Current "
                  "state is Unlocked, 0 shared locks\n",
                  "static void cm::negotiateThread(void*) : Got GetJobsFromCM lock write lock.  state = Exclusive Lock, 0 "
                  "shared locks\n",
                  "LOCK: (static void cm::negotiateThread(void*)) Releasing lock on GetJobsFromCM lock.  state = Exclusive "
                  "Lock, 0 shared locks\n",
              }));
}

TEST_F(SemaphoreTrace, PromotionLines) {
    lock_on(true);
    Semaphore s(1, 0, 0, "step");
    s.pr_promote("f");
    s.promote("f");
    s.demote("f");
    s.v("f");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "LOCK: (f) Attempting to lock step for read with promotion.  Current state is Unlocked, 0 shared locks\n",
                           "f : Got step promotable read lock.  state = Shared Lock, 1 shared locks\n",
                           "LOCK: (f) Attempting to promote step to write.  Current state is Shared Lock, 1 shared locks\n",
                           "f : Promoted step to write lock.  state = Exclusive Lock, 0 shared locks\n",
                           "LOCK: (f) Demoted step to read.  state = Shared Lock, 1 shared locks\n",
                           "LOCK: (f) Releasing lock on step.  state = Shared Lock, 1 shared locks\n",
                       }));
}

TEST_F(SemaphoreTrace, ConfigurationLockLines) {
    lock_on(true);
    SemaphoreConfig c;
    c.pr("f");
    c.v("f");
    c.p("f");
    c.v("f");
    c.pr("g");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "LOCK: f: Attempting to lock Configuration for read, (Current state is Unlocked)\n",
                           "f: Got Configuration read lock, (Current state is Shared Lock, shared locks = 1)\n",
                           "LOCK: f: Unlocked Configuration, (Current state is Unlocked, remaining shared locks = 0)\n",
                           "LOCK: f: Attempting to lock Configuration for write, (Current state is Unlocked)\n",
                           "f: Got Configuration write lock, (Current state is Exclusive Lock)\n",
                           "LOCK: f: Unlocked Configuration, (Current state is Unlocked, remaining shared locks = 0)\n",
                           "LOCK: g: Attempting to lock Configuration for read, (Current state is Unlocked)\n",
                           "g: Got Configuration read lock, (Current state is Shared Lock, shared locks = 1)\n",
                       }));
    clear();
    lock_on(false);
    c.v("g");
    EXPECT_TRUE(lines().empty());
}

// Guards give back what they hold however the scope is left, and name the
// caller in the traces.
TEST_F(SemaphoreTrace, GuardsReleaseOnEveryExitAndNameTheCaller) {
    lock_on(true);
    Semaphore s(1, 0, 0, "guarded");
    try {
        ZV_WRITE_GUARD(g, s);
        EXPECT_TRUE(s.held_by_caller(Semaphore::Hold::Write));
        throw 1;
    } catch (int) {
    }
    EXPECT_STREQ(s.state(), "Unlocked");
    auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    std::string me = __PRETTY_FUNCTION__;
    EXPECT_EQ(l[0], "LOCK: (" + me + ") Attempting to lock guarded for write.  Current state is Unlocked, 0 shared locks\n");
    EXPECT_EQ(l[2], "LOCK: (" + me + ") Releasing lock on guarded.  state = Exclusive Lock, 0 shared locks\n");
    clear();
    {
        ReadGuard r(s);
        EXPECT_EQ(s.reader_count(), 1);
        r.unlock();
        EXPECT_EQ(s.reader_count(), 0);
        r.lock();
    }
    EXPECT_STREQ(s.state(), "Unlocked");
    l = lines();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], "LOCK: (TestBody) Attempting to lock guarded for read.  Current state is Unlocked, 0 shared locks\n");
    {
        PromotableGuard pg(s, "fn", "other_name");
        EXPECT_EQ(pg.promote(), 1);
        EXPECT_STREQ(s.state(), "Exclusive Lock");
        EXPECT_EQ(pg.demote(), 1);
        EXPECT_STREQ(s.state(), "Shared Lock");
    }
    EXPECT_STREQ(s.state(), "Unlocked");
    EXPECT_EQ(s.value(), 1);
}

// held_by_caller knows the holding thread and the kind of hold.
TEST(Semaphore, HeldByCallerTable) {
    using H = Semaphore::Hold;
    Semaphore s;
    struct Row {
        const char* what;
        bool read, write, any;
    };
    auto check = [&](const Row& r) {
        EXPECT_EQ(s.held_by_caller(H::Read), r.read) << r.what;
        EXPECT_EQ(s.held_by_caller(H::Write), r.write) << r.what;
        EXPECT_EQ(s.held_by_caller(H::Any), r.any) << r.what;
        bool other_any = true;
        std::thread([&] { other_any = s.held_by_caller(H::Any); }).join();
        EXPECT_FALSE(other_any) << r.what << ": another thread";
    };
    check({"free", false, false, false});
    {
        WriteGuard w(s);
        check({"write", false, true, true});
    }
    {
        ReadGuard r(s);
        check({"read", true, false, true});
    }
    {
        PromotableGuard p(s);
        check({"promotable", true, false, true});
        p.promote();
        check({"promoted", false, true, true});
        p.demote();
        check({"demoted", true, false, true});
    }
    check({"released", false, false, false});
    // A read hold of another thread is not the caller's, even while the
    // caller holds one too.
    ReadGuard mine(s);
    std::atomic<bool> go{false}, done{false};
    std::thread other([&] {
        ReadGuard theirs(s);
        go = true;
        while (!done) std::this_thread::sleep_for(1ms);
    });
    while (!go) std::this_thread::sleep_for(1ms);
    mine.unlock();
    EXPECT_EQ(s.reader_count(), 1);
    EXPECT_FALSE(s.held_by_caller());
    done = true;
    other.join();
    // The initial holds of a latch are no thread's.
    Semaphore latch(0, 2, 0);
    EXPECT_FALSE(latch.held_by_caller());
}

namespace {
// A thread that takes and gives back holds of a lock when told, and says
// whether it holds the lock.
class Holder {
public:
    explicit Holder(Semaphore& s) : s_(s), t_([this] { run(); }) {}
    ~Holder() {
        order(Quit);
        t_.join();
    }
    void read() { order(Read); }
    void release() { order(Release); }
    bool holds() {
        order(Ask);
        return answer_;
    }

private:
    enum Op { None, Read, Release, Ask, Quit };
    void order(Op op) {
        op_ = op;
        while (op_ != None) std::this_thread::sleep_for(1ms);
    }
    void run() {
        for (;;) {
            const Op op = op_;
            if (op == None) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (op == Read) s_.pr();
            if (op == Release) s_.v();
            if (op == Ask) answer_ = s_.held_by_caller(Semaphore::Hold::Read);
            op_ = None;
            if (op == Quit) return;
        }
    }
    Semaphore& s_;
    std::atomic<Op> op_{None};
    bool answer_ = false;
    std::thread t_;
};
}  // namespace

// Read holds of several threads, given back in any order and taken again,
// stay each thread's; a release by a thread that holds none takes a hold of
// the first holder listed, or one of a latch's initial holds first.
TEST(Semaphore, ReadHoldsOfSeveralThreadsStayTheirs) {
    Semaphore s;
    Holder a(s), b(s), c(s);
    auto holding = [&] { return std::vector<bool>{a.holds(), b.holds(), c.holds()}; };
    using V = std::vector<bool>;
    a.read();
    b.read();
    c.read();
    EXPECT_EQ(holding(), (V{true, true, true}));
    EXPECT_FALSE(s.held_by_caller());
    a.release();
    EXPECT_EQ(holding(), (V{false, true, true}));
    a.read();
    a.read();
    b.release();
    c.release();
    EXPECT_EQ(holding(), (V{true, false, false}));
    EXPECT_EQ(s.reader_count(), 2);
    a.release();
    EXPECT_EQ(holding(), (V{true, false, false}));
    b.read();
    // Released by a thread that holds none: a, the first listed, loses it.
    s.v();
    EXPECT_EQ(holding(), (V{false, true, false}));
    s.v();
    EXPECT_EQ(holding(), (V{false, false, false}));
    EXPECT_EQ(s.reader_count(), 0);
    EXPECT_STREQ(s.state(), "Unlocked");

    Semaphore latch(0, 2, 0);
    Holder d(latch);
    d.read();
    latch.v();
    latch.v();
    EXPECT_TRUE(d.holds());
    EXPECT_EQ(latch.reader_count(), 1);
    latch.v();
    EXPECT_FALSE(d.holds());
    EXPECT_STREQ(latch.state(), "Unlocked");
}

#ifndef NDEBUG
TEST(SemaphoreDeathTest, AssertHeldEndsWhenNotHeld) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Semaphore s(1, 0, 0, "order_lock");
    {
        ReadGuard r(s);
        ZV_ASSERT_HELD(s);
        ZV_ASSERT_HELD(s, Semaphore::Hold::Read);
    }
    EXPECT_DEATH(ZV_ASSERT_HELD(s), "order_lock is not held");
    ReadGuard r(s);
    EXPECT_DEATH(ZV_ASSERT_HELD(s, Semaphore::Hold::Write), "not held for write");
}
#endif

// A crowd of writers, readers and promoting readers on one lock: each
// release wakes only the waiters that can go on, and none is left asleep
// while the lock is free (every thread gets through), writers stay
// exclusive and readers never see a writer inside.
TEST(Semaphore, ACrowdOfWritersReadersAndPromotersAllGetThrough) {
    Semaphore s(1, 0, 0);
    constexpr int kWriters = 24, kReaders = 8, kPromoters = 3, kRounds = 400;
    int counter = 0;  // changed under the write hold only
    std::atomic<int> writers_inside{0}, overlaps{0}, promoted{0};
    auto inside_write = [&] {
        if (writers_inside.fetch_add(1) != 0) overlaps++;
        counter++;
        writers_inside.fetch_sub(1);
    };
    std::vector<std::unique_ptr<Attempt>> all;
    for (int w = 0; w < kWriters; ++w)
        all.push_back(std::make_unique<Attempt>([&] {
            for (int i = 0; i < kRounds; ++i) {
                s.p();
                inside_write();
                s.v();
            }
        }));
    for (int r = 0; r < kReaders; ++r)
        all.push_back(std::make_unique<Attempt>([&] {
            for (int i = 0; i < kRounds; ++i) {
                s.pr();
                if (writers_inside.load() != 0) overlaps++;
                s.v();
            }
        }));
    for (int p = 0; p < kPromoters; ++p)
        all.push_back(std::make_unique<Attempt>([&] {
            for (int i = 0; i < kRounds; ++i) {
                s.pr_promote();
                promoted += s.promote();
                inside_write();
                s.v();
            }
        }));
    for (auto& a : all) EXPECT_TRUE(a->finished_within(60s));
    for (auto& a : all) a->join();
    EXPECT_EQ(counter, (kWriters + kPromoters) * kRounds);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(promoted.load(), kPromoters * kRounds);
    EXPECT_STREQ(s.state(), "Unlocked");
    EXPECT_EQ(s.value(), 1);
}

namespace {

// Threads of each kind in one crowd on one lock.
struct Crowd {
    const char* label;
    int writers, readers, promoters, read_promoters, demoters, handed_writers;
};

// Waits for every attempt; a waiter still asleep after `watchdog` is a lost
// wake-up: the test ends the process with the lock's state, since threads
// blocked on the lock cannot be joined.
void finish_or_end(std::vector<std::unique_ptr<Attempt>>& all, const Semaphore& s, const char* label,
                   std::chrono::milliseconds watchdog) {
    auto end = std::chrono::steady_clock::now() + watchdog;
    for (auto& a : all) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (!a->finished_within(std::max(left, std::chrono::milliseconds(1)))) {
            std::fprintf(stderr, "%s: threads still wait on the lock: state %s, value %d, %d read holds\n", label,
                         s.state(), s.value(), s.reader_count());
            std::fflush(stderr);
            std::abort();
        }
    }
    for (auto& a : all) a->join();
}

}  // namespace

// Rounds of contention: every thread meets the others at a barrier, then
// takes the lock its own way (write, read, promotable read promoted, plain
// read promoted, write demoted and promoted again, write released by another
// thread), so every round ends with the lock drained, the moment a lost
// wake-up leaves a waiter asleep on a free lock. The crowds sit below, at and
// well above the number of waiting writers that are all woken at once.
TEST(Semaphore, RoundsOfMixedContentionLeaveNoWaiterAsleep) {
    const Crowd crowds[] = {
        {"many writers", 24, 8, 2, 2, 2, 1},
        {"about sixteen writers", 13, 4, 1, 2, 1, 1},
        {"many readers", 1, 24, 1, 4, 0, 0},
        {"writers only", 40, 0, 0, 0, 0, 1},
        {"promoters and readers", 0, 6, 3, 6, 2, 0},
    };
    constexpr int kRounds = 300, kOpsPerRound = 3;
    for (const Crowd& c : crowds) {
        SCOPED_TRACE(c.label);
        Semaphore s(1, 0, 0);
        const int threads = c.writers + c.readers + c.promoters + c.read_promoters + c.demoters + c.handed_writers;
        std::barrier<> round(threads);
        int written = 0;  // changed under the write hold only
        std::atomic<int> writers_in{0}, readers_in{0}, overlaps{0}, atomic_promotions{0};
        auto write_section = [&] {
            if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) overlaps++;
            written++;
            writers_in.fetch_sub(1);
        };
        auto read_section = [&] {
            readers_in.fetch_add(1);
            if (writers_in.load() != 0) overlaps++;
            readers_in.fetch_sub(1);
        };
        std::vector<std::unique_ptr<Attempt>> all;
        auto spawn = [&](int n, auto op) {
            for (int t = 0; t < n; ++t)
                all.push_back(std::make_unique<Attempt>([&, op] {
                    for (int r = 0; r < kRounds; ++r) {
                        round.arrive_and_wait();
                        for (int i = 0; i < kOpsPerRound; ++i) op();
                    }
                }));
        };
        spawn(c.writers, [&] {
            s.p();
            write_section();
            s.v();
        });
        spawn(c.readers, [&] {
            s.pr();
            read_section();
            s.v();
        });
        spawn(c.promoters, [&] {
            s.pr_promote();
            read_section();
            atomic_promotions += s.promote();
            write_section();
            s.v();
        });
        spawn(c.read_promoters, [&] {
            s.pr();
            read_section();
            s.promote();  // 0 when another thread held the promotable hold
            write_section();
            s.v();
        });
        spawn(c.demoters, [&] {
            s.p();
            write_section();
            EXPECT_EQ(s.demote(), 1);
            read_section();
            atomic_promotions += s.promote();
            write_section();
            s.v();
        });
        // A write hold given back by a partner thread, as a completion signal is.
        std::atomic<bool> handed{false}, stop{false};
        std::vector<std::unique_ptr<Attempt>> partners;
        for (int t = 0; t < c.handed_writers; ++t)
            partners.push_back(std::make_unique<Attempt>([&] {
                while (!stop.load()) {
                    bool expected = true;
                    if (handed.load() && handed.compare_exchange_strong(expected, false)) {
                        // The writer's section ended before it handed over.
                        s.v();
                    } else {
                        std::this_thread::yield();
                    }
                }
            }));
        spawn(c.handed_writers, [&] {
            s.p();
            write_section();
            handed = true;
            while (handed.load()) std::this_thread::yield();
        });
        finish_or_end(all, s, c.label, 120s);
        stop = true;
        finish_or_end(partners, s, c.label, 120s);
        const int write_sections = (c.writers + c.read_promoters + c.handed_writers + c.promoters + 2 * c.demoters) *
                                   kRounds * kOpsPerRound;
        EXPECT_EQ(written, write_sections);
        EXPECT_EQ(overlaps.load(), 0);
        EXPECT_EQ(atomic_promotions.load(), (c.promoters + c.demoters) * kRounds * kOpsPerRound);
        EXPECT_STREQ(s.state(), "Unlocked");
        EXPECT_EQ(s.value(), 1);
        EXPECT_EQ(s.reader_count(), 0);
    }
}

// A lock made held for read by N holders, with writers (below and above the
// number all woken at once), readers and a promoting reader queued behind it:
// the N releases, from other threads, let every one of them through.
TEST(Semaphore, LatchReleaseLetsEveryQueuedRequestThrough) {
    struct Case {
        int holders, writers, readers;
    } cases[] = {{1, 1, 0}, {2, 16, 3}, {3, 17, 3}, {1, 40, 8}, {4, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.holders << " holders, " << c.writers << " writers, " << c.readers
                                          << " readers");
        Semaphore latch(0, c.holders, 0);
        std::atomic<int> through{0};
        std::vector<std::unique_ptr<Attempt>> all;
        for (int w = 0; w < c.writers; ++w)
            all.push_back(std::make_unique<Attempt>([&] {
                latch.p();
                through++;
                latch.v();
            }));
        // The writers queue first, so that the readers queue behind them.
        EXPECT_TRUE(coretest::eventually([&] { return latch.value() == -c.writers; }, 60s)) << latch.value();
        for (int r = 0; r < c.readers; ++r)
            all.push_back(std::make_unique<Attempt>([&] {
                latch.pr();
                through++;
                latch.v();
            }));
        all.push_back(std::make_unique<Attempt>([&] {
            latch.pr_promote();
            latch.promote();
            through++;
            latch.v();
        }));
        const int queued = c.writers + c.readers + 1;
        // Every request waits (the promoting reader behind the writers, or
        // for the constructor's holds) before the releases begin.
        EXPECT_TRUE(coretest::eventually([&] { return latch.value() == -queued; }, 60s)) << latch.value();
        EXPECT_EQ(through.load(), 0);
        for (int i = 0; i < c.holders; ++i) std::thread([&] { latch.v(); }).join();
        finish_or_end(all, latch, "latch", 120s);
        EXPECT_EQ(through.load(), queued);
        EXPECT_STREQ(latch.state(), "Unlocked");
        EXPECT_EQ(latch.value(), 1);
    }
}

namespace {

// What the calling thread sees of a lock.
struct Seen {
    bool read, write;
    int readers;
    const char* state;
};

Seen seen(const Semaphore& s) {
    return {s.held_by_caller(Semaphore::Hold::Read), s.held_by_caller(Semaphore::Hold::Write), s.reader_count(),
            s.state()};
}

// Waits until `n` requests wait on the lock (value() counts them).
void wait_for_waiters(const Semaphore& s, int n) {
    const auto end = std::chrono::steady_clock::now() + kFree;
    while (s.value() > -n && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_LE(s.value(), -n);
}

}  // namespace

// A hold taken alone and one taken while another thread holds or waits give
// the same answers, whichever way the lock goes between the two: each step
// is checked from the thread that made it and from one that holds nothing.
TEST(Semaphore, AloneAndSharedHoldsAnswerAlike) {
    Semaphore s;
    Holder other(s);
    auto expect = [&](const char* when, Seen want) {
        SCOPED_TRACE(when);
        const Seen got = seen(s);
        EXPECT_EQ(got.read, want.read);
        EXPECT_EQ(got.write, want.write);
        EXPECT_EQ(got.readers, want.readers);
        EXPECT_STREQ(got.state, want.state);
        std::thread([&] {
            EXPECT_FALSE(s.held_by_caller());
            EXPECT_EQ(s.reader_count(), want.readers);
        }).join();
    };
    s.pr();
    s.pr();
    expect("two holds alone", {true, false, 2, "Shared Lock"});
    other.read();
    expect("another thread's hold", {true, false, 3, "Shared Lock"});
    EXPECT_TRUE(other.holds());
    other.release();
    expect("the other hold given back", {true, false, 2, "Shared Lock"});
    EXPECT_FALSE(other.holds());
    EXPECT_EQ(s.promote(), 1);
    expect("both holds promoted", {false, true, 0, "Exclusive Lock"});
    EXPECT_EQ(s.demote(), 1);
    expect("demoted", {true, false, 1, "Shared Lock"});
    other.read();
    std::thread let_go([&] {
        wait_for_waiters(s, 1);
        other.release();
    });
    EXPECT_EQ(s.promote(), 1);  // waits for the other hold to go
    let_go.join();
    expect("promoted after the other hold went", {false, true, 0, "Exclusive Lock"});
    EXPECT_FALSE(other.holds());
    s.v();
    expect("free", {false, false, 0, "Unlocked"});
    EXPECT_EQ(s.value(), 1);

    // A release by a thread that holds nothing takes the holder's hold, in
    // either state; the holder's own release ends its promotable hold.
    s.pr_promote();
    std::thread([&] { s.v(); }).join();
    expect("released elsewhere", {false, false, 0, "Unlocked"});
    s.pr_promote();
    s.pr();
    s.v();
    std::thread([&] {
        s.pr();  // shares with plain holds, and the promotable one is gone
        s.v();
    }).join();
    Attempt second_promotable([&] {
        s.pr_promote();
        s.v();
    });
    EXPECT_TRUE(second_promotable.finished_within(kFree));
    s.v();
    expect("free again", {false, false, 0, "Unlocked"});
}

// The holder takes the lock alone, a request of each kind waits behind it,
// and the holder gives it back in each way: the waiter always gets through,
// then the lock is free and taken alone again. Each case runs many rounds, so
// a wake-up lost between the release and the waiter's sleep shows.
TEST(Semaphore, EveryReleaseWakesTheWaiterBehindALoneHold) {
    enum class Release { V, DemoteV, PromoteV, ElsewhereV };
    enum class Want { Write, Read, Promotable, PromoteWithoutHold };
    struct Case {
        const char* label;
        Hold held;
        Release release;
        Want want;
    };
    const Case cases[] = {
        {"write / v / write", Hold::Write, Release::V, Want::Write},
        {"write / v / read", Hold::Write, Release::V, Want::Read},
        {"write / v / promotable", Hold::Write, Release::V, Want::Promotable},
        {"write / v / promote without hold", Hold::Write, Release::V, Want::PromoteWithoutHold},
        {"write / demote, v / write", Hold::Write, Release::DemoteV, Want::Write},
        {"write / released elsewhere / write", Hold::Write, Release::ElsewhereV, Want::Write},
        {"read / v / write", Hold::Read, Release::V, Want::Write},
        {"read / released elsewhere / write", Hold::Read, Release::ElsewhereV, Want::Write},
        {"promotable / v / write", Hold::Promotable, Release::V, Want::Write},
        {"promotable / v / promotable", Hold::Promotable, Release::V, Want::Promotable},
        {"promotable / promote, v / promotable", Hold::Promotable, Release::PromoteV, Want::Promotable},
        {"promotable / promote, v / write", Hold::Promotable, Release::PromoteV, Want::Write},
    };
    constexpr int kRounds = 150;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Semaphore s;
        int data = 0;  // written by whoever holds the lock for write
        for (int round = 0; round < kRounds; ++round) {
            take(s, c.held);
            std::atomic<bool> got{false};
            std::thread waiter([&] {
                switch (c.want) {
                case Want::Write: s.p(); break;
                case Want::Read: s.pr(); break;
                case Want::Promotable: s.pr_promote(); break;
                case Want::PromoteWithoutHold: EXPECT_EQ(s.promote(), 0); break;
                }
                got = true;
                const bool writes = c.want == Want::Write || c.want == Want::PromoteWithoutHold;
                EXPECT_EQ(s.held_by_caller(Semaphore::Hold::Write), writes);
                EXPECT_EQ(s.held_by_caller(Semaphore::Hold::Read), !writes);
                if (writes) data++;
                s.v();
            });
            wait_for_waiters(s, 1);
            EXPECT_FALSE(got.load());
            switch (c.release) {
            case Release::V: s.v(); break;
            case Release::DemoteV:
                EXPECT_EQ(s.demote(), 1);
                s.v();
                break;
            case Release::PromoteV:
                // The promotion goes ahead of the waiting request.
                EXPECT_EQ(s.promote(), 1);
                data++;
                s.v();
                break;
            case Release::ElsewhereV: std::thread([&] { s.v(); }).join(); break;
            }
            waiter.join();
            EXPECT_TRUE(got.load());
            ASSERT_STREQ(s.state(), "Unlocked");
            ASSERT_EQ(s.value(), 1);
            s.p();
            ASSERT_TRUE(s.held_by_caller(Semaphore::Hold::Write));
            data++;
            s.v();
        }
        const bool waiter_writes = c.want == Want::Write || c.want == Want::PromoteWithoutHold;
        EXPECT_EQ(data, kRounds * (1 + (waiter_writes ? 1 : 0) + (c.release == Release::PromoteV ? 1 : 0)));
    }
}

// One thread keeps a read hold while others take and give back holds of
// every kind around it (so the lock goes back and forth between one
// thread's holds and several threads'): every thread's answers about its own
// holds stay right throughout, and the count of holds comes back to the
// kept one.
TEST(Semaphore, AKeptHoldStaysItsThreadsWhileOthersComeAndGo) {
    Semaphore s;
    constexpr int kThreads = 4, kRounds = 3000;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    s.pr();
    std::vector<std::thread> others;
    for (int t = 0; t < kThreads; ++t)
        others.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (s.held_by_caller()) wrong++;
                if ((i + t) % 3 == 0) {
                    s.pr_promote();  // waits while another thread holds the promotable hold
                } else {
                    s.pr();
                }
                if (!s.held_by_caller(Semaphore::Hold::Read) || s.held_by_caller(Semaphore::Hold::Write)) wrong++;
                if (i % 2 == 0) {
                    s.pr();  // a second hold of the same thread
                    s.v();
                    if (!s.held_by_caller(Semaphore::Hold::Read)) wrong++;
                }
                s.v();
                if (s.held_by_caller()) wrong++;
            }
        });
    std::thread watcher([&] {
        while (!stop) {
            if (s.held_by_caller()) wrong++;
            if (s.reader_count() < 1) wrong++;
            if (std::strcmp(s.state(), "Shared Lock") != 0) wrong++;
        }
    });
    int checks = 0;
    while (checks < 100000) {
        if (!s.held_by_caller(Semaphore::Hold::Read) || s.held_by_caller(Semaphore::Hold::Write)) wrong++;
        checks++;
    }
    for (auto& t : others) t.join();
    stop = true;
    watcher.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(s.reader_count(), 1);
    EXPECT_TRUE(s.held_by_caller(Semaphore::Hold::Read));
    EXPECT_EQ(s.promote(), 1);
    s.v();
    EXPECT_STREQ(s.state(), "Unlocked");
    EXPECT_EQ(s.value(), 1);
}

// Writers and readers hammer one lock from every side while a checker
// counts who is inside: no reader sees a writer, no two writers meet, the
// data written under the write hold is never torn, and every request gets
// through. Fewer threads than the crowds above, so that most requests find
// the lock free and take it without the mutex.
TEST(Semaphore, MostlyUncontendedRequestsStayExclusive) {
    Semaphore s;
    constexpr int kThreads = 4, kRounds = 20000;
    uint64_t a = 0, b = 0;  // written together under the write hold
    std::atomic<int> writers{0}, readers{0}, bad{0};
    std::vector<std::unique_ptr<Attempt>> all;
    for (int t = 0; t < kThreads; ++t)
        all.push_back(std::make_unique<Attempt>([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                switch ((i + t) % 4) {
                case 0:
                case 1:
                    s.pr();
                    readers++;
                    if (writers.load() != 0 || a != b) bad++;
                    readers--;
                    s.v();
                    break;
                case 2:
                    s.p();
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) bad++;
                    a++;
                    b++;
                    writers--;
                    s.v();
                    break;
                case 3:
                    s.pr_promote();
                    if (writers.load() != 0) bad++;
                    s.promote();
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) bad++;
                    a++;
                    b++;
                    writers--;
                    if (i % 8 == 3) {
                        s.demote();
                        if (a != b) bad++;
                    }
                    s.v();
                    break;
                }
            }
        }));
    for (auto& x : all) EXPECT_TRUE(x->finished_within(120s));
    for (auto& x : all) x->join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(a, static_cast<uint64_t>(kThreads) * kRounds / 2);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(s.state(), "Unlocked");
    EXPECT_EQ(s.value(), 1);
}

// The numbers that name threads to the locks: never 0, one per live
// thread, and the same for a thread's whole life.
TEST(Semaphore, ThreadNumbersAreDistinctWhileTheThreadsLive) {
    constexpr int kThreads = 16;
    const uint32_t mine = zvlock::thread_token();
    std::vector<uint32_t> numbers(kThreads);
    std::barrier all_here(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            numbers[t] = zvlock::thread_token();
            all_here.arrive_and_wait();
            EXPECT_EQ(zvlock::thread_token(), numbers[t]);
        });
    for (auto& t : ts) t.join();
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
    EXPECT_NE(numbers.front(), 0u);
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(zvlock::thread_token(), mine);
    EXPECT_FALSE(std::binary_search(numbers.begin(), numbers.end(), mine));
}
