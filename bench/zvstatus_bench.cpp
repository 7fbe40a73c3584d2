// zvstatus over 10,000 machines.
//
// BM_ZvstatusDecodeAndList: the command's own work on the machine query's
// answer (10,000 machines as the machine router writes them): decoding it,
// building the records, sorting and printing the standard table with the
// summary (to /dev/null). Goal: well under 1 s.
//
// BM_ZvstatusEndToEnd: the program run against the real daemon with the
// stand-in startd playing 10,000 machines (needs ZORV_MUNGE_SOCKET and this
// host's name on a loopback address; skipped otherwise): one zvstatus
// process per iteration, from exec to exit. Goal: under 1 s.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/zvstatus/Pass.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/PrinterToFile.h"
#include "zvapi/model/machine/MachineRouter.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/Process.h"

namespace {

constexpr int MACHINES = 10000;

class BenchMachine : public ZvMachine {
public:
    explicit BenchMachine(const std::string& n) { name_ = n.c_str(); }
    void set_running(int n) { running_tasks_reported_ = n; }
};

// The lambda runs on the first call and its result is kept, so the encoding happens once and
// outside the timed loop. An empty string means that a step of the encoding failed.
const std::string& answer_bytes() {
    static const std::string bytes = [] {
        std::vector<Ref<BenchMachine>> ms;
        MachineRouter r;
        for (int i = 0; i < MACHINES; ++i) {
            Ref<BenchMachine> m(new BenchMachine("node" + std::to_string(i) + ".cluster.example.com"), "bench");
            m->set_architecture(i % 3 ? "x86_64" : "ppc64le");
            m->set_opsys("Linux");
            m->set_startd_state(i % 10 ? "Idle" : "Busy");
            m->set_schedd_state(i % 50 ? 7 : 0);
            m->set_cpus(64);
            m->set_real_memory(256 * 1024);
            m->set_load_average(i % 17);
            m->set_running(i % 5);
            m->resources().add(new ZvResource("ConsumableCpus", 64));
            m->resources().add(new ZvResource("ConsumableMemory", 256 * 1024));
            // The router is given a plain pointer; the Ref kept in ms holds the machine alive
            // until route_machines has written it.
            r.addHost(m.get());
            ms.push_back(m);
        }
        // Encodes into memory, with no socket. The order is the machines, the ending integer, then
        // the end of the record; the first failure stops the chain and gives the empty string.
        NetRecordStream w(XDR_ENCODE);
        int ending = 1;
        if (!r.route_machines(w, [](const ZvMachine&) { return true; }, "bench") || !w.route(ending) ||
            !w.endofrecord(TRUE))
            return std::string();
        return w.memory_bytes();
    }();
    return bytes;
}

void BM_ZvstatusDecodeAndList(benchmark::State& state) {
    const std::string& bytes = answer_bytes();
    if (bytes.empty()) {
        state.SkipWithError("the answer did not encode");
        return;
    }
    Printer* sink = new Printer(new PrinterToFile("/dev/null", "a"), D_ALWAYS);
    Printer::setDefPrinter(sink);
    auto cluster = Ref<ZvClusterStatus>::make("bench");
    // Steps by two, so the cluster names node0, node2 and so on up to node9998: 5,000 of the
    // 10,000 machines. The names must be spelled as answer_bytes spells them to mean the same
    // machines.
    for (int i = 0; i < MACHINES; i += 2) cluster->machine_list.push_back(("node" + std::to_string(i) + ".cluster.example.com").c_str());
    cluster->scheduler_name = "BACKFILL";
    CentralManager = "cm";
    zvs_set(&activeCM, "cm");
    for (auto _ : state) {
        // Decoding uses the stream up, so an iteration takes a new one over the same bytes.
        // skiprecord comes first because a record stream has to be moved to the start of a record
        // before it is read.
        NetRecordStream in(bytes.data(), (int)bytes.size());
        in.skiprecord();
        ZvQueryMachines q;
        if (!q.decodeAnswer(in) || q.count() != MACHINES) {
            state.SkipWithError("the answer did not decode");
            break;
        }
        StatusOptions o;
        list_machines(o, q, cluster.get(), "");
    }
    Printer::setDefPrinter(nullptr);
    state.counters["machines"] = MACHINES;
    state.counters["answer_MB"] = (double)bytes.size() / 1e6;
}
BENCHMARK(BM_ZvstatusDecodeAndList)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- end to end

// A free TCP port on the loopback address.
int free_port() {
    // sin_port stays 0 from the braces, which asks the kernel to pick an unused port; getsockname
    // then reads which one it picked. If either call fails the result is 0.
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

// This host's name when it names loopback addresses only ("" otherwise).
std::string loopback_host() {
    char h[256] = {};
    if (gethostname(h, sizeof h - 1) != 0) return "";
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_INET;
    if (getaddrinfo(h, nullptr, &hints, &res) != 0) return "";
    // An empty address list counts as no loopback. After that a single address whose top byte is
    // not 127 clears loop for good, whatever the others are.
    bool loop = res != nullptr;
    for (auto* a = res; a; a = a->ai_next)
        loop = loop && (ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) >> 24) == 127;
    freeaddrinfo(res);
    return loop ? std::string(h) : std::string();
}

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return s;
}

// Runs zvstatus with the arguments, its output to `out`; its exit status.
int run_zvstatus(const std::string& config, const std::vector<std::string>& args, const std::string& out) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ZORV_CONFIG", config.c_str(), 1);
        // 126 marks a failed redirection and 127 a failed exec; both are non-zero, so callers see
        // a failed run. _exit leaves without flushing the stdio buffers copied from the parent,
        // whose text could otherwise come out twice.
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(126);
        std::vector<char*> argv = {const_cast<char*>(ZVSTATUS_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ZVSTATUS_PATH, argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

size_t lines_of(const std::string& text) { return (size_t)std::count(text.begin(), text.end(), '\n'); }

void BM_ZvstatusEndToEnd(benchmark::State& state) {
    const char* munge = getenv("ZORV_MUNGE_SOCKET");
    const std::string host = loopback_host();
    if (!munge || !*munge || host.empty()) {
        state.SkipWithError("needs ZORV_MUNGE_SOCKET and this host's name on a loopback address");
        return;
    }
    char tmpl[] = "/tmp/zvstatusbenchXXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string dir = tmpl;
    mkdir((dir + "/log").c_str(), 0700);
    mkdir((dir + "/comm").c_str(), 0700);
    const int stream = free_port(), collector = free_port(), master = free_port(), schedd = free_port(),
              startd = free_port();
    const std::string me = Authenticator::user_name(getuid()).str();
    const std::string config = dir + "/Zorv_config";
    {
        // The enclosing block closes both files at its end, so their text is written out before a
        // daemon is started to read them.
        std::ofstream f(config);
        f << "LOG = " << dir << "/log\nCOMM = " << dir << "/comm\nADMIN_FILE = " << dir << "/Zorv_admin\n"
          << "ZORV_USERID = " << me << "\nZORV_ADMIN = " << me << "\nNEGOTIATOR_STREAM_PORT = " << stream
          << "\nNEGOTIATOR_COLLECTOR_PORT = " << collector << "\nMASTER_STREAM_PORT = " << master
          << "\nSCHEDD_STREAM_PORT = " << schedd << "\nSTARTD_STREAM_PORT = " << startd
          << "\nNEGOTIATOR_INTERVAL = 1\nMUNGE_SOCKET = " << munge << "\n";
        std::ofstream a(dir + "/Zorv_admin");
        a << host << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
          << "small: type = class\n";
        // The last two bytes of the address come from i: 0 gives 2.2, 249 gives 2.251, 250 gives
        // 3.2 and 9999 gives 41.251, so no two machines share an address.
        for (int i = 0; i < MACHINES; ++i)
            a << "127.0." << 2 + i / 250 << "." << 2 + i % 250
              << ": type = machine\n    schedd_runs_here = false\n    class = small(2)\n";
    }
    Process master_p, cm_p, startd_p;
    // Ends the daemons in the reverse of the order they were started. The tests pass over one that
    // was not spawned or has already ended, and wait reaps the one just killed.
    auto stop = [&] {
        for (Process* p : {&startd_p, &cm_p, &master_p}) {
            int st;
            if (p->pid() > 0 && p->poll(st) == 0) {
                p->kill(SIGKILL);
                p->wait();
            }
        }
    };
    const std::string mrec = dir + "/master.rec";
    master_p.spawn(ZORV_STANDIN_MASTER, {"Zorv_standin_master", std::to_string(master).c_str(), mrec.c_str()},
                   Process::NULL_STDIO);
    for (int i = 0; i < 100 && access((mrec + ".port").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    setenv("ZORV_CONFIG", config.c_str(), 1);
    cm_p.spawn(ZORV_NEGOTIATOR, {"Zorv_negotiator"}, Process::NULL_STDIO);
    const std::string out = dir + "/zvstatus.out";
    // The daemon answers once it dispatches.
    bool up = false;
    // Up to 600 tries with 100 ms between them. A run that fails still proves that the daemon
    // answers when it prints "no machine status", since the startd is not started yet. stderr is
    // discarded, so the text is looked for on standard output.
    for (int i = 0; i < 600 && !up; ++i) {
        up = run_zvstatus(config, {"-r", "%n"}, out) == 0 || slurp(out).find("no machine status") != std::string::npos;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string srec = dir + "/startd.rec";
    startd_p.spawn(ZORV_STANDIN_STARTD,
                   {"Zorv_standin_startd", "--negotiator", std::to_string(stream).c_str(), "--machines",
                    std::to_string(MACHINES).c_str(), "--interval", "0", "--cpus", "64", "--mcms", "4",
                    std::to_string(startd).c_str(), srec.c_str()},
                   Process::NULL_STDIO);
    // Every machine reported and shows in the listing.
    bool all = false;
    // Left at once if the daemon did not come up. The format gives a line per machine, so exactly
    // 10,000 lines end the wait; 600 tries with 500 ms between them allow at least five minutes.
    for (int i = 0; i < 600 && up && !all; ++i) {
        all = run_zvstatus(config, {"-r", "%n"}, out) == 0 && lines_of(slurp(out)) == (size_t)MACHINES;
        if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (!all) {
        stop();
        state.SkipWithError("the daemon did not list every machine");
        return;
    }
    int failed = 0;
    for (auto _ : state) {
        // The time covers the fork, the exec, the program's run and the wait for it. It is handed
        // over by SetIterationTime because the benchmark is registered with UseManualTime.
        auto t0 = std::chrono::steady_clock::now();
        if (run_zvstatus(config, {}, out) != 0) ++failed;
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const std::string listing = slurp(out);
    // The table's rows: the lines before the empty one, less the header.
    const size_t table_end = listing.find("\n\n");
    // The substring keeps the newline of the last row. A header and 10,000 rows give 10,001
    // newlines, and taking off the header leaves 10,000. Without an empty line the counter is 0.
    state.counters["machines_listed"] =
        table_end == std::string::npos ? 0.0 : (double)lines_of(listing.substr(0, table_end + 1)) - 1;
    state.counters["failed_runs"] = failed;
    stop();
    unsetenv("ZORV_CONFIG");
}
BENCHMARK(BM_ZvstatusEndToEnd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
