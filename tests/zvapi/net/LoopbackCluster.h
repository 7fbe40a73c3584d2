// A cluster on this host for the end-to-end tests: the host's name when it
// names a loopback address only (orders to it then stay on this host), the
// configuration of a central manager, master, schedd and startd all on it,
// each on a free port, and the fixture that starts the daemon as its
// program beside the stand-in master, schedd and startd, with a private
// munged when none is given (ZORV_MUNGE_SOCKET).
//
// A test target that uses the fixture names the programs:
// ZORV_NEGOTIATOR, ZORV_STANDIN_MASTER, ZORV_STANDIN_SCHEDD and
// ZORV_STANDIN_STARTD (their paths, as compile definitions).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/TestMunge.h"
#include "zvapi/net/TestSockets.h"

namespace looptest {

// This host's name, when it names a loopback address only; "" otherwise.
inline std::string loopback_host_name() {
    char h[256] = {};
    if (gethostname(h, sizeof h - 1) != 0) return "";
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(h, nullptr, &hints, &res) != 0) return "";
    bool loop = res != nullptr;
    for (auto* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET)
            loop = loop && (ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) >> 24) == 127;
        else if (a->ai_family == AF_INET6)
            loop = loop && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    }
    freeaddrinfo(res);
    return loop ? std::string(h) : std::string();
}

// Why the end-to-end tests cannot run on this host ("" when they can):
// they need a munged and this host's name on a loopback address, which is
// left in `host`. A fixture's SetUp skips with the reason.
inline std::string cannot_run_here(std::string& host) {
    if (!ensure_munge()) return "no munged available";
    host = loopback_host_name();
    if (host.empty()) return "this host's name is not a loopback address";
    return "";
}

// Kills and reaps each process that still runs.
inline void kill_running(std::initializer_list<Process*> ps) {
    for (Process* p : ps) {
        int st;
        if (p->pid() > 0 && p->poll(st) == 0) {
            p->kill(SIGKILL);
            p->wait();
        }
    }
}

struct LoopbackCluster {
    std::string dir, host, me;
    int stream = 0, collector = 0, master = 0, schedd = 0, startd = 0;

    // The log and communication directories under `d` and a free port for
    // each daemon.
    void prepare(const std::string& d, const std::string& h) {
        dir = d;
        host = h;
        mkdir((dir + "/log").c_str(), 0700);
        mkdir((dir + "/comm").c_str(), 0700);
        stream = dead_port();
        collector = dead_port();
        master = dead_port();
        schedd = dead_port();
        startd = dead_port();
        me = Authenticator::user_name(getuid()).str();
    }
    // The configuration's lines of the directories, the users and the ports.
    std::string config_head() const {
        return "LOG = " + dir + "/log\nCOMM = " + dir + "/comm\nADMIN_FILE = " + dir + "/Zorv_admin\nZORV_USERID = " +
               me + "\nZORV_ADMIN = " + me + "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(stream) +
               "\nNEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collector) +
               "\nMASTER_STREAM_PORT = " + std::to_string(master) + "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd) +
               "\nSTARTD_STREAM_PORT = " + std::to_string(startd) + "\n";
    }
    std::string config_path() const { return dir + "/Zorv_config"; }

    // Writes the configuration and administration files (Zorv_config,
    // Zorv_admin) of the prepared directory: the host a central manager,
    // schedd and startd machine; `extra` is added to the configuration.
    void write_files(const std::string& extra) const {
        {
            std::ofstream a(dir + "/Zorv_admin");
            a << host << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
              << "    schedd_runs_here = true\n    startd_runs_here = true\n"
              << "small: type = class\nalice: type = user\n    default_class = small\nstaff: type = group\n";
        }
        std::ofstream f(config_path());
        f << config_head() << "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED\n" << extra;
    }
};

// True once the file exists (up to 10 s).
inline bool wait_file(const std::string& p) {
    return coretest::eventually([&] { return access(p.c_str(), F_OK) == 0; }, std::chrono::seconds(10));
}

// Starts the stand-in master (`program`) on its port with its record in
// dir/master.rec; true once it listens (its port file is written).
inline bool start_master(Process& p, const char* program, int port, const std::string& dir) {
    std::string rec = dir + "/master.rec";
    if (p.spawn(program, {"Zorv_standin_master", std::to_string(port).c_str(), rec.c_str()}, Process::NULL_STDIO) <= 0)
        return false;
    return wait_file(rec + ".port");
}

// The fixture: a scratch directory prepared for the cluster (SetUp skips
// where the tests cannot run), the daemon started as its program with the
// stand-in master, the stand-ins started against it, and every process
// that still runs killed after the test. The test writes the files
// (`c_.write_files` or its own) before it starts the daemon.
class ClusterTest : public ::testing::Test {
protected:
    explicit ClusterTest(const char* scratch_prefix) : dir_(scratch_prefix) {}

    void SetUp() override {
        if (std::string why = cannot_run_here(host_); !why.empty()) GTEST_SKIP() << why;
        d_ = dir_.path();
        ASSERT_FALSE(d_.empty());
        c_.prepare(d_, host_);
    }
    void TearDown() override { kill_running({&schedd_proc_, &schedd2_proc_, &startd_proc_, &cm_, &master_proc_}); }

    std::string log() const { return coretest::slurp(d_ + "/log/NegotiatorLog"); }
    // What a stand-in with its record in `rec` wrote to its standard error.
    static std::string standin_errors(const std::string& rec) { return coretest::slurp(rec + ".stderr"); }
    // A stand-in's record and standard error, for a failure's message.
    static std::string standin_dump(const std::string& rec) {
        return "---- " + rec + "\n" + coretest::slurp(rec) + "---- stderr\n" + standin_errors(rec);
    }
    // True once the file (the daemon's log) holds `what`.
    static bool file_has(const std::string& path, const std::string& what,
                         std::chrono::seconds wait = std::chrono::seconds(60)) {
        return coretest::eventually([&] { return coretest::slurp(path).find(what) != std::string::npos; }, wait);
    }
    bool log_has(const std::string& what, std::chrono::seconds wait = std::chrono::seconds(60)) const {
        return file_has(d_ + "/log/NegotiatorLog", what, wait);
    }

    // The stand-in master, listening.
    void start_master() { ASSERT_TRUE(looptest::start_master(master_proc_, ZORV_STANDIN_MASTER, c_.master, d_)); }

    // The master, then the daemon as its program on the written files;
    // returns once it dispatches. With `ignore_daemon_leaks_` its sanitizer
    // does not count what it still holds at its end as leaks.
    void start_negotiator() {
        start_master();
        if (HasFatalFailure()) return;
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        const char* asan = getenv("ASAN_OPTIONS");
        const std::string saved = asan ? asan : "";
        if (ignore_daemon_leaks_)
            setenv("ASAN_OPTIONS", (saved.empty() ? std::string("detect_leaks=0") : saved + ":detect_leaks=0").c_str(),
                   1);
        const pid_t pid =
            cm_.spawn(ZORV_NEGOTIATOR, {"Zorv_negotiator"}, Process::NULL_STDIO | Process::CAPTURE_STDERR);
        if (asan) setenv("ASAN_OPTIONS", saved.c_str(), 1);
        else unsetenv("ASAN_OPTIONS");
        unsetenv("ZORV_CONFIG");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(log_has("Dispatching.")) << log() << cm_.error_output().str();
    }
    // Stops the schedd and the startd, then the negotiator (as
    // stop_negotiator checks it).
    void stop_standins_and_negotiator() {
        schedd_proc_.kill(SIGTERM);
        schedd_proc_.wait();
        startd_proc_.kill(SIGTERM);
        startd_proc_.wait();
        stop_negotiator();
    }
    // The daemon still runs; SIGTERM ends it with status 0 and no sanitizer
    // finding.
    void stop_negotiator() {
        int st;
        ASSERT_EQ(cm_.poll(st), 0) << "the negotiator ended" << cm_.error_output().str();
        ASSERT_EQ(cm_.kill(SIGTERM), 0);
        st = cm_.wait();
        EXPECT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(Process::exit_code(st), 0);
        std::string err = cm_.error_output().str();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }

    // The stand-in schedd or startd on its port, talking to the daemon, with
    // its record in `rec`, its standard error in `rec`.stderr and `options`
    // before its port.
    void start_schedd(Process& p, const std::string& rec, const std::vector<string>& options = {}) {
        start_standin(p, ZORV_STANDIN_SCHEDD, "Zorv_standin_schedd", c_.schedd, rec, options);
    }
    void start_startd(Process& p, const std::string& rec, const std::vector<string>& options = {}) {
        start_standin(p, ZORV_STANDIN_STARTD, "Zorv_standin_startd", c_.startd, rec, options);
    }

    // A command run on the cluster's configuration: its exit code (-1 when
    // it did not start), its standard output in `out`.
    int run_command(const std::string& program, const std::vector<string>& argv, std::string& out) {
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        Process p;
        pid_t pid = p.spawn(program.c_str(), argv, Process::CAPTURE_STDOUT | Process::NULL_STDIO);
        unsetenv("ZORV_CONFIG");
        if (pid <= 0) return -1;
        int code = Process::exit_code(p.wait());
        out = p.output().str();
        return code;
    }

    std::string d_, host_;
    LoopbackCluster c_;
    Process cm_, master_proc_, schedd_proc_, schedd2_proc_, startd_proc_;
    bool ignore_daemon_leaks_ = false;

private:
    void start_standin(Process& p, const char* program, const char* name, int port, const std::string& rec,
                       const std::vector<string>& options) {
        std::vector<string> args = {name, "--negotiator", std::to_string(c_.stream).c_str()};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {std::to_string(port).c_str(), rec.c_str()});
        p.set_error_file(string((rec + ".stderr").c_str()));
        ASSERT_GT(p.spawn(program, args, Process::NULL_STDIO), 0) << name;
    }

    coretest::ScratchDir dir_;
};

}  // namespace looptest
