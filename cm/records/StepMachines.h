// The machines a step holds, node by node: each node's machine list in
// order, with the node's tasks there (the node's initiators times its
// instance count on the machine). A machine serving several nodes appears
// once per node.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "util/SeenSet.h"

class cmMachine;
class cmStep;
class Node;
class NodeMachineUsage;
class ZvAdapter;
class ZvSwitchAdapter;
class ZvNetworkUsage;
struct PCoreReq;

struct StepMachineTasks {
    Node* node = nullptr;
    cmMachine* machine = nullptr;
    NodeMachineUsage* usage = nullptr;
    int tasks = 0;
};

std::vector<StepMachineTasks> step_machine_tasks(cmStep* s);
// The same entries one by one, without the list: `f` answers whether to go
// on; false when it stopped the walk.
bool visit_step_machine_tasks(cmStep* s, bool (*f)(const StepMachineTasks&, void*), void* context);
template <class F>
bool each_step_machine_task(cmStep* s, F&& f) {
    using Fn = std::remove_reference_t<F>;
    return visit_step_machine_tasks(
        s, [](const StepMachineTasks& e, void* c) -> bool { return (*static_cast<Fn*>(c))(e); }, &f);
}

// Walks over many steps miss the caches at every link of a step's chain
// (its node list, the node, the node's machine list, the entry, the
// machine and its usage). prefetch_step_entries(s, level) fetches link
// `level` of the chain to the step's first entry, reading the links below
// it: called for a step a few places ahead at each level in turn (level 0
// farthest), the loads it makes were fetched by the calls before.
constexpr int kStepEntryLevels = 7;
void prefetch_step_entries(cmStep* s, int level);
// The staged fetch for a walk over `steps` that is at steps[i] now: each
// level for the step kStepEntryLevels - level places ahead.
template <class Steps, class Get>
void prefetch_steps_ahead(const Steps& steps, size_t i, Get get) {
    for (int level = 0; level < kStepEntryLevels; ++level) {
        const size_t j = i + (size_t)(kStepEntryLevels - level);
        if (j < steps.size()) prefetch_step_entries(get(steps[j]), level);
    }
}

// A machine's number, for the sets of machines met.
struct MachineNumber {
    long operator()(const cmMachine* m) const;
};
// Machines met before: a short list, then a slot per machine number.
template <size_t Small = 16>
using SeenMachinesOf = NumberedSeenSet<cmMachine, MachineNumber, Small>;
using SeenMachines = SeenMachinesOf<>;

// Machines each once, in the order first added: a search of the few met
// so far, a slot per machine number once there are many (a wide step has
// hundreds).
class DistinctMachines {
public:
    // Room for `more` machines beyond those listed, made at once (growing
    // at least twofold, so that many short reservations stay linear).
    void reserve_more(size_t more) {
        if (list_.capacity() - list_.size() < more) list_.reserve(std::max(list_.size() + more, 2 * list_.capacity()));
        met_.reserve(more);
    }
    // False when the machine was added before.
    bool add(cmMachine* m);
    const std::vector<cmMachine*>& list() const { return list_; }
    std::vector<cmMachine*> take() { return std::move(list_); }

private:
    std::vector<cmMachine*> list_;
    SeenMachinesOf<32> met_;
};

// Whether step_machine_tasks has an entry, without building the list.
bool step_holds_machines(cmStep* s);
// The machines of the entries, each once: in the entries' order, and in
// machine-number order (the order in which several machines are locked).
std::vector<cmMachine*> distinct_machines(const std::vector<StepMachineTasks>& all);
// The machines, each once and none null, in machine-number order.
std::vector<cmMachine*> in_machine_number_order(std::vector<cmMachine*> ms);
std::vector<cmMachine*> machines_in_lock_order(const std::vector<StepMachineTasks>& all);

// Holds the write locks (or the read locks) of several machines for a
// scope, taken in machine-number order and given back in the reverse order.
class MachinesLock {
public:
    enum Mode { WRITE, READ };
    MachinesLock(std::vector<cmMachine*> machines, const char* caller, Mode mode = WRITE);
    ~MachinesLock();
    MachinesLock(const MachinesLock&) = delete;
    MachinesLock& operator=(const MachinesLock&) = delete;

private:
    std::vector<cmMachine*> machines_;
    const char* caller_;
};

// Takes the step off the machine's recovery lists when it is on its
// unaccounted list (releasing each list's reference), logging with the two
// texts; false when it was not on the unaccounted list.
bool take_off_recovery_lists(cmMachine* m, cmStep* s, const char* preemption_line, const char* unaccounted_line);
// Gives the node's CPUs on the machine back to, or takes them from, the
// machine's CPU, multi-chip-module and physical-core managers (the cores by
// the step's core request).
void give_back_cpus(cmMachine* m, NodeMachineUsage* u, const PCoreReq& core);
void take_cpus(cmMachine* m, NodeMachineUsage* u, const PCoreReq& core);
// Takes the step's id off the machine's reported step list.
void remove_machine_step(cmMachine* m, cmStep* s);
// The adapters a network usage is charged on and released from: network id
// 0 every switch adapter, all ones the first adapter whose network type
// fits the usage's kind, any other id the first switch adapter of it.
std::vector<ZvAdapter*> usage_adapters_of(cmMachine* m, const ZvNetworkUsage* u);
// The switch adapters whose windows the usage counts on the machine: with
// network id 0 every ready one, with a named network the first of that
// network when it is ready, none for "all ones" and for a usage of mode 1.
std::vector<ZvSwitchAdapter*> window_adapters_of(cmMachine* m, const ZvNetworkUsage* u);
