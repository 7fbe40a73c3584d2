// Advance reservations at scale: the machine selection of a 64-machine
// reservation over 10,000 machines (goal: under 10 ms), and one full
// backfill pass at 10,000 machines (the pass benchmark's cluster and
// workload) with 100 active reservations (8 machines each, 2 steps bound
// to each) and 100 waiting ones (8 machines each, starting in two hours):
// goal within 1.2 s, beside the same pass without reservations. With
// ZORV_BENCH_DIGEST set, a digest of every step's outcome after the measured
// pass (as the pass benchmark prints it); the smaller cases keep such a
// digest to compare against the code before a change. A change
// re-selecting the 64 machines of a reservation over 10,000 machines: goal
// under 20 ms. ZORV_BENCH_PERF_CTL profiles the measured pass alone (see
// PerfControl.h).
#include <benchmark/benchmark.h>

#include <chrono>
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
#include "cm/machines/MachineReservation.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/preemption/Install.h"
#include "cm/records/ClassRec.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/ChangeReservation.h"
#include "cm/reservations/Install.h"
#include "cm/reservations/MachineSelection.h"
#include "cm/reservations/MakeReservation.h"
#include "cm/reservations/Query.h"
#include "cm/reservations/Reservations.h"
#include "cm/reservations/Sync.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/Install.h"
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

// The daemon's step services with the orders to the schedd kept nowhere:
// the pass's start orders are counted and dropped.
class DroppedOrders : public CmStepSubsystems {
public:
    using CmStepSubsystems::CmStepSubsystems;
    int64_t starts = 0;
    void queue_step_order(cmStep*, cmMachine*, OutboundTransAction* t) override {
        if (t->command() == 3) ++starts;
        t->free_if_unheld();
    }
};

struct Cluster {
    std::unique_ptr<cm> daemon;
    std::unique_ptr<DroppedOrders> orders;
    Hard* hard = nullptr;
    cmMachine* schedd = nullptr;
    ClassRec* classes[2] = {nullptr, nullptr};
    std::mt19937_64 rng{42};
    int next_job = 0;
    std::vector<cmMachine*> ms;
    Reservations* rs = nullptr;
    int next_reservation = 1;

    // A reservation of `nodes` machines from `start` for `duration`; its id.
    std::string reserve(int64_t start, int duration, int nodes) {
        auto p = Ref<ZvMakeReservationParms>::make("bench", 0);
        p->start_time = start;
        p->duration = duration;
        p->data_type = RESERVATION_BY_NODE;
        p->number_of_nodes = nodes;
        p->schedd_host = "sched0";
        p->submit_host = "sched0";
        p->group = "staff";
        p->reservation_number = next_reservation++;
        MakeReservation make(*rs, *p, "alice", false);
        if (make.do_command() != 0) return "";
        return std::string(make.id().c_str());
    }
    // `jobs` one-node jobs asking for the reservation.
    void submit_bound(const std::string& rid, int jobs) {
        SampleJobs set;
        set.schedd = "sched0";
        set.first = next_job;
        next_job += jobs;
        set.jobs = jobs;
        set.nodes = 1;
        set.wallHard = set.wallSoft = 600;
        set.reservation = rid.c_str();
        set.queueDate = 1700000000 + set.first;
        std::string bytes = set.record();
        NetRecordStream r(bytes.data(), (int)bytes.size(), XDR_DECODE);
        r.skiprecord();
        SimpleVector<cmJob*> got(0, 5);
        if (daemon->intake.receive_steps(r, got, 7, schedd) == 1) {
            UpdateQueuesLock uq("bench");
            daemon->process_received_steps(got);
        }
        for (int k = 0; k < got.size(); ++k) got[k]->rel_ref("bench");
    }

    explicit Cluster(int machines) {
        ConfigSource src;
        src.config_text =
            "NEGOTIATOR_INTERVAL = 0\nSCHEDULER_TYPE = BACKFILL\nMAX_TOP_DOGS = 20\nADMIN_FILE =\n"
            "MACHPRIO = 0 - (LoadAvg)\n";
        src.admin_text =
            "default: type = user\ndefault: type = group\nsmall: type = class\nbig: type = class\n"
            "sched0: type = machine\nalice: type = user\nstaff: type = group\n    max_reservations = 1000\n";
        if (!ZvConfig::load(src)) return;
        Clock::set_simulated(kNow);
        Machine::setAllocator(&cmMachine::alloccmMachine);
        install_node_machine_list<ZvMachine>();
        daemon = std::make_unique<cm>();
        static StepOrders step_orders;  // the handlers' orders, without their requests
        daemon->services.handlers.fill(&step_orders);
        cmscheduler::install(daemon->context());
        cmpreemption::install(daemon->context());
        cmreservations::install(daemon->context());
        rs = cmreservations::of(daemon->context());
        Reservations::Settings st;
        st.max_reservations = 1000;
        st.setup = 60;
        rs->set_settings(&st);
        hard = new Hard;
        daemon->set_scheduler(hard);
        // The daemon reads MAX_TOP_DOGS with its other parameters, which
        // this cluster does not read: take the configured limit here.
        daemon->settings.max_top_dogs = ZvConfig::this_cluster->max_top_dogs();
        if (const char* n = getenv("ZORV_BENCH_TOP_DOGS")) daemon->settings.max_top_dogs = atoi(n);
        orders = std::make_unique<DroppedOrders>(daemon->queues, daemon->dispatch.work_pending);
        install_step_subsystems(orders.get());
        virtual_spaces().resetAt(kNow);
        for (int k = 0; k < 2; ++k) {
            WriteGuard g(daemon->paths.classpath.lock());
            classes[k] = daemon->paths.classpath.do_get(const_cast<char*>(k ? "big" : "small"));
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
        if (rs) {
            UpdateQueuesLock uq("bench");
            for (const Ref<cmReservation>& r : rs->all()) rs->unfile(r.get());
            rs->set_settings(nullptr);
        }
        for (cmMachine* m : ms) {
            if (serverpath().do_dequeue(m)) m->flags &= ~cmMachine::on_serverpath;
            Machine::remove_machine(m->name().c_str());
        }
        if (schedd) Machine::remove_machine("sched0");
    }

    cmMachine* make_machine(int i) {
        cmMachine* m = bench_machine(i, kCpus);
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
        for (ClassRec* c : classes) m->get_runclass(c)->max_count = kCpus;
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
            sets[{w, w % 2}].push_back(n);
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
                set.jobClass = key.second ? "big" : "small";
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
    // With `messages` false, of the states and machines alone.
    uint64_t decisions_digest(bool messages = true) {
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
                    if (messages) mix(s->messagesCopy().str());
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

void BM_SelectMachines(benchmark::State& state) {
    const int machines = (int)state.range(0);
    Cluster c(machines);
    if (!c.hard) {
        state.SkipWithError("the configuration was refused");
        return;
    }
    const int64_t begin = kNow + 3600, end = begin + 7200;
    size_t chosen = 0;
    for (auto _ : state) {
        std::vector<cmMachine*> out;
        ressel::gatherMachinesAvailableForReservation(begin, end, nullptr, RES_FREE, nullptr, "");
        ressel::selectMachinesForReservation(64, out);
        chosen = out.size();
    }
    for (cmMachine* m : ressel::gathered()) RESmachinepath().dequeue(m);
    state.counters["machines"] = machines;
    state.counters["selected"] = (double)chosen;
}
BENCHMARK(BM_SelectMachines)->Arg(10000)->Unit(benchmark::kMillisecond);

// A change that re-selects the 64 machines of a waiting reservation over
// 10,000 machines, with a new duration (goal: under 20 ms).
void BM_ChangeReselect(benchmark::State& state) {
    const int machines = (int)state.range(0);
    Cluster c(machines);
    if (!c.hard) {
        state.SkipWithError("the configuration was refused");
        return;
    }
    const std::string rid = c.reserve(kNow + 3600, 7200, 64);
    if (rid.empty()) {
        state.SkipWithError("the reservation was not made");
        return;
    }
    auto p = Ref<ZvChangeReservationParms>::make("bench", 0);
    p->reservation_id = rid.c_str();
    p->node_kind = RESERVATION_BY_NODE;
    p->number_of_nodes = 64;
    p->duration_kind = RESERVATION_DURATION;
    int rc = 0, flip = 0;
    for (auto _ : state) {
        p->duration_value = 7200 + 60 * (flip ^= 1);
        ChangeReservation change(*c.rs, *p, "alice", false);
        rc = change.do_command();
        if (rc != 0) break;
    }
    if (rc != 0) state.SkipWithError("the change was refused");
    for (cmMachine* m : ressel::gathered()) RESmachinepath().dequeue(m);
    state.counters["machines"] = machines;
    state.counters["held"] = (double)c.rs->find(rid.c_str())->machine_count();
}
BENCHMARK(BM_ChangeReselect)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_PassWithReservations(benchmark::State& state) {
    const int machines = (int)state.range(0);
    const int reservations = (int)state.range(1);
    Cluster c(machines);
    if (!c.hard) {
        state.SkipWithError("the configuration was refused");
        return;
    }
    std::vector<std::string> active;
    for (int i = 0; i < reservations; ++i) active.push_back(c.reserve(kNow + 120, 36000, 8));
    for (int i = 0; i < reservations; ++i) c.reserve(kNow + 7200, 3600, 8);
    Clock::set_simulated(kNow + 130);
    c.rs->run_due();
    virtual_spaces().resetAt(kNow + 130);
    for (const std::string& rid : active)
        if (!rid.empty()) c.submit_bound(rid, 2);
    const int running = machines / 2;
    std::vector<int> widths;
    for (int i = 0; i < running; ++i) widths.push_back(std::min(c.width(), 64));
    c.submit(widths);
    c.pass();
    int64_t started_before = c.orders->starts;
    widths.clear();
    for (int i = 0; i < 5 * machines; ++i) widths.push_back(c.width());
    c.submit(widths);
    double seconds = 0;
    for (auto _ : state) {
        perf_control("enable");
        seconds = c.pass();
        perf_control("disable");
        state.SetIterationTime(seconds);
    }
    if (getenv("ZORV_BENCH_DIGEST"))
        fprintf(stderr, "decisions digest at %d machines, %d+%d reservations: %016llx (placements %016llx)\n", machines,
                reservations, reservations, (unsigned long long)c.decisions_digest(),
                (unsigned long long)c.decisions_digest(false));
    state.counters["machines"] = machines;
    state.counters["active"] = (double)c.rs->active().size();
    state.counters["reservations"] = (double)c.rs->count();
    state.counters["started"] = (double)(c.orders->starts - started_before);
    state.counters["pass_ms"] = seconds * 1000;
}
BENCHMARK(BM_PassWithReservations)
    ->Args({10000, 100})
    ->Args({10000, 0})
    ->Args({1000, 10})
    ->Args({2000, 40})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);


// ---- the reservation query and the schedds' reservation exchange
// 1,000 one-time reservations of one machine each, one after another, made
// on a cluster of 1,000 machines: the query of all of them encoded to
// memory (goal: under 50 ms), and the exchange of a schedd that sends their
// copies to a negotiator that has just restarted (goal: under 1 s, "Update
// Queues" held under 20 ms at a time), beside 1,000 held reservations of
// another schedd when the second argument is 1.

std::vector<Ref<Reservation>> make_copies(Cluster& c, int n) {
    std::vector<Ref<Reservation>> out;
    for (int i = 0; i < n; ++i) {
        std::string id = c.reserve(kNow + 7200 + (int64_t)i * 700, 600, 1);
        if (Ref<cmReservation> r = c.rs->find(string(id.c_str())))
            out.push_back(Ref<Reservation>::make("bench", r->snapshot()));
    }
    return out;
}

void widen_limits(Cluster& c) {
    Reservations::Settings st;
    st.max_reservations = 100000;
    st.setup = 60;
    c.rs->set_settings(&st);
}

void BM_QueryReservations(benchmark::State& state) {
    Cluster c(1000);
    widen_limits(c);
    const int n = (int)state.range(0);
    make_copies(c, n);
    QueryParms q(0);
    q.query_flags = QueryParms::QUERY_ALL;
    int count = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        ReservationQuery query(*c.rs);
        count = query.run(q);
        bytes = query.records().size();
    }
    state.counters["reservations"] = count;
    state.counters["bytes"] = (double)bytes;
}
BENCHMARK(BM_QueryReservations)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_SyncAfterRestart(benchmark::State& state) {
    Cluster c(1000);
    widen_limits(c);
    const int n = (int)state.range(0);
    std::vector<Ref<Reservation>> copies = make_copies(c, n);
    {
        UpdateQueuesLock uq("bench");
        for (const Ref<cmReservation>& r : c.rs->all()) c.rs->unfile(r.get());
    }
    // With 2 as the second argument every reservation is daily from its
    // start (to the minute), so that each held one is walked against.
    const bool daily = state.range(1) == 2;
    auto make_daily = [](Reservation& r) {
        r.start_time -= r.start_time % 60;
        r.setup_time = r.start_time - r.setup_lead;
        time_t t = static_cast<time_t>(r.start_time);
        struct tm tm;
        localtime_r(&t, &tm);
        r.reservation_type = 1;
        r.schedule_text = string::format("%d %d * * *", tm.tm_min, tm.tm_hour);
        r.schedule_anchor = r.start_time;
    };
    if (daily)
        for (Ref<Reservation>& x : copies) make_daily(*x);
    auto others = [&] {
        if (!state.range(1)) return;
        // Another schedd's reservations on the same machines, an hour
        // after each copy's window: tried, never in conflict.
        UpdateQueuesLock uq("bench");
        for (const Ref<Reservation>& x : copies) {
            auto r = Ref<cmReservation>::make("bench", *x);
            r->rec.schedd_host = "sched1";
            r->rec.id = string(("sched1." + std::to_string(x->number) + ".r").c_str());
            r->rec.start_time += 3600 * 400;
            if (daily) make_daily(r->rec);
            c.rs->enqueue_reservation(r.get(), false);
        }
    };
    others();
    int64_t longest_us = 0;
    int recreated = 0;
    int answered = 0;
    for (auto _ : state) {
        std::vector<Ref<Reservation>> got = copies;
        ReservationSync sync(*c.rs, string("sched0"));
        sync.process_reservations(got);
        longest_us = std::max(longest_us, sync.longest_hold_us());
        answered = static_cast<int>(sync.answer().size());
        state.PauseTiming();
        recreated = c.rs->count();
        {
            UpdateQueuesLock uq("bench");
            for (const Ref<cmReservation>& r : c.rs->all()) c.rs->unfile(r.get());
        }
        others();
        state.ResumeTiming();
    }
    state.counters["received"] = n;
    state.counters["filed"] = recreated;
    state.counters["uq_hold_max_ms"] = (double)longest_us / 1000.0;
    state.counters["answered"] = answered;
}
BENCHMARK(BM_SyncAfterRestart)->Args({1000, 0})->Args({1000, 1})->Args({1000, 2})->Unit(benchmark::kMillisecond);

}  // namespace

ZORV_BENCH_MAIN()
