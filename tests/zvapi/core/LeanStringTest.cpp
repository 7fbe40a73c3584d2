/*
 * Checks that a LeanString gives back the text it was built from, through its length, its C
 * string, its conversion, its comparisons and a stream. Copies, moves and assignments are then
 * chained on the same three objects, so each step depends on the state the one before it left.
 */
#include "zvapi/core/LeanString.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

namespace {

TEST(LeanStringTest, ReadsAsTheTextItWasGivenAndEmptyAsNothing) {
    struct Case {
        const char* text;
        // The lengths are written out by hand, 15 and 48 for the last two, so that they do not
        // depend on the class under test.
        size_t n;
    } cases[] = {{"", 0}, {"x", 1}, {"fifteen chars..", 15}, {"a text longer than any inline buffer of a string", 48}};
    for (const Case& c : cases) {
        LeanString l(c.text);
        EXPECT_EQ(l.empty(), c.n == 0) << c.text;
        EXPECT_EQ(l.length(), int(c.n)) << c.text;
        EXPECT_STREQ(l.c_str(), c.text);
        EXPECT_EQ(l.str(), string(c.text));
        EXPECT_TRUE(l == c.text);
        EXPECT_TRUE(l == string(c.text));
        EXPECT_FALSE(l != c.text);
        std::ostringstream os;
        os << l;
        EXPECT_EQ(os.str(), c.text);
    }
    LeanString none(static_cast<const char*>(nullptr));
    EXPECT_TRUE(none.empty());
    EXPECT_STREQ(none.c_str(), "");
    EXPECT_TRUE(none == nullptr);
}

TEST(LeanStringTest, CopiesAreIndependentAndAssignmentReplaces) {
    LeanString a("first");
    LeanString b(a);
    a = "second, and longer";
    EXPECT_EQ(b, "first");
    EXPECT_EQ(a, "second, and longer");
    b = a;
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b, "second, and longer");
    LeanString c(std::move(b));
    EXPECT_EQ(c, "second, and longer");
    b = c.c_str();  // from its own block
    // b gave its text away in the move above, so this also shows that a moved-from string can be
    // assigned again.
    EXPECT_EQ(b, c);
    c = c;
    EXPECT_EQ(c, "second, and longer");
    c = std::move(b);
    EXPECT_EQ(c, "second, and longer");
    c = string();
    EXPECT_TRUE(c.empty());
    EXPECT_NE(c, "x");
}

TEST(LeanStringTest, ATextWithANulInsideComesBackWhole) {
    // The count of 5 is needed: built from the bare literal, the std::string would stop at the NUL
    // and hold 2 characters.
    string with_nul(std::string("ab\0cd", 5));
    LeanString l(with_nul);
    EXPECT_EQ(l.length(), 5);
    EXPECT_EQ(l.str().str(), std::string("ab\0cd", 5));
    EXPECT_TRUE(l == with_nul);
    // A comparison that stopped at the NUL would call these equal; 5 characters against 2 are not.
    EXPECT_FALSE(l == "ab");
    EXPECT_FALSE(l == LeanString("ab"));
}

}  // namespace
