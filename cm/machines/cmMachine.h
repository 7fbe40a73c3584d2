// cmMachine: the central manager's record of one machine: the configured
// and reported machine (ZvMachine) with what the daemon schedules by: the
// reachability of its schedd and startd, its place and priority on the
// server path, its run-class records, its steps, its resource amounts for
// the backfill scheduler, the adjustment of its load average for steps just
// started, and its machine group.
#pragma once

#include <atomic>
#include <mutex>
#include <list>
#include <vector>

#include "cm/machines/FreeStarters.h"
#include "cm/machines/MachineChangeTimes.h"
#include "cm/machines/MachineHooks.h"
#include "cm/machines/MachineReservation.h"
#include "cm/machines/MachineSummary.h"
#include "cm/machines/RunclassTable.h"
#include "cm/machines/StepsOnMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/Links.h"
#include "cm/records/LockRanks.h"
#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"
#include "util/Vector.h"
#include "zvapi/config/Expr.h"
#include "zvapi/model/machine/ZvMachine.h"

class cmMachine;
class cmMachineGroup;
class PcellReq;
class PcellUsage;
class cmStep;
class TopDog;
class SchedWindowAllocation;
class ZvCluster;
class ZvStream;

// Run-class records are owned by their machine, not counted.
template <>
struct BTreeMemberTraits<RunClassRec> {
    static constexpr bool counted = false;
};
template <>
struct BTreeMemberTraits<cmMachine> {
    static void print(cmMachine* m);
};

// The order of the server paths: the higher machprio first; equal (or not
// comparable) priorities in byte order of the names.
int machine_prio_compare(const void* a, const void* b);
// Reservation selection: res_already_reserved, then res_prio (larger
// first), running_steps_endtime (smaller first), then machine_prio_compare.
int RESmachine_prio_compare(const void* a, const void* b);

// The number of steps the preemption plan has virtually preempted on a
// machine. The machines of the process whose count is not 0 are also kept
// in one set, so that a walk that takes those machines first finds them
// without reading every machine.
class PreemptedStepCount {
public:
    explicit PreemptedStepCount(const cmMachine* owner) : owner_(owner) {}
    ~PreemptedStepCount() { set(0); }
    PreemptedStepCount(const PreemptedStepCount&) = delete;
    PreemptedStepCount& operator=(const PreemptedStepCount&) = delete;
    operator int() const { return value_; }
    int get() const { return value_; }
    PreemptedStepCount& operator=(int v) {
        set(v);
        return *this;
    }
    PreemptedStepCount& operator+=(int d) {
        set(value_ + d);
        return *this;
    }
    // Machines whose count is not 0: how many, and which (in address order).
    static int machines_with_any() { return with_any_.load(std::memory_order_relaxed); }
    static std::vector<const cmMachine*> machines();

private:
    void set(int v) {
        if ((value_ != 0) != (v != 0)) file(v != 0);
        value_ = v;
    }
    void file(bool in);
    const cmMachine* owner_;
    int value_ = 0;
    static std::atomic<int> with_any_;
};

typedef BTreeManager<cmMachine, cmMachine> MachinePath;
// A machine's index of steps, by step id (byte order).
typedef BTreeManager<cmStep, char> StepPath;
// A machine's reservations by id (each holds a reference).
typedef BTreeManager<MachineReservation, char> ReservationPath;

// The daemon's server path and cloud server path (the daemon owns the
// objects through these accessors; their locks are "serverpath" and
// "Cloudserverpath").
MachinePath& serverpath();
MachinePath& Cloudserverpath();
// The machines gathered for a reservation's machine selection, in
// RESmachine_prio_compare order (filled by the reservations before they
// select machines).
MachinePath& RESmachinepath();

// State change kinds of evalMachineStatus.
typedef int StateChangeType_t;
constexpr StateChangeType_t STATE_NO_CHANGE = 0;
constexpr StateChangeType_t STATE_ADAPTER_CHANGE = 1;
constexpr StateChangeType_t STATE_AVAILABILITY_CHANGE = 2;

class cmMachine : public ZvMachine {
public:
    // Flags word bits.
    static constexpr uint32_t connected = 0x1;
    static constexpr uint32_t schedd_up = 0x2;
    static constexpr uint32_t startd_available = 0x4;
    static constexpr uint32_t serverpath_update_pending = 0x8;
    static constexpr uint32_t verify_jobs_needed = 0x10;
    static constexpr uint32_t verify_pending = 0x20;
    static constexpr uint32_t on_serverpath = 0x40;
    // Assigned to a step in this negotiation (hold-and-defer).
    static constexpr uint32_t negotiation_mark = 0x80;
    static constexpr uint32_t initiators_unverified = 0x100;
    static constexpr uint32_t contacted = 0x200;
    static constexpr uint32_t master_only = 0x400;
    static constexpr uint32_t resources_accounted = 0x1000;
    static constexpr uint32_t verify_jobs_sent = 0x2000;
    static constexpr uint32_t initiators_short = 0x4000;
    static constexpr uint32_t initiators_short_again = 0x8000;

    // Roles of a machine in a step (accounting kinds).
    enum _cm_machine_type { CM_MACHINE_RUNS = 0, CM_MACHINE_SCHEDD = 1, CM_MACHINE_RESERVED = 2 };

    // The creation hook: Machine::setAllocator(cmMachine::alloccmMachine).
    static Machine* alloccmMachine();
    // The daemon's machine counter (next machine number).
    static int next_machine_number();

    cmMachine();
    ~cmMachine() override;

    int type() const override { return ELEM_CONTEXT; }
    int sub_type() const override { return ZV_KIND_MACHINE; }
    const char* type_name() const override { return "ZvMachine"; }
    Element* fetch(ZV_Specification spec) override;
    Element* fetch(const char* name) override { return ZvMachine::fetch(name); }
    int get_ref(const char* label = nullptr) const override;
    int rel_ref(const char* label = nullptr) const override;
    int ref_count() const;
    int display_ref() const override { return ref_count(); }
    // Asks for the count's line, for write: a walk that references many
    // machines fetches the next ones' counts while it takes this one's.
    void prefetch_ref() const { __builtin_prefetch(&refcount_, 1, 3); }
    // The tasks the daemon runs on the machine, ordinary and data-staging
    // (the real amounts): what the machine query sends as its running tasks
    // (zvstatus's Run column), whatever its startd reported.
    int running_task_count() const override { return running_tasks.getReal() + running_dstg_tasks.getReal(); }

    // ---- machine object
    void cmInit(const string& name);
    void set_connected(int on);
    void setMachineGroup(cmMachineGroup* g);
    cmMachineGroup* machineGroup() const { return machine_group.get(); }
    // Whether the machine belongs to a group; readable without its lock.
    bool grouped() const { return grouped_.load(std::memory_order_relaxed); }
    // Asks the processor for the lines of the machine that a node-selection
    // visit reads (its lock, counters, limits, run policy, group), so that a
    // walk can fetch the next machines while it checks this one; the index
    // form for the few a walk reads before it decides to look at the
    // machine (its number, its filed bound of free starters, its group).
    void prefetch_selection_index() const {
        __builtin_prefetch(&machine_index, 0, 3);
        __builtin_prefetch(reinterpret_cast<const char*>(&running_tasks + 1) - 1, 0, 3);
        __builtin_prefetch(&grouped_, 0, 3);
    }
    void prefetch_selection_lines() const;
    // The same for the run policy the machine points to. Its address is
    // read without the machine's lock, only to ask for its lines: a stale
    // one costs a wasted fetch.
    void prefetch_selection_links() const;
    // What the machine check and the free-slot count read beyond the
    // machine, in two stages a walk issues a few machines apart (each reads
    // what the one before fetched): 0 the resource list, the run-class
    // records and the adapters, 1 the resources. Without the machine's lock,
    // like prefetch_selection_links. For one step only what its checks read
    // (`f`; null: all the checks may read).
    struct FetchFor {
        const ClassRec* cls = nullptr;  // its run-class record (null: every one)
        // Those resources and the adapters with those name or type ids, by
        // the ids' bits (ids below 64; `all_...`: every one).
        bool all_resources = true;
        uint64_t resource_ids = 0;
        bool all_adapters = true;
        uint64_t adapter_ids = 0;
        static bool has(uint64_t ids, int id) { return id >= 0 && id < 64 && ((ids >> id) & 1) != 0; }
    };
    void prefetch_check(int stage, const FetchFor* f = nullptr) const;
    bool isExclusive() const;
    int hasAdapter(const ZvAdapter* a) const;
    int reInit();
    HeartbeatStatus_t machineHeartbeatStatusValue() const override;
    void setMachineHeartbeatStatusValue(HeartbeatStatus_t v) override;
    std::vector<string> build_reservation_list();

    // ---- startd reports and machine status
    int startdInfo(ZvStream& s);
    // Decodes the startd's machine-group instance that leads its report and
    // files the machine in the instance it matches (under the machine lock);
    // 0 when decoding failed.
    int receive_machine_group_instance(ZvStream& s);
    // Its three steps: the decode (no lock; null when it failed, logged),
    // the filing (the caller holds the machine lock), which sets the
    // machine's instance and notes the change of membership, and that
    // change, made after the caller's locks are given back (similar
    // machines share one instance: its members are not written under them).
    struct InstanceMove {
        Ref<ZvMachineGroup> group;
        Ref<ZvMachineGroupInstance> join;
        uint64_t filing = 0;
    };
    Ref<ZvMachineGroupInstance> read_machine_group_instance(ZvStream& s);
    void file_machine_group_instance(const Ref<ZvMachineGroupInstance>& fresh, InstanceMove& move);
    void move_machine_group_instance(InstanceMove& move);
    StateChangeType_t evalMachineStatus();
    int update_from_context(int force);
    void adjust_loadavg(int n);
    // The same under the caller's hold of the configuration (one for all the
    // machines of a start).
    void adjust_loadavg(int n, const ZvCluster& cluster);
    // The lines the load raise reads and writes besides the lock: the load,
    // the flags, the adjusted load with the priorities (addresses only).
    [[gnu::always_inline]] void prefetch_load_raise() const {
        prefetch_load();
        __builtin_prefetch(&flags);
        __builtin_prefetch(&adjusted_loadavg);
    }
    bool check_server_avail();
    void update_status_from_startd(const ZvMachine& o);
    void machine_down();

    // ---- schedd state (cmMachineSchedd.cpp)
    // Reasons of a reset: a schedd reset, report or contact (22), the remote
    // schedd reset of a scale-across cluster (180).
    static constexpr int RESET_SCHEDD = 22;
    static constexpr int RESET_REMOTE_SCHEDD = 180;
    // A schedd report; nonzero when the machine data was read.
    int scheddInfo(ZvStream& s);
    // A request arrived from the machine's schedd (no lock held); the
    // operation the flag bit schedd_up names.
    void schedd_up_contact();
    // The schedd is up and is resynchronised; the caller holds the machine
    // lock and "Update Queues".
    void schedd_reset(int reason);
    // The schedd went down: its queued steps are filed again. The caller
    // holds the machine lock (released while the steps are worked) and
    // "Update Queues".
    virtual void schedd_down();
    // 1 when the schedd is up; else the resynchronisation is given up.
    int check_schedd();
    // Terminates the steps whose schedd did not send them again.
    void verify_steps();
    // True when the step is among this schedd's steps (schedd_steppath).
    bool lists_step(cmStep* s);
    // Callbacks over the steps of schedd_steppath.
    static void set_verify_on(cmStep* s, void* a, void* b);
    static void set_verify_off(cmStep* s, void* a, void* b);
    static void add_verify_steps(cmStep* s, std::vector<Ref<cmStep>>* out, void* b);
    // The steps of schedd_steppath, each with a reference (label given).
    std::vector<Ref<cmStep>> schedd_steps(const char* label);

    // ---- server path and initiators
    void update_serverpath();
    static void start_update_serverpath(void* machine);
    void do_update_serverpath();
    int check_state_avail() const;
    void set_initiators();
    void check_initiators();
    RunClassRec* get_runclass(ClassRec* c);
    RunClassRec* find_runclass(const char* class_name);
    // The run-class record of a class record: from a flat table of (class
    // record, run class) kept beside `runclasses`, which the checks of node
    // selection read without a name lookup; by the class's name when the
    // table has no entry for this record (null: no such run class).
    RunClassRec* runclass_of(const ClassRec* c);
    // 0 met, -9 not met, -8 not evaluable. The requirement text of the
    // step's first node, with the step and its job as further contexts.
    int checkStepRequirements(const string& requirements, const ExprContext* step, const ExprContext* job);
    // The same with the text parsed once by the caller (null: the text
    // could not be parsed, -8).
    int checkParsedRequirements(const ExprStatement* st, const string& text, const ExprContext* step,
                                const ExprContext* job) {
        return evaluate_requirement(st, step, job, text.c_str());
    }
    int checkMachineTypeRequirements(const string& type);
    // Updater threads started and still running; machines waiting for
    // their update now and at most (for the bench and tests).
    static int outstanding_update_threads();
    static int update_threads_started();
    static int waiting_serverpath_updates();
    static int most_waiting_serverpath_updates();
    static int serverpath_updates_queued();

    // ---- resource accounting by requirements
    void decreaseRealResourcesByRequirements(int role);
    void decreaseVirtualResourcesByRequirements(int role);
    void increaseVirtualResourcesByRequirements(int role);
    void decreaseRequirementsOnResources(int role, ClassRec* step_class, int tasks, int exclusive,
                                         ClassRec* other_class, int dstg_tasks);
    // Free initiators of one kind into `v` (its old entries dropped): the
    // real value, then spaces 0 .. last.
    void free_initiators_real(bool dstg, Vector<int>& v) const;
    // Over the working range (current space .. last).
    void free_initiators_range(bool dstg, Vector<int>& v) const;

    // ---- processor affinity
    // Whether the step's affinity request fits: 0 fits (or needs no test),
    // 1 the MCM test's "try another fabric", -1 does not fit, -2 cannot fit
    // here at all. `met` gets the tasks met, `reason` a reason number.
    int checkPcellUsage(const PcellReq& req, int needed, int most, std::vector<PcellUsage*>& out, int when,
                        int& met, int& reason) const;
    // The machine's CPUs per core (-1 without a core manager).
    int& getPCoreMgrSiblingCnt();

    // ---- reservations on the machine
    void addReservation(MachineReservation* r);
    void removeReservation(MachineReservation* r);
    void requeueReservation(MachineReservation* r);
    // Latest expected end of the machine's steps (StepSubset), leaving out
    // those bound to the reservation; 0 when none.
    long runningStepsEndtime(int subset, MachineReservation* r);
    // RESPrio of the window; `existing` is the reservation being changed.
    int availableForReservation(int64_t begin, int64_t end, MachineReservation* existing, int who_can_reserve);
    // RESAvailability for a reservation that starts now.
    int prepareForReservationUse();
    bool runningBoundSteps(const string& reservation);
    // The reservation holding the machine in a planning space ("" none).
    string getOverlapReservationID(int space);
    // The ids on reservation_path in order, under the index's lock.
    std::vector<string> reservation_path_ids();

    // ---- grouping summaries (the caller holds the machine lock)
    ResourceListSummary_t& getResourceListSummary();
    AdapterSummary_t& getAdapterSummary();
    McmMgrSummary_t& getMcmMgrSummary();
    FeatureListSummary_t& getFeatureListSummary();
    PoolListSummary_t& getPoolListSummary();
    RunclassSummary_t& getRunclassSummary();
    const string& getSTARTExpr();
    void doAllSummary();
    void cleanAllSummary();

    // ---- members
    // What node selection reads of every machine it looks at, first, beside
    // ZvMachine's hot fields at its end (prefetch_selection_lines fetches
    // them as one range).
    // Files the machine's bound of free starters (FreeStarters) on change.
    StarterUse running_tasks;
    StarterLimit max_initiators{&running_tasks};
    int max_dstg_initiators = 0;
    int machine_index = 0;
    std::atomic<bool> grouped_{false};  // follows machine_group
    ResourceAmount<int> exclusive_use;
    ReservationUse reservation_use;
    ResourceAmount<int> running_dstg_tasks;
    // `runclasses` by class record, read by runclass_of; changed wherever
    // `runclasses` is (get_runclass, set_initiators, free_runclasses) and
    // nowhere else.
    RunclassTable runclass_table;
    std::list<TopDog*> top_dogs;
    PreemptedStepCount virtuallyPreemptedStepCount{this};
    CountedLink<cmMachineGroup> machine_group;

    ReservationPath reservation_path{&reservation_compare, lockrank::MachineIndex};
    MachineSummaries summaries;
    int initial_consumable_cpus = 0;
    int startd_configtime_seen = 0;
    int startd_microsec_seen = 0;
    float adjusted_loadavg = 0;
    int loadavg_adjustments = 0;
    float machprio = 0;
    float new_machprio = 0;
    int down_count = 0;
    ResourceAmount<int> scheduled_jobs;
    std::list<SchedWindowAllocation*> sched_window_allocations;
    int preempt_mark = 0;
    int max_jobs_scheduled = 0;
    int preempted_initiators = 0;
    int dstg_preempted_initiators = 0;
    long prev_swap = 0;
    long prev_disk = 0;
    // Kept in the table of change times by machine number.
    MachineChangeTime changed_time{machine_index};
    StepPath pending_steps;
    StepPath running_steps;
    BTreeManager<RunClassRec, char> runclasses;
    StepsOnMachine steps_on_machine;
    StepPath schedd_steppath;  // its own lock, traced "schedd_steppath"
    std::vector<Ref<cmStep>> unaccounted_recovery_steps_list;
    std::vector<Ref<cmStep>> preemption_recovery_steps_list;
    int res_prio = 0;
    long running_steps_endtime = 0;
    int res_already_reserved = 0;
    string start_expr_text;
    int pcore_sibling_count = -1;
    bool reserved_status_saved = false;
    string saved_startd_state;

    // ---- pending and running steps (on the step's first machine)
    int enqueue_pending(cmStep* s);
    int enqueue_running(cmStep* s);
    // A start files its step on each of its machines, whose tables are met
    // cold: stage 1 fetches ahead the tables' places and the locks of the
    // first machines of the step, stage 2 (some work later) the slots the
    // step's id files at. Reads only; no lock.
    static void prefetch_step_filing(cmStep* s, int stage);
    int dequeue_pending(cmStep* s);
    int dequeue_running(cmStep* s);
    // Takes a step off steps_on_machine (the step's count release); the
    // caller holds the machine lock.
    int remove_step_on_machine(cmStep* s);
    // The requirement text of the step's first node against the machine,
    // with the step and its job as further contexts.
    int checkStepRequirements(cmStep* s);
    void decreaseRequirementsOnResources(int role, cmStep* s, int tasks, int exclusive, cmStep* other, int dstg_tasks);

    // A startd's report lists the machine's resources: it updates only
    // those the configuration gives the machine, each amount within
    // 0..MAX_REPORTED_AMOUNT, and at most MAX_REPORTED_RESOURCES of them.
    // Screens the report (a scratch machine) so: another name is logged
    // once a machine and skipped, a wild amount is logged and skipped.
    static constexpr int MAX_REPORTED_RESOURCES = 256;
    static constexpr int64_t MAX_REPORTED_AMOUNT = int64_t(1) << 53;
    void screen_reported_resources(ZvMachine& report);

protected:
    const char* ref_kind() const override { return "MACHINE"; }

private:
    // Steps of a startd report, under the machine lock.
    struct ReportedAdapter;
    void note_startd_report(const char* fn);
    std::vector<ReportedAdapter> switch_adapters_before();
    // `recovered`: the steps whose windows are counted after the machine's
    // lock is released (account_recovered_steps); `name_reservations`: the
    // reservations naming the machine are to be found once it is released
    // (a reservation's lock comes before the machine's).
    void apply_startd_report(ZvMachine& r, const std::vector<ReportedAdapter>& before, bool& name_reservations,
                             std::vector<Ref<cmStep>>& recovered, const char* fn);
    bool mark_startd_available();
    // 1 when the startd's configuration changed (the initiators are set again).
    int check_startd_config(const std::vector<ReportedAdapter>& before);
    // Consumable CPUs sized by ALL; enforced consumables lowered to the report.
    void size_consumables();
    int enqueue_step(StepPath& index, cmStep* s, bool running);
    // First report: charges the steps re-learned after a restart, those of
    // the unaccounted recovery list on this machine
    // (the caller holds its lock) and hands them over in `windows`: their
    // window counts are recovered once the machine's lock is released
    // (recoveryStepWindowResourcesOnMachine takes the steps' locks first).
    void account_recovered_steps(const char* fn, std::vector<Ref<cmStep>>& windows);
    static void queue_serverpath_update(Ref<cmMachine> m);
    static void drain_serverpath_updates(void*);
    static void print_serverpath(MachinePath& sp);
    // Applies the marked change (the caller holds the server path for
    // write); true when the machine is off the server path afterwards.
    bool apply_serverpath_update(MachinePath& sp);
    // The cluster's MACHPRIO against this machine with the load average set
    // to `load`; false when it cannot be evaluated.
    bool eval_machprio(double load, float& out);
    // The same with the cluster's configuration at hand.
    bool eval_machprio(const ZvCluster& cluster, double load, float& out);
    int evaluate_requirement(const ExprStatement* st, const ExprContext* step, const ExprContext* job,
                             const char* text);
    void free_runclasses();
    std::vector<RunClassRec*> runclass_records();
    // Role's requirements as use: of the real values (and every space), or
    // of the planning range.
    void use_by_requirements(int role, bool real);
    // Its real form for a timeline of fewer than kRowInPlace spaces.
    static constexpr int kRowInPlace = 16;
    void use_real_in_place(int last);
    void charge_idle_count(const Vector<int>& before, const Vector<int>& after, bool real, int first);

    mutable std::atomic<int> refcount_{0};
    std::atomic<bool> update_thread_outstanding_{false};
    // Filings of an instance, counted under the machine lock; the instance
    // whose members count this machine and the latest filing that it
    // follows, under instance_members_lock_ (taken under no daemon lock).
    uint64_t instance_filings_ = 0;
    std::mutex instance_members_lock_;
    Ref<ZvMachineGroup> member_group_;
    Ref<ZvMachineGroupInstance> member_of_;
    uint64_t filing_applied_ = 0;
};

#include "cm/machines/cmMachineGroup.h"
