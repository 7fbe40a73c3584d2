#include "zvapi/model/machine/Machine.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "zvapi/core/Log.h"
#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/NetSettings.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {
std::atomic<Machine::Allocator> machine_alloc{nullptr};

// The index itself: names to machines, each holding one reference.
std::map<string, Machine*>& machine_index() {
    static std::map<string, Machine*> m;
    return m;
}

// The numbers of the names the index has filed, in name order, kept for
// every name ever filed so that a name comes back with its number. A new
// name takes a number between its neighbours': in a run of names made in
// order (either way) or at the end, a little on from the neighbour made just
// before it, else halfway; none when a neighbour has none or no number is
// left between them.
std::map<string, uint64_t>& name_numbers() {
    static std::map<string, uint64_t> m;
    return m;
}

uint64_t name_number(const string& name) {
    constexpr uint64_t step = uint64_t(1) << 32;
    static std::map<string, uint64_t>::iterator last_made;
    static bool made_any = false;
    static int last_way = 0;  // 1: after the name made before it, -1: before it
    auto& nums = name_numbers();
    auto [it, added] = nums.emplace(name, 0);
    if (!added) return it->second;
    const bool has_prev = it != nums.begin(), has_next = std::next(it) != nums.end();
    const uint64_t lo = has_prev ? std::prev(it)->second : 0;
    const uint64_t hi = has_next ? std::next(it)->second : UINT64_MAX;
    const int way = !made_any ? 0 : (has_prev && std::prev(it) == last_made) ? 1
                                  : (has_next && std::next(it) == last_made) ? -1 : 0;
    const int way_before = last_way;
    last_made = it;
    made_any = true;
    last_way = way;
    if ((has_prev && lo == 0) || (has_next && hi == 0) || hi - lo < 2) return 0;
    // A run keeps most of the room on its way: at most a step, and never
    // more than a small part of what is left.
    const uint64_t gap = hi - lo, run = std::clamp<uint64_t>(gap / 1024, 1, step);
    if (!has_prev && !has_next) it->second = uint64_t(1) << 63;
    else if (!has_next || (way == 1 && way_before >= 0)) it->second = lo + run;
    else if (way == -1 && way_before == -1) it->second = hi - run;
    else it->second = lo + gap / 2;
    return it->second;
}

class MachineOfName : public Machine {
public:
    explicit MachineOfName(const char* n) { name_ = n; }
};
}  // namespace

Semaphore Machine::MachineSync(lockrank::MachineSync);

Machine::Machine() : lock_(lockrank::Machine), protocol_lock_(lockrank::MachineProtocol) {}

Machine::~Machine() = default;

void Machine::setAllocator(Allocator a) { machine_alloc.store(a); }

Machine* Machine::find_machine(const char* name, int create) {
    if (!name || !*name) return nullptr;
    string key(name);
    MachineSync.pr(__PRETTY_FUNCTION__);
    auto& idx = machine_index();
    auto it = idx.find(key);
    if (it != idx.end()) {
        Machine* m = it->second;
        m->get_ref(__PRETTY_FUNCTION__);
        MachineSync.v(__PRETTY_FUNCTION__);
        return m;
    }
    MachineSync.v(__PRETTY_FUNCTION__);
    if (!create) return nullptr;

    MachineSync.p(__PRETTY_FUNCTION__);
    it = idx.find(key);
    Machine* m;
    if (it != idx.end()) {
        m = it->second;
    } else {
        Allocator a = machine_alloc.load();
        m = a ? a() : nullptr;
        if (m) m->name_ = key;
        else m = new MachineOfName(name);
        m->name_order_ = name_number(key);
        m->get_ref("Machine::machineNamePath");
        idx.emplace(key, m);
    }
    m->get_ref(__PRETTY_FUNCTION__);
    MachineSync.v(__PRETTY_FUNCTION__);
    return m;
}

std::vector<Ref<Machine>> Machine::all_machines(const char* caller) {
    std::vector<Ref<Machine>> out;
    const char* who = caller ? caller : __PRETTY_FUNCTION__;
    const char* traced = caller ? "MachineSync" : nullptr;
    MachineSync.pr(who, traced);
    out.reserve(machine_index().size());
    for (auto& kv : machine_index()) out.emplace_back(kv.second, "std::vector<Machine*> Machine::all_machines()");
    MachineSync.v(who, traced);
    return out;
}

int Machine::remove_machine(const char* name) {
    Machine* m = nullptr;
    MachineSync.p(__PRETTY_FUNCTION__);
    auto it = machine_index().find(string(name ? name : ""));
    if (it != machine_index().end()) {
        m = it->second;
        machine_index().erase(it);
    }
    MachineSync.v(__PRETTY_FUNCTION__);
    if (!m) return 0;
    m->rel_ref("Machine::machineNamePath");
    return 1;
}

int Machine::machine_count() {
    MachineSync.pr(__PRETTY_FUNCTION__);
    int n = (int)machine_index().size();
    MachineSync.v(__PRETTY_FUNCTION__);
    return n;
}

// The trace class is read once per call: untraced, only the lock is taken.
void Machine::traced_lock(const char* caller, bool write) const {
    dprintfx(D_LOCK, "%s: Requesting lock for machine %s.\n", caller, name_.c_str());
    if (write) lock_.p(caller);
    else lock_.pr(caller);
    dprintfx(D_LOCK, "%s: Acquired lock for machine %s.\n", caller, name_.c_str());
}

void Machine::traced_unlock(const char* caller) const {
    lock_.v(caller);
    dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", caller, name_.c_str());
}

// Each version is read alone, so a read needs no lock (a start reads the
// version of every machine of its step); the two are set together.
int Machine::getLastKnownVersion() const { return last_known_version_.load(std::memory_order_acquire); }

int Machine::getSenderVersion() const { return sender_version_.load(std::memory_order_acquire); }

void Machine::setVersion(int last_known, int sender) {
    protocol_lock_.p(__PRETTY_FUNCTION__);
    last_known_version_.store(last_known, std::memory_order_release);
    sender_version_.store(sender, std::memory_order_release);
    protocol_lock_.v(__PRETTY_FUNCTION__);
}

namespace {
std::atomic<Machine::QueueMaker> queue_maker{nullptr};
// Raised by renewQueues; a made queue of an older generation is made again.
std::atomic<unsigned> queue_generation{1};
const char* const queue_labels[3] = {"Machine::localQueue", "Machine::scheddQueue", "Machine::startdQueue"};
}  // namespace

void Machine::setQueueMaker(QueueMaker f) {
    queue_maker.store(f);
    renewQueues();
}

Machine::QueueMaker Machine::queueMaker() { return queue_maker.load(); }

void Machine::renewQueues() { queue_generation.fetch_add(1); }

void Machine::set_queue(QueueRole role, MachineQueue* q) {
    Ref<MachineQueue> old;
    std::lock_guard<std::mutex> g(queues_lock_);
    QueueSlot& s = queues_[role];
    old = std::move(s.queue);
    s.queue = Ref<MachineQueue>(q, queue_labels[role]);
    s.set = q != nullptr;
    s.generation = 0;
}

void Machine::setLocalQueue(MachineQueue* q) { set_queue(LOCAL_QUEUE, q); }
void Machine::setScheddQueue(MachineQueue* q) { set_queue(SCHEDD_QUEUE, q); }
void Machine::setStartdQueue(MachineQueue* q) { set_queue(STARTD_QUEUE, q); }

Ref<MachineQueue> Machine::queueOf(QueueRole role) {
    if (role < LOCAL_QUEUE || role > STARTD_QUEUE) return Ref<MachineQueue>();
    Ref<MachineQueue> old;
    std::lock_guard<std::mutex> g(queues_lock_);
    QueueSlot& s = queues_[role];
    if (s.set) return s.queue;
    unsigned gen = queue_generation.load();
    // A local queue is kept: it goes to no port.
    if (s.queue && (role == LOCAL_QUEUE || s.generation == gen)) return s.queue;
    QueueMaker make = queue_maker.load();
    // Released outside the lock by `old`'s end, after the new one is held.
    old = std::move(s.queue);
    if (make) s.queue = make(*this, role);
    s.generation = gen;
    return s.queue;
}

void Machine::stopAllQueues() {
    for (const Ref<Machine>& m : all_machines()) {
        // Made queues are taken off the machine (its next use makes them
        // again); queues set by hand are their setter's.
        Ref<MachineQueue> held[3];
        {
            std::lock_guard<std::mutex> g(m->queues_lock_);
            for (int r = 0; r < 3; ++r)
                if (!m->queues_[r].set) held[r] = std::move(m->queues_[r].queue);
        }
        for (Ref<MachineQueue>& q : held)
            if (q) q->stop();
    }
}

Ref<MachineQueue> Machine::processQueues(Machine& m, QueueRole role) {
    if (role == LOCAL_QUEUE) {
        string name = m.name();
        name += " local";
        return Ref<MachineQueue>::make(queue_labels[role], name.c_str());
    }
    ZvNetProcess* p = ZvNetProcess::theZvNetProcess;
    if (!p || m.name().empty()) return Ref<MachineQueue>();
    NetSettings s = NetSettings::get();
    int port = role == SCHEDD_QUEUE ? s.scheddPort : s.startdPort;
    if (port <= 0) return Ref<MachineQueue>();
    return p->queueTo(MachineQueue::QUEUE_TCP, m.name().c_str(), port);
}

int Machine::queue_on(const Ref<MachineQueue>& q, OutboundTransAction* t) {
    if (!t) return 0;
    if (q) return q->enqueue(t, this);
    // Held for the release, so a fresh order is freed and a held one kept.
    Ref<OutboundTransAction> hold(t, __PRETTY_FUNCTION__);
    t->cancel();
    return 0;
}

int Machine::queueLocal(OutboundTransAction* t) { return queue_on(queueOf(LOCAL_QUEUE), t); }
int Machine::queueSchedd(OutboundTransAction* t) { return queue_on(queueOf(SCHEDD_QUEUE), t); }
int Machine::queueStartd(OutboundTransAction* t) { return queue_on(queueOf(STARTD_QUEUE), t); }
