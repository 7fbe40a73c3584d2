// The step dump of the central manager (debug class D_DUMP).
#pragma once

// Writes every step the daemon knows, the orphan path's first, into the
// file of that base name in the daemon's log directory (the LOG keyword):
// created with mode 0600, never through a symbolic link. Does nothing while
// the default printer does not enable D_DUMP.
void print_cmStep(const char* file);
