// cmPCoreManager: the physical cores of one machine, the tasks on each now
// and in each planned space, and how many tasks of a core request the
// machine can serve.
#pragma once

#include <vector>

#include "cm/machines/AffinityRequests.h"
#include "util/ResourceAmount.h"
#include "zvapi/core/BitArray.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/machine/ProcessorManagers.h"

class ZvMachine;
class cmCpuManager;

// One physical core: its logical CPUs and its task counters.
class cmPCore {
public:
    cmPCore() = default;
    explicit cmPCore(const BitArray& c) : cpus(c) {}
    static cmPCore* allocPCore() { return new cmPCore(); }

    // "Tasks Running = n" when CPUs are a scheduled consumable, else the
    // core's CPUs in use now.
    string to_string(const cmCpuManager* cpu) const;
    void setTasksRunningAcc(int n) { tally = n; }

    BitArray cpus;
    ResourceAmount<int> tasks{AMOUNT_IN_USE};
    ResourceAmount<int> strict_tasks{AMOUNT_IN_USE};
    int tally = 0;  // tasks given by the current test
};

// Next k-combination of positions 0..n-1 in lexicographic order (the last
// position advancing first); false when there is none.
bool next_combination(std::vector<int>& comb, int n);

class cmPCoreManager : public PCoreManager {
public:
    static PCoreManager* allocPCoreMgr();

    cmPCoreManager() = default;
    ~cmPCoreManager() override;
    cmPCoreManager(const cmPCoreManager&) = delete;
    cmPCoreManager& operator=(const cmPCoreManager&) = delete;

    void setMachine(const ZvMachine* m) { machine_ = m; }
    // `n` cores of `siblings` CPUs each, numbered in order.
    void build_cores(int n, int siblings);
    void add_core(const BitArray& cpus);
    // The layout's cores in its order; `owner` becomes the machine.
    void build(const ZvMachine& owner, const ProcessorLayout& layout) override;
    const std::vector<cmPCore*>& cores() const { return cores_; }
    // CPUs of the first core that has any; 0 when none.
    int cpus_per_core() const;

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage* u, const PCoreReq& r);
    void decreaseRequirementsOnResources(CpuUsage* u, const PCoreReq& r);
    void decreaseRealResources(CpuUsage* u, const PCoreReq& r);
    void increaseRealResources(CpuUsage* u, const PCoreReq& r);
    void initializeVirtualResources(int space);
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();

    BitArray getPCoreCpuArray(const std::vector<cmPCore*>& cores) const;
    BitArray getCpusPerPCoreMask(int cpus_per_core, int when) const;

    // Tasks served (0 when fewer than `needed`), one usage each appended to
    // `out`; `reason` gets the number served on a failed core placement.
    int check_usage(const PCoreReq& req, int needed, int most, std::vector<CpuUsage*>& out,
                    const BitArray* within, int when, int& reason) const;

    // Combinations tried by the last check_usage (for the bench and tests).
    mutable int last_tries = 0;

private:
    cmCpuManager* cpu() const;
    int smt() const;
    template <class F>
    void each_core_of(CpuUsage* u, F f);

    const ZvMachine* machine_ = nullptr;
    std::vector<cmPCore*> cores_;
};

// The text form of an MCM or a core: the task count when ConsumableCpus is
// scheduled by the cluster, else the CPUs in use now.
string affinity_unit_text(const ResourceAmount<int>& tasks, const BitArray& cpus, const cmCpuManager* cpu);
