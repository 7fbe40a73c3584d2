/*
 * Writes a text entry for each machine on the server path to a dump file. The walk first collects
 * references to the machines, and only then is each one locked, formatted and written, so that no
 * machine's lock is taken inside the path's scan.
 */
#include "cm/machines/MachineDump.h"

#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepDump.h"
#include "zvapi/model/machine/ProcessorManagers.h"

namespace {
// One machine's entry; the caller holds the machine's lock.
string machine_entry(cmMachine& m, int position) {
    string e = string::format("Machine %s\n    serverpath position: %d\n    startd state: %s\n"
                              "    machine priority: %f\n    classes:",
                              m.name().c_str(), position, m.startd_state().c_str(), double(m.machprio));
    BTreeManager<RunClassRec, char>::PathVector walk(0, 5);
    m.runclasses.scan(
        walk,
        [&](RunClassRec* r, int, int) {
            // Shows starters in use over the class's maximum, with a question mark for an entry
            // that has no class record.
            e += string::format(" %s(%d/%d)", r->class_rec ? r->class_rec->name.c_str() : "?", r->count.getReal(),
                                r->max_count);
        },
        0, 0);
    e += "\n";
    if (m.cpu_manager)
        e += string::format("    cpu manager: %d cpus, %d used\n", m.cpu_manager->cpu_count(),
                            m.cpu_manager->used_count());
    else
        e += "    cpu manager: none\n";
    if (m.mcm_manager)
        e += string::format("    mcm manager: %d mcms\n", m.mcm_manager->count());
    else
        e += "    mcm manager: none\n";
    if (m.pcore_manager)
        e += string::format("    core manager: %d cores of %d cpus, %d used\n", m.pcore_manager->core_count(),
                            m.pcore_manager->sibling_count(), m.pcore_manager->used_cores());
    else
        e += "    core manager: none\n";
    return e;
}
}  // namespace

void print_cmMachine(const char* file) {
    static const char* const op = "void print_cmMachine(char*)";
    DumpFile out(file);
    // Leaves before the walk, so a disabled dump takes no references and no machine locks.
    if (!out.enabled()) return;
    // Gathered first: a machine's lock ranks below the path's own index.
    std::vector<Ref<cmMachine>> machines;
    // Each reference keeps its machine alive until the vector goes at the end of the function.
    serverpath().do_scan([&](cmMachine* m, int, int) { machines.emplace_back(m, op); }, 0, 0);
    int position = 0;
    for (const Ref<cmMachine>& m : machines) {
        // Held for one machine's entry at a time and dropped before the next is locked.
        MachineLock g(m.get(), op, MachineLock::READ);
        out.put(machine_entry(*m, position++) + "\n");
    }
}
