// dprintfx cost: a disabled class (must not format) and an enabled line
// written to /dev/null.
#include <benchmark/benchmark.h>

#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/PrinterToFile.h"

namespace {

// Makes a /dev/null printer the default for as long as the object lives, so each benchmark runs
// against the same class mask and the previous default returns at scope exit.
struct DevNullDefault {
    DevNullDefault() {
        saved = Printer::getDefPrinter();
        // D_FULLDEBUG is in this mask, while D_LOCK and D_SCHED are not, which is what makes the
        // first two benchmarks measure refused lines.
        p = new Printer(new PrinterToFile("/dev/null", "a"), D_ALWAYS | D_FULLDEBUG);
        // This object's own reference keeps p valid until the destructor releases it, even once
        // another printer is the default.
        p->get_ref();
        Printer::setDefPrinter(p);
    }
    ~DevNullDefault() {
        Printer::setDefPrinter(saved);
        if (saved) saved->rel_ref();
        p->rel_ref();
    }
    Printer* saved;
    Printer* p;
};

void BM_DisabledLine(benchmark::State& state) {
    DevNullDefault d;
    for (auto _ : state) {
        dprintfx(D_LOCK, "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
                 "void cm::f()", "serverpath", "Unlocked", 0);
    }
}
BENCHMARK(BM_DisabledLine);

void BM_DisabledCatalogueLine(benchmark::State& state) {
    DevNullDefault d;
    for (auto _ : state) dprintfx(D_SCHED | D_CATALOG, 14, 772, "%1$s: %2$d\n", "zvq", 5);
}
BENCHMARK(BM_DisabledCatalogueLine);

void BM_EnabledLineToDevNull(benchmark::State& state) {
    DevNullDefault d;
    for (auto _ : state) {
        // The class passes the mask, so the time includes formatting the four arguments.
        dprintfx(D_FULLDEBUG, "Sent %s (%d) to schedd on %s for step %s.\n", "JobStartOrder", 3, "node01",
                 "node01.42.0");
    }
}
BENCHMARK(BM_EnabledLineToDevNull);

}  // namespace
