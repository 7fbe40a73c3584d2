// zvconfig end to end: the cluster's configuration loaded into a fresh
// SQLite database with -i and changed with -c; Zorv_negotiator, started
// with no configuration file but the master configuration file naming the
// database, runs on what the database holds.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "zvapi/net/LoopbackCluster.h"
#include "zvdbapi/DBLibrary.h"

extern char** environ;

namespace {

class ZvconfigCluster : public looptest::ClusterTest {
protected:
    ZvconfigCluster() : ClusterTest("zorv-zvconfig-cluster-") {}
    void SetUp() override {
        ClusterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!DBLibrary::init("libodbc.so")) GTEST_SKIP() << "no ODBC driver manager";
        c_.write_files("");
        dsn_ = "DRIVER=SQLite3;Database=" + d_ + "/config.db";
        std::ofstream(d_ + "/cfgloc") << dsn_ << "\n";
        std::ofstream(d_ + "/Zorv.cfg") << "ZorvUserid = zorv\n";
        env_.clear();
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, "ZORV_CONFIG=", 12) && std::strncmp(*e, "ZORV_MASTER_CONFIG=", 19))
                env_.push_back(string(*e));
        env_.push_back(string(("ZORV_MASTER_CONFIG=" + d_ + "/Zorv.cfg").c_str()));
        env_.push_back(string(("ZORV_CFGLOC=" + d_ + "/cfgloc").c_str()));
    }
    int zvconfig(const std::string& args, std::string* out = nullptr) {
        std::istringstream in("zvconfig " + args);
        std::vector<string> words;
        for (std::string w; in >> w;) words.push_back(string(w.c_str()));
        Process p;
        if (p.spawn(ZVCONFIG_PATH, words, Process::CAPTURE_STDOUT | Process::NULL_STDIO, &env_) <= 0) return -1;
        const int st = p.wait();
        if (out) *out = p.output().str();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string dsn_;
    std::vector<string> env_;
};

TEST_F(ZvconfigCluster, NegotiatorRunsOnTheDatabasesConfiguration) {
    std::string out;
    ASSERT_EQ(zvconfig("-i -q -f " + c_.config_path(), &out), 0) << out;
    ASSERT_EQ(zvconfig("-c MAX_TOP_DOGS=3 NEGOTIATOR_DEBUG=D_SCHED D_CONFIG", &out), 0) << out;
    ASSERT_EQ(zvconfig("-d MAX_TOP_DOGS NEGOTIATOR_DEBUG", &out), 0);
    EXPECT_EQ(out, "MAX_TOP_DOGS = 3\nNEGOTIATOR_DEBUG = D_SCHED D_CONFIG\n");
    // The files are gone: only the database is left to read.
    std::remove(c_.config_path().c_str());
    std::remove((d_ + "/Zorv_admin").c_str());

    start_master();
    if (HasFatalFailure()) return;
    ASSERT_GT(cm_.spawn(ZORV_NEGOTIATOR, {"Zorv_negotiator"}, Process::NULL_STDIO | Process::CAPTURE_STDERR, &env_), 0);
    ASSERT_TRUE(log_has("Dispatching.")) << log() << cm_.error_output().str();
    const std::string l = log();
    EXPECT_NE(l.find("CM: ZORV_DB = (set, not shown)"), std::string::npos) << l;
    EXPECT_NE(l.find("CM: MAX_TOP_DOGS = 3"), std::string::npos) << l;
    stop_negotiator();
}

}  // namespace
