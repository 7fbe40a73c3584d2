// zvsummary over a history of 1,000,000 jobs (one step each; 500 users, 40
// classes, 20 groups, 10 accounts, 200 machines, over a year).
//
// BM_ZvsummaryLibrary: the accounting call over the file and the tables
// printed (to /dev/null); the default sections and report, and all of
// them (-d all -r all). BM_ZvsummaryProgram: the program from exec to
// exit, its output to /dev/null. Goal: under 5 s.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "zvapi/core/Printer.h"
#include "zvapi/core/PrinterToFile.h"
#include "zvapi/model/api/ZvSummary.h"

namespace {

constexpr int JOBS = 1000000;

// Writes the file on the first call and returns the same path from then on; an empty path means
// that no temporary file could be made. The values come from i by remainders, so the content is
// the same in each run.
const std::string& history() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/zvsummarybenchXXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return std::string();
        FILE* f = fdopen(fd, "w");
        HistoryRecord r;
        for (int i = 1; i <= JOBS; i++) {
            r.job = "submit" + std::to_string(i % 4) + ".example.com." + std::to_string(i);
            r.step = r.job + ".0";
            r.jobName = i % 3 ? "job" + std::to_string(i % 1000) : "";
            r.user = "user" + std::to_string(i % 500);
            r.group = "group" + std::to_string(i % 20);
            r.unixgroup = "unix" + std::to_string(i % 7);
            r.cls = "class" + std::to_string(i % 40);
            r.account = i % 10 ? "acct" + std::to_string(i % 10) : "";
            // Jobs are queued 31 seconds apart, which spreads 1,000,000 of them over 31,000,000
            // seconds, about 359 days.
            r.queued = 1700000000 + static_cast<int64_t>(i) * 31;
            // Every eleventh job did not start: i = 11 is queued at 1700000341, has started 0,
            // completes at 1700000352 (queued + 11) and gets code 1002, state notrun and no
            // machines.
            r.started = i % 11 ? r.queued + i % 3600 : 0;
            r.completed = (r.started ? r.started : r.queued) + i % 7200;
            r.code = i % 11 ? 0 : 1002;
            r.state = i % 11 ? "completed" : "notrun";
            r.nodes = 1 + i % 4;
            r.tasks = r.nodes * 8;
            // The cast comes before the product because the product outgrows 32 bits: 7199 *
            // 8000000 is 57,592,000,000.
            r.stepCpuUs = static_cast<int64_t>(i % 7200) * 8000000;
            r.starterCpuUs = i % 1000;
            // r is reused for the whole file and the names are appended, so without this a line
            // would carry the machines of those before it.
            r.machines.clear();
            for (int n = 0; n < r.nodes && r.started; n++)
                r.machines.push_back("node" + std::to_string((i + n) % 200) + ".example.com");
            std::fputs(format_history_line(r).c_str(), f);
        }
        std::fclose(f);
        return std::string(tmpl);
    }();
    return path;
}

void run_summary(benchmark::State& state, int sections, int reports) {
    const std::string& path = history();
    if (path.empty()) {
        state.SkipWithError("no history file");
        return;
    }
    Printer::setDefPrinter(new Printer(new PrinterToFile("/dev/null", "a"), D_ALWAYS));
    const int64_t window[4] = {0, 0, 0, 0};
    for (auto _ : state) {
        // This call takes reports before sections, the reverse of run_summary's own order. Its
        // result is not handed back as a value: display_lists prints what it left in the library,
        // so the two stay together in the timed loop.
        if (zvsummary(path.c_str(), &format, 2, nullptr, nullptr, nullptr, nullptr, nullptr, "", nullptr, reports,
                      sections, window, 210, 0) != 0) {
            state.SkipWithError("the summary failed");
            break;
        }
        display_lists();
    }
    // Reached after a failed summary too, since the break leaves just the loop.
    Printer::setDefPrinter(nullptr);
    state.counters["jobs"] = JOBS;
}

void BM_ZvsummaryLibrary(benchmark::State& state) { run_summary(state, 15, 2); }
BENCHMARK(BM_ZvsummaryLibrary)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ZvsummaryLibraryAll(benchmark::State& state) { run_summary(state, 2047, 31); }
BENCHMARK(BM_ZvsummaryLibraryAll)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ZvsummaryProgram(benchmark::State& state) {
    const std::string& path = history();
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            if (!std::freopen("/dev/null", "w", stdout)) _exit(126);
            execl(ZVSUMMARY_PATH, "zvsummary", path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("zvsummary failed");
            break;
        }
    }
    state.counters["jobs"] = JOBS;
}
// The work is done in a child process, so the wall-clock column shows it; the CPU column covers
// this process alone.
BENCHMARK(BM_ZvsummaryProgram)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace


