// The planning timeline's speed goals, on 10,000 machines (64 CPUs, 4
// consumables and 2 switch adapters each) with 50,000 waiting and 5,000
// running steps:
//   - inserting a virtual space (it initialises every counter of the
//     daemon): under 2 ms a call;
//   - the preparation of a pass: under 20 ms;
//   - one tentative assignment and its undoing for a 64-node step: under
//     50 us.
#include <benchmark/benchmark.h>

#include "PlanningBench.h"

#include <memory>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/machines/cmPCoreManager.h"
#include "cm/records/ClassRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/ClusterAvailabilitySpace.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/Install.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/model/job/NodeMachineList.h"

namespace {

constexpr int kMachines = 10000;
constexpr int kWaiting = 50000;
constexpr int kRunning = 5000;
constexpr int64_t kNow = 1000000;

// The daemon with its machines, records and steps, built once.
struct Cluster {
    std::unique_ptr<cm> daemon;
    BenchHard* hard = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmJob*> jobs;
    std::vector<cmStep*> waiting, running;

    Cluster() {
        daemon = planning_bench_daemon(hard, kNow, "PREEMPTION_SUPPORT = FULL\n");
        ClassRec* classes[2] = {klass("small"), klass("big")};
        for (int i = 0; i < kMachines; ++i) machines.push_back(make_machine(i, classes));
        for (int i = 0; i < kRunning; ++i) {
            cmStep* s = make_step(i, STATE_RUNNING, classes[i % 2], 1 + i % 4);
            for (int n = 0; n < 1 + i % 4; ++n) place(s, n, machines[(size_t)((i * 7 + n) % kMachines)]);
            s->expectedEndTime = (int32_t)(kNow + 60 + (i * 37) % 36000);
            PreemptResourcesTracker::decreaseRealResourcesBy(s, PreemptResourcesTracker::TERMINATE);
            running.push_back(s);
        }
        for (int i = 0; i < kWaiting; ++i) {
            cmStep* s = make_step(kRunning + i, STATE_IDLE, classes[i % 2], 1);
            daemon->queues.globalwaitpath.enqueue(s, s);
            waiting.push_back(s);
        }
    }

    ClassRec* klass(const char* n) {
        WriteGuard g(daemon->paths.classpath.lock());
        return daemon->paths.classpath.do_get(const_cast<char*>(n));
    }

    cmMachine* make_machine(int i, ClassRec* const* classes) {
        std::string name = "node" + std::to_string(i);
        cmMachine* m = static_cast<cmMachine*>(Machine::find_machine(name.c_str(), 1));
        m->cmInit(m->name());
        m->max_initiators = 64;
        m->machine_index = i;
        m->flags |= cmMachine::resources_accounted;
        auto* cpu = new cmCpuManager();
        cpu->setMachine(m);
        cpu->set_cpus(64);
        m->cpu_manager = cpu;
        auto* cores = new cmPCoreManager();
        cores->setMachine(m);
        cores->build_cores(32, 2);
        m->pcore_manager = cores;
        auto* mcm = new cmMcmManager();
        mcm->setMachine(m);
        for (int k = 0; k < 2; ++k) {
            BitArray half(64);
            for (int c = 32 * k; c < 32 * (k + 1); ++c) half.set(c);
            mcm->add_mcm(k, half);
        }
        m->mcm_manager = mcm;
        for (const char* r : {"ConsumableCpus", "ConsumableMemory", "ConsumableVirtualMemory", "licence"})
            m->resources().add(new ZvResource(string(r), 1024));
        for (const char* a : {"sn0", "sn1"}) {
            ZvAdapter* ad = new ZvSwitchAdapter(string(a));
            ad->make_current();
            m->add_adapter(ad);
        }
        for (int k = 0; k < 2; ++k) m->get_runclass(classes[k])->max_count = 64;
        serverpath().enqueue(m, m);
        return m;
    }

    cmStep* make_step(int i, int state, ClassRec* cls, int nodes) {
        cmJob* j = new cmJob;
        j->get_ref("bench");
        j->setName(("job" + std::to_string(i)).c_str());
        jobs.push_back(j);
        cmStep* s = new cmStep;
        j->steps().addStep(s);
        s->createId();
        s->get_ref("bench");
        s->stepVars()->limits[LIMIT_WALL_CLOCK].hard = 3600;
        for (int n = 0; n < nodes; ++n) {
            Node* node = new Node;
            Task* t = new Task;
            t->setNumTasks(16);
            t->resourceReqs.insert_last(new ResourceReq("ConsumableCpus", 1));
            node->addTask(t);
            s->addNode(node);
        }
        s->state = state;
        s->stepSequence = i + 1;
        s->userRec = daemon->queues.do_get_user(("u" + std::to_string(i % 100)).c_str());
        s->groupRec = daemon->queues.do_get_group(("g" + std::to_string(i % 10)).c_str());
        s->classRec = cls;
        s->userClassRec = s->userRec->get_uclass(cls);
        s->stepMarks |= cmStep::MARK_JUST_ARRIVED;
        daemon->paths.global_steppath.enqueue(s, const_cast<char*>(s->id().c_str()));
        return s;
    }

    void place(cmStep* s, int i, cmMachine* m) {
        UiList<Node>::cursor_t c = nullptr;
        Node* n = s->nodes.list().next(c);
        while (n && i-- > 0) n = s->nodes.list().next(c);
        NodeMachineUsage* u = new NodeMachineUsage;
        u->count = 1;
        node_machines<ZvMachine>(n, true)->insert_last(m, u);
    }
};

Cluster& cluster() {
    static Cluster* c = new Cluster;
    return *c;
}

void prepare_pass(Cluster& c) {
    int64_t now = kNow;
    int free = 0, dstg = 0, domains = 0;
    c.hard->initializeResources(now, free, dstg, domains, false, nullptr);
}

}  // namespace

// Inserts a space at t per iteration (timed) and removes it again (not
// timed), after spaces at the given times.
static void insert_spaces(benchmark::State& state, const std::vector<int64_t>& before, int64_t t) {
    Cluster& c = cluster();
    prepare_pass(c);
    for (int64_t b : before) c.hard->addVirtualSpace(b);
    for (auto _ : state) {
        int k = c.hard->addVirtualSpace(t);
        benchmark::DoNotOptimize(k);
        state.PauseTiming();
        c.hard->removeVirtualSpace(k);
        state.ResumeTiming();
    }
    state.counters["spaces"] = virtual_spaces().number();
    state.counters["holders"] = planning::availability_space()->count;
}

// A space inserted next to an existing one (no holder ends between them):
// the counters of every user, group, class and machine, each run class,
// consumable, adapter and processor manager take the values of the space
// before.
static void BM_AddVirtualSpace(benchmark::State& state) {
    std::vector<int64_t> hours;
    for (int h = 1; h <= 10; ++h) hours.push_back(kNow + 3600 * h);
    insert_spaces(state, hours, kNow + 3600 * 5 + 1);
}
BENCHMARK(BM_AddVirtualSpace)->Unit(benchmark::kMillisecond);

// The same with about 1% of the holders ending between the new space's
// predecessor and its time (each is given back in the new space).
static void BM_AddVirtualSpacePastHolders(benchmark::State& state) {
    insert_spaces(state, {kNow + 3600}, kNow + 3600 + 360);
}
BENCHMARK(BM_AddVirtualSpacePastHolders)->Unit(benchmark::kMillisecond);

// A space inserted as above, then the first look at every machine's
// counters in it (its own counters, consumables, adapters, CPU set, MCM and
// core counters): each makes the copy the insertion recorded.
static void BM_AddVirtualSpaceThenReadEveryMachine(benchmark::State& state) {
    Cluster& c = cluster();
    prepare_pass(c);
    for (int h = 1; h <= 10; ++h) c.hard->addVirtualSpace(kNow + 3600 * h);
    int64_t sum = 0;
    for (auto _ : state) {
        int k = c.hard->addVirtualSpace(kNow + 3600 * 5 + 1);
        for (cmMachine* m : c.machines) {
            sum += m->running_tasks.getVirtual(k) + m->exclusive_use.getVirtual(k) + m->scheduled_jobs.getVirtual(k) +
                   m->running_dstg_tasks.getVirtual(k) + m->reservation_use.getVirtual(k) +
                   m->steps_running.getVirtual(k);
            int cur = 0;
            for (ZvResource* r = m->resources().getFirstResource(cur); r; r = m->resources().getNextResource(cur))
                sum += (int64_t)r->used.getVirtual(k);
            for (ZvAdapter* a : m->adapters()) sum += (int64_t)a->planned_use.getVirtual(k);
            if (auto* cpu = dynamic_cast<cmCpuManager*>(m->cpu_manager)) sum += cpu->usedCpusInSpace(k).size();
            if (auto* mcm = dynamic_cast<cmMcmManager*>(m->mcm_manager))
                for (cmMcm* x : mcm->mcms()) sum += x->tasks.getVirtual(k);
            if (auto* core = dynamic_cast<cmPCoreManager*>(m->pcore_manager))
                for (cmPCore* x : core->cores()) sum += x->tasks.getVirtual(k) + x->strict_tasks.getVirtual(k);
        }
        state.PauseTiming();
        c.hard->removeVirtualSpace(k);
        state.ResumeTiming();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_AddVirtualSpaceThenReadEveryMachine)->Unit(benchmark::kMillisecond);

// The preparation of a pass: the timeline back to now, the class and
// scheduler counters from 10,000 machines, the just-arrived marks and the
// longest remaining wall clock of 50,000 waiting steps.
static void BM_CyclePreparation(benchmark::State& state) {
    Cluster& c = cluster();
    for (auto _ : state) prepare_pass(c);
}
BENCHMARK(BM_CyclePreparation)->Unit(benchmark::kMillisecond);

// One tentative assignment of a 64-node step (one task per node, each on a
// machine of its own with its CPU usage) and its undoing.
static void BM_AssignUnassign64(benchmark::State& state) {
    Cluster& c = cluster();
    prepare_pass(c);
    cmStep* s = c.waiting[0];
    while (s->nodes.count() < 64) {
        Node* node = new Node;
        Task* t = new Task;
        node->addTask(t);
        s->addNode(node);
    }
    Accumulator* acc = new Accumulator(64);
    acc->get_ref("bench");
    for (int i = 0; i < 64; ++i) {
        Machine_Allocation* a = new Machine_Allocation;
        a->get_ref("bench");
        a->machine = c.machines[(size_t)(i * 131 % kMachines)];
        a->num_tasks = 1;
        CpuUsage* u = new_cpu_usage(BitArray(64), "bench");
        u->cpus.set(i % 64);
        a->addUsages(&u, &u + 1, 1, 0);
        u->rel_ref("bench");
        acc->runlist[(size_t)i].insert_last(a);
    }
    for (auto _ : state) {
        c.hard->virtual_assign_step(s, acc);
        c.hard->virtual_unassign_step(s);
    }
    acc->rel_ref("bench");
}
BENCHMARK(BM_AssignUnassign64)->Unit(benchmark::kMicrosecond);
