// Schedule windows on the timeline: a window's allocation records the
// planned step in a space of its own at the window's start, so that what is
// backfilled now does not take the machines it will run on.
#include <algorithm>

#include "cm/daemon/StepQueueHelpers.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/StepMachines.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/ClusterAvailabilitySpace.h"
#include "cm/scheduler/DstgSchedHelper.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "cm/scheduler/WorkingRange.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Node.h"

using stepq::sid;

namespace {
constexpr const char* kAccLabel = "void SchedWindow::accumulator(Accumulator*)";

// The machines of the step's nodes, each once per node that uses it.
std::vector<cmMachine*> step_machines(cmStep* s) {
    // recordUsage() and removeUsage() both walk this list, so the step's machines must be the same
    // at both calls, or an entry stays behind on a machine.
    std::vector<cmMachine*> out;
    for (const StepMachineTasks& mt : step_machine_tasks(s)) out.push_back(mt.machine);
    return out;
}
}  // namespace

// ---- the window

void SchedWindow::setStartTime(int64_t start) {
    // The length is taken before the start is overwritten. A window from 100 to 160 moved to 500
    // ends at 560; one whose end lies before its start becomes empty, 500 to 500.
    const int64_t length = endTime - startTime;
    startTime = start;
    endTime = start + (length > 0 ? length : 0);
}

void SchedWindow::accumulator(Accumulator* a) {
    // Setting the accumulator already held leaves its reference alone.
    if (a == accumulator_.get()) return;
    if (a) accumulator_.set(a, kAccLabel);
    else accumulator_.reset(kAccLabel);
}

// ---- the allocation

SchedWindowAllocation::~SchedWindowAllocation() { removeUsage(); }

void SchedWindowAllocation::recordUsage() {
    SchedWindow* w = window();
    if (cmStep* s = w ? w->step() : nullptr)
        for (cmMachine* m : step_machines(s)) m->sched_window_allocations.push_back(this);
    planning::allocations().insert(this);
    // The container copies the window's end now, so a window moved later must be removed and
    // recorded again for the new end to count. The space must be set already, as the container's
    // range begins there.
    planning::availability_space()->addResourceContainer(createResourceUpdatingContainer());
}

void SchedWindowAllocation::removeUsage() {
    SchedWindow* w = window();
    if (cmStep* s = w ? w->step() : nullptr)
        for (cmMachine* m : step_machines(s)) m->sched_window_allocations.remove(this);
    SimpleVector<ResourceAllocation*>& list = planning::allocations();
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == this) {
            // The last entry fills the gap, so the order of the list is not kept: A, W, B, C
            // without W becomes A, C, B.
            list[i] = list[list.size() - 1];
            list.remove(list.size() - 1);
            break;
        }
    if (ClusterAvailabilityVSpace* cas = planning::existing_availability_space()) {
        const int i = cas->findSchedWindowAllocationContainer(this);
        if (i >= 0) cas->removeResourceContainer(i);
    }
    // V0 is never dropped. The allocation has left the list by now, so it no longer counts among
    // those naming the space. Setting -1 keeps a second call, such as the destructor's, from
    // removing a space that is now another's.
    if (space > 0) {
        if (Hard* h = dynamic_cast<Hard*>(&running_scheduler())) h->removeVirtualSpace(space);
        space = -1;
    }
}

int SchedWindowAllocation::computeNewStartTime(Hard& hard) {
    SchedWindow* w = window();
    cmStep* s = w ? w->step() : nullptr;
    if (!s) return 0;
    const int64_t t = w->startTime;
    // Only an idle step gets a new map, and any one sign of age is enough: a machine number beyond
    // those it covers, a stale mark, or a domain change. A map made in the same second as the
    // change counts as old.
    if (s->state == STATE_IDLE &&
        (s->vectorMapGeneration < cmMachine::next_machine_number() || s->vectorMapStale > 0 ||
         s->vectorMapTime <= hard.domain_changed_time))
        hard.create_vector_map(s);
    dprintfx(D_SCHED, "DSTG: (%s) searchStartTime=%d\n", sid(s), (int)t);
    VirtualSpaces& vs = virtual_spaces();
    WorkingRange range;
    // A space kept from an earlier call is used again.
    if (space < 0) {
        dprintfx(D_SCHED, "DSTG: Calling addVirtualSpace %d for step %s. Now=%d\n", (int)t, sid(s), (int)Clock::now());
        space = hard.addVirtualSpace(t);
    }
    // V0 is refused as well as a failure, since the window needs a space of its own.
    if (space < 1) {
        dprintfx(D_ALWAYS, "DSTG: addVirtualSpace could not create a virtual space at %d for step %s. Now=%d\n", (int)t,
                 sid(s), (int)vs.time(0));
        return 0;
    }
    // Time has caught up with the window's space, so it is moved to the window's start. If the
    // move fails, the old number stays in use.
    if (vs.time(space) <= vs.time(0)) {
        dprintfx(D_FULLDEBUG, "DSTG: (%s)Start time=%d; current time=%d; Moving virtual space to new time\n", sid(s),
                 (int)vs.time(space), (int)vs.time(0));
        const int moved = hard.moveVirtualSpace(space, t);
        if (moved > 0) space = moved;
    }
    dprintfx(D_SCHED, "DSTG: %s will be scheduled in V%d at %d\n", sid(s), space, (int)vs.time(space));
    // The search sees this one space, so the step is placed at the window's start or not at all.
    vs.setRange(space, space);
    Accumulator* placed = nullptr;
    hard.schedule_step(s, placed, 0);
    // Takes over the reference handed back in `placed`, so every return below drops it.
    Ref<Accumulator> acc = Ref<Accumulator>::adopt(placed, "SchedWindowAllocation::computeNewStartTime");
    planning::PlanningState& ps = planning::state();
    // Tested before the result, so a placement found during an interrupted search is thrown away.
    // The caller gets 0, and `dispatch_interrupted` tells this from a step that did not fit.
    if (planning::fastpath_interrupt()) {
        acc.reset();
        ps.dispatch_interrupted = true;
        dprintfx(D_SCHED, "FASTPATH: do_dispatching() interrupted in location 4 part II (after schedule_step, for "
                          "Dstg job.)\n");
    } else if (acc) {
        // The window takes its own reference, which keeps the placement after `acc` is gone.
        w->accumulator(acc.get());
        Task* master = DstgSchedHelper::masterTask(s);
        if (master && (master->dstgNode == 1 || master->dstgNode == 2)) {
            for (size_t j = 0; j < acc->runlist.size(); ++j) {
                UiList<Machine_Allocation>::cursor_t c = nullptr;
                // The size of the host list is read again for each machine, so the number passed
                // follows the list as it grows.
                for (Machine_Allocation* a = acc->runlist[j].next(c); a; a = acc->runlist[j].next(c))
                    if (a->machine) DstgSchedHelper::addHostList(s, a->machine->name(), (int)s->hostList.size());
            }
        }
        dprintfx(D_SCHED, "DSTG: Scheduled step %s at %d in V%d; Time at V0 is %d\n", sid(s), (int)vs.time(space),
                 space, (int)vs.time(0));
        return 1;
    }
    dprintfx(D_ALWAYS, "DSTG: Unable to schedule step %s at %d; Now=%d\n", sid(s), (int)t, (int)vs.time(0));
    return 0;
}
