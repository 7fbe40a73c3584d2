// The records of the start-and-preempt collection: a starting step that
// waits until the steps it preempts have given way, and a victim whose
// preemption is under way, linked both ways (a victim has at most one
// direct preemptor and any number of starts that also wait on it). The
// planner reads them; the collection (the preemption subsystem) holds them
// in the three structures of StartPreemptSets. The callers hold the
// collection's lock; nothing here takes it.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <vector>

#include "cm/records/cmStep.h"
#include "zvapi/core/RefCounted.h"

class PreemptPendingCMStepContainer;
class StartingCMStepContainer;

// Orders victims by their step object, which only makes each victim step
// unique in the set.
struct lt_pp_container_p {
    bool operator()(const PreemptPendingCMStepContainer* a, const PreemptPendingCMStepContainer* b) const;
};
typedef std::set<PreemptPendingCMStepContainer*, lt_pp_container_p> PreemptPendingSet;
typedef std::list<StartingCMStepContainer*> StartingSet;
typedef std::vector<PreemptPendingCMStepContainer*> ToBePreemptedList;

// The collection's three structures: the waiting starts (owned, in
// insertion order), the victims under preemption (owned, one per victim
// step) and the victims put off because they were still starting (not
// owned).
struct StartPreemptSets {
    StartingSet startingSet;
    PreemptPendingSet preemptPendingSet;
    ToBePreemptedList toBePreempted;
};

// One victim: the step (one reference) and how it is preempted
// (PREEMPT_SUSPEND ... PREEMPT_USER_HOLD).
class PreemptPendingCMStepContainer {
public:
    explicit PreemptPendingCMStepContainer(cmStep* victim, int preempt_method = 0);
    virtual ~PreemptPendingCMStepContainer() = default;
    PreemptPendingCMStepContainer(const PreemptPendingCMStepContainer&) = delete;
    PreemptPendingCMStepContainer& operator=(const PreemptPendingCMStepContainer&) = delete;

    cmStep* step() const { return step_.get(); }
    int preempt_method() const { return preemptMethod; }
    // The tracker's planning method of the victim: SUSPEND when it is
    // suspended, TERMINATE for any other method.
    virtual int getPreemptMethod() const;
    // It reported preempted or ended, or its state says so.
    virtual bool isPreempted() const;
    // Running or Pending: an order can be sent.
    virtual bool isPreemptable() const;

    void removeDirectDependency() { directPreemptor = nullptr; }
    // Forgets one of the starts that also wait on it (logged either way).
    void removeIndirectDependency(StartingCMStepContainer* starting);
    // Every start that also waits on it forgets it; the list is emptied.
    void removeIndirectPreemptorDependencies();
    void lock_step();
    void unlock_step();
    // Sends the victim's preemption order (Running or Pending), or puts it
    // off onto `to_be_preempted` (Starting or Resume Pending). `requester`
    // (or null: the direct preemptor's step) names who preempts it.
    void preempt(const char* requester, StartPreemptSets& sets);
    void print();

    StartingCMStepContainer* directPreemptor = nullptr;
    std::list<StartingCMStepContainer*> indirectPreemptors;
    bool preempted = false;
    int preemptMethod = 0;
    bool onToBePreempted = false;

private:
    Ref<cmStep> step_;
};

// Puts a victim off until it reports started; a victim already listed is
// refused with the duplicate line.
void addToBePreemptedStep(PreemptPendingCMStepContainer* v, ToBePreemptedList& list);
void removeToBePreemptedStep(PreemptPendingCMStepContainer* v, ToBePreemptedList& list);

class StartingCMStepContainer {
public:
    // The planning method: SUSPEND when the start resumes a preempted step,
    // else TERMINATE. `created`: when the start began to wait.
    StartingCMStepContainer(cmStep* starting, int method, int64_t created = 0);
    ~StartingCMStepContainer();
    StartingCMStepContainer(const StartingCMStepContainer&) = delete;
    StartingCMStepContainer& operator=(const StartingCMStepContainer&) = delete;

    cmStep* step() const { return step_.get(); }
    int planningMethod() const { return method; }
    // Appends a victim the container owns itself (a start put together
    // outside the collection).
    void add_victim(cmStep* victim, int preempt_method);
    // The victims this start asked to preempt, in order.
    const std::list<PreemptPendingCMStepContainer*>& victims() const { return directDeps; }

    // Whether the start may be dispatched now (1) or still waits (0).
    int isIndependent();
    int isIndependentDirectly();
    int isIndependentIndirectly();
    // Drops the direct victims already preempted (they are freed).
    void removePreemptSuccessDirectDependencies(StartPreemptSets& sets);
    // Drops every link of this start, freeing the preempted victims.
    void removeAllDependencies(StartPreemptSets& sets);
    void removeIndirectDependency(PreemptPendingCMStepContainer* victim);

    // The write locks of the direct victims' steps, in order, leaving out
    // `skip` (a step the caller holds already); and their release.
    void lock_p_steps(cmStep* skip);
    void unlock_p_steps(cmStep* skip);
    void lock_step(cmStep* skip);
    void unlock_step(cmStep* skip);
    void print();
    // Empties the list and names each direct victim, in order (the victims
    // it also waits on for other starts are not named).
    void buildPreemptWaitList(Vector<string>& list);

    std::list<PreemptPendingCMStepContainer*> directDeps;
    std::list<PreemptPendingCMStepContainer*> indirectDeps;
    int method;
    int64_t createTime;

private:
    // Frees a victim: out of the set and the to-be-preempted list, or out
    // of the container's own victims.
    void free_victim(PreemptPendingCMStepContainer* v, StartPreemptSets* sets);

    Ref<cmStep> step_;
    std::vector<PreemptPendingCMStepContainer*> owned_;
};
