#include "commands/lib/CmdMessages.h"

#include <cstdlib>

#include "zvapi/core/Log.h"

const char* MyName = "zorv";
int _rc = 0;

void set_rc(int rc) { _rc = rc; }
int get_rc() { return _rc; }

void NewLine() { dprintfx(0x83, 15, 6, "%1$s\n", ""); }

void print_no_memory() { dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName); }

void print_no_config() { dprintfx(0x83, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName); }

void OutOfMemory() {
    print_no_memory();
    std::exit(1);
}

void InternalErrors() {
    dprintfx(0x83, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName);
    std::exit(1);
}

int p_imax(int a, int b) { return a < 0 ? 0 : (a < b ? a : b); }
int z_imax(int a, int b) { return a < 0 ? -1 : (a < b ? a : b); }
double p_dmax(double x, double y) { return x < 0 ? 0.0 : (x < y ? x : y); }
