// End to end on loopback: preemption planning on the real daemon. Two
// played machines of one starter run long jobs of class "small"; an
// "urgent" job arrives, finds no room and preempts one of them (urgent may
// preempt small by suspension): the schedd gets the preempt order for one
// victim only, reports it preempted, the urgent job's start follows, and
// once it completed the victim is resumed. A "small" job that arrives
// beside it may preempt nothing and waits.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/LoopbackCluster.h"

namespace {

using coretest::slurp;

class PreemptionRoad : public looptest::ClusterTest {
protected:
    PreemptionRoad() : ClusterTest("zorv-cm-preemption-") { ignore_daemon_leaks_ = true; }

    void start(const std::string& jobs) {
        {
            std::ofstream a(d_ + "/Zorv_admin");
            a << "default: type = machine\n    schedd_runs_here = false\n    class = small(1) urgent(1)\n    max_starters = 1\n";
            a << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
              << "    schedd_runs_here = true\n    startd_runs_here = false\n";
            a << "127.0.2.2: type = machine\n127.0.2.3: type = machine\n";
            a << "small: type = class\nurgent: type = class\n"
              << c_.me << ": type = user\n    default_class = small\nstaff: type = group\n";
        }
        {
            std::ofstream f(c_.config_path());
            f << c_.config_head() << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\nSCHEDULER_TYPE = BACKFILL\n"
              << "PREEMPTION_SUPPORT = FULL\nPREEMPT_CLASS[urgent] = ENOUGH:su { small }\n"
              << "NEGOTIATOR_DEBUG = " << debug_ << "\n";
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
    void urgent_job_preempts_one_victim();
    // Without D_FULLDEBUG the pass gathers from its lists of the running
    // steps instead of walking every step.
    std::string debug_ = "D_FULLDEBUG D_SCHED";
};

TEST_F(PreemptionRoad, AnUrgentJobPreemptsOneVictimThatResumesAfterIt) { urgent_job_preempts_one_victim(); }

TEST_F(PreemptionRoad, AnUrgentJobPreemptsOneVictimFromThePassListsToo) {
    debug_ = "D_SCHED";
    urgent_job_preempts_one_victim();
}

void PreemptionRoad::urgent_job_preempts_one_victim() {
    // Jobs 0 and 1 run ten minutes; job 2 (urgent) and job 3 (small)
    // arrive after 3 s; job 2 runs 2 s.
    start(c_.me + " staff small 1 1 600 600 0\n" + c_.me + " staff small 1 1 600 600 0\n" + c_.me +
          " staff urgent 1 1 600 2 3\n" + c_.me + " staff small 1 1 600 2 3\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(started(0)) << slurp(rec());
    ASSERT_TRUE(started(1)) << slurp(rec());
    ASSERT_TRUE(log_has("BF PR: PREEMPT. |P_s|=2, preempt=1, binary search=1, minimization=0, savings=1\n"))
        << log();
    // One preempt order, for whichever victim the planner put first.
    ASSERT_TRUE(coretest::eventually(
        [&] { return file_has(rec(), "95 " + step(0), std::chrono::seconds(0)) ||
                     file_has(rec(), "95 " + step(1), std::chrono::seconds(0)); },
        std::chrono::seconds(30)))
        << slurp(rec());
    const int victim = file_has(rec(), "95 " + step(0), std::chrono::seconds(0)) ? 0 : 1;
    EXPECT_FALSE(schedd_got("95 " + step(1 - victim), 0)) << slurp(rec());
    ASSERT_TRUE(started(2)) << slurp(rec());
    // The small job may preempt nothing: it waits, saying so.
    EXPECT_TRUE(log_has("BF PR: PREEMPT. " + step(3) + " has no preempt rules defined.\n")) << log();
    // The urgent job completes; its victim is resumed.
    ASSERT_TRUE(schedd_got("sent 10 " + step(2))) << slurp(rec());
    EXPECT_TRUE(schedd_got("96 " + step(victim))) << slurp(rec());
    stop_negotiator();
}

// A top dog in the urgent job's way is preempted from its reservation and
// its start recomputed while the pass holds the urgent step; the pass goes
// on.
TEST_F(PreemptionRoad, ATopDogInTheWayIsRecomputedAndThePassGoesOn) {
    // Jobs 0 and 1 run ten minutes; job 2 (two nodes) waits as a top dog;
    // job 3 (urgent) arrives after 3 s and runs 2 s.
    start(c_.me + " staff small 1 1 600 600 0\n" + c_.me + " staff small 1 1 600 600 0\n" + c_.me +
          " staff small 2 1 600 2 1\n" + c_.me + " staff urgent 1 1 600 2 3\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(started(0)) << slurp(rec());
    ASSERT_TRUE(started(1)) << slurp(rec());
    ASSERT_TRUE(log_has("BF PR: PREEMPT. |P_s|=")) << log();
    EXPECT_TRUE(log_has("top-dog " + step(2) + " preempted by", std::chrono::seconds(5))) << log();
    ASSERT_TRUE(started(3, 30)) << slurp(rec());
    ASSERT_TRUE(schedd_got("sent 10 " + step(3))) << slurp(rec());
    stop_negotiator();
}

}  // namespace
