// The resource accounting that planning relies on, kept in the counters of
// other objects: the user, group, class-user and class records, each
// machine with its run classes, consumables, adapters and processor
// managers, the cluster's floating resources, the torus machine, the
// backfill scheduler's own counter and each top dog's counter. Every
// counter has a real value, one value per virtual space and a requirement.
//
// Three moves: fill the requirements of what a step touches for a planning
// method (initialize / increase / decreaseRequirementsOnResources...), apply
// them to the virtual values of the working range (decrease takes the
// resources, increase gives them back) or to the real values when a step
// really starts, and initialise a new virtual space from the one before.
//
// The class has no state of its own; every operation is class-level. The
// callers hold the daemon's control lock; the operations without
// "WithLocking" expect the machines' write locks held (lockMachinesOf).
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "util/Hashtable.h"
#include "util/ResourceAmount.h"
#include "zvapi/core/String.h"

class cmMachine;
class cmStep;
class PlannedReservation;
class ReservationAllocation;
class StartingCMStepContainer;
struct StepMachineTasks;

class PreemptResourcesTracker {
public:
    // What a step's requirements are computed for.
    enum _backfill_preempt_method {
        SUSPEND = 0,                // a running step preempted by suspension: what suspension frees
        TERMINATE = 1,              // a step preempted by termination, or really started: all it holds
        ASSIGN_STEP = 2,            // a waiting step assigned to machines
        ASSIGN_SUSPENDED_STEP = 3,  // a suspended step resumed on its machines
    };
    // Machines locked for several steps, by name.
    typedef Hashtable<string, cmMachine*> MachineTable;

    PreemptResourcesTracker() = delete;

    // "SUSPEND", "TERMINATE", "ASSIGN_STEP", "ASSIGN_SUSPENDED_STEP",
    // "UNDEFINED" for any other value.
    static const char* toString(int method);

    // ---- spaces, locks and marks
    // Every counter's value in the space becomes its value in the space
    // before (the real value for space 0).
    static void initializeVirtualResourcesFromVirtualSpace(const int& space);
    // The write locks of a step's machines, each once, in machine-number
    // order (with the coschedule flag, of every step of its coschedule
    // set; with the flag and no table, nothing). With a table, machines
    // already named in it are skipped and the others are added to it.
    static void lockMachinesOf(cmStep* s, MachineTable* table, bool coschedule);
    static void unlockMachinesOf(cmStep* s);
    // Releases every machine named in the table (the table is not emptied).
    static void unlockMachinesOf(MachineTable& table);
    static void lockMachinesOf(const std::vector<cmMachine*>& machines);
    static void unlockMachinesOf(const std::vector<cmMachine*>& machines);
    // trackerMark 1 (0) on every machine of the step.
    static void markMachinesOf(cmStep* s);
    static void unmarkMachinesOf(cmStep* s);

    // ---- requirements of one step (the caller holds its machines' locks)
    static void initializeRequirementsOnResources(cmStep* s, int method);
    static void increaseRequirementsOnResourcesBy(cmStep* s, int method);
    static void decreaseRequirementsOnResourcesBy(cmStep* s, int method);

    // ---- applying requirements to the virtual values of the working range
    static void decreaseVirtualResourcesByRequirements(cmStep* s, int method, int from_now, bool coschedule);
    static void increaseVirtualResourcesByRequirements(cmStep* s, int method, int from_now, bool coschedule);
    // Requirements of the step (or its coschedule set) for the method, then
    // applied; virtuallyPreemptedStepCount moves only over a range that
    // starts at V0.
    static void decreaseVirtualResourcesBy(cmStep* s, int method, bool coschedule);
    static void increaseVirtualResourcesBy(cmStep* s, int method, bool coschedule);
    // The same under the step's read lock and its machines' write locks.
    static void decreaseVirtualResourcesWithLockingBy(cmStep* s, int method);
    static void increaseVirtualResourcesWithLockingBy(cmStep* s, int method);
    // The same for a step whose lock the caller holds: only its machines
    // are locked here.
    static void decreaseVirtualResourcesOfHeldStepBy(cmStep* s, int method);
    // Several steps taken (or given back) over the working range as the
    // steps one by one would leave every value, in one update: under all
    // their read locks, then their machines' write locks, each machine,
    // adapter and record is updated once by the sum of the steps'
    // requirements. Every step must be one that updatesWithOthers admits;
    // over a range from V0 the steps go one by one.
    static void decreaseVirtualResourcesWithLockingBy(const std::vector<cmStep*>& steps, int method);
    static void increaseVirtualResourcesWithLockingBy(const std::vector<cmStep*>& steps, int method);
    // Whether the step's update may join others': a step whose charges
    // add up (not one with machines of its own, whose exclusive use counts
    // once a machine; not a top dog, a scale-across or a torus step).
    static bool updatesWithOthers(cmStep* s);

    // ---- a step that really starts: the real values and every space from
    // V0 to the working last
    static void decreaseRealResourcesBy(cmStep* s, int method);
    // The same over the step's entries as its caller listed them (under the
    // step's lock, which it still holds).
    static void decreaseRealResourcesBy(cmStep* s, int method, std::span<const StepMachineTasks> entries);
    static void decreaseRealResourcesByRequirements(cmStep* s, int method);

    // ---- a starting step net of the victims it waits for (the container's
    // own method when none is given)
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* c, int method);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* c, int method);
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* c);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* c);
    // With the locks taken here, leaving out `locked` (a step the caller
    // holds already, or null).
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, int method, cmStep* locked);
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, int method, cmStep* locked);
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* locked);
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* c, cmStep* locked);

    // ---- reservations
    // The machines' reserved_use over the working range.
    static void decreaseVirtualResourcesBy(const std::vector<cmMachine*>& machines);
    static void increaseVirtualResourcesBy(const std::vector<cmMachine*>& machines);
    static void decreaseVirtualResourcesWithLockingBy(ReservationAllocation* a);
    static void increaseVirtualResourcesWithLockingBy(ReservationAllocation* a);
    static void decreaseVirtualResourcesWithLockingBy(PlannedReservation* r);
    // Reserved (or no longer reserved) in the real value and every space
    // from V0 to the working last.
    static void decreaseRealResourcesWithLockingBy(PlannedReservation* r);
    static void increaseRealResourcesWithLockingBy(PlannedReservation* r);

    // ---- the daemon-information prints (every line always printed)
    // Per machine of the server path: its running steps, tasks and
    // data-staging tasks computed from the steps that hold it against its
    // real counters. 1 when any machine showed a mismatch.
    static int printAnalysis();
    // Every step of the global step path with its mark ('s' starting, 'p'
    // preempt pending, 'r' else, as `mark` answers) and its state; the
    // machines of each under D_SCHED.
    static void printGlobalStepPath(const std::function<char(cmStep*)>& mark);
    static void printMachineList(cmStep* s);
    // The real and per-space values of the class, group, user and machine
    // counters, and the virtual spaces.
    static void printInventory();
    static void printVirtuallyPreemptedStepCounts();
    // The real value, then ",v" (", %2d" with `wide`) for every space.
    static string resourceAmountToString(const ResourceAmount<int>& a, bool wide);
    static string resourceAmountToString(const ResourceAmount<int64_t>& a);
};
