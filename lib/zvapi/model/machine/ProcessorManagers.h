// Bases of a machine's processor managers: the CPU manager (which CPUs of
// the machine are used), the multi-chip-module manager (the machine's MCMs
// with their CPUs) and the physical-core manager. The central manager
// registers allocators so that the managers the library builds are its own
// classes.
#pragma once

#include <vector>

#include "zvapi/core/BitVector.h"
#include "zvapi/core/String.h"

class ZvMachine;

// A machine's processors as its startd reports them: the CPU numbers it
// offers, its multi-chip modules and its physical cores, each unit with its
// CPUs, in the order of their lowest CPU.
struct ProcessorLayout {
    struct Unit {
        int id;
        std::vector<int> cpus;
        bool operator==(const Unit&) const = default;
    };
    std::vector<int> cpus;
    std::vector<Unit> mcms;
    std::vector<Unit> cores;
    bool operator==(const ProcessorLayout&) const = default;
};

class CpuManager {
public:
    using Allocator = CpuManager* (*)();
    static void setAllocator(Allocator a);
    // A new manager of the registered class (the base without one).
    static CpuManager* allocate();

    CpuManager() = default;
    virtual ~CpuManager() = default;

    // The machine has CPUs 0 .. n-1, all free.
    virtual void set_cpus(int n);
    // The machine's CPUs from its layout, all free.
    virtual void build(const ZvMachine& owner, const ProcessorLayout& layout);
    int cpu_count() const { return used_.size(); }
    int used_count() const { return used_.count(); }
    bool is_used(int cpu) const { return used_.test(cpu); }
    // Marks CPUs used (decrease) or free (increase); ids outside the
    // machine are ignored.
    virtual void decreaseRealResources(const std::vector<int>& cpus);
    virtual void increaseRealResources(const std::vector<int>& cpus);
    std::vector<int> used_cpus() const;
    // "<0-3 5>": the used CPUs as ranges.
    virtual operator string() const;
    static string used_text(const std::vector<int>& used);

protected:
    BitVector used_;
};

// One multi-chip module: its number and its CPUs.
class ZvMcm {
public:
    ZvMcm(int id, std::vector<int> cpus) : id_(id), cpus_(std::move(cpus)) {}
    int id() const { return id_; }
    const std::vector<int>& cpus() const { return cpus_; }
    // "MCM<id>: cpus <list>" (mode 0).
    string to_string(int mode = 0) const;

private:
    int id_;
    std::vector<int> cpus_;
};

class McmManager {
public:
    using Allocator = McmManager* (*)();
    static void setAllocator(Allocator a);
    static McmManager* allocate();

    McmManager() = default;
    virtual ~McmManager();
    McmManager(const McmManager&) = delete;
    McmManager& operator=(const McmManager&) = delete;

    void add_mcm(int id, std::vector<int> cpus);
    // The MCMs of the layout, in its order.
    virtual void build(const ZvMachine& owner, const ProcessorLayout& layout);
    int count() const { return (int)mcms_.size(); }
    ZvMcm* getFirstMCM(int& cursor) const;
    ZvMcm* getNextMCM(int& cursor) const;
    // The MCM that holds a CPU, or null.
    ZvMcm* mcm_of(int cpu) const;
    virtual void decreaseRealResources(const std::vector<int>& cpus);
    virtual void increaseRealResources(const std::vector<int>& cpus);
    // CPUs in use per MCM, in MCM order.
    std::vector<int> used_per_mcm() const;

protected:
    std::vector<ZvMcm*> mcms_;
    std::vector<int> used_;
};

class PCoreManager {
public:
    using Allocator = PCoreManager* (*)();
    static void setAllocator(Allocator a);
    static PCoreManager* allocate();

    PCoreManager() = default;
    virtual ~PCoreManager() = default;

    // cores physical cores of `siblings` SMT threads each.
    void set_cores(int cores, int siblings);
    // The cores of the layout (the siblings of its first core).
    virtual void build(const ZvMachine& owner, const ProcessorLayout& layout);
    int core_count() const { return cores_; }
    int sibling_count() const { return siblings_; }
    int used_cores() const { return used_; }
    // Charges or frees whole cores; the physical-core requirement of a
    // step says how many cores its CPUs take.
    virtual void decreaseRealResources(int cores);
    virtual void increaseRealResources(int cores);

protected:
    int cores_ = 0;
    int siblings_ = 1;
    int used_ = 0;
};
