// End to end on loopback: job control on the real daemon. Zorv_negotiator
// runs its backfill passes beside the stand-in master, the stand-in startd
// playing one machine of one starter and the stand-in schedd submitting
// jobs of two owners. Requests are sent by hand-made clients as the
// commands would send them (the parameter object, then one int answer).
//   - as an ordinary user: a held waiting job is passed over while the
//     machine is free, and starts once released; cancelling the running
//     job sends the schedd the terminate order and frees the machine;
//     another owner's job may not be held (-1);
//   - as an administrator: a running job is suspended (preempt order) and
//     resumed; favouring a step answers 0; run-scheduler answers -4 with a
//     negotiator interval; parameters claiming another user are refused.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <functional>
#include <sstream>
#include <string>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/policy/JobControlParms.h"
#include "zvapi/net/LoopbackCluster.h"
#include "zvapi/net/UserRequest.h"

namespace {

using coretest::slurp;

// A user request: the parameter object, then one int answer (-999: none).
class JobControlRoad : public looptest::ClusterTest {
protected:
    JobControlRoad() : ClusterTest("zorv-cm-jobcontrol-") { ignore_daemon_leaks_ = true; }

    // One played machine of one starter; `admin` names the administrator.
    void start(const std::string& admin, const std::string& jobs) {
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
            std::string head = c_.config_head();
            size_t at = head.find("ZORV_ADMIN = ");
            head.replace(at, head.find('\n', at) - at, "ZORV_ADMIN = " + admin);
            std::ofstream f(c_.config_path());
            f << head << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\nSCHEDULER_TYPE = BACKFILL\n"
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
    bool started(int job, int seconds = 60) const { return schedd_got("start " + step(job) + " ", seconds); }

    // Sends request `number` with the parameters; the answer.
    template <class P>
    int send(int number, std::function<void(P&)> fill) {
        return looptest::send_user_request<P>(c_.stream, number, fill);
    }
    int hold(int job, int type) {
        return send<ZvHoldParms>(CMD_HOLD_NUMBER, [&](ZvHoldParms& h) {
            h.hold_type = type;
            h.steplist.insert(step(job).c_str());
        });
    }
    static constexpr int CMD_HOLD_NUMBER = 40;
};

TEST_F(JobControlRoad, HoldReleaseAndCancelAsTheOwner) {
    // Job 0 runs long; job 1 (held) and job 2 (bob's) wait behind it.
    start("zvadmin", c_.me + " staff small 1 1 600 600 0\n" + c_.me + " staff small 1 1 600 1 2\n" +
                         "bob staff small 1 1 600 1 2\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(started(0)) << slurp(rec());
    ASSERT_TRUE(coretest::eventually([&] { return log().find(step(2)) != std::string::npos; },
                                     std::chrono::seconds(30)));
    ASSERT_TRUE(coretest::eventually([&] { return log().find(step(1)) != std::string::npos; },
                                     std::chrono::seconds(30)));

    EXPECT_EQ(hold(1, ZvHoldParms::HOLD_USER), 0);
    EXPECT_TRUE(schedd_got("4 " + step(1))) << "the flags order";
    // Another owner's job: refused, and its schedd hears nothing.
    EXPECT_EQ(hold(2, ZvHoldParms::HOLD_USER), -1);
    // A system hold by a user who is not an administrator: refused.
    EXPECT_EQ(hold(1, ZvHoldParms::HOLD_SYSTEM), -1);
    // Parameters that name another user than the authenticated one.
    EXPECT_EQ(send<ZvHoldParms>(40, [&](ZvHoldParms& h) {
                  h.user_name = "bob";
                  h.steplist.insert(step(1).c_str());
              }),
              -1);

    // Cancelling the running job: the terminate order, the machine frees and
    // bob's job starts; the held one is passed over.
    EXPECT_EQ(send<ZvCancelParms>(39, [&](ZvCancelParms& c) { c.steplist.insert(step(0).c_str()); }), 0);
    EXPECT_TRUE(schedd_got("133 " + step(0) + " mode=0")) << slurp(rec());
    ASSERT_TRUE(started(2)) << slurp(rec());
    // Bob's job ends after a second; several passes later the held job
    // has not started.
    ASSERT_TRUE(schedd_got("sent 10 " + step(2)));
    size_t passes = 0;
    ASSERT_TRUE(coretest::eventually(
        [&] {
            std::string l = log();
            size_t n = 0;
            for (size_t at = l.find("Dispatching."); at != std::string::npos; at = l.find("Dispatching.", at + 1)) n++;
            if (passes == 0) passes = n;
            return n >= passes + 3;
        },
        std::chrono::seconds(30)));
    EXPECT_FALSE(started(1, 0)) << "a held job started";

    // Released, it starts.
    EXPECT_EQ(hold(1, ZvHoldParms::HOLD_RELEASE), 0);
    EXPECT_TRUE(started(1)) << slurp(rec());
    // Releasing a job that is not held changes nothing and still answers.
    EXPECT_EQ(hold(1, ZvHoldParms::HOLD_RELEASE), 0);
    stop_negotiator();
}

TEST_F(JobControlRoad, PreemptResumeAndTheSchedulerAsTheAdministrator) {
    start(c_.me, c_.me + " staff small 1 1 600 600 0\n" + c_.me + " staff small 1 1 600 2 2\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(started(0)) << slurp(rec());

    // The daemon information: no answer; the planning state in the log,
    // the machine's counters agreeing with the running job.
    const std::string change = "ZV: Step " + step(0) + ": state change ";
    ASSERT_TRUE(coretest::eventually(
        [&] {
            const std::string l = log();
            for (size_t at = l.find(change); at != std::string::npos; at = l.find(change, at + 1))
                if (l.substr(at, l.find('\n', at) - at).ends_with("->Running(new)")) return true;
            return false;
        },
        std::chrono::seconds(30)))
        << log();
    EXPECT_EQ(send<ZvDaemonInfoParms>(82, [](ZvDaemonInfoParms& p) { p.data_kinds = ZvDaemonInfoParms::DAEMON_INFO; }),
              -999);
    EXPECT_TRUE(log_has("BF PR: inventory, virtual space = V")) << log();
    {
        const std::string l = log();
        size_t at = l.find("DAEMON_INFO: Got request for daemon info.\n");
        ASSERT_NE(at, std::string::npos) << l;
        const std::string info = l.substr(at);
        for (const std::string& line :
             {std::string("BF PR: Analysis for machine 127.0.2.2:\n"),
              std::string("BF PR:   steps_running  (computed, real) = (1, 1)\n"),
              std::string("BF PR:   tasks_running  (computed, real) = (1, 1)\n"),
              "BF PR:   - " + step(0) + "(r) Running\n",
              std::string("BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [127.0.2.2]\n")})
            EXPECT_NE(info.find(line), std::string::npos) << line << info;
        EXPECT_EQ(info.find("ERROR!!!"), std::string::npos) << info;
    }

    // Suspended: the preempt order; the schedd reports it preempted.
    EXPECT_EQ(send<ZvPreemptParms>(95, [&](ZvPreemptParms& p) { p.step_id = step(0).c_str(); }), 0);
    EXPECT_TRUE(schedd_got("95 " + step(0))) << slurp(rec());
    EXPECT_TRUE(schedd_got("sent 98 " + step(0))) << slurp(rec());
    EXPECT_TRUE(log_has("Step " + step(0) + " preempted by method suspend by user " + c_.me)) << log();
    // A method without an action is refused.
    EXPECT_EQ(send<ZvPreemptParms>(95, [&](ZvPreemptParms& p) {
                  p.step_id = step(0).c_str();
                  p.method = 7;
              }),
              -1);
    // Resumed once the daemon has applied the schedd's report: handed back
    // to the scheduler, which resumes it.
    ASSERT_TRUE(log_has("ZV: Step " + step(0) + ": state change")) << log();
    ASSERT_TRUE(coretest::eventually([&] { return log().find("->Preempted(new)") != std::string::npos; },
                                     std::chrono::seconds(30)))
        << log();
    EXPECT_EQ(send<ZvPreemptParms>(95, [&](ZvPreemptParms& p) {
                  p.preempt_type = ZvPreemptParms::RESUME;
                  p.step_id = step(0).c_str();
              }),
              0);
    EXPECT_TRUE(log_has("Step " + step(0) + " resumed by user " + c_.me)) << log();
    EXPECT_TRUE(schedd_got("96 " + step(0))) << "the resume order";
    // Once running again, preempted by the vacate method: the terminate
    // order with mode 1.
    ASSERT_TRUE(schedd_got("sent 99 " + step(0)));
    ASSERT_TRUE(coretest::eventually(
        [&] {
            return send<ZvPreemptParms>(95, [&](ZvPreemptParms& p) {
                       p.step_id = step(0).c_str();
                       p.method = PREEMPT_VACATE;
                   }) == 0 &&
                   file_has(rec(), "133 " + step(0) + " mode=1", std::chrono::seconds(1));
        },
        std::chrono::seconds(30)))
        << slurp(rec());

    EXPECT_EQ(send<ZvFavorjobParms>(42, [&](ZvFavorjobParms& f) { f.steplist.insert(step(1).c_str()); }), 0);
    EXPECT_EQ(send<ZvFavorjobParms>(42, [&](ZvFavorjobParms& f) { f.favor_type = 5; }), -1);
    EXPECT_EQ(send<ZvFavoruserParms>(41, [&](ZvFavoruserParms& f) { f.userlist.insert("bob"); }), 0);
    // The negotiator interval is 1: the request is refused with -4.
    EXPECT_EQ(send<CmdParms>(134, [](CmdParms&) {}), -4);
    if (getenv("ZORV_TEST_SHOW")) std::cerr << slurp(rec());
    stop_negotiator();
}

}  // namespace
