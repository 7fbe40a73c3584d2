/*
 * Gathers machine groups and single machines, writes them to a stream as counted batches, and
 * reads the same form back. For each group, route_machines picks the members out of the index,
 * lets the filter decide on each, and hands the rest to send_machines, which encodes them in
 * memory, on several threads when there are many, and then writes the bytes in order. The batches
 * carry raw pointers, kept alive by the references in the index snapshot or in hosts_. Deciding
 * and encoding lock a machine separately, so its state may change in between.
 */
#include "zvapi/model/machine/MachineRouter.h"

#include <algorithm>
#include <string>

#include "util/VirtualSpaces.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/NetRecordStream.h"

// Null is ignored. Repeats are not merged: a group added twice is sent twice.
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
        // The index may hold machines that are not ZvMachine, such as those made when no allocator
        // is installed; they are passed over.
        if (!z) continue;
        ZvMachineGroup* g;
        {
            MachineLock l(z, caller, MachineLock::READ);
            g = z->get_machine_group().get();
            if (!g) continue;
            // Groups are compared by address, so two group objects of the same name would both be
            // listed.
            if (std::any_of(out.begin(), out.end(), [g](const Ref<ZvMachineGroup>& o) { return o.get() == g; }))
                continue;
            // The reference is taken while the machine's read lock is still held; from then on the
            // entry itself keeps the group.
            out.emplace_back(g, caller);
        }
    }
    std::sort(out.begin(), out.end(),
              [](const Ref<ZvMachineGroup>& a, const Ref<ZvMachineGroup>& b) { return a->name < b->name; });
    return out;
}

namespace {

// The machines that the filter lets through, each decided under its read
// lock.
std::vector<ZvMachine*> chosen(const std::vector<ZvMachine*>& machines, const MachineRouter::Filter& pass,
                               const char* caller) {
    std::vector<ZvMachine*> out;
    out.reserve(machines.size());
    for (ZvMachine* m : machines) {
        MachineLock l(m, caller, MachineLock::READ);
        if (pass(*m)) out.push_back(m);
    }
    return out;
}

// Machines read into memory a few at a time, each under its read lock:
// the chunks of their bytes, in order.
struct Encoding {
    const std::vector<ZvMachine*>* machines = nullptr;
    // Half-open range: `last` is not read by this part.
    size_t first = 0, last = 0;
    int peer_version = 0;
    unsigned route_flag = 0;
    const char* caller = nullptr;
    std::vector<std::string> chunks;
    size_t bytes = 0;  // of the chunks
    bool ok = true;

    void run() {
        // A range 0 to 150 becomes chunks of 64, 64 and 22 machines.
        constexpr size_t kChunk = 64;
        for (size_t from = first; from < last && ok; from += kChunk) {
            NetRecordStream w(XDR_ENCODE);
            // The in-memory stream has no peer of its own, so it takes the version and route flag
            // of the real one to encode alike.
            w.setPeerVersion(peer_version);
            w.setRouteFlag(route_flag);
            const size_t to = std::min(last, from + kChunk);
            for (size_t i = from; i < to && ok; ++i) {
                ZvMachine* m = (*machines)[i];
                MachineLock l(m, caller, MachineLock::READ);
                Element* e = m;
                ok = w.route(e) != 0;
            }
            if (ok) ok = w.endofrecord(TRUE) != 0;
            if (ok) chunks.push_back(w.take_memory_payload());
            // A chunk covers at least one machine, so an empty payload counts as a failure.
            if (ok) ok = !chunks.back().empty();
            if (ok) bytes += chunks.back().size();
        }
    }
    static void run_on_thread(void* self) { static_cast<Encoding*>(self)->run(); }
};

// Many machines are read on a few threads at once, each its own range.
constexpr size_t kMachinesPerThread = 1024;
constexpr size_t kMostThreads = 4;

// The count, then the machines, written to the stream after every
// machine's lock is released.
bool send_machines(ZvStream& s, const std::vector<ZvMachine*>& machines, const char* caller) {
    int n = static_cast<int>(machines.size());
    if (!s.route(n)) return false;
    // 1000 machines give 0, raised to 1 part; 3000 give 2; 10000 give 9, cut to 4. The calling
    // thread takes one part, so at most three threads are started.
    const size_t parts = std::clamp<size_t>(machines.size() / kMachinesPerThread, 1, kMostThreads);
    std::vector<Encoding> enc(parts);
    for (size_t p = 0; p < parts; ++p) {
        enc[p].machines = &machines;
        // Neighbouring ranges share a bound, so none overlap or leave a gap: 3001 machines in 2
        // parts split into 0 to 1500 and 1500 to 3001.
        enc[p].first = machines.size() * p / parts;
        enc[p].last = machines.size() * (p + 1) / parts;
        enc[p].peer_version = s.peerVersion();
        enc[p].route_flag = s.routeFlag();
        enc[p].caller = caller;
    }
    std::vector<int> ids;
    ThreadAttrs attrs;
    attrs.joinable = true;
    for (size_t p = 1; p < parts; ++p) {
        int id = Thread::start(attrs, &Encoding::run_on_thread, &enc[p], 1, "MachineRouter encoder");
        if (id >= 0) ids.push_back(id);
        else enc[p].run();  // no thread: this one reads the range itself
    }
    enc[0].run();
    // The threads write into `enc` on this frame, so all are joined before any result is read or
    // the function can return.
    for (int id : ids) Thread::join(id);
    // A stream that keeps its output in memory makes room for it once.
    size_t total = 0;
    for (const Encoding& e : enc) total += e.bytes;
    s.expect_output(total);
    for (const Encoding& e : enc) {
        // The count and earlier ranges may already be written when this fails, leaving the batch
        // incomplete on the stream.
        if (!e.ok) return false;
        for (const std::string& c : e.chunks)
            if (!s.route_opaque(const_cast<char*>(c.data()), static_cast<unsigned>(c.size()))) return false;
    }
    return true;
}

}  // namespace

namespace {
bool read_batch(ZvStream& s, const string& group, std::vector<MachineRouter::Received>& out) {
    int n = -1;
    // The cap covers all batches together: with 1048000 machines in `out`, a count of 576 still
    // fits and 577 is refused.
    if (!s.route(n) || n < 0 || n > MachineRouter::MOST_MACHINES ||
        out.size() + static_cast<size_t>(n) > static_cast<size_t>(MachineRouter::MOST_MACHINES))
        return false;
    for (int i = 0; i < n; ++i) {
        FixedShapeScope fixed;
        auto m = Ref<ZvMachine>::make("MachineRouter::read_machines");
        Element* e = m.get();
        // Machines read before the failure stay in `out`.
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
    // An empty std::function throws when called, so the router's own test takes its place.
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
            members.reserve(all.size());
            for (const Ref<Machine>& m : all) {
                auto* z = dynamic_cast<ZvMachine*>(m.get());
                if (!z) continue;
                MachineLock l(z, caller, MachineLock::READ);
                if (z->get_machine_group().get() == g.get()) members.push_back(z);
            }
            std::vector<ZvMachine*> sent = chosen(members, pass, caller);
            string name = g->name;
            // A group whose machines were all filtered out still sends its name and a count of 0,
            // which keeps the number of groups announced true.
            if (!s.route(name) || !send_machines(s, sent, caller)) return 0;
            // Added only once the whole batch is written, so after a failure routed() counts the
            // finished batches.
            routed_ += static_cast<int>(sent.size());
        }
    }
    std::vector<ZvMachine*> hosts;
    for (const Ref<ZvMachine>& m : hosts_) hosts.push_back(m.get());
    std::vector<ZvMachine*> sent = chosen(hosts, pass, caller);
    if (!send_machines(s, sent, caller)) return 0;
    routed_ += static_cast<int>(sent.size());
    return 1;
}
