/*
 * Checks the project's string class and its C-style helpers against literal inputs and exact
 * results, much of it through small case tables. Several string methods change the object they are
 * called on, so statements within a test depend on the ones before them. Null, empty and
 * out-of-range inputs have defined results here, and callers can rely on those.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zvapi/core/String.h"

TEST(String, StripTokenMargin) {
    string s("  a b \n");
    EXPECT_STREQ(s.strip().c_str(), "a b");

    string lines("one\ntwo\nthree");
    // Each call cuts the leading piece and its delimiter off the string. The third finds no
    // delimiter, takes the remainder and leaves the string empty.
    EXPECT_EQ(lines.token("\n"), "one");
    EXPECT_EQ(lines.token("\n"), "two");
    EXPECT_EQ(lines.token("\n"), "three");
    EXPECT_TRUE(lines.empty());

    string m("a\nb\nc\n");
    // Spaces go in after a newline only when more text follows, so neither the first line nor the
    // end gets any.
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
        // No case expects -1, so a call that leaves err unwritten fails.
        int err = -1;
        EXPECT_EQ(atoi64(c.text, &err), c.value) << (c.text ? c.text : "null");
        EXPECT_EQ(err, c.err) << (c.text ? c.text : "null");
    }
    // 32-bit: out of range clamps, also past the 64-bit range.
    struct Case32 { const char* text; int32_t value; int err; } cases32[] = {
        {"99999999999", INT32_MAX, 2}, {"-99999999999", INT32_MIN, 2},
        {"99999999999999999999", INT32_MAX, 2}, {"-99999999999999999999", INT32_MIN, 2},
        {"2147483647", INT32_MAX, 0}, {"99999999999x", INT32_MAX, 1}, {"", 0, 1},
    };
    for (auto& c : cases32) {
        int err = -1;
        // Trailing junk outranks the range code: "99999999999x" clamps to INT32_MAX but reports 1,
        // not 2.
        EXPECT_EQ(atoi32x(c.text, &err), c.value) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
    }
    EXPECT_EQ(atoix("99999999999999999999"), INT32_MAX);
    EXPECT_EQ(strcmpx(nullptr, ""), 0);
    EXPECT_EQ(stricmp("ABC", "abc"), 0);
}

TEST(String, EditingHelpers) {
    string s("a-b-c");
    // Inserted text is not searched again, otherwise replacing "-" with "--" would never finish.
    EXPECT_EQ(s.replace_all("-", "--"), 2);
    EXPECT_EQ(s, "a--b--c");
    EXPECT_EQ(s.replace_all("", "x"), 0);
    EXPECT_EQ(s.count('-'), 4);
    EXPECT_TRUE(string("ABC").equals_ignore_case("abc"));
    EXPECT_FALSE(string("ABC").equals_ignore_case(nullptr));
    EXPECT_EQ(string::repeat('-', 3), "---");
    EXPECT_TRUE(string::repeat('-', -2).empty());

    // The machine listing's module text: continuation lines indented, ends stripped.
    string mcm("MCM0: cpus 0-3\nMCM1: cpus 4-7\n");
    mcm.margin("  ").strip();
    EXPECT_EQ(mcm, "MCM0: cpus 0-3\n  MCM1: cpus 4-7");

    string hist("a#b\n\nc#d\n");
    EXPECT_EQ(hist.token("\n"), "a#b");
    // An empty line counts as a token, unlike with strtok_rx, which skips empty fields.
    EXPECT_EQ(hist.token("\n"), "");
    EXPECT_EQ(hist.token("\n"), "c#d");
    EXPECT_TRUE(hist.empty());
    EXPECT_EQ(string("abc").strtrunc(10), "abc");
    EXPECT_EQ(string("abc").strtrunc(-1), "");
    EXPECT_EQ(string("abc").substr(5), "");
    EXPECT_EQ(string("abc")[7], '\0');
}

TEST(String, CHelpersAcceptNull) {
    char text[] = "one, two,,three";
    char* save = nullptr;
    std::vector<std::string> words;
    // Only the first call passes the text; save carries the position afterwards.
    for (char* w = strtok_rx(text, ", ", &save); w; w = strtok_rx(nullptr, ", ", &save)) words.push_back(w);
    EXPECT_EQ(words, (std::vector<std::string>{"one", "two", "three"}));
    char* none = nullptr;
    EXPECT_EQ(strtok_rx(nullptr, ",", &none), nullptr);

    struct Case {
        const char* text;
        int atoix;
        int isint;
    } cases[] = {
        {"42", 42, 1},          {" -7 ", -7, 1},      {"+3", 3, 1},  {"12abc", 12, 0},
        {"abc", 0, 0},          {"", 0, 0},           {"-", 0, 0},   {nullptr, 0, 0},
        {"99999999999", INT32_MAX, 1}, {"-99999999999", INT32_MIN, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(atoix(c.text), c.atoix) << (c.text ? c.text : "null");
        // isint judges the form, not the range: "99999999999" passes although atoix has to clamp
        // it.
        EXPECT_EQ(isint(c.text), c.isint) << (c.text ? c.text : "null");
    }
    char* d = strdupx("copy");
    EXPECT_STREQ(d, "copy");
    free(d);
    EXPECT_EQ(strdupx(nullptr), nullptr);
    EXPECT_EQ(strlenx(nullptr), 0u);
    char buf[4];
    // The size includes the terminator, so four bytes keep three characters.
    EXPECT_STREQ(strncpyx(buf, "abcdef", sizeof buf), "abc");
    EXPECT_LT(strcmpx(nullptr, "a"), 0);
    EXPECT_EQ(strnicmp("ABCd", "abcE", 3), 0);
}
