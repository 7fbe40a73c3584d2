// Which machines may run a step: the operations every scheduler kind
// shares for that question. The static machine map of a step (which
// machines could ever run each node), the dynamic machine check, the free
// slots and the resource check of node selection, the adapter and
// processor-affinity tests, and the global quotas with the cluster's
// inventory lines. Every refusal adds its text to SchedulingReasons.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "cm/daemon/Scheduler.h"

class ClassRec;
class cmMachine;
class cmStep;
class Machine_Allocation;
class Node;
class StartClassRec;
class VectorMapShapes;

class SchedulerChecks : public Scheduler {
public:
    // Codes of a machine's entry in a step's map (maxMachineTasks).
    enum MapReason {
        NO_RUNCLASS = -1,
        MODE_EXCLUDES_JOB = -2,
        NO_CONSUMABLES = -3,
        NO_CLASS_INITIATORS = -5,
        NO_AFFINITY = -6,
        NO_ADAPTERS = -7,
        REQUIREMENTS_UNKNOWN = -8,
        REQUIREMENTS_NOT_MET = -9,
    };
    // The step's why-not bits this family sets.
    enum : unsigned {
        USER_TOTAL_TASKS = 0x00000100,
        GROUP_TOTAL_TASKS = 0x00000200,
        CLASS_TOTAL_TASKS = 0x00000400,
        CLASS_USER_TOTAL_TASKS = 0x00000800,
        CLASS_USER_MAXJOBS = 0x00002000,
        CLASS_MAXJOBS = 0x04000000,
        USER_MAXJOBS = 0x08000000,
        GROUP_MAXJOBS = 0x10000000,
        SCHEDD_MAXJOBS = 0x80000000,
        JOB_COUNT_BITS = 0x00002000 | 0x04000000 | 0x08000000 | 0x10000000 | 0x80000000,
    };
    static constexpr int UNLIMITED = 2147483647;
    // The step's schedd is marked down (a step flag).
    static constexpr unsigned SCHEDD_DOWN = 0x02000000;

    explicit SchedulerChecks(int kind) : Scheduler(kind, 32) {}

    // ---- machine domains: the classes numbered in class-path order, and
    // every machine's run classes given one domain (Scheduler's start-up).
    void scheduler_init() override;
    int num_domains = 0;

    // ---- machine changes: the time of the last one, and the machine's own
    // Written by every machine's report thread, read by the pass.
    std::atomic<int> domain_changed_time{1};
    void inform_changes(cmMachine* m) override;
    // The width of every machine bit vector (grows in steps of 32).
    int NumberOfBits() const { return bitmap_width_; }

    // ---- the step's machine map
    // Builds the map of the step, or of every step of its coschedule set
    // (the caller holds the step's read lock).
    void create_vector_map(cmStep* s);
    void do_create_vector_map(cmStep* s);
    // Machine evaluations the builds made (each evaluation of a machine's
    // class, mode, consumables and node tests counts once).
    int64_t machines_evaluated = 0;
    // Builds that took the result of an earlier step of the same shape.
    int64_t maps_shared = 0;

    // ---- the dynamic machine check: 0 usable, -1 not, 1 only an
    // "sn_single" adapter requirement failed. With `reuse` (the machine
    // passed before in the same selection) only the adapters are tested.
    int check_machine(cmStep* s, cmMachine* m, bool reuse);
    // The START_CLASS limits of the rule for the class; false for no rule
    // or one naming neither the class nor "allclasses".
    static bool getStartClassConstraints(const StartClassRec* rule, ClassRec* c, int& all_limit, int& class_limit);
    // The START_CLASS test of a step on a machine (0 allows it).
    virtual int checkStartClass(cmStep* s, cmMachine* m, bool requirements) {
        (void)s;
        (void)m;
        (void)requirements;
        return 0;
    }

    // ---- free slots and the resource check of node selection
    int get_free_machine_slots(cmStep* s, Node* n, Machine_Allocation* a, int& slots, bool reuse);
    int check_resources(Node* n, Machine_Allocation* a, bool reuse);
    // The first refusal of check_resources after the machine check (without
    // the reuse mark): a step that stages no data needs more starters than
    // the machine has free.
    static bool starters_short(cmStep* s, cmMachine* m, int needed);

    // ---- adapter and processor-affinity tests of one node on a machine
    // The machine's affinity managers are not asked: any machine type will
    // do. And the step asks affinity only as a preference.
    static bool affinity_skipped(const cmStep* s, const cmMachine* m);
    static bool affinity_preferred(const cmStep* s);
    virtual int check_pcell_usage(Node* n, Machine_Allocation* a, int when, int& instances);
    virtual int check_adapter_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int mode);
    int check_au_for_nonstarted_job(cmStep* s, Node* n, Machine_Allocation* a, int when, int space);
    int check_au_for_started_job(cmStep* s, Node* n, Machine_Allocation* a, int when, int space);
    bool adapters_can_serve(cmStep* s, Node* n, cmMachine* m) override;

    // ---- global quotas
    // True when a global limit keeps the step from running now; the
    // out-values get the most nodes and tasks the limits allow.
    bool globalResource_check(cmStep* s, int& max_nodes, int& max_tasks);
    int check_global_quotas(cmStep* s);
    int getMaxTasksPossibleOnCluster(cmStep* s);

    // ---- inventory lines of a pass
    static void consumableResourceInventoryForCluster();
    static void consumableResourceInventoryForMachine(cmMachine* m);
    static void printResourceInventoryForCluster();
    static void printResourceInventoryForMachine(cmMachine* m);

protected:
    // Lengthens the bit vectors until they are longer than `machines`.
    void grow_bitmap_width(int machines);
    // The map results of step shapes since the last machine change.
    VectorMapShapes& vector_map_shapes();
    std::shared_ptr<VectorMapShapes> vector_map_shapes_;

    // The cluster settings the checks read for every machine, taken again
    // when the configuration in force changes.
    struct Settings {
        int config_count = -1;
        bool paging_plus_real_memory = false;  // VM_IMAGE_ALGORITHM
        int preemption_support = 0;
    };
    // Inline while the configuration stays (the test of every machine).
    const Settings& settings() {
        if (settings_.config_count != config_count_->load()) refresh_settings();
        return settings_;
    }

private:
    void refresh_settings();
    // The configuration's count (ZvConfig::global_config_count).
    static const std::atomic<int>* const config_count_;
    Settings settings_;
};
