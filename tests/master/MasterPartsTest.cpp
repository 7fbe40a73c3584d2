// The master's parts in this process: restart periods and delays, the
// daemons' command lines, the run loop (back-off, too many deaths, a daemon
// that ignores SIGTERM, values rewritten while it runs), the mail texts, the
// log excerpt, and the checks of checkpoint orders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/MasterCkpt.h"
#include "master/MasterMail.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/core/Thread.h"

namespace {

using namespace std::chrono_literals;

TEST(MasterRestarts, PeriodOfRestartsPerHour) {
    struct Case {
        int rph, capped, period;
    } cases[] = {{120, 120, 30000}, {500, 120, 30000}, {0, 0, 32767}, {1, 1, 3600000}, {7, 7, 514285}, {-3, 0, 32767}};
    for (const Case& c : cases) {
        int r = c.rph;
        EXPECT_EQ(Master::restart_period_ms(r), c.period) << c.rph;
        EXPECT_EQ(r, c.capped) << c.rph;
    }
}

TEST(MasterRestarts, DelayGrowsAndStaysWithinThePeriod) {
    struct Case {
        int k, period;
        long long ms;
    } cases[] = {{0, 30000, 0},   {1, 30000, 0},     {2, 30000, 250},   {3, 30000, 500},
                 {4, 30000, 1000}, {9, 30000, 30000}, {50, 30000, 30000}, {5, 600, 600}};
    for (const Case& c : cases)
        EXPECT_EQ(DaemonProcess::restart_delay(c.k, c.period).count(), c.ms) << c.k << " " << c.period;
}

TEST(MasterDaemons, CommandLines) {
    DaemonProcess::Params p;
    p.daemon_name = "Zorv_x";
    p.comm_directory = "/comm";
    auto joined = [](const std::vector<string>& a) {
        std::string s;
        for (const string& w : a) s += (s.empty() ? "" : " ") + w.str();
        return s;
    };
    struct Case {
        bool startd;
        const char* cdir;
        int debug;
        const char* line;
    } cases[] = {
        {false, "", 0, "Zorv_x -f -c /comm"},
        {false, "/core", 0, "Zorv_x -f -c /comm -C /core"},
        {false, "/core", 1, "Zorv_x -f -c /comm -C /core"},  // only the startd takes -d
        {true, "", 0, "Zorv_x -f -c /comm"},
        {true, "/core", 0, "Zorv_x -f -C /core -c /comm"},
        {true, "", 1, "Zorv_x -f -d -c /comm"},
        {true, "/core", 1, "Zorv_x -f -d -C /core -c /comm"},
    };
    CMProcess cm;
    StartdProcess sd;
    for (const Case& c : cases) {
        p.C_directory = c.cdir;
        p.debug_flag = c.debug;
        EXPECT_EQ(joined(c.startd ? sd.command_line(p) : cm.command_line(p)), c.line);
    }
}

TEST(MasterDaemons, AllocatesTheKindOfEachSlot) {
    for (int i = -1; i <= DAEMON_SLOTS; i++) {
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
        if (i < 0 || i >= DAEMON_SLOTS) {
            EXPECT_EQ(d, nullptr) << i;
            continue;
        }
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->index(), i);
        EXPECT_EQ(d->display_ref(), 0);
        delete d;
    }
}

// A daemon of "/bin/sh -f -c SCRIPT" (its communication directory stands
// for the script), with a restart limit.
class ShellDaemon : public DaemonProcess {
public:
    ShellDaemon(std::string script, int limit) : DaemonProcess(CM_INDEX), script_(std::move(script)), limit_(limit) {}
    void set_script(const std::string& s) {
        std::lock_guard<std::mutex> g(m_);
        script_ = s;
    }

protected:
    void configParms(Params& p) const override {
        std::lock_guard<std::mutex> g(m_);
        p.daemon_name = "shell_daemon";
        p.program = "/bin/sh";
        p.log_file = "/dev/null";
        p.C_directory = "";
        p.comm_directory = script_.c_str();
        p.restart_limit = limit_;
    }

private:
    mutable std::mutex m_;
    std::string script_;
    int limit_;
};

// Waits until the daemon's run thread has let go of it.
bool run_thread_done(const Ref<ShellDaemon>& d) {
    return coretest::eventually([&] { return d->display_ref() == 1; }, 10s);
}

TEST(MasterDaemons, ARestartedDaemonWaitsLongerEachTimeAndTheLimitEndsIt) {
    Ref<ShellDaemon> d(new ShellDaemon("exit 3", 3), "test");
    ASSERT_EQ(d->validate(), 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(d->runDaemon(), DAEMON_TOO_MANY_DEATHS);
    auto took = std::chrono::steady_clock::now() - t0;
    // One start and three restarts: the first at once, then 250 ms each
    // (no period without a master).
    EXPECT_EQ(d->spawns(), 4);
    EXPECT_EQ(d->restart_count(), 4);
    EXPECT_GE(took, 500ms);
    EXPECT_EQ(d->pid(), -1);
}

TEST(MasterDaemons, ADaemonIgnoringSigtermIsKilledAfterTheGrace) {
    Ref<ShellDaemon> d(new ShellDaemon("trap '' TERM; exec sleep 30", 5), "test");
    ASSERT_EQ(d->validate(), 1);
    d->startDaemonThread();
    ASSERT_TRUE(coretest::eventually([&] { return d->pid() > 0; }, 5s));
    // Let the shell set its trap before the signal comes.
    ASSERT_TRUE(coretest::eventually(
        [&] {
            std::string s = coretest::slurp("/proc/" + std::to_string(d->pid()) + "/comm");
            return s.rfind("sleep", 0) == 0;
        },
        5s));
    d->terminateDaemon();
    EXPECT_FALSE(d->keep_running());
    EXPECT_FALSE(d->wait_end(300ms));
    d->kill_hard();
    EXPECT_TRUE(d->wait_end(5s));
    EXPECT_TRUE(run_thread_done(d));
    EXPECT_EQ(d->spawns(), 1);  // a stopped daemon is not restarted
}

TEST(MasterDaemons, AStopCutsARestartDelayShort) {
    Ref<ShellDaemon> d(new ShellDaemon("exit 1", 100), "test");
    ASSERT_EQ(d->validate(), 1);
    d->startDaemonThread();
    ASSERT_TRUE(coretest::eventually([&] { return d->spawns() >= 3; }, 5s));
    auto t0 = std::chrono::steady_clock::now();
    d->terminateDaemon();
    EXPECT_TRUE(d->wait_end(5s));
    EXPECT_TRUE(run_thread_done(d));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(MasterDaemons, ValuesRewrittenWhileTheDaemonRuns) {
    Ref<ShellDaemon> d(new ShellDaemon("exit 0", 1000000), "test");
    ASSERT_EQ(d->validate(), 1);
    d->startDaemonThread();
    // Reconfigurations rewrite the values while the run thread spawns.
    int i = 0;
    EXPECT_TRUE(coretest::eventually(
        [&] {
            d->set_script(++i % 2 ? "exit 0" : "exit 1");
            EXPECT_EQ(d->validate(), 1);
            d->reconfigDaemon();
            d->decrementRestartCount();
            return d->spawns() >= 3;
        },
        10s));
    d->terminateDaemon();
    EXPECT_TRUE(d->wait_end(10s));
    EXPECT_TRUE(run_thread_done(d));
}

TEST(MasterDaemons, AnUnusableProgramIsRefusedAndTheOldValuesStay) {
    class Bad : public ShellDaemon {
    public:
        Bad() : ShellDaemon("exit 0", 1) {}
        std::string program = "/bin/sh";
        std::string log = "/dev/null";

    protected:
        void configParms(Params& p) const override {
            ShellDaemon::configParms(p);
            p.program = program.c_str();
            p.log_file = log.c_str();
        }
    };
    Ref<Bad> d(new Bad, "test");
    ASSERT_EQ(d->validate(), 1);
    d->program = "/no/such/program";
    EXPECT_EQ(d->validate(), -1);
    EXPECT_EQ(d->params().program, "/bin/sh");
    d->program = "";
    EXPECT_EQ(d->validate(), -1);
    d->program = "/bin/sh";
    d->log = "";
    EXPECT_EQ(d->validate(), -1);
    EXPECT_EQ(d->params().log_file, "/dev/null");
}

TEST(MasterMail, ObituaryTexts) {
    const std::vector<string> lines = {"one", "two"};
    // Killed by signal 15.
    string b = mastermail::obituary_body(15, "Zorv_startd", "/bin/startd", "h1", 2, lines, true, "/log");
    EXPECT_EQ(b.str(),
              "\"Zorv_startd\" on \"h1\" died due to signal 15\n\n"
              "***** The last 2 lines of the \"Zorv_startd\" logfile follow: *****\n\n"
              "one\ntwo\n"
              "\n ***** End of the last 2 lines of the \"Zorv_startd\" logfile *****\n\n");
    // Exit status 3, no lines, the log not opened.
    b = mastermail::obituary_body(3 << 8, "Zorv_startd", "/bin/startd", "h1", 0, {}, false, "/log/StartdLog");
    EXPECT_EQ(b.str(),
              "\"Zorv_startd (configured as /bin/startd)\" on \"h1\" exited with status 3.\n\n"
              "***** The last 0 lines of the \"Zorv_startd\" logfile follow: *****\n\n"
              "Can't open /log/StartdLog\n"
              "\n ***** End of the last 0 lines of the \"Zorv_startd\" logfile *****\n\n");
    EXPECT_EQ(mastermail::exceeded_body("h1", 12, "Zorv_schedd").str(),
              "HELP!\n\nThe Zorv_master Daemon on [h1] has exceeded 12 restarts/hour for [Zorv_schedd]\n"
              "Zorvane will be terminated.\n");
    EXPECT_EQ(mastermail::notice_body("body", 0, {}, true, "/m").str(), "body\n\n");
    EXPECT_EQ(mastermail::notice_body("body", 1, {"x"}, true, "/m").str(),
              "body\n\n***** The last 1 lines of the \"/m\" logfile follow: *****\n\nx\n"
              "\n ***** End of the last 1 lines of the \"/m\"  *****\n\n");
    EXPECT_EQ(mastermail::recipient_text({"a", "b", "c"}).str(), "a b c ");
}

TEST(MasterMail, TailOfALogIsReadInProcess) {
    coretest::ScratchDir dir("zorv-master-tail-");
    const std::string log = dir.path() + "/log";
    {
        std::ofstream f(log);
        for (int i = 1; i <= 20000; i++) f << "line " << i << "\n";
    }
    std::vector<string> out;
    ASSERT_TRUE(mastermail::tail_lines(log.c_str(), 3, out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "line 19998");
    EXPECT_EQ(out[2], "line 20000");
    ASSERT_TRUE(mastermail::tail_lines(log.c_str(), 0, out));
    EXPECT_TRUE(out.empty());
    const std::string small = dir.path() + "/small";
    {
        std::ofstream f(small);
        f << "a\nb";
    }
    ASSERT_TRUE(mastermail::tail_lines(small.c_str(), 10, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], "b");
    // No file at a link's end, no file at all.
    ASSERT_EQ(symlink(log.c_str(), (dir.path() + "/link").c_str()), 0);
    EXPECT_FALSE(mastermail::tail_lines((dir.path() + "/link").c_str(), 3, out));
    EXPECT_FALSE(mastermail::tail_lines((dir.path() + "/none").c_str(), 3, out));
}

TEST(MasterCkpt, JobIdsAndDirectoriesAreChecked) {
    struct Case {
        const char* id;
        bool ok;
    } ids[] = {{"node1.12.0", true}, {"q:17_a-b", true}, {"", false}, {"-rf", false},
               {"a b", false},       {"a;b", false},     {"a/b", false}};
    for (const Case& c : ids) EXPECT_EQ(check_ckpt_job_id(c.id).empty(), c.ok) << c.id;
    struct Dir {
        const char* d;
        bool ok;
    } dirs[] = {{"/ckpt/u1", true}, {"ckpt", false}, {"", false}, {"/a/../etc", false},
                {"/a/./b", false},  {"/a/..", false}, {"/a\nb", false}};
    for (const Dir& c : dirs) EXPECT_EQ(check_ckpt_dir(c.d).empty(), c.ok) << c.d;
}

TEST(MasterCkpt, CommandLineAndCheckpointFile) {
    coretest::ScratchDir dir("zorv-master-ckpt-");
    QuarrexCkptParms p;
    p.job_id = "j1";
    p.ckpt_dir = dir.path().c_str();
    auto line = [&](int code) {
        p.order_code = code;
        std::string s;
        for (const string& w : ckpt_command_line("/bin/tool", p)) s += (s.empty() ? "" : " ") + w.str();
        return s;
    };
    const std::string d = dir.path();
    // No checkpoint yet: the tag is 0 and the file ckpt_1.
    EXPECT_EQ(getQuarrexCkptTag(p.ckpt_dir), 0);
    EXPECT_EQ(line(1), "/bin/tool j1 " + d + "/ckpt_1");
    EXPECT_EQ(line(0), "/bin/tool j1 " + d + "/ckpt_1");
    EXPECT_EQ(line(3), "/bin/tool j1 " + d + "/ckpt_1 -k");
    // The last one written is kept: the next goes to the other file.
    std::ofstream(d + "/ckpt_1") << "x";
    EXPECT_EQ(getQuarrexCkptTag(p.ckpt_dir), 1);
    EXPECT_EQ(line(1), "/bin/tool j1 " + d + "/ckpt_0");
}

}  // namespace

namespace {

// A recycle whose program cannot be run logs the error and falls back to
// the ordinary shutdown (status 0); a second recycle or shutdown start
// changes nothing.
TEST(MasterRecycle, AFailedExecFallsBackToTheShutdown) {
    coretest::CaptureDefault log;
    const int threads = Thread::active_thread_count();
    {
        Master m;  // no MASTER configured: the exec fails
        m.restart_master();
        EXPECT_TRUE(coretest::eventually([&] { return m.stopping(); }, 10s));
        EXPECT_TRUE(m.shutting_down());
        EXPECT_EQ(m.exit_code(), 0);
        m.restart_master();
        m.sigShutdown();
        EXPECT_TRUE(coretest::eventually([&] { return Thread::active_thread_count() <= threads; }, 10s));
    }
    const std::string text = log.capture()->all();
    EXPECT_NE(text.find("Error: Exec of \"Zorv_master\" on \""), std::string::npos) << text;
    EXPECT_NE(text.find("failed - errno = 2. Zorvane will be terminated.\n"), std::string::npos) << text;
    size_t first = text.find("Error: Exec of");
    EXPECT_EQ(text.find("Error: Exec of", first + 1), std::string::npos) << text;
}

}  // namespace

#include "master/MasterRequests.h"
#include "zvapi/net/CommandTable.h"

namespace {

TEST(MasterTable, TwentyFiveNamedEntriesOf263Slots) {
    CommandTable t(263);
    fill_master_table(t);
    const std::pair<int, const char*> named[] = {
        {13, "ConfigStats"},    {15, "GetScheddListTx"},  {36, "ProtocolReset"},    {66, "CMtimeout"},
        {67, "CMnotify"},       {68, "CMheartbeat"},      {69, "CMrequest"},        {70, "CMretiring"},
        {71, "Control"},        {79, "RawCfgCmd"},        {94, "CkptOrder"},        {102, "HierarchicalFailure"},
        {103, "HierarchicalMessage"}, {121, "DisableSavelog"}, {189, "RegMgrNotify"}, {192, "RESDtimeout"},
        {193, "RESDnotify"},    {194, "RESDheartbeat"},   {195, "RESDrequest"},     {196, "RESDretiring"},
        {197, "RegMgrTimeout"}, {198, "RegMgrHeartbeat"}, {199, "RegMgrRequest"},   {200, "RegMgrRetiring"},
        {224, "DeregisterHostCmd"}};
    int filled = 0;
    for (int n = 0; n < t.size(); n++)
        if (t.get(n) && t.get(n)->run) filled++;
    EXPECT_EQ(filled, 25);
    EXPECT_EQ(t.size(), 263);
    for (const auto& [n, name] : named) {
        ASSERT_NE(t.get(n), nullptr);
        EXPECT_EQ(t.get(n)->name, name) << n;
        EXPECT_NE(t.get(n)->run, nullptr) << n;
    }
    EXPECT_EQ(t.get(14)->name, "");
    EXPECT_EQ(t.get(14)->run, nullptr);
}

}  // namespace

#include "zvapi/config/ZvConfig.h"

namespace {

struct Qryhelper : QryhelperProcess {
    using QryhelperProcess::configParms;
};

// The configuration of this host: `cm` its central_manager value, and the
// startd and schedd flags.
void load_here(const std::string& host, const char* cm, bool startd, bool schedd) {
    ConfigSource src;
    src.config_text = "NEGOTIATOR = /opt/z/bin/Zorv_negotiator\nNEGOTIATOR_LOG = /var/z/NegotiatorLog\n"
                      "ADMIN_FILE =\nZORV_ADMIN = root\n";
    src.admin_text = host + ": type = machine\n    central_manager = " + cm + "\n    startd_runs_here = " +
                     (startd ? "true" : "false") + "\n    schedd_runs_here = " + (schedd ? "true" : "false") +
                     "\nother: type = machine\n    central_manager = " +
                     (std::string(cm) == "true" ? "alternate" : "true") + "\n";
    ConfigErrors errs;
    ASSERT_TRUE(ZvConfig::load(src, &errs)) << (errs.empty() ? "" : errs[0].text().str());
}

TEST(MasterDaemonSet, WhichDaemonsRunHere) {
    char h[256] = {};
    ASSERT_EQ(gethostname(h, sizeof h - 1), 0);
    Master m;
    struct Case {
        const char* cm;
        const char* qryhelper;  // QRYHELPER_ENABLED (null: unset)
        bool startd, schedd;
        std::vector<int> runs;
    } cases[] = {
        {"true", "1", true, true, {1, 1, 1, 0, 0, 0, 1}},
        {"true", "0", true, false, {1, 0, 1, 0, 0, 0, 0}},
        {"true", nullptr, false, true, {1, 1, 0, 0, 0, 0, 0}},
        {"true", "yes", false, false, {1, 0, 0, 0, 0, 0, 0}},
        {"true", "1x", false, false, {1, 0, 0, 0, 0, 0, 0}},
        // An alternate central manager: failover decides, and so no query
        // helper either.
        {"alternate", "1", true, false, {0, 0, 1, 0, 0, 0, 0}},
        {"false", "1", false, false, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        load_here(h, c.cm, c.startd, c.schedd);
        if (HasFatalFailure()) return;
        if (c.qryhelper) setenv("QRYHELPER_ENABLED", c.qryhelper, 1);
        else unsetenv("QRYHELPER_ENABLED");
        std::vector<int> runs;
        m.runnableDaemons(runs);
        EXPECT_EQ(runs, c.runs) << c.cm << " " << (c.qryhelper ? c.qryhelper : "unset");
    }
    unsetenv("QRYHELPER_ENABLED");
}

TEST(MasterDaemonSet, TheQueryHelpersProgramAndLog) {
    char h[256] = {};
    ASSERT_EQ(gethostname(h, sizeof h - 1), 0);
    load_here(h, "true", false, false);
    Qryhelper q;
    DaemonProcess::Params p;
    unsetenv("QRYHELPER");
    q.configParms(p);
    EXPECT_EQ(p.daemon_name, "Zorv_qryhelper");
    EXPECT_EQ(p.program, "/opt/z/bin/Zorv_qryhelper");
    EXPECT_EQ(p.log_file, "/var/z/NegotiatorLog.qryhelper");
    setenv("QRYHELPER", "/elsewhere/helper", 1);
    q.configParms(p);
    EXPECT_EQ(p.program, "/elsewhere/helper");
    EXPECT_EQ(p.log_file, "/var/z/NegotiatorLog.qryhelper");
    unsetenv("QRYHELPER");
}

}  // namespace
