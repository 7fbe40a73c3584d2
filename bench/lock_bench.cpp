// Lock round trips: read and write lock/release of a Semaphore,
// untraced and named (tracing off), the control lock, and one lock contended
// by many threads.
#include <benchmark/benchmark.h>

#include "zvapi/core/Semaphore.h"
#include "zvapi/core/Thread.h"

static void BM_ReadLockRoundTrip(benchmark::State& state) {
    Semaphore s(1, 0, 0);
    for (auto _ : state) {
        s.pr();
        s.v();
    }
}
BENCHMARK(BM_ReadLockRoundTrip);

static void BM_WriteLockRoundTrip(benchmark::State& state) {
    Semaphore s(1, 0, 0);
    for (auto _ : state) {
        s.p();
        s.v();
    }
}
BENCHMARK(BM_WriteLockRoundTrip);

// A named lock with lock tracing off: the trace test must cost next to nothing.
static void BM_NamedWriteLockRoundTrip(benchmark::State& state) {
    Semaphore s(1, 0, 0, "global_steppath");
    for (auto _ : state) {
        ZV_WRITE_LOCK(s);
        ZV_RELEASE_LOCK(s);
    }
}
BENCHMARK(BM_NamedWriteLockRoundTrip);

static void BM_PromoteDemoteRoundTrip(benchmark::State& state) {
    Semaphore s(1, 0, 0);
    s.pr_promote();
    for (auto _ : state) {
        s.promote();
        s.demote();
    }
    s.v();
}
BENCHMARK(BM_PromoteDemoteRoundTrip);

static void BM_ControlLockRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        Thread::gainControl();
        Thread::loseControl();
    }
}
BENCHMARK(BM_ControlLockRoundTrip);

// One lock written by many threads at once, as the machines' queue threads
// file into one machine group: the cost of a round trip under contention,
// where each release wakes only the waiters that can go on.
static Semaphore contended_lock(1, 0, 0);

static void BM_ContendedWriteRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        contended_lock.p();
        contended_lock.v();
    }
}
BENCHMARK(BM_ContendedWriteRoundTrip)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();

// Readers and writers mixed: one thread in four writes.
static void BM_ContendedMixedRoundTrip(benchmark::State& state) {
    const bool writer = state.thread_index() % 4 == 0;
    for (auto _ : state) {
        if (writer) contended_lock.p();
        else contended_lock.pr();
        contended_lock.v();
    }
}
BENCHMARK(BM_ContendedMixedRoundTrip)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();
