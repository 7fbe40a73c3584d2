#include <gtest/gtest.h>

#include "cm/scheduler/SchedulingReasons.h"

namespace {

TEST(SchedulingReasons, KeepsEachTextOnceInFirstOrder) {
    SchedulingReasons r;
    EXPECT_TRUE(r.add("b\n"));
    EXPECT_TRUE(r.add("a\n"));
    EXPECT_FALSE(r.add("b\n"));
    EXPECT_TRUE(r.add("c\n"));
    EXPECT_FALSE(r.add("a\n"));
    ASSERT_EQ(r.count(), 3);
    EXPECT_EQ(r.joined().str(), "b\na\nc\n");
    r.clear();
    EXPECT_EQ(r.count(), 0);
    // A text seen before the clear is new again.
    EXPECT_TRUE(r.add("b\n"));
}

TEST(SchedulingReasons, FormattedReasonsGoToTheProcessList) {
    SchedulingReasons::reasons.clear();
    add_reason("Machine %s is no longer available.\n", "m1");
    add_reason("Machine %s is no longer available.\n", "m1");
    add_reason("Machine %s is no longer available.\n", "m2");
    EXPECT_EQ(SchedulingReasons::reasons.joined().str(),
              "Machine m1 is no longer available.\nMachine m2 is no longer available.\n");
    SchedulingReasons::reasons.clear();
}

}  // namespace
