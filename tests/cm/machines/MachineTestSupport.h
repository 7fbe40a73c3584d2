// Shared pieces of the central manager's machine tests: a configuration,
// hooks that count what the machine asks of the daemon, machines made
// through the creation hook, and startd reports as records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "cm/records/FairShareTable.h"
#include "cm/records/SchedulerService.h"
#include "cm/machines/MachineServices.h"
#include "cm/machines/cmMachine.h"
#include "util/StreamTestUtil.h"
#include "zvapi/config/ConfigTestSupport.h"
#include "zvapi/config/ZvConfig.h"

namespace mtest {

inline const char* kConfig =
    "NEGOTIATOR_INTERVAL = 30\n"
    "NEGOTIATOR_LOADAVG_INCREMENT = 0.5\n"
    "MACHPRIO = 0 - (LoadAvg)\n"
    "START = TRUE\n"
    "ENFORCE_RESOURCE_USAGE = ConsumableCpus ConsumableMemory\n";

inline const char* kAdmin =
    "default: type = machine\n"
    "    max_starters = 4\n"
    "    class = small(2) big(2)\n"
    "    resources = ConsumableCpus(8) ConsumableMemory(1024)\n"
    "svc1: type = machine\n"
    "    max_starters = 2\n"
    "    master_node_exclusive = true\n"
    "    max_jobs_scheduled = 3\n";

inline void load_config() {
    static bool done = configtest::load_text(kConfig, kAdmin);
    ASSERT_TRUE(done);
}

struct CountingHooks : cmMachineHooks {
    std::atomic<int> dispatches{0}, verifies{0}, released{0};
    void post_dispatch() override { ++dispatches; }
    void queue_verify_jobs(cmMachine*) override { ++verifies; }
    void release_assigned(cmMachine*) override { ++released; }
};

// The running scheduler as the machine model sees it: counts its changes
// and keeps an idle-machine count when asked to.
struct CountingScheduler : SchedulerService {
    std::atomic<int> informed{0};
    ResourceAmount<int> idle{AMOUNT_REMAINING};
    bool with_idle = false;
    void inform_changes(cmMachine*) override { ++informed; }
    ResourceAmount<int>* idle_machine_count() override { return with_idle ? &idle : nullptr; }
};

// Installs counting hooks and scheduler for the length of a test.
class HooksScope {
public:
    HooksScope() : processors_before_(cmFairShare::number_of_processors.load()) {
        install_machine_hooks(&hooks);
        saved_ = set_running_scheduler(&sched);
    }
    ~HooksScope() {
        set_running_scheduler(saved_);
        install_machine_hooks(nullptr);
    }
    // Processors fair share was told of during the scope.
    int processors() const { return cmFairShare::number_of_processors.load() - processors_before_; }
    CountingHooks hooks;
    CountingScheduler sched;

private:
    int processors_before_;
    SchedulerService* saved_ = nullptr;
};

// A configured machine of the name, filed in the index; the caller holds
// one reference.
inline cmMachine* make_machine(const char* name) {
    Machine::setAllocator(&cmMachine::alloccmMachine);
    cmMachine* m = static_cast<cmMachine*>(Machine::find_machine(name, 1));
    ConfigRef cfg = ZvConfig::current();
    MachineLock l(m, "make_machine");
    m->configure(*cfg, cfg->stanza_or_default(name, STANZA_MACHINE));
    m->cmInit(m->name());
    return m;
}

// Takes the machine out of the index and gives back the caller's reference.
inline void drop_machine(cmMachine* m) {
    string n = m->name();
    Machine::remove_machine(n.c_str());
    m->rel_ref("test");
}

// What a startd reports.
struct Report {
    const char* state = "Idle";
    double load = 1.0;
    int cpus = 8;
    int configtime = 1000;
    int64_t swap = 0;
    int64_t disk = 0;
    int smt = 2;
    // The machine-group instance that leads the report (-1: none sent).
    int64_t instance_swap = -1;
    // Further reported values, set on the machine before it is encoded.
    std::function<void(ZvMachine&)> more;
};

// The record of a startd report: the machine-group instance, then the
// machine with the reported values.
inline std::string report_bytes(const char* name, const Report& r) {
    ZvMachine* rep = new ZvMachine();
    rep->get_ref("report");
    StringElement n{string(name)};
    rep->do_insert(ZV_MachineName, &n);
    rep->set_startd_state(r.state);
    rep->set_load_average(r.load);
    rep->set_cpus(r.cpus);
    rep->set_startd_configtime(r.configtime);
    rep->set_swap_space(r.swap);
    rep->set_disk(r.disk);
    rep->set_smt_state(r.smt);
    if (r.more) r.more(*rep);
    auto gi = Ref<ZvMachineGroupInstance>::make("report");
    gi->cpus = r.cpus;
    gi->swap_space = r.instance_swap;
    std::string payload = zvtest::encode_record([rep, &gi](NetRecordStream& w) {
        Element* g = gi.get();
        Element* e = rep;
        return w.route(g) && w.route(e);
    });
    rep->rel_ref("report");
    return payload;
}

inline int send_report(cmMachine* m, const std::string& payload) {
    auto s = zvtest::decoder(payload);
    return m->startdInfo(*s);
}

inline bool wait_update_threads(int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (cmMachine::outstanding_update_threads() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Takes the machine off the server path (before it is dropped).
inline void leave_serverpath(cmMachine* m) {
    WriteGuard g(serverpath_lock());
    if (serverpath().do_dequeue(m)) m->flags &= ~cmMachine::on_serverpath;
}

// The names on the server path in order.
inline std::vector<std::string> server_order() {
    std::vector<std::string> v;
    ReadGuard g(serverpath_lock());
    serverpath().do_scan([&v](cmMachine* m, int, int) { v.push_back(m->name().str()); }, 0, 0);
    return v;
}

}  // namespace mtest
