/*
 * Checks an intrusive reference count, first through direct calls on the object and then through
 * the handle that wraps it. Each test passes the address of its own counter to the objects it
 * creates; their destructor increments it, so a deletion can still be seen once the object is
 * gone. Counts start at zero, and the release that brings one back to zero deletes the object, so
 * no test touches the raw pointer after that.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/core/RefCounted.h"

namespace {

using coretest::LogCapture;

struct Counted : RefCounted {
    explicit Counted(std::atomic<int>* d = nullptr, int v = 0) : dead(d), value(v) {}
    ~Counted() override {
        // The counter must outlive the object. It is atomic because the last release may come from
        // any thread.
        if (dead) ++*dead;
    }
    const char* ref_kind() const override { return "COUNTED"; }
    string ref_id() const override { return "c1"; }
    std::atomic<int>* dead;
    int value;
};

TEST(RefCounted, CountsFromZeroTracesAndDeletesAtTheLastRelease) {
    LogCapture cap(D_REFCOUNT);
    std::atomic<int> dead{0};
    auto* c = new Counted(&dead);
    EXPECT_EQ(c->display_ref(), 0);
    EXPECT_EQ(c->get_ref("a"), 1);
    EXPECT_EQ(c->get_ref(), 2);
    EXPECT_EQ(c->rel_ref(), 1);
    EXPECT_EQ(dead, 0);
    EXPECT_EQ(c->rel_ref("a"), 0);
    EXPECT_EQ(dead, 1);
    EXPECT_TRUE(cap.contains("+REF(COUNTED): c1: count incremented to 1, label a.\n"));
    EXPECT_TRUE(cap.contains("+REF(COUNTED): c1: count incremented to 2, label NULL.\n"));
    EXPECT_TRUE(cap.contains("-REF(COUNTED): c1: count decremented to 0, label a.\n"));
}

TEST(RefCountedDeathTest, ReleaseBelowZeroIsFatal) {
    // The release takes the count from 0 to -1 in a child process, which must exit with code 1.
    EXPECT_EXIT(
        {
            Counted c;
            c.rel_ref("extra");
        },
        ::testing::ExitedWithCode(1), "reference count of COUNTED c1 fell below zero \\(-1\\), label extra");
}

TEST(RefCounted, FreeIfUnheld) {
    std::atomic<int> dead{0};
    auto* c = new Counted(&dead);
    c->get_ref();
    // With one reference held the call refuses and leaves the object alive, so the release below
    // is what deletes it.
    EXPECT_FALSE(c->free_if_unheld());
    EXPECT_EQ(c->rel_ref(), 0);
    EXPECT_EQ(dead, 1);
    EXPECT_TRUE((new Counted(&dead))->free_if_unheld());
    EXPECT_EQ(dead, 2);
}

TEST(RefHandle, HoldsOneReferenceUnderItsLabel) {
    LogCapture cap(D_REFCOUNT);
    std::atomic<int> dead{0};
    {
        auto r = Ref<Counted>::make("holder", &dead, 7);
        EXPECT_EQ(r->value, 7);
        EXPECT_EQ(r->display_ref(), 1);
        Ref<Counted> copy = r;
        EXPECT_EQ(r->display_ref(), 2);
        EXPECT_STREQ(copy.label(), "holder");
        Ref<Counted> moved = std::move(copy);
        EXPECT_FALSE(copy);
        EXPECT_EQ(r->display_ref(), 2);
        moved.reset();
        EXPECT_EQ(r->display_ref(), 1);
        Ref<const Counted> to_const = r;
        EXPECT_EQ(r->display_ref(), 2);
        EXPECT_EQ(dead, 0);
    }
    EXPECT_EQ(dead, 1);
    // Three increments (make, copy, const conversion) and three matching decrements; the move adds
    // no trace, and copies keep the label.
    EXPECT_EQ(cap.count("label holder."), 6u) << cap.text();
}

TEST(RefHandle, AdoptTakesOverTheMakersReference) {
    std::atomic<int> dead{0};
    auto* c = new Counted(&dead);
    c->get_ref("maker");  // as a finder hands an object out
    {
        auto r = Ref<Counted>::adopt(c, "user");
        EXPECT_EQ(c->display_ref(), 1);
        Counted* out = r.release();  // and handed on again
        EXPECT_FALSE(r);
        r = Ref<Counted>::adopt(out, "user");
        EXPECT_EQ(c->display_ref(), 1);
    }
    EXPECT_EQ(dead, 1);
    {
        // A count of 0 is raised to 1 here, whereas the count of 1 adopted above stayed at 1.
        auto fresh = Ref<Counted>::adopt(new Counted(&dead), "user");  // as a factory makes it
        EXPECT_EQ(fresh->display_ref(), 1);
    }
    EXPECT_EQ(dead, 2);
}

TEST(RefHandle, ThreadsSharingAnObjectFreeItOnce) {
    std::atomic<int> dead{0};
    for (int round = 0; round < 20; round++) {
        auto shared = Ref<Counted>::make("owner", &dead);
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; t++)
            ts.emplace_back([held = shared]() mutable {
                for (int i = 0; i < 2000; i++) Ref<Counted> again = held;
            });
        // The threads may still be copying, so the last release can fall on any of them or here.
        shared.reset();
        for (auto& t : ts) t.join();
    }
    EXPECT_EQ(dead, 20);
}

}  // namespace
