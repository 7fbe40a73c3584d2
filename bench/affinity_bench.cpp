// Processor affinity over 5,000 machines of 64 CPUs (32 cores of 2 CPUs,
// 16 modules of 4) with 100 planning spaces: the fit test of a step on
// every machine (CPU, MCM and core paths, failing searches included) and the
// booking of 200 steps a machine.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "cm/machines/AffinityRequests.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/machines/cmPCoreManager.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvConfig.h"

namespace {

constexpr int kMachines = 5000;
constexpr int kSteps = 200;
constexpr int kSpaces = 100;
constexpr int kCpus = 64;

struct World {
    std::vector<cmMachine*> machines;
    std::vector<CpuUsage*> steps;  // one usage a step, 2 CPUs each
    World() {
        ConfigSource src;
        src.config_text = "NEGOTIATOR_INTERVAL = 30\nSTART = TRUE\n";
        src.admin_text =
            "default: type = machine\n    max_starters = 8\n    resources = ConsumableCpus(64)\n";
        ZvConfig::load(src);
        Machine::setAllocator(&cmMachine::alloccmMachine);
        ConfigRef cfg = ZvConfig::current();
        virtual_spaces().reset(kSpaces);
        for (int i = 0; i < kMachines; ++i) {
            std::string name = "aff" + std::to_string(i);
            auto* m = static_cast<cmMachine*>(Machine::find_machine(name.c_str(), 1));
            m->write_lock("bench");
            m->configure(*cfg, cfg->stanza_or_default(name.c_str(), STANZA_MACHINE));
            m->cmInit(m->name());
            m->unlock("bench");
            auto* cpu = new cmCpuManager();
            cpu->setMachine(m);
            cpu->set_cpus(kCpus);
            m->cpu_manager = cpu;
            auto* cores = new cmPCoreManager();
            cores->setMachine(m);
            cores->build_cores(kCpus / 2, 2);
            m->pcore_manager = cores;
            auto* mcm = new cmMcmManager();
            mcm->setMachine(m);
            for (int k = 0; k < 16; ++k) {
                BitArray b;
                for (int c = 0; c < 4; ++c) b.set(k * 4 + c);
                mcm->add_mcm(k + 1, b);
            }
            m->mcm_manager = mcm;
            m->set_smt_state(1);
            m->pcell_support_type = 0;
            machines.push_back(m);
        }
        for (int s = 0; s < kSteps; ++s) {
            BitArray b;
            b.set((2 * s) % kCpus);
            b.set((2 * s + 1) % kCpus);
            steps.push_back(new_cpu_usage(b, "bench"));
        }
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

cmCpuManager* cpu(cmMachine* m) { return static_cast<cmCpuManager*>(m->cpu_manager); }

// Every machine with one free CPU per core (odd CPUs busy now and planned).
void half_busy() {
    World& w = world();
    BitArray odd;
    for (int c = 1; c < kCpus; c += 2) odd.set(c);
    for (cmMachine* m : w.machines) {
        CpuUsage* u = new_cpu_usage(cpu(m)->availCpusBArray(), "bench");
        cpu(m)->increaseRealResources(u);
        u->rel_ref("bench");
        u = new_cpu_usage(odd, "bench");
        cpu(m)->decreaseRealResources(u);
        u->rel_ref("bench");
    }
}

void free_all() {
    for (cmMachine* m : world().machines) {
        CpuUsage* u = new_cpu_usage(cpu(m)->availCpusBArray(), "bench");
        cpu(m)->increaseRealResources(u);
        u->rel_ref("bench");
    }
}

void fit_all(benchmark::State& state, const PcellReq& r, int needed, int most) {
    World& w = world();
    long fits = 0;
    for (auto _ : state) {
        for (cmMachine* m : w.machines) {
            std::vector<PcellUsage*> out;
            int met = 0, reason = 0;
            if (m->checkPcellUsage(r, needed, most, out, 0, met, reason) == 0) ++fits;
            for (PcellUsage* h : out) delete h;
        }
    }
    state.counters["machines_per_s"] =
        benchmark::Counter((double)kMachines * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["fits"] = (double)fits / (double)state.iterations();
}

void BM_FitCpu(benchmark::State& state) {
    world();
    free_all();
    virtual_spaces().setRange(0, kSpaces - 1);
    PcellReq r;
    r.type = 3;
    r.cpus_per_task = 2;
    fit_all(state, r, 8, 16);
}
BENCHMARK(BM_FitCpu)->Unit(benchmark::kMillisecond);

void BM_FitCpuLaterSpace(benchmark::State& state) {
    world();
    half_busy();
    virtual_spaces().setRange(50, kSpaces - 1);
    PcellReq r;
    r.type = 3;
    r.cpus_per_task = 1;
    fit_all(state, r, 8, 32);
    virtual_spaces().setRange(0, kSpaces - 1);
}
BENCHMARK(BM_FitCpuLaterSpace)->Unit(benchmark::kMillisecond);

// Worst case: a core search that cannot succeed and stops at its bound.
void BM_FitCoreSearchFailing(benchmark::State& state) {
    world();
    half_busy();
    virtual_spaces().setRange(0, kSpaces - 1);
    PcellReq r;
    r.type = 3;
    r.pcore.kind = 2;
    r.pcore.units_per_task = 40;  // 20 cores a task, 32 CPUs free in all
    fit_all(state, r, 1, 1);
}
BENCHMARK(BM_FitCoreSearchFailing)->Unit(benchmark::kMillisecond);

// Worst case: a 16-module search whose tasks must span modules and that
// cannot be met.
void BM_FitMcm16Failing(benchmark::State& state) {
    world();
    half_busy();
    virtual_spaces().setRange(0, kSpaces - 1);
    PcellReq r;
    r.type = 0;
    r.cpus_per_task = 3;
    r.mcm.cpus_per_task = 3;
    r.mcm.memory_kind = 1;
    r.mcm.adapter_kind = 5;
    fit_all(state, r, 11, 11);  // 32 free CPUs hold 10 tasks of 3
}
BENCHMARK(BM_FitMcm16Failing)->Unit(benchmark::kMillisecond);

// 200 steps booked on every machine (CPU, core and module counters), the
// planner's spaces rebuilt and a tentative placement by requirements, then
// the steps given back.
void BM_Booking(benchmark::State& state) {
    World& w = world();
    free_all();
    PCoreReq core{1, 1, 0, 0, 0};
    for (auto _ : state) {
        virtual_spaces().setRange(0, kSpaces - 1);
        for (cmMachine* m : w.machines) {
            auto* c = cpu(m);
            auto* p = static_cast<cmPCoreManager*>(m->pcore_manager);
            auto* mm = static_cast<cmMcmManager*>(m->mcm_manager);
            for (CpuUsage* u : w.steps) {
                c->decreaseRealResources(u);
                p->decreaseRealResources(u, core);
                mm->decreaseRealResources(u);
            }
            for (int s = 0; s < kSpaces; ++s) {
                c->initializeVirtualResources(s);
                p->initializeVirtualResources(s);
                mm->initializeVirtualResources(s);
            }
            c->initializeRequirementsOnResources();
            c->increaseRequirementsOnResources(w.steps[0]);
            benchmark::DoNotOptimize(c->test_schedule_with_requirements(w.steps[1]));
            c->decreaseVirtualResourcesByRequirements();
            c->increaseVirtualResourcesByRequirements();
            for (CpuUsage* u : w.steps) {
                c->increaseRealResources(u);
                p->increaseRealResources(u, core);
                mm->increaseRealResources(u);
            }
        }
    }
    state.counters["bookings_per_s"] =
        benchmark::Counter((double)kMachines * kSteps * 2 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Booking)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
