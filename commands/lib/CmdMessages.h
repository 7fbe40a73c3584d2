// The command's name in messages, its exit code and the shared error exits.
#pragma once

// The command's own name, the %1$s of every message ("zvq", "zvstatus", ...).
// Each command sets it first thing in main.
extern const char* MyName;

// Exit code kept for the end of the command (0 at start).
extern int _rc;
void set_rc(int rc);
int get_rc();

// An empty line.
void NewLine();
// "2512-010 Unable to allocate memory." and exit 1.
[[noreturn]] void OutOfMemory();
// "2512-176 Internal errors detected. Exiting." and exit 1.
[[noreturn]] void InternalErrors();
// Prints 2512-010 without ending the command (the parsers' failure).
void print_no_memory();
// Prints "2512-023 Could not obtain configuration data."; what follows (go
// on, or end with 1 or 255) is the command's choice.
void print_no_config();

// 0 when a < 0, else the smaller of a and b.
int p_imax(int a, int b);
// -1 when a < 0, else the smaller of a and b.
int z_imax(int a, int b);
// 0.0 when x < 0, else the smaller of x and y.
double p_dmax(double x, double y);
