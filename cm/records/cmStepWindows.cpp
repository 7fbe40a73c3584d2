// A step's network usages and the adapter windows that preempted steps lend
// to the steps that preempted them: suspension, giving back, starting
// again, unassigning a starting preemptor, releasing the network on a
// machine and rebuilding the window counts after a restart.
#include <strings.h>

#include <algorithm>
#include <map>
#include <string>

#include "cm/machines/cmMachine.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepMachines.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/SchedulerService.h"
#include "zvapi/config/ZvConfig.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"

namespace {
bool is_switch(ZvAdapter* a) { return a && a->isType(ZvAdapter::KIND_SWITCH); }
// The kind check comes before the cast, so a null or non-switch adapter gives null and callers
// need a single test.
ZvSwitchAdapter* as_switch(ZvAdapter* a) { return is_switch(a) ? static_cast<ZvSwitchAdapter*>(a) : nullptr; }

// The switch adapters whose windows a usage counts on a machine: with
// network id 0 every ready one, with a named network the first of that
// network when it is ready, none for all ones and for IP mode.
std::vector<ZvSwitchAdapter*> window_adapters(cmMachine* m, const ZvNetworkUsage* u) {
    std::vector<ZvSwitchAdapter*> out;
    if (u->mode == 1 || u->network_id == ZvNetworkUsage::NO_NETWORK) return out;
    for (ZvAdapter* a : m->adapters()) {
        ZvSwitchAdapter* sa = as_switch(a);
        if (!sa) continue;
        if (u->network_id == 0) {
            if (sa->isReady()) out.push_back(sa);
        } else if ((uint64_t)sa->networkId() == u->network_id) {
            if (sa->isReady()) out.push_back(sa);
            // The walk ends at the first switch adapter of the named network even when it is not
            // ready, so a second adapter on the same network never stands in for it.
            break;
        }
    }
    return out;
}

bool network_type_fits(const ZvAdapter* a, int kind) {
    if (kind == ZvNetworkUsage::KIND_ETHERNET) return a->networkType() == "ethernet";
    if (kind == ZvNetworkUsage::KIND_MULTILINK) return a->networkType() == "multilink";
    return a->networkType() != "ethernet" && a->networkType() != "multilink";
}

// The adapters a usage is charged on and released from: network id 0 every
// switch adapter, all ones the first adapter whose network type fits the
// usage's kind (kind 0: a type other than ethernet and multilink), any
// other id the first switch adapter of that network.
}  // namespace

// Makes the file-local selection callable from other source files, so that they count windows on
// the same adapters as the code here.
std::vector<ZvSwitchAdapter*> window_adapters_of(cmMachine* m, const ZvNetworkUsage* u) { return window_adapters(m, u); }

// Readiness is not looked at here, unlike in window_adapters: a usage is also released from a
// switch adapter that has stopped being ready since it was charged.
std::vector<ZvAdapter*> usage_adapters_of(cmMachine* m, const ZvNetworkUsage* u) {
    std::vector<ZvAdapter*> out;
    for (ZvAdapter* a : m->adapters()) {
        if (u->network_id == 0) {
            if (is_switch(a)) out.push_back(a);
        } else if (u->network_id == ZvNetworkUsage::NO_NETWORK) {
            if (network_type_fits(a, u->network_kind)) {
                out.push_back(a);
                break;
            }
        } else if (is_switch(a) && (uint64_t)a->networkId() == u->network_id) {
            out.push_back(a);
            break;
        }
    }
    return out;
}

namespace {
// Windows of the step's usages on one switch adapter for `tasks` tasks.
int windows_on(cmStep* s, cmMachine* m, ZvSwitchAdapter* a, int tasks) {
    int w = 0;
    for (ZvNetworkUsage* u : s->networkUsages) {
        std::vector<ZvSwitchAdapter*> as = window_adapters(m, u);
        // Several usages may land on the same adapter and add up: with 4 tasks, usages of 2 and 1
        // windows per task give 8 + 4 = 12.
        if (std::find(as.begin(), as.end(), a) != as.end()) w += tasks * u->windows_per_task();
    }
    return w;
}

// Calls f(adapter, windows) for every usage and adapter of the common walk.
template <class F>
void walk_windows(cmStep* s, F f) {
    // A step whose usages are all in IP mode holds no windows, so its machines need not be walked.
    if (!s->hasWindowUsage()) return;
    for (const StepMachineTasks& mt : step_machine_tasks(s))
        for (ZvNetworkUsage* u : s->networkUsages)
            for (ZvSwitchAdapter* a : window_adapters(mt.machine, u)) f(mt.machine, a, mt.tasks * u->windows_per_task());
}

// One switch adapter's window balance while releaseNetwork runs: `own` is what the step's usages
// count there, `lent` what its preemptor uses of the step's windows, `borrowed` what the step
// itself uses of preempted windows.
struct Account {
    int lent = 0, own = 0, borrowed = 0;
};

// Has to be paired with step_unlock under the same op. A step's lock is taken before any machine
// lock, so a caller must not hold a machine when it comes here.
void step_write_lock(cmStep* s, const char* op) {
    dprintfx(D_LOCK, "%s-%d: Attempting to lock Step %s for write, value = %d\n", op, __LINE__, s->id().c_str(),
             s->stepLock().value());
    s->stepLock().p(op);
    dprintfx(D_LOCK, "%s: Got Step write lock, value = %d\n", op, s->stepLock().value());
}
void step_unlock(cmStep* s, const char* op) {
    dprintfx(D_LOCK, "%s-%d: Releasing lock on Step %s , value = %d\n", op, __LINE__, s->id().c_str(),
             s->stepLock().value());
    s->stepLock().v(op);
}

// Applies op to the coscheduled steps of the job that are preempted and whose windows are not
// charged; the others are passed over. The step's own job record is preferred, with the cast of
// job() as the fallback, and without either nothing happens.
void for_coschedule(cmStep* s, void (cmStep::*op)()) {
    cmJob* j = s->job_rec() ? s->job_rec() : dynamic_cast<cmJob*>(s->job());
    if (!j) return;
    UiList<Step>::cursor_t c = nullptr;
    for (Step* x = j->getFirstCoscheduleStep(c); x; x = j->getNextCoscheduleStep(c)) {
        cmStep* cs = static_cast<cmStep*>(x);
        if (cs->state == STATE_PREEMPTED && !cs->windowsCharged) (cs->*op)();
    }
}
}  // namespace

// The step owns its usages, so they are deleted before the list drops the pointers. A usage
// pointer taken from the list earlier is invalid after this call.
void cmStep::clearNetworkUsages() {
    for (ZvNetworkUsage* u : networkUsages) delete u;
    networkUsages.clear();
}

// Mode 0 is the mode that counts adapter windows; a step with no usages, or with IP usages alone,
// gives false, and the window bookkeeping then skips it.
bool cmStep::hasWindowUsage() const {
    for (const ZvNetworkUsage* u : networkUsages)
        if (u->mode == 0) return true;
    return false;
}

// Appends newly allocated usages to `out` without clearing it, and the receiver has to delete
// them. The network_id argument is used just for requirements that name a single switch network;
// the other names carry a fixed id.
Vector<ZvNetworkUsage*>& cmStep::buildNetworkUsage(cmStep* s, Vector<ZvNetworkUsage*>& out, uint64_t network_id) {
    // With this flag set the step gets no usage at all: its adapter requirements are ignored and
    // the default for parallel steps below is withheld too.
    bool suppressed = s->hasStepVars() && (s->stepVars()->flags & 0x40);
    if (s->adapterReqs.list().count() == 0 || suppressed) {
        if (s->jobType == Step::PARALLEL && !suppressed) {
            // A parallel step without requirements still needs a network to talk over, so it gets
            // one ethernet usage in IP mode. Mode 1 keeps it out of the window counts.
            ZvNetworkUsage* u = new ZvNetworkUsage;
            u->network_kind = ZvNetworkUsage::KIND_ETHERNET;
            u->network_id = ZvNetworkUsage::NO_NETWORK;
            u->mode = 1;
            u->protocol = "mpi";
            u->window_flag = 0;
            u->instances = 1;
            u->index = 0;
            out.insert(u);
            dprintfx(D_FULLDEBUG, "Step %s no adapter requirement. Build network usage, %s\n", s->id().c_str(),
                     u->to_string().c_str());
        }
        return out;
    }
    UiList<AdapterReq>::cursor_t c = nullptr;
    int index = 0;
    for (AdapterReq* r = s->adapterReqs.list().next(c); r; r = s->adapterReqs.list().next(c), ++index) {
        ZvNetworkUsage* u = new ZvNetworkUsage;
        const char* n = r->name.c_str();
        if (strcasecmp(n, "sn_all") == 0) {
            // Id 0 stands for every switch adapter of a machine, which is how window_adapters and
            // usage_adapters_of read it later.
            u->network_id = 0;
            u->network_kind = ZvNetworkUsage::KIND_SWITCH;
        } else if (strcasecmp(n, "sn_single") == 0) {
            u->network_id = network_id;
            u->network_kind = ZvNetworkUsage::KIND_SWITCH;
        } else if (strcasecmp(n, "multilink") == 0 || strcasecmp(n, "ml0") == 0) {
            // No network id can be named for this kind, so the adapter is later found by its
            // network type in usage_adapters_of.
            u->network_id = ZvNetworkUsage::NO_NETWORK;
            u->network_kind = ZvNetworkUsage::KIND_MULTILINK;
        } else if (r->name.length() > 3 && strncasecmp(n, "ib", 2) == 0) {
            u->network_id = network_id;
            u->network_kind = ZvNetworkUsage::KIND_SWITCH;
        } else {
            // Any name not matched above ends up as ethernet, so an unknown adapter name is not
            // rejected here.
            u->network_id = ZvNetworkUsage::NO_NETWORK;
            u->network_kind = ZvNetworkUsage::KIND_ETHERNET;
        }
        // Whatever is not IP counts as window mode, and window_flag is simply the opposite of
        // mode: IP gives mode 1 and flag 0, anything else mode 0 and flag 1.
        u->mode = r->subsystem == AdapterReq::IP ? 1 : 0;
        u->protocol = r->comm;
        u->window_flag = u->mode != 1 ? 1 : 0;
        u->reserved = 0;
        // Negative counts become 0 before the narrowing cast; without that, -1 would turn into
        // 65535 instances.
        u->instances = (uint16_t)(r->instances < 0 ? 0 : r->instances);
        u->index = index;
        u->exclusive = r->sharing == AdapterReq::NOT_SHARED ? 1 : 0;
        out.insert(u);
        dprintfx(D_FULLDEBUG, "Step %s has adapter requirement. Build network usage, %s\n", s->id().c_str(),
                 u->to_string().c_str());
    }
    return out;
}

// Lends out the windows of a suspended step by adding them to the free preempted count of its
// adapters. The write lock is held for one machine at a time, so the step's machines change one
// after the other and not as a single unit.
void cmStep::userSuspendStep() {
    if (!hasWindowUsage()) return;
    const char* op = "void cmStep::userSuspendStep()";
    for (const StepMachineTasks& mt : step_machine_tasks(this)) {
        mt.machine->write_lock(op);
        for (ZvNetworkUsage* u : networkUsages)
            for (ZvSwitchAdapter* a : window_adapters(mt.machine, u)) {
                int w = mt.tasks * u->windows_per_task();
                // A machine running 4 tasks with 2 windows per task adds 8 here. A usage with
                // network id 0 adds that amount on each ready switch adapter.
                a->windows.freePreemptedWindows += w;
                if (dprintf_flag_is_set(D_HEARTBEAT))
                    dprintfx(D_HEARTBEAT, "cmStep::userSuspendStep: Step %s, free %d window to free preempted list on network %s\n",
                             id().c_str(), w, a->adapterName().c_str());
            }
        mt.machine->unlock(op);
    }
}

// Makes the windows of a preempted step available to others by raising the free preempted count;
// preemptedStepStarted is the counterpart when the step runs again. Both use walk_windows, so the
// same adapters and amounts are met as long as usages, tasks and adapter readiness have not
// changed in between.
void cmStep::emptyPreemptedStep() {
    dprintfx(D_FULLDEBUG, "cmStep::emptyPreemptedStep: preempted Step %s back it's window count to free window.\n",
             id().c_str());
    walk_windows(this, [](cmMachine*, ZvSwitchAdapter* a, int w) {
        a->windows.freePreemptedWindows += w;
        dprintfx(D_FULLDEBUG,
                 "cmStep::emptyPreemptedStep: on network %s, increase %d window count in free preempted window count.\n",
                 a->adapterName().c_str(), w);
    });
}

// The state and windowsCharged tests sit in for_coschedule, so this step is itself handled only
// when the job lists it and it passes them.
void cmStep::emptyPreemptedStepOnCoscheduleStep() { for_coschedule(this, &cmStep::emptyPreemptedStep); }

// Takes the windows that emptyPreemptedStep put into the free preempted count back out, since the
// step needs them for itself once it starts.
void cmStep::preemptedStepStarted() {
    dprintfx(D_FULLDEBUG, "cmStep::preemptedStepStarted: preempted Step %s start.\n", id().c_str());
    walk_windows(this, [](cmMachine*, ZvSwitchAdapter* a, int w) {
        a->windows.preemptedStepStart(w);
        dprintfx(D_FULLDEBUG,
                 "cmStep::preemptedStepStarted: on network %s, decrease %d window count in free preempted window count.\n",
                 a->adapterName().c_str(), w);
    });
}

void cmStep::preemptedStepStartOnCoscheduleStep() { for_coschedule(this, &cmStep::preemptedStepStarted); }

// Undoes the claim of a preemptor whose start is being withdrawn: the preempted windows it used
// return to the free count, its victims get the new preemptor's name, and its own victim list is
// emptied. A step that uses no preempted windows, or is itself preempted, is left unchanged.
void cmStep::removeStartingPreemptingStep(cmStep* new_preemptor) {
    const char* op = "void cmStep::removeStartingPreemptingStep(cmStep*)";
    // With no new preemptor the name stays empty, and writing it to the victims below leaves them
    // without a preemptor.
    string new_name = new_preemptor ? new_preemptor->id() : string();
    if (!usesPreemptedWindows || state == STATE_PREEMPTED) return;
    bool windows = hasWindowUsage();
    if (windows) {
        dprintfx(D_FULLDEBUG,
                 "cmStep::removeStartingPreemptingStep: Using preempted window resources starting step unassign.\n");
        for (const StepMachineTasks& mt : step_machine_tasks(this)) {
            mt.machine->write_lock(op);
            for (ZvAdapter* a : mt.machine->adapters()) {
                ZvSwitchAdapter* sa = as_switch(a);
                if (!sa) continue;
                // The count has to be read before removePreemptingStep drops the step's entry, or
                // the amount to give back would be lost.
                int n = sa->windows.getUsingPreemptedWindowCount(id());
                if (n != 0) {
                    sa->windows.freePreemptedWindows += n;
                    sa->windows.removePreemptingStep(id());
                }
            }
            mt.machine->unlock(op);
        }
    }
    // The Ref keeps each victim alive while its name is changed; a victim that can no longer be
    // found is skipped.
    for (int i = 0; i < preemptedSteps.size(); ++i)
        if (Ref<cmStep> v = find_step(preemptedSteps[i], op)) v->preemptorName() = new_name;
    // The ids must be copied to the new preemptor before the list is cleared below. They are
    // handed over only when this step had window usage.
    if (windows && new_preemptor)
        for (int i = 0; i < preemptedSteps.size(); ++i) new_preemptor->preemptedSteps.insert(preemptedSteps[i]);
    preemptedSteps.clear();
    // Together with the test at the top this makes a second call do nothing, so the same windows
    // are not given back twice.
    usesPreemptedWindows = 0;
}

// Works in two passes over one machine. The first releases the charged usage of n tasks and adds
// up the step's own windows per switch adapter; the second settles those windows against what was
// lent to the preemptor and borrowed from preempted steps.
void cmStep::releaseNetwork(cmMachine* m, int n, bool exclusive_release) {
    // True just under the backfill scheduler, for a step that came from the preempted state or has
    // already let go of its resources. Its windows may then be sitting in the free preempted
    // count.
    bool released_preempted = backfill_scheduler() &&
                              (previousState == STATE_PREEMPTED || preemptResourcesReleased);
    dprintfx(D_FULLDEBUG, "cmStep::releaseNetwork step(%s) on machine(%s) release task num(%d), exclusive_release(%d) \n",
             id().c_str(), m->name().c_str(), n, (int)exclusive_release);
    std::map<ZvSwitchAdapter*, Account> acct;
    // The map is keyed by pointer and so has no meaningful order; this list keeps the machine's
    // adapter order for the settlement and its log lines.
    std::vector<ZvSwitchAdapter*> order;
    if (windowAccounting) {
        for (ZvAdapter* a : m->adapters()) {
            ZvSwitchAdapter* sa = as_switch(a);
            if (!sa || !sa->isReady()) continue;
            // Creating the entry here also marks the adapter as taking part: the later lookup in
            // acct ignores adapters that were not ready or not of the switch kind. The counts are
            // read before anything is released.
            Account& ac = acct[sa];
            order.push_back(sa);
            if (preemptedSteps.size() > 0) ac.borrowed = sa->windows.getUsingPreemptedWindowCount(id());
            if (preemptorName().length() > 0)
                ac.lent = sa->windows.getPreemptingUsingPreemptedWindowCount(preemptorName().str(), id());
        }
    }
    for (ZvNetworkUsage* u : networkUsages) {
        dprintfx(D_FULLDEBUG, "cmStep::releaseNetwork protocols(%s) network ID(%llu)\n", u->protocol.c_str(),
                 (unsigned long long)u->network_id);
        for (ZvAdapter* a : usage_adapters_of(m, u)) {
            // With an exclusive release, or when the windows were never charged, nothing is
            // released here, yet the usage still adds to `own` below because the settlement needs
            // it.
            if (!exclusive_release && windowsCharged) {
                a->release_usage(u->windows_per_task(), n);
                // The planned use the start charged goes back with the
                // windows (never below nothing).
                const int back = std::min(a->planned_use.getReal(), a->planned_amount(u->windows_per_task(), n));
                // With a planned use of 6 and an amount of 8, `back` is 6 and the planned use ends
                // at 0 instead of -2.
                if (back > 0) a->planned_use.decreaseReal(back);
                if (u->network_id == ZvNetworkUsage::NO_NETWORK)
                    dprintfx(D_FULLDEBUG, "cmStep::releaseNetwork on adapter(%s) release task num(%d)\n",
                             a->adapterName().c_str(), n);
                else
                    dprintfx(D_FULLDEBUG, "cmStep::releaseNetwork on adapter(%s) networkID(%llu) release task num(%d)\n",
                             a->adapterName().c_str(), (unsigned long long)a->networkId(), n);
            }
            ZvSwitchAdapter* sa = as_switch(a);
            auto it = sa ? acct.find(sa) : acct.end();
            // IP usages hold no windows and are left out. Several usages on one adapter add up in
            // `own`.
            if (it != acct.end() && sa->isReady() && u->mode != 1 && windowAccounting)
                it->second.own += n * u->windows_per_task();
        }
    }
    if (!windowAccounting) return;
    for (ZvSwitchAdapter* sa : order) {
        Account& ac = acct[sa];
        if (ac.own == 0) continue;
        // A reference, so the changes to F below act directly on the adapter's count.
        int& F = sa->windows.freePreemptedWindows;
        const char* an = sa->adapterName().c_str();
        if (ac.lent == 0 && ac.borrowed == 0) {
            // No one took the step's windows, so all of them still lie in the free preempted
            // count. They leave it with the step: with 8 own windows F falls by 8. A charged step
            // returned its windows through release_usage instead.
            if (released_preempted && !windowsCharged) {
                F -= ac.own;
                dprintfx(D_FULLDEBUG, "cmStep::releaseNetwork on network %s, decrease %d in free preempted window count.\n",
                         an, ac.own);
            }
        } else if (ac.lent == 0) {
            // The step ran on preempted windows and was not preempted itself, so what it borrowed
            // becomes free for others again. Its entry goes too, or the same windows would still
            // count as in use.
            F += ac.borrowed;
            sa->windows.removePreemptingStep(id());
            dprintfx(D_FULLDEBUG,
                     "cmStep::releaseNetwork on network %s, increase %d in free preempted window count, remove step %s "
                     "from preempting using window list.\n",
                     an, ac.borrowed, id().c_str());
        } else if (ac.borrowed == 0) {
            // Only the part the preemptor did not take was still free. With own = 8 and lent = 5,
            // d is -3; with lent = 8 or more, d is 0 and F stays.
            int d = ac.own > ac.lent ? ac.lent - ac.own : 0;
            F += d;
            sa->windows.removePreemptingWindowElement(preemptorName().str(), id());
            dprintfx(D_FULLDEBUG,
                     "cmStep::releaseNetwork on network %s, decrease %d in free preempted window count, erase step %s "
                     "from preemptor %s list.\n",
                     an, d, id().c_str(), preemptorName().c_str());
        } else {
            int t = std::min(ac.lent, ac.borrowed);
            // With own 6, lent 4 and borrowed 5, t is 4: that many borrowed windows pass to the
            // preemptor in place of those it took from this step. The one borrowed window left
            // over becomes free and the two own windows not lent leave the count, so d = 1 - 2 =
            // -1.
            int d = (ac.borrowed > ac.lent ? ac.borrowed - ac.lent : 0) - (ac.own > ac.lent ? ac.own - ac.lent : 0);
            F += d;
            sa->windows.transferPreemptingWindowList(preemptorName().str(), id(), t);
            dprintfx(D_FULLDEBUG,
                     "cmStep::releaseNetwork on network %s, increase %d in free preempted window count, transfer %d "
                     "window count to %s\n",
                     an, d, t, preemptorName().c_str());
        }
    }
}

namespace {
// What the steps S lends to or borrows from use of one adapter's windows:
// the preemptor's windows less those it already takes from S (`lent`),
// and the windows of S's own preempted steps (`borrowed`).
struct Foreign {
    int lent = 0, borrowed = 0;
    // These tell a sum of zero from an adapter where no such step was met; they decide the log
    // lines and not the arithmetic.
    bool lent_seen = false, borrowed_seen = false;
};
// Keyed by machine and adapter name: the adapters are looked up again
// once S's machines are locked.
using ForeignUse = std::map<std::pair<const cmMachine*, std::string>, Foreign>;

// Adds x's use to `out`, under x's lock and each of x's machines' read
// lock in turn (a step's lock comes before a machine's): on `only` when
// given, else on the machines whose resources are accounted.
void gather_step(cmStep* s, cmStep* x, bool preemptor_side, cmMachine* only, ForeignUse& out, const char* op) {
    step_write_lock(x, op);
    for (const StepMachineTasks& mt : step_machine_tasks(x)) {
        if (only && mt.machine != only) continue;
        // The lock lasts for one pass of the loop, so at most one machine is held here at a time.
        MachineLock l(mt.machine, op, MachineLock::READ);
        // Without `only`, machines not yet accounted are left out, matching the caller, which puts
        // their recovery off. With `only` the flag is not asked.
        if (!only && !(mt.machine->flags & cmMachine::resources_accounted)) continue;
        for (ZvAdapter* a : mt.machine->adapters()) {
            ZvSwitchAdapter* sa = as_switch(a);
            if (!sa || !sa->isReady()) continue;
            // The first access creates a zeroed entry, so several preempted steps on the same
            // adapter add to one sum.
            Foreign& f = out[{mt.machine, sa->adapterName().c_str()}];
            int w = windows_on(x, mt.machine, sa, mt.tasks);
            if (preemptor_side) {
                // A preemptor that needs 10 windows and is already recorded as using 4 preempted
                // ones leaves 6 for S to cover. The result can be negative, which recover_windows
                // allows for.
                f.lent += w - sa->windows.getUsingPreemptedWindowCount(s->preemptorName().str());
                f.lent_seen = true;
            } else {
                f.borrowed += w;
                f.borrowed_seen = true;
            }
        }
    }
    step_unlock(x, op);
}

// Steps 3 and 4 of the recovery: the use of S's preemptor P and of the
// steps S preempted, before any of S's machines is locked.
ForeignUse gather_foreign(cmStep* s, cmStep* p, bool is_preemptor, cmMachine* only, const char* op) {
    ForeignUse out;
    // At most one of the two sides is filled for a given step, because recovery_applies either
    // looks up a preemptor or sets is_preemptor, not both.
    if (p) gather_step(s, p, true, only, out, op);
    if (is_preemptor)
        for (int i = 0; i < s->preemptedSteps.size(); ++i)
            if (Ref<cmStep> v = find_step(s->preemptedSteps[i], op)) gather_step(s, v.get(), false, only, out, op);
    return out;
}

// Steps 5 to 7 of the recovery over the given (machine, tasks) entries of
// S, whose machines the caller holds.
void recover_windows(cmStep* s, const std::vector<StepMachineTasks>& own_entries, const ForeignUse& foreign,
                     const char* op) {
    struct Own {
        cmMachine* machine;
        int own = 0;
    };
    std::map<ZvSwitchAdapter*, Own> acct;
    std::vector<ZvSwitchAdapter*> order;
    for (const StepMachineTasks& mt : own_entries)
        for (ZvAdapter* a : mt.machine->adapters()) {
            ZvSwitchAdapter* sa = as_switch(a);
            if (!sa || !sa->isReady()) continue;
            for (ZvNetworkUsage* u : s->networkUsages) {
                if (u->mode == 1) continue;
                // Id 0 matches every ready switch adapter; any other id has to equal the adapter's
                // network.
                if (u->network_id != 0 && u->network_id != (uint64_t)sa->networkId()) continue;
                int w = mt.tasks * u->windows_per_task();
                // Tested before acct[sa] creates the entry, so each adapter enters the order list
                // once however many usages reach it.
                if (!acct.count(sa)) {
                    order.push_back(sa);
                    acct[sa].machine = mt.machine;
                }
                acct[sa].own += w;
                dprintfx(D_FULLDEBUG, "%s: Step %s, add %d window to USING on machine %s network %s.\n", op,
                         s->id().c_str(), w, mt.machine->name().c_str(), sa->adapterName().c_str());
            }
        }
    for (ZvSwitchAdapter* sa : order) {
        const Own& o = acct[sa];
        // Stays all zero when nothing was gathered for the adapter; the step's windows are then
        // counted as neither lent nor borrowed.
        Foreign f;
        auto it = foreign.find({o.machine, sa->adapterName().c_str()});
        if (it != foreign.end()) f = it->second;
        if (f.lent_seen)
            dprintfx(D_FULLDEBUG,
                     "%s: Step %s's Preemptor %s, residual %d window need Step %s to fill in on machine %s network "
                     "%s.\n",
                     op, s->id().c_str(), s->preemptorName().c_str(), f.lent, s->id().c_str(),
                     o.machine->name().c_str(), sa->adapterName().c_str());
        if (f.borrowed_seen)
            dprintfx(D_FULLDEBUG, "%s: Step %s's preempted step provide %d window on machine %s network %s\n", op,
                     s->id().c_str(), f.borrowed, o.machine->name().c_str(), sa->adapterName().c_str());
        if (o.own == 0) continue;
        // The preemptor cannot take more than the step has, and a negative residual counts as
        // nothing: lent 5 of own 8 gives 5, lent 12 gives 8, lent -2 gives 0.
        int used = std::min(f.lent, o.own);
        if (used < 0) used = 0;
        // For a preempted step with 8 own windows of which 5 are used by its preemptor, 8 - 0 - 5
        // = 3 windows are added to the free preempted count.
        int d = (o.own > f.borrowed ? o.own - f.borrowed : 0) - used;
        sa->windows.freePreemptedWindows += d;
        dprintfx(D_FULLDEBUG, "%s: Step %s free %d window on preempted free window conut on network %s\n", op,
                 s->id().c_str(), d, sa->adapterName().c_str());
        if (f.lent > 0) {
            // Rebuilds the record of how much the preemptor uses of this step, the figure
            // releaseNetwork later reads as `lent`.
            sa->windows.setPreemptingStepUsedPreemptedWindow(s->preemptorName().str(), s->id(), used);
            dprintfx(D_FULLDEBUG, "%s: Step %s using %d preempted free count from it's preempted step on network %s\n",
                     op, s->id().c_str(), used, sa->adapterName().c_str());
        }
    }
}

// Steps 1 and 2: false when nothing is to be recovered; else the
// preemptor (with a reference) and whether S is a preemptor itself.
bool recovery_applies(cmStep* s, Ref<cmStep>& p, bool& is_preemptor) {
    p.reset();
    is_preemptor = false;
    if (ZvConfig::this_cluster->preemption_support() == 3) return false;
    // A step still waiting to be preempted is treated as preempted, so it is the lending side even
    // if it has preempted steps of its own.
    bool preempted = s->state == STATE_PREEMPTED || s->state == STATE_PREEMPT_PENDING;
    if (!preempted && s->preemptedSteps.size() == 0) return false;
    if (!s->hasWindowUsage()) return false;
    // The preemptor may no longer exist. The recovery still goes on with an empty p, and all the
    // step's windows then count as not lent.
    if (preempted) p = find_step(s->preemptorName(), "recovery_applies");
    else is_preemptor = true;
    return true;
}
}  // namespace

void cmStep::recoveryStepWindowResources() {
    const char* op = "void cmStep::recoveryStepWindowResources()";
    Ref<cmStep> p;
    bool is_preemptor;
    if (!recovery_applies(this, p, is_preemptor)) return;
    // Must come before this step's machines are locked: it takes the locks of other steps, and a
    // step's lock comes before a machine's.
    ForeignUse foreign = gather_foreign(this, p.get(), is_preemptor, nullptr, op);
    std::vector<StepMachineTasks> all = step_machine_tasks(this);
    // The entries may name a machine more than once, so the distinct machines are locked. They
    // stay held to the end, through recover_windows.
    MachinesLock held(distinct_machines(all), op);
    std::vector<StepMachineTasks> reported;
    for (const StepMachineTasks& mt : all) {
        if (!(mt.machine->flags & cmMachine::resources_accounted)) {
            dprintfx(D_FULLDEBUG, "Adding step %s to preemption_recovery_steps_list.\n", id().c_str());
            // This machine's resources are not accounted yet, so its windows cannot be rebuilt
            // now. The step is noted on the machine, and the machine is left out of the entries
            // recovered below.
            mt.machine->preemption_recovery_steps_list.emplace_back(this, op);
        } else {
            reported.push_back(mt);
        }
    }
    recover_windows(this, reported, foreign, op);
}

// The same recovery limited to machine m. The accounted flag is not tested here, so the caller
// decides when m is ready for it; calling it twice for one step and machine would add the windows
// twice.
void cmStep::recoveryStepWindowResourcesOnMachine(cmMachine* m) {
    const char* op = "void cmStep::recoveryStepWindowResourcesOnMachine(cmMachine*)";
    Ref<cmStep> p;
    bool is_preemptor;
    if (!recovery_applies(this, p, is_preemptor)) return;
    ForeignUse foreign = gather_foreign(this, p.get(), is_preemptor, m, op);
    MachineLock held(m, op);
    std::vector<StepMachineTasks> here;
    // All entries of the step on m are kept, since their tasks add up in recover_windows.
    for (const StepMachineTasks& mt : step_machine_tasks(this))
        if (mt.machine == m) here.push_back(mt);
    recover_windows(this, here, foreign, op);
}
