/*
 * Keeps a machine's record, which is configured from a stanza, refreshed from reports and sent on
 * a stream. Arriving codes pass through do_insert, which notes them in received_. A report is
 * decoded into a machine of its own, and the copy functions then move over only what it carried,
 * marking accepted new values in changed_. Adapters, resources and the run policy are held by
 * reference and travel outside the field table. The processor managers follow the reported layout,
 * and planned use is joined to a shared table once a report is taken over. The expression context
 * reads machine values by name.
 */
#include "zvapi/model/machine/ZvMachine.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <strings.h>

#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/model/machine/MachineLimits.h"
#include "zvapi/net/ContextFactory.h"
#include "zvapi/net/ZvStream.h"

// The machine's constructor calls this, so by the time a machine exists the factory can make the
// objects nested in its record. Further calls do nothing.
void register_machine_model_kinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& f = context_factory();
        f.add_context_allocator(ZV_KIND_ADAPTER, []() -> Context* { return new ZvAdapter(); });
        f.add_context_allocator(ZV_KIND_SWITCH_ADAPTER, []() -> Context* { return new ZvSwitchAdapter(); });
        f.add_context_allocator(ZV_KIND_ADAPTER_MANAGER, []() -> Context* { return new ZvAdapterManager(); });
        f.add_context_allocator(ZV_KIND_RESOURCE, []() -> Context* { return new ZvResource(); });
        f.add_context_allocator(ZV_KIND_RESOURCE_LIST, []() -> Context* { return new ZvResourceList(); });
        f.add_context_allocator(ZV_KIND_RUNPOLICY, []() -> Context* { return new ZvRunpolicy(); });
        f.add_context_allocator(ZV_KIND_RUNCLASS, []() -> Context* { return new ZvRunclass(); });
        f.add_context_allocator(ZV_KIND_MACHINE_GROUP_INSTANCE, []() -> Context* { return new ZvMachineGroupInstance(); });
        f.add_context_allocator(ZV_KIND_MACHINE_GROUP, []() -> Context* { return new ZvMachineGroup(); });
    });
}

// Most codes name a member that is read and written directly. Running tasks and used CPUs go
// through a pair of functions, because the value sent is counted here while the value received is
// kept in a separate member. Adapters, resources and the run policy have no entry; encode and
// do_insert deal with them.
const FieldTable<ZvMachine>& ZvMachine::fields() {
    static const FieldTable<ZvMachine> f = {
        {ZV_MachineName, &ZvMachine::name_},
        {ZV_MachineScheddState, &ZvMachine::schedd_state_},
        {ZV_MachineStartdRunsHere, &ZvMachine::startd_runs_here_},
        {ZV_MachineScheddRunsHere, &ZvMachine::schedd_runs_here_},
        {ZV_MachineArch, &ZvMachine::arch_},
        {ZV_MachineCustomMetric, &ZvMachine::custom_metric_},
        {ZV_MachineDisk, &ZvMachine::disk_},
        {ZV_MachineCpus, &ZvMachine::cpus_},
        {ZV_MachineSpeed, &ZvMachine::speed_},
        {ZV_MachineRealMemory, &ZvMachine::real_memory_},
        {ZV_MachineTotalRealMemory, &ZvMachine::total_real_memory_},
        {ZV_MachineSwapSpace, &ZvMachine::swap_},
        {ZV_MachineLargePageSize, &ZvMachine::large_page_size_},
        {ZV_MachineLargePageCount, &ZvMachine::large_page_count_},
        {ZV_MachineSmtState, &ZvMachine::smt_state_},
        {ZV_MachineFeatureList, &ZvMachine::features_},
        {ZV_MachineKeyboardIdle, &ZvMachine::keyboard_idle_},
        {ZV_MachinePoolList, &ZvMachine::pools_},
        {ZV_MachineLoadAverage, &ZvMachine::load_avg_},
        {ZV_MachineSubnet, &ZvMachine::subnet_},
        {ZV_MachineReservationPermitted, &ZvMachine::reservation_permitted_},
        {ZV_MachineProvisionNode, &ZvMachine::provision_node_},
        {ZV_MachineTmp, &ZvMachine::tmp_},
        {ZV_MachineTimeStamp, &ZvMachine::time_stamp},
        {ZV_MachineMasterNodeExclusive, &ZvMachine::master_node_exclusive_},
        {ZV_MachineMaxJobsScheduled, &ZvMachine::max_jobs_scheduled_},
        {ZV_MachineEnforceResources, &ZvMachine::enforce_resources},
        {ZV_MachineCpusSizedByAll, &ZvMachine::cpus_sized_by_all},
        {ZV_MachineHeartbeatStatus, &ZvMachine::heartbeat_status_},
        {ZV_MachineAdapterStateChanged, &ZvMachine::adapter_state_changed},
        {ZV_MachineScheddFenced, &ZvMachine::schedd_fenced},
        {ZV_MachinePcellSupportType, &ZvMachine::pcell_support_type},
        {ZV_MachineOpSys, &ZvMachine::opsys_},
        {ZV_MachineStepList, &ZvMachine::step_list_},
        // Sent: the count of whoever sends the machine (the central manager's
        // own count of the tasks it runs there); received: kept as carried.
        {ZV_MachineRunningTasks, [](ZvMachine& m) { return m.running_task_count(); },
         [](ZvMachine& m, int v) { m.running_tasks_reported_ = v; }},
        {ZV_MachineTotalJobs, &ZvMachine::total_jobs},
        {ZV_MachinePendingJobs, &ZvMachine::pending_jobs},
        {ZV_MachineStartingJobs, &ZvMachine::starting_jobs},
        {ZV_MachineScheddRunningJobs, &ZvMachine::schedd_running_jobs},
        {ZV_MachineIdleJobs, &ZvMachine::idle_jobs},
        {ZV_MachineUnexpandedJobs, &ZvMachine::unexpanded_jobs},
        {ZV_MachineHeldJobs, &ZvMachine::held_jobs},
        {ZV_MachineRemovedJobs, &ZvMachine::removed_jobs},
        {ZV_MachineRemovePendingJobs, &ZvMachine::remove_pending_jobs},
        {ZV_MachineCompletedJobs, &ZvMachine::completed_jobs},
        {ZV_MachineStartdConfigTime, &ZvMachine::startd_configtime_},
        {ZV_MachineStartdRunning, &ZvMachine::startd_running_},
        {ZV_MachineStartdEnteredState, &ZvMachine::startd_enteredstate_},
        {ZV_MachineStartdState, &ZvMachine::startd_state_},
        {ZV_MachinePagesPagedIn, &ZvMachine::pages_paged_in_},
        {ZV_MachinePagesPagedOut, &ZvMachine::pages_paged_out_},
        {ZV_MachinePagesFreed, &ZvMachine::pages_freed_},
        {ZV_MachinePagesScanned, &ZvMachine::pages_scanned_},
        {ZV_MachineFreeRealMemory, &ZvMachine::free_real_memory_},
        {ZV_MachineHierarchicalLevelDelay, &ZvMachine::hier_delay_},
        {ZV_MachineLargePageFree, &ZvMachine::large_page_free_},
        {ZV_MachineStartdMicrosecTime, &ZvMachine::startd_microsec_},
        {ZV_MachineLevel, &ZvMachine::level_},
        {ZV_MachineAvailableCpus, &ZvMachine::available_cpus_},
        {ZV_MachineCpuMcms, &ZvMachine::cpu_mcms_},
        {ZV_MachineCpuCores, &ZvMachine::cpu_cores_},
        {ZV_MachineUsedCpus, [](ZvMachine& m) { return m.used_cpus(); },
         [](ZvMachine& m, std::vector<int> v) {
             // One number outside 0 to kMaxCpus - 1, or too many entries, refuses the whole list,
             // and the list reported before stays.
             if (v.size() > size_t(machine_limits::kMaxCpus)) return false;
             for (int c : v)
                 if (c < 0 || c >= machine_limits::kMaxCpus) return false;
             m.used_cpus_reported_ = std::move(v);
             return true;
         }},
    };
    return f;
}

ZvMachine::ZvMachine()
    : received_(CHANGE_CODES),
      resources_(new ZvResourceList()),
      steps_running(AMOUNT_IN_USE) {
    register_machine_model_kinds();
    // This reference is the machine's own and is released in the destructor.
    resources_->get_ref("ZvMachine::ZvMachine");
    set_machine_group(ZvMachineGroup::default_group());
}

ZvMachine::~ZvMachine() {
    // The machine leaves its group instance while its members are still whole; adapters and the
    // other held objects are released afterwards.
    if (mgi_) mgi_->delete_machine(this);
    clear_adapters();
    resources_->rel_ref("ZvMachine::~ZvMachine");
    if (runpolicy) runpolicy->rel_ref("ZvMachine::~ZvMachine");
    delete cpu_manager;
    delete mcm_manager;
    delete pcore_manager;
}

int ZvMachine::matches(Element* k) {
    string v;
    return k && k->get_string(v) && v == name_;
}

// Gives the known machine that a key names, or null if the key is no string or nothing is found.
// The reference from the lookup goes to the caller with the pointer. If the machine found is not a
// ZvMachine, that reference is dropped here, since the caller gets null and could not release it.
ZvMachine* ZvMachine::locate(Element* key) {
    string n;
    if (!key || !key->get_string(n)) return nullptr;
    Machine* m = Machine::find_machine(n.c_str(), 0);
    ZvMachine* z = dynamic_cast<ZvMachine*>(m);
    if (m && !z) m->rel_ref("ZvMachine::locate");
    return z;
}

// Sends the fields of the table first, then the held objects, each as a code followed by the
// object. Adapters go one by one under the same code, so a machine with two adapters sends
// ZV_MachineAdapterList twice and the receiver's do_insert runs for each. The first failed route
// ends the encoding with 0.
int ZvMachine::encode(ZvStream& s) {
    if (!Routed::encode(s)) return 0;
    for (ZvAdapter* a : adapters_) {
        int code = ZV_MachineAdapterList;
        Element* e = a;
        if (!s.route(code) || !s.route(e)) return 0;
    }
    int code = ZV_MachineResourceList;
    Element* r = resources_;
    // An empty list is not sent. The receiver then has no received bit for it and
    // copy_reported_from leaves the resources alone.
    if (resources_->count() > 0 && (!s.route(code) || !s.route(r))) return 0;
    if (runpolicy) {
        code = ZV_MachineRunpolicy;
        Element* p = runpolicy;
        if (!s.route(code) || !s.route(p)) return 0;
    }
    return 1;
}

Element* ZvMachine::fetch(ZV_Specification spec) {
    // The reservation list has no entry in the field table, so it is answered here.
    if (spec == ZV_MachineReservationList) return Element::allocate_array(reservations_);
    return Routed::fetch(spec);
}

int ZvMachine::do_insert(ZV_Specification spec, Element* e) {
    int code = spec;
    // The code is noted before its value is looked at. The first code after FIRST_CHANGE_CODE is
    // bit 0, and FIRST_CHANGE_CODE + CHANGE_CODES is the last bit, CHANGE_CODES - 1. received,
    // mark_changed and is_changed use the same numbering and must stay in step with it.
    if (code > FIRST_CHANGE_CODE && code <= FIRST_CHANGE_CODE + CHANGE_CODES) received_.set(code - FIRST_CHANGE_CODE - 1);
    switch (code) {
    case ZV_MachineName: {
        // A machine keeps its name: a record of another machine is refused.
        string n;
        if (!e || !e->get_string(n)) return 0;
        // A machine without a name takes the first one that arrives. read_report fills in the name
        // before decoding, so there the comparison holds from the start.
        if (name_.empty()) name_ = n;
        return n == name_;
    }
    case ZV_MachineAdapterList:
        return insert_adapter(e);
    case ZV_MachineResourceList:
        // Type and kind are checked first because static_cast itself checks nothing.
        if (!e || e->type() != ELEM_CONTEXT || e->sub_type() != ZV_KIND_RESOURCE_LIST) return 0;
        resources_->merge_from(*static_cast<ZvResourceList*>(e));
        return 1;
    case ZV_MachineRunpolicy:
        if (!e || e->type() != ELEM_CONTEXT || e->sub_type() != ZV_KIND_RUNPOLICY) return 0;
        setCurrentRunpolicy(static_cast<ZvRunpolicy*>(e));
        return 1;
    default:
        break;
    }
    return Routed::do_insert(spec, e);  // codes the table does not name are passed over
}

// Answers 1 if the checked values are in range, otherwise logs one of them and answers 0. Once
// `bad` is set the later checks are skipped, so the log names the first value found out of range
// even if several are.
int ZvMachine::verify_content() {
    using namespace machine_limits;
    const char* bad = nullptr;
    if (!real_ok(load_avg_)) bad = "load average";
    else if (!real_ok(speed_)) bad = "machine speed";
    else if (!cpus_ok(cpus_)) bad = "processor count";
    const struct {
        const char* what;
        int64_t value;
    } sizes[] = {{"disk", disk_},
                 {"swap space", swap_},
                 {"real memory", real_memory_},
                 {"total real memory", total_real_memory_},
                 {"free real memory", free_real_memory_},
                 {"large page size", large_page_size_},
                 {"large page count", large_page_count_},
                 {"free large pages", large_page_free_},
                 {"tmp space", tmp_},
                 {"pages freed", pages_freed_},
                 {"pages scanned", pages_scanned_},
                 {"pages paged in", pages_paged_in_},
                 {"pages paged out", pages_paged_out_}};
    for (const auto& sz : sizes)
        if (!bad && !size_ok(sz.value)) bad = sz.what;
    // The layout: at most kMaxCpus entries; CPU numbers, MCM ids and core
    // numbers below kMaxCpus (-1 for none).
    auto entries_ok = [](const std::vector<int>& v, int lowest) {
        // An empty list passes, so a record without a layout is not refused for that;
        // processor_layout then numbers the CPUs from the processor count.
        if (v.size() > (size_t)kMaxCpus) return false;
        for (int x : v)
            if (x < lowest || x >= kMaxCpus) return false;
        return true;
    };
    if (!bad && !entries_ok(available_cpus_, 0)) bad = "list of available CPUs";
    if (!bad && !entries_ok(cpu_mcms_, -1)) bad = "MCM of a CPU";
    if (!bad && !entries_ok(cpu_cores_, -1)) bad = "core of a CPU";
    if (!bad) return 1;
    dprintf_limited(nullptr, D_ALWAYS, "%s: the record of machine %s was refused: its %s is out of range.\n",
                    "int ZvMachine::verify_content()", name_.c_str(), bad);
    return 0;
}

// A processor manager's own count goes before the reported list, which only answers for a machine
// that has no manager.
std::vector<int> ZvMachine::used_cpus() const { return cpu_manager ? cpu_manager->used_cpus() : used_cpus_reported_; }

string ZvMachine::used_cpus_text() const {
    if (cpu_manager) return string(*cpu_manager);
    // The received bit tells an empty list that was reported from no report at all; in the second
    // case the text is empty.
    if (received(ZV_MachineUsedCpus)) return CpuManager::used_text(used_cpus_reported_);
    return string();
}

// Stores the layout and no more: the managers keep the former one until build_processor_managers
// runs. `mcms` and `cores` are indexed by CPU number, not by position in `available`.
void ZvMachine::set_processor_layout(std::vector<int> available, std::vector<int> mcms, std::vector<int> cores) {
    available_cpus_ = std::move(available);
    cpu_mcms_ = std::move(mcms);
    cpu_cores_ = std::move(cores);
}

namespace {
// The units of a per-CPU map (CPU number -> unit id, -1 none) over the
// offered CPUs, in the order of their lowest CPU.
std::vector<ProcessorLayout::Unit> units_of(const std::vector<int>& map, const std::vector<int>& cpus) {
    std::vector<ProcessorLayout::Unit> units;
    // `at` gives the position in `units` of an id already met. For CPUs 0, 1, 2, 3 and the map 5,
    // 5, -1, 2 the result is unit 5 with CPUs 0 and 1, then unit 2 with CPU 3; CPU 2 belongs to no
    // unit.
    std::map<int, size_t> at;
    for (int c : cpus) {
        // A CPU past the end of the map counts as having no unit, so a short or empty map is
        // allowed.
        if (c >= (int)map.size() || map[(size_t)c] < 0) continue;
        int id = map[(size_t)c];
        // emplace leaves an existing entry alone and returns its position. For a new id,
        // units.size() is taken before the push and is therefore the index the new unit gets.
        auto [it, fresh] = at.emplace(id, units.size());
        if (fresh) units.push_back({id, {}});
        units[it->second].cpus.push_back(c);
    }
    return units;
}
}  // namespace

ProcessorLayout ZvMachine::processor_layout() const {
    ProcessorLayout l;
    if (available_cpus_.empty()) {
        // Without a list of offered CPUs they are numbered from 0 up to the processor count, at
        // most kMaxCpus of them. A count of 0 gives an empty layout.
        for (int c = 0; c < cpus_ && c < machine_limits::kMaxCpus; ++c) l.cpus.push_back(c);
    } else {
        l.cpus = available_cpus_;
        // units_of relies on ascending order to list units by their lowest CPU, and a CPU named
        // twice must count once: 3, 1, 3 becomes 1, 3.
        std::sort(l.cpus.begin(), l.cpus.end());
        l.cpus.erase(std::unique(l.cpus.begin(), l.cpus.end()), l.cpus.end());
    }
    l.mcms = units_of(cpu_mcms_, l.cpus);
    l.cores = units_of(cpu_cores_, l.cpus);
    return l;
}

// Replaces all three managers, so whatever the old ones counted is gone. built_layout_ keeps the
// layout they were built from, and copy_reported_from compares it with the new one to avoid a
// needless rebuild.
void ZvMachine::build_processor_managers() {
    ProcessorLayout l = processor_layout();
    built_layout_ = l;
    delete cpu_manager;
    delete mcm_manager;
    delete pcore_manager;
    // The pointers are cleared before the early return; a machine without CPUs would otherwise
    // keep pointers to deleted managers.
    cpu_manager = nullptr;
    mcm_manager = nullptr;
    pcore_manager = nullptr;
    if (l.cpus.empty()) return;
    cpu_manager = CpuManager::allocate();
    cpu_manager->build(*this, l);
    // The MCM and core managers exist only if some offered CPU belongs to such a unit, so code
    // that uses them has to test for null.
    if (!l.mcms.empty()) {
        mcm_manager = McmManager::allocate();
        mcm_manager->build(*this, l);
    }
    if (!l.cores.empty()) {
        pcore_manager = PCoreManager::allocate();
        pcore_manager->build(*this, l);
    }
}

// Decodes a report into a new machine, so the known one stays untouched until the caller copies
// from the result. The machine is returned even if decoding failed; `read` carries the decoder's
// answer and has to be tested first.
Ref<ZvMachine> ZvMachine::read_report(ZvStream& s, const string& name, const char* label, int& read) {
    FixedShapeScope fixed;
    auto m = Ref<ZvMachine>::make(label);
    m->name_ = name;
    Element* e = m.get();
    read = Element::route_decode(s, e);
    return m;
}

// Joins the running steps, the adapters, the switch adapters behind a manager and the resources to
// the one table of virtual spaces, so that their planned use is counted over the same spaces.
// add_adapter does not do this, so an adapter added later waits for the next call.
void ZvMachine::join_planning_table() {
    const VirtualSpaces& t = virtual_spaces();
    steps_running.join(t);
    for (ZvAdapter* a : adapters_) {
        a->planned_use.join(t);
        if (a->isType(ZvAdapter::KIND_MANAGER))
            for (ZvSwitchAdapter* sw : static_cast<ZvAdapterManager*>(a)->managed()) sw->planned_use.join(t);
    }
    int cursor = 0;
    for (ZvResource* r = resources_->getFirstResource(cursor); r; r = resources_->getNextResource(cursor))
        r->used.join(t);
}

// Updates the adapter of the same name and kind in place, which keeps pointers to it good, or else
// adds the new one. An adapter of the same name but another kind is a separate entry. Answers 0
// for an element that is no adapter and for a new adapter when the list is full.
int ZvMachine::insert_adapter(Element* e) {
    if (!e || e->type() != ELEM_CONTEXT) return 0;
    int k = e->sub_type();
    if (k != ZV_KIND_ADAPTER && k != ZV_KIND_SWITCH_ADAPTER && k != ZV_KIND_ADAPTER_MANAGER) return 0;
    ZvAdapter* in = static_cast<ZvAdapter*>(e);
    for (ZvAdapter* a : adapters_) {
        if (a->adapterName() == in->adapterName() && a->sub_type() == in->sub_type()) {
            a->copy_values(*in);
            a->make_current();
            // The keys contain the network type, which the copied values can change.
            file_adapter_keys();
            return 1;
        }
    }
    // The limit stops new adapters only; a listed one has been updated above, even in a full list.
    if ((int)adapters_.size() >= MAX_ADAPTERS) return 0;
    add_adapter(in);
    return 1;
}

// Takes a reference that clear_adapters or scrubAdapterList releases. Nothing is checked for
// duplicates here, so callers look for the adapter first.
void ZvMachine::add_adapter(ZvAdapter* a) {
    if (!a) return;
    a->get_ref("ZvMachine::add_adapter");
    a->make_current();
    adapters_.push_back(a);
    file_adapter_keys();
}

// Rebuilds the table of interned name and type ids from adapters_. The table holds plain pointers,
// so a change of adapters_ has to be followed by a call. If there are more than MOST adapters, or
// an id is NONE, the table stops at that point and is marked incomplete; an adapter absent from it
// may then still be in adapters_.
void ZvMachine::file_adapter_keys() {
    AdapterKeys k;
    for (ZvAdapter* a : adapters_) {
        int name = resource_ids::intern(a->adapterName());
        int type = resource_ids::intern(a->networkType());
        if (k.count == AdapterKeys::MOST || name == resource_ids::NONE || type == resource_ids::NONE) {
            k.complete = false;
            break;
        }
        k.key[k.count++] = {name, type, a};
    }
    adapter_keys_ = k;
}

ZvAdapter* ZvMachine::find_adapter(const string& name) const {
    for (ZvAdapter* a : adapters_)
        if (a->adapterName() == name) return a;
    return nullptr;
}

void ZvMachine::clear_adapters() {
    // The list is emptied and the keys are filed anew before the releases, so neither points to an
    // adapter that a release destroys.
    std::vector<ZvAdapter*> v;
    v.swap(adapters_);
    file_adapter_keys();
    for (ZvAdapter* a : v) a->rel_ref("ZvMachine::clear_adapters");
}

// Drops the adapters that were made not current and have not been marked since, and returns how
// many went. A manager first scrubs the adapters it manages: one that drops two of them and is not
// current itself adds 3.
int ZvMachine::scrubAdapterList() {
    std::vector<ZvAdapter*> keep;
    int dropped = 0;
    for (ZvAdapter* a : adapters_) {
        if (a->isType(ZvAdapter::KIND_MANAGER)) dropped += static_cast<ZvAdapterManager*>(a)->scrubManaged();
        if (a->isCurrent()) {
            keep.push_back(a);
        } else {
            a->rel_ref("ZvMachine::scrubAdapterList");
            ++dropped;
        }
    }
    // adapters_ still holds the released pointers until this swap, and the keys until they are
    // filed again.
    adapters_.swap(keep);
    file_adapter_keys();
    return dropped;
}

// Takes a reference to the new policy and releases the former one; null leaves the machine without
// a policy.
void ZvMachine::setCurrentRunpolicy(ZvRunpolicy* p) {
    if (p == runpolicy) return;
    if (p) p->get_ref("ZvMachine::setCurrentRunpolicy");
    if (runpolicy) runpolicy->rel_ref("ZvMachine::setCurrentRunpolicy");
    runpolicy = p;
    // The flag is worked out here, so a policy needs its machine mode set before it is passed in.
    // Relaxed order makes the flag itself atomic but does not order access to the policy's other
    // data.
    mode_exclusive_.store(p && strcmpx(p->machine_mode().c_str(), "exclusive") == 0, std::memory_order_relaxed);
}

// A code outside the tracked range answers false, which lets copy_fields_from ask about whatever
// code the table holds.
bool ZvMachine::received(int code) const {
    int bit = code - FIRST_CHANGE_CODE - 1;
    return bit >= 0 && bit < received_.size() && received_.test(bit);
}

// Names the codes that a machine's own report does not overwrite: its name, the schedd's state and
// values such as those configure sets. A code not listed here, like the processor count, is
// replaced by the reported value even if the stanza gave one.
bool ZvMachine::kept_from_reports(int code) {
    switch (code) {
    case ZV_MachineName:
    case ZV_MachineScheddState:
    case ZV_MachineStartdRunsHere:
    case ZV_MachineScheddRunsHere:
    case ZV_MachineReservationPermitted:
    case ZV_MachineProvisionNode:
    case ZV_MachineTimeStamp:
    case ZV_MachineMasterNodeExclusive:
    case ZV_MachineMaxJobsScheduled:
    case ZV_MachineEnforceResources:
    case ZV_MachineCpusSizedByAll:
    case ZV_MachineScheddFenced:
        return true;
    default:
        return false;
    }
}

// Copies the table's fields that `wanted` accepts and the report carried. Each value is fetched
// from both machines as an element and compared; an equal one is passed over, so it does not show
// up as a change.
void ZvMachine::copy_fields_from(ZvMachine& report, bool (*wanted)(int code)) {
    for (const Field<ZvMachine>& f : fields().fields()) {
        if (!wanted(f.spec()) || !report.received(f.spec())) continue;
        Element* theirs = f.fetch(report);
        // A report's running tasks are compared with the count a report
        // left, not with the one this machine sends.
        Element* mine = f.spec() == ZV_MachineRunningTasks ? Element::allocate_int(running_tasks_reported_)
                                                           : f.fetch(*this);
        // Arrays of these two forms are not compared: one that the report carries is inserted
        // again and, if accepted, marked as changed even when its contents are the same.
        bool array = theirs && (theirs->form() == ELEM_FORM_ARRAY || theirs->form() == ELEM_FORM_INT64_ARRAY);
        bool same = theirs && mine && theirs->type() == mine->type() && theirs->form() == mine->form() && !array &&
                    theirs->equals(mine) != 0;
        // The mark depends on the insert, since a field may refuse its value, as the used CPUs do
        // for a number out of range.
        if (!same && theirs && f.insert(*this, theirs)) mark_changed(f.spec());
        if (theirs) theirs->deallocate();
        if (mine) mine->deallocate();
    }
}

bool ZvMachine::reported_by_schedd(int code) {
    // The job counts are recognised as one run of codes from ZV_MachineTotalJobs to
    // ZV_MachineCompletedJobs. A code placed between these two would be taken from the schedd's
    // report as well.
    return code == ZV_MachineScheddState || (code >= ZV_MachineTotalJobs && code <= ZV_MachineCompletedJobs);
}

void ZvMachine::copy_schedd_report_from(ZvMachine& report) { copy_fields_from(report, &reported_by_schedd); }

// Takes over a machine's own report. The plain fields come first because they hold the processor
// layout that is compared further down.
void ZvMachine::copy_reported_from(ZvMachine& report) {
    copy_fields_from(report, [](int code) { return !kept_from_reports(code); });
    if (report.received(ZV_MachineAdapterList)) {
        // The report lists the machine's adapters: those it leaves out go.
        for (ZvAdapter* a : adapters_) a->make_not_current();
        // insert_adapter marks each adapter it accepts as current again. The unmarked ones stay in
        // adapters_ until scrubAdapterList runs. A new adapter is shared with the report, under a
        // reference of this machine.
        for (ZvAdapter* a : report.adapters_) insert_adapter(a);
    }
    if (report.received(ZV_MachineResourceList)) resources_->merge_from(*report.resources_);
    if (report.received(ZV_MachineRunpolicy) && report.runpolicy) take_reported_classes(*report.runpolicy);
    // The processor managers follow the reported layout; an unchanged
    // layout keeps them and what they count.
    if (!cpu_manager || !(processor_layout() == built_layout_)) build_processor_managers();
    // This comes last because the adapters and resources taken over above may be new and not yet
    // joined.
    join_planning_table();
}

// Copies only the usage of the classes: starters in use, flags and step names. Classes are neither
// added nor removed, so the configured policy decides which ones exist; without a policy each
// reported class is logged and skipped.
void ZvMachine::take_reported_classes(const ZvRunpolicy& reported) {
    for (ZvRunclass* in : reported.runclasses()) {
        ZvRunclass* mine = runpolicy ? runpolicy->runclass(in->name().c_str()) : nullptr;
        if (!mine) {
            dprintf_limited(name_.c_str(), D_ALWAYS,
                            "Machine %s reports class %s, which its configured run policy does not list; the class "
                            "is skipped.\n",
                            name_.c_str(), in->name().c_str());
            continue;
        }
        mine->set_starters_in_use(in->starters_in_use());
        mine->set_flags(in->flags());
        mine->set_step_names(in->step_names());
    }
}

// Codes outside the tracked range are ignored. A mark stays until clear_changes resets them all.
void ZvMachine::mark_changed(int code) {
    int bit = code - FIRST_CHANGE_CODE - 1;
    if (bit >= 0 && bit < CHANGE_CODES) changed_.set((size_t)bit);
}

bool ZvMachine::is_changed(int code) const {
    int bit = code - FIRST_CHANGE_CODE - 1;
    return bit >= 0 && bit < CHANGE_CODES && changed_.test((size_t)bit);
}

void ZvMachine::clear_changes() { changed_.reset(); }

// Changes are tracked by code, so each setter has to pass the code that the field table lists for
// the same member.
void ZvMachine::set_disk(int64_t v) { set_value(disk_, v, ZV_MachineDisk); }
void ZvMachine::set_custom_metric(int v) { set_value(custom_metric_, v, ZV_MachineCustomMetric); }
void ZvMachine::set_architecture(const string& v) { set_value(arch_, v, ZV_MachineArch); }
void ZvMachine::set_startd_state(const string& v) { set_value(startd_state_, v, ZV_MachineStartdState); }
void ZvMachine::set_startd_running(int v) { set_value(startd_running_, v, ZV_MachineStartdRunning); }
void ZvMachine::set_startd_enteredstate(int v) { set_value(startd_enteredstate_, v, ZV_MachineStartdEnteredState); }
void ZvMachine::set_startd_microsec_time(int v) { set_value(startd_microsec_, v, ZV_MachineStartdMicrosecTime); }
void ZvMachine::set_startd_configtime(int v) { set_value(startd_configtime_, v, ZV_MachineStartdConfigTime); }
void ZvMachine::set_pages_scanned(int64_t v) { set_value(pages_scanned_, v, ZV_MachinePagesScanned); }
void ZvMachine::set_pages_paged_out(int64_t v) { set_value(pages_paged_out_, v, ZV_MachinePagesPagedOut); }
void ZvMachine::set_pages_paged_in(int64_t v) { set_value(pages_paged_in_, v, ZV_MachinePagesPagedIn); }
void ZvMachine::set_pages_freed(int64_t v) { set_value(pages_freed_, v, ZV_MachinePagesFreed); }
void ZvMachine::set_opsys(const string& v) { set_value(opsys_, v, ZV_MachineOpSys); }
void ZvMachine::set_master_node_exclusive(int v) {
    set_value(master_node_exclusive_, v, ZV_MachineMasterNodeExclusive);
}
void ZvMachine::set_load_average(double v) { set_value(load_avg_, v, ZV_MachineLoadAverage); }
void ZvMachine::set_large_page_free(int64_t v) { set_value(large_page_free_, v, ZV_MachineLargePageFree); }
void ZvMachine::set_free_real_memory(int64_t v) { set_value(free_real_memory_, v, ZV_MachineFreeRealMemory); }
void ZvMachine::set_tmp(int64_t v) { set_value(tmp_, v, ZV_MachineTmp); }
void ZvMachine::set_hierarchical_level_delay(double v) {
    // A negative delay is stored as none: -0.5 becomes 0.0, while 1.5 is kept.
    set_value(hier_delay_, v < 0 ? 0.0 : v, ZV_MachineHierarchicalLevelDelay);
}
void ZvMachine::set_keyboard_idle(int v) { set_value(keyboard_idle_, v, ZV_MachineKeyboardIdle); }
void ZvMachine::set_cpus(int v) { set_value(cpus_, v, ZV_MachineCpus); }
void ZvMachine::set_machine_speed(double v) { set_value(speed_, v, ZV_MachineSpeed); }
void ZvMachine::set_real_memory(int64_t v) { set_value(real_memory_, v, ZV_MachineRealMemory); }
void ZvMachine::set_total_real_memory(int64_t v) { set_value(total_real_memory_, v, ZV_MachineTotalRealMemory); }
void ZvMachine::set_swap_space(int64_t v) { set_value(swap_, v, ZV_MachineSwapSpace); }
void ZvMachine::set_large_page_size(int64_t v) { set_value(large_page_size_, v, ZV_MachineLargePageSize); }
void ZvMachine::set_large_page_count(int64_t v) { set_value(large_page_count_, v, ZV_MachineLargePageCount); }
void ZvMachine::set_feature_list(const std::vector<string>& v) { set_value(features_, v, ZV_MachineFeatureList); }
void ZvMachine::set_pool_list(const std::vector<int>& v) { set_value(pools_, v, ZV_MachinePoolList); }
void ZvMachine::set_subnet(const string& v) { set_value(subnet_, v, ZV_MachineSubnet); }
void ZvMachine::set_startd_runs_here(int v) { set_value(startd_runs_here_, v, ZV_MachineStartdRunsHere); }
void ZvMachine::set_schedd_runs_here(int v) { set_value(schedd_runs_here_, v, ZV_MachineScheddRunsHere); }

// Null empties the list. The list is cleared before the copy, so `v` must not point to step_list_
// itself. This function and the ones below that add or remove steps do not mark the step list as
// changed.
void ZvMachine::set_step_list(const std::vector<string>* v) {
    step_list_.clear();
    if (v) step_list_ = *v;
}
void ZvMachine::append_step_list(const std::vector<string>& v) { step_list_.insert(step_list_.end(), v.begin(), v.end()); }
void ZvMachine::append_step(const string& step, size_t first_room) {
    // A machine's steps arrive one a start: the list starts with room for a
    // few, not one.
    constexpr size_t kFirstRoom = 8, kMostFirstRoom = 512;
    // The hint counts only while the list has no storage, and is held between 8 and 512: 0 gives
    // 8, 100 stays 100, 2000 gives 512. Capacity is tested rather than emptiness, so a list whose
    // steps have all gone keeps the room it has.
    if (step_list_.capacity() == 0) step_list_.reserve(std::clamp(first_room, kFirstRoom, kMostFirstRoom));
    step_list_.push_back(step);
}
// Removes each entry equal to the step and returns how many there were, 0 if it was not listed.
size_t ZvMachine::remove_step(const string& step) { return std::erase(step_list_, step); }

// Applies a machine stanza; null changes nothing. The run policy and the resources are replaced as
// a whole, while known adapters are kept and updated. The processor count has to be set before the
// resources, because ConsumableCpus(ALL) is sized from it.
void ZvMachine::configure(const ZvConfig& cfg, const ZvStanza* m) {
    if (!m) return;
    set_master_node_exclusive(m->get_bool("master_node_exclusive") ? 1 : 0);
    max_jobs_scheduled_ = m->get_int("max_jobs_scheduled");
    startd_runs_here_ = m->get_bool("startd_runs_here") ? 1 : 0;
    schedd_runs_here_ = m->get_bool("schedd_runs_here") ? 1 : 0;
    reservation_permitted_ = m->get_bool("reservation_permitted") ? 1 : 0;
    // Negative: not set (the cloud server list keeps the machine as it is).
    provision_node_ = m->get_int("provisioning");
    set_feature_list(m->get_list("feature"));
    // From here to the operating system a value is taken only if the stanza gives one, that is,
    // one not negative or not empty. Otherwise the machine keeps what it has, for instance from a
    // report.
    if (m->get_int("cpus") >= 0) set_cpus(m->get_int("cpus"));
    if (m->get_int64("memory") >= 0) set_real_memory(m->get_int64("memory"));
    if (m->get_int64("disk") >= 0) set_disk(m->get_int64("disk"));
    if (m->get_int64("swap") >= 0) set_swap_space(m->get_int64("swap"));
    if (!m->get_string("arch").empty()) set_architecture(m->get_string("arch"));
    if (!m->get_string("opsys").empty()) set_opsys(m->get_string("opsys"));
    enforce_resources = cfg.cluster().enforce_resources() ? 1 : 0;

    // Run policy: classes with their initiators, starters, START, mode.
    ZvRunpolicy* p = new ZvRunpolicy();
    p->set_max_starters(m->get_int("max_starters"));
    p->set_max_dstg_starters(m->get_int("max_dstg_starters"));
    p->set_machine_mode(m->get_string("machine_mode"));
    if (const ExprStatement* st = m->get_expr("start"); st && st->expr)
        p->set_start(st->expr->to_string());
    for (auto& [cls, n] : m->get_amounts("class")) {
        // The first entry for a class counts: with 2 and then 3 for the same class, the class
        // keeps 2.
        ZvRunclass* existing = p->runclass(cls);
        if (existing) continue;
        ZvRunclass* rc = new ZvRunclass(cls, (int)n);
        p->add_runclass(rc);
    }
    // The policy is made current only when filled, since its machine mode is read there. Its
    // classes are new objects without the usage noted in the former ones; the next report brings
    // that again.
    setCurrentRunpolicy(p);

    // Consumable resources; ConsumableCpus(ALL) follows the processor count.
    ZvResourceList fresh;
    // The list is a local object. Holding a reference keeps its count above zero if one is taken
    // and dropped again while it is in use.
    fresh.get_ref("ZvMachine::configure");
    cpus_sized_by_all = 0;
    // The ALL form is looked for among the plain words before the amounts are read, so that it
    // takes precedence over a number given for ConsumableCpus.
    for (const string& w : m->get_list("resources")) {
        if (stricmp(w.c_str(), "ConsumableCpus(ALL)") == 0) {
            ZvResource* r = new ZvResource("ConsumableCpus", cpus_);
            r->set_sized_by_all(true);
            cpus_sized_by_all = 1;
            fresh.add(r);
        }
    }
    for (auto& [name, amount] : m->get_amounts("resources")) {
        if (name == "ConsumableCpus" && cpus_sized_by_all) continue;
        // The first amount given for a resource counts; later ones of the same name are skipped.
        if (fresh.find(name)) continue;
        fresh.add(new ZvResource(name, amount));
    }
    // The contents are replaced and not the list object, so pointers to the machine's resource
    // list stay good.
    resources_->replace_from(fresh);
    fresh.clear();

    // Adapters of the adapter stanzas.
    for (const string& an : m->get_list("adapter_stanzas")) {
        const ZvStanza* as = cfg.stanza(an, STANZA_ADAPTER);
        if (!as) continue;
        string dev = as->get_string("adapter_name");
        // A stanza without an adapter_name uses its own name as the device name.
        if (dev.empty()) dev = an;
        ZvAdapter* a = find_adapter(dev);
        // An adapter already known, perhaps from a report, keeps its kind and windows and takes
        // only the network id and the current mark. A new one becomes a switch adapter if the
        // stanza gives it a positive number of windows, otherwise a plain adapter.
        if (!a) {
            if (as->get_int("max_windows") > 0) {
                auto* sw = new ZvSwitchAdapter(dev, as->get_string("network_type"));
                sw->windows.set_count(as->get_int("max_windows"));
                a = sw;
            } else {
                a = new ZvAdapter(dev, as->get_string("network_type"));
            }
            add_adapter(a);
        }
        a->set_network_id(as->get_int("logical_id"));
        a->make_current();
    }
    // Records which generation of the configuration the machine now reflects, after the rest has
    // been applied.
    config_count.set(cfg.generation());
}

// Answers true with the value in `out`, or false with `out` untouched if the name is unknown.
// Built-in names are compared without regard to case and come before resources, so a resource
// called Memory would not be reached. MachineMode without a run policy goes on to the resource
// lookup.
bool MachineExprContext::fetch(const string& name, ExprValue& out) const {
    const char* n = name.c_str();
    // A name of another length or first letter is passed over without a
    // comparison of its letters (every variable's name begins with one).
    const size_t len = std::strlen(n);
    // Setting bit 0x20 makes an ASCII capital small: M (0x4D) becomes m (0x6D), and m stays as it
    // is. This is a quick filter only, and strncasecmp decides. An empty name has length 0 and
    // matches none of the words.
    const char first = (char)(n[0] | 0x20);
    auto is = [n, len, first](std::string_view w) {
        return w.size() == len && (char)(w[0] | 0x20) == first && strncasecmp(n, w.data(), len) == 0;
    };
    if (is("Machine") || is("Name")) out = ExprValue::of_string(m_.name().str());
    else if (is("Arch")) out = ExprValue::of_string(m_.get_arch().str());
    else if (is("OpSys")) out = ExprValue::of_string(m_.get_opsys().str());
    else if (is("LoadAvg")) out = ExprValue::of_float(m_.get_load_average());
    else if (is("Cpus")) out = ExprValue::of_int(m_.get_cpus());
    else if (is("Memory")) out = ExprValue::of_int(m_.get_real_memory());
    else if (is("TotalMemory")) out = ExprValue::of_int(m_.get_total_real_memory());
    else if (is("Disk")) out = ExprValue::of_int(m_.get_disk());
    else if (is("VirtualMemory")) out = ExprValue::of_int(m_.get_swap_space());
    else if (is("KeyboardIdle")) out = ExprValue::of_int(m_.get_keyboard_idle());
    else if (is("Tmp")) out = ExprValue::of_int(m_.get_tmp());
    else if (is("Speed")) out = ExprValue::of_float(m_.get_machine_speed());
    else if (is("CustomMetric")) out = ExprValue::of_int(m_.get_custom_metric());
    else if (is("FreeRealMemory")) out = ExprValue::of_int(m_.get_free_real_memory());
    else if (is("State")) out = ExprValue::of_string(m_.startd_state().str());
    else if (is("MachineMode") && m_.runpolicy) out = ExprValue::of_string(m_.runpolicy->machine_mode().str());
    else if (is("Feature")) {
        // The value is made from the address of features_, a member, because a local list would
        // end with this call. Each fetch of Feature fills it anew.
        features_.clear();
        for (const string& f : m_.get_feature_list()) features_.push_back(f.str());
        out = ExprValue::of_list(&features_);
    } else if (ZvResource* r = m_.resources().find(n)) {
        // A resource answers with its initial value, not with what running steps have left of it.
        out = ExprValue::of_int(r->initial_value());
    } else {
        return false;
    }
    return true;
}
