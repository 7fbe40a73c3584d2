// cmCpuManager: which CPUs of one machine are used now, in each planned
// virtual space and by the steps under test, and how many tasks of a step
// can be given a CPU set of their own.
#pragma once

#include <vector>

#include "util/VirtualSpaces.h"
#include "zvapi/core/BitArray.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/machine/ProcessorManagers.h"

class ZvMachine;

// Whether the machine counts CPUs as a consumable resource (it lists
// "ConsumableCpus"), so that two tasks never share a CPU.
bool isConsumableCpusEnabled(const ZvMachine& m);

class cmCpuManager : public CpuManager {
public:
    static CpuManager* allocCpuMgr();

    cmCpuManager();
    ~cmCpuManager() override;

    // The owning machine (its name and whether CPUs are consumable).
    void setMachine(const ZvMachine* m) { machine_ = m; }
    const ZvMachine* machine() const { return machine_; }
    bool consumableCpus() const;

    // CPUs 0 .. n-1 available; nothing used.
    void set_cpus(int n) override;
    // The layout's CPUs available (the set sized to its highest CPU + 1);
    // nothing used; `owner` becomes the machine.
    void build(const ZvMachine& owner, const ProcessorLayout& layout) override;
    // The available CPUs; a copy.
    BitArray availCpusBArray() const { return avail_; }
    // The CPUs in use now; a copy.
    BitArray usedCpusBArray() const { return real_; }
    const BitArray& requiredCpus() const { return required_; }
    // The CPUs in use in a space (empty for a slot not held).
    BitArray usedCpusInSpace(int space) const;
    // Makes `cpus` the CPUs in use in a space (nothing for a space outside
    // the table).
    void setUsedCpusInSpace(int space, const BitArray& cpus);
    // The CPUs in use in some space of the working range.
    BitArray usedCpusInRange() const;

    // The base's forms by CPU numbers.
    void decreaseRealResources(const std::vector<int>& cpus) override;
    void increaseRealResources(const std::vector<int>& cpus) override;

    void decreaseRealResources(CpuUsage* u);
    void increaseRealResources(CpuUsage* u);
    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(CpuUsage* u);
    void decreaseRequirementsOnResources(CpuUsage* u);
    void decreaseRealResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseVirtualResourcesByRequirements();
    void initializeVirtualResources(int space);

    bool test_schedule_with_requirements(CpuUsage* u);
    // Tasks served (0 when fewer than `needed`), each with a new usage (one
    // reference, the caller's) appended to `out`. `within` may be null.
    // `when`: 0 now, 1 as if the machine were idle, else nothing served.
    int check_usage(int& cpusPerTask, int& needed, int& most, std::vector<CpuUsage*>& out,
                    const BitArray* within, int& when) const;

    int lastFreedCpu = -1;

private:
    void grow(const BitArray& cpus);
    BitArray* slot_set(int space, bool create);
    const BitArray* slot_set(int space) const;
    void add_all_spaces(const BitArray& cpus);
    void remove_all_spaces(const BitArray& cpus);
    void sync_base();
    // Makes the copies between spaces the table recorded since the last look.
    void catch_up() const;

    const ZvMachine* machine_ = nullptr;
    BitArray avail_;
    BitArray real_;
    mutable std::vector<BitArray> slots_;
    mutable uint64_t seen_ = virtual_spaces().copyCount();
    BitArray required_;
};

// A new CPU usage of the given CPUs, holding one reference for the caller.
CpuUsage* new_cpu_usage(const BitArray& cpus, const char* label);
