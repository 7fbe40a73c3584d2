// The job query over 100,000 steps in 20,000 jobs (5 steps each, as a
// schedd submits them; 1% of the jobs belong to "bob"): the all-jobs answer
// encoded into a memory sink, how long "global_steppath" is held for its
// copy, a 1% owner filter, and the query helper's refresh of that queue
// (the central manager's answer, then the helper decoding it and swapping
// its copy in).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "cm/handlers/JobQuery.h"
#include "cm/qryhelper/GetJobsFromCM.h"
#include "cm/qryhelper/QryHelper.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/model/job/SampleJobs.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

constexpr int JOBS = 20000;
constexpr int STEPS_PER_JOB = 5;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Decodes a record of jobs (as the intake and the helper's refresh do).
std::vector<Ref<cmJob>> decode_jobs(const std::string& bytes) {
    NetRecordStream in(bytes.data(), static_cast<int>(bytes.size()));
    in.skiprecord();
    std::vector<Ref<cmJob>> jobs;
    cmqryhelper::GetJobsFromCM::read_answer(in, jobs);
    return jobs;
}

// One daemon object (the query helper's: the central manager's with its
// copy-swapping), its indexes filled with the queue.
struct Queue {
    std::unique_ptr<cmqryhelper::QryHelper> daemon;
    Queue() {
        ConfigSource src;
        src.config_text = "ADMIN_FILE =\nNEGOTIATOR_INTERVAL = 0\n";
        ZvConfig::load(src);
        daemon = std::make_unique<cmqryhelper::QryHelper>();
        SampleJobs mine;
        mine.schedd = "schedd1";
        mine.jobs = JOBS - JOBS / 100;
        mine.steps = STEPS_PER_JOB;
        SampleJobs bobs = mine;
        bobs.user = "bob";
        bobs.jobs = JOBS / 100;
        bobs.first = mine.jobs;
        std::vector<Ref<cmJob>> jobs = decode_jobs(mine.record());
        std::vector<Ref<cmJob>> more = decode_jobs(bobs.record());
        for (auto& j : more) jobs.push_back(j);
        daemon->replace_copy(jobs);
    }
    jobquery::Source source() {
        jobquery::Source s;
        s.steps = &daemon->paths.global_steppath;
        s.jobs = &daemon->paths.jobpath;
        return s;
    }
};

Queue& queue() {
    static Queue q;
    return q;
}

void run_query(benchmark::State& state, QueryParms& q) {
    Queue& qu = queue();
    double copy_ms = 0, total_ms = 0;
    int64_t bytes = 0;
    size_t selected = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        jobquery::Selection sel;
        jobquery::select(qu.source(), q, sel);
        double sel_ms = ms_since(t0);
        NetRecordStream sink(XDR_ENCODE);
        jobquery::AnswerStats st;
        jobquery::answer(sink, sel, QueryParms::ROUTE_JOB_QUERY, false, &st);
        total_ms += ms_since(t0);
        copy_ms += sel_ms;
        bytes = static_cast<int64_t>(sink.memory_bytes().size());
        selected = sel.steps.size();
    }
    double n = static_cast<double>(state.iterations());
    state.counters["steps_selected"] = static_cast<double>(selected);
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    state.counters["select_ms"] = copy_ms / n;
    state.counters["total_ms"] = total_ms / n;
}

// Every job: "global_steppath" is held only while select copies it, so
// select_ms bounds the time it is held.
void BM_AllJobsQuery(benchmark::State& state) {
    QueryParms q;
    q.query_flags = QueryParms::QUERY_ALL;
    run_query(state, q);
}
BENCHMARK(BM_AllJobsQuery)->Unit(benchmark::kMillisecond)->Iterations(5);

// The copy of the index alone (an all-jobs select does nothing else): it
// bounds the time "global_steppath" is held; a second thread asks for the
// lock for write as soon as the copy holds it and times its wait.
void BM_StepPathHeldForTheCopy(benchmark::State& state) {
    Queue& qu = queue();
    double held_ms = 0, writer_wait_ms = 0;
    QueryParms q;
    q.query_flags = QueryParms::QUERY_ALL;
    for (auto _ : state) {
        jobquery::Selection sel;
        auto t0 = Clock::now();
        jobquery::select(qu.source(), q, sel);
        held_ms += ms_since(t0);
        state.PauseTiming();
        sel.clear();
        state.ResumeTiming();
    }
    // The writer's wait while copies run back to back.
    std::atomic<bool> stop{false};
    std::thread copier([&] {
        while (!stop.load()) {
            jobquery::Selection sel;
            jobquery::select(qu.source(), q, sel);
        }
    });
    int waits = 0;
    double worst = 0;
    for (; waits < 20; waits++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
        auto t = Clock::now();
        WriteGuard g(qu.daemon->paths.global_steppath.lock(), "bench", "global_steppath");
        double w = ms_since(t);
        writer_wait_ms += w;
        worst = std::max(worst, w);
    }
    stop = true;
    copier.join();
    state.counters["select_ms"] = held_ms / static_cast<double>(state.iterations());
    state.counters["writer_wait_avg_ms"] = writer_wait_ms / waits;
    state.counters["writer_wait_max_ms"] = worst;
}
BENCHMARK(BM_StepPathHeldForTheCopy)->Unit(benchmark::kMillisecond)->Iterations(10);

// One owner of 1% of the jobs.
void BM_FilterQueryOnePercent(benchmark::State& state) {
    QueryParms q;
    q.query_flags = QueryParms::QUERY_USER;
    q.userlist.insert("bob");
    run_query(state, q);
}
BENCHMARK(BM_FilterQueryOnePercent)->Unit(benchmark::kMillisecond)->Iterations(10);

// The helper's refresh: the central manager answers the refresh marker
// (its cost: the copy under "global_steppath" and the bytes sent), the
// helper decodes the answer and swaps the copy in under its write locks.
void BM_HelperRefresh(benchmark::State& state) {
    Queue& qu = queue();
    double cm_ms = 0, decode_ms = 0, swap_ms = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        QueryParms q;
        q.set_refresh_marker();
        auto t0 = Clock::now();
        jobquery::Selection sel;
        jobquery::select(qu.source(), q, sel);
        NetRecordStream sink(XDR_ENCODE);
        jobquery::answer(sink, sel, QueryParms::ROUTE_JOB_QUERY, false);
        sel.clear();
        cm_ms += ms_since(t0);
        bytes = static_cast<int64_t>(sink.memory_bytes().size());
        auto t1 = Clock::now();
        std::vector<Ref<cmJob>> jobs = decode_jobs(sink.memory_bytes());
        decode_ms += ms_since(t1);
        auto t2 = Clock::now();
        qu.daemon->replace_copy(jobs);
        swap_ms += ms_since(t2);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["cm_answer_ms"] = cm_ms / n;
    state.counters["bytes_sent"] = static_cast<double>(bytes);
    state.counters["helper_decode_ms"] = decode_ms / n;
    state.counters["helper_swap_ms"] = swap_ms / n;
    state.counters["steps"] = static_cast<double>(qu.daemon->paths.global_steppath.count());
}
BENCHMARK(BM_HelperRefresh)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

ZORV_BENCH_MAIN();
