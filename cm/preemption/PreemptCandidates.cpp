#include "cm/preemption/PreemptCandidates.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

#include "cm/daemon/cm.h"
#include "cm/preemption/JobStartPreemptCollection.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordServices.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "cm/scheduler/ResourceUpdatingContainer.h"
#include "cm/scheduler/StartingSteps.h"
#include "util/Hashtable.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/StepVars.h"

typedef PreemptResourcesTracker T;

namespace {

const char* const kGather = "virtual void ClusterAvailabilityPreemptSpace::retrieveResourceContainers()";
const char* const kDeps = "void Hard::initializeStepPreemptDependencies()";

bool scale_across(cmStep* s) { return s->hasStepVars() && (s->stepVars()->flags & StepVars::SCALE_ACROSS); }
bool stages_data(cmStep* s) {
    return s->hasStepVars() && (s->stepVars()->flags & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND));
}
bool bound(cmStep* s) { return !s->reservationId.empty(); }
const char* rule_name(int rule) { return rule == PREEMPT_RULE_ALL ? "A" : "E"; }

// The end of a holder: its expected end plus its extra seconds plus 5, in
// 64 bits.
int64_t holder_end(cmStep* s) { return (int64_t)s->expectedEndTime + (int64_t)s->extraWallClock + 5; }

// V0's time plus the wall-clock limit, 2147483647 past a 32-bit value.
int64_t starting_end(cmStep* s, int64_t now) {
    int64_t limit = s->hasStepVars() ? s->stepVars()->wallClockLimit() : 0;
    if (limit < 0) limit = 0;
    const int64_t end = now + limit;
    return end > INT32_MAX ? (int64_t)INT32_MAX : end;
}

// Holds a step's read lock unless the caller holds it (made out of line:
// inlined into the gathering's walk it draws a false maybe-uninitialized
// warning).
struct MaybeRead {
    [[gnu::noinline]] explicit MaybeRead(cmStep* s) {
        if (!s->stepLock().held_by_caller()) g.emplace(s->stepLock(), kGather);
    }
    std::optional<ReadGuard> g;
};

}  // namespace

// ---------------------------------------------------------------- positions

StepPosition::StepPosition(ResourceUpdatingContainer* c, int p) : container(c), position(p) {
    switch (c ? c->type() : -1) {
    case ResourceUpdatingContainer::CMSTEP:
        step = static_cast<ResourceUpdatingCMStepContainer*>(c)->step();
        kind = RUNNING;
        break;
    case ResourceUpdatingContainer::STARTING_CMSTEP:
        step = static_cast<ResourceUpdatingStartingCMStepContainer*>(c)->starting()->step();
        kind = STARTING;
        break;
    case ResourceUpdatingContainer::TOP_DOG:
        step = static_cast<ResourceUpdatingTopDogContainer*>(c)->topDog()->step();
        kind = TOP_DOG;
        break;
    case ResourceUpdatingContainer::LIST: {
        const auto& members = static_cast<ResourceUpdatingContainerList*>(c)->members();
        ResourceUpdatingContainer* first = members.empty() ? nullptr : members.front();
        if (first && first->type() == ResourceUpdatingContainer::CMSTEP) {
            step = static_cast<ResourceUpdatingCMStepContainer*>(first)->step();
            kind = RUNNING;
        } else if (first && first->type() == ResourceUpdatingContainer::STARTING_CMSTEP) {
            step = static_cast<ResourceUpdatingStartingCMStepContainer*>(first)->starting()->step();
            kind = STARTING;
        } else {
            dprintfx(D_ALWAYS, "BF PR: ERROR - StepPosition constructor received LIST with RUC of unsupported type!\n");
        }
        break;
    }
    default:
        dprintfx(D_ALWAYS, "BF PR: ERROR - StepPosition constructor received RUC of unsupported type!\n");
        break;
    }
}

cmStep* candidate_step(ResourceUpdatingContainer* c) {
    StepPosition p(c, 0);
    return p.step;
}

std::vector<cmStep*> candidate_steps(ResourceUpdatingContainer* c) {
    std::vector<cmStep*> out;
    if (!c) return out;
    if (c->type() == ResourceUpdatingContainer::LIST) {
        for (ResourceUpdatingContainer* m : static_cast<ResourceUpdatingContainerList*>(c)->members())
            if (m->type() == ResourceUpdatingContainer::CMSTEP)
                out.push_back(static_cast<ResourceUpdatingCMStepContainer*>(m)->step());
        return out;
    }
    if (cmStep* s = candidate_step(c)) out.push_back(s);
    return out;
}

// ---------------------------------------------------------------- the space

ClusterAvailabilityPreemptSpace::ClusterAvailabilityPreemptSpace(cmStep* s, int index, Hard* scheduler)
    : ClusterAvailabilitySpace(scheduler) {
    step_ = s;
    current_index = index;
    best_index = NO_BEST;
}

ClusterAvailabilityPreemptSpace::~ClusterAvailabilityPreemptSpace() {
    best_accumulator.reset();
    delete_containers();
}

void ClusterAvailabilityPreemptSpace::retrieveResourceContainers() {
    cmStep* s = step_;
    JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
    VirtualSpaces& vs = virtual_spaces();
    const int64_t now = vs.time(0);
    delete_containers();
    dprintfx(D_SCHED, "BF PR: computing P_s for %s:\n", s->id().c_str());

    // Top dogs that interfere with the working range.
    SimpleVector<ResourceAllocation*>& list = planning::allocations();
    for (int i = 0; i < list.size(); ++i) {
        TopDog* td = dynamic_cast<TopDog*>(list[i]);
        if (!td || !td->step()) continue;
        cmStep* t = td->step();
        const char* tid = t->id().c_str();
        const int used = vs.currentSpace() == vs.lastSpace() ? td->counter.getVirtual(vs.currentSpace())
                                                             : td->counter.getVirtual();
        int rule = PREEMPT_RULE_ENOUGH, method = PREEMPT_SUSPEND;
        if (used == 0) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip td step %s !interfere\n", tid);
        } else if (!s->getPreemptRuleForStep(t, rule, method)) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip td step %s !preempt_rule\n", tid);
        } else if (method == PREEMPT_SUSPEND && !t->suspendable) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-suspendable td step %s\n", tid);
        } else if (scale_across(t)) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip scale-across step %s\n", tid);
        } else {
            containers.push_back(new ResourceUpdatingTopDogContainer(td, T::TERMINATE));
            dprintfx(D_SCHED, "BF PR:   - %s(t) is in %s rule for current step and interferes.\n", tid,
                     rule_name(rule));
        }
    }

    // Starting steps of the collection (under the caller's collection lock).
    for (StartingCMStepContainer* sc : collection.starting_containers()) {
        cmStep* v = sc ? sc->step() : nullptr;
        if (!v || v == s) continue;
        MaybeRead held(v);
        const char* vid = v->id().c_str();
        int rule = PREEMPT_RULE_ENOUGH, method = PREEMPT_SUSPEND;
        if (scale_across(v)) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip scale-across step %s\n", vid);
        } else if (stages_data(v)) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip data staging-across step %s\n", vid);
        } else if (v->state == STATE_REMOVE_PENDING) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip remove-pending step %s\n", vid);
        } else if (!v->isStepPreemptable()) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", vid);
        } else if (bound(v)) {
            dprintfx(D_SCHED | D_FULLDEBUG,
                     "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n", vid);
        } else if (!s->getPreemptRuleForStep(v, rule, method)) {
            dprintfx(D_FULLDEBUG,
                     "BF PR: retrieveResourceContainers() skip starting step %s which is not in preempt rule\n", vid);
        } else if (method == PREEMPT_SUSPEND && !v->suspendable) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n", vid);
        } else {
            containers.push_back(new ResourceUpdatingStartingCMStepContainer(sc, now, starting_end(v, now)));
            dprintfx(D_SCHED, "BF PR:   - %s(s) is in %s rule for current step\n", vid, rule_name(rule));
        }
    }

    // Running steps in the global step path's order. The path's lock ranks
    // below the collection's and the steps': the path is listed under its
    // lock (each step held), and the steps are looked at after it.
    std::vector<Ref<cmStep>> path;
    {
        BTreeManager<cmStep, char>& steps = record_services().stepPath();
        ReadGuard g(steps.lock(), kGather, "global_steppath");
        // The index is read first, then each step takes its reference with
        // the steps ahead fetched for the count's write.
        constexpr size_t kRefsAhead = 8;
        std::vector<cmStep*> listed;
        listed.reserve((size_t)std::max(0, steps.tree().count()));
        planning::for_each(steps, [&listed](cmStep* x) { listed.push_back(x); });
        path.reserve(listed.size());
        for (size_t i = 0; i < listed.size(); ++i) {
            if (i + kRefsAhead < listed.size())
                __builtin_prefetch(static_cast<const RefCounted*>(listed[i + kRefsAhead]), 1);
            path.emplace_back(listed[i], kGather);
        }
    }
    Hashtable<string, int> seen(19);
    // The steps ahead are fetched: the step first, its variables after.
    constexpr size_t kStepAhead = 16, kVarsAhead = 8;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i + kStepAhead < path.size()) __builtin_prefetch(path[i + kStepAhead].get());
        if (i + kVarsAhead < path.size())
            if (cmStep* y = path[i + kVarsAhead].get(); y->hasStepVars()) __builtin_prefetch(y->stepVars());
        // Each step's reference goes back after its turn, while the step
        // is still fetched (a group is looked at from its first member).
        const Ref<cmStep> turn = std::move(path[i]);
        cmStep* x = turn.get();
        if (x == s) continue;
        const bool cosched = x->coscheduled();
        if (cosched && seen.find(x->id())) continue;
        std::vector<cmStep*> group = cosched ? Hard::coschedule_members(x) : std::vector<cmStep*>{x};
        // A step alone is read under one hold for both looks.
        std::optional<MaybeRead> alone;
        if (!cosched) alone.emplace(x);
        // Eligibility of every member; the first failure skips the group.
        bool eligible = true;
        for (cmStep* m : group) {
            if (cosched) seen.insert(m->id(), 1);
            if (m == s) {
                eligible = false;
                break;
            }
            MaybeRead held(m);
            const char* mid = m->id().c_str();
            if (m->mplID < 0 || m->preemptResourcesReleased) {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip %s step %s mpl=%d resPr=%s\n",
                         m->stateName(), mid, m->mplID, m->preemptResourcesReleased ? "T" : "F");
                eligible = false;
            } else if (scale_across(m)) {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip scale-across step %s\n", mid);
                eligible = false;
            } else if (!m->preemptable) {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", mid);
                eligible = false;
            } else if (bound(m)) {
                dprintfx(D_SCHED | D_FULLDEBUG,
                         "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n", mid);
                eligible = false;
            }
            if (!eligible) break;
        }
        if (!eligible) continue;
        ResourceUpdatingContainerList* lst = nullptr;
        for (cmStep* m : group) {
            MaybeRead held(m);
            const char* mid = m->id().c_str();
            bool running = false;
            switch (m->state) {
            case STATE_RUNNING:
            case STATE_PENDING:
                running = true;
                break;
            case STATE_STARTING:
            case STATE_RESUME_PENDING:
                if (collection.findToBePreemptedStep(m) != collection.sets.toBePreempted.end()) {
                    dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip on preempt list step %s\n", mid);
                    continue;
                }
                running = true;
                break;
            case STATE_REMOVE_PENDING:
            case STATE_COMPLETE_PENDING:
            case STATE_REJECT_PENDING:
            case STATE_VACATE_PENDING:
                if (collection.findPreemptPendingStep(m) != collection.sets.preemptPendingSet.end()) {
                    dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip on preempt list step %s\n", mid);
                    continue;
                }
                if (m->preemptResourcesReleased) continue;
                break;
            default:
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip %s step %s\n", m->stateName(), mid);
                continue;
            }
            int rule = PREEMPT_RULE_ENOUGH, method = PREEMPT_SUSPEND;
            if (!s->getPreemptRuleForStep(m, rule, method)) continue;
            if (method == PREEMPT_SUSPEND && !m->suspendable) {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n", mid);
                continue;
            }
            const int planning = running && method == PREEMPT_SUSPEND ? T::SUSPEND : T::TERMINATE;
            auto* c = new ResourceUpdatingCMStepContainer(m, holder_end(m), now, planning);
            dprintfx(D_SCHED, "BF PR:   - %s(r,%s) in %s rule, using %s\n", mid, m->stateName(), rule_name(rule),
                     T::toString(planning));
            if (!cosched) {
                containers.push_back(c);
                continue;
            }
            if (!lst) lst = new ResourceUpdatingContainerList(0, 0);
            lst->append(c);
        }
        if (lst) containers.push_back(lst);
    }
    count = (int)containers.size();
    empty = count == 0 ? 1 : 0;
    dprintfx(D_SCHED, "BF PR: ClusterAvailabilityPreemptSpace - |P_s| = %d\n", count);
}

int ClusterAvailabilityPreemptSpace::solutionExistsAtCurrentIndex() {
    if (!empty && current_index != best_index) ++selections;
    const auto from = std::chrono::steady_clock::now();
    const int found = ClusterAvailabilitySpace::solutionExistsAtCurrentIndex();
    if (selection_ms)
        *selection_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
    return found;
}

void ClusterAvailabilityPreemptSpace::printResourceContainers() {
    if (!dprintf_flag_is_set(D_SCHED)) return;
    for (ResourceUpdatingContainer* c : containers) c->dprintfMe();
}

// ---------------------------------------------------------------- start deferral

void initializeStepPreemptDependencies() {
    dprintfx(D_ENTRY, "initializeStepPreemptDependencies: Entered\n");
    cm& c = planning::daemon();
    // The queues are listed under their own locks, each step held; the
    // steps are read after, under their own locks (which rank first).
    std::vector<Ref<cmStep>> queued;
    {
        ReadGuard g(c.queues.systempreemptedpath.lock(), kDeps, "Sys preempted path lock");
        planning::for_each(c.queues.systempreemptedpath, [&queued](cmStep* s) { queued.emplace_back(s, kDeps); });
    }
    {
        ReadGuard g(c.queues.userpreemptedpath.lock(), kDeps, "User preempted path lock");
        planning::for_each(c.queues.userpreemptedpath, [&queued](cmStep* s) { queued.emplace_back(s, kDeps); });
    }
    int all_classes = 0;
    int number = 0;
    for (const Ref<cmStep>& r : queued) {
        cmStep* s = r.get();
        ++number;
        ReadGuard g(s->stepLock(), kDeps);
        PreemptClassRec* rule = s->classRec ? s->classRec->preempt_class : nullptr;
        if (!rule) continue;
        UiList<string>::cursor_t nc = nullptr;
        UiList<ClassRec>::cursor_t cc = rule->classes.first();
        for (string* n = rule->class_names.next(nc); n; n = rule->class_names.next(nc), cc = cc ? cc->next : nullptr) {
            ClassRec* target = cc ? cc->element : nullptr;
            if (!target && strcasecmp(n->c_str(), "allclasses") != 0 && *n != "data_stage") {
                BTreeManager<ClassRec, char>& classes = planning::classes();
                ReadGuard cg(classes.lock(), kDeps, "classpath");
                target = classes.do_find(const_cast<char*>(n->c_str()));
            }
            if (strcasecmp(n->c_str(), "allclasses") == 0) {
                all_classes = number;
            } else if (*n == "data_stage") {
                dprintfx(D_ALWAYS,
                         "BF PR: computeStepPreemptDependencies() %s Data staging steps cannot be preempted for %s\n",
                         s->id().c_str(), n->c_str());
            } else if (!target) {
                dprintfx(D_ALWAYS, "BF PR: computeStepPreemptDependencies() ERROR %s *pclass==NULL for %s!\n",
                         s->id().c_str(), n->c_str());
            } else {
                target->preempt_mark = number;
            }
        }
    }
    number = 0;
    for (const Ref<cmStep>& r : queued) {
        cmStep* s = r.get();
        ++number;
        const bool special = stages_data(s) || scale_across(s);
        const int own = s->classRec ? s->classRec->preempt_mark : 0;
        const bool defer = number < all_classes || (!special && number < own);
        // The mark is the step's: written under its write lock.
        WriteGuard g(s->stepLock(), kDeps);
        s->preemptDependencyMark = defer ? 1 : 0;
    }
    dprintfx(D_ENTRY, "initializeStepPreemptDependencies: Exiting(%d)\n", 3485);
}
