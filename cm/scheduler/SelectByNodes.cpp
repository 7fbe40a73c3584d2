// Selection by nodes: every instance of a node takes one whole machine.
// The machines are walked in priority order (those with virtually
// preempted steps first) and each is given to the first node it qualifies
// for that still needs machines; machines failing the step's preferences
// are kept aside and promoted only when the preferred ones do not reach
// every node's minimum.
#include <algorithm>

#include "cm/machines/FreeStarters.h"
#include "cm/machines/ScheduleResult.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/CheckFacts.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/HeldMachines.h"
#include "cm/scheduler/NodeSelectionShared.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "cm/scheduler/StepWrite.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Node.h"

namespace {

constexpr int kUnlimited = SchedulerChecks::UNLIMITED;

int clamp_int(int64_t v) { return v > kUnlimited ? kUnlimited : (int)v; }

// The step asks for not shared machines, or the machine runs in exclusive
// mode (its run policy read only for a shared step).
inline bool not_shared_or_exclusive(bool step_not_shared, cmMachine* m) {
    return step_not_shared || nodesel::exclusive_machine(m);
}

// Moves the first non-preferred allocation of node i to its run list and
// drops that machine from the non-preferred lists of the later nodes.
void promote_first(Accumulator* acc, int i, int nodes, int initiators, const char* label) {
    Machine_Allocation* a = acc->non_pref_list[(size_t)i].delete_first();
    acc->runlist[(size_t)i].insert_last(a);
    acc->task_count += initiators;
    for (int j = i + 1; j < nodes; ++j) nodesel::drop_machine(acc->non_pref_list[(size_t)j], a->machine, label);
}

}  // namespace

int Hard::schedule_by_nodes(cmStep* s, Accumulator* acc, uint64_t fabric, int whatfor) {
    static const char* const fn = "int Hard::schedule_by_nodes(cmStep*, Accumulator*, uint64_t, int)";
    (void)fabric;
    dprintfx(D_ENTRY, "schedule_by_nodes: Entered\n");
    auto exiting = [](int rc) {
        dprintfx(D_ENTRY, "schedule_by_nodes: Exiting(%d)\n", rc);
        return rc;
    };
    const char* sid = s->id().c_str();
    const std::vector<Node*> nodes = nodesel::nodes_of(s);
    const int node_count = (int)nodes.size();
    const bool scale_across = (s->stepVars()->flags & StepVars::SCALE_ACROSS) != 0;
    const bool master_required = s->classRec && s->classRec->master_node_requirement;

    int64_t max_sum = 0, min_sum64 = 0;
    for (Node* n : nodes) {
        max_sum += n->maxInstances;
        min_sum64 += n->minInstances;
    }
    const int min_sum = clamp_int(min_sum64);
    acc->worker = clamp_int(max_sum) - (master_required ? 1 : 0);
    acc->master = master_required ? 1 : 0;
    int nodes_remaining = node_count;

    SimpleVector<BitVector*>& maps = s->nodeMachineMaps;
    // A single node's map is taken as it is (its words shared, not copied).
    BitVector any;
    if (node_count == 1 && maps.size() > 0 && maps[0]) {
        any = *maps[0];
    } else {
        any = BitVector(NumberOfBits(), 0);
        for (int i = 0; i < node_count && i < maps.size(); ++i)
            if (maps[i]) any |= *maps[i];
    }
    const int candidates = any.count();
    if (candidates < min_sum) {
        store_global_schedule_message(714, "Not enough %s to start step %s completely, available = %d, needed = %d\n",
                                      "machines", sid, candidates, min_sum);
        string text = plain_format("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", sid,
                                     candidates, min_sum);
        SchedulingReasons::reasons.add(text);
        dprintfx(D_SCHED, "schedule_by_nodes: %s", text.c_str());
        if (!scale_across) return exiting(-1);
    }

    const nodesel::MachineWalkPath path(whatfor);
    nodesel::StepReservation reservation(s);
    const bool check_overlap = whatfor != 1 && nodesel::reservations_exist();
    nodesel::reset_group_samples(node_count);
    nodesel::SelectedGroups groups("selected by_node");
    nodesel::Preferences prefs(s);
    nodesel::AllocationPool pool(fn);
    const bool affinity_pref = SchedulerChecks::affinity_preferred(s);
    const bool step_not_shared = nodesel::not_shared(s);
    // A member of a coscheduled set passes over, on a first look, a machine
    // whose free starters (bounded in FreeStarters) are fewer than the
    // node's, which the resource check would refuse; not one that may take
    // its group's sample instead of its own check.
    const bool pass_short = nodesel::SetMembers::placing() && whatfor != 1 &&
                            (s->stepVars()->flags & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) == 0;
    if (pass_short) FreeStarters::refresh();
    int least_initiators = kUnlimited, most_initiators = 0;
    // Each node's initiators, read once for the walk (its tasks do not
    // change while it runs).
    std::vector<int> node_initiators;
    node_initiators.reserve(nodes.size());
    for (Node* n : nodes) {
        node_initiators.push_back(n->initiatorCount(0));
        least_initiators = std::min(least_initiators, node_initiators.back());
        most_initiators = std::max(most_initiators, node_initiators.back());
    }
    int done = 0;
    bool limit_reached = false;
    // The decision's result, installed before the walk (its checks install
    // none).
    StepScheduleResult* const decision = StepScheduleResult::current();

    // Before its lock, a member passes over a machine that the visit would
    // pass over by its bound for every node: short of the fewest starters
    // a node needs, reusable for no node (not re-checked for adapters),
    // the cluster's task limit out of reach (no node would stop the walk),
    // and no group sample it could take (not in a group, or a shared step
    // and a machine not in exclusive mode). What the visit keeps of such a
    // machine is kept: its checked marks and its tasks met of 0.
    // A machine that a reservation holds over the working range is refused
    // before anything else of it is read, without its lock: holds change
    // under "Update Queues", which the pass holds. (With the scheduling log
    // on, the visit logs the machine first.)
    const bool overlap_unlocked = check_overlap && !dprintf_flag_is_set(D_SCHED);
    // The held machines that begin the path, every one a candidate, are
    // refused at once: their reasons as one shared list, their visits
    // passed over.
    const heldmachines::HeldHead* head = nullptr;
    if (overlap_unlocked && !path.any_preempted()) {
        head = heldmachines::held_head(virtual_spaces().currentSpace());
        if (head && !any.contains(head->member)) head = nullptr;
    }
    auto passes_unlocked = [&](cmMachine* m) {
        if (head && head->contains(m)) return true;
        if (overlap_unlocked && nodesel::overlap_refuses(s, m, "schedule_by_nodes")) {
            if (StepScheduleResult* r = decision) r->setupMachineScheduleResult(m->name());
            return true;
        }
        if (!pass_short || m->running_tasks.filedBound() >= least_initiators) return false;
        if ((int64_t)acc->task_count + most_initiators > s->tasksPossible) return false;
        const int mn = m->machine_index;
        for (int i = 0; i < node_count; ++i)
            if (nodesel::marked(i < (int)acc->reusable.size() ? acc->reusable[(size_t)i] : nullptr, mn)) return false;
        if (m->grouped() && (step_not_shared || m->attachedModeExclusive())) return false;
        bool met = false;
        if (!nodesel::marked(acc->unusable, mn)) {
            for (int i = 0; i < node_count; ++i) {
                if (acc->runlist[(size_t)i].count() >= nodes[(size_t)i]->maxInstances) continue;
                if (!nodesel::marked(i < maps.size() ? maps[i] : nullptr, mn)) continue;
                BitVector* history = i < (int)acc->checkHistory.size() ? acc->checkHistory[(size_t)i] : nullptr;
                if (nodesel::marked(history, mn)) continue;
                nodesel::mark(history, mn);
                if (!nodesel::outside_firm_reservation(s, reservation.get(), m)) met = true;
            }
        }
        if (StepScheduleResult* r = decision) {
            r->setupMachineScheduleResult(m->name());
            if (met) r->storeMachineTasksMet(m->name(), 0);
        }
        return true;
    };

    // The reservation a firm-bound step must keep to (its machines alone).
    PlannedReservation* const firm = s->reservationBinding == 4 ? reservation.get() : nullptr;
    auto visit = [&](cmMachine* m) {
        const int mn = m->machine_index;
        // The name only for the log lines.
        auto mname = [m] { return m->name().c_str(); };
        if (StepScheduleResult* r = decision) r->setupMachineScheduleResult(m->name());
        DPRINTF_IF(D_SCHED, "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
                   sid, mname(), acc->master, acc->worker, m->virtuallyPreemptedStepCount.get());
        if (check_overlap && !overlap_unlocked && nodesel::overlap_refuses(s, m, "schedule_by_nodes"))
            return nodesel::NEXT;
        const bool master_machine = m->get_master_node_exclusive() != 0;
        if (master_machine ? acc->master <= 0 : acc->worker <= 0) return nodesel::NEXT;
        for (int i = 0; i < node_count; ++i) {
            Node* node = nodes[(size_t)i];
            UiList<Machine_Allocation>& run = acc->runlist[(size_t)i];
            if (run.count() >= node->maxInstances) {
                DPRINTF_IF(D_SCHED, "schedule_by_nodes: runlist %d = max instance %d, skip\n", i, node->maxInstances);
                continue;
            }
            if (master_machine && i > 0) break;
            if (!nodesel::marked(i < maps.size() ? maps[i] : nullptr, mn)) continue;
            const int reuse = reuse_check(s, acc, i, m);
            if (reuse == -2) break;
            if (reuse == -1) continue;
            if (firm && nodesel::outside_firm_reservation(s, firm, m)) {
                nodesel::record_outside_reservation(m, firm, "schedule_by_nodes");
                continue;
            }
            DPRINTF_IF(D_SCHED, "Machine %d is in [%d] bit map for step %s\n", mn, i, sid);
            const int initiators = node_initiators[(size_t)i];
            if ((int64_t)acc->task_count + initiators > s->tasksPossible) {
                if (node->maxInstances != node->minInstances) {
                    limit_reached = true;
                    return nodesel::STOP;
                }
                DPRINTF_IF(D_SCHED | D_RESERVATION,
                           "Hard::schedule_by_nodes: assigned_tasks(%d) exceeded max_cluster_tasks_virtual(%d).",
                           acc->task_count + initiators, s->tasksPossible);
                if (scale_across) {
                    DPRINTF_IF(D_SCHED | D_RESERVATION, " Try next type of node for scale-across step.\n");
                    continue;
                }
                // A step's own shape can bring it here (a later node of
                // fixed size after earlier nodes took their maximum): the
                // machine serves no further node.
                DPRINTF_IF(D_SCHED | D_RESERVATION, " Break.\n");
                break;
            }
            // The run policy's mode is read only where it decides: for a
            // shared step of a machine in a group.
            cmMachineGroup* g = m->machineGroup();
            if (pass_short && reuse == 0 && m->running_tasks.filedBound() < initiators &&
                !(g && not_shared_or_exclusive(step_not_shared, m))) {
                if (StepScheduleResult* r = decision) r->storeMachineTasksMet(m->name(), 0);
                continue;
            }
            Ref<Machine_Allocation> a = pool.take(m);
            // Its cheapest term first: the idle test reads two counters over
            // the working range.
            const bool sampleable =
                g && not_shared_or_exclusive(step_not_shared, m) && !g->isPending(m) && nodesel::idle(m);
            bool answered = false;
            int result = 0;
            if (sampleable && i < (int)g->byNode_isQualified.size() &&
                g->byNode_isQualified[(size_t)i] != nodesel::NO_SAMPLE) {
                if (Machine_Allocation* sample = g->sampleMachAllocs[(size_t)i]) {
                    a->max_tasks = sample->max_tasks;
                    a->num_tasks = sample->num_tasks;
                    a->pref_level = sample->pref_level;
                }
                result = g->byNode_isQualified[(size_t)i];
                answered = true;
                DPRINTF_IF(D_SCHED, "by_nodes: pick from mg %s, sampleMachAllocs[%d] ==> %s, rc = %d\n",
                           g->name().c_str(), i, mname(), result);
            }
            if (whatfor == 1) {
                result = 0;
            } else if (!answered) {
                result = check_resources(node, a.get(), reuse == 1);
                if (sampleable) {
                    DPRINTF_IF(D_SCHED, "by_nodes: save to   mg %s, sampleMachAllocs[%d] <== %s, rc = %d\n",
                               g->name().c_str(), i, mname(), result);
                    nodesel::save_sample(g, i, a.get(), result, "by_node, save to mach group");
                    groups.add(g);
                }
            }
            if (result == 0 || result == 1) {
                DPRINTF_IF(D_SCHED, "Machine %s is marked reusable for step %s.\n", mname(), sid);
                nodesel::mark(acc->reusable[(size_t)i], mn);
            } else if (result == -2) {
                nodesel::mark(acc->unusable, mn);
            }
            if (result != 0) {
                pool.give_back(std::move(a));
                if (StepScheduleResult* r = decision) r->storeMachineTasksMet(m->name(), 0);
                if (result == -2) break;
                continue;
            }
            DPRINTF_IF(D_SCHED, "Machine %d is reserved for step %s node %d, master %d, worker %d\n", mn, sid, i,
                       acc->master, acc->worker);
            bool preferred = true;
            if (prefs.stated()) {
                const int p = prefs.evaluate(m);
                if (p < 0) DPRINTF_IF(D_SCHED, "Step %s has preferences which cannot yet be determined \n", sid);
                DPRINTF_IF(D_SCHED, "Step %s has preferences %s, i = %d \n", sid, prefs.text().c_str(), i);
                preferred = p == 1;
            }
            if (preferred && affinity_pref && a->pref_level < -1) {
                DPRINTF_IF(D_SCHED, "AFNT: Step %s can use this node only as a non preferred machine with pref level %d\n",
                           sid, a->pref_level);
                preferred = false;
            }
            if (!master_machine && !preferred) {
                acc->non_pref_list[(size_t)i].insert_last(a.release());
                continue;
            }
            if (master_machine) {
                run.insert_first(a.release());
                acc->master -= 1;
            } else {
                run.insert_last(a.release());
                acc->task_count += initiators;
                acc->worker -= 1;
            }
            for (int j = 0; j < i; ++j) nodesel::drop_machine(acc->non_pref_list[(size_t)j], m, fn);
            if (run.count() == node->maxInstances) --nodes_remaining;
            if (nodes_remaining == 0 && acc->master == 0) done = 1;
            return nodesel::NEXT;
        }
        return nodesel::NEXT;
    };
    // A member's walk fetches ahead only the machines its bound keeps.
    auto likely = [&](cmMachine* m) {
        if (head && head->contains(m)) return false;
        return !pass_short || m->running_tasks.filedBound() >= least_initiators;
    };
    // The checks of the walk read the step's requests once.
    const nodesel::CheckFacts facts(s);
    if (head) {
        if (StepScheduleResult* r = decision) r->setupMachineScheduleResults(head->machines, head->member);
        SchedulingReasons::reasons.add_texts(head->reasons);
    }
    nodesel::walk_passing(path, &any, fn, passes_unlocked, visit, [&] { return done != 0 || limit_reached; }, likely,
                          &facts.fetch(), head ? (int)head->machines.size() : 0);

    reservation.release();
    groups.release("by_node, release sampleMachAlloc, cleanup.");

    if (done == 0 && acc->master == 0) {
        if (!prefs.stated() && !affinity_pref) {
            if (minimum_nodes(s, acc) == 0) done = 1;
        } else {
            dprintfx(D_RESERVATION, "AR: Hard::schedule_by_nodes: step %s: whatfor==%d: calling preference_nodes\n", sid,
                     whatfor);
            if (preference_nodes(s, acc, whatfor) == 0) done = 1;
        }
    }
    if (done == 1 && s->jobType == Step::NIMBREL) {
        StepWrite w(s, fn);
        TorusPlanning& torus = planning_service<TorusPlanning>();
        if (torus.schedule_nimbrel(s, acc, whatfor) == -1) {
            dprintfx(D_SCHED, "JX: not enough nimbrel resources for step %s\n", sid);
            done = -1;
        } else {
            string uses = torus.name_partition(acc->partition());
            dprintfx(D_ALWAYS, "ZV: JX: Step %s: assign new partition %s which uses %s\n", sid,
                     torus.partition_id(acc->partition()).c_str(), uses.c_str());
        }
    }
    if (done == 1) return exiting(0);

    const int placed = nodesel::allocations_in(acc->runlist, node_count);
    store_global_schedule_message(714, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines", sid,
                                  placed, min_sum);
    if (done != -1) {
        static const char* const fmt = "Not enough %s to start step %s, available = %d, needed = %d\n";
        // The walk's refusals are still unwritten: nor is this, unless logged.
        if (!dprintf_flag_is_set(D_SCHED)) {
            defer_reason(fmt, "machines", sid, placed, min_sum);
        } else {
            string text = plain_format(fmt, "machines", sid, placed, min_sum);
            SchedulingReasons::reasons.add(text);
            dprintfx(D_SCHED, "Hard::schedule_by_nodes: %s", text.c_str());
        }
    }
    return exiting(nodesel::nodes_reusable_verdict(acc, nodes, "by_nodes"));
}

int Hard::minimum_nodes(cmStep* s, Accumulator* acc) {
    int i = 0;
    for (Node* n : nodesel::nodes_of(s)) {
        if (acc->runlist[(size_t)i].count() < n->minInstances) return -1;
        ++i;
    }
    return 0;
}

int Hard::preference_nodes(cmStep* s, Accumulator* acc, int whatfor) {
    static const char* const fn = "int Hard::preference_nodes(cmStep*, Accumulator*, int)";
    const char* sid = s->id().c_str();
    const std::vector<Node*> nodes = nodesel::nodes_of(s);
    const int node_count = (int)nodes.size();
    int nodes_to_go = node_count;
    dprintfx(D_RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", sid, nodes_to_go);
    auto sizes = [&](int i) {
        dprintfx(D_RESERVATION,
                 "AR: Hard::preference_nodes: step %s: non_pref_list[%d].size()=%d, run_list[%d].size()=%d, "
                 "cm_step->theNode(%d)->minInstances()=%d\n",
                 sid, i, acc->non_pref_list[(size_t)i].count(), i, acc->runlist[(size_t)i].count(), i,
                 nodes[(size_t)i]->minInstances);
    };
    for (int i = 0; i < node_count; ++i) {
        Node* n = nodes[(size_t)i];
        sizes(i);
        while (acc->runlist[(size_t)i].count() < n->minInstances && acc->non_pref_list[(size_t)i].count() > 0)
            promote_first(acc, i, node_count, n->initiatorCount(0), fn);
        if (acc->runlist[(size_t)i].count() >= n->minInstances) --nodes_to_go;
        dprintfx(D_RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", sid, nodes_to_go);
    }
    if (nodes_to_go > 0) return -1;
    for (int i = 0; i < node_count; ++i) {
        Node* n = nodes[(size_t)i];
        sizes(i);
        while (acc->runlist[(size_t)i].count() < n->maxInstances && acc->non_pref_list[(size_t)i].count() > 0) {
            if (whatfor == 1 && (int64_t)acc->task_count + n->initiatorCount(0) > s->tasksPossible) {
                dprintfx(D_SCHED | D_RESERVATION,
                         "AR: Hard::preference_nodes: assigned_tasks(%d) exceeded max_cluster_tasks_virtual(%d).\n",
                         acc->task_count + n->initiatorCount(0), s->tasksPossible);
                break;
            }
            promote_first(acc, i, node_count, n->initiatorCount(0), fn);
        }
    }
    return 0;
}
