// zvsummary: its options (sections, reports, date ranges, refusals) and
// the command on a history file.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "commands/lib/CmdMessages.h"
#include "commands/lib/CmdTestUtil.h"
#include "commands/zvsummary/Zvsummary.h"
#include "zvapi/net/Process.h"

namespace {

// The result of one option scan. In these tests rc is -1 when the options are accepted, 1 when
// they are refused and 0 when -? asks for the usage; out holds whatever the scan printed.
struct Parsed {
    int rc;
    SummaryOptions o;
    std::string out;
};

// The vector's last null is left out of the count, as in a real argv. The const_cast is sound only
// while the scan leaves the words unwritten, since they are string literals. Literals also outlive
// this call, so a pointer into a word, unlike one into argv itself, stays usable in the returned
// options.
Parsed parse(std::vector<const char*> words) {
    MyName = "zvsummary";
    std::vector<char*> argv = {const_cast<char*>("zvsummary")};
    for (const char* w : words) argv.push_back(const_cast<char*>(w));
    argv.push_back(nullptr);
    CaptureOutput cap;
    Parsed p;
    p.rc = zvsummary_options(static_cast<int>(argv.size()) - 1, argv.data(), p.o);
    p.out = cap.text();
    return p;
}

// Expected times go through mktime in the zone of the machine running the test, so no zone is
// fixed here. Years count from 1900 and months from 0: March 2024 becomes 124 and 2. With tm_isdst
// at -1, mktime itself works out whether daylight saving applies.
int64_t local(int y, int m, int d, int hh, int mm, int ss) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

const std::string USAGE =
    "zvsummary: Usage: zvsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> to "
    "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d <section>] [-c "
    "<class>] [-u <user>] [<filelist>]\nDate can be specified as MM/DD/YYYY or as MM/DD/YY.\n";

TEST(ZvsummaryOptions, SectionsAndReports) {
    struct Case {
        std::vector<const char*> args;
        int sections, reports;
    };
    // Both results are bit masks. The first -d or -r replaces the default (15 and 2) and later
    // ones are or-ed in: user and class give 1 + 4 = 5, not 15. throughput is a group, 4 + 8 + 16
    // = 28, and numeric with avgthroughput gives 1 + 4 = 5. Mixed and upper case words check that
    // case is ignored.
    const Case cases[] = {
        {{}, 15, 2},
        {{"-d", "user", "-d", "class"}, 5, 2},
        {{"-d", "all"}, 2047, 2},
        {{"-d", "JobName", "-d", "allocated"}, 1536, 2},
        {{"-r", "throughput"}, 15, 28},
        {{"-r", "RESOURCE"}, 15, 2},
        {{"-r", "numeric", "-r", "avgthroughput"}, 15, 5},
        {{"-r", "all"}, 15, 31},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.rc, -1);
        EXPECT_EQ(p.o.sections, c.sections);
        EXPECT_EQ(p.o.reports, c.reports);
    }
    Parsed p = parse({"-x", "-l", "-u", "alice", "h1", "h2"});
    EXPECT_EQ(p.o.mode, 3);
    EXPECT_EQ(p.o.long_form, 1);
    EXPECT_STREQ(p.o.user, "alice");
    EXPECT_EQ(p.o.files, (std::vector<std::string>{"h1", "h2"}));
}

TEST(ZvsummaryOptions, DateRanges) {
    // Both days count in full: the start is taken at 00:00:00 and the end at 23:59:59. The
    // two-digit year 24 means 2024, and the word after the range is left as a file.
    Parsed p = parse({"-s", "03/01/2024", "to", "03/02/24", "hist"});
    ASSERT_EQ(p.rc, -1) << p.out;
    EXPECT_EQ(p.o.window[0], local(2024, 3, 1, 0, 0, 0));
    EXPECT_EQ(p.o.window[1], local(2024, 3, 2, 23, 59, 59));
    EXPECT_EQ(p.o.files, std::vector<std::string>{"hist"});
    p = parse({"-e", "all", "to", "12/31/2099"});
    ASSERT_EQ(p.rc, -1) << p.out;
    // -e fills slots 2 and 3 as -s fills 0 and 1; the word all leaves its bound at 0.
    EXPECT_EQ(p.o.window[2], 0);
    // Past 2038: the window is 64 bits.
    EXPECT_EQ(p.o.window[3], local(2099, 12, 31, 23, 59, 59));
    // Checks the value itself, because the comparison above would also pass if both sides were cut
    // short in the same way.
    EXPECT_GT(p.o.window[3], int64_t{INT32_MAX});
    // A bare number is taken as seconds unchanged, not moved to the start of a day, and without a
    // second date the end stays 0.
    p = parse({"-s", "1700000000"});
    EXPECT_EQ(p.o.window[0], 1700000000);
    EXPECT_EQ(p.o.window[1], 0);

    struct Bad {
        std::vector<const char*> args;
        std::string out;
    };
    // Output is compared in full. Bad dates and ranges add the usage to their message, while an
    // unknown -r or -d word gets the list of valid words instead. February 30 must be refused,
    // although mktime alone would turn it into March 1.
    const Bad bad[] = {
        {{"-s", "03/01/2024", "to"}, "zvsummary: 2512-312 Missing date for -s or -e flag\n" + USAGE},
        {{"-s", "03/01/2024", "to", ""}, "zvsummary: 2512-312 Missing date for -s or -e flag\n" + USAGE},
        {{"-s", "03/02/2024", "to", "03/01/2024"}, "zvsummary: 2512-313 The date range specified is not valid.\n" + USAGE},
        {{"-e", "13/01/2024"},
         "zvsummary: 2512-125 Unable to convert \"date = 13/01/2024\" to a valid date/time format.\n" + USAGE},
        {{"-e", "02/30/2024"},
         "zvsummary: 2512-125 Unable to convert \"date = 02/30/2024\" to a valid date/time format.\n" + USAGE},
        {{"-s", "yesterday"}, USAGE},
        {{"-r", "fast"},
         "zvsummary: 2512-311 fast is not a valid option for the -r flag.\nValid options are: all, resource, "
         "throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n"},
        {{"-d", "year"},
         "zvsummary: 2512-318 year is not a valid option for the -d flag.\nValid options are: all, user, group, "
         "class, account, unixgroup, day, week,\n month, jobid, jobname, allocated.\n"},
        {{"-Z"}, USAGE},
    };
    for (const Bad& b : bad) {
        Parsed q = parse(b.args);
        EXPECT_EQ(q.rc, 1) << b.args[0] << " " << (b.args.size() > 1 ? b.args[1] : "");
        EXPECT_EQ(q.out, b.out);
    }
    // Asking for help prints the same text as a bad option, so only rc tells them apart; the x
    // after the question mark does no harm.
    Parsed q = parse({"-u", "x", "-?x"});
    EXPECT_EQ(q.rc, 0);
    EXPECT_EQ(q.out, USAGE);
}

class ZvsummaryCommand : public TempDirTest {
protected:
    // Runs the built program and returns its standard output, with the exit code in status.
    // ZORV_CONFIG is set only around the spawn, so the child sees it and later tests do not.
    std::string run(const std::vector<std::string>& words, int& status) {
        std::vector<string> args = {string("zvsummary")};
        for (const std::string& w : words) args.push_back(string(w.c_str()));
        setenv("ZORV_CONFIG", "/nonexistent", 1);
        Process p;
        p.spawn(ZVSUMMARY_PATH, args, Process::CAPTURE_STDOUT | Process::NULL_STDIO);
        unsetenv("ZORV_CONFIG");
        status = Process::exit_code(p.wait());
        return p.output().str();
    }
};

// Three steps of two jobs, with job vm.1 split over two classes. CPU time is in microseconds:
// 60000000 is reported as 00:01:00 and 360000000 as 00:06:00.
const char* HISTORY =
    "ZVH1 vm.1 vm.1.0 two alice staff staff small - 1700000000 1700000010 1700000070 0 completed 1 1 60000000 0 "
    "127.0.2.2\n"
    "ZVH1 vm.1 vm.1.1 two alice staff staff big - 1700000000 1700000020 1700000140 0 completed 3 3 360000000 0 "
    "127.0.2.2+127.0.2.3+127.0.2.4\n"
    "ZVH1 vm.2 vm.2.0 - bob staff staff small acct1 1700000100 0 1700000100 1002 notrun 1 1 0 0 -\n";

TEST_F(ZvsummaryCommand, ReportsByUserAndClass) {
    write("hist", HISTORY);
    int st = -1;
    std::string out = run({"-d", "user", "-d", "class", dir_ + "/hist"}, st);
    EXPECT_EQ(st, 0);
    // Jobs in a total are counted once: vm.1 appears under both big and small, so the rows add up
    // to 3 but TOTAL says 2. Leverage is undefined because the starter time is zero.
    EXPECT_EQ(out,
              "        User   Jobs  Steps        Job Cpu    Starter Cpu     Leverage\n"
              "       alice      1      2       00:07:00       00:00:00  (undefined)\n"
              "         bob      1      1       00:00:00       00:00:00  (undefined)\n"
              "       TOTAL      2      3       00:07:00       00:00:00  (undefined)\n\n"
              "       Class   Jobs  Steps        Job Cpu    Starter Cpu     Leverage\n"
              "         big      1      1       00:06:00       00:00:00  (undefined)\n"
              "       small      2      2       00:01:00       00:00:00  (undefined)\n"
              "       TOTAL      2      3       00:07:00       00:00:00  (undefined)\n\n");
    // -l prints the records and no tables.
    out = run({"-l", "-u", "bob", dir_ + "/hist"}, st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out.rfind("================== Step vm.2.0 ==================\n", 0), 0u) << out;
    EXPECT_EQ(out.find("TOTAL"), std::string::npos);
    EXPECT_EQ(out.find("vm.1"), std::string::npos);
    // A file that cannot be read fails at once.
    out = run({dir_ + "/hist", dir_ + "/missing"}, st);
    EXPECT_EQ(st, 1);
    // The readable file comes first, yet no table may appear once the second one fails.
    EXPECT_EQ(out.find("TOTAL"), std::string::npos);
    EXPECT_NE(out.find("2512-304 Unable to open the history file " + dir_ + "/missing"), std::string::npos);
}

}  // namespace
