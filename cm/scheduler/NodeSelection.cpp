// Node selection's entry: a coscheduled set placed all or nothing, one
// step placed by the strategy its shape asks for, attempt after attempt
// over the cluster's network fabrics, what one attempt learned of the
// machines handed to the next.
#include <algorithm>
#include <new>
#include <optional>

#include "cm/machines/ScheduleResult.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/NodeSelectionShared.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/machine/ZvAdapter.h"

namespace {

// Serves both as the ceiling of a sum and as the starting value of a limit that nothing has
// lowered yet.
constexpr int kUnlimited = SchedulerChecks::UNLIMITED;

bool scale_across_step(cmStep* s) { return (s->stepVars()->flags & StepVars::SCALE_ACROSS) != 0; }

// Every adapter requirement names "sn_all" (and there is one at least).
bool only_sn_all(cmStep* s) {
    // The count makes an empty requirement list answer false. When the answer is true,
    // do_schedule_step makes a single fabric attempt.
    int n = 0;
    UiList<AdapterReq>::cursor_t c = nullptr;
    for (AdapterReq* r = s->adapterReqs.list().next(c); r; r = s->adapterReqs.list().next(c), ++n)
        if (strcmpx(r->name.c_str(), "sn_all") != 0) return false;
    return n > 0;
}

int minimum_instances(cmStep* s) {
    // The sum is kept in 64 bits and capped at the end, so many large minimums cannot overflow an
    // int. Nodes with minimums 2 and 3 need 5.
    int64_t sum = 0;
    for (Node* n : nodesel::nodes_of(s)) sum += n->minInstances;
    return sum > kUnlimited ? kUnlimited : (int)sum;
}

BitVector* new_bits(int width, const char* what, int n) {
    // The non-throwing form returns null, so a shortage ends in zvexcept with the vector's name. A
    // negative n stands for a vector that has no index to report.
    BitVector* v = new (std::nothrow) BitVector(width, 0);
    if (!v) {
        if (n < 0) zvexcept("No storage for an BitVector %s.", what);
        zvexcept("No storage for an BitVector %s[%d].", what, n);
    }
    return v;
}

enum Strategy { BY_BLOCKING, BY_PACKING, BY_HOSTLIST, BY_TASK_GEOMETRY, BY_NODES };

// The order of the tests is the order of precedence: the blocking kind outranks a host list, and a
// host list outranks a task geometry. A step with none of these is placed by nodes.
Strategy strategy_of(cmStep* s) {
    const int kind = s->stepVars()->blockingKind;
    if (kind != 0 && kind != 1) return BY_BLOCKING;
    if (kind == 1) return BY_PACKING;
    if (!s->hostList.empty()) return BY_HOSTLIST;
    if (!s->taskGeometry.empty()) return BY_TASK_GEOMETRY;
    return BY_NODES;
}

// Indexed by Strategy, so the names must stay in the order of the enum.
const char* const kStrategyNames[] = {"schedule_by_blocking", "schedule_by_packing", "schedule_by_hostlist",
                                      "schedule_by_task_geometry", "schedule_by_nodes"};

// The read hold the caller keeps on the step, given up for the duration
// and taken again (promotable) at the end.
class HoldGivenUp {
public:
    // Whether the caller held the lock is noted once, before it is released. If it did not, the
    // destructor takes nothing either, and the caller gets back the state it came with.
    HoldGivenUp(cmStep* s, const char* fn) : s_(s), fn_(fn), held_(s->stepLock().held_by_caller(Semaphore::Hold::Read)) {
        if (held_) Step::unlock(s_, nullptr, fn_, __LINE__);
    }
    ~HoldGivenUp() {
        if (held_) s_->stepLock().pr_promote(fn_);
    }

private:
    cmStep* s_;
    const char* fn_;
    bool held_;
};

// A new Accumulator for n, of `entries` entries (n when not given), held
// (fatal when there is no memory).
Ref<Accumulator> new_accumulator(int n, const char* label, int entries = -1) {
    // A negative entries value falls back to n. Memory failure is fatal here, so callers need no
    // null test.
    Accumulator* a = new (std::nothrow) Accumulator(n, entries < 0 ? n : entries);
    if (!a) zvexcept("No storage for an Accumulator.");
    return Ref<Accumulator>(a, label);
}

}  // namespace

namespace {

// The log lines of reuse_check, out of its line.
[[gnu::cold, gnu::noinline]] void log_bit_state(cmStep* s, cmMachine* m, int n, bool unusable, bool checked, bool reuse) {
    DPRINTF_IF(D_FULLDEBUG, "Machine %d %s bit map state: < unusable, checkHistory[%d], reusable[%d] > = [%c,%c,%c]  for step %s\n",
               m->machine_index, m->name().c_str(), n, n, unusable ? 'X' : '-', checked ? 'X' : '-', reuse ? 'X' : '-',
               s->id().c_str());
}
[[gnu::cold, gnu::noinline]] void log_checked(cmStep* s, cmMachine* m) {
    DPRINTF_IF(D_SCHED, "Machine %s is marked checked for step %s\n", m->name().c_str(), s->id().c_str());
}

}  // namespace

int Hard::reuse_check(cmStep* s, Accumulator* acc, int n, cmMachine* m) {
    // Answers what is known of a machine for node n: -2 unusable, 0 not looked at yet, 1 checked
    // and reusable, -1 checked and not reusable. The call also changes the state: the first for a
    // machine returns 0 and marks it checked, so the next one answers from the reusable bits. A
    // caller that gets 0 has to do the check itself.
    const int bit = m->machine_index;
    BitVector* history = n < (int)acc->checkHistory.size() ? acc->checkHistory[(size_t)n] : nullptr;
    const bool unusable = nodesel::marked(acc->unusable, bit);
    const bool checked = nodesel::marked(history, bit);
    // The flag is tested before the extra lookup, so a run without debug logging does not pay for
    // it.
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        BitVector* reusable = n < (int)acc->reusable.size() ? acc->reusable[(size_t)n] : nullptr;
        log_bit_state(s, m, n, unusable, checked, nodesel::marked(reusable, bit));
    }
    if (unusable) return -2;
    if (!checked) {
        nodesel::mark(history, bit);
        if (dprintf_flag_is_set(D_SCHED)) log_checked(s, m);
        return 0;
    }
    BitVector* reusable = n < (int)acc->reusable.size() ? acc->reusable[(size_t)n] : nullptr;
    return nodesel::marked(reusable, bit) ? 1 : -1;
}

bool Hard::stepWCLLessThanReservationDuration(cmStep* s, int mode) {
    (void)mode;
    // True when the step has no current reservation, when steps may outlast theirs, or when the
    // step's remaining time ends by the reservation's end. Only a refusal leaves a message on the
    // step.
    ReservationPlanning& reservations = planning_service<ReservationPlanning>();
    int64_t end = 0;
    {
        Ref<PlannedReservation> r = reservations.current_reservation(s);
        if (!r) return true;
        end = r->start_time() + r->duration();
    }
    if (reservations.steps_may_outlast_reservations()) return true;
    const VirtualSpaces& vs = virtual_spaces();
    // A virtual space may lie in the future, but a start is never counted from the past. With
    // space time 900, current time 1000 and 600 remaining, the step ends at 1600 and fits a
    // reservation ending at 1600; with 601 it does not.
    const int64_t start = std::max<int64_t>(vs.time(vs.currentSpace()), Clock::now());
    if (start + (int64_t)s->expectedWallClockRemaining() <= end) return true;
    s->setMessages("Step end time is beyond its reservation's end time.");
    return false;
}

int Hard::do_schedule_step(cmStep* s, Accumulator*& out, int whatfor) {
    static const char* const fn = "int Hard::do_schedule_step(cmStep*, Accumulator*&, int)";
    // On 0 the caller owns the reference left in out; on any other result out is null. The cheap
    // refusals come first, then one attempt for each fabric until a strategy succeeds or gives a
    // final refusal.
    out = nullptr;
    dprintfx(D_REQUEST, "do_schedule_step: Entered\n");
    auto exiting = [](int line, int rc) {
        dprintfx(D_REQUEST, "do_schedule_step: Exiting(%d)\n", line);
        return rc;
    };
    const char* sid = s->id().c_str();
    VirtualSpaces& vs = virtual_spaces();

    if (s->state == STATE_PREEMPTED) {
        // A preempted step resumes on its own machines: the question is
        // whether they hold what suspending it gave back.
        PreemptResourcesTracker::lockMachinesOf(s, nullptr, false);
        PreemptResourcesTracker::initializeRequirementsOnResources(s, PreemptResourcesTracker::SUSPEND);
        const bool fits = do_test_schedule_with_requirements(s, PreemptResourcesTracker::SUSPEND, true);
        // The machines are unlocked before the result is looked at, so both ways out leave them
        // free.
        PreemptResourcesTracker::unlockMachinesOf(s);
        if (!fits) return exiting(__LINE__, -1);
        // The charge is made only for a start now and only once, as the mark shows.
        if (s->scheduleForNow && !(s->stepMarks & cmStep::MARK_CHARGED)) {
            s->preemptedStepStarted();
            s->holdsPreemptedWindows = 1;
        }
        // No machines are picked for a resuming step, yet schedule_step judges a member by whether
        // out is set, so a token accumulator is returned.
        out = new_accumulator(1, "superficial acc to tell that the step could be scheduled.").release();
        return exiting(__LINE__, 0);
    }
    if (!stepWCLLessThanReservationDuration(s, 0)) return exiting(__LINE__, -1);

    if (whatfor == 1) {
        // For this purpose the idle machines and the global resources are not consulted; only the
        // cluster's own maximum bounds the tasks.
        s->tasksPossible = s->maxTasksOnCluster;
    } else {
        if (s->stepVars()->blockingKind == 0 && s->nodeUsage == Step::NOT_SHARED) {
            const int available = idle_machines.getVirtual(vs.currentSpace());
            const int needed = minimum_instances(s);
            // An early refusal: with 5 machines needed and 4 idle no fabric could help. A
            // scale-across step is exempt, since this cluster may supply just a share of it.
            if (needed > available && !scale_across_step(s)) {
                store_global_schedule_message(714, "Not enough %s to start step %s, available = %d, needed = %d\n",
                                              "idle machines", sid, available, needed);
                string text = plain_format("Not enough %s to start step %s which specified \"node_usage = "
                                             "not_shared\", available = %d, needed = %d\n",
                                             "idle machines", sid, available, needed);
                SchedulingReasons::reasons.add(text);
                dprintfx(D_SCHED, "do_schedule_step: %s", text.c_str());
                return exiting(__LINE__, -1);
            }
        }
        int nodes_limit = kUnlimited, tasks_limit = kUnlimited;
        if (globalResource_check(s, nodes_limit, tasks_limit)) return exiting(__LINE__, -1);
        // With 64 tasks possible on the cluster and global resources for 16, the strategies may
        // place 16.
        s->tasksPossible = std::min(s->maxTasksOnCluster, tasks_limit);
    }

    std::vector<uint64_t> fabrics;
    ZvCluster::get_networkid_list_copy(fabrics);
    int fabric_count = (int)fabrics.size();
    dprintfx(D_SCHED, "schedule_step:: num_fabrics = %d.\n", fabric_count);
    // A step that does not depend on a particular fabric gets one attempt, even when the cluster
    // lists none. One that does depend on it is refused below if the list is empty.
    if (!s->requiresFabric() || only_sn_all(s)) fabric_count = 1;
    ++fabric_rotation;
    if (fabric_count == 0) return exiting(__LINE__, -1);

    const std::vector<Node*> nodes = nodesel::nodes_of(s);
    const int node_count = (int)nodes.size();
    const Strategy which = strategy_of(s);
    Ref<Accumulator> acc;
    Ref<Accumulator> prev;
    int rc = -1;
    for (int b = 0; b < fabric_count; ++b) {
        // One entry per node at least, whatever the task count says; every
        // strategy but task geometry files by node alone.
        const int size = std::max(s->totalTasks(), node_count);
        acc = new_accumulator(size, "start do_schedule_step", which == BY_TASK_GEOMETRY ? size : node_count);
        if (!prev) {
            // The memories start empty and grow to the highest machine
            // number marked (an unmarked bit beyond reads clear): a wide
            // step's nodes do not each zero a bit per machine.
            for (int n = 0; n < node_count; ++n) {
                acc->checkHistory[(size_t)n] = new_bits(0, "checkHistory", n);
                acc->reusable[(size_t)n] = new_bits(0, "reusable", n);
            }
            acc->unusable = new_bits(0, "unusable", -1);
        } else {
            for (int n = 0; n < node_count; ++n) {
                // Swapping moves the vectors without copying and leaves each with one owner.
                // reuse_check then answers in this attempt from what the previous fabrics taught.
                std::swap(acc->checkHistory[(size_t)n], prev->checkHistory[(size_t)n]);
                std::swap(acc->reusable[(size_t)n], prev->reusable[(size_t)n]);
                dprintfx(D_FULLDEBUG, "%s: inherit machine resource check state for Node %d: checkHistory[%d], reusable[%d]\n",
                         fn, n, acc->checkHistory[(size_t)n] ? acc->checkHistory[(size_t)n]->count() : 0,
                         acc->reusable[(size_t)n] ? acc->reusable[(size_t)n]->count() : 0);
            }
            std::swap(acc->unusable, prev->unusable);
            dprintfx(D_FULLDEBUG, "%s: inherit machine resource check state: unusable[%d]\n", fn,
                     acc->unusable ? acc->unusable->count() : 0);
            prev.reset();
        }
        // The rotation moves the starting fabric with each call. With 3 fabrics and a rotation of
        // 5 the attempts use entries 2, 0 and 1. Reducing the counter before b is added keeps the
        // sum small.
        const uint64_t fabric =
            fabrics.empty() ? 0
                            : fabrics[(size_t)((fabric_rotation % fabrics.size() + (uint64_t)b) % fabrics.size())];
        acc->fabric = fabric;
        // This global holds only for the attempts of this call, so both ways out of the loop set
        // it back to 0.
        ZvSwitchAdapter::_use_fabric_global = fabric;
        dprintfx(D_SCHED, "Attempting fabric number %llu [%d] for step %s.\n", (unsigned long long)fabric, b, sid);

        switch (which) {
        case BY_BLOCKING: rc = schedule_by_blocking(s, acc.get(), fabric, whatfor); break;
        case BY_PACKING: rc = schedule_by_packing(s, acc.get(), fabric, whatfor); break;
        case BY_HOSTLIST: rc = schedule_by_hostlist(s, acc.get(), fabric, whatfor); break;
        case BY_TASK_GEOMETRY: rc = schedule_by_task_geometry(s, acc.get(), fabric, whatfor); break;
        case BY_NODES: rc = schedule_by_nodes(s, acc.get(), fabric, whatfor); break;
        }
        dprintfx(D_FULLDEBUG, "%s: %s returns %d.\n", fn, kStrategyNames[which], rc);
        if (rc == 0) break;
        dprintfx(D_SCHED, "%s: Get partial accumulator for step %s when cVS=%d, maximum tasks = %d.\n", fn, sid,
                 vs.currentSpace(), acc->task_count);
        if (scale_across_step(s) && acc->task_count >= 1) {
            // The local cluster's share of a step split over clusters.
            ZvSwitchAdapter::_use_fabric_global = 0;
            out = acc.release();
            return exiting(__LINE__, 0);
        }
        // The failed attempt is kept only for its machine memories. A result of 1 moves on to the
        // next fabric; any other refusal would not change with the fabric and ends the loop.
        prev = std::move(acc);
        if (rc != 1) break;
    }
    ZvSwitchAdapter::_use_fabric_global = 0;
    if (rc != 0) return exiting(__LINE__, rc == 0 ? -1 : rc);
    if (whatfor == 1) {
        dprintfx(D_SCHED | D_RESERVATION,
                 "AR: Hard::schedule_step: Machines with enough resources to run step %s have been selected.\n", sid);
    } else if (vs.currentSpace() == 0) {
        dprintfx(D_SCHED, "Step %s can start NOW, virtual space V%d..%d\n", sid, vs.currentSpace(), vs.lastSpace());
        // Old reasons for waiting are removed only in space 0, where the step can start now.
        s->clearMessages();
    } else {
        dprintfx(D_SCHED, "Step %s can start in FUTURE, V%d..%d\n", sid, vs.currentSpace(), vs.lastSpace());
    }
    out = acc.release();
    return exiting(__LINE__, 0);
}

int Hard::schedule_step(cmStep* s, Accumulator*& out, int whatfor) {
    static const char* const fn = "virtual int Hard::schedule_step(cmStep*, Accumulator*&, int)";
    out = nullptr;
    dprintfx(D_REQUEST, "schedule_step: Entered\n");
    VirtualSpaces& vs = virtual_spaces();
    // Placing a step can move the last virtual space, so it is saved here and put back before
    // returning on the paths that change it.
    const int saved_last = vs.lastSpace();
    auto exiting = [](int rc) {
        dprintfx(D_REQUEST, "schedule_step: Exiting(%d)\n", rc);
        return rc;
    };
    cmJob* job = dynamic_cast<cmJob*>(s->job());
    if (!s->coscheduled() || !job) {
        if (whatfor == 1) return exiting(do_schedule_step(s, out, whatfor));
        calculateInterfereTime(s, 0);
        int rc = do_schedule_step(s, out, whatfor);
        vs.setLastSpace(saved_last);
        return exiting(rc);
    }

    const bool idle_set = s->state == STATE_IDLE;
    // The same method is used for taking and for giving back, so that the two cancel out.
    const int method =
        s->state == STATE_PREEMPTED ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
    std::vector<cmStep*> members;
    {
        UiList<Step>::cursor_t c = nullptr;
        for (Step* x = job->getFirstCoscheduleStep(c); x; x = job->getNextCoscheduleStep(c))
            if (cmStep* cs = dynamic_cast<cmStep*>(x)) members.push_back(cs);
    }
    // A set without members cannot be placed, and the loops below rely on at least one.
    if (members.empty()) return exiting(-1);

    // Only the first accumulator is held by a reference; the others hang from it through
    // coschedule_next, so dropping the head drops the chain.
    std::vector<Accumulator*> chain;  // the head holds the rest
    Ref<Accumulator> head;
    bool failed = false;
    {
        // The loop takes each member's lock itself, and s can be one of the members, so the
        // caller's read hold is put down first.
        HoldGivenUp given_up(s, fn);
        std::optional<nodesel::SetMembers> placing(std::in_place);
        for (size_t i = 0; i < members.size(); ++i) {
            cmStep* m = members[i];
            m->stepLock().pr_promote(fn);
            dprintfx(D_SCHED, "schedule_step: looking at coschedule step %s\n", m->id().c_str());
            if (whatfor != 1) calculateInterfereTime(m, 0);
            Accumulator* a = nullptr;
            do_schedule_step(m, a, whatfor);
            if (!a) {
                m->stepLock().v(fn);
                dprintfx(D_SCHED, "schedule_step: coschedule step %s can not be scheduled\n", m->id().c_str());
                failed = true;
                break;
            }
            if (!chain.empty()) chain.back()->coschedule_next = a;
            else head = Ref<Accumulator>::adopt(a, "schedule failed.");
            chain.push_back(a);
            // Each placed member's resources are taken virtually so that the next member sees what
            // is left. Nobody follows the last one, so it takes nothing.
            if (i + 1 < members.size()) {
                if (idle_set) virtual_assign_single_step(m, a);
                PreemptResourcesTracker::lockMachinesOf(m, nullptr, false);
                PreemptResourcesTracker::decreaseVirtualResourcesBy(m, method, false);
                PreemptResourcesTracker::unlockMachinesOf(m);
            }
            m->stepLock().v(fn);
        }
        placing.reset();
        // Undo what the members before the last placed one took, so that
        // the timeline and the counters are as they were.
        for (size_t i = 0; i < members.size() && i < chain.size(); ++i) {
            cmStep* m = members[i];
            if (i + 1 >= members.size()) break;
            m->stepLock().pr_promote(fn);
            // Later members may have moved the last space, so it is worked out again for this
            // member before its resources are returned over that range.
            if (whatfor != 1) vs.setLastSpace(computeLastInterferingVirtualSpace(m));
            PreemptResourcesTracker::lockMachinesOf(m, nullptr, false);
            PreemptResourcesTracker::increaseVirtualResourcesBy(m, method, false);
            PreemptResourcesTracker::unlockMachinesOf(m);
            if (idle_set) {
                // Removing the virtual assignment needs the full lock, so the promotable hold is
                // raised for this one call.
                m->stepLock().promote(fn);
                virtual_unassign_single_step(m);
                m->stepLock().demote(fn);
            }
            m->stepLock().v(fn);
        }
    }
    if (failed) {
        // The reasons collected for single members are replaced by one that speaks for the whole
        // set.
        SchedulingReasons::reasons.clear();
        SchedulingReasons::reasons.add(
            string("Not enough resources to start all job steps in the set of coscheduled job steps.\n"));
        head.reset();
        vs.setLastSpace(saved_last);
        return exiting(-1);
    }
    vs.setLastSpace(saved_last);
    // The caller receives the head's reference, and with it the accumulators of the whole set.
    out = head.release();
    return exiting(0);
}
