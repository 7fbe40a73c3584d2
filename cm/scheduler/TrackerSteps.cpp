/*
 * Gathers the machine entries of steps, alone or by coschedule set, and caches them for repeated
 * walks. Visits lists steps with their entries in buffers that its thread reuses. EntriesCache
 * finds an admitted step by hashing its address; the first look goes through read, which takes the
 * slot from KeptEntries or has fill copy the entries into blocks and make_flat derive the flat
 * form. Later looks hand out pointers into those blocks, so the blocks must outlive every cache
 * that uses them. The remaining functions list machines in number order, lock and unlock them, and
 * classify steps.
 */
#include "cm/scheduler/TrackerSteps.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <mutex>

#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/scheduler/PreemptResourcesTracker.h"

namespace tracker {

namespace {
// Applies the rule both enumerations share. A step that is not coscheduled, has no job, or whose
// job is not a cmJob is returned alone; otherwise the result is exactly what walk appends, which
// may be empty.
template <class Next>
std::vector<cmStep*> coschedule_walk(cmStep* s, bool coschedule, Next walk) {
    if (!coschedule || !s->coscheduled()) return {s};
    Job* j = s->job();
    cmJob* cj = j ? dynamic_cast<cmJob*>(j) : nullptr;
    if (!cj) return {s};
    std::vector<cmStep*> out;
    walk(cj, out);
    return out;
}
}  // namespace

std::vector<cmStep*> visited_steps(cmStep* s, bool coschedule) {
    return coschedule_walk(s, coschedule, [](cmJob* j, std::vector<cmStep*>& out) {
        UiList<Step>::cursor_t c = nullptr;
        for (Step* x = j->getFirstCoscheduleStep(c); x; x = j->getNextCoscheduleStep(c))
            if (cmStep* cs = dynamic_cast<cmStep*>(x)) out.push_back(cs);
    });
}

// The qualified Job:: calls bypass virtual dispatch, so an override in cmJob is not used here,
// whereas visited_steps goes through it. Dropping the qualifier would make the two functions
// return the same steps.
std::vector<cmStep*> all_coschedule_steps(cmStep* s, bool coschedule) {
    return coschedule_walk(s, coschedule, [](cmJob* j, std::vector<cmStep*>& out) {
        UiList<Step>::cursor_t c = nullptr;
        for (Step* x = j->Job::getFirstCoscheduleStep(c); x; x = j->Job::getNextCoscheduleStep(c))
            if (cmStep* cs = dynamic_cast<cmStep*>(x)) out.push_back(cs);
    });
}

std::vector<cmMachine*> machines_by_number(std::vector<cmMachine*> ms) { return in_machine_number_order(std::move(ms)); }

std::vector<cmMachine*> machines_by_number(std::span<const StepMachineTasks> entries) {
    std::vector<cmMachine*> ms;
    ms.reserve(entries.size());
    for (const StepMachineTasks& mt : entries) ms.push_back(mt.machine);
    return machines_by_number(std::move(ms));
}

struct Visits::Buffers {
    std::vector<StepMachineTasks> entries;
    std::vector<size_t> starts;  // each step's first entry
    std::vector<StepVisit> list;
    bool listed = true;
};

namespace {
// The buffers no list holds.
std::vector<std::unique_ptr<Visits::Buffers>>& idle_buffers() {
    // One pool per thread, so buffers are taken and returned without a lock.
    static thread_local std::vector<std::unique_ptr<Visits::Buffers>> idle;
    return idle;
}
}  // namespace

Visits::Visits() {
    auto& idle = idle_buffers();
    if (idle.empty()) {
        b_ = new Buffers;
        return;
    }
    b_ = idle.back().release();
    idle.pop_back();
}

Visits::Visits(cmStep* s, bool coschedule) : Visits() {
    for (cmStep* st : visited_steps(s, coschedule)) add(st);
}

// Clearing empties the vectors but keeps their capacity, which is what spares the next list its
// allocations. The buffers must go back empty with listed true, because the constructor takes them
// as they are.
Visits::~Visits() {
    b_->entries.clear();
    b_->starts.clear();
    b_->list.clear();
    b_->listed = true;
    idle_buffers().emplace_back(b_);
}

void Visits::add(cmStep* s) {
    Buffers& b = *b_;
    b.starts.push_back(b.entries.size());
    // The span stays empty for now: appending further entries can reallocate the vector and would
    // leave an earlier span dangling. list() sets the spans once the entries have stopped moving.
    b.list.push_back({s, {}});
    b.listed = false;
    each_step_machine_task(s, [&b](const StepMachineTasks& e) {
        b.entries.push_back(e);
        return true;
    });
}

const std::vector<StepVisit>& Visits::list() {
    Buffers& b = *b_;
    if (!b.listed) {
        const size_t n = b.list.size();
        for (size_t i = 0; i < n; ++i) {
            // A step's entries end where the next step's start, and the last step's at the end of
            // the vector. Two steps with 3 and 2 entries have starts 0 and 3, giving the ranges 0
            // to 3 and 3 to 5.
            const size_t from = b.starts[i], to = i + 1 < n ? b.starts[i + 1] : b.entries.size();
            b.list[i].entries = std::span<const StepMachineTasks>(b.entries.data() + from, to - from);
        }
        b.listed = true;
    }
    return b.list;
}

namespace {
thread_local EntriesCache* innermost = nullptr;
// Every KeptEntries alive, for forget.
std::vector<KeptEntries*>& living() {
    // Built at first use, so even a KeptEntries constructed during static initialization finds the
    // list ready. Hold living_lock() while touching it.
    static std::vector<KeptEntries*> l;
    return l;
}
std::mutex& living_lock() {
    static std::mutex m;
    return m;
}
// Room of a block of kept entries. Blocks never grow past their room, so
// the entries never move; a step of more entries has a block of its own.
constexpr size_t kCacheBlock = 1 << 12;
}  // namespace

EntriesCache::EntriesCache(const std::vector<cmStep*>& admitted, KeptEntries* kept)
    : own_(kept ? nullptr : std::make_unique<KeptEntries>()), kept_(kept ? kept : own_.get()), outer_(innermost) {
    static std::atomic<uint64_t> made{0};
    // Serials start at 1, so 0 never equals the serial of a cache.
    serial_ = ++made;
    // At most half the places are taken.
    const size_t size = std::bit_ceil(2 * admitted.size() + 2);
    // Three steps give 2 * 3 + 2 = 8 slots and the mask 7. The size is a power of two so that the
    // mask can wrap a probe, and at least one slot stays empty, which ends the search for a step
    // not admitted. A step listed twice finds its own slot again.
    slots_.resize(size);
    mask_ = size - 1;
    for (cmStep* s : admitted) {
        size_t i = place(s);
        while (slots_[i].step && slots_[i].step != s) i = (i + 1) & mask_;
        slots_[i].step = s;
    }
    innermost = this;
}

// Restores the cache that was current before, so nested caches must be destroyed in reverse order
// of their making, on the same thread.
EntriesCache::~EntriesCache() { innermost = outer_; }
EntriesCache* EntriesCache::current() { return innermost; }

const EntriesCache::Records& EntriesCache::records() const { return kept_->records_; }
int32_t EntriesCache::most_number() const { return kept_->most_number_; }

// Fills the slot from what is kept if the step still has the state it was read in. A changed state
// discards the kept copy and reads the step afresh. The caller is responsible for the step's lock.
void EntriesCache::read(Slot& k, cmStep* s) {
    auto found = kept_->steps_.find(s);
    if (found != kept_->steps_.end()) {
        if (found->second.state == s->state) {
            // Walk numbers belong to one cache, so the slot's own number is carried across the
            // copy.
            const uint32_t walk = k.walk;
            k = found->second.slot;
            k.walk = walk;
            return;
        }
        kept_->steps_.erase(found);
    }
    fill(k, s);
    KeptEntries::Held& held = kept_->steps_[s];
    // The reference keeps the step alive while its address is a key, so a new step cannot turn up
    // at the same address and match old entries.
    held.ref = Ref<cmStep>(s, "KeptEntries");
    held.state = s->state;
    held.slot = k;
}

void EntriesCache::fill(Slot& k, cmStep* s) {
    // The entries are gathered here first because their count must be known before a block is
    // chosen.
    thread_local std::vector<StepMachineTasks> scratch;
    std::vector<StepMachineTasks>& read = scratch;
    read.clear();
    each_step_machine_task(s, [&read](const StepMachineTasks& e) {
        read.push_back(e);
        return true;
    });
    if (kept_->blocks_.empty() || kept_->blocks_.back().capacity() - kept_->blocks_.back().size() < read.size()) {
        // A block with 4000 of 4096 places used cannot take 200 more entries, so a new one is
        // opened; a step with 5000 entries gets a block of 5000. Growing the outer vector moves
        // the block objects but not their heap storage, so pointers already handed out stay valid.
        kept_->blocks_.emplace_back().reserve(std::max(kCacheBlock, read.size()));
        kept_->number_blocks_.emplace_back().reserve(std::max(kCacheBlock, read.size()));
    }
    std::vector<StepMachineTasks>& b = kept_->blocks_.back();
    std::vector<int32_t>& nb = kept_->number_blocks_.back();
    const size_t from = b.size();
    b.insert(b.end(), read.begin(), read.end());
    // Numbers are appended in step with the entries, so the same offset serves both blocks. An
    // entry without a machine gets -1, which later stops make_flat.
    for (const StepMachineTasks& e : read) nb.push_back(e.machine ? e.machine->machine_index : -1);
    k.entries = b.data() + from;
    k.numbers = nb.data() + from;
    k.count = read.size();
    k.plain = plain_step(s, std::span<const StepMachineTasks>(k.entries, k.count));
    k.read = true;
    if (k.plain) make_flat(k, s);
}

void EntriesCache::make_flat(Slot& k, cmStep* s) {
    // A step whose update never joins others' keeps no flat form.
    if (k.joins < 0) k.joins = PreemptResourcesTracker::updatesWithOthers(s) ? 1 : 0;
    if (!k.joins) return;
    for (size_t i = 0; i < k.count; ++i)
        if (k.numbers[i] < 0) return;
    if (kept_->flat_blocks_.empty() || kept_->flat_blocks_.back().capacity() - kept_->flat_blocks_.back().size() < k.count)
        kept_->flat_blocks_.emplace_back().reserve(std::max(kCacheBlock, k.count));
    std::vector<FlatEntry>& b = kept_->flat_blocks_.back();
    const size_t from = b.size();
    int32_t tasks = 0;
    // The machines the step named before, by number.
    thread_local std::vector<uint32_t> named;
    thread_local uint32_t step_walk = 0;
    if (++step_walk == 0) {
        std::fill(named.begin(), named.end(), 0);
        step_walk = 1;
    }
    for (size_t i = 0; i < k.count; ++i) {
        const size_t n = (size_t)k.numbers[i];
        if (n >= named.size()) named.resize(std::max(n + 1, 2 * named.size()), 0);
        const bool again = named[n] == step_walk;
        named[n] = step_walk;
        b.push_back({k.entries[i].machine, k.numbers[i], k.entries[i].tasks, again});
        tasks += k.entries[i].tasks;
        kept_->most_number_ = std::max(kept_->most_number_, k.numbers[i]);
    }
    // Gives each record its index in the list of its kind, or -1 for null. The first user gets 0,
    // the next new one 1, and the first met again still 0. One map serves all kinds, keyed by
    // address.
    auto place_of = [this](const void* r, auto& list, auto* typed) -> int32_t {
        if (!r) return -1;
        auto [it, added] = kept_->record_places_.emplace(r, (int32_t)list.size());
        if (added) list.push_back(typed);
        return it->second;
    };
    Flat& f = k.flat;
    f.entries = b.data() + from;
    f.count = (uint32_t)k.count;
    f.tasks = tasks;
    f.user = place_of(s->userRec, kept_->records_.users, s->userRec);
    f.group = place_of(s->groupRec, kept_->records_.groups, s->groupRec);
    f.class_user = place_of(s->userClassRec, kept_->records_.class_users, s->userClassRec);
    f.cls = place_of(s->classRec, kept_->records_.classes, s->classRec);
    f.schedd = place_of(s->scheddMachine.get(), kept_->records_.schedds, s->scheddMachine.get());
    f.dstg = data_staging_class(s);
    // Tasks of a data-staging class count in the run class only if the step itself is a
    // data-staging step.
    f.runclass_counts = !f.dstg || data_staging_step(s);
    k.has_flat = true;
}

// Takes no lock itself, unlike flat, so the caller must hold the step's lock for a first look.
std::optional<EntriesCache::Kept> EntriesCache::of(cmStep* s) {
    Slot* k = slot(s);
    if (!k) return std::nullopt;
    if (!k->read) read(*k, s);
    return Kept{std::span<const StepMachineTasks>(k->entries, k->count), k->numbers, k->plain};
}

const EntriesCache::Flat* EntriesCache::flat(cmStep* s, uint32_t walk, const char* caller) {
    Slot* k = slot(s);
    if (!k) return nullptr;
    if (!k->read) {
        Step::readLock(s, nullptr, caller, __LINE__);
        read(*k, s);
        Step::unlock(s, nullptr, caller, __LINE__);
    }
    // Slots start with walk 0, so callers need a number from next_walk, which never returns 0. The
    // slot is marked on success, and a second call in the same walk gets null.
    if (!k->has_flat || k->walk == walk) return nullptr;
    k->walk = walk;
    return &k->flat;
}

uint32_t EntriesCache::next_walk() {
    if (++walk_ == 0) {
        // After the 32-bit counter wraps, old marks could equal new walk numbers, so all are reset
        // and counting resumes at 1.
        for (Slot& k : slots_) k.walk = 0;
        walk_ = 1;
    }
    return walk_;
}

KeptEntries::KeptEntries() {
    std::lock_guard<std::mutex> g(living_lock());
    living().push_back(this);
}

KeptEntries::~KeptEntries() {
    std::lock_guard<std::mutex> g(living_lock());
    auto& l = living();
    l.erase(std::remove(l.begin(), l.end(), this), l.end());
}

// Drops only the map entry and its reference. The blocks stay, so a cache that has already read
// the step goes on using its slot.
void KeptEntries::forget(const cmStep* s) {
    std::lock_guard<std::mutex> g(living_lock());
    for (KeptEntries* k : living()) k->steps_.erase(s);
}

std::optional<bool> EntriesCache::joins(cmStep* s) {
    Slot* k = slot(s);
    if (!k) return std::nullopt;
    // Here -1 means not asked yet; make_flat fills the same field, so whichever comes first spares
    // the other the question.
    if (k->joins < 0) k->joins = PreemptResourcesTracker::updatesWithOthers(s) ? 1 : 0;
    return k->joins != 0;
}

std::vector<cmMachine*> machines_by_number(const std::vector<cmStep*>& steps) {
    if (steps.size() == 1) return machines_by_number(step_machine_tasks(steps.front()));
    std::vector<cmMachine*> ms;
    for (cmStep* s : steps)
        for (const StepMachineTasks& mt : step_machine_tasks(s)) ms.push_back(mt.machine);
    return machines_by_number(std::move(ms));
}

void lock_machine(cmMachine* m, const char* caller) { m->lock().p(caller, kMachineLock); }
void unlock_machine(cmMachine* m, const char* caller) { m->lock().v(caller, kMachineLock); }

// The list must be distinct and in machine-number order: threads that all lock in that order
// cannot deadlock on each other's machines.
void lock_step_machines(const std::vector<cmMachine*>& by_number) {
    for (cmMachine* m : by_number) lock_machine(m, kLockStep);
}
void unlock_step_machines(const std::vector<cmMachine*>& by_number) {
    for (cmMachine* m : by_number) unlock_machine(m, kUnlockStep);
}

bool exclusive(const cmStep* s) { return s->nodeUsage == 3 || s->nodeUsage == 4; }

bool data_staging_class(const cmStep* s) { return s->classRec && s->classRec->is_data_stage; }

bool data_staging_step(cmStep* s) {
    // hasStepVars is tested first so that stepVars is read only when present; either flag is
    // enough.
    return s->hasStepVars() && (s->stepVars()->flags & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND));
}

}  // namespace tracker
