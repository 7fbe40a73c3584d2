#include "cm/records/StepDump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "cm/records/RecordServices.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Printer.h"

namespace {
// The dump's path: the base name of `file` in the log directory.
string dump_path(const char* file) {
    const char* base = file ? strrchr(file, '/') : nullptr;
    base = base ? base + 1 : (file ? file : "");
    string dir = ZvConfig::this_cluster->get_string("LOG");
    return (dir.empty() ? string(".") : dir) + "/" + base;
}
}  // namespace

void print_cmStep(const char* file) {
    static const char* const op = "void print_cmStep(char*)";
    Ref<Printer> p = Ref<Printer>::adopt(Printer::getDefPrinter());
    if (!p || !(p->flags() & D_DUMP)) return;
    string path = dump_path(file);
    FILE* out = nullptr;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        out = fdopen(fd, "w");
        if (!out) close(fd);
    }
    // A file that cannot be opened loses the writes, as a failed stream does.
    auto put = [&](const string& text) {
        if (out) fputs(text.c_str(), out);
    };
    RecordServices& rs = record_services();
    {
        WriteGuard orphans(rs.orphanPath().lock(), op);
        rs.orphanPath().do_scan([&](cmStep* s, int, int) { put("orphanpath: " + s->id() + "\n"); }, 0, 0);
        put("\n\n");
    }
    ReadGuard steps(rs.stepPath().lock(), op, "global_steppath");
    BTreeManager<cmStep, char>::PathVector walk(0, 5);
    rs.stepPath().do_scan(walk, [&](cmStep* s, int, int) { put(s->to_string() + "\n"); }, 0, 0);
    if (out) fclose(out);
}
