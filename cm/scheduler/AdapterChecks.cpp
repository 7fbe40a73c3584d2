// How many task instances of a node a machine's adapters and processor
// affinity resources can serve.
#include <algorithm>

#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/AdapterMatch.h"
#include "cm/scheduler/CheckFacts.h"
#include "cm/scheduler/SchedulerChecks.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/job/Node.h"

namespace {

// The instances of the node a machine's only adapter serves for every
// requirement of the step, as a walk of the step read them; 0 when it does
// not serve them all or when this is not that case (another machine, or
// the requirements not read): the full test answers then, with its log and
// reasons.
int one_adapter_serving_all(cmStep* s, Node* n, Machine_Allocation* a, int when) {
    cmMachine* m = a->machine;
    if (!m || m->adapters().size() != 1) return 0;
    const int wanted = s->adapterReqs.list().count();
    const adapters::KnownReq* known = nodesel::CheckFacts::adapter_reqs_of(s, wanted);
    if (!known) return 0;
    const int known_tasks = n ? nodesel::CheckFacts::initiators_of(n) : 1;
    const int tasks = known_tasks >= 0 ? known_tasks : n->initiatorCount(0);
    // The machine's keys, when complete, hold its adapters in order (they
    // are filed again at every change of the list): the adapter is read
    // from them, not from the list's own block, which the walk does not
    // fetch ahead.
    const ZvMachine::AdapterKeys& keys = m->adapter_keys();
    const bool keyed = keys.complete && keys.count == 1;
    ZvAdapter* adp = keyed ? keys.key[0].adapter : m->adapters()[0];
    ZvAdapter_Allocation* aa = a->getAdapterAllocation(adp);
    if (!aa) zvexcept("adpAlloc!=__null");
    int served = 0;
    const int k = adapters::canServiceAll(adp, keyed ? keys.key[0].name_id : resource_ids::NONE,
                                          keyed ? keys.key[0].type_id : resource_ids::NONE, known, wanted, tasks, aa,
                                          when, served);
    return served == wanted ? k : 0;
}

}  // namespace

int SchedulerChecks::check_adapter_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int mode) {
    (void)mode;
    // Without the log, a machine whose one adapter serves the step answers
    // here (nothing else is told of a machine that passes).
    if (a && !s->windowsCharged && !dprintf_flag_is_set(D_ENTRY | D_SCHED)) {
        const int w = settings().preemption_support == 3 && when == 4 ? 0 : when;
        if (s->state == STATE_IDLE || w == 1 || w == 2 || w == 3) {
            const int k = one_adapter_serving_all(s, n, a, w);
            if (k > 0) return k;
        }
    }
    DPRINTF_IF(D_ENTRY, "check_adapter_usage: Entered\n");
    if (!a) zvexcept("mach_alloc!=__null");
    // The machine's name is read only for the log and a refusal.
    cmMachine* machine = a->machine;
    auto mname = [machine] { return machine ? machine->name().c_str() : ""; };
    DPRINTF_IF(D_SCHED, " checking adapters on machine %s to service step %s for mpl %d \n", mname(), s->id().c_str(), 0);
    int rc;
    if (s->windowsCharged) {
        rc = UNLIMITED;
    } else {
        if (settings().preemption_support == 3 && when == 4) when = 0;
        if (s->state == STATE_IDLE || when == 1 || when == 2 || when == 3) {
            rc = check_au_for_nonstarted_job(s, n, a, when, 0);
        } else
            rc = check_au_for_started_job(s, n, a, when, 0);
        if (rc > 0) {
            DPRINTF_IF(D_SCHED, " adapter on machine %s can service step %s for mpl %d \n", mname(), s->id().c_str(), 0);
            DPRINTF_IF(D_SCHED, "check_adapter_usage PASSES \n");
        } else {
            add_reason("Machine %s cannot be used: cannot meet the adapter requirement.\n", mname());
            DPRINTF_IF(D_SCHED, "adapter on machine %s cannot service step %s for mpl %d \n", mname(), s->id().c_str(), 0);
            DPRINTF_IF(D_SCHED, "check_adapter_usage FAILS \n");
        }
    }
    DPRINTF_IF(D_ENTRY, "check_adapter_usage: Exiting(%d)\n", rc);
    return rc;
}

bool SchedulerChecks::adapters_can_serve(cmStep* s, Node* n, cmMachine* m) {
    Ref<Machine_Allocation> a(new Machine_Allocation, "SchedulerChecks::adapters_can_serve");
    a->machine = m;
    return check_adapter_usage(s, n, a.get(), 0, 0) != 0;
}

int SchedulerChecks::check_au_for_nonstarted_job(cmStep* s, Node* n, Machine_Allocation* a, int when, int space) {
    if (!a) zvexcept("mach_alloc!=__null");
    cmMachine* m = a->machine;
    auto mname = [m] { return m ? m->name().c_str() : ""; };
    const int wanted = s->adapterReqs.list().count();
    adapters::Satisfied satisfied(wanted);
    int instances = UNLIMITED;
    if (m) {
        const int known_tasks = n ? nodesel::CheckFacts::initiators_of(n) : 1;
        const int tasks = known_tasks >= 0 ? known_tasks : n->initiatorCount(0);
        // The requirements (and their ids) as a walk of the step read them.
        const adapters::KnownReq* known = nodesel::CheckFacts::adapter_reqs_of(s, wanted);
        const int* req_ids = known ? nullptr : nodesel::CheckFacts::adapter_ids_of(s, wanted);
        // The adapters' name ids from the machine's keys (in list order).
        const ZvMachine::AdapterKeys& keys = m->adapter_keys();
        const bool keyed = keys.complete && (size_t)keys.count == m->adapters().size();
        int at = 0;
        for (ZvAdapter* adp : m->adapters()) {
            int name_id = resource_ids::NONE, type_id = resource_ids::NONE;
            if (keyed && keys.key[at].adapter == adp) {
                name_id = keys.key[at].name_id;
                type_id = keys.key[at].type_id;
            }
            ++at;
            ZvAdapter_Allocation* aa = a->getAdapterAllocation(adp);
            if (!aa) zvexcept("adpAlloc!=__null");
            if (satisfied.count() < wanted) {
                DPRINTF_IF(D_SCHED, "calling canService for step %s on  adapter %s  with mpl %d  \n", s->id().c_str(),
                           adp->adapterName().c_str(), space);
                int k = known ? adapters::canService(adp, name_id, type_id, known, wanted, tasks, aa, when, satisfied)
                              : adapters::canService(adp, name_id, type_id, s, tasks, aa, when, satisfied, req_ids);
                if (k > 0) instances = std::min(instances, k);
            } else {
                aa->windows = 0;  // every requirement is served elsewhere
            }
        }
    }
    const int done = satisfied.count();
    if (done < wanted) {
        add_reason("Machine %s cannot be used: cannot meet the adapter requirement.\n", mname());
        DPRINTF_IF(D_SCHED, "%s: adapters on machine %s cannot service adapter requirements for step in mpl %d.\n",
                   __PRETTY_FUNCTION__, mname(), space);
        return 0;
    }
    DPRINTF_IF(D_SCHED, "%s: adapters on machine %s can service adapter requirements for step in mpl %d.\n",
               __PRETTY_FUNCTION__, mname(), space);
    return instances;
}

int SchedulerChecks::check_au_for_started_job(cmStep* s, Node* n, Machine_Allocation* a, int when, int space) {
    (void)s;
    (void)n;
    (void)when;
    (void)space;
    if (!a) zvexcept("mach_alloc!=__null");
    return 0;
}

namespace {

// The affinity test of check_pcell_usage (`label` its name, for the
// references it holds).
[[gnu::noinline]] int pcell_usage(Node* n, Machine_Allocation* a, int when, int& instances, const char* label) {
    DPRINTF_IF(D_ENTRY, "check_pcell_usage: Entered\n");
    cmStep* s = n ? static_cast<cmStep*>(n->step) : nullptr;
    if (!s || s->affinityMode != 2) {
        instances = SchedulerChecks::UNLIMITED;
        DPRINTF_IF(D_ENTRY, "check_pcell_usage: Exiting(%d)\n", 0);
        return 0;
    }
    if (!a || !a->machine) zvexcept("mach_alloc!=__null");
    StepVars* v = s->stepVars();
    int needed, tasks;
    if (v->blockingKind != 0) {
        needed = 1;
        tasks = v->blockingFactor;
    } else {
        needed = tasks = n->initiatorCount(0);
    }
    PcellReq req = s->pcellReq;
    req.pcore = s->pcoreReq;
    req.step = s;
    std::vector<PcellUsage*> out;
    int reason = 0;
    int rc = a->machine->checkPcellUsage(req, needed, tasks, out, when, instances, reason);
    if (when == 0 && !out.empty()) {
        // Each usage kept past the end of the pcell usage that held it.
        std::vector<Ref<CpuUsage>> held;
        std::vector<CpuUsage*> cpus;
        for (PcellUsage* u : out) {
            held.emplace_back(u->cpuUsage(), label);
            cpus.push_back(held.back().get());
            delete u;
        }
        a->addUsages(cpus.data(), cpus.data() + cpus.size(), instances, reason);
        if ((req.mcm.memory_kind == 1 || req.mcm.adapter_kind == 4) && reason < -1)
            DPRINTF_IF(D_SCHED, "AFNT:#Scheduler# check_pcell_usages pref_level %d \n", reason);
    } else {
        for (PcellUsage* u : out) delete u;
    }
    DPRINTF_IF(D_SCHED, "AFNT:#Scheduler# check_pcell_usages %s rc_pcell_ins %d rc_reason = %d\n",
               needed <= instances ? "PASSES" : "FAILS", instances, rc);
    DPRINTF_IF(D_ENTRY, "check_pcell_usage: Exiting(%d)\n", rc);
    return rc;
}

}  // namespace

int SchedulerChecks::check_pcell_usage(Node* n, Machine_Allocation* a, int when, int& instances) {
    // A step without task affinity asks nothing of the machine: without the
    // entry log, told here.
    const cmStep* s = n ? static_cast<const cmStep*>(n->step) : nullptr;
    if ((!s || s->affinityMode != 2) && !dprintf_flag_is_set(D_ENTRY)) {
        instances = UNLIMITED;
        return 0;
    }
    return pcell_usage(n, a, when, instances, __PRETTY_FUNCTION__);
}
