// Gives the heap that many freed records leave behind back to the system.
//
// glibc keeps what is freed in its arenas; a daemon that dropped a large
// number of records (a schedd's steps terminated at once) would otherwise
// keep its peak resident size. Code that gives records up counts them with
// released(); a thread that holds no lock calls trim_if_due(), which trims
// once at least TRIM_AFTER records went since the last trim.
#pragma once

#include <cstdint>

class HeapRelease {
public:
    static constexpr int64_t TRIM_AFTER = 10000;

    static void released(int64_t records = 1);
    // True when it trimmed.
    static bool trim_if_due();
    // Records released since the last trim, and trims so far.
    static int64_t pending();
    static int64_t trims();
};
