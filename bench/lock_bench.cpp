// Uncontended lock round trips: read and write lock/release of a Semaphore,
// untraced and named (tracing off), and the control lock.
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
