// The job-control requests on a loaded daemon, run through their rows as a
// command's request is:
//   - a hold of 10 named users over 100,000 steps in 20,000 jobs (50
//     users): the whole request, and the longest time "global_steppath"
//     stays held (a writer thread asks for it all along and times its
//     waits); goals 200 ms and 20 ms;
//   - a cancel of 10,000 named steps in one request: the whole request, and
//     the longest wait of a thread that takes "Update Queues" as a pass
//     does, all along; goals 500 ms and 20 ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/RequestTable.h"
#include "cm/daemon/cm.h"
#include "cm/handlers/HoldCancel.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/RecordServices.h"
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
#include "zvapi/net/NetRecordStream.h"

namespace {

constexpr int USERS = 50;
constexpr int STEPS_PER_JOB = 5;
constexpr int JOBS = 20000;

std::string user(int i) { return "u" + std::to_string(i); }

cm* daemon_of_steps() {
    static cm* c = [] {
        ConfigSource src;
        src.config_text = "NEGOTIATOR_INTERVAL = 60\nSCHEDULER_TYPE = BACKFILL\nADMIN_FILE =\nZORV_ADMIN = admin\n";
        src.admin_text = "schedd1: type = machine\nstaff: type = group\nsmall: type = class\n";
        for (int i = 0; i < USERS; i++) src.admin_text += user(i) + ": type = user\n";
        if (!ZvConfig::load(src)) return static_cast<cm*>(nullptr);
        // The daemon's lines are written, as to its log, to /dev/null.
        Printer::setDefPrinter(new Printer(new PrinterToFile("/dev/null", "a"), D_ALWAYS));
        cm* d = new cm;
        Machine::setAllocator(&cmMachine::alloccmMachine);
        if (auto* s = dynamic_cast<cmMachine*>(Machine::find_machine("schedd1", 1))) {
            s->cmInit("schedd1");
            s->flags |= cmMachine::schedd_up;
        }
        return d;
    }();
    return c;
}

// Files jobs [first, first + n) of one step set each, owner by number.
void file_jobs(cm* c, int first, int n) {
    SimpleVector<cmJob*> list(n, 64);
    for (int k = first; k < first + n; k++) {
        auto* j = new cmJob;
        j->get_ref("bench");
        j->setName(("schedd1." + std::to_string(k)).c_str());
        j->scheddHost = "schedd1";
        j->submitHost = "schedd1";
        j->queueDate = 5000 + k;
        auto* cr = new Credential;
        cr->uname = user(k % USERS).c_str();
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
        UpdateQueuesLock q("bench");  // as the dispatch thread files them
        c->intake.process_received_steps(list);
    }
    for (int i = 0; i < list.size(); i++) list[i]->rel_ref("bench");
}

// Runs request T at `number` as the administrator with the parameters.
template <class T, class P>
int run_request(int number, P& parms) {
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
    // The daemon's row: its handler reaches the daemon's queues.
    CommandDriver<T>::run(in, nullptr, const_cast<RequestEntry*>(daemon_of_steps()->requests().row(number)));
    Thread::loseControl();
    NetRecordStream r(in.memory_bytes().data(), static_cast<int>(in.memory_bytes().size()));
    r.skiprecord();
    int v = -999;
    r.route(v);
    return v;
}

// A thread that takes `lock` for write again and again and keeps its
// longest wait.
class WaitProbe {
public:
    explicit WaitProbe(std::function<void()> take) : take_(std::move(take)) {
        t_ = std::thread([this] {
            while (!stop_) {
                auto t0 = std::chrono::steady_clock::now();
                take_();
                double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                if (ms > max_ms_) max_ms_ = ms;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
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

void BM_HoldTenUsersOf100kSteps(benchmark::State& state) {
    cm* c = daemon_of_steps();
    if (!c) {
        state.SkipWithError("configuration refused");
        return;
    }
    static bool filed = false;
    if (!filed) {
        file_jobs(c, 0, JOBS);
        filed = true;
    }
    double held_max = 0;
    for (auto _ : state) {
        ZvHoldParms h(0);
        h.hold_type = ZvHoldParms::HOLD_USER;
        for (int i = 0; i < 10; i++) h.userlist.insert(user(i).c_str());
        BTreeManager<cmStep, char>& path = record_services().stepPath();
        WaitProbe probe([&path] { WriteGuard g(path.lock(), "probe", "global_steppath"); });
        int a = run_request<HoldCommand>(40, h);
        held_max = std::max(held_max, probe.stop());
        if (a != 0) state.SkipWithError("the hold was refused");
        state.PauseTiming();
        ZvHoldParms r(0);
        r.hold_type = ZvHoldParms::HOLD_RELEASE;
        for (int i = 0; i < 10; i++) r.userlist.insert(user(i).c_str());
        run_request<HoldCommand>(40, r);
        state.ResumeTiming();
    }
    state.counters["steps"] = record_services().stepPath().count();
    state.counters["global_steppath_held_max_ms"] = held_max;
}
BENCHMARK(BM_HoldTenUsersOf100kSteps)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CancelTenThousandNamedSteps(benchmark::State& state) {
    cm* c = daemon_of_steps();
    if (!c) {
        state.SkipWithError("configuration refused");
        return;
    }
    static int next_job = JOBS;
    double wait_max = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const int first = next_job;
        next_job += 10000 / STEPS_PER_JOB;
        file_jobs(c, first, 10000 / STEPS_PER_JOB);
        ZvCancelParms p(0);
        for (int k = first; k < next_job; k++)
            for (int i = 0; i < STEPS_PER_JOB; i++)
                p.steplist.insert(("schedd1." + std::to_string(k) + "." + std::to_string(i)).c_str());
        WaitProbe probe([] { UpdateQueuesLock q("pass"); });
        state.ResumeTiming();
        int a = run_request<RemoveCommand>(39, p);
        state.PauseTiming();
        wait_max = std::max(wait_max, probe.stop());
        if (a != 0) state.SkipWithError("the cancel was refused");
        state.ResumeTiming();
    }
    state.counters["pass_wait_max_ms"] = wait_max;
}
BENCHMARK(BM_CancelTenThousandNamedSteps)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
