// zvq over 100,000 steps (20,000 jobs of 5): the query's answer decoded
// into jobs, the standard listing of those jobs written to a file, and all
// of it together (decode, listing, release of the jobs), as zvq does it
// once the answer has arrived.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "commands/lib/CmdMessages.h"
#include "commands/zvq/Zvq.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/PrinterToFile.h"
#include "zvapi/model/api/ZvQueryJobs.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/SampleJobs.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

constexpr int kJobs = 20000;
constexpr int kSteps = 5;

// The answer's record: the jobs, then the ending integer.
const std::string& answer() {
    static std::string bytes = [] {
        SampleJobs set;
        set.schedd = "schedd1.example.com";
        set.jobs = kJobs;
        set.steps = kSteps;
        return set.record();
    }();
    return bytes;
}

void decode(ZvQueryJobs& q) {
    NetRecordStream r(answer().data(), static_cast<int>(answer().size()));
    r.skiprecord();
    if (!q.readAnswer(r)) std::abort();
}

// The listing's output goes to a file, as "zvq > file" writes it.
struct FileOutput {
    FILE* fp = std::fopen("/tmp/zvq_bench.out", "w");
    Printer* printer = new Printer(new PrinterToFile(fp, "zvq_bench"), D_ALWAYS);
    FileOutput() { Printer::setDefPrinter(printer); }
    ~FileOutput() {
        Printer::setDefPrinter(nullptr);
        std::fclose(fp);
    }
};

void list(ZvQueryJobs& q) {
    std::vector<Job*> jobs;
    for (Job* j = q.nextObj(); j; j = q.nextObj()) jobs.push_back(j);
    init_default_disp_recs();
    first_trip = 1;
    DisplayJobList(jobs, nullptr, 0, KIND_STANDARD, VARIANT_PLAIN);
    FreeQueryStatusLines();
}

void BM_DecodeAnswer(benchmark::State& st) {
    answer();  // made before the timing
    for (auto _ : st) {
        ZvQueryJobs q;
        decode(q);
    }
    st.counters["bytes"] = static_cast<double>(answer().size());
}
BENCHMARK(BM_DecodeAnswer)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReleaseAnswer(benchmark::State& st) {
    for (auto _ : st) {
        st.PauseTiming();
        auto* q = new ZvQueryJobs;
        decode(*q);
        st.ResumeTiming();
        delete q;
    }
}
BENCHMARK(BM_ReleaseAnswer)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StandardListingToFile(benchmark::State& st) {
    MyName = "zvq";
    ZvQueryJobs q;
    decode(q);
    FileOutput out;
    for (auto _ : st) {
        // nextObj walks the answer once: start it again (neither the decode
        // nor the release of the jobs is timed here).
        st.PauseTiming();
        auto* again = new ZvQueryJobs;
        decode(*again);
        st.ResumeTiming();
        list(*again);
        st.PauseTiming();
        delete again;
        st.ResumeTiming();
    }
}
BENCHMARK(BM_StandardListingToFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeAndListToFile(benchmark::State& st) {
    MyName = "zvq";
    answer();  // made before the timing
    FileOutput out;
    for (auto _ : st) {
        ZvQueryJobs q;
        decode(q);
        list(q);
    }
}
BENCHMARK(BM_DecodeAndListToFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
