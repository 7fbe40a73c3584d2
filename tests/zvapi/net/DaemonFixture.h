// The test daemon as a fixture: started in a private directory, its ports
// read, killed and cleaned up after the test.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "TestMunge.h"

// The wire-layer tests' daemon; fixtures elsewhere name their own program.
#ifndef NET_TEST_DAEMON
#define NET_TEST_DAEMON ""
#endif
#include "TestRequests.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/Protocol.h"
#include "zvapi/net/ZvNetProcess.h"


// A file that is missing or not yet written reads as an empty string, which lets the polls below
// start before the daemon has made its log.
inline std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

template <class F>
inline bool eventually(F f, int ms = 5000) {
    // The default 5000 ms makes 250 tries 20 ms apart, and one more after the last sleep. The time
    // f itself takes is not counted, so a slow f stretches the wait.
    for (int i = 0; i < ms / 20; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

inline std::string flag_bytes(unsigned f) {
    // Network byte order: 5 becomes the bytes 00 00 00 05.
    uint32_t n = htonl(f);
    return std::string(reinterpret_cast<char*>(&n), 4);
}

class DaemonTest : public ::testing::Test {
protected:
    // dir_ and me_ are set before before_start and daemon_argv run, as the arguments are built
    // from them. An early skip or failed assertion still leads to TearDown, which therefore checks
    // how far this got.
    void SetUp() override {
        if (!ensure_munge()) GTEST_SKIP() << "no munged available";
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/zorv-net-daemon-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        me_ = Authenticator::user_name(getuid()).str();
        before_start();
        ASSERT_GT(daemon_.spawn(program(), daemon_argv(), Process::NULL_STDIO), 0);
        // The ports file is the sign that the daemon has started. A number that cannot be read
        // leaves 0 and fails the checks after it.
        ASSERT_TRUE(eventually([&] { return access((dir_ + "/ports").c_str(), F_OK) == 0; }, 10000));
        std::ifstream f(dir_ + "/ports");
        f >> stream_port_ >> dgram_port_;
        ASSERT_GT(stream_port_, 0);
        ASSERT_GT(dgram_port_, 0);
        unix_path_ = dir_ + "/test_daemon_socket";
    }
    // The daemon program and its arguments; what it needs in dir_ first.
    virtual const char* program() { return NET_TEST_DAEMON; }
    virtual std::vector<string> daemon_argv() {
        std::vector<string> args = {"net_test_daemon", dir_.c_str(), me_.c_str()};
        if (!limit_ms_.empty()) args.push_back(limit_ms_.c_str());
        for (const std::string& a : extra_args_) args.push_back(a.c_str());
        return args;
    }
    virtual void before_start() {}
    void TearDown() override {
        if (daemon_.pid() > 0) {
            int st;
            // Only a daemon that poll reports with 0, still running, is killed and reaped.
            if (daemon_.poll(st) == 0) {
                daemon_.kill(SIGKILL);
                daemon_.wait();
            }
        }
        // The daemon's own sanitizer output: it must report nothing.
        std::string err = dir_.empty() ? std::string() : slurp(dir_ + "/daemon.stderr");
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        // Empty when SetUp stopped before mkdtemp, and then there is nothing to remove.
        // daemon.stderr has to be read before this.
        if (!dir_.empty()) {
            Process rm;
            rm.spawn("/bin/rm", {"rm", "-rf", dir_.c_str()});
            rm.wait();
        }
    }
    std::string log() { return slurp(dir_ + "/daemon.log"); }
    // Searches the log from its start, so a line left by an earlier step also counts. To wait for
    // a further one, note the log's size first and search from there.
    bool log_has(const std::string& s) {
        return eventually([&] { return log().find(s) != std::string::npos; });
    }
    bool echo_works() {
        EchoOrder e(1, "still there");
        return ZvNetProcess::executeOrder(e, "127.0.0.1", stream_port_) && e.reply_n == 2;
    }
    // Sends a hand-made request header; answers whether the daemon replied.
    // `make` gives the credential from the connection's two ends.
    using CredMaker = std::function<string(const string& local, const string& remote)>;
    // False covers a failed connection as well as a refusal, so look in the log for the reason.
    bool send_raw(int security, const string& cred, unsigned flag, bool with_cred, CredMaker make = nullptr) {
        FileDesc* f = FileDesc::connect_tcp("127.0.0.1", stream_port_, 5000);
        if (!f) return false;
        NetRecordStream s(f, NetRecordStream::TRANSPORT_TCP, 4096, 4096, 5);
        Protocol p;
        p.security = security;
        string c = cred;
        if (make) {
            string local, remote;
            if (s.endpoints(local, remote) != 0) return false;
            // Made only now, because the credential may name both ends and the local one is not
            // known before the connection stands.
            c = make(local, remote);
        }
        int n = 1;
        string t("x");
        s.encode();
        bool ok = p.route(s) && s.route(flag) && (!with_cred || s.route(c)) && s.route(n) && s.route(t) &&
                  s.endofrecord(TRUE);
        if (!ok) return false;
        s.decode();
        int reply = 0;
        return s.skiprecord() && s.route(reply);
    }

    Process daemon_;
    std::string limit_ms_;  // the daemon's refusal-line interval; none: not limited
    std::vector<std::string> extra_args_;  // admission limits: timeout=S threads=N conns=N
    std::string dir_, me_, unix_path_;
    int stream_port_ = 0, dgram_port_ = 0;
};
