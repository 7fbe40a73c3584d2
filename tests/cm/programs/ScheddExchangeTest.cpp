// End to end: Zorv_negotiator beside a stand-in master and a stand-in
// schedd on this host. The schedd resets and the negotiator asks it, through
// the machine's schedd queue, for all its jobs and enables it; the schedd
// submits jobs, which are filed; its shutdown takes its steps out. No
// scheduler starts steps yet, so a start order is sent through a machine's
// schedd queue as the process makes it, and the schedd acks it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <dirent.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/TestSockets.h"
#include "zvapi/model/job/SampleJobs.h"
#include "zvapi/model/machine/Machine.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/ConnectionBudget.h"
#include "zvapi/net/LoopbackCluster.h"
#include "zvapi/net/NetSettings.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/TestMunge.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

using coretest::slurp;

// A start order as the schedd reads it: the step id, the end of the record;
// then the schedd's ack.
struct StartOrder : OutboundTransAction {
    explicit StartOrder(const char* id) : OutboundTransAction(3, SOCKET_STREAM), step_id(id) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        status = s.route(step_id) && s.endofrecord(TRUE);
        if (!status) return;
        s.decode();
        status = s.skiprecord() && s.route(ack);
    }
    int reInit() override { return 0; }
    string step_id;
    std::atomic<int>* acked = nullptr;
    int ack = -1;
    ~StartOrder() override {
        if (acked) acked->store(ack);
    }
};

// Open descriptors of a process.
int descriptors_of(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

class ScheddExchange : public looptest::ClusterTest {
protected:
    ScheddExchange() : ClusterTest("zorv-cm-schedd-") {
        // The daemon does not yet give back the jobs it still holds when it
        // stops (sanitizer builds would count them as leaks at exit); every
        // other sanitizer finding still fails the test.
        ignore_daemon_leaks_ = true;
    }
    void SetUp() override {
        ClusterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        c_.write_files("");
    }
    bool rec_has(const std::string& s) { return file_has(rec_, s); }

    std::string rec_;
};

TEST_F(ScheddExchange, ResetResyncJobsAndShutdown) {
    start_negotiator();
    rec_ = d_ + "/schedd.rec";
    start_schedd(schedd_proc_, rec_, {"--jobs", "3", "--steps", "2", "--group", "staff"});
    if (HasFatalFailure()) return;
    // The reset, then the negotiator's resync orders through the schedd queue.
    EXPECT_TRUE(rec_has("sent 22 ok=1\n")) << slurp(rec_);
    EXPECT_TRUE(log_has("Schedd on machine " + host_ + " is up"));
    EXPECT_TRUE(rec_has("\n25\n")) << slurp(rec_);
    EXPECT_TRUE(rec_has("sent answer 25 jobs=0 ok=1\n")) << slurp(rec_);
    EXPECT_TRUE(rec_has("118\n")) << slurp(rec_);
    // The reset names the schedd's version: reservations are exchanged on
    // the connection (131) before the jobs are sent for.
    EXPECT_TRUE(rec_has("131\nsync sent=0 received=0\n")) << slurp(rec_);
    {
        const std::string r = slurp(rec_);
        EXPECT_LT(r.find("131\n"), r.find("\n25\n")) << r;
    }

    // The jobs it submits are filed.
    EXPECT_TRUE(rec_has("sent 7 jobs=3 steps=2 ok=1 ack=1\n")) << slurp(rec_);
    for (int j = 0; j < 3; ++j)
        EXPECT_TRUE(log_has("Job " + host_ + "." + std::to_string(j) + " is to be put in jobpath Btree")) << j;

    // A second reset: the send-all answer now carries the submitted jobs,
    // which the negotiator already holds.
    ASSERT_EQ(schedd_proc_.kill(SIGHUP), 0);
    EXPECT_TRUE(rec_has("sent answer 25 jobs=3 ok=1\n")) << slurp(rec_);

    // Its shutdown: the schedd is marked down and its steps are taken out.
    ASSERT_EQ(schedd_proc_.kill(SIGTERM), 0);
    int st = schedd_proc_.wait();
    EXPECT_TRUE(WIFEXITED(st)) << st;
    EXPECT_TRUE(slurp(rec_).find("sent 24 ok=1\n") != std::string::npos) << slurp(rec_);
    EXPECT_TRUE(log_has("Schedd on machine " + host_ + " is down"));
    for (const char* step : {".0.0", ".0.1", ".2.1"})
        EXPECT_TRUE(log_has("Moving step " + host_ + step + " because schedd is down.")) << step;

    // The daemon goes on serving and stops in order.
    stop_negotiator();
}

// A schedd whose send-all answer is not jobs: the negotiator refuses the
// answer and asks again while the schedd is up, and stops asking when it
// shuts down; the daemon serves on and stops in order.
TEST_F(ScheddExchange, AFaultyAnswerNeverEndsTheDaemon) {
    start_negotiator();
    rec_ = d_ + "/schedd.rec";
    start_schedd(schedd_proc_, rec_, {"--garbage"});
    if (HasFatalFailure()) return;
    EXPECT_TRUE(rec_has("sent garbage answer 25 ok=1\n")) << slurp(rec_);
    // Asked again after the retry delay.
    EXPECT_TRUE(coretest::eventually(
        [&] {
            std::string r = slurp(rec_);
            size_t first = r.find("sent garbage answer 25");
            return first != std::string::npos && r.find("sent garbage answer 25", first + 1) != std::string::npos;
        },
        std::chrono::seconds(20)))
        << slurp(rec_);
    ASSERT_EQ(schedd_proc_.kill(SIGTERM), 0);
    int st = schedd_proc_.wait();
    EXPECT_TRUE(WIFEXITED(st)) << st;
    EXPECT_TRUE(log_has("Schedd on machine " + host_ + " is down"));
    // The order is dropped: after a failed attempt (or, when its answer
    // came as the schedd went down, when the answer was read).
    EXPECT_TRUE(coretest::eventually(
        [&] {
            std::string l = log();
            return l.find("Canceling SendAllJobs because schedd on " + host_ + " is down") != std::string::npos ||
                   l.find("Not continuing SendAllJobs because schedd on " + host_ + " went down.") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << log();
    stop_negotiator();
}

// Idle connections to both TCP ports, twice what the daemon's descriptor
// limit lets it hold, hold no descriptor a schedd needs: the daemon stays
// below its limit, closing the oldest idle connection for a new one with a
// rate-limited line, and a schedd's new jobs are served over the Unix-domain
// socket and over TCP.
TEST_F(ScheddExchange, IdleConnectionsLeaveRoomForASchedd) {
    constexpr int kLimit = 1024, kThreads = 16;
    {
        std::ofstream f(d_ + "/Zorv_config", std::ios::app);
        f << "MAX_TRANSACTION_THREADS = " << kThreads << "\n";
    }
    {
        // The daemon inherits the low limit; this process gets its own back.
        struct rlimit saved = {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        if (saved.rlim_cur < 4 * static_cast<rlim_t>(kLimit)) GTEST_SKIP() << "descriptor limit too low";
        struct rlimit low = saved;
        low.rlim_cur = kLimit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        struct Restore {
            struct rlimit r;
            ~Restore() { setrlimit(RLIMIT_NOFILE, &r); }
        } restore{saved};
        start_negotiator();
    }
    if (HasFatalFailure()) return;
    const ConnectionBudget::Caps caps = ConnectionBudget::caps(16000, kThreads, kLimit);
    std::vector<int> idle;
    for (int i = 0; i < 2 * caps.total; i++) {
        int s = tcp_connect(i % 2 ? c_.stream : c_.collector);
        ASSERT_GE(s, 0) << i;
        idle.push_back(s);
    }
    EXPECT_TRUE(log_has("Closed the oldest connection that has sent no request"));
    // The daemon holds its share of them, and no more.
    EXPECT_TRUE(coretest::eventually([&] { return descriptors_of(cm_.pid()) >= caps.inet; }))
        << descriptors_of(cm_.pid());
    EXPECT_LT(descriptors_of(cm_.pid()), kLimit - 64);

    SampleJobs jobs;
    jobs.schedd = host_;
    {
        jobs.first = 0;
        SampleJobsOrder o(jobs);
        ControlRestore keep;
        EXPECT_EQ(ZvNetProcess::executeOrderUnix(o, (d_ + "/comm/Zorv_negotiator_stream").c_str()), 1);
        EXPECT_EQ(o.ack, 1) << "over the Unix-domain socket";
    }
    {
        jobs.first = 1;
        SampleJobsOrder o(jobs);
        ControlRestore keep;
        EXPECT_EQ(ZvNetProcess::executeOrder(o, "127.0.0.1", c_.stream), 1);
        EXPECT_EQ(o.ack, 1) << "over TCP";
    }
    for (int j = 0; j < 2; ++j)
        EXPECT_TRUE(log_has("Job " + host_ + "." + std::to_string(j) + " is to be put in jobpath Btree")) << j;
    EXPECT_LT(descriptors_of(cm_.pid()), kLimit - 64);
    // One line for the whole flood (the next would carry the count).
    std::string l = log();
    size_t lines = 0;
    for (size_t p = l.find("Closed the oldest connection"); p != std::string::npos;
         p = l.find("Closed the oldest connection", p + 1))
        lines++;
    EXPECT_EQ(lines, 1u) << l.substr(0, 3000);
    for (int s : idle) close(s);
    stop_negotiator();
}

// A start order through a machine's schedd queue as a daemon process makes
// it reaches the schedd at its stream port, which acks it.
TEST_F(ScheddExchange, StartOrderThroughTheMadeScheddQueue) {
    rec_ = d_ + "/schedd.rec";
    ASSERT_GT(schedd_proc_.spawn(ZORV_STANDIN_SCHEDD,
                                 {"Zorv_standin_schedd", std::to_string(c_.schedd).c_str(), rec_.c_str()},
                                 Process::NULL_STDIO),
              0);
    ASSERT_TRUE(looptest::wait_file(rec_ + ".port"));
    NetSettings saved = NetSettings::get();
    NetSettings s = saved;
    s.scheddPort = c_.schedd;
    s.startdPort = c_.startd;
    NetSettings::set(s);
    std::atomic<int> ack{-2};
    {
        ZvNetProcess p;
        Machine::setQueueMaker(&Machine::processQueues);
        Machine* m = Machine::find_machine(host_.c_str(), 1);
        ASSERT_NE(m, nullptr);
        auto* o = new StartOrder("host.7.0");
        o->acked = &ack;
        EXPECT_EQ(1, m->queueSchedd(o));
        ASSERT_NE(m->scheddQueue(), nullptr);
        EXPECT_TRUE(m->scheddQueue()->wait_idle(15000));
        Machine::setQueueMaker(nullptr);
        m->scheddQueue();
        m->rel_ref("test");
        Machine::remove_machine(host_.c_str());
    }
    NetSettings::set(saved);
    EXPECT_EQ(ack.load(), 1);
    EXPECT_TRUE(rec_has("3 host.7.0\n")) << slurp(rec_);
}

}  // namespace
