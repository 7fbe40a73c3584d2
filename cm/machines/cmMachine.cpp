#include "cm/machines/cmMachine.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/machines/MachineServices.h"
#include "cm/machines/MachineRecordServices.h"
#include "cm/records/ContextExprSource.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <thread>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/net/ZvStream.h"

// ---------------------------------------------------------------- hooks

namespace {
cmMachineHooks default_hooks;
std::atomic<cmMachineHooks*> installed_hooks{&default_hooks};

std::atomic<int> machine_numbers{0};
Semaphore machine_number_lock(1, 0, 0);
std::atomic<int> outstanding_threads{0};
std::atomic<int> threads_started{0};

constexpr float MACHPRIO_FAILED = -1000000000.0f;
constexpr int kUpdateGatherMicroseconds = 1000;

int now() { return (int)time(nullptr); }
}  // namespace

cmMachineHooks& machine_hooks() { return *installed_hooks.load(); }
void install_machine_hooks(cmMachineHooks* h) { installed_hooks.store(h ? h : &default_hooks); }

ClassRec* cmMachineHooks::get_class(const string& name) {
    return record_services().classPath().do_get(const_cast<char*>(name.c_str()));
}

Semaphore& cmMachineHooks::class_index_lock() { return record_services().classPath().lock(); }

double cmMachineHooks::loadavg_increment() const {
    return ZvConfig::this_cluster->get_float("NEGOTIATOR_LOADAVG_INCREMENT");
}

int cmMachineHooks::preemption_support() const { return ZvConfig::this_cluster->get_int("PREEMPTION_SUPPORT"); }

// ---------------------------------------------------------------- server paths

int machine_prio_compare(const void* a, const void* b) {
    const cmMachine* x = static_cast<const cmMachine*>(a);
    const cmMachine* y = static_cast<const cmMachine*>(b);
    if (y->machprio > x->machprio) return 1;
    if (x->machprio > y->machprio) return -1;
    int c = strcmpx(x->name().c_str(), y->name().c_str());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int RESmachine_prio_compare(const void* a, const void* b) {
    const cmMachine* x = static_cast<const cmMachine*>(a);
    const cmMachine* y = static_cast<const cmMachine*>(b);
    if (x->res_already_reserved != y->res_already_reserved) return x->res_already_reserved > y->res_already_reserved ? -1 : 1;
    if (x->res_prio != y->res_prio) return x->res_prio > y->res_prio ? -1 : 1;
    if (x->running_steps_endtime != y->running_steps_endtime)
        return x->running_steps_endtime < y->running_steps_endtime ? -1 : 1;
    return machine_prio_compare(a, b);
}

MachinePath& serverpath() {
    static MachinePath* p = [] {
        auto* m = new MachinePath(&machine_prio_compare);
        return m;
    }();
    return *p;
}

MachinePath& Cloudserverpath() {
    static MachinePath* p = new MachinePath(&machine_prio_compare);
    return *p;
}

void BTreeMemberTraits<cmMachine>::print(cmMachine* m) {
    zvbtree::print_machine_line(m->name().c_str(), m->lock(), [m](double& prio, double& load) {
        prio = m->machprio;
        load = m->adjusted_loadavg;
    });
}

// ---------------------------------------------------------------- construction

Machine* cmMachine::alloccmMachine() { return new cmMachine(); }

int cmMachine::next_machine_number() { return machine_numbers.load(); }


cmMachine::cmMachine()
    : scheduled_jobs(AMOUNT_IN_USE),
      running_tasks(AMOUNT_IN_USE),
      running_dstg_tasks(AMOUNT_IN_USE),
      exclusive_use(AMOUNT_IN_USE),
      reservation_use(AMOUNT_IN_USE),
      pending_steps(&step_id_compare),
      running_steps(&step_id_compare),
      runclasses(&runclass_name_compare),
      steps_on_machine(&step_id_compare),
      schedd_steppath(&step_id_compare) {
    install_machine_lists();
    schedd_steppath.lock().set_name("schedd_steppath");
    flags = initiators_unverified;
    const char* who = "cmMachine constructor";
    dprintfx(D_LOCK, " LOCK: Update MachineNumber lock requested for %s\n", who);
    {
        WriteGuard g(machine_number_lock, who);
        dprintfx(D_LOCK, " LOCK: Update MachineNumber lock was acquired for %s\n", who);
        machine_index = machine_numbers.fetch_add(1);
    }
    dprintfx(D_LOCK, " LOCK: MachineNumber lock was released for %s\n", who);
    schedd_state_ = SCHEDD_DOWN;
    if (startd_state_ != "Down") set_startd_state("Down");
    // The processor managers the library makes are the daemon's classes.
    CpuManager::setAllocator(&cmCpuManager::allocCpuMgr);
    McmManager::setAllocator(&cmMcmManager::allocMcmMgr);
}

cmMachine::~cmMachine() {
    delete cpu_manager;
    cpu_manager = nullptr;
    delete mcm_manager;
    mcm_manager = nullptr;
    delete pcore_manager;
    pcore_manager = nullptr;
    free_runclasses();
    {
        std::vector<MachineReservation*> held;
        reservation_path.do_scan([&held](MachineReservation* r, int, int) { held.push_back(r); }, 0, 0);
        reservation_path.do_destroy();
        for (MachineReservation* r : held) r->rel_ref(nullptr);
    }
    if (machine_group) machine_group->rel_ref("void cmMachine::setMachineGroup(cmMachineGroup*)");
    machine_group = nullptr;
    for (cmStep* s : unaccounted_recovery_steps_list) s->rel_ref("cmMachine::~cmMachine");
    for (cmStep* s : preemption_recovery_steps_list) s->rel_ref("cmMachine::~cmMachine");
    for (StepPath* p : {&pending_steps, &running_steps, &steps_on_machine, &schedd_steppath}) {
        std::vector<cmStep*> v;
        p->do_scan([&v](cmStep* st, int, int) { v.push_back(st); }, 0, 0);
        p->do_destroy();
        for (cmStep* st : v) st->rel_ref("cmMachine::~cmMachine");
    }
}

void cmMachine::free_runclasses() {
    std::vector<RunClassRec*> v = runclass_records();
    runclasses.do_destroy();
    for (RunClassRec* r : v) delete r;
}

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

int cmMachine::ref_count() const {
    std::lock_guard<std::mutex> g(ref_mutex_);
    return refcount_;
}

int cmMachine::get_ref(const char* label) const {
    string n = name_;
    int c;
    {
        std::lock_guard<std::mutex> g(ref_mutex_);
        c = ++refcount_;
    }
    if (ref_traced())
        dprintfx(D_ALWAYS, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", n.c_str(), c,
                 label ? label : "NULL");
    return c;
}

int cmMachine::rel_ref(const char* label) const {
    string n = name_;
    int c;
    {
        std::lock_guard<std::mutex> g(ref_mutex_);
        if (refcount_ <= 0) {
            refcount_ = 0;
            c = -1;
        } else {
            c = --refcount_;
        }
    }
    if (c < 0) {
        dprintfx(D_ALWAYS, "-REF(MACHINE): %s: count would fall below zero, label %s.\n", n.c_str(),
                 label ? label : "NULL");
        zvexcept("Reference count of machine %s fell below zero, label %s.", n.c_str(), label ? label : "NULL");
    }
    if (c == 0) delete this;
    if (ref_traced())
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
    initial_consumable_cpus = r ? (int)r->initial_value() : 0;
    machine_hooks().add_machine(machine_index, this);
}

void cmMachine::set_connected(int on) {
    if (on) flags |= connected;
    else flags &= ~connected;
}

void cmMachine::setMachineGroup(cmMachineGroup* g) {
    if (g == machine_group) return;
    static const char* const label = "void cmMachine::setMachineGroup(cmMachineGroup*)";
    if (machine_group) machine_group->rel_ref(label);
    if (g) g->get_ref(label);
    machine_group = g;
}

bool cmMachine::isExclusive() const {
    if (!runpolicy) {
        // A machine the configuration gave no run policy is not exclusive.
        dprintfx(D_ALWAYS, "Machine %s has no run policy.\n", name_.c_str());
        return false;
    }
    string mode = runpolicy->machine_mode();
    return mode == "exclusive";
}

int cmMachine::hasAdapter(const ZvAdapter* a) const {
    for (ZvAdapter* mine : adapters())
        if (mine->matchesAdapter(a)) return 1;
    return 0;
}

int cmMachine::reInit() {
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
    return ids.empty() ? machine_hooks().reservation_ids(this) : ids;
}

Element* cmMachine::fetch(ZV_Specification spec) {
    if (spec == ZV_MachineReservationList) return Element::allocate_array(build_reservation_list());
    return ZvMachine::fetch(spec);
}

// ---------------------------------------------------------------- startd reports

namespace {
struct AdapterState {
    ZvSwitchAdapter* adapter;
    int windows;
    double connectivity;

    static constexpr const char* op = "Boolean cmMachine::startdInfo(ZvStream&)::AdapterState::changed(ZvSwitchAdapter*)";
    bool changed(ZvSwitchAdapter* a, const char* machine) const {
        int w = a->windowCount();
        if (w != windows) {
            dprintfx(D_SCHED, "%s: Adapter window count of %s on %s has changed from %d to %d\n", op,
                     a->adapterName().c_str(), machine, windows, w);
            return true;
        }
        double c = a->windowConnectivity();
        if (c != connectivity) {
            dprintfx(D_SCHED, "%s: Adapter window connectivity of %s on %s has changed from %f to %f\n", op,
                     a->adapterName().c_str(), machine, connectivity, c);
            return true;
        }
        return false;
    }
};
}  // namespace

int cmMachine::receive_machine_group_instance(ZvStream& s) {
    static const char* const fn = "int cmMachine::receive_machine_group_instance(ZvStream&)";
    Ref<ZvMachineGroupInstance> cur = get_machine_group_instance();
    Ref<ZvMachineGroup> group = get_machine_group();
    if (!group) zvexcept("Machine %s has a NULL machine group.\n", name_.c_str());

    auto fresh = cur ? Ref<ZvMachineGroupInstance>::make(fn, *cur) : Ref<ZvMachineGroupInstance>::make(fn);
    Element* e = fresh.get();
    int rc = Element::route_decode(s, e);
    if (!rc) {
        dprintfx(D_ALWAYS, "Cannot receive ZvMachineGroupInstance update info from startd at %s\n", name_.c_str());
        return 0;
    }
    // Swap space is the machine's own: it does not keep instances apart.
    if (fresh->swap_space > 0) {
        set_swap_space(fresh->swap_space);
        fresh->swap_space = -1;
    }
    if (cur) {
        ReadGuard g(cur->lock(), fn);
        if (cur->similar_machine_group_instance(*fresh)) return rc;
    }
    Ref<ZvMachineGroupInstance> similar = group->find_similar_machine_group_instance(*fresh);
    if (cur) {
        dprintfx(D_MACHINE | D_FULLDEBUG, "%s: removing machine %s from cur_mgi %s.\n", fn, name_.c_str(), cur->name.c_str());
        set_machine_group_instance(nullptr);
        cur->delete_machine(this);
        if (cur->size() == 0) group->remove_machine_group_instance(cur->name);
    }
    if (similar) {
        dprintfx(D_MACHINE | D_FULLDEBUG, "%s: adding machine %s to similar_mgi %s.\n", fn, name_.c_str(), similar->name.c_str());
        similar->add_machine(this);
        set_machine_group_instance(similar.get());
    } else {
        group->add_machine_group_instance(fresh.get());
        dprintfx(D_MACHINE | D_FULLDEBUG, "%s: adding machine %s to new_mgi %s.\n", fn, name_.c_str(), fresh->name.c_str());
        fresh->add_machine(this);
        set_machine_group_instance(fresh.get());
    }
    return rc;
}

int cmMachine::startdInfo(ZvStream& s) {
    static const char* const fn = "int cmMachine::startdInfo(ZvStream&)";
    cmMachineHooks& hooks = machine_hooks();
    dprintfx(D_REQUEST | D_FULLDEBUG, "STARTD update for \"%s\"\n", name_.c_str());
    int result = 0;
    std::vector<void*> reservations;
    ZvMachine* scratch = nullptr;
    int read = 0;
    {
        ReadGuard sp(serverpath_lock(), fn, "serverpath");
        // The report starts with the machine-group instance of the startd.
        // The machine is read into a scratch object (before the machine lock
        // is taken): only a record read whole changes this machine.
        bool have_group = receive_machine_group_instance(s) != 0;
        if (have_group) {
            scratch = new ZvMachine();
            scratch->get_ref(fn);
            Element* e = scratch;
            read = Element::route_decode(s, e);
        }
        if (have_group) {
            MachineLock ml(this, fn);
            if (machine_group) {
                dprintfx(D_LOCK, "%s: Requesting lock for machine group %p.\n", fn, (void*)machine_group);
                WriteGuard gg(machine_group->lock(), fn);
                dprintfx(D_LOCK, "%s: Acquired lock for machine group %p.\n", fn, (void*)machine_group);
                machine_group->setPending(this);
                gg.unlock();
                dprintfx(D_LOCK, "%s: Released lock for machine group %p.\n", fn, (void*)machine_group);
            }
            if (!(flags & startd_available) && (flags & verify_jobs_needed)) {
                hooks.queue_verify_jobs(this);
                flags &= ~verify_jobs_needed;
                flags |= verify_jobs_sent;
            }
            std::vector<AdapterState> snapshot;
            for (ZvAdapter* a : adapters()) {
                if (!a->isType(ZvAdapter::KIND_SWITCH)) continue;
                auto* sw = static_cast<ZvSwitchAdapter*>(a);
                sw->get_ref(fn);
                snapshot.push_back({sw, sw->windowCount(), sw->windowConnectivity()});
            }
            int smt_before = smt_state_;

            if (!read) {
                dprintfx(D_ALWAYS, "Cannot receive machine update info from startd at %s\n", name_.c_str());
            } else {
                copy_reported_from(*scratch);
                result = 1;
                time_stamp = now();
                scrubAdapterList();
                StateChangeType_t k = evalMachineStatus();
                if (k) hooks.inform_changes(this);
                bool became_available = false;
                if (!(flags & startd_available)) {
                    adjusted_loadavg = (float)load_avg_;
                    flags |= startd_available;
                    down_count = 0;
                    loadavg_adjustments = 0;
                    dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name_.c_str());
                    became_available = true;
                }
                int force = 0;
                if (startd_configtime_ == 0) {
                    startd_configtime_seen = -1;
                    startd_microsec_seen = -1;
                }
                if (startd_configtime_seen == startd_configtime_ && startd_microsec_seen == startd_microsec_) {
                    for (const AdapterState& st : snapshot) {
                        bool still_here = false;
                        for (ZvAdapter* a : adapters()) still_here = still_here || a == st.adapter;
                        if (!still_here) continue;
                        if (st.changed(st.adapter, name_.c_str())) {
                            hooks.inform_changes(this);
                            break;
                        }
                    }
                } else {
                    startd_configtime_seen = startd_configtime_;
                    startd_microsec_seen = startd_microsec_;
                    set_initiators();
                    hooks.inform_changes(this);
                    force = 1;
                }
                if (flags & (initiators_unverified | verify_jobs_sent)) check_initiators();
                bool changed = false;
                if (update_from_context(force)) {
                    for (RunClassRec* r : runclass_records()) r->clearScan();
                    changed = true;
                }
                update_serverpath();
                if ((became_available || changed) && !(flags & serverpath_update_pending)) {
                    dprintfx(D_SCHED, "StartdInfoInboundTx::do_command requests NEGOTIATOR CYCLE\n");
                    if (ZvConfig::this_cluster->negotiator_interval() > 0) hooks.post_dispatch();
                }
                if (!(flags & resources_accounted)) {
                    reservations = hooks.reservations_naming(name_);
                    account_recovered_steps(fn);
                    flags |= resources_accounted;
                    hooks.add_processors(cpus_, name_.c_str(), fn);
                }
            }

            // Consumable CPUs sized by ALL, and the enforced consumables.
            ZvResource* cpus_res = resources().find("ConsumableCpus");
            if (cpus_sized_by_all && cpus_res && cpus_res->sized_by_all()) {
                dprintfx(D_FULLDEBUG,
                         "PGV(startdInfo): The ALL reserved word was specified. Setting initial resource value for "
                         "ConsumableCpus to %d.\n",
                         cpus_);
                dprintfx(D_FULLDEBUG, "PGV(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n",
                         (int)cpus_res->initial_value(), cpus_);
                if (cpus_res->initial_value() != cpus_) hooks.inform_changes(this);
                cpus_res->initial(cpus_);
                cpus_res->mark_changed();
                initial_consumable_cpus = cpus_;
            }
            if (ZvConfig::this_cluster->enforce_resources() && enforce_resources) {
                if (ZvConfig::this_cluster->enforces("ConsumableCpus") && cpus_res) {
                    unsigned allowed = (unsigned)initial_consumable_cpus < (unsigned)cpus_ ? (unsigned)initial_consumable_cpus
                                                                                         : (unsigned)cpus_;
                    if (cpus_res->initial_value() != (int64_t)allowed) {
                        dprintfx(D_FULLDEBUG,
                                 "PGV(startdInfo): ConsumableCpus current value %d is different with the actual available "
                                 "value Startd reported. Resetting to %d.\n",
                                 (int)cpus_res->initial_value(), (int)allowed);
                        hooks.inform_changes(this);
                        cpus_res->initial((int64_t)allowed);
                        cpus_res->mark_changed();
                    }
                }
                ZvResource* mem = resources().find("ConsumableMemory");
                if (ZvConfig::this_cluster->enforces("ConsumableMemory") && mem) {
                    int64_t limit = hooks.consumable_memory_is_total() ? total_real_memory_ : real_memory_;
                    if (mem->initial_value() > limit) {
                        dprintfx(D_FULLDEBUG,
                                 "PGV(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported "
                                 "value. Resetting to %lld.\n",
                                 (long long)mem->initial_value(), (long long)limit);
                        mem->initial(limit);
                        mem->mark_changed();
                    }
                }
                ZvResource* vmem = resources().find("ConsumableVirtualMemory");
                if (ZvConfig::this_cluster->enforces("ConsumableVirtualMemory") && vmem) {
                    int64_t limit;
                    if (swap_ < 1) {
                        limit = total_real_memory_;
                        dprintfx(D_FULLDEBUG, "PGV(startdInfo): total real memory+large page(%lld)\n", (long long)limit);
                    } else {
                        limit = total_real_memory_ + swap_ / 1024;
                        dprintfx(D_FULLDEBUG, "PGV(startdInfo): total real memory+large page(%lld) swap space(%lld) \n",
                                 (long long)total_real_memory_, (long long)swap_);
                    }
                    dprintfx(D_FULLDEBUG, "PGV(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max consumable vmem=%lld \n",
                             (long long)vmem->initial_value(), (long long)limit);
                    if (vmem->initial_value() > limit) {
                        dprintfx(D_FULLDEBUG,
                                 "PGV(startdInfo): ConsumableVirtualMemory initial value %lld is greater than Startd "
                                 "reported value.  Resetting to %lld.\n",
                                 (long long)vmem->initial_value(), (long long)limit);
                        vmem->initial(limit);
                        vmem->mark_changed();
                    }
                }
                ZvResource* lp = resources().find("ConsumableLargePageMemory");
                if (ZvConfig::this_cluster->enforces("ConsumableLargePageMemory") && lp) {
                    int64_t limit = (int64_t)(((uint64_t)large_page_count_ * (uint64_t)large_page_size_) >> 20);
                    dprintfx(D_FULLDEBUG,
                             "PGV(startdInfo): ConsumableLargePageMemory initial lpmemory=%lld, max consumable lpmem=%lld \n",
                             (long long)lp->initial_value(), (long long)limit);
                    if (lp->initial_value() > limit) {
                        dprintfx(D_FULLDEBUG,
                                 "PGV(startdInfo): ConsumableLargePageMemory initial value %lld is greater than Startd "
                                 "reported value.  Resetting to %lld.\n",
                                 (long long)lp->initial_value(), (long long)limit);
                        lp->initial(limit);
                        lp->mark_changed();
                    }
                }
            }
            if (smt_state_ != smt_before) {
                dprintfx(D_FULLDEBUG, "smt status was changed on %s\n", name_.c_str());
                hooks.inform_changes(this);
            }
            for (AdapterState& st : snapshot) st.adapter->rel_ref(fn);
        }
    }
    if (scratch) scratch->rel_ref(fn);
    for (void* r : reservations) hooks.add_machine_to_reservation(r, this, fn);
    if (hooks.backfill()) hooks.group_machine(this);
    return result;
}

StateChangeType_t cmMachine::evalMachineStatus() {
    static const char* const fn = "StateChangeType_t cmMachine::evalMachineStatus()";
    StateChangeType_t kind = STATE_NO_CHANGE;
    int hb = heartbeat_status_;
    switch (hb) {
    case HB_UP:
        if (!(flags & startd_available)) {
            dprintfx(D_HEARTBEAT | D_FULLDEBUG, "HB: %s: %s startd machine status is set from \"%s\" to \"Idle\"\n", fn,
                     name_.c_str(), startd_state_.c_str());
            flags |= startd_available;
            kind = STATE_AVAILABILITY_CHANGE;
        }
        break;
    case HB_DOWN:
        if (flags & startd_available) {
            dprintfx(D_HEARTBEAT | D_FULLDEBUG, "HB: %s: %s startd machine status is set from \"%s\" to \"Down\"\n", fn,
                     name_.c_str(), startd_state_.c_str());
            flags &= ~startd_available;
            kind = STATE_AVAILABILITY_CHANGE;
        }
        break;
    case HB_UNKNOWN:
        dprintfx(D_HEARTBEAT, "HB: %s: machineHeartbeatStatusValue was HB_UNKNOWN\n", fn);
        break;
    default:
        dprintfx(D_ALWAYS, "HB: %s: machineHeartbeatStatusValue was UNDEFINED(%d)\n", fn, hb);
        break;
    }
    if (adapter_state_changed == 1) {
        dprintfx(D_ALWAYS, "%s: Adapter state changed. Reset of machine %s needed.\n", fn, name_.c_str());
        adapter_state_changed = 0;
        // Both reactions when the availability changed too.
        kind |= STATE_ADAPTER_CHANGE;
    }
    return kind;
}

int cmMachine::update_from_context(int force) {
    dprintfx(D_MACHINE, "Updating from context for %s\n", name_.c_str());
    int changed = force;
    if (swap_ - prev_swap >= 5121 || disk_ - prev_disk >= 5121) changed = 1;
    double L = load_avg_;
    double A = adjusted_loadavg;
    double I = machine_hooks().loadavg_increment();
    if (L - A > I || (A - L > I && loadavg_adjustments == 0)) {
        dprintfx(D_MACHINE, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f\n", name_.c_str(), L, A,
                 I);
        changed = 1;
        adjusted_loadavg = (float)L;
    } else {
        dprintfx(D_MACHINE, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f, NOT CHANGED\n",
                 name_.c_str(), L, A, I);
    }
    if (changed) {
        prev_swap = (long)swap_;
        prev_disk = (long)disk_;
        if (loadavg_adjustments == 0) adjusted_loadavg = (float)L;
    }
    if (loadavg_adjustments > 0) --loadavg_adjustments;
    return changed;
}

bool cmMachine::eval_machprio(double load, float& out) {
    double saved = load_avg_;
    load_avg_ = load;
    ClusterPin c = ZvConfig::this_cluster.get();
    MachineExprContext ctx(*this);
    float v = 0;
    int rc = evaluate_float(c->machprio(), v, {&ctx});
    load_avg_ = saved;
    if (rc < 0) return false;
    out = v;
    return true;
}

void cmMachine::adjust_loadavg(int n) {
    double L = load_avg_;
    double I = machine_hooks().loadavg_increment();
    if (loadavg_adjustments <= 0) adjusted_loadavg = (float)(L + n * I);
    else adjusted_loadavg = (float)(adjusted_loadavg + n * I);
    ++loadavg_adjustments;
    set_load_average(adjusted_loadavg);
    float p = 0;
    if (!eval_machprio(load_avg_, p)) {
        dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\" for machine %s\n", name_.c_str());
        machprio = MACHPRIO_FAILED;
    } else {
        machprio = p;
        dprintfx(D_ALWAYS, "MACHPRIO for machine %s is %f\n", name_.c_str(), machprio);
    }
    new_machprio = machprio;
    set_load_average(L);
}

bool cmMachine::check_server_avail() {
    static const char* const fn = "bool_t cmMachine::check_server_avail()";
    if (max_initiators < 1 || (flags & initiators_unverified)) return false;
    int result = 1;
    const ExprStatement* start = runpolicy ? runpolicy->start_expr() : nullptr;
    MachineExprContext ctx(*this);
    if (start && evaluate_bool(start, result, {&ctx}) == EXPR_OK) {
        dprintfx(D_MACHINE, "%s: %s START expression evaluates to %s\n", fn, name_.c_str(), result ? "TRUE" : "FALSE");
        return result != 0;
    }
    dprintfx(D_ALWAYS, "Machine %s - start expression cannot be evaluated\n", name_.c_str());
    return false;
}

void cmMachine::update_status_from_startd(const ZvMachine& o) {
    set_cpus(o.get_cpus());
    set_disk(o.get_disk());
    set_load_average(o.get_load_average());
    set_real_memory(o.get_real_memory());
    set_swap_space(o.get_swap_space());
    set_keyboard_idle(o.get_keyboard_idle());
    set_tmp(o.get_tmp());
    set_startd_configtime(o.get_startd_configtime());
    set_startd_enteredstate(o.get_startd_enteredstate());
    set_startd_running(o.get_startd_running());
}

void cmMachine::machine_down() {
    dprintfx(D_ALWAYS, "Schedd on %s no longer available.\n", name_.c_str());
    set_connected(0);
    schedd_state_ = SCHEDD_DOWN;
    time_stamp = now();
    if (flags & startd_available) {
        flags &= ~startd_available;
        set_startd_state("Down");
        dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name_.c_str());
        update_serverpath();
    }
    if (flags & schedd_up) schedd_down();
}

// ---------------------------------------------------------------- server path

int cmMachine::check_state_avail() const {
    string st = startd_state_;
    dprintfx(D_MACHINE, "Machine %s with state %s in check_state_avail\n", name_.c_str(), st.c_str());
    return (st == "Idle" || st == "Running" || st == "Busy") ? 1 : 0;
}

int cmMachine::outstanding_update_threads() { return outstanding_threads.load(); }
int cmMachine::update_threads_started() { return threads_started.load(); }

void cmMachine::update_serverpath() {
    bool cloud = false;
    if (provision_node_ == 2 && !(new_machprio == machprio)) {
        cloud = true;
        if (!Cloudserverpath().dequeue(this))
            dprintfx(D_MACHINE, "machine %s didn't on cloud server path.\n", name_.c_str());
    }
    bool available = (flags & startd_available) && check_state_avail();
    if (available) {
        float p = 0;
        if (!eval_machprio(adjusted_loadavg, p)) {
            dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\"for machine %s\n", name_.c_str());
            new_machprio = MACHPRIO_FAILED;
        } else {
            new_machprio = p;
            dprintfx(D_FULLDEBUG, "machine %s has new MACHPRIO %f\n", name_.c_str(), new_machprio);
        }
        available = check_server_avail();
    }
    bool act = true;
    if (flags & on_serverpath) {
        dprintfx(D_MACHINE, "machine %s previously on server path \n", name_.c_str());
        if (available) {
            flags &= ~serverpath_update_pending;
            if (new_machprio == machprio) act = false;
        } else {
            flags |= serverpath_update_pending;
        }
    } else {
        dprintfx(D_MACHINE, "machine %s previously not on server path \n", name_.c_str());
        machprio = new_machprio;
        if (available) {
            machine_hooks().inform_changes(this);
            flags |= serverpath_update_pending;
        } else {
            flags &= ~serverpath_update_pending;
            act = false;
        }
    }
    // A machine waits for at most one update: a later decision made before
    // it is applied is applied with it (the updater reads the flags under the
    // machine lock). One short-lived updater thread applies every waiting
    // update, in batches under one hold of the server path, and ends when
    // none is left.
    bool expected = false;
    if (act && update_thread_outstanding_.compare_exchange_strong(expected, true)) {
        dprintfx(D_MACHINE, "update server path thread with machine %s \n", name_.c_str());
        get_ref("cmMachine::start_update_serverpath");  // the updater's reference
        queue_serverpath_update(this);
    }
    if (cloud) {
        if (Cloudserverpath().enqueue(this, nullptr))
            dprintfx(D_MACHINE, "machine %s update into cloud server path.\n", name_.c_str());
    }
}

namespace {
// Machines waiting for their server-path update (each with a reference),
// and whether an updater thread runs.
std::mutex updates_lock;
std::vector<cmMachine*> updates_waiting;
bool updater_running = false;
std::atomic<int> updates_max_waiting{0};
std::atomic<int> updates_queued{0};
}  // namespace

int cmMachine::serverpath_updates_queued() { return updates_queued.load(); }

void cmMachine::queue_serverpath_update(cmMachine* m) {
    bool start = false;
    {
        std::lock_guard<std::mutex> g(updates_lock);
        updates_waiting.push_back(m);
        updates_queued.fetch_add(1);
        int n = (int)updates_waiting.size();
        int seen = updates_max_waiting.load();
        while (n > seen && !updates_max_waiting.compare_exchange_weak(seen, n)) {}
        if (!updater_running) updater_running = start = true;
    }
    if (!start) return;
    outstanding_threads.fetch_add(1);
    threads_started.fetch_add(1);
    int rc = Thread::start(Thread::default_attrs, &cmMachine::drain_serverpath_updates, nullptr, 0,
                           "cmMachine::start_update_serverpath");
    if (rc < 0 && rc != Thread::QUEUED) zvexcept("Cannot start thread for start_update_serverpath. rc = %d", rc);
}

int cmMachine::waiting_serverpath_updates() {
    std::lock_guard<std::mutex> g(updates_lock);
    return (int)updates_waiting.size();
}

int cmMachine::most_waiting_serverpath_updates() { return updates_max_waiting.load(); }

void cmMachine::drain_serverpath_updates(void*) {
    static const char* const fn = "cmMachine::do_update_serverpath";
    for (;;) {
        // Gathers the updates of about a millisecond into one hold of the
        // server path, so that reports seldom wait behind the updater.
        std::this_thread::sleep_for(std::chrono::microseconds(kUpdateGatherMicroseconds));
        std::vector<cmMachine*> batch;
        {
            std::lock_guard<std::mutex> g(updates_lock);
            if (updates_waiting.empty()) {
                updater_running = false;
                outstanding_threads.fetch_sub(1);
                return;
            }
            batch.swap(updates_waiting);
        }
        MachinePath& sp = serverpath();
        std::vector<cmMachine*> off;
        {
            dprintfx(D_LOCK, " LOCK: Requested lock for serverpath in cmMachine::do_update_serverpath\n");
            WriteGuard spg(serverpath_lock(), fn);
            dprintfx(D_LOCK, " LOCK: Acquired lock for serverpath in cmMachine::do_update_serverpath\n");
            for (cmMachine* m : batch)
                if (m->apply_serverpath_update(sp)) off.push_back(m);
            print_serverpath(sp);
            for (cmMachine* m : off) machine_hooks().release_assigned(m);
        }
        dprintfx(D_LOCK, " LOCK: Released lock for serverpath in cmMachine::do_update_serverpath\n\n");
        for (cmMachine* m : batch) m->rel_ref("cmMachine::start_update_serverpath");
    }
}

void cmMachine::start_update_serverpath(void* arg) {
    cmMachine* m = static_cast<cmMachine*>(arg);
    m->do_update_serverpath();
}

void cmMachine::print_serverpath(MachinePath& sp) {
    if (!(zvlog::enabled_mask.load() & D_MACHINE)) return;
    dprintfx(D_MACHINE, "\n");
    dprintfx(D_MACHINE, "Server list reordered\n");
    sp.do_scan(nullptr, 0, 0);
    dprintfx(D_MACHINE, "\n");
}

void cmMachine::do_update_serverpath() {
    static const char* const fn = "cmMachine::do_update_serverpath";
    MachinePath& sp = serverpath();
    dprintfx(D_LOCK, " LOCK: Requested lock for serverpath in cmMachine::do_update_serverpath\n");
    WriteGuard spg(serverpath_lock(), fn);
    dprintfx(D_LOCK, " LOCK: Acquired lock for serverpath in cmMachine::do_update_serverpath\n");
    bool off = apply_serverpath_update(sp);
    print_serverpath(sp);
    if (off) machine_hooks().release_assigned(this);
    spg.unlock();
    dprintfx(D_LOCK, " LOCK: Released lock for serverpath in cmMachine::do_update_serverpath\n\n");
}

bool cmMachine::apply_serverpath_update(MachinePath& sp) {
    static const char* const fn = "cmMachine::do_update_serverpath";
    MachineLock ml(this, fn);
    // Decisions made from here on wait for an update of their own.
    update_thread_outstanding_.store(false);
    bool pending = flags & serverpath_update_pending;
    if (pending || !(new_machprio == machprio)) {
        bool removed = sp.do_dequeue(this) == 1;
        if (removed) {
            if (!(flags & on_serverpath)) zvexcept("Machine %s on serverpath and ON_SERVERPATH=OFF.", name_.c_str());
            flags &= ~on_serverpath;
            dprintfx(D_MACHINE, "Deleting machine %s from server list \n", name_.c_str());
            machprio = new_machprio;
        } else if (!(new_machprio == machprio) && !(std::isnan(machprio) && std::isnan(new_machprio))) {
            zvexcept("Invalid state for machine %s, not on server list and %f != %f.", name_.c_str(), machprio,
                     new_machprio);
        }
        bool removal = pending && removed;
        bool nothing = !pending && !removed;
        if (!removal && !nothing) {
            if ((flags & on_serverpath) || !sp.do_enqueue(this, nullptr))
                zvexcept("Machine %s already in server list.", name_.c_str());
            flags |= on_serverpath;
            dprintfx(D_MACHINE, "Adding machine %s to server list with priority %f\n", name_.c_str(), machprio);
            if (pending && !removed) {
                dprintfx(D_MACHINE, "set machine rescan in machine %s \n", name_.c_str());
                machine_hooks().inform_changes(this);
                for (RunClassRec* r : runclass_records()) r->clearScan();
                dprintfx(D_SCHED, "do_update_server_path requests NEGOTIATOR CYCLE\n");
                if (ZvConfig::this_cluster->negotiator_interval() > 0) machine_hooks().post_dispatch();
            }
        }
        flags &= ~serverpath_update_pending;
    }
    return !(flags & on_serverpath);
}

// ---------------------------------------------------------------- initiators

RunClassRec* cmMachine::find_runclass(const char* class_name) {
    return runclasses.do_find(const_cast<char*>(class_name));
}

RunClassRec* cmMachine::get_runclass(ClassRec* c) {
    if (!c) return nullptr;
    RunClassRec* r = find_runclass(c->name.c_str());
    if (r) return r;
    r = new (std::nothrow) RunClassRec(c);
    if (!r) zvexcept("No storage for a runclass.");
    runclasses.do_enqueue(r, const_cast<char*>(c->name.c_str()));
    return r;
}

void cmMachine::set_initiators() {
    dprintfx(D_MACHINE, "Updating initiators for %s\n", name_.c_str());
    for (RunClassRec* r : runclass_records()) r->max_count = 0;
    int policy_max = runpolicy ? runpolicy->max_starters() : 0;
    int policy_dstg = runpolicy ? runpolicy->max_dstg_starters() : 0;
    int draining_total = 0;
    cmMachineHooks& hooks = machine_hooks();
    {
        WriteGuard cg(hooks.class_index_lock(), "void cmMachine::set_initiators()");
        if (runpolicy) {
            for (ZvRunclass* rc : runpolicy->runclasses()) {
                ClassRec* c = hooks.get_class(rc->name());
                RunClassRec* r = get_runclass(c);
                int f = rc->flags();
                int maximum = (f & (ZvRunclass::FLAG_DRAINED | ZvRunclass::FLAG_CLOSED)) ? 0 : rc->max_starters();
                int available = maximum - rc->starters_in_use();
                int draining = 0;
                if (available < 0) {
                    available = 0;
                    if (f & (ZvRunclass::FLAG_DRAINED | ZvRunclass::FLAG_CLOSED | ZvRunclass::FLAG_DRAINING)) {
                        draining = rc->starters_in_use() - maximum;
                        draining_total += draining;
                    }
                }
                r->max_count = maximum;
                r->free_count = available;
                r->scan_stamp = 0;
                r->defer_time = 0;
                dprintfx(D_MACHINE, "machine %s,  class %s, count = %i, inuse = %i, draining = %i\n", name_.c_str(),
                         rc->name().c_str(), maximum, rc->starters_in_use(), draining);
            }
        }
    }
    // Records of vanished classes with nothing counted go.
    for (RunClassRec* r : runclass_records()) {
        if (r->max_count == 0 && r->count.getReal() == 0 && r->hold_count == 0) {
            runclasses.do_dequeue(const_cast<char*>(r->class_rec->name.c_str()));
            delete r;
        }
    }
    int sum = 0, dstg = 0;
    for (RunClassRec* r : runclass_records()) {
        if (r->class_rec && r->class_rec->is_data_stage) dstg += r->max_count;
        else sum += r->max_count;
        dprintfx(D_MACHINE, "\t\tclass %s   max=%d   count=%d\n", r->class_rec ? r->class_rec->name.c_str() : "",
                 r->max_count, r->count.getReal());
    }
    max_initiators = sum + draining_total;
    max_dstg_initiators = dstg;
    if (policy_max >= 0 && max_initiators > policy_max) max_initiators = policy_max;
    if (policy_dstg >= 0 && max_dstg_initiators > policy_dstg) max_dstg_initiators = policy_dstg;
    if (max_dstg_initiators != 0) {
        dprintfx(D_MACHINE, "Max data staging starters is %d\n", max_dstg_initiators);
        dprintfx(D_MACHINE, "Draining staging starters is %d\n", 0);
    }
    dprintfx(D_MACHINE, "Max starters is %d\n", max_initiators);
    dprintfx(D_MACHINE, "Draining starters is %d\n", draining_total);
}

void cmMachine::check_initiators() {
    int inuse = 0, counted = 0, dstg_inuse = 0, dstg_counted = 0;
    bool all = true;
    cmMachineHooks& hooks = machine_hooks();
    {
        WriteGuard cg(hooks.class_index_lock(), "void cmMachine::check_initiators()");
        if (runpolicy) {
            for (ZvRunclass* rc : runpolicy->runclasses()) {
                ClassRec* c = hooks.get_class(rc->name());
                RunClassRec* r = get_runclass(c);
                dprintfx(D_MACHINE, "cmMachine::check_initiators: class %s, max_count=%d,starter_inuse=%d\n",
                         rc->name().c_str(), r->max_count, rc->starters_in_use());
                bool ds = c->is_data_stage != 0;
                (ds ? dstg_inuse : inuse) += rc->starters_in_use();
                (ds ? dstg_counted : counted) += r->count.getReal();
                if (rc->flags() & (ZvRunclass::FLAG_DRAINED | ZvRunclass::FLAG_CLOSED)) r->max_count = 0;
                int avail = r->max_count - rc->starters_in_use();
                if (avail < 0) avail = 0;
                dprintfx(D_MACHINE, "\t\tclass %s   max=%d count=%d avail=%d\n", rc->name().c_str(), r->max_count,
                         r->count.getReal(), avail);
                int preempted = ds ? dstg_preempted_initiators : preempted_initiators;
                if (rc->starters_in_use() != r->count.getReal() && preempted == 0) {
                    if (ds) dprintfx(D_ALWAYS, "Class %s dstg initiators not accounted for.\n", rc->name().c_str());
                    else dprintfx(D_ALWAYS, "Class %s initiators not accounted for.\n", rc->name().c_str());
                    all = false;
                }
            }
        }
    }
    bool accounted = false;
    if (all && runpolicy && !runpolicy->runclasses().empty()) {
        dprintfx(D_FULLDEBUG,
                 "cmMachine::check_initiator: total_dstg_starter_inuse=%d, total_dstg_runclass_count=%d, machine dstg "
                 "preempt count=%d\n",
                 dstg_inuse, dstg_counted, dstg_preempted_initiators);
        if (dstg_preempted_initiators + dstg_counted >= dstg_inuse) {
            dprintfx(D_MACHINE, "All data stage initiators accounted for; machine %s\n", name_.c_str());
            flags &= ~(initiators_unverified | initiators_short | initiators_short_again);
        } else {
            dprintfx(D_ALWAYS, "All data stage initiators NOT accounted for; machine %s\n", name_.c_str());
            flags |= initiators_short;
        }
        dprintfx(D_FULLDEBUG,
                 "cmMachine::check_initiator: total_starter_inuse=%d, total_runclass_count=%d, machine preempt count=%d\n",
                 inuse, counted, preempted_initiators);
        if (preempted_initiators + counted >= inuse) {
            dprintfx(D_MACHINE, "All initiators accounted for; machine %s\n", name_.c_str());
            flags &= ~(initiators_unverified | initiators_short | initiators_short_again);
            accounted = true;
        }
    }
    if (!accounted) {
        dprintfx(D_ALWAYS, "All initiators NOT accounted for; machine %s\n", name_.c_str());
        flags |= initiators_short;
    }
    if (flags & verify_jobs_sent) {
        if (preempted_initiators < inuse || dstg_preempted_initiators < dstg_inuse) {
            flags |= initiators_unverified;
            dprintfx(D_ALWAYS,
                     "Machine %s has not yet verified all jobs after being down, not yet added to server path\n",
                     name_.c_str());
        } else {
            flags &= ~verify_jobs_sent;
        }
    }
}

int cmMachine::evaluate_requirement(const ExprStatement* st, const ExprContext* step, const ExprContext* job,
                                    const char* text) {
    if (!st) return -8;
    dprintfx(D_SCHED, "requirement str %s \n", text);
    MachineExprContext mctx(*this);
    int result = 0;
    int rc;
    if (step && job) rc = evaluate_bool(st, result, {&mctx, step, job});
    else if (step) rc = evaluate_bool(st, result, {&mctx, step});
    else rc = evaluate_bool(st, result, {&mctx});
    if (rc != EXPR_OK) return -8;
    return result ? 0 : -9;
}

int cmMachine::checkStepRequirements(const string& requirements, const ExprContext* step, const ExprContext* job) {
    if (requirements.empty()) return 0;
    // The user's text is parsed on its own and joined as one operand.
    ExprStatement* st = scan_user_expr("REQUIREMENTS", requirements.c_str());
    int rc = evaluate_requirement(st, step, job, requirements.c_str());
    free_expr(st);
    return rc;
}

int cmMachine::checkMachineTypeRequirements(const string& type) {
    if (type.empty()) return 0;
    ExprStatement* st = make_feature_test("REQUIREMENTS", type.c_str());
    int rc = evaluate_requirement(st, nullptr, nullptr, type.c_str());
    free_expr(st);
    return rc;
}

// ---------------------------------------------------------------- accounting by requirements

Vector<int> cmMachine::free_initiators_real(bool dstg) const {
    const ResourceAmount<int>& a = dstg ? running_dstg_tasks : running_tasks;
    int maximum = dstg ? max_dstg_initiators : max_initiators;
    int last = virtual_spaces().lastSpace();
    Vector<int> v(last + 2, 5);
    v.insert(maximum - a.getReal());
    for (int i = 0; i <= last; ++i) v.insert(maximum - a.getVirtual(i));
    return v;
}

Vector<int> cmMachine::free_initiators_range(bool dstg) const {
    const ResourceAmount<int>& a = dstg ? running_dstg_tasks : running_tasks;
    int maximum = dstg ? max_dstg_initiators : max_initiators;
    const VirtualSpaces& t = virtual_spaces();
    Vector<int> v(0, 5);
    for (int s = t.currentSpace(); s <= t.lastSpace(); ++s) v.insert(maximum - a.getVirtual(s));
    return v;
}

void cmMachine::charge_idle_count(const Vector<int>& before, const Vector<int>& after, bool real, int first) {
    ResourceAmount<int>* idle = machine_hooks().idle_machine_count();
    if (!idle) return;
    int k0 = 0;
    if (real) {
        if (before.size() > 0 && before[0] == max_initiators && after[0] < before[0]) idle->decreaseReal(1, -1);
        k0 = 1;
    }
    for (int k = k0; k < before.size() && k < after.size(); ++k) {
        int s = first + (k - k0);
        if (before[k] == max_initiators && after[k] < before[k]) idle->decreaseVirtual(1, s, s);
    }
}

void cmMachine::decreaseRealResourcesByRequirements(int role) { use_by_requirements(role, true); }

void cmMachine::decreaseVirtualResourcesByRequirements(int role) { use_by_requirements(role, false); }

void cmMachine::use_by_requirements(int role, bool real) {
    auto apply = [real](ResourceAmount<int>& a) {
        if (real) a.decreaseRealResourcesByRequirements();
        else a.decreaseVirtualResourcesByRequirements();
    };
    if (role == CM_MACHINE_SCHEDD) return apply(scheduled_jobs);
    if (role == CM_MACHINE_RESERVED) return apply(reservation_use);
    if (role != CM_MACHINE_RUNS) return;
    auto free_now = [this, real](bool dstg) { return real ? free_initiators_real(dstg) : free_initiators_range(dstg); };
    apply(steps_running);
    apply(exclusive_use);
    Vector<int> before = free_now(false), dbefore = free_now(true);
    apply(running_tasks);
    apply(running_dstg_tasks);
    Vector<int> after = free_now(false), dafter = free_now(true);
    for (RunClassRec* r : runclass_records()) {
        bool ds = r->class_rec && r->class_rec->is_data_stage;
        if (real) r->decreaseRealResourcesByRequirements(ds ? dbefore : before, ds ? dafter : after);
        else r->decreaseVirtualResourcesByRequirements(ds ? dbefore : before, ds ? dafter : after);
    }
    charge_idle_count(before, after, real, real ? 0 : virtual_spaces().currentSpace());
}

void cmMachine::increaseVirtualResourcesByRequirements(int role) {
    if (role == CM_MACHINE_SCHEDD) {
        scheduled_jobs.increaseVirtualResourcesByRequirements();
        return;
    }
    if (role == CM_MACHINE_RESERVED) {
        reservation_use.increaseVirtualResourcesByRequirements();
        return;
    }
    if (role != CM_MACHINE_RUNS) return;
    steps_running.increaseVirtualResourcesByRequirements();
    Vector<int> before = free_initiators_range(false), dbefore = free_initiators_range(true);
    running_tasks.increaseVirtualResourcesByRequirements();
    running_dstg_tasks.increaseVirtualResourcesByRequirements();
    Vector<int> after = free_initiators_range(false), dafter = free_initiators_range(true);
    exclusive_use.increaseVirtualResourcesByRequirements();
    for (RunClassRec* r : runclass_records()) {
        bool ds = r->class_rec && r->class_rec->is_data_stage;
        r->increaseVirtualResourcesByRequirements(ds ? dbefore : before, ds ? dafter : after);
    }
    ResourceAmount<int>* idle = machine_hooks().idle_machine_count();
    if (!idle) return;
    int first = virtual_spaces().currentSpace();
    for (int k = 0; k < before.size() && k < after.size(); ++k) {
        int s = first + k;
        if (before[k] < max_initiators && after[k] == max_initiators) idle->increaseVirtual(1, s, s);
    }
}

void cmMachine::decreaseRequirementsOnResources(int role, ClassRec* step_class, int tasks, int exclusive,
                                                ClassRec* other_class, int dstg_tasks) {
    switch (role) {
    case CM_MACHINE_RUNS:
        steps_running.decreaseRequirement(1);
        running_tasks.decreaseRequirement(tasks);
        running_dstg_tasks.decreaseRequirement(dstg_tasks);
        if (exclusive && exclusive_use.getAmountRequirement() > 0) exclusive_use.decreaseRequirement(1);
        if (step_class && other_class && step_class == other_class) {
            RunClassRec* r = get_runclass(step_class);
            r->count.decreaseRequirement(step_class->is_data_stage ? dstg_tasks : tasks);
        }
        break;
    case CM_MACHINE_SCHEDD:
        scheduled_jobs.decreaseRequirement(1);
        break;
    case CM_MACHINE_RESERVED:
        if (reservation_use.getAmountRequirement() > 0) reservation_use.decreaseRequirement(1);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- step indexes

namespace {
// The machines of a step in its machine order (each node's list), each once.
std::vector<cmMachine*> step_machines(cmStep* s) {
    std::vector<cmMachine*> out;
    typename ContextList<Node>::cursor_t c = nullptr;
    while (Node* n = s->nodes.list().next(c)) {
        NodeMachineList<ZvMachine>* l = node_machines<ZvMachine>(n);
        if (!l) continue;
        typename NodeMachineList<ZvMachine>::cursor_t mc = nullptr;
        while (auto* as = l->list().next(mc)) {
            cmMachine* m = as->object ? dynamic_cast<cmMachine*>(as->object) : nullptr;
            if (m && std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
        }
    }
    return out;
}
}  // namespace

int cmMachine::enqueue_step(StepPath& index, cmStep* s, bool running) {
    if (!s) return 0;
    const char* fn = running ? "cmMachine::enqueue_running" : "cmMachine::enqueue_pending";
    char* id = const_cast<char*>(s->id().c_str());
    int rc;
    {
        MachineLock l(this, fn);
        rc = index.do_enqueue(s, id);
    }
    for (cmMachine* m : step_machines(s)) {
        if (running)
            dprintfx(D_LOCK, " LOCK: Requested lock cm_machine[%d] for machine %s in cmMachine::enqueue_running\n",
                     m->machine_index, m->name().c_str());
        else
            dprintfx(D_LOCK, " LOCK: Requested lock for cm_machine[%d] for machine %s in cmMachine::enqueue_pending\n",
                     m->machine_index, m->name().c_str());
        MachineLock ml(m, fn);
        dprintfx(D_LOCK, " LOCK: Acquired lock for cm_machine[%d] for machine %s in %s\n", m->machine_index,
                 m->name().c_str(), fn);
        if (m->steps_on_machine.do_enqueue(s, id)) m->append_step(s->id());
        ml.release();
        dprintfx(D_LOCK, " LOCK: Released lock for cm_machine[%d] for machine %s in %s\n\n", m->machine_index,
                 m->name().c_str(), fn);
    }
    return rc;
}

int cmMachine::enqueue_pending(cmStep* s) { return enqueue_step(pending_steps, s, false); }
int cmMachine::enqueue_running(cmStep* s) { return enqueue_step(running_steps, s, true); }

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
    return steps_on_machine.do_dequeue(const_cast<char*>(s->id().c_str()));
}

int cmMachine::checkStepRequirements(cmStep* s) {
    if (!s) return 0;
    Node* first = s->nodes.list().count() ? s->nodes.list().first()->element : nullptr;
    if (!first || first->requirements.empty()) return 0;
    ContextExprSource step(s);
    ContextExprSource job(s->job_rec());
    return checkStepRequirements(first->requirements, &step, s->job_rec() ? &job : nullptr);
}

void cmMachine::decreaseRequirementsOnResources(int role, cmStep* s, int tasks, int exclusive, cmStep* other,
                                                int dstg_tasks) {
    decreaseRequirementsOnResources(role, s ? s->classRec : nullptr, tasks, exclusive, other ? other->classRec : nullptr,
                                    dstg_tasks);
}

void cmMachine::account_recovered_steps(const char* fn) {
    int preemption = machine_hooks().preemption_support();
    std::vector<cmStep*> steps;
    steps.swap(unaccounted_recovery_steps_list);
    for (cmStep* st : steps) {
        // A preempted step's network is charged only where preemption keeps it.
        bool network = !(st->state == STATE_PREEMPTED && preemption != 3);
        for (const StepMachineTasks& mt : step_machine_tasks(st)) {
            if (mt.machine != this) continue;
            take_cpus(this, mt.usage, st->pcoreReq);
            if (!network) continue;
            for (ZvNetworkUsage* u : st->networkUsages)
                for (ZvAdapter* a : usage_adapters_of(this, u)) a->charge_usage(u->windows_per_task(), mt.tasks);
        }
        // What is charged here is given back when the step ends.
        if (network && !st->networkUsages.empty()) st->windowsCharged = 1;
        st->recoveryStepWindowResourcesOnMachine(this);
        auto it = std::find(preemption_recovery_steps_list.begin(), preemption_recovery_steps_list.end(), st);
        if (it != preemption_recovery_steps_list.end()) {
            dprintfx(D_FULLDEBUG, "Removing step %s from preemption_recovery_steps_list.\n", st->id().c_str());
            preemption_recovery_steps_list.erase(it);
            st->rel_ref(fn);
        }
        dprintfx(D_ALWAYS, "Removing step %s from unaccounted_recovery_steps_list.\n", st->id().c_str());
        st->rel_ref(fn);
    }
}

// ---------------------------------------------------------------- machine group


