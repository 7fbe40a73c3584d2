#include "zvapi/core/HeapPages.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

constexpr const char* TUNABLE = "glibc.malloc.hugetlb";
constexpr const char* THP_ENABLED = "/sys/kernel/mm/transparent_hugepage/enabled";
// Set for the re-executed program: "=" and the GLIBC_TUNABLES it had, or
// "-" when it had none.
constexpr const char* MARKER = "ZORV_HEAP_REEXEC";

bool active_here = false;

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> thp_mode() {
    std::ifstream f(THP_ENABLED);
    std::string line;
    if (!f || !std::getline(f, line)) return std::nullopt;
    return line;
}

// Puts GLIBC_TUNABLES back as the marker kept it.
void restore_environment(const std::string& kept) {
    if (!kept.empty() && kept[0] == '=')
        setenv("GLIBC_TUNABLES", kept.c_str() + 1, 1);
    else
        unsetenv("GLIBC_TUNABLES");
    unsetenv(MARKER);
}

}  // namespace

std::optional<std::string> HeapPages::tunables_to_exec_with(const Inputs& in) {
    if (in.reexecuted) return std::nullopt;
    if (in.setting && *in.setting == "0") return std::nullopt;
    // The selected mode is the bracketed one: "always [madvise] never".
    if (!in.thp_mode || in.thp_mode->find("[never]") != std::string::npos ||
        in.thp_mode->find('[') == std::string::npos)
        return std::nullopt;
    if (in.tunables && in.tunables->find(TUNABLE) != std::string::npos) return std::nullopt;
    std::string t = in.tunables && !in.tunables->empty() ? *in.tunables + ":" : std::string();
    return t + TUNABLE + "=1";
}

void HeapPages::reexec_with_large_pages(char** argv) {
    if (auto kept = env(MARKER)) {
        restore_environment(*kept);
        active_here = true;
        return;
    }
    Inputs in{thp_mode(), env("GLIBC_TUNABLES"), env("ZORV_HEAP_LARGE_PAGES"), false};
    if (in.tunables && in.tunables->find(TUNABLE) != std::string::npos) active_here = true;
    auto with = tunables_to_exec_with(in);
    if (!with) return;
    std::string kept = in.tunables ? "=" + *in.tunables : std::string("-");
    setenv(MARKER, kept.c_str(), 1);
    setenv("GLIBC_TUNABLES", with->c_str(), 1);
    execv("/proc/self/exe", argv);
    // The exec failed: go on with the heap as it is.
    restore_environment(kept);
}

bool HeapPages::active() { return active_here; }
