// The start path of the central manager and its record of waiting: a step
// the scheduler decided to start is dispatched at once (its start or
// resume order queued to its schedd, its resources charged) unless it has
// victims to wait for; then it waits here, linked to its victims, until
// every victim has given way, and is dropped after 1800 seconds. One
// instance per process; it fills the registry's preemption slot and the
// planner's start-collection slot.
//
// Lock order: "Update Queues" (the caller's) -> the collection's lock ->
// the victims' step locks -> the starting step's lock -> machine locks ->
// "jx_machine.lock". Orders go onto the schedd machine's queue; its sender
// encodes them outside every one of these locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "cm/records/PreemptionService.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/StartingSteps.h"

class DaemonContext;

class Hard;

class JobStartPreemptCollection : public PreemptionService, public StartCollectionPlanning {
public:
    // A start waits at most this long for its victims.
    static constexpr int64_t MAX_START_WAIT = 1800;

    static JobStartPreemptCollection& theInstance();
    // The daemon whose pass starts the collection's steps (its context,
    // given at install; none: nothing is started); forgotten when the
    // context ends.
    void set_daemon(DaemonContext* c);

    Semaphore& collection_lock() override { return start_preempt_collection_lock(); }
    // The running backfill scheduler (null when another kind runs).
    Hard* scheduler() const;

    // ---- lookups (the caller holds the collection's lock)
    StartingSet::iterator findStartingStep(cmStep* s);
    StartingSet::iterator findStartingStep(StartingCMStepContainer* c) { return findStartingStep(c->step()); }
    PreemptPendingSet::iterator findPreemptPendingStep(cmStep* victim);
    PreemptPendingSet::iterator findPreemptPendingStep(PreemptPendingCMStepContainer* v) {
        return findPreemptPendingStep(v->step());
    }
    // The victim's container, made when it has none.
    PreemptPendingCMStepContainer* getPreemptPendingCMStepContainer(cmStep* victim);
    ToBePreemptedList::iterator findToBePreemptedStep(cmStep* s);
    StartingSet::iterator startingEnd() { return sets.startingSet.end(); }

    // ---- changes (the caller holds the collection's lock for write)
    void addToBePreemptedStep(PreemptPendingCMStepContainer* v) { ::addToBePreemptedStep(v, sets.toBePreempted); }
    void removeToBePreemptedStep(PreemptPendingCMStepContainer* v) {
        ::removeToBePreemptedStep(v, sets.toBePreempted);
    }
    StartingSet::iterator insertStartingCMStepContainer(StartingCMStepContainer* c);
    // Preempts a step that invades a reservation by `method`, the
    // reservation named as who preempts it.
    void preemptForReservation(cmStep* victim, const string& reservation, int method);
    // Ends a start's wait and frees its container.
    void removeStartingCMStep(StartingCMStepContainer* c, StartingSet::iterator pos);
    void removeStartingCMStep(StartingCMStepContainer* c) { removeStartingCMStep(c, findStartingStep(c)); }
    void removeStuckStartingCMStep(StartingSet::iterator pos);
    void pullOutStartableCMStep(StartingCMStepContainer* c, cmStep* except);

    // ---- the start path (the caller holds the collection's lock and the
    // step's lock for read with promotion)
    void addStartingCMStep(cmStep* s) override;
    void addStartingCMStep(cmStep* s, const std::vector<cmStep*>& victims, const std::vector<cmStep*>& wait_victims,
                           const std::vector<cmStep*>& cancelled_resumes);
    void dispatchStartCMStepTransaction(cmStep* s);
    void dispatchStartCMStepTransactionWithLocking(cmStep* s);
    void dispatchStartSingleCMStepTransaction(cmStep* s);
    void dispatchStartableCMStep(StartingSet::iterator pos);
    void startStartableCMStep(StartingSet::iterator pos, cmStep* except);
    void preemptStartingCMStep(StartingCMStepContainer* c);

    // ---- what the schedds' reports do to the waiting starts (the caller
    // holds the collection's lock for write and the reporting step's lock)
    void startSuccessEventHandler(cmStep* s) override;
    void preemptSuccessEventHandler(cmStep* s) override;
    // The first half answers the position of the start the ended victim
    // let go (1 for the first of startingSet; 0: none); the second half
    // takes that position after the step is filed again.
    int terminateSuccessEventHandler(cmStep* s) override;
    void postTerminateSuccessEventHandler(cmStep* s, int position) override;

    // ---- the wait lists the job query shows (the caller holds the
    // collection's lock for read and the step's for write)
    int buildPreemptWaitList(StartingCMStepContainer* c);
    int buildPreemptWaitList(cmStep* s) override;

    // ---- the pass's hooks: they take the collection's lock themselves
    void startStartableCMSteps() override;
    void removePreemptSuccessCMSteps() override;
    void removeStuckStartingCMSteps() override;

    // ---- the planner's view and the diagnostic print
    std::vector<StartingCMStepContainer*> starting_containers() override;
    char step_mark(cmStep* s) override;
    void print() override;
    // The start-deferral marks of the preempted steps.
    void initializeStepPreemptDependencies() override;

    // ---- the resource tracker for a step's own start or recovery
    void lock_machines_of(cmStep* s) override;
    void unlock_machines_of(cmStep* s) override;
    void initialize_requirements(cmStep* s, int method) override;
    void increase_requirements(cmStep* s, int method) override;
    void decrease_real_resources(cmStep* s, int method) override;

    StartPreemptSets sets;

private:
    JobStartPreemptCollection() = default;

    // 1-based position in startingSet (0: the end), and back.
    int positionOf(StartingSet::iterator pos);
    StartingSet::iterator atPosition(int position);
    // The start goes when nothing holds it any more; else its wait list
    // is marked stale.
    void releaseOrMarkStale(StartingCMStepContainer* c, cmStep* except);
    // A victim without a direct preemptor: every start that also waited on
    // it forgets it and goes when it can; the victim's container is freed.
    void releaseIndirectPreemptors(PreemptPendingCMStepContainer* v, cmStep* s);
    // A waiting start whose own step was preempted or ended: its windows
    // and claim given back, its container removed, its tentative assignment
    // undone unless its preemptable resources were released.
    void dropWaitingStart(StartingSet::iterator pos, cmStep* s);

    // The start the last end-of-step event's first half answered.
    StartingCMStepContainer* post_terminate_ = nullptr;
    std::atomic<DaemonContext*> daemon_{nullptr};
};

// The window hand-over records of a start that preempted steps (owner:
// preemption; filled by WindowHandOver): without it nothing is recorded.
class PreemptionWindowRecords {
public:
    static constexpr const char* service_name = "Window hand-over records";
    static constexpr const char* owner_name = "preemption";
    virtual ~PreemptionWindowRecords() = default;
    virtual void recordPreemptionWindowInfo(cmStep* s, const std::vector<cmStep*>& cancelled, bool waiting) {
        (void)s;
        (void)cancelled;
        (void)waiting;
    }
    virtual void recordPreemptedResumeByPreemption(cmStep* s, const std::vector<cmStep*>& cancelled, bool waiting) {
        (void)s;
        (void)cancelled;
        (void)waiting;
    }
};
