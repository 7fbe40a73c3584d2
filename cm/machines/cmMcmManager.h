// cmMcmManager: the multi-chip modules of one machine, the tasks on each now
// and in each planned space, and whether a step's memory- and
// adapter-affinity request can be met on the machine.
#pragma once

#include <vector>

#include "cm/machines/AffinityRequests.h"
#include "util/ResourceAmount.h"
#include "zvapi/core/BitArray.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/machine/ProcessorManagers.h"

class ZvMachine;
class ZvAdapter;
class cmCpuManager;
class cmPCoreManager;

// One task's affinity result: holds one reference on the task's CPU usage
// and the MCMs its CPUs lie on.
class PcellUsage {
public:
    explicit PcellUsage(CpuUsage* u);
    ~PcellUsage();
    PcellUsage(const PcellUsage&) = delete;
    PcellUsage& operator=(const PcellUsage&) = delete;
    CpuUsage* cpuUsage() const { return usage_.get(); }
    std::vector<int> mcm_ids;

private:
    Ref<CpuUsage> usage_;
};

// The text of a SMT state.
const char* smt_state_text(int state);

class cmMcm : public ZvMcm {
public:
    cmMcm() : ZvMcm(0, {}) {}
    cmMcm(int id, const BitArray& c);
    static ZvMcm* allocMcm() { return new cmMcm(); }

    int mcmId() const { return id(); }
    bool counts(CpuUsage* u) const { return u && cpus.intersects(u->cpus); }
    string to_string(const cmCpuManager* cpu) const;

    BitArray cpus;
    std::vector<ZvAdapter*> adapters;  // aggregate adapters; not owned
    ResourceAmount<int> tasks{AMOUNT_IN_USE};
};

class cmMcmManager : public McmManager {
public:
    static McmManager* allocMcmMgr() { return new cmMcmManager(); }

    cmMcmManager() = default;
    ~cmMcmManager() override;
    void getDeviceMcmId() const {}

    void setMachine(const ZvMachine* m) { machine_ = m; }
    cmMcm* add_mcm(int id, const BitArray& cpus);
    // The layout's MCMs in its order; `owner` becomes the machine.
    void build(const ZvMachine& owner, const ProcessorLayout& layout) override;
    const std::vector<cmMcm*>& mcms() const { return mcms_; }
    cmMcm* getMCM(int id) const;
    std::vector<int> getMcmIds(CpuUsage* u) const;

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage* u);
    void decreaseRequirementsOnResources(CpuUsage* u);
    void decreaseRealResources(CpuUsage* u);
    void increaseRealResources(CpuUsage* u);
    void initializeVirtualResources(int space);
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();

    BitArray mcmsCpuArray(const std::vector<int>& ids) const;
    std::vector<ZvAdapter*> mcmsAdpList(const std::vector<int>& ids) const;

    // 0 met (or only preferred), 1 CPUs suffice but the "sn_single" adapter
    // request may fit another fabric, -1 not met, -2 no free CPU.
    int check_usage(const McmReq& req, int needed, int most, std::vector<PcellUsage*>& out, int when,
                    int& met, int& reason) const;

    // Combinations tried by the last check_usage (for the bench and tests).
    mutable int last_tries = 0;

private:
    struct Search;
    cmCpuManager* cpu() const;
    cmPCoreManager* cores() const;
    int cpus_per_core() const;
    int count_tasks(const McmReq& r, int most, std::vector<CpuUsage*>& list, const BitArray& within,
                    int when) const;
    void createSingleMcmUsages(Search& s, const std::vector<cmMcm*>& list, const McmReq& r, int most,
                               int when) const;
    int checkSingleMcmUsages(const Search& s, const std::vector<int>& comb, const McmReq& w) const;
    int check_createMultiMcmsUsages(Search& s, const std::vector<int>& comb, const McmReq& w, int most,
                                    int when) const;
    void collectMcmUsages(Search& s, const std::vector<int>& comb, const McmReq& w, int& m, int when,
                          std::vector<PcellUsage*>& out) const;
    bool getNextSingleMcmCombination(const Search& s, std::vector<int>& comb) const;
    bool getNextMultiMcmCombination(Search& s, std::vector<int>& comb) const;
    std::vector<cmMcm*> sortMcmCpusbyUsedCpu() const;
    void deleteSingleMcmUsages(Search& s) const;
    const char* determineLackingResource(const McmReq& r, const Search& s) const;
    bool cpu_counted(const McmReq& r) const;

    const ZvMachine* machine_ = nullptr;
    std::vector<cmMcm*> mcms_;
};

// Tasks the adapters can serve for an MCM: the adapters' counts added in
// order until `most` is reached; 0 without a request or adapters.
int checkAffinityAdapterUsage(const AffinityAdapterReq* req, int most, const std::vector<ZvAdapter*>& adapters,
                              int mcm_id, int when);
