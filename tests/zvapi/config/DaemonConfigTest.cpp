// A daemon takes its wire-layer settings from its configuration file, and
// from each configuration it rereads.
#include "zvapi/net/DaemonFixture.h"

namespace {

// The test daemon, configured from dir_/Zorv_config.
class ConfiguredDaemon : public DaemonTest {
protected:
    const char* program() override { return CONFIG_TEST_DAEMON; }
    std::vector<string> daemon_argv() override {
        return {"config_test_daemon", dir_.c_str(), (dir_ + "/Zorv_config").c_str()};
    }
    void before_start() override {
        std::ofstream(dir_ + "/Zorv_admin") << "";
        write_config("someone_else " + me_);
    }
    void write_config(const std::string& admins, const std::string& extra = "") {
        std::ofstream f(dir_ + "/Zorv_config.tmp");
        f << "ZORV_ADMIN = " << admins << "\nCOMM = " << dir_ << "\nLOG = " << dir_ << "\nADMIN_FILE = " << dir_
          << "/Zorv_admin\n" << extra;
        f.close();
        std::rename((dir_ + "/Zorv_config.tmp").c_str(), (dir_ + "/Zorv_config").c_str());
    }
    // The daemon's answer to an administrator request over TCP (-1: none).
    int admin_answer() {
        AdminOrder a;
        if (!ZvNetProcess::executeOrder(a, "127.0.0.1", stream_port_)) return -1;
        return a.accepted;
    }
    size_t count_in_log(const std::string& s) {
        std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(s); at != std::string::npos; at = l.find(s, at + 1)) n++;
        return n;
    }
    bool reconfigure(const char* outcome, size_t before) {
        daemon_.kill(SIGHUP);
        return eventually([&] { return count_in_log(outcome) > before; });
    }
};

TEST_F(ConfiguredDaemon, AdministratorsFollowTheConfiguration) {
    EXPECT_EQ(admin_answer(), 1);  // listed
    // Rereading a configuration that no longer lists the caller.
    write_config("someone_else");
    ASSERT_TRUE(reconfigure("Configuration reread.", 0));
    EXPECT_EQ(admin_answer(), 0);
    EXPECT_TRUE(eventually([&] { return count_in_log("Refused administrator request from " + me_) == 1; }));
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
