// Selection by packing (unlimited blocking): the first node's tasks on as
// few machines as possible, the machines with the most free task slots
// filled first.
#include <algorithm>
#include <map>
#include <vector>

#include "cm/machines/FreeStarters.h"
#include "cm/machines/ScheduleResult.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/NodeSelectionShared.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Node.h"

namespace {

// Where the survey may end before the path does: the candidates found so
// far with at least as many free slots as any machine not reached yet can
// have cover the tasks, so no later machine changes which machines are
// filled or how (a later machine with as many slots comes after them). Any
// machine's free slots are bounded by its free starters (FreeStarters) and,
// for a machine that takes a group's sample, by the sample's. Only a survey
// that places every task ends early; one that falls short meets every
// machine.
class SurveyEnd {
public:
    // `tasks` 0: the survey meets every machine.
    explicit SurveyEnd(int tasks) : tasks_(tasks) {
        if (tasks_ > 0) unreached_ = FreeStarters::counts(version_);
    }
    // The walk has come to the machine.
    void reached(cmMachine* m) {
        if (tasks_ <= 0) return;
        auto it = unreached_.find(m->running_tasks.filedBound());
        if (it == unreached_.end()) {
            tasks_ = 0;  // the counts moved under the walk
            return;
        }
        if (--it->second == 0) unreached_.erase(it);
    }
    void candidate(int slots) { found_[slots] += slots; }
    // A group sample a later member may take.
    void sample(int slots) { sample_ = std::max(sample_, slots); }
    bool reached_all_needed() const {
        if (tasks_ <= 0 || found_.empty()) return false;
        int most = sample_;
        if (!unreached_.empty()) most = std::max(most, unreached_.rbegin()->first);
        int64_t covered = 0;
        for (auto it = found_.rbegin(); it != found_.rend() && it->first >= most; ++it) covered += it->second;
        return covered >= tasks_ && FreeStarters::version() == version_;
    }

private:
    int tasks_;
    uint64_t version_ = 0;
    std::map<int, int> unreached_;   // bound -> machines not reached
    std::map<int, int64_t> found_;   // free slots -> their sum over the candidates
    int sample_ = 0;
};

}  // namespace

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
    const int tasks = nodes.front()->minInstances;
    SurveyEnd end(whatfor != 1 && tasks <= s->tasksPossible ? tasks : 0);
    auto visit = [&](cmMachine* m) {
        if (StepScheduleResult* r = StepScheduleResult::current()) r->setupMachineScheduleResult(m->name());
        if (check_overlap && nodesel::overlap_refuses(s, m, "schedule_by_packing")) return;
        if (nodesel::outside_firm_reservation(s, reservation.get(), m)) {
            nodesel::record_outside_reservation(m, reservation.get(), "schedule_by_packing");
            return;
        }
        const int reuse = reuse_check(s, acc, 0, m);
        if (reuse < 0) return;
        Ref<Machine_Allocation> a = pool.take(m);
        int slots = 0;
        bool saved = false;
        const int code = nodesel::survey_free_slots(*this, s, acc, m, a.get(), reuse, whatfor, groups, "by_packing",
                                                    "by_packing, save to mach group", slots, &saved);
        if (saved && code == 0) end.sample(slots);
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
            end.candidate(slots);
        } else {
            pool.give_back(std::move(a));
        }
    };
    for (int pass = 0; pass < 2; ++pass) {
        const bool went_on = path.each(pass, [&](cmMachine* m) {
            if (end.reached_all_needed()) return false;
            end.reached(m);
            if (!candidates->test(m->machine_index)) return true;
            MachineLock lock(m, fn, MachineLock::READ);
            visit(m);
            return true;
        });
        if (!went_on) break;
    }
    reservation.release();
    std::stable_sort(cells.begin(), cells.end(),
                     [](const Machine_Tasks* x, const Machine_Tasks* y) { return x->free_slots > y->free_slots; });
    Machine_Tasks* list = nullptr;
    for (auto c = cells.rbegin(); c != cells.rend(); ++c) {
        (*c)->next = list;
        list = *c;
    }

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
