// zvsubmit end to end on loopback: Zorv_negotiator as its program, the
// stand-in master, a stand-in startd playing three machines and the
// stand-in schedd taking the submissions; what the commands print is seen
// beside what the schedd was told and did.
#include <gtest/gtest.h>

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

struct Ran {
    int status = -1;
    std::string out, err;
};

class SubmitRoad : public looptest::ClusterTest {
protected:
    SubmitRoad() : ClusterTest("zorv-submit-road-") {}

    void start_cluster(const std::string& extra_config = "", const char* run = "1") {
        {
            std::ofstream a(d_ + "/Zorv_admin");
            a << "default: type = machine\n    schedd_runs_here = false\n    class = small(2)\n" << machine_extra_
              << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
              << "    schedd_runs_here = true\n    startd_runs_here = false\n";
            for (int i = 0; i < 3; i++) {
                a << "127.0.2." << 2 + i << ": type = machine\n";
                if (i == 0) a << first_machine_extra_;
            }
            a << "small: type = class\nbig: type = class\nalice: type = user\n    default_class = small\n"
              << "staff: type = group\n";
        }
        {
            std::ofstream f(c_.config_path());
            f << c_.config_head() << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\n"
              << "NEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED\n" << extra_config;
        }
        start_negotiator();
        if (HasFatalFailure()) return;
        start_startd(startd_proc_, d_ + "/startd.rec", {"--machines", "3", "--interval", "1"});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(log_has("Marking startd available in machine object for 127.0.2.4")) << log();
        rec_ = d_ + "/schedd.rec";
        history_ = d_ + "/history";
        start_schedd(schedd_proc_, rec_,
                     {"--submit-run", run, "--history", history_.c_str(), "--report-interval", "5"});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(file_has(rec_, "118")) << dump();
    }
    void stop_cluster() {
        stop_standins_and_negotiator();
        const std::string err = standin_errors(rec_);
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }
    // Runs a program with the cluster's configuration; `input` is its
    // standard input.
    Ran run(const char* program, const std::vector<std::string>& words, const std::string& input = "") {
        std::vector<string> args = {string(program)};
        for (const std::string& w : words) args.push_back(string(w.c_str()));
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        Process p;
        pid_t pid = p.spawn(program, args, Process::PIPE_STDIN | Process::CAPTURE_STDOUT | Process::CAPTURE_STDERR);
        unsetenv("ZORV_CONFIG");
        Ran r;
        if (pid <= 0) return r;
        if (!input.empty()) p.write_stdin(input.data(), static_cast<int>(input.size()));
        p.close_stdin();
        r.status = Process::exit_code(p.wait());
        r.out = p.output().str();
        r.err = p.error_output().str();
        return r;
    }
    std::string write(const std::string& name, const std::string& text) {
        const std::string p = d_ + "/" + name;
        std::ofstream f(p);
        f << text;
        return p;
    }
    std::string dump() { return slurp(rec_) + "\n---- log\n" + log() + standin_dump(d_ + "/startd.rec"); }
    bool rec_has(const std::string& s, std::chrono::seconds wait = std::chrono::seconds(30)) {
        return file_has(rec_, s, wait);
    }
    std::string job(int n) const { return host_ + "." + std::to_string(n); }

    std::string rec_, history_;
    std::string machine_extra_;        // lines of the default machine stanza
    std::string first_machine_extra_;  // lines of 127.0.2.2's stanza
};

const char* TWO_STEPS =
    "#!/bin/sh\n"
    "# @ job_name = two\n"
    "# @ class = small\n"
    "# @ executable = /bin/true\n"
    "# @ wall_clock_limit = 00:10:00\n"
    "# @ step_name = first\n"
    "# @ queue\n"
    "# @ step_name = wide\n"
    "# @ job_type = parallel\n"
    "# @ node = 3\n"
    "# @ tasks_per_node = 1\n"
    "# @ queue\n"
    "echo hello\n";

// A job of two steps, one of three nodes: filed, shown by zvq, run and
// completed on the played machines, its history written.
TEST_F(SubmitRoad, TwoStepsRunAndComplete) {
    start_cluster();
    if (HasFatalFailure()) return;
    const std::string f = write("two.cmd", TWO_STEPS);
    Ran r = run(ZVSUBMIT_PATH, {f});
    ASSERT_EQ(r.status, 0) << r.out << r.err << dump();
    EXPECT_EQ(r.out, "zvsubmit: The job \"" + job(1) + "\" with 2 job steps has been submitted.\n") << r.err;
    EXPECT_TRUE(rec_has("238 " + job(1) + " steps=2 user=" + c_.me + "\n")) << dump();
    EXPECT_TRUE(rec_has("sent 7 " + job(1) + " ok=1 ack=1\n")) << dump();

    // zvq shows both steps as soon as the command has returned.
    Ran q = run(ZVQ_PATH, {"-l", job(1)});
    EXPECT_EQ(q.status, 0) << q.out << q.err;
    EXPECT_NE(q.out.find(job(1) + ".0"), std::string::npos) << q.out;
    EXPECT_NE(q.out.find(job(1) + ".1"), std::string::npos) << q.out;

    ASSERT_TRUE(rec_has("sent 10 " + job(1) + ".0 ok=1")) << dump();
    ASSERT_TRUE(rec_has("sent 10 " + job(1) + ".1 ok=1")) << dump();
    const std::string rec = slurp(rec_);
    const size_t start = rec.find("start " + job(1) + ".1 ");
    ASSERT_NE(start, std::string::npos) << rec;
    const std::string line = rec.substr(start, rec.find('\n', start) - start);
    EXPECT_NE(line.find("machines=127.0.2."), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '+'), 2) << line;
    // One history record per step, with the owner and the class.
    EXPECT_TRUE(file_has(history_, " " + job(1) + ".1 two " + c_.me + " ")) << slurp(history_);
    const std::string h = slurp(history_);
    EXPECT_NE(h.find("ZVH1 " + job(1) + " " + job(1) + ".0 two " + c_.me + " "), std::string::npos) << h;
    EXPECT_NE(h.find(" small "), std::string::npos) << h;
    // zvsummary of the run's history: the job by its user and its class.
    Ran s = run(ZVSUMMARY_PATH, {"-d", "user", "-d", "class", history_});
    EXPECT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_NE(s.out.find(" " + c_.me + "      1      2 "), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("       small      1      2 "), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("       TOTAL      1      2 "), std::string::npos) << s.out;
    stop_cluster();
}

// A malformed file gets the reasons and 2512-051, a nonzero status, and
// nothing reaches the schedd.
TEST_F(SubmitRoad, MalformedFileIsNotFiled) {
    start_cluster();
    if (HasFatalFailure()) return;
    const std::string f = write("bad.cmd", "# @ class = small\n# @ node = 0\n# @ nosuch = 1\n# @ queue\n");
    Ran r = run(ZVSUBMIT_PATH, {"-q", f});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "2512-060 The job command file \"" + f + "\" has errors:\n"
                     "    line 3: \"nosuch\" is not a job command file keyword\n"
                     "    line 4: node \"0\" is not a node count\n"
                     "zvsubmit: 2512-051 This job has not been submitted to Zorvane.\n");
    EXPECT_EQ(slurp(rec_).find("238"), std::string::npos) << dump();

    // The caller's ZV_CLUSTER_LIST never reaches the library; -X's does.
    const std::string good = write("good.cmd", "# @ class = small\n# @ wall_clock_limit = 60\n# @ queue\n");
    setenv("ZV_CLUSTER_LIST", "elsewhere", 1);
    r = run(ZVSUBMIT_PATH, {"-q", good});
    unsetenv("ZV_CLUSTER_LIST");
    EXPECT_EQ(r.status, 0) << r.err;
    r = run(ZVSUBMIT_PATH, {"-q", "-X", "c1", "c2", good});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "2512-061 The cluster \"c1\" is not the local cluster; jobs are submitted to the local cluster "
                     "only.\nzvsubmit: 2512-051 This job has not been submitted to Zorvane.\n");
    stop_cluster();
}

// -s stays until the job's three steps have ended; -P dumps the job.
TEST_F(SubmitRoad, WaitsForItsStepsAndDumps) {
    start_cluster();
    if (HasFatalFailure()) return;
    const std::string three = "# @ class = small\n# @ wall_clock_limit = 5:00\n# @ queue\n# @ queue\n# @ queue\n";
    Ran r = run(ZVSUBMIT_PATH, {"-s", "-"}, three);
    EXPECT_EQ(r.status, 0) << r.out << r.err << dump();
    EXPECT_NE(r.out.find("zvsubmit: The job \"" + job(1) + "\" with 3 job steps has been submitted.\n"),
              std::string::npos)
        << r.out;
    // Returned only once every step had ended and been told. The schedd
    // records a notice after the submitter has closed its connection, so
    // the last line may come just after the command's exit.
    for (int s = 0; s < 3; s++)
        EXPECT_TRUE(rec_has("sent notice " + job(1) + "." + std::to_string(s) + " ok=1")) << dump();

    const std::string one = write("one.cmd",
                                  "# @ class = small\n# @ job_type = parallel\n# @ node = 1\n# @ wall_clock_limit = 60\n"
                                  "# @ tasks_per_node = 2\n# @ executable = /bin/date\n# @ queue\n");
    r = run(ZVSUBMIT_PATH, {"-P", one});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("---------- print_job        ----------\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Job::name()               :" + job(2) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Credential::uname         :" + c_.me + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TaskVars::executable      :/bin/date\n"), std::string::npos) << r.out;
    EXPECT_LT(r.out.find("---------- print_job        ----------\nzvsubmit"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("zvsubmit: The job \"" + job(2) + "\" has been submitted.\n"), std::string::npos);
    stop_cluster();
}

// zvckpt of a running step reaches its schedd: a checkpoint alone, then
// one that ends the step; a step that no longer runs is a failure.
TEST_F(SubmitRoad, CheckpointReachesTheSchedd) {
    start_cluster("QUARREX_ENABLEMENT = true\n");
    if (HasFatalFailure()) return;
    // Runs 300 s on the stand-in (the others 1 s).
    const std::string f = write("long.cmd", "# @ class = small\n# @ wall_clock_limit = 1:00:00\n"
                                            "# @ executable = /bin/sleep\n# @ arguments = 300\n# @ queue\n");
    Ran r = run(ZVSUBMIT_PATH, {"-q", f});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string step = job(1) + ".0";
    ASSERT_TRUE(rec_has("sent 9 " + step + " ok=1")) << dump();
    const std::string ckpt = ZVCKPT_PATH;
    r = run(ckpt.c_str(), {step});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "zvckpt: The zvckpt command will wait for the results of the checkpoint operation on job step " +
                         step + " before returning.\nzvckpt: Checkpoint of job step " + step +
                         " completed successfully.\n");
    EXPECT_TRUE(rec_has("239 " + step + " action=0 wait=1\nckpt " + step + " done\n")) << dump();
    r = run(ckpt.c_str(), {"-k", "-r", "-q", step});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(rec_has("sent 8 " + step + " ok=1")) << dump();
    r = run(ckpt.c_str(), {"-q", step});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "zvckpt: 2512-754 Checkpoint FAILED for job step " + step +
                         ", with the following error:\nThe job step is not running.\n");
    stop_cluster();
}

// A waiting step asking more memory than any machine has: zvq -s says no
// machine can run it; its owner's zvmodify of its resources to what only
// 127.0.2.2 has makes it start there.
TEST_F(SubmitRoad, ResourceChangeMovesTheWhyNot) {
    machine_extra_ = "    resources = ConsumableMemory(512)\n";
    first_machine_extra_ = "    resources = ConsumableMemory(1024)\n";
    start_cluster("SCHEDULE_BY_RESOURCES = ConsumableMemory\n");
    if (HasFatalFailure()) return;
    const std::string f = write("mem.cmd", "# @ class = small\n# @ wall_clock_limit = 60\n"
                                           "# @ resources = ConsumableMemory(2048)\n# @ queue\n");
    Ran r = run(ZVSUBMIT_PATH, {"-q", f});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string step = job(1) + ".0";
    ASSERT_TRUE(rec_has("sent 7 " + job(1) + " ok=1 ack=1\n")) << dump();
    std::string why;
    ASSERT_TRUE(coretest::eventually(
        [&] {
            why = run(ZVQ_PATH, {"-s", step}).out;
            return why.find("No machine can be used to run this job step.") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << why << dump();
    EXPECT_NE(why.find("3 machines do not have enough consumable resources."), std::string::npos) << why;

    // Malformed lists are refused and change nothing.
    r = run(ZVMODIFY_PATH, {"-k", "resources=ConsumableMemory(lots)", step});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(slurp(rec_).find("start " + step + " "), std::string::npos) << dump();

    r = run(ZVMODIFY_PATH, {"-k", "resources=ConsumableMemory(768)", step});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(rec_has("start " + step + " ")) << dump();
    const std::string rec = slurp(rec_);
    const size_t at = rec.find("start " + step + " ");
    EXPECT_NE(rec.substr(at, rec.find('\n', at) - at).find("machines=127.0.2.2"), std::string::npos) << rec;
    stop_cluster();
}

}  // namespace
