// Job modification and the external start on a loaded daemon:
//   - a modification (35, the system priority) of one waiting step among
//     100,000 (20,000 jobs of 5 steps), run through its row as zvmodify's
//     request is: the whole request, and the longest wait of a thread that
//     takes "Update Queues" as a pass does, all along (the lock is held no
//     longer than that); goals 2 ms and 1 ms;
//   - the external start's checks (84) for a step of 64 node instances on
//     64 of 10,000 configured machines: each named machine looked up,
//     locked and checked, then the task layout with a window each; goal
//     5 ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/RequestTable.h"
#include "cm/daemon/cm.h"
#include "cm/handlers/ExternalStart.h"
#include "cm/handlers/ModifyJob.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/PrinterToFile.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/job/Credential.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/model/machine/ZvAdapter.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

constexpr int JOBS = 20000;
constexpr int STEPS_PER_JOB = 5;
constexpr int MACHINES = 10000;
constexpr int NODES = 64;

std::string machine_name(int i) { return "m" + std::to_string(i); }

cm* loaded_daemon() {
    static cm* c = [] {
        register_policy_specifications();
        ConfigSource src;
        src.config_text = "NEGOTIATOR_INTERVAL = 60\nSCHEDULER_TYPE = BACKFILL\nADMIN_FILE =\nZORV_ADMIN = admin\n";
        src.admin_text = "default: type = machine\n    class = small(1)\nschedd1: type = machine\nstaff: type = group\n"
                         "small: type = class\nalice: type = user\n";
        if (!ZvConfig::load(src)) return static_cast<cm*>(nullptr);
        Printer::setDefPrinter(new Printer(new PrinterToFile("/dev/null", "a"), D_ALWAYS));
        cm* d = new cm;
        Machine::setAllocator(&cmMachine::alloccmMachine);
        if (auto* s = dynamic_cast<cmMachine*>(Machine::find_machine("schedd1", 1))) {
            s->cmInit("schedd1");
            s->flags |= cmMachine::schedd_up;
        }
        // The jobs, filed as the dispatch thread files them.
        SimpleVector<cmJob*> list(JOBS, 64);
        for (int k = 0; k < JOBS; k++) {
            auto* j = new cmJob;
            j->get_ref("bench");
            j->setName(("schedd1." + std::to_string(k)).c_str());
            j->scheddHost = "schedd1";
            j->submitHost = "schedd1";
            j->queueDate = 5000 + k;
            auto* cr = new Credential;
            cr->uname = "alice";
            cr->gname = "staff";
            j->credential(cr);
            for (int i = 0; i < STEPS_PER_JOB; ++i) {
                auto* s = new cmStep;
                s->number = i;
                j->steps().addStep(s);
                s->createId();
                s->stepVars()->group = "staff";
                s->stepVars()->jobClass = "small";
                s->stepVars()->limits[LIMIT_WALL_CLOCK].hard = 3600;
                auto* node = new Node;
                auto* task = new Task;
                task->setNumTasks(1);
                node->addTask(task);
                s->addNode(node);
            }
            list.insert(j);
        }
        {
            UpdateQueuesLock q("bench");
            d->intake.process_received_steps(list);
        }
        for (int i = 0; i < list.size(); i++) list[i]->rel_ref("bench");
        // The machines: configured, on the server path, with an adapter.
        ConfigRef cfg = ZvConfig::current();
        ClassRec* small;
        {
            WriteGuard g(record_services().classPath().lock(), "bench", "classpath");
            small = record_services().classPath().do_get(const_cast<char*>("small"));
        }
        for (int i = 0; i < MACHINES; i++) {
            auto* m = static_cast<cmMachine*>(Machine::find_machine(machine_name(i).c_str(), 1));
            MachineLock l(m, "bench");
            m->configure(*cfg, cfg->stanza_or_default(machine_name(i).c_str(), STANZA_MACHINE));
            m->cmInit(m->name());
            m->flags |= cmMachine::on_serverpath;
            RunClassRec* rc = m->get_runclass(small);
            if (rc) rc->max_count = 1;
            m->add_adapter(new ZvSwitchAdapter(string("sn0")));
        }
        return d;
    }();
    return c;
}

template <class T, class P>
int run_request(cm* c, int number, P& parms) {
    NetRecordStream w(XDR_ENCODE);
    parms.route(w);
    w.endofrecord(TRUE);
    std::string bytes = w.memory_bytes();
    NetRecordStream in(bytes.data(), static_cast<int>(bytes.size()));
    in.skiprecord();
    ZvPeerIdentity id;
    id.method = ZV_AUTH_MUNGE;
    id.uid = 1001;
    id.userName = "admin";
    in.setIdentity(id);
    CommandDriver<T>::run(in, nullptr, const_cast<RequestEntry*>(c->requests().row(number)));
    Thread::loseControl();
    NetRecordStream r(in.memory_bytes().data(), static_cast<int>(in.memory_bytes().size()));
    r.skiprecord();
    int v = -999;
    r.route(v);
    return v;
}

class WaitProbe {
public:
    explicit WaitProbe(std::function<void()> take) : take_(std::move(take)) {
        t_ = std::thread([this] {
            while (!stop_) {
                auto t0 = std::chrono::steady_clock::now();
                take_();
                double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                if (ms > max_ms_) max_ms_ = ms;
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    ~WaitProbe() { stop(); }
    double stop() {
        stop_ = true;
        if (t_.joinable()) t_.join();
        return max_ms_;
    }

private:
    std::function<void()> take_;
    std::atomic<bool> stop_{false};
    double max_ms_ = 0;
    std::thread t_;
};

void BM_ModifyOneWaitingStepOf100k(benchmark::State& state) {
    cm* c = loaded_daemon();
    if (!c) {
        state.SkipWithError("configuration refused");
        return;
    }
    double wait_max = 0;
    int prio = 0;
    WaitProbe probe([] { UpdateQueuesLock q("pass"); });
    for (auto _ : state) {
        auto p = Ref<ZvModifyParms>::make("bench", 0);
        p->type_words.push_back(MODIFY_SYSPRIO);
        p->add_int(++prio);
        p->steplist.insert("schedd1.10000.2");
        if (run_request<ModifyJobInboundTransaction>(c, 35, *p) != 0) state.SkipWithError("the modification was refused");
    }
    wait_max = probe.stop();
    state.counters["steps"] = record_services().stepPath().count();
    state.counters["update_queues_wait_max_ms"] = wait_max;
}
BENCHMARK(BM_ModifyOneWaitingStepOf100k)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ExternalStartChecks64Of10kMachines(benchmark::State& state) {
    cm* c = loaded_daemon();
    if (!c) {
        state.SkipWithError("configuration refused");
        return;
    }
    Ref<cmStep> s = find_step(string("schedd1.1.0"), "bench", nullptr);
    {
        Node* n = s->nodes.list().first()->element;
        n->minInstances = NODES;
        n->maxInstances = NODES;
    }
    std::vector<string> names, adapters, protocols, subsystems;
    for (int i = 0; i < NODES; i++) {
        names.push_back(machine_name(i * (MACHINES / NODES)).c_str());
        adapters.push_back("sn0");
        protocols.push_back("MPI");
        subsystems.push_back("US");
    }
    NetRecordStream dummy(XDR_ENCODE);
    StartCommand cmd(dummy, nullptr);
    for (auto _ : state) {
        std::vector<cmMachine*> accepted;
        int code = 0;
        for (const string& n : names) {
            cmMachine* m = step_subsystems().find_machine(n);
            if (!m) {
                code = -10;
                break;
            }
            {
                MachineLock ml(m, "bench");
                code = cmd.check_mach(s.get(), m, accepted);
            }
            step_subsystems().release_machine(m, "bench");
            if (code) break;
        }
        if (code == 0) code = cmd.verifyUsage(s.get(), accepted, adapters, protocols, subsystems);
        if (code != 0) state.SkipWithError(("the checks refused: " + std::to_string(code)).c_str());
        benchmark::DoNotOptimize(accepted.data());
    }
}
BENCHMARK(BM_ExternalStartChecks64Of10kMachines)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
