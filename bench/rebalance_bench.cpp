// One priority rebalancing of 50,000 queued steps (10,000 jobs of 5 steps,
// filed by the intake as a schedd's jobs are) whose SYSPRIO changed by a new
// configuration: the whole rebalancing and the longest single hold of
// "Update Queues". Goals: under 100 ms, no hold over 10 ms. Mode 0: every
// value moves by the same amount (a SYSPRIO that ages every step alike:
// all refiled, the order kept); mode 1: the order is reversed (every step
// moves past every other, the worst case of the user queues' order).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "cm/daemon/cm.h"
#include "cm/handlers/StepOrders.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/cmJob.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/Install.h"
#include "cm/scheduler/Rebalance.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clock.h"
#include "zvapi/model/job/SampleJobs.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

bool load(const char* sysprio) {
    ConfigSource src;
    src.config_text = std::string("NEGOTIATOR_INTERVAL = 0\nSCHEDULER_TYPE = BACKFILL\nADMIN_FILE =\nSYSPRIO = ") +
                      sysprio + "\n";
    src.admin_text = "default: type = user\ndefault: type = group\nsmall: type = class\n"
                     "sched0: type = machine\nalice: type = user\nstaff: type = group\n";
    return ZvConfig::load(src);
}

void BM_Rebalance(benchmark::State& state) {
    const int steps = (int)state.range(0);
    const bool reverse = state.range(1) != 0;
    const char* const sysprio[2][2] = {{"0 - QDate", "1000000 - QDate"}, {"0 - QDate", "QDate"}};
    if (!load("0 - QDate")) {
        state.SkipWithError("the configuration was refused");
        return;
    }
    Clock::set_simulated(1800000000);
    Machine::setAllocator(&cmMachine::alloccmMachine);
    auto daemon = std::make_unique<cm>();
    static StepOrders step_orders;
    daemon->services.handlers.fill(&step_orders);
    cmscheduler::install(daemon->context());
    daemon->set_scheduler(new Hard);
    auto* schedd = static_cast<cmMachine*>(Machine::find_machine("sched0", 1));
    schedd->cmInit(schedd->name());
    schedd->flags |= cmMachine::schedd_up | cmMachine::connected;
    schedd->max_jobs_scheduled = -1;
    const int per_job = 5;
    for (int first = 0; first < steps / per_job; first += 1000) {
        SampleJobs set;
        set.schedd = "sched0";
        set.first = first;
        set.jobs = 1000;
        set.steps = per_job;
        std::string bytes = set.record();
        NetRecordStream r(bytes.data(), (int)bytes.size(), XDR_DECODE);
        r.skiprecord();
        SimpleVector<cmJob*> jobs(0, 5);
        if (daemon->intake.receive_steps(r, jobs, 7, schedd) == 1) {
            UpdateQueuesLock uq("bench");
            daemon->process_received_steps(jobs);
        }
        for (int k = 0; k < jobs.size(); ++k) jobs[k]->rel_ref("bench");
    }
    bool flip = false;
    RebalanceScan::Figures f;
    for (auto _ : state) {
        state.PauseTiming();
        load(sysprio[reverse][flip ? 0 : 1]);
        flip = !flip;
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        RebalanceScan scan(daemon->queues);
        f = scan.run(60);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["collected"] = f.collected;
    state.counters["refiled"] = f.refiled;
    state.counters["slices"] = f.slices;
    state.counters["longest_hold_ms"] = (double)f.longest_hold_us / 1000.0;
    daemon->services.handlers.fill(nullptr);
}
BENCHMARK(BM_Rebalance)->Args({50000, 0})->Args({50000, 1})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
