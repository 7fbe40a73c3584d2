/*
 * Tracks how much of a machine's processors is in use at three levels: a bit per CPU, a count per
 * multi-chip module and one total of physical cores. A manager comes from allocate, takes its size
 * from a ProcessorLayout in build, and is then charged by decreaseRealResources and relieved by
 * increaseRealResources. The registered allocators are process-wide atomics, while the managers'
 * own state is changed here without a lock.
 */
#include "zvapi/model/machine/ProcessorManagers.h"

#include <atomic>

namespace {
std::atomic<CpuManager::Allocator> cpu_alloc{nullptr};
std::atomic<McmManager::Allocator> mcm_alloc{nullptr};
std::atomic<PCoreManager::Allocator> pcore_alloc{nullptr};

// Joins runs of consecutive ids, so the input should ascend: {0,1,2,5} gives "0-2 5", but {3,1,2}
// gives "3 1-2".
string ranges(const std::vector<int>& ids) {
    string s;
    size_t i = 0;
    while (i < ids.size()) {
        size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
        if (!s.empty()) s += " ";
        s += ids[i];
        if (j > i) {
            s += "-";
            s += ids[j];
        }
        i = j + 1;
    }
    return s;
}
}  // namespace

void CpuManager::setAllocator(Allocator a) { cpu_alloc.store(a); }
CpuManager* CpuManager::allocate() {
    // Loaded once, so the test and the call use the same pointer even if setAllocator runs in
    // between.
    Allocator a = cpu_alloc.load();
    return a ? a() : new CpuManager();
}

void CpuManager::set_cpus(int n) {
    if (n < 0) n = 0;
    used_ = BitVector(n);
}

// Sizes by the last CPU number, not by how many are listed: {0,1,4,5} gives 6 CPUs, the gaps 2 and
// 3 included. This relies on the layout's ascending order.
void CpuManager::build(const ZvMachine&, const ProcessorLayout& l) { set_cpus(l.cpus.empty() ? 0 : l.cpus.back() + 1); }

void CpuManager::decreaseRealResources(const std::vector<int>& cpus) {
    for (int c : cpus)
        if (c >= 0 && c < used_.size()) used_.set(c);
}

void CpuManager::increaseRealResources(const std::vector<int>& cpus) {
    for (int c : cpus)
        if (c >= 0 && c < used_.size()) used_.reset(c);
}

std::vector<int> CpuManager::used_cpus() const {
    std::vector<int> ids;
    for (int c = 0; c < used_.size(); ++c)
        if (used_.test(c)) ids.push_back(c);
    return ids;
}

CpuManager::operator string() const { return used_text(used_cpus()); }

string CpuManager::used_text(const std::vector<int>& used) { return "<" + ranges(used) + ">"; }

string ZvMcm::to_string(int) const { return string::format("MCM%d: cpus %s", id_, ranges(cpus_).c_str()); }

void McmManager::setAllocator(Allocator a) { mcm_alloc.store(a); }
McmManager* McmManager::allocate() {
    Allocator a = mcm_alloc.load();
    return a ? a() : new McmManager();
}

McmManager::~McmManager() {
    for (ZvMcm* m : mcms_) delete m;
}

void McmManager::add_mcm(int id, std::vector<int> cpus) {
    mcms_.push_back(new ZvMcm(id, std::move(cpus)));
    // used_ runs parallel to mcms_: the charging loops index both with the same i.
    used_.push_back(0);
}

void McmManager::build(const ZvMachine&, const ProcessorLayout& l) {
    for (const ProcessorLayout::Unit& u : l.mcms) add_mcm(u.id, u.cpus);
}

ZvMcm* McmManager::getFirstMCM(int& cursor) const {
    cursor = 0;
    return mcms_.empty() ? nullptr : mcms_[0];
}

ZvMcm* McmManager::getNextMCM(int& cursor) const {
    // At the end the cursor stays on the last MCM, so asking again returns null again.
    if (cursor < 0 || cursor + 1 >= (int)mcms_.size()) return nullptr;
    return mcms_[(size_t)++cursor];
}

ZvMcm* McmManager::mcm_of(int cpu) const {
    for (ZvMcm* m : mcms_)
        for (int c : m->cpus())
            if (c == cpu) return m;
    return nullptr;
}

// A count, not a bit: a CPU charged twice adds two to its MCM, and a CPU in no MCM adds nothing.
void McmManager::decreaseRealResources(const std::vector<int>& cpus) {
    for (int c : cpus)
        for (size_t i = 0; i < mcms_.size(); ++i)
            for (int x : mcms_[i]->cpus())
                if (x == c) ++used_[i];
}

void McmManager::increaseRealResources(const std::vector<int>& cpus) {
    for (int c : cpus)
        for (size_t i = 0; i < mcms_.size(); ++i)
            for (int x : mcms_[i]->cpus())
                if (x == c && used_[i] > 0) --used_[i];
}

std::vector<int> McmManager::used_per_mcm() const { return used_; }

void PCoreManager::setAllocator(Allocator a) { pcore_alloc.store(a); }
PCoreManager* PCoreManager::allocate() {
    Allocator a = pcore_alloc.load();
    return a ? a() : new PCoreManager();
}

void PCoreManager::build(const ZvMachine&, const ProcessorLayout& l) {
    set_cores((int)l.cores.size(), l.cores.empty() ? 1 : (int)l.cores.front().cpus.size());
}

void PCoreManager::set_cores(int cores, int siblings) {
    cores_ = cores < 0 ? 0 : cores;
    siblings_ = siblings < 1 ? 1 : siblings;
    // Use survives a resize but is cut to the new size: 8 used cores become 6 when the machine
    // shrinks to 6.
    if (used_ > cores_) used_ = cores_;
}

void PCoreManager::decreaseRealResources(int cores) {
    if (cores <= 0) return;
    used_ = used_ + cores > cores_ ? cores_ : used_ + cores;
}

void PCoreManager::increaseRealResources(int cores) {
    if (cores <= 0) return;
    used_ = used_ - cores < 0 ? 0 : used_ - cores;
}
