#include "cm/scheduler/Rebalance.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <unordered_set>

#include "cm/daemon/DaemonTimers.h"
#include "cm/daemon/StepQueueHelpers.h"
#include "cm/daemon/StepQueues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepIndex.h"
#include "cm/records/RecordServices.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

using stepq::queued;
using stepq::sid;

namespace {
// Lock holds are measured in real time, whatever the daemon's clock.
int64_t real_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr const char* kAction = "Rebalance::IntervalAction";
constexpr const char* kProcess = "void Rebalance::process_step(cmStep*)";

// The step's lock for write over a scope.
class StepWriteLock {
public:
    explicit StepWriteLock(cmStep* s) : s_(s) { Step::writeLock(s_, nullptr, kProcess, __LINE__); }
    ~StepWriteLock() { Step::unlock(s_, nullptr, kProcess, __LINE__); }
    StepWriteLock(const StepWriteLock&) = delete;
    StepWriteLock& operator=(const StepWriteLock&) = delete;

private:
    cmStep* s_;
};

std::atomic<StepQueues*> the_queues{nullptr};

// A step filed in two indexes (which its queued mark does not allow) is
// taken once, where it came first.
void drop_repeats(std::vector<Ref<cmStep>>& steps) {
    std::vector<cmStep*> sorted;
    sorted.reserve(steps.size());
    for (const Ref<cmStep>& s : steps) sorted.push_back(s.get());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return;
    std::unordered_set<cmStep*> seen;
    std::vector<Ref<cmStep>> once;
    for (Ref<cmStep>& s : steps)
        if (seen.insert(s.get()).second) once.push_back(std::move(s));
    steps.swap(once);
}

void rebalance_action(HookedIntervalTimer* t) {
    StepQueues* q = the_queues.load();
    if (!q) return;
    RebalanceScan scan(*q);
    scan.run(t->interval() / 1000);
}
}  // namespace

bool RebalanceScan::excluded_state(int st) {
    switch (st) {
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_REMOVE_PENDING:
    case STATE_VACATE_PENDING:
    case STATE_COMPLETED:
    case STATE_REMOVED:
    case STATE_CANCELED:
    case STATE_NOT_RUN:
    case STATE_TERMINATED: return true;
    default: return false;
    }
}

int RebalanceScan::check_step(cmStep* s) {
    if (!s || excluded_state(s->state)) return 0;
    if (!scanning_) return 1;
    new_value_ = s->calculate_sysprio();
    if (new_value_ == s->sysprio) return 0;
    dprintfx(D_FULLDEBUG, "Sysprio of step %s has changed from %d to %d\n", sid(s), s->sysprio, new_value_);
    return 1;
}

bool RebalanceScan::membership_confirmed(cmStep* s) {
    AuxClassRec* uc = s->userClassRec;
    AuxClassRec* gc = s->groupClassRec;
    if (!uc || !gc || !s->userRec || !s->groupRec) return false;
    // A queued step is filed again by its state's queues: only an Idle one
    // has queues that take it out and back.
    if (queued(s)) return s->state == STATE_IDLE;
    return true;
}

bool RebalanceScan::process_step(cmStep* s) {
    ZV_ASSERT_HELD(update_queues_lock(), Semaphore::Hold::Write);
    const int value = new_value_;
    if (value == s->sysprio) return true;
    auto store = [s, value] {
        if (value != s->qSysprio) {
            s->prevQSysprio = s->qSysprio;
            s->qSysprio = value;
        }
        s->sysprio = value;
    };
    if (queued(s)) {
        // A plain Idle step keeps its places and moves only where its
        // order changed; any other one is filed again in full.
        if (q_.refile_in_place(s, store, near_.get())) {
            dprintfx(D_FULLDEBUG, "Changed sysprio of step %s to %d\n", sid(s), value);
            return true;
        }
        // The indexes are ordered by the stored value: out of them first.
        // A step missing from either class queue is left as it is.
        StepIndex& uq = s->userClassRec->queued_steps;
        StepIndex& gq = s->groupClassRec->queued_steps;
        const bool in_user = uq.remove(s) != 0;
        const bool in_group = gq.remove(s) != 0;
        if (!in_user || !in_group) {
            if (in_user) uq.insert(s);
            if (in_group) gq.insert(s);
            return false;
        }
        q_.dequeue_step(s);
        store();
        q_.add_to_user(s);
        q_.enqueue_step(s);
    } else {
        // A step that waits outside the queues (held, deferred, at a
        // limit, waiting for staging) keeps its place in them: only its
        // order there follows the new value. Its admission is not run
        // again here, which would count a dependent step twice. (The hold
        // queue is ordered by step id: the value does not move it.)
        StepIndex::Refile user(s->userClassRec->not_queued_steps, s);
        StepIndex::Refile group(s->groupClassRec->not_queued_steps, s);
        if (!user.found() || !group.found()) return false;
        std::optional<StepIndex::Refile> cls;
        if (s->classRec) cls.emplace(s->classRec->not_queued_steps, s);
        store();
        if (!user.settle()) zvexcept("Step %s already in user class not queued queue.", sid(s));
        if (!group.settle()) zvexcept("Step %s already in group class not queued queue.", sid(s));
        if (cls && cls->found() && !cls->settle()) zvexcept("Step %s already in class not queued queue.", sid(s));
    }
    dprintfx(D_FULLDEBUG, "Changed sysprio of step %s to %d\n", sid(s), value);
    return true;
}

RebalanceScan::Figures RebalanceScan::run(int interval_seconds, int64_t slice_us) {
    dprintfx(D_REQUEST, "Rebalance::IntervalAction: Entered\n");
    dprintfx(D_FULLDEBUG, "Entering Rebalancing waiting jobs interval - %d secs \n", interval_seconds);
    Figures f;
    // The waiting steps are those filed under their users: each stands in
    // its class-user record's queued or not-queued steps. They are taken
    // index by index, a slice at a time, each held while the slices run.
    std::vector<StepIndex*> indexes;
    size_t filed = 0;
    {
        UpdateQueuesLock uq(kAction);
        ReadGuard records(q_.records_lock);
        q_.userpath.do_scan(
            [&indexes](UserRec* u, int, int) {
                u->classes.do_scan(
                    [&indexes](AuxClassRec* uc, int, int) {
                        indexes.push_back(&uc->queued_steps);
                        indexes.push_back(&uc->not_queued_steps);
                    },
                    0, 0);
            },
            0, 0);
        for (StepIndex* index : indexes) filed += (size_t)index->count();
    }
    std::vector<Ref<cmStep>> steps;
    steps.reserve(filed);
    for (StepIndex* index : indexes) {
        cmStep* last = nullptr;
        bool done = false;
        // The steps this index gave, once a walk must start over.
        const size_t from = steps.size();
        std::unordered_set<cmStep*> again;
        while (!done) {
            UpdateQueuesLock uq(kAction);
            const int64_t t0 = real_us();
            // Where the last slice stopped; from the start again (taking
            // no step twice) when that step has left the index since. The
            // index does not change within a slice: one walker steps
            // through it, not a look-up a step.
            std::optional<StepIndex::Walker> walk;
            if (last) walk.emplace(*index, last);
            cmStep* s = nullptr;
            if (walk && walk->valid()) {
                s = walk->next();
            } else {
                if (last)
                    for (size_t k = from; k < steps.size(); ++k) again.insert(steps[k].get());
                s = index->first();
                walk.emplace(*index, s);
            }
            int n = 0;
            for (; s; s = walk->next()) {
                if (again.empty() || again.insert(s).second) steps.emplace_back(s, kAction);
                last = s;
                if ((++n & 63) == 0 && real_us() - t0 >= slice_us) break;
            }
            done = s == nullptr;
            int64_t held = real_us() - t0;
            if (held > f.longest_hold_us) f.longest_hold_us = held;
        }
    }
    drop_repeats(steps);
    f.collected = (int)steps.size();

    scanning_ = 1;
    size_t next = 0;
    while (next < steps.size()) {
        UpdateQueuesLock uq(kAction);
        const int64_t t0 = real_us();
        ++f.slices;
        // One configuration for the slice's SYSPRIO values.
        cmStep::SysprioScope pinned;
        // At least one step per slice, so the pass always ends.
        do {
            cmStep* s = steps[next++].get();
            StepWriteLock sl(s);
            if (!check_step(s)) continue;
            if (!membership_confirmed(s) || !process_step(s)) {
                dprintfx(D_FULLDEBUG, "Step %s is not where its queued mark files it; not rebalanced\n", sid(s));
                ++f.skipped;
                continue;
            }
            ++f.refiled;
        } while (next < steps.size() && real_us() - t0 < slice_us);
        int64_t held = real_us() - t0;
        if (held > f.longest_hold_us) f.longest_hold_us = held;
    }
    scanning_ = 0;
    {
        // The references go outside every lock.
        std::vector<Ref<cmStep>> gone;
        gone.swap(steps);
    }
    dprintfx(D_REQUEST, "Rebalance::IntervalAction: Exiting\n");
    return f;
}

void RebalanceScan::install(HookedIntervalTimer& timer, StepQueues* q) {
    the_queues.store(q);
    timer.set_action(q ? &rebalance_action : nullptr);
}
