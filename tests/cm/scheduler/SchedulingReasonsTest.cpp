#include <cstdio>
#include <string>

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

// A reason kept as its format reads as the printed text, in its place among
// the finished texts, once per text, whichever way each copy came.
TEST(SchedulingReasons, KeptFormatsReadAsPrintedInTheirPlace) {
    SchedulingReasons& r = SchedulingReasons::reasons;
    r.clear();
    const char* starters = "Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved\n";
    add_reason(starters, "m1", 4, -3, 2147483647);
    add_reason("100%% of %lld KB on %s\n", -9223372036854775807LL - 1, "m2");
    add_reason("%5d|%x|%.1s\n", 42, 255, "ab");  // other conversions: printed at once
    EXPECT_TRUE(r.add(string("plain\n")));
    add_reason(starters, "m1", 4, -3, 2147483647);
    EXPECT_FALSE(r.add(string("100% of -9223372036854775808 KB on m2\n")));
    add_reason("%s%s\n", "pl", "ain");
    add_step_reason(nullptr, "last %d\n", 0);
    EXPECT_EQ(r.count(), 5);
    EXPECT_EQ(r.joined().str(),
              "Machine m1 cannot be used: MAX_STARTERS = 4, -3 is in use, 2147483647 is reserved\n"
              "100% of -9223372036854775808 KB on m2\n"
              "   42|ff|a\n"
              "plain\n"
              "last 0\n");
    EXPECT_TRUE(r.contains(string("last 0\n")));
    r.clear();
    add_reason("after %s\n", "clear");
    EXPECT_EQ(r.count(), 1);
    EXPECT_EQ(r[0].str(), "after clear\n");
    r.clear();
}

// A format met again is kept once; one whose buffer the caller rewrote
// between two reasons reads as each text was printed.
TEST(SchedulingReasons, AFormatBufferRewrittenBetweenReasonsReadsAsPrinted) {
    SchedulingReasons& r = SchedulingReasons::reasons;
    r.clear();
    char fmt[64];
    snprintf(fmt, sizeof fmt, "Machine %%s has %%d free.\n");
    add_reason(fmt, "m1", 1);
    add_reason(fmt, "m2", 2);
    snprintf(fmt, sizeof fmt, "Machine %%s is down.\n");
    add_reason(fmt, "m3");
    snprintf(fmt, sizeof fmt, "Machine %%s has %%d free.\n");
    add_reason(fmt, "m4", 4);
    EXPECT_EQ(r.joined().str(),
              "Machine m1 has 1 free.\nMachine m2 has 2 free.\nMachine m3 is down.\nMachine m4 has 4 free.\n");
    r.clear();
}

}  // namespace

namespace {

// A long list keeps each text once, in first order, past the length where
// it starts keeping a set beside it, and again after a clear.
TEST(SchedulingReasons, ALongListKeepsEachTextOnceAcrossAClear) {
    SchedulingReasons r;
    auto text = [](int i) { return string("reason " + std::to_string(i) + "\n"); };
    for (int round = 0; round < 2; ++round) {
        std::string expected;
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(r.add(text(i)));
            expected += text(i).str();
            for (int j = 0; j <= i; ++j) EXPECT_FALSE(r.add(text(j)));
        }
        EXPECT_EQ(r.count(), 20);
        EXPECT_TRUE(r.contains(text(0)));
        EXPECT_TRUE(r.contains(text(19)));
        EXPECT_FALSE(r.contains(text(20)));
        EXPECT_EQ(r.joined().str(), expected);
        r.clear();
        EXPECT_EQ(r.count(), 0);
        EXPECT_FALSE(r.contains(text(0)));
    }
}

}  // namespace

namespace {

// The texts joined after a prefix read as the prefix and the texts in order,
// for an empty list too.
TEST(SchedulingReasons, TextsJoinAfterTheirPrefix) {
    SchedulingReasons& r = SchedulingReasons::reasons;
    struct Case {
        const char* prefix;
        const char* empty;
        const char* full;
    };
    const Case cases[] = {
        {nullptr, "", "a\nb\n"},
        {"", "", "a\nb\n"},
        {"Not enough resources to start now.\n", "Not enough resources to start now.\n",
         "Not enough resources to start now.\na\nb\n"},
    };
    for (const Case& c : cases) {
        r.clear();
        EXPECT_EQ(r.joined(c.prefix).str(), c.empty);
        r.add("a\n");
        add_reason("%s\n", "b");
        r.add("a\n");
        EXPECT_EQ(r.joined(c.prefix).str(), c.full);
    }
    r.clear();
}

}  // namespace
