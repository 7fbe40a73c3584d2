/*
 * Works out which steps could give up resources to one step that wants to start, and marks the
 * queued preempted steps whose own return has to be deferred. A gathering fills a space's
 * container list in a fixed sequence: interfering top dogs, waiting starts, then running steps.
 * Running steps all pass through one filter, fed either by a walk of the whole step path or by
 * per-class lists kept for the length of a pass; both feed it in path order. Those lists are one
 * shared instance, armed when a pass begins and kept up to date through the step state observer.
 * When they can't be used, the full walk takes over.
 */
#include "cm/preemption/PreemptCandidates.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <unordered_map>

#include "cm/daemon/cm.h"
#include "cm/preemption/CandidateSorters.h"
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
    // A step without variables, or with a negative limit, counts as a limit of 0 and so ends at
    // `now`.
    int64_t limit = s->hasStepVars() ? s->stepVars()->wallClockLimit() : 0;
    if (limit < 0) limit = 0;
    const int64_t end = now + limit;
    // With now 2147480000 and a limit of 7200 the sum is 2147487200, which no longer fits 32 bits,
    // so 2147483647 is answered instead.
    return end > INT32_MAX ? (int64_t)INT32_MAX : end;
}

// Holds a step's read lock unless the caller holds it (made out of line:
// inlined into the gathering's walk it draws a false maybe-uninitialized
// warning).
struct MaybeRead {
    [[gnu::noinline]] explicit MaybeRead(cmStep* s) {
        if (!s->stepLock().held_by_caller()) g.emplace(s->stepLock(), kGather);
    }
    // Empty when the caller already held the lock, so the destructor gives back only a hold taken
    // here.
    std::optional<ReadGuard> g;
};

}  // namespace

// ---------------------------------------------------------------- positions

StepPosition::StepPosition(ResourceUpdatingContainer* c, int p) : container(c), position(p) {
    // A null container is given type -1 instead of being dereferenced.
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
        // A list is represented by its front member alone; candidate_steps() reaches the others.
        // An empty list has no front and ends at the error line.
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

// The position plays no part in finding the step, so 0 is passed. A container of an unsupported
// type is logged by the constructor.
cmStep* candidate_step(ResourceUpdatingContainer* c) {
    StepPosition p(c, 0);
    return p.step;
}

// Where candidate_step() answers one step, this gives every running member of a list; members of
// another type are left out. Null is answered with an empty vector before any container is looked
// at, so it isn't logged as an error.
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

// ---------------------------------------------------------------- running steps

namespace {

// Whether a step's state lets it hold resources a preemption could free:
// a step in any other state is never a candidate, and only a state change
// makes it one.
bool may_hold(const cmStep* m) {
    // These states must stay the same as those RunningCandidates accepts in its second look. A
    // state accepted there but missing here would make PassCandidates drop the step from its list,
    // and only the full walk would still find it.
    switch (m->state) {
    case STATE_RUNNING:
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_RESUME_PENDING:
    case STATE_REMOVE_PENDING:
    case STATE_COMPLETE_PENDING:
    case STATE_REJECT_PENDING:
    case STATE_VACATE_PENDING:
        return true;
    default:
        return false;
    }
}

}  // namespace

// `s` is the step that wants room. The caller holds the collection's lock for as long as this
// object is used, since each group is checked against the collection's victim lists. One `now`
// serves all the containers made.
RunningCandidates::RunningCandidates(ClusterAvailabilityPreemptSpace* space, cmStep* s,
                                     JobStartPreemptCollection& collection, int64_t now)
    : space_(space), s_(s), collection_(collection), now_(now) {}

// A step of no coschedule set has the rule of its class: one look a class.
bool RunningCandidates::rule_for(cmStep* m, bool cosched, int& rule, int& method) {
    // The rule of a coscheduled step is that of its set, so it is asked for each time and kept out
    // of the class cache, where it would answer for the plain steps of the same class.
    if (cosched) return s_->getPreemptRuleForStep(m, rule, method) != 0;
    for (const Rule& r : rules_)
        if (r.cls == m->classRec) {
            rule = r.rule;
            method = r.method;
            return r.has;
        }
    Rule r{m->classRec, s_->getPreemptRuleForStep(m, r.rule, r.method) != 0};
    rules_.push_back(r);
    rule = r.rule;
    method = r.method;
    return r.has;
}

// Answers the index of the member that failed the first look, or the group's size when none did;
// CoscheduledWalk relies on this to know how far the set was examined. Members dropped in the
// second look don't change the answer.
size_t RunningCandidates::operator()(const std::vector<cmStep*>& group, bool cosched) {
    // A step alone is read under one hold for both looks.
    std::optional<MaybeRead> alone;
    // The group must not be empty. With this hold taken, the MaybeRead of both loops finds the
    // lock held and takes nothing; the members of a set are instead locked one at a time.
    if (!cosched) alone.emplace(group.front());
    // Eligibility of every member; the first failure skips the group.
    for (size_t k = 0; k < group.size(); ++k) {
        cmStep* m = group[k];
        // A set that contains the asking step is passed over whole.
        if (m == s_) return k;
        MaybeRead held(m);
        const char* mid = m->id().c_str();
        if (m->mplID < 0 || m->preemptResourcesReleased) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip %s step %s mpl=%d resPr=%s\n",
                     m->stateName(), mid, m->mplID, m->preemptResourcesReleased ? "T" : "F");
            return k;
        }
        if (scale_across(m)) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip scale-across step %s\n", mid);
            return k;
        }
        if (!m->preemptable) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", mid);
            return k;
        }
        if (bound(m)) {
            dprintfx(D_SCHED | D_FULLDEBUG,
                     "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n", mid);
            return k;
        }
    }
    // From here on a member that fails is only left out, and the rest of its set still goes in.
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
            // A step already on this list has been picked as a victim, so its resources must not
            // be offered a second time.
            if (collection_.findToBePreemptedStep(m) != collection_.sets.toBePreempted.end()) {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip on preempt list step %s\n", mid);
                continue;
            }
            running = true;
            break;
        case STATE_REMOVE_PENDING:
        case STATE_COMPLETE_PENDING:
        case STATE_REJECT_PENDING:
        case STATE_VACATE_PENDING:
            if (collection_.findPreemptPendingStep(m) != collection_.sets.preemptPendingSet.end()) {
                dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip on preempt list step %s\n", mid);
                continue;
            }
            // Checked again because a set's member was unlocked between the two looks and may have
            // released its resources since.
            if (m->preemptResourcesReleased) continue;
            break;
        default:
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip %s step %s\n", m->stateName(), mid);
            continue;
        }
        int rule = PREEMPT_RULE_ENOUGH, method = PREEMPT_SUSPEND;
        if (!rule_for(m, cosched, rule, method)) continue;
        // This also drops steps on their way out, although they would be planned as terminated
        // below.
        if (method == PREEMPT_SUSPEND && !m->suspendable) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n", mid);
            continue;
        }
        // Only a step that still runs can be planned as suspended. Under a suspend rule a
        // STATE_RUNNING step gets T::SUSPEND, while a STATE_VACATE_PENDING one gets T::TERMINATE.
        const int planning = running && method == PREEMPT_SUSPEND ? T::SUSPEND : T::TERMINATE;
        auto* c = new ResourceUpdatingCMStepContainer(m, holder_end(m), now_, planning);
        dprintfx(D_SCHED, "BF PR:   - %s(r,%s) in %s rule, using %s\n", mid, m->stateName(), rule_name(rule),
                 T::toString(planning));
        if (!cosched) {
            space_->append(c, entry_);
            continue;
        }
        // Made at the first accepted member, so a set with none adds no empty list, which
        // StepPosition would reject.
        if (!lst) lst = new ResourceUpdatingContainerList(0, 0);
        lst->append(c);
    }
    // A set counts as one candidate. It goes in without append(), so it has no entry number;
    // facts() then finds its entry through the front member.
    if (lst) space_->containers.push_back(lst);
    return group.size();
}

namespace {

// Every step of the global step path, each held, in the path's order. The
// path's lock ranks below the collection's and the steps': the path is
// listed under its lock (each step held), and the steps are looked at
// after it.
std::vector<Ref<cmStep>> list_step_path(const char* fn) {
    std::vector<Ref<cmStep>> path;
    BTreeManager<cmStep, char>& steps = record_services().stepPath();
    ReadGuard g(steps.lock(), fn, "global_steppath");
    // The index is read first, then each step takes its reference with
    // the steps ahead fetched for the count's write.
    constexpr size_t kRefsAhead = 8;
    // These bare pointers hold good only under the path's lock, which is kept until each step has
    // its reference.
    std::vector<cmStep*> listed;
    // A negative count would turn into a huge size_t, hence the floor of 0.
    listed.reserve((size_t)std::max(0, steps.tree().count()));
    planning::for_each(steps, [&listed](cmStep* x) { listed.push_back(x); });
    path.reserve(listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        if (i + kRefsAhead < listed.size())
            __builtin_prefetch(static_cast<const RefCounted*>(listed[i + kRefsAhead]), 1);
        path.emplace_back(listed[i], fn);
    }
    return path;
}

int step_path_count() {
    BTreeManager<cmStep, char>& steps = record_services().stepPath();
    ReadGuard g(steps.lock(), kGather, "global_steppath");
    return steps.tree().count();
}

}  // namespace

// A coscheduled step x of the path: its set is looked at from it unless a
// member met before looked at it. The members looked at are passed over
// later; a set that failed at a member is looked at again from its next
// member met. A step that has finished is no member of its set, which its
// members stand for (looked at from it, the set would come twice).
void CoscheduledWalk::operator()(cmStep* x) {
    // A set is met once for each of its members on the path; this stops it from being offered
    // again.
    if (seen_.find(x->id())) return;
    std::vector<cmStep*> group = Hard::coschedule_members(x);
    if (std::find(group.begin(), group.end(), x) == group.end()) return;
    // For a set of 4 that fails at index 1, min(4, 1 + 1) marks two members as seen and leaves the
    // other two able to bring the set up again. If all pass, the answer is 4 and min(4, 5) marks
    // all four.
    const size_t looked = std::min(group.size(), add_(group, true) + 1);
    for (size_t k = 0; k < looked; ++k) seen_.insert(group[k]->id(), 1);
}

// The path's lock is already released when the steps are examined: a step added meanwhile isn't
// visited, and one removed stays alive through its reference.
void walk_step_path(cmStep* s, RunningCandidates& add) {
    std::vector<Ref<cmStep>> path = list_step_path(kGather);
    CoscheduledWalk sets(add);
    // The steps ahead are fetched: the step first, its variables after.
    constexpr size_t kStepAhead = 16, kVarsAhead = 8;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i + kStepAhead < path.size()) __builtin_prefetch(path[i + kStepAhead].get());
        // Asking for the variables reads the step itself, so the step has to be fetched earlier.
        // Path entry 16 is fetched at i = 0 and read for its variables at i = 8.
        if (i + kVarsAhead < path.size())
            if (cmStep* y = path[i + kVarsAhead].get(); y->hasStepVars()) __builtin_prefetch(y->stepVars());
        // Each step's reference goes back after its turn, while the step
        // is still fetched.
        const Ref<cmStep> turn = std::move(path[i]);
        cmStep* x = turn.get();
        if (x == s) continue;
        if (x->coscheduled()) sets(x);
        else add({x}, false);
    }
}

// ---------------------------------------------------------------- the pass's lists

PassCandidates& PassCandidates::instance() {
    // The state observer is a plain function pointer with no object behind it, so noted() has to
    // find the lists through this one instance.
    static PassCandidates lists;
    return lists;
}

// Runs when a step's state changes and only records the step; refresh() does the work later. The
// same step may be recorded several times.
void PassCandidates::noted(cmStep* s) {
    PassCandidates& p = instance();
    // Stale lists are rebuilt from the path anyway, so there is nothing to record.
    if (p.stale_) return;
    // Bounds the record when no run consumes it. With 5000 entries it grows to 6025 notes; the
    // next one discards them and asks for a rebuild, which costs less than replaying them.
    if (p.changed_.size() > p.entries_.size() + 1024) {
        p.stale_ = true;
        p.changed_.clear();
        return;
    }
    p.changed_.push_back(s);
}

void PassCandidates::arm() {
    // Whatever an earlier pass left goes first. The observer is set last, when the lists are
    // already marked stale, so a note that comes in before the first build returns at once.
    drop();
    armed_ = true;
    daemon_ = &planning::daemon();
    path_ = &record_services().stepPath();
    stale_ = true;
    cmStep::state_observer.store(&PassCandidates::noted, std::memory_order_relaxed);
}

void PassCandidates::drop() {
    armed_ = false;
    daemon_ = path_ = nullptr;
    stale_ = true;
    // The exchange needs a variable to compare with. It clears the observer only if it is still
    // ours, so another one installed meanwhile stays in place.
    void (*mine)(cmStep*) = &PassCandidates::noted;
    cmStep::state_observer.compare_exchange_strong(mine, nullptr, std::memory_order_relaxed);
    forget();
    // Matches no real path count.
    path_count_ = -1;
}

void PassCandidates::forget() {
    // Apart from the notes, all of these hold or map to indexes into `entries_`, so they have to
    // be emptied together; one left behind would point at the wrong steps. The flags are left to
    // the callers.
    entries_.clear();
    where_.clear();
    lists_.clear();
    changed_.clear();
    cosched_.clear();
    by_tie_.clear();
    reranked_.clear();
}

bool PassCandidates::current() {
    // The order of the tests matters: refresh() reads the path and may rebuild, so it runs only
    // for an armed pass whose daemon and step path are still the ones it was armed with.
    return armed_ && daemon_ == &planning::daemon() && path_ == &record_services().stepPath() && refresh();
}

void PassCandidates::build() {
    forget();
    std::vector<Ref<cmStep>> path = list_step_path(kGather);
    path_count_ = (int)path.size();
    entries_.reserve(path.size());
    where_.reserve(path.size());
    for (const Ref<cmStep>& r : path) {
        cmStep* x = r.get();
        // An entry's index is its place in the path, so comparing two indexes compares path order.
        // The merges in refresh() and walk() depend on it.
        const int at = (int)entries_.size();
        const bool cosched = x->coscheduled();
        entries_.push_back(Entry{x, x->classRec, cosched, false});
        where_.emplace(x, at);
        if (cosched) cosched_.push_back(at);
        else if (may_hold(x)) {
            // Filled in path order, so each list starts out ascending.
            list_of(x->classRec).push_back(at);
            entries_.back().listed = true;
        }
    }
    stale_ = false;
}

// A class met for the first time gets an empty list, and so do the steps without a class, under
// the null key.
std::vector<int>& PassCandidates::list_of(ClassRec* cls) {
    for (auto& [c, l] : lists_)
        if (c == cls) return l;
    lists_.emplace_back(cls, std::vector<int>());
    return lists_.back().second;
}

bool PassCandidates::refresh() {
    // A path that grew or shrank no longer matches the indexes, so everything is built anew.
    if (!stale_ && step_path_count() != path_count_) stale_ = true;
    if (stale_) {
        build();
        return true;
    }
    // The steps whose state changed since the last run join their lists.
    std::vector<std::pair<ClassRec*, std::vector<int>>> joining;
    for (cmStep* c : changed_) {
        auto it = where_.find(c);
        // A noted step that has no entry joined the path after the build, and its place among the
        // indexes is unknown.
        if (it == where_.end()) {
            build();
            return true;
        }
        Entry& e = entries_[(size_t)it->second];
        // The machine count may have changed with the state; facts() counts again when it sees -1.
        e.machines = -1;
        // Must come before the `continue` below, because a step that is already listed can still
        // need a new rank. Entries not ranked yet are left to rank_all().
        if (e.rank >= 0 && (e.count != c->preemptCount || e.time != c->preemptionTime))
            reranked_.push_back(it->second);
        if (e.listed || e.cosched) continue;
        // Set at once, so a second note about the same step doesn't add it twice. The state isn't
        // tested here: walk() takes out again a step that can hold nothing.
        e.listed = true;
        auto j = std::find_if(joining.begin(), joining.end(), [&e](const auto& x) { return x.first == e.cls; });
        if (j == joining.end()) {
            joining.emplace_back(e.cls, std::vector<int>());
            j = joining.end() - 1;
        }
        j->second.push_back(it->second);
    }
    changed_.clear();
    for (auto& [cls, added] : joining) {
        // Keeps the list ascending without sorting all of it: {2, 7, 9} joined by {8, 4} first
        // sorts the newcomers to {4, 8}, then merges to {2, 4, 7, 8, 9}.
        std::sort(added.begin(), added.end());
        std::vector<int>& l = list_of(cls);
        const size_t mid = l.size();
        l.insert(l.end(), added.begin(), added.end());
        std::inplace_merge(l.begin(), l.begin() + (long)mid, l.end());
    }
    return true;
}

bool PassCandidates::walk(RunningCandidates& add) {
    // On false nothing has been added, so the caller can start the full walk from scratch.
    if (!current()) return false;
    // The lists of the classes s may preempt, and the coscheduled steps
    // (whose rule is their sets'), merged in the path's order.
    struct Cursor {
        std::vector<int>* list;
        bool sets;
        size_t read = 0, write = 0;
    };
    std::vector<Cursor> open;
    if (!cosched_.empty()) open.push_back(Cursor{&cosched_, true});
    for (auto& [cls, l] : lists_) {
        if (l.empty()) continue;
        int rule = PREEMPT_RULE_ENOUGH, method = PREEMPT_SUSPEND;
        // The front step stands for its whole class. A class that may not be preempted isn't
        // opened, and its list stays as it is.
        if (!add.rule_for(entries_[(size_t)l.front()].step, false, rule, method)) continue;
        open.push_back(Cursor{&l, false});
    }
    CoscheduledWalk sets(add);
    cmStep* s = add.step();
    while (true) {
        Cursor* next = nullptr;
        // Takes the smallest unread index of all open lists: {0, 5} and {3} are visited as 0, 3,
        // 5.
        for (Cursor& c : open)
            if (c.read < c.list->size() && (!next || (*c.list)[c.read] < (*next->list)[next->read])) next = &c;
        if (!next) break;
        // The steps ahead in the list are fetched.
        constexpr size_t kAhead = 12;
        if (next->read + kAhead < next->list->size()) {
            cmStep* y = entries_[(size_t)(*next->list)[next->read + kAhead]].step;
            __builtin_prefetch(y);
            __builtin_prefetch(&y->state);
            __builtin_prefetch(&y->mplID);
            __builtin_prefetch(&y->preemptResourcesReleased);
            __builtin_prefetch(&y->reservationId);
        }
        if (next->read + kAhead / 2 < next->list->size())
            if (cmStep* y = entries_[(size_t)(*next->list)[next->read + kAhead / 2]].step; y->hasStepVars())
                __builtin_prefetch(y->stepVars());
        const int i = (*next->list)[next->read++];
        Entry& e = entries_[(size_t)i];
        if (next->sets) {
            if (e.step != s) sets(e.step);
            continue;
        }
        // A step that can hold nothing leaves its list until its state
        // changes again.
        if (!may_hold(e.step)) {
            // The index isn't written back, which removes it from the list; clearing the flag lets
            // refresh() add it again at the step's next note.
            e.listed = false;
            continue;
        }
        (*next->list)[next->write++] = i;
        // Tells append() which entry the container comes from, which saves facts() a lookup. It is
        // reset after the call so that no other container is credited to this entry. The step `s`
        // itself is skipped but keeps its place in the list for later runs.
        add.entry_ = i;
        if (e.step != s) add({e.step}, false);
        add.entry_ = -1;
    }
    // Kept indexes were moved to the front while reading, and the rest is cut off. The coscheduled
    // list is excluded because its write position stays at 0, and the cut would empty it.
    for (Cursor& c : open)
        if (!c.sets) c.list->resize(c.write);
    return true;
}

// The tie-break order of all the pass's steps, made at the first run that
// asks; a step whose preemptions or time changed moves to its new place.
void PassCandidates::rank_all() {
    std::vector<cmStep*> steps;
    steps.reserve(entries_.size());
    for (Entry& e : entries_) {
        steps.push_back(e.step);
        // The values the order is based on are remembered, so refresh() can tell whether a noted
        // step needs a new place.
        e.count = e.step->preemptCount;
        e.time = e.step->preemptionTime;
    }
    // The steps were handed over in entry order, so the numbers that come back are entry indexes,
    // and a step's rank is its place among them.
    by_tie_ = tie_break_order(steps);
    for (size_t i = 0; i < by_tie_.size(); ++i) entries_[(size_t)by_tie_[i]].rank = (int32_t)i;
}

void PassCandidates::rerank(std::vector<int>& moved) {
    // A step noted several times is in here several times and must be inserted only once.
    std::sort(moved.begin(), moved.end());
    moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
    // All moved steps are taken out before any goes back: with their changed values still in place
    // the order would be broken and the binary search could not be relied on.
    for (int i : moved) entries_[(size_t)i].rank = -1;
    by_tie_.erase(std::remove_if(by_tie_.begin(), by_tie_.end(), [this](int i) { return entries_[(size_t)i].rank < 0; }),
                  by_tie_.end());
    for (int i : moved) {
        Entry& e = entries_[(size_t)i];
        e.count = e.step->preemptCount;
        e.time = e.step->preemptionTime;
        auto at = std::upper_bound(by_tie_.begin(), by_tie_.end(), i, [this](int a, int b) {
            return greater_than_heuristic_2(entries_[(size_t)a].step, entries_[(size_t)b].step);
        });
        by_tie_.insert(at, i);
    }
    // One move shifts its neighbours, so all ranks are renumbered. If {3, 0, 2, 1} becomes {3, 2,
    // 1, 0}, entry 0 goes from rank 1 to 3, and entries 2 and 1 each move up one.
    for (size_t i = 0; i < by_tie_.size(); ++i) entries_[(size_t)by_tie_[i]].rank = (int32_t)i;
    moved.clear();
}

// Gives one rank and machine count per container, in the containers' order. `out` is usable only
// when the answer is true: a container whose step has no entry stops the loop with part of it
// filled.
bool PassCandidates::facts(ClusterAvailabilityPreemptSpace& space, std::vector<CandidateFacts>& out) {
    if (!current() || entries_.empty()) return false;
    if (by_tie_.empty()) rank_all();
    else if (!reranked_.empty()) rerank(reranked_);
    out.clear();
    out.reserve(space.containers.size());
    for (size_t k = 0; k < space.containers.size(); ++k) {
        // Top dogs, waiting starts and sets carry no entry number, and `entry_of` may be shorter
        // than the container list; both cases are looked up by step.
        int32_t i = k < space.entry_of.size() ? space.entry_of[k] : -1;
        if (i < 0) {
            cmStep* step = candidate_step(space.containers[k]);
            auto it = step ? where_.find(step) : where_.end();
            if (it == where_.end()) return false;
            i = it->second;
        }
        Entry& e = entries_[(size_t)i];
        // Counted when first needed and kept until a state change resets it.
        if (e.machines < 0) e.machines = step_machine_count(e.step);
        out.push_back(CandidateFacts{e.rank, e.machines});
    }
    return true;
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
    // Lets the same space be gathered again: containers and entry numbers of an earlier run go
    // together, as they are matched by position.
    delete_containers();
    entry_of.clear();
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
        // A top dog that uses nothing in the range looked at would free nothing by giving way.
        if (used == 0) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip td step %s !interfere\n", tid);
        } else if (!s->getPreemptRuleForStep(t, rule, method)) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip td step %s !preempt_rule\n", tid);
        } else if (method == PREEMPT_SUSPEND && !t->suspendable) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip non-suspendable td step %s\n", tid);
        } else if (scale_across(t)) {
            dprintfx(D_FULLDEBUG, "BF PR: retrieveResourceContainers() skip scale-across step %s\n", tid);
        } else {
            // Planned as terminated whatever the rule's method says; the method only decides
            // whether a non-suspendable step is ruled out above.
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
            // A start that still waits has no running time behind it, so its end is reckoned as if
            // it began now, unlike the expected end used for running steps.
            containers.push_back(new ResourceUpdatingStartingCMStepContainer(sc, now, starting_end(v, now)));
            dprintfx(D_SCHED, "BF PR:   - %s(s) is in %s rule for current step\n", vid, rule_name(rule));
        }
    }

    // Running steps in the global step path's order: walked whole when the
    // skip lines are asked for or outside a pass, else from the pass's
    // lists of the steps that may hold resources.
    RunningCandidates add(this, s, collection, now);
    // The lists pass over steps in other states without a log line, so full debug output needs the
    // whole walk. In that case walk() isn't called and the lists stay as they are.
    if (dprintf_flag_is_set(D_FULLDEBUG) || !PassCandidates::instance().walk(add)) walk_step_path(s, add);
    count = (int)containers.size();
    empty = count == 0 ? 1 : 0;
    dprintfx(D_SCHED, "BF PR: ClusterAvailabilityPreemptSpace - |P_s| = %d\n", count);
}

void ClusterAvailabilityPreemptSpace::append(ResourceUpdatingContainer* c, int32_t entry) {
    // Fills the gap left by containers added without an entry. With three of them in place and
    // nothing recorded, entry 12 gives {-1, -1, -1, 12}, again level with the four containers.
    if (entry >= 0) entry_of.resize(containers.size(), -1);
    containers.push_back(c);
    if (entry >= 0) entry_of.push_back(entry);
}

int ClusterAvailabilityPreemptSpace::solutionExistsAtCurrentIndex() {
    // Counts a selection only when there are candidates and the index isn't the one already held
    // as best.
    if (!empty && current_index != best_index) ++selections;
    const auto from = std::chrono::steady_clock::now();
    const int found = ClusterAvailabilitySpace::solutionExistsAtCurrentIndex();
    // Time is added to the caller's total, and only when a place for it was given.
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
    // Numbers the queued steps from 1 and leaves on each class the number of the last step that
    // may preempt it; a step with a lower number than its class's mark is then deferred. With step
    // 1 of class A and step 2 of class B, whose rule names A, A is marked 2: step 1 is deferred as
    // 1 < 2, and step 2 is not while B's mark is 0.
    dprintfx(D_ENTRY, "initializeStepPreemptDependencies: Entered\n");
    // A new pass: its candidate lists are made at its first planning run.
    PassCandidates::instance().arm();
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
        // Counted before the `continue` below, so that a step without a rule still uses up a
        // number and the second loop gives every step the same one.
        ++number;
        ReadGuard g(s->stepLock(), kDeps);
        PreemptClassRec* rule = s->classRec ? s->classRec->preempt_class : nullptr;
        if (!rule) continue;
        UiList<string>::cursor_t nc = nullptr;
        UiList<ClassRec>::cursor_t cc = rule->classes.first();
        // Names and class records are two lists walked in step. When the record is null or its
        // list is shorter, the class is looked up by name instead.
        for (string* n = rule->class_names.next(nc); n; n = rule->class_names.next(nc), cc = cc ? cc->next : nullptr) {
            ClassRec* target = cc ? cc->element : nullptr;
            if (!target && strcasecmp(n->c_str(), "allclasses") != 0 && *n != "data_stage") {
                BTreeManager<ClassRec, char>& classes = planning::classes();
                ReadGuard cg(classes.lock(), kDeps, "classpath");
                target = classes.do_find(const_cast<char*>(n->c_str()));
            }
            if (strcasecmp(n->c_str(), "allclasses") == 0) {
                // Numbers only rise, so the last writer leaves the highest one; the class marks
                // below work the same way.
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
        // Data staging and scale-across steps are exempt from the class marks, but not from a
        // later step that may preempt all classes.
        const bool special = stages_data(s) || scale_across(s);
        const int own = s->classRec ? s->classRec->preempt_mark : 0;
        // The comparison is strict, so a step whose rule names its own class doesn't defer itself.
        const bool defer = number < all_classes || (!special && number < own);
        // The mark is the step's: written under its write lock.
        WriteGuard g(s->stepLock(), kDeps);
        // Written for every queued step, 0 included, so a mark from an earlier pass doesn't
        // linger.
        s->preemptDependencyMark = defer ? 1 : 0;
    }
    dprintfx(D_ENTRY, "initializeStepPreemptDependencies: Exiting(%d)\n", 3485);
}
