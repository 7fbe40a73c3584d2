// Manager failover on loopback (run as root, with a munged: the heartbeats
// carry credentials): two masters, each in a host-name namespace of its own
// (the primary central manager 127.0.2.10 and its alternate 127.0.2.20).
// The primary falls silent (its master frozen, its negotiator killed); the
// figure is the time until the alternate becomes the active central
// manager. Goal: within heartbeat interval x retries plus 1 s (here 1 s x 2
// + 1 s = 3 s). Argument 1: the same two machines as the primary and the
// alternate region manager of a region (the stand-in region manager), the
// central manager elsewhere.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "zvapi/net/Process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHeartbeat = 1, kRetries = 2;

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

std::string slurp(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

template <class Pred>
bool wait_for(Pred p, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (!p()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Side {
    explicit Side(const char* n) : name(n) {}
    std::string name, dir;
    int stream = 0, dgram = 0;
    Process master;
    std::string log() const { return slurp(dir + "/log/MasterLog"); }
};

struct Pair {
    explicit Pair(bool r) : regions(r) {}
    bool regions;
    std::string root;
    Side p{"127.0.2.10"};
    Side a{"127.0.2.20"};
    int cm = 0, collector = 0, schedd = 0, startd = 0;

    bool prepare() {
        char tmpl[] = "/tmp/zorv-failover-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        root = tmpl;
        chmod(root.c_str(), 0755);
        cm = free_port();
        collector = free_port();
        schedd = free_port();
        startd = free_port();
        for (Side* s : {&p, &a}) {
            s->dir = root + "/" + s->name;
            mkdir(s->dir.c_str(), 0755);
            mkdir((s->dir + "/log").c_str(), 0755);
            mkdir((s->dir + "/comm").c_str(), 0755);
            s->stream = free_port();
            s->dgram = free_port();
        }
        for (Side* s : {&p, &a}) {
            {
                std::ofstream f(s->dir + "/Zorv_admin");
                const char* primary = regions ? "region = east\n    region_manager = true" : "central_manager = true";
                const char* alternate =
                    regions ? "region = east\n    region_manager = alternate" : "central_manager = alternate";
                f << "default: type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n"
                  << p.name << ": type = machine\n    " << primary << "\n    master_stream_port = " << p.stream
                  << "\n    master_dgram_port = " << p.dgram << "\n"
                  << a.name << ": type = machine\n    " << alternate << "\n    master_stream_port = " << a.stream
                  << "\n    master_dgram_port = " << a.dgram << "\n";
                if (regions) f << "127.0.2.99: type = machine\n    central_manager = true\n";
            }
            std::ofstream f(s->dir + "/Zorv_config");
            f << "LOG = " << s->dir << "/log\nCOMM = " << s->dir << "/comm\nADMIN_FILE = " << s->dir
              << "/Zorv_admin\nZORV_USERID = root\nZORV_ADMIN = root\nNEGOTIATOR_STREAM_PORT = " << cm
              << "\nNEGOTIATOR_COLLECTOR_PORT = " << collector << "\nMASTER_STREAM_PORT = " << s->stream
              << "\nMASTER_DGRAM_PORT = " << s->dgram << "\nSCHEDD_STREAM_PORT = " << schedd
              << "\nSTARTD_STREAM_PORT = " << startd << "\nMASTER = " << ZORV_MASTER << "\nMASTER_LOG = " << s->dir
              << "/log/MasterLog\nMASTER_DEBUG = D_FULLDEBUG\nNEGOTIATOR = " << ZORV_NEGOTIATOR
              << "\nSTARTER = /bin/true\nMAIL = /bin/true\nRESTARTS_PER_HOUR = 120\n"
              << "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = " << kHeartbeat << "\nCENTRAL_MANAGER_TIMEOUT = " << kRetries
              << "\nREGION_MGR = " << ZORV_STANDIN_RMGR << "\nREGION_MGR_STREAM_PORT = " << free_port() << "\n";
        }
        return true;
    }
    bool start(Side& s) {
        setenv("ZORV_CONFIG", (s.dir + "/Zorv_config").c_str(), 1);
        setenv("ZORV_STANDIN_REGMGR_ARGS",
               ("--role region --master " + std::to_string(s.stream) + " 0 " + s.dir + "/regmgr.rec").c_str(), 1);
        unsetenv("QRYHELPER_ENABLED");
        bool ok = s.master.spawn("/usr/bin/unshare",
                                 {"unshare", "--uts", "/bin/sh", "-c", "hostname \"$1\" && exec \"$2\" -f", "sh",
                                  s.name.c_str(), ZORV_MASTER},
                                 Process::NULL_STDIO) > 0;
        unsetenv("ZORV_CONFIG");
        unsetenv("ZORV_STANDIN_REGMGR_ARGS");
        return ok;
    }
    // The pid of the family's manager daemon on a side (-1: not started).
    pid_t manager(const Side& s) const {
        std::string l = s.log(), head = std::string(regions ? "Zorv_regmgr" : "Zorv_negotiator") + " started, pid = ";
        size_t at = l.rfind(head);
        return at == std::string::npos ? -1 : std::atoi(l.c_str() + at + head.size());
    }
    void stop() {
        for (Side* s : {&p, &a}) {
            s->master.kill(SIGCONT);
            s->master.kill(SIGTERM);
            s->master.wait();
        }
        if (root.rfind("/tmp/zorv-failover-bench-", 0) == 0) std::system(("rm -rf " + root).c_str());
    }
};

void BM_TakeOverAfterPrimaryFallsSilent(benchmark::State& state) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 || !std::getenv("ZORV_MUNGE_SOCKET")) {
        state.SkipWithError("needs root, unshare and ZORV_MUNGE_SOCKET");
        return;
    }
    const bool regions = state.range(0) == 1;
    double worst = 0;
    for (auto _ : state) {
        Pair pr(regions);
        if (!pr.prepare() || !pr.start(pr.a) ||
            !wait_for([&] { return pr.a.log().find("listening on stream port") != std::string::npos; },
                      std::chrono::seconds(10)) ||
            !pr.start(pr.p) || !wait_for([&] { return pr.manager(pr.p) > 0; }, std::chrono::seconds(10)) ||
            !wait_for([&] { return count(pr.a.log(), "Received heartbeat from machine = 127.0.2.10") >= 3; },
                      std::chrono::seconds(15))) {
            state.SkipWithError("the two masters did not come up");
            pr.stop();
            return;
        }
        // Fall silent just after a heartbeat went out: the worst case.
        const int heard = count(pr.a.log(), "Received heartbeat from machine = 127.0.2.10");
        wait_for([&] { return count(pr.a.log(), "Received heartbeat from machine = 127.0.2.10") > heard; },
                 std::chrono::seconds(3));
        const pid_t manager = pr.manager(pr.p);
        auto t0 = Clock::now();
        pr.p.master.kill(SIGSTOP);
        kill(manager, SIGKILL);
        const std::string active = regions ? "will become an active region manager" : "will become an active central manager";
        if (!wait_for([&] { return pr.a.log().find(active) != std::string::npos; }, std::chrono::seconds(30))) {
            state.SkipWithError("no take-over");
            pr.stop();
            return;
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        worst = std::max(worst, s);
        state.SetIterationTime(s);
        pr.stop();
    }
    state.counters["worst_s"] = worst;
    state.counters["goal_s"] = kHeartbeat * kRetries + 1;
}
BENCHMARK(BM_TakeOverAfterPrimaryFallsSilent)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
