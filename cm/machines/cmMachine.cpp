// The machine object: its hooks, numbering, references, small operations
// and the step indexes a step is filed in on its machines.
#include "cm/machines/cmMachine.h"
#include "cm/machines/MachineMarks.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/machines/cmPCoreManager.h"
#include "cm/machines/MachineRecordServices.h"
#include "cm/machines/ReservationService.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/ContextExprSource.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/model/job/NodeMachineList.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <typeinfo>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

// ---------------------------------------------------------------- hooks

namespace {
cmMachineHooks default_hooks;
// Never null: it starts at the default hooks, and installing null puts those back, so
// machine_hooks can dereference it unchecked. The pointer is not owned, so an installed object
// must outlive its use.
std::atomic<cmMachineHooks*> installed_hooks{&default_hooks};

// The next number to give out, which is also how many have been given: after machines 0, 1 and 2
// it holds 3. Nothing here lowers it, so a destroyed machine's number is not used again.
std::atomic<int> machine_numbers{0};
Semaphore machine_number_lock(lockrank::MachineNumber);
}  // namespace

cmMachineHooks& machine_hooks() { return *installed_hooks.load(); }
void install_machine_hooks(cmMachineHooks* h) { installed_hooks.store(h ? h : &default_hooks); }

// The size of the set below, published as an atomic so that it can be read without the set's lock.
std::atomic<int> PreemptedStepCount::with_any_{0};

namespace {
std::mutex preempted_lock;
// Allocated on first use and never deleted, so no destructor at process exit can take the set away
// from a machine that is still alive. The lock above must be held while the returned reference is
// used.
std::set<const cmMachine*>& preempted_machines() {
    static auto* s = new std::set<const cmMachine*>;
    return *s;
}
}  // namespace

// Filing twice changes nothing, since the set holds each owner once and erasing an absent one does
// nothing. The count is taken from the set's size rather than stepped up or down, so repeated
// calls cannot make it drift.
void PreemptedStepCount::file(bool in) {
    std::lock_guard<std::mutex> g(preempted_lock);
    if (in) preempted_machines().insert(owner_);
    else preempted_machines().erase(owner_);
    with_any_.store((int)preempted_machines().size(), std::memory_order_relaxed);
}

// A copy made under the lock, so the caller can walk it while machines are filed and removed. The
// pointers carry no reference.
std::vector<const cmMachine*> PreemptedStepCount::machines() {
    std::lock_guard<std::mutex> g(preempted_lock);
    return std::vector<const cmMachine*>(preempted_machines().begin(), preempted_machines().end());
}



// ---------------------------------------------------------------- construction

Machine* cmMachine::alloccmMachine() { return new cmMachine(); }

// Read without the number lock, so another machine may take this number at once. It is good as an
// upper bound: every number given so far is below it.
int cmMachine::next_machine_number() { return machine_numbers.load(); }


cmMachine::cmMachine()
    : running_tasks(),
      exclusive_use(AMOUNT_IN_USE),
      running_dstg_tasks(AMOUNT_IN_USE),
      scheduled_jobs(AMOUNT_IN_USE),
      pending_steps(&step_id_compare, lockrank::MachineIndex),
      running_steps(&step_id_compare, lockrank::MachineIndex),
      runclasses(&runclass_name_compare, lockrank::MachineIndex),
      steps_on_machine(lockrank::MachineIndex),
      schedd_steppath(&step_id_compare, lockrank::ScheddStepPath) {
    install_machine_lists();
    schedd_steppath.lock().set_name("schedd_steppath");
    // A plain assignment, not an OR: a new machine starts with this flag alone, and so not
    // connected.
    flags = initiators_unverified;
    const char* who = "cmMachine constructor";
    dprintfx(D_LOCK, " LOCK: Update MachineNumber lock requested for %s\n", who);
    {
        // Held just long enough to draw the number, so the lock is free again before the rest of
        // the set-up runs.
        WriteGuard g(machine_number_lock, who);
        dprintfx(D_LOCK, " LOCK: Update MachineNumber lock was acquired for %s\n", who);
        machine_index = machine_numbers.fetch_add(1);
    }
    // Machines held together are locked in machine-number order.
    lock().set_order_key(machine_index);
    dprintfx(D_LOCK, " LOCK: MachineNumber lock was released for %s\n", who);
    schedd_state_ = SCHEDD_DOWN;
    // The setter runs only when the state differs, so a machine that already starts as "Down"
    // makes no state change here.
    if (startd_state_ != "Down") set_startd_state("Down");
    // The processor managers the library makes are the daemon's classes.
    CpuManager::setAllocator(&cmCpuManager::allocCpuMgr);
    McmManager::setAllocator(&cmMcmManager::allocMcmMgr);
    PCoreManager::setAllocator(&cmPCoreManager::allocPCoreMgr);
}

// Reached from rel_ref when the last reference goes. Each index is emptied before what it points
// to is given back or deleted, so no index holds a dangling pointer even for a moment.
cmMachine::~cmMachine() {
    delete cpu_manager;
    cpu_manager = nullptr;
    delete mcm_manager;
    mcm_manager = nullptr;
    delete pcore_manager;
    pcore_manager = nullptr;
    free_runclasses();
    {
        // The path's references, taken over and given back after it is emptied.
        std::vector<Ref<MachineReservation>> held;
        // The scan only collects. Dropping a reference inside it could free a record that the path
        // still links to; here the references go at the end of the block, after do_destroy. adopt
        // takes over the path's own reference without adding one.
        reservation_path.do_scan(
            [&held](MachineReservation* r, int, int) { held.push_back(Ref<MachineReservation>::adopt(r)); }, 0, 0);
        reservation_path.do_destroy();
    }
    // The same label that setMachineGroup takes the reference under, so that the taking and the
    // release match in a trace.
    machine_group.reset("void cmMachine::setMachineGroup(cmMachineGroup*)");
    grouped_.store(false, std::memory_order_relaxed);
    unaccounted_recovery_steps_list.clear();
    preemption_recovery_steps_list.clear();
    // The same collect, empty, release order as for the reservations. The parameter is generic
    // because the step paths and steps_on_machine are different types.
    auto release_all = [](auto& p) {
        std::vector<Ref<cmStep>> v;
        p.do_scan([&v](cmStep* st, int, int) { v.push_back(Ref<cmStep>::adopt(st, "cmMachine::~cmMachine")); }, 0, 0);
        p.do_destroy();
    };
    for (StepPath* p : {&pending_steps, &running_steps, &schedd_steppath}) release_all(*p);
    release_all(steps_on_machine);
}

// The machine owns its class records. The pointers are copied out first, then both the path and
// the table are emptied, and only then are the records deleted, so neither can lead to a freed
// one.
void cmMachine::free_runclasses() {
    std::vector<RunClassRec*> v = runclass_records();
    runclasses.do_destroy();
    runclass_table.clear();
    for (RunClassRec* r : v) delete r;
}

// A list of borrowed pointers in the path's order: the records stay the machine's and are gone
// after free_runclasses.
std::vector<RunClassRec*> cmMachine::runclass_records() {
    std::vector<RunClassRec*> v;
    runclasses.do_scan([&v](RunClassRec* r, int, int) { v.push_back(r); }, 0, 0);
    return v;
}

namespace {
// Both classes 0x200000000 and 0x10000 enabled.
bool ref_traced() {
    uint64_t m = zvlog::enabled_mask.load(std::memory_order_relaxed);
    return (m & D_REFCOUNT) && (m & D_MACHINE);
}
}  // namespace

int cmMachine::ref_count() const { return refcount_.load(std::memory_order_acquire); }

int cmMachine::get_ref(const char* label) const {
    // Relaxed order is enough for taking a reference, as nothing is published by it; the ordering
    // that protects the delete is in rel_ref. fetch_add gives the old value, hence the + 1 for the
    // count returned.
    const int c = refcount_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (ref_traced())
        dprintfx(D_ALWAYS, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", name_.c_str(), c,
                 label ? label : "NULL");
    return c;
}

// Returns the count left. After a return of 0 the machine no longer exists, and after any other
// value the caller may no longer use it on the strength of the reference just given up.
int cmMachine::rel_ref(const char* label) const {
    // The name is read before the count drops: another holder may free the
    // machine as soon as it does.
    const bool traced = ref_traced();
    const string n = traced ? name_ : string();
    // A count at zero stays there: the release is refused.
    int was = refcount_.load(std::memory_order_relaxed);
    // A failed exchange reloads `was`, so the test for zero is repeated on the fresh value. With
    // `was` at 1 the count becomes 0 and this thread deletes; at 0 the loop ends without writing,
    // where a plain subtraction would leave -1. The acquire-release order lets the deleting thread
    // see what earlier holders wrote.
    while (was > 0 && !refcount_.compare_exchange_weak(was, was - 1, std::memory_order_acq_rel,
                                                       std::memory_order_relaxed)) {
    }
    if (was <= 0) {
        const string name = traced ? n : name_;
        dprintfx(D_ALWAYS, "-REF(MACHINE): %s: count would fall below zero, label %s.\n", name.c_str(),
                 label ? label : "NULL");
        zvexcept("Reference count of machine %s fell below zero, label %s.", name.c_str(), label ? label : "NULL");
    }
    const int c = was - 1;
    // From here on only locals may be used (n, c, traced and the label), since the object may be
    // gone.
    if (c == 0) delete this;
    if (traced)
        dprintfx(D_ALWAYS, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", n.c_str(), c,
                 label ? label : "NULL");
    return c;
}

// ---------------------------------------------------------------- small operations

void cmMachine::cmInit(const string& name) {
    dprintfx(D_FULLDEBUG, "Machine Number index is %d, adapter list size is %d\n", machine_index, adapter_count());
    for (ZvAdapter* a : adapters())
        dprintfx(D_FULLDEBUG, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
                 a->adapterName().c_str(), name.c_str(), a->networkType().c_str(), a->isCurrent() ? 1 : 0);
    ZvResource* r = resources().find("ConsumableCpus");
    // A machine that does not list the resource gets 0, the same as one that lists it with an
    // initial value of 0.
    initial_consumable_cpus = r ? (int)r->initial_value() : 0;
    running_scheduler().addMachine(machine_index, this);
}

void cmMachine::set_connected(int on) {
    if (on) flags |= connected;
    else flags &= ~connected;
}

void cmMachine::setMachineGroup(cmMachineGroup* g) {
    // Setting the group it already has returns early, so the reference is not dropped and taken
    // again; this also covers null on a machine without a group.
    if (g == machine_group.get()) return;
    static const char* const label = "void cmMachine::setMachineGroup(cmMachineGroup*)";
    if (g) machine_group.set(g, label, label);
    else machine_group.reset(label);
    // Mirrors whether machine_group is set, so that this can be asked without touching the
    // reference itself. Both must change together, as they do here and in the destructor.
    grouped_.store(g != nullptr, std::memory_order_relaxed);
}

bool cmMachine::isExclusive() const {
    if (!runpolicy) {
        // A machine the configuration gave no run policy is not exclusive.
        dprintfx(D_ALWAYS, "Machine %s has no run policy.\n", name_.c_str());
        return false;
    }
    string mode = runpolicy->machine_mode();
    // An exact, case-sensitive match: any other mode, an empty one included, counts as not
    // exclusive.
    return mode == "exclusive";
}

int cmMachine::hasAdapter(const ZvAdapter* a) const {
    for (ZvAdapter* mine : adapters())
        if (mine->matchesAdapter(a)) return 1;
    return 0;
}

int cmMachine::reInit() {
    // Held until the return, because the stanza is looked up in this configuration and configure
    // still reads it. A machine without a stanza is left as it was and 0 is returned.
    const ConfigRef cfg = ZvConfig::current();
    const ZvStanza* st = cfg->machine(name_);
    if (!st) return 0;
    configure(*cfg, st);
    return 1;
}

HeartbeatStatus_t cmMachine::machineHeartbeatStatusValue() const {
    dprintfx(D_HEARTBEAT, "HB: %s: %s heartbeat state is %d\n", __PRETTY_FUNCTION__, name_.c_str(),
             heartbeat_status_);
    return heartbeat_status_;
}

void cmMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t v) {
    dprintfx(D_FULLDEBUG, "%s: %s heartbeat state is set to  %d\n", __PRETTY_FUNCTION__, name_.c_str(), v);
    heartbeat_status_ = v;
}

std::vector<string> cmMachine::build_reservation_list() {
    std::vector<string> ids = reservation_path_ids();
    // The machine's own path comes first; the reservation service is asked only when that path
    // gives no ids.
    return ids.empty() ? service<ReservationService>().reservation_ids(this) : ids;
}

Element* cmMachine::fetch(ZV_Specification spec) {
    if (spec == ZV_MachineReservationList) return Element::allocate_array(build_reservation_list());
    return ZvMachine::fetch(spec);
}

// ---------------------------------------------------------------- step indexes

namespace {
// The central manager's machine of a node's list entry: told by its exact
// type first (every machine the daemon makes is one), by a cast otherwise.
cmMachine* entry_cm(ZvMachine* o) {
    // Needed before typeid, which throws when given a dereferenced null pointer. The exact type
    // test then spares the usual case the cost of a dynamic_cast.
    if (!o) return nullptr;
    if (typeid(*o) == typeid(cmMachine)) return static_cast<cmMachine*>(o);
    return dynamic_cast<cmMachine*>(o);
}

// The machines of a step in its machine order (each node's list), each
// once, into a list the caller keeps; told apart by the thread's marks.
void step_machines(cmStep* s, std::vector<cmMachine*>& out) {
    thread_local MachineMarks marks;
    // One walk spans all the nodes, so a machine listed under two nodes is met once: lists A, B
    // and B, C give A, B, C. The marks belong to the thread and are reused from call to call.
    MachineMarks::Walk met(marks);
    out.clear();
    typename ContextList<Node>::cursor_t c = nullptr;
    while (Node* n = s->nodes.list().next(c)) {
        NodeMachineList<ZvMachine>* l = node_machines<ZvMachine>(n);
        if (!l) continue;
        const size_t more = (size_t)l->list().count();
        // Grows to at least double, so many nodes with short lists do not each cause a
        // reallocation. With 10 machines in a capacity of 10 and 3 more to come, it reserves
        // max(13, 20) = 20.
        if (out.capacity() - out.size() < more) out.reserve(std::max(out.size() + more, 2 * out.capacity()));
        typename NodeMachineList<ZvMachine>::cursor_t mc = nullptr;
        while (auto* as = l->list().next(mc)) {
            cmMachine* m = entry_cm(as->object);
            if (m && met.first(m)) out.push_back(m);
        }
    }
}
}  // namespace

// Fetches ahead for enqueue_step and changes nothing. Stage 2 goes for the slot of the step's hash
// and the list's end, places found through the table and list that the other stage fetches, so it
// pays off when run second. Only the first node's list is looked at.
void cmMachine::prefetch_step_filing(cmStep* s, int stage) {
    constexpr int kAhead = 8;
    Node* first = s->nodes.list().count() ? s->nodes.list().first()->element : nullptr;
    NodeMachineList<ZvMachine>* l = first ? node_machines<ZvMachine>(first) : nullptr;
    if (!l) return;
    const uint64_t h = stage == 2 ? StepsOnMachine::hash_of(s->id().c_str()) : 0;
    typename NodeMachineList<ZvMachine>::cursor_t mc = nullptr;
    int n = 0;
    while (auto* as = l->list().next(mc)) {
        // Counts entries, not machines fetched: skipped entries use up the eight as well.
        if (++n > kAhead) break;
        cmMachine* m = entry_cm(as->object);
        if (!m) continue;
        if (stage == 2) {
            m->steps_on_machine.prefetch_slot(h);
            m->prefetch_step_list_end();
        } else {
            m->steps_on_machine.prefetch_table();
            m->prefetch_step_list();
            __builtin_prefetch(&m->lock());
        }
    }
}

// Files the step in this machine's own index, then in the step table of each machine it runs on.
// The result is that of the index alone; what happens on the other machines is not reported.
int cmMachine::enqueue_step(StepPath& index, cmStep* s, bool running) {
    if (!s) return 0;
    const char* fn = running ? "cmMachine::enqueue_running" : "cmMachine::enqueue_pending";
    char* id = const_cast<char*>(s->id().c_str());
    int rc;
    {
        // The inner block gives this lock back before the loop below locks the step's machines.
        // Only one machine lock is held here at a time, so no locking order is needed, and this
        // machine may itself be among the step's.
        MachineLock l(this, fn);
        rc = index.do_enqueue(s, id);
    }
    thread_local std::vector<cmMachine*> ms;
    step_machines(s, ms);
    // The key is the same on every machine, so it is hashed once for both the prefetches and the
    // inserts.
    const uint64_t h = StepsOnMachine::hash_of(id);
    // Each machine is met cold: its lock and the places of its step table
    // and step list are fetched four machines ahead, the slot of the hash
    // and the list's end two ahead.
    constexpr size_t kPlaceAhead = 4, kSlotAhead = 2;
    // At i = 0 the table of machine 4 and the slot of machine 2 are fetched; machine 4's slot
    // follows at i = 2, when its table should have arrived. The first machines get no fetch from
    // this loop.
    for (size_t i = 0; i < ms.size(); ++i) {
        cmMachine* m = ms[i];
        if (i + kPlaceAhead < ms.size()) {
            cmMachine* a = ms[i + kPlaceAhead];
            a->steps_on_machine.prefetch_table();
            a->prefetch_step_list();
            __builtin_prefetch(&a->lock());
        }
        if (i + kSlotAhead < ms.size()) {
            ms[i + kSlotAhead]->steps_on_machine.prefetch_slot(h);
            ms[i + kSlotAhead]->prefetch_step_list_end();
        }
        if (running)
            DPRINTF_IF(D_LOCK, " LOCK: Requested lock cm_machine[%d] for machine %s in cmMachine::enqueue_running\n",
                       m->machine_index, m->name().c_str());
        else
            DPRINTF_IF(D_LOCK, " LOCK: Requested lock for cm_machine[%d] for machine %s in cmMachine::enqueue_pending\n",
                       m->machine_index, m->name().c_str());
        MachineLock ml(m, fn);
        DPRINTF_IF(D_LOCK, " LOCK: Acquired lock for cm_machine[%d] for machine %s in %s\n", m->machine_index,
                   m->name().c_str(), fn);
        // A machine's first step makes its tables for as many steps as it
        // has starters.
        const int room = m->max_initiators;
        m->steps_on_machine.do_make_room(room);
        // The id joins the list only if the table took the step, which keeps the two in step. A
        // negative room is passed as 0, since the cast to size_t would turn -1 into an enormous
        // size.
        if (m->steps_on_machine.do_enqueue(s, id, h)) m->append_step(s->id(), room > 0 ? (size_t)room : 0);
        // Given back before the log line, so that writing it does not lengthen the time the
        // machine is locked.
        ml.release();
        DPRINTF_IF(D_LOCK, " LOCK: Released lock for cm_machine[%d] for machine %s in %s\n\n", m->machine_index,
                   m->name().c_str(), fn);
    }
    return rc;
}

int cmMachine::enqueue_pending(cmStep* s) { return enqueue_step(pending_steps, s, false); }
int cmMachine::enqueue_running(cmStep* s) { return enqueue_step(running_steps, s, true); }

// Takes the step out of this machine's pending index only. Its entries in the step tables that
// enqueue_step filled stay until remove_step_on_machine is called on each machine.
int cmMachine::dequeue_pending(cmStep* s) {
    if (!s) return 0;
    MachineLock l(this, "cmMachine::dequeue_pending");
    return pending_steps.do_dequeue(const_cast<char*>(s->id().c_str()));
}

int cmMachine::dequeue_running(cmStep* s) {
    if (!s) return 0;
    MachineLock l(this, "cmMachine::dequeue_running");
    return running_steps.do_dequeue(const_cast<char*>(s->id().c_str()));
}

int cmMachine::remove_step_on_machine(cmStep* s) {
    if (!s) return 0;
    return steps_on_machine.do_dequeue(s->id().c_str());
}

int cmMachine::checkStepRequirements(cmStep* s) {
    if (!s) return 0;
    // Only the first node's requirements are checked. A step with no nodes, or with an empty
    // requirement there, gives 0 without any evaluation.
    Node* first = s->nodes.list().count() ? s->nodes.list().first()->element : nullptr;
    if (!first || first->requirements.empty()) return 0;
    ContextExprSource step(s);
    ContextExprSource job(s->job_rec());
    return checkStepRequirements(first->requirements, &step, s->job_rec() ? &job : nullptr);
}

void cmMachine::decreaseRequirementsOnResources(int role, cmStep* s, int tasks, int exclusive, cmStep* other,
                                                int dstg_tasks) {
    // Only the class records of the two steps matter to the form called; a null step is passed on
    // as a null class.
    decreaseRequirementsOnResources(role, s ? s->classRec : nullptr, tasks, exclusive, other ? other->classRec : nullptr,
                                    dstg_tasks);
}

namespace {
// Fetched for reading, to be kept in all cache levels. A prefetch does not fault on a bad address,
// so callers may pass one they have not checked.
void line(const void* p) { __builtin_prefetch(p, 0, 3); }
}  // namespace

void cmMachine::prefetch_selection_lines() const {
    // Addresses only: nothing of the machine is read before its lock.
    const char* lock_at = reinterpret_cast<const char*>(&lock());
    for (size_t at = 0; at < sizeof(Semaphore); at += 64) line(lock_at + at);
    // The last byte is fetched as well because the object need not start on a line boundary. For
    // 100 bytes starting 60 into a line, the steps at 0 and 64 touch the first two lines, while
    // byte 99 lies in a third.
    line(lock_at + sizeof(Semaphore) - 1);
    line(&name_);
    // ZvMachine's hot fields at its end, then cmMachine's first ones.
    const char* hot = reinterpret_cast<const char*>(&disk_);
    // The range relies on the order of members: it runs from disk_ through the end of
    // machine_group. A member moved out of that stretch is no longer fetched, and a large one put
    // into it adds lines to every call.
    const char* hot_end = reinterpret_cast<const char*>(&machine_group + 1);
    for (const char* at = hot; at < hot_end; at += 64) line(at);
    line(hot_end - 1);
}

// Stage 0 fetches the resource holder, the class counts and the adapters; any other stage goes
// through the holder to the resources themselves, so it is best called later. Values read here
// only choose what to fetch. A null f means everything.
__attribute__((no_sanitize("address", "thread", "undefined"))) void cmMachine::prefetch_check(int stage,
                                                                                            const FetchFor* f) const {
    if (stage != 0) {
        if (f && !f->all_resources) resources_->prefetch_resources(f->resource_ids);
        else resources_->prefetch_resources();
        return;
    }
    line(resources_);
    line(reinterpret_cast<const char*>(resources_) + 64);
    // Loops, not callbacks: the compiler drops a call that only prefetches.
    for (int i = 0, n = runclass_table.in_place_count(); i < n; ++i) {
        if (f && f->cls && runclass_table.in_place_key(i) != f->cls) continue;
        const RunClassRec* r = runclass_table.in_place(i);
        if (!r) continue;
        line(&r->max_count);
        line(&r->count);
        line(reinterpret_cast<const char*>(&r->count + 1) - 1);
    }
    const AdapterKeys& k = adapter_keys_;
    // Limits the walk to the keys that fit in the array, even when the count is higher; adapters
    // beyond that are not fetched.
    const int n = k.count < AdapterKeys::MOST ? k.count : AdapterKeys::MOST;
    for (int i = 0; i < n; ++i) {
        const ZvAdapter* a = k.key[i].adapter;
        if (!a) continue;
        // An adapter is wanted if either its name or its type is asked for, so it is skipped only
        // when both lookups fail.
        if (f && !f->all_adapters && !FetchFor::has(f->adapter_ids, k.key[i].name_id) &&
            !FetchFor::has(f->adapter_ids, k.key[i].type_id))
            continue;
        // Its front through planned_use (the port state and network id lie
        // between), then a switch adapter's window count.
        line(a);
        line(&a->planned_use);
        line(reinterpret_cast<const char*>(&a->planned_use + 1) - 1);
        line(ZvSwitchAdapter::window_count_at(a));
    }
}

__attribute__((no_sanitize("thread"))) void cmMachine::prefetch_selection_links() const {
    // Loaded once, so the pointer tested is the one used even if the policy is replaced meanwhile.
    // A machine without a run policy has nothing to fetch.
    if (const ZvRunpolicy* p = __atomic_load_n(&runpolicy, __ATOMIC_RELAXED)) {
        line(p->check_first());
        line(p->check_last());
    }
}
