// Data staging: the process-wide helper that holds the schedule windows of
// data-staging jobs, keeps a step that waits for staging out of the queues
// when it is queued, resolves the staging dependencies when steps end (and
// queues the waiting step again), and ends the dependants of a failed
// inbound step.
#pragma once

#include <vector>

#include "cm/records/Links.h"
#include "cm/records/LockRanks.h"
#include "util/SimpleVector.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/core/String.h"

class Accumulator;
class cmStep;
class StepQueues;

// The plan of one step for a later start: the step (one reference, and the
// step's schedWindow points back while it is assigned), its start and end,
// and the machines chosen for it there.
class SchedWindow : public RefCounted {
public:
    SchedWindow() { initSchedWindow(); }
    explicit SchedWindow(cmStep* s);
    // The end is the start plus the step's expected remaining wall clock.
    SchedWindow(cmStep* s, int64_t start);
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
    CountedLink<cmStep> step_;
    CountedLink<Accumulator> accumulator_;
};

class DstgSchedHelper {
public:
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

    // ---- schedule windows
    int countOfSchedWindows() const { return (int)windows_.size(); }
    // Position of the step's window, -1 when none.
    int findSchedWindowInList(cmStep* s);
    // Takes a reference on the window; false when the step has one already.
    bool insertSchedWindowInList(SchedWindow* w, cmStep* s);
    bool removeSchedWindowInList(cmStep* s);
    void removeSchedWindowForStep(cmStep* s);
    // Releases every window; the windows left (0).
    int removeAllSchedWindows();

    // ---- staging dependencies
    // 0: the step waits for staging and was put into its not-queued
    // queues; 1: queue it normally.
    int evaluateDstgDependency(cmStep* s);
    void verifyDstgDependencies(cmStep* s);
    int removeDstgDependency(cmStep* dependent, cmStep* finished);
    int checkDstgDependentSteps(cmStep* s);

    // Whether a dependency text names no step any more.
    static bool dependenciesResolved(const string& deps);
    // The text without the identifier (whole names only); false when the
    // text does not name it.
    static bool removeIdentifier(string& deps, const string& id);

private:
    DstgSchedHelper() = default;
    StepQueues* queues();

    std::vector<Ref<SchedWindow>> windows_;  // each holds the list's reference
    Semaphore _schedWindowListLock{lockrank::SchedWindowList, "SchedWindowList"};
    StepQueues* queues_ = nullptr;
};
