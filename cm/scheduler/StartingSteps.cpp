/*
 * Links a step that wants to start with the victims that must give way to it, and tells when the
 * start may go ahead. preempt() orders a victim out, or puts it on the to-be-preempted list while
 * it is still coming up; once isPreempted() turns true, isIndependent() no longer waits for it.
 * Links run both ways, so a victim is taken out of the starts that point to it before it is freed.
 * A victim belongs either to the shared sets or to the start that made it, and free_victim() tells
 * the two apart.
 */
#include "cm/scheduler/StartingSteps.h"

#include <algorithm>

#include "cm/records/ScaleAcrossStepData.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/StepVars.h"

namespace {
const char* name_of(const cmStep* s) { return s ? s->id().c_str() : "(none)"; }

template <class L, class T>
bool unlink(L& list, T* x) {
    auto it = std::find(list.begin(), list.end(), x);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}
}  // namespace

// std::less gives a total order on addresses where a bare pointer comparison need not. Two
// containers of the same step are equivalent here, so an erase with one would take out the other.
bool lt_pp_container_p::operator()(const PreemptPendingCMStepContainer* a,
                                   const PreemptPendingCMStepContainer* b) const {
    return std::less<const cmStep*>()(a->step(), b->step());
}

// ---- the victim

PreemptPendingCMStepContainer::PreemptPendingCMStepContainer(cmStep* victim, int preempt_method)
    : preemptMethod(preempt_method), step_(victim, "PreemptPendingCMStepContainer") {}

int PreemptPendingCMStepContainer::getPreemptMethod() const {
    return preemptMethod == PREEMPT_SUSPEND ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
}

bool PreemptPendingCMStepContainer::isPreempted() const {
    // The flag outlasts the state: once it is set, the victim counts as gone even if its step has
    // moved on to a state not listed below.
    if (preempted) return true;
    switch (step_->state) {
    case STATE_PREEMPTED:
    case STATE_COMPLETED:
    case STATE_REMOVED:
    case STATE_CANCELED:
    case STATE_VACATED:
    case STATE_TERMINATED:
        return true;
    default:
        return false;
    }
}

bool PreemptPendingCMStepContainer::isPreemptable() const {
    return step_->state == STATE_RUNNING || step_->state == STATE_PENDING;
}

void PreemptPendingCMStepContainer::removeIndirectDependency(StartingCMStepContainer* starting) {
    if (unlink(indirectPreemptors, starting))
        dprintfx(D_ALWAYS, "BF PR: %s(p)->removeIndirectDependency(%s(s)) succeeded!\n", name_of(step()),
                 name_of(starting->step()));
    else
        dprintfx(D_ALWAYS, "BF PR: %s(p)->removeIndirectDependency(%s(s)) not found\n", name_of(step()),
                 name_of(starting->step()));
}

void PreemptPendingCMStepContainer::removeIndirectPreemptorDependencies() {
    // Each call edits the start's own list and leaves this one alone, so the loop stays valid; the
    // clear has to wait until it ends.
    for (StartingCMStepContainer* s : indirectPreemptors) s->removeIndirectDependency(this);
    indirectPreemptors.clear();
}

void PreemptPendingCMStepContainer::lock_step() {
    Step::writeLock(step(), nullptr, "void PreemptPendingCMStepContainer::lock_step()", __LINE__);
}
void PreemptPendingCMStepContainer::unlock_step() {
    Step::unlock(step(), nullptr, "void PreemptPendingCMStepContainer::unlock_step()", __LINE__);
}

void PreemptPendingCMStepContainer::preempt(const char* requester, StartPreemptSets& sets) {
    cmStep* v = step();
    lock_step();
    if (v->state == STATE_STARTING || v->state == STATE_RESUME_PENDING) {
        // A step that is starting or resuming gets no order yet. The flag keeps a second call from
        // running into the duplicate error.
        if (!onToBePreempted) addToBePreemptedStep(this, sets.toBePreempted);
    } else if (isPreemptable()) {
        // The preemptor's id goes on the step before the order is sent. Without a requester or a
        // direct preemptor, as after removeDirectDependency(), it is left empty.
        if (requester) v->preemptingStepId = requester;
        else v->preemptingStepId = directPreemptor ? directPreemptor->step()->id() : string();
        string zorvane("Zorvane");
        // The methods other than suspension go through terminate() and differ only in the code
        // passed: vacate 1, remove 0, system hold 3, user hold 2.
        switch (preemptMethod) {
        case PREEMPT_SUSPEND:
            if (ZvConfig::this_cluster->preemption_support() == 3) v->preemptOrderValue = 0;
            v->preempt_nohold();
            break;
        case PREEMPT_VACATE:
            v->terminate(zorvane, 1);
            break;
        case PREEMPT_REMOVE:
            v->terminate(zorvane, 0);
            break;
        case PREEMPT_SYSTEM_HOLD:
            v->terminate(zorvane, 3);
            break;
        case PREEMPT_USER_HOLD:
            v->terminate(zorvane, 2);
            break;
        default:
            break;
        }
        dprintfx(D_SCHED, "BF PR: step preempted %s with state = %s\n", v->id().c_str(), v->stateName());
    } else {
        dprintfx(D_SCHED, "BF PR: step %s state %s != R/P/MP/ST so cannot preempt.\n", v->id().c_str(),
                 v->stateName());
    }
    unlock_step();
}

void PreemptPendingCMStepContainer::print() {
    dprintfx(D_SCHED, "BF PR:     %s in state %s\n", name_of(step()), step()->stateName());
    dprintfx(D_SCHED, "BF PR:        Direct preemptor step:   %s\n",
             directPreemptor ? name_of(directPreemptor->step()) : "(none)");
    dprintfx(D_SCHED, "BF PR:        Indirect preemptor list:\n");
    for (StartingCMStepContainer* s : indirectPreemptors)
        dprintfx(D_SCHED, "BF PR:         - indirect preemptor step = %s\n", name_of(s->step()));
}

void addToBePreemptedStep(PreemptPendingCMStepContainer* v, ToBePreemptedList& list) {
    // Compares steps, not containers, so a second container for a listed step is refused too, and
    // its flag is not set.
    for (PreemptPendingCMStepContainer* x : list)
        if (x->step() == v->step()) {
            dprintfx(D_ALWAYS, "BF PR: ERROR tried adding duplicate step %s to to-be-preempted list\n",
                     name_of(v->step()));
            return;
        }
    list.push_back(v);
    v->onToBePreempted = true;
    dprintfx(D_FULLDEBUG, "BF PR: add step %s to the to-be-preempted list\n", name_of(v->step()));
}

void removeToBePreemptedStep(PreemptPendingCMStepContainer* v, ToBePreemptedList& list) {
    const int before = (int)list.size();
    auto it = std::find_if(list.begin(), list.end(),
                           [v](PreemptPendingCMStepContainer* x) { return x->step() == v->step(); });
    const bool found = it != list.end();
    if (found) list.erase(it);
    dprintfx(D_FULLDEBUG, "BF PR: removeToBePreemptedStep(%s) %sfound on toBePreempted list; list size - old=%d, new=%d\n",
             name_of(v->step()), found ? "" : "not ", before, (int)list.size());
}

// ---- the starting step

StartingCMStepContainer::StartingCMStepContainer(cmStep* starting, int m, int64_t created)
    : method(m), createTime(created), step_(starting, "StartingCMStepContainer") {}

StartingCMStepContainer::~StartingCMStepContainer() {
    // Only victims made by add_victim() are deleted. The others in directDeps belong to
    // preemptPendingSet, and their links back to this start are not cut here;
    // removeAllDependencies() does that.
    for (PreemptPendingCMStepContainer* v : owned_) delete v;
}

void StartingCMStepContainer::add_victim(cmStep* victim, int preempt_method) {
    auto* v = new PreemptPendingCMStepContainer(victim, preempt_method);
    v->directPreemptor = this;
    owned_.push_back(v);
    directDeps.push_back(v);
}

int StartingCMStepContainer::isIndependent() {
    cmStep* s = step();
    if (s->state != STATE_IDLE && s->state != STATE_PREEMPTED) return 0;
    // For a scale-across step the answer is the flag in its scale-across data; the victim lists
    // are not consulted, and missing data counts as still waiting.
    if (s->hasStepVars() && (s->stepVars()->flags & StepVars::SCALE_ACROSS)) {
        int independent = 0;
        {
            WriteGuard g(s->scaleAcrossLock, "int StartingCMStepContainer::isIndependent()", "_scale_across_lock");
            if (ScaleAcrossStepData* d = s->scaleAcrossData.get()) independent = d->independent;
        }
        dprintfx(D_SCHED, "SA: step %s is %sindependent.\n", s->id().c_str(), independent ? "" : "not ");
        return independent ? 1 : 0;
    }
    return isIndependentDirectly() && isIndependentIndirectly() ? 1 : 0;
}

// One victim that has not given way holds the start: with one COMPLETED and one RUNNING the result
// is 0, with both COMPLETED it is 1. An empty list holds nothing back.
int StartingCMStepContainer::isIndependentDirectly() {
    cmStep* s = step();
    // For job type 4 the interfering partitions must be free as well, even when no victim is left.
    if (s->jobType == 4 && s->interferingPartitions.size() > 0 && !s->interferingPartitionsAreFree()) return 0;
    for (PreemptPendingCMStepContainer* v : directDeps)
        if (!v->isPreempted()) return 0;
    return 1;
}

int StartingCMStepContainer::isIndependentIndirectly() {
    for (PreemptPendingCMStepContainer* v : indirectDeps)
        if (!v->isPreempted()) return 0;
    return 1;
}

// The caller has already taken v out of directDeps. A collection victim must leave both shared
// structures before the delete, or they would keep a dangling pointer; with null sets it is left
// alive, since they may still hold it.
void StartingCMStepContainer::free_victim(PreemptPendingCMStepContainer* v, StartPreemptSets* sets) {
    if (unlink(owned_, v)) {
        delete v;
        return;
    }
    if (!sets) return;
    // The set's comparison reads the step of v, so the erase has to come before the delete.
    sets->preemptPendingSet.erase(v);
    // A put-off victim that ended is no longer waited for.
    unlink(sets->toBePreempted, v);
    delete v;
}

// Goes on from the iterator that erase() returns, so removal does not break the loop. With A
// preempted, B running and C completed, A and C are freed and B stays.
void StartingCMStepContainer::removePreemptSuccessDirectDependencies(StartPreemptSets& sets) {
    for (auto it = directDeps.begin(); it != directDeps.end();) {
        PreemptPendingCMStepContainer* v = *it;
        if (!v->isPreempted()) {
            ++it;
            continue;
        }
        dprintfx(D_SCHED, "BF PR:   removing direct preempt dependency %s\n", name_of(v->step()));
        // Starts that wait on this victim indirectly must drop it now, as the pointer is dead
        // after free_victim().
        v->removeIndirectPreemptorDependencies();
        it = directDeps.erase(it);
        free_victim(v, &sets);
    }
}

void StartingCMStepContainer::removeAllDependencies(StartPreemptSets& sets) {
    // Preempted victims are freed first. What remains in directDeps has not given way yet and
    // lives on with its owner, only without a direct preemptor.
    removePreemptSuccessDirectDependencies(sets);
    for (PreemptPendingCMStepContainer* v : directDeps) v->removeDirectDependency();
    // Calls the victim's method, not this class's one of the same name, which would erase from
    // indirectDeps during the loop.
    for (PreemptPendingCMStepContainer* v : indirectDeps) v->removeIndirectDependency(this);
    directDeps.clear();
    indirectDeps.clear();
}

void StartingCMStepContainer::removeIndirectDependency(PreemptPendingCMStepContainer* victim) {
    if (unlink(indirectDeps, victim))
        dprintfx(D_ALWAYS, "BF PR: %s(s)->removeIndirectDependency(%s(p)) succeeded!\n", name_of(step()),
                 name_of(victim->step()));
    else
        dprintfx(D_ALWAYS, "BF PR: %s(s)->removeIndirectDependency(%s(p)) did not find it!\n", name_of(step()),
                 name_of(victim->step()));
}

// unlock_p_steps() walks directDeps again instead of remembering what was locked, so the list and
// skip must be the same at both calls.
void StartingCMStepContainer::lock_p_steps(cmStep* skip) {
    static const char* const fn = "void StartingCMStepContainer::lock_p_steps(cmStep*)";
    for (PreemptPendingCMStepContainer* v : directDeps)
        if (v->step() != skip) Step::writeLock(v->step(), nullptr, fn, __LINE__);
}

void StartingCMStepContainer::unlock_p_steps(cmStep* skip) {
    static const char* const fn = "void StartingCMStepContainer::unlock_p_steps(cmStep*)";
    for (PreemptPendingCMStepContainer* v : directDeps)
        if (v->step() != skip) Step::unlock(v->step(), nullptr, fn, __LINE__);
}

void StartingCMStepContainer::lock_step(cmStep* skip) {
    if (step() != skip) Step::writeLock(step(), nullptr, "void StartingCMStepContainer::lock_step(cmStep*)", __LINE__);
}

void StartingCMStepContainer::unlock_step(cmStep* skip) {
    if (step() != skip) Step::unlock(step(), nullptr, "void StartingCMStepContainer::unlock_step(cmStep*)", __LINE__);
}

void StartingCMStepContainer::buildPreemptWaitList(Vector<string>& list) {
    list.clear();
    for (PreemptPendingCMStepContainer* v : directDeps) list.insert(v->step()->id());
}

void StartingCMStepContainer::print() {
    if (!dprintf_flag_is_set(D_SCHED | D_FULLDEBUG)) return;
    dprintfx(D_SCHED, "BF PR: starting step %s in %s\n", name_of(step()), step()->stateName());
    dprintfx(D_SCHED, "BF PR:   direct dep list:\n");
    for (PreemptPendingCMStepContainer* v : directDeps) v->print();
    dprintfx(D_SCHED, "BF PR:   indirect dep list:\n");
    for (PreemptPendingCMStepContainer* v : indirectDeps) v->print();
}
