// Selection by packing (unlimited blocking): the first node's tasks on as
// few machines as possible, the machines with the most free task slots
// filled first.
#include <algorithm>
#include <vector>

#include "cm/machines/ScheduleResult.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/NodeSelectionShared.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Node.h"

int Hard::schedule_by_packing(cmStep* s, Accumulator* acc, uint64_t fabric, int whatfor) {
    static const char* const fn = "int Hard::schedule_by_packing(cmStep*, Accumulator*, uint64_t, int)";
    (void)fabric;
    dprintfx(D_ENTRY, "schedule_by_packing: Entered\n");
    const char* sid = s->id().c_str();
    const std::vector<Node*> nodes = nodesel::nodes_of(s);
    if (nodes.empty()) {
        dprintfx(D_ENTRY, "schedule_by_packing: Exiting(%d)\n", -1);
        return -1;
    }
    const nodesel::MachineWalkPath path(whatfor);
    nodesel::StepReservation reservation(s);
    nodesel::reset_group_samples(1);
    nodesel::SelectedGroups groups("selected by_packing");
    const bool check_overlap = whatfor != 1 && nodesel::reservations_exist();
    SimpleVector<BitVector*>& maps = s->nodeMachineMaps;
    BitVector none(0, 0);
    const BitVector* candidates = maps.size() > 0 && maps[0] ? maps[0] : &none;

    // The candidate cells in walk order; ordered by free slots, largest
    // first and equal counts in walk order, once the survey is done.
    std::vector<Machine_Tasks*> cells;
    nodesel::AllocationPool pool(fn);
    nodesel::walk(
        path, candidates, fn,
        [&](cmMachine* m) {
            if (StepScheduleResult* r = StepScheduleResult::current()) r->setupMachineScheduleResult(m->name());
            if (check_overlap && nodesel::overlap_refuses(s, m, "schedule_by_packing")) return nodesel::NEXT;
            if (nodesel::outside_firm_reservation(s, reservation.get(), m)) {
                nodesel::record_outside_reservation(m, reservation.get(), "schedule_by_packing");
                return nodesel::NEXT;
            }
            const int reuse = reuse_check(s, acc, 0, m);
            if (reuse < 0) return nodesel::NEXT;
            Ref<Machine_Allocation> a = pool.take(m);
            int slots = 0;
            const int code = nodesel::survey_free_slots(*this, s, acc, m, a.get(), reuse, whatfor, groups, "by_packing",
                                                        "by_packing, save to mach group", slots);
            if (code == 0) {
                dprintfx(D_SCHED | D_RESERVATION,
                         "AR: schedule_by_packing: Machine %s [%d] has %d max possible free task slots, %d max cluster "
                         "tasks, %d accumulated tasks.\n",
                         m->name().c_str(), m->machine_index, slots, s->tasksPossible, acc->task_count);
                if (StepScheduleResult* r = StepScheduleResult::current()) r->storeMachineTasksMet(m->name(), slots);
            }
            if (code == 0 && slots >= 1) {
                a->max_tasks = slots;
                Machine_Tasks* cell = new Machine_Tasks;
                cell->free_slots = slots;
                cell->allocation = std::move(a);
                cells.push_back(cell);
            } else {
                pool.give_back(std::move(a));
            }
            return nodesel::NEXT;
        },
        [] { return false; });
    reservation.release();
    std::stable_sort(cells.begin(), cells.end(),
                     [](const Machine_Tasks* x, const Machine_Tasks* y) { return x->free_slots > y->free_slots; });
    Machine_Tasks* list = nullptr;
    for (auto c = cells.rbegin(); c != cells.rend(); ++c) {
        (*c)->next = list;
        list = *c;
    }

    const int tasks = nodes.front()->minInstances;
    acc->master = 0;
    acc->worker = tasks;
    int budget = std::min(tasks, s->tasksPossible);
    for (Machine_Tasks* c = list; c && budget > 0; c = c->next) {
        if (c->free_slots <= 0 || !c->allocation) continue;
        const int take = std::min(c->free_slots, budget);
        Machine_Allocation* a = c->allocation.get();
        a->num_tasks = take;
        acc->task_count += take;
        acc->runlist[0].insert_last(c->allocation.release());
        budget -= take;
        acc->worker -= take;
        dprintfx(D_SCHED, "Machine %s[%d] assigned %d tasks, tasks remaining = %d, remaining actual = %d\n",
                 a->machine->name().c_str(), a->machine->machine_index, take, acc->worker, budget);
    }
    if (list) list->delete_list();

    nodesel::finish_selection(acc, groups, "by_packing");
    dprintfx(D_SCHED | D_FULLDEBUG, "schedule_by_packing: Step %s can start %d tasks, still needed %d\n", sid,
             tasks - acc->worker, tasks);
    if (acc->worker == 0) {
        dprintfx(D_ENTRY, "schedule_by_packing: Exiting(%d)\n", 0);
        return 0;
    }
    SchedulingReasons::reasons.add(string("Not enough resources to run all tasks.\n"));
    dprintfx(D_SCHED, "%s", "Not enough resources to run all tasks.\n");
    store_global_schedule_message(714, "Not enough %s to start step %s completely, available = %d, needed = %d\n",
                                  "satisfied task instances", sid, tasks - acc->worker, tasks);
    return nodesel::reusable_verdict(acc, "by_packing");
}
