/*
 * Checks how configuration text becomes entries, from the bottom up: split_logical_lines joins
 * continued lines, ConfigFile reads keyword lines, and AdminFile reads labelled stanzas with their
 * sub-stanzas. The parsers return false on a fault and describe it in ConfigErrors, where the
 * tests look at the line number and a fragment of the message rather than its full wording.
 * parse_text takes the text itself plus a name to show in errors, while the parse_file tests use
 * real paths.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "zvapi/config/AdminFile.h"
#include "zvapi/config/ConfigFile.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/CoreTestSupport.h"

TEST(LogicalLines, ContinuationCommentsAndCarriageReturns) {
    auto lines = split_logical_lines(
        "# comment\r\n"
        "A = 1\r\n"
        "\n"
        "B = x \\\n"
        "    y \\\n"
        "# a comment inside the continuation\n"
        "    z\n"
        "   # indented comment\n"
        "C = last");
    // Three lines remain of nine physical ones. The count is asserted because the checks below
    // index into the result.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "A = 1");
    EXPECT_EQ(lines[0].line, 2);
    // The indentation of each continued line goes and a single space joins the parts; the comment
    // in between neither ends the continuation nor adds to the text.
    EXPECT_EQ(lines[1].text, "B = x y z");
    EXPECT_EQ(lines[1].line, 4);
    EXPECT_EQ(lines[2].text, "C = last");
    EXPECT_EQ(lines[2].line, 9);
}

TEST(ConfigFile, KeywordsValuesAndSubscripts) {
    ConfigFile cf;
    ConfigErrors errs;
    ASSERT_TRUE(cf.parse_text("log = /var/log\n"
                              "START_CLASS[Small] = (Small < 2)\n"
                              "MACHPRIO = 0 - (LoadAvg) # not a comment\n"
                              "LOG = /other\n"
                              "EMPTY =\n",
                              "t.cfg", errs));
    EXPECT_TRUE(errs.empty());
    ASSERT_NE(cf.find("LOG"), nullptr);
    EXPECT_EQ(cf.find("Log")->value, "/other");  // later definition wins
    EXPECT_EQ(cf.find("LOG")->line, 4);
    ASSERT_NE(cf.find("start_class", "Small"), nullptr);
    EXPECT_EQ(cf.find("START_CLASS", "Small")->value, "(Small < 2)");
    EXPECT_EQ(cf.find("START_CLASS", "small"), nullptr);  // the name keeps its case
    // A # starts a comment only at the beginning of a line; after a value it belongs to the value.
    EXPECT_EQ(cf.find("MACHPRIO")->value, "0 - (LoadAvg) # not a comment");
    EXPECT_EQ(cf.find("EMPTY")->value, "");
    EXPECT_EQ(cf.family("START_CLASS").size(), 1u);
    // Five assignments leave four entries, because LOG and log are the same keyword and the second
    // replaces the first, line number included.
    EXPECT_EQ(cf.entries().size(), 4u);
}

TEST(ConfigFile, MalformedLinesNameFileAndLine) {
    struct Case {
        const char* text;
        int line;
        const char* fragment;
    } cases[] = {
        {"A = 1\njust words\n", 2, "expected \"KEYWORD = value\""},
        {"1ABC = 2\n", 1, "not a valid keyword"},
        {"A B = 2\n", 1, "not a valid keyword"},
        {"X[] = 2\n", 1, "not a valid keyword"},
        {"X[a b] = 2\n", 1, "not a valid keyword"},
        {"= 2\n", 1, "not a valid keyword"},
    };
    for (const Case& c : cases) {
        ConfigFile cf;
        ConfigErrors errs;
        EXPECT_FALSE(cf.parse_text(c.text, "bad.cfg", errs)) << c.text;
        ASSERT_EQ(errs.size(), 1u) << c.text;
        EXPECT_EQ(errs[0].line, c.line) << c.text;
        // text() puts file and line in front of the message, while message holds the fault alone.
        // This string's find gives -1 when nothing matches.
        EXPECT_NE(errs[0].text().find(string::format("bad.cfg:%d: ", c.line).c_str()), -1) << errs[0].text();
        EXPECT_NE(errs[0].message.find(c.fragment), -1) << errs[0].message;
    }
}

TEST(ConfigFile, MissingFileIsAnError) {
    ConfigFile cf;
    ConfigErrors errs;
    EXPECT_FALSE(cf.parse_file("/nonexistent/zorv/config", errs));
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].line, 0);
    EXPECT_NE(errs[0].text().find("/nonexistent/zorv/config: cannot open"), -1);
}

// A device, a pipe or a directory named as a file is refused at once: it
// would never end (or block the open), and must neither hang nor exhaust
// memory.
TEST(ConfigFile, OnlyRegularFilesAreRead) {
    coretest::ScratchDir dir("zvcfg");
    ASSERT_FALSE(dir.path().empty());
    std::string fifo = dir.path() + "/pipe";
    // Nothing ever writes to this pipe, so a plain blocking open for reading would wait forever
    // and hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {std::string("/dev/zero"), fifo, dir.path()}) {
        ConfigFile cf;
        ConfigErrors errs;
        EXPECT_FALSE(cf.parse_file(string(path.c_str()), errs)) << path;
        ASSERT_EQ(errs.size(), 1u) << path;
        EXPECT_NE(errs[0].message.find("not a regular file"), -1) << errs[0].text();
    }
    // Through LOCAL_CONFIG the same: one fault, no configuration.
    ConfigSource src;
    src.config_text = "LOCAL_CONFIG = /dev/zero\n";
    ConfigErrors errs;
    ConfigRef ref = ConfigRef::adopt(ZvConfig::build(src, errs));
    bool named = false;
    // The errors are searched, not counted, so other faults reported for this one-line
    // configuration do not disturb the check.
    for (const auto& e : errs) named = named || e.text().find("/dev/zero: cannot read") != -1;
    EXPECT_TRUE(named);
}

TEST(AdminFile, StanzasTypesAndSubStanzas) {
    AdminFile af;
    ConfigErrors errs;
    ASSERT_TRUE(af.parse_text("default: type = user\n"
                              "   maxjobs = 4\n"
                              "small:\n"
                              "   type = Class\n"
                              "   MaxJobs = 10\n"
                              "   user alice {\n"
                              "      maxjobs = 1\n"
                              "   }\n"
                              "   user default {\n"
                              "   }\n"
                              "node1.example.com: type = machine\n"
                              "   feature = a b \\\n"
                              "             c\n",
                              "admin", errs))
        << (errs.empty() ? "" : errs[0].text().c_str());
    const auto& st = af.stanzas();
    // Only labels open a stanza; the two user blocks in small are kept in its subs and do not
    // count here.
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(st[0].label, "default");
    EXPECT_EQ(st[0].type, "user");
    // The type is held apart from the entries, so maxjobs is the only one left. It may follow the
    // label on the same line, as here, or stand on a line of its own, as in small.
    ASSERT_EQ(st[0].entries.size(), 1u);
    // Type and keyword are both stored in lower case: Class becomes class and MaxJobs becomes
    // maxjobs.
    EXPECT_EQ(st[1].type, "class");
    EXPECT_EQ(st[1].entries[0].keyword, "maxjobs");
    ASSERT_EQ(st[1].subs.size(), 2u);
    EXPECT_EQ(st[1].subs[0].name, "alice");
    EXPECT_EQ(st[1].subs[0].entries[0].value, "1");
    // An empty sub-stanza is still kept, and default is accepted as its name.
    EXPECT_EQ(st[1].subs[1].name, "default");
    EXPECT_EQ(st[2].label, "node1.example.com");
    EXPECT_EQ(st[2].entries[0].value, "a b c");
    EXPECT_EQ(st[2].entries[0].line, 12);
}

TEST(AdminFile, MalformedTextGivesLineAndFault) {
    struct Case {
        const char* text;
        int line;
        const char* fragment;
    } cases[] = {
        {"maxjobs = 3\n", 1, "before the first stanza"},
        {"a: type = user\n  maxjobs 3\n", 2, "expected \"keyword = value\""},
        {"a:\n  maxjobs = 3\n", 1, "has no type"},
        {"a: type = class\n  user bob {\n  maxjobs = 1\n", 2, "not closed"},
        {"a: type = class\n  }\n", 2, "without an open sub-stanza"},
        {"a: type = user\n  type = group\n", 2, "type is given twice"},
        {"bad label: type = user\n", 1, "not a valid stanza label"},
        {"a: type = class\n  group x {\n  }\n", 2, "expected \"user NAME {\""},
    };
    for (const Case& c : cases) {
        AdminFile af;
        ConfigErrors errs;
        EXPECT_FALSE(af.parse_text(c.text, "adm", errs)) << c.text;
        ASSERT_FALSE(errs.empty()) << c.text;
        EXPECT_EQ(errs[0].line, c.line) << c.text << errs[0].text();
        EXPECT_NE(errs[0].message.find(c.fragment), -1) << errs[0].message;
    }
}
