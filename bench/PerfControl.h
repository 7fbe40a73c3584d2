// Profiling one measured pass: with ZORV_BENCH_PERF_CTL naming the control
// fifo of `perf record --control` (started with -D -1), perf_control tells
// it to enable or disable its events, and waits for its acknowledgement when
// ZORV_BENCH_PERF_ACK names an ack fifo.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void perf_control(const char* command) {
    const char* ctl = getenv("ZORV_BENCH_PERF_CTL");
    if (!ctl) return;
    if (FILE* f = fopen(ctl, "w")) {
        fprintf(f, "%s\n", command);
        fclose(f);
    }
    if (const char* ack = getenv("ZORV_BENCH_PERF_ACK"))
        if (FILE* f = fopen(ack, "r")) {
            char buf[16];
            (void)!fgets(buf, sizeof buf, f);
            fclose(f);
        }
}
