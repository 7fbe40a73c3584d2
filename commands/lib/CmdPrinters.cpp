#include "commands/lib/CmdPrinters.h"

#include "zvapi/core/PrinterToFile.h"

namespace {

constexpr const char* CATALOGUE = "zorv.cat";

Printer* bind(Printer* p, const char* name) {
    p->catalog(CATALOGUE, name);
    p->get_ref();
    return p;
}

}  // namespace

void CommandPrinters::init(const char* name) {
    null_printer = bind(new Printer(new PrinterToFile("/dev/null", "a"), 0x1), name);
    out_printer = bind(new ZvPrinter(new PrinterToStdout(), 0x1), name);
    severe_printer = bind(new ZvPrinter(new PrinterToStderr(), 0x80000000ULL), name);
    catd = severe_printer->getCatd();
    use_out();
}

void CommandPrinters::release() {
    for (Printer** p : {&null_printer, &out_printer, &severe_printer}) {
        if (*p) (*p)->rel_ref();
        *p = nullptr;
    }
    catd = reinterpret_cast<nl_catd>(-1);
}
