/*
 * Sends lines through the global logging calls and reads back what reached a capturing printer
 * that the fixture makes the default. The flags of a line are compared with the classes enabled on
 * that printer before anything is formatted, and the catalogue marker changes how the arguments
 * are read, not whether the line prints. The tests also cover the parsing of debug settings,
 * formatting into a buffer, which does without the printer, and lines from several threads at
 * once.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"

namespace {

// A capturing printer is the default for each test.
class LogTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so the guard has to stay first: the
    // two pointers below are read from it.
    coretest::CaptureDefault guard;
    Printer* printer = guard.printer();
    coretest::Capture* cap = guard.capture();
};

}  // namespace

TEST_F(LogTest, CatalogueMessageDefaultTextWithPositionalArguments) {
    // No catalogue installed under this name: the default text is used.
    printer->catalog("zorv-test-none.cat", "zvq", 0);
    // In the catalogue form the message set and number stand between the flags and the default
    // text, and the text's own arguments follow it.
    dprintfx(0x83, 15, 89,
             "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
             "Exiting.\n",
             "zvq");
    // The first argument is padded on the right to 16 columns, so 13 blanks follow "zvq" before
    // the blank in the format itself.
    dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", "zvq", "4.1.1.11", "b1", "2012/05/30",
             "RHEL  5.0", 212);
    // Arguments taken out of order.
    dprintfx(0x83, 3, 4, "%2$s then %1$s\n", "first", "second");
    auto texts = cap->texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0],
              "zvq: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
              "Exiting.\n");
    EXPECT_EQ(texts[1], "zvq              4.1.1.11  b1  2012/05/30  RHEL  5.0  212\n");
    EXPECT_EQ(texts[2], "second then first\n");
}

TEST_F(LogTest, ClassesPrintOnlyWhenEnabled) {
    struct Case {
        // D_ALWAYS is added to this mask for each case, so 0 means that nothing beyond it is
        // enabled.
        uint64_t enabled;
        uint64_t line;
        bool prints;
    } cases[] = {
        {0, D_ALWAYS, true},
        {0, D_LOCK, false},
        {0, D_CATALOG | D_ERROR, false},
        {0, D_CATALOG | D_ERROR | D_ALWAYS, true},
        {D_LOCK, D_LOCK, true},
        {D_LOCK, D_STREAM, false},
        {D_LOCK, D_STREAM | D_LOCK, true},          // any enabled class is enough
        {D_FAIRSHARE, D_FAIRSHARE, true},           // bits above 32
        {D_JXWIRE, D_JXWIRE, true},
        {D_ENTRY, D_REQUEST, false},
    };
    // Each case logs the same classes once in the plain form and once in the catalogue form, so
    // the capture holds two texts or none. The marker alone enables nothing: D_CATALOG with
    // D_ERROR stays silent until D_ERROR or another of the line's classes is on.
    for (const auto& c : cases) {
        printer->set_flags(D_ALWAYS | c.enabled);
        cap->clear();
        EXPECT_EQ(dprintf_flag_is_set(c.line), c.prints) << std::hex << c.enabled << " " << c.line;
        dprintfx(c.line, "line %d\n", 7);
        dprintfx(c.line | D_CATALOG, 2, 3, "cat %1$d\n", 8);
        EXPECT_EQ(cap->texts().size(), c.prints ? 2u : 0u) << std::hex << c.enabled << " " << c.line;
    }
}

TEST_F(LogTest, DisabledLineIsNotFormatted) {
    // A %s given a bad pointer would crash if formatting happened.
    printer->set_flags(D_ALWAYS);
    const char* bad = reinterpret_cast<const char*>(0x10);
    dprintfx(D_LOCK, "%s\n", bad);
    dprintfx(D_LOCK | D_CATALOG, 1, 2, "%1$s\n", bad);
    EXPECT_TRUE(cap->texts().empty());
}

TEST_F(LogTest, OutputSwitchAndNoDefaultPrinter) {
    // enablePrint returns the setting it replaces, so 1 here says that printing was on, and the 0
    // further down that this call took effect.
    EXPECT_EQ(printer->enablePrint(0), 1);
    dprintfx(D_ALWAYS, "hidden\n");
    EXPECT_EQ(printer->enablePrint(1), 0);
    dprintfx(D_ALWAYS, "shown\n");
    EXPECT_EQ(cap->all(), "shown\n");

    // The default holds a reference of its own, which goes here. The printer must have another one
    // to be alive when it is set back below.
    Printer::setDefPrinter(nullptr);
    EXPECT_EQ(Printer::defPrinter(), nullptr);
    dprintfx(D_ALWAYS, "nowhere\n");  // must not crash
    Printer::setDefPrinter(printer);
    // A line logged while there is no default printer is lost; it is not kept for the next one.
    EXPECT_EQ(cap->all(), "shown\n");
}

TEST_F(LogTest, DebugSettingNamesAndNumbers) {
    struct Case {
        const char* setting;
        uint64_t mask;
        // Collects the words that were not understood, in their order and separated by a blank.
        const char* unknown;
    } cases[] = {
        {"D_LOCK D_STREAM", D_LOCK | D_STREAM, ""},
        {"d_lock,D_FULLDEBUG", D_LOCK | D_FULLDEBUG, ""},
        {"LOCK", D_LOCK, ""},
        {"0x20 0x2000000000", D_LOCK | D_FAIRSHARE, ""},
        {"D_ALL -D_LOCK", D_ALL & ~D_LOCK, ""},
        {"D_LOCK D_BOGUS 0xzz", D_LOCK, "D_BOGUS 0xzz"},
        {"", 0, ""},
        {nullptr, 0, ""},
        {"0x80", 0, ""},  // the catalogue marker is no class
    };
    // Names work in either case and with or without the D_ prefix, blanks and commas both separate
    // them, hexadecimal numbers are taken as masks, and a leading minus takes a class out of what
    // came before it.
    for (const auto& c : cases) {
        // Filled beforehand, so that a setting with nothing unknown must also clear the string.
        string unknown("x");
        EXPECT_EQ(parse_debug_classes(c.setting, &unknown), c.mask) << (c.setting ? c.setting : "null");
        EXPECT_EQ(unknown, c.unknown) << (c.setting ? c.setting : "null");
    }
    // D_ALWAYS is added though the setting does not name it, and the result replaces the flags of
    // the default printer.
    EXPECT_EQ(set_debug_classes("D_SCHED"), D_ALWAYS | D_SCHED);
    EXPECT_TRUE(dprintf_flag_is_set(D_SCHED));
    EXPECT_FALSE(dprintf_flag_is_set(D_LOCK));
    EXPECT_EQ(printer->flags(), D_ALWAYS | D_SCHED);
}

TEST_F(LogTest, ToBufFormatsWhateverTheFlags) {
    string buf("old text");
    // The precision cuts the text to "abcde", and the bar makes 6, the length returned. The old
    // content is replaced, not added to.
    EXPECT_EQ(dprintfToBuf(buf, D_ERROR, "%-5.5s|", "abcdefgh"), 6);
    EXPECT_EQ(buf, "abcde|");
    dprintfToBuf(buf, 0x82, 14, 772, "%1$s-%2$d\n", "sep", 3);
    EXPECT_EQ(buf, "sep-3\n");
    EXPECT_TRUE(cap->texts().empty());
    // A long text is not cut.
    std::string big(5000, 'x');
    dprintfToBuf(buf, 3, "%s", big.c_str());
    EXPECT_EQ(buf.length(), 5000);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
    printer->set_flags(D_ALWAYS | D_LOCK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // Lines of two threads mixed within one text would break its beginning or its end, and
            // a lost line would break the total of 8 * 500 = 4000.
            for (int i = 0; i < 500; ++i) dprintfx(D_LOCK, "thread %d line %d end\n", t, i);
        });
    for (auto& th : threads) th.join();
    auto texts = cap->texts();
    ASSERT_EQ(texts.size(), 4000u);
    for (const auto& s : texts) {
        EXPECT_EQ(s.rfind("thread ", 0), 0u);
        EXPECT_EQ(s.substr(s.size() - 5), " end\n");
    }
}
