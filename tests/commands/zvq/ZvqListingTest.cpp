// zvq's state names, text formatters and listings over jobs built here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commands/lib/ArgLists.h"
#include "commands/lib/CmdMessages.h"
#include "commands/lib/CmdTestUtil.h"
#include "commands/lib/TextLists.h"
#include "commands/zvq/ZvqTestJobs.h"
#include "zvapi/model/job/Requirements.h"

namespace {

// Calls zvq's formatters and listing code inside the test process, with no daemon. Most tests
// build jobs with TestJobs, pass them to DisplayJobList and compare the text that CaptureOutput
// collects, as whole lines or as parts of them. Options, totals and buffered lines live in globals
// shared by all these calls, so reset_zvq_state() runs before and after each test, and also
// between two listings in one test. The time zone is set to UTC so that printed times can be
// written as literals.
class ZvqListingTest : public testing::Test {
protected:
    void SetUp() override {
        MyName = "zvq";
        setenv("TZ", "UTC", 1);
        // Makes the C library read TZ again, in case it took up another zone earlier in the
        // process.
        tzset();
        reset_zvq_state();
    }
    void TearDown() override { reset_zvq_state(); }
};

// Passes null for both counters, which GetStepStatus accepts, for the checks that need only the
// name.
std::string status(int state, uint32_t flags, int form, const char* detail = "") {
    return GetStepStatus(state, flags, form, nullptr, nullptr, detail);
}

}  // namespace

TEST_F(ZvqListingTest, StateNames) {
    struct Case {
        int state;
        uint32_t flags;
        const char* shrt;
        const char* lng;
        // Expected values of the two counters. A held idle step still gives idle 1, and states 4
        // and above give 0 for both, except 15, which reads as idle like 0.
        int running, idle;
    };
    // Flags change the name only in some states. In state 0, 0x4 with either 0x8 or 0x8000000
    // gives "HS", and the long form tells the two apart. State 17 is a user hold unless 0x8 is
    // set, and numbers without a name, such as 23 and -1, give "?".
    const Case cases[] = {
        {0, 0, "I", "Idle", 0, 1},
        {15, 0, "I", "Idle", 0, 1},
        {0, 0x4, "H", "User Hold", 0, 1},
        {0, 0x4 | 0x8, "HS", "User & System Hold", 0, 1},
        {0, 0x4 | 0x8000000, "HS", "User & System Hold (Move Job)", 0, 1},
        {0, 0x8, "S", "System Hold", 0, 1},
        {0, 0x8000000, "S", "System Hold (MoveJob)", 0, 1},
        {1, 0, "P", "Pending", 1, 0},
        {2, 0, "ST", "Starting", 1, 0},
        {3, 0, "R", "Running", 1, 0},
        {3, 0x800000, "CK", "Checkpointing", 1, 0},
        {4, 0, "CP", "Complete Pending", 0, 0},
        {5, 0, "XP", "Reject Pending", 0, 0},
        {6, 0, "RP", "Remove Pending", 0, 0},
        {7, 0, "VP", "Vacate Pending", 0, 0},
        {8, 0, "C", "Completed", 0, 0},
        {9, 0, "X", "Rejected", 0, 0},
        {10, 0, "RM", "Removed", 0, 0},
        {11, 0, "V", "Vacated", 0, 0},
        {12, 0, "CA", "Canceled", 0, 0},
        {13, 0, "NR", "Not Run", 0, 0},
        {14, 0, "TX", "Terminated", 0, 0},
        {16, 0, "SX", "Submission Error", 0, 0},
        {17, 0, "H", "User Hold", 0, 0},
        {17, 0x8, "S", "System Hold", 0, 0},
        {18, 0, "D", "Deferred", 0, 0},
        {19, 0, "NQ", "Not Queued", 0, 0},
        {20, 0, "E", "Preempted (user-initiated)", 0, 0},
        {21, 0, "EP", "Preempt Pending (user-initiated)", 0, 0},
        {22, 0, "MP", "Resume Pending", 0, 0},
        {23, 0, "?", "Unknown", 0, 0},
        {-1, 0, "?", "Unknown", 0, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that a counter left unwritten shows up as a mismatch.
        int rl = -1, il = -1;
        EXPECT_EQ(std::string(GetStepStatus(c.state, c.flags, 0, &rl, &il, "")), c.shrt) << c.state;
        EXPECT_EQ(rl, c.running) << c.state;
        EXPECT_EQ(il, c.idle) << c.state;
        // Form 0 above gives the short name, form 1 the long one.
        EXPECT_EQ(status(c.state, c.flags, 1), c.lng) << c.state;
    }
    EXPECT_EQ(status(20, 0, 1, "by 12.0"), "Preempted (system-initiated-by 12.0)");
    // In state 21 the detail only switches "user" to "system"; its text is not shown, unlike in
    // state 20.
    EXPECT_EQ(status(21, 0, 1, "x"), "Preempt Pending (system-initiated)");
    // A long preemption text is cut, and the name still ends in ")".
    std::string lng = status(20, 0, 1, std::string(200, 'z').c_str());
    // The 28 characters of "Preempted (system-initiated-" and the closing parenthesis leave room
    // for 34 of the 200 z's.
    EXPECT_EQ(lng.size(), 63u);
    EXPECT_EQ(lng.back(), ')');
    EXPECT_EQ(lng.rfind("Preempted (system-initiated-zzz", 0), 0u);
}

TEST_F(ZvqListingTest, IdStrings) {
    struct Case {
        std::string host;
        int job, step;
        std::string expected;
    };
    // The arguments 24, 18 and 5 are the total width, the host's share and the number's share,
    // with one place for the dot: 18 + 1 + 5 = 24. If both parts are too long, each is cut to its
    // share. If one is short, the other gets what is left: "1.0" takes 3, so the host may fill 20.
    // A cut part ends in "-".
    const Case cases[] = {
        // 20-character host, 7-character number: both cut.
        {"hhhhhhhhhhhhhhhhhhhh", 12345, 0, "hhhhhhhhhhhhhhhhh-.1234-"},
        // 10-character host, 20-character number: the number is cut.
        {"hhhhhhhhhh", 123456789, 123456789, "hhhhhhhhhh.123456789.12-"},
        // 22-character host, 3-character number: the host is cut.
        {"hhhhhhhhhhhhhhhhhhhhhh", 1, 0, "hhhhhhhhhhhhhhhhhhh-.1.0"},
        {"node1.example.com", 7, 2, "node1.7.2"},
    };
    for (const Case& c : cases) {
        ZVQ_STEP s;
        s.schedd_host = c.host.c_str();
        s.job_number = c.job;
        s.step_number = c.step;
        std::string id = CreateIdString(&s, 24, 18, 5);
        EXPECT_EQ(id, c.expected) << c.host;
        // A short identifier is not padded here; "node1.7.2" keeps its 9 characters and also shows
        // that the domain is dropped.
        if (id != std::string("node1.7.2")) { EXPECT_EQ(id.size(), 24u); }
    }
    ZVQ_STEP s;
    s.schedd_host = "hhhhhhhhhhhhhhhhhhhhhh";
    s.job_number = 1;
    W_option = 1;
    // With W_option set the width no longer applies: 26 characters come back uncut. The final 0
    // relies on step_number starting at 0, since it is not set above.
    EXPECT_EQ(std::string(CreateIdString(&s, 24, 18, 5)), "hhhhhhhhhhhhhhhhhhhhhh.1.0");
}

TEST_F(ZvqListingTest, TextFormatters) {
    EXPECT_EQ(std::string(trunc_string("abc", 4)), "abc");
    // Cut without a mark, unlike the "-" of CreateIdString.
    EXPECT_EQ(std::string(trunc_string("abcdef", 3)), "abc");

    ZVQ_TASK_INST inst;
    inst.instance = 3;
    ZVQ_MACH m;
    m.name = "n7.example.com";
    inst.mach = &m;
    ZVQ_TASK_CPU c4{"4"}, c5{"5"};
    inst.cpus = {&c4, &c5};
    inst.cpu_count = 2;
    // Every CPU has a comma before it, the first included, hence ":," after the instance number.
    EXPECT_EQ(std::string(FormatTaskInstance(&inst)), "n7:3:,4,5");
    inst.mach = nullptr;
    // The vector still holds two CPUs; cpu_count decides how many are printed.
    inst.cpu_count = 0;
    EXPECT_EQ(std::string(FormatTaskInstance(&inst)), "null:3:");
    EXPECT_EQ(std::string(FormatTaskInstance(nullptr)), "");

    // 2000 characters of adapter requirements: the first 1019 and "...)".
    AdapterReq big(string(std::string(1990, 'a').c_str()), "mpi");
    ZVQ_ADAPTER_REQ r;
    r.request = &big;
    std::vector<ZVQ_ADAPTER_REQ*> reqs = {&r};
    std::string t = FormatAdapterReqList(reqs, 1);
    EXPECT_EQ(t.size(), 1023u);
    EXPECT_EQ(t.substr(1019), "...)");
    // The count argument decides here too: the vector still has its one entry, but 0 gives an
    // empty text.
    EXPECT_EQ(std::string(FormatAdapterReqList(reqs, 0)), "");

    int64_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
    // Form 1 includes the year and form 0 leaves it out; both drop the 20 seconds.
    EXPECT_EQ(std::string(CreateTimeString(&when, 1)), "11/14/2023 22:13");
    EXPECT_EQ(std::string(CreateTimeString(&when, 0)), "11/14 22:13");

    // Microseconds adding up past one second carry into the total.
    ZVQ_USAGE u;
    // Two pairs of seconds and microseconds, 1.6 s and 2.7 s. The microseconds add up to 1300000,
    // so one second is carried and 300000 remain: 1 + 2 + 1 = 4 seconds.
    u.step_rusage[0] = 1;
    u.step_rusage[1] = 600000;
    u.step_rusage[2] = 2;
    u.step_rusage[3] = 700000;
    CaptureOutput out;
    display_rusage_step(&u);
    EXPECT_NE(out.text().find("    Step Total Time: 00:00:04.300000\n"), std::string::npos) << out.text();
    // Nothing sets this value above; it relies on ZVQ_USAGE starting at zero.
    EXPECT_NE(out.text().find("        Step maxrss: 0\n"), std::string::npos) << out.text();
}

TEST_F(ZvqListingTest, TextLists) {
    EXPECT_EQ(size_of_list(nullptr), 0);
    char** l = create_new_list("a");
    // The address of the list is passed so that the call can replace the array when it grows.
    add_string_to_list(&l, "b");
    add_string_to_list(&l, "a");
    add_string_to_list(&l, nullptr);
    // The second "a" and the null were ignored, so a list holds a text once.
    ASSERT_EQ(size_of_list(l), 2);
    EXPECT_STREQ(l[1], "b");
    FreeTextList(l);
    EXPECT_EQ(create_new_list(nullptr), nullptr);
    std::vector<string> v = {"a", "b", "c"};
    char* j = VectorStringToChar3(&v);
    EXPECT_STREQ(j, "a b c");
    // The joined text belongs to the caller and is released with free().
    free(j);
    // A null vector gives null, not an empty text.
    EXPECT_EQ(VectorStringToChar3(static_cast<std::vector<string>*>(nullptr)), nullptr);
}

TEST_F(ZvqListingTest, StandardListingOrderAndTotals) {
    TestJobs t;
    // Returned idle, pending, running: listed running, pending, idle.
    t.add("s1", 1, {0}, 1700000300);
    t.add("s1", 2, {1}, 1700000200);
    t.add("s1", 3, {3}, 1700000100);
    t.step(t.jobs[2], 0)->machines.push_back("node9.example.com");
    // Two idle steps of equal q_sysprio: the older first.
    t.add("s1", 4, {0}, 1700000050);
    CaptureOutput out;
    DisplayJobList(t.jobs, nullptr, 0, KIND_STANDARD, VARIANT_PLAIN);
    auto l = lines_of(out.text());
    // Two heading lines, four steps, an empty line and the totals.
    ASSERT_EQ(l.size(), 8u) << out.text();
    EXPECT_EQ(l[0], "Id                       Owner      Submitted   ST PRI Class        Running On ");
    EXPECT_EQ(l[1], "------------------------ ---------- ----------- -- --- ------------ -----------");
    EXPECT_EQ(l[2].substr(0, 9), "s1.3.0   ");
    EXPECT_NE(l[2].find(" R  50  small        node9"), std::string::npos) << l[2];
    EXPECT_EQ(l[3].substr(0, 6), "s1.2.0");
    // Job 4 was queued at ...050 and job 1 at ...300, so job 4 comes first although it was added
    // last.
    EXPECT_EQ(l[4].substr(0, 6), "s1.4.0");
    EXPECT_EQ(l[5].substr(0, 6), "s1.1.0");
    EXPECT_EQ(l[6], "");
    // "in queue" appears because reset_zvq_state() sets query_all_jobs to 1; with 0 the line says
    // "in query".
    EXPECT_EQ(l[7], "4 job step(s) in queue, 2 waiting, 1 pending, 1 running, 0 held, 0 preempted");
}

TEST_F(ZvqListingTest, SortOrderOfBufferedLines) {
    // The first number is the sort key, then q_sysprio, then the date. The key outranks the
    // others: a, with key 3, ends last although it is older than b.
    ZVQ_STATUS_LINE a{3, 0, 100, nullptr}, b{5, 0, 200, nullptr}, c{5, 0, 50, nullptr}, d{5, 9, 300, nullptr};
    ZVQ_STATUS_LINE* v[] = {&a, &b, &c, &d};
    // qsort hands the comparator pointers to the array's elements, which are pointers themselves,
    // so Comp_QS_Lines has to dereference twice to reach a line.
    qsort(v, 4, sizeof v[0], Comp_QS_Lines);
    EXPECT_EQ(v[0], &d);  // greater q_sysprio first
    EXPECT_EQ(v[1], &c);  // then older
    EXPECT_EQ(v[2], &b);
    EXPECT_EQ(v[3], &a);
    struct K {
        int state, key;
    };
    // A greater key is listed earlier: running 15, then starting, pending and idle, down to
    // completed with 1. States 20 and 9 share key 6, so q_sysprio and the date decide between
    // them.
    for (K k : {K{3, 15}, K{2, 14}, K{1, 13}, K{0, 12}, K{15, 11}, K{17, 10}, K{19, 9}, K{6, 3}, K{10, 2}, K{8, 1},
                K{20, 6}, K{9, 6}})
        EXPECT_EQ(status_line_key(k.state), k.key) << k.state;
}

TEST_F(ZvqListingTest, TotalsCountEveryState) {
    TestJobs t;
    // Fourteen steps. Completed ones enter no count but the total, so the five counts below add up
    // to 12 while 13 steps are listed.
    t.add("s1", 1, {0, 0, 1, 2, 3, 8, 15, 17, 18, 19, 20, 21, 22, 30});
    t.step(t.jobs[0], 1)->flags |= Step::USER_HOLD;  // an idle step in hold counts as held
    query_all_jobs = 0;
    CaptureOutput out;
    DisplayJobList(t.jobs, nullptr, 0, KIND_STANDARD, VARIANT_PLAIN);
    // The state-30 step is dropped: 13 listed.
    EXPECT_NE(out.text().find("\n13 job step(s) in query, 2 waiting, 4 pending, 1 running, 4 held, 1 preempted\n"),
              std::string::npos)
        << out.text();
    // The global total leaves out the dropped step as well, in line with the printed one.
    EXPECT_EQ(TotalJobSteps_zvqx, 13);
}

TEST_F(ZvqListingTest, RunningOnColumn) {
    TestJobs t;
    // Listed as step 2 (running), step 0 (idle), step 1 (completed), which is why the line numbers
    // below do not follow the step numbers.
    Job* j = t.add("s1", 1, {0, 8, 3});
    t.step(j, 0)->machines.push_back("m1.x");
    t.step(j, 1)->machines.push_back("m1.x");
    t.step(j, 2)->machines.push_back("averyveryverylonghostname.x");
    CaptureOutput out;
    DisplayJobList(t.jobs, nullptr, 0, KIND_STANDARD, VARIANT_PLAIN);
    auto l = lines_of(out.text());
    ASSERT_GE(l.size(), 5u);
    // Running first, its long host name printed whole; idle with machines
    // "(alloc)"; completed empty.
    EXPECT_EQ(l[2].substr(l[2].size() - 25), "averyveryverylonghostname");
    // The column is 11 wide: 7 characters of "(alloc)" and 4 blanks.
    EXPECT_EQ(l[3].substr(l[3].size() - 11), "(alloc)    ");
    EXPECT_EQ(l[4].substr(0, 6), "s1.1.1");
    // Eleven blanks of the empty column and the one that separates it. The completed step does
    // have a machine, but it is not shown.
    EXPECT_EQ(l[4].substr(l[4].size() - 12), "            ");
}

TEST_F(ZvqListingTest, WideColumnsUnderW) {
    TestJobs t;
    t.add("s1", 1, {0}, 1700000000, "averyveryverylongowner");
    W_option = 1;
    CaptureOutput out;
    DisplayJobList(t.jobs, nullptr, 0, KIND_STANDARD, VARIANT_PLAIN);
    auto l = lines_of(out.text());
    ASSERT_GE(l.size(), 3u);
    // Position 25 follows the 24 places of the identifier and a blank. The owner column has grown
    // from 10 to 22, the length of this owner's name, so nothing is cut.
    EXPECT_EQ(l[0].find("Owner                  Submitted"), 25u) << l[0];
    EXPECT_NE(l[2].find("averyveryverylongowner 11/14 22:13 I  50"), std::string::npos) << l[2];
}

TEST_F(ZvqListingTest, CustomFormats) {
    int codes[4] = {};
    int code = 0;
    // The codes already chosen and their number go in; the code of the new column comes out
    // through the last argument. A result of 0 means accepted.
    EXPECT_EQ(CheckUserFormat(const_cast<char*>("jn"), codes, 0, &code), 0);
    EXPECT_EQ(code, 0x1);
    codes[0] = code;
    // The one code already in the array is that of "jn", so asking for it again gives -2.
    EXPECT_EQ(CheckUserFormat(const_cast<char*>("jn"), codes, 1, &code), -2);
    // Names are case-sensitive: "JN" is unknown and gives -1, and the code is set to -1 as well.
    EXPECT_EQ(CheckUserFormat(const_cast<char*>("JN"), codes, 1, &code), -1);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(CheckUserFormat(const_cast<char*>("dc"), codes, 1, &code), 0);
    EXPECT_EQ(code, 0x100);  // 128 is never given
    EXPECT_EQ(CheckUserFormat(const_cast<char*>("BS"), codes, 1, &code), 0);
    // This code uses the top bit and is negative as an int, so a negative code does not by itself
    // mean an error; the return value tells.
    EXPECT_EQ(code, static_cast<int>(0x80000000u));

    TestJobs t;
    Job* j = t.add("s1.example.com", 5, {8});
    Step* s = t.step(j, 0);
    // These values are too big or out of range for the formatted columns. The custom listing shows
    // 999, -1 and an exponent, while the raw listing prints them as stored.
    s->userPriority = 1500;
    s->completionCode = -3;
    s->stepVars()->imageSize = 100000000000LL;
    // Columns follow the order of the array, not the size of the codes: 0x800 stands before 0x400.
    const int f[] = {0x4, 0x800, 0x400, 0x1000};
    {
        CaptureOutput out;
        DisplayJobList(t.jobs, f, 4, KIND_CUSTOM, VARIANT_PLAIN);
        auto l = lines_of(out.text());
        ASSERT_GE(l.size(), 3u);
        EXPECT_EQ(l[0], "Step Id                  PRI CC  Im.Size    ");
        EXPECT_EQ(l[2], "s1.5.0                   999 -1  1.000e+11  ");
    }
    // The first listing leaves its marks in the globals; the reset sets first_trip back to 1 and
    // frees the buffered lines.
    reset_zvq_state();
    {
        CaptureOutput out;
        DisplayJobList(t.jobs, f, 4, KIND_RAW, VARIANT_PLAIN);
        // Raw output has no heading and no totals, joins values with "!" and keeps the full host
        // name, which the custom listing shortens to "s1".
        EXPECT_EQ(out.text(), "s1.example.com.5.0!1500!-3!100000000000\n");
    }
    reset_zvq_state();
    {
        // An empty last value leaves the line ending in "!".
        const int g[] = {0x1, 0x10, 0x80000};
        CaptureOutput out;
        DisplayJobList(t.jobs, g, 3, KIND_RAW, VARIANT_PLAIN);
        EXPECT_EQ(out.text(), "s1.example.com.5!C!\n");
    }
}

TEST_F(ZvqListingTest, PreemptionHistory) {
    TestJobs t;
    Job* j = t.add("s1", 1, {3, 0});
    // Records end with a newline and fields are split at "#". The empty record in the middle gives
    // no row, and the surplus "extra" field is ignored.
    t.step(j, 0)->preemptHistory = "E#12/01 10:11:12#s1.9.0#12/01 11:00:00#R#extra\n\nR#12/01 12:00:00#N/A#N/A#R#\n";
    CaptureOutput out;
    DisplayJobList(t.jobs, nullptr, 0, KIND_STANDARD, VARIANT_PREEMPT);
    auto l = lines_of(out.text());
    // Six lines for the first step, four for the second, an empty line and the totals.
    ASSERT_EQ(l.size(), 12u) << out.text();
    EXPECT_EQ(l[0], "s1.1.0:");
    EXPECT_EQ(l[1].substr(0, 18), "Event Time        ");
    EXPECT_EQ(l[2].substr(0, 18), "----- ----------- ");
    // The event time loses its seconds (10:11:12 becomes 10:11), while the second time in the row
    // keeps them.
    EXPECT_EQ(l[3].substr(0, 18), "E     12/01 10:11 ");
    EXPECT_NE(l[3].find(" 12/01 11:00:00 R "), std::string::npos) << l[3];
    EXPECT_EQ(l[4].substr(0, 6), "R     ");
    EXPECT_EQ(l[5], "");
    // A step without history: identifier, header, separator, empty line.
    EXPECT_EQ(l[6], "s1.1.1:");
    EXPECT_EQ(l[9], "");
    EXPECT_EQ(l[11], "2 job step(s) in queue, 1 waiting, 0 pending, 1 running, 0 held, 0 preempted");
}

TEST_F(ZvqListingTest, HostTree) {
    hic_fan_out = 2;
    // Sized once at the start, so the addresses put into the set below stay valid.
    std::vector<ZVQ_MACH> m(7);
    for (int i = 0; i < 7; i++) {
        m[i].name = string::format("h%d", i);
        step_all_machines.insert(&m[i]);
    }
    // Printed as "RUNNING"; hosts without a state name get nothing after the colon.
    m[0].state_name = "SOME_RUNNING";
    CaptureOutput out;
    // With a fan-out of 2 the walk goes down one branch before the next: h0, h1, h3, h5, then h2,
    // h4, h6. The odd numbers come after h1 and the even ones after h2, so the output is not in
    // numeric order.
    DisplayStepHTreePreorder(0, 0, 1, nullptr);
    // The global set holds pointers into m and reset_zvq_state() does not clear it, so it is
    // emptied before m goes away.
    step_all_machines.clear();
    EXPECT_EQ(out.text(),
              "Job Step Status on Allocated Hosts \n----------------------------------\n\n    h0:RUNNING\n    h1:\n"
              "    h3:\n    h5:\n    h2:\n    h4:\n    h6:\n");
}

TEST_F(ZvqListingTest, LongListingOfCompletedAndRejectedSteps) {
    TestJobs t;
    Job* j = t.add("s1", 1, {8, 9, 3});
    // All three steps get a date and a code, so an empty field below comes from the step's state:
    // completed shows both, rejected the date alone, running neither.
    for (int k = 0; k < 3; k++) {
        t.step(j, k)->completionDate = 1700000500;
        t.step(j, k)->completionCode = 256;
    }
    CaptureOutput out;
    DisplayJobList(t.jobs, nullptr, 0, KIND_LONG, VARIANT_PLAIN);
    std::string o = out.text();
    // Cuts out the text from one step's heading to the next; the last block runs to the end. A
    // missing heading gives an empty text, so the searches in it fail.
    auto block = [&](int k) {
        std::string head = "===== Job Step s1.1." + std::to_string(k) + " =====\n";
        size_t a = o.find(head);
        size_t b = o.find("===== Job Step", a + 1);
        return a == std::string::npos ? std::string() : o.substr(a, b == std::string::npos ? std::string::npos : b - a);
    };
    // Built with the same formatter, so the test does not depend on its date format.
    const std::string date = "    Completion Date: " + NLS_Time_r(1700000500).str() + "\n";
    EXPECT_NE(block(0).find("             Status: Completed\n"), std::string::npos) << block(0);
    EXPECT_NE(block(0).find(date), std::string::npos) << block(0);
    EXPECT_NE(block(0).find("    Completion Code: 256\n"), std::string::npos);
    EXPECT_NE(block(1).find("             Status: Rejected\n"), std::string::npos);
    EXPECT_NE(block(1).find(date), std::string::npos);
    EXPECT_NE(block(1).find("    Completion Code: \n"), std::string::npos);
    EXPECT_NE(block(2).find("    Completion Date: \n"), std::string::npos);
    EXPECT_NE(block(2).find("    Completion Code: \n"), std::string::npos);
    EXPECT_NE(block(0).find("          Step Type: Serial\n"), std::string::npos);
    EXPECT_NE(block(0).find("              Class: small\n"), std::string::npos);
    EXPECT_NE(o.find("\n3 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n"),
              std::string::npos);
}

TEST_F(ZvqListingTest, NodeResourcesAreWholeItems) {
    TestJobs t;
    Job* j = t.add("s1", 1, {0});
    Step* s = t.step(j, 0);
    // A null cursor starts at the head of the list, so next() returns the node that
    // TestJobs::add() made.
    UiList<Node>::cursor_t c = nullptr;
    Node* n = s->nodes.list().next(c);
    // "ConsumableCpus(1)" holds "Cpus(1)" as a part: both are kept; a
    // repeated item is not.
    n->resourceReqs.insert_last(new ResourceReq("ConsumableCpus", 1));
    n->resourceReqs.insert_last(new ResourceReq("Cpus", 1));
    n->resourceReqs.insert_last(new ResourceReq("Cpus", 1));
    ZVQ_JOB* r = Create_ZVQ_JOB(j);
    ASSERT_EQ(r->step_count, 1);
    ASSERT_EQ(r->steps[0]->node_count, 1);
    // Items are compared whole, kept in the order added and joined with a blank.
    EXPECT_EQ(r->steps[0]->nodes[0]->resources, "ConsumableCpus(1) Cpus(1)");
    Free_ZVQ_JOB(r);
}

TEST_F(ZvqListingTest, ViewRecords) {
    TestJobs t;
    Job* j = t.add("a.b.example.com", 7, {0});
    Step* s = t.step(j, 0);
    s->stepVars()->ckptDir = "/ckpt/";
    s->stepVars()->imageSize = -1;
    s->stepVars()->blockingKind = 1;
    ZVQ_JOB* r = Create_ZVQ_JOB(j);
    ZVQ_STEP* st = r->steps[0];
    EXPECT_EQ(r->structure_version, 10);
    EXPECT_EQ(st->schedd_host, "a.b.example.com");
    // The trailing slash is dropped, but the path "/" further down stays as it is.
    EXPECT_EQ(st->ckpt_dir, "/ckpt");
    // A negative size is shown as 0.
    EXPECT_EQ(st->image_size, 0);
    EXPECT_EQ(st->blocking, "UNLIMITED");
    EXPECT_EQ(st->step_usage, nullptr);  // no first machine
    Free_ZVQ_JOB(r);
    s->stepVars()->ckptDir = "/";
    s->stepVars()->blockingKind = 2;
    s->stepVars()->blockingFactor = 8;
    // A new record is made after the step's values change; kind 2 takes its text from
    // blockingFactor, where kind 1 gave "UNLIMITED".
    r = Create_ZVQ_JOB(j);
    EXPECT_EQ(r->steps[0]->ckpt_dir, "/");
    EXPECT_EQ(r->steps[0]->blocking, "8");
    Free_ZVQ_JOB(r);
    TestJobs none;
    Job* empty = new Job;
    // This job is not held by a TestJobs, so the test takes its own reference and gives it back
    // after the record is freed.
    empty->get_ref("t");
    r = Create_ZVQ_JOB(empty);
    EXPECT_EQ(r->step_count, 0);
    EXPECT_TRUE(r->steps.empty());
    Free_ZVQ_JOB(r);
    empty->rel_ref("t");
}

TEST_F(ZvqListingTest, WhyNotRunning) {
    TestJobs t;
    Job* j = t.add("s1", 1, {19, 0, 0, 3, 18});
    // Builds a fresh record for each call, so flags and states changed between calls are seen. `k`
    // is the step's place in the job.
    auto eval = [&](int k) {
        ZVQ_JOB* r = Create_ZVQ_JOB(j);
        CaptureOutput out;
        EvaluateStep(r->steps[k], j, 0);
        std::string text = out.text();
        Free_ZVQ_JOB(r);
        return text;
    };
    // Not Queued with schedd down and the user's queue limit: only 182.
    t.step(j, 0)->flags |= 0x2000000 | 0x20;
    std::string o = eval(0);
    EXPECT_NE(o.find("===== EVALUATIONS FOR JOB STEP s1.1.0 =====\n\n"), std::string::npos) << o;
    EXPECT_NE(o.find("Step state                       : Not Queued\n"), std::string::npos);
    EXPECT_NE(o.find("The Zorv_schedd daemon of the machine that schedules this job step is down.\n"), std::string::npos);
    // Both reasons apply, but just the schedd one is printed.
    EXPECT_EQ(o.find("maximum number of job steps"), std::string::npos) << o;
    // Idle with only the class running limit: waiting to be scheduled.
    t.step(j, 1)->flags |= 0x4000000;
    o = eval(1);
    EXPECT_NE(o.find("This step is waiting to be scheduled.\n"), std::string::npos) << o;
    EXPECT_EQ(o.find("Class = small"), std::string::npos) << o;
    // The class limit can still be read from GetNegotiatorMessage, although EvaluateStep leaves it
    // out. The caller frees the text.
    char* m = GetNegotiatorMessage(t.step(j, 1));
    EXPECT_STREQ(m, "Class = small has reached the maximum number jobs allowed running.\n");
    free(m);
    // Stored messages: the considered-at line, the top-dog line, the text.
    Step* td = t.step(j, 2);
    td->setMessages("Not enough resources on node9.");
    td->consideredAt(1700000000);
    td->estimatedStartTime(1700003600);
    o = eval(2);
    EXPECT_NE(o.find("Considered for scheduling at     : " + NLS_Time_r(1700000000).str() + "\n"), std::string::npos)
        << o;
    EXPECT_NE(o.find("Top dog estimated start time     : "), std::string::npos);
    EXPECT_NE(o.find("\n\nNot enough resources on node9.\n"), std::string::npos);
    // A start time of 0 means no estimate, and the line disappears.
    td->estimatedStartTime(0);
    EXPECT_EQ(eval(2).find("Top dog"), std::string::npos);
    // Running: no evaluation.
    o = eval(3);
    EXPECT_NE(o.find("Step state                       : Running\n"), std::string::npos);
    EXPECT_NE(o.find("no attempt has been made"), std::string::npos);
    // Deferred whose hold-until time has passed.
    o = eval(4);
    EXPECT_NE(o.find("unable to determine the reason"), std::string::npos) << o;
    // A held step missing consumable resources.
    t.step(j, 3)->state = 17;
    // Step 3 was the running step above; its state was changed for this last check, so the order
    // of the checks matters.
    t.step(j, 3)->flags |= Step::SYSTEM_HOLD | 0x8000;
    o = eval(3);
    EXPECT_NE(o.find("The status of job step is : System Hold\n"), std::string::npos) << o;
    EXPECT_NE(o.find("ENFORCE_RESOURCE_SUBMISSION"), std::string::npos);
}

TEST_F(ZvqListingTest, ScheddRecordsGroupIdentifiers) {
    char* jobs[] = {const_cast<char*>("b.7"), const_cast<char*>("c.9"), nullptr};
    char* steps[] = {const_cast<char*>("a.5.0"), const_cast<char*>("a.5.1"), const_cast<char*>("z.1.0"), nullptr};
    // Pairs of a job identifier and the schedd host that holds it. Steps are matched by their job
    // part, so a.5.0 and a.5.1 both go to "s1"; z.1.0 matches no pair and ends up in no record.
    std::vector<std::pair<string, string>> held = {{"b.7", "s2"}, {"a.5", "s1"}};
    SCHEDD_RECORD** r = GroupScheddRecords(jobs, steps, held);
    ASSERT_NE(r[0], nullptr);
    ASSERT_NE(r[1], nullptr);
    EXPECT_EQ(r[2], nullptr);
    // In the order first met: b.7's schedd, then a.5's.
    EXPECT_STREQ(r[0]->schedd_host, "s2");
    EXPECT_STREQ(r[0]->job_list[0], "b.7");
    // A record without identifiers of a kind has a null list, not an empty one.
    EXPECT_EQ(r[0]->step_list, nullptr);
    EXPECT_STREQ(r[1]->schedd_host, "s1");
    EXPECT_EQ(r[1]->job_list, nullptr);
    EXPECT_EQ(size_of_list(r[1]->step_list), 2);
    FreeScheddRecords(r);
}
