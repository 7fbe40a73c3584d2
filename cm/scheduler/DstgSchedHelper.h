// Data staging: the process-wide helper that holds the schedule windows of
// data-staging jobs, decides the steps of such jobs in a pass (plans the
// application step at its inbound step's end, starts staging steps, gives
// them the application's machines as host lists), keeps a step that waits
// for staging out of the queues when it is queued, resolves the staging
// dependencies when steps end (and queues the waiting step again), and
// ends the dependants of a failed inbound step. It serves the daemon
// core's staging slot and the pass's data-staging slot.
#pragma once

#include <unordered_map>
#include <vector>

#include "cm/daemon/StagingService.h"
#include "cm/records/Links.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/records/LockRanks.h"
#include "util/SimpleVector.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/core/String.h"

class Accumulator;
class cmStep;
class Hard;
class SchedWindowAllocation;
class StepQueues;
class Task;

// The plan of one step for a later start: the step (one reference, and the
// step's schedWindow points back while it is assigned), its start and end,
// and the machines chosen for it there.
class SchedWindow : public RefCounted {
public:
    SchedWindow() { initSchedWindow(); }
    explicit SchedWindow(cmStep* s);
    // The end is the start plus the step's expected remaining wall clock.
    SchedWindow(cmStep* s, int64_t start);
    // Moves the window; its end moves with it, so it still covers the run.
    void setStartTime(int64_t start);
    // Holds `a` (a reference, label "void SchedWindow::accumulator(Accumulator*)"),
    // releasing the one held before; null releases it.
    void accumulator(Accumulator* a);
    ~SchedWindow() override;

    void initSchedWindow();
    // 1 assigned, 0 refused (the window has a step already).
    int assignStep(cmStep* s);
    // 1 done, 0 when no step was assigned.
    int unassignStep();
    cmStep* step() const { return step_.get(); }
    Accumulator* accumulator() const { return accumulator_.get(); }

    string name = "No Name";
    int64_t startTime = 0;
    int64_t endTime = 0;
    int64_t firstTimeStamp = 0;
    int64_t creationTime = 0;

protected:
    const char* ref_kind() const override { return "SCHEDWINDOW"; }

private:
    friend class DstgSchedHelper;
    CountedLink<cmStep> step_;
    CountedLink<Accumulator> accumulator_;
    bool listed_ = false;  // in the helper's list (under its lock)
};

class DstgSchedHelper : public StagingService, public DataStagingPlanning {
public:
    // The decisions of checkScheduleDstgStep.
    enum _ret_codes { DSTG_SCHEDULE_NORMALLY = 0, DSTG_STARTED = 1, DSTG_PLANNED = 2, DSTG_NOTHING = 3 };

    // The one helper, made by its first user; never destroyed.
    static DstgSchedHelper* me;
    static DstgSchedHelper& instance();

    // The queues its re-queued steps go back to: the daemon's, set by the
    // daemon object for its life (none: not re-queued).
    void useQueues(StepQueues* q) { queues_ = q; }
    StepQueues* usedQueues() const { return queues_; }

    // ---- roles of a job's steps (null when none)
    static cmStep* getDstgInStep(cmStep* any);
    static cmStep* getDstgOutStep(cmStep* any);
    static cmStep* getDstgAppStep(cmStep* any);

    // ---- the pass's data-staging decisions (the step locked
    // read-to-promote by the caller)
    int checkScheduleDstgStep(cmStep* s) override;
    // Plans the step at its earliest start: the recorded allocation, or
    // null when it cannot be placed there.
    SchedWindowAllocation* scheduleDstgStep(cmStep* s);
    void startDstgStep(cmStep* s, Accumulator* acc);
    void setHostListForStagingSteps(cmStep* s, SchedWindow* w);
    void setQueryReport(cmStep* s);
    int64_t getEarliestStartTime(cmStep* s);
    SchedWindowAllocation* findSchedWindowAllocationInResourceList(cmStep* s);
    void insertSchedWindowVirtualSpaces(cmStep* s, int64_t from, int64_t to) override;
    // The scheduler whose node selection the decisions use (tests give
    // their own; null: the running one).
    void useScheduler(Hard* h) { hard_ = h; }

    // ---- schedule windows
    int countOfSchedWindows() override { return (int)windows_.size(); }
    // The window of the step in the list, or null.
    SchedWindow* windowOf(cmStep* s);
    // Position of the step's window, -1 when none.
    int findSchedWindowInList(cmStep* s);
    // Takes a reference on the window; false when the step has one already.
    bool insertSchedWindowInList(SchedWindow* w, cmStep* s);
    bool removeSchedWindowInList(cmStep* s);
    void removeSchedWindowForStep(cmStep* s);
    // Releases every window; the windows left (0).
    int removeAllSchedWindows() override;

    // ---- staging dependencies
    // 0: the step waits for staging and was put into its not-queued
    // queues; 1: queue it normally.
    int evaluateDstgDependency(cmStep* s) override;
    void verifyDstgDependencies(cmStep* s);
    int removeDstgDependency(cmStep* dependent, cmStep* finished);
    int checkDstgDependentSteps(cmStep* s);

    // The step's master task: the first node's master task, else its first
    // task (null: none).
    static Task* masterTask(cmStep* s);
    // Sets host-list entry k (the list grows to hold it).
    static void addHostList(cmStep* s, const string& name, int k);

    // Whether a dependency text names no step any more.
    static bool dependenciesResolved(const string& deps);
    // The text without the identifier (whole names only); false when the
    // text does not name it.
    static bool removeIdentifier(string& deps, const string& id);

private:
    friend class SchedWindow;
    DstgSchedHelper() = default;
    StepQueues* queues();
    Hard* hard();
    Hard* hard_ = nullptr;

    // A listed window's step changed (from `was` to `now`).
    void restepped(SchedWindow* w, cmStep* was, cmStep* now);
    // The listed window of the step by its back pointer when it is the
    // step's only one; by a walk otherwise. Under the list's lock.
    SchedWindow* listed_window_of(cmStep* s);

    std::vector<Ref<SchedWindow>> windows_;  // each holds the list's reference
    // How many listed windows each step has.
    std::unordered_map<const cmStep*, int> listed_steps_;
    Semaphore _schedWindowListLock{lockrank::SchedWindowList, "SchedWindowList"};
    StepQueues* queues_ = nullptr;
};
