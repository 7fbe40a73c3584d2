// 10,000 machine queues each sent one order, then left idle: the threads
// alive and the resident memory once the idle period has passed (the goal:
// no thread per idle queue), beside the peak while the orders ran.
#include <benchmark/benchmark.h>

#include "ProcStatus.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zvapi/core/Thread.h"
#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/TransAction.h"

namespace {

struct Order : OutboundTransAction {
    explicit Order(std::atomic<int>& done) : OutboundTransAction(1, SOCKET_STREAM), done_(done) {}
    int set_thread_control() override { return 0; }
    void do_command() override { done_++; }
    std::atomic<int>& done_;
};

void BM_IdleMachineQueues(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int idle_ms = 500;
    for (auto _ : state) {
        std::atomic<int> done{0};
        long rss_before = status_value("VmRSS");
        std::vector<std::unique_ptr<MachineQueue>> queues;
        queues.reserve(n);
        int peak = 0;
        for (int i = 0; i < n; i++) {
            queues.push_back(std::make_unique<MachineQueue>(("machine" + std::to_string(i)).c_str()));
            queues.back()->setIdleTime(idle_ms);
            queues.back()->enqueue(new Order(done));
            if (i % 500 == 0) peak = std::max(peak, Thread::active_thread_count());
        }
        while (done.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        peak = std::max(peak, Thread::active_thread_count());
        // The idle period, and a little more for the threads to end.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_ms * 4);
        // (The framework's count drops as a thread's work ends, the kernel's
        // once the thread has exited.)
        while ((Thread::active_thread_count() > 0 || status_value("Threads") > 1) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.counters["queues"] = n;
        state.counters["peak_threads"] = peak;
        state.counters["threads_after_idle"] = Thread::active_thread_count();
        state.counters["os_threads_after_idle"] = status_value("Threads");
        state.counters["rss_kB_after_idle"] = status_value("VmRSS");
        state.counters["rss_kB_for_queues"] = status_value("VmRSS") - rss_before;
        queues.clear();
    }
}
BENCHMARK(BM_IdleMachineQueues)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
