// Selection by host list: each node runs on the machine its host-list
// entry names, or the node fails. Only the resource check depends on the
// fabric being tried, so only its adapter failures ask for another fabric.
#include <algorithm>

#include "cm/machines/ScheduleResult.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/ConsumableFit.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/NodeSelectionShared.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/machine/ZvAdapter.h"
#include "zvapi/model/machine/ZvRunpolicy.h"

namespace {
void add_text(const string& text) { SchedulingReasons::reasons.add(text); }
}  // namespace

// Returns 0 when all nodes are placed, 1 when another fabric may help, and -1 when it cannot.
// Nodes are handled independently: a node that fails leaves its share of the count behind and the
// loop goes on, so one call gathers the reasons for several hosts. Nodes placed before a failure
// stay in acc's run lists even when the result is not 0.
int Hard::schedule_by_hostlist(cmStep* s, Accumulator* acc, uint64_t fabric, int whatfor) {
    static const char* const fn = "int Hard::schedule_by_hostlist(cmStep*, Accumulator*, uint64_t, int)";
    dprintfx(D_ENTRY, "schedule_by_hostlist: Entered\n");
    const char* sid = s->id().c_str();
    // A node's position in this vector is also its index into acc->reusable and acc->runlist, so
    // the order must stay the same for the whole call.
    const std::vector<Node*> nodes = nodesel::nodes_of(s);
    const int node_count = (int)nodes.size();
    // Counts down only when a node is placed. Each continue in the loop therefore counts as a
    // failure without any further bookkeeping.
    int unplaced = node_count;
    int adapter_failures = 0;
    bool usable = true;

    // The floating resources serve all the nodes at once.
    if (!consumables::nodes_fit_floating(nodes, consumables::FREE_NOW)) {
        // The shortage does not depend on the fabric, so the answer is -1 before any host is
        // looked up.
        add_text("Floating consumable resources are not sufficient.\n");
        dprintfx(D_ENTRY, "schedule_by_hostlist: Exiting(%d)\n", -1);
        return -1;
    }
    nodesel::StepReservation reservation(s);
    dprintfx(D_SCHED, "schedule_by_hostlist: cm_step node count is %d max_nodes is %d\n", node_count, s->totalTasks());
    const nodesel::MachineWalkPath path(whatfor, false);
    const bool check_overlap = whatfor != 1 && nodesel::reservations_exist();
    // A step without a job record is treated as batch.
    const bool batch = !s->job_rec() || s->job_rec()->jobType == Job::BATCH;

    for (int i = 0; i < node_count; ++i) {
        Node* node = nodes[(size_t)i];
        const int h = node->hostlistIndex;
        // An index outside the host list gives an empty name instead of reading past the vector.
        const string host = h >= 0 && h < (int)s->hostList.size() ? s->hostList[(size_t)h] : string();
        dprintfx(D_SCHED, "schedule_by_hostlist:host list index is %i, machine is %s\n", h, host.c_str());
        // A name the machine index does not know stays unknown: no machine
        // is made for it.
        Ref<Machine> found = Ref<Machine>::adopt(Machine::find_machine(host.c_str(), 0), fn);
        // The cast gives null both for a failed lookup and for a machine of another type, and both
        // end in the same refusal. m is a plain pointer, so found has to stay in scope as long as
        // m is used.
        cmMachine* m = dynamic_cast<cmMachine*>(found.get());
        if (!m) {
            add_text(string::format("Machine %s in hostlist is not in the cluster.\n", host.c_str()));
            usable = false;
            continue;
        }
        const char* mname = m->name().c_str();
        if (nodesel::outside_firm_reservation(s, reservation.get(), m)) {
            dprintfx(D_SCHED | D_RESERVATION, "RES(schedule_by_hostlist): Machine %s is not in reservation %s.\n", mname,
                     reservation.get()->reservation_id().c_str());
            add_text(string::format("Machine %s in hostlist is not in reservation %s.\n", host.c_str(),
                                    s->reservationId.c_str()));
            usable = false;
            continue;
        }
        if (!path.contains(m)) {
            add_text(string::format("Machine %s in hostlist is unavailable.\n", mname));
            usable = false;
            continue;
        }
        MachineLock lock(m, fn, MachineLock::READ);
        if (StepScheduleResult* r = StepScheduleResult::current()) r->setupMachineScheduleResult(m->name());
        dprintfx(D_SCHED, "schedule_by_hostlist:Step %s is looking at Machine %s\n", sid, mname);
        const int reuse = reuse_check(s, acc, i, m);
        // The node stays unplaced without being an adapter failure, which already settles the
        // final result as -1.
        if (reuse < 0) continue;
        if (reuse == 0) {
            if (check_overlap && nodesel::overlap_refuses(s, m, "schedule_by_hostlist")) continue;
            // A machine without a run policy gets an empty mode, which matches neither refusal
            // below, so it takes both batch and interactive steps.
            const string mode = m->runpolicy ? m->runpolicy->machine_mode() : string();
            dprintfx(D_SCHED, "schedule_by_hostlist: machine %s mode is %s\n", mname, mode.c_str());
            if (batch && mode == "interactive") {
                string text = string::format("Batch step %s cannot run on machine %s, machine mode is %s\n", sid, mname,
                                             mode.c_str());
                dprintfx(D_SCHED, "%s", text.c_str());
                add_text(text);
                usable = false;
                continue;
            }
            if (!batch && mode == "batch") {
                dprintfx(D_SCHED, "Interactive step %s cannot run on machine %s, machine mode is %s\n", sid, mname,
                         mode.c_str());
                add_text(string::format("Interactive step cannot run on machine %s, machine mode is %s.\n", mname,
                                        mode.c_str()));
                usable = false;
                continue;
            }
            // Once a host has been ruled out the call can only end in -1, so the costly tests are
            // skipped for later nodes. Those with a nonzero reuse do not pass here and still get
            // their resource check.
            if (!usable) continue;
            // The standing tests: could the machine ever serve the node, on
            // any fabric.
            ZvSwitchAdapter::_use_fabric_global = 0;
            if (!SchedulerChecks::affinity_skipped(s, m)) {
                // A scratch allocation, so that nothing this test writes reaches the one placed in
                // the run list.
                Ref<Machine_Allocation> tmp = nodesel::new_allocation(m, "byHostlist pcell check");
                int instances = SchedulerChecks::UNLIMITED;
                if (check_pcell_usage(node, tmp.get(), 1, instances) != 0) {
                    dprintfx(D_SCHED, "MCM check fails in machine %s for step %s\n", mname, sid);
                    add_text(string::format("Machine %s cannot be used: cannot meet the affinity requirement.\n", mname));
                    dprintfx(D_LOCK, " LOCK: Released lock for cm_machine for machine %s in Hard::schedule_by_hostlist\n",
                             mname);
                    continue;
                }
            }
            if (s->adapterReqs.list().count() > 0) {
                Ref<Machine_Allocation> tmp = nodesel::new_allocation(m, "byHostlist adp check");
                // Here 0 means failure, the reverse of check_pcell_usage above. The failure is not
                // added to adapter_failures, because it holds for any fabric.
                if (check_adapter_usage(s, node, tmp.get(), 1, 2) == 0) {
                    dprintfx(D_SCHED, "Adapter check fails in machine %s for step %s\n", mname, sid);
                    add_text(string::format("Machine %s cannot be used: cannot meet the adapter requirement.\n", mname));
                    dprintfx(D_LOCK, " LOCK: Released lock for cm_machine for machine %s in Hard::schedule_by_hostlist\n",
                             mname);
                    continue;
                }
            }
        }
        // The standing tests ran with 0, so the fabric has to be set again before check_resources.
        ZvSwitchAdapter::_use_fabric_global = fabric;
        Ref<Machine_Allocation> a = nodesel::new_allocation(m, fn);
        // With whatfor 1 the resource check is skipped and the node counts as placed.
        const int code = whatfor == 1 ? 0 : check_resources(node, a.get(), reuse == 1);
        if (code == 1) ++adapter_failures;
        if (code == 0 || code == 1) {
            dprintfx(D_SCHED, "Machine %s is marked reusable for step %s.\n", mname, sid);
            // Code 1 is marked too: only the adapters stood in the way, so the machine may still
            // serve this node on another fabric.
            nodesel::mark(acc->reusable[(size_t)i], m->machine_index);
        } else if (code == -2) {
            // This mark is not per node: it rules the machine out for the whole step.
            nodesel::mark(acc->unusable, m->machine_index);
        }
        lock.release();
        if (code == 0) {
            --unplaced;
            // The run list takes over the allocation. On any other code, a still owns it and drops
            // it at the end of the pass.
            acc->runlist[(size_t)i].insert_last(a.release());
            acc->task_count += node->initiatorCount(0);
        }
    }
    reservation.release();
    if (unplaced == 0) {
        dprintfx(D_ENTRY, "schedule_by_hostlist: Exiting(%d)\n", 0);
        return 0;
    }
    dprintfx(D_SCHED,
             "by_hostlist: There are %d Node types failed(%d due to adapter resource), if these two number are not "
             "equal, no need to try next fabric.\n",
             unplaced, adapter_failures);
    // With 3 nodes unplaced and 3 adapter failures the result is 1. With 3 unplaced and 2 adapter
    // failures, one node would fail on every fabric, so it is -1.
    return unplaced == adapter_failures ? 1 : -1;
}
