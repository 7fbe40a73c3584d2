// Which machines may run a step, on 10,000 machines in 100 machine groups
// of 100 (a run policy, two classes, two consumables and one switch
// adapter each), for a step of one node of 4 tasks that asks for memory,
// a switch network and a REQUIREMENTS expression. Goals:
//   - the step's machine map: a first build under 5 ms, and a rebuild
//     after 1% of the machines changed at least 10 times faster;
//   - the machine check and the free-slot count of every machine: under
//     2 ms for all 10,000;
//   - the why-not list with 10,000 distinct texts: linear, not quadratic
//     (a hash set beside the list; the time per text still grows a little
//     with the list, as it outgrows the caches).
#include <benchmark/benchmark.h>

#include "BenchMain.h"
#include "PlanningBench.h"

#include <memory>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/records/ClassRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/CheckFacts.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/Install.h"
#include "cm/scheduler/NodeSelectionShared.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/machine/ZvRunpolicy.h"

namespace {

constexpr int kMachines = 10000;
constexpr int kGroup = 100;
constexpr int64_t kNow = 1000000;

struct Cluster {
    std::unique_ptr<cm> daemon;
    BenchHard* hard = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmMachineGroup*> groups;
    cmJob* job = nullptr;
    cmStep* step = nullptr;

    Cluster() {
        daemon = planning_bench_daemon(hard, kNow);
        ClassRec* classes[2] = {klass("small"), klass("big")};
        for (int i = 0; i < kMachines; ++i) machines.push_back(make_machine(i, classes));
        for (int g = 0; g < kMachines / kGroup; ++g) {
            auto* grp = new cmMachineGroup;
            grp->get_ref("bench");
            grp->init(*machines[(size_t)(g * kGroup)]);
            for (int k = 0; k < kGroup; ++k) grp->addMachine(machines[(size_t)(g * kGroup + k)]);
            groups.push_back(grp);
        }
        step = make_step(classes[0]);
    }

    ClassRec* klass(const char* n) {
        WriteGuard g(daemon->paths.classpath.lock());
        return daemon->paths.classpath.do_get(const_cast<char*>(n));
    }

    cmMachine* make_machine(int i, ClassRec* const* classes) {
        cmMachine* m = bench_machine(i, 64);
        for (const char* r : {"ConsumableMemory", "licence"}) m->resources().add(new ZvResource(string(r), 1024));
        auto* ad = new ZvSwitchAdapter(string("sn0"), string("sn_single"));
        ad->windows.set_count(64);
        ad->set_port_state(1);
        ad->make_current();
        m->add_adapter(ad);
        for (int k = 0; k < 2; ++k) m->get_runclass(classes[k])->max_count = 64;
        m->changed_time = 0;
        serverpath().enqueue(m, m);
        return m;
    }

    cmStep* make_step(ClassRec* cls) {
        job = new cmJob;
        job->get_ref("bench");
        job->setName("job1");
        cmStep* s = new cmStep;
        job->steps().addStep(s);
        s->createId();
        s->get_ref("bench");
        s->stepVars()->limits[LIMIT_WALL_CLOCK].hard = 3600;
        Node* node = new Node;
        Task* t = new Task;
        t->setNumTasks(4);
        t->resourceReqs.insert_last(new ResourceReq("ConsumableMemory", 64));
        node->addTask(t);
        node->requirements = "(Memory >= 0)";
        s->addNode(node);
        s->adapterReqs.insert_last(new AdapterReq(string("sn_single"), string("MPI"), AdapterReq::US));
        s->userRec = daemon->queues.do_get_user("alice");
        s->groupRec = daemon->queues.do_get_group("staff");
        s->classRec = cls;
        s->userClassRec = s->userRec->get_uclass(cls);
        return s;
    }
};

Cluster& cluster() {
    static Cluster* c = new Cluster;
    return *c;
}

}  // namespace

// Every machine evaluated: one evaluation per group, each member tests
// REQUIREMENTS.
static void BM_VectorMapFirstBuild(benchmark::State& state) {
    Cluster& c = cluster();
    for (auto _ : state) {
        c.step->vectorMapStale = 1;
        c.hard->create_vector_map(c.step);
    }
    state.counters["usable"] = c.step->usableMachines;
}
BENCHMARK(BM_VectorMapFirstBuild)->Unit(benchmark::kMillisecond);

// 1% of the machines (one group's) changed since the last build.
static void BM_VectorMapRebuildOneGroupChanged(benchmark::State& state) {
    Cluster& c = cluster();
    c.step->vectorMapStale = 1;
    c.hard->create_vector_map(c.step);
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < kGroup; ++k) c.hard->inform_changes(c.machines[(size_t)(37 * kGroup + k)]);
        state.ResumeTiming();
        c.hard->create_vector_map(c.step);
    }
    state.counters["usable"] = c.step->usableMachines;
}
BENCHMARK(BM_VectorMapRebuildOneGroupChanged)->Unit(benchmark::kMicrosecond);

// 1% of the machines changed, one in each group: each changed machine
// passes its result to the rest of its group, which test REQUIREMENTS.
static void BM_VectorMapRebuildSpreadChanges(benchmark::State& state) {
    Cluster& c = cluster();
    c.step->vectorMapStale = 1;
    c.hard->create_vector_map(c.step);
    for (auto _ : state) {
        state.PauseTiming();
        for (int g = 0; g < kMachines / kGroup; ++g) c.hard->inform_changes(c.machines[(size_t)(g * kGroup + 50)]);
        state.ResumeTiming();
        c.hard->create_vector_map(c.step);
    }
}
BENCHMARK(BM_VectorMapRebuildSpreadChanges)->Unit(benchmark::kMillisecond);

// One sweep of the machine check and the free slots of the step's node
// over every machine, fetched ahead as node selection's walk fetches them
// (a function of its own, so that a profile can be limited to it).
[[gnu::noinline]] static int64_t check_every_machine(Cluster& c, Node* n,
                                                     std::vector<Ref<Machine_Allocation>>& allocations) {
    int64_t total = 0;
    // Read once per walk, as node selection's walk reads them.
    const nodesel::CheckFacts facts(c.step);
    nodesel::walk_fetching_ahead(
        allocations.size(), [&](size_t i) { return allocations[i]->machine; },
        [&](size_t i) {
            // Each machine has its own allocation here (a walk reuses one):
            // the walk reads those of the machines it fetches ahead.
            if (i + 8 < allocations.size()) __builtin_prefetch(allocations[i + 8].get(), 0, 3);
            int slots = 0;
            Machine_Allocation* a = allocations[i].get();
            if (c.hard->check_machine(c.step, a->machine, false) == 0 &&
                c.hard->get_free_machine_slots(c.step, n, a, slots, true) == 0)
                total += slots;
            return true;
        },
        &facts.fetch());
    return total;
}

// The dynamic machine check and the free slots of the step's node on every
// machine, each with its own machine allocation as node selection makes
// them.
static void BM_MachineCheckAndFreeSlots(benchmark::State& state) {
    Cluster& c = cluster();
    Node* n = c.step->nodes.list().first()->element;
    std::vector<Ref<Machine_Allocation>> allocations;
    for (cmMachine* m : c.machines) {
        allocations.emplace_back(new Machine_Allocation, "bench");
        allocations.back()->machine = m;
    }
    int64_t total = 0;
    for (auto _ : state) total += check_every_machine(c, n, allocations);
    benchmark::DoNotOptimize(total);
    state.counters["slots"] = (double)total / (double)state.iterations();
}
BENCHMARK(BM_MachineCheckAndFreeSlots)->Unit(benchmark::kMillisecond);

// Distinct machine texts, each offered twice.
static void BM_SchedulingReasons(benchmark::State& state) {
    const int n = (int)state.range(0);
    std::vector<string> texts;
    for (int i = 0; i < n; ++i)
        texts.push_back(string::format("Machine node%d cannot be used: cannot meet the adapter requirement.\n", i));
    for (auto _ : state) {
        SchedulingReasons& r = SchedulingReasons::reasons;
        r.clear();
        for (const string& t : texts) r.add(t);
        for (const string& t : texts) r.add(t);
        benchmark::DoNotOptimize(r.count());
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_SchedulingReasons)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

ZORV_BENCH_MAIN()
