// End to end on loopback: priority rebalancing on the real daemon. One
// played machine of one starter; SYSPRIO grows with the owner's queued
// steps, so a waiting step's stored value goes stale as its owner queues
// more. Every second the daemon recomputes the waiting steps' SYSPRIO and
// re-files those whose value changed: once the running job ends, the
// owner's older waiting step, re-filed with its owner's larger count, runs
// first.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/LoopbackCluster.h"

namespace {

using coretest::slurp;

class RebalanceRoad : public looptest::ClusterTest {
protected:
    RebalanceRoad() : ClusterTest("zorv-cm-rebalance-") { ignore_daemon_leaks_ = true; }

    void start(int interval, const std::string& jobs) {
        {
            std::ofstream a(d_ + "/Zorv_admin");
            a << "default: type = machine\n    schedd_runs_here = false\n    class = small(1)\n";
            a << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
              << "    schedd_runs_here = true\n    startd_runs_here = false\n";
            a << "127.0.2.2: type = machine\n";
            a << "small: type = class\n" << c_.me << ": type = user\n    default_class = small\n"
              << "bob: type = user\n    default_class = small\nstaff: type = group\n";
        }
        {
            std::ofstream f(c_.config_path());
            f << c_.config_head() << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\n"
              << "SCHEDULER_TYPE = BACKFILL\nSYSPRIO = (UserQueuedJobs * 1000) - QDate\n"
              << "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = " << interval << "\n"
              << "NEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED\n";
        }
        {
            std::ofstream l(d_ + "/jobs.list");
            l << jobs;
        }
        start_negotiator();
        if (HasFatalFailure()) return;
        start_startd(startd_proc_, d_ + "/startd.rec", {"--machines", "1", "--cpus", "1", "--interval", "1"});
        if (HasFatalFailure()) return;
        ClusterTest::start_schedd(schedd_proc_, rec(), {"--job-list", (d_ + "/jobs.list").c_str()});
    }
    std::string rec() const { return d_ + "/schedd.rec"; }
    std::string step(int job) const { return host_ + "." + std::to_string(job) + ".0"; }
    bool schedd_got(const std::string& line, int seconds = 60) const {
        return file_has(rec(), line, std::chrono::seconds(seconds));
    }
    size_t start_at(int job) const { return slurp(rec()).find("start " + step(job) + " "); }
    // Job 0 (the test's user) runs 10 s; then bob's job 1, and the user's
    // jobs 2 and 3, one a second (each stamped a second after the last).
    std::string jobs() const {
        return c_.me + " staff small 1 1 600 10 0\nbob staff small 1 1 600 1 0.5\n" + c_.me +
               " staff small 1 1 600 1 1\n" + c_.me + " staff small 1 1 600 1 1.5\n";
    }
};

TEST_F(RebalanceRoad, AWaitingStepReFiledWithItsNewPriorityRunsFirst) {
    start(1, jobs());
    if (HasFatalFailure()) return;
    ASSERT_TRUE(log_has("Entering Rebalancing waiting jobs interval - 1 secs")) << log();
    for (int j : {0, 1, 2, 3}) ASSERT_TRUE(schedd_got("start " + step(j) + " ")) << slurp(rec());
    // Job 2 was filed when its owner's count of other steps was one;
    // rebalanced with two, it goes before job 3 (the same count, a later
    // stamp) and bob's job 1.
    EXPECT_LT(start_at(2), start_at(3)) << slurp(rec());
    EXPECT_LT(start_at(3), start_at(1)) << slurp(rec());
    stop_negotiator();
}

TEST_F(RebalanceRoad, WithoutRebalancingTheStoredPrioritiesHold) {
    start(0, jobs());
    if (HasFatalFailure()) return;
    for (int j : {0, 1, 2, 3}) ASSERT_TRUE(schedd_got("start " + step(j) + " ")) << slurp(rec());
    // Each kept the value it was filed with: job 3 (its owner's count
    // then two), job 2 (one), bob's job 1 (none).
    EXPECT_LT(start_at(3), start_at(2)) << slurp(rec());
    EXPECT_LT(start_at(2), start_at(1)) << slurp(rec());
    EXPECT_EQ(log().find("Entering Rebalancing waiting jobs interval"), std::string::npos);
    stop_negotiator();
}

}  // namespace
