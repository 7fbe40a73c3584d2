// The lock order, checked in debug builds through every ranked lock.
#include "zvapi/core/LockOrder.h"

#include <gtest/gtest.h>

#include <thread>

#include "zvapi/core/Semaphore.h"
#include "zvapi/core/Thread.h"

namespace {

// Levels must rise from the outer lock to the inner one: with 30 held, 40 may follow, while asking
// for 30 under 40 ends the process.
constexpr LockRank Outer{30, "outer"};
constexpr LockRank Middle{40, "middle"};
// Several locks of this level may be held together, taken in any order, as long as they are
// different locks.
constexpr LockRank Many{60, "many", LockRank::Nesting::Any};
// Within this level the order key must strictly rise: 3 after 1 passes, 3 after 7 and 5 after 5 do
// not.
constexpr LockRank Keyed{80, "keyed", LockRank::Nesting::ByKey};
constexpr LockRank Leaf{lockorder::INNERMOST, "leaf"};

class LockOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lockorder::checking()) GTEST_SKIP() << "the order is checked in debug builds only";
        // The threadsafe style runs the test afresh in a new process for each death check, instead
        // of going on in a bare fork that could inherit locks held by other threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(LockOrderTest, RisingLevelsPassAndEveryHoldIsGivenBack) {
    Semaphore a(Outer, "a"), b(Middle, "b"), c(Leaf, "c");
    {
        // The three guards take a write, a read and a promotable hold, and each of them counts as
        // one.
        WriteGuard ga(a);
        ReadGuard gb(b);
        PromotableGuard gc(c);
        EXPECT_EQ(lockorder::held_count(), 3);
        EXPECT_TRUE(lockorder::holds_level(Middle.level));
        // Giving back need not follow the reverse order: the middle lock goes here while the leaf
        // taken after it is still held.
        gb.unlock();
        EXPECT_FALSE(lockorder::holds_level(Middle.level));
        // Taken again after an inner lock: out of order, so only after the
        // inner one is given back.
        gc.unlock();
        gb.lock();
    }
    EXPECT_EQ(lockorder::held_count(), 0);
}

// Each case takes `first` and then `second`; the second must end the
// process with the order message naming both and the caller.
struct Wrong {
    const char* what;
    LockRank first;
    // The keys are set in every case but only count for the keyed rank; the others pass 0, and
    // their messages show no key.
    int64_t first_key;
    LockRank second;
    int64_t second_key;
    // This is a regular expression, hence the escaped parentheses around the rank.
    const char* message;
};

TEST_F(LockOrderTest, OutOfOrderEndsWithTheOrderMessage) {
    const Wrong cases[] = {
        {"lower level under higher", Middle, 0, Outer, 0,
         "Lock order violated: second \\(rank 30\\) requested by taker while first \\(rank 40\\) is held"},
        {"two of a level that does not nest", Leaf, 0, Leaf, 0, "Lock order violated: second .* first"},
        {"a keyed rank with a lower key", Keyed, 7, Keyed, 3,
         "second \\(rank 80, key 3\\) requested by taker while first \\(rank 80, key 7\\)"},
        {"a keyed rank with an equal key", Keyed, 5, Keyed, 5, "Lock order violated"},
    };
    for (const Wrong& w : cases) {
        SCOPED_TRACE(w.what);
        Semaphore first(w.first, "first"), second(w.second, "second");
        first.set_order_key(w.first_key);
        second.set_order_key(w.second_key);
        // The guards are taken in the child process alone, so this process holds nothing when the
        // next case starts.
        EXPECT_DEATH(
            {
                WriteGuard a(first, "taker");
                ReadGuard b(second, "taker");
            },
            w.message);
    }
}

TEST_F(LockOrderTest, NestingRanksTakeSeveral) {
    Semaphore s1(Many), s2(Many), m1(Keyed), m2(Keyed), m3(Keyed);
    m1.set_order_key(1);
    m2.set_order_key(2);
    m3.set_order_key(3);
    {
        // Any order for Nesting::Any; rising keys for Nesting::ByKey, with
        // gaps.
        WriteGuard a(s2), b(s1);
        WriteGuard c(m1), d(m3);
        EXPECT_EQ(lockorder::held_count(), 4);
    }
    EXPECT_EQ(lockorder::held_count(), 0);
}

// The rank allows nesting, so its level alone would let the second hold through. The same lock is
// refused all the same, even for two readers.
TEST_F(LockOrderTest, TheSameLockTwiceEnds) {
    Semaphore s(Many, "step");
    EXPECT_DEATH(
        {
            ReadGuard a(s, "taker");
            ReadGuard b(s, "taker");
        },
        "Lock order violated: step \\(rank 60\\) requested by taker while step \\(rank 60\\) is held");
}

TEST_F(LockOrderTest, PromotingUnderALaterLockEnds) {
    Semaphore outer(Outer, "outer"), inner(Middle, "inner");
    {
        PromotableGuard p(outer);
        // With no later lock held the promotion succeeds and returns 1.
        EXPECT_EQ(p.promote(), 1);
    }
    // A promotion is checked like a new request for the lock: level 30 is asked for again while 40
    // is held, although the promotable hold itself came first and in order.
    EXPECT_DEATH(
        {
            PromotableGuard p(outer, "taker");
            WriteGuard i(inner, "taker");
            p.promote();
        },
        "Lock order violated: outer \\(rank 30\\) requested by taker while inner \\(rank 40\\) is held");
}

TEST_F(LockOrderTest, UnrankedLocksAreNotChecked) {
    // The second constructor form gives no rank. Such a lock may be taken even under the innermost
    // level, and it is not counted, so the count stays at 1 with two locks held.
    Semaphore ranked(Leaf), plain(1, 0, 0, "plain");
    WriteGuard a(ranked);
    WriteGuard b(plain);
    EXPECT_EQ(lockorder::held_count(), 1);
}

TEST_F(LockOrderTest, EachThreadKeepsItsOwnLocks) {
    Semaphore a(Outer), b(Middle);
    // Level 40 stays held here while the other thread takes level 30. If the holds were shared
    // between threads, that would be out of order and end the process.
    WriteGuard gb(b);
    // Another thread holds nothing: it may take the outer lock.
    std::thread t([&] {
        EXPECT_EQ(lockorder::held_count(), 0);
        WriteGuard ga(a);
        EXPECT_EQ(lockorder::held_count(), 1);
    });
    t.join();
    EXPECT_EQ(lockorder::held_count(), 1);
}

TEST_F(LockOrderTest, TheControlLockComesFirst) {
    Semaphore later(Middle, "later");
    {
        ControlGuard c;
        WriteGuard g(later);
        EXPECT_TRUE(lockorder::holds_level(lockrank::Control.level));
    }
    EXPECT_FALSE(lockorder::holds_level(lockrank::Control.level));
    // The control lock has level 10, below the 40 held here. gainControl takes no caller name, so
    // the message carries its own.
    EXPECT_DEATH(
        {
            WriteGuard g(later, "taker");
            Thread::gainControl();
        },
        "Lock order violated: control lock \\(rank 10\\) requested by Thread::gainControl while later");
}

}  // namespace
