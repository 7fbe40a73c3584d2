// What a step's nodes and tasks ask for, and the usages they get:
// adapter requirements, consumable resource requirements, CPU usages.
#pragma once

#include <string>
#include <vector>

#include <cstdint>
#include <memory>
#include <vector>

#include "util/ContextList.h"
#include "zvapi/core/LeanString.h"
#include "zvapi/core/BitArray.h"
#include "zvapi/core/BlockCache.h"
#include "zvapi/model/job/JobSpecs.h"
#include "zvapi/model/machine/ResourceIds.h"
#include "zvapi/net/FieldTable.h"

// One network adapter (or network) a step asks for.
class AdapterReq : public Routed<AdapterReq> {
public:
    using DirectDecoding = AdapterReq;  // FieldTable.h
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
    using DirectDecoding = ResourceReq;  // FieldTable.h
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

// One entry of a consumable resource list: "name(amount)".
struct ResourceListEntry {
    std::string name;
    int64_t amount = 0;
};
// Reads "name(amount) name(amount) ..." (blanks or commas between; names
// of letters, digits and "_", amounts of 0 or more). A name given again
// is kept once (the first) and added to `repeated`. False on a text it
// cannot read, with the offending word in `bad`.
bool parse_resource_list(const std::string& text, std::vector<ResourceListEntry>& out, std::string& bad,
                         std::vector<std::string>* repeated = nullptr);

// The CPUs of a machine that one task instance (or a node's share of a
// machine) uses.
class CpuUsage : public Routed<CpuUsage> {
public:
    using DirectDecoding = CpuUsage;  // FieldTable.h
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

// The rarely set parts of a node's usage of a machine: its CPU usages and
// its address, in one block made with the first of them (most usages have
// neither). Until then the list reads as empty and routes as an empty list
// with the delete flag set does, and the address reads as "". The list is
// made when a member is put in, when it is handed out (get) or when it
// arrives from the wire.
class UsageCpuList {
public:
    UsageCpuList() = default;
    UsageCpuList(const UsageCpuList&) = delete;
    UsageCpuList& operator=(const UsageCpuList&) = delete;

    const UiList<CpuUsage>& list() const { return block_ ? block_->cpus.list() : none(); }
    int count() const { return block_ ? block_->cpus.count() : 0; }
    // Whether the block was made (by a CPU usage or the address).
    bool made() const { return bool(block_); }
    // The list, made now when it was not.
    ContextList<CpuUsage>& get() { return block().cpus; }
    void insert_last(CpuUsage* c) { get().insert_last(c); }
    void clearList() {
        if (block_) block_->cpus.clearList();
    }
    // The list as an element: read into the list made now, written from an
    // empty one with the delete flag when there is none.
    int route(ZvStream& s);

private:
    friend class NodeMachineUsage;
    struct Block {
        Block() { cpus.deleteFlag = 1; }
        ContextList<CpuUsage> cpus;
        LeanString vip;
    };
    Block& block() {
        if (!block_) block_ = std::make_unique<Block>();
        return *block_;
    }
    static const UiList<CpuUsage>& none() {
        static const UiList<CpuUsage> empty;
        return empty;
    }

    std::unique_ptr<Block> block_;
};

// What a node holds on one machine: its instance count there, the CPU
// usages and an address; the attribute of a node's machine list. A step
// keeps one for each of its nodes' machines: 48 bytes, the CPU usages and
// the address in a block of their own made only for a usage that gets one.
class NodeMachineUsage : public Routed<NodeMachineUsage>, public CachedBlocks<NodeMachineUsage> {
public:
    using DirectDecoding = NodeMachineUsage;  // FieldTable.h
    NodeMachineUsage() = default;
    int sub_type() const override { return KIND_NODEMACHINEUSAGE; }
    static const FieldTable<NodeMachineUsage>& fields();
    // The count, the CPU usages and the address, in code order.
    int encode(ZvStream& s) override;
    int decode(ZV_Specification spec, ZvStream& s) override;
    // A count outside 0 to ZV_MAX_STEP_TASKS refuses the record.
    int verify_content() override;
    // The CPU usages' code answers the list itself (made now when it was not).
    Element* fetch(ZV_Specification spec) override;
    Element* fetch(const char* name) override;

    // The CPU usages a selection found for the node on the machine: copies
    // of them replace the ones the usage held; unassign drops them.
    void assignAffinityUsages(const std::vector<CpuUsage*>& usages);
    void unassignAffinityUsages() { cpuUsages.clearList(); }

    // The address ("" when none); an empty one set keeps no block.
    const char* vip() const { return cpuUsages.block_ ? cpuUsages.block_->vip.c_str() : ""; }
    bool has_vip() const { return cpuUsages.block_ && !cpuUsages.block_->vip.empty(); }
    void set_vip(const string& v);

    UsageCpuList cpuUsages;
    int count = 0;

protected:
    const char* ref_kind() const override { return "NODEMACHINEUSAGE"; }
};
