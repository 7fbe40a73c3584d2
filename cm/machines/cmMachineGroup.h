// cmMachineGroup: machines alike in everything the scheduler tests, so that
// the fit of one sample member serves them all; founded by one machine
// whose attributes and summaries it keeps and compares later machines with.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "cm/machines/MachineSummary.h"
#include "cm/records/LockRanks.h"
#include "zvapi/core/BitArray.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/core/String.h"

class cmMachine;
class Machine_Allocation;

class cmMachineGroup : public RefCounted {
public:
    cmMachineGroup();
    ~cmMachineGroup() override;

    Semaphore& lock() { return lock_; }
    const string& name() const { return name_; }
    int number() const { return number_; }

    // Founds the (empty) group from a machine.
    void init(cmMachine& m);
    void addMachine(cmMachine* m);
    void delMachine(cmMachine* m);
    void setPending(cmMachine* m);
    void unsetPending(cmMachine* m);
    bool isPending(cmMachine* m) const;
    bool isGrouped(cmMachine* m) const;

    bool isGroupable_static(cmMachine* m);
    bool isGroupable_dynamic(cmMachine* m);
    bool isGroupable_config(cmMachine* m);
    bool canGroup(cmMachine* m);
    bool isIn(cmMachine* m);

    // Members in table order (by machine number); `it` starts at 0.
    cmMachine* getFirstMachine(size_t& it) const;
    cmMachine* getNextMachine(size_t& it) const;
    // The machine number of the member the cursor handed out last (read
    // from the group's table, not from the machine).
    static int cursorNumber(size_t it) { return (int)(uint32_t)(it & 0xffffffffu) - 1; }
    bool isPendingNumber(int number) const { return pending_count_ > 0 && number >= 0 && pending_bits_.test(number); }
    // The member table itself, (machine number, member) by number, for a
    // walk by index (the caller holds the group's lock).
    const std::vector<std::pair<int, Ref<cmMachine>>>& memberTable() const { return members_; }

    const RunclassSummary_t* getRunclassSummary() const { return summaries_.p_runclassSummary; }
    const PoolListSummary_t* getPoolListSummary() const { return summaries_.p_plSummary; }
    const FeatureListSummary_t* getFeatureListSummary() const { return summaries_.p_flSummary; }
    const McmMgrSummary_t* getMcmMgrSummary() const { return summaries_.p_mcmMgrSummary; }
    const AdapterSummary_t* getAdapterSummary() const { return summaries_.p_adpSummary; }
    const ResourceListSummary_t* getResourceListSummary() const { return summaries_.p_rlSummary; }
    void cleanAllSummary();

    int countAll = 0;
    int countExclusive = 0;
    // Node selection's samples, one entry per node of the step being
    // placed: the first idle member's allocation (one reference held) and
    // its result (-255: no sample), with the sample's free task slots.
    // Written and cleared by node selection within one call.
    std::vector<Machine_Allocation*> sampleMachAllocs{nullptr};
    std::vector<int> byNode_isQualified{-255};
    int free_machine_slots = 0;
    int sample_mark = -1;

protected:
    const char* ref_kind() const override { return "cmMachineGroup"; }
    string ref_id() const override { return name_; }

private:
    char kind_of(cmMachine* m) const;
    void log_member(const char* what, cmMachine* m) const;
    void clear_pending(int number);

    string name_ = "UNKNOWN";
    int number_ = 0;
    Semaphore lock_;
    BitArray members_bits_{32};
    BitArray pending_bits_{32};
    // Members whose bit is set in `pending_bits_` (none: no test reads them).
    int pending_count_ = 0;
    // Members by machine number, in that order (a flat table, so a walk
    // of the members is a walk of an array).
    std::vector<std::pair<int, Ref<cmMachine>>> members_;
    // The table position of the first member numbered `number` or higher.
    size_t member_pos(int number) const;
    int enforce_[5] = {0, 0, 0, 0, 0};
    int pcell_support_type_ = 3;
    string architecture_ = "UNKNOWN";
    int cpus_ = 0;
    double speed_ = 1.0;
    int master_node_exclusive_ = 0;
    string opsys_ = "UNKNOWN";
    int64_t real_memory_ = 0;
    int state_avail_ = 0;
    int64_t large_page_size_ = 0, large_page_count_ = 0, total_real_memory_ = 0;
    int smt_state_ = 2;
    string level_ = "UNKNOWN";
    string machine_mode_ = "UNKNOWN";
    int max_tasks_ = 0, dstg_max_tasks_ = 0;
    int provision_node_ = 0;
    string start_text_;
    int sibling_count_ = 0;
    MachineSummaries summaries_;
};

// The daemon's groups by number (`machine_groups`) and their lock
// (`globalMachineGroup_lock`).
struct MachineGroupTable {
    Semaphore lock{lockrank::GlobalMachineGroup};
    std::map<int, cmMachineGroup*> groups;  // each holds one reference
};
MachineGroupTable& machine_groups();

// Regroups one machine after its startd report (the backfill scheduler's
// Hard::groupMachine).
void groupMachine(cmMachine* m);
// Whether the cluster runs under the PGV workload manager (the enforcement
// flags then keep groups apart).
bool cluster_uses_pgv();
