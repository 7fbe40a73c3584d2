// The tentative assignment of a node selection to a step: its run machines,
// each node's machines with their task counts and CPU usages, its network
// usages and its torus partition; the undoing of it; and how far into the
// future the step reaches on the timeline.
#include <cstdlib>

#include "cm/machines/MachineReservation.h"
#include "cm/records/cmJob.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/StepWrite.h"
#include "cm/scheduler/TrackerSteps.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"

namespace {
// The machines of an Accumulator, node by node for the step's nodes.
std::vector<cmMachine*> selected_machines(cmStep* s, Accumulator* acc) {
    std::vector<cmMachine*> out;
    int nodes = s->nodes.count();
    size_t n = 0;
    for (int i = 0; i < nodes && i < (int)acc->runlist.size(); ++i) n += (size_t)acc->runlist[(size_t)i].count();
    out.reserve(n);
    for (int i = 0; i < nodes && i < (int)acc->runlist.size(); ++i) {
        UiList<Machine_Allocation>::cursor_t c = nullptr;
        for (Machine_Allocation* a = acc->runlist[(size_t)i].next(c); a; a = acc->runlist[(size_t)i].next(c))
            if (a->machine) out.push_back(a->machine);
    }
    return out;
}

// What a dispatch gave the step: every node's machines (the lists are
// kept, empty, for the next assignment; with `keep_machines` they keep
// their entries too) and task assignments, the machine names and the
// machine statuses.
void remove_dispatch_data(cmStep* s, bool keep_machines) {
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = s->nodes.list().next(nc); n; n = s->nodes.list().next(nc)) {
        if (!keep_machines)
            if (NodeMachineList<ZvMachine>* l = node_machines<ZvMachine>(n)) l->clear_associations();
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.list().next(tc); t; t = n->tasks.list().next(tc)) {
            UiList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* i = t->instances.list().next(ic); i; i = t->instances.list().next(ic))
                i->clearAssignment();
        }
    }
    s->machines.clear();
    s->machineStatus.clearList();
}

// Whether every node's machine list holds just what assigning the selection
// would put there: its machines in order, each with the allocation's task
// count and otherwise as a new usage (no address, held by the list alone).
bool lists_hold_selection(cmStep* s, Accumulator* acc) {
    UiList<Node>::cursor_t nc = nullptr;
    size_t i = 0;
    for (Node* n = s->nodes.list().next(nc); n; n = s->nodes.list().next(nc), ++i) {
        NodeMachineList<ZvMachine>* l = node_machines<ZvMachine>(n);
        UiList<NodeMachineList<ZvMachine>::AttributedAssociation>::cursor_t lc = nullptr;
        auto* as = l ? l->list().next(lc) : nullptr;
        if (i < acc->runlist.size()) {
            UiList<Machine_Allocation>::cursor_t c = nullptr;
            for (Machine_Allocation* a = acc->runlist[i].next(c); a; a = acc->runlist[i].next(c)) {
                if (!a->machine) continue;
                if (!as || as->object != a->machine) return false;
                const NodeMachineUsage* u = as->attribute;
                if (!u || u->count != a->num_tasks || u->has_vip() || u->display_ref() != 1) return false;
                as = l->list().next(lc);
            }
        }
        if (as) return false;
    }
    return true;
}

// Takes the step's lock for read with promotion when `take`, or gives it
// up; only when the caller held it (a caller without the lock keeps none).
void release_held(cmStep* s, bool held, const char* fn) {
    if (held) Step::unlock(s, nullptr, fn, __LINE__);
}
void retake_promotable(cmStep* s, bool held, const char* fn) {
    if (held) s->stepLock().pr_promote(fn);
}
}  // namespace

void Hard::virtual_assign_single_step(cmStep* s, Accumulator* acc) { assign_single_step(s, acc, false); }

void Hard::assign_single_step(cmStep* s, Accumulator* acc, bool lists_kept) {
    static const char* const fn = "void Hard::virtual_assign_single_step(cmStep*, Accumulator*)";
    dprintfx(D_FULLDEBUG, "BF PR: virtual_assign_single_step(%s)\n", s->id().c_str());
    VirtualSpaces& vs = virtual_spaces();
    const int saved_last = vs.lastSpace();
    vs.setLastSpace(computeLastInterferingVirtualSpace(s));
    {
        // The step's write lock, then each selected machine's, once, in
        // machine-number order, held until the last change.
        std::vector<cmMachine*> machines = selected_machines(s, acc);
        // Each new entry takes a reference on its machine, whose count and
        // whose head (the table of its reference calls) sit on lines the
        // pass has not read lately: both are fetched a few machines ahead of
        // the entries.
        constexpr int ahead = 8;
        auto fetch_ref = [](const cmMachine* m) {
            __builtin_prefetch(m);
            m->prefetch_ref();
        };
        if (!lists_kept)
            for (size_t k = 0; k < machines.size() && k < (size_t)ahead; ++k) fetch_ref(machines[k]);
        StepWrite w(s, fn);
        MachinesLock held(machines, fn);
        // The run machines: every machine of the selection, in its order.
        s->runMachineCount = (int)machines.size();
        if (!machines.empty()) s->firstRunMachine = machines.front();
        s->run_mach.assign(std::move(machines));
        const RunMachines& run = s->run_mach;
        int referenced = 0;  // entries made so far, in run-machine order
        UiList<Node>::cursor_t nc = nullptr;
        int i = 0;
        for (Node* n = s->nodes.list().next(nc); n && i < (int)acc->runlist.size(); n = s->nodes.list().next(nc), ++i) {
            const int per_task = n->initiatorCount(0);
            NodeMachineList<ZvMachine>* list = node_machines<ZvMachine>(n, true);
            // Kept lists hold the selection's machines in order already.
            UiList<NodeMachineList<ZvMachine>::AttributedAssociation>::cursor_t kept = nullptr;
            UiList<Machine_Allocation>::cursor_t c = nullptr;
            for (Machine_Allocation* a = acc->runlist[(size_t)i].next(c); a; a = acc->runlist[(size_t)i].next(c)) {
                cmMachine* m = a->machine;
                if (!m || !list) continue;
                NodeMachineUsage* u = nullptr;
                if (lists_kept) {
                    auto* as = list->list().next(kept);
                    if (!as || as->object != m) zvexcept("kept node machine list differs from the selection");
                    u = as->attribute;
                } else {
                    if (cmMachine* next = run[referenced + ahead]) fetch_ref(next);
                    ++referenced;
                    u = list->insert_last_new(m)->attribute;
                    u->count = a->num_tasks;
                }
                // A usage without CPUs that is given none stays as it is.
                if (!a->cpu_usages.empty() || u->cpuUsages.count() > 0)
                    virtual_assign_cpus_adps(u, a, per_task * a->num_tasks, 0);
            }
            // An append leaves the list's cursor on its last entry.
            if (lists_kept && list) list->list().get_cur() = list->list().last();
        }
        virtual_assign_adapters(s, acc->fabric);
    }
    if (s->jobType == Step::NIMBREL) {
        if (!acc->partition()) {
            dprintfx(D_ALWAYS,
                     "JX: ERROR in %s: Accumulator object for Nimbrel step %s does not contain a pointer to partition. "
                     "Data integrity error.\n",
                     fn, s->id().c_str());
        } else {
            StepWrite w(s, fn);
            TorusPlanning& torus = planning_service<TorusPlanning>();
            torus.set_step_partition(s, acc->partition());
            s->virtualAssigned = 1;
            dprintfx(D_ALWAYS, "ZV: JX: Step %s: assigned partition %s\n", s->id().c_str(),
                     torus.partition_id(acc->partition()).c_str());
            for (const string& p : torus.get_interfering_partitions(acc->partition())) s->interferingPartitions.insert(p);
        }
    }
    vs.setLastSpace(saved_last);
}

void Hard::virtual_assign_cpus_adps(NodeMachineUsage* u, Machine_Allocation* a, int cpus, int flag) {
    // The CPU count and the flag are the selection's; the usages carry the
    // CPUs themselves.
    (void)cpus;
    (void)flag;
    u->assignAffinityUsages(a->usages());
}

void Hard::virtual_assign_adapters(cmStep* s, uint64_t fabric) {
    dprintfx(D_FULLDEBUG, "BF PR: virtual_assign_adapters(): step %s\n", s->id().c_str());
    s->clearNetworkUsages();
    Vector<ZvNetworkUsage*> built(0, 5);
    cmStep::buildNetworkUsage(s, built, fabric);
    for (int i = 0; i < built.size(); ++i) s->networkUsages.push_back(built[i]);
    dprintfx(D_FULLDEBUG, "virtual_assign_adapters: network usage size:%d\n", (int)s->networkUsages.size());
}

void Hard::virtual_assign_step(cmStep* s, Accumulator* acc) {
    static const char* const fn = "void Hard::virtual_assign_step(cmStep*, Accumulator*)";
    if (!s->coscheduled() || !s->job()) {
        virtual_assign_single_step(s, acc);
        return;
    }
    const bool held = s->stepLock().held_by_caller(Semaphore::Hold::Read);
    release_held(s, held, fn);
    cmJob* j = dynamic_cast<cmJob*>(s->job());
    UiList<Step>::cursor_t c = nullptr;
    Accumulator* a = acc;
    for (Step* x = j ? j->getFirstCoscheduleStep(c) : nullptr; x && a; x = j->getNextCoscheduleStep(c)) {
        cmStep* cs = dynamic_cast<cmStep*>(x);
        if (!cs) continue;
        cs->stepLock().pr_promote(fn);
        virtual_assign_single_step(cs, a);
        cs->stepLock().v(fn);
        a = a->coschedule_next;
    }
    retake_promotable(s, held, fn);
}

void Hard::virtual_unassign_single_step(cmStep* s) { unassign_single_step(s, false); }

void Hard::unassign_single_step(cmStep* s, bool keep_machines) {
    dprintfx(D_FULLDEBUG, "BF PR: virtual_unassign_step(%s)\n", s->id().c_str());
    const string& id = s->id();
    // With no step record held anywhere there is none of this step to forget.
    const bool records = ZvResource::usage_records() > 0;
    ZvResourceList& floating = planning::floating_resources();
    int cur = 0;
    if (records)
        for (ZvResource* r = floating.getFirstResource(cur); r; r = floating.getNextResource(cur)) r->deleteUsage(id);
    each_step_machine_task(s, [records, &id](const StepMachineTasks& mt) {
        int mc = 0;
        ZvResourceList& l = mt.machine->resources();
        if (records)
            for (ZvResource* r = l.getFirstResource(mc); r; r = l.getNextResource(mc)) r->deleteUsage(id);
        if (mt.usage) mt.usage->unassignAffinityUsages();
        return true;
    });
    s->clearNetworkUsages();
    remove_dispatch_data(s, keep_machines);
    s->run_mach.clear();
    s->runMachineCount = 0;
    if (s->jobType == Step::NIMBREL && (s->jxPartition || s->virtualAssigned)) {
        planning_service<TorusPlanning>().set_step_partition(s, nullptr);
        s->virtualAssigned = 0;
    }
}

void Hard::virtual_unassign_step(cmStep* s) {
    static const char* const fn = "void Hard::virtual_unassign_step(cmStep*)";
    if (!s->coscheduled() || !s->job()) {
        virtual_unassign_single_step(s);
        return;
    }
    const bool held = s->stepLock().held_by_caller(Semaphore::Hold::Any);
    release_held(s, held, fn);
    cmJob* j = dynamic_cast<cmJob*>(s->job());
    UiList<Step>::cursor_t c = nullptr;
    for (Step* x = j ? j->getFirstCoscheduleStep(c) : nullptr; x; x = j->getNextCoscheduleStep(c)) {
        cmStep* cs = dynamic_cast<cmStep*>(x);
        if (!cs) continue;
        Step::writeLock(cs, nullptr, fn, __LINE__);
        virtual_unassign_single_step(cs);
        Step::unlock(cs, nullptr, fn, __LINE__);
    }
    if (held) {
        s->stepLock().pr_promote(fn);
        s->stepLock().promote(fn);
    }
}

bool Hard::undo_assignment_for_start(cmStep* s, Accumulator* acc) {
    // Traced runs take the full way, whose lines they show.
    const bool keep = acc && !s->coscheduled() && s->jobType != Step::NIMBREL && !dprintf_flag_is_set(~D_ALWAYS) &&
                      lists_hold_selection(s, acc);
    if (keep) unassign_single_step(s, true);
    else virtual_unassign_step(s);
    return keep;
}

void Hard::redo_assignment_for_start(cmStep* s, Accumulator* acc, bool kept) {
    if (kept) assign_single_step(s, acc, true);
    else virtual_assign_step(s, acc);
}

int Hard::computeLastInterferingVirtualSpace(cmStep* s) {
    const VirtualSpaces& vs = virtual_spaces();
    const int first = vs.currentSpace();
    const int64_t end = vs.time(first) + (int64_t)s->expectedWallClockRemaining();
    int last = vs.number() - 1;
    for (int j = 0; j < vs.number(); ++j)
        if (vs.time(j) >= end) {
            last = j >= 1 ? j - 1 : 0;
            break;
        }
    dprintfx(D_FULLDEBUG, "BF PR: last interfering virtual space for %s end=%d is V%d..%d\n", s->id().c_str(), (int)end,
             first, last);
    return last;
}

void Hard::calculateInterfereTime(cmStep* s, int mode) {
    static const char* const fn = "void Hard::calculateInterfereTime(cmStep*, int)";
    if (mode == 1) return;
    VirtualSpaces& vs = virtual_spaces();
    const int64_t T = vs.time(vs.currentSpace());
    ReservationPlanning& reservations = planning_service<ReservationPlanning>();
    planning::SearchingStep searching(s);
    if (Ref<PlannedReservation> r = reservations.current_reservation(s)) {
        const string own = s->reservationId;
        const string base = cut_occurrence_id(own);
        int occurrence = -1;
        if (base.length() < own.length()) occurrence = atoi(own.c_str() + base.length() + 1);
        const string rid = r->reservation_id();
        if (s->reservationBinding == 8) {
            dprintfx(D_RESERVATION, "%s: step %s soft bind to %s\n", fn, s->id().c_str(), rid.c_str());
            int64_t limit = s->hasStepVars() ? s->stepVars()->wallClockLimit() : 0;
            reservations.insert_reservation_virtual_space(T, T + limit, &rid, occurrence, 0);
        } else if (s->reservationBinding == 4) {
            int64_t e = r->start_time() + r->duration();
            int64_t L = T + planning::state().longest_wall_clock_remaining;
            if (e > 0 && L > 0 && e < L) reservations.insert_reservation_virtual_space(e, L, &rid, occurrence, 0);
        } else {
            reservations.insert_reservation_virtual_space(T, T, nullptr, -1, 0);
        }
    } else {
        reservations.insert_reservation_virtual_space(T, T + (int64_t)s->expectedWallClockRemaining(), nullptr, -1, 0);
    }
    vs.setLastSpace(computeLastInterferingVirtualSpace(s));
}
