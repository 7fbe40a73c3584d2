// The step dump: nothing while its debug class is off; otherwise the orphan
// path's steps, then every step, in the log directory, never through a link.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "RecordsTestSupport.h"
#include "cm/records/StepDump.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/CoreTestSupport.h"

namespace {

// A file that cannot be opened reads as empty text.
std::string read_file(const std::string& p) {
    std::ifstream f(p);
    std::stringstream b;
    b << f.rdbuf();
    return b.str();
}

class StepDumpTest : public recordtest::RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        ASSERT_FALSE(dir_.path().empty());
        recordtest::load_config("LOG = " + dir_.path() + "\n", "");
        // Only the last part of the name given to print_cmStep counts: "/tmp/CM.ZvStep" and plain
        // "CM.ZvStep" both end up here, under the LOG directory.
        path_ = dir_.path() + "/CM.ZvStep";
    }
    coretest::ScratchDir dir_{"zvdump"};
    std::string path_;
};

TEST_F(StepDumpTest, NothingWhileTheDumpClassIsOff) {
    // The capture's mask sets the debug classes in force; D_DUMP is left out here.
    coretest::LogCapture log(D_ALWAYS);
    print_cmStep("/tmp/CM.ZvStep");
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(StepDumpTest, EmptyPathsGiveTwoNewlines) {
    coretest::LogCapture log(D_DUMP);
    print_cmStep("/tmp/CM.ZvStep");
    EXPECT_EQ(read_file(path_), "\n\n");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The dump is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StepDumpTest, OrphansFirstThenEveryStep) {
    coretest::LogCapture log(D_DUMP | D_LOCK);
    cmStep* a = new cmStep;
    a->setId("h.1.0");
    cmStep* b = new cmStep;
    b->setId("h.2.0");
    // b goes on both paths and a only on the step path, so b must appear twice in the dump: in the
    // orphan line and again among all steps.
    indexes().orphanPath().enqueue(b, const_cast<char*>("h.2.0"));
    indexes().stepPath().enqueue(a, const_cast<char*>("h.1.0"));
    indexes().stepPath().enqueue(b, const_cast<char*>("h.2.0"));
    print_cmStep("CM.ZvStep");
    std::string text = read_file(path_);
    // rfind from position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("orphanpath: h.2.0\n\n\n", 0), 0u) << text;
    size_t pa = text.find("Step h.1.0\n"), pb = text.find("Step h.2.0\n");
    EXPECT_NE(pa, std::string::npos);
    EXPECT_NE(pb, std::string::npos);
    EXPECT_LT(pa, pb);
    EXPECT_TRUE(log.contains("void print_cmStep(char*)"));
    EXPECT_TRUE(log.contains("global_steppath"));
    // The paths are emptied before TearDown destroys the indexes.
    indexes().orphanPath().dequeue(const_cast<char*>("h.2.0"));
    indexes().stepPath().dequeue(const_cast<char*>("h.1.0"));
    indexes().stepPath().dequeue(const_cast<char*>("h.2.0"));
}

TEST_F(StepDumpTest, ALinkAtTheDumpsNameIsNotFollowed) {
    coretest::LogCapture log(D_DUMP);
    std::string target = dir_.path() + "/target";
    { std::ofstream(target) << "keep"; }
    // The target already holds known text, so a write or truncation through the link would show.
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    print_cmStep("/tmp/CM.ZvStep");
    EXPECT_EQ(read_file(target), "keep");
}

}  // namespace
