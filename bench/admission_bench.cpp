// A listener holding some 20,000 hostile connections (half trickle a byte a
// second, half send nothing) while a well-behaved client asks: the latency of
// its requests (Unix socket; TCP with a MUNGE credential too when
// ZORV_MUNGE_SOCKET is set), and the server's threads, descriptors and
// resident memory. The connections come from two child processes, so that
// each process stays within RLIMIT_NOFILE (raised to its hard limit; the
// server must hold them all, so the count is a little under that limit).
#include <benchmark/benchmark.h>

#include "ProcStatus.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zvapi/core/Thread.h"
#include "zvapi/net/NetProcess.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/NetSettings.h"
#include "zvapi/net/Protocol.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

constexpr int REQ_ECHO = 5;

int echo(ZvStream& s, Machine*, void*) {
    int n = 0;
    s.decode();
    if (!s.route(n)) return 0;
    n++;
    s.encode();
    return s.route(n) && s.endofrecord(TRUE);
}

struct EchoOrder : OutboundTransAction {
    EchoOrder() : OutboundTransAction(REQ_ECHO, SOCKET_STREAM) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        int n = 1;
        status = stream->route(n) && stream->endofrecord(TRUE);
        if (!status) return;
        stream->decode();
        status = stream->skiprecord() && stream->route(n) && n == 2;
    }
};

class Server : public NetProcess {
public:
    Server() {
        initCommandTable(16);
        commandTable()->set(REQ_ECHO, "Echo", &echo);
        char tmpl[] = "/tmp/zorv-admission-bench-XXXXXX";
        if (mkdtemp(tmpl)) {
            dir_ = tmpl;
            path_ = dir_ + "/socket";
        }
        startStreamConnectionThread();
        startUnixConnectionThread();
        waitListenersOpen();
    }
    ~Server() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const char* netprocessUnixPath() override { return path_.c_str(); }
    string path_;

private:
    string dir_;
};

// A child holding `count` connections to the port; the first `trickle` of
// them send a byte a second (a record mark that announces more than comes).
pid_t spawn_holder(int port, int count, int trickle) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    static int fds[20000];
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int have = 0;
    for (int i = 0; i < count && i < 20000; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            if (s >= 0) close(s);
            break;
        }
        fds[have++] = s;
    }
    const unsigned char mark[4] = {0x80, 0x00, 0x10, 0x00};
    for (int k = 0;; k++) {
        unsigned char b = k < 4 ? mark[k] : 'x';
        for (int i = 0; i < have && i < trickle; i++) send(fds[i], &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        sleep(1);
    }
}

void BM_WellBehavedClientBesideHostileConnections(benchmark::State& state) {
    const int total = static_cast<int>(state.range(0));
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    NetSettings s = NetSettings::get();
    s.maxConnections = total + 100;
    s.requestTimeout = 600;  // the hostile connections stay for the whole run
    NetSettings::set(s);
    Server server;
    int held = total < static_cast<int>(rl.rlim_max) - 64 ? total : static_cast<int>(rl.rlim_max) - 64;
    pid_t a = spawn_holder(server.streamPort(), held / 2, held / 2);
    pid_t b = spawn_holder(server.streamPort(), held - held / 2, 0);
    // Wait until the listener holds them all (or stops growing).
    int last = -1;
    for (int i = 0; i < 600; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int now = server.openConnections();
        if (now >= held || (now == last && now > 0 && i > 50)) break;
        last = now;
    }
    bool tcp = std::getenv("ZORV_MUNGE_SOCKET") != nullptr;
    double worst = 0, worst_tcp = 0;
    int failed = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        EchoOrder o;
        if (!ZvNetProcess::executeOrderUnix(o, server.path_.c_str())) failed++;
        double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (d > worst) worst = d;
        if (tcp) {
            t0 = std::chrono::steady_clock::now();
            EchoOrder t;
            if (!ZvNetProcess::executeOrder(t, "127.0.0.1", server.streamPort())) failed++;
            d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (d > worst_tcp) worst_tcp = d;
        }
    }
    state.counters["hostile_connections"] = server.openConnections();
    state.counters["worst_unix_ms"] = worst * 1000;
    if (tcp) state.counters["worst_tcp_ms"] = worst_tcp * 1000;
    state.counters["failed"] = failed;
    state.counters["threads"] = status_value("Threads");
    state.counters["fds"] = open_fds();
    state.counters["rss_kB"] = status_value("VmRSS");
    kill(a, SIGKILL);
    kill(b, SIGKILL);
    waitpid(a, nullptr, 0);
    waitpid(b, nullptr, 0);
    server.shutdown();
}
BENCHMARK(BM_WellBehavedClientBesideHostileConnections)->Arg(20000)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
