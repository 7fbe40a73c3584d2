// End to end on loopback: the external start (84) with the external
// scheduler configured (SCHEDULER_TYPE = API). Zorv_negotiator runs beside
// the stand-in master, a stand-in startd playing two machines of one
// starter and the stand-in schedd submitting two jobs, which the daemon
// itself never starts. A hand-made client sends the start request as an
// external scheduler would (the parameters, then one int answer):
//   - refusals: an unknown machine -10, no machine -13, an unknown step -5;
//   - an Idle step starts on the named machine (the schedd's start order);
//     started again it is refused -9;
//   - suspended by a user's preempt request, it is not the system's to
//     resume: -5, and it stays Preempted;
//   - preempted for the system, the start request resumes it (order 96).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/policy/JobControlParms.h"
#include "zvapi/model/policy/ModifyParms.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/net/LoopbackCluster.h"
#include "zvapi/net/UserRequest.h"

namespace {

using coretest::slurp;

class ExternalStartRoad : public looptest::ClusterTest {
protected:
    ExternalStartRoad() : ClusterTest("zorv-cm-extstart-") { ignore_daemon_leaks_ = true; }

    void start(const std::string& jobs) {
        register_policy_specifications();
        {
            std::ofstream a(d_ + "/Zorv_admin");
            a << "default: type = machine\n    schedd_runs_here = false\n    class = small(1)\n";
            a << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
              << "    schedd_runs_here = true\n    startd_runs_here = false\n";
            a << "127.0.2.2: type = machine\n127.0.2.3: type = machine\n";
            a << "small: type = class\n" << c_.me << ": type = user\n    default_class = small\nstaff: type = group\n";
        }
        {
            std::ofstream f(c_.config_path());
            f << c_.config_head() << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\nSCHEDULER_TYPE = API\n"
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
    std::string step(int job) const { return host_ + "." + std::to_string(job) + ".0"; }
    bool schedd_got(const std::string& line, int seconds = 30) const {
        return file_has(rec(), line, std::chrono::seconds(seconds));
    }
    template <class P>
    int send(int number, std::function<void(P&)> fill) {
        return looptest::send_user_request<P>(c_.stream, number, fill);
    }
    int start_step(const std::string& id, std::vector<std::string> machines) {
        return send<ZvStartParms>(84, [&](ZvStartParms& p) {
            p.step_id = id.c_str();
            for (const std::string& m : machines) p.machines.push_back(m.c_str());
        });
    }
};

TEST_F(ExternalStartRoad, StartsOnNamedMachinesAndResumesOnlyWhatTheSystemPreempted) {
    start(c_.me + " staff small 1 1 600 600 0\n" + c_.me + " staff small 1 1 600 600 0\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(schedd_got("sent 7 " + step(1) + " ok=1 ack=1")) << slurp(rec());
    ASSERT_TRUE(log_has("Step " + step(1) + " enqueued")) << log();

    EXPECT_EQ(start_step(step(0), {"nosuch"}), -10);
    EXPECT_EQ(start_step(step(0), {}), -13);
    EXPECT_EQ(start_step(host_ + ".9.0", {"127.0.2.2"}), -5);
    EXPECT_EQ(slurp(rec()).find("start " + step(0)), std::string::npos) << "started by the daemon itself";

    EXPECT_EQ(start_step(step(0), {"127.0.2.3"}), 0) << log();
    ASSERT_TRUE(schedd_got("start " + step(0) + " ")) << slurp(rec());
    EXPECT_NE(slurp(rec()).find("machines=127.0.2.3"), std::string::npos) << slurp(rec());
    EXPECT_EQ(start_step(step(0), {"127.0.2.3"}), -9);
    // The other machine is free for the other job; the busy one is not.
    EXPECT_TRUE(schedd_got("sent 9 " + step(0))) << slurp(rec());
    EXPECT_EQ(start_step(step(1), {"127.0.2.2"}), 0) << log();
    ASSERT_TRUE(schedd_got("start " + step(1) + " ")) << slurp(rec());

    // Suspended, then resumed by the start request on its own machine.
    EXPECT_EQ(send<ZvPreemptParms>(95, [&](ZvPreemptParms& p) { p.step_id = step(0).c_str(); }), 0);
    ASSERT_TRUE(schedd_got("sent 98 " + step(0))) << slurp(rec());
    ASSERT_TRUE(coretest::eventually(
        [&] { return log().find("Step " + step(0) + ": state change Preempt Pending(old)") != std::string::npos ||
                     log().find("->Preempted(new)") != std::string::npos; },
        std::chrono::seconds(30)))
        << log();
    // Preempted by a user's request, it is not on the system-preempted
    // queue: -5, and it stays Preempted.
    int rc = -999;
    ASSERT_TRUE(coretest::eventually([&] { return (rc = start_step(step(0), {})) == -5; }, std::chrono::seconds(20)))
        << rc << log();
    EXPECT_TRUE(log_has(" could not find step " + step(0) + " on system preempted steps queue.")) << log();
    EXPECT_EQ(slurp(rec()).find("96 " + step(0)), std::string::npos) << slurp(rec());
    EXPECT_EQ(log().find("->Resume Pending(new)"), std::string::npos) << log();

    // Preempted for the system, the other job is the external scheduler's
    // to resume: it goes back to running on its machine.
    EXPECT_EQ(send<ZvPreemptParms>(95, [&](ZvPreemptParms& p) {
                  p.step_id = step(1).c_str();
                  p.preempt_type = ZvPreemptParms::PREEMPT_SYSTEM;
              }),
              0);
    ASSERT_TRUE(schedd_got("sent 98 " + step(1))) << slurp(rec());
    ASSERT_TRUE(coretest::eventually([&] { return (rc = start_step(step(1), {})) == 0; }, std::chrono::seconds(20)))
        << rc << log();
    EXPECT_TRUE(schedd_got("96 " + step(1))) << slurp(rec());
    EXPECT_TRUE(schedd_got("sent 99 " + step(1))) << slurp(rec());
    EXPECT_TRUE(log_has("Step " + step(1) + ": state change ")) << log();
    stop_negotiator();
}

}  // namespace
