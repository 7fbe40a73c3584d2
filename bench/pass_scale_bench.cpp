// One full backfill pass at scale: N machines (64 CPUs, 4 consumables, 2
// switch adapters, 50 machine groups, 2 classes), 5 N waiting steps (70%
// one node, 25% 2-64 nodes, 5% 64-512 nodes, all with wall-clock limits)
// and N/2 steps already started by an earlier pass; MAX_TOP_DOGS 20. It
// reports the pass's time, the steps it decided a second, the steps it
// started and the resident memory of the daemon's state, at 1,000, 5,000
// and 10,000 machines; BM_PassShape varies the machines and the waiting
// steps each on its own. Goals: a full pass in 1 s or less at 10,000
// machines, time growing at most linearly with machines and steps, under
// 1 GB resident. With ZORV_BENCH_WHY set, the why-not text of the first
// waiting step after the first pass is printed; with ZORV_BENCH_DIGEST set,
// a digest of every step's outcome after the measured pass. With
// ZORV_BENCH_PERF_CTL naming the control fifo of `perf record --control`
// (started with -D -1), the profile is enabled for the measured pass only.
// ZORV_BENCH_TOP_DOGS=N runs with a top-dog limit of N instead of the
// configured 20. The heap is on huge pages as the negotiator's is
// (large_pages=1) unless ZORV_HEAP_LARGE_PAGES=0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "PerfControl.h"
#include "PlanningBench.h"
#include "ProcStatus.h"
#include "cm/daemon/CmServices.h"
#include "cm/daemon/cm.h"
#include "cm/handlers/StepOrders.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/preemption/Install.h"
#include "cm/preemption/PreemptionPlanner.h"
#include "cm/records/ClassRec.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/DstgSchedHelper.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/Install.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/job/SampleJobs.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/model/machine/ZvAdapter.h"
#include "zvapi/model/machine/ZvResource.h"
#include "zvapi/model/machine/ZvRunpolicy.h"

namespace {

constexpr int kCpus = 64;
constexpr int kGroups = 50;
constexpr int64_t kNow = 1800000000;
const char* const kClassNames[3] = {"small", "big", "urgent"};

// The daemon's step services with the orders to the schedd kept nowhere:
// the pass's start orders are counted and dropped.
class DroppedOrders : public CmStepSubsystems {
public:
    using CmStepSubsystems::CmStepSubsystems;
    int64_t starts = 0;
    int64_t preempts = 0;
    void queue_step_order(cmStep*, cmMachine*, OutboundTransAction* t) override {
        if (t->command() == 3) ++starts;
        if (t->command() == 95) ++preempts;
        t->free_if_unheld();
    }
};

struct Cluster {
    std::unique_ptr<cm> daemon;
    std::unique_ptr<DroppedOrders> orders;
    Hard* hard = nullptr;
    cmMachine* schedd = nullptr;
    ClassRec* classes[3] = {nullptr, nullptr, nullptr};
    int cpus = kCpus;
    // The class of job n of width w (0 small, 1 big, 2 urgent).
    std::function<int(int, int)> class_of = [](int, int w) { return w % 2; };
    std::mt19937_64 rng{42};
    int next_job = 0;
    std::vector<cmMachine*> ms;

    // With `preempting`, preemption is on and class "urgent" may preempt
    // class "big" by suspension.
    explicit Cluster(int machines, int machine_cpus = kCpus, bool preempting = false) : cpus(machine_cpus) {
        ConfigSource src;
        src.config_text =
            "NEGOTIATOR_INTERVAL = 0\nSCHEDULER_TYPE = BACKFILL\nMAX_TOP_DOGS = 20\nADMIN_FILE =\n"
            "MACHPRIO = 0 - (LoadAvg)\n";
        src.admin_text =
            "default: type = user\ndefault: type = group\nsmall: type = class\nbig: type = class\n"
            "sched0: type = machine\nalice: type = user\nstaff: type = group\n";
        if (preempting) {
            src.config_text += "PREEMPTION_SUPPORT = FULL\nPREEMPT_CLASS[urgent] = ENOUGH:su { big }\n";
            src.admin_text += "urgent: type = class\n";
        }
        if (!ZvConfig::load(src)) return;
        Clock::set_simulated(kNow);
        Machine::setAllocator(&cmMachine::alloccmMachine);
        install_node_machine_list<ZvMachine>();
        daemon = std::make_unique<cm>();
        static StepOrders step_orders;  // the handlers' orders, without their requests
        daemon->services.handlers.fill(&step_orders);
        cmscheduler::install(daemon->context());
        cmpreemption::install(daemon->context());
        hard = new Hard;
        daemon->set_scheduler(hard);
        // The daemon reads MAX_TOP_DOGS with its other parameters, which
        // this cluster does not read: take the configured limit here.
        daemon->settings.max_top_dogs = ZvConfig::this_cluster->max_top_dogs();
        if (const char* n = getenv("ZORV_BENCH_TOP_DOGS")) daemon->settings.max_top_dogs = atoi(n);
        orders = std::make_unique<DroppedOrders>(daemon->queues, daemon->dispatch.work_pending);
        install_step_subsystems(orders.get());
        virtual_spaces().resetAt(kNow);
        for (int k = 0; k < (preempting ? 3 : 2); ++k) {
            WriteGuard g(daemon->paths.classpath.lock());
            classes[k] = daemon->paths.classpath.do_get(const_cast<char*>(kClassNames[k]));
        }
        schedd = static_cast<cmMachine*>(Machine::find_machine("sched0", 1));
        schedd->cmInit(schedd->name());
        schedd->flags |= cmMachine::schedd_up | cmMachine::connected;
        schedd->max_jobs_scheduled = -1;
        for (int i = 0; i < machines; ++i) ms.push_back(make_machine(i));
        int per = (machines + kGroups - 1) / kGroups;
        for (int g = 0; g * per < machines; ++g) {
            auto* grp = new cmMachineGroup;
            grp->get_ref("bench");
            grp->init(*ms[(size_t)(g * per)]);
            for (int k = g * per; k < std::min(machines, (g + 1) * per); ++k) grp->addMachine(ms[(size_t)k]);
        }
    }

    // The machines live in the process's machine table and the server
    // path, which outlast the daemon: a cluster takes its own out again, so
    // that the next cluster starts from new machines (bench_machine finds
    // a machine of the same name and would reuse it, with this cluster's
    // runs, resources and run classes).
    ~Cluster() {
        for (cmMachine* m : ms) {
            if (serverpath().do_dequeue(m)) m->flags &= ~cmMachine::on_serverpath;
            Machine::remove_machine(m->name().c_str());
        }
        if (schedd) Machine::remove_machine("sched0");
    }

    cmMachine* make_machine(int i) {
        cmMachine* m = bench_machine(i, cpus);
        m->flags |= cmMachine::connected | cmMachine::startd_available;
        for (const char* r : {"ConsumableMemory", "licA", "licB", "scratch"})
            m->resources().add(new ZvResource(string(r), 1 << 20));
        for (const char* a : {"sn0", "sn1"}) {
            auto* ad = new ZvSwitchAdapter(string(a), string("sn_single"));
            ad->windows.set_count(64);
            ad->set_port_state(1);
            ad->make_current();
            m->add_adapter(ad);
        }
        for (ClassRec* c : classes)
            if (c) m->get_runclass(c)->max_count = cpus;
        m->changed_time = 0;
        serverpath().enqueue(m, m);
        m->flags |= cmMachine::on_serverpath;
        return m;
    }

    // Width in nodes: 70% one, 25% 2-64, 5% 64-512.
    int width() {
        int pick = (int)(rng() % 100);
        if (pick < 70) return 1;
        if (pick < 95) return 2 + (int)(rng() % 63);
        return 64 + (int)(rng() % 449);
    }

    // New jobs of one step each, as the schedd sends them and the intake
    // files them: `widths[i]` machines of one task for job i, wall-clock
    // limits of one hour, classes "small" and "big" alternating by width.
    void submit(const std::vector<int>& widths) {
        std::map<std::pair<int, int>, std::vector<int>> sets;  // (width, class) -> job numbers
        for (int w : widths) {
            int n = next_job++;
            sets[{w, class_of(n, w)}].push_back(n);
        }
        for (auto& [key, numbers] : sets) {
            // Runs of consecutive numbers make one set each.
            size_t i = 0;
            while (i < numbers.size()) {
                size_t j = i + 1;
                while (j < numbers.size() && numbers[j] == numbers[j - 1] + 1) ++j;
                SampleJobs set;
                set.schedd = "sched0";
                set.first = numbers[i];
                set.jobs = (int)(j - i);
                set.nodes = key.first;
                set.jobClass = kClassNames[key.second];
                set.queueDate = 1700000000 + numbers[i];
                std::string bytes = set.record();
                NetRecordStream r(bytes.data(), (int)bytes.size(), XDR_DECODE);
                r.skiprecord();
                SimpleVector<cmJob*> jobs(0, 5);
                if (daemon->intake.receive_steps(r, jobs, 7, schedd) == 1) {
                    UpdateQueuesLock uq("bench");
                    daemon->process_received_steps(jobs);
                }
                for (int k = 0; k < jobs.size(); ++k) jobs[k]->rel_ref("bench");
                i = j;
            }
        }
    }

    // A digest of every step's outcome (state, machines with their tasks,
    // query message), to tell that a change of the pass's code left its
    // decisions as they were.
    uint64_t decisions_digest() {
        uint64_t h = 1469598103934665603ull;
        auto mix = [&h](const std::string& t) {
            for (unsigned char ch : t) h = (h ^ ch) * 1099511628211ull;
            h = (h ^ 0xff) * 1099511628211ull;
        };
        daemon->paths.jobpath.do_scan(
            [&](cmJob* j, void*, void*) {
                UiList<Step>::cursor_t c = nullptr;
                for (Step* st = j->steps().list().next(c); st; st = j->steps().list().next(c)) {
                    auto* s = static_cast<cmStep*>(st);
                    mix(s->id().str() + " " + std::to_string(s->state));
                    for (const StepMachineTasks& mt : step_machine_tasks(s))
                        mix(mt.machine->name().str() + ":" + std::to_string(mt.tasks));
                    mix(s->messagesCopy().str());
                    // A planned preemption: who preempts and how (absent
                    // when preemption is off).
                    if (!s->preemptedBy.empty())
                        mix(std::string("preempted by ") + s->preemptedBy.c_str() + " " +
                            std::to_string(s->preemptStepKind));
                }
            },
            nullptr, nullptr);
        return h;
    }

    // One pass; its wall time in seconds.
    double pass() {
        auto t0 = std::chrono::steady_clock::now();
        hard->do_dispatching();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

// One measured pass over `machines` machines with `waiting` steps waiting
// and machines / 2 started by a first pass.
void measure_pass(benchmark::State& state, int machines, int waiting, bool preempting = false) {
    const int running = machines / 2;
    long rss0 = status_value("VmRSS");
    Cluster c(machines, kCpus, preempting);
    if (!c.hard) {
        state.SkipWithError("the configuration was refused");
        return;
    }
    // The running work: started by a first pass.
    std::vector<int> widths;
    for (int i = 0; i < running; ++i) widths.push_back(std::min(c.width(), 64));
    c.submit(widths);
    c.pass();
    if (getenv("ZORV_BENCH_WHY")) {
        cmStep* first = nullptr;
        c.daemon->queues.globalwaitpath.do_scan([&](cmStep* s, void*, void*) { if (!first) first = s; }, nullptr, nullptr);
        if (first) fprintf(stderr, "why-not of %s (state %d): %s\n", first->id().c_str(), first->state, first->messagesCopy().c_str());
    }
    int64_t started_before = c.orders->starts;
    widths.clear();
    for (int i = 0; i < waiting; ++i) widths.push_back(c.width());
    // One waiting job in a hundred may preempt.
    if (preempting) c.class_of = [](int n, int w) { return n % 100 == 99 ? 2 : w % 2; };
    c.submit(widths);
    double seconds = 0;
    for (auto _ : state) {
        perf_control("enable");
        seconds = c.pass();
        perf_control("disable");
        state.SetIterationTime(seconds);
    }
    if (getenv("ZORV_BENCH_DIGEST"))
        fprintf(stderr, "decisions digest at %d machines: %016llx\n", machines,
                (unsigned long long)c.decisions_digest());
    state.counters["machines"] = machines;
    state.counters["waiting"] = waiting;
    state.counters["running"] = (double)started_before;
    state.counters["started"] = (double)(c.orders->starts - started_before);
    state.counters["steps_per_s"] = seconds > 0 ? (double)waiting / seconds : 0;
    state.counters["pass_ms"] = seconds * 1000;
    state.counters["rss_MB"] = (double)(status_value("VmRSS") - rss0) / 1024.0;
    state.counters["large_pages"] = HeapPages::active();
}
void BM_FullPass(benchmark::State& state) {
    const int machines = (int)state.range(0);
    measure_pass(state, machines, 5 * machines);
}
BENCHMARK(BM_FullPass)->Arg(1000)->Arg(5000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same pass with preemption on, one waiting job in a hundred of class
// "urgent", which may preempt class "big". Goal: within 1.2 s at 10,000
// machines.
void BM_FullPassPreempting(benchmark::State& state) {
    const int machines = (int)state.range(0);
    measure_pass(state, machines, 5 * machines, true);
    if (auto* p = dynamic_cast<PreemptionPlanner*>(&planning_service<PreemptionPlanning>()))
    {
        state.counters["last_plan_ms"] = p->run_ms;
        // The planning runs' phases over both passes.
        state.counters["gather_ms"] = p->phases.gather;
        state.counters["heuristic_ms"] = p->phases.heuristic;
        state.counters["whole_set_ms"] = p->phases.whole_set;
        state.counters["sort_ms"] = p->phases.sort;
        state.counters["search_ms"] = p->phases.search;
    }
}
BENCHMARK(BM_FullPassPreempting)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One preemption planning run with |P_s| = 2,000: 10,000 machines of one
// initiator full with 2,000 running "big" jobs of 5 nodes, then an
// "urgent" job of 300 nodes that finds no room. Goals: node selections at
// most log2 |P_s| + 2, the whole planning under 50 ms; the minimisation's
// time is reported.
void BM_SchedulePreempting(benchmark::State& state) {
    const int machines = 10000, running = 2000;
    Cluster c(machines, 1, true);
    if (!c.hard) {
        state.SkipWithError("the configuration was refused");
        return;
    }
    c.class_of = [](int, int) { return 1; };
    c.submit(std::vector<int>((size_t)running, machines / running));
    c.pass();
    const int64_t started = c.orders->starts;
    c.class_of = [](int, int) { return 2; };
    c.submit({300});
    auto* p = dynamic_cast<PreemptionPlanner*>(&planning_service<PreemptionPlanning>());
    if (!p) {
        state.SkipWithError("no planner installed");
        return;
    }
    for (auto _ : state) {
        c.pass();
        state.SetIterationTime(p->run_ms / 1000.0);
    }
    state.counters["running"] = (double)started;
    state.counters["P_s"] = p->candidates;
    state.counters["selections"] = p->selections;
    state.counters["selection_bound"] = std::log2((double)std::max(1, p->candidates)) + 2;
    state.counters["plan_ms"] = p->run_ms;
    state.counters["minimisation_ms"] = p->minimisation_ms;
    state.counters["preempt_orders"] = (double)c.orders->preempts;
}
BENCHMARK(BM_SchedulePreempting)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The daemon-information request's consistency check over 10,000
// machines and 55,000 steps (5,000 running). Goal: under 200 ms.
void BM_PrintAnalysis(benchmark::State& state) {
    Cluster c(10000);
    std::vector<int> widths(5000, 1);
    c.submit(widths);
    c.pass();
    c.submit(std::vector<int>(50000, 1));
    int mismatch = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        mismatch = PreemptResourcesTracker::printAnalysis();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["mismatch"] = mismatch;
}
BENCHMARK(BM_PrintAnalysis)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The growth with each of the two on its own: machines (2,000 to 10,000)
// under 50,000 waiting steps, and waiting steps (10,000 to 50,000) on
// 10,000 machines.
void BM_PassShape(benchmark::State& state) {
    measure_pass(state, (int)state.range(0), (int)state.range(1));
}
BENCHMARK(BM_PassShape)
    ->Args({2000, 50000})
    ->Args({5000, 50000})
    ->Args({10000, 50000})
    ->Args({10000, 10000})
    ->Args({10000, 25000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The pass in JIT data-staging mode: the full pass's cluster and waiting
// steps, and `staging` jobs more of three steps each (inbound staging
// step, application step, outbound staging step) whose inbound steps stage
// on the application's master machine. Goal: within 1.2 s at 10,000
// machines with 1,000 staging jobs.
void submit_staging(Cluster& c, int jobs) {
    SampleJobs set;
    set.schedd = "sched0";
    set.first = c.next_job;
    set.jobs = jobs;
    set.steps = 3;
    set.queueDate = 1700000000 + c.next_job;
    c.next_job += jobs;
    std::string bytes = set.record();
    NetRecordStream r(bytes.data(), (int)bytes.size(), XDR_DECODE);
    r.skiprecord();
    SimpleVector<cmJob*> received(0, 5);
    if (c.daemon->intake.receive_steps(r, received, 7, c.schedd) != 1) return;
    for (int k = 0; k < received.size(); ++k) {
        std::vector<cmStep*> v;
        UiList<Step>::cursor_t cur = nullptr;
        for (Step* st = received[k]->steps().list().next(cur); st; st = received[k]->steps().list().next(cur))
            v.push_back(static_cast<cmStep*>(st));
        if (v.size() != 3) continue;
        v[0]->stepVars()->flags |= StepVars::DSTG_INBOUND;
        v[1]->stepVars()->flags |= StepVars::USES_STAGED_DATA;
        v[1]->stepVars()->dstgResources = "scratch";
        v[1]->stepVars()->dstgDependency = v[0]->id();
        v[2]->stepVars()->flags |= StepVars::DSTG_OUTBOUND;
        v[2]->stepVars()->dstgDependency = v[1]->id();
        for (cmStep* st : {v[0], v[2]}) {
            UiList<Node>::cursor_t nc = nullptr;
            Node* n = st->nodes.list().next(nc);
            UiList<Task>::cursor_t tc = nullptr;
            if (Task* t = n ? n->tasks.list().next(tc) : nullptr) t->dstgNode = 1;
        }
    }
    {
        UpdateQueuesLock uq("bench");
        c.daemon->process_received_steps(received);
    }
    for (int k = 0; k < received.size(); ++k) received[k]->rel_ref("bench");
}

// A digest of the staging plan: every schedule window (step, start, end,
// machines chosen there) and every step's host list.
uint64_t staging_digest(Cluster& c) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const std::string& t) {
        for (unsigned char ch : t) h = (h ^ ch) * 1099511628211ull;
        h = (h ^ 0xff) * 1099511628211ull;
    };
    c.daemon->paths.jobpath.do_scan(
        [&](cmJob* j, void*, void*) {
            UiList<Step>::cursor_t cur = nullptr;
            for (Step* st = j->steps().list().next(cur); st; st = j->steps().list().next(cur)) {
                auto* s = static_cast<cmStep*>(st);
                for (const string& m : s->hostList) mix(s->id().str() + " host " + m.str());
                SchedWindow* w = DstgSchedHelper::instance().windowOf(s);
                if (!w) continue;
                mix(s->id().str() + " window " + std::to_string(w->startTime) + " " + std::to_string(w->endTime));
                if (Accumulator* a = w->accumulator())
                    for (UiList<Machine_Allocation>& node : a->runlist) {
                        UiList<Machine_Allocation>::cursor_t mc = nullptr;
                        for (Machine_Allocation* m = node.next(mc); m; m = node.next(mc))
                            mix(m->machine->name().str() + ":" + std::to_string(m->num_tasks));
                        mix("|");
                    }
            }
        },
        nullptr, nullptr);
    return h;
}

void BM_StagingPass(benchmark::State& state) {
    const int machines = (int)state.range(0);
    const int staging = (int)state.range(1);
    Cluster c(machines);
    if (!c.hard) {
        state.SkipWithError("the configuration was refused");
        return;
    }
    for (cmMachine* m : c.ms) m->max_dstg_initiators = kCpus;
    std::vector<int> widths;
    for (int i = 0; i < machines / 2; ++i) widths.push_back(std::min(c.width(), 64));
    c.submit(widths);
    c.pass();
    widths.clear();
    for (int i = 0; i < 5 * machines; ++i) widths.push_back(c.width());
    c.submit(widths);
    submit_staging(c, staging);
    int64_t started_before = c.orders->starts;
    double seconds = 0;
    for (auto _ : state) {
        perf_control("enable");
        seconds = c.pass();
        perf_control("disable");
        state.SetIterationTime(seconds);
    }
    if (getenv("ZORV_BENCH_DIGEST"))
        fprintf(stderr, "staging digest at %d machines, %d jobs: %016llx %016llx\n", machines, staging,
                (unsigned long long)c.decisions_digest(), (unsigned long long)staging_digest(c));
    state.counters["staging_jobs"] = staging;
    state.counters["windows"] = DstgSchedHelper::instance().countOfSchedWindows();
    state.counters["started"] = (double)(c.orders->starts - started_before);
    state.counters["pass_ms"] = seconds * 1000;
    DstgSchedHelper::instance().removeAllSchedWindows();
}
BENCHMARK(BM_StagingPass)->Args({10000, 1000})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

ZORV_BENCH_MAIN()
