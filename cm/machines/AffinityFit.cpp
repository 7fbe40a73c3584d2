// The processor-affinity fit of a step on a machine.
#include <algorithm>

#include "cm/machines/AffinityRequests.h"
#include "cm/machines/ScheduleResult.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/machines/cmPCoreManager.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Step.h"

namespace {

const char* pcell_type_text(int t) {
    switch (t) {
    case 0: return "PCELL_MCM";
    case 1: return "PCELL_CPU";
    case 2: return "PCELL_NONE";
    case 3: return "PCELL_ANY";
    default: return "PCELL_UNKNOWN";
    }
}

void step_message(const PcellReq& req, const string& text) {
    if (!req.step || req.collect_messages <= 0) return;
    req.step->messages(text.c_str());
}

void wrap(std::vector<CpuUsage*>& cpus, std::vector<PcellUsage*>& out) {
    for (CpuUsage* u : cpus) {
        // The list's reference goes; the wrapper holds its own.
        Ref<CpuUsage> listed = Ref<CpuUsage>::adopt(u, "cmMachine::checkPcellUsage");
        // Wrapped while `listed` still holds the list's reference, so the usage cannot go before
        // the wrapper has taken its own.
        out.push_back(new PcellUsage(u));
    }
    // The pointers left here no longer carry a reference, so the list is emptied before it can be
    // used again.
    cpus.clear();
}

// The largest int, given as the task count on paths where nothing limits the tasks.
constexpr int kNoLimit = 2147483647;

}  // namespace

// Works the count out anew on each call and hands back the member itself. It stays -1 when the
// manager is null or not a cmPCoreManager.
int& cmMachine::getPCoreMgrSiblingCnt() {
    pcore_sibling_count = -1;
    if (auto* p = dynamic_cast<cmPCoreManager*>(pcore_manager)) pcore_sibling_count = p->cpus_per_core();
    return pcore_sibling_count;
}

// Picks one test from the request's type and the machine's support, runs it and returns 0 when
// tasks fit. -1 means that a test found too little room; -2 that the request is refused outright,
// though the MCM manager's own code is passed on as it is. `met` receives the tasks that fit, and
// usages found are added to `out`. `reason` is handed only to the core and MCM tests, so on other
// paths it keeps the caller's value.
int cmMachine::checkPcellUsage(const PcellReq& req, int needed, int most, std::vector<PcellUsage*>& out, int when,
                               int& met, int& reason) const {
    dprintfx(D_SCHED, "AFNT:#Machine# checking PCELL resources on %s\n", name().c_str());
    // A copy, because the MCM path adjusts it below while the caller's request stays as it was.
    McmReq mcm = req.mcm;
    PCoreReq core = req.pcore;
    auto* cpu = dynamic_cast<cmCpuManager*>(cpu_manager);
    auto* cores = dynamic_cast<cmPCoreManager*>(pcore_manager);
    auto* mcms = dynamic_cast<cmMcmManager*>(mcm_manager);
    const int support = pcell_support_type;
    const bool task_affinity = core.kind != 0;
    const int cpc = cores ? cores->cpus_per_core() : 0;
    const int smt = get_smt_state();
    const bool smt_on = smt == 1 || smt == 3;
    met = 0;

    // A core request needs a machine of support 0 whatever its type says. Otherwise the types must
    // be equal or the request must be 3: type 1 on support 2 fails, type 3 on support 2 passes.
    const bool type_ok = task_affinity ? support == 0 : (req.type == support || req.type == 3);
    if (!type_ok) {
        dprintfx(D_SCHED, "AFNT:#cmMachine# checking PCELL resources failed since jobs pcell request type does not "
                          "match with this machine's pcell support type\n");
        if (!task_affinity)
            store_schedule_message(name(), 720,
                                   "This step cannot run on this machine since the step's pcell request type %s does "
                                   "not match with this machine's pcell support type %s\n",
                                   pcell_type_text(req.type), pcell_type_text(support));
        else
            store_schedule_message(name(), 815,
                                   "This machine cannot not meet the %s request of this step. The number of tasks "
                                   "meeting the requirement = %d, needed = %d .\n",
                                   "Task Affinity", 0, needed);
        return -2;
    }

    enum { CPU_TEST, CORE_TEST, NO_TEST, MCM_PATH, REFUSE } path = REFUSE;
    switch (req.type) {
    case 1: path = CPU_TEST; break;
    case 2: path = NO_TEST; break;
    case 3:
        // A request for any type takes its test from what the machine supports.
        if (support == 2) path = NO_TEST;
        else if (support == 0) {
            if (task_affinity) path = CORE_TEST;
            else if (cpu && cpu->consumableCpus() && req.cpuReq(cpc) > 0) path = CPU_TEST;
            else path = NO_TEST;
        } else {
            path = CPU_TEST;
        }
        break;
    case 0: path = MCM_PATH; break;
    default: path = REFUSE; break;
    }

    int rc = 0;
    std::vector<CpuUsage*> made;
    switch (path) {
    case NO_TEST:
        met = kNoLimit;
        rc = 0;
        break;
    case REFUSE:
        met = 0;
        rc = -2;
        break;
    // Without a CPU manager `met` is still 0 from above, which gives -1.
    case CPU_TEST: {
        if (cpu) {
            int per = req.cpuReq(cpc), nd = needed, m = most, w = when;
            met = cpu->check_usage(per, nd, m, made, nullptr, w);
        }
        wrap(made, out);
        rc = met != 0 ? 0 : -1;
        break;
    }
    case CORE_TEST: {
        if (cores) met = cores->check_usage(core, needed, most, made, nullptr, when, reason);
        wrap(made, out);
        rc = met != 0 ? 0 : -1;
        break;
    }
    case MCM_PATH: {
        // Core affinity on this path counts consumable CPUs, so a machine without them is refused
        // before any counting, and the step is told why.
        if (task_affinity && !(cpu && cpu->consumableCpus())) {
            string why = string("ConsumableCpus is not configured on machine ") + name();
            string text;
            dprintfToBuf(text, D_ALWAYS,
                         "The \" %s \"  requirement of this job step cannot be satisfied on this machine because "
                         "of  the following reason : \" %s \".  The resource requirement can be satisfied for only "
                         "%d of the %d tasks requested.\n",
                         "processor core affinity", why.c_str(), 0, needed);
            store_schedule_message(name(), 796, "%s", text.c_str());
            step_message(req, text);
            dprintfx(D_SCHED, "%s.\n", text.c_str());
            met = 0;
            rc = -2;
            break;
        }
        if (cpu) {
            int total = cpu->availCpusBArray().ones();
            // Only CPUs that are both in use and available are taken off. With 16 available and 6
            // in use, 2 of those outside the available set, 12 remain. When `when` is 1 the CPUs
            // in use are not taken off.
            if (when != 1) total -= (cpu->usedCpusInRange() & cpu->availCpusBArray()).ones();
            int per;
            if (smt_on) {
                per = req.cpuReq(cpc);
            } else {
                // Here the units count as CPUs directly, without multiplying by the CPUs of a
                // core, and each parallel thread needs one: 2 units for 4 threads is refused with
                // -2.
                per = core.units_per_task;
                if (per < core.parallel_threads) {
                    string text;
                    dprintfToBuf(text, D_ALWAYS,
                                 "Machine %s has %d cpu required, Not enough cpus to bind %d Parallel Threads.\n",
                                 name().c_str(), per, core.parallel_threads);
                    step_message(req, text);
                    dprintfx(D_SCHED, "%s\n", text.c_str());
                    met = 0;
                    rc = -2;
                    break;
                }
            }
            // The cast comes before the multiplication, so the product is formed as a long and not
            // as an int.
            long required = (long)per * needed;
            dprintfx(D_SCHED, "Machine %s req_cpus %ld machine_total_cpus %d.\n", name().c_str(), required, total);
            if (total < required) {
                met = 0;
                // Tells a shortage from a hopeless case. At 4 CPUs per task and 4 tasks, 16 are
                // required: a total of 10 still holds one task and gives -1, a total of 3 gives
                // -2.
                rc = total >= per ? -1 : -2;
                dprintfx(D_SCHED, "Machine %s has only %d cpus, needed %ld, reason %d.\n", name().c_str(), total,
                         required, rc);
                break;
            }
        }
        // Must precede the next test, which reads the kind set here. A request with 2 adapters,
        // adapter kind 3, memory kind 2 and placement 7 first gets adapter kind 5, then memory
        // kind 1, so its memory may span MCMs.
        if (mcm.adapter && mcm.adapter->count >= 2) mcm.adapter_kind = 5;
        if (mcm.memory_kind == 2 && mcm.adapter_kind == 5 && mcm.placement_kind != 8) mcm.memory_kind = 1;
        // Points at the caller's request, not at a copy, so the manager can reach the core request
        // and the step through it during the call.
        mcm.pcell = &req;
        rc = mcms ? mcms->check_usage(mcm, needed, most, out, when, met, reason) : -2;
        break;
    }
    }
    dprintfx(D_SCHED, "AFNT:#Machine# finished checking PCELL resources on %s, rc_usage=%d, reason code=%d.\n",
             name().c_str(), met, rc);
    return rc;
}
