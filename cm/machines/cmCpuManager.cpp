/*
 * Tracks which CPUs of one machine are in use, now (real_) and in each virtual space (slots_), and
 * picks CPU sets for the tasks of a step. Sizing comes first: build or set_cpus gives the sets
 * their width, and build marks the CPUs that exist in avail_. Taking or giving back real CPUs
 * changes real_ and every virtual space together, then mirrors real_ into the base class's used_.
 * Requirements gather in required_ and reach the real or virtual sets only through the
 * ...ByRequirements calls. check_usage reads all this without changing it and hands out counted
 * CpuUsage objects.
 */
#include "cm/machines/cmCpuManager.h"

#include <algorithm>

#include "cm/machines/ScheduleResult.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/machine/ZvMachine.h"

namespace {
constexpr int kMaxVisits = 10001;  // a scan ends after kMaxVisits + 1 visits
const char* kCheckLabel = "cmCpuManager::check_usage";
}  // namespace

bool isConsumableCpusEnabled(const ZvMachine& m) { return m.resources().find("ConsumableCpus") != nullptr; }

// The usage comes back with one reference taken under the label; whoever receives the pointer owns
// that reference and must give it back.
CpuUsage* new_cpu_usage(const BitArray& cpus, const char* label) {
    CpuUsage* u = new CpuUsage;
    u->cpus = cpus;
    u->get_ref(label);
    return u;
}

CpuManager* cmCpuManager::allocCpuMgr() { return new cmCpuManager(); }

// The slots have no width until set_cpus runs. At least one slot is made, and lastFreedCpu -1
// means that no CPU was given back yet.
cmCpuManager::cmCpuManager() {
    lastFreedCpu = -1;
    real_.reset();
    int n = std::max(virtual_spaces().slotLimit(), virtual_spaces().number());
    slots_.assign((size_t)std::max(n, 1), BitArray());
}

cmCpuManager::~cmCpuManager() = default;

bool cmCpuManager::consumableCpus() const { return machine_ && isConsumableCpusEnabled(*machine_); }

void cmCpuManager::set_cpus(int n) {
    CpuManager::set_cpus(n);
    if (n < 0) n = 0;
    avail_ = BitArray(n, 1);
    real_ = BitArray(n);
    // Pending slot copies are replayed before the slots are replaced, so that a slot added by the
    // replay gets the new width too.
    catch_up();
    for (BitArray& s : slots_) s = BitArray(n);
    required_ = BitArray(n);
}

// The width comes from the last id of the layout, so the ids must be in ascending order. Ids may
// have gaps: for CPUs 0, 1 and 4 the sets are 5 wide and only those three bits are set in avail_,
// which replaces the full set made by set_cpus.
void cmCpuManager::build(const ZvMachine& owner, const ProcessorLayout& layout) {
    setMachine(&owner);
    set_cpus(layout.cpus.empty() ? 0 : layout.cpus.back() + 1);
    avail_ = BitArray(real_.size());
    for (int c : layout.cpus) avail_.set(c);
}

void cmCpuManager::sync_base() {
    for (int c = 0; c < used_.size(); ++c) {
        if (real_.test(c)) used_.set(c);
        else used_.reset(c);
    }
}

// Replays on this machine's slots the slot-to-slot copies recorded in the shared virtual spaces
// since seen_. The slot accessors call it first, as a slot read before the replay would show stale
// CPUs. A source slot this machine never made counts as empty.
void cmCpuManager::catch_up() const {
    const VirtualSpaces& vs = virtual_spaces();
    if (seen_ == vs.copyCount()) return;
    seen_ = vs.catchUp(seen_, [this](int to, int from) {
        // The source is copied out before the resize, which may move the slots.
        BitArray v = from < (int)slots_.size() ? slots_[(size_t)from] : BitArray(real_.size());
        if (to >= (int)slots_.size()) slots_.resize((size_t)to + 1, BitArray(real_.size()));
        slots_[(size_t)to] = std::move(v);
    });
}

// Null when the space has no slot, or when the slot is not made yet and create is false. The
// pointer holds only until slots_ grows again, so it is used at once and not kept.
BitArray* cmCpuManager::slot_set(int space, bool create) {
    catch_up();
    int sl = virtual_spaces().slot(space);
    if (sl < 0) return nullptr;
    if (sl >= (int)slots_.size()) {
        if (!create) return nullptr;
        slots_.resize((size_t)sl + 1, BitArray(real_.size()));
    }
    return &slots_[(size_t)sl];
}

const BitArray* cmCpuManager::slot_set(int space) const {
    catch_up();
    int sl = virtual_spaces().slot(space);
    if (sl < 0 || sl >= (int)slots_.size()) return nullptr;
    return &slots_[(size_t)sl];
}

BitArray cmCpuManager::usedCpusInSpace(int space) const {
    const BitArray* s = slot_set(space);
    return s ? *s : BitArray();
}

void cmCpuManager::setUsedCpusInSpace(int space, const BitArray& cpus) {
    if (BitArray* s = slot_set(space, true)) *s = cpus;
}

// A CPU counts as used when any space from the current to the last one uses it; what remains of
// avail_ is free for the whole range.
BitArray cmCpuManager::usedCpusInRange() const {
    const VirtualSpaces& vs = virtual_spaces();
    BitArray u(avail_.size());
    for (int sp = vs.currentSpace(); sp <= vs.lastSpace(); ++sp)
        if (const BitArray* s = slot_set(sp)) u |= *s;
    return u;
}

// Widens the sets, never narrows them, so that a usage with higher CPU ids fits. avail_ keeps its
// width: a wider usage does not make new CPUs available.
void cmCpuManager::grow(const BitArray& cpus) {
    if (real_.size() >= cpus.size()) return;
    int n = cpus.size();
    real_.resize(n);
    catch_up();
    for (BitArray& s : slots_) s.resize(n);
    required_.resize(n);
}

// Covers every space from 0, not just the current range, since a CPU taken for real is taken at
// all times. sync_base comes last because it copies the finished real_.
void cmCpuManager::add_all_spaces(const BitArray& cpus) {
    real_ |= cpus;
    const VirtualSpaces& vs = virtual_spaces();
    for (int sp = 0; sp <= vs.lastSpace(); ++sp)
        if (BitArray* s = slot_set(sp, true)) *s |= cpus;
    sync_base();
}

void cmCpuManager::remove_all_spaces(const BitArray& cpus) {
    real_ -= cpus;
    const VirtualSpaces& vs = virtual_spaces();
    for (int sp = 0; sp <= vs.lastSpace(); ++sp)
        if (BitArray* s = slot_set(sp, true)) *s -= cpus;
    sync_base();
}

// Decreasing the resources means marking CPUs used. Ids outside avail_ are skipped.
void cmCpuManager::decreaseRealResources(const std::vector<int>& cpus) {
    BitArray b;
    for (int c : cpus)
        if (c >= 0 && c < avail_.size()) b.set(c);
    grow(b);
    add_all_spaces(b);
}

void cmCpuManager::increaseRealResources(const std::vector<int>& cpus) {
    BitArray b;
    for (int c : cpus)
        if (c >= 0 && c < avail_.size()) b.set(c);
    grow(b);
    remove_all_spaces(b);
}

void cmCpuManager::decreaseRealResources(CpuUsage* u) {
    if (!u) return;
    grow(u->cpus);
    add_all_spaces(u->cpus);
}

void cmCpuManager::increaseRealResources(CpuUsage* u) {
    if (!u) return;
    // Remembered for the shared scan in check_usage, which starts just past it: giving back CPUs 2
    // and 5 makes the next scan start at 6. The form taking a list of ids leaves it alone.
    if (u->cpus.any()) lastFreedCpu = u->cpus.last();
    grow(u->cpus);
    remove_all_spaces(u->cpus);
}

void cmCpuManager::initializeRequirementsOnResources() { required_.reset(); }

void cmCpuManager::increaseRequirementsOnResources(CpuUsage* u) {
    if (!u) return;
    if (u->cpus.size() >= required_.size()) required_.resize(u->cpus.size());
    required_ |= u->cpus;
}

void cmCpuManager::decreaseRequirementsOnResources(CpuUsage* u) {
    if (!u) return;
    if (u->cpus.size() >= required_.size()) required_.resize(u->cpus.size());
    required_ -= u->cpus;
}

void cmCpuManager::decreaseRealResourcesByRequirements() { add_all_spaces(required_); }
void cmCpuManager::increaseRealResourcesByRequirements() { remove_all_spaces(required_); }

// Touches only the spaces from the current to the last; real_ and used_ stay as they are.
void cmCpuManager::decreaseVirtualResourcesByRequirements() {
    const VirtualSpaces& vs = virtual_spaces();
    for (int sp = vs.currentSpace(); sp <= vs.lastSpace(); ++sp)
        if (BitArray* s = slot_set(sp, true)) *s |= required_;
}

void cmCpuManager::increaseVirtualResourcesByRequirements() {
    const VirtualSpaces& vs = virtual_spaces();
    for (int sp = vs.currentSpace(); sp <= vs.lastSpace(); ++sp)
        if (BitArray* s = slot_set(sp, true)) *s -= required_;
}

// Space 0 starts from the real use and each later space from the one before it, so spaces must be
// initialized in ascending order.
void cmCpuManager::initializeVirtualResources(int space) {
    if (space < 0) return;
    BitArray from = real_;
    if (space > 0) {
        const BitArray* prev = slot_set(space - 1);
        from = prev ? *prev : BitArray(real_.size());
    }
    if (BitArray* s = slot_set(space, true)) *s = from;
}

// True when the CPUs in use over the range, the gathered requirements and the usage's own CPUs are
// pairwise disjoint. With 0 used and 1 required, a usage of CPU 2 passes and one of CPU 1 fails. A
// null usage leaves only the first pair to test.
bool cmCpuManager::test_schedule_with_requirements(CpuUsage* u) {
    BitArray U = usedCpusInRange();
    BitArray cpus = u ? u->cpus : BitArray();
    BitArray ur = U & required_;
    BitArray cu = cpus & U;
    BitArray cr = cpus & required_;
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_FULLDEBUG,
                 "AFNT #cmCpuManager# %s:  used_cpus = %s used_req_cpus = %s  used_cu_cpus = %s req_cu_cpus %s \n",
                 "Boolean cmCpuManager::test_schedule_with_requirements(CpuUsage*)", U.to_string().c_str(),
                 ur.to_string().c_str(), cu.to_string().c_str(), cr.to_string().c_str());
    return ur.none() && cu.none() && cr.none();
}

// Appends up to most usages to out, each with a reference for the caller, and returns how many
// were made, or 0 when fewer than needed. when 0 looks at the CPUs free over the current range,
// when 1 at all available CPUs, busy or not. A non-null within narrows the choice and silences the
// message.
int cmCpuManager::check_usage(int& cpusPerTask, int& needed, int& most, std::vector<CpuUsage*>& out,
                              const BitArray* within, int& when) const {
    BitArray work = avail_;
    if (within) work &= *within;
    if (work.none()) return 0;

    const bool consumable = consumableCpus();
    // Only consumable CPUs limit the count: 6 CPUs at 4 a task fit 1 task. Shared CPUs can serve
    // several tasks, so the count is simply most.
    auto capped = [&](const BitArray& w) {
        if (!consumable || cpusPerTask == 0) return most;
        return std::min(w.ones() / cpusPerTask, most);
    };
    int count = 0;
    if (when == 1) count = capped(work);

    BitArray freeb = avail_ - usedCpusInRange();
    const int size = avail_.size();

    if (when == 0) {
        if (!consumable && cpusPerTask != 0) {
            // Shared CPUs: free ones first, then busy ones from past the
            // CPU given back last.
            BitArray E = work & freeb;
            int per = std::max(cpusPerTask, 1);
            int n = E.ones() / per;
            int cpu = lastFreedCpu + 1;
            int visits = 0, added = 0;
            // Example with 4 CPUs, one a task, most 3, only CPU 3 free and CPU 1 given back last:
            // E starts as {3}, the scan adds 2, passes 3, wraps and adds 0, giving {0, 2, 3}. It
            // ends on coming back to CPU 1.
            while (n < most) {
                if (cpu >= size) {
                    if (lastFreedCpu == -1) break;
                    cpu = 0;
                }
                if (cpu == lastFreedCpu) break;
                if (work.test(cpu) && !E.test(cpu)) {
                    E.set(cpu);
                    if (++added == per) {
                        added = 0;
                        ++n;
                    }
                }
                ++cpu;
                if (++visits > kMaxVisits) break;
            }
            // When too few tasks are covered, work keeps all its CPUs.
            if (n >= needed) work = E;
        } else if (consumable && cpusPerTask != 0) {
            work &= freeb;
        }
        count = capped(work);
    }

    int made = 0;
    if (count >= needed) {
        // Tasks that ask for no CPU of their own each get the whole work set.
        if (cpusPerTask == 0) {
            for (int i = 0; i < count; ++i) out.push_back(new_cpu_usage(work, kCheckLabel));
            made = count;
        } else {
            if (dprintf_flag_is_set(D_FULLDEBUG))
                dprintfx(D_FULLDEBUG, "work_cpus_ba:%s,  real_used_cpus_ba:%s\n", work.to_string().c_str(),
                         real_.to_string().c_str());
            const bool later = virtual_spaces().currentSpace() != 0;
            BitArray primary, aside;
            int pc = 0, ac = 0, visits = 0;
            // Usages of CPUs not yet in use for real, offered after the others.
            std::vector<Ref<CpuUsage>> aside_usages;
            bool done = most <= 0;
            int cpu = 0;
            while (!done && size > 0) {
                if (cpu >= size) {
                    if (later) {
                        // Joins the leftovers of both groups into one more task: at 4 CPUs a task,
                        // 1 left in primary takes 3 from aside. These aside CPUs are in no
                        // finished usage, as aside is emptied whenever a group fills.
                        if (pc > 0 && ac > 0 && pc + ac >= cpusPerTask) {
                            BitArray task = primary;
                            int need = cpusPerTask - pc;
                            for (int c = aside.first(); c >= 0 && need > 0; c = aside.next(c), --need) task.set(c);
                            out.push_back(new_cpu_usage(task, kCheckLabel));
                            ++made;
                            primary.reset();
                            pc = 0;
                            if (made >= most) done = true;
                        }
                        for (Ref<CpuUsage>& u : aside_usages) {
                            if (done) break;
                            out.push_back(u.release());
                            if (++made >= most) done = true;
                        }
                        aside_usages.clear();
                    }
                    // Consumable CPUs get a single pass, so that none goes to two tasks. Shared
                    // ones are walked again until most is reached: 4 CPUs at 2 a task with most 3
                    // give {0,1}, {2,3}, {0,1}.
                    if (done || consumable) break;
                    cpu = 0;
                }
                if (work.test(cpu)) {
                    if (!later || real_.test(cpu)) {
                        primary.set(cpu);
                        if (++pc == cpusPerTask) {
                            out.push_back(new_cpu_usage(primary, kCheckLabel));
                            primary.reset();
                            pc = 0;
                            if (++made >= most) done = true;
                        }
                    } else {
                        aside.set(cpu);
                        if (++ac == cpusPerTask) {
                            // Held by Ref until offered, so that usages left over once most is
                            // reached are released.
                            aside_usages.push_back(Ref<CpuUsage>::adopt(new_cpu_usage(aside, kCheckLabel), kCheckLabel));
                            aside.reset();
                            ac = 0;
                        }
                    }
                }
                ++cpu;
                if (++visits > kMaxVisits) break;
            }
        }
    }

    // The result is the number of usages made, not the number that would fit.
    int result = made;
    if (result < needed) {
        // The message gives the tasks that would fit when that already falls short, otherwise the
        // usages really made.
        int met = count >= needed ? made : count;
        if (!within)
            store_schedule_message(machine_ ? machine_->name() : string(), 815,
                                   "This machine cannot not meet the %s request of this step. The number of tasks "
                                   "meeting the requirement = %d, needed = %d.",
                                   "Pcell/CPU", met, needed);
        result = 0;
    }
    return result;
}
