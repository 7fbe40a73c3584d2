// End to end on loopback: data-staging jobs on the real daemon. Two played
// machines of one starter each, for one application step and one staging
// step at a time; the stand-in schedd submits a job of three steps (the
// inbound staging step .0, the application step .1, the outbound staging
// step .2).
//   - Just in time: the inbound step starts at once on a machine, the
//     application waits for the schedule window at the inbound step's
//     expected end and then starts on that machine; a job that arrives
//     meanwhile is backfilled onto the other machine, never onto the
//     window's; the outbound step follows the application.
//   - At submit: the application is held until its inbound step
//     completes; an inbound step that ends Removed takes the application
//     with it (order 133, mode 0), and the outbound step, which waited
//     for the application only, runs.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/policy/JobControlParms.h"
#include "zvapi/net/LoopbackCluster.h"
#include "zvapi/net/UserRequest.h"

namespace {

using coretest::slurp;

class DataStagingRoad : public looptest::ClusterTest {
protected:
    DataStagingRoad() : ClusterTest("zorv-cm-dstg-") { ignore_daemon_leaks_ = true; }

    void start(const std::string& mode, const std::string& jobs) {
        {
            std::ofstream a(d_ + "/Zorv_admin");
            a << "default: type = machine\n    schedd_runs_here = false\n    class = small(1) data_stage(1)\n";
            a << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
              << "    schedd_runs_here = true\n    startd_runs_here = false\n";
            a << "127.0.2.2: type = machine\n127.0.2.3: type = machine\n";
            a << "small: type = class\ndata_stage: type = class\n"
              << c_.me << ": type = user\n    default_class = small\nstaff: type = group\n";
        }
        {
            std::ofstream f(c_.config_path());
            f << c_.config_head() << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\n"
              << "SCHEDULER_TYPE = BACKFILL\nDSTG_TIME = " << mode << "\nDSTG_MIN_SCHEDULING_INTERVAL = 0\n"
              << "NEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED\n";
        }
        {
            std::ofstream l(d_ + "/jobs.list");
            l << jobs;
        }
        start_negotiator();
        if (HasFatalFailure()) return;
        start_startd(startd_proc_, d_ + "/startd.rec", {"--machines", "2", "--cpus", "1", "--interval", "1"});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(log_has("Marking startd available in machine object for 127.0.2.3")) << log();
        ClusterTest::start_schedd(schedd_proc_, rec(), {"--job-list", (d_ + "/jobs.list").c_str()});
    }
    std::string rec() const { return d_ + "/schedd.rec"; }
    std::string step(int job, int k) const { return host_ + "." + std::to_string(job) + "." + std::to_string(k); }
    bool schedd_got(const std::string& line, int seconds = 60) const {
        return file_has(rec(), line, std::chrono::seconds(seconds));
    }
    // The start line of a step ("" when not started).
    std::string start_line(const std::string& id) const {
        const std::string r = slurp(rec());
        const size_t at = r.find("start " + id + " ");
        return at == std::string::npos ? std::string() : r.substr(at, r.find('\n', at) - at);
    }
    static int64_t dispatch_of(const std::string& line) {
        const size_t at = line.find("dispatch=");
        return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + 9);
    }
    static std::string machines_of(const std::string& line) {
        const size_t at = line.find("machines=");
        return at == std::string::npos ? std::string() : line.substr(at + 9, line.find(' ', at) - at - 9);
    }
};

TEST_F(DataStagingRoad, JustInTimeTheApplicationHasItsWindowOnTheStagingMachine) {
    // Job 0 stages for at most 6 s (runs 2 s), then runs 2 s; job 1, a
    // plain one of 600 s, arrives 1 s later.
    start("JUST_IN_TIME", c_.me + " staff small 1 1 60 2 0 staging=6,2\n" + c_.me + " staff small 1 1 600 600 1\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(schedd_got("start " + step(0, 0) + " ")) << slurp(rec()) << log();
    const std::string in = start_line(step(0, 0));
    // The application's window opens at the inbound step's expected end.
    const std::string window = "DSTG: Creating SchedWindow for " + step(0, 1) + " with start time=";
    ASSERT_TRUE(log_has(window)) << log();
    {
        const std::string l = log();
        const int64_t at = std::atoll(l.c_str() + l.find(window) + window.size());
        EXPECT_GE(at, dispatch_of(in) + 5) << in << "\n" << l.substr(l.find(window), 120);
    }
    // The plain job is backfilled onto the other machine, not onto the
    // window's, though it arrived while the staging machine was busy for
    // the staging step only.
    ASSERT_TRUE(schedd_got("start " + step(1, 0) + " ")) << slurp(rec());
    EXPECT_NE(machines_of(start_line(step(1, 0))), machines_of(in)) << slurp(rec());
    // The application on the staging machine once its data is in, then
    // the outbound step.
    ASSERT_TRUE(schedd_got("start " + step(0, 1) + " ", 30)) << slurp(rec()) << log();
    const std::string app = start_line(step(0, 1));
    EXPECT_EQ(machines_of(app), machines_of(in)) << in << "\n" << app;
    ASSERT_TRUE(schedd_got("sent 10 " + step(0, 1))) << slurp(rec());
    ASSERT_TRUE(schedd_got("start " + step(0, 2) + " ")) << slurp(rec()) << log();
    const std::string r = slurp(rec());
    EXPECT_LT(r.find("sent 10 " + step(0, 0)), r.find("start " + step(0, 1) + " ")) << r;
    EXPECT_LT(r.find("sent 10 " + step(0, 1)), r.find("start " + step(0, 2) + " ")) << r;
    EXPECT_EQ(machines_of(start_line(step(0, 2))), machines_of(in)) << r;
    stop_negotiator();
}

TEST_F(DataStagingRoad, AtSubmitTheApplicationWaitsAndARemovedInboundStepTakesItsDependants) {
    // Job 0 stages 2 s; job 1's inbound step would run 600 s: it is
    // cancelled.
    start("AT_SUBMIT", c_.me + " staff small 1 1 60 1 0 staging=60,2\n" + c_.me +
                           " staff small 1 1 60 1 0 staging=600,600\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(schedd_got("sent 10 " + step(0, 0))) << slurp(rec()) << log();
    ASSERT_TRUE(schedd_got("start " + step(0, 1) + " ")) << slurp(rec()) << log();
    {
        const std::string r = slurp(rec());
        EXPECT_LT(r.find("sent 10 " + step(0, 0)), r.find("start " + step(0, 1) + " ")) << r;
    }
    ASSERT_TRUE(schedd_got("sent 9 " + step(1, 0))) << slurp(rec()) << log();
    EXPECT_EQ(start_line(step(1, 1)), "") << slurp(rec());
    // Job 1's inbound step cancelled: removed, and its dependants with it.
    EXPECT_EQ(looptest::send_user_request<ZvCancelParms>(c_.stream, 39,
                                                         [&](ZvCancelParms& c) { c.steplist.insert(step(1, 0).c_str()); }),
              0);
    ASSERT_TRUE(schedd_got("133 " + step(1, 0) + " mode=0\n")) << slurp(rec());
    EXPECT_TRUE(schedd_got("133 " + step(1, 1) + " mode=0\n")) << slurp(rec()) << log();
    EXPECT_EQ(start_line(step(1, 1)), "") << slurp(rec());
    // The outbound step waited for the application only: it runs now.
    EXPECT_TRUE(schedd_got("start " + step(1, 2) + " ")) << slurp(rec()) << log();
    EXPECT_EQ(slurp(rec()).find("133 " + step(1, 2)), std::string::npos) << slurp(rec());
    stop_negotiator();
}

}  // namespace
