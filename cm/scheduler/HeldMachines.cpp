#include "cm/scheduler/HeldMachines.h"

#include <deque>
#include <unordered_map>
#include <vector>

#include "cm/machines/FreeStarters.h"
#include "cm/machines/ScheduleResult.h"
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
        if (!r.any_global_reservation()) return;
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

namespace {

struct Heads {
    uint64_t changes = 0;
    uint64_t layout = 0;
    std::vector<std::pair<int, HeldHead>> by_space;
    // The last heads given up (a hold or the layout changed, or the path's
    // head moved), for their texts.
    std::deque<HeldHead> earlier;
};

Heads& heads() {
    static Heads h;
    return h;
}

}  // namespace

void forget() {
    Counts& k = counts();
    unwatch(k);
    k.by_class.clear();
    k.valid = false;
    heads().by_space.clear();
    heads().earlier.clear();
}

bool HeldHead::contains(const cmMachine* m) const { return member.test(m->machine_index); }

namespace {

bool held_at(cmMachine* m, int k) { return m->reservation_use.getVirtual(k) >= 1; }

// The head still begins the path (its holds are as they were: any change
// of a hold made the heads again).
bool still_heads(HeldHead& h) {
    const BTree& tree = planning::servers().tree();
    if (h.stamp == tree.stamp()) return true;
    // Every insertion and removal since fell behind the head: it stands.
    const int low = tree.lowest_change_since(h.stamp);
    if (low >= 0 && (size_t)low >= h.machines.size()) {
        h.stamp = tree.stamp();
        return true;
    }
    size_t i = 0;
    tree.each_while([&](void* x) {
        if (i == h.machines.size() || static_cast<cmMachine*>(x) != h.machines[i]) return false;
        ++i;
        return true;
    });
    if (i != h.machines.size()) return false;
    h.stamp = tree.stamp();
    return true;
}

// `earlier`: heads made before, whose texts a head of the same machines
// held by the same reservations takes over instead of writing them again.
void make_head(HeldHead& h, int k, const std::deque<HeldHead>& earlier) {
    h.stamp = planning::servers().tree().stamp();
    h.machines.clear();
    h.holders.clear();
    h.member = BitVector();
    planning::servers().tree().each_while([&](void* x) {
        auto* m = static_cast<cmMachine*>(x);
        if (!held_at(m, k)) return false;
        h.machines.push_back(m);
        h.holders.push_back(m->getOverlapReservationID(k));
        if (h.member.size() <= m->machine_index) h.member.resize(m->machine_index + 1);
        h.member.set(m->machine_index);
        return true;
    });
    for (const HeldHead& e : earlier)
        if (e.reasons && e.machines == h.machines && e.holders == h.holders) {
            h.reasons = e.reasons;
            return;
        }
    auto reasons = std::make_shared<std::vector<string>>();
    reasons->reserve(h.machines.size());
    for (size_t i = 0; i < h.machines.size(); ++i)
        reasons->push_back(plain_format(
            "This step cannot run on machine %s because it would overlap with reservation %s\n",
            h.machines[i]->name().c_str(), h.holders[i].c_str()));
    h.reasons = std::move(reasons);
}

// How many heads made before are kept for their texts.
constexpr size_t kEarlierHeads = 8;

void keep_earlier(Heads& hs, HeldHead&& h) {
    if (!h.reasons) return;
    hs.earlier.push_back(std::move(h));
    if (hs.earlier.size() > kEarlierHeads) hs.earlier.pop_front();
}

}  // namespace

const HeldHead* held_head(int k) {
    Heads& hs = heads();
    const uint64_t changes = HeldMachineChanges::count();
    const uint64_t layout = virtual_spaces().layout();
    if (hs.changes != changes || hs.layout != layout) {
        for (auto& [space, head] : hs.by_space) keep_earlier(hs, std::move(head));
        hs.by_space.clear();
        hs.changes = changes;
        hs.layout = layout;
    }
    HeldHead* h = nullptr;
    for (auto& [space, head] : hs.by_space)
        if (space == k) h = &head;
    if (!h) {
        hs.by_space.emplace_back(k, HeldHead{});
        h = &hs.by_space.back().second;
        make_head(*h, k, hs.earlier);
    } else if (!still_heads(*h)) {
        keep_earlier(hs, std::move(*h));
        *h = HeldHead{};
        make_head(*h, k, hs.earlier);
    }
    return h->machines.empty() ? nullptr : h;
}

}  // namespace heldmachines
