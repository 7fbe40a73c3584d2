// The machine dump: nothing while its debug class is off; otherwise every
// machine of the server path in its order, with its startd state, classes
// and processor managers, in the log directory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "MachineTestSupport.h"
#include "cm/machines/MachineDump.h"
#include "zvapi/core/CoreTestSupport.h"

namespace {

using namespace mtest;

// Points LOG at a fresh scratch directory, so a dump that runs leaves its file at path_ and the
// tests can tell by that file whether anything was written.
class MachineDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_TRUE(configtest::load_text(std::string(kConfig) + "LOG = " + dir_.path() + "\n", kAdmin));
        path_ = dir_.path() + "/CM.ZvMachine";
    }
    void dump() {
        // The server path stays write-locked for the whole dump, so no machine joins or leaves
        // while its entries are printed.
        WriteGuard g(serverpath_lock());
        // The directory given here is /tmp, yet the tests look under LOG: only the file name is
        // expected to survive.
        print_cmMachine("/tmp/CM.ZvMachine");
    }
    coretest::ScratchDir dir_{"zvmdump"};
    std::string path_;
};

// With a capture for D_ALWAYS alone, the dump must return without even creating an empty file,
// hence the check on existence instead of content.
TEST_F(MachineDumpTest, NothingWhileTheDumpClassIsOff) {
    coretest::LogCapture log(D_ALWAYS);
    dump();
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(MachineDumpTest, TheServerPathsMachinesInOrderWithStateClassesAndManagers) {
    HooksScope scope;
    cmMachine* slow = make_machine("dump1");
    cmMachine* fast = make_machine("dump2");
    cmMachine* off = make_machine("dump3");  // never reports: not on the path
    Report r;
    r.cpus = 4;
    // Cpus 0 and 1 share one core and one mcm, 2 and 3 the other, which gives the 2 mcms and the 2
    // cores of 2 cpus expected below.
    r.more = [](ZvMachine& m) { m.set_processor_layout({0, 1, 2, 3}, {0, 0, 1, 1}, {0, 0, 1, 1}); };
    ASSERT_EQ(send_report(slow, report_bytes("dump1", r)), 1);
    r.load = 0.25;  // the higher MACHPRIO: first on the path
    r.state = "Busy";
    // The same Report serves both machines, so the layout hook is cleared to keep it out of the
    // second report.
    r.more = nullptr;
    ASSERT_EQ(send_report(fast, report_bytes("dump2", r)), 1);
    // Reports are finished by update threads; dumping before they are done could miss a machine or
    // its position on the path.
    ASSERT_TRUE(wait_update_threads());
    {
        coretest::LogCapture log(D_DUMP);
        dump();
    }
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = coretest::slurp(path_);
    size_t first = text.find("Machine dump2\n"), second = text.find("Machine dump1\n");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second) << text;
    EXPECT_EQ(text.find("Machine dump3\n"), std::string::npos) << text;
    // Cuts out one machine's block, which ends at a blank line. The + 1 keeps the newline of its
    // last line, since the searches below include it.
    const std::string one = text.substr(second, text.find("\n\n", second) - second + 1);
    const std::string two = text.substr(first, second - first);
    EXPECT_NE(two.find("    serverpath position: 0\n"), std::string::npos) << two;
    EXPECT_NE(two.find("    startd state: Busy\n"), std::string::npos) << two;
    EXPECT_NE(one.find("    serverpath position: 1\n"), std::string::npos) << one;
    EXPECT_NE(one.find("    startd state: Idle\n"), std::string::npos) << one;
    EXPECT_NE(one.find("    classes: big(0/2) small(0/2)\n"), std::string::npos) << one;
    EXPECT_NE(one.find("    cpu manager: 4 cpus, 0 used\n"), std::string::npos) << one;
    EXPECT_NE(one.find("    mcm manager: 2 mcms\n"), std::string::npos) << one;
    EXPECT_NE(one.find("    core manager: 2 cores of 2 cpus, 0 used\n"), std::string::npos) << one;
    // Only the two machines that reported are on the path and must leave it before they are
    // dropped.
    for (cmMachine* m : {slow, fast}) leave_serverpath(m);
    for (cmMachine* m : {slow, fast, off}) drop_machine(m);
}

}  // namespace
