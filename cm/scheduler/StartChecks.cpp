// The checks the start path makes just before a start order goes out: the
// step's machines are still on the server path, and its start selection's
// processor-affinity and adapter usage can be completed.
#include <optional>

#include "cm/machines/MachineServices.h"
#include "cm/machines/ScheduleResult.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/machine/ZvAdapter.h"

// On a scale-across main cluster the answer is true without a look at the machines. Elsewhere a
// single machine off the server path is enough to refuse, and it is named in the trace.
bool Hard::verify_assigned_resources(cmStep* s) {
    if (planning::scale_across_main_cluster()) return true;
    return each_step_machine_task(s, [](const StepMachineTasks& e) {
        if (e.machine->flags & cmMachine::on_serverpath) return true;
        dprintfx(D_SCHED, "BF PR: verify_assigned_resources: machine %s is not on server path\n",
                 e.machine->name().c_str());
        return false;
    });
}

// Goes over the allocations of the step's start selection and checks processor affinity and
// adapters for each. Returns 0 on success, -1 without a start selection, -2 when required affinity
// cannot be met and -3 when an adapter is lacking.
int Hard::completeUsageDataForJobStart(cmStep* s) {
    static const char* const fn = "int Hard::completeUsageDataForJobStart(cmStep*)";
    dprintfx(D_ENTRY, "completeUsageDataForJobStart: Entered.\n");
    dprintfx(D_FULLDEBUG, "complete usage data for step %s\n", s->id().c_str());
    // Tested before any shared state is changed, so this early return has nothing to restore.
    Accumulator* acc = s->startAccumulator.get();
    if (!acc) {
        dprintfx(D_ENTRY, "completeUsageDataForJobStart: Exiting(%d).\n", -1);
        return -1;
    }
    VirtualSpaces& vs = virtual_spaces();
    // The virtual space range is shared state: it is widened here for the checks and put back at
    // the end. A return added in between would leave the wider range and the fabric setting in
    // force for later callers.
    const int saved_first = vs.currentSpace();
    const int saved_last = vs.lastSpace();
    vs.setRange(0, computeLastInterferingVirtualSpace(s));
    // The adapters are asked on the selection's fabric only.
    ZvSwitchAdapter::_use_fabric_global = acc->fabric;

    // Processor-cell type 3 turns the adapter check off even when the step lists adapter
    // requirements.
    const bool wants_adapters = s->adapterReqs.list().count() > 0 && s->pcellReq.type != 3;
    // Without adapter requirements or processor affinity, the walk reads the
    // step's allocations, the machines' names and, for the affinity test by
    // machine type, their processor-cell support, which a report changes
    // only under "serverpath": with that held for write (the pass), no
    // machine is locked, traced or not.
    const bool by_machine_type = s->pcellReq.type == 3 && s->pcoreReq.kind == 0;
    const bool reads_machines =
        wants_adapters || s->affinityMode == 2 ||
        (by_machine_type && !serverpath_lock().held_by_caller(Semaphore::Hold::Write));
    std::vector<cmMachine*> machines;
    if (reads_machines) {
        // Counted first so the vector is sized once; allocations without a machine are included in
        // the count but not collected.
        size_t allocations = 0;
        for (const UiList<Machine_Allocation>& node_list : acc->runlist) allocations += (size_t)node_list.count();
        machines.reserve(allocations);
        for (UiList<Machine_Allocation>& node_list : acc->runlist) {
            UiList<Machine_Allocation>::cursor_t c = nullptr;
            for (Machine_Allocation* a = node_list.next(c); a; a = node_list.next(c))
                if (a->machine) machines.push_back(a->machine);
        }
    }
    int rc = 0;
    {
        // Each machine once, in machine-number order.
        std::optional<MachinesLock> locks;
        if (reads_machines) locks.emplace(std::move(machines), fn);
        UiList<Node>::cursor_t nc = nullptr;
        size_t i = 0;
        // Nodes and runlists are paired by position, the first node with runlist[0] and so on, and
        // the walk ends with the shorter of the two.
        for (Node* n = s->nodes.list().next(nc); n && i < acc->runlist.size(); n = s->nodes.list().next(nc), ++i) {
            UiList<Machine_Allocation>& node_list = acc->runlist[i];
            UiList<Machine_Allocation>::cursor_t c = nullptr;
            for (Machine_Allocation* a = node_list.next(c); a; a = node_list.next(c)) {
                cmMachine* m = a->machine;
                if (!m) continue;
                dprintfx(D_SCHED, "completeUsageDataForJobStart is looking at mach %s\n", m->name().c_str());
                // An allocation that already has CPU usages is not checked again, so just those
                // left open by the selection are worked on.
                if (!affinity_skipped(s, m) && a->cpu_usages.empty()) {
                    if (StepScheduleResult* r = StepScheduleResult::current()) r->setupMachineScheduleResult(m->name());
                    int instances = 0;
                    int prc = check_pcell_usage(n, a, 0, instances);
                    if (prc != 0) {
                        // When affinity is a preference, the failure is traced and the machine
                        // goes on to the adapter check below; when it is required, the failure
                        // becomes the result.
                        if (affinity_preferred(s)) {
                            dprintfx(D_SCHED,
                                     "AFNT : PCELL check fails on machine %s for step %s, rc = %d, still returning "
                                     "success since affinity is requested as preference.\n",
                                     m->name().c_str(), s->id().c_str(), prc);
                        } else {
                            dprintfx(D_SCHED, "AFNT : PCELL check fails on machine %s for step %s, rc = %d.\n",
                                     m->name().c_str(), s->id().c_str(), prc);
                            rc = -2;
                            break;
                        }
                    }
                }
                // Here 0 means failure, the reverse of check_pcell_usage above, where 0 means
                // success.
                if (wants_adapters && check_adapter_usage(s, n, a, 0, 2) == 0) {
                    dprintfx(D_SCHED, "Machine %s does not have free adapter to run the job step %s.\n",
                             m->name().c_str(), s->id().c_str());
                    rc = -3;
                    break;
                }
            }
        }
    }
    // The fabric goes back to 0, not to a saved value, whereas the virtual space range returns to
    // what it was on entry.
    ZvSwitchAdapter::_use_fabric_global = 0;
    vs.setRange(saved_first, saved_last);
    dprintfx(D_ENTRY, "completeUsageDataForJobStart: Exiting(%d).\n", rc);
    return rc;
}
