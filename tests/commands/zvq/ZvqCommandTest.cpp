// Runs zvq itself: the help texts, the refused option combinations and the
// failures that must end with a nonzero exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/lib/CmdTestUtil.h"
#include "zvapi/net/TestSockets.h"

#ifndef ZVQ_PATH
// Starts the zvq executable as a child process and checks its exit code together with what it
// prints on standard output. The fixture writes a configuration and an admin file into a temporary
// directory, and run() points ZORV_CONFIG at a file there, forks, executes zvq and returns a
// Result. Both daemon ports in the configuration come from dead_port(), so a command that gets as
// far as a query fails, while a refused command ends with its message alone. Runs within one test
// share the directory and overwrite the same output file.
#define ZVQ_PATH "zvq"
#endif

namespace {

struct Result {
    // Stays -1 for a child that did not exit by itself, for example one killed by a signal, so it
    // matches neither 0 nor 1.
    int status = -1;
    std::string out;
};

class ZvqCommandTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // One port serves for both the negotiator and the schedd, so plain queries and -x queries
        // fail alike.
        const int port = dead_port();
        write("Zorv_config", "LOG = " + dir_ + "\nADMIN_FILE = " + dir_ + "/Zorv_admin\nNEGOTIATOR_STREAM_PORT = " +
                                 std::to_string(port) + "\nSCHEDD_STREAM_PORT = " + std::to_string(port) + "\n");
        write("Zorv_admin", "localhost: type = machine\n    central_manager = true\n");
    }
    // The arguments are taken by value because execv needs writable char pointers, which a.data()
    // gives. `config` is a file name inside dir_; the tests pass "missing", which is not written,
    // to run zvq without a configuration.
    Result run(std::vector<std::string> args, const std::string& config = "Zorv_config") {
        std::string out = dir_ + "/stdout";
        pid_t pid = fork();
        if (pid == 0) {
            // Set after the fork, so the environment and the redirected streams of the test
            // process stay as they were.
            setenv("ZORV_CONFIG", (dir_ + "/" + config).c_str(), 1);
            // A file, unlike a pipe, cannot fill up and block the child while the parent sits in
            // waitpid before reading.
            std::freopen(out.c_str(), "w", stdout);
            // Standard error is dropped, so every text the tests expect has to arrive on standard
            // output.
            std::freopen("/dev/null", "w", stderr);
            std::vector<char*> argv = {const_cast<char*>(ZVQ_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // execv does not search PATH: the fallback "zvq" is looked up relative to the current
            // directory.
            execv(ZVQ_PATH, argv.data());
            // Reached only when execv fails. _exit leaves out the exit handlers and buffered
            // output copied from the test process, and 127 differs from the 0 and 1 that the tests
            // expect.
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        Result r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::ifstream f(out);
        std::stringstream ss;
        ss << f.rdbuf();
        r.out = ss.str();
        return r;
    }
};

// Compared in full, so a changed option or blank in zvq's usage text has to be changed here too.
const char* const kUsage =
    "Usage: zvq [ -? ] [ -H ] [ -v ] [ -W ] [ -x [ -d ] ] [ -s ] [ -p ] [ -l ] [ -w ] [ -X {cluster_list | all} ] "
    "[ -j joblist | joblist ] [ -u userlist ] [ -h hostlist ] [ -c classlist ] [ -R reservationlist ] "
    "[ -f category_list ] [ -r category_list ] [ -b ]\n";

}  // namespace

// These options run with a configuration that does not exist, which shows that they are answered
// before one is needed.
TEST_F(ZvqCommandTest, HelpTexts) {
    Result r = run({"-?"}, "missing");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    r = run({"-H"}, "missing");
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // long help is sampled below.
    EXPECT_EQ(r.out.rfind(std::string(kUsage) + "\nOptions:\n\n -?  Provides a short usage message.\n\n", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("     %jn    Job Name\n"), std::string::npos);
    r = run({"-v"}, "missing");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("zvq ", 0), 0u);
}

TEST_F(ZvqCommandTest, NoConfiguration) {
    Result r = run({}, "missing");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "zvq: 2512-023 Could not obtain configuration data.\n");
}

// The whole output is compared, so a command that went on to the query and printed its error would
// fail its row.
TEST_F(ZvqCommandTest, RefusedCombinations) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
        // True when the usage text follows the message. The row for "-q" has an empty message and
        // true, so it expects kUsage alone.
        bool with_usage;
    };
    // Some rows also fix which check wins: "-d" alone gives 2512-416, but "-l -d" gives 2512-039.
    const Case cases[] = {
        {{"1.0", "-j", "2.0"}, "zvq: 2512-273 A job list can be specified only once.\n", true},
        {{"-u", "alice", "-j", "1.0"}, "zvq: 2512-274 A job list can not be specified when a user list has also been specified.\n", false},
        {{"-c", "small", "-j", "1.0"}, "zvq: 2512-254 The -c option can not be used when a job list is also specified.\n", true},
        {{"-s"}, "zvq: 2512-255 A job list must be specified if the -s option is used.\n", true},
        {{"-p"}, "zvq: 2512-276 A list of job names or step names must be specified when the -p option is specified.\n", true},
        {{"-d"}, "zvq: 2512-416 The -d option must be specified with the -x option.\n", false},
        {{"-l", "-f", "%jn"}, "zvq: 2512-038 The -f option and the -l option are not compatible.\n", true},
        {{"-s", "-u", "alice"}, "zvq: 2512-253 The -u option and the -s option are incompatible.\n", true},
        {{"-s", "-c", "small"}, "zvq: 2512-264 The -c option and the -s option are incompatible.\n", true},
        {{"-f", "%jn", "-x"}, "zvq: 2512-267 The -x option is not compatible with the -s, -p, -r, or -f options.\n", true},
        {{"-l", "-d"}, "zvq: 2512-039 The -d option is not compatible with any of the following options: -l, -s, -f, -c, -u, -w, -r, -p, -R or -b.\n", true},
        {{"-u"}, "zvq: 2512-251 No userlist was specified. A userlist is required with the -u option.\n", true},
        {{"-h"}, "zvq: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n", true},
        {{"-c"}, "zvq: 2512-265 No class list was specified. A class list is required with the -c option.\n", true},
        {{"-R"}, "zvq: 2512-249 No reservation list was specified. A reservation list is required with the -R option.\n", true},
        {{"-f", "%nope"}, "zvq: 2512-296 An invalid category associated with -f or -r option has been specified.\n"
                          "zvq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n", false},
        {{"-h", "a", "-j", "1.0"}, "zvq: 2512-277 The -h option is compatible with a job list only when the -s option is also specified.\n", true},
        {{"1.0", "-w", "-h", "a", "b"}, "zvq: 2512-279 The -w option only supports a single hostname.\n", true},
        {{"h.1.0", "h.1.1", "-w", "-h", "a"}, "zvq: 2512-280 The combination of -w and -h only supports a single step id.\n", true},
        {{"1", "-w", "-h", "a"}, "zvq: 2512-278 A step id must be specified when the -w and -h options are specified.\n", true},
        {{"-x", "-b"}, "zvq: 2512-176 Internal errors detected. Exiting.\n", false},
        {{"-X", "all"}, "zvq: No multicluster environment found.\n", false},
        {{"-q"}, "", true},
        {{"no..job"}, "zvq: 2512-232 The format of character string specified \"no..job\" is not valid for a Zorvane job or job step.\n"
                      "zvq: 2512-275 An error was detected while processing the list of job names.\n", false},
    };
    for (const Case& c : cases) {
        Result r = run(c.args);
        std::string expected = c.message + (c.with_usage ? kUsage : "");
        // Only the "-X all" row has this word in its message; it is the one row that ends with 0.
        const bool ok_exit = c.message.find("multicluster") != std::string::npos;
        EXPECT_EQ(r.status, ok_exit ? 0 : 1) << c.args[0] << " " << r.out;
        EXPECT_EQ(r.out, expected) << c.args[0];
    }
}

TEST_F(ZvqCommandTest, FailedQueriesEndWithOne) {
    // Nothing listens on the configured ports.
    Result r = run({});
    EXPECT_EQ(r.status, 1);
    // Searched for, not compared whole, because the library prints its own error ahead of this
    // message.
    EXPECT_NE(r.out.find("zvq: 2512-301 An error occurred while receiving data from the Zorv_negotiator daemon on host "
                         "localhost.\n"),
              std::string::npos)
        << r.out;
    // A schedd that cannot answer under -x makes the exit code nonzero.
    r = run({"-x", "-h", "localhost"});
    EXPECT_EQ(r.status, 1) << r.out;
    // A query that selects nothing prints the same text, so only the exit code tells the failure
    // apart.
    EXPECT_EQ(r.out, "zvq: There is currently no job status to report.\n");
    r = run({"-s", "1.0"});
    EXPECT_EQ(r.status, 1);
}

TEST_F(ZvqCommandTest, OnePassPerTargetCluster) {
    // Takes the place of the admin file from SetUp; without the cluster stanzas "-X all" finds no
    // multicluster environment.
    write("Zorv_admin",
          "localhost: type = machine\n    central_manager = true\n"
          "east: type = cluster\n    local = true\n"
          "west: type = cluster\n    inbound_hosts = w1\n    outbound_hosts = w2\n");
    // Both passes fail (nothing listens); the second still runs.
    Result r = run({"-X", "all"});
    EXPECT_EQ(r.status, 1);
    // Each pass: its heading, the library's error, then the pass's message.
    const std::string expected[] = {
        "===== Cluster east =====\n\nCannot send the job query to localhost port ",
        "zvq: 2512-301 An error occurred while receiving data from the Zorv_negotiator daemon on host localhost.\n"
        "===== Cluster west =====\n\nCannot send the job query to localhost port ",
        "zvq: 2512-304 An error occurred while receiving data from the Zorv_negotiator daemon in cluster west.\n"};
    size_t at = 0;
    for (const std::string& e : expected) {
        // Searching from the previous match makes the order count: west's heading before east's
        // would not be found.
        at = r.out.find(e, at);
        ASSERT_NE(at, std::string::npos) << e << "\n" << r.out;
    }
    // The last piece must end the output, so nothing may follow the second pass.
    EXPECT_EQ(at + expected[2].size(), r.out.size()) << r.out;
    r = run({"-X", "west", "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("2512-038 The -X option and the -x or -w option are not compatible."), std::string::npos)
        << r.out;
}
