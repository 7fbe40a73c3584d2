/*
 * Tests the display helpers of the command library: column records that pad, cut and grow, the
 * reader of %-prefixed category words, the clamps, and the functions that print a message and
 * exit. The category reader depends on a CheckUserFormat function supplied by the program, and the
 * one defined here gives the tests a small keyword table of their own. Printed text is collected
 * through CaptureOutput, while the exiting functions run in child processes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CmdTestUtil.h"
#include "commands/lib/CmdMessages.h"
#include "commands/lib/DisplayRecord.h"
#include "commands/lib/UserFormat.h"

// The keyword table of this test: a few categories with distinct bits.
int CheckUserFormat(char* keyword, int* codes, int nchosen, int* code) {
    static const struct {
        const char* word;
        int code;
    } table[] = {{"jn", 1}, {"id", 2}, {"st", 4}, {"o", 8}};
    *code = -1;
    // The result is 0 for a new keyword, -2 for one already chosen and -1 for an unknown one. For
    // a duplicate, *code still holds the category's code.
    for (const auto& e : table) {
        if (std::string(keyword) != e.word) continue;
        *code = e.code;
        // Only the first nchosen entries are compared, so a category that was not stored cannot
        // count as a duplicate.
        for (int i = 0; i < nchosen; ++i)
            if (codes[i] == e.code) return -2;
        return 0;
    }
    return -1;
}

namespace {

std::string with_width(int width, const char* value, int right) {
    DISPLAY_RECORD rec;
    set_disp_rec(&rec, "Head", 14, 7, width);
    // Starting from "old" shows that the output string is replaced, not appended to.
    string out("old");
    print_with_width(out, &rec, value, right);
    return out.c_str();
}

// Builds an argv-style list ending in a null pointer. The entries point at the caller's literals,
// so they must not be written to.
std::vector<char*> words(std::vector<const char*> w) {
    std::vector<char*> v;
    for (const char* s : w) v.push_back(const_cast<char*>(s));
    v.push_back(nullptr);
    return v;
}

}  // namespace

TEST(DisplayRecord, WidthFormatting) {
    struct Case {
        int width;
        const char* value;
        int right;
        const char* expected;
    };
    // A positive width is exact, a negative one is a minimum, and 0 leaves the value alone. Twelve
    // letters become ten at width 10 but stay twelve at -10. A null value prints as blanks, and
    // "%d%s" must come out literally, not be taken as a format.
    const Case cases[] = {
        {10, "abcdefghijkl", 0, "abcdefghij"},
        {-10, "abcdefghijkl", 0, "abcdefghijkl"},
        {10, "abc", 1, "       abc"},
        {10, "abc", 0, "abc       "},
        {-5, "ab", 0, "ab   "},
        {-5, "ab", 1, "   ab"},
        {0, "abc", 0, "abc"},
        {3, nullptr, 0, "   "},
        {4, "%d%s", 0, "%d%s"},
    };
    for (const Case& c : cases) EXPECT_EQ(with_width(c.width, c.value, c.right), c.expected) << c.width;

    DISPLAY_RECORD rec;
    set_disp_rec(&rec, "Id", 14, 1, 3);
    EXPECT_STREQ(rec.header, "Id");
    EXPECT_EQ(rec.set, 14);
    EXPECT_EQ(rec.number, 1);
    EXPECT_EQ(rec.width, 3);
}

TEST(DisplayRecord, ResizeAndSeparator) {
    struct Case {
        int width;
        const char* value;
        int expected;
    };
    // The width grows to fit the value, keeps its sign and does not shrink: -8 with twelve letters
    // becomes -12, while -8 with "abc" stays -8.
    const Case cases[] = {
        {-8, "abcdefghijkl", -12}, {8, "abcdefghijkl", 12}, {0, "abcdefghijkl", 12},
        {-8, "abc", -8},           {8, "abcdefgh", 8},      {0, "", 0},
    };
    for (const Case& c : cases) {
        DISPLAY_RECORD rec;
        set_disp_rec(&rec, "H", 0, 0, c.width);
        resize_disp_rec(&rec, c.value);
        EXPECT_EQ(rec.width, c.expected) << c.width << " " << c.value;
    }

    // The sign of the width is ignored here, so -11 gives eleven dashes. Width 0 still gives one
    // piece.
    const struct {
        int width;
        const char* piece;
        const char* expected;
    } seps[] = {{-11, "-", "-----------"}, {3, "=", "==="}, {0, "-", "-"}, {1, "-", "-"}, {-1, "ab", "ab"}};
    for (const auto& s : seps) {
        DISPLAY_RECORD rec;
        set_disp_rec(&rec, "H", 0, 0, s.width);
        string out("old");
        print_separator(out, &rec, s.piece);
        EXPECT_STREQ(out.c_str(), s.expected);
    }
}

TEST(UserFormat, CodesMessagesAndResult) {
    MyName = "zvq";
    struct Case {
        std::vector<const char*> words;
        std::vector<int> codes;
        int result;
        const char* messages;
        int consumed;
    };
    const char* m296 = "zvq: 2512-296 An invalid category associated with -f or -r option has been specified.\n";
    const char* m293 = "zvq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n";
    // Reading stops at the first word without a leading %, which the cursor is left on. Unknown
    // and duplicate words still take a place in the list: "%jn %xx %jn" yields 1, -1, 1, result -1
    // and both messages. The messages field is shorthand for the full texts above.
    const Case cases[] = {
        {{"%jn", "%xx", "%jn"}, {1, -1, 1}, -1, "296 293", 3},
        {{"%jn", "%st", "12.0"}, {1, 4}, 0, "", 2},
        {{"jn", "%st"}, {}, 0, "", 0},
        {{"%"}, {-1}, -1, "296", 1},
    };
    for (const Case& c : cases) {
        CaptureOutput out;
        auto w = words(c.words);
        char** cursor = w.data();
        int codes[8] = {0};
        // A count of -1 cannot be a real result, so a call that failed to set it would show.
        int count = -1;
        EXPECT_EQ(GetUserFormatList(&cursor, codes, 8, &count), c.result);
        ASSERT_EQ(count, static_cast<int>(c.codes.size()));
        for (int i = 0; i < count; ++i) EXPECT_EQ(codes[i], c.codes[i]) << i;
        EXPECT_EQ(cursor, w.data() + c.consumed);
        std::string expected;
        // Every position is tried as the start of a number, so "296 293" expands to the two
        // messages in that order.
        for (const char* p = c.messages; *p; ++p) {
            if (std::string(p).rfind("296", 0) == 0) expected += m296;
            if (std::string(p).rfind("293", 0) == 0) expected += m293;
        }
        EXPECT_EQ(out.text(), expected);
    }

    // No words at all.
    CaptureOutput out;
    auto none = words({});
    char** cursor = none.data();
    int codes[2];
    int count = -1;
    // An empty list is an error, unlike a list whose first word has no %, which returns 0 with the
    // same count of 0.
    EXPECT_EQ(GetUserFormatList(&cursor, codes, 2, &count), -1);
    EXPECT_EQ(count, 0);
}

TEST(UserFormat, NeverStoresPastTheCapacity) {
    CaptureOutput out;
    // Five words meet room for two. All five are consumed, but only the codes of the first two are
    // stored.
    auto w = words({"%jn", "%id", "%st", "%o", "%jn"});
    char** cursor = w.data();
    int codes[3] = {0, 0, 0};   // the caller says 2: codes[2] must stay untouched
    int count = -1;
    EXPECT_EQ(GetUserFormatList(&cursor, codes, 2, &count), -1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(codes[0], 1);
    EXPECT_EQ(codes[1], 2);
    EXPECT_EQ(codes[2], 0);
    EXPECT_EQ(cursor, w.data() + 5);
    // The fifth word repeats a stored category and is reported.
    EXPECT_NE(out.text().find("2512-293"), std::string::npos);
}

// z_imax has a floor of -1 and the p_ functions a floor of 0. The second argument is the upper
// limit.
TEST(Clamps, Table) {
    EXPECT_EQ(z_imax(-5, 3), -1);
    EXPECT_EQ(z_imax(7, 3), 3);
    EXPECT_EQ(z_imax(2, 3), 2);
    EXPECT_EQ(p_imax(-5, 3), 0);
    EXPECT_EQ(p_imax(7, 3), 3);
    EXPECT_EQ(p_dmax(-0.5, 2.0), 0.0);
    EXPECT_EQ(p_dmax(3.0, 2.0), 2.0);
    EXPECT_EQ(p_dmax(1.5, 2.0), 1.5);
}

TEST(Exits, MessagesAndCodes) {
    MyName = "zvq";
    set_rc(0);
    EXPECT_EQ(get_rc(), 0);
    set_rc(1);
    EXPECT_EQ(get_rc(), 1);
    // The return code outlives this test, so it is set back to 0.
    set_rc(0);
    {
        CaptureOutput out;
        NewLine();
        EXPECT_EQ(out.text(), "\n");
    }
    // EXPECT_EXIT runs the block in a child process, so neither the exit nor the new printer
    // reaches this one. It matches standard error only. With output sent to standard output and an
    // empty pattern, this case checks just the status.
    EXPECT_EXIT(
        {
            Printer::setDefPrinter(new Printer(new PrinterToStdout(), D_ALWAYS));
            OutOfMemory();
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            Printer::setDefPrinter(new Printer(new PrinterToStderr(), D_ALWAYS));
            InternalErrors();
        },
        testing::ExitedWithCode(1), "zvq: 2512-176 Internal errors detected. Exiting.");
    EXPECT_EXIT(
        {
            Printer::setDefPrinter(new Printer(new PrinterToStderr(), D_ALWAYS));
            OutOfMemory();
        },
        testing::ExitedWithCode(1), "zvq: 2512-010 Unable to allocate memory.");
}
