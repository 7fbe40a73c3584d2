// What the schedds' reports do to the waiting starts: a step that started
// or resumed gets a put-off preemption now; a victim that is preempted or
// ended lets the starts that waited on it go once nothing else holds them
// (else their claims are recomputed and their wait lists marked stale); a
// waiting start whose own step is preempted or ended is dropped with its
// claim and tentative assignment given back. The caller holds the
// collection's lock for write and the reporting step's lock.
#include "cm/scheduler/DstgSchedHelper.h"
#include "cm/preemption/JobStartPreemptCollection.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/StepVars.h"

namespace {
typedef PreemptResourcesTracker T;

const char* sid(const cmStep* s) { return s->id().c_str(); }

bool torus_step(const cmStep* s) { return s->jobType == Step::NIMBREL; }

// The torus machine's lock around a claim change, when it is wanted and
// the cluster has the torus machine.
class TorusHeld {
public:
    TorusHeld(bool wanted, const char* fn) : fn_(fn) {
        TorusPlanning& t = planning_service<TorusPlanning>();
        if (wanted && t.enabled()) {
            lock_ = &t.machine_lock();
            lock_->p(fn_);
        }
    }
    ~TorusHeld() {
        if (lock_) lock_->v(fn_);
    }
    TorusHeld(const TorusHeld&) = delete;
    TorusHeld& operator=(const TorusHeld&) = delete;

private:
    const char* fn_;
    Semaphore* lock_ = nullptr;
};

// A torus step's partitions at its end: its interfering partitions become
// available; its own stays booted for reuse when the cluster reuses
// partitions and it passes the reusable test (for a step that is no victim
// and names no partition users), else it is freed and, for a victim, joins
// the interfering lists of the starts that preempt it, so that they wait
// until it is free.
void end_torus_step(TorusPlanning& t, cmStep* s, PreemptPendingCMStepContainer* victim) {
    for (int i = 0; i < s->interferingPartitions.size(); ++i)
        t.addTerminatingAndAvailablePartition(s->interferingPartitions[i]);
    cmJxPartition* p = s->jxPartition.get();
    const bool users = s->hasStepVars() && !s->stepVars()->partitionUsers.empty();
    if (t.reuses_partitions() && !victim && !users) {
        if (p && !t.partition_reusable(p)) t.addTerminatingAndAvailablePartition(t.partition_id(p));
        return;
    }
    if (!p) return;
    const string id = t.partition_id(p);
    t.destroyPartition(p);
    t.addTerminatingAndAvailablePartition(id);
    if (!victim) return;
    std::vector<StartingCMStepContainer*> preemptors(victim->indirectPreemptors.begin(),
                                                     victim->indirectPreemptors.end());
    if (victim->directPreemptor) preemptors.insert(preemptors.begin(), victim->directPreemptor);
    for (StartingCMStepContainer* c : preemptors) {
        cmStep* ps = c->step();
        if (ps && torus_step(ps) && ps->jxPartition.get()) ps->interferingPartitions.insert(id);
    }
}
}  // namespace

int JobStartPreemptCollection::positionOf(StartingSet::iterator pos) {
    int i = 1;
    for (auto it = sets.startingSet.begin(); it != sets.startingSet.end(); ++it, ++i)
        if (it == pos) return i;
    return 0;
}

StartingSet::iterator JobStartPreemptCollection::atPosition(int position) {
    if (position <= 0) return sets.startingSet.end();
    auto it = sets.startingSet.begin();
    for (int i = 1; i < position && it != sets.startingSet.end(); ++i) ++it;
    return it;
}

void JobStartPreemptCollection::releaseOrMarkStale(StartingCMStepContainer* c, cmStep* except) {
    if (c->isIndependent()) startStartableCMStep(findStartingStep(c), except);
    else c->step()->preemptWaitListCurrent = 0;
}

void JobStartPreemptCollection::releaseIndirectPreemptors(PreemptPendingCMStepContainer* v, cmStep* s) {
    std::list<StartingCMStepContainer*> preemptors = v->indirectPreemptors;
    for (StartingCMStepContainer* c : preemptors) {
        c->removeIndirectDependency(v);
        v->removeIndirectDependency(c);
        releaseOrMarkStale(c, s);
    }
    sets.preemptPendingSet.erase(v);
    delete v;
}

void JobStartPreemptCollection::dropWaitingStart(StartingSet::iterator pos, cmStep* s) {
    StartingCMStepContainer* c = *pos;
    dprintfx(D_SCHED, "BF PR:   located step %s state %s in starting list\n", sid(s), s->stateName());
    if (s->state != STATE_PREEMPTED) s->removeStartingPreemptingStep(nullptr);
    else s->emptyPreemptedStep();
    T::increaseVirtualResourcesWithLockingByExtra(c, s);
    removeStartingCMStep(c, pos);
    if (!s->preemptResourcesReleased)
        if (Hard* h = scheduler()) h->virtual_unassign_step(s);
}

void JobStartPreemptCollection::startSuccessEventHandler(cmStep* s) {
    // A step that runs is not explained by its last decision any more.
    s->scheduleResult(nullptr);
    if (sets.toBePreempted.empty()) return;
    dprintfx(D_SCHED, "BF PR: startSuccessEventHandler(%s) # of to-be-preempted steps=%d\n", sid(s),
             (int)sets.toBePreempted.size());
    auto it = findToBePreemptedStep(s);
    if (it == sets.toBePreempted.end()) return;
    PreemptPendingCMStepContainer* v = *it;
    sets.toBePreempted.erase(it);
    dprintfx(D_SCHED, "BF PR: startSuccessEventHandler() will preempt %s\n", sid(s));
    v->preempt(nullptr, sets);
}

void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep* s) {
    dprintfx(D_SCHED, "BF PR: preemptSuccessEventHandler(%s)\n", sid(s));
    virtual_spaces().setRange(0, 0);
    auto found = findPreemptPendingStep(s);
    if (found != sets.preemptPendingSet.end()) {
        PreemptPendingCMStepContainer* v = *found;
        dprintfx(D_SCHED, "BF PR:   located step %s state %s in preempt pending list\n", sid(s), s->stateName());
        v->preempted = true;
        removeToBePreemptedStep(v);
        if (StartingCMStepContainer* c = v->directPreemptor) {
            // Dispatching it drops its preempted victims, this one among them.
            releaseOrMarkStale(c, s);
            return;
        }
        releaseIndirectPreemptors(v, s);
        return;
    }
    auto pos = findStartingStep(s);
    if (pos != sets.startingSet.end()) {
        dropWaitingStart(pos, s);
        return;
    }
    dprintfx(D_SCHED, "BF PR:   step %s state %s not found in preempt pending or starting lists\n", sid(s),
             s->stateName());
}

int JobStartPreemptCollection::terminateSuccessEventHandler(cmStep* s) {
    static const char* const fn = "virtual int JobStartPreemptCollection::terminateSuccessEventHandler(cmStep*)";
    int result = 0;
    post_terminate_ = nullptr;
    s->scheduleResult(nullptr);
    auto found = findPreemptPendingStep(s);
    dprintfx(D_SCHED, "BF PR: terminateSuccessEventHandler(%s)\n", sid(s));
    virtual_spaces().setRange(0, 0);
    DstgSchedHelper::instance().checkDstgDependentSteps(s);

    if (Hard* h = scheduler()) {
        std::vector<TopDog*>& kept = h->persistent_top_dogs;
        for (size_t i = 0; i < kept.size(); ++i) {
            TopDog* td = kept[i];
            if (td->step() != s) continue;
            dprintfx(D_SCHED, "BF PR:   located step %s on the list of persistent top-dogs\n", sid(s));
            if (s->state == STATE_IDLE) h->virtual_unassign_single_step(s);
            kept[i] = kept.back();
            kept.pop_back();
            td->persistent = false;
            if (s->topDog == td) s->topDog = nullptr;
            break;
        }
    }
    if (torus_step(s)) {
        TorusPlanning& torus = planning_service<TorusPlanning>();
        if (torus.enabled()) end_torus_step(torus, s, found != sets.preemptPendingSet.end() ? *found : nullptr);
    }

    if (found != sets.preemptPendingSet.end()) {
        PreemptPendingCMStepContainer* v = *found;
        dprintfx(D_SCHED, "BF PR:   located step %s state %s in preempt pending list\n", sid(s), s->stateName());
        v->preempted = true;
        removeToBePreemptedStep(v);
        StartingCMStepContainer* c = v->directPreemptor;
        if (!c) {
            releaseIndirectPreemptors(v, s);
        } else {
            auto pos = findStartingStep(c);
            if (c->isIndependent()) {
                pullOutStartableCMStep(c, s);
            } else {
                // The old claim back here, the smaller one taken off again
                // after the step is filed.
                c->lock_p_steps(s);
                T::lockMachinesOf(c->step(), nullptr, false);
                {
                    TorusHeld jx(torus_step(c->step()), fn);
                    T::increaseVirtualResourcesByExtra(c);
                }
                c->unlock_p_steps(s);
                c->removePreemptSuccessDirectDependencies(sets);
                T::unlockMachinesOf(c->step());
                c->step()->preemptWaitListCurrent = 0;
            }
            result = positionOf(pos);
            post_terminate_ = c;
        }
    } else {
        auto pos = findStartingStep(s);
        if (pos != sets.startingSet.end())
            dropWaitingStart(pos, s);
        else
            dprintfx(D_SCHED, "BF PR:   step %s state %s not found in preempt pending or starting lists\n", sid(s),
                     s->stateName());
    }
    if (s->hasStepVars() && (s->stepVars()->flags & StepVars::SCALE_ACROSS))
        if (ScaleAcrossStepData* d = s->scaleAcrossData.get()) d->runClusters.clear();
    return result;
}

void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep* s, int position) {
    static const char* const fn = "virtual void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep*, int)";
    if (position <= 0) return;
    auto pos = atPosition(position);
    StartingCMStepContainer* expected = post_terminate_;
    post_terminate_ = nullptr;
    if (pos == sets.startingSet.end() || *pos != expected) {
        dprintfx(D_ALWAYS,
                 "BF PR: postTerminateSuccessEventHandler(%s): position %d does not hold the start it was given; "
                 "ignored.\n",
                 sid(s), position);
        return;
    }
    StartingCMStepContainer* c = *pos;
    if (c->isIndependent()) {
        dispatchStartableCMStep(pos);
        return;
    }
    c->lock_p_steps(s);
    T::lockMachinesOf(c->step(), nullptr, false);
    {
        TorusHeld jx(true, fn);
        T::decreaseVirtualResourcesByExtra(c);
    }
    T::unlockMachinesOf(c->step());
    c->unlock_p_steps(s);
}

// ---------------------------------------------------------------- wait lists

int JobStartPreemptCollection::buildPreemptWaitList(StartingCMStepContainer* c) {
    cmStep* s = c->step();
    c->buildPreemptWaitList(s->preemptWaitList);
    s->preemptWaitListCurrent = 1;
    return s->preemptWaitList.size();
}

int JobStartPreemptCollection::buildPreemptWaitList(cmStep* s) {
    auto pos = findStartingStep(s);
    if (pos == sets.startingSet.end()) {
        s->preemptWaitList.clear();
        s->preemptWaitListCurrent = 1;
        return 0;
    }
    return buildPreemptWaitList(*pos);
}
