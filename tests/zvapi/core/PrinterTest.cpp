/*
 * Follows a line from a printer to where it ends up: the main object, a route, the buffer kept for
 * a dump, or a log file that rotates. The printer's mask decides first, then the masks of the
 * routes and of the buffer. DeferredLines holds a thread's lines back before they reach the output
 * object, while LogBatch only puts off the write to the file, so the two differ in where another
 * thread's line lands. Printers and their objects are reference counted, and the tests that
 * replace the default printer in this process put the earlier one back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/PrinterToFile.h"
#include "zvapi/core/zvexcept.h"

namespace {

using coretest::Capture;

// A file that cannot be opened reads as empty text, so a check that the result is not empty also
// shows that the file exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch.path();
        // A fatal failure in SetUp keeps the test body from running, so no test builds its paths
        // on an empty directory name.
        ASSERT_FALSE(dir.empty());
    }
    coretest::ScratchDir scratch{"zvlog"};
    std::string dir;
};

}  // namespace

TEST(Printer, RoutesByMask) {
    auto* main_obj = new Capture;
    auto* errors = new Capture;
    auto* locks = new Capture;
    // The main object gets every line that passes this mask. A route gets only those that also
    // share a class with its own mask.
    Printer p(main_obj, D_ALWAYS | D_LOCK | D_SCHED);
    p.addRoute(errors, D_ALWAYS | D_ERROR);
    p.addRoute(locks, D_LOCK);
    p.print(D_ALWAYS, "a\n");
    p.print(D_LOCK, "l\n");
    p.print(D_SCHED, "s\n");
    p.print(D_STREAM, "not enabled\n");
    p.print(D_ERROR | D_SCHED, "e\n");  // enabled through D_SCHED, routed by D_ERROR
    EXPECT_EQ(main_obj->all(), "a\nl\ns\ne\n");
    EXPECT_EQ(errors->all(), "a\ne\n");
    EXPECT_EQ(locks->all(), "l\n");
    EXPECT_TRUE(p.flagIsSet(D_SCHED));
    EXPECT_FALSE(p.flagIsSet(D_STREAM));
}

TEST(Printer, DefaultPrinterMirrorsItsMask) {
    // getDefPrinter adds a reference for the caller. It keeps the old printer alive while others
    // are the default, and is given back at the end.
    Printer* saved = Printer::getDefPrinter();
    auto* a = new Printer(new Capture, D_ALWAYS | D_LOCK);
    auto* b = new Printer(new Capture, D_ALWAYS | D_STREAM);
    // Without these references a would be deleted as soon as b replaces it as the default, and it
    // is still used after that.
    a->get_ref();
    b->get_ref();
    Printer::setDefPrinter(a);
    EXPECT_TRUE(dprintf_flag_is_set(D_LOCK));
    EXPECT_FALSE(dprintf_flag_is_set(D_STREAM));
    Printer::setDefPrinter(b);
    EXPECT_FALSE(dprintf_flag_is_set(D_LOCK));
    EXPECT_TRUE(dprintf_flag_is_set(D_STREAM));
    // Only the default printer's flags are mirrored for the global check, so a change to another
    // printer must not show there.
    a->set_flags(D_ALWAYS | D_STREAM | D_LOCK);  // not the default: no effect
    EXPECT_FALSE(dprintf_flag_is_set(D_LOCK));
    b->add_flags(D_LOCK);
    EXPECT_TRUE(dprintf_flag_is_set(D_LOCK));
    b->disablePrint();
    EXPECT_FALSE(dprintf_flag_is_set(D_LOCK));
    EXPECT_TRUE(dprintf_flag_is_set(D_ALWAYS));  // still refused later by the switch
    Printer::setDefPrinter(saved);
    if (saved) saved->rel_ref();
    a->rel_ref();
    b->rel_ref();
}

// The printer's count runs 1, 2, 3, 2, 3, 2, 1 and then 0, where it is deleted together with its
// object. get_ref and rel_ref both return the count after the change.
TEST(Printer, ReferenceCounts) {
    int deleted = 0;
    Printer* saved = Printer::getDefPrinter();
    // The capture adds to this counter when it is deleted.
    auto* obj = new Capture(&deleted);
    auto* p = new Printer(obj, D_ALWAYS);
    EXPECT_EQ(obj->display_ref(), 1);  // held by the printer
    EXPECT_EQ(p->get_ref(), 1);
    Printer::setDefPrinter(p);
    EXPECT_EQ(p->display_ref(), 2);
    Printer* d = Printer::getDefPrinter();
    EXPECT_EQ(d, p);
    EXPECT_EQ(p->display_ref(), 3);
    Printer::setDefPrinter(nullptr);  // taken aside while no printer is default
    EXPECT_EQ(p->display_ref(), 2);
    Printer::setDefPrinter(d);
    EXPECT_EQ(d->rel_ref(), 2);
    EXPECT_EQ(p->rel_ref(), 1);  // the default's reference remains
    EXPECT_EQ(deleted, 0);
    Printer::setDefPrinter(saved);  // last reference goes: printer and object deleted
    EXPECT_EQ(deleted, 1);
    if (saved) saved->rel_ref();
}

TEST(Printer, StandardStreamsAndNames) {
    PrinterToStdout out;
    PrinterToStderr err;
    EXPECT_STREQ(out.getName(), "stdout");
    EXPECT_STREQ(err.getName(), "stderr");
    EXPECT_EQ(out.get_fp(), stdout);
    EXPECT_EQ(err.get_fp(), stderr);
    EXPECT_EQ(out.open(), 0);
    EXPECT_EQ(out.dcopy(1), -1);
    PrinterObj abstract;
    EXPECT_EQ(abstract.get_fp(), nullptr);
}

TEST(Printer, LogBufferDump) {
    auto* obj = new Capture;
    Printer p(obj, D_ALWAYS);
    // The codes tell two cases apart: -3 when no buffer was set up, -4 when there is one but it
    // holds nothing.
    EXPECT_EQ(p.dumpLogsToFile(), -3);
    // The buffer holds 16 bytes of D_LOCK lines. That class is not in the printer's mask, so its
    // lines are kept without being printed.
    p.setLogBuffer(16, D_LOCK);
    EXPECT_EQ(p.dumpLogsToFile(), -4);
    p.print(D_LOCK, "one....\n");    // 8 bytes, buffered
    p.print(D_LOCK, "two....\n");    // 16 bytes
    // The third line would make 24 bytes, so the oldest one goes and 16 remain.
    p.print(D_LOCK, "three..\n");    // over the limit: "one" dropped
    p.print(D_STREAM, "neither\n");  // neither printed nor buffered
    p.print(D_ALWAYS, "printed\n");
    EXPECT_EQ(obj->all(), "printed\n");
    // The dump writes to the printer's own object and empties the buffer, which is why a second
    // dump returns -4.
    EXPECT_EQ(p.dumpLogsToFile(), 0);
    EXPECT_EQ(obj->all(), "printed\ntwo....\nthree..\n");
    EXPECT_EQ(p.dumpLogsToFile(), -4);
}

TEST_F(LogFileTest, FileOpenedWithoutFollowingLinks) {
    // The target does not exist, so following the link would create it; its absence is checked
    // along with the failed open.
    std::string target = dir + "/target", link = dir + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    PrinterToFile viaLink(link.c_str(), "a");
    EXPECT_FALSE(viaLink.isOpen());
    EXPECT_NE(access(target.c_str(), F_OK), 0);

    std::string path = dir + "/plain";
    {
        // The inner block closes the file before its mode and content are looked at.
        PrinterToFile f(path.c_str(), "a");
        ASSERT_TRUE(f.isOpen());
        EXPECT_EQ(f.dprintfx("x\n", 2), 2);
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A new log can be read and written by its owner and by nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(path), "x\n");

    PrinterToFile devnull("/dev/null", "a");
    EXPECT_TRUE(devnull.isOpen());
}

TEST_F(LogFileTest, DaemonLogRotatesAtItsLimit) {
    DaemonLogSettings s;
    s.directory = dir.c_str();
    s.file = "NegotiatorLog";
    s.debug = "D_LOCK";
    s.max_size = 200;
    string error;
    ZvPrinter* p = open_daemon_log(s, &error);
    ASSERT_NE(p, nullptr) << error;
    p->get_ref();
    EXPECT_TRUE(p->flagIsSet(D_LOCK));
    EXPECT_FALSE(p->flagIsSet(D_STREAM));
    std::string path = dir + "/NegotiatorLog";
    for (int i = 0; i < 12; ++i) p->print(D_LOCK, "line %02d of the log file\n", i);  // 39 bytes with the stamp
    p->rel_ref();

    std::string cur = slurp(path), old = slurp(path + ".old");
    EXPECT_FALSE(old.empty());
    EXPECT_LE(cur.size(), 200u);
    EXPECT_LE(old.size(), 200u);
    // The newest line is in the file, every line whole and stamped.
    EXPECT_NE(cur.find("line 11 of the log file\n"), std::string::npos);
    std::istringstream lines(old + cur);
    std::string line;
    std::vector<int> numbers;
    while (std::getline(lines, line)) {
        // 15 characters of stamp and 23 of text; getline has taken the newline off.
        EXPECT_EQ(line.size(), 15u + 23u) << line;
        EXPECT_EQ(line[2], '/') << line;
        ASSERT_NE(line.find(" of the log file"), std::string::npos) << line;
        // Skips the 15 characters of the stamp and the 5 of "line ". atoi reads decimal, so "08"
        // gives 8 despite its leading zero.
        numbers.push_back(std::atoi(line.c_str() + 20));
    }
    // 39 bytes a line: five fit in 200, so the two files hold lines 5..11.
    std::vector<int> expect = {5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(numbers, expect);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, DaemonLogRefusals) {
    string error;
    DaemonLogSettings s;
    // Settings that name neither a directory nor a file are refused, with a message.
    EXPECT_EQ(open_daemon_log(s, &error), nullptr);
    EXPECT_FALSE(error.empty());
    s.directory = dir.c_str();
    // A file name must not lead out of the log directory, neither at once nor by way of a
    // subdirectory as in the next case.
    s.file = "../escape";
    EXPECT_EQ(open_daemon_log(s, &error), nullptr);
    s.file = "sub/../../escape";
    EXPECT_EQ(open_daemon_log(s, &error), nullptr);
    std::string link = dir + "/Log";
    ASSERT_EQ(symlink("/etc/passwd", link.c_str()), 0);
    s.file = "Log";
    EXPECT_EQ(open_daemon_log(s, &error), nullptr);
    // The find of this string type returns -1 when there is no match, not npos.
    EXPECT_NE(error.find("cannot open"), -1) << error;
}

// A line goes to the same place whether it is formatted on the stack, too
// long for that, or handed over already formatted.
TEST(Printer, EveryFormOfALineTakesTheSameRoute) {
    const std::string long_text = std::string(600, 'x') + "\n";
    enum Form { SHORT, LONG, TEXT };
    struct Case {
        Form form;
        uint64_t flags;
        bool held;
        // In this column and the next, "P" stands for the whole line and an empty text for
        // nothing.
        const char* printed;   // what the object has after the line
        const char* buffered;  // what a dump then adds
    };
    // The printer enables D_ALWAYS and D_SCHED and buffers D_LOCK, while D_STREAM is in neither
    // mask, so its lines must vanish in all three forms.
    const Case cases[] = {
        {SHORT, D_ALWAYS, false, "P", ""}, {SHORT, D_LOCK, false, "", "P"}, {SHORT, D_STREAM, false, "", ""},
        {LONG, D_ALWAYS, false, "P", ""},  {LONG, D_LOCK, false, "", "P"},  {LONG, D_STREAM, false, "", ""},
        {TEXT, D_ALWAYS, false, "P", ""},  {TEXT, D_LOCK, false, "", "P"},  {TEXT, D_STREAM, false, "", ""},
        {SHORT, D_SCHED, true, "P", ""},   {LONG, D_SCHED, true, "P", ""},  {TEXT, D_SCHED, true, "P", ""},
        {TEXT, D_LOCK, true, "", "P"},
    };
    for (const Case& c : cases) {
        const std::string line = c.form == LONG ? long_text : "line 7 of " + std::to_string(c.form) + "\n";
        auto* obj = new Capture;
        auto p = Ref<Printer>::make("test", obj, D_ALWAYS | D_SCHED);
        p->setLogBuffer(4096, D_LOCK);
        {
            // The optional lets one block serve both kinds of case: the hold exists only if asked
            // for, and ends with the block, before the output is compared.
            std::optional<DeferredLines> hold;
            if (c.held) hold.emplace();
            if (c.form == TEXT) p->print_text(c.flags, line.data(), line.size());
            else if (c.form == LONG) p->print(c.flags, "%s", line.c_str());
            else p->print(c.flags, "line %d of %d\n", 7, (int)c.form);
            if (c.held) {
                EXPECT_EQ(obj->all(), "") << c.form << " " << c.flags;
            }
        }
        auto expect = [&line](const char* mark) { return *mark ? line : std::string(); };
        EXPECT_EQ(obj->all(), expect(c.printed)) << c.form << " " << c.flags;
        // The dump comes after the first comparison because it writes to the same object; whatever
        // it adds must have come from the buffer.
        p->dumpLogsToFile();
        EXPECT_EQ(obj->all(), expect(c.printed) + expect(c.buffered)) << c.form << " " << c.flags;
    }
}

TEST(DeferredLines, HeldUntilTheOutermostEndsThenWrittenInOrder) {
    auto* obj = new Capture;
    auto* other_obj = new Capture;
    auto p = Ref<Printer>::make("test", obj, D_ALWAYS | D_SCHED);
    auto other = Ref<Printer>::make("test", other_obj, D_ALWAYS);
    p->setLogBuffer(64, D_LOCK);
    {
        // One hold covers all printers the thread writes to. When it ends, each line goes to the
        // printer it was meant for.
        DeferredLines outer;
        p->print(D_ALWAYS, "one\n");
        other->print(D_ALWAYS, "elsewhere\n");
        {
            DeferredLines inner;
            p->print(D_SCHED, "two\n");
            p->print(D_LOCK, "buffered\n");
            p->print(D_STREAM, "not enabled\n");
        }
        EXPECT_EQ(obj->all(), "");  // the inner scope does not write
        EXPECT_EQ(other_obj->all(), "");
        // The end of the inner scope must leave the outer hold in force, so this line waits as
        // well.
        p->print(D_ALWAYS, "three\n");
    }
    EXPECT_EQ(obj->all(), "one\ntwo\nthree\n");
    EXPECT_EQ(other_obj->all(), "elsewhere\n");
    // A buffered class stays buffered after its hold.
    EXPECT_EQ(p->dumpLogsToFile(), 0);
    EXPECT_EQ(obj->all(), "one\ntwo\nthree\nbuffered\n");
    // After the scope lines go out at once again.
    p->print(D_ALWAYS, "four\n");
    EXPECT_EQ(obj->last(), "four\n");
}

TEST(DeferredLines, AnotherThreadsLinesAreNotHeld) {
    auto* obj = new Capture;
    auto p = Ref<Printer>::make("test", obj, D_ALWAYS);
    {
        DeferredLines held;
        p->print(D_ALWAYS, "mine\n");
        // The thread is joined inside the scope, so its line is out before the held one is
        // written, though it was logged later.
        std::thread([&p] { p->print(D_ALWAYS, "theirs\n"); }).join();
        EXPECT_EQ(obj->all(), "theirs\n");
    }
    EXPECT_EQ(obj->all(), "theirs\nmine\n");
}

TEST(DeferredLinesDeathTest, AFatalEndWritesTheHeldLinesFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto fatal = [] {
        // This replaces the default printer in the child process of the death test only, so
        // nothing has to be put back.
        Printer::setDefPrinter(new Printer(new PrinterToStderr(), D_ALWAYS));
        DeferredLines held;
        dprintfx(D_ALWAYS, "held line\n");
        // The process ends inside this call, before the scope of the hold does. The held line can
        // therefore appear only if the fatal path writes it out, and the pattern below wants it
        // ahead of the fatal message.
        zvexcept("the end");
    };
    EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), "held line\n.*FATAL ERROR: the end");
}

TEST_F(LogFileTest, ABatchsLinesReachTheFileTogetherAndInOrder) {
    std::string path = dir + "/Log";
    auto* obj = new PrinterToLogFile(path.c_str(), 0, 0);
    ASSERT_TRUE(obj->isOpen());
    auto p = Ref<Printer>::make("test", obj, D_ALWAYS);
    {
        // Unlike a deferred line, a batched one already has its place in the log and only its
        // write waits. The other thread's line therefore pushes "one" and "two" out ahead of
        // itself, where under DeferredLines it would come first.
        LogBatch outer;
        p->print(D_ALWAYS, "one\n");
        {
            LogBatch inner;
            p->print(D_ALWAYS, "two\n");
        }
        EXPECT_EQ(slurp(path), "");  // the inner scope does not write
        // A line of a thread outside any scope goes out at once, after what
        // is pending.
        std::thread([&p] { p->print(D_ALWAYS, "theirs\n"); }).join();
        std::string now = slurp(path);
        EXPECT_NE(now.find("one\n"), std::string::npos) << now;
        EXPECT_NE(now.find("theirs\n"), std::string::npos) << now;
        p->print(D_ALWAYS, "three\n");
        // The batch goes on after that early write: lines logged later wait again.
        EXPECT_EQ(slurp(path).find("three"), std::string::npos);
        // A partial line is stamped once, when it starts.
        p->print(D_ALWAYS, "four ");
        p->print(D_ALWAYS, "and more\n");
    }
    std::istringstream lines(slurp(path));
    std::string line;
    std::vector<std::string> texts;
    while (std::getline(lines, line)) {
        ASSERT_GE(line.size(), 15u) << line;
        EXPECT_EQ(line[2], '/') << line;
        // Drops the stamp. "four and more" came from two prints, so a second stamp would show up
        // in the middle of it.
        texts.push_back(line.substr(15));
    }
    std::vector<std::string> expect = {"one", "two", "theirs", "three", "four and more"};
    EXPECT_EQ(texts, expect);
    // The size the object keeps must match the file, stamps included, because rotation depends on
    // it.
    EXPECT_EQ(obj->size(), (int64_t)slurp(path).size());
}

TEST_F(LogFileTest, ABatchWritesWhenItsTextGrowsLargeAndRotatesWhole) {
    // Past 64 kB of pending text a batch writes without waiting for its end.
    {
        std::string path = dir + "/Big";
        // With a size limit of 0 the file does not rotate, however much is written.
        auto p = Ref<Printer>::make("test", new PrinterToLogFile(path.c_str(), 0, 0), D_ALWAYS);
        LogBatch batch;
        // Each line takes 1015 bytes: 999 of text, the newline and 15 of stamp. 64 lines make
        // 64960 bytes, just short of 64 kB, and 65 make 65975.
        const std::string text(999, 'x');
        for (int i = 0; i < 80; ++i) p->print(D_ALWAYS, "%s\n", text.c_str());
        // Read while the batch is still open, so what is found was written early. Less than the
        // full 80 lines shows that the rest is still pending.
        const size_t written = slurp(path).size();
        EXPECT_GE(written, 64u * 1024);
        EXPECT_LT(written, 80u * 1015);
        EXPECT_EQ(written % 1015, 0u);  // whole lines only
    }
    // A rotation inside a batch puts the pending lines in the old file.
    std::string path = dir + "/Rotated";
    // The limit and the 39-byte lines are those of the daemon log test, and so are the numbers
    // expected: pending text counts towards the limit as written text does.
    auto* obj = new PrinterToLogFile(path.c_str(), 200, 0);
    auto p = Ref<Printer>::make("test", obj, D_ALWAYS);
    {
        LogBatch batch;
        for (int i = 0; i < 12; ++i) p->print(D_ALWAYS, "line %02d of the log file\n", i);
    }
    std::istringstream lines(slurp(path + ".old") + slurp(path));
    std::string line;
    std::vector<int> numbers;
    while (std::getline(lines, line)) numbers.push_back(std::atoi(line.c_str() + 20));
    std::vector<int> expect = {5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(numbers, expect);
    EXPECT_LE(slurp(path + ".old").size(), 200u);
    EXPECT_EQ(obj->size(), (int64_t)slurp(path).size());
}

TEST(LogBatchDeathTest, AFatalEndWritesThePendingLinesFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto fatal = [] {
        Printer::setDefPrinter(new Printer(new PrinterToStderr(), D_ALWAYS));
        // As with held lines, the process ends before this scope does, so the fatal path has to
        // write out what is pending.
        LogBatch batch;
        dprintfx(D_ALWAYS, "pending line\n");
        zvexcept("the end");
    };
    EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), "pending line\n.*FATAL ERROR: the end");
}
