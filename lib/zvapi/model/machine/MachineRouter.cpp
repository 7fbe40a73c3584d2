#include "zvapi/model/machine/MachineRouter.h"

#include <algorithm>
#include <string>

#include "util/VirtualSpaces.h"
#include "zvapi/net/NetRecordStream.h"

void MachineRouter::addMachineGroup(ZvMachineGroup* g) {
    if (g) groups_.emplace_back(g, "MachineRouter::addMachineGroup");
}

void MachineRouter::addHost(ZvMachine* m) {
    if (m) hosts_.emplace_back(m, "MachineRouter::addHost");
}

bool MachineRouter::enableRoute(const ZvMachine& m) { return m.isCurrent() || m.get_provision_node() > 0; }

std::vector<Ref<ZvMachineGroup>> MachineRouter::machine_groups(const char* caller) {
    std::vector<Ref<ZvMachineGroup>> out;
    for (const Ref<Machine>& m : Machine::all_machines(caller)) {
        auto* z = dynamic_cast<ZvMachine*>(m.get());
        if (!z) continue;
        ZvMachineGroup* g;
        {
            MachineLock l(z, caller, MachineLock::READ);
            g = z->get_machine_group().get();
            if (!g) continue;
            if (std::any_of(out.begin(), out.end(), [g](const Ref<ZvMachineGroup>& o) { return o.get() == g; }))
                continue;
            out.emplace_back(g, caller);
        }
    }
    std::sort(out.begin(), out.end(),
              [](const Ref<ZvMachineGroup>& a, const Ref<ZvMachineGroup>& b) { return a->name < b->name; });
    return out;
}

namespace {

// Machines read into memory: their count and their bytes.
struct Batch {
    int count = 0;
    std::string bytes;
};

// Reads each machine that the filter lets through, under its read lock,
// into one memory stream; false when one could not be encoded.
bool encode_batch(const std::vector<ZvMachine*>& machines, const MachineRouter::Filter& pass, const ZvStream& like,
                  const char* caller, Batch& out) {
    NetRecordStream w(XDR_ENCODE);
    w.setPeerVersion(like.peerVersion());
    w.setRouteFlag(like.routeFlag());
    for (ZvMachine* m : machines) {
        MachineLock l(m, caller, MachineLock::READ);
        if (!pass(*m)) continue;
        Element* e = m;
        if (!w.route(e)) return false;
        ++out.count;
    }
    if (out.count == 0) return true;
    if (!w.endofrecord(TRUE)) return false;
    out.bytes = w.memory_payload();
    return !out.bytes.empty();
}

bool send_batch(ZvStream& s, Batch& b) {
    if (!s.route(b.count)) return false;
    return b.bytes.empty() || s.route_opaque(b.bytes.data(), static_cast<unsigned>(b.bytes.size()));
}

}  // namespace

namespace {
bool read_batch(ZvStream& s, const string& group, std::vector<MachineRouter::Received>& out) {
    int n = -1;
    if (!s.route(n) || n < 0 || n > MachineRouter::MOST_MACHINES ||
        out.size() + static_cast<size_t>(n) > static_cast<size_t>(MachineRouter::MOST_MACHINES))
        return false;
    for (int i = 0; i < n; ++i) {
        FixedShapeScope fixed;
        auto m = Ref<ZvMachine>::make("MachineRouter::read_machines");
        Element* e = m.get();
        if (!Element::route_decode(s, e)) return false;
        out.push_back({std::move(m), group});
    }
    return true;
}
}  // namespace

bool MachineRouter::read_machines(ZvStream& s, std::vector<Received>& out) {
    int groups = -1;
    if (!s.route(groups) || groups < 0 || groups > MOST_MACHINES) return false;
    for (int g = 0; g < groups; ++g) {
        string name;
        if (!s.route(name) || !read_batch(s, name, out)) return false;
    }
    return read_batch(s, string(), out);
}

int MachineRouter::route_machines(ZvStream& s, const Filter& filter, const char* caller) const {
    const Filter own = [](const ZvMachine& m) { return enableRoute(m); };
    const Filter& pass = filter ? filter : own;
    routed_ = 0;
    int groups = static_cast<int>(groups_.size());
    if (!s.route(groups)) return 0;
    if (!groups_.empty()) {
        // The index's machines once, in name order; each group takes those
        // configured in it.
        std::vector<Ref<Machine>> all = Machine::all_machines(caller);
        for (const Ref<ZvMachineGroup>& g : groups_) {
            std::vector<ZvMachine*> members;
            for (const Ref<Machine>& m : all) {
                auto* z = dynamic_cast<ZvMachine*>(m.get());
                if (!z) continue;
                MachineLock l(z, caller, MachineLock::READ);
                if (z->get_machine_group().get() == g.get()) members.push_back(z);
            }
            Batch b;
            string name = g->name;
            if (!encode_batch(members, pass, s, caller, b)) return 0;
            if (!s.route(name) || !send_batch(s, b)) return 0;
            routed_ += b.count;
        }
    }
    std::vector<ZvMachine*> hosts;
    for (const Ref<ZvMachine>& m : hosts_) hosts.push_back(m.get());
    Batch b;
    if (!encode_batch(hosts, pass, s, caller, b)) return 0;
    if (!send_batch(s, b)) return 0;
    routed_ += b.count;
    return 1;
}
