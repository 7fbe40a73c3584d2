// The printers of a command: a silent one on "/dev/null", one on standard
// output and one on standard error, each bound to the catalogue "zorv.cat"
// under the command's name. Every message of a command, errors included,
// goes through the standard-output printer once it is the default.
#pragma once

#include <nl_types.h>

#include "zvapi/core/Printer.h"

struct CommandPrinters {
    Printer* null_printer = nullptr;     // "/dev/null", class mask 1
    Printer* out_printer = nullptr;      // standard output, class mask 1
    Printer* severe_printer = nullptr;   // standard error, class mask 0x80000000
    nl_catd catd = reinterpret_cast<nl_catd>(-1);   // handle of the last one built

    // Builds the three printers, takes one reference on each and makes the
    // standard-output printer the default.
    void init(const char* name);
    // Makes one of them the default.
    void use_null() { Printer::setDefPrinter(null_printer); }
    void use_out() { Printer::setDefPrinter(out_printer); }
    void use_severe() { Printer::setDefPrinter(severe_printer); }
    // Releases the three references (the default printer keeps its own until
    // it is replaced).
    void release();
};
