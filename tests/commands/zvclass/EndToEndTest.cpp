// End to end on loopback: Zorv_negotiator with the stand-in master, the
// stand-in startd playing 24 machines and the stand-in schedd running
// jobs of class small; zvclass and zvclass -l show the classes of the
// configuration with their free and maximum slots while the jobs run, and
// the notes on the limits that bind.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/LoopbackCluster.h"

namespace {

using coretest::slurp;

constexpr int kMachines = 24;
constexpr int kJobs = 8;

std::string address_of(int i) { return "127.0.2." + std::to_string(2 + i); }

struct Output {
    int status = -1;
    std::string text;
};

// A class row of the standard table: free and maximum slots.
struct Slots {
    int free = -1, max = -1;
};

std::map<std::string, Slots> rows(const std::string& table) {
    std::map<std::string, Slots> out;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string name, jc, pc, free, max;
        if (!(f >> name >> jc >> pc >> free >> max) || jc != "unlimited") continue;
        out[name] = {std::stoi(free), std::stoi(max)};
    }
    return out;
}

class ZvclassEndToEnd : public looptest::ClusterTest {
protected:
    ZvclassEndToEnd() : ClusterTest("zorv-zvclass-e2e-") {}
    void SetUp() override {
        ClusterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        {
            // Class small has more initiators than the machines' starters;
            // blocked never runs a job (maxjobs 0).
            std::ofstream a(d_ + "/Zorv_admin");
            a << "default: type = machine\n    schedd_runs_here = false\n"
              << "    class = small(6) big(2) blocked(1)\n    max_starters = 4\n";
            a << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
              << "    schedd_runs_here = true\n    startd_runs_here = false\n    class = \n";
            for (int i = 0; i < kMachines; ++i) a << address_of(i) << ": type = machine\n";
            a << "small: type = class\nbig: type = class\nblocked: type = class\n    maxjobs = 0\n"
              << "alice: type = user\n    default_class = small\nstaff: type = group\n";
        }
        std::ofstream f(c_.config_path());
        f << c_.config_head() << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\nNEGOTIATOR_DEBUG = D_SCHED\n";
    }
    Output zvclass(std::vector<std::string> args) {
        std::string out = d_ + "/zvclass.out";
        pid_t pid = fork();
        if (pid == 0) {
            setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
            unsetenv("ZV_CLUSTER_LIST");
            std::freopen(out.c_str(), "w", stdout);
            std::freopen((d_ + "/zvclass.err").c_str(), "w", stderr);
            std::vector<char*> argv = {const_cast<char*>(ZVCLASS_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ZVCLASS_PATH, argv.data());
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out)};
    }
};

}  // namespace

TEST_F(ZvclassEndToEnd, ClassesWithTheirSlotsWhileJobsRun) {
    start_negotiator();
    if (HasFatalFailure()) return;
    start_startd(startd_proc_, d_ + "/startd.rec", {"--machines", std::to_string(kMachines).c_str(), "--interval", "1"});
    if (HasFatalFailure()) return;
    // Every machine reported, nothing runs: each machine gives small 4 of
    // its 6 initiators (its starters), big 2 and blocked 1, all free but
    // blocked's.
    Output o;
    const std::map<std::string, Slots> idle = {{"small", {96, 96}}, {"big", {48, 48}}, {"blocked", {0, 24}}};
    auto same = [](const std::map<std::string, Slots>& a, const std::map<std::string, Slots>& b) {
        if (a.size() != b.size()) return false;
        for (auto& [k, v] : a) {
            auto it = b.find(k);
            if (it == b.end() || it->second.free != v.free || it->second.max != v.max) return false;
        }
        return true;
    };
    ASSERT_TRUE(coretest::eventually(
        [&] {
            o = zvclass({});
            return o.status == 0 && same(rows(o.text), idle);
        },
        std::chrono::seconds(60)))
        << o.status << "\n" << o.text << slurp(d_ + "/zvclass.err");

    // Eight jobs of three tasks, one a machine (two would pass its four
    // starters): on each of those machines small has 1 free slot (the
    // starters left) and big 1 of its 2.
    {
        std::ofstream l(d_ + "/jobs.list");
        for (int i = 0; i < kJobs; ++i) l << "alice staff small 1 3 600 60 0\n";
    }
    start_schedd(schedd_proc_, d_ + "/schedd.rec", {"--job-list", (d_ + "/jobs.list").c_str()});
    if (HasFatalFailure()) return;
    const std::map<std::string, Slots> busy = {
        {"small", {kJobs * 1 + (kMachines - kJobs) * 4, 96}},
        {"big", {kJobs * 1 + (kMachines - kJobs) * 2, 48}},
        {"blocked", {0, 24}}};
    ASSERT_TRUE(coretest::eventually(
        [&] {
            o = zvclass({});
            return o.status == 0 && same(rows(o.text), busy);
        },
        std::chrono::seconds(60)))
        << o.text << slurp(d_ + "/schedd.rec");
    const std::string sep = std::string(80, '-') + "\n";
    const std::string notes =
        sep + "\"Maximum Slots\" value of the class \"small\" is constrained by the MAX_STARTERS limit(s).\n"
              "\"Free Slots\" values of the classes \"small\", \"big\" are constrained by the MAX_STARTERS "
              "limit(s).\n"
              "\"Free Slots\" value of the class \"blocked\" is constrained by the MAXJOBS limit.\n";
    EXPECT_NE(o.text.find("Name                 MaxJobCPU     MaxProcCPU  Free   Max Description"), std::string::npos)
        << o.text;
    EXPECT_NE(o.text.find(notes), std::string::npos) << o.text;

    // The long listing and a class list.
    Output l = zvclass({"-l"});
    EXPECT_EQ(l.status, 0);
    for (const char* line : {"=============== Class small ===============\n", "              Free_slots: 72\n",
                             "           Maximum_slots: 96\n", "=============== Class blocked ===============\n",
                             "                 Maxjobs: 0\n"})
        EXPECT_NE(l.text.find(line), std::string::npos) << line << l.text;
    EXPECT_NE(l.text.find(notes), std::string::npos) << l.text;
    Output b = zvclass({"big"});
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(rows(b.text).size(), 1u) << b.text;
    EXPECT_NE(b.text.find(sep + "\"Free Slots\" value of the class \"big\" is constrained by the MAX_STARTERS"),
              std::string::npos)
        << b.text;

    ASSERT_EQ(schedd_proc_.kill(SIGTERM), 0);
    schedd_proc_.wait();
    ASSERT_EQ(startd_proc_.kill(SIGTERM), 0);
    startd_proc_.wait();
    EXPECT_EQ(log().find("Lock order violated"), std::string::npos);
    stop_negotiator();
}
