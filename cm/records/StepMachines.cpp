/*
 * Finds the machines a step holds and uses them for locking, CPU accounting and recovery lists.
 * visit_step_machine_tasks walks the step's nodes and their machine lists; step_machine_tasks
 * collects its entries, distinct_machines reduces them to one per machine, and
 * in_machine_number_order sorts those. MachinesLock applies the same ordering itself, so its
 * caller may pass machines in any order, with repeats or nulls. The ordering keeps scratch vectors
 * per thread, and its mark bits must be zero again whenever a call ends.
 */
#include "cm/records/StepMachines.h"

#include <algorithm>
#include <functional>
#include <typeinfo>

#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/machines/cmPCoreManager.h"
#include "cm/records/cmStep.h"
#include "zvapi/model/job/NodeMachineList.h"

namespace {
// The central manager's machine of a list entry: told by its exact type
// first (every machine the daemon makes is one), by a cast otherwise.
cmMachine* entry_machine(ZvMachine* o) {
    // The typeid test settles the exact class without a cast search. An object of a class derived
    // from cmMachine fails it and is found by the dynamic_cast, which also answers null for null.
    if (o && typeid(*o) == typeid(cmMachine)) return static_cast<cmMachine*>(o);
    return dynamic_cast<cmMachine*>(o);
}
// How far ahead of the entry read the walk fetches.
constexpr int kEntriesAhead = 6;
}  // namespace

// Hands f one entry per node and machine, built on the fly, so f must copy what it wants to keep.
// The tasks are the node's initiators times the usage's count: 4 initiators and a count of 2 give
// 8. An entry without a usage is still visited, with 0 tasks.
bool visit_step_machine_tasks(cmStep* s, bool (*f)(const StepMachineTasks&, void*), void* context) {
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = s->nodes.list().next(nc); n; n = s->nodes.list().next(nc)) {
        NodeMachineList<ZvMachine>* l = node_machines<ZvMachine>(n);
        if (!l) continue;
        int per_instance = n->initiatorCount(0);
        auto& assoc = l->list();
        // The machines and usages of a long list are scattered: they are
        // fetched a few entries ahead of the one read.
        auto fetch = [](UiList<NodeMachineList<ZvMachine>::AttributedAssociation>::cursor_t x) {
            if (auto* e = x->element) {
                __builtin_prefetch(e->object);
                if (e->attribute) __builtin_prefetch(&e->attribute->count);
            }
        };
        UiList<NodeMachineList<ZvMachine>::AttributedAssociation>::cursor_t ahead = assoc.first();
        // In a list of ten, entries 0 to 5 are fetched here and entry 6 just before entry 0 is
        // read, so the lead stays at six until the list runs out.
        for (int k = 0; k < kEntriesAhead && ahead; ++k, ahead = ahead->next) fetch(ahead);
        UiList<NodeMachineList<ZvMachine>::AttributedAssociation>::cursor_t c = nullptr;
        for (auto* a = assoc.next(c); a; a = assoc.next(c)) {
            if (ahead) {
                fetch(ahead);
                ahead = ahead->next;
            }
            cmMachine* m = entry_machine(a->object);
            // An entry without a central manager machine ends this node's list; the walk goes on
            // with the next node.
            if (!m) break;
            int count = a->attribute ? a->attribute->count : 0;
            if (!f({n, m, a->attribute, per_instance * count}, context)) return false;
        }
    }
    return true;
}

// Each level follows the chain from the start and returns quietly at the first missing link, so
// steps without nodes or machines need no check by the caller. In prefetch_steps_ahead at place i,
// level 0 serves the step at i + 7 and level 6, the last, the step at i + 1.
void prefetch_step_entries(cmStep* s, int level) {
    if (!s) return;
    const auto& nodes = s->nodes.list();
    if (level == 0) {
        __builtin_prefetch(&nodes);
        return;
    }
    UiList<Node>::cursor_t nl = nodes.first();
    if (!nl) return;
    if (level == 1) {
        __builtin_prefetch(nl);
        return;
    }
    Node* n = nl->element;
    if (!n) return;
    if (level == 2) {
        // The machine list's handle follows the back link; the task list
        // is read for the node's initiators.
        __builtin_prefetch(&n->step + 1);
        __builtin_prefetch(&n->tasks.list());
        return;
    }
    NodeMachineList<ZvMachine>* l = node_machines<ZvMachine>(n);
    if (!l) return;
    if (level == 3) {
        __builtin_prefetch(&l->list());
        if (UiList<Task>::cursor_t t = n->tasks.list().first()) __builtin_prefetch(t);
        return;
    }
    UiList<NodeMachineList<ZvMachine>::AttributedAssociation>::cursor_t al = l->list().first();
    if (!al) return;
    if (level == 4) {
        __builtin_prefetch(al);
        if (UiList<Task>::cursor_t t = n->tasks.list().first()) __builtin_prefetch(t->element);
        return;
    }
    auto* a = al->element;
    if (!a) return;
    if (level == 5) {
        __builtin_prefetch(a);
        return;
    }
    __builtin_prefetch(a->object);
    if (a->attribute) __builtin_prefetch(&a->attribute->count);
}

std::vector<StepMachineTasks> step_machine_tasks(cmStep* s) {
    std::vector<StepMachineTasks> out;
    size_t entries = 0;
    UiList<Node>::cursor_t cc = nullptr;
    for (Node* n = s->nodes.list().next(cc); n; n = s->nodes.list().next(cc))
        if (NodeMachineList<ZvMachine>* l = node_machines<ZvMachine>(n)) entries += (size_t)l->list().count();
    // This is an upper bound, since the walk may leave a node's list early; it spares the vector
    // from growing while entries are added.
    out.reserve(entries);
    each_step_machine_task(s, [&out](const StepMachineTasks& e) {
        out.push_back(e);
        return true;
    });
    return out;
}

long MachineNumber::operator()(const cmMachine* m) const { return m->machine_index; }

bool DistinctMachines::add(cmMachine* m) {
    if (!met_.first(m)) return false;
    list_.push_back(m);
    return true;
}

bool step_holds_machines(cmStep* s) {
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = s->nodes.list().next(nc); n; n = s->nodes.list().next(nc)) {
        NodeMachineList<ZvMachine>* l = node_machines<ZvMachine>(n);
        if (!l) continue;
        UiList<NodeMachineList<ZvMachine>::AttributedAssociation>::cursor_t c = nullptr;
        // The first entry is enough: the full walk leaves a node's list at an entry without a
        // machine, so a node whose first entry has none adds nothing.
        auto* a = l->list().next(c);
        if (a && entry_machine(a->object)) return true;
    }
    return false;
}

std::vector<cmMachine*> distinct_machines(const std::vector<StepMachineTasks>& all) {
    DistinctMachines out;
    for (const StepMachineTasks& mt : all) out.add(mt.machine);
    return out.take();
}

namespace {
// The machines ordered by (number, address), each once.
void sort_by_number_and_address(std::vector<cmMachine*>& ms) {
    // The number is copied beside the pointer so that comparing does not read the machines. Equal
    // numbers fall back to the address, which brings repeats of one machine side by side, where
    // the test against back() drops them.
    struct Keyed {
        int number;
        cmMachine* m;
        bool operator<(const Keyed& o) const { return number != o.number ? number < o.number : std::less<>()(m, o.m); }
    };
    thread_local std::vector<Keyed> keyed;
    keyed.clear();
    keyed.reserve(ms.size());
    for (cmMachine* m : ms) keyed.push_back({m->machine_index, m});
    std::sort(keyed.begin(), keyed.end());
    ms.clear();
    for (const Keyed& k : keyed)
        if (ms.empty() || ms.back() != k.m) ms.push_back(k.m);
}

// Machine numbers up to this are ordered through the thread's marks.
constexpr int kMarkedNumbers = 1 << 18;
}  // namespace

std::vector<cmMachine*> in_machine_number_order(std::vector<cmMachine*> ms) {
    ms.erase(std::remove(ms.begin(), ms.end(), nullptr), ms.end());
    if (ms.size() < 2) return ms;
    // Machines often come in order already, each once.
    bool in_order = true;
    // The comparison is strict, so passing it also rules out repeats: 3, 5, 5 fails at the last
    // pair and goes on to the marks.
    for (size_t i = 1; i < ms.size() && in_order; ++i)
        in_order = ms[i - 1]->machine_index < ms[i]->machine_index;
    if (in_order) return ms;
    // Each machine is marked at its number in a bit set the thread keeps
    // (with the machine beside it), and the set is read back in order: no
    // sort. A number outside the set, or two machines of one number, are
    // ordered by number and address instead.
    thread_local std::vector<uint64_t> marks;
    // Entries stay here after a call and may point at machines of earlier calls. One counts only
    // while its bit in marks is set.
    thread_local std::vector<cmMachine*> marked;
    int lo = kMarkedNumbers, hi = -1;
    bool plain = true;
    for (cmMachine* m : ms) {
        const int k = m->machine_index;
        if (k < 0 || k >= kMarkedNumbers) {
            plain = false;
            break;
        }
        if ((size_t)k >= marked.size()) {
            // Growing at least twofold keeps a run of rising numbers from resizing at every
            // machine. The bit set is sized to match, rounded up to whole words.
            marked.resize(std::max<size_t>((size_t)k + 1, marked.size() * 2));
            marks.resize((marked.size() + 63) / 64);
        }
        // Number 130 has its mark in word 2, at bit 2.
        uint64_t& word = marks[(size_t)k >> 6];
        const uint64_t bit = uint64_t(1) << (k & 63);
        if (word & bit) {
            // The same machine met again is skipped. Another machine with the same number cannot
            // share the slot, so the whole list goes to the sort.
            if (marked[(size_t)k] == m) continue;
            plain = false;
            break;
        }
        word |= bit;
        marked[(size_t)k] = m;
        lo = std::min(lo, k);
        hi = std::max(hi, k);
    }
    if (!plain) {
        // The bits set before giving up must be zeroed, or the next call on this thread would take
        // them for its own machines. If the first number was already out of range, hi is still -1
        // and there is nothing to zero. The list itself is untouched so far, so the sort sees
        // every machine.
        for (int w = lo >> 6; hi >= 0 && w <= hi >> 6; ++w) marks[(size_t)w] = 0;
        sort_by_number_and_address(ms);
        return ms;
    }
    ms.clear();
    for (int w = lo >> 6; w <= hi >> 6; ++w) {
        uint64_t word = marks[(size_t)w];
        // Zeroed as it is read, which leaves the marks empty for the next call.
        marks[(size_t)w] = 0;
        while (word) {
            // The lowest set bit is the smallest number left in the word: word 2, bit 2 gives 2 *
            // 64 + 2 = 130. The line after it clears that bit.
            ms.push_back(marked[(size_t)w * 64 + (size_t)__builtin_ctzll(word)]);
            word &= word - 1;
        }
    }
    return ms;
}

std::vector<cmMachine*> machines_in_lock_order(const std::vector<StepMachineTasks>& all) {
    return in_machine_number_order(distinct_machines(all));
}

// Locking in one common order keeps two threads with overlapping sets from each waiting for a
// machine the other holds. Only plain pointers are kept, so the machines and the caller text must
// outlive the lock.
MachinesLock::MachinesLock(std::vector<cmMachine*> machines, const char* caller, Mode mode)
    : machines_(in_machine_number_order(std::move(machines))), caller_(caller) {
    for (cmMachine* m : machines_) {
        if (mode == READ) m->read_lock(caller_);
        else m->write_lock(caller_);
    }
}

MachinesLock::~MachinesLock() {
    for (auto it = machines_.rbegin(); it != machines_.rend(); ++it) (*it)->unlock(caller_);
}


#include "zvapi/core/Log.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/machine/ProcessorManagers.h"

// The unaccounted list decides: a step that is only on the preemption list stays there, and the
// answer is false.
bool take_off_recovery_lists(cmMachine* m, cmStep* s, const char* preemption_line, const char* unaccounted_line) {
    auto is_s = [s](const Ref<cmStep>& r) { return r.get() == s; };
    auto& un = m->unaccounted_recovery_steps_list;
    auto it = std::find_if(un.begin(), un.end(), is_s);
    if (it == un.end()) return false;
    auto& pre = m->preemption_recovery_steps_list;
    auto pit = std::find_if(pre.begin(), pre.end(), is_s);
    if (pit != pre.end()) {
        // Each line is logged before its erase, because the reference dropped by the erase may be
        // the last one, and the id is read from the step.
        dprintfx(D_FULLDEBUG, preemption_line, s->id().c_str());
        pre.erase(pit);
    }
    dprintfx(D_FULLDEBUG, unaccounted_line, s->id().c_str());
    un.erase(it);
    return true;
}

namespace {
std::vector<int> cpu_numbers(const CpuUsage* c) {
    std::vector<int> v;
    // A negative number ends the set, so a usage without CPUs gives an empty vector.
    for (int b = c->cpus.first(); b >= 0; b = c->cpus.next(b)) v.push_back(b);
    return v;
}

// Takes a node's CPUs from each of the machine's processor managers, or
// gives them back (`give`): the managers the central manager builds count
// the usage itself, others its CPU numbers.
void move_cpus(cmMachine* m, NodeMachineUsage* u, const PCoreReq& core, bool give) {
    if (!u) return;
    // A missing manager casts to null and is passed over below. The three are handled
    // independently, so each may be of the central manager's kind or a plain one.
    auto* cpu = dynamic_cast<cmCpuManager*>(m->cpu_manager);
    auto* mcm = dynamic_cast<cmMcmManager*>(m->mcm_manager);
    auto* cores = dynamic_cast<cmPCoreManager*>(m->pcore_manager);
    UiList<CpuUsage>::cursor_t c = nullptr;
    for (CpuUsage* cu = u->cpuUsages.list().next(c); cu; cu = u->cpuUsages.list().next(c)) {
        std::vector<int> cpus = cpu_numbers(cu);
        if (cpu) give ? cpu->increaseRealResources(cu) : cpu->decreaseRealResources(cu);
        else if (m->cpu_manager)
            give ? m->cpu_manager->increaseRealResources(cpus) : m->cpu_manager->decreaseRealResources(cpus);
        if (mcm) give ? mcm->increaseRealResources(cu) : mcm->decreaseRealResources(cu);
        else if (m->mcm_manager)
            give ? m->mcm_manager->increaseRealResources(cpus) : m->mcm_manager->decreaseRealResources(cpus);
        // A plain core manager gets just the count: for CPUs 0, 1 and 4 the other plain managers
        // receive the three numbers, and this one receives 3.
        const int n = static_cast<int>(cpus.size());
        if (cores) give ? cores->increaseRealResources(cu, core) : cores->decreaseRealResources(cu, core);
        else if (m->pcore_manager)
            give ? m->pcore_manager->increaseRealResources(n) : m->pcore_manager->decreaseRealResources(n);
    }
}
}  // namespace

void give_back_cpus(cmMachine* m, NodeMachineUsage* u, const PCoreReq& core) { move_cpus(m, u, core, true); }

void take_cpus(cmMachine* m, NodeMachineUsage* u, const PCoreReq& core) { move_cpus(m, u, core, false); }

void remove_machine_step(cmMachine* m, cmStep* s) { m->remove_step(s->id()); }
