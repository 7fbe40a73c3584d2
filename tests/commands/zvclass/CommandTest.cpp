// The zvclass program: usage errors, configuration, a central manager
// that does not answer, and the cluster passes of -X.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../lib/CmdTestUtil.h"
#include "zvapi/net/TestSockets.h"

namespace {

struct Result {
    int status = -1;
    std::string out;
};

const char* const USAGE =
    "zvclass: Usage: zvclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n";

class ZvclassCommand : public TempDirTest {
protected:
    Result run(const std::string& config, std::vector<std::string> args, const char* cluster_env = nullptr) {
        std::string out = dir_ + "/stdout";
        pid_t pid = fork();
        if (pid == 0) {
            setenv("ZORV_CONFIG", (dir_ + "/" + config).c_str(), 1);
            if (cluster_env) setenv("ZV_CLUSTER_LIST", cluster_env, 1);
            else unsetenv("ZV_CLUSTER_LIST");
            std::freopen(out.c_str(), "w", stdout);
            std::freopen((dir_ + "/stderr").c_str(), "w", stderr);
            std::vector<char*> argv = {const_cast<char*>(ZVCLASS_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ZVCLASS_PATH, argv.data());
            _exit(127);
        }
        Result r;
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::ifstream f(out);
        std::stringstream ss;
        ss << f.rdbuf();
        r.out = ss.str();
        return r;
    }
    // A central manager on a port where nothing listens; with `clusters`,
    // a multicluster of "here" (local) and "there".
    void config(bool clusters = false) {
        write("Zorv_config", "LOG = " + dir_ + "\nADMIN_FILE = " + dir_ +
                                 "/Zorv_admin\nNEGOTIATOR_STREAM_PORT = " + std::to_string(dead_port()) + "\n");
        std::string admin = "127.0.0.1: type = machine\n    central_manager = true\n";
        if (clusters)
            admin += "here: type = cluster\n    local = true\n"
                     "there: type = cluster\n    inbound_hosts = 127.0.0.1\n    outbound_hosts = 127.0.0.1\n";
        write("Zorv_admin", admin);
    }
};

}  // namespace

TEST_F(ZvclassCommand, UsageAndConfiguration) {
    config();
    struct Case {
        const char* what;
        std::string config;
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"-? prints the usage", "Zorv_config", {"-l", "-?"}, 0, USAGE},
        {"an unknown letter", "Zorv_config", {"-q"}, 1, USAGE},
        {"a second group of bare words", "Zorv_config", {"small", "-l", "big"}, 1, USAGE},
        {"no configuration", "missing", {}, 1, "zvclass: 2512-023 Could not obtain configuration data.\n"},
        {"-X outside a multicluster", "Zorv_config", {"-X", "all"}, 0,
         "zvclass: No multicluster environment found.\n"},
        {"the central manager does not answer", "Zorv_config", {}, 1,
         "zvclass: 2512-041 Failed to connect to Zorvane.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run(c.config, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
    Result v = run("Zorv_config", {"-v"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("zvclass          4.1.1.11", 0), 0u) << v.out;
}

TEST_F(ZvclassCommand, AFailedPassWithAClusterListEndsNonzero) {
    config(true);
    // Inherited from the caller.
    Result r = run("Zorv_config", {}, "here");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("zvclass: Failed to connect to Zorvane in here.\n"), std::string::npos) << r.out;
    // Both passes of -X run, each under its banner, two empty lines apart.
    r = run("Zorv_config", {"-X", "here", "there"});
    EXPECT_EQ(r.status, 1);
    const std::string here = "=================== Cluster here ====================================\n\n";
    const std::string there = "=================== Cluster there ====================================\n\n";
    size_t a = r.out.find(here), b = r.out.find(there);
    ASSERT_NE(a, std::string::npos) << r.out;
    ASSERT_NE(b, std::string::npos) << r.out;
    EXPECT_LT(a, b);
    EXPECT_NE(r.out.find("Failed to connect to Zorvane in here.\n\n\n" + there), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Failed to connect to Zorvane in there.\n"), std::string::npos) << r.out;
}
