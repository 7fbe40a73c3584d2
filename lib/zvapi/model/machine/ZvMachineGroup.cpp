/*
 * Groups machines with equal values under shared instances and keeps the list of those instances
 * per group. The steps fit together as a search for a similar instance, the filing of a new one
 * when none is found, and a join, which can fail if the instance was unfiled meanwhile. The
 * group's lock_ guards the list and is taken before an instance's own lock or memberMachinesLock.
 * The list holds one reference per filed instance under the tag kFiled, given back when the
 * instance leaves the list or the group is destroyed.
 */
#include "zvapi/model/machine/ZvMachineGroup.h"

#include <algorithm>

#include "zvapi/core/LogLimiter.h"
#include "zvapi/model/machine/MachineLimits.h"

namespace {
constexpr const char* kFiled = "ZvMachineGroup::instances";
}

// Only the values are copied: the locks, the member set and received_ start fresh, so
// keep_unreceived on an untouched copy would take every value from its base.
ZvMachineGroupInstance::ZvMachineGroupInstance(const ZvMachineGroupInstance& o)
    : Routed(),
      name(o.name),
      swap_space(o.swap_space),
      cpus(o.cpus),
      real_memory(o.real_memory),
      arch(o.arch),
      opsys(o.opsys) {}

const FieldTable<ZvMachineGroupInstance>& ZvMachineGroupInstance::fields() {
    static const FieldTable<ZvMachineGroupInstance> t = {
        {ZV_MachineGroupInstanceName, &ZvMachineGroupInstance::name},
        {ZV_MachineGroupInstanceSwapSpace, &ZvMachineGroupInstance::swap_space},
        {ZV_MachineGroupInstanceCpus, &ZvMachineGroupInstance::cpus},
        {ZV_MachineGroupInstanceRealMemory, &ZvMachineGroupInstance::real_memory},
        {ZV_MachineGroupInstanceArch, &ZvMachineGroupInstance::arch},
        {ZV_MachineGroupInstanceOpSys, &ZvMachineGroupInstance::opsys},
    };
    return t;
}

int ZvMachineGroupInstance::verify_content() {
    using namespace machine_limits;
    // Swap space -1 is let through before size_ok sees it, as it stands for none and is the
    // default; real memory has no such exception.
    if ((swap_space == -1 || size_ok(swap_space)) && cpus_ok(cpus) && size_ok(real_memory)) return 1;
    dprintf_limited(nullptr, D_ALWAYS, "%s: a machine-group instance was refused: a value is out of range.\n",
                    "int ZvMachineGroupInstance::verify_content()");
    return 0;
}

int ZvMachineGroupInstance::do_insert(ZV_Specification spec, Element* e) {
    int rc = Routed::do_insert(spec, e);
    // Only a value that the base class accepted counts as received; a refused one is still filled
    // in by keep_unreceived.
    if (rc) received_.insert(int(spec));
    return rc;
}

void ZvMachineGroupInstance::keep_unreceived(const ZvMachineGroupInstance& base) {
    // The test is whether the attribute arrived, not what it holds, so a received 0 or empty text
    // wins over the base. If a report carried only cpus 8, received_ holds just 25303: cpus stays
    // 8 and the other five values, the name included, come from base.
    auto keep = [this](ZV_Specification c) { return !received_.count(int(c)); };
    if (keep(ZV_MachineGroupInstanceName)) name = base.name;
    if (keep(ZV_MachineGroupInstanceSwapSpace)) swap_space = base.swap_space;
    if (keep(ZV_MachineGroupInstanceCpus)) cpus = base.cpus;
    if (keep(ZV_MachineGroupInstanceRealMemory)) real_memory = base.real_memory;
    if (keep(ZV_MachineGroupInstanceArch)) arch = base.arch;
    if (keep(ZV_MachineGroupInstanceOpSys)) opsys = base.opsys;
}

bool ZvMachineGroupInstance::similar_machine_group_instance(const ZvMachineGroupInstance& o) const {
    return swap_space == o.swap_space && cpus == o.cpus && real_memory == o.real_memory && arch == o.arch &&
           opsys == o.opsys;
}

void ZvMachineGroupInstance::add_machine(const ZvMachine* m) {
    WriteGuard g(memberMachinesLock, "void ZvMachineGroupInstance::add_machine(const ZvMachine*)", "memberMachinesLock");
    members_.insert(m);
}

void ZvMachineGroupInstance::delete_machine(const ZvMachine* m) {
    WriteGuard g(memberMachinesLock, "void ZvMachineGroupInstance::delete_machine(const ZvMachine*)",
                 "memberMachinesLock");
    members_.erase(m);
}

int ZvMachineGroupInstance::size() {
    ReadGuard g(memberMachinesLock, "int ZvMachineGroupInstance::size()", "memberMachinesLock");
    return (int)members_.size();
}

const FieldTable<ZvMachineGroup>& ZvMachineGroup::fields() {
    static const FieldTable<ZvMachineGroup> t = {
        {ZV_MachineGroupName, &ZvMachineGroup::name},
    };
    return t;
}

ZvMachineGroup::~ZvMachineGroup() {
    for (ZvMachineGroupInstance* i : instances_) i->rel_ref(kFiled);
}

ZvMachineGroup* ZvMachineGroup::default_group() {
    static ZvMachineGroup* g = [] {
        auto* d = new ZvMachineGroup("default");
        // This reference is not given back, so the default group lives until the process ends. The
        // static initializer runs once even when several threads ask first.
        d->get_ref("ZvMachineGroup::default_group");
        return d;
    }();
    return g;
}

Ref<ZvMachineGroupInstance> ZvMachineGroup::find_similar_machine_group_instance(const ZvMachineGroupInstance& i) {
    static const char* const fn = "ZvMachineGroup::find_similar_machine_group_instance";
    ReadGuard g(lock_, fn);
    for (ZvMachineGroupInstance* c : instances_) {
        // The instance asked about may itself be filed and would then match itself.
        if (c == &i) continue;
        ReadGuard cg(c->lock(), fn);
        // The reference is taken while lock_ is still held. Unfiling needs the write lock, so the
        // list's reference cannot be dropped between the match and this line.
        if (c->similar_machine_group_instance(i)) return Ref<ZvMachineGroupInstance>(c, fn);
    }
    return {};
}

void ZvMachineGroup::add_machine_group_instance(ZvMachineGroupInstance* i) {
    WriteGuard g(lock_, "void ZvMachineGroup::add_machine_group_instance(ZvMachineGroupInstance*)");
    // The first instance of group "default" becomes "default_mgi_1", the next "default_mgi_2". The
    // number only rises, so the name of an unfiled instance is not given out again.
    i->name = string::format("%s_mgi_%d", name.c_str(), next_instance_++);
    i->get_ref(kFiled);
    instances_.push_back(i);
}

void ZvMachineGroup::remove_machine_group_instance(const string& instance_name) {
    ZvMachineGroupInstance* gone = nullptr;
    {
        WriteGuard g(lock_, "void ZvMachineGroup::remove_machine_group_instance(const string&)");
        for (auto it = instances_.begin(); it != instances_.end(); ++it)
            if ((*it)->name == instance_name) {
                gone = *it;
                instances_.erase(it);
                break;
            }
    }
    // Released after the lock is dropped, since this may be the last reference and would then
    // destroy the instance.
    if (gone) gone->rel_ref(kFiled);
}

bool ZvMachineGroup::join(ZvMachineGroupInstance* i, const ZvMachine* m) {
    // A read lock is enough to keep the instance filed until the machine is in, because leave
    // takes the write lock. Several joins may run at once; memberMachinesLock inside add_machine
    // orders their inserts.
    ReadGuard g(lock_, "bool ZvMachineGroup::join(ZvMachineGroupInstance*, const ZvMachine*)");
    if (std::find(instances_.begin(), instances_.end(), i) == instances_.end()) return false;
    i->add_machine(m);
    return true;
}

void ZvMachineGroup::leave(ZvMachineGroupInstance* i, const ZvMachine* m) {
    ZvMachineGroupInstance* gone = nullptr;
    {
        WriteGuard g(lock_, "void ZvMachineGroup::leave(ZvMachineGroupInstance*, const ZvMachine*)");
        // Removing the member, counting the rest and unfiling happen under one write lock, so no
        // join can slip in after size() returned 0. An instance that is already unfiled is not
        // found below, and its list reference is not released a second time.
        i->delete_machine(m);
        auto it = std::find(instances_.begin(), instances_.end(), i);
        if (it != instances_.end() && i->size() == 0) {
            gone = *it;
            instances_.erase(it);
        }
    }
    if (gone) gone->rel_ref(kFiled);
}

int ZvMachineGroup::instance_count() {
    ReadGuard g(lock_, "int ZvMachineGroup::instance_count()");
    return (int)instances_.size();
}
