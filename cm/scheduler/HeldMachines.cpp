#include "cm/scheduler/HeldMachines.h"

#include <unordered_map>
#include <vector>

#include "cm/machines/FreeStarters.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PlanningServices.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Log.h"

namespace heldmachines {
namespace {

struct Counts {
    bool valid = false;
    uint64_t changes = 0;  // HeldMachineChanges when counted
    std::unordered_map<const ClassRec*, int> by_class;
    // The counted machines, watched so that a change of their running
    // tasks is noted; held until forgotten.
    std::vector<Ref<cmMachine>> watched;
};

Counts& counts() {
    static Counts c;
    return c;
}

void unwatch(Counts& c) {
    for (const Ref<cmMachine>& m : c.watched) m->running_tasks.watch(false);
    c.watched.clear();
}

// Room for one more task of `limit` now and in every space of the
// timeline.
bool room_everywhere(const ResourceAmount<int>& used, int limit) {
    if (limit - used.getReal() < 1) return false;
    const int n = virtual_spaces().number();
    for (int k = 0; k < n; ++k)
        if (limit - used.getVirtual(k) < 1) return false;
    return true;
}

void count_again(Counts& c) {
    static const char* const fn = "int heldmachines::idle_held(const ClassRec*)";
    unwatch(c);
    c.by_class.clear();
    c.changes = HeldMachineChanges::count();
    c.valid = true;
    // Without a reservation in the daemon the machine checks pass over the
    // holds: nothing is counted.
    {
        ReservationPlanning& r = planning_service<ReservationPlanning>();
        ReadGuard g(r.global_lock(), fn);
        if (r.global_reservations().empty()) return;
    }
    planning::for_each(planning::servers(), [&](cmMachine* m) {
        if (m->reservation_use.getVirtual(0) < 1) return;
        MachineLock lock(m, fn, MachineLock::READ);
        if (!room_everywhere(m->running_tasks, m->max_initiators)) return;
        bool counted = false;
        planning::for_each(m->runclasses, [&](RunClassRec* r) {
            const ClassRec* k = r->class_rec;
            if (!k || k->is_data_stage || !room_everywhere(r->count, r->max_count)) return;
            ++c.by_class[k];
            counted = true;
        });
        if (!counted) return;
        m->running_tasks.watch(true);
        c.watched.emplace_back(m, fn);
    });
    // Watching changes nothing: the count stands.
    c.changes = HeldMachineChanges::count();
}

}  // namespace

int idle_held(const ClassRec* c) {
    Counts& k = counts();
    if (!k.valid || k.changes != HeldMachineChanges::count()) count_again(k);
    auto it = k.by_class.find(c);
    return it == k.by_class.end() ? 0 : it->second;
}

void forget() {
    Counts& k = counts();
    unwatch(k);
    k.by_class.clear();
    k.valid = false;
}

}  // namespace heldmachines
