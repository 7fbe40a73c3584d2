// A daemon takes its wire-layer settings from its configuration file, and
// from each configuration it rereads.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "zvapi/net/Authenticator.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/TestMunge.h"
#include "zvapi/net/TestRequests.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

template <class F>
bool soon(F f, int ms = 5000) {
    for (int i = 0; i < ms / 20; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

class ConfiguredDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ensure_munge()) GTEST_SKIP() << "no munged available";
        char tmpl[] = "/tmp/zorv-config-daemon-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        me_ = Authenticator::user_name(getuid()).str();
        std::ofstream(dir_ + "/Zorv_admin") << "";
    }
    void TearDown() override {
        if (daemon_.pid() > 0) {
            int st;
            if (daemon_.poll(st) == 0) {
                daemon_.kill(SIGKILL);
                daemon_.wait();
            }
        }
        if (!dir_.empty()) {
            Process rm;
            rm.spawn("/bin/rm", {"rm", "-rf", dir_.c_str()});
            rm.wait();
        }
    }
    void write_config(const std::string& admins, const std::string& extra = "") {
        std::ofstream f(dir_ + "/Zorv_config.tmp");
        f << "ZORV_ADMIN = " << admins << "\nCOMM = " << dir_ << "\nLOG = " << dir_ << "\nADMIN_FILE = " << dir_
          << "/Zorv_admin\n" << extra;
        f.close();
        std::rename((dir_ + "/Zorv_config.tmp").c_str(), (dir_ + "/Zorv_config").c_str());
    }
    void start() {
        std::string file = dir_ + "/Zorv_config";
        ASSERT_GT(daemon_.spawn(CONFIG_TEST_DAEMON, {"config_test_daemon", dir_.c_str(), file.c_str()},
                                Process::NULL_STDIO),
                  0);
        ASSERT_TRUE(soon([&] { return access((dir_ + "/ports").c_str(), F_OK) == 0; }, 10000));
        std::ifstream f(dir_ + "/ports");
        f >> port_;
        ASSERT_GT(port_, 0);
    }
    // The daemon's answer to an administrator request over TCP (-1: none).
    int admin_answer() {
        AdminOrder a;
        if (!ZvNetProcess::executeOrder(a, "127.0.0.1", port_)) return -1;
        return a.accepted;
    }
    size_t count_in_log(const std::string& s) {
        std::string l = slurp(dir_ + "/daemon.log");
        size_t n = 0;
        for (size_t at = l.find(s); at != std::string::npos; at = l.find(s, at + 1)) n++;
        return n;
    }
    bool reconfigure(const char* outcome, size_t before) {
        daemon_.kill(SIGHUP);
        return soon([&] { return count_in_log(outcome) > before; });
    }

    Process daemon_;
    std::string dir_, me_;
    int port_ = 0;
};

TEST_F(ConfiguredDaemon, AdministratorsFollowTheConfiguration) {
    write_config("someone_else " + me_);
    start();
    EXPECT_EQ(admin_answer(), 1);  // listed
    // Rereading a configuration that no longer lists the caller.
    write_config("someone_else");
    ASSERT_TRUE(reconfigure("Configuration reread.", 0));
    EXPECT_EQ(admin_answer(), 0);
    EXPECT_TRUE(soon([&] { return count_in_log("Refused administrator request from " + me_) == 1; }));
    // A configuration with an error is refused and the one in force stays.
    write_config(me_, "MAX_CONNECTIONS = many\n");
    ASSERT_TRUE(reconfigure("Configuration refused.", 0));
    EXPECT_EQ(admin_answer(), 0);
    // Listed again.
    write_config(me_);
    ASSERT_TRUE(reconfigure("Configuration reread.", 1));
    EXPECT_EQ(admin_answer(), 1);
}

}  // namespace
