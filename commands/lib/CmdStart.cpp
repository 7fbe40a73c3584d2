#include "commands/lib/CmdStart.h"

#include <cstdlib>

#include "commands/lib/ArgLists.h"
#include "commands/lib/CmdMessages.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/api/ZvGetOpt.h"

#ifndef ZORV_BUILD_LABEL
#define ZORV_BUILD_LABEL "zorv"
#endif

void check_command_line(int argc, char** argv) {
    if (NLS_CommandLineCheck(argc, argv, MyName) == 0) return;
    dprintfx(0x83, 15, 89,
             "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
             "Exiting.\n",
             MyName);
    std::exit(1);
}

char help_pass(int argc, char** argv) {
    ZvGetOpt opt(argc, argv, "?Hv");
    opt.check_valid_optlist();
    char c = 0;
    while (opt.next(c) != -1)
        if (c == '?' || c == 'H' || c == 'v') return c;
    return 0;
}

void print_version(const char* name, const char* version, const char* date) {
    dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", name, version ? version : "4.1.1.11",
             ZORV_BUILD_LABEL, date ? date : "2012/05/30", "RHEL  5.0", 212);
}
