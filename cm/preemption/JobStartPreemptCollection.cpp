/*
 * Carries a step chosen to run from that decision to its start or resume order. A step with
 * nothing to wait for is dispatched at once; one that needs victims preempted or partitions freed
 * is held in a starting container, linked to its victims' containers and charged virtually. The
 * pass's hooks then go over the held starts: independent ones are dispatched, links to preempted
 * victims are dropped, and starts held too long are withdrawn. The starting set, the
 * preempt-pending set and the links between them are the shared state, and these hooks change them
 * under the collection's write lock.
 */
#include "cm/preemption/JobStartPreemptCollection.h"

#include <algorithm>
#include <optional>

#include "cm/preemption/PreemptCandidates.h"
#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/MachineMonitor.h"
#include "cm/daemon/StartStep.h"
#include "cm/records/HandlerOrders.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/StepSubsystems.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/ClusterAvailabilitySpace.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/ResourceUpdatingContainer.h"
#include "cm/scheduler/StepWrite.h"
#include "cm/scheduler/TrackerSteps.h"
#include "cm/scheduler/WorkingRange.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/StepVars.h"

namespace {
typedef PreemptResourcesTracker T;

const char* sid(const cmStep* s) { return s->id().c_str(); }

using planning::existing_availability_space;

bool torus_step(const cmStep* s) { return s->jobType == Step::NIMBREL; }

// The write locks of several steps, in list order, for a scope.
class StepsLocked {
public:
    StepsLocked(const std::vector<cmStep*>& steps, const char* fn) : steps_(steps), fn_(fn) {
        for (cmStep* x : steps_) Step::writeLock(x, nullptr, fn_, __LINE__);
    }
    // Unlocks in the reverse of the order taken.
    ~StepsLocked() {
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) Step::unlock(*it, nullptr, fn_, __LINE__);
    }
    StepsLocked(const StepsLocked&) = delete;
    StepsLocked& operator=(const StepsLocked&) = delete;

private:
    // A copy of the list, so the destructor unlocks the very steps that were locked even if the
    // caller's vector changes meanwhile. The pointers are plain ones: the steps must outlive the
    // scope.
    std::vector<cmStep*> steps_;
    const char* fn_;
};

// The window hand-over of a start that preempted (or cancelled) steps.
void record_window_hand_over(cmStep* s, const std::vector<cmStep*>& cancelled, bool waiting) {
    PreemptionWindowRecords& w = service<PreemptionWindowRecords>();
    // An idle step is a first start and a preempted one a resume; in any other state no record is
    // made.
    if (s->state == STATE_IDLE) w.recordPreemptionWindowInfo(s, cancelled, waiting);
    else if (s->state == STATE_PREEMPTED) w.recordPreemptedResumeByPreemption(s, cancelled, waiting);
}

// Gives a start's accForJobStart back.
void release_start_selection(cmStep* s) { s->startAccumulator.reset("adjust accForJobStart"); }
}  // namespace

void JobStartPreemptCollection::set_daemon(DaemonContext* c) {
    daemon_.store(c);
    if (c) c->at_end([this, c] {
            DaemonContext* was = c;
            // Clears the pointer only while it still holds this context, so the end of an old
            // daemon context does not wipe out a newer one set since. The local copy is needed
            // because a failed exchange overwrites its first argument.
            daemon_.compare_exchange_strong(was, nullptr);
        });
}

// Made on first use and not owned by a static object, so destruction of statics at exit does not
// take it away from code that still runs.
JobStartPreemptCollection& JobStartPreemptCollection::theInstance() {
    static JobStartPreemptCollection* the = new JobStartPreemptCollection;
    return *the;
}

// Null when the running scheduler is not a Hard; callers have to test for it.
Hard* JobStartPreemptCollection::scheduler() const { return dynamic_cast<Hard*>(&running_scheduler()); }

// ---------------------------------------------------------------- lookups

StartingSet::iterator JobStartPreemptCollection::findStartingStep(cmStep* s) {
    for (auto it = sets.startingSet.begin(); it != sets.startingSet.end(); ++it)
        if ((*it)->step() == s) return it;
    return sets.startingSet.end();
}

// The set is searched with a temporary container made for the victim. This works only while the
// set orders its containers by their step: by address, the probe would match nothing.
PreemptPendingSet::iterator JobStartPreemptCollection::findPreemptPendingStep(cmStep* victim) {
    PreemptPendingCMStepContainer probe(victim);
    return sets.preemptPendingSet.find(&probe);
}

// Finds the victim's container or files a new one, so that every start that needs the same victim
// shares one container and sees the same links. A new one begins with PREEMPT_SUSPEND, which
// callers may replace before they call preempt().
PreemptPendingCMStepContainer* JobStartPreemptCollection::getPreemptPendingCMStepContainer(cmStep* victim) {
    auto it = findPreemptPendingStep(victim);
    if (it != sets.preemptPendingSet.end()) return *it;
    auto* v = new PreemptPendingCMStepContainer(victim, PREEMPT_SUSPEND);
    sets.preemptPendingSet.insert(v);
    return v;
}

ToBePreemptedList::iterator JobStartPreemptCollection::findToBePreemptedStep(cmStep* s) {
    for (auto it = sets.toBePreempted.begin(); it != sets.toBePreempted.end(); ++it)
        if ((*it)->step() == s) return it;
    return sets.toBePreempted.end();
}

std::vector<StartingCMStepContainer*> JobStartPreemptCollection::starting_containers() {
    return std::vector<StartingCMStepContainer*>(sets.startingSet.begin(), sets.startingSet.end());
}

// 's' for a step held in the starting set, 'p' for one in the preempt-pending set, 'r' for
// neither. The starting set is asked first, so a step in both is marked 's'.
char JobStartPreemptCollection::step_mark(cmStep* s) {
    if (findStartingStep(s) != sets.startingSet.end()) return 's';
    if (findPreemptPendingStep(s) != sets.preemptPendingSet.end()) return 'p';
    return 'r';
}

// ---------------------------------------------------------------- changes

StartingSet::iterator JobStartPreemptCollection::insertStartingCMStepContainer(StartingCMStepContainer* c) {
    cmStep* s = c->step();
    // The space gets an entry from its current start time to the end the step would have if
    // started then. Without a space, or with the step's removal pending, the container is filed in
    // the starting set alone.
    if (ClusterAvailabilityVSpace* cas = existing_availability_space(); cas && s->state != STATE_REMOVE_PENDING) {
        const int64_t t0 = virtual_spaces().time(0);
        auto* rc = new ResourceUpdatingStartingCMStepContainer(c, t0, s->expectedEndTimeAt(t0));
        rc->method = T::TERMINATE;
        cas->addResourceContainer(rc);
    }
    return sets.startingSet.insert(sets.startingSet.end(), c);
}

// Takes a start out of the cluster-availability space, the links and the set, then deletes its
// container. The links go before the delete, since the victims' containers point back at it.
// Neither c nor pos may be used afterwards: callers fetch the next iterator, and whatever else
// they need, beforehand.
void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* c, StartingSet::iterator pos) {
    cmStep* s = c->step();
    s->startPending = 0;
    s->preemptWaitList.clear();
    s->preemptWaitListCurrent = 1;
    if (ClusterAvailabilityVSpace* cas = existing_availability_space()) {
        int i = cas->findStartingCMStepContainer(s);
        if (i < 0) {
            dprintfx(D_ALWAYS, "ERROR: removeStartingCMStep() did not find %s in CAS\n", sid(s));
        } else {
            cas->removeResourceContainer(i);
            dprintfx(D_FULLDEBUG, "BF PR: %s (s) removed from CAS\n", sid(s));
        }
    }
    // A container not filed (pos at the end) loses its links all the same.
    c->removeAllDependencies(sets);
    if (pos != sets.startingSet.end()) sets.startingSet.erase(pos);
    delete c;
}

void JobStartPreemptCollection::removeStuckStartingCMStep(StartingSet::iterator pos) {
    static const char* const fn = "void JobStartPreemptCollection::removeStuckStartingCMStep(StartingSet::iterator)";
    StartingCMStepContainer* c = *pos;
    // The start's own victims are withdrawn: a suspended one that no other
    // start waits for runs again; one still on its way cannot be called
    // back and is logged.
    std::vector<Ref<cmStep>> resumed, stranded;
    // Sorted out before the links are dropped, because the links are the only way from the start
    // to its victims here. A victim that is idle needs nothing and lands in neither list.
    for (PreemptPendingCMStepContainer* v : c->directDeps) {
        cmStep* x = v->step();
        if (!x || !v->indirectPreemptors.empty()) continue;
        if (x->state == STATE_PREEMPTED) resumed.emplace_back(x, fn);
        else if (x->state != STATE_IDLE) stranded.emplace_back(x, fn);
    }
    // Copied now because removeStartingCMStep() deletes the container, while the messages below
    // still need the name.
    const string dropped = c->step()->id();
    // The extra charge is given back while the container still has the links it was charged with;
    // only then are links dropped and the container removed.
    T::increaseVirtualResourcesWithLockingByExtra(c, nullptr);
    c->removePreemptSuccessDirectDependencies(sets);
    removeStartingCMStep(c, pos);
    for (const Ref<cmStep>& x : stranded)
        dprintfx(D_ALWAYS, "BF PR: victim %s (%s) of dropped start %s is stranded\n", x->id().c_str(), x->stateName(),
                 dropped.c_str());
    for (const Ref<cmStep>& x : resumed) {
        dprintfx(D_ALWAYS, "BF PR: resuming victim %s of dropped start %s\n", x->id().c_str(), dropped.c_str());
        // addStartingCMStep() writes to the step, so its lock is held around the call. The step is
        // in STATE_PREEMPTED and comes without victims: unless a dependency mark or interfering
        // partitions hold it, it gets its resume order at once.
        PromotableGuard g(x->stepLock(), fn);
        addStartingCMStep(x.get());
    }
}

// Gives back the extra virtual charge and empties the step's wait list, but leaves the container
// in the starting set; dispatchStartableCMStep() removes it after the dispatch.
void JobStartPreemptCollection::pullOutStartableCMStep(StartingCMStepContainer* c, cmStep* except) {
    T::increaseVirtualResourcesWithLockingByExtra(c, except);
    c->removePreemptSuccessDirectDependencies(sets);
    cmStep* s = c->step();
    s->preemptWaitList.clear();
    s->preemptWaitListCurrent = 1;
}

// ---------------------------------------------------------------- the start path

void JobStartPreemptCollection::addStartingCMStep(cmStep* s) { addStartingCMStep(s, {}, {}, {}); }

// Either dispatches the step right away or files it as a held start. In the second case the order
// matters: the container is filed, each victim is linked and then told to preempt, and only with
// all links in place is the extra virtual charge made, since it is worked out from the container.
void JobStartPreemptCollection::addStartingCMStep(cmStep* s, const std::vector<cmStep*>& victims,
                                                  const std::vector<cmStep*>& wait_victims,
                                                  const std::vector<cmStep*>& cancelled_resumes) {
    static const char* const fn =
        "void JobStartPreemptCollection::addStartingCMStep(cmStep*, std::vector<cmStep*>&, std::vector<cmStep*>&, "
        "std::vector<cmStep*>&)";
    dprintfx(D_ENTRY, "addStartingCMStep: Entered\n");
    dprintfx(D_SCHED, "BF PR: addStartingCMStep(%s)\n", sid(s));
    {
        StepWrite w(s, fn);
        s->persistentTopDogFudge = 0;
    }
    // Cancelled resumes alone do not hold a start back: they are already out of the way, so only
    // the window record is made, with waiting false, before the dispatch.
    if (!s->preemptDependencyMark && victims.empty() && wait_victims.empty() && s->interferingPartitions.size() == 0) {
        if (!cancelled_resumes.empty()) {
            StepsLocked held(cancelled_resumes, fn);
            record_window_hand_over(s, cancelled_resumes, false);
        }
        dispatchStartCMStepTransaction(s);
        dprintfx(D_ENTRY, "addStartingCMStep: Exiting(%d)\n", 275);
        return;
    }
    {
        StepWrite w(s, fn);
        s->startPending = 1;
    }
    // A preempted step is being resumed and is charged by the suspend rules; any other is a first
    // start.
    const int method = s->state == STATE_PREEMPTED ? T::SUSPEND : T::TERMINATE;
    auto* c = new StartingCMStepContainer(s, method, (int64_t)Clock::now());
    insertStartingCMStepContainer(c);
    // A victim has one direct preemptor: a victim already preempted for
    // another start is waited for beside it, with no second order.
    auto wait_on = [c](PreemptPendingCMStepContainer* v) {
        // The link is kept once on both sides, even when a victim is in both lists or named twice.
        if (std::find(c->indirectDeps.begin(), c->indirectDeps.end(), v) != c->indirectDeps.end()) return;
        c->indirectDeps.push_back(v);
        v->indirectPreemptors.push_back(c);
    };
    for (cmStep* victim : victims) {
        PreemptPendingCMStepContainer* v = getPreemptPendingCMStepContainer(victim);
        // A victim named twice in the list is already linked to this start, and a second pass
        // would send it a second preempt order.
        if (v->directPreemptor == c) continue;
        if (v->directPreemptor) {
            dprintfx(D_SCHED, "BF PR: %s is preempted for %s already; %s waits for it\n", sid(victim),
                     sid(v->directPreemptor->step()), sid(s));
            wait_on(v);
            continue;
        }
        c->directDeps.push_back(v);
        v->directPreemptor = c;
        int rule = 1, how = 0;
        // Without a matching rule the container keeps the method it has, which is PREEMPT_SUSPEND
        // for a new one.
        if (s->getPreemptRuleForStep(victim, rule, how)) v->preemptMethod = how;
        // Comes last, when the link and the method that the order depends on are set.
        v->preempt(nullptr, sets);
    }
    // These victims are waited for but get no order here. With victims A and B and wait victims B
    // and C, A and B become direct links and are preempted; B is then passed over, as its direct
    // preemptor is this start, and C becomes an indirect link.
    for (cmStep* victim : wait_victims) {
        PreemptPendingCMStepContainer* v = getPreemptPendingCMStepContainer(victim);
        if (v->directPreemptor != c) wait_on(v);
    }
    c->lock_p_steps(nullptr);
    {
        StepsLocked cancelled(cancelled_resumes, fn);
        if (torus_step(s) && s->jxPartition && s->interferingPartitions.size() > 0) {
            // The partitions are freed by the torus support; the step says
            // which ones it waits for.
            string text("Step waiting on following partitions to become FREE:\n");
            for (int i = 0; i < s->interferingPartitions.size(); ++i) {
                text += s->interferingPartitions[i];
                text += "\n";
            }
            s->messages(text.c_str());
        }
        Hard* h = scheduler();
        {
            // Planning changes reach from the first virtual space to the last one the step can
            // interfere with; without a Hard scheduler, to the last space there is.
            WorkingRange range(0, h ? h->computeLastInterferingVirtualSpace(s) : virtual_spaces().lastSpace());
            T::lockMachinesOf(s, nullptr, false);
            TorusPlanning& torus = planning_service<TorusPlanning>();
            const bool jx = torus_step(s) && torus.enabled();
            // Taken after the machine locks and released before them, the same order as in
            // dispatchStartSingleCMStepTransaction(). Turning it round in one of the two could
            // deadlock them against each other.
            if (jx) torus.machine_lock().p(fn);
            T::decreaseVirtualResourcesByExtra(c);
            if (!victims.empty() || !cancelled_resumes.empty()) record_window_hand_over(s, cancelled_resumes, true);
            if (jx) torus.machine_lock().v(fn);
            T::unlockMachinesOf(s);
        }
    }
    c->unlock_p_steps(nullptr);
    {
        StepWrite w(s, fn);
        // Zero says the wait list no longer matches the links just made. Where the list is emptied
        // because nothing is left to wait for, the field is set to 1 instead.
        s->preemptWaitListCurrent = 0;
    }
    dprintfx(D_ENTRY, "addStartingCMStep: Exiting(%d)\n", 372);
}

void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep* s) {
    static const char* const fn = "void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep*)";
    if (!s->coscheduled()) {
        dispatchStartSingleCMStepTransaction(s);
        return;
    }
    for (cmStep* x : tracker::visited_steps(s, true)) {
        if (x == s) {
            dispatchStartSingleCMStepTransaction(x);
        } else {
            // Only the other steps of the coschedule set are locked here. The lock of s is the
            // caller's, as in dispatchStartCMStepTransactionWithLocking().
            PromotableGuard g(x->stepLock(), fn);
            dispatchStartSingleCMStepTransaction(x);
        }
    }
}

void JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep* s) {
    PromotableGuard g(s->stepLock(), "void JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep*)");
    dispatchStartCMStepTransaction(s);
}

// Turns a planned assignment into a real one: checks the assigned resources, completes a first
// start's usage data, charges the machines, enters the step in the cluster-availability space and
// sends the order. The early returns all lie before the real charge, so a step given up there has
// taken no real resources and got no order.
void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep* s) {
    static const char* const fn = "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)";
    const bool resume = s->state == STATE_PREEMPTED;
    const int method = resume ? T::ASSIGN_SUSPENDED_STEP : T::ASSIGN_STEP;
    {
        StepWrite w(s, fn);
        s->startPending = 0;
        s->preemptWaitList.clear();
        s->preemptWaitListCurrent = 1;
    }
    dprintfx(D_FULLDEBUG, "BF PR: dispatching %s order for %s\n", resume ? "resume" : "start", sid(s));
    Hard* h = scheduler();
    if (!h) {
        // Only the backfill scheduler hands steps to this path.
        dprintfx(D_ALWAYS, "BF PR: WARNING in %s - some resources of step %s are not available\n", fn, sid(s));
        return;
    }
    if (!h->verify_assigned_resources(s)) {
        dprintfx(D_ALWAYS, "BF PR: WARNING in %s - some resources of step %s are not available\n", fn, sid(s));
        // A resume that cannot go on only has its preempted state emptied. A first start drops its
        // marks on the steps it preempts and then gives its virtual assignment back, after the
        // write scope has closed.
        if (resume) {
            StepWrite w(s, fn);
            s->emptyPreemptedStep();
        } else {
            {
                StepWrite w(s, fn);
                s->removeStartingPreemptingStep(nullptr);
            }
            h->virtual_unassign_step(s);
        }
        return;
    }
    WorkingRange range(0, h->computeLastInterferingVirtualSpace(s));
    TorusPlanning& torus = planning_service<TorusPlanning>();
    if (torus_step(s) && !s->jxPartition) {
        dprintfx(D_ALWAYS, "JX: ERROR in %s: nimbrel step's partition is NULL!\n", fn);
        h->virtual_unassign_step(s);
        return;
    }
    // A first start that was planned with a selection holds only part of its virtual resources.
    // That part is taken off, the usage data is worked out anew, and the full amount is put on;
    // charging the full amount on top of the partial one would count the latter twice. On the main
    // cluster of a scale-across setup the usage data is left as it is.
    if (!resume && s->startAccumulator.get()) {
        dprintfx(D_FULLDEBUG, "BF PR: adjust usage info for step %s, unassign partial virtual resources....\n", sid(s));
        const bool kept = h->undo_assignment_for_start(s, s->startAccumulator.get());
        if (!planning::scale_across_main_cluster()) {
            dprintfx(D_FULLDEBUG, "BF PR: adjust usage info for step %s, re-calculate usage data....\n", sid(s));
            int rc = h->completeUsageDataForJobStart(s);
            if (rc != 0) {
                dprintfx(D_ALWAYS, "BF PR: WARNING in %s - some resources of step %s are not available, rc = %d.\n", fn,
                         sid(s), rc);
                h->virtual_unassign_step(s);
                StepWrite w(s, fn);
                release_start_selection(s);
                return;
            }
        }
        dprintfx(D_FULLDEBUG, "BF PR: adjust usage info for step %s, assign full virtual resources....\n", sid(s));
        // Still reads the selection, so the accumulator is released only after this call; kept
        // carries over what the undo reported.
        h->redo_assignment_for_start(s, s->startAccumulator.get(), kept);
        StepWrite w(s, fn);
        release_start_selection(s);
    }
    DaemonContext* d = daemon_.load();
    // A start's loads are raised while its machines are locked for the
    // charge, when that may be done there; else after the start as before.
    const bool raise_loads = !resume && d && !planning::scale_across_main_cluster();
    const bool raise_here = raise_loads && machine_monitor::raise_loads_under_start_locks();
    // Traced before the machine locks are taken and again after they are released, which keeps the
    // logging out of the locked stretch.
    if (raise_here) machine_monitor::trace_server_list(false);
    {
        StepWrite w(s, fn);
        // The step's entries, listed once for the locks, the charge and the
        // loads.
        tracker::Visits listed;
        listed.add(s);
        // A view into listed, which therefore has to live until the locks are released.
        const std::span<const StepMachineTasks> entries = listed.list().front().entries;
        thread_local std::vector<cmMachine*> by_number;
        by_number.clear();
        for (const StepMachineTasks& e : entries) by_number.push_back(e.machine);
        // The buffer is handed over and the result taken back, so its storage can serve the next
        // dispatch on this thread. The same list is used to lock and to unlock, which keeps the
        // two matched.
        by_number = tracker::machines_by_number(std::move(by_number));
        tracker::lock_step_machines(by_number);
        const bool jx = torus_step(s) && torus.enabled();
        if (jx) torus.machine_lock().p(fn);
        T::decreaseRealResourcesBy(s, method, entries);
        if (jx) torus.machine_lock().v(fn);
        if (raise_here) machine_monitor::raise_loads_held(entries);
        tracker::unlock_step_machines(by_number);
        s->mplID = 0;
    }
    if (raise_here) machine_monitor::trace_server_list(true);
    if (ClusterAvailabilityVSpace* cas = existing_availability_space()) {
        const int64_t t0 = virtual_spaces().time(0);
        cas->addResourceContainer(new ResourceUpdatingCMStepContainer(s, s->expectedEndTimeAt(t0), t0, T::TERMINATE));
    }
    StepWrite w(s, fn);
    if (resume) {
        StepSubsystems& q = step_subsystems();
        // The state is changed while the step is out of the queue, so the queue does not hold it
        // under a state it has left.
        q.dequeue_step(s);
        s->preemptingStepId = string();
        if (s->state != STATE_RESUME_PENDING) s->changeState(STATE_RESUME_PENDING);
        s->pendingState = STATE_RESUME_PENDING;
        q.enqueue_step(s);
        // No order is queued when none could be made.
        if (OutboundTransAction* o = service<HandlerOrders>().make_resume_order(s))
            q.queue_step_order(s, s->scheddMachine.get(), o);
    } else if (d) {
        d->starter().start_step(s);
        // The loads are raised once per start: with raise_here true that was done above under the
        // machine locks, with it false it is done here. A resume raises none in either place.
        if (raise_loads && !raise_here) d->adjust_loadavg(s);
    }
}

void JobStartPreemptCollection::dispatchStartableCMStep(StartingSet::iterator pos) {
    StartingCMStepContainer* c = *pos;
    dispatchStartCMStepTransactionWithLocking(c->step());
    // The start's entry in the cluster-availability space goes with the
    // container: the dispatched step has its own entry there now.
    removeStartingCMStep(c, pos);
}

void JobStartPreemptCollection::startStartableCMStep(StartingSet::iterator pos, cmStep* except) {
    // The extra virtual charge goes back before the dispatch makes the real one; the other way
    // round the step would count twice for a while.
    pullOutStartableCMStep(*pos, except);
    dispatchStartableCMStep(pos);
}

// Preempts a victim with no start behind it: no links are made, and the reservation's name goes
// with the order instead. The given method replaces the one in a container that already exists.
void JobStartPreemptCollection::preemptForReservation(cmStep* victim, const string& reservation, int method) {
    PreemptPendingCMStepContainer* v = getPreemptPendingCMStepContainer(victim);
    v->preemptMethod = method;
    v->preempt(reservation.c_str(), sets);
}

// Withdraws a held start that has itself been chosen as a victim. Whatever the state, the
// container is removed at the end; the state only decides whether the step also has to be
// preempted.
void JobStartPreemptCollection::preemptStartingCMStep(StartingCMStepContainer* c) {
    cmStep* s = c->step();
    dprintfx(D_SCHED, "BF PR: PREEMPT_STARTING_CMSTEP(%s)\n", sid(s));
    switch (s->state) {
    case STATE_RUNNING:
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_RESUME_PENDING: {
        PreemptPendingCMStepContainer* v = getPreemptPendingCMStepContainer(s);
        // A step that uses preempted windows is vacated where it would have been suspended; other
        // methods stay as they are.
        if (s->usesPreemptedWindows && v->preemptMethod == PREEMPT_SUSPEND) v->preemptMethod = PREEMPT_VACATE;
        v->preempt(nullptr, sets);
        break;
    }
    // Nothing of the step is running, so dropping the held start is enough.
    case STATE_IDLE:
    case STATE_PREEMPTED:
        break;
    default:
        dprintfx(D_SCHED, "BF PR: Cannot preempt starting step %s (s) in %s != R/P/ST/I/E\n", sid(s), s->stateName());
        break;
    }
    // The lookup may give the end of the set; removeStartingCMStep() then skips the erase but
    // still unlinks and deletes the container.
    removeStartingCMStep(c, findStartingStep(c));
}

// ---------------------------------------------------------------- the pass's hooks

void JobStartPreemptCollection::startStartableCMSteps() {
    static const char* const fn = "void JobStartPreemptCollection::startStartableCMSteps()";
    dprintfx(D_SCHED, "BF PR: startStartableCMSteps()\n");
    // The pass's planning runs are over.
    PassCandidates::instance().drop();
    WriteGuard g(collection_lock(), fn);
    for (auto it = sets.startingSet.begin(); it != sets.startingSet.end();) {
        // Fetched first, because starting the step erases the current entry.
        auto next = std::next(it);
        StartingCMStepContainer* c = *it;
        cmStep* s = c->step();
        if (c->isIndependent()) {
            StepVars* v = s->hasStepVars() ? s->stepVars() : nullptr;
            // An independent start whose staged data is still awaited is passed over and stays in
            // the set, to be looked at again on a later call.
            const bool waits_for_staging = v && (v->flags & StepVars::USES_STAGED_DATA) && !v->dstgDependency.empty();
            if (!waits_for_staging) {
                dprintfx(D_SCHED, "BF PR:   starting startable step %s\n", sid(s));
                startStartableCMStep(it, nullptr);
            }
        }
        it = next;
    }
}

void JobStartPreemptCollection::removePreemptSuccessCMSteps() {
    static const char* const fn = "void JobStartPreemptCollection::removePreemptSuccessCMSteps()";
    dprintfx(D_SCHED, "BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS\n");
    // Called before the guard below because it takes the collection lock itself. Starts that wait
    // for nothing more leave the set here, so the loop sees those still held.
    startStartableCMSteps();
    WriteGuard g(collection_lock(), fn);
    for (StartingCMStepContainer* c : sets.startingSet) {
        bool any = false;
        for (PreemptPendingCMStepContainer* v : c->directDeps) any = any || v->isPreempted();
        if (!any) continue;
        // The charge is lifted whole, the links are cut, and the charge is made anew for what
        // remains. With victim A preempted and B not, the first call still counts both, and the
        // last one only B. Changing the links between a charge and its return would make the two
        // amounts differ.
        T::increaseVirtualResourcesWithLockingByExtra(c, nullptr);
        c->removePreemptSuccessDirectDependencies(sets);
        c->step()->preemptWaitListCurrent = 0;
        T::decreaseVirtualResourcesWithLockingByExtra(c, nullptr);
    }
}

void JobStartPreemptCollection::removeStuckStartingCMSteps() {
    static const char* const fn = "void JobStartPreemptCollection::removeStuckStartingCMSteps()";
    const int64_t now = (int64_t)Clock::now();
    dprintfx(D_SCHED, "BF PR: removeStuckStartingCMSteps()\n");
    WriteGuard g(collection_lock(), fn);
    for (auto it = sets.startingSet.begin(); it != sets.startingSet.end();) {
        auto next = std::next(it);
        StartingCMStepContainer* c = *it;
        cmStep* s = c->step();
        if (s->hasStepVars() && (s->stepVars()->flags & StepVars::SCALE_ACROSS))
            dprintfx(D_FULLDEBUG, "SA: consider step, %s, if it is stuck starting.\n", sid(s));
        // The limit itself is still allowed. If MAX_START_WAIT were 600, a start created at 1000
        // would stay at 1600 and be removed at 1601.
        if (now > c->createTime + MAX_START_WAIT) {
            dprintfx(D_SCHED, "BF PR:   removing stuck starting step %s (created=%d, now=%d, diff=%d, max=%d)\n", sid(s),
                     (int)c->createTime, (int)now, (int)(now - c->createTime), (int)MAX_START_WAIT);
            removeStuckStartingCMStep(it);
        }
        it = next;
    }
}

void JobStartPreemptCollection::print() {
    static const char* const fn = "virtual void JobStartPreemptCollection::print()";
    Semaphore& l = collection_lock();
    std::optional<ReadGuard> g;
    // The read lock is taken only when the caller holds the lock in no mode, so this can be called
    // from inside a locked stretch without waiting on itself. The optional keeps the guard to the
    // end of the method.
    if (!l.held_by_caller(Semaphore::Hold::Any)) g.emplace(l, fn);
    dprintfx(D_SCHED, "BF PR: StartingSet: \n");
    for (StartingCMStepContainer* c : sets.startingSet) c->print();
    dprintfx(D_SCHED, "BF PR: PreemptPendingSet: \n");
    for (PreemptPendingCMStepContainer* v : sets.preemptPendingSet) v->print();
}

// The leading :: picks the free function; without it the method would call itself without end.
void JobStartPreemptCollection::initializeStepPreemptDependencies() { ::initializeStepPreemptDependencies(); }

// Has to be paired with unlock_machines_of() for the same step. The arguments are those
// addStartingCMStep() uses for its own charge.
void JobStartPreemptCollection::lock_machines_of(cmStep* s) { T::lockMachinesOf(s, nullptr, false); }
void JobStartPreemptCollection::unlock_machines_of(cmStep* s) { T::unlockMachinesOf(s); }
void JobStartPreemptCollection::initialize_requirements(cmStep* s, int method) {
    T::initializeRequirementsOnResources(s, method);
}
void JobStartPreemptCollection::increase_requirements(cmStep* s, int method) {
    T::increaseRequirementsOnResourcesBy(s, method);
}
void JobStartPreemptCollection::decrease_real_resources(cmStep* s, int method) {
    T::decreaseRealResourcesByRequirements(s, method);
}
