// The main of a benchmark of the central manager's state: the heap is set
// up as the negotiator sets up its own (huge pages) before the benchmarks
// run.
#pragma once

#include <benchmark/benchmark.h>

#include "zvapi/core/HeapPages.h"

#define ZORV_BENCH_MAIN()                                      \
    int main(int argc, char** argv) {                          \
        HeapPages::reexec_with_large_pages(argv);              \
        benchmark::Initialize(&argc, argv);                    \
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) \
            return 1;                                          \
        benchmark::RunSpecifiedBenchmarks();                   \
        benchmark::Shutdown();                                 \
        return 0;                                              \
    }
