// The history records and the accounting summary over them: the line form
// survives the trip, broken lines are refused, filters and 64-bit time
// windows select, jobs are counted once per row.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "zvapi/core/Printer.h"
#include "zvapi/core/PrinterToFile.h"
#include "zvapi/model/api/ZvSummary.h"

namespace {

// What the default printer prints while it lives.
class CaptureOutput {
public:
    // The temporary file has no name and goes away when it is closed, so there is nothing to
    // remove afterwards.
    CaptureOutput() : fp_(std::tmpfile()) {
        Printer::setDefPrinter(new Printer(new PrinterToFile(fp_, "capture"), D_ALWAYS));
    }
    ~CaptureOutput() {
        // The default printer is taken away before the file is closed; the other way round, a
        // later message could be written to a closed FILE.
        Printer::setDefPrinter(nullptr);
        std::fclose(fp_);
    }
    std::string text() {
        // A stdio stream must be flushed or repositioned between writing and reading. The rewind
        // also makes the text start with the first message printed.
        std::fflush(fp_);
        std::rewind(fp_);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, fp_)) > 0) out.append(buf, n);
        return out;
    }

private:
    FILE* fp_;
};

// A finished record with every field filled but the account and whatever HistoryRecord sets by
// itself. The tests change single fields of a copy, and the summary's expected figures are worked
// out from these values.
HistoryRecord sample() {
    HistoryRecord r;
    r.job = "vm.1";
    r.step = "vm.1.0";
    r.jobName = "my job";  // a blank, escaped
    r.user = "alice";
    r.group = "staff";
    r.unixgroup = "-";
    r.cls = "small%";
    r.queued = 4102444800;  // 2100: past 32 bits
    r.started = 4102444810;
    r.completed = 4102444870;
    r.code = 0;
    r.state = "completed";
    r.nodes = 2;
    r.tasks = 4;
    // Microseconds: 240000000 is the 240.0 seconds seen in the summary's rows.
    r.stepCpuUs = 240000000;
    r.machines = {"m1", "m2"};
    return r;
}

TEST(History, LineSurvivesTheTrip) {
    const HistoryRecord r = sample();
    const std::string line = format_history_line(r);
    EXPECT_EQ(line,
              "ZVH1 vm.1 vm.1.0 my%20job alice staff %2D small%25 - 4102444800 4102444810 4102444870 0 completed 2 4 "
              "240000000 0 m1+m2\n");
    HistoryRecord back;
    // The parser is handed the line without its newline, hence the size less one.
    ASSERT_TRUE(parse_history_line(line.data(), line.size() - 1, back));
    EXPECT_EQ(back.jobName, "my job");
    // A bare "-" in the line stands for an empty field, as the account shows. A value that really
    // is "-" is therefore written as %2D, or it would come back empty.
    EXPECT_EQ(back.unixgroup, "-");
    EXPECT_EQ(back.cls, "small%");
    EXPECT_EQ(back.account, "");
    EXPECT_EQ(back.completed, 4102444870);
    EXPECT_EQ(back.machines, (std::vector<std::string>{"m1", "m2"}));
}

TEST(History, BrokenLinesAreRefused) {
    const std::string good = format_history_line(sample());
    const std::string body = good.substr(0, good.size() - 1);
    // Each entry breaks one rule: the leading tag, the number of fields (one too many, one too
    // few), a time that is no number or is negative, an escape cut short, a code too large, an
    // empty job, and a doubled blank, which counts as an empty field.
    const std::vector<std::string> bad = {
        "",
        "ZVH2" + body.substr(4),
        body + " extra",
        body.substr(0, body.rfind(' ')),
        "ZVH1 vm.1 vm.1.0 a b c d e f x 1 1 0 completed 1 1 0 0 -",
        "ZVH1 vm.1 vm.1.0 a b c d e f -5 1 1 0 completed 1 1 0 0 -",
        "ZVH1 vm.1 vm.1.0 a b c d e f 1 1 1 0 completed 1 1 0 0 bad%2",
        "ZVH1 vm.1 vm.1.0 a b c d e f 1 1 1 99999999999 completed 1 1 0 0 -",
        "ZVH1 - vm.1.0 a b c d e f 1 1 1 0 completed 1 1 0 0 -",
        "ZVH1  vm.1 vm.1.0 a b c d e f 1 1 1 0 completed 1 1 0 0 -",
    };
    for (const std::string& l : bad) {
        HistoryRecord r;
        EXPECT_FALSE(parse_history_line(l.data(), l.size(), r)) << l;
    }
}

// Each test gets a history file of its own with three records and one broken line: two steps of
// alice's job vm.1, and bob's job vm.2, which never started and used no CPU time.
class Summary : public ::testing::Test {
protected:
    void SetUp() override {
        // The summary keeps its state outside any object, so what an earlier test left behind is
        // cleared first.
        zvsummary_reset();
        // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char p[] = "/tmp/zvsummaryXXXXXX";
        int fd = mkstemp(p);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = p;
        std::ofstream f(path_);
        HistoryRecord a = sample();
        f << format_history_line(a);
        // Still job vm.1, but another step, class and machine: this is what separates counting
        // jobs from counting steps.
        a.step = "vm.1.1";
        a.cls = "big";
        a.machines = {"m3"};
        f << format_history_line(a);
        HistoryRecord b = sample();
        b.job = "vm.2";
        b.step = "vm.2.0";
        b.user = "bob";
        b.queued = 1700000000;
        b.started = 0;
        b.completed = 1700000000;
        b.stepCpuUs = 0;
        b.machines.clear();
        f << format_history_line(b) << "not a record\n";
    }
    void TearDown() override { std::remove(path_.c_str()); }
    // Runs the summary over the file and returns what it printed. The capture has to be in place
    // before the first call, since both zvsummary and display_lists may print. In w, a 0 sets no
    // bound.
    std::string summarise(int sections, const int64_t w[4], const char* user = nullptr, const char* host = nullptr) {
        CaptureOutput cap;
        EXPECT_EQ(zvsummary(path_.c_str(), &format, 2, nullptr, nullptr, user, nullptr, host, "", nullptr,
                            ZV_REPORT_RESOURCE | ZV_REPORT_NUMERIC, sections, w, 210, 0),
                  0);
        display_lists();
        return cap.text();
    }
    std::string path_;
};

TEST_F(Summary, JobsCountOncePerRow) {
    const int64_t all[4] = {0, 0, 0, 0};
    // Alice has one job of two steps, 240 + 240 = 480.0 seconds. Class big holds one of these
    // steps, so vm.1 is counted in both class rows but once in the total: 2 jobs, 3 steps.
    const std::string out = summarise(ZV_SECTION_USER | ZV_SECTION_CLASS, all);
    EXPECT_NE(out.find("       alice      1      2          480.0            0.0  (undefined)\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("         big      1      1          240.0            0.0  (undefined)\n"), std::string::npos);
    EXPECT_NE(out.find("       TOTAL      2      3          480.0            0.0  (undefined)\n"), std::string::npos);
    EXPECT_NE(out.find("2512-306 1 lines of " + path_ + " are not history records and were skipped."),
              std::string::npos)
        << out;
}

TEST_F(Summary, FiltersAndWindowsSelect) {
    // A completion window past 2038 keeps alice's steps alone.
    const int64_t late[4] = {0, 0, 4102444800, 0};
    std::string out = summarise(ZV_SECTION_USER, late);
    EXPECT_NE(out.find("alice"), std::string::npos);
    EXPECT_EQ(out.find("bob"), std::string::npos) << out;
    // An upper bound alone: all of alice's times lie beyond 1800000000, so bob's record is left.
    const int64_t early[4] = {0, 1800000000, 0, 0};
    out = summarise(ZV_SECTION_USER, early);
    EXPECT_EQ(out.find("alice"), std::string::npos) << out;
    EXPECT_NE(out.find("bob"), std::string::npos);
    const int64_t all[4] = {0, 0, 0, 0};
    // Only step vm.1.1 ran on m3, so the row and the total both show one job and one step.
    out = summarise(ZV_SECTION_ALLOCATED, all, nullptr, "m3");
    EXPECT_NE(out.find("          m3      1      1          240.0"), std::string::npos) << out;
    EXPECT_NE(out.find("       TOTAL      1      1"), std::string::npos) << out;
    out = summarise(ZV_SECTION_USER, all, "bob");
    EXPECT_EQ(out.find("alice"), std::string::npos) << out;
}

}  // namespace
