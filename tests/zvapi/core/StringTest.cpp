#include <gtest/gtest.h>

#include "zvapi/core/String.h"

TEST(String, StripTokenMargin) {
    string s("  a b \n");
    EXPECT_STREQ(s.strip().c_str(), "a b");

    string lines("one\ntwo\nthree");
    EXPECT_EQ(lines.token("\n"), "one");
    EXPECT_EQ(lines.token("\n"), "two");
    EXPECT_EQ(lines.token("\n"), "three");
    EXPECT_TRUE(lines.empty());

    string m("a\nb\nc\n");
    EXPECT_EQ(m.margin("  "), "a\n  b\n  c\n");
    string t("abcdef");
    EXPECT_EQ(t.strtrunc(3), "abc");
}

TEST(String, NumericConversions) {
    struct Case { const char* text; int64_t value; int err; } cases[] = {
        {"42", 42, 0}, {"  -7 ", -7, 0}, {"abc", 0, 1}, {"12x", 12, 1},
        {"99999999999", 99999999999LL, 0}, {nullptr, 0, 1},
    };
    for (auto& c : cases) {
        int err = -1;
        EXPECT_EQ(atoi64(c.text, &err), c.value) << (c.text ? c.text : "null");
        EXPECT_EQ(err, c.err) << (c.text ? c.text : "null");
    }
    int err = 0;
    EXPECT_EQ(atoi32x("99999999999", &err), INT32_MAX);
    EXPECT_EQ(err, 2);
    EXPECT_EQ(strcmpx(nullptr, ""), 0);
    EXPECT_EQ(stricmp("ABC", "abc"), 0);
}
