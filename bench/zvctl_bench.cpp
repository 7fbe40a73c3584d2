// A control order (zvctl -g reconfig) to 1,000 registered hosts of a
// database-kept configuration through the remote-execution path: zvctl from
// exec to exit, the remote shell a stand-in that records its argument
// vector (at once, or after 20 ms like a remote round trip), at most
// ZV_RSH_PARALLEL of them at once. Reported: the time per order for each
// setting; it stays near hosts / parallelism x one shell's run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int HOSTS = 1000;

const std::string& dir() {
    static const std::string d = [] {
        char tmpl[] = "/tmp/zvctlbenchXXXXXX";
        if (!mkdtemp(tmpl)) return std::string();
        std::string d = tmpl;
        // The second stand-in takes 20 ms, as a remote shell's round trip
        // would.
        std::ofstream(d + "/rsh") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << d << "/rsh.log\n";
        std::ofstream(d + "/rsh20") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << d << "/rsh.log\nsleep 0.02\n";
        chmod((d + "/rsh").c_str(), 0755);
        chmod((d + "/rsh20").c_str(), 0755);
        std::ofstream a(d + "/Zorv_admin");
        for (int i = 0; i < HOSTS; i++) a << "node" << i << ".example.com: type = machine\n";
        return d;
    }();
    return d;
}

void configure(int parallel, bool slow) {
    const std::string& d = dir();
    std::ofstream(d + "/Zorv_config") << "LOG = " << d << "\nADMIN_FILE = " << d << "/Zorv_admin\nZORV_ADMIN = "
                                      << (std::getenv("USER") ? std::getenv("USER") : "root")
                                      << "\nZORV_DB = benchdsn\nZV_RSH_COMMAND = " << d
                                      << (slow ? "/rsh20" : "/rsh") << "\nZV_CONFIGURATOR = /bin/true\nZV_RSH_PARALLEL = " << parallel << "\n";
}

// zvctl -g reconfig, its output to /dev/null; its exit status.
int order() {
    const std::string config = "ZORV_CONFIG=" + dir() + "/Zorv_config";
    std::vector<char*> envp;
    for (char** e = environ; e && *e; e++)
        if (std::strncmp(*e, "ZORV_CONFIG=", 12) != 0) envp.push_back(*e);
    envp.push_back(const_cast<char*>(config.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("zvctl"), const_cast<char*>("-q"), const_cast<char*>("-g"),
                    const_cast<char*>("reconfig"), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("/dev/null", O_RDWR);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execve(ZVCTL_PATH, argv, envp.data());
        _exit(127);
    }
    int st = -1;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void BM_ZvctlRegisteredHosts(benchmark::State& state) {
    const int parallel = static_cast<int>(state.range(0));
    configure(parallel, state.range(1) != 0);
    const std::string log = dir() + "/rsh.log";
    for (auto _ : state) {
        std::remove(log.c_str());
        if (order() != 0) state.SkipWithError("zvctl failed");
    }
    // Every host got its one remote shell.
    std::ifstream in(log);
    int lines = 0;
    for (std::string l; std::getline(in, l);) lines++;
    if (lines != HOSTS) state.SkipWithError("not every host was served");
    state.counters["hosts"] = HOSTS;
    state.counters["parallel"] = parallel;
}
// Arguments: the parallelism, and 1 for the 20 ms remote shell.
BENCHMARK(BM_ZvctlRegisteredHosts)
    ->ArgsProduct({{1, 4, 16, 64}, {0, 1}})
    ->ArgNames({"parallel", "slow"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
