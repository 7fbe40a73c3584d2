// The planning timeline's spaces: inserting one at a time (its counters
// start from its predecessor's and the holders that start or end between
// the two are applied to it), moving and removing one, and whether one is
// empty. Space 0 (V0) is now and never moves; space indices stay in time
// order, and every recorded allocation's space index follows its space.
#include "cm/scheduler/ClusterAvailabilitySpace.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

namespace {
// In debug builds: the spaces are in time order and every recorded
// allocation names a space of the table.
void check_timeline(const char* op) {
#ifndef NDEBUG
    const VirtualSpaces& vs = virtual_spaces();
    // Equal neighbouring times pass, as only a strictly earlier successor is an error: a space may
    // be added at a time that another already has.
    for (int i = 1; i < vs.number(); ++i)
        if (vs.time(i) < vs.time(i - 1))
            zvexcept("%s: the virtual spaces left time order: V%d at %lld before V%d at %lld.", op, i - 1,
                     (long long)vs.time(i - 1), i, (long long)vs.time(i));
    SimpleVector<ResourceAllocation*>& list = planning::allocations();
    for (int k = 0; k < list.size(); ++k)
        if (list[k] && (list[k]->space < 0 || list[k]->space >= vs.number()))
            zvexcept("%s: a resource allocation names V%d, outside [V0, V%d].", op, list[k]->space, vs.number() - 1);
#else
    (void)op;
#endif
}
}  // namespace

// Returns the index at which the new space ends up, or -1, with the table untouched, when t lies
// before V0's time. A t equal to V0's time is accepted and gives a space after V0.
int Hard::addVirtualSpace(int64_t t) {
    dprintfx(D_ENTRY, "addVirtualSpace: Entered\n");
    VirtualSpaces& vs = virtual_spaces();
    if (vs.time(0) > t) {
        dprintfx(D_ENTRY, "addVirtualSpace: Exiting(%d)\n", -1);
        return -1;
    }
    planning::availability_space();
    const int first = vs.currentSpace();
    const int n = vs.number();
    vs.appendSpace();
    // The appended space is swapped down past each space later than t and stops behind those at
    // the same time. With times 0, 10, 20, 30 and t = 20 it starts at k = 4, passes 30 and settles
    // at k = 3. The bound k > 1 keeps V0 in place.
    int k = n;
    while (k > 1 && vs.time(k - 1) > t) {
        vs.swapSpaces(k - 1, k);
        --k;
    }
    vs.setRange(k, k);
    SimpleVector<ResourceAllocation*>& list = planning::allocations();
    // Allocations at or after the insertion point follow their spaces up by one. This has to come
    // before the move below: an allocation still recorded at k would make the new space look
    // occupied, and the move would be refused.
    for (int i = 0; i < list.size(); ++i)
        if (list[i] && list[i]->space >= k) list[i]->space += 1;
    // The new space takes its predecessor's time first, so that the move to t covers the stretch
    // between the two. Set straight to t, it would leave the move no stretch to apply.
    vs.setTime(k, vs.time(k - 1));
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(k);
    int r = moveVirtualSpace(k, t);
    if (r == -1) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR tried to add a new virtual space and move it, but encountered a data integrity violation. "
                 "Aborting.\n");
        zvexcept("addVirtualSpace: the new space V%d could not be moved to %lld.", k, (long long)t);
    }
    vs.setRange(first, first);
    dprintfx(D_FULLDEBUG, "BF PR: VR add  V%d at time %d\n", r, (int)t);
    check_timeline("addVirtualSpace");
    dprintfx(D_ENTRY, "addVirtualSpace: Exiting(%d)\n", r);
    return r;
}

// Returns the space's index after the move, or -1. The refusals all come before the first change,
// so a refused move leaves the range, the index and the times as they were.
int Hard::moveVirtualSpace(int i, int64_t t) {
    dprintfx(D_ENTRY, "moveVirtualSpace: Entered\n");
    VirtualSpaces& vs = virtual_spaces();
    const int n = vs.number();
    auto refuse = [](int rc) {
        dprintfx(D_ENTRY, "moveVirtualSpace: Exiting(%d)\n", rc);
        return rc;
    };
    if (i < 0 || i > n - 1) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: move V%d to %d failed - virtual space is outside currently allocated range [V%d, "
                 "V%d]\n",
                 i, (int)t, 0, n - 1);
        return refuse(-1);
    }
    if (i == 0) {
        dprintfx(D_ALWAYS, "BF PR: VR ERROR: move V%d to time %d failed - virtual space V0 is not allowed to be moved\n",
                 i, (int)t);
        return refuse(-1);
    }
    if (!isEmptyVirtualSpace(i)) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: move V%d to time %d failed - ResourceAllocation present at this virtual space\n", i,
                 (int)t);
        return refuse(-1);
    }
    if (t < vs.time(0)) {
        dprintfx(D_ALWAYS, "BF PR: VR ERROR: move V%d to time %d failed - requested time is before now, %d\n", i,
                 (int)t, (int)vs.time(0));
        return refuse(-1);
    }
    ClusterAvailabilityVSpace* cas = planning::availability_space();
    // The caller's range is kept for restoring at the end; until then the range is narrowed to the
    // one space being moved.
    const int f = vs.currentSpace(), l = vs.lastSpace();
    const int64_t old_time = vs.time(i);
    vs.setRange(i, i);
    // a and b are the index positions for the old and the new time; the stretch between them is
    // what the move has to account for.
    int a = cas->computeIndexAtTime(old_time).index;
    int b = cas->computeIndexAtTime(t).index;
    // The moved space's own state is "every holder ending by its time has
    // ended": the space's index starts there, and a search's index is
    // given back afterwards.
    const int searching = cas->current_index;
    {
        ClusterAvailabilityVSpace::Uninterrupted u(*cas);
        cas->setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter(a, cas));
        cas->setCurrentIndex(ClusterAvailabilitySpaceIter(a, cas));
        cas->setCurrentIndex(ClusterAvailabilitySpaceIter(b, cas), t);
    }
    cas->setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter(searching, cas));
    const int moved = vs.currentSpace();
    // The new time is written under the index read back after the index changes, not under i, and
    // that same index is returned.
    vs.setTime(moved, t);
    vs.setRange(f, l);
    dprintfx(D_FULLDEBUG, "BF PR: VR move V%d at time %d to V%d at time %d\n", i, (int)old_time, moved, (int)t);
    check_timeline("moveVirtualSpace");
    dprintfx(D_ENTRY, "moveVirtualSpace: Exiting(%d)\n", moved);
    return moved;
}

// Returns 1 on a refusal as well as on a removal, so only the log tells the two apart.
int Hard::removeVirtualSpace(int i) {
    dprintfx(D_ENTRY, "removeVirtualSpace: Entered\n");
    VirtualSpaces& vs = virtual_spaces();
    const int n = vs.number();
    auto done = [] {
        dprintfx(D_ENTRY, "removeVirtualSpace: Exiting(%d)\n", 1);
        return 1;
    };
    if (i < 0 || i > n - 1) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: remove V%d failed - virtual space is outside currently allocated range [V%d, V%d]\n",
                 i, 0, n - 1);
        return done();
    }
    if (i == 0) {
        dprintfx(D_ALWAYS, "BF PR: VR ERROR: remove V%d failed - virtual space V0 is not allowed to be removed\n", i);
        return done();
    }
    if (!isEmptyVirtualSpace(i)) {
        dprintfx(D_ALWAYS, "BF PR: VR ERROR: remove V%d failed - ResourceAllocation present at this virtual space\n", i);
        return done();
    }
    SimpleVector<ResourceAllocation*>& list = planning::allocations();
    // No allocation can name V(i) itself here, since the space was found empty, so only those
    // above it step down. When V2 is removed, an allocation at V3 becomes one at V2 and one at V1
    // stays.
    for (int k = 0; k < list.size(); ++k)
        if (list[k] && list[k]->space > i) list[k]->space -= 1;
    vs.removeSpace(i);
    dprintfx(D_FULLDEBUG, "BF PR: VR remove V%d\n", i);
    check_timeline("removeVirtualSpace");
    return done();
}

// False also covers V0 and indices outside the table, so it means "not free to move or remove"
// rather than "holds an allocation". The answer comes from scanning the whole allocation list,
// whose null entries are skipped.
bool Hard::isEmptyVirtualSpace(int i) {
    if (i < 1 || i >= virtual_spaces().number()) return false;
    SimpleVector<ResourceAllocation*>& list = planning::allocations();
    for (int k = 0; k < list.size(); ++k)
        if (list[k] && list[k]->space == i) return false;
    return true;
}
