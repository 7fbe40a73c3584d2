// The zvstatus program: help pass, configuration checks, option
// combinations and a central manager that does not answer.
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

class ZvStatusCommand : public TempDirTest {
protected:
    Result run(const std::string& config, std::vector<std::string> args) {
        std::string out = dir_ + "/stdout";
        pid_t pid = fork();
        if (pid == 0) {
            setenv("ZORV_CONFIG", (dir_ + "/" + config).c_str(), 1);
            std::freopen(out.c_str(), "w", stdout);
            std::freopen((dir_ + "/stderr").c_str(), "w", stderr);
            std::vector<char*> argv = {const_cast<char*>(ZVSTATUS_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ZVSTATUS_PATH, argv.data());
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
    // A central manager on a port where nothing listens.
    void config() {
        write("Zorv_config", "LOG = " + dir_ + "\nADMIN_FILE = " + dir_ +
                                 "/Zorv_admin\nNEGOTIATOR_STREAM_PORT = " + std::to_string(dead_port()) + "\n");
        write("Zorv_admin", "127.0.0.1: type = machine\n    central_manager = true\n");
    }
};

const char* const USAGE = "zvstatus: Usage: zvstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B";

}  // namespace

TEST_F(ZvStatusCommand, HelpPassWinsAndExitsZero) {
    Result r = run("missing", {"-l", "-?", "-C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(USAGE, 0), 0u) << r.out;
    r = run("missing", {"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("zvstatus", 0), 0u) << r.out;
    r = run("missing", {"-H"});
    EXPECT_EQ(r.status, 0);
}

TEST_F(ZvStatusCommand, NoConfigurationExitsOne) {
    Result r = run("missing", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "zvstatus: 2512-023 Could not obtain configuration data.\n");
}

TEST_F(ZvStatusCommand, OptionCombinations) {
    config();
    struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"-C", "-a"}, "The -a option is not compatible with any of the following options: -l, -B, -C, -F, -M, -P, "
                       "-R, -b, -f, -r."},
        {{"-M", "-R"}, "The -R option is not compatible"},
        {{"-l", "-B", "bp1"}, "The -B option is not compatible"},
        {{"-B", "bp1", "-l"}, "The -l option is not compatible"},
        {{"-f", "%n", "-r", "%n"}, "The -r option is not compatible"},
        {{"-f", "%n", "%n"}, "2512-293"},
        {{"-f", "%N"}, "2512-296"},
        {{"-B"}, "2512-848 No base partition list was specified."},
        {{"n1", "-l", "n2"}, USAGE},
        {{"-Q"}, USAGE},
    };
    for (auto& c : refused) {
        Result r = run("Zorv_config", c.args);
        EXPECT_EQ(r.status, 1) << c.args[0] << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args[0] << "\n" << r.out;
    }
    // Accepted one way round: the central manager that does not answer is
    // the first failure.
    for (std::vector<std::string> args : {std::vector<std::string>{"-a", "-C"}, {"-R", "-M"}, {"-l", "-b"}}) {
        Result r = run("Zorv_config", args);
        EXPECT_EQ(r.out.find("2512-039"), std::string::npos) << args[0] << r.out;
    }
}

TEST_F(ZvStatusCommand, OutsideMulticluster) {
    config();
    Result r = run("Zorv_config", {"-X", "all"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "zvstatus: No multicluster environment found.\n");
    r = run("Zorv_config", {"-C"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "zvstatus: No multicluster environment found.\n");
}

TEST_F(ZvStatusCommand, CentralManagerDoesNotAnswer) {
    config();
    Result r = run("Zorv_config", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "zvstatus: 2512-301 An error occurred while receiving data from the Zorv_negotiator daemon on host "
              "127.0.0.1.\n");
}
