/*
 * Sorts machines into groups whose members match in resources, limits, run classes, adapters and
 * other attributes. A group keeps a snapshot taken from its first machine by init, and later
 * machines are compared with that snapshot, not with each other. groupMachine drives it: under the
 * machine's lock it checks whether the machine still fits its group, and if not takes it out,
 * tries the other groups in the global table, and at last starts a group for it. Locks are taken
 * in the order machine, table, group, and the group methods here take none themselves. A machine
 * and its group hold references on each other, and the table holds one more on the group.
 */
#include "cm/machines/cmMachineGroup.h"

#include <algorithm>
#include <atomic>

#include "cm/machines/cmMachine.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/machine/ZvRunpolicy.h"

namespace {

// The group's reference on each member.
const char* kMemberLabel = "cmMachineGroup member";

// On a difference: the log line and false.
template <class T>
bool same_attr(const char* label, const T& a, const T& b, const string& ta, const string& tb) {
    // The values decide and the texts serve only the log, so two speeds that differ beyond the six
    // decimals of "%f" are unequal although the log shows them alike.
    if (a == b) return true;
    dprintfx(D_FULLDEBUG, "CMP_MACH_ATTR(\"%s\"),\t[%s] vs. [%s],\trc = %d.\n", label, ta.c_str(), tb.c_str(), 1);
    return false;
}
// Both sides are widened to 64 bits, so flags, counts and memory sizes share one comparison.
bool same_int(const char* label, int64_t a, int64_t b) {
    return same_attr(label, a, b, string((long long)a), string((long long)b));
}
bool same_text(const char* label, const string& a, const string& b) { return same_attr(label, a, b, a, b); }
// A group without a summary (null) matches no machine. The log names only the summary that
// differs, not its contents.
template <class T>
bool same_summary(const char* label, const T* group, const T& machine) {
    if (group && *group == machine) return true;
    dprintfx(D_FULLDEBUG, "CMP_MACH_SUMM(\"%s\"),\trc = %d.\n", label, 1);
    return false;
}

// Index 0 reads the machine's own setting; 1 to 4 read the cluster configuration, so they are the
// same for every machine at a given moment. Without a configuration those four count as not
// enforced (0).
int enforcement(cmMachine* m, int which) {
    if (which == 0) return m->enforce_resources;
    static const char* const names[] = {"", "ConsumableCpus", "ConsumableMemory", "ConsumableVirtualMemory",
                                        "ConsumableLargePageMemory"};
    ConfigRef cfg = ZvConfig::current();
    return cfg && cfg->cluster().enforces(names[which]) ? 1 : 0;
}

}  // namespace

// False as well when no configuration is loaded; isGroupable_config then compares nothing.
bool cluster_uses_pgv() {
    ConfigRef cfg = ZvConfig::current();
    return cfg && cfg->cluster().get_bool("PGV");
}

// The table is built on the first call and shared by the whole process; its users take its lock
// themselves.
MachineGroupTable& machine_groups() {
    static MachineGroupTable t;
    return t;
}

cmMachineGroup::cmMachineGroup() : lock_(lockrank::MachineGroup) {
    dprintfx(D_FULLDEBUG, "new cmMachineGroup %p\n", (void*)this);
}

cmMachineGroup::~cmMachineGroup() {
    // Members hold a reference on the group, so none is left by now; any
    // still listed only loses the group's reference on it.
    members_.clear();
    summaries_.clean(nullptr);
    dprintfx(D_FULLDEBUG, "destroy cmMachineGroup %s\n", name_.c_str());
}

char cmMachineGroup::kind_of(cmMachine* m) const { return m->isExclusive() ? 'E' : 'S'; }

// `what` is used as the format, so it must take exactly a string, a character, a string and two
// integers, in that order. The counts are printed as they stand at the call, which is why callers
// log after changing them.
void cmMachineGroup::log_member(const char* what, cmMachine* m) const {
    dprintfx(D_FULLDEBUG, what, m->name().c_str(), kind_of(m), name_.c_str(), countAll, countExclusive);
}

// Takes the snapshot that later machines are compared with. It does not add the machine: the
// caller follows with addMachine under the same hold of the group's lock. It also serves to start
// an emptied group over.
void cmMachineGroup::init(cmMachine& m) {
    static std::atomic<int> nameCount{1};
    // Each call draws a new number, also for a group used again. groupMachine relies on this: a
    // group that no longer has the number it remembered has been started over by another thread.
    number_ = nameCount.fetch_add(1);
    name_ = string::format("machGroup_%d[%p]", number_, (void*)this);
    dprintfx(D_FULLDEBUG, "name cmMachineGroup %s\n", name_.c_str());
    summaries_.clean(nullptr);
    m.doAllSummary();
    for (int i = 0; i < 5; ++i) enforce_[i] = enforcement(&m, i);
    pcell_support_type_ = m.pcell_support_type;
    architecture_ = m.get_arch();
    cpus_ = m.get_cpus();
    speed_ = m.get_machine_speed();
    master_node_exclusive_ = m.get_master_node_exclusive();
    opsys_ = m.get_opsys();
    real_memory_ = m.get_real_memory();
    // Availability is part of the snapshot, so a member whose state changes no longer passes isIn
    // and moves to another group at its next groupMachine.
    state_avail_ = m.check_state_avail();
    large_page_size_ = m.get_large_page_size();
    large_page_count_ = m.get_large_page_count();
    total_real_memory_ = m.get_total_real_memory();
    smt_state_ = m.get_smt_state();
    level_ = m.level();
    // Without a run policy these three would keep their earlier values; groupMachine only starts a
    // group from a machine that has one.
    if (m.runpolicy) {
        machine_mode_ = m.runpolicy->machine_mode();
        max_tasks_ = m.runpolicy->max_starters();
        dstg_max_tasks_ = m.runpolicy->max_dstg_starters();
    }
    provision_node_ = m.get_provision_node();
    start_text_ = m.getSTARTExpr();
    sibling_count_ = m.pcore_sibling_count;
    summaries_.take(m.summaries);
    dprintfx(D_FULLDEBUG, "initialize cmMachineGroup %s, initial machine %s\n", name_.c_str(), m.name().c_str());
}

// The position of the first member whose number is not below `number`, or the table's size when
// there is none. With members 3, 7 and 9, asking for 7 gives 1, for 8 gives 2 and for 10 gives 3.
// The members must stay sorted by number for this to work.
size_t cmMachineGroup::member_pos(int number) const {
    auto p = std::lower_bound(members_.begin(), members_.end(), number,
                              [](const std::pair<int, Ref<cmMachine>>& e, int n) { return e.first < n; });
    return (size_t)(p - members_.begin());
}

void cmMachineGroup::addMachine(cmMachine* m) {
    if (!m) return;
    auto at = members_.begin() + (std::ptrdiff_t)member_pos(m->machine_index);
    // A number already listed is left alone, so adding a machine twice neither raises the counts
    // nor takes a second reference.
    if (at != members_.end() && at->first == m->machine_index) return;
    m->setMachineGroup(this);
    members_.emplace(at, m->machine_index, Ref<cmMachine>(m, kMemberLabel));
    members_bits_.set(m->machine_index);
    ++countAll;
    if (m->isExclusive()) ++countExclusive;
    log_member("add machine, [\"%s\":%c] to   group, [\"%s\":%d:%d]\n", m);
}

void cmMachineGroup::delMachine(cmMachine* m) {
    if (!m) return;
    auto it = members_.begin() + (std::ptrdiff_t)member_pos(m->machine_index);
    // The pointer is compared as well as the number, so another machine object with the same
    // number cannot remove the listed one.
    if (it == members_.end() || it->first != m->machine_index || it->second.get() != m) return;
    // The group's reference on the machine is given back last.
    Ref<cmMachine> held = std::move(it->second);
    members_.erase(it);
    members_bits_.reset(m->machine_index);
    // A pending mark must not outlive the membership, or pending_count_ would count a machine that
    // has left.
    clear_pending(m->machine_index);
    --countAll;
    if (m->isExclusive()) --countExclusive;
    log_member("del machine, [\"%s\":%c] from group, [\"%s\":%d:%d]\n", m);
    // Clearing the machine's pointer gives back its reference on the group,
    // which may be the last one: nothing of the group is touched after it.
    if (m->machineGroup() == this) m->setMachineGroup(nullptr);
}

void cmMachineGroup::setPending(cmMachine* m) {
    if (!isGrouped(m)) return;
    // The count rises only when the bit was clear, so marking a machine twice counts it once;
    // clear_pending mirrors this on the way down.
    if (!pending_bits_.test(m->machine_index)) ++pending_count_;
    pending_bits_.set(m->machine_index);
    log_member("set machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n", m);
}

void cmMachineGroup::unsetPending(cmMachine* m) {
    if (!isGrouped(m)) return;
    clear_pending(m->machine_index);
    log_member("unset machine, [\"%s\":%c], pending in group, [\"%s\":%d:%d]\n", m);
}

void cmMachineGroup::clear_pending(int number) {
    if (!pending_bits_.test(number)) return;
    pending_bits_.reset(number);
    --pending_count_;
}

bool cmMachineGroup::isPending(cmMachine* m) const { return m && isPendingNumber(m->machine_index); }
// Membership is read from the bit set by machine number alone, without a search of the table. A
// null machine is in no group.
bool cmMachineGroup::isGrouped(cmMachine* m) const { return m && members_bits_.test(m->machine_index); }

// The comparison stops at the first difference, so the log names one mismatch and the summaries
// after it are not asked for. The run policy is tested before its mode is read, because it may be
// null.
bool cmMachineGroup::isGroupable_static(cmMachine* m) {
    dprintfx(D_FULLDEBUG, "%s, %s vs. %s\n", "bool cmMachineGroup::isGroupable_static(cmMachine*)", m->name().c_str(),
             name_.c_str());
    return same_summary("getResourceListSummary()", summaries_.p_rlSummary, m->getResourceListSummary()) &&
           same_int("get_smt_state()", smt_state_, m->get_smt_state()) &&
           same_int("get_cpus()", cpus_, m->get_cpus()) &&
           same_summary("getMcmMgrSummary()", summaries_.p_mcmMgrSummary, m->getMcmMgrSummary()) &&
           same_int("getPCoreMgrSiblingCnt()", sibling_count_, m->getPCoreMgrSiblingCnt()) &&
           same_int("get_real_memory()", real_memory_, m->get_real_memory()) &&
           same_int("get_large_page_size()", large_page_size_, m->get_large_page_size()) &&
           same_int("get_large_page_count()", large_page_count_, m->get_large_page_count()) &&
           same_int("get_total_real_memory()", total_real_memory_, m->get_total_real_memory()) &&
           same_int("check_state_avail()", state_avail_, m->check_state_avail()) &&
           same_summary("getFeatureListSummary()", summaries_.p_flSummary, m->getFeatureListSummary()) &&
           same_summary("getPoolListSummary()", summaries_.p_plSummary, m->getPoolListSummary()) &&
           same_int("get_pcell_support_type()", pcell_support_type_, m->pcell_support_type) &&
           same_attr("get_machine_speed()", speed_, m->get_machine_speed(), string::format("%f", speed_),
                     string::format("%f", m->get_machine_speed())) &&
           same_int("get_master_node_exclusive()", master_node_exclusive_, m->get_master_node_exclusive()) &&
           same_text("get_opsys()", opsys_, m->get_opsys()) &&
           same_text("get_architecture()", architecture_, m->get_arch()) &&
           same_text("level()", level_, m->level()) &&
           same_int("get_provision_node()", provision_node_, m->get_provision_node()) && m->runpolicy &&
           same_text("get_machine_mode()", machine_mode_, m->runpolicy->machine_mode()) &&
           same_text("getSTARTExpr()", start_text_, m->getSTARTExpr());
}

// Compares the starter limits, run classes and adapters. canGroup and isIn call it before the
// longer static comparison, which is skipped when this one fails.
bool cmMachineGroup::isGroupable_dynamic(cmMachine* m) {
    dprintfx(D_FULLDEBUG, "%s, %s vs. %s\n", "bool cmMachineGroup::isGroupable_dynamic(cmMachine*)",
             m->name().c_str(), name_.c_str());
    return m->runpolicy && same_int("get_max_tasks_per_machine()", max_tasks_, m->runpolicy->max_starters()) &&
           same_int("get_dstg_max_tasks_per_machine()", dstg_max_tasks_, m->runpolicy->max_dstg_starters()) &&
           same_summary("getRunclassSummary()", summaries_.p_runclassSummary, m->getRunclassSummary()) &&
           same_summary("getAdapterSummary()", summaries_.p_adpSummary, m->getAdapterSummary());
}

bool cmMachineGroup::isGroupable_config(cmMachine* m) {
    dprintfx(D_FULLDEBUG, "%s, %s vs. %s\n", "bool cmMachineGroup::isGroupable_config(cmMachine*)", m->name().c_str(),
             name_.c_str());
    if (!cluster_uses_pgv()) return true;
    static const char* const labels[] = {"enforceResources()", "enforceCpu()", "enforceMemory()", "enforceVMemory()",
                                         "enforceLargePageMemory()"};
    // The labels follow the index order of enforcement(), so a change to one list has to be made
    // in the other.
    for (int i = 0; i < 5; ++i)
        if (!same_int(labels[i], enforce_[i], enforcement(m, i))) return false;
    return true;
}

// The test for a machine that wants to join: it covers the enforcement settings too, which isIn
// leaves out for a machine that is already a member.
bool cmMachineGroup::canGroup(cmMachine* m) {
    bool rc = m->runpolicy && isGroupable_dynamic(m) && isGroupable_static(m) && isGroupable_config(m);
    if (m->runpolicy)
        dprintfx(D_FULLDEBUG, "cmMachineGroup::can [\"%s\":%c] be grouped into [\"%s\":%d:%d]? rc = %s\n",
                 m->name().c_str(), kind_of(m), name_.c_str(), countAll, countExclusive, rc ? "true" : "false");
    return rc;
}

bool cmMachineGroup::isIn(cmMachine* m) {
    bool rc = m->runpolicy && isGrouped(m) && isGroupable_dynamic(m) && isGroupable_static(m);
    if (m->runpolicy)
        dprintfx(D_FULLDEBUG, "cmMachineGroup::is [\"%s\":%c] in [\"%s\":%d:%d]? rc = %s\n", m->name().c_str(),
                 kind_of(m), name_.c_str(), countAll, countExclusive, rc ? "true" : "false");
    return rc;
}

cmMachine* cmMachineGroup::getFirstMachine(size_t& it) const {
    it = 0;
    return getNextMachine(it);
}

// `it` holds the lowest machine number not yet handed out (low 32 bits)
// and the table position where that number was expected (high bits): the
// next member is that position while the table did not change around it,
// else it is looked up by number.
cmMachine* cmMachineGroup::getNextMachine(size_t& it) const {
    // A walk survives changes between calls. After machine 7 at position 2, `it` holds number 8
    // and position 3. If 7 is then removed, the next member, say 9, slides to position 2; the
    // entry before position 3 is no longer below 8, so the hint is dropped and the lookup by
    // number finds 9 again instead of skipping it.
    const int want = (int)(uint32_t)(it & 0xffffffffu);
    size_t pos = (size_t)(it >> 32);
    const bool hint_holds = pos < members_.size() && members_[pos].first >= want &&
                            (pos == 0 || members_[pos - 1].first < want);
    if (!hint_holds) pos = member_pos(want);
    if (pos >= members_.size()) return nullptr;
    it = ((pos + 1) << 32) | (size_t)(uint32_t)(members_[pos].first + 1);
    return members_[pos].second.get();
}

// Only the summaries, sibling count and START text are dropped; plain values such as the CPU count
// stay as init left them.
void cmMachineGroup::cleanAllSummary() {
    summaries_.clean(name_.c_str());
    sibling_count_ = -1;
    start_text_ = "";
}

// ------------------------------------------------------------ regrouping

namespace {

void lock_group(cmMachineGroup* g, const char* fn) {
    dprintfx(D_LOCK, "%s: Requesting lock for machine group %p.\n", fn, (void*)g);
    g->lock().p(fn);
    dprintfx(D_LOCK, "%s: Acquired lock for machine group %p.\n", fn, (void*)g);
}
void unlock_group(cmMachineGroup* g, const char* fn) {
    g->lock().v(fn);
    dprintfx(D_LOCK, "%s: Released lock for machine group %p.\n", fn, (void*)g);
}
// The first group of `numbers` that takes the machine (under its lock).
bool join_first(MachineGroupTable& t, const std::vector<int>& numbers, cmMachine* m, const char* fn) {
    // The caller holds the table's lock, so a group found here stays in the table while it is
    // tried. The check and the joining share one hold of the group's lock, so the group cannot
    // change between them. The order of `numbers` decides when several groups would fit.
    for (int n : numbers) {
        auto it = t.groups.find(n);
        if (it == t.groups.end()) continue;
        cmMachineGroup* g = it->second;
        lock_group(g, fn);
        bool ok = g->canGroup(m);
        if (ok) g->addMachine(m);
        unlock_group(g, fn);
        if (ok) return true;
    }
    return false;
}

}  // namespace

// Puts the machine in the group it belongs to now. The machine's lock is held to the end, but the
// table's lock is given back between the steps, so other machines may regroup meanwhile; the later
// steps therefore check again what the earlier ones saw.
void groupMachine(cmMachine* m) {
    static const char* fn = "void Hard::groupMachine(cmMachine*)";
    dprintfx(D_REQUEST, "grouping machine %s entered \n", m->name().c_str());
    MachineLock ml(m, fn);
    MachineGroupTable& t = machine_groups();
    cmMachineGroup* old = m->machineGroup();
    // A machine without a run policy is never grouped: it only leaves the
    // group it was in.
    const bool groupable = m->runpolicy != nullptr;
    // Group numbers start at 1, so -1 excludes no group when the machine had none.
    int excluded = -1;
    std::vector<int> tried;
    // Keeps the old group alive while the machine leaves it and it may be
    // taken again.
    Ref<cmMachineGroup> reuse_protection;
    if (old) {
        lock_group(old, fn);
        bool in = old->isIn(m);
        if (in) {
            // The machine still fits, so it stays and only its pending mark is cleared; the table
            // is not touched.
            old->unsetPending(m);
            unlock_group(old, fn);
            m->cleanAllSummary();
            dprintfx(D_REQUEST, "grouping machine %s exiting.\n", m->name().c_str());
            return;
        }
        old->get_ref("Hard::groupMachine, 1_isIn, begin of mg reuse protection..");
        reuse_protection = Ref<cmMachineGroup>::adopt(old, "Hard::groupMachine, 2_group, end of mg reuse protection.");
        // This can drop the last member's reference on the group; the reference taken just above
        // keeps it valid for the unlock below and the reuse test later.
        old->delMachine(m);
        excluded = old->number();
        tried.push_back(excluded);
        unlock_group(old, fn);
    }

    bool placed = false;
    if (groupable) {
        // A shared hold is enough, since joining changes a group and not the table. Several
        // machines can look for a group at the same time.
        ReadGuard g(t.lock, "globalMachineGroup_lock, canGroup others?");
        std::vector<int> numbers;
        for (auto& [n, grp] : t.groups)
            if (n != excluded) {
                tried.push_back(n);
                numbers.push_back(n);
            }
        placed = join_first(t, numbers, m, fn);
    }

    cmMachineGroup* reuse = nullptr;
    if (old) {
        // Held for write because an emptied group is taken out of the table. Other threads find
        // groups to join through the table, so once it is erased under this lock none can join it.
        WriteGuard g(t.lock, "globalMachineGroup_lock, current group reusable?");
        dprintfx(D_LOCK, "%s: Requesting shared lock for machine group %p.\n", fn, (void*)old);
        old->lock().pr(fn);
        dprintfx(D_LOCK, "%s: Acquired shared lock for machine group %p.\n", fn, (void*)old);
        // Another thread may have joined the group since it was unlocked, or emptied it and
        // started it over under a new number. Either case fails this test and the group is left
        // alone.
        bool empty = old->number() == excluded && old->countAll == 0;
        old->lock().v(fn);
        if (empty) {
            auto it = t.groups.find(excluded);
            // Two machines leaving the same group can both find it empty; only the one that still
            // finds it in the table removes it and gives back the table's reference.
            if (it != t.groups.end() && it->second == old) {
                t.groups.erase(it);
                old->rel_ref("Hard::groupMachine, 2.2_regroup, remove from global machine group path.");
                reuse = old;
            }
        }
    }

    if (groupable && !placed) {
        WriteGuard g(t.lock, "globalMachineGroup_lock, try reuse/new.");
        // Groups may have been added since the shared lock was given back, and only those are
        // tried now. With 4 as the old group, `tried` is 4, 1, 2; if the table now holds 1, 2 and
        // 5, just 5 is left. set_difference needs both lists in ascending order: `tried` is sorted
        // here, and `now` relies on the order of the table.
        std::vector<int> now, fresh;
        for (auto& [n, grp] : t.groups) now.push_back(n);
        std::sort(tried.begin(), tried.end());
        std::set_difference(now.begin(), now.end(), tried.begin(), tried.end(), std::back_inserter(fresh));
        // The write lock is held from this last try until the new group is in the table, so two
        // similar machines cannot each miss the other's new group.
        if (!join_first(t, fresh, m, fn)) {
            cmMachineGroup* ng = (reuse && reuse->number() == excluded) ? reuse : new cmMachineGroup();
            if (ng == reuse) reuse = nullptr;
            lock_group(ng, fn);
            ng->init(*m);
            ng->addMachine(m);
            unlock_group(ng, fn);
            // The key is read after init, which gave the group its new number, also when the old
            // object is used again.
            t.groups[ng->number()] = ng;
            ng->get_ref("Hard::groupMachine, 2.2_regroup, new/reuse a mg, add it to/back global machine group path.");
        }
    }
    // If the old group was emptied and not used again, this may be the last reference and destroy
    // it, so `old` and `reuse` must not be used below.
    reuse_protection.reset();
    // The machine's summaries were needed only for the comparisons; they are dropped while its
    // lock is still held.
    m->cleanAllSummary();
    dprintfx(D_REQUEST, "grouping machine %s exiting.\n", m->name().c_str());
}
