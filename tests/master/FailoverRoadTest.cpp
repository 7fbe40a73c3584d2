// End to end: two masters on this host, each in a host-name namespace of its
// own so that it is a machine of its own (named by an address of its own,
// which it sends from): the primary central manager 127.0.2.10 and the
// alternate 127.0.2.20, which runs the stand-in schedd and startd. The
// primary's negotiator schedules; the primary stops (frozen); the alternate
// takes over after its checks, writes Zorv_CM, and the stand-ins and zvq
// follow it; the primary returns and the alternate hands back. The same two
// machines as the primary and the alternate region manager of a region,
// the primary also the resource manager that its master asks for the
// active schedds.
#include "master/MasterFixture.h"
#include "master/FailoverMessages.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/ZvNetProcess.h"

#include <set>

namespace mastertest {
namespace {

const char* const kPrimary = "127.0.2.10";
const char* const kAlternate = "127.0.2.20";

struct Side {
    std::string dir;
    int stream = 0, dgram = 0;
    std::unique_ptr<Process> proc = std::make_unique<Process>();
    Process& master() { return *proc; }
    std::string log() const { return slurp(dir + "/log/MasterLog"); }
    std::string cm_log() const { return slurp(dir + "/log/NegotiatorLog"); }
    std::string cm_file() const { return slurp(dir + "/log/Zorv_CM"); }
    std::string regmgr_file() const { return slurp(dir + "/log/Zorv_RegMgr"); }
    bool has(const std::string& what, std::chrono::seconds wait = std::chrono::seconds(20)) const {
        return coretest::eventually([&] { return log().find(what) != std::string::npos; }, wait);
    }
    std::vector<pid_t> pids_of(const std::string& name) const {
        std::vector<pid_t> out;
        std::istringstream in(log());
        const std::string head = name + " started, pid = ";
        for (std::string line; std::getline(in, line);) {
            size_t p = line.find(head);
            if (p != std::string::npos) out.push_back(std::atoi(line.c_str() + p + head.size()));
        }
        return out;
    }
};

class FailoverRoad : public ::testing::Test {
protected:
    FailoverRoad() : scratch_("zorv-failover-") {}

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the master runs as root";
        if (std::string why = looptest::cannot_run_here(host_); !why.empty()) GTEST_SKIP() << why;
        if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
        d_ = scratch_.path();
        chmod(d_.c_str(), 0755);
        c_.prepare(d_, host_);
        for (Side* s : {&p_, &a_}) {
            s->dir = d_ + (s == &p_ ? "/primary" : "/alternate");
            mkdir(s->dir.c_str(), 0755);
            mkdir((s->dir + "/log").c_str(), 0755);
            mkdir((s->dir + "/comm").c_str(), 0755);
            s->stream = dead_port();
            s->dgram = dead_port();
        }
        mkdir((d_ + "/mail").c_str(), 0700);
        {
            std::ofstream m(d_ + "/mailer.sh");
            m << "#!/bin/sh\nf=$(mktemp " << d_ << "/mail/m.XXXXXX)\n"
              << "for a in \"$@\"; do printf 'arg %s\\n' \"$a\" >> \"$f\"; done\ncat >> \"$f\"\n";
        }
        chmod((d_ + "/mailer.sh").c_str(), 0755);
        no_master_ = dead_port();
        resmgr_port_ = dead_port();
        write_files(p_);
        // Until the primary runs, the alternate waits long.
        write_files(a_, false, 60);
        // Two jobs at once, two more 20 s after the schedd is enabled (speed 4).
        std::ofstream l(d_ + "/jobs.list");
        l << "alice staff small 1 1 600 2 0\nalice staff small 1 1 600 2 0\n"
          << "alice staff small 1 1 600 2 80\nalice staff small 1 1 600 2 80\n";
    }
    void TearDown() override {
        for (Side* s : {&p_, &a_}) {
            int st;
            if (s->master().pid() > 0 && s->master().poll(st) == 0) {
                s->master().kill(SIGCONT);
                s->master().kill(SIGTERM);
                if (!coretest::eventually([&] { return s->master().poll(st) != 0; }, std::chrono::seconds(20)))
                    s->master().kill(SIGKILL);
                s->master().wait();
            }
            for (const char* n : {"Zorv_negotiator", "Zorv_schedd", "Zorv_startd", "Zorv_regmgr", "Zorv_resmgr"})
                for (pid_t p : s->pids_of(n)) kill(p, SIGKILL);
        }
    }

    // `stand_ins`: the alternate runs the stand-in schedd and startd;
    // `retries`: heartbeats missed before a take-over.
    void write_files(const Side& s, bool stand_ins = true, int retries = 4) {
        if (regions_) {
            std::ofstream a(s.dir + "/Zorv_admin");
            a << "default: type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n";
            a << kPrimary << ": type = machine\n    resource_manager = true\n    region = east\n"
              << "    region_manager = true\n    master_stream_port = " << p_.stream
              << "\n    master_dgram_port = " << p_.dgram << "\n";
            a << kAlternate << ": type = machine\n    region = east\n    region_manager = alternate\n"
              << "    schedd_host = true\n    master_stream_port = " << a_.stream
              << "\n    master_dgram_port = " << a_.dgram << "\n";
            // The central manager is a machine of its own; the other is a
            // machine of the region without a role; neither runs a master.
            for (int i = 0; i < 2; ++i)
                a << address_of(i) << ": type = machine\n    " << (i == 0 ? "region = east" : "central_manager = true")
                  << "\n    master_stream_port = " << no_master_ << "\n    master_dgram_port = " << no_master_ << "\n";
        } else {
            std::ofstream a(s.dir + "/Zorv_admin");
            a << "default: type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n"
              << "    class = small(4)\n";
            a << kPrimary << ": type = machine\n    central_manager = true\n"
              << "    master_stream_port = " << p_.stream << "\n    master_dgram_port = " << p_.dgram << "\n";
            a << kAlternate << ": type = machine\n    central_manager = alternate\n    schedd_host = true\n"
              << "    schedd_runs_here = " << (stand_ins ? "true" : "false")
              << "\n    startd_runs_here = " << (stand_ins ? "true" : "false") << "\n"
              << "    master_stream_port = " << a_.stream << "\n    master_dgram_port = " << a_.dgram << "\n";
            // The played machines run no master.
            for (int i = 0; i < kMachines; ++i)
                a << address_of(i) << ": type = machine\n    startd_runs_here = true\n    master_stream_port = "
                  << no_master_ << "\n    master_dgram_port = " << no_master_ << "\n";
            a << "small: type = class\nalice: type = user\n    default_class = small\nstaff: type = group\n";
        }
        std::ofstream f(s.dir + "/Zorv_config");
        f << "LOG = " << s.dir << "/log\nCOMM = " << s.dir << "/comm\nADMIN_FILE = " << s.dir
          << "/Zorv_admin\nZORV_USERID = " << c_.me << "\nZORV_ADMIN = " << c_.me
          << "\nNEGOTIATOR_STREAM_PORT = " << c_.stream << "\nNEGOTIATOR_COLLECTOR_PORT = " << c_.collector
          << "\nMASTER_STREAM_PORT = " << s.stream << "\nMASTER_DGRAM_PORT = " << s.dgram
          << "\nSCHEDD_STREAM_PORT = " << c_.schedd << "\nSTARTD_STREAM_PORT = " << c_.startd
          << "\nMASTER = " << ZORV_MASTER << "\nMASTER_LOG = " << s.dir << "/log/MasterLog\nMASTER_DEBUG = D_FULLDEBUG\n"
          << "NEGOTIATOR = " << ZORV_NEGOTIATOR << "\nSCHEDD = " << ZORV_STANDIN_SCHEDD
          << "\nSTARTD = " << ZORV_STANDIN_STARTD << "\nSTARTER = /bin/true\n"
          << "MAIL = " << d_ << "/mailer.sh\nNEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED\n"
          << "RESTARTS_PER_HOUR = 20\nCENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1\nCENTRAL_MANAGER_TIMEOUT = " << retries << "\n";
        if (regions_)
            f << "REGION_MGR = " << ZORV_STANDIN_RMGR << "\nRESOURCE_MGR = " << ZORV_STANDIN_RMGR
              << "\nRESOURCE_MGR_STREAM_PORT = " << resmgr_port_ << "\nREGION_MGR_STREAM_PORT = " << no_master_
              << "\n";
    }

    // Starts the side's master as the machine `name` (its own host name).
    pid_t start(Side& s, const char* name) {
        setenv("ZORV_CONFIG", (s.dir + "/Zorv_config").c_str(), 1);
        unsetenv("QRYHELPER_ENABLED");
        setenv("ZORV_STANDIN_SCHEDD_ARGS",
               ("--negotiator " + std::to_string(c_.stream) + " --job-list " + d_ + "/jobs.list --speed 4 " +
                std::to_string(c_.schedd) + " " + d_ + "/schedd.rec")
                   .c_str(),
               1);
        setenv("ZORV_STANDIN_STARTD_ARGS",
               ("--negotiator " + std::to_string(c_.stream) + " --machines " + std::to_string(kMachines) +
                " --cpus 8 --interval 1 " + std::to_string(c_.startd) + " " + d_ + "/startd.rec")
                   .c_str(),
               1);
        setenv("ZORV_STANDIN_REGMGR_ARGS",
               ("--role region --master " + std::to_string(s.stream) + " 0 " + s.dir + "/regmgr.rec").c_str(), 1);
        setenv("ZORV_STANDIN_RESMGR_ARGS",
               ("--role resource --master " + std::to_string(s.stream) + " --schedds " + kAlternate + "," + kPrimary +
                ",nowhere " + std::to_string(resmgr_port_) + " " + d_ + "/resmgr.rec")
                   .c_str(),
               1);
        s.proc = std::make_unique<Process>();
        s.master().set_error_file(string((s.dir + "/master.stderr").c_str()));
        pid_t pid = s.master().spawn("/usr/bin/unshare",
                                   {"unshare", "--uts", "/bin/sh", "-c", "hostname \"$1\" && exec \"$2\" -f", "sh",
                                    name, ZORV_MASTER},
                                   Process::NULL_STDIO);
        unsetenv("ZORV_CONFIG");
        unsetenv("ZORV_STANDIN_SCHEDD_ARGS");
        unsetenv("ZORV_STANDIN_STARTD_ARGS");
        unsetenv("ZORV_STANDIN_REGMGR_ARGS");
        unsetenv("ZORV_STANDIN_RESMGR_ARGS");
        return pid;
    }
    // zvq as a user of the alternate's machine: exit code and output.
    int zvq(std::string& out) {
        Process q;
        std::vector<string> env = {string(("ZORV_CONFIG=" + a_.dir + "/Zorv_config").c_str())};
        if (const char* m = getenv("ZORV_MUNGE_SOCKET")) env.push_back(string(("ZORV_MUNGE_SOCKET=" + std::string(m)).c_str()));
        if (q.spawn(ZORV_ZVQ, {"zvq"}, Process::CAPTURE_STDOUT | Process::CAPTURE_STDERR, &env) <= 0) return -1;
        int st = q.wait();
        out = q.output().str() + q.error_output().str();
        return Process::exit_code(st);
    }
    // Steps whose completion the stand-in schedd reported.
    size_t completed() const {
        std::istringstream in(slurp(d_ + "/schedd.rec"));
        std::set<std::string> steps;
        for (std::string l; std::getline(in, l);)
            if (l.rfind("sent 10 ", 0) == 0 && l.find("ok=1") != std::string::npos)
                steps.insert(l.substr(8, l.find(' ', 8) - 8));
        return steps.size();
    }
    std::vector<std::string> mailsWith(const std::string& what) const {
        std::vector<std::string> out;
        if (DIR* dir = opendir((d_ + "/mail").c_str())) {
            while (dirent* e = readdir(dir)) {
                if (e->d_name[0] == '.') continue;
                std::string m = slurp(d_ + "/mail/" + e->d_name);
                if (m.find(what) != std::string::npos) out.push_back(m);
            }
            closedir(dir);
        }
        return out;
    }
    std::string records() const { return slurp(d_ + "/schedd.rec") + slurp(d_ + "/startd.rec"); }
    std::string why() const {
        return "--- primary\n" + p_.log() + p_.cm_log() + slurp(p_.dir + "/master.stderr") + "--- alternate\n" +
               a_.log() + a_.cm_log() + slurp(a_.dir + "/master.stderr") + "--- records\n" + records();
    }

    // Heartbeats from the primary keep the alternate in stand-by past its
    // timeout (`taking_over`: the line it would log on a take-over).
    void alternate_stays(const std::string& taking_over) {
        auto heard = [&] {
            std::istringstream in(a_.log());
            int n = 0;
            for (std::string l; std::getline(in, l);)
                n += l.find(std::string("Received heartbeat from machine = ") + kPrimary) != std::string::npos;
            return n;
        };
        ASSERT_TRUE(coretest::eventually([&] { return heard() >= 6; }, std::chrono::seconds(20))) << why();
        ASSERT_EQ(a_.log().find(taking_over), std::string::npos) << why();
    }
    // The primary machine stops: its master is frozen and its manager
    // `daemon` killed (a fresh start would find the ports that the two
    // machines of this host share in use by the alternate's daemons). The
    // alternate takes over after its checks, logging `silent` and then
    // `taking_over`, and starts its own manager.
    void primary_stops(const char* daemon, const std::string& silent, const std::string& taking_over) {
        const pid_t manager = p_.pids_of(daemon).at(0);
        const auto stopped = std::chrono::steady_clock::now();
        ASSERT_EQ(p_.master().kill(SIGSTOP), 0);
        ASSERT_EQ(kill(manager, SIGKILL), 0);
        ASSERT_TRUE(a_.has(silent, std::chrono::seconds(15))) << why();
        ASSERT_TRUE(a_.has(taking_over, std::chrono::seconds(15))) << why();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
        // Heartbeat 1 s, 4 retries: silent for 4 s, seen within the next
        // heartbeat interval (and a second for the test's polling).
        EXPECT_LE(took, 4 + 1 + 1.0) << took;
        ASSERT_TRUE(a_.has(std::string(daemon) + " started")) << why();
    }
    // After the hand-back the alternate's manager `daemon` is gone and the
    // primary's runs again.
    void manager_back_on_primary(const char* daemon) {
        std::vector<pid_t> alt = a_.pids_of(daemon);
        ASSERT_FALSE(alt.empty());
        EXPECT_TRUE(coretest::eventually([&] { return kill(alt.back(), 0) != 0; }, std::chrono::seconds(15)));
        EXPECT_TRUE(coretest::eventually(
            [&] {
                std::vector<pid_t> p = p_.pids_of(daemon);
                return p.size() >= 2 && kill(p.back(), 0) == 0;
            },
            std::chrono::seconds(20)))
            << why();
    }

    std::string d_, host_;
    int no_master_ = 0, resmgr_port_ = 0;
    bool regions_ = false;
    looptest::LoopbackCluster c_;
    Side p_, a_;

private:
    coretest::ScratchDir scratch_;
};

TEST_F(FailoverRoad, AlternateTakesOverAndHandsBack) {
    // One host plays both machines, so their daemons share the port
    // numbers: the alternate starts first (its start-up check finds them
    // free), then the primary, then the alternate takes up its schedd and
    // startd and its short timeout by a reconfiguration (which checks no
    // ports).
    ASSERT_GT(start(a_, kAlternate), 0);
    ASSERT_TRUE(a_.has("listening on stream port")) << why();
    ASSERT_GT(start(p_, kPrimary), 0);
    ASSERT_TRUE(p_.has("Zorv_negotiator started")) << why();
    // The set-up's lines come before the log is open.
    EXPECT_NE(slurp(p_.dir + "/master.stderr").find("CentralManager = 127.0.2.10"), std::string::npos);
    // The primary's negotiator announces itself; its master tells the
    // alternate, which records it.
    ASSERT_TRUE(a_.has("CM_NOTIFY: Received new central manager: 127.0.2.10")) << why();
    EXPECT_TRUE(coretest::eventually([&] { return a_.cm_file() == "127.0.2.10\n"; }, std::chrono::seconds(10)))
        << a_.cm_file();
    write_files(a_, true);
    ASSERT_EQ(a_.master().kill(SIGHUP), 0);
    ASSERT_TRUE(a_.has("Zorv_schedd started")) << why();
    // Hostile peers: a machine that is no candidate cannot speak for the
    // manager, and a candidate cannot name a machine that is none.
    {
        Ref<OutboundTransAction> hb(new FailoverHeartbeatOut(FAMILY_CM, kAlternate, OutboundTransAction::SOCKET_STREAM),
                                    "test");
        ZvNetProcess::executeOrder(*hb, "127.0.0.1", a_.stream, address_of(0).c_str());
        Ref<OutboundTransAction> rt(new FailoverRetiringOut(FAMILY_CM), "test");
        ZvNetProcess::executeOrder(*rt, "127.0.0.1", a_.stream, address_of(1).c_str());
        Ref<OutboundTransAction> n(new FailoverNotifyOut(FAMILY_CM, "127.0.2.99"), "test");
        ZvNetProcess::executeOrder(*n, "127.0.0.1", a_.stream, kPrimary);
        EXPECT_TRUE(a_.has("CMheartbeat (68) refused: root@127.0.2.2 is not on a candidate machine (127.0.2.2)"))
            << why();
        EXPECT_TRUE(a_.has("CMretiring (70) refused: root@127.0.2.3 is not on a candidate machine (127.0.2.3)"))
            << why();
        EXPECT_TRUE(a_.has("the notified manager 127.0.2.99 is not a candidate")) << why();
        // (The reconfiguration's set-up removed the name file; nothing wrote
        // the forged name.)
        EXPECT_EQ(a_.cm_file().find("127.0.2.99"), std::string::npos);
        EXPECT_EQ(a_.log().find("will become an active central manager"), std::string::npos);
    }
    // The primary's negotiator schedules the first two jobs.
    ASSERT_TRUE(coretest::eventually([&] { return completed() >= 2; }, std::chrono::seconds(30))) << why();
    EXPECT_NE(p_.cm_log().find("Dispatching."), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(alternate_stays("will become an active central manager"));

    // The primary machine stops; the alternate takes over after its checks.
    ASSERT_NO_FATAL_FAILURE(primary_stops("Zorv_negotiator", "NOT receiving heartbeat from central manager 127.0.2.10",
                                          "Alternate central manager 127.0.2.20 will become an active central manager"));
    EXPECT_TRUE(coretest::eventually([&] { return a_.cm_file() == "127.0.2.20\n"; }, std::chrono::seconds(10)))
        << a_.cm_file();
    // The stand-ins are told the new manager by their master.
    EXPECT_TRUE(coretest::eventually(
        [&] {
            const std::string r = records();
            return r.find("67 127.0.2.20") != std::string::npos;
        },
        std::chrono::seconds(15)))
        << why();
    EXPECT_FALSE(mailsWith("Central manager recovery took place").empty());
    // The schedd resets toward the new manager (as after any change of
    // manager); its later jobs run there.
    const pid_t schedd = a_.pids_of("Zorv_schedd").at(0);
    ASSERT_TRUE(coretest::eventually(
        [&] {
            kill(schedd, SIGHUP);
            return coretest::eventually([&] { return a_.cm_log().find("Dispatching.") != std::string::npos; },
                                        std::chrono::milliseconds(500));
        },
        std::chrono::seconds(20)))
        << why();
    // The two later jobs run under the alternate's negotiator.
    EXPECT_TRUE(coretest::eventually([&] { return completed() >= 4; }, std::chrono::seconds(40))) << why();
    EXPECT_NE(a_.cm_log().find("127.0.2.20.2.0"), std::string::npos) << why();
    // zvq reads Zorv_CM and asks the alternate's negotiator.
    std::string out;
    EXPECT_EQ(zvq(out), 0) << out << why();

    // The primary returns: its heartbeats reach the alternate, which hands
    // back; the primary's master restarts its negotiator.
    ASSERT_EQ(p_.master().kill(SIGCONT), 0);
    ASSERT_TRUE(a_.has("Alternate central manager 127.0.2.20 will return to stand-by state", std::chrono::seconds(20)))
        << why();
    EXPECT_TRUE(a_.has("Switching central manager to 127.0.2.10")) << why();
    EXPECT_TRUE(coretest::eventually([&] { return a_.cm_file() == "127.0.2.10\n"; }, std::chrono::seconds(10)))
        << a_.cm_file();
    EXPECT_TRUE(p_.has("Received CM_retiring from machine = 127.0.2.20")) << why();
    // The alternate's negotiator is gone, the primary's runs.
    ASSERT_NO_FATAL_FAILURE(manager_back_on_primary("Zorv_negotiator"));
    // The stand-ins are told the primary again, after the alternate.
    EXPECT_TRUE(coretest::eventually(
        [&] {
            const std::string r = slurp(d_ + "/schedd.rec");
            const size_t back = r.rfind("67 127.0.2.10"), alt = r.rfind("67 127.0.2.20");
            return back != std::string::npos && alt != std::string::npos && back > alt;
        },
        std::chrono::seconds(15)))
        << why();
    EXPECT_FALSE(mailsWith("Alternate central manager returned to stand-by state").empty());
}

// Request 15 to a master: the public active schedds in its reply.
class ScheddListRequest : public OutboundTransAction {
public:
    ScheddListRequest() : OutboundTransAction(15, SOCKET_STREAM) {}
    void do_command() override {
        stream->encode();
        if (!stream->endofrecord(TRUE)) {
            status = 0;
            return;
        }
        stream->decode();
        Element* e = nullptr;
        const bool ok = stream->skiprecord() && Element::route_decode(*stream, e) && e->to_vector(names);
        if (e) Element::free_decoded(e);
        status = ok ? 1 : 0;
    }
    std::vector<string> names;
};

class RegionRoad : public FailoverRoad {
protected:
    RegionRoad() { regions_ = true; }
    std::vector<std::string> schedd_list(Side& s) {
        Ref<ScheddListRequest> r(new ScheddListRequest, "test");
        if (ZvNetProcess::executeOrder(*r, "127.0.0.1", s.stream) == 0 || r->getStatus() != 1) return {"failed"};
        std::vector<std::string> out;
        for (const string& n : r->names) out.push_back(n.str());
        return out;
    }
};

TEST_F(RegionRoad, RegionManagerTakesOverAndHandsBack) {
    ASSERT_GT(start(a_, kAlternate), 0);
    ASSERT_TRUE(a_.has("listening on stream port")) << why();
    ASSERT_GT(start(p_, kPrimary), 0);
    ASSERT_TRUE(p_.has("Zorv_regmgr started")) << why();
    EXPECT_NE(slurp(p_.dir + "/master.stderr").find("Primary region manager machine is 127.0.2.10"), std::string::npos);
    // The primary's region manager announces itself; its master tells the
    // region: the alternate, and the region's machine without a role.
    ASSERT_TRUE(p_.has("REGION: region=east,active_region_manager=127.0.2.10,region_manager_list=[127.0.2.10,"
                       "127.0.2.20],machine_list=[127.0.2.10,127.0.2.20,127.0.2.2]"))
        << why();
    ASSERT_TRUE(a_.has("REGMGR_NOTIFY: Received new region manager: 127.0.2.10")) << why();
    EXPECT_TRUE(coretest::eventually([&] { return a_.regmgr_file() == "127.0.2.10\n"; }, std::chrono::seconds(10)))
        << a_.regmgr_file();
    // The alternate takes up its short timeout.
    write_files(a_, false);
    ASSERT_EQ(a_.master().kill(SIGHUP), 0);
    EXPECT_TRUE(a_.has("This machine is in region east.")) << why();
    EXPECT_TRUE(a_.has("127.0.2.20 is an Alternate Region Manager machine")) << why();
    // Hostile peers: a machine of the region that is no region manager
    // cannot send heartbeats or retire, and a region manager cannot name
    // a machine that is none.
    {
        Ref<OutboundTransAction> hb(
            new FailoverHeartbeatOut(FAMILY_REGMGR, kAlternate, OutboundTransAction::SOCKET_STREAM), "test");
        ZvNetProcess::executeOrder(*hb, "127.0.0.1", a_.stream, address_of(0).c_str());
        Ref<OutboundTransAction> rt(new FailoverRetiringOut(FAMILY_REGMGR), "test");
        ZvNetProcess::executeOrder(*rt, "127.0.0.1", a_.stream, address_of(0).c_str());
        Ref<OutboundTransAction> n(new FailoverNotifyOut(FAMILY_REGMGR, address_of(1).c_str()), "test");
        ZvNetProcess::executeOrder(*n, "127.0.0.1", a_.stream, kPrimary);
        EXPECT_TRUE(a_.has("BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine 127.0.2.2")) << why();
        EXPECT_TRUE(a_.has("RegMgrretiring (200) refused: root@127.0.2.2 is not on a candidate machine (127.0.2.2)"))
            << why();
        EXPECT_TRUE(a_.has("BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine 127.0.2.3")) << why();
        EXPECT_EQ(a_.regmgr_file().find("127.0.2.3"), std::string::npos);
    }
    // The primary, the active resource manager's master, asks its resource
    // manager for the active schedds (request 14) and answers request 15
    // with the public ones among the known.
    ASSERT_TRUE(p_.has("Received 2 active schedds from central manager.", std::chrono::seconds(30))) << why();
    EXPECT_NE(slurp(d_ + "/resmgr.rec").find("14 root"), std::string::npos);
    EXPECT_EQ(schedd_list(p_), std::vector<std::string>{kAlternate});
    // The alternate's resource manager family has no role: its list is empty.
    EXPECT_EQ(schedd_list(a_), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(alternate_stays("will become an active region manager"));

    // The primary stops: the alternate takes over and starts its own
    // region manager, which announces itself.
    ASSERT_NO_FATAL_FAILURE(primary_stops("Zorv_regmgr", "NOT receiving heartbeat from region manager 127.0.2.10",
                                          "Alternate region manager 127.0.2.20 will become an active region manager"));
    EXPECT_TRUE(a_.has("REGION: region=east,active_region_manager=127.0.2.20")) << why();
    EXPECT_TRUE(coretest::eventually([&] { return a_.regmgr_file() == "127.0.2.20\n"; }, std::chrono::seconds(10)))
        << a_.regmgr_file();
    EXPECT_NE(slurp(a_.dir + "/regmgr.rec").find("announced ok"), std::string::npos);
    EXPECT_TRUE(coretest::eventually([&] { return !mailsWith("Region manager recovery took place").empty(); },
                                     std::chrono::seconds(10)));

    // The primary returns: its heartbeats make the alternate hand back; the
    // primary, active for long, recycles its region manager.
    ASSERT_EQ(p_.master().kill(SIGCONT), 0);
    ASSERT_TRUE(a_.has("Alternate region manager 127.0.2.20 will return to stand-by state", std::chrono::seconds(20)))
        << why();
    EXPECT_TRUE(coretest::eventually([&] { return a_.regmgr_file() == "127.0.2.10\n"; }, std::chrono::seconds(10)))
        << a_.regmgr_file();
    EXPECT_TRUE(p_.has("Received REGMGR_retiring from machine = 127.0.2.20")) << why();
    EXPECT_TRUE(p_.has("due to retiring alternate region manager 127.0.2.20")) << why();
    ASSERT_NO_FATAL_FAILURE(manager_back_on_primary("Zorv_regmgr"));
    EXPECT_TRUE(coretest::eventually(
        [&] { return !mailsWith("Alternate region manager returned to stand-by state").empty(); },
        std::chrono::seconds(10)));
}

}  // namespace
}  // namespace mastertest
