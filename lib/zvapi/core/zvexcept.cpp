/*
 * Ends the process on a broken internal invariant: it builds one message with a shortened source
 * path, writes out the thread's held log lines, then logs the message and exits. The message
 * reaches standard error once, whether or not the default printer writes there.
 */
#include "zvapi/core/zvexcept.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"

const char* zvexcept_source_name(const char* file) {
    if (!file) return "";
    // This file's own path tells where the project root is.
    static const char self[] = __FILE__;
    static const char tail[] = "lib/zvapi/core/zvexcept.cpp";
    size_t sl = std::strlen(self), tl = std::strlen(tail);
    // If this file was compiled as /src/zorv/lib/zvapi/core/zvexcept.cpp, the root is the first 10
    // characters, and /src/zorv/lib/a.cpp is shown as lib/a.cpp. Paths outside that root come back
    // unchanged.
    if (sl >= tl && std::strcmp(self + sl - tl, tail) == 0) {
        size_t root = sl - tl;
        if (root > 0 && std::strncmp(file, self, root) == 0) return file + root;
    }
    return file;
}

void zvexcept_at(const char* file, int line, int exit_code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = zvlog::vformat(fmt, ap);
    va_end(ap);
    if (exit_code == 0) exit_code = 1;
    std::string text = "FATAL ERROR: " + msg + " (file " + zvexcept_source_name(file) + ", line " +
                       std::to_string(line) + "). Exiting with status " + std::to_string(exit_code) + ".\n";
    // The lines this thread held back come before the end.
    DeferredLines::write_held_and_stop();
    bool on_stderr = false;
    if (auto p = Ref<Printer>::adopt(Printer::getDefPrinter())) {
        PrinterObj* o = p->printerObj();
        // Stays false when printing is disabled, so the text is then written to standard error
        // directly.
        on_stderr = p->printEnabled() && o && o->get_fp() == stderr;
        p->print(D_ALWAYS, "%s", text.c_str());
        p->dumpLogsToFile();
    }
    // Standard error too, unless the default printer already wrote there.
    if (!on_stderr) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
    std::exit(exit_code);
}
