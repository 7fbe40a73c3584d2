#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "CoreTestSupport.h"
#include "zvapi/core/Catalog.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"

namespace {

using coretest::Capture;

// Builds a catalogue with gencat in a scratch directory.
class CatalogFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch.path();
        ASSERT_FALSE(dir.empty());
        std::ofstream msg(dir + "/test.msg");
        msg << "$set 1\n"
            << "9 %1$s: 2512-010 Kein Speicher.\\n\n"
            << "10 %1$s: bad %2$d swapped\\n\n"   // the default takes (string, string)
            << "11 %2$s before %1$s\\n\n"
            << "$set 15\n"
            << "6 %1$s\\n\n";
        msg.close();
        cat = dir + "/test.cat";
        std::string cmd = "gencat " + cat + " " + dir + "/test.msg";
        if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "gencat not usable";
    }
    coretest::ScratchDir scratch{"zvcat"};
    std::string dir, cat;
};

}  // namespace

TEST(PrintfArguments, SameArgumentsTable) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"%s %d", "%s and %d", true},
        {"%1$s %2$d", "%s %d", true},
        {"%2$d %1$s", "%s %d", true},
        {"%s %d", "%d %s", false},
        {"%s", "%s %s", false},
        {"%ld", "%d", false},
        {"%lld", "%qd", true},
        {"%5.2f%%", "%e", true},
        {"%*d", "%d %d", true},
        {"%s %n", "%s %n", false},      // writing conversions are never trusted
        {"%1$s %s", "%s %s", false},    // mixed forms
        {"%2$s", "%s %s", false},       // a gap in the positions
        {"100%", "100", false},         // dangling '%'
        {"%1$s: %1$s", "%s", true},     // one argument used twice
        {"%1$s: %1$d", "%s", false},
        {"no args", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(same_printf_arguments(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(Catalog, MissingCatalogueGivesDefaults) {
    Catalog c("zorv-no-such-catalogue.cat");
    EXPECT_FALSE(c.isOpen());
    const char* d = "%1$s: default\n";
    EXPECT_EQ(c.format(1, 9, d), d);
    EXPECT_STREQ(zv_catgets(c.handle(), 1, 9, "x"), "x");
    EXPECT_STREQ(zv_catgets(c.handle(), 1, 9, nullptr), "");
}

TEST_F(CatalogFile, CatalogueTextsAndFallbacks) {
    Catalog c(cat.c_str());
    ASSERT_TRUE(c.isOpen());
    struct Case {
        int set, number;
        const char* dflt;
        const char* expect;
    } cases[] = {
        {1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", "%1$s: 2512-010 Kein Speicher.\n"},
        {1, 10, "%1$s: %2$s\n", "%1$s: %2$s\n"},             // argument kinds differ
        {1, 11, "%1$s after %2$s\n", "%2$s before %1$s\n"},  // reordered, same kinds
        {1, 12, "missing\n", "missing\n"},
        {2, 1, "no such set\n", "no such set\n"},
        {15, 6, "%1$s\n", "%1$s\n"},
    };
    for (const auto& k : cases) EXPECT_STREQ(c.format(k.set, k.number, k.dflt), k.expect) << k.set << "/" << k.number;

    // Through a printer and dprintfx.
    Printer* saved = Printer::getDefPrinter();
    auto* cap = new Capture;
    auto* p = new ZvPrinter(cap, D_ALWAYS);
    p->get_ref();
    EXPECT_EQ(p->catalog(cat.c_str(), "zvtest", 0), 0);
    EXPECT_NE(p->getCatd(), reinterpret_cast<nl_catd>(-1));
    Printer::setDefPrinter(p);
    EXPECT_STREQ(dprintf_command(), "zvtest");
    dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", "zvtest");
    EXPECT_EQ(cap->last(), "zvtest: 2512-010 Kein Speicher.\n");
    dprintfx(0x83, 1, 10, "%1$s: %2$s\n", "zvtest", "text");
    EXPECT_EQ(cap->last(), "zvtest: text\n");
    dprintfx(0x83, 1, 11, "%1$s after %2$s\n", "A", "B");
    EXPECT_EQ(cap->last(), "B before A\n");
    // Without the 0x80 flag no lookup happens.
    dprintfx(3, "%1$s: 2512-010 Unable to allocate memory.\n", "zvtest");
    EXPECT_EQ(cap->last(), "zvtest: 2512-010 Unable to allocate memory.\n");
    string buf;
    dprintfToBuf(buf, 0x82, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", "zvtest");
    EXPECT_EQ(buf, "zvtest: 2512-010 Kein Speicher.\n");
    Printer::setDefPrinter(saved);
    if (saved) saved->rel_ref();
    p->rel_ref();
}
