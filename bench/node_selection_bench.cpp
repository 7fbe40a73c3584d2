// Node selection over 10,000 machines in 100 machine groups of 100, 90% of
// them busy (every machine but each tenth has all its starters in use; a
// free one has one starter free), for a step of 64 nodes (64 tasks) and of
// one, by each strategy, and for a coscheduled set of four such steps.
// Goals: under 1 ms for 64 nodes, under 100 us for one.
#include <benchmark/benchmark.h>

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
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "util/VirtualSpaces.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/machine/ZvRunpolicy.h"

namespace {

constexpr int kMachines = 10000;
constexpr int kGroup = 100;
constexpr int64_t kNow = 1000000;

enum Shape { NODES, BLOCKING, PACKING, HOSTLIST, GEOMETRY };

struct Cluster {
    std::unique_ptr<cm> daemon;
    BenchHard* hard = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmMachine*> free_machines;
    ClassRec* cls = nullptr;
    int jobs = 0;

    Cluster() {
        daemon = planning_bench_daemon(hard, kNow);
        cls = klass("small");
        cls->num_node_avail.setReal(kMachines);
        cls->num_init_avail.setReal(kMachines * 4);
        for (int i = 0; i < kMachines; ++i) machines.push_back(make_machine(i, i % 10 == 0));
        for (int g = 0; g < kMachines / kGroup; ++g) {
            auto* grp = new cmMachineGroup;
            grp->get_ref("bench");
            grp->init(*machines[(size_t)(g * kGroup)]);
            for (int k = 0; k < kGroup; ++k) grp->addMachine(machines[(size_t)(g * kGroup + k)]);
        }
    }

    ClassRec* klass(const char* n) {
        WriteGuard g(daemon->paths.classpath.lock());
        return daemon->paths.classpath.do_get(const_cast<char*>(n));
    }

    cmMachine* make_machine(int i, bool has_room) {
        cmMachine* m = bench_machine(i, 4);
        m->get_runclass(cls)->max_count = 4;
        m->running_tasks.setReal(has_room ? 3 : 4);
        m->steps_running.setReal(1);
        m->changed_time = 0;
        serverpath().enqueue(m, m);
        if (has_room) free_machines.push_back(m);
        return m;
    }

    // A step of `nodes` nodes (64 tasks for the task strategies), built
    // with its machine map, coscheduled in `job` when one is given.
    cmStep* make_step(Shape shape, int nodes, cmJob* job = nullptr) {
        if (!job) {
            job = new cmJob;
            job->get_ref("bench");
            job->setName(("job" + std::to_string(++jobs)).c_str());
        }
        cmStep* s = new cmStep;
        job->steps().addStep(s);
        s->createId();
        s->get_ref("bench");
        s->stepVars()->limits[LIMIT_WALL_CLOCK].hard = 3600;
        const int node_count = shape == HOSTLIST || shape == GEOMETRY ? nodes : 1;
        std::string geometry = "{";
        for (int i = 0; i < node_count; ++i) {
            Node* node = new Node;
            node->addTask(new Task);
            if (shape == NODES) node->minInstances = node->maxInstances = nodes;
            if (shape == BLOCKING || shape == PACKING) node->minInstances = node->maxInstances = nodes;
            if (shape == HOSTLIST) {
                s->hostList.push_back(free_machines[(size_t)i]->name());
                node->hostlistIndex = i;
            }
            geometry += "(" + std::to_string(i) + ")";
            s->addNode(node);
        }
        if (shape == GEOMETRY) s->taskGeometry = (geometry + "}").c_str();
        if (shape == BLOCKING) {
            s->stepVars()->blockingKind = 2;
            s->stepVars()->blockingFactor = 1;
        }
        if (shape == PACKING) s->stepVars()->blockingKind = 1;
        s->userRec = daemon->queues.do_get_user("alice");
        s->groupRec = daemon->queues.do_get_group("staff");
        s->classRec = cls;
        s->userClassRec = s->userRec->get_uclass(cls);
        if (shape == GEOMETRY) s->buildNodeOrder();
        return s;
    }
};

Cluster& cluster() {
    static Cluster* c = new Cluster;
    return *c;
}

void place(benchmark::State& state, Shape shape) {
    Cluster& c = cluster();
    cmStep* s = c.make_step(shape, (int)state.range(0));
    c.hard->do_create_vector_map(s);
    int placed = 0;
    for (auto _ : state) {
        SchedulingReasons::reasons.clear();
        Accumulator* acc = nullptr;
        c.hard->Hard::schedule_step(s, acc, 0);
        if (acc) {
            placed = acc->task_count;
            acc->rel_ref("bench");
        }
        benchmark::DoNotOptimize(acc);
    }
    if (placed != (int)state.range(0)) state.SkipWithError("the step was not placed");
}

}  // namespace

static void BM_SelectByNodes(benchmark::State& state) { place(state, NODES); }
BENCHMARK(BM_SelectByNodes)->Arg(64)->Arg(1)->Unit(benchmark::kMicrosecond);
static void BM_SelectByBlocking(benchmark::State& state) { place(state, BLOCKING); }
BENCHMARK(BM_SelectByBlocking)->Arg(64)->Arg(1)->Unit(benchmark::kMicrosecond);
static void BM_SelectByPacking(benchmark::State& state) { place(state, PACKING); }
BENCHMARK(BM_SelectByPacking)->Arg(64)->Arg(1)->Unit(benchmark::kMicrosecond);
static void BM_SelectByHostList(benchmark::State& state) { place(state, HOSTLIST); }
BENCHMARK(BM_SelectByHostList)->Arg(64)->Arg(1)->Unit(benchmark::kMicrosecond);
static void BM_SelectByTaskGeometry(benchmark::State& state) { place(state, GEOMETRY); }
BENCHMARK(BM_SelectByTaskGeometry)->Arg(64)->Arg(1)->Unit(benchmark::kMicrosecond);

// Four coscheduled by-node steps of the size: each member placed against
// what the earlier ones took, everything undone afterwards.
static void BM_SelectCoscheduledSetOfFour(benchmark::State& state) {
    Cluster& c = cluster();
    const int nodes = (int)state.range(0);
    cmStep* first = c.make_step(NODES, nodes);
    cmJob* job = first->job_rec() ? first->job_rec() : dynamic_cast<cmJob*>(first->job());
    std::vector<cmStep*> set{first};
    for (int i = 1; i < 4; ++i) set.push_back(c.make_step(NODES, nodes, job));
    for (cmStep* s : set) s->stepVars()->flags |= StepVars::COSCHEDULE;
    for (cmStep* s : set) c.hard->do_create_vector_map(s);
    bool placed = false;
    for (auto _ : state) {
        SchedulingReasons::reasons.clear();
        Accumulator* acc = nullptr;
        c.hard->Hard::schedule_step(first, acc, 0);
        placed = acc != nullptr;
        if (acc) acc->rel_ref("bench");
    }
    if (!placed) state.SkipWithError("the set was not placed");
}
BENCHMARK(BM_SelectCoscheduledSetOfFour)->Arg(64)->Arg(1)->Unit(benchmark::kMicrosecond);
