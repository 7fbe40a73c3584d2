// Zorv_master on loopback (run as root): the time from the master's start
// to the negotiator taking connections on its port (goal under 2 s), and
// from a daemon's death (SIGKILL to the negotiator) to the master having
// started it again (goal: within the restart period plus 100 ms; the first
// restart of a series comes at once).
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

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::string slurp(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A machine of one daemon, the negotiator, in a scratch directory.
struct Machine {
    std::string dir;
    int cm_port = 0;
    Process master;

    bool start() {
        char tmpl[] = "/tmp/zorv-master-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        mkdir((dir + "/log").c_str(), 0755);
        mkdir((dir + "/comm").c_str(), 0755);
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        cm_port = free_port();
        {
            std::ofstream a(dir + "/Zorv_admin");
            a << host << ": type = machine\n    central_manager = true\n    schedd_runs_here = false\n"
              << "    startd_runs_here = false\n";
        }
        {
            std::ofstream f(dir + "/Zorv_config");
            f << "LOG = " << dir << "/log\nCOMM = " << dir << "/comm\nADMIN_FILE = " << dir
              << "/Zorv_admin\nZORV_USERID = root\nZORV_ADMIN = root\nNEGOTIATOR_STREAM_PORT = " << cm_port
              << "\nNEGOTIATOR_COLLECTOR_PORT = " << free_port() << "\nMASTER_STREAM_PORT = " << free_port()
              << "\nMASTER_DGRAM_PORT = " << free_port() << "\nSCHEDD_STREAM_PORT = " << free_port()
              << "\nSTARTD_STREAM_PORT = " << free_port() << "\nMASTER = " << ZORV_MASTER << "\nMASTER_LOG = " << dir
              << "/log/MasterLog\nNEGOTIATOR = " << ZORV_NEGOTIATOR
              << "\nSTARTER = /bin/true\nMAIL = /bin/true\nRESTARTS_PER_HOUR = 120\n";
        }
        setenv("ZORV_CONFIG", (dir + "/Zorv_config").c_str(), 1);
        unsetenv("QRYHELPER_ENABLED");
        bool ok = master.spawn(ZORV_MASTER, {"Zorv_master", "-f"}, Process::NULL_STDIO) > 0;
        unsetenv("ZORV_CONFIG");
        return ok;
    }
    void stop() {
        master.kill(SIGTERM);
        master.wait();
        std::string cmd = "rm -rf " + dir;
        if (dir.rfind("/tmp/zorv-master-bench-", 0) == 0) std::system(cmd.c_str());
    }
    int started(const char* name) const {
        std::string l = slurp(dir + "/log/MasterLog"), head = std::string(name) + " started, pid = ";
        int n = 0;
        for (size_t p = l.find(head); p != std::string::npos; p = l.find(head, p + 1)) n++;
        return n;
    }
    pid_t last_pid(const char* name) const {
        std::string l = slurp(dir + "/log/MasterLog"), head = std::string(name) + " started, pid = ";
        size_t p = l.rfind(head);
        return p == std::string::npos ? -1 : std::atoi(l.c_str() + p + head.size());
    }
};

template <class Pred>
bool wait_for(Pred p, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (!p()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void BM_MasterStartToNegotiatorAccepting(benchmark::State& state) {
    if (geteuid() != 0) {
        state.SkipWithError("the master runs as root");
        return;
    }
    for (auto _ : state) {
        Machine m;
        auto t0 = Clock::now();
        if (!m.start() || !wait_for([&] { return accepts(m.cm_port); }, std::chrono::seconds(10))) {
            state.SkipWithError("the negotiator did not come up");
            m.stop();
            return;
        }
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(s);
        state.counters["seconds"] = s;
        m.stop();
    }
}
BENCHMARK(BM_MasterStartToNegotiatorAccepting)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_DaemonDeathToRestart(benchmark::State& state) {
    if (geteuid() != 0) {
        state.SkipWithError("the master runs as root");
        return;
    }
    Machine m;
    if (!m.start() || !wait_for([&] { return m.started("Zorv_negotiator") == 1; }, std::chrono::seconds(10))) {
        state.SkipWithError("the negotiator did not start");
        m.stop();
        return;
    }
    for (auto _ : state) {
        int before = m.started("Zorv_negotiator");
        pid_t pid = m.last_pid("Zorv_negotiator");
        // Let it take connections, so each death is of a running daemon.
        wait_for([&] { return accepts(m.cm_port); }, std::chrono::seconds(10));
        auto t0 = Clock::now();
        kill(pid, SIGKILL);
        if (!wait_for([&] { return m.started("Zorv_negotiator") > before; }, std::chrono::seconds(40))) {
            state.SkipWithError("not restarted");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    // RESTARTS_PER_HOUR 120: the period is 30 s; the delays grow from 0.
    state.counters["period_ms"] = 30000;
    m.stop();
}
// Two deaths in a row: the first restart at once, the second after 250 ms.
BENCHMARK(BM_DaemonDeathToRestart)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
