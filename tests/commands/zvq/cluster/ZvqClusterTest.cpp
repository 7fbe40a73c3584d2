// zvq end to end on loopback: Zorv_negotiator with the stand-in master, the
// stand-in startd playing four machines and the stand-in schedd submitting
// a short job, a job its machine rejects, a job that takes every machine
// and one that must wait for it. zvq, run as a user runs it, lists them from
// the daemon's own passes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/LoopbackCluster.h"
#include "zvapi/net/Process.h"

namespace {

using coretest::slurp;

constexpr int kMachines = 4;
constexpr int kStarters = 4;

std::string address_of(int i) { return "127.0.2." + std::to_string(2 + i); }

struct ZvqRun {
    int status = -1;
    std::string out;
};

class ZvqCluster : public looptest::ClusterTest {
protected:
    ZvqCluster() : ClusterTest("zorv-zvq-cluster-") {}
    void SetUp() override {
        ClusterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        {
            std::ofstream a(d_ + "/Zorv_admin");
            a << "default: type = machine\n    schedd_runs_here = false\n    class = small(" << kStarters << ")\n";
            a << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
              << "    schedd_runs_here = true\n    startd_runs_here = false\n";
            for (int i = 0; i < kMachines; ++i) a << address_of(i) << ": type = machine\n";
            a << "small: type = class\nalice: type = user\n    default_class = small\nstaff: type = group\n";
        }
        std::ofstream f(c_.config_path());
        f << c_.config_head()
          << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\nNEGOTIATOR_REMOVE_COMPLETED = 3600\n"
          << "NEGOTIATOR_DEBUG = D_SCHED\n";
    }
    void TearDown() override {
        looptest::kill_running({&helper_});
        unsetenv("QRYHELPER_ENABLED");
        ClusterTest::TearDown();
    }
    // The query helper beside the daemon, on the cluster's configuration;
    // true once its first refresh is in.
    bool start_helper() {
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        setenv("QRYHELPER_INTERVAL", "1", 1);
        const pid_t pid = helper_.spawn(ZORV_QRYHELPER, {"Zorv_qryhelper"}, Process::NULL_STDIO | Process::CAPTURE_STDERR);
        unsetenv("ZORV_CONFIG");
        unsetenv("QRYHELPER_INTERVAL");
        // A refresh begins with this line: the second one follows a first
        // refresh that has ended.
        const std::string begun = "Get updated jobs from CM.";
        return pid > 0 && coretest::eventually(
                              [&] {
                                  const std::string l = slurp(d_ + "/log/NegotiatorLog.qryhelper");
                                  const size_t first = l.find(begun);
                                  return first != std::string::npos && l.find(begun, first + 1) != std::string::npos;
                              },
                              std::chrono::seconds(30));
    }
    Process helper_;

    // zvq with the cluster's configuration.
    ZvqRun zvq(std::vector<std::string> args) {
        const std::string out = d_ + "/zvq.out";
        pid_t pid = fork();
        if (pid == 0) {
            setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
            std::freopen(out.c_str(), "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            std::vector<char*> argv = {const_cast<char*>(ZVQ_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ZVQ_PATH, argv.data());
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        ZvqRun r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(out);
        return r;
    }
    std::string job(int i) const { return host_ + "." + std::to_string(i); }

    // The cluster with its jobs: 0 and 1 short, 2 rejected by its machine,
    // 3 on every CPU of every machine for a minute, 4 as wide, arriving
    // after it, waiting.
    void start_cluster() {
        start_negotiator();
        if (HasFatalFailure()) return;
        start_startd(startd_proc_, d_ + "/startd.rec",
                     {"--machines", std::to_string(kMachines).c_str(), "--cpus", "8", "--interval", "1"});
        if (HasFatalFailure()) return;
        {
            std::ofstream l(d_ + "/jobs.list");
            // Job 0 cannot be named by an identifier (numbers start at 1).
            l << "alice staff small 1 1 600 0.2 0\n"
              << "alice staff small 1 1 600 0.2 0\n"
              << "alice staff small 1 1 600 5 0.1 reject\n"
              << "alice staff small " << kMachines << " " << kStarters << " 600 60 0.5\n"
              << "alice staff small " << kMachines << " " << kStarters << " 600 5 1.5\n";
        }
        start_schedd(schedd_proc_, d_ + "/schedd.rec", {"--job-list", (d_ + "/jobs.list").c_str()});
        if (HasFatalFailure()) return;
        const std::string rec = d_ + "/schedd.rec";
        ASSERT_TRUE(file_has(rec, "sent 10 " + job(1) + ".0")) << slurp(rec);
        ASSERT_TRUE(file_has(rec, "start " + job(3) + ".0")) << slurp(rec);
        ASSERT_TRUE(file_has(rec, "sent 11 " + job(2) + ".0")) << slurp(rec);
        // The waiting job has been through a pass: its why-not text is kept.
        ASSERT_TRUE(coretest::eventually(
            [&] { return zvq({"-s", job(4) + ".0"}).out.find("Considered for scheduling at") != std::string::npos; },
            std::chrono::seconds(30)))
            << zvq({"-s", job(4) + ".0"}).out << log().substr(log().size() > 20000 ? log().size() - 20000 : 0) << cm_.error_output().str();
    }
    void stop_cluster() {
        for (Process* p : {&schedd_proc_, &startd_proc_}) {
            p->kill(SIGTERM);
            p->wait();
        }
        stop_negotiator();
    }
};

std::vector<std::string> lines_of(const std::string& t) {
    std::vector<std::string> out;
    std::istringstream in(t);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

TEST_F(ZvqCluster, ListingsFromTheRunningDaemon) {
    start_cluster();
    if (HasFatalFailure()) return;

    // Standard listing: running first, then waiting, then the rest.
    ZvqRun r = zvq({});
    ASSERT_EQ(r.status, 0) << r.out;
    auto l = lines_of(r.out);
    ASSERT_GE(l.size(), 8u) << r.out;
    EXPECT_EQ(l[0].rfind("Id ", 0), 0u) << r.out;
    auto row_of = [&](int i) {
        for (size_t k = 2; k < l.size(); k++)
            if (l[k].rfind(looptest::loopback_host_name().substr(0, 18), 0) == 0 &&
                l[k].find("." + std::to_string(i) + ".0 ") != std::string::npos)
                return static_cast<int>(k);
        return -1;
    };
    const int running = row_of(3), waiting = row_of(4), done = row_of(1);
    ASSERT_GT(running, 0) << r.out;
    ASSERT_GT(waiting, 0) << r.out;
    ASSERT_GT(done, 0) << r.out;
    EXPECT_LT(running, waiting) << r.out;
    EXPECT_LT(waiting, done) << r.out;
    EXPECT_NE(l[running].find(" R  "), std::string::npos) << l[running];
    EXPECT_NE(l[running].find(" 127.0.2."), std::string::npos) << l[running];
    EXPECT_NE(l[waiting].find(" I  "), std::string::npos) << l[waiting];
    EXPECT_NE(l[done].find(" C  "), std::string::npos) << l[done];
    EXPECT_NE(r.out.find("\n5 job step(s) in queue, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" 1 running, "), std::string::npos) << r.out;

    // Long listing of the completed and the rejected step.
    r = zvq({"-l", "-j", job(1) + ".0", job(2) + ".0"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("===== Job Step " + job(1) + ".0 =====\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("             Status: Completed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    Completion Code: 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("===== Job Step " + job(2) + ".0 =====\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("              Class: small\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n2 job step(s) in query, "), std::string::npos) << r.out;

    // Custom and raw columns.
    r = zvq({"-f", "%id", "%o", "%st", "%c", "-j", job(3)});
    ASSERT_EQ(r.status, 0) << r.out;
    l = lines_of(r.out);
    ASSERT_GE(l.size(), 3u) << r.out;
    EXPECT_EQ(l[0], "Step Id                  Owner       ST Class     ");
    EXPECT_NE(l[2].find(" alice       R  small"), std::string::npos) << r.out;
    r = zvq({"-r", "%id", "%o", "%st", "-j", job(4) + ".0"});
    EXPECT_EQ(r.out, job(4) + ".0!alice!I\n");

    // The why-not text the pass kept for the waiting step.
    r = zvq({"-s", job(4) + ".0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("===== EVALUATIONS FOR JOB STEP " + job(4) + ".0 =====\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Step state                       : Idle\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Considered for scheduling at     : "), std::string::npos) << r.out;
    // And for a running step no evaluation.
    r = zvq({"-s", job(3) + ".0"});
    EXPECT_NE(r.out.find("no attempt has been made"), std::string::npos) << r.out;

    // Preemption history (none here): the identifier, header, separator.
    r = zvq({"-p", "-j", job(3) + ".0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(job(3).substr(0, 18), 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Event Time        Preemptor"), std::string::npos) << r.out;

    // -x: the stand-in schedd answers with its jobs.
    r = zvq({"-x", "-h", host_});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Job CPU"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("job step(s) in query"), std::string::npos) << r.out;

    // The rejected step as its schedd knows it (the central manager has put
    // it back in the queue): -x finds its schedd through request 147.
    r = zvq({"-x", "-l", "-j", job(2) + ".0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("===== Job Step " + job(2) + ".0 =====\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("             Status: Rejected\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    Completion Code: \n"), std::string::npos) << r.out;

    // -w on a cluster that enforces no consumable resource.
    r = zvq({"-w"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "zvq: Consumable resources are not being enforced for this cluster.\n");

    // A user selection, a user nobody is.
    r = zvq({"-u", "alice"});
    EXPECT_NE(r.out.find("\n5 job step(s) in query, "), std::string::npos) << r.out;
    r = zvq({"-u", "nobody_here"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "zvq: There is currently no job status to report.\n");

    stop_cluster();
}

// The same query handed to the query helper and answered by the central
// manager itself (the helper down) gives the same listing.
TEST_F(ZvqCluster, TheHelperAndTheCentralManagerGiveTheSameListing) {
    setenv("QRYHELPER_ENABLED", "1", 1);
    start_cluster();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start_helper()) << slurp(d_ + "/log/NegotiatorLog.qryhelper") << helper_.error_output().str();
    // Steps that keep their states for the length of the test: completed,
    // running, waiting. The helper's copy has them once a refresh has seen
    // the waiting step's evaluation.
    const std::vector<std::string> args = {"-j", job(1) + ".0", job(3) + ".0", job(4) + ".0"};
    ZvqRun helped;
    ASSERT_TRUE(coretest::eventually(
        [&] {
            helped = zvq(args);
            return helped.out.find(" I ") != std::string::npos && helped.out.find(" R ") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << helped.out;
    EXPECT_EQ(helped.status, 0);
    EXPECT_TRUE(file_has(d_ + "/log/NegotiatorLog.qryhelper", "zvq: by ")) << "not answered by the helper";
    looptest::kill_running({&helper_});
    ZvqRun direct = zvq(args);
    EXPECT_TRUE(log_has("Cannot connect to query helper daemon at ")) << log().substr(0, 20000);
    EXPECT_EQ(direct.status, 0);
    EXPECT_EQ(direct.out, helped.out);
    EXPECT_NE(direct.out.find("\n3 job step(s) in query, 1 waiting, 0 pending, 1 running, 0 held, 0 preempted\n"),
              std::string::npos)
        << direct.out;
    stop_cluster();
}
