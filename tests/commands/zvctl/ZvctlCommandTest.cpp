// zvctl run as a program: its usage errors, the orders it sends to the
// masters (a fake master on loopback decodes them), the class check, the
// host checks, and the programs it runs (stand-ins that record their
// argument vectors) locally, through the remote shell and for the hosts of a
// database-kept configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/jobcontrol/FakeCentralManager.h"
#include "commands/zvctl/Zvctl.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/core/DebugClasses.h"
#include "zvapi/model/machine/Machine.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/policy/CtlParms.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/TestMunge.h"

extern char** environ;

namespace {

std::string describe(const ReceivedRequest& r) {
    std::ostringstream o;
    o << r.number;
    if (auto* p = dynamic_cast<CtlParms*>(r.element))
        o << " order=" << p->order << " classes=" << text_list(p->classlist) << " event=" << p->event_name.c_str();
    return o.str();
}

using coretest::slurp;

const std::string ONE_LINE = "zvctl: Usage: zvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";
const std::string FULL =
    "zvctl: Usage: zvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n\t-H means \"display usage\"\n\t-v means "
    "\"display command version\"\n\t-q means \"display error messages only\"\n\t-g means \"send command to all "
    "machines in the cluster\"\n\t-h means \"send command to <hostname>\"\n\n\tWhere <keyword> is one "
    "of\n\t\t\"version\"\n\t\t\"start [drained]\"\n\t\t\"stop\"\n\t\t\"recycle\"\n\t\t\"reconfig\"\n\t\t\"dumplogs\"\n\t\t"
    "\"flush\"\n\t\t\"suspend\"\n\t\t\"drain [schedd | startd [<classlist> | allclasses]]\"\n\t\t\"resume [schedd | "
    "startd [<classlist> | allclasses]]\"\n\t\t\"purge <machinelist>\"\n\t\t\"capture <eventname>\"\n\t\t\"ckconfig\"\n\t\t"
    "\"rmshm\"\n";
const std::string NOT_ADMIN = "zvctl: 2512-025 Only the Zorvane administrator is permitted to issue this command.\n";

class Zvctl : public testing::Test {
protected:
    void SetUp() override {
        if (!ensure_munge()) GTEST_SKIP() << "no munged available";
        ASSERT_GT(master_.port(), 0);
        char tmpl[] = "/tmp/zvctltestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        me_ = Authenticator::user_name(getuid()).str();
        host_ = zv_local_hostname();
        register_policy_specifications();
        // Stand-ins: each records its arguments, one a line, then "--".
        for (const char* name : {"rsh", "master", "zvrctl", "configurator"}) {
            std::ofstream s(dir_ + "/" + name);
            s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " << dir_ << "/" << name
              << ".log\necho -- >> " << dir_ << "/" << name << ".log\n"
              << "case \"$1\" in 127.0.0.9) exit 1;; esac\nexit 0\n";
            s.close();
            chmod((dir_ + "/" + name).c_str(), 0755);
        }
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    // The fake as every machine's master; 127.0.0.2 first (no master
    // listens there), then 127.0.0.1 (the fake), the local host running no
    // daemon.
    void configure(bool admin, const std::string& extra = "") {
        std::ofstream(dir_ + "/Zorv_config")
            << "LOG = " << dir_ << "\nADMIN_FILE = " << dir_ << "/Zorv_admin\nZORV_ADMIN = "
            << (admin ? me_ : std::string("someone_else")) << "\nMASTER_STREAM_PORT = " << master_.port()
            << "\nMASTER = " << dir_ << "/master\nBIN = /opt/zbin\nZV_RSH_COMMAND = " << dir_
            << "/rsh\nZV_RESMGR_CTL = " << dir_ << "/zvrctl\nZV_CONFIGURATOR = " << dir_ << "/configurator\n"
            << extra;
        std::ofstream(dir_ + "/Zorv_admin")
            << "small: type = class\nbig: type = class\n127.0.0.2: type = machine\n    class = small(2)\n"
            << "127.0.0.1: type = machine\n    central_manager = true\n    class = small(2)\n"
            << "127.0.0.9: type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n"
            << host_ << ": type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n";
    }
    struct Result {
        int status = -1;
        std::string out, err;
    };
    Result run(const std::string& line, const std::vector<std::string>& env_extra = {}) {
        std::istringstream in(line);
        std::vector<string> words;
        for (std::string w; in >> w;) words.push_back(string(w.c_str()));
        std::vector<string> env;
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, "ZORV_CONFIG=", 12) != 0 && std::strncmp(*e, "LANG=", 5) != 0)
                env.push_back(string(*e));
        env.push_back(string(("ZORV_CONFIG=" + dir_ + "/Zorv_config").c_str()));
        for (const std::string& e : env_extra) env.push_back(string(e.c_str()));
        Process p;
        Result r;
        if (p.spawn(ZVCTL_PROGRAM, words, Process::CAPTURE_STDOUT | Process::CAPTURE_STDERR | Process::NULL_STDIO,
                    &env) <= 0)
            return r;
        const int st = p.wait();
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = p.output().str();
        r.err = p.error_output().str();
        return r;
    }
    std::string log(const char* name) { return slurp(dir_ + "/" + name + ".log"); }
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& r : master_.received()) out.push_back(describe(r));
        return out;
    }

    FakeCentralManager master_;
    std::string dir_, me_, host_;
};

struct Case {
    std::string line;
    int status;
    std::string out;
};

TEST_F(Zvctl, UsageErrorsSendNothing) {
    configure(true);
    const std::vector<Case> cases = {
        {"zvctl -q -x", 1, ONE_LINE},
        {"zvctl -q", 1, ""},
        {"zvctl", 1, FULL},
        {"zvctl -a start", 1, FULL},
        {"zvctl -s stop", 1, FULL},
        {"zvctl stop -?", 0, FULL},
        {"zvctl -H", 0, FULL},
        {"zvctl -v", 0, "zvctl            4.1.1.10  zorv  2012/03/21  RHEL  5.0  212\n"},
        {"zvctl -h 127.0.0.1 -g stop", 1,
         "zvctl: 2512-039 The -g option is not compatible with any of the following options: -h.\n" + ONE_LINE},
        {"zvctl -g -h 127.0.0.1 stop", 1,
         "zvctl: 2512-039 The -h option is not compatible with any of the following options: -g.\n" + ONE_LINE},
        {"zvctl -h", 1, ONE_LINE},
        {"zvctl drain -x", 1, FULL},
        {"zvctl bogus", 1, "zvctl: 2512-182 The keyword bogus is not valid.\n" + FULL},
        {"zvctl stop now", 1, "zvctl: 2512-182 The keyword stop is not valid.\n" + FULL},
        {"zvctl drain startd small allclasses", 1, "zvctl: 2512-182 The keyword drain is not valid.\n" + FULL},
        {"zvctl purge", 1, "zvctl: 2512-181 No machinelist specified for purge. Command was not sent.\n" + FULL},
        {"zvctl capture", 1, "zvctl: 2512-185 No event name specified for capture. Command was not sent.\n" + FULL},
        {"zvctl dumplogs all", 1,
         "zvctl: 2512-040 Invalid input specified: \"all\" is not valid for \"dumplogs\".\n" + FULL},
        {"zvctl -h nosuch stop", 1, "zvctl: Host name nosuch not in machine list.\n"},
        {"zvctl -h nosuch start", 1,
         "zvctl: Host name nosuch not in machine list.\nzvctl: Not starting Zorvane on nosuch.\n"},
        {"zvctl -h 127.0.0.1;id stop", 1, "zvctl: Host name 127.0.0.1;id not in machine list.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Result r = run(c.line);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(log("rsh") + log("master") + log("zvrctl"), "");
}

struct Order {
    std::string line;
    bool admin;
    int answer;
    int status;
    std::string out;
    std::vector<std::string> sent;
};

TEST_F(Zvctl, ControlOrdersToTheMasters) {
    const std::vector<Order> cases = {
        {"zvctl -h 127.0.0.1 stop", true, 0, 0, "zvctl: Sent stop command to host 127.0.0.1\n",
         {"71 order=1 classes=[] event="}},
        {"zvctl -q -h 127.0.0.1 flush", true, 0, 0, "", {"71 order=8 classes=[] event="}},
        {"zvctl -h 127.0.0.1 recycle", true, 0, 0, "zvctl: Sent recycle command to host 127.0.0.1\n",
         {"71 order=2 classes=[] event="}},
        {"zvctl -h 127.0.0.1 drain startd", true, 0, 0, "zvctl: Sent drain command to host 127.0.0.1\n",
         {"71 order=5 classes=[] event="}},
        {"zvctl -h 127.0.0.1 drain startd small", true, 0, 0, "zvctl: Sent drain command to host 127.0.0.1\n",
         {"71 order=7 classes=[small] event="}},
        {"zvctl -h 127.0.0.1 resume startd allclasses", true, 0, 0, "zvctl: Sent resume command to host 127.0.0.1\n",
         {"71 order=14 classes=[allclasses] event="}},
        {"zvctl -h 127.0.0.1 capture ev1", true, 0, 0, "zvctl: Sent capture command to host 127.0.0.1\n",
         {"71 order=15 classes=[] event=ev1"}},
        {"zvctl -h 127.0.0.1 dumplogs", true, 0, 0, "zvctl: Sent dumplogs command to host 127.0.0.1\n",
         {"71 order=19 classes=[] event="}},
        // The class check: a class the cluster or the machine does not run
        // ends the command with 22 before anything is sent.
        {"zvctl -h 127.0.0.1 drain startd big", true, 0, 22, "", {}},
        {"zvctl -h 127.0.0.1 resume startd nosuch", true, 0, 22, "", {}},
        // The master refuses the requester.
        {"zvctl -h 127.0.0.1 reconfig", true, -1, 1, NOT_ADMIN, {"71 order=3 classes=[] event="}},
        // The command refuses a non-administrator itself, start included.
        {"zvctl -h 127.0.0.1 stop", false, 0, 1, NOT_ADMIN, {}},
        {"zvctl start", false, 0, 1, NOT_ADMIN, {}},
        {"zvctl version", false, 0, 1, NOT_ADMIN, {}},
        // Every machine on which a daemon runs: the first has no master
        // listening, the second is served; the failure is counted.
        {"zvctl -g suspend", true, 0, 1,
         "zvctl: 2512-183 Error occurred sending suspend command to 127.0.0.2\n"
         "zvctl: Sent suspend command to host 127.0.0.1\n",
         {"71 order=10 classes=[] event="}},
    };
    for (const Order& c : cases) {
        SCOPED_TRACE(c.line);
        configure(c.admin);
        master_.clear();
        master_.set_answer(c.answer);
        const size_t handled = master_.handled();
        Result r = run(c.line);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (!c.sent.empty()) {
            EXPECT_TRUE(master_.wait_handled(handled));
        }
        EXPECT_EQ(sent(), c.sent);
        for (const auto& got : master_.received()) EXPECT_EQ(got.requester, me_);
    }
}

TEST_F(Zvctl, ProgramsRunWithArgumentVectors) {
    struct Run {
        std::string line;
        std::vector<std::string> env;
        std::string extra;   // configuration lines
        int status;
        std::string out;
        const char* program;  // the stand-in that ran ("" none)
        std::string args;     // its recorded arguments
    };
    const std::string M = dir_ + "/master";
    const std::vector<Run> cases = {
        // Remote version: the locale goes along, a value that is no locale
        // does not.
        {"zvctl -h 127.0.0.2 version", {"LANG=en_US.UTF-8"}, "", 0, "", "rsh",
         "127.0.0.2\n-n\nLANG=\"en_US.UTF-8\"\n" + M + "\n-V\n--\n"},
        {"zvctl -h 127.0.0.2 ckconfig", {"LANG=C;touch /tmp/x"}, "", 0,
         "zvctl: The LANG value is not a locale name; it is not passed on.\n", "rsh",
         "127.0.0.2\n-n\nLANG=\"\"\n" + M + "\n-c\n--\n"},
        {"zvctl -h 127.0.0.2 version", {}, "", 0, "", "rsh", "127.0.0.2\n-n\nLANG=\"\"\n" + M + "\n-V\n--\n"},
        // Local runs.
        {"zvctl version", {}, "", 0, "", "master", "-V\n--\n"},
        {"zvctl -g ckconfig", {}, "", 0,
         "zvctl: 2512-040 Invalid input specified: \"ckconfig\" is not valid for \"-g\".\n", "master", "-c\n--\n"},
        {"zvctl start", {}, "MASTER_COREDIR = /tmp\n", 0, "zvctl: Attempting to start Zorvane on host " + host_ + "\n",
         "master", "--\n"},
        {"zvctl -q start drained", {}, "MASTER_COREDIR = /var/core\n", 0, "", "master",
         "-d\n-q\n-C\n/var/core\n--\n"},
        {"zvctl rmshm", {}, "", 0, "", "configurator", "-d\n--\n"},
        // A remote start hands the command's words on without -h and its host.
        {"zvctl -q -h 127.0.0.2 start drained", {}, "", 0, "", "rsh",
         "127.0.0.2\n-n\n/opt/zbin/zvrctl\n-q\nstart\ndrained\n--\n"},
        // A remote shell that fails is counted.
        {"zvctl -h 127.0.0.9 version", {}, "", 1, "zvctl: Unable to reach host 127.0.0.9.\n", "rsh",
         "127.0.0.9\n-n\nLANG=\"\"\n" + M + "\n-V\n--\n"},
        // The schedd is drained by zvrctl alone.
        {"zvctl -h 127.0.0.2 drain schedd", {}, "", 0, "", "zvrctl", "-h\n127.0.0.2\ndrain\n--\n"},
        {"zvctl -g resume schedd", {}, "", 0, "", "zvrctl", "-g\nresume\n--\n"},
        // No remote shell configured: nothing is run on another machine.
        {"zvctl -h 127.0.0.2 version", {}, "ZV_RSH_COMMAND = default\n", 1,
         "zvctl: The configuration keyword ZV_RSH_COMMAND names no remote shell; nothing is run on 127.0.0.2.\n", "",
         ""},
        {"zvctl -h 127.0.0.2 version", {}, "ZV_RSH_COMMAND = /no/such/rsh\n", 1,
         "zvctl: 2512-629 The configuration keyword ZV_RSH_COMMAND is set to \"/no/such/rsh\".  However, "
         "\"/no/such/rsh\" is not found on the system.  Please verify that the full path name of the executable is "
         "specified.\n",
         "", ""},
    };
    for (const Run& c : cases) {
        SCOPED_TRACE(c.line + " " + c.extra);
        configure(true, c.extra);
        for (const char* n : {"rsh", "master", "zvrctl", "configurator"}) std::remove((dir_ + "/" + n + ".log").c_str());
        Result r = run(c.line, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        std::string all;
        for (const char* n : {"rsh", "master", "zvrctl", "configurator"})
            if (c.program != std::string(n)) all += log(n);
        EXPECT_EQ(all, "") << "another program ran";
        if (*c.program) {
            EXPECT_EQ(log(c.program), c.args);
        }
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(Zvctl, DatabaseConfigurationGoesToTheRegisteredHosts) {
    configure(true, "ZORV_DB = zorvdsn\n");
    master_.clear();
    Result r = run("zvctl -g reconfig");
    // Every registered host: the remote ones through the remote shell (one
    // fails), the local one directly; no order goes to a master.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "zvctl: Sent reconfig command to host 127.0.0.2\nzvctl: Sent reconfig command to host 127.0.0.1\n"
                     "zvctl: Unable to reach host 127.0.0.9.\nzvctl: Sent reconfig command to host " +
                         host_ + "\n");
    const std::string C = dir_ + "/configurator";
    std::string rsh = log("rsh");
    for (const char* h : {"127.0.0.2", "127.0.0.1", "127.0.0.9"})
        EXPECT_NE(rsh.find(std::string(h) + "\n-n\n" + C + "\n-u\nreconfig\n--\n"), std::string::npos) << rsh;
    EXPECT_EQ(log("configurator"), "-u\nreconfig\n--\n");
    EXPECT_TRUE(sent().empty());

    std::remove((dir_ + "/rsh.log").c_str());
    r = run("zvctl -h 127.0.0.2 stop");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "zvctl: Sent stop command to host 127.0.0.2\n");
    EXPECT_EQ(log("rsh"), "127.0.0.2\n-n\n" + C + "\n-u\nstop\n--\n");
}

TEST_F(Zvctl, AClusterWithoutMachinesGetsNothing) {
    for (const char* extra : {"", "ZORV_DB = zorvdsn\n"}) {
        SCOPED_TRACE(extra);
        configure(true, extra);
        std::ofstream(dir_ + "/Zorv_admin") << "small: type = class\n";
        master_.clear();
        Result r = run("zvctl -g reconfig");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(log("rsh") + log("configurator"), "");
    }
}

// A reconfiguration from a host outside the machine list, with the
// machine-list check on, sets the local machine's configuration count to 0
// under its traced lock; inside the list, or with the check off, it stays.
TEST_F(Zvctl, ReconfigOutsideTheMachineListResetsTheLocalCount) {
    struct Case {
        const char* extra;
        const char* local;
        bool reset;
    } cases[] = {
        {"MACHINE_AUTHENTICATE = true\n", "outside.example", true},
        {"MACHINE_AUTHENTICATE = true\n", "127.0.0.1", false},
        {"MACHINE_AUTHENTICATE = false\n", "outside2.example", false},
        {"", "outside3.example", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.extra) + c.local);
        configure(true, c.extra);
        ASSERT_TRUE(ZvConfig::load(string((dir_ + "/Zorv_config").c_str())));
        Machine* m = Machine::find_machine(c.local, 1);
        ASSERT_NE(m, nullptr);
        m->config_count.set(7);
        std::string out;
        bool reset;
        {
            coretest::LogCapture log(D_ALWAYS | D_LOCK);
            reset = unconfigureLocalMachine(c.local);
            out = log.text();
        }
        EXPECT_EQ(reset, c.reset);
        EXPECT_EQ(m->config_count.get(), c.reset ? 0 : 7);
        EXPECT_EQ(out.find("config_count_lock") != std::string::npos, c.reset) << out;
        m->rel_ref();
        Machine::remove_machine(c.local);
    }
    // The command itself still sends the order.
    configure(true, "MACHINE_AUTHENTICATE = true\n");
    master_.clear();
    Result r = run("zvctl -h 127.0.0.1 reconfig");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "zvctl: Sent reconfig command to host 127.0.0.1\n");
}

}  // namespace
