// Selection by task geometry: the step's rows (one machine each, a row's
// node given by the step's node order) are filled from the top. A machine
// qualifying for the top row fills it and the rows below are filled from
// the machines remembered for them; a machine qualifying only for a lower
// row is remembered for that row and the rows after it.
#include "cm/machines/ScheduleResult.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/NodeSelectionShared.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Node.h"

namespace {

// The node of a row.
int row_node(cmStep* s, int row) { return row < s->nodeOrder.size() ? s->nodeOrder[row] : row; }

// A step without a class record counts as needing no master node, so node 0 is then an ordinary
// row open to ordinary machines.
bool master_required(const cmStep* s) { return s->classRec && s->classRec->master_node_requirement; }

// Every remembered candidate given back and the lists freed.
void free_slots(Accumulator* acc) {
    // slot_list and num_slot are parallel arrays by node number, so they are cleared together: a
    // head left behind would point at freed cells, and a stale count would disagree with the empty
    // list.
    for (size_t n = 0; n < acc->slot_list.size(); ++n) {
        if (acc->slot_list[n]) acc->slot_list[n]->delete_list();
        acc->slot_list[n] = nullptr;
        acc->num_slot[n] = 0;
    }
}

const char* const kCheckAllNodes = "int Hard::check_all_nodes(cmStep*, Accumulator*, cmMachine*, int&, int)";

// What the placement of each machine reads of the step, gathered once a
// call: its nodes with their initiators, and its preferences parsed; and
// the allocations of the machines it refuses.
struct GeometryCall {
    // The three vectors are indexed by node number, not by row; a row must go through row_node
    // before it is used to look anything up here.
    explicit GeometryCall(cmStep* s)
        : nodes(nodesel::nodes_of(s)), prefs(s), master(master_required(s)), pool(kCheckAllNodes) {
        for (Node* n : nodes) {
            initiators.push_back(n->initiatorCount(0));
            max_instances.push_back(n->maxInstances);
        }
    }
    std::vector<Node*> nodes;
    std::vector<int> initiators;
    std::vector<int> max_instances;
    nodesel::Preferences prefs;
    bool master;
    // Mutable because check_rows gets the call as const yet takes an allocation per attempted row
    // and gives refused ones back for the next attempt.
    mutable nodesel::AllocationPool pool;
};

// Returns 1 once every row and the master are placed, which ends the walk, and 0 in the other
// cases, whether the machine was placed, remembered, set aside or refused.
int check_rows(Hard& h, const GeometryCall& call, cmStep* s, Accumulator* acc, cmMachine* m, int& nodes_to_go,
               int whatfor);

}  // namespace

// Walks the machines through check_rows until the rows are full. If the walk runs out first,
// machines set aside for not matching the preferences are tried by preference_nodes_for_tg.
// Returns 0 when all rows are placed; otherwise the answer comes from nodes_reusable_verdict.
int Hard::schedule_by_task_geometry(cmStep* s, Accumulator* acc, uint64_t fabric, int whatfor) {
    static const char* const fn = "int Hard::schedule_by_task_geometry(cmStep*, Accumulator*, uint64_t, int)";
    (void)fabric;
    dprintfx(D_ENTRY, "schedule_by_task_geometry: Entered\n");
    const char* sid = s->id().c_str();
    const GeometryCall call(s);
    const std::vector<Node*>& nodes = call.nodes;
    const int rows = (int)nodes.size();
    acc->top_row = 0;
    acc->worker = rows;
    // The master takes one of the rows, so 4 rows give master 1 and worker 3. When the first row
    // belongs to node 0, top_row starts at 1, since ordinary machines are kept off that row; when
    // node 0 comes later in the order, move_top_row_down steps over its row.
    if (master_required(s)) {
        acc->worker -= 1;
        acc->master = 1;
        if (rows > 0 && row_node(s, 0) == 0) acc->top_row = 1;
    } else {
        acc->master = 0;
    }
    // Counts every row, the master's included, so with 4 rows it starts at 4 even where worker
    // starts at 3. check_rows and move_top_row_down lower it through the reference.
    int nodes_to_go = rows;
    const nodesel::MachineWalkPath path(whatfor);
    nodesel::StepReservation reservation(s);
    const bool check_overlap = whatfor != 1 && nodesel::reservations_exist();
    SimpleVector<BitVector*>& maps = s->nodeMachineMaps;
    BitVector none(0, 0);
    const BitVector* candidates = maps.size() > 0 && maps[0] ? maps[0] : &none;
    int result = 0;
    nodesel::walk(
        path, candidates, fn,
        [&](cmMachine* m) {
            if (StepScheduleResult* r = StepScheduleResult::current()) r->setupMachineScheduleResult(m->name());
            dprintfx(D_SCHED,
                     "schedule_by_task_geometry:Step %s is looking at Machine %s, master %d, workers %d, virt preempt "
                     "cnt=%d\n",
                     sid, m->name().c_str(), acc->master, acc->worker, m->virtuallyPreemptedStepCount.get());
            if (check_overlap && nodesel::overlap_refuses(s, m, "schedule_by_task_geometry")) return nodesel::NEXT;
            const bool master_machine = m->get_master_node_exclusive() != 0;
            // Master-exclusive machines and ordinary ones draw on separate counters, so a machine
            // is passed over once its own kind is used up, even if the other kind is still wanted.
            if (master_machine ? acc->master == 0 : acc->worker == 0) return nodesel::NEXT;
            if (nodesel::outside_firm_reservation(s, reservation.get(), m)) {
                nodesel::record_outside_reservation(m, reservation.get(), "schedule_by_task_geometry");
                return nodesel::NEXT;
            }
            result = check_rows(*this, call, s, acc, m, nodes_to_go, whatfor);
            return result == 0 ? nodesel::NEXT : nodesel::STOP;
        },
        [&] { return result != 0; });
    reservation.release();

    // Used as a marker here: 0 is returned as it is, while -2 leaves the result to the verdict at
    // the end.
    int rc = -2;
    // The fallback to less preferred machines waits until the walk is over, so that a preferred
    // machine found late still gets its chance. It cannot supply a master, hence the test that
    // none is outstanding.
    if (result == 1) {
        rc = 0;
    } else if (result == 0 && acc->master == 0 && rows > 0 && !nodes.front()->preferences.empty() &&
               preference_nodes_for_tg(s, acc) == 0) {
        rc = 0;
    }
    // Must follow preference_nodes_for_tg, which still reads the remembered cells. Allocations
    // already moved to a runlist survive, because a reference was taken for the list.
    free_slots(acc);
    if (rc == 0) {
        dprintfx(D_ENTRY, "schedule_by_task_geometry: Exiting(%d)\n", 0);
        return 0;
    }
    return nodesel::nodes_reusable_verdict(acc, nodes, "by_task_geo");
}

// Single-machine entry to the same check. It gathers the step's data anew on each call, which the
// walk avoids by sharing one GeometryCall over its machines.
int Hard::check_all_nodes(cmStep* s, Accumulator* acc, cmMachine* m, int& nodes_to_go, int whatfor) {
    const GeometryCall call(s);
    return check_rows(*this, call, s, acc, m, nodes_to_go, whatfor);
}

namespace {

int check_rows(Hard& h, const GeometryCall& call, cmStep* s, Accumulator* acc, cmMachine* m, int& nodes_to_go,
               int whatfor) {
    static const char* const fn = kCheckAllNodes;
    const char* sid = s->id().c_str();
    const char* mname = m->name().c_str();
    const int mn = m->machine_index;
    const std::vector<Node*>& nodes = call.nodes;
    const int rows = (int)nodes.size();
    dprintfx(D_SCHED, "Check_all_nodes: Machine %s, step %s, top row %d\n", mname, sid, acc->top_row);
    const nodesel::Preferences& prefs = call.prefs;
    // An undetermined preference (negative result) counts like an unmet one. Prefer is also 0 when
    // no preference is stated, so code reading it has to test for stated preferences as well.
    int prefer = 0;
    if (prefs.stated()) {
        const int p = prefs.evaluate(m);
        if (p < 0) dprintfx(D_SCHED, "Step %s has preferences which cannot yet be determined \n", sid);
        prefer = p == 1 ? 1 : 0;
        dprintfx(D_SCHED, "Step %s has preferences %s, prefer = %d \n", sid, prefs.text().c_str(), prefer);
    }
    const bool master_machine = m->get_master_node_exclusive() != 0;
    // The first row the machine may serve: with 2, rows 0 and 1 are skipped and row 2 is the first
    // one tried. A machine outside the vector gets -1 and may try every row.
    const int qualified = mn < s->nodeWorkVector.size() ? s->nodeWorkVector[mn] : -1;
    // The initiators for which the machine's starters fell short: a later
    // row of a node needing as many gets the same refusal, with the same
    // texts, from the resource check, which is then not repeated.
    int starters_short_of = -1;
    // With neither the scheduling nor the full-debug traces on, such a row
    // is marked checked here, as the reuse check would, and passed over.
    const bool quiet = !dprintf_flag_is_set(D_SCHED) && !dprintf_flag_is_set(D_FULLDEBUG);
    for (int seq = 0; seq < rows; ++seq) {
        const int n = row_node(s, seq);
        if (n < 0 || n >= rows) continue;
        if (acc->runlist[(size_t)n].count() >= call.max_instances[(size_t)n]) {
            dprintfx(D_SCHED, "Check_all_nodes: Runlist for n %d = max instance %d\n", n, call.max_instances[(size_t)n]);
            continue;
        }
        // A master-exclusive machine may take node 0 alone; an ordinary one is barred from node 0
        // when the class asks for a master.
        if (master_machine ? n != 0 : (n == 0 && call.master)) continue;
        if (!quiet)
            dprintfx(D_SCHED, "Check_all_nodes: Machine %s, step %s, node qualified %d, seq %d \n", mname, sid,
                     qualified, seq);
        if (qualified > seq) continue;
        // A row already marked in the history falls through to reuse_check, so the shortcut
        // replaces no more than the first look at this machine for this node.
        if (quiet && whatfor != 1 && starters_short_of >= 0 && call.initiators[(size_t)n] == starters_short_of) {
            BitVector* history = (size_t)n < acc->checkHistory.size() ? acc->checkHistory[(size_t)n] : nullptr;
            if (!nodesel::marked(history, mn)) {
                nodesel::mark(history, mn);
                continue;
            }
        }
        const int reuse = h.reuse_check(s, acc, n, m);
        // -2 rules the machine out for the remaining rows too, whereas -1 rules out this row and
        // lets the loop go on.
        if (reuse == -2) return 0;
        if (reuse == -1) continue;
        dprintfx(D_SCHED, "Check_all_nodes: Machine %d is in [%d] bit map for step %s and index is %d\n", mn, n, sid,
                 seq);
        const int needed = call.initiators[(size_t)n];
        const bool fresh = whatfor != 1 && reuse == 0;
        if (fresh && needed == starters_short_of) continue;
        Ref<Machine_Allocation> a = call.pool.take(m);
        // With whatfor 1 the resource check is skipped and the machine is taken as fitting the
        // row.
        const int code = whatfor == 1 ? 0 : h.check_resources(nodes[(size_t)n], a.get(), reuse == 1);
        // Matched by equality. With rows needing 4, 4 and 2 initiators, a shortage at the first 4
        // skips the second row, but the row needing 2 is still checked because the machine may
        // have enough for it.
        if (code == -1 && fresh && SchedulerChecks::starters_short(s, m, needed)) starters_short_of = needed;
        // Code 1 marks the machine reusable without placing it: the test for a nonzero code
        // further down gives the allocation back and moves to the next row.
        if (code == 0 || code == 1) {
            dprintfx(D_SCHED, "Machine %s is marked reusable for step %s.\n", mname, sid);
            nodesel::mark(acc->reusable[0], mn);
        }
        if (code == -2) {
            call.pool.give_back(std::move(a));
            nodesel::mark(acc->unusable, mn);
            return 0;
        }
        if (code != 0) {
            call.pool.give_back(std::move(a));
            continue;
        }
        dprintfx(D_SCHED, "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, worker %d, seq %d\n",
                 mn, sid, n, acc->master, acc->worker, seq);
        // Rows fill from the top without gaps, so a fit for a lower row is remembered instead of
        // placed. A master machine is exempt, as its row does not move top_row.
        if (seq != acc->top_row && !master_machine) {
            h.process_secondary_nodes(s, acc, a.get(), prefer, seq);  // the rows' cells hold their own
            return 0;
        }
        // The machine fits the top row but is not preferred. It is set aside with its row in
        // tg_seq, and top_row stays put so that a preferred machine can still take the row.
        if (prefs.stated() && !master_machine && prefer == 0) {
            acc->non_pref_list[0].insert_last(a.release());
            acc->tg_seq[mn] = seq;
            dprintfx(D_SCHED,
                     "Check_all_nodes: Step %s has preference - machine %s is saved in non pref. list, seq %d, list "
                     "size %d\n",
                     sid, mname, seq, acc->non_pref_list[0].count());
            return 0;
        }
        // The list takes over the reference given up by release(). A master lowers master and
        // leaves worker, task_count and top_row alone; an ordinary machine updates all three.
        --nodes_to_go;
        if (master_machine) {
            acc->runlist[(size_t)n].insert_first(a.release());
            acc->master -= 1;
        } else {
            acc->runlist[(size_t)n].insert_last(a.release());
            acc->task_count += call.initiators[(size_t)n];
            acc->worker -= 1;
            acc->top_row = seq + 1;
        }
        for (int j = 0; j < n; ++j) nodesel::drop_machine(acc->non_pref_list[(size_t)j], m, fn);
        if (acc->master == 0 && nodes_to_go == 0) return 1;
        // Filling the top row may let remembered machines fill the rows under it. Placing a master
        // does not advance top_row, so nothing follows from it.
        if (!master_machine) return h.move_top_row_down(s, acc, nodes_to_go);
        return 0;
    }
    return 0;
}

}  // namespace

// Enters the machine in the list of its row and goes on to later rows until it reaches one whose
// list was empty. If A is remembered at row 2, B fitting row 2 joins it there and is then entered
// at row 3 as the first candidate.
int Hard::process_secondary_nodes(cmStep* s, Accumulator* acc, Machine_Allocation* a, int prefer, int row) {
    static const char* const fn = "int Hard::process_secondary_nodes(cmStep*, Accumulator*, Machine_Allocation*, int, int)";
    const char* sid = s->id().c_str();
    const int rows = s->nodes.list().count();
    dprintfx(D_SCHED, "Process_secondary_nodes: Step %s, master %d, worker %d, seq %d, top row %d, prefer %d\n", sid,
             acc->master, acc->worker, row, acc->top_row, prefer);
    for (;;) {
        while (row < rows && master_required(s) && row_node(s, row) == 0) ++row;
        if (row >= rows) return 0;
        const int n = row_node(s, row);
        if (n < 0 || n >= rows) return 0;
        Slot* cell = new Slot;
        cell->machine_number = a->machine->machine_index;
        cell->machine = a->machine;
        cell->key = 0;
        cell->prefer = prefer;
        // Cells of several rows share this one allocation, each with its own reference, so freeing
        // one row's list leaves the others intact.
        cell->allocation = Ref<Machine_Allocation>(a, fn);
        // Read before order_insert, which changes the list head; afterwards the list would never
        // look empty.
        const bool was_empty = acc->slot_list[(size_t)n] == nullptr;
        cell->order_insert(acc->slot_list[(size_t)n]);
        acc->num_slot[(size_t)n] += 1;
        // The bound is the number of rows from the top row to this one: row 3 with top row 1 gives
        // 3. The number of cells cut comes off the count just raised.
        const int cut = Slot::within_bound(acc->slot_list[(size_t)n], row - acc->top_row + 1);
        acc->num_slot[(size_t)n] -= cut;
        ++row;
        dprintfx(D_SCHED, "Process_secondary_nodes: Step %s, n %d, r %d, num_slot %d, seq %d, top row %d\n", sid, n, cut,
                 acc->num_slot[(size_t)n], row, acc->top_row);
        if (was_empty) return 0;
    }
}

// Called after top_row has been advanced past a filled row. It fills consecutive rows from the
// heads of their slot lists and stops at the first row without a candidate. Returns 1 when this
// completes the step.
int Hard::move_top_row_down(cmStep* s, Accumulator* acc, int& nodes_to_go) {
    static const char* const fn = "int Hard::move_top_row_down(cmStep*, Accumulator*, int&)";
    const char* sid = s->id().c_str();
    const std::vector<Node*> nodes = nodesel::nodes_of(s);
    const int rows = (int)nodes.size();
    const bool prefs = rows > 0 && !nodes.front()->preferences.empty();
    dprintfx(D_SCHED, "Move_top_row_down: Step %s, master %d, worker %d, top row %d\n", sid, acc->master, acc->worker,
             acc->top_row);
    for (int r = acc->top_row; r < rows; ++r) {
        const int n = row_node(s, r);
        if (n < 0 || n >= rows) return 0;
        // The master's row is stepped over without touching nodes_to_go, because the master
        // machine itself will lower that count.
        if (master_required(s) && n == 0) {
            acc->top_row = r + 1;
            continue;
        }
        Slot* cell = acc->slot_list[(size_t)n];
        if (!cell) return 0;
        Machine_Allocation* a = cell->allocation.get();
        // Just the head candidate is looked at. If it is not preferred it goes to the aside list
        // with its row number, and the cascade ends with the row still open.
        if (prefs && cell->prefer == 0) {
            a->get_ref(fn);
            acc->non_pref_list[0].insert_last(a);
            acc->tg_seq[cell->machine_number] = r;
            dprintfx(D_SCHED,
                     "Move_top_row_down: Step %s has preference - machine %s is saved in non pref. list, list size %d, "
                     "more %d, m %d\n",
                     sid, cell->machine->name().c_str(), acc->non_pref_list[0].count(), r, n);
            return 0;
        }
        a->machine = cell->machine;
        // The cell keeps its reference until free_slots, so the runlist needs one of its own.
        a->get_ref(fn);
        acc->runlist[(size_t)n].insert_last(a);
        acc->task_count += nodes[(size_t)n]->initiatorCount(0);
        acc->top_row += 1;
        acc->worker -= 1;
        nodes_to_go -= 1;
        dprintfx(D_SCHED,
                 "Move_top_row_down: Moving one row down  - Step %s node %d, master %d, worker %d, nodes_to_go %d, "
                 "more %d, top row %d\n",
                 sid, n, acc->master, acc->worker, nodes_to_go, r, acc->top_row);
        // With all ordinary rows filled but the master outstanding this stays 0, and the walk
        // continues until check_rows places a master.
        if (acc->master == 0 && nodes_to_go == 0) return 1;
    }
    return 0;
}

// Fills the rows still short, from the remembered cells first and then from the machines set
// aside. Returns 0 if every row reaches its minimum, else -1; placements made before a failure
// stay in the accumulator.
int Hard::preference_nodes_for_tg(cmStep* s, Accumulator* acc) {
    static const char* const fn = "int Hard::preference_nodes_for_tg(cmStep*, Accumulator*)";
    const char* sid = s->id().c_str();
    const std::vector<Node*> nodes = nodesel::nodes_of(s);
    const int rows = (int)nodes.size();
    // Counted afresh from all rows, since rows filled during the walk are passed again here and
    // taken off as they are met.
    int rows_left = rows;
    dprintfx(D_SCHED, "preference_nodes_for_tg: - Step %s, nodes_to_go %d\n", sid, rows_left);
    bool use_slots = true;
    for (int row = 0; row < rows && rows_left > 0; ++row) {
        const int n = row_node(s, row);
        if (n < 0 || n >= rows) continue;
        Node* node = nodes[(size_t)n];
        UiList<Machine_Allocation>& run = acc->runlist[(size_t)n];
        if (run.count() < node->minInstances) {
            dprintfx(D_SCHED, "preference_nodes_for_tg: - Step %s, seq %d, n %d, nodes_to_go %d, non_pref_list size %d\n",
                     sid, row, n, rows_left, acc->non_pref_list[0].count());
            if (use_slots && acc->slot_list[(size_t)n]) {
                Slot* cell = acc->slot_list[(size_t)n];
                cell->allocation->machine = cell->machine;
                cell->allocation->get_ref(fn);
                run.insert_last(cell->allocation.get());
                acc->task_count += node->initiatorCount(0);
                acc->worker -= 1;
                if (run.count() == node->minInstances) --rows_left;
                dprintfx(D_SCHED, "preference_nodes_for_tg : get node from slot - Step %s node %d, worker %d, nodes_to_go %d\n",
                         sid, n, acc->worker, rows_left);
                continue;
            }
            if (acc->non_pref_list[0].count() == 0) return -1;
            UiList<Machine_Allocation>& aside = acc->non_pref_list[0];
            UiList<Machine_Allocation>::cursor_t c = nullptr;
            int i = 0;
            for (Machine_Allocation* a = aside.next(c); a; a = aside.next(c), ++i) {
                dprintfx(D_SCHED, "preference_nodes_for_tg: - Step %s, list size %d, i %d, machine %s\n", sid,
                         aside.count(), i, a->machine->name().c_str());
                // A machine serves the row it was set aside at or a later one: tg_seq 1 fits rows
                // 1 and 2, while tg_seq 2 does not fit row 1. The first match in list order is
                // taken.
                if (acc->tg_seq[a->machine->machine_index] <= row) {
                    // The entry moves from one list to the other, so no extra reference is taken,
                    // unlike the slot path above, where the cell keeps its own.
                    aside.delete_next(c);
                    run.insert_last(a);
                    acc->task_count += node->initiatorCount(0);
                    acc->worker -= 1;
                    break;
                }
            }
        }
        if (run.count() == node->minInstances) --rows_left;
        else use_slots = false;
    }
    return rows_left == 0 ? 0 : -1;
}
