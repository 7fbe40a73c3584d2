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
// machine's first report, round 2 the same reports again (nothing new),
// both as fast as 16 senders go; round 3 the same again at 5,000 a second,
// each report's time counted from when it was due.
//
// ZORV_BENCH_PHASES=1: where a report's time goes, as percentiles of each
// phase: the sender's connect, credential, write and close; the daemon's
// wait from the sender's write to the verified request (reading, the queue
// for a transaction thread, the credential's check) and its handler.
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
#include <unordered_map>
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
#include "zvapi/net/Protocol.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

constexpr int kMachines = 10000;

using BenchClock = std::chrono::steady_clock;

double ms_between(BenchClock::time_point a, BenchClock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Per machine, the moments of its report (ZORV_BENCH_PHASES).
struct ReportTimes {
    BenchClock::time_point start, connected, credential, written, closed;
    BenchClock::time_point verified, handled;
};

bool phases_wanted() {
    const char* v = getenv("ZORV_BENCH_PHASES");
    return v && *v && *v != '0';
}

std::vector<ReportTimes>& report_times() {
    static std::vector<ReportTimes> t(kMachines);
    return t;
}

void print_percentiles(const char* phase, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[static_cast<size_t>(q * (v.size() - 1))]; };
    std::fprintf(stderr, "  %-22s p50 %7.3f  p90 %7.3f  p99 %7.3f  p99.9 %7.3f  max %8.3f ms\n", phase, at(0.5),
                 at(0.9), at(0.99), at(0.999), v.back());
}

// The phases of the reports of one round, and which phase made the slowest
// one percent slow.
void print_phases(const char* round) {
    std::vector<ReportTimes>& t = report_times();
    std::vector<double> total, conn, cred, write, close, wait, handler;
    for (const ReportTimes& r : t) {
        total.push_back(ms_between(r.start, r.closed));
        conn.push_back(ms_between(r.start, r.connected));
        cred.push_back(ms_between(r.connected, r.credential));
        write.push_back(ms_between(r.credential, r.written));
        close.push_back(ms_between(r.written, r.closed));
        if (r.verified != BenchClock::time_point{}) wait.push_back(ms_between(r.written, r.verified));
        if (r.handled != BenchClock::time_point{}) handler.push_back(ms_between(r.verified, r.handled));
    }
    std::fprintf(stderr, "%s: phases of %zu reports\n", round, t.size());
    BenchClock::time_point first = t[0].start;
    for (const ReportTimes& r : t) first = std::min(first, r.start);
    for (size_t i = 0; i < t.size(); ++i)
        if (conn[i] > 100)
            std::fprintf(stderr, "  slow connect: machine %zu at %.3f ms took %.3f ms\n", i, ms_between(first, t[i].start), conn[i]);
    print_percentiles("sender total", total);
    print_percentiles("connect", conn);
    print_percentiles("credential", cred);
    print_percentiles("write", write);
    print_percentiles("close", close);
    print_percentiles("daemon: to verified", wait);
    print_percentiles("daemon: handler", handler);
    // The slowest 1%: the phase that took most of each.
    std::vector<size_t> order(t.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return total[a] > total[b]; });
    int most[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < order.size() / 100; ++k) {
        size_t i = order[k];
        double p[4] = {conn[i], cred[i], write[i], close[i]};
        most[std::max_element(p, p + 4) - p]++;
    }
    std::fprintf(stderr, "  slowest 1%%: mostly connect %d, credential %d, write %d, close %d\n", most[0], most[1],
                 most[2], most[3]);
    for (ReportTimes& r : t) r = ReportTimes{};
}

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
        for (int i = 0; i < kMachines; ++i) index_[machines[i]] = i;
        commandTable()->set(20, "StartdInfo", phases_wanted() ? &timed_run : &CommandDriver<StartdInfoInboundTransaction>::run,
                            const_cast<RequestEntry*>(request_entry(20)));
        startStreamConnectionThread();
        waitListenersOpen();
    }
    Machine* peerMachine(ZvStream& s) override {
        Machine* m = peer_machine(s);
        if (phases_wanted())
            if (int i = index_of(m); i >= 0) report_times()[i].verified = BenchClock::now();
        return m;
    }
    bool ok() const { return ok_; }
    std::vector<cmMachine*> machines;

private:
    static inline std::unordered_map<const Machine*, int> index_;
    static int index_of(const Machine* m) {
        auto it = index_.find(m);
        return it == index_.end() ? -1 : it->second;
    }
    static int timed_run(ZvStream& s, Machine* m, void* arg) {
        int rc = CommandDriver<StartdInfoInboundTransaction>::run(s, m, arg);
        if (int i = index_of(m); i >= 0) report_times()[i].handled = BenchClock::now();
        return rc;
    }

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
    void use(ZvStream& s) { stream = &s; }
    void do_command() override {
        datum d;
        d.dptr = bytes_.data();
        d.dsize = static_cast<int>(bytes_.size());
        stream->encode();
        status = stream->route(d) && stream->endofrecord(TRUE);
    }
    std::string bytes_;
};

// What ZvNetProcess::executeOrder does, with the moment each phase ends.
bool send_in_phases(Report20& r, int port, int i) {
    ReportTimes& t = report_times()[i];
    t.start = BenchClock::now();
    FileDesc* f = FileDesc::connect_tcp("127.0.0.1", port, 10000, address_of(i).c_str());
    t.connected = BenchClock::now();
    if (!f) return false;
    bool ok;
    {
        NetRecordStream s(f, NetRecordStream::TRANSPORT_TCP);
        r.use(s);
        ok = Protocol::write_request_header(s, r.routeFlag());
        t.credential = BenchClock::now();
        if (ok) {
            r.do_command();
            ok = r.status;
        }
        t.written = BenchClock::now();
    }
    t.closed = BenchClock::now();
    return ok;
}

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
    // Round 3 sends the repeated reports at the goal's rate (each sender
    // keeps its share of 5,000 a second; a report's time counts from when
    // it was due), rounds 1 and 2 as fast as the senders go.
    const int round = static_cast<int>(state.range(0));
    const double rate = round == 3 ? 5000.0 : 0.0;
    state.SetLabel(round == 1 ? "first reports" : round == 2 ? "repeated reports" : "repeated reports, 5,000 a second");
    constexpr int kThreads = 16;
    std::vector<std::string> bodies;
    for (int i = 0; i < kMachines; ++i) bodies.push_back(machine_record(address_of(i), -1, true));
    const bool phases = phases_wanted();
    for (auto _ : state) {
        QueuesProbe dispatch(true);
        std::vector<std::vector<double>> lat(kThreads);
        std::atomic<int> failed{0};
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([&, t] {
                const auto every = std::chrono::duration_cast<BenchClock::duration>(
                    std::chrono::duration<double>(rate > 0 ? kThreads / rate : 0));
                // The senders' schedules are spread over one interval.
                BenchClock::time_point due = start + every * t / kThreads;
                for (int i = t; i < kMachines; i += kThreads) {
                    Ref<Report20> r = Ref<Report20>::make("bench", bodies[i]);
                    if (rate > 0) {
                        std::this_thread::sleep_until(due);
                        due += every;
                    }
                    auto t0 = rate > 0 ? due - every : std::chrono::steady_clock::now();
                    if (!(phases ? send_in_phases(*r, d.streamPort(), i)
                                 : ZvNetProcess::executeOrder(*r, "127.0.0.1", d.streamPort(), address_of(i).c_str())))
                        failed++;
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
        if (phases) print_phases(round == 1 ? "first reports" : round == 2 ? "repeated reports" : "repeated reports, 5,000 a second");
        // The server path's updater drains before the next benchmark (or
        // the exit, whose destructors it would race).
        state.PauseTiming();
        for (int i = 0; i < 30000 && cmMachine::outstanding_update_threads() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartdReportsOverLoopback)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
