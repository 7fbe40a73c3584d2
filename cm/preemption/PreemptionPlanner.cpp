/*
 * Works out whether a step can start if other steps give up their resources, then reserves that
 * start and names the victims. The candidates are gathered into an availability space and all
 * released at once; if the step still does not fit, everything is put back and the run fails.
 * Otherwise the candidates are sorted, a binary search finds the shortest sufficient prefix, and a
 * minimisation loop spares running steps in it that turn out not to be needed. What remains is
 * handed to JobStartPreemptCollection, and displaced top dogs get a new start time. The trial
 * releases change the shared virtual timeline, so each way out has to leave it and the step's
 * resume marks consistent.
 */
#include "cm/preemption/PreemptionPlanner.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <vector>

#include "cm/machines/ScheduleResult.h"
#include "cm/preemption/CandidateSorters.h"
#include "cm/preemption/JobStartPreemptCollection.h"
#include "cm/preemption/PreemptCandidates.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "cm/scheduler/ResourceUpdatingContainer.h"
#include "cm/scheduler/StartingSteps.h"
#include "cm/scheduler/StepWrite.h"
#include "cm/scheduler/TrackerSteps.h"
#include "cm/scheduler/WorkingRange.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"

typedef PreemptResourcesTracker T;

namespace {

// The label handed to the step locks and references taken below.
const char* const kFn = "virtual bool Hard::schedule_step_using_preemption(cmStep*)";

bool charged(cmStep* s) { return (s->stepMarks & cmStep::MARK_CHARGED) != 0; }

// The time the preemptor would end if it started now, within 32 bits.
int64_t preemptor_end(cmStep* s, int64_t now) {
    const int64_t end = s->expectedEndTimeAt(now);
    // An end of 3000000000, for instance, is stored as 2147483647.
    return end > INT32_MAX ? (int64_t)INT32_MAX : end;
}

// One preemption record on a victim (its write lock taken here).
void record_victim(cmStep* v, cmStep* s, int64_t now, int method) {
    StepWrite w(v, kFn);
    v->preemptedBy = s->id().c_str();
    v->preemptEventTime = now;
    v->preemptorEndTime = preemptor_end(s, now);
    // The calls below pass 0 for running victims, 2 for starting ones and 3 for top dogs. The
    // fields are filled before generatePreemptionLog so that the record is complete when it is
    // produced.
    v->preemptStepKind = method;
    v->preemptEvent = 0;
    v->generatePreemptionLog();
}

// The resume preparation of a Preempted step, and its undoing.
void prepare_resume(cmStep* s, bool cosched) {
    StepWrite w(s, kFn);
    // A coscheduled step is prepared through calls that work on the coschedule, so the single-step
    // marks below are left alone on this path.
    if (cosched) {
        s->preemptedStepStartOnCoscheduleStep();
        s->turnOnTryPreemptionOnCoscheduleStep();
        return;
    }
    // A step already marked as charged must not be started a second time. holdsPreemptedWindows
    // remembers that this code made the call, so that undo_resume reverses only that.
    if (!charged(s)) {
        s->preemptedStepStarted();
        s->holdsPreemptedWindows = 1;
    }
    s->tryPreemption = 1;
}

// The counterpart of prepare_resume for a run that ends without a start. When resumes is false
// nothing was prepared, so nothing is changed.
void undo_resume(cmStep* s, bool cosched, bool resumes) {
    StepWrite w(s, kFn);
    if (cosched) {
        if (!resumes) return;
        s->emptyPreemptedStepOnCoscheduleStep();
        s->turnOffTryPreemptionOnCoscheduleStep();
        for (cmStep* m : Hard::coschedule_members(s)) m->holdsPreemptedWindows = 0;
        return;
    }
    if (!resumes) return;
    // Both conditions mirror prepare_resume: a step that was charged beforehand keeps what it had,
    // and the cleared flag keeps a second call from emptying it again.
    if (!charged(s) && s->holdsPreemptedWindows) {
        s->emptyPreemptedStep();
        s->holdsPreemptedWindows = 0;
    }
    s->tryPreemption = 0;
}

// Whether the step still fits when the candidate keeps its resources: the
// requirement counters hold the candidate's needs, the step's own zeroed.
bool may_spare(Hard& h, cmStep* s, ResourceUpdatingContainer* c) {
    // Coscheduled candidates are judged as one unit, so the needs of all list members are added
    // before the single test. Each member keeps its own preemption method, since that decides
    // which needs are counted.
    std::vector<std::pair<cmStep*, int>> members;
    if (c->type() == ResourceUpdatingContainer::LIST) {
        for (ResourceUpdatingContainer* m : static_cast<ResourceUpdatingContainerList*>(c)->members()) {
            // The cast below is valid only for CMSTEP containers. Returning false means the
            // candidate is not spared.
            if (m->type() != ResourceUpdatingContainer::CMSTEP) {
                dprintfx(D_ALWAYS,
                         "BF PR: ERROR - minimization is enabled only for CM_STEPs. Should never get here (1)!\n");
                return false;
            }
            auto* rc = static_cast<ResourceUpdatingCMStepContainer*>(m);
            members.emplace_back(rc->step(), rc->method);
        }
    } else {
        // The caller passes only CMSTEP and LIST containers, so anything that is not a list can be
        // cast here.
        auto* rc = static_cast<ResourceUpdatingCMStepContainer*>(c);
        members.emplace_back(rc->step(), rc->method);
    }
    // Collects the machines locked for both the step and the candidate. They stay locked from the
    // first counter change until the test is over, and are then released together.
    T::MachineTable table(19);
    for (cmStep* x : Hard::coschedule_members(s)) {
        T::lockMachinesOf(x, &table, false);
        T::initializeRequirementsOnResources(x, T::SUSPEND);
    }
    for (auto& [v, method] : members) {
        T::lockMachinesOf(v, &table, false);
        // This adds to the counters, so it relies on them being zero on entry, which the loops at
        // the end of this function restore.
        T::increaseRequirementsOnResourcesBy(v, method);
        dprintfx(D_SCHED, "BF PR: req=%s, cur=%s\n", v->id().c_str(), s->id().c_str());
    }
    const bool ok = h.test_schedule_with_requirements(s, s->state == STATE_PREEMPTED ? T::SUSPEND : T::TERMINATE);
    T::unlockMachinesOf(table);
    // The requirements go back to zero for whoever counts next.
    for (cmStep* x : Hard::coschedule_members(s)) T::initializeRequirementsOnResources(x, T::SUSPEND);
    for (auto& [v, method] : members) T::initializeRequirementsOnResources(v, method);
    return ok;
}

// Takes a top dog out of both scheduler lists. It has to run before the object is deleted, or the
// lists would keep a dangling pointer.
void forget_top_dog(Hard& h, TopDog* td) {
    h.previous_top_dogs.erase(std::remove(h.previous_top_dogs.begin(), h.previous_top_dogs.end(), td),
                              h.previous_top_dogs.end());
    h.persistent_top_dogs.erase(std::remove(h.persistent_top_dogs.begin(), h.persistent_top_dogs.end(), td),
                                h.persistent_top_dogs.end());
}

}  // namespace

PreemptionPlanner::PreemptionPlanner() = default;
PreemptionPlanner::~PreemptionPlanner() = default;

// Drops the machine entries kept across the runs of a pass; the next run that gets as far as
// needing them builds a new set.
void PreemptionPlanner::passEnded() { kept_.reset(); }

// Returns true when the start of s is reserved and its victims are handed to the collection. The
// caller must hold the locks that retrieveResourceContainers requires. The number given to exiting
// is only logged.
bool PreemptionPlanner::schedule_step_using_preemption(Hard& h, cmStep* s) {
    dprintfx(D_REQUEST, "schedule_step_using_preemption: Entered\n");
    auto exiting = [](int line, bool result) {
        dprintfx(D_REQUEST, "schedule_step_using_preemption: Exiting(%d)\n", line);
        return result;
    };
    const char* sid = s->id().c_str();
    dprintfx(D_SCHED, "BF PR: schedule_step_using_preemption(%s)\n", sid);
    JobStartPreemptCollection& collection = JobStartPreemptCollection::theInstance();
    const auto started = std::chrono::steady_clock::now();
    auto ms_since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    };
    // The destructor sets run_ms on every return, the early refusals included.
    struct Timed {
        std::function<void()> done;
        ~Timed() { done(); }
    } timed{[&] { run_ms = ms_since(started); }};
    // These describe the latest run alone, whereas the phase times only grow, because phase() adds
    // to them.
    selections = 0;
    candidates = 0;
    minimisation_ms = 0;
    if (!s->reservationId.empty()) {
        dprintfx(D_SCHED, "BF PR: PREEMPT. %s is bound to reservation; preemption disabled for it.\n", sid);
        return exiting(1818, false);
    }
    if (!s->canPreempt()) {
        dprintfx(D_SCHED, "BF PR: PREEMPT. %s has no preempt rules defined.\n", sid);
        return exiting(1826, false);
    }
    VirtualSpaces& vs = virtual_spaces();
    if (StepScheduleResult::current()) StepScheduleResult::currentSchedulePhase(vs.currentSpace() == 0 ? 3 : 4);
    const bool cosched = s->coscheduled();
    const bool resumes = s->state == STATE_PREEMPTED;
    // From here on, every return of false must first call undo_resume; the two refusals above come
    // before any change and need no undoing.
    if (resumes) prepare_resume(s, cosched);

    dprintfx(D_SCHED, "BF PR: PREEMPT. Will preemption help?\n");
    WorkingRange range(vs.currentSpace(), h.computeLastInterferingVirtualSpace(s));
    auto phase_from = std::chrono::steady_clock::now();
    // Adds the time since the last phase ended to `total`.
    auto phase = [&](double& total) {
        const auto t = std::chrono::steady_clock::now();
        total += std::chrono::duration<double, std::milli>(t - phase_from).count();
        phase_from = t;
    };
    ClusterAvailabilityPreemptSpace space(s, -1, &h);
    // Node selections happen inside the whole-set test and the search, so their time is also part
    // of those phases and the totals overlap.
    space.selection_ms = &phases.selections;
    space.retrieveResourceContainers();
    // An index says how far the candidates are released: -1 means none, and i means candidates 0
    // to i.
    space.setCurrentIndex(ClusterAvailabilitySpaceIter(-1, &space));
    const int n = space.count;
    candidates = n;
    if (n == 0) {
        dprintfx(D_SCHED, "BF PR: PREEMPT. There is nothing to be preempted.\n");
        undo_resume(s, cosched, resumes);
        return exiting(1874, false);
    }
    phase(phases.gathering);
    // Within a pass the candidates' tie-break ranks and machine counts are
    // the pass's.
    std::vector<CandidateFacts> facts;
    const bool known = PassCandidates::instance().facts(space, facts);
    JobSortHeuristic heuristic(s, &space.containers, known ? &facts : nullptr);
    phase(phases.heuristic);
    // The running candidates' machines are read once for the moves of the
    // search: nothing changes them before the start is reserved.
    std::optional<tracker::EntriesCache> entries;
    {
        std::vector<cmStep*> running;
        for (ResourceUpdatingContainer* c : space.containers)
            if (c->type() == ResourceUpdatingContainer::CMSTEP || c->type() == ResourceUpdatingContainer::LIST)
                for (cmStep* m : candidate_steps(c)) running.push_back(m);
        // Kept for the pass: a step keeps its machines while its state
        // and its real charge stay.
        if (!kept_ || kept_cycle_ != h.dispatch_cycle_count) {
            kept_ = std::make_unique<tracker::KeptEntries>();
            kept_cycle_ = h.dispatch_cycle_count;
        }
        entries.emplace(running, kept_.get());
    }
    // Reading the iterator at n - 1 releases all candidates and tests the step. Failing here saves
    // the sort and the search, since no smaller set could do better.
    const bool whole = *ClusterAvailabilitySpaceIter(n - 1, &space);
    phase(phases.whole_set);
    if (!whole) {
        dprintfx(D_SCHED, "BF PR: PREEMPT. If P_s is preempted, still no solution.\n");
        space.setCurrentIndex(ClusterAvailabilitySpaceIter(-1, &space));
        undo_resume(s, cosched, resumes);
        selections = space.selections;
        return exiting(1904, false);
    }
    dprintfx(D_SCHED, "BF PR: PREEMPT. Preemption helps!!!!\n");
    // Every candidate is released now, so reordering them changes no value,
    // and the solution of the whole set stays the one at its last index.
    if (seed) heuristic.sort(seed);
    else heuristic.sort();
    phase(phases.sorts);
    int k = 0;
    // Index n - 1 is known to work, so it is left out of the searched range and is the answer when
    // nothing earlier fits. With n = 5 and values 0, 0, 1, 1 at indices 0 to 3, the search gives k
    // = 2, so three candidates stay released. A single candidate needs no search, and k stays 0.
    if (n > 1) {
        ClusterAvailabilitySpaceIter first(0, &space), last(n - 1, &space);
        ClusterAvailabilitySpaceIter found = std::lower_bound(first, last, 1, [](int v, int x) { return v < x; });
        k = found.index;
    }
    if (!space.best_accumulator) {
        dprintfx(D_ALWAYS, "BF PR: ERROR: Computational inconsistency at schedule_step_using_preemption(%s)\n", sid);
        space.setCurrentIndex(ClusterAvailabilitySpaceIter(-1, &space));
        undo_resume(s, cosched, resumes);
        selections = space.selections;
        return exiting(1959, false);
    }
    // The last index probed by the search need not be k, so the space is moved there explicitly.
    space.setCurrentIndex(ClusterAvailabilitySpaceIter(k, &space));
    entries.reset();
    phase(phases.search);
    selections = space.selections;
    const int64_t now = (int64_t)Clock::now();

    // The start is reserved.
    if (resumes) {
        StepWrite w(s, kFn);
        s->preemptedBy = "N/A";
        s->preemptEventTime = now;
        s->preemptorEndTime = now;
        s->preemptStepKind = 1;
        s->preemptEvent = 1;
        s->generatePreemptionLog();
    } else {
        Accumulator* best = space.best_accumulator.get();
        h.virtual_assign_step(s, best);
        if (s->startAccumulator.get() != best) {
            StepWrite w(s, kFn);
            s->startAccumulator.set(best, "adjust accForJobStart", "adjust accForJobStart");
        }
    }
    // Candidates past k are not preempted. Clearing the flag keeps them out of the coscheduled
    // top-dog scan and of the final loop that takes released resources back.
    for (int i = k + 1; i < n; ++i) space.containers[(size_t)i]->selected = false;
    int victims_left = k + 1;
    std::vector<cmStep*> victims, wait_victims, cancelled, recompute;

    // Minimisation: a candidate the step does not need keeps its resources.
    const auto minimising = std::chrono::steady_clock::now();
    for (int i = 0; i <= k; ++i) {
        ResourceUpdatingContainer* c = space.containers[(size_t)i];
        const int type = c->type();
        if (type == ResourceUpdatingContainer::CMSTEP || type == ResourceUpdatingContainer::LIST) {
            std::vector<cmStep*> members = candidate_steps(c);
            cmStep* v = candidate_step(c);
            if (!v) {
                dprintfx(D_ALWAYS, "BF PR: ERROR - schedule_step_using_preemption received LIST with RUC of unsupported "
                                   "type=%d!\n",
                         type);
                continue;
            }
            int rule = PREEMPT_RULE_ENOUGH;
            s->getPreemptRuleForStep(v, rule);
            bool may = true;
            // Under this rule a candidate that shares machines with s is preempted even if s would
            // fit without it; one sharing member is enough to rule out sparing a whole list.
            if (rule == PREEMPT_RULE_ALL)
                for (cmStep* m : members) may = may && !m->sharesMachinesWithStep(s);
            // The last remaining candidate is not tested, because the search already showed that
            // something must be released. With k = 2 the count starts at 3, and after two are
            // spared the third is kept as a victim.
            if (may && victims_left > 1 && may_spare(h, s, c)) {
                // Taken back at once, so that the tests of later candidates see these resources as
                // used. Without this, two candidates could each be spared on the strength of the
                // other.
                c->decreaseVirtualResources();
                c->selected = false;
                --victims_left;
                for (cmStep* m : members) dprintfx(D_FULLDEBUG, "PMPT LOG: step %s will not be preempted\n", m->id().c_str());
                continue;
            }
            for (cmStep* m : members) {
                victims.push_back(m);
                dprintfx(D_FULLDEBUG, "PMPT LOG: step %s will be preempted\n", m->id().c_str());
            }
        } else if (type == ResourceUpdatingContainer::STARTING_CMSTEP) {
            StartingCMStepContainer* sc = static_cast<ResourceUpdatingStartingCMStepContainer*>(c)->starting();
            // The reference keeps the step alive through the cancellation of its start; the code
            // below works from v and no longer touches sc.
            Ref<cmStep> v(sc->step(), kFn);
            collection.preemptStartingCMStep(sc);
            record_victim(v.get(), s, now, 2);
            dprintfx(D_FULLDEBUG, "PMPT LOG: PREEMPT. starting step %s preempted by %s.\n", v->id().c_str(), sid);
            // The start is cancelled for real here, so the final loop must not charge this
            // candidate again.
            c->selected = false;
            for (cmStep* m : Hard::coschedule_members(v.get())) {
                if (m->state == STATE_PREEMPTED) {
                    cancelled.push_back(m);
                } else {
                    StepWrite w(m, kFn);
                    m->removeStartingPreemptingStep(s);
                }
            }
            if (v->state == STATE_IDLE) {
                StepWrite w(v.get(), kFn);
                h.virtual_unassign_step(v.get());
            }
        } else if (type == ResourceUpdatingContainer::TOP_DOG && c->selected) {
            TopDog* td = static_cast<ResourceUpdatingTopDogContainer*>(c)->topDog();
            cmStep* t = td->step();
            std::vector<ResourceUpdatingTopDogContainer*> group;
            if (t && t->coscheduled()) {
                // Top dogs of the same job go together, wherever they stand in the released part;
                // the scan runs over all n, but those past k are no longer selected.
                for (int j = 0; j < n; ++j) {
                    ResourceUpdatingContainer* x = space.containers[(size_t)j];
                    if (x->type() != ResourceUpdatingContainer::TOP_DOG || !x->selected) continue;
                    auto* tx = static_cast<ResourceUpdatingTopDogContainer*>(x);
                    if (tx->topDog()->step() && tx->topDog()->step()->job_rec() == t->job_rec()) group.push_back(tx);
                }
            } else {
                group.push_back(static_cast<ResourceUpdatingTopDogContainer*>(c));
            }
            for (ResourceUpdatingTopDogContainer* g : group) {
                g->selected = false;
                TopDog* gd = g->topDog();
                // Taken before the top dog is deleted, since the step is still needed afterwards.
                Ref<cmStep> u(gd->step(), kFn);
                if (!u) continue;
                record_victim(u.get(), s, now, 3);
                dprintfx(D_SCHED, "PMPT LOG: PREEMPT. top-dog %s preempted by %s.\n", u->id().c_str(), sid);
                forget_top_dog(h, gd);
                gd->preempt();
                delete gd;
                if (u->state == STATE_IDLE) {
                    StepWrite w(u.get(), kFn);
                    h.virtual_unassign_single_step(u.get());
                }
                // A coscheduled step with coscheduleMark set is left out of the recomputation.
                if (!u->coscheduled() || !u->coscheduleMark) recompute.push_back(u.get());
            }
        }
    }
    minimisation_ms = ms_since(minimising);
    // For example, with n = 10, k = 5 and two candidates spared, this prints 10 candidates, 4
    // preempted, 6 from the search, 2 from minimisation and savings of 6.
    dprintfx(D_SCHED, "BF PR: PREEMPT. |P_s|=%d, preempt=%d, binary search=%d, minimization=%d, savings=%d\n", n,
             victims_left, k + 1, k + 1 - victims_left, n - victims_left);
    // Until the victims are really preempted the timeline counts them.
    for (ResourceUpdatingContainer* c : space.containers)
        if (c->selected) c->decreaseVirtualResources();
    // The loop above has already taken the resources back, so only the index is reset; an ordinary
    // move to -1 would take them back twice.
    space.setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter(-1, &space));

    collection.addStartingCMStep(s, victims, wait_victims, cancelled);
    for (cmStep* v : victims) {
        record_victim(v, s, now, 0);
        StepWrite w(v, kFn);
        v->log_preempted_resources();
    }
    // Done after s and its victims are in the collection, so that the new start times are computed
    // with the reserved start in place.
    for (cmStep* u : recompute) {
        Ref<cmStep> held(u, kFn);
        u->stepLock().pr_promote(kFn);
        TopDog* td = nullptr;
        {
            WorkingRange keep;
            // This is shared static state, set to s only for the duration of this computation and
            // cleared straight after.
            ResourceUpdatingStartingCMStepContainer::held = s;
            td = h.compute_top_dog_start_time(u);
            ResourceUpdatingStartingCMStepContainer::held = nullptr;
        }
        // A failure here is only logged; the start of s stands and the run still returns true.
        if (td) dprintfx(D_SCHED, "BF PR: Future start time successfully recomputed for top-dog %s\n", u->id().c_str());
        else
            dprintfx(D_ALWAYS, "BF PR: ERROR: After preempting top-dog %s, can't recompute its future start time!!\n",
                     u->id().c_str());
        u->stepLock().v(kFn);
    }
    {
        StepWrite w(s, kFn);
        // Only the try mark is cleared on success. What prepare_resume charged stays, because the
        // step is now going to start.
        if (!cosched && resumes) s->tryPreemption = 0;
        if (cosched) s->turnOffTryPreemptionOnCoscheduleStep();
    }
    return exiting(2396, true);
}
