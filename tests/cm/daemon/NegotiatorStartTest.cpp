// End to end: Zorv_negotiator started with a configuration beside a stand-in
// master logs its banner, listens on its three listeners, tells the master
// that it runs (request 67), refuses a request whose handler is not built
// and stops in order on SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/TestSockets.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/TestMunge.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

using coretest::slurp;
// SetUp writes the returned number into the configuration and the daemon binds it only later, so
// it has to be a port nobody listens on.
int free_port() { return dead_port(); }

// A single attempt on the loopback address, with no waiting: the socket is closed at once and no
// request is sent. While the daemon is still starting, callers repeat it through eventually;
// called bare, it asks for the state at this moment.
bool connects_tcp(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(s);
    return ok;
}

bool connects_unix(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // sun_path is a short fixed array (108 bytes on Linux). snprintf ends the text with a null and
    // cuts a longer path, which would then name another file and make the connect fail.
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(s);
    return ok;
}

// A request with an empty body.
struct EmptyOrder : OutboundTransAction {
    explicit EmptyOrder(int n) : OutboundTransAction(n, SOCKET_STREAM) {}
    // The body is nothing but the end-of-record mark. status becomes 1 when endofrecord reports
    // success and 0 otherwise.
    void do_command() override { status = stream->endofrecord(TRUE) ? 1 : 0; }
};

class NegotiatorStart : public ::testing::Test {
protected:
    // Builds what each test starts from: the log and socket directories, three unused ports and a
    // configuration naming them. GTEST_SKIP leaves before anything is started; the test body is
    // then not run, but TearDown still is.
    void SetUp() override {
        if (!ensure_munge()) GTEST_SKIP() << "no munged available";
        ASSERT_FALSE(dir_.path().empty());
        std::string d = dir_.path();
        mkdir((d + "/log").c_str(), 0700);
        mkdir((d + "/comm").c_str(), 0700);
        stream_ = free_port();
        collector_ = free_port();
        master_ = free_port();
        // The user running the test is made both the daemon's user and its administrator. The same
        // name is expected later in the master's record and in the refusal messages.
        me_ = Authenticator::user_name(getuid()).str();
        // The stream is flushed and closed when it goes out of scope at the end of SetUp, so the
        // file is complete before a test body starts the daemon.
        std::ofstream f(d + "/Zorv_config");
        f << "LOG = " << d << "/log\nCOMM = " << d << "/comm\nADMIN_FILE = " << source_dir()
          << "/etc/Zorv_admin\nZORV_USERID = " << me_ << "\nZORV_ADMIN = " << me_
          << "\nNEGOTIATOR_STREAM_PORT = " << stream_ << "\nNEGOTIATOR_COLLECTOR_PORT = " << collector_
          << "\nMASTER_STREAM_PORT = " << master_ << "\nNEGOTIATOR_INTERVAL = 2\nNEGOTIATOR_DEBUG = D_SCHED\n";
    }
    void TearDown() override {
        // Cleans up after a test that left early on an ASSERT. A process never spawned is skipped
        // by its pid, and poll returning 0 is taken as still running; the wait after SIGKILL reaps
        // the child.
        for (Process* p : {&cm_, &master_proc_}) {
            int st;
            if (p->pid() > 0 && p->poll(st) == 0) {
                p->kill(SIGKILL);
                p->wait();
            }
        }
    }
    std::string log() { return slurp(dir_.path() + "/log/NegotiatorLog"); }
    // The whole log file is read again on each try, for up to 15 seconds, so a message written
    // before the call is found as well as one that is still to come.
    bool log_has(const std::string& s) {
        return coretest::eventually([&] { return log().find(s) != std::string::npos; }, std::chrono::seconds(15));
    }

    coretest::ScratchDir dir_{"zorv-cm-start-"};
    int stream_ = 0, collector_ = 0, master_ = 0;
    std::string me_;
    Process cm_, master_proc_;
};

TEST_F(NegotiatorStart, ServesAndStopsInOrder) {
    std::string d = dir_.path();
    std::string rec = d + "/master.rec";
    // The master has to be up before the daemon, which reports to it while starting. The wait
    // below for the .port file beside the record makes sure of that order.
    ASSERT_GT(master_proc_.spawn(ZORV_STANDIN_MASTER,
                                 {"Zorv_standin_master", std::to_string(master_).c_str(), rec.c_str()},
                                 Process::NULL_STDIO),
              0);
    ASSERT_TRUE(coretest::eventually([&] { return access((rec + ".port").c_str(), F_OK) == 0; },
                                     std::chrono::seconds(10)));
    // The child inherits the variable when it is spawned. It is removed again right after, so that
    // the test process does not carry it on.
    setenv("ZORV_CONFIG", (d + "/Zorv_config").c_str(), 1);
    ASSERT_GT(cm_.spawn(ZORV_NEGOTIATOR, {"Zorv_negotiator"}, Process::NULL_STDIO | Process::CAPTURE_STDERR), 0);
    unsetenv("ZORV_CONFIG");

    ASSERT_TRUE(log_has("***       ZORV_NEGOTIATOR STARTING UP        ***"));
    EXPECT_TRUE(log_has("The BACKFILL scheduler will be used"));
    // Where the kernel has huge pages, the daemon executed itself once more,
    // in the same process, with malloc's tunable for them.
    {
        // The kernel puts the active mode in brackets: "always [madvise] never" gives wanted =
        // true, "always madvise [never]" gives false, and so does a text with no bracket at all.
        std::string mode = slurp("/sys/kernel/mm/transparent_hugepage/enabled");
        // /proc shows the environment given at the last exec. Since exec keeps the pid, the child
        // spawned above can still be looked up by cm_.pid().
        std::string env = slurp("/proc/" + std::to_string(cm_.pid()) + "/environ");
        bool wanted = mode.find('[') != std::string::npos && mode.find("[never]") == std::string::npos;
        EXPECT_EQ(env.find("GLIBC_TUNABLES=glibc.malloc.hugetlb=1") != std::string::npos, wanted) << mode;
    }
    // Seeing the banner does not mean that the listeners are open yet, so each of them is tried
    // repeatedly.
    EXPECT_TRUE(coretest::eventually([&] { return connects_tcp(stream_); }));
    EXPECT_TRUE(coretest::eventually([&] { return connects_tcp(collector_); }));
    EXPECT_TRUE(coretest::eventually([&] { return connects_unix(d + "/comm/Zorv_negotiator_stream"); }));
    // The master hears that the central manager runs, from its user.
    EXPECT_TRUE(coretest::eventually([&] { return slurp(rec).find("67 " + me_ + "\n") != std::string::npos; },
                                     std::chrono::seconds(15)))
        << slurp(rec);
    // Passes run on the interval.
    EXPECT_TRUE(log_has("Dispatching."));

    // A request whose handler is not built: refused with a line, and the
    // daemon goes on serving.
    {
        auto* unbuilt = new EmptyOrder(150);
        // The test keeps a reference of its own across executeOrder, so the object still exists
        // when rel_ref is called.
        unbuilt->get_ref();
        ZvNetProcess::executeOrder(*unbuilt, "127.0.0.1", stream_);
        unbuilt->rel_ref();
    }
    EXPECT_TRUE(log_has("Request QueryNimbrel (150) from " + me_ + " refused: its handler QueryNimbrel is not built yet."));
    // No retry here: the refusal must not have closed the listener, even briefly.
    EXPECT_TRUE(connects_tcp(stream_));
    // A schedd's report from a host the sample cluster does not name.
    {
        auto* started = new EmptyOrder(9);
        started->get_ref();
        // This one goes to the collector port, unlike the request above, and is refused for the
        // host it comes from and not for its handler.
        ZvNetProcess::executeOrder(*started, "127.0.0.1", collector_);
        started->rel_ref();
    }
    EXPECT_TRUE(log_has("Request JobStarted (9) refused: " + me_ + "@127.0.0.1 is not on a machine of the cluster."));

    ASSERT_EQ(cm_.kill(SIGTERM), 0);
    int st = cm_.wait();
    // The raw status tells an exit from a death by signal. An uncaught SIGTERM would fail here, so
    // the daemon must handle the signal and then exit with 0.
    EXPECT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(Process::exit_code(st), 0);
    // The daemon's own sanitizer output (sanitizer builds): it must report nothing.
    std::string err = cm_.error_output().str();
    // The exit status alone is not enough, because the undefined behaviour sanitizer by default
    // prints its "runtime error" line and lets the program go on.
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    std::string text = log();
    EXPECT_NE(text.find("Killed by SIGTERM"), std::string::npos);
    EXPECT_FALSE(connects_tcp(stream_));
    // Closing a Unix socket does not remove its file, so the name is gone only if the daemon
    // unlinked it.
    EXPECT_EQ(access((d + "/comm/Zorv_negotiator_stream").c_str(), F_OK), -1);
}

TEST_F(NegotiatorStart, AnUnusableConfigurationEndsWithAFailure) {
    std::string d = dir_.path();
    {
        // Appends to the file SetUp wrote, giving the interval a value that is not a number. The
        // inner block closes the stream, so the line is on disk before the daemon reads it.
        std::ofstream f(d + "/Zorv_config", std::ios::app);
        f << "NEGOTIATOR_INTERVAL = soon\n";
    }
    setenv("ZORV_CONFIG", (d + "/Zorv_config").c_str(), 1);
    ASSERT_GT(cm_.spawn(ZORV_NEGOTIATOR, {"Zorv_negotiator"}, Process::NULL_STDIO), 0);
    unsetenv("ZORV_CONFIG");
    int st = cm_.wait();
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_NE(Process::exit_code(st), 0);
    EXPECT_FALSE(connects_tcp(stream_));
}

// A port another socket listens on: freed meanwhile, it is taken and the
// daemon serves; else the daemon tries it for a while, then ends with a
// failure status instead of serving on the other listeners.
TEST_F(NegotiatorStart, AListenerThatCannotOpenEndsTheStart) {
    for (bool freed : {true, false}) {
        // Without SOCK_CLOEXEC the spawned daemon could inherit this listening socket, and the
        // port would stay taken after close(held).
        int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons(static_cast<uint16_t>(collector_));
        ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(held, 4), 0);
        // A local process that TearDown does not know of, so each way out of the loop body has to
        // end and reap it itself. The second round also needs the same collector port free again.
        Process p;
        setenv("ZORV_CONFIG", (dir_.path() + "/Zorv_config").c_str(), 1);
        ASSERT_GT(p.spawn(ZORV_NEGOTIATOR, {"Zorv_negotiator"}, Process::NULL_STDIO), 0);
        unsetenv("ZORV_CONFIG");
        if (freed) {
            // The port is released only after the daemon has reported it busy; otherwise the first
            // try could succeed and the retry would go untested.
            EXPECT_TRUE(log_has("Cannot listen on stream port " + std::to_string(collector_)));
            close(held);
            // The test's own socket is closed by now, so a connection that succeeds was taken by
            // the daemon.
            EXPECT_TRUE(coretest::eventually([&] { return connects_tcp(collector_); }, std::chrono::seconds(10)));
            EXPECT_TRUE(connects_tcp(stream_));
            ASSERT_EQ(p.kill(SIGTERM), 0);
            int st = p.wait();
            EXPECT_EQ(Process::exit_code(st), 0);
            continue;
        }
        int st = 0;
        // poll returns nonzero once the process has ended and leaves its status in st for the
        // checks below. After 20 seconds the daemon counts as hanging and is killed.
        if (!coretest::eventually([&] { return p.poll(st) != 0; }, std::chrono::seconds(20))) {
            p.kill(SIGKILL);
            p.wait();
            ADD_FAILURE() << "the daemon did not end";
            close(held);
            continue;
        }
        close(held);
        EXPECT_TRUE(WIFEXITED(st)) << st;
        EXPECT_NE(Process::exit_code(st), 0);
        EXPECT_NE(log().find("Cannot listen on stream port " + std::to_string(collector_) + ": Address already in use\n"),
                  std::string::npos);
        EXPECT_NE(log().find("Cannot open every listener; stopping."), std::string::npos);
        EXPECT_FALSE(connects_tcp(stream_));
    }
}

}  // namespace
