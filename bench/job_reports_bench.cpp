// The schedd's job reports on the daemon's road: 16 connections, each
// sending the starting, started and completed reports (114, 9, 10) of its
// share of the dispatched steps, decoded by the real handlers and queued as
// pending status updates, which a dispatch thread woken by their taps
// applies under "serverpath" and "Update Queues" as the daemon's does. Reports a second,
// and the 99th percentile from a report's receipt to its state change
// applied: as fast as the connections go (rate 0: the most reports a
// second), and with the connections sending 20,000 reports a second between
// them (the latency at the goal's rate). Goal: 20,000 reports a second, p99
// under 5 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <pthread.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BenchDaemon.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/StatusChanges.h"
#include "cm/handlers/Install.h"
#include "cm/handlers/JobReports.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/job/SampleJobs.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/NetRecordStream.h"

namespace {
using clk = std::chrono::steady_clock;
constexpr int CONNECTIONS = 16;
constexpr int STEPS_PER_CONNECTION = 200;
constexpr int REPORTS[] = {114, 9, 10};

// When each report of each step was received and applied (ns).
struct Times {
    std::vector<std::atomic<int64_t>> received, applied;
    explicit Times(size_t n) : received(n), applied(n) {}
};
Times* times = nullptr;
std::unordered_map<const cmStep*, int>* index_of = nullptr;

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count(); }

// The real state changes, timed.
StatusChange real[3];
template <int K>
void timed(cmStep* s, const StatusUpdate& u) {
    real[K](s, u);
    auto it = index_of->find(s);
    if (it != index_of->end()) times->applied[(size_t)it->second * 3 + K].store(now_ns());
}

// One report's record as the schedd writes it.
std::string report_bytes(int number, const string& id, int dispatch) {
    NetRecordStream w(XDR_ENCODE);
    string i = id;
    w.route(i);
    w.route(dispatch);
    if (number == 10) {
        int code = 0;
        w.route(code);
    }
    w.endofrecord(TRUE);
    return w.memory_bytes();
}

InboundTransAction* handler(int number, ZvStream& s, Machine* m) {
    if (number == 114) return new JobStartingInboundTransaction(s, m);
    if (number == 9) return new JobStartedCommand(s, m);
    return new JobCompletedCommand(s, m);
}

// Files the sample jobs once and dispatches every step to the node machine.
std::vector<cmStep*>& dispatched_steps(cm* c, int round) {
    static std::vector<cmStep*> steps;
    for (cmStep* s : steps) s->rel_ref("bench");
    steps.clear();
    SampleJobs sj;
    sj.schedd = "jb1";
    sj.jobs = CONNECTIONS * STEPS_PER_CONNECTION;
    sj.first = round * sj.jobs;
    NetRecordStream in_w(XDR_ENCODE);
    sj.route(in_w);
    in_w.endofrecord(TRUE);
    std::string bytes = in_w.memory_bytes();
    NetRecordStream in(bytes.data(), static_cast<int>(bytes.size()));
    in.skiprecord();
    auto* schedd = dynamic_cast<cmMachine*>(Machine::find_machine("jb1", 0));
    auto* node = dynamic_cast<cmMachine*>(Machine::find_machine("jbn1", 1));
    node->cmInit("jbn1");
    SimpleVector<cmJob*> list(0, 5);
    c->intake.receive_steps(in, list, 7, schedd);
    {
        UpdateQueuesLock uq("bench");
        c->process_received_steps(list);
    }
    for (int i = 0; i < list.size(); i++) list[i]->rel_ref(nullptr);
    for (int j = 0; j < sj.jobs; j++) {
        Ref<cmStep> s = find_step(string::format("jb1.%d.0", sj.first + j), "bench");
        if (!s) continue;
        UpdateQueuesLock uq("bench");
        s->contextLock(nullptr, "bench");
        c->queues.dequeue_step(s.get());
        s->state = s->pendingState = STATE_PENDING;
        s->dispatchTime = 1000;
        UiList<Node>::cursor_t cur = nullptr;
        Node* n = s->nodes.list().next(cur);
        auto* l = node_machines<ZvMachine>(n, true);
        auto* u = new NodeMachineUsage;
        l->insert_last(node, u);
        u->count = 1;
        s->run_mach.assign({node});
        s->runMachineCount = 1;
        s->firstRunMachine = node;
        c->queues.enqueue_step(s.get());
        s->contextUnLock(nullptr, "bench");
        s->get_ref("bench");
        steps.push_back(s.get());
    }
    if (schedd) schedd->rel_ref(nullptr);
    node->rel_ref(nullptr);
    return steps;
}

void BM_JobReports(benchmark::State& state) {
    const int64_t rate = state.range(0);  // reports a second; 0: as fast as they go
    cm* c = bench_daemon("jb1", 30);
    if (!c) {
        state.SkipWithError("configuration refused");
        return;
    }
    {
        CommandTable t(263);
        RequestRows rows;
        rows.fill(&t);
        RequestBinder b(&t, rows);
        cmhandlers::bind_requests(b);
        const AllCommands numbers[] = {CMD_JOB_STARTING, CMD_JOB_STARTED, CMD_JOB_COMPLETED};
        const StatusChange wrappers[] = {&timed<0>, &timed<1>, &timed<2>};
        for (int k = 0; k < 3; k++) {
            StatusChangeRow* r = status_change_row(numbers[k]);
            real[k] = r->change;
            r->change = wrappers[k];
        }
    }
    auto* schedd = dynamic_cast<cmMachine*>(Machine::find_machine("jb1", 0));
    std::vector<double> latencies;
    int64_t reports = 0;
    double seconds = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<cmStep*>& steps = dispatched_steps(c, round++);
        std::unordered_map<const cmStep*, int> idx;
        for (size_t i = 0; i < steps.size(); i++) idx[steps[i]] = static_cast<int>(i);
        Times t(steps.size() * 3);
        times = &t;
        index_of = &idx;
        // Every record made before the clock starts.
        std::vector<std::vector<std::string>> records(steps.size());
        for (size_t i = 0; i < steps.size(); i++)
            for (int n : REPORTS) records[i].push_back(report_bytes(n, steps[i]->id(), 1000));
        std::atomic<bool> done{false};
        state.ResumeTiming();
        auto start = clk::now();
        // The dispatch thread between passes: woken by the reports' taps, it
        // applies what is queued, as the daemon's does, until every report is.
        std::thread dispatch([&] {
            pthread_setname_np(pthread_self(), "dispatch");
            for (;;) {
                c->dispatch.dispatch_event.wait();
                c->dispatch.dispatch_event.reset();
                bool last = done.load();
                c->processPendingWork();
                if (last) break;
            }
        });
        std::vector<std::thread> conns;
        for (int k = 0; k < CONNECTIONS; k++)
            conns.emplace_back([&, k] {
                int64_t sent = 0;
                for (int r = 0; r < 3; r++)
                    for (int i = k * STEPS_PER_CONNECTION; i < (k + 1) * STEPS_PER_CONNECTION; i++) {
                        // At a set rate, the connections' reports take turns.
                        if (rate > 0)
                            std::this_thread::sleep_until(
                                start + std::chrono::nanoseconds((sent++ * CONNECTIONS + k) * 1000000000LL / rate));
                        const std::string& b = records[(size_t)i][(size_t)r];
                        NetRecordStream in(b.data(), static_cast<int>(b.size()));
                        in.skiprecord();
                        in.setRouteFlag(REPORTS[r]);
                        t.received[(size_t)i * 3 + r].store(now_ns());
                        // The request driver's run after its sender check: by the
                        // row, without the control lock.
                        Ref<InboundTransAction> h(handler(REPORTS[r], in, schedd), "bench");
                        cmdriver::drive(*h, in, schedd, c->requests().row(REPORTS[r]), "bench");
                    }
            });
        for (std::thread& th : conns) th.join();
        done = true;
        c->postDispatch();
        dispatch.join();
        seconds += std::chrono::duration<double>(clk::now() - start).count();
        state.PauseTiming();
        for (size_t i = 0; i < t.received.size(); i++) {
            int64_t a = t.applied[i].load();
            if (a == 0) continue;
            latencies.push_back((a - t.received[i].load()) / 1e6);
            reports++;
        }
        state.ResumeTiming();
    }
    std::sort(latencies.begin(), latencies.end());
    double p99 = latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    state.counters["reports_per_s"] = seconds > 0 ? reports / seconds : 0;
    state.counters["p99_ms"] = p99;
    state.counters["applied"] = static_cast<double>(reports);
    if (schedd) schedd->rel_ref(nullptr);
}
BENCHMARK(BM_JobReports)->ArgName("rate")->Arg(0)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
