// End to end on loopback: the hold-and-defer negotiation on the real
// daemon. Two played machines of one starter: a job of two nodes collects
// both machines (the first holds it on the assigned queue) and starts when
// the second is assigned; a serial job that arrived beside it waits for a
// machine and starts once the parallel job completed.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/LoopbackCluster.h"

namespace {

using coretest::slurp;

class HoldAndDeferRoad : public looptest::ClusterTest {
protected:
    HoldAndDeferRoad() : ClusterTest("zorv-cm-hold-defer-") { ignore_daemon_leaks_ = true; }

    void start(const std::string& jobs) {
        {
            std::ofstream a(d_ + "/Zorv_admin");
            a << "default: type = machine\n    schedd_runs_here = false\n    class = small(1)\n    max_starters = 1\n";
            a << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
              << "    schedd_runs_here = true\n    startd_runs_here = false\n";
            a << "127.0.2.2: type = machine\n127.0.2.3: type = machine\n";
            a << "small: type = class\n" << c_.me << ": type = user\n    default_class = small\nstaff: type = group\n";
        }
        {
            std::ofstream f(c_.config_path());
            f << c_.config_head() << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\n"
              << "SCHEDULER_TYPE = HOLD_AND_DEFER\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED\n";
        }
        {
            std::ofstream l(d_ + "/jobs.list");
            l << jobs;
        }
        start_negotiator();
        if (HasFatalFailure()) return;
        start_startd(startd_proc_, d_ + "/startd.rec", {"--machines", "2", "--cpus", "1", "--interval", "1"});
        if (HasFatalFailure()) return;
        ClusterTest::start_schedd(schedd_proc_, rec(), {"--job-list", (d_ + "/jobs.list").c_str()});
    }
    std::string rec() const { return d_ + "/schedd.rec"; }
    std::string step(int job) const { return host_ + "." + std::to_string(job) + ".0"; }
    bool schedd_got(const std::string& line, int seconds = 60) const {
        return file_has(rec(), line, std::chrono::seconds(seconds));
    }
    bool started(int job, int seconds = 60) const { return schedd_got("start " + step(job) + " ", seconds); }
};

TEST_F(HoldAndDeferRoad, AParallelJobCollectsItsMachinesAndASerialOneWaits) {
    // Job 0: two nodes, runs 3 s; job 1: one node, arrives 1 s later.
    start(c_.me + " staff small 2 1 600 3 0\n" + c_.me + " staff small 1 1 600 2 1\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(log_has("The Hold_and_Defer scheduler will be used.\n")) << log();
    ASSERT_TRUE(started(0)) << slurp(rec());
    EXPECT_TRUE(log_has("Machine 127.0.2.2 assigned to step " + step(0) + " as processor ")) << log();
    EXPECT_TRUE(log_has("Machine 127.0.2.3 assigned to step " + step(0) + " as processor ")) << log();
    EXPECT_TRUE(log_has(" assigned to step " + step(0) + " as processor 2.\n")) << log();
    // The serial job waits for a machine: it starts only after job 0 ended.
    ASSERT_TRUE(started(1)) << slurp(rec());
    const std::string r = slurp(rec());
    const size_t ended = r.find("sent 10 " + step(0));
    const size_t second = r.find("start " + step(1) + " ");
    ASSERT_NE(ended, std::string::npos) << r;
    EXPECT_LT(ended, second) << r;
    EXPECT_TRUE(schedd_got("sent 10 " + step(1))) << slurp(rec());
    stop_negotiator();
}

}  // namespace
