// The machine status record, the standard, -R, -M, -f and -r listings on
// machines built in the test.
#include <cstdlib>
#include <cstring>

#include "StatusTestSupport.h"
#include "commands/lib/UserFormat.h"
#include "zvapi/model/machine/MachineRouter.h"
#include "zvapi/net/NetRecordStream.h"

TEST_F(StatusTest, RecordStatesAndCounts) {
    auto m = machine("n1");
    // The stored state "Drain" gives two names in the record: "Draining" while tasks still run (3
    // here) and "Drained" once the count is 0, as checked further down.
    m->set_startd_state("Drain");
    m->set_running(3);
    m->total_jobs = 5;
    m->pending_jobs = 1;
    // act is the 1 pending job plus the 2 running ones. The two counts of -1 are left out; added
    // as they stand, the four would give 1 + 2 - 1 - 1 = 1 instead of 3.
    m->remove_pending_jobs = -1;
    m->schedd_running_jobs = 2;
    m->starting_jobs = -1;
    // Both readings lie outside the range a record holds: keyboard idle is capped at 9999, while a
    // small value such as the 40 in StandardTableGolden passes unchanged, and a negative load
    // becomes 0.0.
    m->set_keyboard_idle(86400);
    m->set_load_average(-2.0);
    {
        Record r(m.get());
        EXPECT_STREQ(r.r.startd_state, "Draining");
        EXPECT_EQ(r.r.act, 3);   // negative counts add nothing
        EXPECT_EQ(r.r.inq, 5);
        EXPECT_EQ(r.r.idle, 9999);
        EXPECT_EQ(r.r.ldavg, 0.0);
        EXPECT_EQ(r.r.maxt, -1);   // no run policy
    }
    m->set_running(0);
    // A record is a snapshot, so a changed machine needs a new one before the new state can be
    // seen.
    Record r(m.get());
    EXPECT_STREQ(r.r.startd_state, "Drained");

    struct {
        int code;
        const char* name;
        int avail;
    } schedd[] = {{0, "Avail", 1}, {1, "Drained", 1}, {2, "Draining", 1}, {3, "Flushed", 1}, {4, "Flushing", 1},
                  {5, "Unknown", 1}, {6, "Unknown", 1}, {7, "Down", 0}, {-1, "Unknown", 1}, {8, "Unknown", 1}};
    // Code 7 is the one value in the table that makes the schedd unavailable. Codes outside the
    // named ones, -1 and 8 included, read "Unknown" but still count as available, so the name
    // alone does not tell whether the schedd is up.
    for (auto& c : schedd) {
        m->set_schedd_state(c.code);
        Record s(m.get());
        EXPECT_STREQ(s.r.schedd_state, c.name) << c.code;
        EXPECT_EQ(s.r.schedd_avail, c.avail) << c.code;
    }
    m->set_startd_state("Down");
    Record d(m.get());
    EXPECT_EQ(d.r.startd_avail, 0);
}

TEST_F(StatusTest, ResourcesOnceMarkedAndBounded) {
    auto m = machine("n1");
    m->resources().add(new ZvResource("ConsumableMemory", 100));
    // The same name is added twice on purpose: the text must hold ConsumableMemory once, with its
    // own amounts and not a sum of 200.
    m->resources().add(new ZvResource("ConsumableMemory", 100));
    m->resources().add(new ZvResource("RDMA", 4));
    Record r(m.get());
    // Not in SCHEDULE_BY_RESOURCES: marked, and the footnote mark set.
    EXPECT_STREQ(r.r.resources, "ConsumableMemory*(100,100) RDMA*(4,4)");
    EXPECT_EQ(schedule_by_resources_flag1, 1);

    auto big = machine("n2");
    // One entry such as "res000*(1,1)" takes 12 characters and a space, so 400 of them need about
    // 5200, well past the 2048 bound that holds without -W.
    for (int i = 0; i < 400; ++i) big->resources().add(new ZvResource(string::format("res%03d", i), 1));
    Record b(big.get());
    EXPECT_LT(std::strlen(b.r.resources), 2048u);
    // The option is read while a record is being built: b keeps its bounded text, and w, built
    // after the switch, holds the long one.
    W_option = 1;
    Record w(big.get());
    EXPECT_GT(std::strlen(w.r.resources), 2048u);
}

TEST_F(StatusTest, SortByArchOpSysName) {
    auto a = machine("b", "ppc", "AIX"), b = machine("a", "x86", "Linux"), c = machine("c", "ppc", "AIX"),
         d = machine("d", "", "AIX");
    Record ra(a.get()), rb(b.get()), rc(c.get()), rd(d.get());
    // qsort hands Name_Comp pointers to the array's elements, and those are pointers themselves,
    // so the comparison works through two levels. The variable names differ from the machine
    // names: ra is the record of machine "b" and rb that of machine "a".
    MACH_STATUS_SHORT* recs[] = {&rb.r, &rc.r, &ra.r};
    std::qsort(recs, 3, sizeof recs[0], Name_Comp);
    // Architecture and operating system come before the name: the two ppc/AIX machines lead, "b"
    // before "c", and "a" comes last because x86 sorts after ppc.
    EXPECT_STREQ(recs[0]->name, "b");
    EXPECT_STREQ(recs[1]->name, "c");
    EXPECT_STREQ(recs[2]->name, "a");
}

TEST_F(StatusTest, ShortenStateAndDecimals) {
    struct {
        const char* in;
        const char* out;
    } states[] = {{nullptr, "(?\?\?)"}, {"Avail", "Avail"},      {"running", "Run"},     {"Busy", "Busy"},
                  {"Suspend", "Suspnd"}, {"Killed", "Kill"},  {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},
                  {"Down", "Down"},    {"None", "None"},      {"Flush", "Flush"},     {"Drained", "Drned"},
                  {"Draining", "Drning"}, {"Reserved", "Resrvd"}, {"Flushing", "(?\?\?)"}, {"Unknown", "(?\?\?)"}};
    for (auto& s : states) EXPECT_STREQ(ShortenState(s.in), s.out) << (s.in ? s.in : "null");
    // p_ndec returns a printf format and not a number. Decimals are dropped as the value grows,
    // which keeps the result within five characters: two decimals for 12.345, one for 123.45, none
    // for 1234.5.
    EXPECT_STREQ(p_ndec(12.345), "%.2f");
    EXPECT_STREQ(p_ndec(123.45), "%.1f");
    EXPECT_STREQ(p_ndec(1234.5), "%.0f");
}

TEST_F(StatusTest, StandardTableGolden) {
    auto m = machine("node1.example.com");
    m->total_jobs = 2;
    m->schedd_running_jobs = 1;
    m->set_running(1);
    m->set_load_average(12.345);
    m->set_keyboard_idle(40);
    auto longname = machine("a-machine-named-with-31-chars-x");
    longname->set_startd_state("Down");
    // Code 4 is "Flushing", which ShortenState has no short form for, so the Schedd column of this
    // row shows the question marks.
    longname->set_schedd_state(4);
    Record r1(m.get()), r2(longname.get());
    // The columns are set up before the first display call. Of the calls after it, code 1 prints
    // the heading and needs no record, and code 4 prints one row. The 31-character name is cut to
    // the 25 characters of the Name column.
    init_default_disp_recs();
    DisplayShortFormat(1, nullptr);
    DisplayShortFormat(4, &r1.r);
    DisplayShortFormat(4, &r2.r);
    EXPECT_EQ(out(),
              "Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    \n"
              "node1.example.com         Avail     2   1 Idle     1 12.35   40 x86_64    Linux    \n"
              "a-machine-named-with-31-c (?\?\?)     0   0 Down     0 0.00     0 x86_64    Linux    \n");
}

TEST_F(StatusTest, StandardTableWidthsAndClamps) {
    auto m = machine("n1");
    // Seven digits are one more than the widened column of 6 can show, so the row prints the
    // largest number that fits, 999999, and the columns after it stay aligned.
    m->total_jobs = 1234567;
    m->set_load_average(123456.0);
    Record r(m.get());
    MACH_STATUS_SHORT* recs[] = {&r.r};
    // The records are scanned for large values first and the columns are laid out afterwards; the
    // widths of 6 checked below are those found after the two calls in this order.
    Set_ShortFormat_Flags(recs, 1);
    EXPECT_EQ(ShortFormat_wide, 1);
    init_default_disp_recs();
    EXPECT_EQ(dispRecs[2].width, 6);
    EXPECT_EQ(dispRecs[3].width, 6);
    EXPECT_EQ(dispRecs[5].width, 6);
    DisplayShortFormat(4, &r.r);
    EXPECT_NE(out().find(" 999999 "), std::string::npos) << out();
    EXPECT_NE(out().find("99999 "), std::string::npos) << out();

    // -W widens the Name column to the longest name.
    auto l = machine("a-machine-named-with-31-chars-x");
    Record rl(l.get());
    // Code 8 is the width pass. It raises the Name column from the 25 of the standard table to the
    // 31 characters of this name, and has to come before the heading and rows that are to use the
    // new width.
    DisplayShortFormat(8, &rl.r);
    EXPECT_EQ(dispRecs[0].width, 31);
}

// The name column is 30 characters wide and the marks count towards it. A 31-character name is cut
// to 29 plus "-", or to 28 plus "-#" when the startd is down. A 29-character name has just enough
// room for its "#". With -W nothing is cut and the cell grows to 32.
TEST_F(StatusTest, ResourceMachineCell) {
    struct {
        const char* name;
        int startd_avail;
        int w;
        const char* cell;
    } cases[] = {
        {"abcdefghijklmnopqrstuvwxyz12345", 1, 0, "abcdefghijklmnopqrstuvwxyz123-"},
        {"abcdefghijklmnopqrstuvwxyz12345", 0, 0, "abcdefghijklmnopqrstuvwxyz12-#"},
        {"abcdefghijklmnopqrstuvwxyz123", 0, 0, "abcdefghijklmnopqrstuvwxyz123#"},
        {"abcdefghijklmnopqrstuvwxyz12345", 0, 1, "abcdefghijklmnopqrstuvwxyz12345#"},
        {"short", 1, 0, "short"},
    };
    for (auto& c : cases) {
        MACH_STATUS_SHORT r{};
        // The record is filled by hand and borrows a literal as its name, so it must not be given
        // to FreeMachStatusShort.
        r.name = const_cast<char*>(c.name);
        r.startd_avail = c.startd_avail;
        W_option = c.w;
        char cell[MACHINE_CELL];
        machine_cell(&r, cell, sizeof cell);
        EXPECT_STREQ(cell, c.cell) << c.name << " " << c.startd_avail << " " << c.w;
    }
}

TEST_F(StatusTest, ResourceCellNeverPastItsBuffer) {
    // A 300-character name with -W: cut cleanly to the cell, its mark kept.
    std::string name(300, 'n');
    MACH_STATUS_SHORT r{};
    r.name = name.data();
    W_option = 1;
    // Eight bytes more than machine_cell is told about act as a guard: they are filled with 'Z',
    // and the first one past the limit must still hold it after both calls.
    char cell[MACHINE_CELL + 8];
    std::memset(cell, 'Z', sizeof cell);
    r.startd_avail = 1;
    machine_cell(&r, cell, MACHINE_CELL);
    EXPECT_EQ(std::strlen(cell), (size_t)MACHINE_CELL - 1);
    EXPECT_EQ(cell[MACHINE_CELL - 2], '-');
    EXPECT_EQ(cell[MACHINE_CELL], 'Z');
    r.startd_avail = 0;
    machine_cell(&r, cell, MACHINE_CELL);
    EXPECT_EQ(std::strlen(cell), (size_t)MACHINE_CELL - 1);
    // Even with -W the buffer size wins. The cut sign and the down mark take the last two places
    // before the terminating null, so the reader still sees that the name is shortened and the
    // machine is down.
    EXPECT_EQ(std::string(cell).substr(MACHINE_CELL - 3), "-#");
    EXPECT_EQ(cell[MACHINE_CELL], 'Z');
}

TEST_F(StatusTest, ResourceTableAndFootnotes) {
    auto up = machine("up1");
    up->resources().add(new ZvResource("ConsumableMemory", 64));
    auto down = machine("down1");
    down->set_startd_state("Down");
    down->resources().add(new ZvResource("ConsumableMemory", 64));
    std::vector<string> sbr = {"ConsumableMemory"};
    // The global points at a vector local to this test and is valid no longer than that; SetUp
    // points it back at its own static list before the next test. With ConsumableMemory on the
    // list there is no "*" mark and no footnote for it.
    schedule_by_resources_list = &sbr;
    ZvQueryMachines q;
    // The machines go in as up1, down1 and come out as down1, up1: with equal architecture and
    // system the listing is ordered by name.
    q.setObjs({Ref<ZvMachine>(up.get()), Ref<ZvMachine>(down.get())});
    StatusOptions o;
    o.mode = 5;
    list_machines(o, q, nullptr, "");
    EXPECT_EQ(out(),
              "Machine                        Consumable Resource(Available, Total)            \n"
              "------------------------------ -------------------------------------------------\n"
              "down1#                         ConsumableMemory(64,64)                          \n"
              "up1                            ConsumableMemory(64,64)                          \n"
              "\n"
              "Zorv_startd daemons of machines with \"#\" appended to their names are down.\n");
}

TEST_F(StatusTest, NothingForResourcesOrMcms) {
    auto m = machine("n1");
    m->pcell_support_type = 1;
    ZvQueryMachines q;
    q.setObjs({Ref<ZvMachine>(m.get())});
    StatusOptions o;
    o.mode = 5;
    list_machines(o, q, nullptr, "");
    o.mode = 6;
    list_machines(o, q, nullptr, "");
    // out() returns what has been captured since the test began, so one comparison covers both
    // calls. In each mode the message takes the place of the table, with no heading printed.
    EXPECT_EQ(out(),
              "zorv: No machine in the list of specified machine(s) is configured to use consumable resources.\n"
              "zorv: No machine in the list of specified machine(s) is configured to use MCMs.\n");
}

TEST_F(StatusTest, McmView) {
    auto m = machine("n1");
    // The two lists run in parallel: CPUs 0 and 1 belong to MCM 0, CPUs 2 and 3 to MCM 1. The
    // layout has to be set before build_processor_managers, which works from it.
    m->set_processor_layout({0, 1, 2, 3}, {0, 0, 1, 1}, {});
    m->build_processor_managers();
    ZvQueryMachines q;
    q.setObjs({Ref<ZvMachine>(m.get())});
    StatusOptions o;
    o.mode = 6;
    list_machines(o, q, nullptr, "");
    const std::string text = out();
    // rfind with position 0 can match at the start of the text and nowhere else, which makes this
    // a prefix check. The details after the heading are looked for separately.
    EXPECT_EQ(text.rfind("Machine               MCM details \n" + std::string(21, '-') + " " + std::string(49, '-') +
                             "\nn1\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("MCM0"), std::string::npos) << text;
    EXPECT_NE(text.find("\n             MCM1"), std::string::npos) << text;
}

// ---- -f and -r

TEST_F(StatusTest, CategoryCheck) {
    int codes[FORMAT_CODES] = {};
    struct {
        std::vector<std::string> words;
        int result;
        int count;
        const char* message;
    } cases[] = {
        {{"%n", "%inq", "%l"}, 0, 3, ""},
        {{"%n", "%n"}, -1, 2, "2512-293"},
        {{"%N"}, -1, 1, "2512-296"},
        {{"%n", "%sca", "%sta", "%scs", "%sts", "%inq", "%act", "%r", "%l", "%i", "%o", "%a", "%v", "%m", "%d",
          "%mt", "%cpu", "%cm", "%X"},
         0, 19, ""},
    };
    for (auto& c : cases) {
        std::vector<char*> argv;
        for (auto& w : c.words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // The words are passed as main would get them: writable, closed by a null pointer, and
        // through a cursor the function can move.
        char** cursor = argv.data();
        // The start value of -1 matches none of the expected counts, so it shows whether the
        // function stored one, on failure too.
        int n = -1;
        // A capture for each case keeps one case's message from being found in the next.
        CaptureOutput cap;
        EXPECT_EQ(GetUserFormatList(&cursor, codes, FORMAT_CODES, &n), c.result) << c.words[0];
        EXPECT_EQ(n, c.count);
        if (*c.message) EXPECT_NE(cap.text().find(c.message), std::string::npos) << cap.text();
        else EXPECT_EQ(cap.text(), "");
    }
}

TEST_F(StatusTest, CodeListBoundedByItsCapacity) {
    // 40 categories (repeats among them) into room for 32: nothing is
    // written past the array.
    std::vector<std::string> words;
    const char* k[] = {"n", "sca", "sta", "scs", "sts", "inq", "act", "r", "l", "i", "o", "a", "v", "m", "d", "mt",
                       "cpu", "cm", "X"};
    for (int i = 0; i < 40; ++i) words.push_back(std::string("%") + k[i % 19]);
    std::vector<char*> argv;
    // The pointers are taken once the list of words is complete. Growing the vector moves its
    // strings, and pointers taken earlier would be left dangling.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int codes[FORMAT_CODES + 4];
    // The value 77 marks untouched slots. The function is told of FORMAT_CODES entries, and the
    // four after them must still hold it at the end. The call fails in any case, since word 20
    // repeats the first one.
    for (int& c : codes) c = 77;
    char** cursor = argv.data();
    int n = 0;
    EXPECT_EQ(GetUserFormatList(&cursor, codes, FORMAT_CODES, &n), -1);
    EXPECT_LE(n, FORMAT_CODES);
    for (int i = FORMAT_CODES; i < FORMAT_CODES + 4; ++i) EXPECT_EQ(codes[i], 77);
}

TEST_F(StatusTest, RawLines) {
    auto m = machine("n1");
    m->total_jobs = 4;
    m->set_load_average(1234.5);
    Record r(m.get());
    int codes[] = {1, 32, 256};
    DisplayUser_R_Format(codes, 3, &r.r);
    // The record was built without a cluster name, so the last field is empty. The separator stays
    // in front of it, giving "n1!", and a script can still count the fields.
    int empty_last[] = {1, 524288};
    DisplayUser_R_Format(empty_last, 2, &r.r);
    int maxt[] = {65536};
    DisplayUser_R_Format(maxt, 1, &r.r);
    EXPECT_EQ(out(), "n1!4!1.23e+03\nn1!\n-1\n");
}

TEST_F(StatusTest, UserTableGolden) {
    auto m = machine("n1");
    // The LL suffix makes the product 64-bit. 3221225472 is above 2147483647, the largest signed
    // 32-bit value, and that is what sets the 64-bit flag for the column.
    m->set_swap_space(3LL * 1024 * 1024 * 1024);   // 3 TB in kilobytes
    m->set_load_average(1234.5);
    m->set_architecture("x86_64_long_arch");
    auto m2 = machine("n2");
    Record r(m.get()), r2(m2.get());
    MACH_STATUS_SHORT* recs[] = {&r.r, &r2.r};
    // One large value in any record decides the layout of the whole table: n2 has load 0.00 and no
    // free memory, yet its row uses the same wide columns. The flags are therefore gathered from
    // all records before the columns are set up.
    Set_F_FORMAT_Flags(recs, 2);
    EXPECT_EQ(F_FORMAT_virt_mem_64, 1);
    EXPECT_EQ(F_FORMAT_load_avg_large, 1);
    EXPECT_EQ(F_FORMAT_real_mem_64, 0);
    init_default_disp_recs();
    EXPECT_EQ(dispRecs[32].width, 20);
    EXPECT_EQ(dispRecs[28].width, 11);
    int codes[] = {1, 256, 2048, 8192, 65536};
    DisplayUser_F_Format(1, codes, 5, nullptr);
    DisplayUser_F_Format(4, codes, 5, &r.r);
    DisplayUser_F_Format(4, codes, 5, &r2.r);
    EXPECT_EQ(out(),
              "Name                      LdAvg       Arch     FreeVMemory          MaxT \n"
              "n1                        1.23e+03    x86_64_l 3221225472           -1   \n"
              "n2                        0.00        x86_64   0                    -1   \n");
}

TEST_F(StatusTest, UserTableWidthPassWidensNameAndClusterOnly) {
    auto m = machine("a-machine-named-with-31-chars-x", "an-arch-longer-than-8");
    Record r(m.get(), "cluster-with-a-long-name");
    init_default_disp_recs();
    int codes[] = {1, 2048, 524288};
    // The name grows to 31 and the cluster to 24, their full lengths, while the 21-character
    // architecture stays at 8 and would be cut in the rows.
    DisplayUser_F_Format(8, codes, 3, &r.r);
    EXPECT_EQ(dispRecs[20].width, 31);
    EXPECT_EQ(dispRecs[31].width, 8);
    EXPECT_EQ(dispRecs[38].width, 24);
}

// ---- the machine query's answer as the router writes it

namespace {

std::string answer_of(const std::vector<Ref<TestMachine>>& ms, int ending = 1) {
    MachineRouter r;
    for (auto& m : ms) r.addHost(m.get());
    NetRecordStream w(XDR_ENCODE);
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a string.
    EXPECT_TRUE(r.route_machines(w, [](const ZvMachine&) { return true; }, "test"));
    // The closing number follows the machines inside the same record, and the record is ended
    // after it; decodeAnswer depends on this order.
    EXPECT_TRUE(w.route(ending));
    EXPECT_TRUE(w.endofrecord(TRUE));
    return w.memory_bytes();
}

}  // namespace

TEST_F(StatusTest, QueryAnswerDecodes) {
    auto a = machine("n1"), b = machine("n2");
    b->set_startd_state("Down");
    b->total_jobs = 7;
    b->set_cpus(8);
    const std::string bytes = answer_of({a, b});
    NetRecordStream in(bytes.data(), (int)bytes.size());
    // The stream has to be moved to the start of a record before anything can be decoded from it.
    ASSERT_TRUE(in.skiprecord());
    ZvQueryMachines q;
    ASSERT_TRUE(q.decodeAnswer(in));
    ASSERT_EQ(q.count(), 2);
    ZvMachine* first = q.firstObj();
    EXPECT_EQ(first->name(), "n1");
    ZvMachine* second = q.nextObj();
    EXPECT_EQ(second->name(), "n2");
    EXPECT_EQ(second->startd_state(), "Down");
    EXPECT_EQ(second->get_cpus(), 8);
    EXPECT_EQ(q.nextObj(), nullptr);

    // An answer cut short is refused.
    const std::string cut = bytes.substr(0, bytes.size() / 2);
    NetRecordStream in2(cut.data(), (int)cut.size());
    // The result is left unchecked because a half record may already fail here. What counts is
    // that decodeAnswer refuses it.
    in2.skiprecord();
    ZvQueryMachines q2;
    EXPECT_FALSE(q2.decodeAnswer(in2));
}

// ConsumableCpus below resource-set support type 2 shows the CPUs the
// central manager's CPU manager counts used, as the query's answer carries
// them; at type 2 it is shown as any other resource.
TEST_F(StatusTest, ConsumableCpusShowsTheUsedCpusOfTheAnswer) {
    struct Case {
        int support_type;
        std::vector<int> used;
        const char* want;
    } cases[] = {
        {0, {0, 1, 2, 3, 5}, "ConsumableCpus<0-3 5>"},
        {1, {}, "ConsumableCpus<>"},
        {2, {0, 1}, "ConsumableCpus*(8,8)"},
    };
    for (const Case& c : cases) {
        auto m = machine("n1");
        m->set_cpus(8);
        m->pcell_support_type = c.support_type;
        m->resources().add(new ZvResource("ConsumableCpus", 8));
        // This creates cpu_manager, so it must come before the used CPUs are taken from it.
        m->build_processor_managers();
        ASSERT_NE(m->cpu_manager, nullptr);
        m->cpu_manager->decreaseRealResources(c.used);
        const std::string bytes = answer_of({m});
        NetRecordStream in(bytes.data(), (int)bytes.size());
        ASSERT_TRUE(in.skiprecord());
        ZvQueryMachines q;
        ASSERT_TRUE(q.decodeAnswer(in));
        ZvMachine* got = q.firstObj();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->cpu_manager, nullptr);  // the command side has no managers
        std::vector<string> texts = MachineResourceTexts(got);
        ASSERT_EQ(texts.size(), 1u) << c.support_type;
        EXPECT_STREQ(texts[0].c_str(), c.want) << c.support_type;
    }
    // A machine whose answer did not carry them: the name alone.
    auto bare = machine("n2");
    bare->resources().add(new ZvResource("ConsumableCpus", 8));
    EXPECT_STREQ(MachineResourceTexts(bare.get())[0].c_str(), "ConsumableCpus");
}

TEST_F(StatusTest, RequestFlags) {
    ZvQueryMachines q;
    EXPECT_EQ(q.setRequest(ZvQueryMachines::QUERY_ALL, nullptr, 1, 0), 0);
    EXPECT_EQ(q.flags(), 1);
    char h1[] = "n1", h2[] = "n2";
    // The host list ends with a null pointer, which is not counted: two names give two hosts.
    // Asking by host without a list is an error and not a request for all machines.
    char* hosts[] = {h1, h2, nullptr};
    EXPECT_EQ(q.setRequest(ZvQueryMachines::QUERY_HOST, hosts, 0, 0), 0);
    EXPECT_EQ(q.hosts().size(), 2u);
    EXPECT_EQ(q.setRequest(ZvQueryMachines::QUERY_HOST, nullptr, 0, 0), -1);
    EXPECT_EQ(q.setRequest(0x41, nullptr, 0, 0), -1);
}

TEST_F(StatusTest, TimesAre64Bit) {
    MACH_STATUS_LONG r{};
    // The value is above 2147483647, so a signed 32-bit time would wrap. Midday is chosen because
    // the date is printed in local time: it stays 1 January in zones up to twelve hours behind UTC
    // and less than twelve ahead.
    r.time_stamp = 4102444800LL + 43200;   // 2100-01-01, midday
    r.config_time_stamp = 4102444800LL + 43200;
    DisplayLongFormat(&r);
    const std::string text = out();
    EXPECT_NE(text.find("TimeStamp           = Fri Jan  1"), std::string::npos) << text;
    EXPECT_NE(text.find("2100\n"), std::string::npos) << text;
}
