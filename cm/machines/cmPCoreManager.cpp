/*
 * Finds processor cores on which a step's tasks can run, and counts for each core the tasks on it,
 * with strict core requests counted a second time on their own. check_usage turns the request into
 * cores and CPUs per task, filters the cores, and walks combinations of them, asking the CPU
 * manager to place tasks within each. A relaxed request that finds no cores falls back to plain
 * CPUs. The machine has to be set first, since SMT state and free CPUs are read from it.
 */
#include "cm/machines/cmPCoreManager.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "cm/machines/ScheduleResult.h"
#include "cm/machines/cmCpuManager.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/machine/ZvMachine.h"

namespace {
constexpr int kMaxTries = 10002;  // the search gives up after kMaxTries tries
const char* kLabel = "cmPCoreManager::check_usage";
const char* kCoreAffinity = "processor core affinity";
const char* k796 =
    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  the following "
    "reason : \" %s \".  The resource requirement can be satisfied for only %d of the %d tasks requested.\n";
const char* k796b =
    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because of  the following "
    "reason : \" %s \". The resource requirement can be satisfied for only %d of the %d tasks requested.\n";

// Kind 0 means no core request at all, so it is never strict.
bool strict(const PCoreReq& r) { return r.kind != 0 && !r.relaxed; }

// Drops only the entries from `from` on. Earlier ones were in the list before the check and remain
// the caller's.
void release_from(std::vector<CpuUsage*>& out, size_t from) {
    for (size_t i = from; i < out.size(); ++i) out[i]->rel_ref(kLabel);
    out.resize(from);
}
}  // namespace

// When the cluster schedules by ConsumableCpus the text is a count of running tasks, otherwise the
// unit's CPUs in use. No configuration means the second form.
string affinity_unit_text(const ResourceAmount<int>& tasks, const BitArray& cpus, const cmCpuManager* cpu) {
    ConfigRef cfg = ZvConfig::current();
    bool scheduled = false;
    if (cfg)
        for (const string& w : cfg->cluster().get_list("SCHEDULE_BY_RESOURCES"))
            if (w == "ConsumableCpus") scheduled = true;
    if (scheduled) return string("Tasks Running = ") + string(tasks.getReal());
    BitArray used = cpu ? cpu->usedCpusBArray() & cpus : BitArray();
    return used.to_string();
}

string cmPCore::to_string(const cmCpuManager* cpu) const { return affinity_unit_text(tasks, cpus, cpu); }

// Steps `comb`, ascending positions below `n`, to the next combination in order. The rightmost
// position with room moves up and those after it close ranks: for n = 4, {0, 3} becomes {1, 2},
// because 3 is already at its limit. After {2, 3} it returns false and leaves `comb` as it was.
bool next_combination(std::vector<int>& comb, int n) {
    int k = (int)comb.size();
    for (int i = k - 1; i >= 0; --i) {
        if (comb[(size_t)i] < n - k + i) {
            ++comb[(size_t)i];
            for (int j = i + 1; j < k; ++j) comb[(size_t)j] = comb[(size_t)j - 1] + 1;
            return true;
        }
    }
    return false;
}

PCoreManager* cmPCoreManager::allocPCoreMgr() { return new cmPCoreManager(); }

cmPCoreManager::~cmPCoreManager() {
    for (cmPCore* c : cores_) delete c;
}

void cmPCoreManager::build_cores(int n, int siblings) {
    set_cores(n, siblings);
    for (cmPCore* c : cores_) delete c;
    cores_.clear();
    for (int i = 0; i < n; ++i) {
        BitArray b;
        // Numbers CPUs consecutively by core: with 4 siblings, core 1 gets CPUs 4 to 7.
        for (int s = 0; s < siblings; ++s) b.set(i * siblings + s);
        add_core(b);
    }
}

void cmPCoreManager::add_core(const BitArray& cpus) { cores_.push_back(new cmPCore(cpus)); }

// Takes the CPU numbers from the layout, so a core's CPUs need not be consecutive as they are in
// build_cores.
void cmPCoreManager::build(const ZvMachine& owner, const ProcessorLayout& layout) {
    setMachine(&owner);
    PCoreManager::build(owner, layout);
    for (const ProcessorLayout::Unit& u : layout.cores) {
        BitArray cpus;
        for (int c : u.cpus) cpus.set(c);
        add_core(cpus);
    }
}

// The first core that has CPUs stands for all of them; 0 when there is none.
int cmPCoreManager::cpus_per_core() const {
    for (const cmPCore* c : cores_)
        if (c->cpus.any()) return c->cpus.ones();
    return 0;
}

cmCpuManager* cmPCoreManager::cpu() const {
    return machine_ ? dynamic_cast<cmCpuManager*>(machine_->cpu_manager) : nullptr;
}

// Without a machine SMT counts as not supported, which makes strict requests fail.
int cmPCoreManager::smt() const { return machine_ ? machine_->get_smt_state() : 2; }

template <class F>
void cmPCoreManager::each_core_of(CpuUsage* u, F f) {
    // A task on several cores is visited once for each core it touches; no usage means no visit.
    if (!u) return;
    for (cmPCore* c : cores_)
        if (c->cpus.intersects(u->cpus)) f(*c);
}

void cmPCoreManager::initializeRequirementsOnResources() {
    for (cmPCore* c : cores_) {
        c->tasks.resetRequirement();
        c->strict_tasks.resetRequirement();
    }
}

// The request decides whether the strict counter moves too, so the matching decrease must be given
// the same kind of request or the two counters drift apart.
void cmPCoreManager::increaseRequirementsOnResources(CpuUsage* u, const PCoreReq& r) {
    each_core_of(u, [&](cmPCore& c) {
        c.tasks.increaseRequirement(1);
        if (strict(r)) c.strict_tasks.increaseRequirement(1);
    });
}

void cmPCoreManager::decreaseRequirementsOnResources(CpuUsage* u, const PCoreReq& r) {
    each_core_of(u, [&](cmPCore& c) {
        c.tasks.decreaseRequirement(1);
        if (strict(r)) c.strict_tasks.decreaseRequirement(1);
    });
}

// Fewer free resources means one more running task, hence the increase.
void cmPCoreManager::decreaseRealResources(CpuUsage* u, const PCoreReq& r) {
    each_core_of(u, [&](cmPCore& c) {
        c.tasks.increaseReal(1);
        if (strict(r)) c.strict_tasks.increaseReal(1);
    });
}

void cmPCoreManager::increaseRealResources(CpuUsage* u, const PCoreReq& r) {
    each_core_of(u, [&](cmPCore& c) {
        c.tasks.decreaseReal(1);
        if (strict(r)) c.strict_tasks.decreaseReal(1);
    });
}

void cmPCoreManager::initializeVirtualResources(int space) {
    for (cmPCore* c : cores_) {
        c->tasks.resetVirtual(space);
        c->strict_tasks.resetVirtual(space);
    }
}

void cmPCoreManager::decreaseRealResourcesByRequirements() {
    for (cmPCore* c : cores_) {
        c->tasks.decreaseRealResourcesByRequirements();
        c->strict_tasks.decreaseRealResourcesByRequirements();
    }
}
void cmPCoreManager::increaseRealResourcesByRequirements() {
    for (cmPCore* c : cores_) {
        c->tasks.increaseRealResourcesByRequirements();
        c->strict_tasks.increaseRealResourcesByRequirements();
    }
}
void cmPCoreManager::decreaseVirtualResourcesByRequirements() {
    for (cmPCore* c : cores_) {
        c->tasks.decreaseVirtualResourcesByRequirements();
        c->strict_tasks.decreaseVirtualResourcesByRequirements();
    }
}
void cmPCoreManager::increaseVirtualResourcesByRequirements() {
    for (cmPCore* c : cores_) {
        c->tasks.increaseVirtualResourcesByRequirements();
        c->strict_tasks.increaseVirtualResourcesByRequirements();
    }
}

BitArray cmPCoreManager::getPCoreCpuArray(const std::vector<cmPCore*>& cores) const {
    cmCpuManager* c = cpu();
    BitArray b(c ? c->availCpusBArray().size() : 0);
    for (const cmPCore* p : cores) b |= p->cpus;
    return b;
}

// Picks the lowest-numbered `per_core` usable CPUs of each core. With 2 per core and CPU 0 of 0 to
// 3 in use, CPUs 1 and 2 are picked; a core with a single free CPU adds nothing. For `when` 1,
// CPUs in use count as usable.
BitArray cmPCoreManager::getCpusPerPCoreMask(int per_core, int when) const {
    BitArray mask;
    cmCpuManager* c = cpu();
    if (per_core <= 0 || !c) return mask;
    BitArray avail = c->availCpusBArray();
    if (when != 1) avail -= c->usedCpusInRange();
    for (const cmPCore* p : cores_) {
        BitArray take;
        int n = 0;
        for (int b = p->cpus.first(); b >= 0 && n < per_core; b = p->cpus.next(b))
            if (avail.test(b)) {
                take.set(b);
                ++n;
            }
        if (n >= per_core) mask |= take;
    }
    return mask;
}

// Returns the number of tasks served, or 0 when fewer than `needed` fit. Usages are appended to
// `out`, with their references passing to the caller. `reason` is written only when the search
// itself falls short, not by the early returns.
int cmPCoreManager::check_usage(const PCoreReq& req, int needed, int most, std::vector<CpuUsage*>& out,
                                const BitArray* within, int when, int& reason) const {
    dprintfx(D_REQUEST, "Entered %s\n", "cmPCoreManager::check_usage");
    last_tries = 0;
    // Its destructor logs the exit, which covers each return below.
    struct Exit {
        ~Exit() { dprintfx(D_REQUEST, "Exiting %s\n", "cmPCoreManager::check_usage"); }
    } exit_trace;
    const string mname = machine_ ? machine_->name() : string();
    const int state = smt();
    const bool smt_on = state == 1 || state == 3;
    cmCpuManager* cm = cpu();
    if (state == 2 && !req.relaxed) {
        store_schedule_message(mname, 796, k796, kCoreAffinity, "SMT is not support on this machine", 0, needed);
        return 0;
    }
    // A limit without CPUs can serve nothing, whereas a null `within` means no limit.
    if (within && within->none()) {
        store_schedule_message(mname, 815,
                               "This machine cannot meet the \" %s \" request of this step. The number of tasks "
                               "meeting the requirement = %d, needed = %d .\n",
                               kCoreAffinity, 0, needed);
        return 0;
    }
    // A number of CPUs per core has no meaning without SMT, so this fails even a relaxed request.
    if (req.cpus_per_core != 0 && !smt_on) {
        store_schedule_message(mname, 796, k796b, kCoreAffinity, "SMT is not enabled on this machine", 0, needed);
        return 0;
    }
    if (!cm) return 0;
    int kind = req.kind;
    // With SMT disabled, kind 2 is handled as kind 1: units are then whole cores.
    if (kind == 2 && state == 0) kind = 1;
    BitArray freeb = cm->availCpusBArray() - cm->usedCpusInRange();
    BitArray busy_now = cm->usedCpusBArray();
    const bool consumable = cm->consumableCpus();
    // On a machine taken as empty, CPUs that are not consumable cannot run out, and a relaxed
    // request cannot fail for want of cores. No usages are made here.
    if (when == 1 && (!consumable || req.relaxed)) return most;

    const int cpc = cpus_per_core();
    if (req.cpus_per_core > cpc && !req.relaxed) {
        dprintfx(D_FULLDEBUG, "AFNT:#cmPCoreManager# not enough processor cores with sufficient cpus \n");
        store_schedule_message(mname, 796, k796, kCoreAffinity, "The number of cpus per core requested cannot be met",
                               0, needed);
        return 0;
    }
    // Each thread needs a CPU of its own. With 4 CPUs per core and 2 units, up to 8 threads fit
    // with SMT on, but only 2 with it disabled.
    if ((smt_on && req.parallel_threads > cpc * req.units_per_task) ||
        (state == 0 && req.parallel_threads > req.units_per_task)) {
        dprintfx(D_FULLDEBUG,
                 "AFNT:#cmPCoreManager# Not enough processor cores with sufficient cpus to bind all Parallel Threads. \n");
        store_schedule_message(mname, 791, k796, "Parallel Threads",
                               "The number of cpus from requested Cores are not enough to bind requested Parallel "
                               "Threads",
                               0, needed);
        return 0;
    }

    int cores_per_task = 1, cpus_per_task = 0;
    if (kind == 1) {
        // Units are cores here. The CPUs per task stay 0 until a combination is known, as they
        // depend on its cores.
        cores_per_task = req.units_per_task > 0 ? req.units_per_task : 1;
    } else {
        cpus_per_task = std::max(req.units_per_task, 1);
        int d = cpc;
        if (req.cpus_per_core > 0) d = std::min(d, req.cpus_per_core);
        // Rounds up to whole cores: 6 CPUs on cores of 4 need 2 cores, and 3 cores if only 2 CPUs
        // per core may be used. The test on `d` avoids a division by zero when no core has CPUs.
        cores_per_task = d > 0 ? (int)std::ceil((float)cpus_per_task / (float)d) : cpus_per_task;
    }

    // Candidate cores: for a later space, cores busy now first.
    const int min_usable = std::max(req.cpus_per_core, 1);
    const bool later = virtual_spaces().currentSpace() != 0;
    std::deque<cmPCore*> front, middle;
    std::vector<cmPCore*> candidates, tail;
    for (cmPCore* c : cores_) {
        BitArray usable = c->cpus;
        if (when != 1) usable &= freeb;
        if (within) usable &= *within;
        if (usable.ones() < min_usable) continue;
        if (!later) {
            candidates.push_back(c);
            continue;
        }
        int busy = (usable & busy_now).ones();
        // Cores with exactly the needed number of busy CPUs lead, then other busy ones, then idle
        // ones. Adding at the front reverses the order: with a minimum of 1, A and B having 1 busy
        // CPU, C 2 and D none, the result is B, A, C, D.
        if (busy == min_usable) front.push_front(c);
        else if (busy > 0) middle.push_front(c);
        else tail.push_back(c);
    }
    if (later) {
        candidates.assign(front.begin(), front.end());
        candidates.insert(candidates.end(), middle.begin(), middle.end());
        candidates.insert(candidates.end(), tail.begin(), tail.end());
    }

    // Marks where this check's own usages begin, so that a failure can take back just those.
    const size_t start = out.size();
    int served = 0;
    bool done = false;
    // With too few candidates for even one task the search is skipped and `served` stays 0.
    if ((int)candidates.size() >= cores_per_task) {
        for (cmPCore* c : candidates) c->setTasksRunningAcc(0);
        std::vector<int> comb;
        for (int i = 0; i < cores_per_task; ++i) comb.push_back(i);
        BitArray mask = getCpusPerPCoreMask(req.cpus_per_core, when);
        int tries = 0;
        bool have = true;
        while (have) {
            if (tries >= kMaxTries) {
                dprintfx(D_FULLDEBUG, "AFNT:#cmPCoreManager# The maximium iterations over processor core "
                                      "combinations reached. Could not find enough processor cores.\n");
                break;
            }
            ++tries;
            last_tries = tries;
            BitArray cpus;
            for (int i : comb) cpus |= candidates[(size_t)i]->cpus;
            // The mask is empty when no number per core was asked for, so applying it then would
            // remove every CPU.
            if (req.cpus_per_core) cpus &= mask;
            // Taken before `within` cuts the set, so a core lying partly outside the limit leaves
            // fewer CPUs than a task needs and the combination fails.
            if (kind == 1) cpus_per_task = cpus.ones();
            if (within) cpus &= *within;
            int n = 0;
            // With consumable CPUs only free ones serve: a combination
            // without enough of them is passed without asking the CPUs.
            bool enough = !(consumable && when == 0) || (cpus & freeb).ones() >= cpus_per_task;
            if (enough && cpus.ones() >= cpus_per_task && cpus_per_task > 0) {
                int per = cpus_per_task, one = 1, m = most, w = when;
                n = cm->check_usage(per, one, m, out, &cpus, w);
                served += n;
            }
            if (served >= most) {
                done = true;
                break;
            }
            if (n > 0) {
                std::vector<cmPCore*> left;
                std::vector<bool> used(candidates.size(), false);
                for (int i : comb) {
                    candidates[(size_t)i]->setTasksRunningAcc(candidates[(size_t)i]->tally + 1);
                    used[(size_t)i] = true;
                }
                // Cores that served are removed and the search restarts on the rest. If {0, 2} of
                // A, B, C, D served, B and D remain and the next combination is {0, 1}; the old
                // positions would point at other cores.
                for (size_t i = 0; i < candidates.size(); ++i)
                    if (!used[i]) left.push_back(candidates[i]);
                candidates.swap(left);
                have = (int)candidates.size() >= (int)comb.size();
                for (size_t i = 0; i < comb.size(); ++i) comb[i] = (int)i;
            } else if (!next_combination(comb, (int)candidates.size())) {
                // Kind 2 asks for CPUs, so partly busy cores may suffice if more are joined. With
                // 5 candidates, {3, 4} is followed by {0, 1, 2}. Kind 1 wants a fixed number of
                // cores and stops here.
                if (kind == 2 && (int)comb.size() < (int)candidates.size()) {
                    comb.push_back(0);
                    for (size_t i = 0; i < comb.size(); ++i) comb[i] = (int)i;
                } else {
                    have = false;
                }
            }
        }
    }
    if (done || served >= needed) return served;

    // Partial results go back first, or the fallback would add its usages to those of a failed
    // attempt.
    release_from(out, start);
    if (req.relaxed) {
        // The fallback ignores core boundaries and has to serve the full `needed` at once. Without
        // SMT each unit counts as one CPU; with SMT the request converts its units using the CPUs
        // per core.
        int per = smt_on ? req.cpuReq(cpc) : req.units_per_task, nd = needed, m = most, w = when;
        int n = cm->check_usage(per, nd, m, out, within, w);
        if (n >= needed && n > 0) return n;
        release_from(out, start);
    }
    // Tells the caller how many tasks the core search could serve, although the result is 0.
    reason = served;
    store_schedule_message(mname, 796, k796, kCoreAffinity, "not enough processor cores available on this machine",
                           served, needed);
    return 0;
}
