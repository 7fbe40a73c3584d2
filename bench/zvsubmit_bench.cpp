// zvsubmit into a negotiator that holds 50,000 queued steps, through the
// stand-in schedd: the program run from exec to exit, by 1 (sequential)
// and by 16 parallel submitters, 512 submissions an iteration. Each
// submission is parsed, sent to the schedd with a MUNGE credential,
// numbered, filed with the central manager (request 7) and answered.
// Needs ZORV_MUNGE_SOCKET and this host's name on a loopback address
// (skipped otherwise). Goal: at least 1,000 jobs a second with 16.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "zvapi/net/Authenticator.h"
#include "zvapi/net/Process.h"

namespace {

// The wait for the schedd's record in the Cluster constructor spells this number out as
// jobs=50000, so a change here has to be made there too, or the wait runs out after 120 seconds
// and the benchmark is skipped.
constexpr int QUEUED = 50000;
// Shared out among the submitters of an iteration: 16 of them make 512 submissions together, about
// 32 each.
constexpr int PER_ITERATION = 512;

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string loopback_host() {
    char h[256] = {};
    if (gethostname(h, sizeof h - 1) != 0) return "";
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_INET;
    if (getaddrinfo(h, nullptr, &hints, &res) != 0) return "";
    bool loop = res != nullptr;
    for (auto* a = res; a; a = a->ai_next)
        loop = loop && (ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) >> 24) == 127;
    freeaddrinfo(res);
    return loop ? std::string(h) : std::string();
}

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Counts the lines that begin with head; the same text further along a line does not count. The
// caller's "235 " ends in a space, so a line starting with 2351 is left out.
int count_lines(const std::string& path, const std::string& head) {
    std::ifstream f(path);
    int n = 0;
    for (std::string line; std::getline(f, line);)
        if (line.compare(0, head.size(), head) == 0) n++;
    return n;
}

bool wait_for(const std::string& path, const std::string& what, int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
        if (slurp(path).find(what) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The cluster: the stand-in master, the negotiator and the stand-in schedd,
// which files 50,000 one-step jobs first. No machine runs anything, so
// every step stays queued. The timing starts once the schedd has the
// eligibility orders of the queued steps.
struct Cluster {
    // why stays empty when the start-up went through; otherwise it holds the reason, and the
    // benchmark skips itself with that text.
    std::string dir, config, jcf, why;
    Process master, cm, schedd;

    // A failed step sets why and returns instead of throwing, so the object still counts as built
    // and its destructor ends whatever was spawned by then.
    Cluster() {
        const char* munge = getenv("ZORV_MUNGE_SOCKET");
        const std::string host = loopback_host();
        if (!munge || !*munge || host.empty()) {
            why = "needs ZORV_MUNGE_SOCKET and this host's name on a loopback address";
            return;
        }
        char tmpl[] = "/tmp/zvsubmitbenchXXXXXX";
        if (!mkdtemp(tmpl)) {
            why = "no scratch directory";
            return;
        }
        dir = tmpl;
        mkdir((dir + "/log").c_str(), 0700);
        mkdir((dir + "/comm").c_str(), 0700);
        const int stream = free_port(), collector = free_port(), mport = free_port(), sport = free_port();
        const std::string me = Authenticator::user_name(getuid()).str();
        config = dir + "/Zorv_config";
        {
            std::ofstream f(config);
            f << "LOG = " << dir << "/log\nCOMM = " << dir << "/comm\nADMIN_FILE = " << dir << "/Zorv_admin\n"
              << "ZORV_USERID = " << me << "\nZORV_ADMIN = " << me << "\nNEGOTIATOR_STREAM_PORT = " << stream
              << "\nNEGOTIATOR_COLLECTOR_PORT = " << collector << "\nMASTER_STREAM_PORT = " << mport
              << "\nSCHEDD_STREAM_PORT = " << sport << "\nNEGOTIATOR_INTERVAL = 5\nMAX_REQUEST_SIZE = 256M\nMUNGE_SOCKET = " << munge
              << "\n";
            std::ofstream a(dir + "/Zorv_admin");
            a << host << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
              << "    schedd_runs_here = true\n    startd_runs_here = false\nsmall: type = class\n"
              << me << ": type = user\nstaff: type = group\nNo_Group: type = group\n";
        }
        jcf = dir + "/job.cmd";
        // The unnamed stream is destroyed at the end of this statement, which closes the file, so
        // the job command file is complete before a submission reads it.
        std::ofstream(jcf) << "# @ class = small\n# @ wall_clock_limit = 10:00\n# @ executable = /bin/true\n"
                              "# @ queue\n";
        const std::string mrec = dir + "/master.rec";
        master.spawn(ZORV_STANDIN_MASTER, {"Zorv_standin_master", std::to_string(mport).c_str(), mrec.c_str()},
                     Process::NULL_STDIO);
        if (!wait_for(mrec + ".port", "", 10)) {
            why = "the stand-in master did not start";
            return;
        }
        setenv("ZORV_CONFIG", config.c_str(), 1);
        cm.spawn(ZORV_NEGOTIATOR, {"Zorv_negotiator"}, Process::NULL_STDIO);
        if (!wait_for(mrec, "67", 30)) {
            why = "the negotiator did not start";
            return;
        }
        const std::string srec = dir + "/schedd.rec";
        schedd.spawn(ZORV_STANDIN_SCHEDD,
                     {"Zorv_standin_schedd", "--negotiator", std::to_string(stream).c_str(), "--jobs",
                      std::to_string(QUEUED).c_str(), "--steps", "1", "--user", me.c_str(), "--class", "small",
                      std::to_string(sport).c_str(), srec.c_str()},
                     Process::NULL_STDIO);
        if (!wait_for(srec, "sent 7 jobs=50000 steps=1 ok=1 ack=1", 120)) {
            why = "the schedd's 50,000 jobs were not filed";
            return;
        }
        // Each filed step's eligibility order (235) goes to the schedd once;
        // the timing starts when those of the queued steps are through.
        for (int i = 0; i < 3000 && count_lines(srec, "235 ") < QUEUED; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Ends the parts in the reverse of their start order. The object is a static of cluster(), so
    // this runs when the benchmark program exits.
    ~Cluster() {
        for (Process* p : {&schedd, &cm, &master}) {
            int st;
            if (p->pid() > 0 && p->poll(st) == 0) {
                p->kill(SIGTERM);
                p->wait();
            }
        }
    }
};

// Built on the first call and shared by both runs, so the 50,000 jobs are filed once. The run with
// 16 submitters therefore comes after the 1,536 submissions (3 iterations of 512) of the run with
// one.
Cluster& cluster() {
    static Cluster c;
    return c;
}

// Called from several threads at once, so it leaves the environment alone and relies on
// ZORV_CONFIG being set before the threads start. Gives zvsubmit's exit status, 126 for a failed
// redirection, 127 for a failed exec and -1 after a signal.
int submit_once(const Cluster& c) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(126);
        // execl takes a variable argument list, so the null that ends it must have pointer type.
        execl(ZVSUBMIT_PATH, "zvsubmit", "-q", c.jcf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void BM_ZvsubmitIntoQueue(benchmark::State& state) {
    Cluster& c = cluster();
    if (!c.why.empty()) {
        state.SkipWithError(c.why.c_str());
        return;
    }
    setenv("ZORV_CONFIG", c.config.c_str(), 1);
    const int submitters = static_cast<int>(state.range(0));
    std::atomic<int> failed{0};
    int64_t done = 0;
    for (auto _ : state) {
        std::atomic<int> next{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < submitters; t++)
            ts.emplace_back([&] {
                // fetch_add returns the value before the addition, so the threads take 0 to 511
                // between them and a slow submission does not hold the others back. A thread
                // leaves on its first number of 512 or more; with 16 threads next ends at 528.
                while (next.fetch_add(1) < PER_ITERATION)
                    if (submit_once(c) != 0) failed++;
            });
        for (auto& t : ts) t.join();
        done += PER_ITERATION;
    }
    // kIsRate divides the total by the elapsed time, and UseRealTime below makes that wall-clock
    // time. This process's CPU time would not do, as the work happens in child processes and
    // daemons. done counts attempts; those that failed are in the next counter.
    state.counters["jobs_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    state.counters["failed"] = failed.load();
    state.counters["queued_before"] = QUEUED;
}
BENCHMARK(BM_ZvsubmitIntoQueue)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
