// Selection by blocking factor: the first node's tasks are dealt out in
// blocks of the factor, one block per machine per sweep, machines with
// virtually preempted steps first and otherwise in path order; the last,
// smaller block goes to the first machine with room for it.
#include <algorithm>

#include "cm/machines/ScheduleResult.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/NodeSelectionShared.h"
#include "cm/scheduler/PlanningServices.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Node.h"

int Hard::schedule_by_blocking(cmStep* s, Accumulator* acc, uint64_t fabric, int whatfor) {
    static const char* const fn = "int Hard::schedule_by_blocking(cmStep*, Accumulator*, uint64_t, int)";
    (void)fabric;
    dprintfx(D_ENTRY, "schedule_by_blocking: Entered\n");
    const char* sid = s->id().c_str();
    const std::vector<Node*> nodes = nodesel::nodes_of(s);
    if (nodes.empty()) {
        dprintfx(D_ENTRY, "schedule_by_blocking: Exiting(%d)\n", -1);
        return -1;
    }
    // The records by machine number; made as machines are met. The record
    // of a machine without a free slot serves no sweep: it goes back to
    // the pool for the next machine surveyed.
    std::vector<Ref<Machine_Allocation>> records((size_t)NumberOfBits());
    nodesel::AllocationPool pool("initial");
    auto record = [&](cmMachine* m) {
        size_t i = (size_t)m->machine_index;
        if (i >= records.size()) records.resize(i + 1);
        if (!records[i]) records[i] = pool.take(m);
        return records[i].get();
    };
    const int tasks = nodes.front()->minInstances;
    // A factor below 1 cannot divide the tasks: each task is a block.
    const int factor = std::max(1, s->stepVars()->blockingFactor);
    acc->master = 0;
    acc->worker = tasks;
    int remainder = tasks % factor;
    dprintfx(D_SCHED, "schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n", sid, factor,
             tasks, remainder);

    const nodesel::MachineWalkPath path(whatfor);
    nodesel::StepReservation reservation(s);
    nodesel::reset_group_samples(1);
    nodesel::SelectedGroups groups("selected by_blocking");
    SimpleVector<BitVector*>& maps = s->nodeMachineMaps;
    const BitVector* candidates = maps.size() > 0 ? maps[0] : nullptr;
    BitVector none(0, 0);
    if (!candidates) candidates = &none;

    const bool check_overlap = whatfor != 1 && nodesel::reservations_exist();
    // The survey: every candidate's free task slots. Only the machines
    // with a slot are dealt blocks.
    //
    // The first sweep deals blocks over the roomy machines in the survey's
    // order, so once the roomy machines surveyed so far would take every
    // task in it, the rest of the survey changes nothing of the placement:
    // it ends there. Without the overlap test (which can pass a roomy
    // machine over) the first sweep is followed here block for block; when
    // it does not take every task the survey goes to the end.
    struct FirstSweep {
        int worker, block, remainder, task_count;
    } sweep{tasks, factor, remainder, acc->task_count};
    auto follow_first_sweep = [&](int slots) {
        sweep.block = std::min(sweep.block, sweep.worker);
        if (std::min(slots, s->tasksPossible - sweep.task_count) < sweep.block) return;
        int amount = sweep.block;
        if (sweep.remainder == sweep.block) {
            amount = sweep.remainder;
            sweep.remainder = 0;
        }
        sweep.worker -= amount;
        sweep.task_count += amount;
    };
    BitVector roomy(NumberOfBits(), 0);
    nodesel::walk(
        path, candidates, fn,
        [&](cmMachine* m) {
            if (StepScheduleResult* r = StepScheduleResult::current()) r->setupMachineScheduleResult(m->name());
            Machine_Allocation* rec = record(m);
            rec->max_tasks = 0;
            rec->num_tasks = 0;
            if (nodesel::outside_firm_reservation(s, reservation.get(), m)) return nodesel::NEXT;
            const int reuse = reuse_check(s, acc, 0, m);
            if (reuse < 0) return nodesel::NEXT;
            int slots = 0;
            const int code = nodesel::survey_free_slots(*this, s, acc, m, rec, reuse, whatfor, groups, "by_blocking",
                                                        "by_blocking, save to mach group", slots);
            rec->max_tasks = 0;
            rec->num_tasks = 0;
            if (code == 0 && slots > 0) {
                nodesel::mark(&roomy, m->machine_index);
                if (!check_overlap) follow_first_sweep(slots);
            }
            if (code == 0) {
                if (StepScheduleResult* r = StepScheduleResult::current()) r->storeMachineTasksMet(m->name(), slots);
                rec->max_tasks = slots;
                dprintfx(D_SCHED | D_RESERVATION, "AR: schedule_by_blocking: Machine %s [%d] has %d free task slots\n",
                         m->name().c_str(), m->machine_index, slots);
            }
            if (code != 0 || slots <= 0) {
                pool.give_back(std::move(records[(size_t)m->machine_index]));
            }
            return nodesel::NEXT;
        },
        [&] { return !check_overlap && sweep.worker == 0; });

    const bool scale_across = (s->stepVars()->flags & StepVars::SCALE_ACROSS) != 0;
    int block = factor;
    int placed_this_sweep = 1;
    bool remainder_mode = false;
    bool entered_remainder_mode = false;
    // A sweep looks at every candidate: one outside a firm reservation or
    // overlapping a reservation leaves its reason though it has no room.
    // Without either test only the roomy machines can do anything.
    const bool records_refusals =
        check_overlap || (reservation.get() && s->reservationBinding == 4);
    const BitVector* swept = records_refusals ? candidates : &roomy;
    while (placed_this_sweep > 0 || entered_remainder_mode) {
        entered_remainder_mode = false;
        placed_this_sweep = 0;
        bool end = false;
        nodesel::walk(
            path, swept, fn,
            [&](cmMachine* m) {
                const char* mname = m->name().c_str();
                if (nodesel::outside_firm_reservation(s, reservation.get(), m)) {
                    nodesel::record_outside_reservation(m, reservation.get(), "schedule_by_blocking");
                    return nodesel::NEXT;
                }
                if (check_overlap && nodesel::overlap_refuses(s, m, "schedule_by_blocking")) return nodesel::NEXT;
                if (!roomy.test(m->machine_index)) return nodesel::NEXT;
                Machine_Allocation* rec = record(m);
                block = std::min(block, acc->worker);
                dprintfx(D_SCHED,
                         "schedule_by_blocking : Consider machine %s, index = %d, max_tasks_on_machine = %d, "
                         "max_tasks_on_cluster[ideal/virtual] = %d/%d, tasks_assigned_on_machine = %d, "
                         "tasks_assigned_on_cluster = %d, blocking_factor = %d, remainder = %d\n",
                         mname, m->machine_index, rec->max_tasks, s->maxTasksOnCluster, s->tasksPossible,
                         rec->num_tasks, acc->task_count, block, remainder);
                const int room = std::min(rec->max_tasks - rec->num_tasks, s->tasksPossible - acc->task_count);
                if (room < block) return nodesel::NEXT;
                int amount = block;
                if (remainder == block) {
                    dprintfx(D_SCHED, "schedule_by_blocking : Assigning remainder block of %d tasks to machine %s, index = %d\n",
                             remainder, mname, m->machine_index);
                    amount = remainder;
                    remainder = 0;
                }
                rec->num_tasks += amount;
                Machine_Allocation* found = nullptr;
                UiList<Machine_Allocation>::cursor_t c = nullptr;
                for (Machine_Allocation* a = acc->runlist[0].next(c); a && !found; a = acc->runlist[0].next(c))
                    if (a->machine == m) found = a;
                if (found) {
                    found->num_tasks += amount;
                    acc->task_count += amount;
                    dprintfx(D_SCHED, "schedule_by_blocking: Subsequent block assignment of %d more tasks of Step %s to machine %s\n",
                             amount, sid, mname);
                } else {
                    Ref<Machine_Allocation> made = nodesel::new_allocation(m, fn);
                    *made = *rec;
                    made->swapAdpAllocations(*rec);
                    made->num_tasks = amount;
                    acc->task_count += amount;
                    found = made.get();
                    acc->runlist[0].insert_last(made.release());
                    dprintfx(D_SCHED, "schedule_by_blocking: First block assignment of %d tasks of Step %s to machine %s\n",
                             amount, sid, mname);
                }
                ++placed_this_sweep;
                acc->worker -= amount;
                dprintfx(D_SCHED, "Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = %d\n", mname,
                         m->machine_index, amount, found->num_tasks, acc->worker);
                if (remainder_mode) {
                    end = true;
                    return nodesel::STOP;
                }
                return nodesel::NEXT;
            },
            [&] { return acc->worker == 0; });
        if (end || remainder_mode) break;
        if (!scale_across || placed_this_sweep > 0) continue;
        if (block <= remainder || remainder == 0) break;
        dprintfx(D_SCHED, "SA: schedule_by_blocking : could not find any block, try remainder for SA job.\n");
        remainder_mode = true;
        entered_remainder_mode = true;
        block = remainder;
    }

    reservation.release();
    records.clear();
    nodesel::finish_selection(acc, groups, "by_blocking");
    dprintfx(D_SCHED | D_FULLDEBUG, "schedule_by_blocking: Step %s can start %d tasks, needed %d\n", sid,
             tasks - acc->worker, tasks);
    if (acc->worker == 0) {
        dprintfx(D_ENTRY, "schedule_by_blocking: Exiting(%d)\n", 0);
        return 0;
    }
    store_global_schedule_message(714, "Not enough %s to start the complete step %s, available = %d, needed = %d\n",
                                  "satisfied task instances", sid, tasks - acc->worker, tasks);
    return nodesel::reusable_verdict(acc, "by_blocking");
}
