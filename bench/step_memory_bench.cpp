// Memory of what a schedd files: one new-job report (request 7) of 20,000
// jobs of one step and one of 4,000 jobs of five steps, decoded and filed
// in the daemon's trees and queues on a thread of its own (as a transaction
// thread does: its own arena of the heap); then a schedd reset answered
// with no jobs, which
// terminates every step, and a dispatch pass. The heap in use (mallinfo2)
// is read before, after filing and after the terminations: the counters
// give the heap of a filed step and of a filed job beside the goal of 2 kB,
// and what the terminated steps left behind (the benchmark fails when more
// than a few bytes a step stay). The resident sizes show the heap given
// back to the system.
#include <benchmark/benchmark.h>

#include <malloc.h>  // mallinfo2
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "ProcStatus.h"
#include "BenchDaemon.h"
#include "cm/daemon/cm.h"
#include "cm/handlers/ScheddResync.h"
#include "cm/machines/ScheddOrders.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/model/job/SampleJobs.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

const char* const kSchedd = "schedd1";

cm* daemon() { return bench_daemon(kSchedd); }

cmMachine* schedd() {
    Machine* m = Machine::find_machine(kSchedd, 0);
    if (m) m->rel_ref("bench");  // the index keeps it
    return dynamic_cast<cmMachine*>(m);
}

size_t heap_in_use() { return mallinfo2().uordblks; }

// Runs `f` on a thread of its own, as the daemon's threads do (each has
// its own arena of the heap).
template <class F>
bool on_thread(F f) {
    bool ok = false;
    std::thread([&] { ok = f(); }).join();
    return ok;
}

// Files `jobs` jobs of `steps` steps, numbered from `first`, as the
// new-job handler and the dispatch thread do.
bool file_jobs(cm& c, int jobs, int steps, int first) {
    std::string bytes;
    {
        SampleJobs set;
        set.schedd = kSchedd;
        set.jobs = jobs;
        set.steps = steps;
        set.first = first;
        bytes = set.record();
    }
    NetRecordStream r(bytes.data(), static_cast<int>(bytes.size()), XDR_DECODE);
    r.skiprecord();
    SimpleVector<cmJob*> got(0, 5);
    if (c.intake.receive_steps(r, got, 7, schedd()) != 1 || got.size() != jobs) return false;
    {
        UpdateQueuesLock uq("bench");
        c.process_received_steps(got);
    }
    for (int i = 0; i < got.size(); ++i) got[i]->rel_ref("bench");
    return true;
}

// A schedd reset whose send-all order is answered with no jobs: every step
// of the schedd is verified away (Terminated).
bool reset_with_no_jobs(cm& c) {
    cmMachine* m = schedd();
    {
        UpdateQueuesLock uq("bench");
        m->write_lock("bench");
        m->schedd_reset(cmMachine::RESET_SCHEDD);
        m->unlock("bench");
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    std::thread schedd_side([fd = sv[1]] {
        NetRecordStream r(new FileDesc(fd), NetRecordStream::TRANSPORT_UNIX);
        r.set_timeout(60);
        r.decode();
        r.skiprecord();  // the order
        r.encode();
        IntegerElement end(1);
        end.route(r);
        r.endofrecord(TRUE);
    });
    bool ok;
    {
        NetRecordStream conn(new FileDesc(sv[0]), NetRecordStream::TRANSPORT_UNIX);
        conn.set_timeout(60);
        Ref<SendAllJobsCommand> order(new SendAllJobsCommand(SEND_ALL_JOBS, &c.context()), "bench");
        order->queued_machine = m;
        ok = order->executeCommand(conn) != 0;
    }
    schedd_side.join();
    return ok;
}

void BM_FiledStepsAreGivenBack(benchmark::State& state) {
    const int jobs = static_cast<int>(state.range(0));
    const int steps = static_cast<int>(state.range(1));
    cm* d = daemon();
    if (!d || !schedd()) {
        state.SkipWithError("no daemon");
        return;
    }
    cm& c = *d;
    // A first round makes what lives on (trees' first nodes, the records of
    // the user, group and class).
    if (!file_jobs(c, 100, steps, 0) || !reset_with_no_jobs(c)) {
        state.SkipWithError("the first round failed");
        return;
    }
    c.do_dispatching();
    double per_step = 0, per_job = 0, left = 0, rss_before = 0, rss_filed = 0, rss_after = 0;
    for (auto _ : state) {
        size_t before = heap_in_use();
        rss_before = static_cast<double>(status_value("VmRSS"));
        if (!on_thread([&] { return file_jobs(c, jobs, steps, 100); })) state.SkipWithError("the report was not filed");
        if (c.paths.global_steppath.count() != jobs * steps) state.SkipWithError("not every step was filed");
        size_t filed = heap_in_use();
        rss_filed = static_cast<double>(status_value("VmRSS"));
        if (!reset_with_no_jobs(c)) state.SkipWithError("the reset failed");
        if (c.paths.global_steppath.count() != 0 || c.paths.jobpath.count() != 0)
            state.SkipWithError("terminated steps or jobs are still filed");
        // The dispatch thread's pass after the terminations.
        c.do_dispatching();
        size_t after = heap_in_use();
        rss_after = static_cast<double>(status_value("VmRSS"));
        double grown = static_cast<double>(filed) - static_cast<double>(before);
        per_step = grown / (double(jobs) * steps);
        per_job = grown / jobs;
        left = static_cast<double>(after) - static_cast<double>(before);
        if (left > 16.0 * jobs * steps) state.SkipWithError("the terminated steps were not given back");
    }
    state.counters["steps"] = double(jobs) * steps;
    state.counters["heap_per_step_B"] = per_step;
    state.counters["heap_per_job_B"] = per_job;
    state.counters["goal_per_step_B"] = 2048;
    state.counters["heap_left_B"] = left;
    state.counters["rss_before_kB"] = rss_before;
    state.counters["rss_filed_kB"] = rss_filed;
    state.counters["rss_after_kB"] = rss_after;
}
BENCHMARK(BM_FiledStepsAreGivenBack)->Args({20000, 1})->Args({4000, 5})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
