// The machine dump of the central manager (debug class D_DUMP).
#pragma once

// Writes every machine of the server path, in its order, into the file of
// that base name in the daemon's log directory (as the step dump): the
// machine's position, startd state, priority, classes with their starters
// in use and in all, and its CPU, multi-chip-module and core managers. The
// caller holds the server path's lock, so the path does not change under
// the walk. Does nothing while the default printer does not enable D_DUMP.
void print_cmMachine(const char* file);
