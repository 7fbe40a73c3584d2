/*
 * Gives the fuzz targets a printer that discards its output and a table, ended by a null entry,
 * that find_target searches by name.
 */
#include <cstring>

#include "FuzzTargets.h"
#include "zvapi/core/Printer.h"

namespace zvfuzz {

namespace {
class NullSink : public PrinterObj {
public:
    // Reports the full length as written, so a caller sees no short write.
    int dprintfx(const char*, size_t len) override { return static_cast<int>(len); }
    using PrinterObj::dprintfx;
};
}  // namespace

void quiet_log() {
    // The initializer runs once per process, so a target can call this for each input without
    // stacking up printers.
    static bool done = [] {
        // Every trace flag stays on so that the tracing code runs too.
        auto* p = new Printer(new NullSink, ~uint64_t(0));
        Printer* old = Printer::getDefPrinter();
        Printer::setDefPrinter(p);
        if (old) old->rel_ref();
        return true;
    }();
    (void)done;
}

const Target* targets() {
    static const Target t[] = {
        {"request", fuzz_request}, {"element", fuzz_element}, {"containers", fuzz_containers},
        {"config", fuzz_config},   {"expr", fuzz_expr},       {"args", fuzz_args},       {"cmrequests", fuzz_cmrequests},
        {nullptr, nullptr},
    };
    return t;
}

const Target* find_target(const char* name) {
    for (const Target* t = targets(); t->name; ++t)
        if (std::strcmp(t->name, name) == 0) return t;
    return nullptr;
}

}  // namespace zvfuzz
