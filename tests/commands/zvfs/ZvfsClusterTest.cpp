// zvfs end to end: Zorv_negotiator with fair share on, beside the stand-in
// master, startd and schedd; the schedd's usage arrives as a schedd reports
// it (request 153), and zvfs, run as an administrator runs it, shows the
// table, has the daemon save it in its fair-share directory, restore it
// (the schedd gets RESTORE with the saved records) and reset it (RESET).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/policy/FairShareData.h"
#include "zvapi/model/policy/FairShareHashtable.h"
#include "zvapi/net/LoopbackCluster.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"
#include "zvapi/net/ZvStream.h"

extern char** environ;

namespace {

// A schedd's usage report: the table's name and records, answered with
// the fair-share interval (or -1 when refused).
struct UsageReport : OutboundTransAction {
    UsageReport() : OutboundTransAction(153, SOCKET_STREAM) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        string name = "standin_schedd";
        FairShareHashtable t("report");
        const int64_t now = static_cast<int64_t>(::time(nullptr));
        for (auto [user, type, cpu] : {std::tuple{"alice", 0, 7200.0}, {"staff", 1, 3600.0}}) {
            auto* d = new FairShareData(user, cpu, now, type, 0, 0.0);
            t.insert(d->fsKey(), d, "test");
        }
        status = s.route(name) && t.routeFastPath(s, "test") && s.endofrecord(TRUE);
        t.clear("test");
        if (!status) return;
        s.decode();
        status = s.skiprecord() && s.route(ack);
    }
    int ack = -99;
};

class ZvfsCluster : public looptest::ClusterTest {
protected:
    ZvfsCluster() : ClusterTest("zorv-zvfs-cluster-") {}
    void SetUp() override {
        ClusterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fsdir_ = d_ + "/fs";
        {
            std::ofstream a(d_ + "/Zorv_admin");
            a << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
              << "    schedd_runs_here = true\n    startd_runs_here = false\n"
              << "127.0.2.2: type = machine\n    class = small(2)\n"
              << "small: type = class\nalice: type = user\n    default_class = small\n    fair_shares = 10\n"
              << "bob: type = user\n    fair_shares = 5\nstaff: type = group\n    fair_shares = 30\n";
        }
        std::ofstream f(c_.config_path());
        f << c_.config_head() << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\nNEGOTIATOR_DEBUG = D_SCHED D_FAIRSHARE\n"
          << "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 1\nFAIR_SHARE_DIR = " << fsdir_ << "\n";
    }
    struct Result {
        int status = -1;
        std::string out;
    };
    Result zvfs(const std::string& args, const std::string& config) {
        std::istringstream in("zvfs " + args);
        std::vector<string> words;
        for (std::string w; in >> w;) words.push_back(string(w.c_str()));
        std::vector<string> env;
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, "ZORV_CONFIG=", 12) != 0) env.push_back(string(*e));
        env.push_back(string(("ZORV_CONFIG=" + config).c_str()));
        Process p;
        Result r;
        const std::string prog = std::string(ZV_COMMANDS_DIR) + "/zvfs";
        if (p.spawn(prog.c_str(), words, Process::CAPTURE_STDOUT | Process::NULL_STDIO, &env) <= 0) return r;
        const int st = p.wait();
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = p.output().str();
        return r;
    }
    std::string fsdir_;
};

TEST_F(ZvfsCluster, ShowsAndSavesFairShare) {
    start_negotiator();
    if (HasFatalFailure()) return;
    start_startd(startd_proc_, d_ + "/startd.rec", {"--machines", "1", "--cpus", "2", "--interval", "1"});
    {
        std::ofstream l(d_ + "/jobs.list");
        l << "alice staff small 1 1 600 0.5 0\n";
    }
    start_schedd(schedd_proc_, d_ + "/schedd.rec", {"--job-list", (d_ + "/jobs.list").c_str()});
    if (HasFatalFailure()) return;

    // The usage of this host's schedd, taken once the daemon counts the
    // startd's processors and knows the schedd's machine.
    ASSERT_TRUE(log_has("number_of_processors has been changed from 0 to 2")) << log();
    ASSERT_TRUE(coretest::eventually(
        [&] {
            auto* r = new UsageReport;
            r->get_ref("test");
            ZvNetProcess::executeOrder(*r, host_.c_str(), c_.stream);
            const int ack = r->ack;
            r->rel_ref("test");
            return ack == 1;
        },
        std::chrono::seconds(30)))
        << log();

    Result all = zvfs("", c_.config_path());
    ASSERT_EQ(all.status, 0) << all.out;
    EXPECT_EQ(all.out.rfind("Current Time: ", 0), 0u) << all.out;
    EXPECT_NE(all.out.find("FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 1 hours\n"), std::string::npos)
        << all.out;
    EXPECT_NE(all.out.find("\nName                 Type  Allocated Shares Used Shares\n"
                           "-------------------- ----- ---------------- -----------\n"),
              std::string::npos)
        << all.out;
    // 7200 CPU seconds against a share of 2 processors x 1 h x 1200 / 100
    // = 24 s: 300 shares (a little less as the usage decays).
    std::istringstream lines(all.out);
    bool alice = false, staff = false;
    for (std::string l; std::getline(lines, l);) {
        std::istringstream w(l);
        std::string name, type;
        int allocated = -1, used = -1;
        if (!(w >> name >> type >> allocated >> used)) continue;
        if (name == "alice") {
            alice = true;
            EXPECT_EQ(type, "user");
            EXPECT_EQ(allocated, 10);
            EXPECT_GT(used, 0);
        } else if (name == "staff") {
            staff = true;
            EXPECT_EQ(type, "group");
            EXPECT_EQ(allocated, 30);
            EXPECT_GT(used, 0);
        }
    }
    EXPECT_TRUE(alice && staff) << all.out;

    // A selection: one line per name given, known or not.
    Result bob = zvfs("-u bob", c_.config_path());
    ASSERT_EQ(bob.status, 0) << bob.out;
    EXPECT_NE(bob.out.find("\nbob                  user                 5           0\n"), std::string::npos) << bob.out;
    EXPECT_EQ(bob.out.find("alice"), std::string::npos) << bob.out;

    // With torus support the table has the torus column.
    const std::string torus_cfg = d_ + "/Zorv_config.torus";
    std::filesystem::copy_file(c_.config_path(), torus_cfg);
    std::ofstream(torus_cfg, std::ios::app) << "NIMBREL_ENABLED = true\n";
    Result jx = zvfs("-g staff", torus_cfg);
    ASSERT_EQ(jx.status, 0) << jx.out;
    EXPECT_NE(jx.out.find("\nName                 Type  Allocated Shares Used Shares JX Used Shares\n"), std::string::npos)
        << jx.out;

    // The save lands in the daemon's fair-share directory, mode 0600.
    Result save = zvfs("-s " + fsdir_, c_.config_path());
    ASSERT_EQ(save.status, 0) << save.out << log();
    const std::string prefix = "Fair share data has been saved in the file " + fsdir_ + "/";
    ASSERT_EQ(save.out.rfind(prefix, 0), 0u) << save.out;
    std::string path = save.out.substr(prefix.size());
    path = fsdir_ + "/" + path.substr(0, path.find(".\n"));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GT(st.st_size, 0);

    // Elsewhere is refused; nothing is written there.
    Result out = zvfs("-s " + d_, c_.config_path());
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d_ + "/fs"), {}), 1);

    // A used-shares figure of one name in zvfs's table (-1: not listed).
    auto used_of = [&](const std::string& who) {
        std::istringstream rows(zvfs("", c_.config_path()).out);
        for (std::string l; std::getline(rows, l);) {
            std::istringstream w(l);
            std::string name, type;
            int allocated = -1, used = -1;
            if (w >> name >> type >> allocated >> used && name == who) return used;
        }
        return -1;
    };
    const int alice_used = used_of("alice");
    ASSERT_GT(alice_used, 0);

    // Reset: the schedd is told, the table is emptied.
    const std::string rec = d_ + "/schedd.rec";
    Result reset = zvfs("-r", c_.config_path());
    ASSERT_EQ(reset.status, 0) << reset.out << log();
    ASSERT_TRUE(file_has(rec, "155 RESET\n")) << coretest::slurp(rec);
    ASSERT_TRUE(coretest::eventually([&] { return used_of("alice") <= 0; }, std::chrono::seconds(10)))
        << zvfs("", c_.config_path()).out;

    // Restore of the saved file: the schedd gets its two records, and once
    // it has taken them they are the table again. A file stamped this
    // second is refused, so the restore comes a second later.
    const time_t saved_at = ::time(nullptr);
    while (::time(nullptr) <= saved_at) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Result restore = zvfs("-r " + path, c_.config_path());
    ASSERT_EQ(restore.status, 0) << restore.out << log();
    const std::string name = path.substr(path.rfind('/') + 1);
    ASSERT_TRUE(file_has(rec, "155 RESTORE ")) << coretest::slurp(rec);
    EXPECT_NE(coretest::slurp(rec).find(" records=2\n"), std::string::npos) << coretest::slurp(rec);
    ASSERT_TRUE(coretest::eventually([&] { return used_of("alice") > 0; }, std::chrono::seconds(10)))
        << zvfs("", c_.config_path()).out << log();
    EXPECT_GT(used_of("staff"), 0);

    // A file that is not there is refused; the table stays.
    Result missing = zvfs("-r " + fsdir_ + "/no_such_file", c_.config_path());
    EXPECT_EQ(missing.status, 1) << missing.out;
    EXPECT_NE(missing.out.find("The central manager cannot read the saved file "), std::string::npos)
        << missing.out;
    EXPECT_GT(used_of("alice"), 0);
    stop_negotiator();
}

}  // namespace
