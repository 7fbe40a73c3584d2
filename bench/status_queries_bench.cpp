// The status commands' queries against 10,000 machines with 20 run classes
// each: the machine query (32, flags 1) and the class query (119) answered
// into a memory stream, and the longest wait of a pass for its locks (the
// control lock, "serverpath" for write, "Update Queues", then one
// machine's lock) while either query runs again and again on a client
// thread of its own. Goals: each query under 100 ms; no pass delayed more
// than 10 ms. Counters: the answer's bytes and machines or classes, and
// the longest wait of a pass (ms).
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/handlers/ClassQuery.h"
#include "cm/handlers/MachineQueries.h"
#include "cm/machines/MachineServices.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/UpdateQueues.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/PrinterToFile.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

constexpr int kMachines = 10000;
// BENCH_RUN_CLASSES: the run classes of every machine (20 by default).
const int kClasses = getenv("BENCH_RUN_CLASSES") ? std::max(1, atoi(getenv("BENCH_RUN_CLASSES"))) : 20;

struct World {
    cm* daemon = nullptr;
    std::vector<cmMachine*> machines;
    char logdir[64] = "/tmp/zorv-statusbench-XXXXXX";
    World() {
        std::string classes;
        for (int c = 0; c < kClasses; ++c) classes += " c" + std::to_string(c) + "(2)";
        ConfigSource src;
        src.config_text = "NEGOTIATOR_INTERVAL = 30\nSCHEDULER_TYPE = BACKFILL\nADMIN_FILE =\n";
        src.admin_text = "default: type = machine\n    max_starters = 16\n    class =" + classes +
                         "\n    resources = ConsumableCpus(16) ConsumableMemory(65536)\n";
        for (int c = 0; c < kClasses; ++c) src.admin_text += "c" + std::to_string(c) + ": type = class\n";
        ZvConfig::load(src);
        if (mkdtemp(logdir)) {
            std::string path = std::string(logdir) + "/NegotiatorLog";
            Printer::setDefPrinter(new Printer(new PrinterToLogFile(path.c_str(), 0, 1), D_ALWAYS));
        }
        daemon = new cm;
        Machine::setAllocator(&cmMachine::alloccmMachine);
        ConfigRef cfg = ZvConfig::current();
        for (int i = 0; i < kMachines; ++i) {
            std::string name = "node" + std::to_string(i);
            auto* m = static_cast<cmMachine*>(Machine::find_machine(name.c_str(), 1));
            MachineLock l(m, "bench");
            m->configure(*cfg, cfg->stanza_or_default(name.c_str(), STANZA_MACHINE));
            m->cmInit(m->name());
            m->set_startd_state(i % 3 ? "Idle" : "Running");
            m->set_cpus(16);
            m->set_real_memory(65536);
            m->set_load_average(1.0);
            m->set_initiators();
            m->running_tasks.setReal(i % 3 ? 0 : 4, 0);
            m->flags |= cmMachine::contacted;
            machines.push_back(m);
        }
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

// A request with its parameters; the handler's answer collects in the
// stream's memory.
class Request {
public:
    explicit Request(int flags) {
        NetRecordStream w(XDR_ENCODE);
        auto q = Ref<QueryParms>::make("bench", 0);
        q->query_flags = flags;
        Element* e = q.get();
        w.route(e);
        w.endofrecord(TRUE);
        bytes_ = w.memory_bytes();
        s_.emplace(bytes_.data(), static_cast<int>(bytes_.size()));
        s_->skiprecord();
        ZvPeerIdentity id;
        id.method = ZV_AUTH_MUNGE;
        id.uid = 1000;
        id.userName = "alice";
        s_->setIdentity(id);
    }
    NetRecordStream& stream() { return *s_; }
    size_t answer_bytes() const { return s_->memory_bytes().size(); }

private:
    std::string bytes_;
    std::optional<NetRecordStream> s_;
};

// The same request answered onto a descriptor of /dev/null: the encoding
// without the memory sink's growth.
size_t run_machine_query_to_null() {
    NetRecordStream w(XDR_ENCODE);
    auto q = Ref<QueryParms>::make("bench", 0);
    q->query_flags = QueryParms::QUERY_ALL;
    Element* e = q.get();
    w.route(e);
    w.endofrecord(TRUE);
    NetRecordStream s(new FileDesc(open("/dev/null", O_RDWR)), NetRecordStream::TRANSPORT_UNIX, 65536, 65536);
    s.preload(w.memory_bytes());
    s.skiprecord();
    ZvPeerIdentity id;
    id.method = ZV_AUTH_PEERCRED;
    id.userName = "alice";
    s.setIdentity(id);
    s.setRouteFlag(CMD_QUERY_MACHINES);
    Ref<QueryMachines> t(new QueryMachines(s, nullptr), "bench");
    t->do_command();
    return static_cast<size_t>(t->getStatus());
}

// Runs handler T as its row runs it: without the control lock. The
// answer's size.
template <class T>
size_t run_query(int number, int flags, int* items = nullptr) {
    Request r(flags);
    r.stream().setRouteFlag(number);
    Ref<T> t(new T(r.stream(), nullptr), "bench");
    t->do_command();
    if (items) *items = t->getStatus();
    return r.answer_bytes();
}

// The longest wait of a pass for its locks while it runs.
class PassProbe {
public:
    PassProbe()
        : t_([this] {
              World& w = world();
              size_t next = 0;
              while (!done_) {
                  auto t0 = std::chrono::steady_clock::now();
                  {
                      ControlGuard control;
                      WriteGuard sp(serverpath_lock(), "PassProbe", "serverpath");
                      UpdateQueuesLock uq("PassProbe");
                      MachineLock ml(w.machines[next++ % w.machines.size()], "PassProbe");
                  }
                  double ms =
                      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                  if (ms > worst_) worst_ = ms;
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          }) {}
    double stop() {
        done_ = true;
        t_.join();
        return worst_;
    }

private:
    std::atomic<bool> done_{false};
    double worst_ = 0;
    std::thread t_;
};

void BM_MachineQuery(benchmark::State& state) {
    world();
    size_t bytes = 0;
    for (auto _ : state) bytes = run_query<QueryMachines>(CMD_QUERY_MACHINES, QueryParms::QUERY_ALL);
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["machines"] = kMachines;
}
BENCHMARK(BM_MachineQuery)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MachineQueryToDevNull(benchmark::State& state) {
    world();
    for (auto _ : state) run_machine_query_to_null();
    state.counters["machines"] = kMachines;
}
BENCHMARK(BM_MachineQueryToDevNull)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClassQuery(benchmark::State& state) {
    world();
    size_t bytes = 0;
    for (auto _ : state) bytes = run_query<QueryClassesInboundTransaction>(CMD_QUERY_CLASSES, QueryParms::QUERY_ALL);
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["run_classes"] = kMachines * kClasses;
}
BENCHMARK(BM_ClassQuery)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Either query (arg 0 machines, 1 classes) in a loop on its own thread for
// a second while a pass takes its locks every 0.2 ms.
void BM_PassDelayDuringQuery(benchmark::State& state) {
    world();
    const bool classes = state.range(0) == 1;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::atomic<int> queries{0};
        PassProbe probe;
        std::thread client([&] {
            while (!done) {
                if (classes) run_query<QueryClassesInboundTransaction>(CMD_QUERY_CLASSES, QueryParms::QUERY_ALL);
                else run_query<QueryMachines>(CMD_QUERY_MACHINES, QueryParms::QUERY_ALL);
                ++queries;
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        done = true;
        client.join();
        state.counters["longest_pass_wait_ms"] = probe.stop();
        state.counters["queries"] = queries.load();
    }
}
BENCHMARK(BM_PassDelayDuringQuery)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
