// End to end on one machine: zvctl starts Zorv_master and checks its
// configuration through the master program itself; a file system of the
// master's (a small tmpfs holding the save-log directory) that fills past
// its notify mark mails the administrators once, also across
// reconfigurations, and its recovery mails once.
#include <sys/mount.h>

#include <fcntl.h>

#include <csignal>
#include <cstring>
#include <fstream>

#include "master/MasterFixture.h"
#include "zvapi/config/ConfigDatabase.h"
#include "zvapi/config/ZvConfigStats.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"
#include "zvdbapi/DBConnectionPool.h"
#include "zvdbapi/DBLibrary.h"
#include "zvdbapi/TxObject.h"

namespace mastertest {
namespace {

class MasterFsZvctl : public MasterTest {
protected:
    void TearDown() override {
        for (pid_t p : background_masters()) {
            kill(p, SIGTERM);
            coretest::eventually([&] { return !alive(p); }, std::chrono::seconds(20));
        }
        MasterTest::TearDown();
        if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
    }
    // The masters that run on this test's configuration (a zvctl start
    // leaves one in the background).
    std::vector<pid_t> background_masters() const {
        std::vector<pid_t> out;
        const std::string want = "ZORV_CONFIG=" + c_.config_path();
        if (DIR* d = opendir("/proc")) {
            while (dirent* e = readdir(d)) {
                const pid_t p = std::atoi(e->d_name);
                if (p <= 0 || p == master_.pid()) continue;
                std::string env = slurp("/proc/" + std::string(e->d_name) + "/environ");
                std::string cmd = slurp("/proc/" + std::string(e->d_name) + "/cmdline");
                if (cmd.rfind(ZORV_MASTER, 0) != 0) continue;
                for (size_t at = 0; at < env.size();) {
                    size_t end = env.find('\0', at);
                    if (env.compare(at, end - at, want) == 0) out.push_back(p);
                    if (end == std::string::npos) break;
                    at = end + 1;
                }
            }
            closedir(d);
        }
        return out;
    }
    bool mount_small_fs() {
        mount_ = d_ + "/fs";
        mkdir(mount_.c_str(), 0755);
        mounted_ = mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=4m") == 0;
        return mounted_;
    }
    void fill(int64_t bytes) {
        std::ofstream f(mount_ + "/filler", std::ios::binary | std::ios::trunc);
        std::string block(65536, 'x');
        for (int64_t n = 0; n < bytes; n += int64_t(block.size())) f.write(block.data(), int64_t(block.size()));
    }

    std::string mount_;
    bool mounted_ = false;
};

TEST_F(MasterFsZvctl, ZvctlStartsTheMasterAndChecksItsConfiguration) {
    write_admin(false, false);
    write_config();
    // The configuration check runs the master program with -c.
    EXPECT_EQ(zvctl({"ckconfig"}), 0);
    std::string out;
    ASSERT_EQ(zvctl({"start"}, &out), 0) << out << slurp(d_ + "/master.stderr");
    EXPECT_NE(out.find("zvctl: Attempting to start Zorvane on host " + host_), std::string::npos) << out;
    ASSERT_TRUE(master_log_has("Zorv_negotiator started")) << master_log();
    EXPECT_EQ(background_masters().size(), 1u);
    // A broken configuration: the check says so.
    std::ofstream(c_.config_path(), std::ios::app) << "RESTARTS_PER_HOUR = many\n";
    EXPECT_NE(zvctl({"ckconfig"}), 0);
}

TEST_F(MasterFsZvctl, FillingFileSystemMailsOnceAcrossReconfigurations) {
    if (!mount_small_fs()) GTEST_SKIP() << "cannot mount a tmpfs here";
    write_admin(false, false);
    const std::string fs = "SAVELOGS = true\nSAVELOGS_DIR = " + mount_ + "\nFS_INTERVAL = 1\n" +
                           "FS_NOTIFY = 1048576, 2097152\n";
    write_config(fs);
    ASSERT_GT(start_master({}, false), 0);
    ASSERT_TRUE(master_log_has("Zorv_negotiator started")) << master_log();
    EXPECT_TRUE(mails_with("File System Size Low").empty());
    // 3.5 MB of 4: below the low mark; the next check (a reconfiguration
    // builds the new set and checks at once) mails.
    fill(3584 * 1024);
    const int before = count("Rereading configuration files");
    ASSERT_EQ(kill(master_.pid(), SIGHUP), 0);
    ASSERT_TRUE(coretest::eventually([&] { return mails_with("File System Size Low").size() == 1; },
                                     std::chrono::seconds(10)))
        << master_log();
    EXPECT_GE(count("Create filesystem object for savelog files"), 1) << master_log();
    // Two more reconfigurations while still below: no further mail.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(kill(master_.pid(), SIGHUP), 0);
        ASSERT_TRUE(coretest::eventually([&] { return count("Rereading configuration files") >= before + 2 + i; },
                                         std::chrono::seconds(10)));
    }
    ASSERT_TRUE(coretest::eventually([&] { return count("Filesystem Size Notify range") >= 3; },
                                     std::chrono::seconds(10)));
    EXPECT_EQ(mails_with("File System Size Low").size(), 1u);
    std::remove((mount_ + "/filler").c_str());
    ASSERT_EQ(kill(master_.pid(), SIGHUP), 0);
    EXPECT_TRUE(coretest::eventually([&] { return mails_with("Filesystem Space recovered").size() == 1; },
                                     std::chrono::seconds(10)))
        << master_log();
    EXPECT_EQ(mails_with("File System Size Low").size(), 1u);
}

}  // namespace
}  // namespace mastertest

namespace mastertest {
namespace {

class MasterDatabase : public MasterTest {};

TEST_F(MasterDatabase, ADatabaseConfigurationOpensThePoolAndTheConfigurationListener) {
    write_admin(false, false);
    const int port = dead_port();
    write_config("ZORV_DB = DRIVER=SQLite3;Database=" + d_ + "/config.db\nMASTER_CONFIG_PORT = " +
                 std::to_string(port) + "\n");
    ASSERT_GT(start_master({}, false), 0);
    ASSERT_TRUE(master_log_has("listening for the configurator on port " + std::to_string(port))) << master_log();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
}

TEST_F(MasterDatabase, ADatabaseThatCannotBeOpenedEndsTheMasterWithOne) {
    write_admin(false, false);
    write_config("ZORV_DB = DRIVER=NoSuchZorvDriver;Database=" + d_ + "/config.db\n");
    ASSERT_GT(start_master({}, false), 0);
    const int st = wait_master();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE((master_log() + slurp(d_ + "/master.stderr")).find("cannot be opened"), std::string::npos)
        << master_log() << slurp(d_ + "/master.stderr");
    EXPECT_EQ(master_log().find("Zorv_negotiator started"), std::string::npos);
}

}  // namespace
}  // namespace mastertest

namespace mastertest {
namespace {

// Request 13 as a daemon of the cluster sends it: the answer, and with 0
// the statistics.
class ConfigStatsOut : public OutboundTransAction {
public:
    ConfigStatsOut() : OutboundTransAction(13, SOCKET_STREAM) { register_config_stats(); }
    ~ConfigStatsOut() override {
        if (stats) Element::free_decoded(stats);
    }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        status = s.endofrecord(TRUE);
        if (!status) return;
        s.decode();
        status = s.skiprecord() && s.route(answer);
        if (status && answer == 0) {
            Element* e = nullptr;
            status = Element::route_decode(s, e);
            stats = dynamic_cast<ZvConfigStats*>(e);
            if (e && !stats) Element::free_decoded(e);
        }
    }
    int answer = -999;
    ZvConfigStats* stats = nullptr;
};

class MasterOnDatabase : public MasterTest {
protected:
    void SetUp() override {
        MasterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!DBLibrary::init("libodbc.so")) GTEST_SKIP() << "no ODBC driver manager";
        dsn_ = "DRIVER=SQLite3;Database=" + d_ + "/config.db";
        master_config_ = d_ + "/Zorv.cfg";
        std::ofstream(master_config_) << "ZorvDB = " << dsn_ << "\n";
        std::ofstream(d_ + "/cfgloc") << dsn_ << "\n";
        // The ODBC driver is unloaded before the leak check: its stacks need
        // the slow unwinder to reach the frames the suppressions name.
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, "LSAN_OPTIONS=", 13) == 0)
                env_.push_back(string((std::string(*e) + ":fast_unwind_on_malloc=0").c_str()));
            else if (std::strncmp(*e, "ZORV_CONFIG=", 12) && std::strncmp(*e, "ZORV_MASTER_CONFIG=", 19))
                env_.push_back(string(*e));
        env_.push_back(string(("ZORV_MASTER_CONFIG=" + master_config_).c_str()));
        env_.push_back(string(("ZORV_CFGLOC=" + d_ + "/cfgloc").c_str()));
    }
    int zvconfig(const std::vector<std::string>& words, std::string* out = nullptr) {
        std::vector<string> args = {"zvconfig"};
        for (const std::string& w : words) args.push_back(string(w.c_str()));
        Process p;
        if (p.spawn(ZVCONFIG_PROGRAM, args, Process::CAPTURE_STDOUT | Process::NULL_STDIO, &env_) <= 0) return -1;
        const int st = p.wait();
        if (out) *out = p.output().str();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // One request 13; the answer and the statistics' keyword serial and
    // generation (-1 when none came).
    struct Answer {
        int rc = -999, generation = -1;
        int64_t keyword_serial = -1;
    };
    Answer ask() {
        Ref<ConfigStatsOut> r(new ConfigStatsOut, "test");
        ZvNetProcess::executeOrder(*r, "127.0.0.1", c_.master);
        Answer a;
        a.rc = r->answer;
        if (r->stats) {
            a.generation = r->stats->generation;
            for (const ConfigTableStamp& t : r->stats->stamps())
                if (t.table == "TZV_Keyword") a.keyword_serial = t.serial;
            EXPECT_EQ(r->stats->master_file, string(master_config_.c_str()));
        }
        EXPECT_EQ(a.rc == 0, r->stats != nullptr) << a.rc;
        return a;
    }
    int reconfigurations() const { return count("CONFIG - Master::init_params - RestartsPerHour ="); }

    std::string dsn_;
    std::vector<string> env_;
};

// The master reads its configuration from the database; zvconfig -c
// changes it; the next ConfigStats reconfigures the master, which then runs
// on the changed value and answers the new statistics.
TEST_F(MasterOnDatabase, ConfigStatsAfterAChangeReconfiguresAndAnswersTheNewStatistics) {
    write_admin(false, false);
    write_config("MASTER_CONFIG_PORT = " + std::to_string(dead_port()) + "\n");
    std::string out;
    ASSERT_EQ(zvconfig({"-i", "-q", "-f", c_.config_path()}, &out), 0) << out;
    // Only the database is left to read.
    std::remove(c_.config_path().c_str());
    std::remove((d_ + "/Zorv_admin").c_str());
    ASSERT_GT(start_master({}, false), 0);
    ASSERT_TRUE(master_log_has("listening on stream port")) << master_log() << slurp(d_ + "/master.stderr");

    const Answer first = ask();
    ASSERT_EQ(first.rc, 0) << master_log();
    EXPECT_EQ(first.keyword_serial, 1);
    const int before = reconfigurations();
    EXPECT_EQ(ask().generation, first.generation);
    EXPECT_EQ(reconfigurations(), before);

    ASSERT_EQ(zvconfig({"-c", "RESTARTS_PER_HOUR=7"}, &out), 0) << out;
    const Answer changed = ask();
    ASSERT_EQ(changed.rc, 0) << master_log();
    EXPECT_EQ(changed.keyword_serial, 2);
    EXPECT_GT(changed.generation, first.generation);
    EXPECT_EQ(reconfigurations(), before + 1);
    EXPECT_TRUE(master_log_has("RestartsPerHour = 7")) << master_log();

    // A refused change leaves the database and the master as they are.
    EXPECT_NE(zvconfig({"-c", "RESTARTS_PER_HOUR=many"}, &out), 0) << out;
    EXPECT_EQ(ask().generation, changed.generation);
    EXPECT_EQ(reconfigurations(), before + 1);

    // The stamps gone from the database: -2, and the master goes on.
    ASSERT_TRUE(ConfigDatabase::open_pool(string(dsn_.c_str()), 1, 1));
    {
        TxObject tx(DBConnectionPool::Instance());
        ASSERT_EQ(tx.execute("DROP TABLE TZV_ChangeTime", {}), 0) << tx.error();
    }
    DBConnectionPool::terminate();
    EXPECT_EQ(ask().rc, -2);
    EXPECT_TRUE(master_log_has("Unable to get ZvConfigDBStats object.")) << master_log();
    int st;
    EXPECT_EQ(master_.poll(st), 0);
}

}  // namespace
}  // namespace mastertest
