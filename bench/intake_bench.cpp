// Job intake of the central manager: one new-job report (request 7) of
// 10,000 jobs of 5 steps each, decoded from the wire and filed in the
// daemon's trees and queues; then the same 50,000 steps sent again (the
// answer to a send-all-jobs order), reconciled with the held steps, first
// through intake alone, then as a schedd reset: every step marked for
// verification, the send-all order run over a socket against a schedd that
// answers with the 50,000 steps, and the steps verified.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "BenchDaemon.h"
#include "cm/daemon/cm.h"
#include "cm/handlers/ScheddResync.h"
#include "cm/machines/ScheddOrders.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/model/job/SampleJobs.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

constexpr int kJobs = 10000;
constexpr int kSteps = 5;
const char* const kSchedd = "schedd1";

cm* daemon() { return bench_daemon(kSchedd); }

// The report's record: the jobs, then the end element.
std::string& report() {
    static std::string bytes = [] {
        SampleJobs set;
        set.schedd = kSchedd;
        set.jobs = kJobs;
        set.steps = kSteps;
        return set.record();
    }();
    return bytes;
}

Machine* schedd() {
    Machine* m = Machine::find_machine(kSchedd, 0);
    if (m) m->rel_ref("bench");  // the index keeps it
    return m;
}

// Reads the report and files its jobs as the handler and the dispatch
// thread do; `resent` marks them as a send-all answer. Answers the seconds
// spent decoding and filing.
bool receive_and_file(cm& c, int request, bool resent, double& decode_s, double& file_s) {
    std::string& bytes = report();
    NetRecordStream r(bytes.data(), static_cast<int>(bytes.size()), XDR_DECODE);
    r.skiprecord();
    SimpleVector<cmJob*> jobs(0, 5);
    auto t0 = std::chrono::steady_clock::now();
    int rc = c.intake.receive_steps(r, jobs, request, schedd());
    auto t1 = std::chrono::steady_clock::now();
    if (rc != 1 || jobs.size() != kJobs) return false;
    if (resent)
        for (int i = 0; i < jobs.size(); ++i) jobs[i]->jobMarks |= cmJob::MARK_RESENT;
    {
        UpdateQueuesLock uq("bench");
        c.process_received_steps(jobs);
    }
    auto t2 = std::chrono::steady_clock::now();
    for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref("bench");
    decode_s = std::chrono::duration<double>(t1 - t0).count();
    file_s = std::chrono::duration<double>(t2 - t1).count();
    return true;
}

void report_rates(benchmark::State& state, double decode_s, double file_s) {
    double steps = double(kJobs) * kSteps;
    state.counters["steps"] = steps;
    state.counters["decode_s"] = decode_s;
    state.counters["file_s"] = file_s;
    state.counters["steps_per_s"] = steps / (decode_s + file_s);
}

void BM_Request7_10000x5(benchmark::State& state) {
    cm* d = daemon();
    if (!d || !schedd()) {
        state.SkipWithError("no daemon");
        return;
    }
    cm& c = *d;
    report();
    double dt = 0, f = 0;
    for (auto _ : state) {
        if (!receive_and_file(c, 7, false, dt, f)) state.SkipWithError("the report was not taken");
        state.SetIterationTime(dt + f);
    }
    if (c.paths.global_steppath.count() != kJobs * kSteps) state.SkipWithError("not every step was filed");
    report_rates(state, dt, f);
}
BENCHMARK(BM_Request7_10000x5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same 50,000 steps again, as a schedd answers a send-all-jobs order
// after a reset: every job is a duplicate, every step updates its held twin.
void BM_SendAllAnswer_50000(benchmark::State& state) {
    cm* d = daemon();
    if (!d || d->paths.global_steppath.count() != kJobs * kSteps) {
        state.SkipWithError("request 7 did not file the steps");
        return;
    }
    cm& c = *d;
    double dt = 0, f = 0;
    for (auto _ : state) {
        if (!receive_and_file(c, 25, true, dt, f)) state.SkipWithError("the answer was not taken");
        state.SetIterationTime(dt + f);
    }
    if (c.paths.global_steppath.count() != kJobs * kSteps) state.SkipWithError("the answer changed the step count");
    report_rates(state, dt, f);
}
BENCHMARK(BM_SendAllAnswer_50000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A schedd reset (request 22): the daemon marks the schedd's steps for
// verification and asks for all its jobs; the schedd answers with the same
// 50,000 steps; the daemon files the answer and verifies the steps.
void BM_ScheddResetSendAll_50000(benchmark::State& state) {
    cm* d = daemon();
    if (!d || d->paths.global_steppath.count() != kJobs * kSteps) {
        state.SkipWithError("request 7 did not file the steps");
        return;
    }
    cm& c = *d;
    auto* m = dynamic_cast<cmMachine*>(schedd());
    double reset_s = 0, answer_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        {
            UpdateQueuesLock uq("bench");
            m->write_lock("bench");
            m->schedd_reset(cmMachine::RESET_SCHEDD);
            m->unlock("bench");
        }
        auto t1 = std::chrono::steady_clock::now();
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            state.SkipWithError("no socket pair");
            return;
        }
        std::thread schedd_side([fd = sv[1]] {
            NetRecordStream r(new FileDesc(fd), NetRecordStream::TRANSPORT_UNIX);
            r.set_timeout(120);
            r.decode();
            r.skiprecord();  // the order: its header and the end of its record
            const std::string& bytes = report();
            for (size_t at = 0; at < bytes.size();) {
                ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
        });
        NetRecordStream conn(new FileDesc(sv[0]), NetRecordStream::TRANSPORT_UNIX);
        conn.set_timeout(120);
        Ref<SendAllJobsCommand> order(new SendAllJobsCommand(SEND_ALL_JOBS, &c.context()), "bench");
        order->queued_machine = m;
        int ok = order->executeCommand(conn);
        auto t2 = std::chrono::steady_clock::now();
        schedd_side.join();
        if (!ok) state.SkipWithError("the send-all answer was not taken");
        reset_s = std::chrono::duration<double>(t1 - t0).count();
        answer_s = std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(reset_s + answer_s);
    }
    if (c.paths.global_steppath.count() != kJobs * kSteps) state.SkipWithError("the reset changed the step count");
    state.counters["steps"] = double(kJobs) * kSteps;
    state.counters["reset_s"] = reset_s;
    state.counters["answer_s"] = answer_s;
    state.counters["steps_per_s"] = double(kJobs) * kSteps / (reset_s + answer_s);
}
BENCHMARK(BM_ScheddResetSendAll_50000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
