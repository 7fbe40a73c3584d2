/*
 * Matches a step's adapter requirements to an adapter by name or network type, and counts the node
 * instances that adapter can serve. The serves overloads narrow down to one comparison, by ids
 * when all are known and by strings otherwise. canService walks the requirements with it, marking
 * those it meets in the caller's Satisfied, so that a machine's adapters, asked in turn, share the
 * work.
 */
#include "cm/scheduler/AdapterMatch.h"

#include "cm/machines/cmMachine.h"
#include "cm/records/cmStep.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/machine/ZvAdapter.h"
#include "zvapi/model/machine/ZvAdapterAllocation.h"

namespace adapters {

bool serves(const ZvAdapter* a, const AdapterReq* r) {
    if (!a || !r) return false;
    return a->adapterName() == r->name || a->networkType() == r->name;
}

bool serves(const ZvAdapter* a, int name_id, int type_id, const AdapterReq* r) {
    if (!a || !r) return false;
    // The requirement's id is read only when the adapter's are known.
    const bool keyed = name_id != resource_ids::NONE && type_id != resource_ids::NONE;
    return serves(a, name_id, type_id, r, keyed ? r->name_id() : resource_ids::NONE);
}

bool serves(const ZvAdapter* a, int name_id, int type_id, const AdapterReq* r, int id) {
    if (!a || !r) return false;
    // One unknown id is enough to fall back to the strings, since NONE must not count as a match.
    if (name_id != resource_ids::NONE && type_id != resource_ids::NONE && id != resource_ids::NONE)
        return name_id == id || type_id == id;
    return serves(a, r);
}

ZvAdapter* get_adapter(cmMachine* m, const AdapterReq* r) { return get_adapter(m, r, r->name_id()); }

ZvAdapter* get_adapter_by_name(cmMachine* m, const AdapterReq* r) {
    for (ZvAdapter* a : m->adapters())
        if (serves(a, r)) return a;
    return nullptr;
}

int canService(ZvAdapter* a, int name_id, int type_id, cmStep* s, int tasks, ZvAdapter_Allocation* alloc, int when,
               Satisfied& satisfied, const int* req_ids) {
    int64_t instances = UNLIMITED;
    int newly = 0;
    // A switch adapter's free windows, read once for all the requirements
    // it serves (-1: not read yet).
    const bool sw = a->isType(ZvAdapter::KIND_SWITCH);
    int64_t windows = -1;
    int i = 0;
    UiList<AdapterReq>::cursor_t c = nullptr;
    // i advances on every continue too: it is the requirement's place in the list, which indexes
    // both satisfied and req_ids.
    for (AdapterReq* r = s->adapterReqs.list().next(c); r; r = s->adapterReqs.list().next(c), ++i) {
        if (satisfied.test(i)) continue;
        if (req_ids ? !serves(a, name_id, type_id, r, req_ids[i]) : !serves(a, name_id, type_id, r)) continue;
        int64_t k = UNLIMITED;
        if (sw) {
            // Only the fabric of the node-selection attempt serves ("sn_all"
            // takes every fabric).
            if (!on_fabric(a, false) && strcmpx(r->name.c_str(), "sn_all") != 0) continue;
            // With 2 windows a task and 4 tasks an instance takes 8, so 20 free windows give 2
            // instances and 7 give 0.
            k = switch_instances(a, when, (int64_t)(r->instances > 0 ? r->instances : 1) * (tasks > 0 ? tasks : 1),
                                 windows, alloc);
        }
        // Left unmarked, the requirement can still be met by a later adapter.
        if (k <= 0) continue;
        satisfied.set(i);
        ++newly;
        if (k < instances) instances = k;
    }
    // The least served requirement bounds the result; the cast is lossless because instances
    // starts at UNLIMITED and only falls.
    return newly > 0 ? (int)instances : 0;
}

}  // namespace adapters
