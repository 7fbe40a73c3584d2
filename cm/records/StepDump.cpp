/*
 * Writes the known steps as text into a file in the log directory, orphans first. DumpFile decides
 * once, at construction, whether dumping is on, and print_cmStep then scans each index under that
 * index's lock.
 */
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
    // "/tmp/steps.out" is cut to "steps.out", and a name without a slash is kept whole.
    base = base ? base + 1 : (file ? file : "");
    string dir = ZvConfig::this_cluster->get_string("LOG");
    return (dir.empty() ? string(".") : dir) + "/" + base;
}
}  // namespace

DumpFile::DumpFile(const char* file) {
    Ref<Printer> p = Ref<Printer>::adopt(Printer::getDefPrinter());
    if (!p || !(p->flags() & D_DUMP)) return;
    enabled_ = true;
    string path = dump_path(file);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        out_ = fdopen(fd, "w");
        // When fdopen fails the descriptor is still ours to close; otherwise fclose closes it.
        if (!out_) close(fd);
    }
}

DumpFile::~DumpFile() {
    if (out_) fclose(out_);
}

void DumpFile::put(const string& text) {
    if (out_) fputs(text.c_str(), out_);
}

void print_cmStep(const char* file) {
    static const char* const op = "void print_cmStep(char*)";
    DumpFile out(file);
    if (!out.enabled()) return;
    RecordServices& rs = record_services();
    {
        WriteGuard orphans(rs.orphanPath().lock(), op);
        rs.orphanPath().do_scan([&](cmStep* s, int, int) { out.put("orphanpath: " + s->id() + "\n"); }, 0, 0);
        out.put("\n\n");
    }
    // Taken after the orphan guard's scope has ended, so this function never holds both index
    // locks together.
    ReadGuard steps(rs.stepPath().lock(), op, "global_steppath");
    BTreeManager<cmStep, char>::PathVector walk(0, 5);
    rs.stepPath().do_scan(walk, [&](cmStep* s, int, int) { out.put(s->to_string() + "\n"); }, 0, 0);
}
