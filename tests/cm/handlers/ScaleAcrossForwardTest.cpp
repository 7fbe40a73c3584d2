// Passing a hold or cancel of a distributed step on to the main cluster:
// the child gets each argument unchanged (no shell reads them) and the
// requester in its environment; a child that hangs is killed at the
// time-out; without a main cluster nothing is run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "../daemon/DaemonTestSupport.h"
#include "cm/handlers/ScaleAcrossForward.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/CoreTestSupport.h"

namespace {

class ScaleAcrossForwardTest : public ::testing::Test {
protected:
    // A program that writes its arguments, one a line, and ZV_REQUESTER
    // into `out`, then sleeps `sleep_s` seconds.
    std::string program(const std::string& out, int sleep_s = 0) {
        std::string p = dir_.path() + "/child";
        std::ofstream f(p);
        f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << out << "'; done\n"
          << "printf 'requester=%s\\n' \"$ZV_REQUESTER\" >> '" << out << "'\nexec sleep " << sleep_s << "\n";
        f.close();
        chmod(p.c_str(), 0700);
        return p;
    }
    coretest::ScratchDir dir_{"zorv-forward-"};
};

TEST_F(ScaleAcrossForwardTest, EachArgumentReachesTheChildUnchanged) {
    std::string out = dir_.path() + "/args";
    ScaleAcrossForward f;
    f.command = "zvhold";
    f.argv = {program(out), "-s", "-X", "main cluster; rm -rf /", "h.1.0 $(id) `id` 'q' \"d\""};
    f.requester = "alice & bob";
    EXPECT_EQ(run_scale_across_forward(f, 5000), 0);
    EXPECT_EQ(coretest::slurp(out),
              "-s\n-X\nmain cluster; rm -rf /\nh.1.0 $(id) `id` 'q' \"d\"\nrequester=alice & bob\n");
}

TEST_F(ScaleAcrossForwardTest, AHangingChildIsKilledAtTheTimeOut) {
    std::string out = dir_.path() + "/args";
    ScaleAcrossForward f;
    f.command = "zvcancel";
    f.argv = {program(out, 30), "-X", "main", "h.1.0"};
    coretest::LogCapture log(D_ALWAYS);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run_scale_across_forward(f, 300), -2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(log.contains("SA: zvcancel command has not been sent to the main central manager.\n"));
    f.argv[0] = dir_.path() + "/no-such-program";
    EXPECT_EQ(run_scale_across_forward(f, 300), -1);
    EXPECT_TRUE(log.contains("SA: popen() error! Error in starting the child zvcancel process.\n"));
}

TEST_F(ScaleAcrossForwardTest, NothingRunsWithoutAMainClusterOrRelease) {
    auto* step = new cmStep;
    step->get_ref("test");
    step->setId("h.1.0");
    cmStep& s = *step;
    std::vector<ScaleAcrossForward> out;
    {
        ASSERT_TRUE(cmtest::load_config("RELEASEDIR =\n"));
        coretest::LogCapture log(D_ALWAYS);
        process_scale_across_step(&s, "zvhold", {}, "alice", out);
        EXPECT_TRUE(log.contains("RELEASEDIR is empty.\n"));
    }
    {
        ASSERT_TRUE(cmtest::load_config("RELEASEDIR = /opt/zorv\n"));
        coretest::LogCapture log(D_ALWAYS | D_FULLDEBUG);
        process_scale_across_step(&s, "zvhold", {}, "alice", out);
        EXPECT_TRUE(log.contains("SA: zvhold scale across step h.1.0.\n"));
    }
    EXPECT_TRUE(out.empty());
    step->rel_ref("test");
}

}  // namespace
