// ZvMachine: a configured machine with what its startd and schedd report:
// state texts and times, load, memory, disk, processors, its adapters,
// consumable resources, run policy and processor managers, the flags word
// the central manager assigns, and the set of attributes changed since it
// was last cleared.
//
// Stream form: the attribute form of its field table (one attribute per
// reported value, the processor layout among them), then one
// MachineAdapterList attribute per adapter, a MachineResourceList and a
// MachineRunpolicy context when it has them.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <vector>

#include "util/ResourceAmount.h"
#include "zvapi/config/Expr.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/BitVector.h"
#include "zvapi/model/machine/Machine.h"
#include "zvapi/model/machine/ProcessorManagers.h"
#include "zvapi/model/machine/ZvAdapter.h"
#include "zvapi/model/machine/ZvMachineGroup.h"
#include "zvapi/model/machine/ZvResource.h"
#include "zvapi/model/machine/ZvRunpolicy.h"
#include "zvapi/net/FieldTable.h"

// Heartbeat status of a machine.
typedef int HeartbeatStatus_t;
constexpr HeartbeatStatus_t HB_UNKNOWN = 0;
constexpr HeartbeatStatus_t HB_UP = 1;
constexpr HeartbeatStatus_t HB_DOWN = 2;

// Schedd states as reported.
constexpr int SCHEDD_AVAIL = 0;
constexpr int SCHEDD_DRAINED = 1;
constexpr int SCHEDD_DRAINING = 2;
constexpr int SCHEDD_FLUSHED = 3;
constexpr int SCHEDD_FLUSHING = 4;
constexpr int SCHEDD_DOWN = 7;

// Registers the context kinds of the machine model with the factory (done
// by the first ZvMachine made; idempotent).
void register_machine_model_kinds();

class ZvMachine : public Routed<ZvMachine, Machine> {
public:
    static constexpr int MAX_ADAPTERS = 1024;
    static constexpr int FIRST_CHANGE_CODE = 25000;
    static constexpr int CHANGE_CODES = 200;

    ZvMachine();
    ~ZvMachine() override;

    int sub_type() const override { return ZV_KIND_MACHINE; }
    const char* type_name() const override { return "ZvMachine"; }
    static const FieldTable<ZvMachine>& fields();
    // The adapters, resources and run policy follow the fields.
    int encode(ZvStream& s) override;
    Element* fetch(ZV_Specification spec) override;
    using Routed::fetch;
    int do_insert(ZV_Specification spec, Element* e) override;
    // Refuses a record whose reported numbers are out of the bounds of
    // MachineLimits.h.
    int verify_content() override;
    Element* key() override { return Element::allocate_string(name_); }
    int matches(Element* k) override;
    // The filed machine a key (its name) names, with a reference for the
    // caller; null when none (lists of machines locate their members).
    static ZvMachine* locate(Element* key);
    // A located machine is the filed one: what a peer sends with its name
    // in a list (a job's node machines) never changes it.
    static constexpr bool kSharedWhenLocated = true;

    // ---- configuration: values of the machine stanza (run policy, classes,
    // features, resources, adapters, limits); marks the machine current.
    void configure(const ZvConfig& cfg, const ZvStanza* stanza);
    bool isCurrent() const { return ZvConfig::isCurrent(config_count); }

    // ---- a report decoded into a scratch machine: the attributes it
    // carried, copied through the setters (so changes are marked), its
    // adapters merged (made current; when it carries adapters, the others
    // are no longer current and scrubAdapterList drops them), its
    // resources merged, and the state of its run classes taken.
    void copy_reported_from(ZvMachine& report);
    // The configuration owns the run policy (limits, expressions, mode,
    // classes and their initiators). A report changes, for each class the
    // configured policy lists, only the starters in use, the class flags and
    // the step names; a class the policy does not list is logged and
    // skipped.
    void take_reported_classes(const ZvRunpolicy& reported);
    // Reads a report of the named machine into a scratch machine (not
    // filed; a record naming another machine is refused); `read` is the
    // decode's result. It takes no lock: the amounts it builds (the
    // machine's, its adapters', its resources') keep the fixed shape of one
    // space (FixedShapeScope) and join the planning table in
    // copy_reported_from.
    static Ref<ZvMachine> read_report(ZvStream& s, const string& name, const char* label, int& read);
    // Moves the amounts of the machine, its adapters (managed ones too) and
    // its resources onto the planning table; those built from a report join
    // it here. The caller holds "serverpath", which the planner holds for
    // writing while it changes the table.
    void join_planning_table();
    // A schedd report: only the schedd's own values it carried (the schedd
    // state and the job counts) are taken.
    static bool reported_by_schedd(int code);
    void copy_schedd_report_from(ZvMachine& report);
    // Values the configuration, the master or the daemon own: a startd
    // report never changes them (name, schedd state, runs-here values,
    // reservation permission, provisioning, time stamp, master-node
    // exclusiveness, max jobs scheduled, enforcement, ALL sizing, fencing).
    static bool kept_from_reports(int code);
    bool received(int code) const;
    // Drops the adapters (and managed adapters) that are not current.
    int scrubAdapterList();

    // ---- changed-attributes set
    void mark_changed(int code);
    bool is_changed(int code) const;
    void clear_changes();
    int changed_count() const { return (int)changed_.count(); }

    // ---- setters that mark their change code when the value differs
    void set_disk(int64_t v);
    void set_custom_metric(int v);
    void set_architecture(const string& v);
    void set_startd_state(const string& v);
    void set_startd_running(int v);
    void set_startd_enteredstate(int v);
    void set_startd_microsec_time(int v);
    void set_startd_configtime(int v);
    void set_pages_scanned(int64_t v);
    void set_pages_paged_out(int64_t v);
    void set_pages_paged_in(int64_t v);
    void set_pages_freed(int64_t v);
    void set_opsys(const string& v);
    void set_master_node_exclusive(int v);
    void set_load_average(double v);
    void set_large_page_free(int64_t v);
    void set_free_real_memory(int64_t v);
    void set_tmp(int64_t v);
    void set_hierarchical_level_delay(double v);
    void set_keyboard_idle(int v);
    void set_cpus(int v);
    void set_machine_speed(double v);
    void set_real_memory(int64_t v);
    void set_total_real_memory(int64_t v);
    void set_swap_space(int64_t v);
    void set_large_page_size(int64_t v);
    void set_large_page_count(int64_t v);
    void set_feature_list(const std::vector<string>& v);
    void set_pool_list(const std::vector<int>& v);
    void set_subnet(const string& v);
    void set_startd_runs_here(int v);
    void set_schedd_runs_here(int v);
    void set_step_list(const std::vector<string>* v);
    void append_step_list(const std::vector<string>& v);
    // Drops every entry of the step from the list, keeping the others' order;
    // how many it dropped.
    size_t remove_step(const string& step);
    // The list starts with room for `first_room` steps (at least a few).
    void append_step(const string& step, size_t first_room = 0);
    // A caller filing one step on many machines fetches ahead the list's
    // place, then the end that append_step writes (always inlined: the
    // compiler drops a call that only prefetches).
    [[gnu::always_inline]] void prefetch_step_list() const { __builtin_prefetch(&step_list_); }
    [[gnu::always_inline]] void prefetch_step_list_end() const {
        __builtin_prefetch(step_list_.data() + step_list_.size(), 1);
    }

    // ---- getters
    int schedd_state() const { return schedd_state_; }
    void set_schedd_state(int s) { schedd_state_ = s; }
    const string& startd_state() const { return startd_state_; }
    double get_load_average() const { return load_avg_; }
    // Fetches ahead the load average and the change marks beside it.
    void prefetch_load() const { __builtin_prefetch(&load_avg_); }
    int64_t get_disk() const { return disk_; }
    int64_t get_swap_space() const { return swap_; }
    int get_cpus() const { return cpus_; }
    int64_t get_real_memory() const { return real_memory_; }
    int64_t get_total_real_memory() const { return total_real_memory_; }
    int64_t get_large_page_size() const { return large_page_size_; }
    int64_t get_large_page_count() const { return large_page_count_; }
    int get_startd_configtime() const { return startd_configtime_; }
    int get_startd_microsec_time() const { return startd_microsec_; }
    int get_startd_running() const { return startd_running_; }
    int get_startd_enteredstate() const { return startd_enteredstate_; }
    int get_smt_state() const { return smt_state_; }
    void set_smt_state(int s) { smt_state_ = s; }
    int get_keyboard_idle() const { return keyboard_idle_; }
    int64_t get_tmp() const { return tmp_; }
    const string& get_arch() const { return arch_; }
    const string& get_opsys() const { return opsys_; }
    const string& level() const { return level_; }
    void set_level(const string& v) { set_value(level_, v, ZV_MachineLevel); }
    int get_custom_metric() const { return custom_metric_; }
    double get_machine_speed() const { return speed_; }
    int64_t get_free_real_memory() const { return free_real_memory_; }
    int64_t get_large_page_free() const { return large_page_free_; }
    int64_t get_pages_freed() const { return pages_freed_; }
    int64_t get_pages_scanned() const { return pages_scanned_; }
    int64_t get_pages_paged_in() const { return pages_paged_in_; }
    int64_t get_pages_paged_out() const { return pages_paged_out_; }
    const string& get_subnet() const { return subnet_; }
    const std::vector<string>& get_feature_list() const { return features_; }
    const std::vector<int>& get_pool_list() const { return pools_; }
    int get_provision_node() const { return provision_node_; }
    void set_provision_node(int v) { provision_node_ = v; }
    double get_hierarchical_level_delay() const { return hier_delay_; }
    int get_master_node_exclusive() const { return master_node_exclusive_; }
    int get_max_jobs_scheduled() const { return max_jobs_scheduled_; }
    int get_startd_runs_here() const { return startd_runs_here_; }
    int get_schedd_runs_here() const { return schedd_runs_here_; }
    int get_reservation_permitted() const { return reservation_permitted_; }
    const std::vector<string>& step_list() const { return step_list_; }
    const std::vector<string>& get_reservation_list() const { return reservations_; }
    std::vector<string>& reservation_list() { return reservations_; }

    // Heartbeat status (HB_*).
    virtual HeartbeatStatus_t machineHeartbeatStatusValue() const { return heartbeat_status_; }
    virtual void setMachineHeartbeatStatusValue(HeartbeatStatus_t v) { heartbeat_status_ = v; }

    // ---- the startd's machine-group instance and the configured machine
    // group it is filed in (the default group unless configured)
    const Ref<ZvMachineGroupInstance>& get_machine_group_instance() const { return mgi_; }
    void set_machine_group_instance(ZvMachineGroupInstance* i) {
        mgi_ = Ref<ZvMachineGroupInstance>(i, "ZvMachine::machine_group_instance");
    }
    const Ref<ZvMachineGroup>& get_machine_group() const { return configured_group_; }
    void set_machine_group(ZvMachineGroup* g) { configured_group_ = Ref<ZvMachineGroup>(g, "ZvMachine::machine_group"); }

    // ---- adapters: the machine's list (each holds a reference)
    const std::vector<ZvAdapter*>& adapters() const { return adapters_; }
    int adapter_count() const { return (int)adapters_.size(); }
    void add_adapter(ZvAdapter* a);
    ZvAdapter* find_adapter(const string& name) const;
    // The list's summary for the checks of node selection, in list order:
    // each adapter with the ids (resource_ids) of its adapter name and its
    // network type. Filed again wherever the list changes or an adapter of
    // it takes a report's values (file_adapter_keys), and nowhere else. Not
    // complete when the list has more adapters than it holds or a name has
    // no id: the checks then walk the list.
    struct AdapterKey {
        int name_id;
        int type_id;
        ZvAdapter* adapter;
    };
    struct AdapterKeys {
        static constexpr int MOST = 4;
        int count = 0;
        bool complete = true;
        AdapterKey key[MOST] = {};
    };
    const AdapterKeys& adapter_keys() const { return adapter_keys_; }

    // ---- processor layout as reported: the CPU numbers offered (empty: 0
    // .. cpus-1), and per CPU number its MCM id and its physical core (-1:
    // none; empty: the machine reports no MCMs or no cores).
    const std::vector<int>& available_cpus() const { return available_cpus_; }
    const std::vector<int>& cpu_mcms() const { return cpu_mcms_; }
    const std::vector<int>& cpu_cores() const { return cpu_cores_; }
    void set_processor_layout(std::vector<int> available, std::vector<int> mcms, std::vector<int> cores);
    ProcessorLayout processor_layout() const;
    // Builds the machine's CPU, MCM and physical-core managers from its
    // layout through the registered allocators (the old ones are deleted;
    // what they counted is lost): a CPU manager for a machine with CPUs, an
    // MCM manager when MCMs are reported, a core manager when cores are.
    void build_processor_managers();

    // ---- consumables, run policy, processor managers
    ZvResourceList& resources() { return *resources_; }
    const ZvResourceList& resources() const { return *resources_; }
    // (runpolicy is among the fields at the end)
    void setCurrentRunpolicy(ZvRunpolicy* p);
    // Whether the run policy in force had the machine mode "exclusive" when
    // it was set; readable without the machine's lock (a policy's mode is
    // filled before the policy is set).
    bool attachedModeExclusive() const { return mode_exclusive_.load(std::memory_order_relaxed); }
    CpuManager* cpu_manager = nullptr;
    McmManager* mcm_manager = nullptr;
    // The used CPUs: the CPU manager's, or those a query's answer carried
    // (a machine outside the central manager has no managers); the text
    // "<0-3 5>", empty when neither is known.
    std::vector<int> used_cpus() const;
    string used_cpus_text() const;
    PCoreManager* pcore_manager = nullptr;

    // ---- values the central manager reads and writes under the machine lock
    // (the flags are written under it too, but the scheduling pass reads a
    // bit of them without it while a report sets another: each access is one
    // atomic operation on the word)
    class Flags {
    public:
        Flags(uint32_t v = 0) : v_(v) {}
        Flags(const Flags& o) : v_(uint32_t(o)) {}
        Flags& operator=(const Flags& o) { return *this = uint32_t(o); }
        Flags& operator=(uint32_t v) {
            v_.store(v, std::memory_order_relaxed);
            return *this;
        }
        operator uint32_t() const { return v_.load(std::memory_order_relaxed); }
        Flags& operator|=(uint32_t b) {
            v_.fetch_or(b, std::memory_order_relaxed);
            return *this;
        }
        Flags& operator&=(uint32_t b) {
            v_.fetch_and(b, std::memory_order_relaxed);
            return *this;
        }
    private:
        std::atomic<uint32_t> v_;
    };
    int time_stamp = 0;
    int adapter_state_changed = 0;
    int schedd_fenced = 0;
    int enforce_resources = 0;
    int cpus_sized_by_all = 0;
    // The schedd's job counts.
    int total_jobs = 0, pending_jobs = 0, starting_jobs = 0, schedd_running_jobs = 0, idle_jobs = 0,
        unexpanded_jobs = 0, held_jobs = 0, removed_jobs = 0, remove_pending_jobs = 0, completed_jobs = 0;

    // Tasks running on the machine, as the machine record carries it
    // (MachineRunningTasks, what a listing shows): here the value the record
    // carried when it was read (a startd's report, a query's answer); the
    // central manager's machine answers its own count of the tasks it runs
    // there (cmMachine).
    virtual int running_task_count() const { return running_tasks_reported_; }

protected:
    template <class V>
    void set_value(V& field, const V& v, int code) {
        if (field == v) return;
        field = v;
        mark_changed(code);
    }
    int insert_adapter(Element* e);
    void file_adapter_keys();
    // Copies the fields the report carried whose codes `wanted` accepts.
    void copy_fields_from(ZvMachine& report, bool (*wanted)(int code));
    void clear_adapters();

    int schedd_state_ = SCHEDD_DOWN;
    string startd_state_ = "Down";
    double load_avg_ = 0.0;
    // Fields changed, by code: beside the load average, which every start
    // sets on each of its machines.
    std::bitset<CHANGE_CODES> changed_;
    std::vector<int> used_cpus_reported_;
    int cpus_ = 0;
    double speed_ = 1.0;
    int64_t real_memory_ = 0;
    int64_t total_real_memory_ = 0;
    int64_t large_page_count_ = 0;
    int64_t pages_freed_ = 0, pages_scanned_ = 0, pages_paged_in_ = 0, pages_paged_out_ = 0;
    int startd_configtime_ = 0;
    int startd_microsec_ = 0;
    int startd_enteredstate_ = 0;
    int startd_running_ = 0;
    int smt_state_ = 2;
    int keyboard_idle_ = 0;
    int64_t tmp_ = 0;
    string arch_;
    string opsys_;
    string level_ = "UNKNOWN";
    int custom_metric_ = 0;
    string subnet_;
    std::vector<string> features_;
    std::vector<int> pools_;
    int reservation_permitted_ = 1;
    int provision_node_ = 0;
    double hier_delay_ = 0.0;
    int max_jobs_scheduled_ = -1;
    int startd_runs_here_ = 1;
    int schedd_runs_here_ = 1;
    HeartbeatStatus_t heartbeat_status_ = HB_UNKNOWN;
    std::vector<string> step_list_;
    std::vector<string> reservations_;
    std::vector<int> available_cpus_;
    std::vector<int> cpu_mcms_;
    std::vector<int> cpu_cores_;
    // The layout the processor managers were built from.
    ProcessorLayout built_layout_;
    // MachineRunningTasks as last received.
    int running_tasks_reported_ = 0;

    Ref<ZvMachineGroupInstance> mgi_;
    Ref<ZvMachineGroup> configured_group_;
    BitVector received_;

    // What node selection's checks read of every machine, together at the
    // end, where cmMachine's own follow: a machine looked at costs few lines.
    int64_t disk_ = 0;
    int64_t swap_ = 0;
    int64_t large_page_size_ = 0;
    int64_t large_page_free_ = 0;
    int64_t free_real_memory_ = 0;
    int master_node_exclusive_ = 0;
    std::atomic<bool> mode_exclusive_{false};
    ZvResourceList* resources_ = nullptr;
    std::vector<ZvAdapter*> adapters_;
    AdapterKeys adapter_keys_;

public:
    ZvRunpolicy* runpolicy = nullptr;  // with a reference; null until configured
    Flags flags = 0;
    int pcell_support_type = 0;
    // Steps running on the machine (accounting kind 0).
    ResourceAmount<int> steps_running;
};

// The machine as a source of expression variables (MACHPRIO, START,
// REQUIREMENTS): Machine, Arch, OpSys, LoadAvg, Cpus, Memory, TotalMemory,
// Disk, VirtualMemory, Feature, Pool, KeyboardIdle, Speed, CustomMetric,
// State, Tmp, FreeRealMemory, MachineMode and each consumable resource by
// name (its amount). Names ignore case.
class MachineExprContext : public ExprContext {
public:
    explicit MachineExprContext(const ZvMachine& m) : m_(m) {}
    bool fetch(const string& name, ExprValue& out) const override;

private:
    const ZvMachine& m_;
    mutable std::vector<std::string> features_;
};
