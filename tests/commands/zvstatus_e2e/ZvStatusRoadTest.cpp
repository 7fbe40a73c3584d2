// zvstatus against the real daemon with the stand-in startd playing a few
// dozen machines: the standard listing and its summary, -l, -R, -M, -f,
// -r, -F, -C and the torus option agree with what the machines reported,
// the running tasks with what the daemon started, and a machine the monitor
// took down shows as down.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "zvapi/net/LoopbackCluster.h"

namespace {

constexpr int MACHINES = 30;
constexpr int SILENT = 4;   // the last ones fall silent

std::string played(int i) { return "127.0.2." + std::to_string(2 + i); }

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ZvStatusRoad : public looptest::ClusterTest {
protected:
    ZvStatusRoad() : ClusterTest("zvstatusroad") {}

    struct Result {
        int status = -1;
        std::string out;
    };
    // Runs the real program in a child process. Its standard output goes to a file that is emptied
    // on each call, so a result holds the text of one run. Error output goes to a separate file
    // and is not part of the result.
    Result zvstatus(std::vector<std::string> args) {
        const std::string out = d_ + "/zvstatus.out";
        pid_t pid = fork();
        if (pid == 0) {
            setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
            std::freopen(out.c_str(), "w", stdout);
            std::freopen((d_ + "/zvstatus.err").c_str(), "w", stderr);
            std::vector<char*> argv = {const_cast<char*>(ZVSTATUS_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ZVSTATUS_PATH, argv.data());
            // Reached only when execv fails. _exit ends the child without running the exit
            // handlers it shares with the test process, and 127 sets this apart from the program's
            // own results.
            _exit(127);
        }
        Result r;
        int st = 0;
        // The output is read after the child has ended, so the text is complete. A child ended by
        // a signal has no exit code and leaves the status at -1.
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = coretest::slurp(out);
        return r;
    }

    void start() {
        {
            std::string extra = "MACHINE_UPDATE_INTERVAL = 3\nSCHEDULE_BY_RESOURCES = ConsumableMemory\n"
                                "FLOATING_RESOURCES = licA(5) licB(2)\n";
            // The basic files are written first and the machine entries appended to them, in a
            // block that closes the stream before the negotiator starts and reads them. Machine 0
            // alone gets resources.
            c_.write_files(extra);
            std::ofstream a(d_ + "/Zorv_admin", std::ios::app);
            for (int i = 0; i < MACHINES; ++i)
                a << played(i) << ": type = machine\n    schedd_runs_here = false\n    class = small(2)\n"
                  << (i == 0 ? "    resources = ConsumableMemory(512) licA(2)\n" : "");
        }
        start_negotiator();
        // A failed ASSERT in a helper returns from that helper and no further, so the caller has
        // to look before going on. The tests do the same after start().
        if (HasFatalFailure()) return;
        start_startd(startd_proc_, d_ + "/startd.rec",
                     {"--machines", std::to_string(MACHINES).c_str(), "--interval", "1", "--cpus", "4", "--mcms",
                      "2"});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(coretest::eventually(
            [&] {
                // The tests may begin once all thirty machines report Idle. Before that, the
                // listings would still be changing.
                return count_of(zvstatus({"-r", "%sts"}).out, "Idle\n") == (size_t)MACHINES;
            },
            std::chrono::seconds(60)))
            << zvstatus({}).out << log();
    }
};

}  // namespace

TEST_F(ZvStatusRoad, ListingsAgreeWithTheMachines) {
    start();
    if (HasFatalFailure()) return;

    Result r = zvstatus({});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    \n", 0),
              0u)
        << r.out;
    for (int i = 0; i < MACHINES; ++i) EXPECT_NE(r.out.find(played(i) + " "), std::string::npos) << played(i);
    EXPECT_NE(r.out.find("x86_64/Linux               30 machines      0  jobs      0  running tasks\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Total Machines             30 machines"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The Central Manager is defined on " + host_ + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The BACKFILL scheduler is in use\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("All machines on the machine_list are present.\n"), std::string::npos) << r.out;

    r = zvstatus({"-l", "-h", played(0)});
    EXPECT_EQ(r.status, 0);
    for (const std::string& line : std::vector<std::string>{"Name                = " + played(0) + "\n", "State               = Idle\n", "Cpus                = 4\n",
          "ConfiguredClasses   = small(2) \n", "Memory              = 1024 mb\n", "StartdAvail         = 1\n",
          "Mcms                = MCM0"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(r.out.find("Total Machines"), std::string::npos) << r.out;

    r = zvstatus({"-R", "-h", played(0), played(1)});
    EXPECT_EQ(r.status, 0);
    // The schedule list in start() names ConsumableMemory and not licA, so licA alone carries the
    // "*", and that mark brings the footnote checked next.
    EXPECT_NE(r.out.find(played(0) + "                      ConsumableMemory(512,512) licA*(2,2)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("not in the SCHEDULE_BY_RESOURCES list."), std::string::npos) << r.out;

    r = zvstatus({"-M", "-h", played(1)});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(played(1) + "\nMCM0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MCM1"), std::string::npos) << r.out;

    r = zvstatus({"-r", "%n", "%sts", "%cpu", "%m"});
    EXPECT_EQ(r.status, 0);
    // The "!" after the address and the line end after the memory make this match one whole line
    // per machine.
    for (int i = 0; i < MACHINES; ++i)
        EXPECT_NE(r.out.find(played(i) + "!Idle!4!1024\n"), std::string::npos) << played(i) << r.out;

    r = zvstatus({"-f", "%n", "%sta", "%cpu"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Name                      StA  Cpus \n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Total Machines             30 machines"), std::string::npos) << r.out;

    r = zvstatus({"-F"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("licA*                          5             5            \n"), std::string::npos) << r.out;
    r = zvstatus({"-F", "-h", played(0)});
    // Floating resources belong to the cluster and not to a host, so -F together with -h is
    // refused. An unknown host name further down is no error: it gives a message and status 0.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("2512-299"), std::string::npos) << r.out;

    r = zvstatus({"-C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "zvstatus: No multicluster environment found.\n");
    r = zvstatus({"-b"});
    EXPECT_EQ(r.out, "zvstatus: 2512-305 Support for Nimbrel is not enabled.\n");

    r = zvstatus({"-h", "no-such-machine"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "zvstatus: There is currently no machine status to report.\n");
    stop_negotiator();
}

// Jobs the stand-in schedd submits run: each listing's running tasks are
// the tasks the daemon started on the machine (the stand-in startd reports
// none).
TEST_F(ZvStatusRoad, RunningTasksAreTheTasksTheDaemonStarted) {
    start();
    if (HasFatalFailure()) return;
    constexpr int JOBS = 4, TASKS = 2;
    {
        // The block closes the stream, so the job list is completely written before the schedd
        // starts and reads it.
        std::ofstream l(d_ + "/jobs.list");
        for (int i = 0; i < JOBS; ++i) l << "alice staff small 1 " << TASKS << " 600 300 0\n";
    }
    start_schedd(schedd_proc_, d_ + "/schedd.rec", {"--job-list", (d_ + "/jobs.list").c_str()});
    if (HasFatalFailure()) return;
    // Each job on one machine (its class has two initiators there).
    std::map<std::string, int> run;
    // Lists the machines with running tasks. The map is cleared on each poll, so a machine seen
    // busy earlier does not linger, and it lives outside the lambda so that the last result can be
    // used after the wait.
    auto runs = [&] {
        run.clear();
        std::istringstream in(zvstatus({"-r", "%n", "%r"}).out);
        for (std::string line; std::getline(in, line);) {
            size_t bang = line.find('!');
            if (bang != std::string::npos && line.substr(bang + 1) != "0")
                run[line.substr(0, bang)] = std::stoi(line.substr(bang + 1));
        }
        return run;
    };
    ASSERT_TRUE(coretest::eventually([&] { return runs().size() == (size_t)JOBS; }, std::chrono::seconds(60)))
        << zvstatus({}).out << coretest::slurp(d_ + "/schedd.rec");
    for (auto& [name, n] : run) EXPECT_EQ(n, TASKS) << name;
    // Which machines get the jobs is up to the scheduler, so the test takes the first busy one
    // instead of a fixed address.
    const std::string busy = run.begin()->first;

    Result r = zvstatus({});
    EXPECT_EQ(r.status, 0);
    std::string row = busy + std::string(25 - busy.size(), ' ') + " Down      0   0 Idle     2 ";
    EXPECT_NE(r.out.find(row), std::string::npos) << r.out;
    // 4 jobs of 2 tasks make 8. The text is checked once in the group line, directly above the
    // total, and then in the total line, which a blank line follows.
    EXPECT_NE(r.out.find("      8  running tasks\nTotal Machines "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  jobs      8  running tasks\n\n"), std::string::npos) << r.out;

    r = zvstatus({"-l", "-h", busy});
    EXPECT_NE(r.out.find("Running Tasks       = 2\n"), std::string::npos) << r.out;
    r = zvstatus({"-f", "%n", "%r", "-h", busy});
    EXPECT_NE(r.out.find(busy + std::string(25 - busy.size(), ' ') + " 2      \n"), std::string::npos) << r.out;
    r = zvstatus({"-f", "%n", "%r"});
    EXPECT_NE(r.out.find("      8  running tasks\n"), std::string::npos) << r.out;
    stop_negotiator();
}

TEST_F(ZvStatusRoad, AMachineTheMonitorTookDownShowsAsDown) {
    start();
    if (HasFatalFailure()) return;
    // The stand-in goes on for all but the last machines.
    startd_proc_.kill(SIGKILL);
    startd_proc_.wait();
    Process again;
    // Ends the second startd however the test is left, including an early return from a failed
    // ASSERT. It is declared after the process it refers to and is therefore destroyed before it.
    struct Reap {
        Process& p;
        ~Reap() { looptest::kill_running({&p}); }
    } reap{again};
    // 26 of the 30 machines go on reporting, so indexes 26 to 29 are the silent ones.
    start_startd(again, d_ + "/startd2.rec",
                 {"--machines", std::to_string(MACHINES - SILENT).c_str(), "--interval", "1"});
    if (HasFatalFailure()) return;
    // The daemon's log is awaited first, since the listing can show a machine as down only after
    // the monitor has noticed its silence. That entry covers the last machine; the poll below
    // waits until exactly four are down.
    ASSERT_TRUE(log_has("cm_machine " + played(MACHINES - 1) + " down\n", std::chrono::seconds(90))) << log();
    ASSERT_TRUE(coretest::eventually(
        [&] { return count_of(zvstatus({"-r", "%sts"}).out, "Down\n") == (size_t)SILENT; },
        std::chrono::seconds(60)))
        << zvstatus({}).out;
    // The standard table: its startd column.
    Result r = zvstatus({"-h", played(MACHINES - 1)});
    const std::string name = played(MACHINES - 1);
    EXPECT_NE(r.out.find(name + std::string(25 - name.size(), ' ') + " Down      0   0 Down     0 "), std::string::npos)
        << r.out;
    r = zvstatus({"-r", "%n", "%sta", "-h", played(MACHINES - 1), played(0)});
    EXPECT_NE(r.out.find(played(MACHINES - 1) + "!0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(played(0) + "!1\n"), std::string::npos) << r.out;
    stop_negotiator();
}
