// Runs the tiny test command built on the library and checks its output and
// exit codes: no configuration, a broken one, a good one with and without
// the active central manager's name file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CmdTestUtil.h"

#ifndef ZVCMDTEST_PATH
#define ZVCMDTEST_PATH "zvcmdtest"
#endif

namespace {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class CommandFrameTest : public TempDirTest {
protected:
    // Runs the command with ZORV_CONFIG naming `config` in the test
    // directory (a file that may not exist).
    Result run(const std::string& config, std::vector<std::string> args) {
        std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
        pid_t pid = fork();
        if (pid == 0) {
            setenv("ZORV_CONFIG", (dir_ + "/" + config).c_str(), 1);
            std::freopen(out.c_str(), "w", stdout);
            std::freopen(err.c_str(), "w", stderr);
            std::vector<char*> argv = {const_cast<char*>(ZVCMDTEST_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ZVCMDTEST_PATH, argv.data());
            _exit(127);
        }
        Result r;
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // A configuration whose log directory is the test directory and whose
    // administration file names cm1 as the central manager.
    void good_config() {
        write("Zorv_config", "LOG = " + dir_ + "\nADMIN_FILE = " + dir_ + "/Zorv_admin\n");
        write("Zorv_admin", "cm1: type = machine\n    central_manager = true\n");
    }

};

}  // namespace

TEST_F(CommandFrameTest, NoConfiguration) {
    Result r = run("missing_config", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "zvcmdtest: 2512-023 Could not obtain configuration data.\n");
    // What the framework says while it builds the process goes to the silent printer.
    EXPECT_EQ(r.err, "");
}

TEST_F(CommandFrameTest, BrokenConfigurationIsExplained) {
    write("Zorv_config", "LOG = /tmp\nthis line is no keyword\n");
    Result r = run("Zorv_config", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("has errors"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Zorv_config:2"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("2512-023"), std::string::npos) << r.out;
}

TEST_F(CommandFrameTest, ActiveCentralManager) {
    good_config();
    Result r = run("Zorv_config", {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "zvcmdtest: central manager cm1\n");

    write("Zorv_CM", "cm2.example.com\n");
    r = run("Zorv_config", {});
    EXPECT_EQ(r.out, "zvcmdtest: central manager cm2.example.com\n");

    // An empty name file names no central manager: the configured one is used.
    write("Zorv_CM", "");
    r = run("Zorv_config", {});
    EXPECT_EQ(r.out, "zvcmdtest: central manager cm1\n");
}

TEST_F(CommandFrameTest, HelpPassAndOptions) {
    // -? anywhere wins, before the configuration is read.
    Result r = run("missing_config", {"-u", "a", "-?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Usage: zvcmdtest [-?] [-H] [-v] [-X cluster_list] [-u user_list] [job_list]\n");
    r = run("missing_config", {"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("zvcmdtest        4.1.1.11", 0), 0u) << r.out;

    good_config();
    r = run("Zorv_config", {"h.12", "h.12.3", "-u", "a", "b", "-X", "east", "east"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "step h.12.3\njob h.12\nusers: 2\ncluster east\nzvcmdtest: central manager cm1\n");

    r = run("Zorv_config", {"-X", "any"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "The reserved word \"any\" is not a valid value for -X for this command.\n");

    r = run("Zorv_config", {"-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("Usage: zvcmdtest", 0), 0u) << r.out;

    r = run("Zorv_config", {"h.x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("2512-232"), std::string::npos) << r.out;

    r = run("Zorv_config", {"caf\xc3\xa9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("2512-297"), std::string::npos) << r.out;
}
