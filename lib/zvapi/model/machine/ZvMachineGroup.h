// Machine-group instances: machines whose startd reports the same values
// share one ZvMachineGroupInstance (kind 71) inside the machine group they
// are configured in, a ZvMachineGroup (kind 72).
//
// Stream form of an instance: its field table (name, swap space, cpus, real
// memory, architecture, operating system). Two instances are similar when
// every field but the name is equal.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "zvapi/core/RefCounted.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/model/LockRanks.h"
#include "zvapi/model/machine/MachineSpecs.h"
#include "zvapi/net/FieldTable.h"

class ZvMachine;

ZV_SPECIFICATION(MachineGroupInstanceName, 25301);
ZV_SPECIFICATION(MachineGroupInstanceSwapSpace, 25302);
ZV_SPECIFICATION(MachineGroupInstanceCpus, 25303);
ZV_SPECIFICATION(MachineGroupInstanceRealMemory, 25304);
ZV_SPECIFICATION(MachineGroupInstanceArch, 25305);
ZV_SPECIFICATION(MachineGroupInstanceOpSys, 25306);
ZV_SPECIFICATION(MachineGroupName, 25311);

class ZvMachineGroupInstance : public Routed<ZvMachineGroupInstance> {
public:
    ZvMachineGroupInstance() = default;
    // A copy of the values of another instance (no members).
    explicit ZvMachineGroupInstance(const ZvMachineGroupInstance& o);

    int sub_type() const override { return ZV_KIND_MACHINE_GROUP_INSTANCE; }
    static const FieldTable<ZvMachineGroupInstance>& fields();
    // Refuses values out of the bounds of MachineLimits.h (swap space -1
    // for none).
    int verify_content() override;

    // Every value but the name is equal.
    bool similar_machine_group_instance(const ZvMachineGroupInstance& o) const;
    // Records the values a decode carried.
    int do_insert(ZV_Specification spec, Element* e) override;
    // Takes from `base` every value this instance did not receive (a report
    // is decoded on its own and completed from the machine's instance).
    void keep_unreceived(const ZvMachineGroupInstance& base);

    void add_machine(const ZvMachine* m);
    void delete_machine(const ZvMachine* m);
    // Member machines, counted under memberMachinesLock.
    int size();

    Semaphore& lock() { return lock_; }

    string name;
    int64_t swap_space = -1;
    int cpus = 0;
    int64_t real_memory = 0;
    string arch;
    string opsys;

protected:
    const char* ref_kind() const override { return "ZvMachineGroupInstance"; }

private:
    Semaphore lock_{lockrank::ZvMachineGroupInstance};
    Semaphore memberMachinesLock{lockrank::MemberMachines};
    std::set<const ZvMachine*> members_;
    std::set<int> received_;
};

class ZvMachineGroup : public Routed<ZvMachineGroup> {
public:
    ZvMachineGroup() = default;
    explicit ZvMachineGroup(const string& n) : name(n) {}
    ~ZvMachineGroup() override;

    int sub_type() const override { return ZV_KIND_MACHINE_GROUP; }
    static const FieldTable<ZvMachineGroup>& fields();

    // The group every machine is in unless configured otherwise.
    static ZvMachineGroup* default_group();

    // A filed instance similar to `i`, with a reference for the caller; null
    // when none.
    Ref<ZvMachineGroupInstance> find_similar_machine_group_instance(const ZvMachineGroupInstance& i);
    // Names the instance (group name, "_mgi_", a rising number) and files it.
    void add_machine_group_instance(ZvMachineGroupInstance* i);
    void remove_machine_group_instance(const string& instance_name);
    int instance_count();
    // Makes the machine a member of a filed instance; false (nothing added)
    // when the instance is no longer filed, its last member having left.
    bool join(ZvMachineGroupInstance* i, const ZvMachine* m);
    // Takes the machine out of the instance's members; the instance leaves
    // the group when that was its last member (never while one joins).
    void leave(ZvMachineGroupInstance* i, const ZvMachine* m);

    string name;

protected:
    const char* ref_kind() const override { return "ZvMachineGroup"; }

private:
    Semaphore lock_{lockrank::ZvMachineGroup};
    std::vector<ZvMachineGroupInstance*> instances_;  // each holds a reference
    int next_instance_ = 1;
};
