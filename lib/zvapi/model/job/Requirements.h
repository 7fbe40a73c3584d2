// What a step's nodes and tasks ask for, and the usages they get:
// adapter requirements, consumable resource requirements, CPU usages.
#pragma once

#include <cstdint>
#include <vector>

#include "util/ContextList.h"
#include "util/LazyContextList.h"
#include "zvapi/core/LeanString.h"
#include "zvapi/core/BitArray.h"
#include "zvapi/core/BlockCache.h"
#include "zvapi/model/job/JobSpecs.h"
#include "zvapi/model/machine/ResourceIds.h"
#include "zvapi/net/FieldTable.h"

// One network adapter (or network) a step asks for.
class AdapterReq : public Routed<AdapterReq> {
public:
    enum { SHARED, STEP_SHARED, NOT_SHARED };  // sharing
    enum { IP, US };                           // subsystem (mode)
    enum { LOW, AVERAGE, HIGH };               // commLevel

    AdapterReq() = default;
    AdapterReq(const string& n, const string& c, int sub = IP, int share = SHARED, int inst = 1)
        : name(n), comm(c), sharing(share), subsystem(sub), instances(inst) {}
    int sub_type() const override { return KIND_ADAPTERREQ; }
    static const FieldTable<AdapterReq>& fields();

    // The listing text: "(name,comm,mode,sharing,instances=n)".
    string format() const;
    static const char* sharingName(int v);
    static const char* subsystemName(int v);
    static const char* commLevelName(int v);

    string name;
    string comm;
    int sharing = SHARED;
    int subsystem = IP;
    int commLevel = AVERAGE;
    int instances = 1;
    // The id of `name` (resource_ids), found again when the name changed.
    int name_id() const { return id_hint_.of(name); }

protected:
    const char* ref_kind() const override { return "ADAPTERREQ"; }

private:
    resource_ids::Hint id_hint_;
};

// A consumable resource a node or task asks for, by name and amount.
class ResourceReq : public Routed<ResourceReq> {
public:
    ResourceReq() = default;
    ResourceReq(const string& n, int64_t a) : name(n), amount(a) {}
    int sub_type() const override { return KIND_RESOURCEREQ; }
    static const FieldTable<ResourceReq>& fields();

    string name;
    int64_t amount = 0;
    // The id of `name` (resource_ids), found again when the name changed.
    int resource_id() const { return id_hint_.of(name); }

protected:
    const char* ref_kind() const override { return "RESOURCEREQ"; }

private:
    resource_ids::Hint id_hint_;
};

// The CPUs of a machine that one task instance (or a node's share of a
// machine) uses.
class CpuUsage : public Routed<CpuUsage> {
public:
    CpuUsage() = default;
    int sub_type() const override { return KIND_CPUUSAGE; }
    static const FieldTable<CpuUsage>& fields();

    // The CPU numbers as ranges: "0-3,8" ("" when none).
    operator string() const;
    int count() const { return cpus.ones(); }

    BitArray cpus;

protected:
    const char* ref_kind() const override { return "CPUUSAGE"; }
};

// What a node holds on one machine: its instance count there and the CPU
// usages; the attribute of a node's machine list. A step keeps one for
// each of its nodes' machines: the CPU usages' list is made only for a
// usage that gets some.
class NodeMachineUsage : public Routed<NodeMachineUsage>, public CachedBlocks<NodeMachineUsage> {
public:
    NodeMachineUsage() = default;
    int sub_type() const override { return KIND_NODEMACHINEUSAGE; }
    static const FieldTable<NodeMachineUsage>& fields();
    // A count outside 0 to ZV_MAX_STEP_TASKS refuses the record.
    int verify_content() override;
    // The CPU usages' code answers the list itself (made now when it was not).
    Element* fetch(ZV_Specification spec) override;
    Element* fetch(const char* name) override;

    // The CPU usages a selection found for the node on the machine: copies
    // of them replace the ones the usage held; unassign drops them.
    void assignAffinityUsages(const std::vector<CpuUsage*>& usages);
    void unassignAffinityUsages() { cpuUsages.clearList(); }

    // The list's tail padding holds the count: 64 bytes in all.
    [[no_unique_address]] LazyContextList<CpuUsage> cpuUsages{1};
    int count = 0;
    LeanString vip;

protected:
    const char* ref_kind() const override { return "NODEMACHINEUSAGE"; }
};
