// The load-average raise of a start's machines: each machine is taken off
// the server path, its load and MACHPRIO raised and it is filed again by
// its new priority (MACHPRIO = 0 - (LoadAvg)), on a server path of 1,000
// and 10,000 machines. Reported per machine raised; the pass at scale does
// this for every machine of every start.
#include <benchmark/benchmark.h>

#include "PlanningBench.h"

#include <memory>
#include <random>
#include <vector>

#include "cm/daemon/MachineMonitor.h"
#include "cm/machines/MachineServices.h"

namespace {

constexpr int64_t kNow = 1000000;

void BM_LoadRaise(benchmark::State& state) {
    const int machines = (int)state.range(0);
    BenchHard* hard = nullptr;
    static std::unique_ptr<cm> daemon = planning_bench_daemon(hard, kNow);
    static std::vector<cmMachine*> all;
    while ((int)all.size() < machines) {
        cmMachine* m = bench_machine((int)all.size(), 64);
        serverpath().enqueue(m, m);
        m->flags |= cmMachine::on_serverpath;
        all.push_back(m);
    }
    // Starts of 8 machines each, machines drawn at random from the first
    // `machines`.
    std::mt19937 rng(7);
    std::vector<cmMachine*> start(8);
    std::vector<int> counts(8, 1);
    int64_t raised = 0;
    WriteGuard g(serverpath_lock(), "bench");
    for (auto _ : state) {
        for (cmMachine*& m : start) m = all[rng() % (unsigned)machines];
        machine_monitor::default_adjust_loadavg_machs(start, &counts);
        raised += (int64_t)start.size();
    }
    state.SetItemsProcessed(raised);
}
BENCHMARK(BM_LoadRaise)->Arg(1000)->Arg(10000);

}  // namespace
