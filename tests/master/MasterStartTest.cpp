// Zorv_master's command line and start-up: the version line, usage errors,
// -c, the refusals of the configuration and of the checks (each ending
// nonzero, a waiting parent with its child's status), busy ports,
// START_DAEMONS, -n, SIGTERM twice.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "master/MasterFixture.h"

namespace mastertest {
namespace {

// Adds a blocking run to the shared fixture: spawn, wait, then hand both captured streams to the
// test. It fits only command lines on which the master ends by itself; a test that needs a running
// master goes through start_master and wait_master.
class MasterStart : public MasterTest {
protected:
    // Runs the master to its end; its status, its standard error in `err`.
    int run(const std::vector<string>& args, std::string& err) {
        // Set only around the spawn: the child takes its environment at that moment, and nothing
        // started later inherits the setting.
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        Process p;
        std::vector<string> a = {"Zorv_master"};
        a.insert(a.end(), args.begin(), args.end());
        pid_t pid = p.spawn(ZORV_MASTER, a, Process::NULL_STDIO | Process::CAPTURE_STDERR | Process::CAPTURE_STDOUT);
        unsetenv("ZORV_CONFIG");
        EXPECT_GT(pid, 0);
        int st = p.wait();
        err = p.error_output().str();
        out_ = p.output().str();
        return st;
    }
    // Standard output of the last run; the next run overwrites it.
    std::string out_;
};

TEST_F(MasterStart, VersionLineAndUsageErrors) {
    write_config();
    std::string err;
    int st = run({"-v"}, err);
    EXPECT_EQ(Process::exit_code(st), 0);
    EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 1) << out_;
    // rfind with position 0 can match only at the very start, so nothing may be printed ahead of
    // the version line.
    EXPECT_EQ(out_.rfind("Zorv_master      4.1.1.11  ", 0), 0u) << out_;
    EXPECT_NE(out_.find("  2012/05/30  RHEL  5.0  212\n"), std::string::npos) << out_;
    // An unknown letter, a bare word, a lone dash, -q six times and a capital -C. Each list begins
    // with the valid -f, so the refusal is due to what follows it.
    const std::vector<std::vector<string>> bad = {
        {"-f", "-x"}, {"-f", "x"}, {"-f", "-"}, {"-f", "-q", "-q", "-q", "-q", "-q", "-q"}, {"-f", "-C"}};
    for (const auto& args : bad) {
        st = run(args, err);
        EXPECT_EQ(Process::exit_code(st), 1) << args.back().str();
        EXPECT_NE(err.find("Usage: Zorv_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n"), std::string::npos) << err;
    }
}

TEST_F(MasterStart, CheckOfTheConfigurationEndsNonzeroOnAFault) {
    write_config();
    std::string err;
    EXPECT_EQ(Process::exit_code(run({"-f", "-c"}, err)), 0) << err;
    // The arguments stay the same, so the change from 0 to 1 comes from this one line. run
    // replaces err, hence the key name found below was printed by the second run.
    write_config("NEGOTIATOR_INTERVAL = soon\n");
    EXPECT_EQ(Process::exit_code(run({"-f", "-c"}, err)), 1);
    EXPECT_NE(err.find("NEGOTIATOR_INTERVAL"), std::string::npos) << err;
}

TEST_F(MasterStart, RefusalsPrintEveryReasonAndEndNonzero) {
    // MASTER and MASTER_LOG are given empty.
    write_config("MASTER =\nMASTER_LOG =\n");
    std::string err;
    int st = run({"-f", "-t"}, err);
    EXPECT_EQ(Process::exit_code(st), 1) << err;
    // Both messages must come out of one run: the check goes on after the first missing key.
    EXPECT_NE(err.find("MASTER not specified in config file.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("MASTER_LOG not specified in config file.\n"), std::string::npos) << err;
    // Started in the background, the waiting parent ends with the child's
    // status.
    st = run({"-t"}, err);
    EXPECT_EQ(Process::exit_code(st), 1) << err;
    EXPECT_NE(err.find("MASTER not specified in config file.\n"), std::string::npos) << err;
}

// The listeners are opened schedd first, yet the report must name the negotiator first: the
// expected order is the master's own, not that of the sockets.
TEST_F(MasterStart, TwoBusyPortsAreReportedInOrder) {
    write_config();
    std::vector<int> fds;
    for (int port : {c_.schedd, c_.stream}) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets bind succeed while connections of an earlier test on this port are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(fd, 4), 0);
        fds.push_back(fd);
    }
    std::string err;
    int st = run({"-f", "-t"}, err);
    // Closed before the checks, since a failing ASSERT returns from the test at once and would
    // leave the ports taken.
    for (int fd : fds) close(fd);
    EXPECT_EQ(Process::exit_code(st), 1) << err;
    const std::string head = "Zorvane daemons are already running on this machine or the ports they require are already "
                             "in use.\n";
    size_t h = err.find(head);
    ASSERT_NE(h, std::string::npos) << err;
    // One heading stands above both ports; the search from h + 1 would find a second.
    EXPECT_EQ(err.find(head, h + 1), std::string::npos) << err;
    size_t cm = err.find("\tZorv_negotiator, port " + std::to_string(c_.stream) + "\n");
    size_t sd = err.find("\tZorv_schedd, port " + std::to_string(c_.schedd) + "\n");
    size_t end = err.find("Zorvane not started.\n");
    ASSERT_NE(cm, std::string::npos) << err;
    // npos is the largest size_t, so without this a missing schedd line would pass as coming after
    // the negotiator's.
    ASSERT_NE(sd, std::string::npos) << err;
    EXPECT_LT(cm, sd);
    EXPECT_LT(sd, end);
    EXPECT_EQ(pids_of("Zorv_negotiator").size(), 0u);
}

TEST_F(MasterStart, StartDaemonsFalseEndsWithStatusOne) {
    write_config("START_DAEMONS = false\n");
    std::string err;
    int st = run({"-f", "-t", "-q"}, err);
    EXPECT_EQ(Process::exit_code(st), 1);
    EXPECT_NE(err.find("START_DAEMONS flag was set to False.  Exiting.\n"), std::string::npos) << err;
    // -q drops only the banner.
    EXPECT_EQ(out_.find("CentralManager = "), std::string::npos) << out_;
}

// With START_DAEMONS false the master ends by itself, as run requires, and without -q the banner
// has still been printed by then.
TEST_F(MasterStart, BannerNamesTheCentralManager) {
    write_config("START_DAEMONS = false\n");
    std::string err;
    run({"-f", "-t"}, err);
    EXPECT_NE(out_.find("CentralManager = " + host_ + "\n"), std::string::npos) << out_ << err;
}

TEST_F(MasterStart, WithMinusNNothingIsStartedAndTwoSigtermsEndOnce) {
    write_config();
    ASSERT_GT(start_master({"-n"}), 0);
    ASSERT_TRUE(master_log_has("NOT Starting \"" ZORV_STANDIN_STARTD "\" because the -n option was specified."))
        << master_log() << slurp(d_ + "/master.stderr");
    EXPECT_TRUE(master_log_has("NOT Starting \"" ZORV_NEGOTIATOR "\" because the -n option was specified."));
    EXPECT_TRUE(started_pids().empty());
    // Waits for the open port, so that the signal meets a master that is already listening.
    ASSERT_TRUE(master_log_has("listening on stream port"));
    ASSERT_EQ(master_.kill(SIGTERM), 0);
    ASSERT_TRUE(master_log_has("Received SIGTERM, shutting down master..."));
    // The result is not checked, because the master may have ended between the log line and this
    // call. Either way the log must show a single ending.
    master_.kill(SIGTERM);
    int st = wait_master();
    ASSERT_NE(st, -1);
    EXPECT_EQ(Process::exit_code(st), 0);
    EXPECT_EQ(count("ending with status 0"), 1) << master_log();
}

TEST_F(MasterStart, ACommunicationDirectoryOthersCannotReachIsMailed) {
    write_config();
    // 0700 leaves group and others no access at all; the master must then refuse to start and mail
    // this once.
    chmod((d_ + "/comm").c_str(), 0700);
    std::string err;
    int st = run({"-f", "-t"}, err);
    EXPECT_EQ(Process::exit_code(st), 1) << err;
    EXPECT_NE(err.find("Reporting communication directory access problem to administrators.\n"), std::string::npos)
        << err;
    std::vector<std::string> m = mails_with("Access is not permitted for all users to the communication directory");
    ASSERT_EQ(m.size(), 1u) << err;
    EXPECT_NE(m[0].find("The \"COMM\" keyword in the configuration file must be changed on " + host_), std::string::npos);
}

// -V runs each configured program's "-v" as the product user, from an
// argument vector, and ends with 0.
TEST_F(MasterStart, VersionListingRunsProgramsAsTheProductUser) {
    mkdir((d_ + "/bin").c_str(), 0755);
    mkdir((d_ + "/out").c_str(), 0777);
    // mkdir's mode is cut by the umask (0777 under 022 gives 0755), so chmod sets it again: the
    // script runs as nobody and must create its record here.
    chmod((d_ + "/out").c_str(), 0777);
    const std::string prog = d_ + "/bin/schedd";
    {
        std::ofstream f(prog);
        // Records the numeric user id and the arguments. As it appends, a second run would add a
        // line and the exact comparison below would fail.
        f << "#!/bin/sh\necho \"$(id -u) $*\" >> " << d_ << "/out/record\n";
    }
    chmod(prog.c_str(), 0755);
    write_config("ZORV_USERID = nobody\nSCHEDD = " + prog + "\nBIN = " + d_ + "/bin\n");
    std::string err;
    int st = run({"-f", "-V"}, err);
    EXPECT_EQ(Process::exit_code(st), 0) << err;
    EXPECT_EQ(slurp(d_ + "/out/record"), "65534 -v\n") << err;
    EXPECT_NE(out_.find("***********************************************\n" + host_ + "\n"), std::string::npos) << out_;
}

// Run by another user: refused without set-user-id; refused too when the
// set-user-id bit makes only the effective user root.
TEST_F(MasterStart, AnotherUserIsRefused) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    write_config();
    // The mode is changed on a private copy, so the built binary that the other tests start keeps
    // its own.
    const std::string copy = d_ + "/Zorv_master";
    {
        std::ifstream in(ZORV_MASTER, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    // 04755 is 0755 plus the set-user-id bit 04000. With 0755 both user ids stay 65534; with the
    // bit set, exec makes the effective id that of the file's owner while the real id stays 65534,
    // hence two different refusals.
    struct Case {
        mode_t mode;
        const char* message;
    } cases[] = {
        {0755, "The Zorv_master binary must be owned by root and have its set-user-id bit set.\n"},
        {04755, "refused: the real user id is 65534, not 0; start the master as root.\n"},
    };
    for (const Case& c : cases) {
        // Done after the copy is written, since an ofstream creates its file without execute
        // permission.
        ASSERT_EQ(chmod(copy.c_str(), c.mode), 0);
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        Process p;
        // setpriv drops to 65534 and then execs the copy in the same process, so p.wait yields the
        // master's own status.
        p.spawn("/usr/bin/setpriv",
                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy.c_str(), "-f", "-v"},
                Process::NULL_STDIO | Process::CAPTURE_STDERR | Process::CAPTURE_STDOUT);
        unsetenv("ZORV_CONFIG");
        int st = p.wait();
        EXPECT_EQ(Process::exit_code(st), 1) << c.mode << p.error_output().str();
        EXPECT_NE(p.error_output().str().find(c.message), std::string::npos) << p.error_output().str();
        EXPECT_EQ(p.output().str(), "");  // -v was not reached
    }
}

}  // namespace
}  // namespace mastertest
