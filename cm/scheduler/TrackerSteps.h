// Walks the tracker shares: the steps a coschedule flag visits, a step's
// machines in node order (a machine met once per node that names it) and
// each machine once, in machine-number order, for locking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmStep.h"
#include "util/SeenSet.h"
#include "zvapi/core/RefCounted.h"

class AuxClassRec;
class GroupRec;
class UserRec;

namespace tracker {

// The steps of the step's coschedule set (the job's own enumeration, which
// passes over finished steps) when `coschedule` is set and the step is
// coscheduled; else the step alone.
std::vector<cmStep*> visited_steps(cmStep* s, bool coschedule);
// Every step of the set, finished ones included (the job's base
// enumeration), under the same rule.
std::vector<cmStep*> all_coschedule_steps(cmStep* s, bool coschedule);
// The distinct machines of the steps, in machine-number order.
std::vector<cmMachine*> machines_by_number(const std::vector<cmStep*>& steps);
// The distinct machines of one step's entries, in machine-number order.
std::vector<cmMachine*> machines_by_number(std::span<const StepMachineTasks> entries);
// The same for a vector of machines (nulls left out).
std::vector<cmMachine*> machines_by_number(std::vector<cmMachine*> machines);

// Marks values met before, for the updates that touch each machine,
// adapter or record once; machines by their number.
template <class T, class Hash>
struct SeenKind {
    using type = SeenSet<T, Hash>;
};
template <class Hash>
struct SeenKind<cmMachine*, Hash> {
    using type = SeenMachines;
};
template <class T, class Hash = std::hash<T>>
using Seen = typename SeenKind<T, Hash>::type;

struct PairHash {
    template <class A, class B>
    size_t operator()(const std::pair<A, B>& p) const {
        return std::hash<A>()(p.first) * 31u ^ std::hash<B>()(p.second);
    }
};

// A step with its machine entries, read once for an update that visits
// them several times; the entries belong to the Visits that listed them.
struct StepVisit {
    cmStep* step;
    std::span<const StepMachineTasks> entries;
};
// Steps with their entries, read into buffers the thread keeps and lends
// to one list at a time (a list made while another lives has buffers of
// its own): once they have grown, listing allocates nothing.
class Visits {
public:
    Visits();
    // visited_steps with their entries.
    Visits(cmStep* s, bool coschedule);
    ~Visits();
    Visits(const Visits&) = delete;
    Visits& operator=(const Visits&) = delete;

    // Appends the step with its entries.
    void add(cmStep* s);
    // The steps added, in order (valid until the next add).
    const std::vector<StepVisit>& list();

    struct Buffers;

private:
    Buffers* b_;
};

// While one lives on a thread, the grouped and single-step updates of the
// tracker read the machine entries of the steps admitted to it once and
// keep them, with the machines' numbers and whether the step is plain (see
// plain_step): holders moved again and again (the running candidates of
// one preemption planning run) are walked at their first move only. Its
// owner keeps the admitted steps' machines and needs as they are while it
// lives; other steps are read as always. Caches nest.
class KeptEntries;
class EntriesCache {
public:
    // With `kept`, what the steps' first looks read is kept there beyond
    // the cache and found again by later caches (see KeptEntries).
    explicit EntriesCache(const std::vector<cmStep*>& admitted, KeptEntries* kept = nullptr);
    ~EntriesCache();
    EntriesCache(const EntriesCache&) = delete;
    EntriesCache& operator=(const EntriesCache&) = delete;

    struct Kept {
        std::span<const StepMachineTasks> entries;
        const int32_t* numbers;  // each entry's machine number
        bool plain;
    };
    // An admitted step's entries, read at its first look (under the step's
    // lock) and kept where they are while the cache lives; nothing for a
    // step not admitted.
    std::optional<Kept> of(cmStep* s);
    // Fetches the step's place, for a walk a few steps ahead.
    void fetch(const cmStep* s) const { __builtin_prefetch(&slots_[place(s)]); }
    // The thread's innermost cache, or null.
    static EntriesCache* current();

    // A plain step's entry in the flat form: its machine with the
    // machine's number, the tasks there, and whether an earlier entry of
    // the step named the machine.
    struct FlatEntry {
        cmMachine* machine;
        int32_t number;
        int32_t tasks;
        bool again;
    };
    // What a move of a plain step (one that may join others' updates)
    // reads, kept in the cache: its entries, its tasks, and its records by
    // their places in the cache's lists (-1 for none).
    struct Flat {
        const FlatEntry* entries = nullptr;
        uint32_t count = 0;
        int32_t tasks = 0;
        int32_t user = -1, group = -1, class_user = -1, cls = -1, schedd = -1;
        bool dstg = false;             // of the data-staging class
        bool runclass_counts = false;  // its tasks count in its run class
    };
    // The records named by the flat forms, each once.
    struct Records {
        std::vector<UserRec*> users;
        std::vector<GroupRec*> groups;
        std::vector<AuxClassRec*> class_users;
        std::vector<ClassRec*> classes;
        std::vector<cmMachine*> schedds;
    };
    // The flat form of an admitted plain step (read at its first look,
    // under the step's read lock taken here for `caller`); null for a step
    // not admitted, not plain, or met before in the same walk.
    const Flat* flat(cmStep* s, uint32_t walk, const char* caller);
    // A new walk: every step counts as not met in it.
    uint32_t next_walk();
    const Records& records() const;
    // The highest machine number a flat form names (-1 before any).
    int32_t most_number() const;
    // updatesWithOthers of an admitted step, asked once while the cache
    // lives; nothing for a step not admitted.
    std::optional<bool> joins(cmStep* s);
    // Tells this cache from every other made in the process.
    uint64_t serial() const { return serial_; }

    struct Slot {
        const cmStep* step = nullptr;
        const StepMachineTasks* entries = nullptr;
        const int32_t* numbers = nullptr;
        size_t count = 0;
        bool read = false;
        bool plain = false;
        bool has_flat = false;
        int8_t joins = -1;
        uint32_t walk = 0;
        Flat flat;
    };

private:
    Slot* slot(const cmStep* s) {
        size_t i = place(s);
        while (slots_[i].step && slots_[i].step != s) i = (i + 1) & mask_;
        return slots_[i].step == s ? &slots_[i] : nullptr;
    }
    // The step's slot from what is kept, or read and kept.
    void read(Slot& k, cmStep* s);
    void fill(Slot& k, cmStep* s);
    void make_flat(Slot& k, cmStep* s);
    size_t place(const cmStep* s) const {
        return (size_t)((reinterpret_cast<uintptr_t>(s) >> 4) * 0x9E3779B97F4A7C15ull) & mask_;
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    std::unique_ptr<KeptEntries> own_;
    KeptEntries* kept_;
    uint32_t walk_ = 0;
    uint64_t serial_;
    EntriesCache* outer_;
};

// What entries caches read of steps, kept for several of them (the
// preemption planning runs of one pass): a step's entries and flat form,
// read at its first look in one cache, are found again by the next while
// the step keeps its state, and forgotten when its real charge moves
// (forget). Holds a reference on each step it keeps.
class KeptEntries {
public:
    KeptEntries();
    ~KeptEntries();
    KeptEntries(const KeptEntries&) = delete;
    KeptEntries& operator=(const KeptEntries&) = delete;

    // Every living KeptEntries forgets the step.
    static void forget(const cmStep* s);
    size_t size() const { return steps_.size(); }

private:
    friend class EntriesCache;
    struct Held {
        Ref<cmStep> ref;
        int state = 0;
        EntriesCache::Slot slot;
    };
    std::vector<std::vector<StepMachineTasks>> blocks_;
    std::vector<std::vector<int32_t>> number_blocks_;
    std::vector<std::vector<EntriesCache::FlatEntry>> flat_blocks_;
    EntriesCache::Records records_;
    std::unordered_map<const void*, int32_t> record_places_;
    int32_t most_number_ = -1;
    std::unordered_map<const cmStep*, Held> steps_;
};

// Sums of a move of several flat forms by machine number, kept by the
// thread and zero between moves: the steps, tasks and data-staging tasks,
// the run-class tasks by the class's place in the cache's list, and the
// virtually preempted steps.
struct FlatSums {
    std::vector<int> steps, tasks, dstg, moved;
    std::vector<std::vector<int>> run;
    std::vector<std::vector<uint8_t>> named;  // an entry named the run class there
    std::vector<cmMachine*> owner;            // by number, while a move lists them
    // The machines in the order of their first entries, with their numbers.
    std::vector<cmMachine*> order;
    std::vector<int32_t> numbers;
    // The records met, in order, by their places; each record's sums.
    std::vector<int32_t> users, groups, class_users, classes, schedds;
    std::vector<int> user_steps, user_tasks, group_steps, group_tasks, cu_steps, cu_tasks, class_steps,
        class_tasks, schedd_steps;
    std::vector<uint32_t> user_met, group_met, cu_met, class_met, schedd_met;
    uint32_t walk = 0;
    // Room for machine numbers up to `most` and the cache's records.
    void fit(int32_t most, const EntriesCache::Records& r);
    // A new list of the records met (their sums are zero).
    void begin_records();
    // The form's records met, their sums raised by its steps and tasks
    // for the method.
    void add_records(const EntriesCache::Flat& f, int method);
    // The records' sums of a move that goes no further, zeroed.
    void clear_records();
};
FlatSums& flat_sums();
// The requirements of the flat forms' steps as plain_requirements leaves
// them, from the sums (which it zeroes, with the machines' owners): the
// machines' summed by number and the records' by add_records.
void flat_requirements(FlatSums& z, const EntriesCache::Records& r);

// A step whose needs on its machines are its share of their running steps,
// tasks and run-class counts alone: no consumable, no network usage, no
// CPU list, not exclusive, not scale-across.
bool plain_step(cmStep* s, std::span<const StepMachineTasks> entries);
// The requirements of plain steps (each admitted by plain_step) as
// several_requirements leaves them, their needs summed by machine number
// (`numbers`, per step, unique to each machine) and each machine written
// once: `firsts` marks each machine's first entry, `order` lists the
// machines in that order with their numbers in `order_numbers`.
void plain_requirements(const std::vector<StepVisit>& visits, const std::vector<const int32_t*>& numbers, int method,
                        const uint8_t* firsts, const std::vector<cmMachine*>& order,
                        const std::vector<int32_t>& order_numbers);

// The requirements of a step whose entries are given (the tracker's
// initialize / increase / decreaseRequirementsOnResources...).
// With `reset`, a machine it has met already is not reset again (the
// adapters of the step's usages on it still are).
void initialize_requirements(cmStep* s, std::span<const StepMachineTasks> entries,
                             Seen<cmMachine*>* reset = nullptr);
// increase_requirements answers whether the step named a consumable at
// all: when it did not, after initialize_requirements every consumable of
// its machines and of the cluster requires nothing.
bool increase_requirements(cmStep* s, int method, std::span<const StepMachineTasks> entries);

// Both at once, each machine reset at its first entry (firsts[i] set for
// the entries whose machine no entry before names) before the needs on it
// are added: the counters end as after initialize_requirements and then
// increase_requirements. The answer is increase_requirements'.
bool requirements_of(cmStep* s, int method, std::span<const StepMachineTasks> entries, const uint8_t* firsts);
// The same for several steps whose charges add up, in one walk: `firsts`
// runs over the entries of all the steps in order and marks each machine's
// first entry among them. The counters end as after initialize_requirements
// of every step (with one reset set) and then increase_requirements of
// every step; true when a step named a consumable.
bool several_requirements(const std::vector<StepVisit>& visits, int method, const uint8_t* firsts);

// Fetches the machine's amounts that the requirements and the charges
// read and write (its starters to its run-class table are one range, its
// steps running just before): a walk calls it a few machines ahead.
// The lines are stepped through as addresses, not as pointers into the
// machine: a pointer stepped past the end of the range it was made from
// would let the compiler drop the whole walk.
[[gnu::always_inline]] inline void fetch_machine(const cmMachine* m) {
    const uintptr_t from = reinterpret_cast<uintptr_t>(&m->running_tasks);
    const uintptr_t to = reinterpret_cast<uintptr_t>(&m->runclass_table + 1);
    for (uintptr_t p = from; p < to; p += 64) __builtin_prefetch(reinterpret_cast<const void*>(p), 1, 3);
    __builtin_prefetch(reinterpret_cast<const void*>(to - 1), 1, 3);
    const uintptr_t steps = reinterpret_cast<uintptr_t>(&m->steps_running);
    __builtin_prefetch(reinterpret_cast<const void*>(steps), 1, 3);
    __builtin_prefetch(reinterpret_cast<const void*>(steps + sizeof m->steps_running - 1), 1, 3);
    // The processor managers, asked for at every reset and charge.
    __builtin_prefetch(&m->cpu_manager);
    __builtin_prefetch(&m->pcore_manager);
}
// Its run-class records (those in the table itself), once the machine has
// come.
[[gnu::always_inline]] inline void fetch_records(const cmMachine* m) {
    const RunclassTable& t = m->runclass_table;
    for (int k = 0, n = t.in_place_count(); k < n; ++k) {
        const uintptr_t r = reinterpret_cast<uintptr_t>(t.in_place(k));
        __builtin_prefetch(reinterpret_cast<const void*>(r), 1, 3);
        __builtin_prefetch(reinterpret_cast<const void*>(r + sizeof(RunClassRec) - 1), 1, 3);
    }
}

// The machine lock's name in the trace lines.
constexpr const char* kMachineLock = "cm_machine";
void lock_machine(cmMachine* m, const char* caller);
void unlock_machine(cmMachine* m, const char* caller);
// The callers that lockMachinesOf (step) and unlockMachinesOf (step) name
// in the lock traces.
constexpr const char* kLockStep = "static void PreemptResourcesTracker::lockMachinesOf(cmStep*, MachineTable*, bool)";
constexpr const char* kUnlockStep = "static void PreemptResourcesTracker::unlockMachinesOf(cmStep*)";
// The write locks of one step's machines as lockMachinesOf (step) takes
// them, and their release as unlockMachinesOf (step) gives them back.
void lock_step_machines(const std::vector<cmMachine*>& by_number);
void unlock_step_machines(const std::vector<cmMachine*>& by_number);

// The step asks for machines of its own (node usage not_shared).
bool exclusive(const cmStep* s);
// The step's class is the data-staging class.
bool data_staging_class(const cmStep* s);
// The step is an inbound or outbound data-staging step.
bool data_staging_step(cmStep* s);

}  // namespace tracker
