// zvsubmit: the option scan's table, the program's usage and failure
// statuses, the step-completion listener (token, peer check, time-outs)
// and the submitted-job dump.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "commands/lib/CmdTestUtil.h"
#include "commands/zvsubmit/Zvsubmit.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/api/ZvSubmit.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/JobCommandFile.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/TestSockets.h"

namespace {

struct ScanCase {
    std::vector<const char*> args;
    int status;
    std::string file;
    std::string clusters;
    int use_stdin;
};

int scan(const std::vector<const char*>& words, SubmitArgs& a) {
    std::vector<char*> argv = {const_cast<char*>("zvsubmit")};
    for (const char* w : words) argv.push_back(const_cast<char*>(w));
    argv.push_back(nullptr);
    return zvsubmit_scan(static_cast<int>(argv.size()) - 1, argv.data(), a);
}

TEST(ZvsubmitScan, Table) {
    const ScanCase cases[] = {
        {{"job.cmd"}, 0, "job.cmd", "ZV_CLUSTER_LIST=", 0},
        {{"job.cmd", "-"}, 0, "job.cmd", "ZV_CLUSTER_LIST=", 1},
        {{"-X", "c1", "c2", "job.cmd"}, 0, "job.cmd", "ZV_CLUSTER_LIST=c1 c2 ", 0},
        {{"-X", "c1", "-"}, 0, "", "ZV_CLUSTER_LIST=c1 ", 1},
        {{"-X", "c1", "c2", "-q"}, 0, "", "ZV_CLUSTER_LIST=c1 c2 ", 0},
        // The word right after -X as the last argument: no names, no file.
        {{"-X", "c1"}, 0, "", "ZV_CLUSTER_LIST=", 0},
        {{"-X", "-q"}, 0, "", "ZV_CLUSTER_LIST=", 0},
        // -X as the last argument is a usage error.
        {{"-X"}, 1, "", "ZV_CLUSTER_LIST=", 0},
        {{"job.cmd", "-X", "c1", "c2"}, 1, "job.cmd", "ZV_CLUSTER_LIST=", 0},
        {{"-X", "c1", "c2", "-k"}, 1, "", "ZV_CLUSTER_LIST=c1 c2 ", 0},
        {{"a.cmd", "b.cmd"}, 1, "a.cmd", "ZV_CLUSTER_LIST=", 0},
        {{"-p", "job.cmd"}, 1, "", "ZV_CLUSTER_LIST=", 0},
        {{"-qx", "-Pfoo", "job.cmd"}, 0, "job.cmd", "ZV_CLUSTER_LIST=", 0},
    };
    for (const ScanCase& c : cases) {
        SubmitArgs a;
        std::string line;
        for (const char* w : c.args) line += std::string(w) + " ";
        EXPECT_EQ(scan(c.args, a), c.status) << line;
        EXPECT_EQ(a.file, c.file) << line;
        EXPECT_EQ(a.cluster_text, c.clusters) << line;
        EXPECT_EQ(a.use_stdin, c.use_stdin) << line;
    }
    SubmitArgs a;
    EXPECT_EQ(scan({"-qx", "-Pfoo", "-s", "-S", "job.cmd"}, a), 0);
    EXPECT_EQ(a.quiet, 1);
    EXPECT_EQ(a.dump, 1);
    EXPECT_EQ(a.wait, 1);
    EXPECT_EQ(a.option_text, "ZV_CLUSTER_OPTION=scale_across");
}

TEST(ZvsubmitScan, HelpPassSkipsTheWordAfterP) {
    auto help = [](std::vector<const char*> w) {
        std::vector<char*> argv = {const_cast<char*>("zvsubmit")};
        for (const char* x : w) argv.push_back(const_cast<char*>(x));
        argv.push_back(nullptr);
        return zvsubmit_help_scan(static_cast<int>(argv.size()) - 1, argv.data());
    };
    EXPECT_EQ(help({"-q", "-v"}), 'v');
    EXPECT_EQ(help({"-p", "-v"}), 0);
    EXPECT_EQ(help({"f", "-Hx"}), 'H');
    EXPECT_EQ(help({"-?"}), '?');
}

struct Ran {
    int status;
    std::string out, err;
};

Ran run(const std::vector<std::string>& words, const char* config = nullptr) {
    std::vector<string> args = {string("zvsubmit")};
    for (const std::string& w : words) args.push_back(string(w.c_str()));
    if (config) setenv("ZORV_CONFIG", config, 1);
    else setenv("ZORV_CONFIG", "/nonexistent/Zorv_config", 1);
    Process p;
    pid_t pid = p.spawn(ZVSUBMIT_PATH, args, Process::CAPTURE_STDOUT | Process::CAPTURE_STDERR | Process::NULL_STDIO);
    unsetenv("ZORV_CONFIG");
    Ran r{-1, "", ""};
    if (pid <= 0) return r;
    r.status = Process::exit_code(p.wait());
    r.out = p.output().str();
    r.err = p.error_output().str();
    return r;
}

const std::string USAGE =
    "zvsubmit: Usage: zvsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] [<cmdfile> | -]\n";

TEST(ZvsubmitProgram, UsageAndVersion) {
    Ran r = run({"-q", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("zvsubmit         4.1.1.11  ", 0), 0u) << r.out;
    r = run({"-p", "-v"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, USAGE);
    EXPECT_EQ(r.out, "");
    // -X as the last argument: a usage error with a failure status.
    r = run({"-X"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, USAGE);
    r = run({});
    EXPECT_EQ(r.status, 1);
    r = run({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, USAGE);
    r = run({"-?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, USAGE);
    r = run({"-H"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind(USAGE + "\n\t        Options:\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\t        -S  Specifies that the job is a scale-across job and should be scheduled to \n"),
              std::string::npos);
    EXPECT_EQ(r.err.substr(r.err.size() - 4), ".\n\n\n");
}

// A submission that fails (here: the schedd cannot be reached) prints its
// reason and 2512-051 and ends with the fixed failure status, not its
// result modulo 256.
TEST_F(TempDirTest, FailedSubmissionEndsWithTheFixedStatus) {
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    write("Zorv_admin", std::string(host) + ": type = machine\n    central_manager = true\n");
    write("Zorv_config", "ADMIN_FILE = " + dir_ + "/Zorv_admin\nLOG = " + dir_ + "\nSCHEDD_STREAM_PORT = " +
                             std::to_string(dead_port()) + "\n");
    write("job.cmd", "# @ class = small\n# @ queue\n");
    const std::string cfg = dir_ + "/Zorv_config";
    Ran r = run({dir_ + "/job.cmd"}, cfg.c_str());
    EXPECT_EQ(r.status, 1);
    const std::string why = std::string("2512-063 The schedd on ") + host + " cannot be reached.\n";
    EXPECT_EQ(r.out, why);
    EXPECT_EQ(r.err, why + "zvsubmit: 2512-051 This job has not been submitted to Zorvane.\n");
    // Quiet: the reason on standard error alone.
    r = run({"-q", dir_ + "/job.cmd"}, cfg.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, why + "zvsubmit: 2512-051 This job has not been submitted to Zorvane.\n");
}

// With ACCT = A_VALIDATE every step's account goes to the validation
// program with the allowed accounts of the user's stanza; a refusal stops
// the submission before the schedd is asked.
TEST_F(TempDirTest, AccountsAreValidated) {
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    const std::string me = getpwuid(getuid())->pw_name;
    write("Zorv_admin", std::string(host) + ": type = machine\n    central_manager = true\n" + me +
                            ": type = user\n    account = a1 a2\n");
    write("Zorv_config", "ADMIN_FILE = " + dir_ + "/Zorv_admin\nLOG = " + dir_ + "\nBIN = " + dir_ +
                             "\nACCT = A_ON A_VALIDATE\nSCHEDD_STREAM_PORT = " + std::to_string(dead_port()) + "\n");
    // Allowed when the third argument is one of the later ones.
    write("zvacctval", "#!/bin/sh\na=$3\nshift 3\nfor x in \"$@\"; do [ \"$x\" = \"$a\" ] && exit 0; done\nexit 255\n");
    chmod((dir_ + "/zvacctval").c_str(), 0755);
    write("good.cmd", "# @ account_no = a2\n# @ queue\n");
    write("bad.cmd", "# @ account_no = a2\n# @ queue\n# @ account_no = -vx\n# @ step_name = two\n# @ queue\n");
    const std::string cfg = dir_ + "/Zorv_config";
    Ran r = run({"-q", dir_ + "/good.cmd"}, cfg.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(std::string("2512-063 The schedd on ") + host, 0), 0u) << r.err;
    r = run({"-q", dir_ + "/bad.cmd"}, cfg.c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "2512-065 The account \"-vx\" of step two was refused: the account is not valid for the user.\n"
                     "zvsubmit: 2512-051 This job has not been submitted to Zorvane.\n");
}

// ---- the listener

// Sends one notification text to the listener.
void notify(int port, const std::string& text, bool silent = false) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        if (!silent) (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        char b[8];
        while (recv(fd, b, sizeof b, 0) > 0) {
        }
    }
    close(fd);
}

class Listener : public ::testing::Test {
protected:
    void SetUp() override {
        l_.is_cluster_peer = [this](const sockaddr_in&) { return peer_ok_; };
        ASSERT_TRUE(l_.open("zvsubmit"));
        ASSERT_GT(l_.port(), 0);
        ASSERT_EQ(l_.token().size(), static_cast<size_t>(ZV_STEP_TOKEN_LEN));
        EXPECT_NE(l_.monitor_arg().find(":" + std::to_string(l_.port()) + ":" + l_.token()), std::string::npos);
    }
    std::string note(const std::string& step) { return std::string(ZV_STEP_MARKER) + l_.token() + " " + step + "\n"; }
    StepListener l_;
    bool peer_ok_ = true;
    CaptureOutput out_;
};

// A three-step job ends after its three marked notices; a notice without
// the marker or with another token, a repeated step and another job's step
// are read and not counted.
TEST_F(Listener, CountsOnlyMarkedNoticesOfTheJob) {
    std::thread sender([&] {
        notify(l_.port(), "hello vm.1.0\n");
        notify(l_.port(), std::string(ZV_STEP_MARKER) + std::string(ZV_STEP_TOKEN_LEN, '0') + " vm.1.0\n");
        notify(l_.port(), note("vm.1.0"));
        notify(l_.port(), note("vm.1.0"));
        notify(l_.port(), note("vm.12.1"));
        notify(l_.port(), note("vm.1.1"));
        notify(l_.port(), note("vm.1.2"));
    });
    EXPECT_EQ(l_.wait(3, "vm.1", 20000, 5000, "zvsubmit"), 0);
    sender.join();
    EXPECT_EQ(l_.counted(), (std::set<std::string>{"vm.1.0", "vm.1.1", "vm.1.2"}));
    EXPECT_EQ(out_.text(), "");
}

// A step that ends before the wait begins (the submission still running)
// finds the listener listening: its notice waits in the backlog.
TEST_F(Listener, NoticeBeforeTheWaitIsKept) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(l_.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    const std::string n = note("vm.1.0");
    ASSERT_EQ(send(fd, n.data(), n.size(), MSG_NOSIGNAL), static_cast<ssize_t>(n.size()));
    close(fd);
    EXPECT_EQ(l_.wait(1, "vm.1", 5000, 1000, "zvsubmit"), 0);
    EXPECT_EQ(l_.counted().size(), 1u);
}

// A silent peer is dropped after the receive time-out and the wait goes on.
TEST_F(Listener, SilentPeerIsDropped) {
    std::thread sender([&] {
        notify(l_.port(), "", true);
        notify(l_.port(), note("vm.1.0"));
    });
    EXPECT_EQ(l_.wait(1, "vm.1", 20000, 200, "zvsubmit"), 0);
    sender.join();
    EXPECT_EQ(l_.counted().size(), 1u);
}

// A peer that is no cluster machine is not heard; with no notice within the
// accept time-out the wait fails with 2512-096.
TEST_F(Listener, ForeignPeerIsNotHeardAndTheWaitTimesOut) {
    peer_ok_ = false;
    std::thread sender([&] { notify(l_.port(), note("vm.1.0")); });
    EXPECT_EQ(l_.wait(1, "vm.1", 500, 200, "zvsubmit"), -1);
    sender.join();
    EXPECT_TRUE(l_.counted().empty());
    EXPECT_EQ(out_.text(), "zvsubmit: 2512-096 Error receiving notification of job step completion.\n");
}

// ---- the dump

std::string dump_of(const std::string& jcf) {
    JobCommandFileResult r = parse_job_command_file(jcf);
    EXPECT_TRUE(r.job) << (r.errors.empty() ? "" : r.errors.front());
    std::unique_ptr<Job> j(r.job);
    if (!j) return "";
    j->setName("vm.7");
    j->number = 7;
    std::ostringstream o;
    auto* old = std::cout.rdbuf(o.rdbuf());
    print_job(j.get());
    std::cout.rdbuf(old);
    return o.str();
}

std::vector<std::string> frames(const std::string& d) {
    std::vector<std::string> out;
    std::istringstream in(d);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("----------", 0) == 0) out.push_back(l.substr(11, l.find(' ', 11) - 11));
    return out;
}

// One step, one node, two tasks (the master and the parallel one): the
// blocks in their order, one environment line, one step of the list.
TEST(ZvsubmitDump, OneStepOneNodeTwoTasks) {
    const std::string d = dump_of("# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 2\n# @ queue\n");
    const std::vector<std::string> want = {
        "print_job",      "print_credential", "print_credential", "print_environment", "print_environment",
        "print_steplist", "print_steplist",   "print_step",       "print_stepvars",    "print_envref",
        "print_envref",   "print_stepvars",   "print_node",       "print_task",        "print_taskvars",
        "print_taskvars", "print_task",       "print_task",       "print_taskvars",    "print_taskvars",
        "print_task",     "print_node",       "print_step",       "print_job"};
    EXPECT_EQ(frames(d), want) << d;
    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t p = d.find(s); p != std::string::npos; p = d.find(s, p + 1)) n++;
        return n;
    };
    EXPECT_EQ(count("Job::Environment          :"), 1u);
    EXPECT_EQ(count("StepList::jobstep         :"), 1u);
    EXPECT_NE(d.find("Job::stepCount            :1\n"), std::string::npos);
    EXPECT_NE(d.find("Job::name()               :vm.7\n"), std::string::npos);
    EXPECT_NE(d.find("Step::mode                :PARALLEL\n"), std::string::npos);
    EXPECT_NE(d.find("Task::isMaster            :TRUE \nTask::parallelType        :MASTER\n"), std::string::npos);
    EXPECT_NE(d.find("Task::parallelType        :PARALLEL\nTask::numTasks            :2\n"), std::string::npos);
    // No flags: two empty lines in a row after the sharing truths.
    EXPECT_NE(d.find("Step::isSliceNotShared    :FALSE\n\n\n"), std::string::npos);
    // No environment list: its address line, no text lines.
    EXPECT_NE(d.find("EnvRef::Vector<string>    :0\n---------- print_envref"), std::string::npos) << d;
    EXPECT_NE(d.find("StepVars::wallClockLimit  : S = -1  H = -1\n"), std::string::npos);
}

TEST(ZvsubmitDump, FlagsAndEnvironment) {
    const std::string d =
        dump_of("# @ hold = user\n# @ environment = A=1;B=2\n# @ wall_clock_limit = 100,50\n# @ queue\n");
    EXPECT_NE(d.find("Step::isSliceNotShared    :FALSE\n\nStep::flags()             :USER_HOLD\n\n"),
              std::string::npos);
    EXPECT_NE(d.find("StepVars::hold            :USER_HOLD\n"), std::string::npos);
    EXPECT_NE(d.find("EnvRef::A=1\nEnvRef::B=2\n---------- print_envref"), std::string::npos) << d;
    EXPECT_NE(d.find("StepVars::wallClockLimit  : S = 50  H = 100\n"), std::string::npos);
    EXPECT_EQ(frames(d).size(), 20u);
}

}  // namespace
