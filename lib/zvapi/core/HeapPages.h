// Backs a daemon's heap with transparent huge pages.
//
// A central manager's state is hundreds of megabytes of small records that
// it walks on every pass; on 4 kB pages the first touch of each page and
// the TLB misses of the walks are a large share of a pass. glibc's malloc
// asks the kernel for huge pages when its tunable glibc.malloc.hugetlb is
// 1, and tunables are read only when a program starts, so
// reexec_with_large_pages() executes the program once more with the tunable
// set. The program that comes back puts GLIBC_TUNABLES as it was, so that
// the processes it starts see the environment it was given.
//
// ZORV_HEAP_LARGE_PAGES=0 turns it off; nothing is done when the kernel's
// huge pages are off or the tunable was already given.
#pragma once

#include <optional>
#include <string>

class HeapPages {
public:
    // The environment of a decision.
    struct Inputs {
        std::optional<std::string> thp_mode;  // /proc/.../transparent_hugepage/enabled
        std::optional<std::string> tunables;  // GLIBC_TUNABLES
        std::optional<std::string> setting;   // ZORV_HEAP_LARGE_PAGES
        bool reexecuted = false;              // the marker of our own re-execution is set
    };
    // The GLIBC_TUNABLES to execute with, or none when the program should
    // go on as it is.
    static std::optional<std::string> tunables_to_exec_with(const Inputs& in);

    // Called first thing in main, before threads or files: returns only
    // when the program goes on as it is (re-executed, not wanted, or the
    // exec failed).
    static void reexec_with_large_pages(char** argv);

    // True when this process runs with the tunable (its own or given).
    static bool active();
};
