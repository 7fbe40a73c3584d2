/*
 * Works out how many tasks of a step can get CPUs and adapter windows that lie together on one
 * multi-chip module, and widens the search to groups of modules when affinity is a preference.
 * check_usage drives it: tasks are first counted on each module alone, then combinations of
 * modules are walked and their usages handed out as PcellUsage objects. The helpers share one
 * Search object per call, whose counts shrink as tasks are collected, so collecting must follow
 * counting. Beside the search, each module keeps counters of the tasks that touch it. Without a
 * machine set there is no CPU manager, and module counts come out as zero.
 */
#include "cm/machines/cmMcmManager.h"

#include <algorithm>
#include <map>

#include "cm/machines/ScheduleResult.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmPCoreManager.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/machine/ZvAdapter.h"
#include "zvapi/model/machine/ZvMachine.h"

namespace {
const char* kLabel = "cmMcmManager::check_usage";
constexpr int kMaxTries = 10002;  // the search gives up after kMaxTries combinations

// Takes over the references of the usages a check made.
void adopt_usages(std::vector<CpuUsage*>& made, std::vector<Ref<CpuUsage>>& into) {
    for (CpuUsage* u : made) into.push_back(Ref<CpuUsage>::adopt(u, kLabel));
    made.clear();
}
}

// Holds a reference of its own, so the usage outlives the list it was collected in.
PcellUsage::PcellUsage(CpuUsage* u) : usage_(u, "PcellUsage") {}

PcellUsage::~PcellUsage() = default;

// States 1 and 3 both count as SMT being on wherever the state is tested. An unknown number still
// gives a text, so the result can go straight into a message.
const char* smt_state_text(int state) {
    switch (state) {
    case 0: return "SMT_DISABLED";
    case 1: return "SMT_ENABLED";
    case 2: return "SMT_NOT_SUPPORT";
    case 3: return "SMT_ENABLED_BY_DEFAULT";
    default: return "SMT_UNKNOWN";
    }
}

// The base class wants CPU numbers, so the set bits are listed: bits 0, 1 and 4 give {0, 1, 4}.
// The base is built before the member `cpus`, hence the lambda reads the parameter.
cmMcm::cmMcm(int id, const BitArray& c) : ZvMcm(id, [&c] {
    std::vector<int> v;
    for (int b = c.first(); b >= 0; b = c.next(b)) v.push_back(b);
    return v;
}()), cpus(c) {}

string cmMcm::to_string(const cmCpuManager* cpu) const { return affinity_unit_text(tasks, cpus, cpu); }

int checkAffinityAdapterUsage(const AffinityAdapterReq* req, int most, const std::vector<ZvAdapter*>& adapters,
                              int, int when) {
    if (!req || adapters.empty()) return 0;
    int sum = 0;
    for (ZvAdapter* a : adapters) {
        auto* sw = dynamic_cast<ZvSwitchAdapter*>(a);
        if (!sw) continue;
        // A switch adapter serves a task per free window (any number when
        // the machine is taken as empty).
        int n = when == 1 ? most : sw->windowCount();
        // Each adapter is capped at `most`, but the sum is not: with `most` 4 and adapters of 3
        // and 2 windows the result is 5. Callers must cap it themselves.
        sum += std::min(n, most);
        if (sum >= most) return sum;
    }
    return sum;
}

// The per-MCM results of one test, by MCM id.
struct cmMcmManager::Search {
    // Tasks still available on each module; collecting lowers these counts, and the leftovers
    // later tell which resource was short.
    std::map<int, int> cpu_tasks;
    std::map<int, std::vector<Ref<CpuUsage>>> usages;
    std::map<int, int> adp_tasks;
    // Usages made for the current combination as a whole, which may span its modules. They are
    // dropped once that combination has been collected.
    std::vector<Ref<CpuUsage>> multi;
    // The starting order of the modules. `order` is the working copy that may be re-sorted, and it
    // is reset from here for each relaxed pass.
    std::vector<int> ids;
    std::vector<int> order;
    // CPUs already handed out in this search; grows only when `counted` is set.
    BitArray taken;
    bool counted = false;
    // True when the current space is 0, that is, the check is for the present and not for a
    // planned space.
    bool now = true;
};

cmMcmManager::~cmMcmManager() {
    for (cmMcm* m : mcms_) delete m;
}

// The module is registered twice: as CPU numbers with the base class and as an object here. The
// returned pointer stays owned by the manager.
cmMcm* cmMcmManager::add_mcm(int id, const BitArray& cpus) {
    std::vector<int> v;
    for (int b = cpus.first(); b >= 0; b = cpus.next(b)) v.push_back(b);
    McmManager::add_mcm(id, v);
    cmMcm* m = new cmMcm(id, cpus);
    mcms_.push_back(m);
    return m;
}

void cmMcmManager::build(const ZvMachine& owner, const ProcessorLayout& layout) {
    setMachine(&owner);
    for (const ProcessorLayout::Unit& u : layout.mcms) {
        BitArray cpus;
        for (int c : u.cpus) cpus.set(c);
        add_mcm(u.id, cpus);
    }
}

// Returns null for an unknown id; the callers here skip such ids.
cmMcm* cmMcmManager::getMCM(int id) const {
    for (cmMcm* m : mcms_)
        if (m->mcmId() == id) return m;
    return nullptr;
}

// A usage whose CPUs lie on two modules yields both ids. A null usage yields an empty list,
// because counts() rejects it.
std::vector<int> cmMcmManager::getMcmIds(CpuUsage* u) const {
    std::vector<int> ids;
    for (cmMcm* m : mcms_)
        if (m->counts(u)) ids.push_back(m->mcmId());
    return ids;
}

void cmMcmManager::initializeRequirementsOnResources() {
    for (cmMcm* m : mcms_) m->tasks.resetRequirement();
}
// A task that straddles modules adds one to each of them, so the sum over the modules can exceed
// the number of tasks.
void cmMcmManager::increaseRequirementsOnResources(CpuUsage* u) {
    for (cmMcm* m : mcms_)
        if (m->counts(u)) m->tasks.increaseRequirement(1);
}
void cmMcmManager::decreaseRequirementsOnResources(CpuUsage* u) {
    for (cmMcm* m : mcms_)
        if (m->counts(u)) m->tasks.decreaseRequirement(1);
}
// The names speak of resources while the counter holds tasks in use, so taking resources away
// raises the counter.
void cmMcmManager::decreaseRealResources(CpuUsage* u) {
    for (cmMcm* m : mcms_)
        if (m->counts(u)) m->tasks.increaseReal(1);
}
// Undoes decreaseRealResources and needs a usage with the same CPUs, or different modules would be
// counted down.
void cmMcmManager::increaseRealResources(CpuUsage* u) {
    for (cmMcm* m : mcms_)
        if (m->counts(u)) m->tasks.decreaseReal(1);
}
void cmMcmManager::initializeVirtualResources(int space) {
    for (cmMcm* m : mcms_) m->tasks.resetVirtual(space);
}
void cmMcmManager::decreaseRealResourcesByRequirements() {
    for (cmMcm* m : mcms_) m->tasks.decreaseRealResourcesByRequirements();
}
void cmMcmManager::increaseRealResourcesByRequirements() {
    for (cmMcm* m : mcms_) m->tasks.increaseRealResourcesByRequirements();
}
void cmMcmManager::decreaseVirtualResourcesByRequirements() {
    for (cmMcm* m : mcms_) m->tasks.decreaseVirtualResourcesByRequirements();
}
void cmMcmManager::increaseVirtualResourcesByRequirements() {
    for (cmMcm* m : mcms_) m->tasks.increaseVirtualResourcesByRequirements();
}

// Null without a machine or when its CPU manager is of another class. Callers treat both as having
// no CPUs.
cmCpuManager* cmMcmManager::cpu() const {
    return machine_ ? dynamic_cast<cmCpuManager*>(machine_->cpu_manager) : nullptr;
}
cmPCoreManager* cmMcmManager::cores() const {
    return machine_ ? dynamic_cast<cmPCoreManager*>(machine_->pcore_manager) : nullptr;
}
int cmMcmManager::cpus_per_core() const {
    cmPCoreManager* c = cores();
    return c ? c->cpus_per_core() : 0;
}

BitArray cmMcmManager::mcmsCpuArray(const std::vector<int>& ids) const {
    cmCpuManager* c = cpu();
    BitArray b(c ? c->availCpusBArray().size() : 0);
    for (int id : ids)
        if (cmMcm* m = getMCM(id)) b |= m->cpus;
    return b;
}

std::vector<ZvAdapter*> cmMcmManager::mcmsAdpList(const std::vector<int>& ids) const {
    std::vector<ZvAdapter*> v;
    for (int id : ids)
        if (cmMcm* m = getMCM(id)) v.insert(v.end(), m->adapters.begin(), m->adapters.end());
    return v;
}

// Handed-out CPUs have to be tracked only if a task asks for a nonzero number of them and the CPU
// manager treats CPUs as consumable.
bool cmMcmManager::cpu_counted(const McmReq& r) const {
    int per = r.pcell ? r.pcell->cpuReq(cpus_per_core()) : r.cpus_per_task;
    cmCpuManager* c = cpu();
    return per != 0 && c && c->consumableCpus();
}

// Tasks of the request within `within`, by the CPU or the core manager.
int cmMcmManager::count_tasks(const McmReq& r, int most, std::vector<CpuUsage*>& list, const BitArray& within,
                              int when) const {
    // Three ways to count. Without a core request the CPUs per task come from the request itself.
    // With SMT on, or a given number of CPUs per core, the core manager decides. Otherwise each
    // requested unit is taken as one CPU, so units_per_task 2 asks the CPU manager for 2 CPUs per
    // task.
    cmCpuManager* c = cpu();
    if (!c) return 0;
    PCoreReq core = r.pcell ? r.pcell->pcore : PCoreReq{};
    // The minimum passed down is one task, so that a module with room for only some of the tasks
    // still contributes them.
    int one = 1, m = most, w = when;
    if (core.kind == 0) {
        int per = r.cpus_per_task;
        return c->check_usage(per, one, m, list, &within, w);
    }
    int smt = machine_ ? machine_->get_smt_state() : 2;
    if (smt == 1 || smt == 3 || core.cpus_per_core != 0) {
        cmPCoreManager* p = cores();
        int reason = 0;
        return p ? p->check_usage(core, 1, most, list, &within, when, reason) : 0;
    }
    int per = core.units_per_task;
    return c->check_usage(per, one, m, list, &within, w);
}

// Counts each module as if it were alone and could take up to `most` tasks, so the sum over
// several modules may exceed `most`. Adapter kinds 5 and 8 get no adapter counts, since adapters
// do not limit them.
void cmMcmManager::createSingleMcmUsages(Search& s, const std::vector<cmMcm*>& list, const McmReq& r, int most,
                                         int when) const {
    s.cpu_tasks.clear();
    s.usages.clear();
    s.adp_tasks.clear();
    for (cmMcm* m : list) {
        BitArray cpus = mcmsCpuArray({m->mcmId()});
        std::vector<CpuUsage*> made;
        s.cpu_tasks[m->mcmId()] = count_tasks(r, most, made, cpus, when);
        adopt_usages(made, s.usages[m->mcmId()]);
        if (r.adapter_kind != 5 && r.adapter_kind != 8)
            s.adp_tasks[m->mcmId()] = checkAffinityAdapterUsage(r.adpReq(), most, m->adapters, m->mcmId(), when);
    }
}

// CPUs and adapters are summed over the combination before the smaller sum is taken. With CPU
// counts 2 and 1 and adapter counts 1 and 4 the pair gives min(3, 5) = 3, while the first module
// alone gives min(2, 1) = 1. Modules without an entry count as zero.
int cmMcmManager::checkSingleMcmUsages(const Search& s, const std::vector<int>& comb, const McmReq& w) const {
    int cpu = 0, adp = 0;
    for (int id : comb) {
        auto c = s.cpu_tasks.find(id);
        if (c != s.cpu_tasks.end()) cpu += c->second;
        auto a = s.adp_tasks.find(id);
        if (a != s.adp_tasks.end()) adp += a->second;
    }
    if (w.adapter_kind != 5 && w.adapter_kind != 8) return std::min(cpu, adp);
    return cpu;
}

int cmMcmManager::check_createMultiMcmsUsages(Search& s, const std::vector<int>& comb, const McmReq& w, int most,
                                              int when) const {
    // Tasks may spread over modules only if the memory request is nonzero, the adapter kind is not
    // 3, and at least one of the two is in its relaxed form (memory 1 or adapter 4).
    if (!(w.memory_kind != 0 && w.adapter_kind != 3 && (w.memory_kind == 1 || w.adapter_kind == 4))) return 0;
    // CPUs handed out earlier in this search are removed. Those of single-module usages not yet
    // collected remain, so the count made here can overlap with them; collectMcmUsages sorts that
    // out.
    BitArray cpus = mcmsCpuArray(comb) - s.taken;
    s.multi.clear();
    std::vector<CpuUsage*> made;
    int n = count_tasks(w, most, made, cpus, when);
    adopt_usages(made, s.multi);
    return n;
}

// On entry `m` is the number of tasks wanted from the combination, on return the number really
// obtained, which can be lower. Single-module usages go first, then those that span modules.
void cmMcmManager::collectMcmUsages(Search& s, const std::vector<int>& comb, const McmReq& w, int& m, int when,
                                    std::vector<PcellUsage*>& out) const {
    const bool counted = s.counted;
    const bool adapters = w.adapter_kind != 5 && w.adapter_kind != 8;
    int cpu_sum = 0, adp_sum = 0;
    for (int id : comb) {
        cpu_sum += s.cpu_tasks[id];
        adp_sum += s.adp_tasks[id];
    }
    // The share that single-module usages can cover. Adapter kind 3 also needs a window for each
    // task, so the adapter sum limits it too.
    int n = std::min(cpu_sum, m);
    if (w.adapter_kind == 3) n = std::min(n, adp_sum);
    // The usages taken, with their MCMs; those not handed out are given
    // back with the list.
    std::vector<std::pair<Ref<CpuUsage>, std::vector<int>>> collected;
    int cpu_taken = 0, adp_taken = 0;
    for (int id : comb) {
        if (when == 0) {
            std::vector<Ref<CpuUsage>>& l = s.usages[id];
            while (cpu_taken < n && !l.empty()) {
                Ref<CpuUsage> u = std::move(l.front());
                l.erase(l.begin());
                // Marked at once, so that the spanning usages examined further down are tested
                // against these CPUs.
                if (counted) s.taken |= u->cpus;
                collected.push_back({std::move(u), {id}});
                --s.cpu_tasks[id];
                ++cpu_taken;
            }
        } else if (cpu_taken < n) {
            // For other values of `when` no usages change hands, only counts: the whole number is
            // charged to the first module during the first pass of the loop.
            s.cpu_tasks[comb.front()] -= n - cpu_taken;
            cpu_taken = n;
        }
        if (adapters) {
            int& a = s.adp_tasks[when == 0 ? id : comb.front()];
            while (adp_taken < n && (when != 0 || a > 0)) {
                --a;
                ++adp_taken;
            }
        }
    }
    for (Ref<CpuUsage>& u : s.multi) {
        // A spanning usage that shares CPUs with one already handed out is passed over, or the
        // same consumable CPU would serve two tasks. If 3 tasks are wanted, 1 came from a single
        // module and one of 2 spanning usages overlaps, `m` ends as 2.
        if (cpu_taken >= m || (counted && u->cpus.intersects(s.taken))) continue;
        // The ids must be read before the reference is moved out of `u` in the next statement.
        std::vector<int> ids = getMcmIds(u.get());
        collected.push_back({std::move(u), std::move(ids)});
        ++cpu_taken;
    }
    s.multi.clear();
    if (adapters)
        for (int id : comb) {
            // Spanning tasks were not part of the first adapter pass, so windows for them are
            // taken from whichever modules of the combination still have some.
            int& a = s.adp_tasks[id];
            while (adp_taken < m && a > 0) {
                --a;
                ++adp_taken;
            }
        }
    m = cpu_taken;
    if (w.adapter_kind == 3) m = std::min(cpu_taken, adp_taken);
    if (when == 0)
        for (size_t i = 0; i < collected.size() && (int)i < m; ++i) {
            // Owned by the caller through `out`. Usages beyond `m` get no such object and lose
            // their reference when `collected` goes out of scope.
            auto* h = new PcellUsage(collected[i].first.get());
            h->mcm_ids = collected[i].second;
            if (counted) s.taken |= collected[i].first->cpus;
            out.push_back(h);
        }
}

// Moves one step along the order: with 0, 1, 2 it goes from {0} to {1} to {2}, then returns false.
bool cmMcmManager::getNextSingleMcmCombination(const Search& s, std::vector<int>& comb) const {
    auto it = std::find(s.order.begin(), s.order.end(), comb.front());
    if (it == s.order.end() || ++it == s.order.end()) return false;
    comb = {*it};
    return true;
}

bool cmMcmManager::getNextMultiMcmCombination(Search& s, std::vector<int>& comb) const {
    // Positions must ascend for next_combination. For the present both lists are sorted by id; for
    // a planned space the order by used CPUs is kept.
    if (s.now) {
        std::sort(s.order.begin(), s.order.end());
        std::sort(comb.begin(), comb.end());
    }
    std::vector<int> pos;
    for (int id : comb) pos.push_back((int)(std::find(s.order.begin(), s.order.end(), id) - s.order.begin()));
    int n = (int)s.order.size();
    if (next_combination(pos, n)) {
        for (size_t i = 0; i < pos.size(); ++i) comb[i] = s.order[(size_t)pos[i]];
        return true;
    }
    // All combinations of this size are used up, so go on with the first one of the next size.
    // With modules 0, 1, 2, {2} is followed by {0, 1}, and {1, 2} by {0, 1, 2}.
    if ((int)comb.size() < n) {
        comb.assign(s.order.begin(), s.order.begin() + (long)comb.size() + 1);
        return true;
    }
    return false;
}

// Modules with the most CPUs in use now come first and ties keep their order: usage counts 1, 3, 3
// put the second module first, then the third, then the first.
std::vector<cmMcm*> cmMcmManager::sortMcmCpusbyUsedCpu() const {
    cmCpuManager* c = cpu();
    BitArray real = c ? c->usedCpusBArray() : BitArray();
    std::vector<std::pair<int, cmMcm*>> v;
    for (cmMcm* m : mcms_) v.push_back({(m->cpus & real).ones(), m});
    std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<cmMcm*> r;
    for (auto& p : v) r.push_back(p.second);
    return r;
}

// Gives back the usages that were not handed out. The task counts stay, because
// determineLackingResource reads them afterwards.
void cmMcmManager::deleteSingleMcmUsages(Search& s) const {
    for (auto& [id, l] : s.usages) l.clear();
    s.multi.clear();
}

const char* cmMcmManager::determineLackingResource(const McmReq& r, const Search& s) const {
    // Starts by suspecting each resource that was strictly required and clears it as soon as one
    // module has tasks left over. The suspicion therefore holds only when the search used a
    // resource up, or there was none.
    bool cpu = r.memory_kind == 0, adp = r.adapter_kind == 3;
    for (auto& [id, n] : s.cpu_tasks)
        if (n != 0) cpu = false;
    for (auto& [id, n] : s.adp_tasks)
        if (n != 0) adp = false;
    if (cpu && adp) return "memory/adapter affinity(cpu & adapter)";
    if (cpu) return "memory/adapter affinity(cpu)";
    if (adp) return "memory/adapter affinity(adp)";
    return "memory/adapter affinity";
}

// `out` receives usages only when `when` is 0, and should come in empty, since the failing path
// deletes all its entries. `met` can stay below `needed` even when 0 is returned, so callers have
// to read both.
int cmMcmManager::check_usage(const McmReq& req, int needed, int most, std::vector<PcellUsage*>& out, int when,
                              int& met, int& reason) const {
    const string mname = machine_ ? machine_->name() : string();
    const int smt = machine_ ? machine_->get_smt_state() : 2;
    cmCpuManager* c = cpu();
    Search s;
    s.counted = cpu_counted(req);
    s.now = virtual_spaces().currentSpace() == 0;
    PCoreReq core = req.pcell ? req.pcell->pcore : PCoreReq{};
    met = 0;
    last_tries = 0;

    // On a machine taken as empty, affinity without a strict adapter request is not searched at
    // all; only the CPUs of the whole machine are counted. One fitting task is enough for a result
    // of 0, and `needed` is not consulted.
    if (when == 1 && req.memory_kind != 0 && req.adapter_kind != 3) {
        if (s.counted) {
            std::vector<CpuUsage*> tmp;
            int one = 1, m = most, w = when;
            if (core.kind == 0) {
                int per = req.cpus_per_task;
                met = c->check_usage(per, one, m, tmp, nullptr, w);
            } else if (smt == 2 && core.cpus_per_core == 0) {
                int per = core.units_per_task;
                met = c->check_usage(per, one, m, tmp, nullptr, w);
            } else if (cmPCoreManager* p = cores()) {
                int r = 0;
                met = p->check_usage(core, 1, most, tmp, nullptr, when, r);
            }
            std::vector<Ref<CpuUsage>> checked;  // given back here
            adopt_usages(tmp, checked);
        } else {
            met = most;
        }
        return met > 0 ? 0 : -1;
    }

    s.taken = BitArray(c ? c->availCpusBArray().size() : 0);
    std::vector<cmMcm*> list = s.now ? mcms_ : sortMcmCpusbyUsedCpu();
    createSingleMcmUsages(s, list, req, most, when);
    // Summed before collecting lowers the counts, so that a failure can be told apart as too few
    // CPUs or as CPUs badly placed.
    int total = 0;
    for (auto& [id, n] : s.cpu_tasks) total += n;
    if (s.now) std::stable_sort(list.begin(), list.end(), [](cmMcm* a, cmMcm* b) { return a->mcmId() < b->mcmId(); });
    for (cmMcm* m : list) s.ids.push_back(m->mcmId());
    s.order = s.ids;
    std::vector<int> comb;
    if (!s.ids.empty()) comb.push_back(s.ids.front());

    // `w` is what the current pass tests. It starts in the strict form, adapter kind 3 and memory
    // kind 0 unless the request is exempt, and is relaxed step by step below.
    McmReq w = req;
    w.adapter_kind = (req.adapter_kind == 5 || req.adapter_kind == 8) ? req.adapter_kind : 3;
    bool keep_mem = (req.memory_kind == 2 && req.adapter_kind == 5) || (req.memory_kind == 8 && req.adapter_kind == 8);
    w.memory_kind = keep_mem ? req.memory_kind : 0;

    const int nmcm = (int)s.ids.size();
    // `preferred` counts tasks placed in a relaxed pass. `misses` rises with each fruitless
    // combination and falls with each fruitful one, which tells whether another round over single
    // modules can pay.
    int preferred = 0, misses = 0;
    size_t last_size = comb.size();
    bool done = false;
    while (!comb.empty()) {
        if (last_tries >= kMaxTries) {
            dprintfx(D_FULLDEBUG, "AFNT:#McmManager# The maximium iterations over MCM combinations reached. "
                                  "Could not find enough MCMs.\n");
            break;
        }
        ++last_tries;
        last_size = comb.size();
        int m = checkSingleMcmUsages(s, comb, w);
        if ((w.memory_kind == 1 || w.adapter_kind == 4) && m + met < most && comb.size() > 1)
            m += check_createMultiMcmsUsages(s, comb, w, most, when);
        if (m < 1) {
            ++misses;
        } else {
            // Placement kind 7 deals tasks out one per module and round, instead of filling up the
            // first module.
            if (req.placement_kind == 7 && comb.size() == 1) m = 1;
            // Keeps `met` from passing `most`, as the counts above may exceed what is still
            // wanted.
            m = std::min(m, most - met);
            collectMcmUsages(s, comb, w, m, when, out);
            if (w.memory_kind == 1 || w.adapter_kind == 4 || (req.adapter_kind == 4 && w.adapter_kind == 5))
                preferred += m;
            met += m;
            --misses;
        }
        if (met >= most) {
            done = true;
            break;
        }
        bool have = false;
        if (comb.size() == 1) have = getNextSingleMcmCombination(s, comb);
        // Starts another round for placement kind 7. With 2 modules, one hit and one miss leave
        // `misses` at 0 and the round repeats; two misses make it 2 and the rounds end.
        if (!have && req.placement_kind == 7 && misses < nmcm && comb.size() == 1) {
            comb = {s.order.front()};
            misses = 0;
            have = true;
        }
        if (!have && (w.memory_kind == 1 || w.adapter_kind == 4) && nmcm >= 2) {
            // Pairs are tried exhaustively, larger groups are not. With modules 0 to 3 the search
            // goes through the pairs up to {2, 3}, then {0, 1, 2}, then all four at once.
            if (comb.size() <= 2) {
                have = getNextMultiMcmCombination(s, comb);
            } else if ((int)comb.size() < nmcm) {
                comb = s.order;
                have = true;
            }
        }
        if (!have) {
            // Relaxes one step per exhausted pass. A request with adapter kind 4 and memory kind 1
            // runs through (3, 0), (4, 0), (4, 1) and (5, 1). `met` and the collected usages carry
            // over, so a later pass only fills the remainder.
            if (req.adapter_kind == 4 && w.adapter_kind == 3) w.adapter_kind = 4;
            else if (req.memory_kind == 1 && w.memory_kind == 0) w.memory_kind = 1;
            else if (req.adapter_kind == 4 && w.adapter_kind == 4) w.adapter_kind = 5;
            else break;
            s.order = s.ids;
            comb = {s.ids.front()};
            misses = 0;
        }
    }

    deleteSingleMcmUsages(s);
    // On success the caller gets the number of tasks placed under relaxed terms, negated; the
    // failing path overwrites it.
    reason = -preferred;
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        dprintfx(D_FULLDEBUG, "MCM Cpu Usage:\n");
        for (PcellUsage* h : out) {
            dprintfx(D_FULLDEBUG, "CPUS Count: %d\n", h->cpuUsage()->count());
            dprintfx(D_FULLDEBUG, "%s\n", string(*h->cpuUsage()).c_str());
        }
    }
    if (done || met >= needed) {
        dprintfx(D_SCHED, "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n",
                 mname.c_str(), met);
        return 0;
    }

    const char* lacking = determineLackingResource(req, s);
    // If no single resource is to blame, the size of the last combination tried is reported,
    // otherwise 0. The comparison relies on the exact text that determineLackingResource returns.
    reason = std::string(lacking) == "memory/adapter affinity" ? (int)last_size : 0;
    // A mere preference without a core request does not fail the machine: the usages found so far
    // stay in `out` and the shortfall is only reported.
    if (((req.memory_kind == 1 && req.adapter_kind != 3) || (req.adapter_kind == 4 && req.memory_kind != 0)) &&
        core.kind == 0) {
        store_schedule_message(mname, 814,
                               "The \" %s \"  preference of this job step cannot be satisfied on this machine. The "
                               "resource preference can be satisfied for only %d of the %d tasks requested. This job "
                               "step can run on this machine because the request is a preference. The SMT status for "
                               "this machine is \" %s \". \n",
                               lacking, met, needed, smt_state_text(smt));
        dprintfx(D_SCHED, "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n",
                 mname.c_str(), met);
        return 0;
    }
    // A real requirement failed, so partial results are deleted, which drops their CPU references.
    for (PcellUsage* h : out) delete h;
    out.clear();
    store_schedule_message(mname, 815,
                           "The \" %s \"  requirement of this job step cannot be satisfied by this machine. The "
                           "resource requirement can be satisfied for only %d of the %d tasks requested. The SMT "
                           "status for this machine is \" %s \". \n",
                           lacking, met, needed, smt_state_text(smt));
    int could = met;
    met = 0;
    const AffinityAdapterReq* adp = req.adpReq();
    // With 4 tasks needed, a total of 3 gives -1 and a total of 0 gives -2. A total of 6 means
    // placement was the obstacle, which gives 1 for "sn_single" and -1 otherwise.
    if (total < needed && total > 0) {
        dprintfx(D_SCHED,
                 "AFNT:#McmManager# FAIL on machine %s! CPU resource is not sufficient, %d (can provid) < %d "
                 "(minimal required).\n",
                 mname.c_str(), could, needed);
        return -1;
    }
    if (total <= 0) {
        dprintfx(D_SCHED, "AFNT:#McmManager# FAIL on machine %s! NO free CPU resource.\n", mname.c_str());
        return -2;
    }
    if (adp && adp->network == "sn_single") {
        dprintfx(D_SCHED, "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient, try next fabric.\n",
                 mname.c_str());
        return 1;
    }
    dprintfx(D_SCHED, "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient. (%s)\n", mname.c_str(),
             adp ? adp->network.c_str() : "<NULL>");
    return -1;
}
