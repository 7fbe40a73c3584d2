// Startd reports against the central manager's machines: 10,000 machines,
// 32 reporting threads at 1,000 reports a second in all (and as fast as
// they can), each report applied with cmMachine::startdInfo as the status
// handler does. Counters: report latency percentiles (ms) and the server-path
// update threads still outstanding (most seen, and at the end).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "cm/machines/cmMachine.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/PrinterToFile.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

constexpr int kMachines = 10000;
constexpr int kThreads = 32;


// The bytes of one report record (record mark included).
std::string report(const char* name, double load, int configtime) {
    ZvMachine* rep = new ZvMachine();
    rep->get_ref("bench");
    StringElement n{string(name)};
    rep->do_insert(ZV_MachineName, &n);
    rep->set_startd_state("Idle");
    rep->set_load_average(load);
    rep->set_cpus(16);
    rep->set_real_memory(65536);
    rep->set_startd_configtime(configtime);
    NetRecordStream w(XDR_ENCODE);
    int gi = -1;
    Element* e = rep;
    w.route(gi);
    w.route(e);
    w.endofrecord(TRUE);
    std::string raw = w.memory_bytes();
    rep->rel_ref("bench");
    return raw;
}

int apply_report(cmMachine* m, const std::string& raw) {
    NetRecordStream r(raw.data(), (int)raw.size(), XDR_DECODE);
    r.skiprecord();
    return m->startdInfo(r);
}

struct World {
    std::vector<cmMachine*> machines;
    std::vector<std::string> names;
    char logdir[64] = "/tmp/zorv-machbench-XXXXXX";
    World() {
        ConfigSource src;
        src.config_text = std::string("NEGOTIATOR_INTERVAL = 30\nSTART = TRUE\nMACHPRIO = ") + (getenv("BENCH_MACHPRIO") ? getenv("BENCH_MACHPRIO") : "0 - (LoadAvg)") + "\n";
        src.admin_text =
            "default: type = machine\n    max_starters = 8\n    class = small(4) big(4)\n"
            "    resources = ConsumableCpus(16) ConsumableMemory(65536)\n";
        ZvConfig::load(src);
        if (mkdtemp(logdir)) {
            std::string path = std::string(logdir) + "/NegotiatorLog";
            Printer::setDefPrinter(new Printer(new PrinterToLogFile(path.c_str(), 0, 1), D_ALWAYS));
        }
        Machine::setAllocator(&cmMachine::alloccmMachine);
        ConfigRef cfg = ZvConfig::current();
        for (int i = 0; i < kMachines; ++i) {
            names.push_back("node" + std::to_string(i));
            auto* m = static_cast<cmMachine*>(Machine::find_machine(names.back().c_str(), 1));
            m->write_lock("bench");
            m->configure(*cfg, cfg->stanza_or_default(names.back(), STANZA_MACHINE));
            m->cmInit(m->name());
            m->unlock("bench");
            apply_report(m, report(names.back().c_str(), 1.0, 1000));
            machines.push_back(m);
        }
        while (cmMachine::outstanding_update_threads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

// rate: reports a second in all; 0: as fast as the threads can.
void run(benchmark::State& state, int rate, int seconds) {
    World& w = world();
    for (auto _ : state) {
        std::atomic<int> max_outstanding{0}, max_waiting{0};
        std::atomic<bool> done{false};
        std::thread watcher([&] {
            while (!done) {
                int o = cmMachine::outstanding_update_threads();
                int m = max_outstanding.load();
                while (o > m && !max_outstanding.compare_exchange_weak(m, o)) {}
                int q = cmMachine::waiting_serverpath_updates();
                int mq = max_waiting.load();
                while (q > mq && !max_waiting.compare_exchange_weak(mq, q)) {}
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::vector<std::vector<double>> lat(kThreads);
        int queued_before = cmMachine::serverpath_updates_queued();
        int threads_before = cmMachine::update_threads_started();
        auto start = std::chrono::steady_clock::now();
        auto end = start + std::chrono::seconds(seconds);
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t) {
            ts.emplace_back([&, t] {
                std::mt19937 rng(t);
                std::uniform_real_distribution<double> load(0.0, 8.0);
                std::uniform_int_distribution<int> pick(0, kMachines - 1);
                double per_thread = rate > 0 ? (double)rate / kThreads : 0;
                int n = 0;
                for (;;) {
                    auto now = std::chrono::steady_clock::now();
                    if (now >= end) break;
                    if (per_thread > 0) {
                        auto due = start + std::chrono::duration<double>(n / per_thread);
                        if (due > now) std::this_thread::sleep_until(due);
                        if (std::chrono::steady_clock::now() >= end) break;
                    }
                    int i = pick(rng);
                    std::string raw = report(w.names[i].c_str(), load(rng), 1000);
                    auto t0 = std::chrono::steady_clock::now();
                    apply_report(w.machines[i], raw);
                    auto t1 = std::chrono::steady_clock::now();
                    lat[t].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                    ++n;
                }
            });
        }
        for (auto& th : ts) th.join();
        int backlog = cmMachine::waiting_serverpath_updates();
        int queued0 = queued_before;
        auto settle0 = std::chrono::steady_clock::now();
        while (cmMachine::outstanding_update_threads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        double settle = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - settle0).count();
        done = true;
        watcher.join();
        std::vector<double> all;
        for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
        std::sort(all.begin(), all.end());
        auto pct = [&all](double p) { return all.empty() ? 0.0 : all[(size_t)(p * (all.size() - 1))]; };
        state.counters["reports"] = (double)all.size();
        state.counters["reports_per_s"] = all.size() / (double)seconds;
        state.counters["p50_ms"] = pct(0.50);
        state.counters["p90_ms"] = pct(0.90);
        state.counters["p99_ms"] = pct(0.99);
        state.counters["max_ms"] = all.empty() ? 0 : all.back();
        state.counters["updates"] = cmMachine::serverpath_updates_queued() - queued0;
        state.counters["updater_threads"] = cmMachine::update_threads_started() - threads_before;
        state.counters["updater_threads_max"] = max_outstanding.load();
        state.counters["updates_waiting_max"] = max_waiting.load();
        state.counters["updates_waiting_at_end"] = backlog;
        state.counters["settle_ms"] = settle;
    }
}

void BM_StartdReports1000PerSecond(benchmark::State& state) { run(state, 1000, 5); }
BENCHMARK(BM_StartdReports1000PerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartdReportsUnpaced(benchmark::State& state) { run(state, 0, 3); }
BENCHMARK(BM_StartdReportsUnpaced)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
