// End to end: Zorv_negotiator on loopback under hostile and faulty peers,
// each case a bounded flood that stops by itself, while a well-behaved
// schedd keeps sending: its new jobs (7) and a control-lock request (a
// step-limit report, 90, about no step) must each be answered within a
// second throughout (longer under ThreadSanitizer), and the daemon's memory
// and log stay bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/job/CkptUpdateData.h"
#include "zvapi/model/job/SampleJobs.h"
#include "zvapi/model/machine/ZvMachine.h"
#include "zvapi/model/machine/ZvMachineGroup.h"
#include "zvapi/model/machine/ZvResource.h"
#include "zvapi/net/LoopbackCluster.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/NetStream.h"
#include "zvapi/net/TestSockets.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

using coretest::slurp;
using Clock = std::chrono::steady_clock;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The slowest answer the well-behaved schedd may see. Its wait is the
// daemon's reading of the floods' records ahead of it, which under
// ThreadSanitizer runs some twenty times slower (0.03 s in a normal
// build, 0.5 s with ThreadSanitizer on a loaded machine).
#if defined(__SANITIZE_THREAD__)
constexpr double kSlowestAnswer = 4.0;
#else
constexpr double kSlowestAnswer = 1.0;
#endif

// CPU seconds a process has used (user and system).
double cpu_of(pid_t pid) {
    std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t at = s.rfind(')');
    if (at == std::string::npos) return -1;
    std::istringstream in(s.substr(at + 2));
    std::string f;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> f; i++) {
        if (i == 14) utime = std::atoll(f.c_str());
        if (i == 15) stime = std::atoll(f.c_str());
    }
    return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

// A startd report's body (the machine-group instance, then the machine)
// listing `names` resources no configuration names, the i-th batch of them.
std::string resource_report(const std::string& machine, int batch, int names) {
    auto rep = Ref<ZvMachine>::make("test");
    StringElement n{string(machine.c_str())};
    rep->do_insert(ZV_MachineName, &n);
    rep->set_startd_state("Idle");
    rep->set_cpus(4);
    rep->set_startd_configtime(1000);
    for (int i = 0; i < names; i++) rep->resources().add(new ZvResource(string::format("Res%d_%d", batch, i), 5));
    auto gi = Ref<ZvMachineGroupInstance>::make("test");
    gi->cpus = 4;
    NetRecordStream w(XDR_ENCODE);
    Element* g = gi.get();
    Element* e = rep.get();
    bool ok = w.route(g) && w.route(e) && w.endofrecord(TRUE);
    return ok ? w.memory_bytes() : std::string();
}

int64_t rss_of(pid_t pid) {
    std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atoll(s.c_str() + at + 6) * 1024;
}

// A request whose body `write` routes; `answer` reads the reply, if any.
struct RawOrder : OutboundTransAction {
    RawOrder(int n, std::function<bool(ZvStream&)> w, bool answered)
        : OutboundTransAction(n, SOCKET_STREAM), write(std::move(w)), answered_(answered) {}
    int set_thread_control() override { return 0; }
    int reInit() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        status = write(s) && s.endofrecord(TRUE);
        if (!status || !answered_) return;
        s.decode();
        status = s.skiprecord() && s.route(answer);
    }
    std::function<bool(ZvStream&)> write;
    bool answered_;
    int answer = -1;
};

// A body routed as one opaque buffer, as a startd report carries it; the
// text must outlive the order.
std::function<bool(ZvStream&)> opaque_buffer(const std::string& body) {
    return [&body](ZvStream& s) {
        datum d;
        d.dptr = const_cast<char*>(body.data());
        d.dsize = static_cast<int>(body.size());
        return s.route(d) != 0;
    };
}

class HostilePeer : public looptest::ClusterTest {
protected:
    HostilePeer() : ClusterTest("zorv-cm-hostile-") { ignore_daemon_leaks_ = true; }
    void SetUp() override {
        ClusterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        c_.write_files("");
        {
            // A second startd machine on another loopback address, and the
            // machine the stand-in startd plays.
            std::ofstream a(d_ + "/Zorv_admin", std::ios::app);
            a << "127.0.0.2: type = machine\n    startd_runs_here = true\n"
              << "127.0.2.2: type = machine\n    schedd_runs_here = false\n    class = small(2)\n";
            std::ofstream f(d_ + "/Zorv_config", std::ios::app);
            f << "MACHINE_UPDATE_INTERVAL = 3\n";
        }
        start_negotiator();
        if (HasFatalFailure()) return;
        // The well-behaved schedd resets first, as a schedd does: a schedd
        // the daemon holds down has its new jobs dropped.
        {
            RawOrder reset(22, [](ZvStream&) { return true; }, false);
            ASSERT_EQ(ZvNetProcess::executeOrder(reset, "127.0.0.1", c_.stream), 1);
            ASSERT_TRUE(coretest::eventually(
                [&] { return log().find("Schedd on machine " + host_ + " is up") != std::string::npos; },
                std::chrono::seconds(20)));
        }
        // The well-behaved schedd: new jobs and a control-lock request, all
        // along, each timed.
        schedd_ = std::thread([this] {
            int job = 0;
            while (!stop_) {
                if (!submit_jobs()) {
                    RawOrder limit(90, [](ZvStream& s) {
                        string id("nosuch.1.0");
                        int type = 2;
                        return s.route(id) && s.route(type);
                    }, true);
                    auto t0 = Clock::now();
                    bool ok = ZvNetProcess::executeOrder(limit, "127.0.0.1", c_.stream) == 1 && limit.answer == 0;
                    note(ok, secs(Clock::now() - t0));
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                SampleJobs jobs;
                jobs.schedd = host_;
                jobs.first = job++;
                SampleJobsOrder o(jobs);
                auto t0 = Clock::now();
                bool ok = ZvNetProcess::executeOrder(o, "127.0.0.1", c_.stream) == 1 && o.ack == 1;
                note(ok, secs(Clock::now() - t0));
                RawOrder limit(90, [](ZvStream& s) {
                    string id("nosuch.1.0");
                    int type = 2;
                    return s.route(id) && s.route(type);
                }, true);
                t0 = Clock::now();
                ok = ZvNetProcess::executeOrder(limit, "127.0.0.1", c_.stream) == 1 && limit.answer == 0;
                note(ok, secs(Clock::now() - t0));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    // Whether the well-behaved schedd submits jobs beside its control-lock
    // request.
    virtual bool submit_jobs() { return true; }
    void TearDown() override {
        stop_ = true;
        if (schedd_.joinable()) schedd_.join();
        if (cm_.pid() > 0) stop_negotiator();
        ClusterTest::TearDown();
        if (answered_ > 0)
            std::printf("well-behaved schedd: %d requests answered, %d failed, slowest %.3f s\n", answered_.load(),
                        failed_.load(), worst_.load());
        EXPECT_EQ(failed_.load(), 0);
        EXPECT_LT(worst_.load(), kSlowestAnswer);
    }
    void note(bool ok, double s) {
        (ok ? answered_ : failed_)++;
        double w = worst_.load();
        while (s > w && !worst_.compare_exchange_weak(w, s)) {
        }
    }
    // Lets the schedd's requests run beside what the case left.
    void settle() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

    std::thread schedd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0}, failed_{0};
    std::atomic<double> worst_{0};
};

// 100 connections each sending the start of a 15 MiB first record with no
// usable header: each holds at most its unauthenticated share, is refused
// and closed.
TEST_F(HostilePeer, LargeRecordsBeforeAuthentication) {
    int64_t before = rss_of(cm_.pid());
    std::string junk(1 << 20, 'x');
    const unsigned char mark[4] = {0x80, 0xf0, 0x00, 0x00};
    std::vector<int> fds;
    auto t0 = Clock::now();
    for (int i = 0; i < 100; i++) {
        int s = tcp_connect(c_.stream);
        ASSERT_GE(s, 0);
        send(s, mark, 4, MSG_NOSIGNAL);
        for (int k = 0; k < 16; k++)
            if (send(s, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
        fds.push_back(s);
    }
    double took = secs(Clock::now() - t0);
    settle();
    int64_t grown = rss_of(cm_.pid()) - before;
    std::printf("100 connections in %.2f s: resident memory grew by %.1f MB\n", took, grown / 1e6);
    EXPECT_LT(grown, 64ll << 20);
    int closed = 0;
    for (int s : fds) {
        pollfd p = {s, POLLIN, 0};
        char b[64];
        if (poll(&p, 1, 2000) == 1 && recv(s, b, sizeof b, MSG_DONTWAIT) <= 0) closed++;
        close(s);
    }
    EXPECT_EQ(closed, 100);
    EXPECT_TRUE(log_has("Refused a request from unknown@127.0.0.1"));
}

// A configured startd sends 300 reports 20 of 3.6 MB as fast as it can:
// beyond its share they are refused, and the memory is given back.
TEST_F(HostilePeer, StartdReportFlood) {
    int64_t before = rss_of(cm_.pid());
    std::string body(3600000, 'z');
    int64_t peak = before;
    auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; t++)
        senders.emplace_back([&] {
            for (int i = 0; i < 75; i++) {
                RawOrder o(20, opaque_buffer(body), false);
                ZvNetProcess::executeOrder(o, "127.0.0.1", c_.stream);
            }
        });
    std::atomic<bool> sending{true};
    std::thread watch([&] {
        while (sending) {
            peak = std::max(peak, rss_of(cm_.pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (auto& t : senders) t.join();
    double took = secs(Clock::now() - t0);
    settle();
    sending = false;
    watch.join();
    int64_t after = rss_of(cm_.pid());
    std::printf("300 reports of 3.6 MB in %.2f s: resident memory %.0f MB before, %.0f MB at most, %.0f MB after\n",
                took, before / 1e6, peak / 1e6, after / 1e6);
    EXPECT_LT(peak - before, 512ll << 20);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's quarantine keeps freed memory resident, so only the
    // other builds can see it given back.
    EXPECT_LT(after - before, 64ll << 20);
#endif
}

// Reports 90 naming a step of 8 MiB are closed at their record's limit;
// 20,000 reports about a step that is not there write their refusal through
// the rate limiter, and no line quotes a long text whole.
TEST_F(HostilePeer, PeerTextFloodsNoLog) {
    size_t before = log().size();
    std::string huge(8 << 20, 'q');
    for (int i = 0; i < 8; i++) {
        RawOrder o(90, [&](ZvStream& s) {
            string id(huge.c_str());
            int type = 2;
            return s.route(id) && s.route(type);
        }, true);
        ZvNetProcess::executeOrder(o, "127.0.0.1", c_.stream);
    }
    auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; t++)
        senders.emplace_back([&] {
            for (int i = 0; i < 5000; i++) {
                RawOrder o(90, [](ZvStream& s) {
                    string id("gone.1.0");
                    int type = 1;
                    return s.route(id) && s.route(type);
                }, true);
                ZvNetProcess::executeOrder(o, "127.0.0.1", c_.stream);
            }
        });
    for (auto& t : senders) t.join();
    double took = secs(Clock::now() - t0);
    settle();
    std::string l = log().substr(before);
    size_t longest = 0, refusals = 0;
    for (size_t at = 0, nl; at < l.size(); at = nl + 1) {
        nl = l.find('\n', at);
        if (nl == std::string::npos) nl = l.size();
        longest = std::max(longest, nl - at);
    }
    // The schedd's own reports about no step share the refusal's line.
    const std::string refusal = " not found by StepLimit command.";
    for (size_t p = l.find(refusal); p != std::string::npos; p = l.find(refusal, p + 1)) refusals++;
    std::printf("8 reports with a step id of 8 MiB and 20,000 about no step in %.2f s: %zu lines of the refusal, "
                "the longest line %zu bytes\n",
                took, refusals, longest);
    EXPECT_TRUE(log_has("its request is larger than 65536 bytes (the request's own limit)"));
    EXPECT_GE(refusals, 1u);
    EXPECT_LE(refusals, 10u);
    EXPECT_LT(longest, 2048u);
}

// 25 reports of 4,096 new resource names each: the machine keeps its
// configured resources, each report costs what the first did, and each
// name is logged once.
TEST_F(HostilePeer, ResourceNamesWithoutEnd) {
    std::vector<double> cost;
    for (int b = 0; b < 25; b++) {
        std::string body = resource_report(host_, b, 4000);
        ASSERT_FALSE(body.empty());
        double c0 = cpu_of(cm_.pid());
        RawOrder o(20, opaque_buffer(body), false);
        ASSERT_EQ(ZvNetProcess::executeOrder(o, "127.0.0.1", c_.stream), 1);
        // Applied on the machine's local queue: the next report waits for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cost.push_back(cpu_of(cm_.pid()) - c0);
    }
    settle();
    std::string l = log();
    size_t logged = 0;
    for (size_t p = l.find("reports resource Res"); p != std::string::npos; p = l.find("reports resource Res", p + 1))
        logged++;
    double first = cost[0] + cost[1], last = cost[23] + cost[24];
    std::printf("25 reports of 4,000 new names: %zu names logged, CPU %.3f s for the first two, %.3f s for the last two\n",
                logged, first, last);
    EXPECT_LE(logged, 25u * 256u);
    EXPECT_LT(last, first + 0.5);
    EXPECT_LT(l.size(), 16u << 20);
}

// A startd that takes the negotiator's connection and reads nothing: the
// step-limit order to it waits without the control lock, so the schedd's
// control-lock requests are answered meanwhile.
// The cases with the stand-in schedd: the well-behaved schedd then sends
// only its control-lock request.
class WithStandIns : public HostilePeer {
protected:
    bool submit_jobs() override { return false; }
};
using SilentStartd = WithStandIns;

TEST_F(SilentStartd, AStepLimitOrderHoldsNoLock) {
    const std::string played = "127.0.2.2";
    // The silent end of the played machine's startd port.
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, played.c_str(), &sa.sin_addr);
    sa.sin_port = htons(static_cast<uint16_t>(c_.startd));
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    ASSERT_EQ(listen(silent, 16), 0);
    std::atomic<int> taken{0};
    std::vector<int> held;
    std::thread take([&] {
        for (;;) {
            int c = accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            held.push_back(c);
            taken++;
        }
    });
    struct Stop {
        int fd;
        std::thread& t;
        std::vector<int>& held;
        ~Stop() {
            shutdown(fd, SHUT_RDWR);
            t.join();
            close(fd);
            for (int c : held) close(c);
        }
    } stop{silent, take, held};
    // The stand-in startd reports the machine (its own orders come to
    // another port); the stand-in schedd runs one job there.
    const std::string startd_rec = d_ + "/startd.rec", rec = d_ + "/schedd.rec";
    ASSERT_GT(startd_proc_.spawn(ZORV_STANDIN_STARTD,
                                 {"Zorv_standin_startd", "--negotiator", std::to_string(c_.stream).c_str(), "--machines",
                                  "1", "--interval", "1", std::to_string(dead_port()).c_str(), startd_rec.c_str()},
                                 Process::NULL_STDIO),
              0);
    ASSERT_TRUE(log_has("Marking startd available in machine object for " + played)) << slurp(startd_rec);
    {
        std::ofstream l(d_ + "/jobs.list");
        l << "alice staff small 1 1 600 400 0\n";
    }
    start_schedd(schedd_proc_, rec, {"--job-list", (d_ + "/jobs.list").c_str(), "--report-interval", "1"});
    if (HasFatalFailure()) return;
    const std::string id = host_ + ".0.0";
    ASSERT_TRUE(coretest::eventually([&] { return slurp(rec).find("start " + id + " dispatch=") != std::string::npos; },
                                     std::chrono::seconds(60)))
        << slurp(rec);
    // Its startd reports the step past its limit, many times over.
    auto report = [&] {
        RawOrder o(90, [&](ZvStream& s) {
            string sid(id.c_str());
            int type = 2;
            return s.route(sid) && s.route(type);
        }, true);
        return ZvNetProcess::executeOrder(o, "127.0.0.1", c_.stream, played.c_str()) == 1 ? o.answer : -1;
    };
    EXPECT_EQ(report(), 1);
    ASSERT_TRUE(coretest::eventually([&] { return taken.load() >= 1; }, std::chrono::seconds(10)));
    for (int i = 0; i < 50; i++) EXPECT_EQ(report(), 1);
    // The order waits on the silent startd while the schedd is served.
    double before = worst_.load();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::printf("while the startd is silent: %d connections taken, slowest answer %.3f s (%.3f before)\n",
                taken.load(), worst_.load(), before);
    EXPECT_EQ(taken.load(), 1);
    EXPECT_TRUE(log_has("Step " + id + " exceeded the Hard Wall Clock limit"));
}

// Checkpoint updates (93) about a filed step: from a machine that neither
// runs it nor is its schedd, or with an end time of 2^31 - 1 from its schedd,
// they are refused and change nothing.
TEST_F(WithStandIns, CheckpointUpdatesFromStrangers) {
    // The stand-in schedd files one job.
    const std::string rec = d_ + "/schedd.rec";
    {
        std::ofstream l(d_ + "/jobs.list");
        l << "alice staff small 1 1 600 400 0\n";
    }
    ASSERT_GT(schedd_proc_.spawn(ZORV_STANDIN_SCHEDD,
                                 {"Zorv_standin_schedd", "--negotiator", std::to_string(c_.stream).c_str(), "--job-list",
                                  (d_ + "/jobs.list").c_str(), std::to_string(c_.schedd).c_str(), rec.c_str()},
                                 Process::NULL_STDIO),
              0);
    ASSERT_TRUE(log_has("Job " + host_ + ".0 is to be put in jobpath Btree")) << slurp(rec);
    const std::string step = host_ + ".0.0";
    auto update = [&](const char* from, int start, int end) {
        RawOrder o(93, [&](ZvStream& s) {
            CkptUpdateData d;
            d.event = CkptUpdateData::CKPT_END;
            d.stepId = step.c_str();
            d.startTime = start;
            d.endTime = end;
            Element* e = &d;
            return s.route(e) != 0;
        }, true);
        return ZvNetProcess::executeOrder(o, "127.0.0.1", c_.stream, from);
    };
    int now = static_cast<int>(::time(nullptr));
    for (int i = 0; i < 200; i++) {
        update("127.0.0.2", now - 100, now - 50);
        update(nullptr, 1, 2147483647);
    }
    EXPECT_TRUE(log_has("refused the checkpoint update for step " + step +
                        " from 127.0.0.2: its sender neither runs the step nor is its schedd."))
        << [&] {
               std::string l = log(), out;
               for (size_t p = l.find("(93)"); p != std::string::npos && out.size() < 2000; p = l.find("(93)", p + 1))
                   out += l.substr(l.rfind('\n', p) + 1, 300) + "\n";
               return out;
           }();
    EXPECT_TRUE(log_has("refused the checkpoint update for step " + step + " from " + host_ +
                        ": its times (start 1, end 2147483647) are out of range."));
    settle();
    std::string l = log();
    size_t lines = 0;
    for (size_t p = l.find("refused the checkpoint update"); p != std::string::npos;
         p = l.find("refused the checkpoint update", p + 1))
        lines++;
    std::printf("400 checkpoint updates refused with %zu lines\n", lines);
    EXPECT_LE(lines, 10u);
}

}  // namespace
