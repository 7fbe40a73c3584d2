/*
 * Checks the decision to execute the program again with a huge-page tunable, and the clean-up
 * after that has happened. The decision is tested as a plain function of its inputs, so no exec
 * takes place. The clean-up is tested by setting the marker variable by hand, which makes the call
 * return.
 */
#include "zvapi/core/HeapPages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using In = HeapPages::Inputs;
using Opt = std::optional<std::string>;

TEST(HeapPages, WhenTheProgramIsExecutedAgainAndWithWhat) {
    // The brackets mark the mode in force; none stands for a value that is absent, which differs
    // from an empty string.
    const Opt madvise = "always [madvise] never", always = "[always] madvise never",
              never = "always madvise [never]", none;
    struct Case {
        const char* what;
        // In order: the kernel's mode line, the tunables already set, the setting that can turn
        // this off, and whether the program was already re-executed.
        In in;
        Opt want;
    } cases[] = {
        {"madvise mode, no tunables", {madvise, none, none, false}, "glibc.malloc.hugetlb=1"},
        {"always mode", {always, none, none, false}, "glibc.malloc.hugetlb=1"},
        {"other tunables are kept", {madvise, "glibc.malloc.arena_max=2", none, false},
         "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
        {"empty tunables", {madvise, "", none, false}, "glibc.malloc.hugetlb=1"},
        {"huge pages off", {never, none, none, false}, none},
        {"no huge pages in the kernel", {none, none, none, false}, none},
        {"unreadable mode line", {"garbage", none, none, false}, none},
        {"turned off by the setting", {madvise, none, "0", false}, none},
        {"any other setting leaves it on", {madvise, none, "1", false}, "glibc.malloc.hugetlb=1"},
        {"the tunable given already (even as 0)", {madvise, "glibc.malloc.hugetlb=0", none, false}, none},
        {"already re-executed", {madvise, none, none, true}, none},
    };
    for (const auto& c : cases) EXPECT_EQ(HeapPages::tunables_to_exec_with(c.in), c.want) << c.what;
}

// The re-executed program puts the environment back as it was before the
// exec, and knows that it runs with the tunable.
TEST(HeapPages, TheReexecutedProgramRestoresItsEnvironment) {
    // The marker carries the old value after "=", while "-" says there was none. So "=" alone
    // restores an empty variable and "-" removes it.
    struct Case {
        const char* marker;
        const char* tunables_after;  // nullptr: unset
    } cases[] = {{"=glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2"}, {"=", ""}, {"-", nullptr}};
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    for (const auto& c : cases) {
        setenv("ZORV_HEAP_REEXEC", c.marker, 1);
        setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1);
        HeapPages::reexec_with_large_pages(argv);  // returns: the marker is set
        EXPECT_EQ(getenv("ZORV_HEAP_REEXEC"), nullptr) << c.marker;
        const char* t = getenv("GLIBC_TUNABLES");
        if (c.tunables_after)
            EXPECT_STREQ(t, c.tunables_after) << c.marker;
        else
            EXPECT_EQ(t, nullptr) << c.marker;
        EXPECT_TRUE(HeapPages::active());
    }
    // Keeps the tunable from reaching later tests if a case failed to restore it.
    unsetenv("GLIBC_TUNABLES");
}

}  // namespace
