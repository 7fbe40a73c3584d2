// The tracker's prints for the daemon-information request: the analysis of
// the machines' running counts, the global step path and the inventory of
// the counters. They change nothing. The indexes are copied under their
// locks (with a reference on each member) and printed after.
#include <cinttypes>
#include <unordered_map>

#include "cm/machines/MachineServices.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepMachines.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/model/machine/ZvResource.h"

// Compares each server machine's real running counters with tallies rebuilt from the steps that
// hold machines, and prints counters, steps and virtual spaces to the daemon log. The analysis
// takes the machines first, then the steps, tallies each step under its context read lock and
// compares at the end, with the machines' references kept until the last line is printed. The two
// overloads that turn a resource amount into text serve the inventory and its helpers, so amounts
// share one layout: the real value, then one value for each virtual space.
typedef PreemptResourcesTracker T;

namespace {

// The server path's machines in its order, each with a reference.
std::vector<cmMachine*> server_machines(const char* me) {
    // The reference is taken while the path's read lock is still held, so a machine cannot leave
    // between being copied and being printed. The guard goes out of scope on return, and the
    // caller must pass the list to release().
    std::vector<cmMachine*> out;
    ReadGuard g(serverpath_lock(), me, "serverpath");
    planning::for_each(planning::servers(), [&](cmMachine* m) {
        m->get_ref(me);
        out.push_back(m);
    });
    return out;
}

// Gives back one reference for each entry and empties the list, so a second call on the same list
// does nothing. The pointers must not be used afterwards.
void release(std::vector<cmMachine*>& ms, const char* me) {
    for (cmMachine* m : ms) m->rel_ref(me);
    ms.clear();
}

// The global step path's steps in its order, each with a reference.
std::vector<cmStep*> all_steps(const char* me) {
    // The path's lock covers the copy alone. Callers take each step's context lock later, after
    // this lock is gone, so the two are not held together here.
    std::vector<cmStep*> out;
    BTreeManager<cmStep, char>& path = record_services().stepPath();
    ReadGuard g(path.lock(), me, "global_steppath");
    planning::for_each(path, [&](cmStep* s) {
        s->get_ref(me);
        out.push_back(s);
    });
    return out;
}

void release(std::vector<cmStep*>& ss, const char* me) {
    for (cmStep* s : ss) s->rel_ref(me);
    ss.clear();
}

// A step that holds its machines' resources: running-like and not
// released at preemption.
bool holds_machines(cmStep* s) {
    // A listed state is not enough: a step in STATE_RUNNING whose preemptResourcesReleased is set
    // gives false, because its machines no longer count it. States outside the list give false
    // whatever the flag says.
    switch (s->state) {
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_COMPLETE_PENDING:
    case STATE_REJECT_PENDING:
    case STATE_REMOVE_PENDING:
    case STATE_VACATE_PENDING:
    case STATE_PREEMPT_PENDING:
    case STATE_RESUME_PENDING:
        return !s->preemptResourcesReleased;
    default:
        return false;
    }
}

bool data_staging(cmStep* s) {
    // hasStepVars() is asked first, so stepVars() is not called for a step without them. Either
    // direction, inbound or outbound, is enough.
    return s->hasStepVars() && (s->stepVars()->flags & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND));
}

// Three counters of one machine, computed and real.
struct Computed {
    int steps = 0, tasks = 0, dstg_tasks = 0;
};

// Returns true on a mismatch, not on equality. With (3, 3) it prints one line and returns false;
// with (3, 2) it prints the error line as well and returns true.
bool compare(const char* what, int computed, int real) {
    dprintfx(D_ALWAYS, "BF PR:   %s  (computed, real) = (%d, %d)\n", what, computed, real);
    if (computed == real) return false;
    dprintfx(D_ALWAYS, "BF PR: ERROR!!! %s mismatch!\n", what);
    return true;
}

}  // namespace

// With real 3 and virtual values 0 and 1, the wide form gives " 3,  0,  1" and the narrow form
// "3,0,1". The number of virtual values follows virtual_spaces().number(), so it is the same for
// each amount printed in one configuration.
string T::resourceAmountToString(const ResourceAmount<int>& a, bool wide) {
    string s = string::format(wide ? "%2d" : "%d", a.getReal());
    const int spaces = virtual_spaces().number();
    for (int sp = 0; sp < spaces; ++sp) s += string::format(wide ? ", %2d" : ",%d", a.getVirtual(sp));
    return s;
}

string T::resourceAmountToString(const ResourceAmount<int64_t>& a) {
    // The casts make the arguments match %lld whichever integer type int64_t stands for on the
    // platform. This overload pads like the wide form.
    string s = string::format("%2lld", static_cast<long long>(a.getReal()));
    const int spaces = virtual_spaces().number();
    for (int sp = 0; sp < spaces; ++sp) s += string::format(", %2lld", static_cast<long long>(a.getVirtual(sp)));
    return s;
}

int T::printAnalysis() {
    static const char* const me = "static int PreemptResourcesTracker::printAnalysis()";
    std::vector<cmMachine*> machines = server_machines(me);
    // Nothing has been referenced when the list is empty, so returning here leaves nothing to
    // release. The result 0 then means no mismatch.
    if (machines.empty()) return 0;
    // What the steps hold, tallied by machine in one walk of the steps.
    std::unordered_map<cmMachine*, Computed> held;
    held.reserve(machines.size());
    std::vector<cmStep*> steps = all_steps(me);
    for (cmStep* s : steps) {
        // The lock covers the state, the release flag and the machine entries, so the three are
        // read as one consistent picture of the step.
        s->contextReadLock(nullptr, me);
        if (holds_machines(s)) {
            const bool dstg = data_staging(s);
            for (const StepMachineTasks& mt : step_machine_tasks(s)) {
                // The first entry naming a machine creates a zeroed tally. A data staging step
                // with 4 tasks on a machine adds 1 to steps and 4 to dstg_tasks, and leaves tasks
                // alone.
                Computed& c = held[mt.machine];
                c.steps += 1;
                (dstg ? c.dstg_tasks : c.tasks) += mt.tasks;
            }
        }
        s->contextUnLock(nullptr, me);
    }
    // The tallies hold machine pointers and numbers, nothing of the steps, so the steps can be let
    // go before the comparison. A machine that is in the tallies but not in the server list is
    // neither followed nor reported.
    release(steps, me);
    int mismatch = 0;
    for (cmMachine* m : machines) {
        auto it = held.find(m);
        // A machine that no step holds is compared against zeros, so a counter left above zero on
        // an idle machine is reported too.
        const Computed sum = it == held.end() ? Computed() : it->second;
        dprintfx(D_ALWAYS, "BF PR: Analysis for machine %s:\n", m->name().c_str());
        // Three separate tests, so that all three pairs are printed for the machine even when the
        // first one differs. The result is a flag of 0 or 1, not a count of mismatches.
        if (compare("steps_running", sum.steps, m->steps_running.getReal())) mismatch = 1;
        if (compare("tasks_running", sum.tasks, m->running_tasks.getReal())) mismatch = 1;
        if (compare("dstg_tasks_running", sum.dstg_tasks, m->running_dstg_tasks.getReal())) mismatch = 1;
        dprintfx(D_ALWAYS, "BF PR:   virtuallyPreemptedStepCount     = (%d)\n", m->virtuallyPreemptedStepCount.get());
    }
    release(machines, me);
    return mismatch;
}

void T::printMachineList(cmStep* s) {
    // Leaves before the walk when the flag is off, which spares the work for each step when the
    // global step path is printed without D_SCHED.
    if (!dprintf_flag_is_set(D_SCHED)) return;
    dprintfx(D_SCHED, "BF PR: VR Machine List for %s\n", s->id().c_str());
    for (const StepMachineTasks& mt : step_machine_tasks(s))
        dprintfx(D_SCHED, "BF PR: VR    %s has %d tasks wind={%s}\n", mt.machine ? mt.machine->name().c_str() : "",
                 mt.tasks, "");
}

void T::printGlobalStepPath(const std::function<char(cmStep*)>& mark) {
    static const char* const me = "static void PreemptResourcesTracker::printGlobalStepPath()";
    dprintfx(D_ALWAYS, "BF PR: global_step_path:\n");
    std::vector<cmStep*> steps = all_steps(me);
    for (cmStep* s : steps) {
        s->contextReadLock(nullptr, me);
        // An empty mark gives 'r'. The character is stored with a terminator because the format
        // takes a string. The callback runs while the step's context read lock is held.
        const char m[2] = {mark ? mark(s) : 'r', '\0'};
        dprintfx(D_ALWAYS, "BF PR:   - %s(%s) %s\n", s->id().c_str(), m, s->stateName());
        printMachineList(s);
        s->contextUnLock(nullptr, me);
    }
    release(steps, me);
    dprintfx(D_ALWAYS, "BF PR: end of global_step_path\n");
}

void T::printVirtuallyPreemptedStepCounts() {
    static const char* const me = "static void PreemptResourcesTracker::printVirtuallyPreemptedStepCounts()";
    std::vector<cmMachine*> machines = server_machines(me);
    for (cmMachine* m : machines)
        dprintfx(D_ALWAYS, "BF PR: %s->virtuallyPreemptedStepCount = %d\n", m->name().c_str(),
                 m->virtuallyPreemptedStepCount.get());
    release(machines, me);
}

namespace {

// Serves both groups and users through their common OwnerRec part. The caller pads the kind so
// that the columns line up.
void print_owner(const char* kind, OwnerRec& r) {
    dprintfx(D_ALWAYS, "BF PR: inventory, %s ::name                      = [%s]\n", kind, r.name.c_str());
    dprintfx(D_ALWAYS, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
             T::resourceAmountToString(r.steps_running, true).c_str());
    dprintfx(D_ALWAYS, "BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n",
             T::resourceAmountToString(r.cur_total_tasks, true).c_str());
}

// Each consumable resource of a list: its use over the spaces and its name.
void print_resources(const ZvResourceList& list, const char* format) {
    int cursor = 0;
    for (ZvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor))
        dprintfx(D_ALWAYS, format, T::resourceAmountToString(r->used).c_str(), r->name().c_str());
}

// The members of an index in its order, under its read lock.
template <class O>
std::vector<O*> members(BTreeManager<O, char>& index, const char* me, const char* name) {
    std::vector<O*> out;
    ReadGuard g(index.lock(), me, name);
    planning::for_each(index, [&](O* o) { out.push_back(o); });
    return out;
}

}  // namespace

// The label (r,v0,v1) is fixed text, while the values follow the number of virtual spaces: with
// three spaces a line shows four numbers. Machines are printed under references, which are given
// back before the cluster's resources are printed.
void T::printInventory() {
    static const char* const me = "static void PreemptResourcesTracker::printInventory()";
    dprintfx(D_ALWAYS, "BF PR: inventory, START\n");
    for (ClassRec* c : members(planning::classes(), me, "classpath")) {
        dprintfx(D_ALWAYS, "BF PR: inventory, ClassRec ::name                      = [%s]\n", c->name.c_str());
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
                 resourceAmountToString(c->steps_running, true).c_str());
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::num_node_avail  (r,v0,v1) = %s\n",
                 resourceAmountToString(c->num_node_avail, true).c_str());
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::num_init_avail  (r,v0,v1) = %s\n",
                 resourceAmountToString(c->num_init_avail, true).c_str());
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n",
                 resourceAmountToString(c->cur_total_tasks, true).c_str());
    }
    for (GroupRec* g : members(planning::groups(), me, "groups")) print_owner("GroupRec", *g);
    for (UserRec* u : members(planning::users(), me, "users")) print_owner("UserRec ", *u);

    std::vector<cmMachine*> machines = server_machines(me);
    for (cmMachine* m : machines) {
        dprintfx(D_ALWAYS, "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [%s]\n", m->name().c_str());
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::steps_scheduled (r,v0,v1) = %s\n",
                 resourceAmountToString(m->scheduled_jobs, true).c_str());
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
                 resourceAmountToString(m->steps_running, true).c_str());
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::tasks_running   (r,v0,v1) = %s\n",
                 resourceAmountToString(m->running_tasks, true).c_str());
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::dstg_tasks_run  (r,v0,v1) = %s\n",
                 resourceAmountToString(m->running_dstg_tasks, true).c_str());
        dprintfx(D_ALWAYS, "BF PR: inventory,          ::exclusive_use   (r,v0,v1) = %s\n",
                 resourceAmountToString(m->exclusive_use, true).c_str());
        // A run-class record without a class still prints its count, with an empty name in the
        // brackets.
        planning::for_each(m->runclasses, [](RunClassRec* rc) {
            dprintfx(D_ALWAYS, "BF PR: inventory,          ::RCR->count(r,v0,v1), name = %s [%s]\n",
                     resourceAmountToString(rc->count, true).c_str(), rc->class_rec ? rc->class_rec->name.c_str() : "");
        });
        print_resources(m->resources(), "BF PR: inventory,          ::ZVR->used (r,v0,v1), name = %s [%s]\n");
    }
    release(machines, me);
    // Floating resources belong to the cluster and not to one machine, so they are printed once,
    // after the walk of the machines.
    print_resources(planning::floating_resources(),
                    "BF PR: inventory, ZvCluster::ZVR->used (r,v0,v1), name = %s [%s]\n");

    VirtualSpaces& vs = virtual_spaces();
    for (int i = 0; i < vs.number(); ++i)
        dprintfx(D_ALWAYS, "BF PR: inventory, V%d: TIME = %d vsMap[%d] = %d\n", i, static_cast<int>(vs.time(i)), i,
                 vs.slot(i));
    dprintfx(D_ALWAYS, "BF PR: inventory, virtual space = V%d..%d\n", vs.currentSpace(), vs.lastSpace());
}
