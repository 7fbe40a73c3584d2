// Admission of connections and requests against the test daemon: slow,
// silent and surplus connections hold only themselves.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <map>

#include "DaemonFixture.h"
#include "TestSockets.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/ConnectionBudget.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Threads of a process, from /proc.
int threads_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

// A record mark announcing a fragment far larger than will ever come.
const unsigned char kMark[4] = {0x80, 0x00, 0x10, 0x00};

class AdmissionTest : public DaemonTest {
protected:
    static constexpr int kTimeout = 3;
    static constexpr int kThreads = 16;
    AdmissionTest() {
        limit_ms_ = "1000";
        extra_args_ = {"timeout=" + std::to_string(kTimeout), "threads=" + std::to_string(kThreads)};
    }
    // Seconds an echo over TCP takes; a large number when it fails.
    double echo_seconds() {
        auto t0 = Clock::now();
        return echo_works() ? secs(Clock::now() - t0) : 1e9;
    }
};

// 2,000 connections trickling a byte every second and 2,000 that send
// nothing: other clients are answered at once, the daemon's threads stay
// within the cap, and every such connection is closed at its deadline.
TEST_F(AdmissionTest, TricklingAndSilentConnectionsHoldOnlyThemselves) {
    const int n = 2000;
    std::vector<int> fds(2 * n, -1);
    std::vector<Clock::time_point> opened(2 * n);
    std::vector<double> closed_after(2 * n, -1);
    std::atomic<bool> stop{false};
    // Tricklers (the first n) send a byte at once and one a second after.
    for (int i = 0; i < 2 * n; i++) {
        fds[i] = tcp_connect(stream_port_);
        ASSERT_GE(fds[i], 0) << i << ": " << std::strerror(errno);
        opened[i] = Clock::now();
        if (i < n) send(fds[i], &kMark[0], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::printf("connected in %.2f s\n", secs(opened.back() - opened.front()));
    std::thread trickle([&] {
        for (int k = 1; !stop; k++) {
            for (int w = 0; w < 10 && !stop; w++) std::this_thread::sleep_for(100ms);
            for (int i = 0; i < n; i++) {
                unsigned char b = k < 4 ? kMark[k] : 'x';
                send(fds[i], &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
    });
    // Notes when each connection is closed by the daemon.
    std::atomic<int> left{2 * n};
    std::thread watch([&] {
        std::vector<pollfd> pf;
        std::vector<size_t> which;
        auto give_up = Clock::now() + std::chrono::seconds(kTimeout + 10);
        while (left > 0 && Clock::now() < give_up) {
            pf.clear();
            which.clear();
            for (size_t i = 0; i < fds.size(); i++)
                if (closed_after[i] < 0) {
                    pf.push_back({fds[i], POLLIN, 0});
                    which.push_back(i);
                }
            if (poll(pf.data(), pf.size(), 100) <= 0) continue;
            auto now = Clock::now();
            for (size_t k = 0; k < pf.size(); k++) {
                if (!pf[k].revents) continue;
                char b[64];
                ssize_t r = recv(pf[k].fd, b, sizeof b, MSG_DONTWAIT);
                if (r > 0 || (r < 0 && errno == EAGAIN)) continue;
                closed_after[which[k]] = secs(now - opened[which[k]]);
                left--;
            }
        }
    });
    // Other clients meanwhile: TCP with a credential, and the Unix socket.
    double worst = 0;
    int most_threads = 0;
    for (int i = 0; i < 4; i++) {
        std::this_thread::sleep_for(400ms);
        worst = std::max(worst, echo_seconds());
        EchoOrder ux(1, "unix");
        auto t0 = Clock::now();
        EXPECT_TRUE(ZvNetProcess::executeOrderUnix(ux, unix_path_.c_str()));
        worst = std::max(worst, secs(Clock::now() - t0));
        most_threads = std::max(most_threads, threads_of(daemon_.pid()));
    }
    EXPECT_LT(worst, 1.0);
    // main, signal, three listeners, the transaction threads, the logger.
    EXPECT_GT(most_threads, 0);
    EXPECT_LE(most_threads, kThreads + 8);
    watch.join();
    stop = true;
    trickle.join();
    // Each connection is closed at its deadline: not before, and not long after.
    EXPECT_EQ(left.load(), 0);
    double earliest = 1e9, latest = 0;
    for (double c : closed_after)
        if (c >= 0) {
            earliest = std::min(earliest, c);
            latest = std::max(latest, c);
        }
    EXPECT_GE(earliest, kTimeout - 0.5);
    EXPECT_LE(latest, kTimeout + 2.0);
    for (int s : fds) close(s);
    EXPECT_TRUE(log_has("no whole request within 3 seconds (REQUEST_TIMEOUT)"));
    EXPECT_TRUE(echo_works());
    std::printf("worst answer %.3f s, at most %d daemon threads, closed after %.2f-%.2f s\n", worst, most_threads,
                earliest, latest);
}

// A request body trickled a byte a second takes no control lock: requests of
// other clients that take it are answered meanwhile, and the slow one too
// once its record is whole.
TEST_F(AdmissionTest, SlowBodyHoldsNoLock) {
    NetRecordStream mem(nullptr, 0, XDR_ENCODE, NetRecordStream::TRANSPORT_UNIX);
    int seven = 7;
    string slowly("slowly");
    ASSERT_TRUE(Protocol::write_request_header(mem, REQ_ECHO) && mem.route(seven) && mem.route(slowly) &&
                mem.endofrecord(TRUE));
    const std::string rec = mem.memory_bytes();
    ASSERT_GT(rec.size(), 8u);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", unix_path_.c_str());
    ASSERT_EQ(0, connect(s, (sockaddr*)&un, sizeof un));
    // All but the last two bytes, then those at a byte a second.
    ASSERT_EQ(send(s, rec.data(), rec.size() - 2, MSG_NOSIGNAL), ssize_t(rec.size() - 2));
    double worst = 0;
    for (size_t k = rec.size() - 2; k < rec.size(); k++) {
        for (int i = 0; i < 2; i++) {
            auto t0 = Clock::now();
            EXPECT_TRUE(echo_works());  // the echo takes the control lock
            worst = std::max(worst, secs(Clock::now() - t0));
            std::this_thread::sleep_for(400ms);
        }
        ASSERT_EQ(send(s, rec.data() + k, 1, MSG_NOSIGNAL), 1);
    }
    EXPECT_LT(worst, 1.0);
    FileDesc f(s);
    NetRecordStream in(new FileDesc(f.detach_fd()), NetRecordStream::TRANSPORT_UNIX);
    in.decode();
    int n = 0;
    string text;
    ASSERT_TRUE(in.skiprecord() && in.route(n) && in.route(text));
    EXPECT_EQ(n, 8);
    EXPECT_EQ(text, "slowly");
}

class ConnectionCapTest : public AdmissionTest {
protected:
    ConnectionCapTest() { extra_args_.push_back("conns=20"); }
    // TCP connections the daemon admits (one slot stays for Unix-domain peers).
    static int inet_cap() { return ConnectionBudget::caps(20, kThreads).inet; }
};

// Beyond the cap a new connection closes the oldest one that has sent no
// request, with a log line, and is served.
TEST_F(ConnectionCapTest, TheOldestSilentConnectionMakesRoom) {
    ASSERT_EQ(inet_cap(), 19);
    std::vector<int> held;
    for (int i = 0; i < inet_cap(); i++) {
        int s = tcp_connect(stream_port_);
        ASSERT_GE(s, 0);
        held.push_back(s);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(echo_works());
    pollfd p = {held[0], POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    char b;
    EXPECT_EQ(recv(held[0], &b, 1, 0), 0);
    for (size_t i = 1; i < held.size(); i++) {
        pollfd q = {held[i], POLLIN, 0};
        EXPECT_EQ(0, poll(&q, 1, 0)) << i;
    }
    EXPECT_TRUE(log_has("Closed the oldest connection that has sent no request (from 127.0.0.1) for a new TCP "
                        "connection: 19 connections are open"));
    for (int s : held) close(s);
}

// When every connection has sent a request, a new one is closed at once,
// with a log line; once connections go, new ones are served again.
TEST_F(ConnectionCapTest, SurplusConnectionIsClosedAtOnceWhenEachHasSentARequest) {
    std::vector<std::unique_ptr<NetRecordStream>> held;
    for (int i = 0; i < inet_cap(); i++) {
        FileDesc* f = FileDesc::connect_tcp("127.0.0.1", stream_port_, 5000);
        ASSERT_NE(f, nullptr);
        held.push_back(std::make_unique<NetRecordStream>(f, NetRecordStream::TRANSPORT_TCP));
        EchoOrder e(i, "held");
        ControlRestore keep;
        ASSERT_TRUE(e.executeCommand(*held.back()));
        ASSERT_EQ(e.reply_n, i + 1);
    }
    int extra = tcp_connect(stream_port_);
    ASSERT_GE(extra, 0);
    auto t0 = Clock::now();
    pollfd p = {extra, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    char b;
    EXPECT_LE(recv(extra, &b, 1, 0), 0);
    EXPECT_LT(secs(Clock::now() - t0), 1.0);
    close(extra);
    EXPECT_TRUE(log_has("connections are open, the limit (MAX_CONNECTIONS, or what"));
    EXPECT_TRUE(log_has("and each has sent a request."));
    held.clear();
    EXPECT_TRUE(eventually([&] { return echo_works(); }, 3000));
}

// Resident memory of a process, bytes.
int64_t rss_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    return -1;
}

// Opens `n` TCP connections, each announcing a first record of 15 MiB and
// sending as much of it as the socket takes, without a usable header.
std::vector<int> large_unauthenticated_records(int port, int n) {
    std::vector<int> fds;
    std::string junk(1 << 20, 'x');
    const unsigned char mark[4] = {0x80, 0xf0, 0x00, 0x00};
    for (int i = 0; i < n; i++) {
        int s = tcp_connect(port);
        if (s < 0) break;
        send(s, mark, 4, MSG_NOSIGNAL);
        for (int k = 0; k < 16; k++)
            if (send(s, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
        fds.push_back(s);
    }
    return fds;
}

// Connections that send the start of a large first record hold at most the
// unauthenticated cap each before their header is checked: the daemon's
// memory barely grows, the junk ones are refused and closed, others are
// served meanwhile, and a large request with a good header is read whole.
TEST_F(AdmissionTest, UnauthenticatedRecordsHoldLittleMemory) {
    int64_t before = rss_of(daemon_.pid());
    auto t0 = Clock::now();
    std::vector<int> fds = large_unauthenticated_records(stream_port_, 100);
    ASSERT_EQ(fds.size(), 100u);
    std::printf("sent in %.2f s\n", secs(Clock::now() - t0));
    double worst = 0;
    for (int i = 0; i < 3; i++) worst = std::max(worst, echo_seconds());
    int64_t grown = rss_of(daemon_.pid()) - before;
    std::printf("resident memory grew by %.1f MB, worst echo %.3f s\n", grown / 1e6, worst);
    EXPECT_LT(grown, 40ll << 20);
    EXPECT_LT(worst, 1.0);
    EXPECT_TRUE(log_has("Refused a request from unknown@127.0.0.1"));
    // Each junk connection is closed.
    int closed = 0;
    for (int s : fds) {
        pollfd p = {s, POLLIN, 0};
        char b[256];
        if (poll(&p, 1, 3000) == 1 && recv(s, b, sizeof b, MSG_DONTWAIT) <= 0) closed++;
        close(s);
    }
    EXPECT_EQ(closed, 100);
    // A 1 MiB echo, its header verified before the rest is read.
    std::string big(1 << 20, 'b');
    EchoOrder e(5, big.c_str());
    ASSERT_TRUE(ZvNetProcess::executeOrder(e, "127.0.0.1", stream_port_));
    EXPECT_EQ(e.reply_n, 6);
    EXPECT_EQ(e.reply_s.length(), big.size());
}

class UnauthenticatedTotalTest : public AdmissionTest {
protected:
    UnauthenticatedTotalTest() {
        extra_args_.push_back("unauth_total=300000");
        extra_args_.push_back("timeout=30");
    }
};

// Beyond the total of all unauthenticated records the connection that
// would pass it is closed, with a line; the others and new ones are served.
TEST_F(UnauthenticatedTotalTest, ConnectionsBeyondTheTotalAreClosed) {
    std::vector<int> fds;
    const unsigned char mark[4] = {0x80, 0x10, 0x00, 0x00};
    std::string part(40000, 'x');
    // Ten slow records of 40,000 bytes so far: the eighth passes 300,000.
    for (int i = 0; i < 10; i++) {
        int s = tcp_connect(stream_port_);
        ASSERT_GE(s, 0);
        send(s, mark, 4, MSG_NOSIGNAL);
        send(s, part.data(), part.size(), MSG_NOSIGNAL);
        fds.push_back(s);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(log_has("connections that have not authenticated hold 300000 bytes, the limit for all of them."));
    int closed = 0;
    for (int s : fds) {
        pollfd p = {s, POLLIN, 0};
        char b[16];
        if (poll(&p, 1, 500) == 1 && recv(s, b, sizeof b, MSG_DONTWAIT) <= 0) closed++;
    }
    EXPECT_GE(closed, 1);
    EXPECT_LE(closed, 3);
    EXPECT_TRUE(echo_works());
    for (int s : fds) close(s);
}

}  // namespace
