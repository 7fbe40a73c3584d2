// A machine's resource amounts charged by the requirements of the planning
// pass: the steps, tasks and exclusive use it runs, its run classes and the
// cluster's count of idle machines.
#include <algorithm>

#include "cm/machines/ReservationService.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/RecordServices.h"
#include "zvapi/config/ZvConfig.h"
#include "cm/machines/cmMachine.h"

#include "util/VirtualSpaces.h"

// ---------------------------------------------------------------- accounting by requirements

namespace {
// The free-initiator rows of one update (before and after, both kinds),
// kept by the thread so that an update allocates nothing once they have
// grown to the timeline's length.
struct FreeRows {
    Vector<int> before{0, 5}, dbefore{0, 5}, after{0, 5}, dafter{0, 5};
};
FreeRows& free_rows() {
    static thread_local FreeRows rows;
    return rows;
}
void empty(Vector<int>& v) {
    if (v.size() > 0) v.resize(0);
}
}  // namespace

void cmMachine::free_initiators_real(bool dstg, Vector<int>& v) const {
    const ResourceAmount<int>& a = dstg ? running_dstg_tasks : running_tasks;
    const int maximum = dstg ? max_dstg_initiators : max_initiators;
    const int last = virtual_spaces().lastSpace();
    // The row's length at once (resize leaves room for it), then its values.
    const int n = last < 0 ? 1 : last + 2;
    if (v.resize(n) != n) {
        // A row that cannot grow to it takes what it can, value by value.
        empty(v);
        v.insert(maximum - a.getReal());
        for (int i = 0; i <= last; ++i) v.insert(maximum - a.getVirtual(i));
        return;
    }
    int* row = &v[0];
    row[0] = maximum - a.getReal();
    for (int i = 0; i <= last; ++i) row[i + 1] = maximum - a.getVirtual(i);
}

void cmMachine::free_initiators_range(bool dstg, Vector<int>& v) const {
    const ResourceAmount<int>& a = dstg ? running_dstg_tasks : running_tasks;
    int maximum = dstg ? max_dstg_initiators : max_initiators;
    const VirtualSpaces& t = virtual_spaces();
    empty(v);
    for (int s = t.currentSpace(); s <= t.lastSpace(); ++s) v.insert(maximum - a.getVirtual(s));
}

void cmMachine::charge_idle_count(const Vector<int>& before, const Vector<int>& after, bool real, int first) {
    ResourceAmount<int>* idle = running_scheduler().idle_machine_count();
    if (!idle) return;
    int k0 = 0;
    const int n = std::min(before.size(), after.size());
    if (real) {
        if (before.size() > 0 && before[0] == max_initiators && after[0] < before[0]) idle->decreaseReal(1, -1);
        k0 = 1;
    }
    for (int k = k0; k < n; ++k) {
        int s = first + (k - k0);
        if (before[k] == max_initiators && after[k] < before[k]) idle->decreaseVirtual(1, s, s);
    }
}

// The real charge of a timeline of a few spaces: the free-initiator rows
// on the stack, read straight from the amounts, the run classes and the
// idle count moved from them as use_by_requirements moves them.
void cmMachine::use_real_in_place(int last) {
    const int n = last < 0 ? 1 : last + 2;  // the real value, then spaces 0 .. last
    int before[kRowInPlace], dbefore[kRowInPlace], after[kRowInPlace], dafter[kRowInPlace];
    auto free_now = [this, last](bool dstg, int* row) {
        const ResourceAmount<int>& a = dstg ? running_dstg_tasks : running_tasks;
        const int maximum = dstg ? max_dstg_initiators : (int)max_initiators;
        row[0] = maximum - a.getReal();
        a.readSpaces(row + 1, last);
        for (int i = 1; i <= last + 1; ++i) row[i] = maximum - row[i];
    };
    auto moves = [](const ResourceAmount<int>& a) { return a.getBoundedAmountRequirement() != 0; };
    const bool dstg_moves = moves(running_dstg_tasks);
    bool dstg_read = dstg_moves;
    steps_running.decreaseRealResourcesByRequirements();
    if (moves(exclusive_use)) exclusive_use.decreaseRealResourcesByRequirements();
    free_now(false, before);
    if (dstg_moves) free_now(true, dbefore);
    running_tasks.decreaseRealResourcesByRequirements();
    if (dstg_moves) running_dstg_tasks.decreaseRealResourcesByRequirements();
    free_now(false, after);
    if (dstg_moves) free_now(true, dafter);
    const int* dnow = dstg_moves ? dafter : dbefore;
    runclass_table.each([&](RunClassRec* r) {
        bool ds = r->class_rec && r->class_rec->is_data_stage;
        if (ds && !dstg_read) {
            free_now(true, dbefore);
            dstg_read = true;
        }
        r->decreaseRealResourcesByRequirements(ds ? dbefore : before, n, ds ? dnow : after, n);
    });
    ResourceAmount<int>* idle = running_scheduler().idle_machine_count();
    if (!idle) return;
    const int most = max_initiators;
    if (before[0] == most && after[0] < before[0]) idle->decreaseReal(1, -1);
    for (int k = 1; k < n; ++k)
        if (before[k] == most && after[k] < before[k]) idle->decreaseVirtual(1, k - 1, k - 1);
}

void cmMachine::decreaseRealResourcesByRequirements(int role) { use_by_requirements(role, true); }

void cmMachine::decreaseVirtualResourcesByRequirements(int role) { use_by_requirements(role, false); }

void cmMachine::use_by_requirements(int role, bool real) {
    auto apply = [real](ResourceAmount<int>& a) {
        if (real) a.decreaseRealResourcesByRequirements();
        else a.decreaseVirtualResourcesByRequirements();
    };
    if (role == CM_MACHINE_SCHEDD) return apply(scheduled_jobs);
    if (role == CM_MACHINE_RESERVED) return apply(reservation_use);
    if (role != CM_MACHINE_RUNS) return;
    if (real) {
        const int last = virtual_spaces().lastSpace();
        if (last < kRowInPlace - 1) return use_real_in_place(last);
    }
    auto free_now = [this, real](bool dstg, Vector<int>& v) {
        real ? free_initiators_real(dstg, v) : free_initiators_range(dstg, v);
    };
    FreeRows& rows = free_rows();
    Vector<int>&before = rows.before, &dbefore = rows.dbefore, &after = rows.after, &dafter = rows.dafter;
    // A plain amount whose requirement is none is left as it is (its
    // change would be of nothing); the data-staging tasks' free row then
    // stays the same, and is read only for a data-staging run class.
    auto moves = [](const ResourceAmount<int>& a) { return a.getBoundedAmountRequirement() != 0; };
    const bool dstg_moves = moves(running_dstg_tasks);
    bool dstg_read = dstg_moves;
    apply(steps_running);
    if (moves(exclusive_use)) apply(exclusive_use);
    free_now(false, before);
    if (dstg_moves) free_now(true, dbefore);
    apply(running_tasks);
    if (dstg_moves) apply(running_dstg_tasks);
    free_now(false, after);
    if (dstg_moves) free_now(true, dafter);
    const Vector<int>& dnow = dstg_moves ? dafter : dbefore;
    // Each run class moves its own class's counts: any order of the records.
    runclass_table.each([&](RunClassRec* r) {
        bool ds = r->class_rec && r->class_rec->is_data_stage;
        if (ds && !dstg_read) {
            free_now(true, dbefore);
            dstg_read = true;
        }
        if (real) r->decreaseRealResourcesByRequirements(ds ? dbefore : before, ds ? dnow : after);
        else r->decreaseVirtualResourcesByRequirements(ds ? dbefore : before, ds ? dnow : after);
    });
    charge_idle_count(before, after, real, real ? 0 : virtual_spaces().currentSpace());
}

void cmMachine::increaseVirtualResourcesByRequirements(int role) {
    if (role == CM_MACHINE_SCHEDD) {
        scheduled_jobs.increaseVirtualResourcesByRequirements();
        return;
    }
    if (role == CM_MACHINE_RESERVED) {
        reservation_use.increaseVirtualResourcesByRequirements();
        return;
    }
    if (role != CM_MACHINE_RUNS) return;
    steps_running.increaseVirtualResourcesByRequirements();
    FreeRows& rows = free_rows();
    Vector<int>&before = rows.before, &dbefore = rows.dbefore, &after = rows.after, &dafter = rows.dafter;
    // As in use_by_requirements: plain amounts of no requirement stay.
    const bool dstg_moves = running_dstg_tasks.getBoundedAmountRequirement() != 0;
    bool dstg_read = dstg_moves;
    free_initiators_range(false, before);
    if (dstg_moves) free_initiators_range(true, dbefore);
    running_tasks.increaseVirtualResourcesByRequirements();
    if (dstg_moves) running_dstg_tasks.increaseVirtualResourcesByRequirements();
    free_initiators_range(false, after);
    if (dstg_moves) free_initiators_range(true, dafter);
    const Vector<int>& dnow = dstg_moves ? dafter : dbefore;
    if (exclusive_use.getBoundedAmountRequirement() != 0) exclusive_use.increaseVirtualResourcesByRequirements();
    runclass_table.each([&](RunClassRec* r) {
        bool ds = r->class_rec && r->class_rec->is_data_stage;
        if (ds && !dstg_read) {
            free_initiators_range(true, dbefore);
            dstg_read = true;
        }
        r->increaseVirtualResourcesByRequirements(ds ? dbefore : before, ds ? dnow : after);
    });
    ResourceAmount<int>* idle = running_scheduler().idle_machine_count();
    if (!idle) return;
    int first = virtual_spaces().currentSpace();
    for (int k = 0; k < before.size() && k < after.size(); ++k) {
        int s = first + k;
        if (before[k] < max_initiators && after[k] == max_initiators) idle->increaseVirtual(1, s, s);
    }
}

void cmMachine::decreaseRequirementsOnResources(int role, ClassRec* step_class, int tasks, int exclusive,
                                                ClassRec* other_class, int dstg_tasks) {
    switch (role) {
    case CM_MACHINE_RUNS:
        steps_running.decreaseRequirement(1);
        running_tasks.decreaseRequirement(tasks);
        running_dstg_tasks.decreaseRequirement(dstg_tasks);
        if (exclusive && exclusive_use.getAmountRequirement() > 0) exclusive_use.decreaseRequirement(1);
        if (step_class && other_class && step_class == other_class) {
            RunClassRec* r = get_runclass(step_class);
            r->count.decreaseRequirement(step_class->is_data_stage ? dstg_tasks : tasks);
        }
        break;
    case CM_MACHINE_SCHEDD:
        scheduled_jobs.decreaseRequirement(1);
        break;
    case CM_MACHINE_RESERVED:
        if (reservation_use.getAmountRequirement() > 0) reservation_use.decreaseRequirement(1);
        break;
    default:
        break;
    }
}
