// The daemons' status reports at 10,000 machines.
//
// BM_StartdReportsOverLoopback: 10,000 machines, each reporting from its own
// loopback address (127.0.a.b) with a MUNGE credential to an in-process
// listener that runs request 20 through the central manager's request
// driver and handler; the reports are applied on the machines' local
// queues. Counters: reports a second (received) and applied a second (until
// the last local queue is idle), the sender's p99 (ms), and the longest wait
// of a dispatch thread for the locks its pass starts with ("serverpath" for
// writing, then "Update Queues") until the last report was applied: how long
// the reports delay a pass, with the server path's read holds when that
// longest wait began. Goal: 5,000 a second, p99 under 2 ms, the dispatch
// never delayed more than 10 ms. Needs ZORV_MUNGE_SOCKET. Round 1 is every
// machine's first report, round 2 the same reports again (nothing new).
//
// BM_Heartbeat10000FivePercentDown: one region-manager report of 10,000
// machines, 500 of them going down, applied as its local transaction does.
// Counters: the application's time (ms) and the longest "Update Queues" hold
// a probe saw (ms). Goal: under 200 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/cm.h"
#include "cm/handlers/Heartbeats.h"
#include "cm/handlers/StatusReports.h"
#include "cm/machines/MachineServices.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/UpdateQueues.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/PrinterToFile.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/NetProcess.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/NetSettings.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

constexpr int kMachines = 10000;

std::string address_of(int i) { return "127.0." + std::to_string(2 + i / 250) + "." + std::to_string(2 + i % 250); }

std::string machine_record(const std::string& name, int heartbeat, bool with_instance) {
    auto rep = Ref<ZvMachine>::make("bench");
    StringElement n{string(name.c_str())};
    rep->do_insert(ZV_MachineName, &n);
    if (heartbeat >= 0) rep->setMachineHeartbeatStatusValue(static_cast<HeartbeatStatus_t>(heartbeat));
    else {
        rep->set_startd_state("Idle");
        rep->set_cpus(16);
        rep->set_real_memory(65536);
        rep->set_startd_configtime(1000);
    }
    NetRecordStream w(XDR_ENCODE);
    if (with_instance) {
        auto gi = Ref<ZvMachineGroupInstance>::make("bench");
        gi->cpus = 16;
        Element* g = gi.get();
        w.route(g);
    }
    Element* e = rep.get();
    w.route(e);
    w.endofrecord(TRUE);
    return w.memory_bytes();
}

// The central manager's side: 10,000 configured machines and a listener that
// runs request 20 through the request driver.
class BenchDaemon : public NetProcess {
public:
    BenchDaemon() {
        char tmpl[] = "/tmp/zorv-status-bench-XXXXXX";
        if (mkdtemp(tmpl)) dir_ = tmpl;
        Printer::setDefPrinter(new Printer(new PrinterToLogFile((dir_ + "/NegotiatorLog").c_str(), 0, 1), D_ALWAYS));
        ConfigSource src;
        src.config_text = "NEGOTIATOR_INTERVAL = 30\nSTART = TRUE\nADMIN_FILE =\n";
        src.admin_text = "default: type = machine\n    schedd_runs_here = false\nregion: type = machine\n"
                         "    region_manager = true\n";
        for (int i = 0; i < kMachines; ++i) src.admin_text += address_of(i) + ": type = machine\n";
        ok_ = ZvConfig::load(src);
        NetSettings s = NetSettings::get();
        s.daemonUsers = {Authenticator::user_name(getuid())};
        NetSettings::set(s);
        daemon_ = new cm;
        Machine::setQueueMaker(&Machine::processQueues);
        init_current_machines("bench");
        for (int i = 0; i < kMachines; ++i) {
            Machine* m = Machine::find_machine(address_of(i).c_str(), 0);
            machines.push_back(static_cast<cmMachine*>(m));
            m->rel_ref("bench");
        }
        initCommandTable(256);
        commandTable()->set(20, "StartdInfo", &CommandDriver<StartdInfoInboundTransaction>::run,
                            const_cast<RequestEntry*>(request_entry(20)));
        startStreamConnectionThread();
        waitListenersOpen();
    }
    Machine* peerMachine(ZvStream& s) override { return peer_machine(s); }
    bool ok() const { return ok_; }
    std::vector<cmMachine*> machines;

private:
    std::string dir_;
    bool ok_ = false;
    cm* daemon_ = nullptr;
};

BenchDaemon& daemon_once() {
    static BenchDaemon* d = new BenchDaemon();
    return *d;
}

struct Report20 : OutboundTransAction {
    explicit Report20(const std::string& bytes) : OutboundTransAction(20, SOCKET_STREAM), bytes_(bytes) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        datum d;
        d.dptr = bytes_.data();
        d.dsize = static_cast<int>(bytes_.size());
        stream->encode();
        status = stream->route(d) && stream->endofrecord(TRUE);
    }
    std::string bytes_;
};

// The longest wait for "Update Queues" seen while it runs; with the server
// path, the wait for both as the dispatch thread's pass takes them.
class QueuesProbe {
public:
    explicit QueuesProbe(bool with_serverpath = false) : t_([this, with_serverpath] {
            while (!done_) {
                auto t0 = std::chrono::steady_clock::now();
                const int readers = serverpath_lock().reader_count();
                {
                    std::optional<WriteGuard> sp;
                    if (with_serverpath) sp.emplace(serverpath_lock(), "QueuesProbe");
                    UpdateQueuesLock uq("QueuesProbe");
                }
                double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                if (ms > worst_) {
                    worst_ = ms;
                    worst_readers_ = readers;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }) {}
    double stop() {
        done_ = true;
        t_.join();
        return worst_;
    }
    // The server path's read holds when the longest wait began.
    int readers_at_worst() const { return worst_readers_; }

private:
    std::atomic<bool> done_{false};
    double worst_ = 0;
    int worst_readers_ = 0;
    std::thread t_;
};

void BM_StartdReportsOverLoopback(benchmark::State& state) {
    if (!getenv("ZORV_MUNGE_SOCKET")) {
        state.SkipWithError("ZORV_MUNGE_SOCKET is not set");
        return;
    }
    BenchDaemon& d = daemon_once();
    if (!d.ok()) {
        state.SkipWithError("configuration refused");
        return;
    }
    state.SetLabel(state.range(0) == 1 ? "first reports" : "repeated reports");
    constexpr int kThreads = 16;
    std::vector<std::string> bodies;
    for (int i = 0; i < kMachines; ++i) bodies.push_back(machine_record(address_of(i), -1, true));
    for (auto _ : state) {
        QueuesProbe dispatch(true);
        std::vector<std::vector<double>> lat(kThreads);
        std::atomic<int> failed{0};
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([&, t] {
                for (int i = t; i < kMachines; i += kThreads) {
                    Ref<Report20> r = Ref<Report20>::make("bench", bodies[i]);
                    auto t0 = std::chrono::steady_clock::now();
                    if (!ZvNetProcess::executeOrder(*r, "127.0.0.1", d.streamPort(), address_of(i).c_str())) failed++;
                    lat[t].push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                }
            });
        for (auto& th : ts) th.join();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The reports are applied on the machines' local queues after their
        // receipt: the pass's wait is measured until the last is applied
        // (each machine's first report marks its startd available).
        auto available = [&] {
            int n = 0;
            for (cmMachine* m : d.machines) {
                MachineLock l(m, "bench", MachineLock::READ);
                n += (m->flags & cmMachine::startd_available) ? 1 : 0;
            }
            return n;
        };
        for (int i = 0; i < 3000 && available() < kMachines - failed.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (cmMachine* m : d.machines)
            if (Ref<MachineQueue> q = m->queueOf(Machine::LOCAL_QUEUE)) q->wait_idle(30000);
        double applied = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<double> all;
        for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
        std::sort(all.begin(), all.end());
        state.counters["reports_per_s"] = all.size() / secs;
        state.counters["applied_per_s"] = all.size() / applied;
        state.counters["p99_ms"] = all.empty() ? 0 : all[(size_t)(0.99 * (all.size() - 1))];
        state.counters["failed"] = failed.load();
        state.counters["dispatch_wait_max_ms"] = dispatch.stop();
        state.counters["dispatch_wait_readers"] = dispatch.readers_at_worst();
        // The server path's updater drains before the next benchmark (or
        // the exit, whose destructors it would race).
        state.PauseTiming();
        for (int i = 0; i < 30000 && cmMachine::outstanding_update_threads() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartdReportsOverLoopback)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Heartbeat10000FivePercentDown(benchmark::State& state) {
    BenchDaemon& d = daemon_once();
    if (!d.ok()) {
        state.SkipWithError("configuration refused");
        return;
    }
    std::string body;
    {
        NetRecordStream w(XDR_ENCODE);
        int n = kMachines;
        w.route(n);
        for (int i = 0; i < kMachines; ++i) {
            string name(address_of(i).c_str());
            w.route(name);
            auto rep = Ref<ZvMachine>::make("bench");
            StringElement nm{name};
            rep->do_insert(ZV_MachineName, &nm);
            rep->setMachineHeartbeatStatusValue(i % 20 == 0 ? HB_DOWN : HB_UP);
            Element* e = rep.get();
            w.route(e);
        }
        w.endofrecord(TRUE);
        body = w.memory_bytes();
    }
    Machine* region = Machine::find_machine("region", 0);
    for (auto _ : state) {
        state.PauseTiming();
        for (cmMachine* m : d.machines) {
            MachineLock l(m, "bench");
            m->flags |= cmMachine::startd_available;
        }
        ReportBuffer b;
        b.adopt(body);
        Ref<HeartbeatStatusLocalTransaction> t =
            Ref<HeartbeatStatusLocalTransaction>::make("bench", static_cast<cmMachine*>(region), b);
        state.ResumeTiming();
        QueuesProbe probe;
        auto t0 = std::chrono::steady_clock::now();
        while (!t->reExecute()) {
        }
        state.counters["apply_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        state.counters["queues_wait_max_ms"] = probe.stop();
    }
    if (region) region->rel_ref("static Machine* Machine::find_machine(const char*, int)");
}
BENCHMARK(BM_Heartbeat10000FivePercentDown)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
