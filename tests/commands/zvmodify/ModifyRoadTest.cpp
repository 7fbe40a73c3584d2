// zvmodify end to end on loopback: Zorv_negotiator as its program, the
// stand-in master, a stand-in startd playing two machines of one starter
// (one of class small, one of class big) and the stand-in schedd
// submitting a job list; zvmodify runs as a program, as the jobs' owner
// and as an administrator, and what it does is seen in what the schedd is
// told and does.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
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
    std::string out;
};

class ModifyRoad : public looptest::ClusterTest {
protected:
    ModifyRoad() : ClusterTest("zorv-cmd-modify-") {}

    void start_cluster(bool admin, const std::string& jobs) {
        {
            std::ofstream a(d_ + "/Zorv_admin");
            a << "default: type = machine\n    schedd_runs_here = false\n    class = small(1)\n"
              << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
              << "    schedd_runs_here = true\n    startd_runs_here = false\n"
              << "127.0.2.2: type = machine\n127.0.2.3: type = machine\n    class = big(1)\n"
              << "small: type = class\nbig: type = class\n"
              << c_.me << ": type = user\n    default_class = small\nstaff: type = group\n";
        }
        std::string head = c_.config_head();
        if (!admin) {
            const std::string line = "ZORV_ADMIN = " + c_.me + "\n";
            head.replace(head.find(line), line.size(), "ZORV_ADMIN = someone_else\n");
        }
        {
            std::ofstream f(c_.config_path());
            f << head << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\nSCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED\n";
        }
        start_negotiator();
        if (HasFatalFailure()) return;
        start_startd(startd_proc_, d_ + "/startd.rec", {"--machines", "2", "--cpus", "1", "--interval", "1"});
        if (HasFatalFailure()) return;
        {
            std::ofstream l(d_ + "/jobs.list");
            l << jobs;
        }
        rec_ = d_ + "/schedd.rec";
        ClusterTest::start_schedd(schedd_proc_, rec_, {"--job-list", (d_ + "/jobs.list").c_str()});
    }
    void stop_cluster() {
        stop_standins_and_negotiator();
    }
    Ran run(const std::string& line) {
        std::istringstream in(line);
        std::vector<string> args;
        for (std::string w; in >> w;) args.push_back(string(w.c_str()));
        const std::string cmd = args[0].c_str();
        std::string prog = std::string(cmd == "zvq" ? ZV_ZVQ_DIR : ZV_COMMANDS_DIR) + "/" + cmd;
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        Process p;
        pid_t pid = p.spawn(prog.c_str(), args, Process::CAPTURE_STDOUT | Process::NULL_STDIO);
        unsetenv("ZORV_CONFIG");
        Ran r;
        if (pid <= 0) return r;
        r.status = Process::exit_code(p.wait());
        r.out = p.output().str();
        return r;
    }
    std::string id(int job) const { return host_ + "." + std::to_string(job) + ".0"; }
    bool rec_has(const std::string& s, std::chrono::seconds wait = std::chrono::seconds(30)) {
        return file_has(rec_, s, wait);
    }
    size_t at(const std::string& s) { return slurp(rec_).find(s); }
    std::string dump() { return slurp(rec_) + "\n---- log\n" + log(); }

    std::string rec_;
};

const std::string SENT = "zvmodify: request has been sent to Zorvane.\n";
const std::string NOT_SENT = "zvmodify: request has not been sent to Zorvane.\n";

// As the owner: a waiting job moved to a class whose machine is free
// starts there; an administrator's modification and a bad value are
// refused with their messages and nothing reaches the schedd.
TEST_F(ModifyRoad, AsTheOwner) {
    start_cluster(false, c_.me + " staff small 1 1 600 30 0\n" + c_.me + " staff small 1 1 600 2 1\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(rec_has("start " + id(0) + " dispatch=")) << dump();
    ASSERT_TRUE(rec_has("sent 7 " + id(1) + " ok=1 ack=1")) << dump();

    Ran r = run("zvmodify -s 5 " + id(1));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Only a Zorvane administrator may make this modification."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(NOT_SENT), std::string::npos) << r.out;
    r = run("zvmodify -W abc " + id(1));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "zvmodify: 2512-040 Invalid input specified: \"abc\" is not valid for \"wclimit_add_min\".\n" +
                         NOT_SENT);
    r = run("zvmodify -c 1 -m 5 " + id(1));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("zvmodify: 2512-039 The -m option is not compatible", 0), 0u) << r.out;
    // Refused by the command itself, before any request.
    struct Row {
        std::string args, out;
    };
    const Row rows[] = {
        {"-p yes", "\"yes\" is not valid for \"Preemptable\""},
        {"-s +5", "\"+5\" is not valid for \"q_sysprio\""},
        {"-k Resources=x", "Resources=x is not a valid keyword assignment."},
        {"-k jx_requirements=Arch==x", "2512-040"},
        {"-k wclimit_add=abc", "\"abc\" is not valid for \"wclimit_add\""},
        {"-k preemptable=maybe", "2512-040"},
    };
    for (const Row& row : rows) {
        Ran x = run("zvmodify " + row.args + " " + id(1));
        EXPECT_EQ(x.status, 1) << row.args;
        EXPECT_NE(x.out.find(row.out), std::string::npos) << row.args << ": " << x.out;
        EXPECT_NE(x.out.find(NOT_SENT), std::string::npos) << row.args << ": " << x.out;
    }
    EXPECT_EQ(run("zvmodify -C big").status, 1);
    EXPECT_EQ(run("zvmodify -C big " + id(1) + " " + id(0)).status, 1);
    EXPECT_EQ(at("\n35 " + id(1)), std::string::npos) << dump();
    // Accepted by the command: keyword names without case, -p without case.
    r = run("zvmodify -k CLASS=small " + id(1));
    EXPECT_EQ(r.status, 0) << r.out;
    r = run("zvmodify -p Preempt " + id(1));
    EXPECT_EQ(r.status, 1) << r.out;  // an administrator's modification
    EXPECT_NE(r.out.find("Only a Zorvane administrator"), std::string::npos) << r.out;

    r = run("zvmodify -C big " + id(1));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, SENT);
    EXPECT_TRUE(rec_has("\n35 " + id(1) + " type=4")) << dump();
    EXPECT_TRUE(rec_has("start " + id(1) + " dispatch=")) << dump();
    {
        // On the machine of class big.
        std::string r2 = slurp(rec_);
        size_t line = r2.find("start " + id(1) + " dispatch=");
        ASSERT_NE(line, std::string::npos);
        EXPECT_NE(r2.substr(line, r2.find('\n', line) - line).find("machines=127.0.2.3"), std::string::npos) << dump();
    }
    stop_cluster();
}

// As an administrator: a running job's wall-clock limit raised: the schedd
// ends it at the new limit; a waiting job's limit grows by minutes.
TEST_F(ModifyRoad, AsAnAdministrator) {
    start_cluster(true, c_.me + " staff small 1 1 12 60 0\n" + c_.me + " staff small 1 1 600 2 1\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(rec_has("start " + id(0) + " dispatch=")) << dump();
    ASSERT_TRUE(rec_has("sent 7 " + id(1) + " ok=1 ack=1")) << dump();
    Ran r = run("zvmodify -k wall_clock_limit=00:00:16 " + id(0));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(rec_has("\n35 " + id(0) + " type=21 words=0x110015")) << dump();
    EXPECT_TRUE(rec_has("wallclock " + id(0))) << dump();
    EXPECT_LT(at("\n35 " + id(0)), at("wallclock " + id(0)));
    // Lower than the limit now: refused by the central manager.
    r = run("zvmodify -k wall_clock_limit=00:00:05 " + id(1));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("greater than the current one"), std::string::npos) << r.out;
    r = run("zvmodify -q -W 1 " + id(1));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(rec_has("\n35 " + id(1) + " type=3 words=0x110003")) << dump();
    stop_cluster();
}

// As an administrator: the waiting job behind a running one is a top dog
// whose estimated start is the running job's end; raising the running
// job's limit by ten minutes moves that start ten minutes later.
TEST_F(ModifyRoad, TopDogStartMovesWithTheLimit) {
    start_cluster(true, c_.me + " staff small 1 1 600 120 0\n" + c_.me + " staff small 1 1 600 2 1\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(rec_has("start " + id(0) + " dispatch=")) << dump();
    ASSERT_TRUE(rec_has("sent 7 " + id(1) + " ok=1 ack=1")) << dump();
    const std::string label = "Top dog estimated start time     : ";
    // The estimated start of job 1 as zvq -s shows it (0: not shown yet).
    auto estimated = [&]() -> int64_t {
        Ran q = run("zvq -s " + id(1));
        size_t at = q.out.find(label);
        if (at == std::string::npos) return 0;
        std::string text = q.out.substr(at + label.size(), q.out.find('\n', at) - at - label.size());
        struct tm tm = {};
        tm.tm_isdst = -1;
        if (!strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &tm)) return -1;
        return static_cast<int64_t>(mktime(&tm));
    };
    int64_t before = 0;
    ASSERT_TRUE(coretest::eventually([&] { return (before = estimated()) > 0; }, std::chrono::seconds(30)))
        << run("zvq -s " + id(1)).out << dump();
    Ran r = run("zvmodify -W 10 " + id(0));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(rec_has("\n35 " + id(0) + " type=3")) << dump();
    int64_t after = 0;
    EXPECT_TRUE(coretest::eventually([&] { return (after = estimated()) >= before + 590; }, std::chrono::seconds(30)))
        << "before " << before << " after " << after << "\n" << run("zvq -s " + id(1)).out;
    EXPECT_LE(after, before + 610);
    stop_cluster();
}

}  // namespace
