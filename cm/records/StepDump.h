// The step dump of the central manager (debug class D_DUMP).
#pragma once

#include <cstdio>

#include "zvapi/core/String.h"

// A dump file of the central manager: the file of the base name of `file`
// in the daemon's log directory (the LOG keyword), created with mode 0600,
// never through a symbolic link, and only while the default printer enables
// D_DUMP (`enabled`). A file that cannot be opened loses the writes.
class DumpFile {
public:
    explicit DumpFile(const char* file);
    ~DumpFile();
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;
    bool enabled() const { return enabled_; }
    void put(const string& text);

private:
    bool enabled_ = false;
    FILE* out_ = nullptr;
};

// Writes every step the daemon knows, the orphan path's first, into the
// file of that base name in the daemon's log directory (the LOG keyword):
// created with mode 0600, never through a symbolic link. Does nothing while
// the default printer does not enable D_DUMP.
void print_cmStep(const char* file);
