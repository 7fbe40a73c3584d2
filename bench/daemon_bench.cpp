// The daemon core's pending status updates: 64 threads queueing 200,000
// updates, and the time the dispatch thread takes to apply them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/StatusChanges.h"
#include "cm/daemon/cm.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"

namespace {

constexpr int kUpdates = 200000;
constexpr int kThreads = 64;

std::atomic<long> changes{0};

// One daemon object for the whole program, its state changes counted.
cm& daemon() {
    static cm* c = [] {
        ConfigSource src;
        src.config_text = "NEGOTIATOR_INTERVAL = 60\nSCHEDULER_TYPE = HOLD_AND_DEFER\n";
        ZvConfig::load(src);
        StatusChange count = [](cmStep*, const StatusUpdate&) { changes.fetch_add(1, std::memory_order_relaxed); };
        int n = 0;
        StatusChangeRow* rows = status_change_rows(n);
        for (int i = 0; i < n; i++) rows[i].change = count;
        return new cm;
    }();
    return *c;
}

// The steps, one in ten of a fast-path class; each queued update holds a
// reference that its application gives back.
std::vector<cmStep*>& steps() {
    static std::vector<cmStep*> v = [] {
        std::vector<cmStep*> s(kUpdates);
        for (int i = 0; i < kUpdates; i++) {
            s[i] = new cmStep;
            s[i]->get_ref("bench");
            s[i]->setId(("bench." + std::to_string(i) + ".0").c_str());
            s[i]->fastpathStep = i % 10 == 0 ? 1 : 0;
        }
        return s;
    }();
    return v;
}

const AllCommands kinds[] = {CMD_JOB_STARTING, CMD_JOB_STARTED, CMD_JOB_COMPLETED};

void queue_all(cm& c, std::vector<cmStep*>& s) {
    std::vector<std::thread> ts;
    ts.reserve(kThreads);
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&c, &s, t] {
            for (int i = t; i < kUpdates; i += kThreads) {
                s[i]->get_ref("bench update");
                c.pendingStatusUpdate(s[i], kinds[i % 3]);
            }
        });
    for (auto& t : ts) t.join();
}

// 64 threads queue 200,000 updates.
void BM_QueueStatusUpdates(benchmark::State& state) {
    cm& c = daemon();
    auto& s = steps();
    for (auto _ : state) {
        queue_all(c, s);
        state.PauseTiming();
        c.processPendingWork();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kUpdates);
}
BENCHMARK(BM_QueueStatusUpdates)->Unit(benchmark::kMillisecond)->UseRealTime();

// The dispatch thread applies 200,000 queued updates (processPendingWork:
// the locks, taking the queue, one state change and one release each).
void BM_ApplyStatusUpdates(benchmark::State& state) {
    cm& c = daemon();
    auto& s = steps();
    for (auto _ : state) {
        state.PauseTiming();
        queue_all(c, s);
        long before = changes.load();
        state.ResumeTiming();
        c.processPendingWork();
        state.PauseTiming();
        if (changes.load() - before != kUpdates) state.SkipWithError("not every update was applied");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kUpdates);
}
BENCHMARK(BM_ApplyStatusUpdates)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both at once: 64 threads queue 200,000 updates while the dispatch thread
// applies what is queued as it comes; the time until every update is applied.
void BM_QueueWhileDispatching(benchmark::State& state) {
    cm& c = daemon();
    auto& s = steps();
    for (auto _ : state) {
        long before = changes.load();
        std::atomic<bool> done{false};
        std::thread dispatch([&] {
            while (!done.load() || c.pendingStatusUpdates() > 0) c.processPendingWork();
        });
        queue_all(c, s);
        done = true;
        dispatch.join();
        if (changes.load() - before != kUpdates) state.SkipWithError("not every update was applied");
    }
    state.SetItemsProcessed(state.iterations() * kUpdates);
}
BENCHMARK(BM_QueueWhileDispatching)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
