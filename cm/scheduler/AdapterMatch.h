// The platform's side of the adapter tests: which of a machine's adapters
// serves an adapter requirement, whether a switch adapter is ready for a
// step, and how many instances of a node an adapter can serve.
//
// An adapter serves a requirement that names its adapter name or its
// network type ("sn_single", "ethernet", ...). A plain adapter serves any
// number of instances; a switch adapter serves as many as its windows hold
// at the requirement's instances of windows per task: all its windows for
// the static question (service code 1), those free over the planning range
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cm/machines/cmMachine.h"
#include "zvapi/model/machine/ResourceIds.h"
#include "zvapi/model/machine/ZvAdapter.h"
#include "zvapi/model/machine/ZvAdapterAllocation.h"

class AdapterReq;
class cmStep;
class Node;
class ZvAdapter_Allocation;

namespace adapters {

constexpr int UNLIMITED = 2147483647;
// The service code of the static question (what the adapter holds).
constexpr int STATIC_QUESTION = 1;

bool serves(const ZvAdapter* a, const AdapterReq* r);
// The machine's first adapter that serves the requirement, or null; `id`
// is the requirement's name_id() read before.
ZvAdapter* get_adapter(cmMachine* m, const AdapterReq* r);
// By the names, when the machine's keys or the id are not known.
ZvAdapter* get_adapter_by_name(cmMachine* m, const AdapterReq* r);
inline ZvAdapter* get_adapter(cmMachine* m, const AdapterReq* r, int id) {
    const ZvMachine::AdapterKeys& k = m->adapter_keys();
    if (!k.complete || id == resource_ids::NONE) return get_adapter_by_name(m, r);
    for (int i = 0; i < k.count; ++i)
        if (k.key[i].name_id == id || k.key[i].type_id == id) return k.key[i].adapter;
    return nullptr;
}
// Whether a switch adapter can take the step's windows (its port is up).
inline bool ready_for(const ZvAdapter* a, const cmStep* s) {
    (void)s;
    return a && a->isReady();
}
// The same by the ids (resource_ids) of the adapter's name and network
// type, as the machine's adapter keys give them (NONE: by the names).
bool serves(const ZvAdapter* a, int name_id, int type_id, const AdapterReq* r);
// The same with the requirement's name_id() read before.
bool serves(const ZvAdapter* a, int name_id, int type_id, const AdapterReq* r, int req_id);
// Which of a step's adapter requirements (by their place in its list) are
// satisfied so far, and how many.
class Satisfied {
public:
    explicit Satisfied(int wanted) {
        if (wanted > kInPlace) more_.assign((size_t)(wanted - kInPlace), false);
    }
    bool test(int i) const {
        if (i < kInPlace) return (bits_ >> i) & 1u;
        return (size_t)(i - kInPlace) < more_.size() && more_[(size_t)(i - kInPlace)];
    }
    void set(int i) {
        if (test(i)) return;
        if (i < kInPlace) bits_ |= uint64_t(1) << i;
        else if ((size_t)(i - kInPlace) < more_.size()) more_[(size_t)(i - kInPlace)] = true;
        else return;
        ++count_;
    }
    int count() const { return count_; }

private:
    static constexpr int kInPlace = 64;
    uint64_t bits_ = 0;
    std::vector<bool> more_;
    int count_ = 0;
};
// A requirement as a walk reads it once: its name's id (name_id()), its
// windows per task and whether it takes every fabric ("sn_all").
struct KnownReq {
    const AdapterReq* req;
    int id;
    int instances;
    bool every_fabric;
};
// Instances of the node the adapter serves for the step's requirements not
// yet satisfied (`satisfied` is updated; `alloc` records the windows per
// instance); 0 when it satisfies none. `tasks` are the node's initiators
// (1 without a node); `name_id` and `type_id` as for serves; `req_ids`, when
// given, the requirements' name_id() in their order, read before.
int canService(ZvAdapter* a, int name_id, int type_id, cmStep* s, int tasks, ZvAdapter_Allocation* alloc, int when,
               Satisfied& satisfied, const int* req_ids = nullptr);
// Whether a switch adapter is on the fabric of the node-selection attempt
// (any, when the requirement takes every fabric: "sn_all").
[[gnu::always_inline]] inline bool on_fabric(const ZvAdapter* a, bool every_fabric) {
    const uint64_t fabric = ZvSwitchAdapter::_use_fabric_global;
    return fabric == 0 || every_fabric || (uint64_t)static_cast<const ZvSwitchAdapter*>(a)->networkId() == fabric;
}
// The instances a switch adapter's windows give a requirement of
// `per_instance` windows an instance: its free windows are read once into
// `windows` (-1: not read yet; all of them for the static question), and
// `alloc` is told the windows an instance takes.
[[gnu::always_inline]] inline int64_t switch_instances(const ZvAdapter* a, int when, int64_t per_instance,
                                                       int64_t& windows, ZvAdapter_Allocation* alloc) {
    if (windows < 0) {
        windows = static_cast<const ZvSwitchAdapter*>(a)->windowCount();
        if (when != STATIC_QUESTION) {
            int64_t req = a->planned_use.getAmountRequirement();
            windows -= a->planned_use.getVirtual() + (req > 0 ? req : 0);
        }
        if (windows < 0) windows = 0;
    }
    const int64_t k = windows > 0 ? windows / per_instance : 0;
    if (alloc && k > 0) alloc->windows = (int)per_instance;
    return k;
}
// The test of the step's `count` requirements as a walk read them, with
// `marks` telling which are served already (here, so that the adapter test
// of a walk inlines it): the instances of the least served requirement it
// newly serves, and `newly` how many those are.
template <class Marks>
[[gnu::always_inline]] inline int serviceKnown(ZvAdapter* a, int name_id, int type_id, const KnownReq* reqs, int count,
                                               int tasks, ZvAdapter_Allocation* alloc, int when, Marks& marks, int& newly) {
    int64_t instances = UNLIMITED;
    newly = 0;
    const bool sw = a->isType(ZvAdapter::KIND_SWITCH);
    const bool keyed = name_id != resource_ids::NONE && type_id != resource_ids::NONE;
    const int64_t per_task = tasks > 0 ? tasks : 1;
    int64_t windows = -1;
    for (int i = 0; i < count; ++i) {
        const KnownReq& q = reqs[i];
        if (marks.test(i)) continue;
        if (keyed && q.id != resource_ids::NONE ? name_id != q.id && type_id != q.id : !serves(a, q.req)) continue;
        int64_t k = UNLIMITED;
        if (sw) {
            if (!on_fabric(a, q.every_fabric)) continue;
            k = switch_instances(a, when, (int64_t)(q.instances > 0 ? q.instances : 1) * per_task, windows, alloc);
        }
        if (k <= 0) continue;
        marks.set(i);
        ++newly;
        if (k < instances) instances = k;
    }
    return newly > 0 ? (int)instances : 0;
}

// Marks of none served that keep nothing.
struct NoMarks {
    bool test(int) const { return false; }
    void set(int) {}
};

[[gnu::always_inline]] inline int canService(ZvAdapter* a, int name_id, int type_id, const KnownReq* reqs, int count, int tasks,
               ZvAdapter_Allocation* alloc, int when, Satisfied& satisfied) {
    int newly = 0;
    return serviceKnown(a, name_id, type_id, reqs, count, tasks, alloc, when, satisfied, newly);
}

// The same for the one adapter of a machine, from no requirement served:
// `served` gets how many of the `count` it serves.
[[gnu::always_inline]] inline int canServiceAll(ZvAdapter* a, int name_id, int type_id, const KnownReq* reqs, int count,
                                                int tasks, ZvAdapter_Allocation* alloc, int when, int& served) {
    NoMarks none;
    return serviceKnown(a, name_id, type_id, reqs, count, tasks, alloc, when, none, served);
}

}  // namespace adapters
