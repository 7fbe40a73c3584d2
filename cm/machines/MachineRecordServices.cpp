/*
 * Gives the step and fair-share code its access to machines: finding them by name, walking a
 * node's machine list, marking them, and charging a step's consumables to them. Lookups return a
 * machine with a reference that the caller gives back through release_machine, while the node
 * walks return plain pointers without one. Most calls accept a null machine and answer with an
 * empty or neutral value. Consuming and releasing share one routine, so both work out the amounts
 * in the same way.
 */
#include "cm/machines/MachineRecordServices.h"

#include <mutex>
#include <typeinfo>

#include "cm/machines/cmMachine.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/machine/ZvMCluster.h"

namespace {
cmMachine* as_cm(Machine* m) { return dynamic_cast<cmMachine*>(m); }

// The central manager's machine of a node's list entry: told by its exact
// type first (every machine the daemon makes is one), by a cast otherwise.
cmMachine* entry_cm(ZvMachine* o) {
    if (!o) return nullptr;
    // Comparing exact types spares the common case a dynamic cast; the cast below still accepts a
    // class derived from cmMachine.
    if (typeid(*o) == typeid(cmMachine)) return static_cast<cmMachine*>(o);
    return dynamic_cast<cmMachine*>(o);
}

// The machine of a name with a reference, or null (a machine of another
// class is given back).
cmMachine* lookup(const string& host, int create) {
    // Takes over the reference that find_machine returns, so it is dropped on leaving unless
    // released below.
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(host.c_str(), create), "lookup");
    cmMachine* c = as_cm(m.get());
    // Passes the reference on to the caller. When the cast fails, `m` keeps it and gives it back.
    if (c) m.release();
    return c;
}
}  // namespace

void install_machine_lists() {
    // However many callers there are, on whatever threads, the list type is installed once.
    static std::once_flag once;
    std::call_once(once, [] { install_node_machine_list<ZvMachine>(); });
}

cmMachine* MachineStepSubsystems::get_machine(const string& host, const RefCounted*& counted) {
    cmMachine* m = lookup(host, 1);
    // The same machine seen as its counted base, for a caller that handles the reference without
    // knowing the class; null when the lookup gave none.
    counted = m;
    return m;
}

cmMachine* MachineStepSubsystems::find_machine(const string& host) { return lookup(host, 0); }

void MachineStepSubsystems::release_machine(cmMachine* m, const char* label) {
    if (m) m->rel_ref(label);
}

string MachineStepSubsystems::machine_name(cmMachine* m) { return m ? m->name() : string(); }

int MachineStepSubsystems::last_known_version(cmMachine* m) {
    if (!m) return ZV_PROTOCOL_VERSION;
    int v = m->getLastKnownVersion();
    // A machine that has not reported a positive version is taken to speak this daemon's own
    // protocol version.
    return v > 0 ? v : ZV_PROTOCOL_VERSION;
}

std::vector<cmMachine*> MachineStepSubsystems::node_machines(Node* n) {
    std::vector<cmMachine*> out;
    append_node_machines(n, out);
    return out;
}

// Looks at the first entry only; the result is null for a node without a list, for an empty list,
// or when that entry is not a cmMachine.
cmMachine* MachineStepSubsystems::first_node_machine(Node* n) {
    NodeMachineList<ZvMachine>* l = ::node_machines<ZvMachine>(n);
    if (!l) return nullptr;
    typename NodeMachineList<ZvMachine>::cursor_t c = nullptr;
    auto* as = l->list().next(c);
    return as ? entry_cm(as->object) : nullptr;
}

void MachineStepSubsystems::append_node_machines(Node* n, std::vector<cmMachine*>& out) {
    NodeMachineList<ZvMachine>* l = ::node_machines<ZvMachine>(n);
    if (!l) return;
    // Room for the whole list on top of what `out` already holds, since the machines are added
    // behind the caller's entries.
    out.reserve(out.size() + (size_t)l->list().count());
    typename NodeMachineList<ZvMachine>::cursor_t c = nullptr;
    while (auto* as = l->list().next(c)) {
        cmMachine* m = entry_cm(as->object);
        if (!m) break;
        out.push_back(m);
    }
}

void MachineStepSubsystems::remove_node_machine(Node* n, cmMachine* m) {
    NodeMachineList<ZvMachine>* l = ::node_machines<ZvMachine>(n);
    if (l && m) l->remove(*m);
}

// Sets the mark on the machines of every node of the step. A machine shared by several nodes is
// simply set again, and only a mark of 1 counts in machine_marked.
void MachineStepSubsystems::mark_machines_of(cmStep* s, int mark) {
    if (!s) return;
    typename ContextList<Node>::cursor_t c = nullptr;
    while (Node* n = s->nodes.list().next(c))
        for (cmMachine* m : node_machines(n)) m->preempt_mark = mark;
}

bool MachineStepSubsystems::machine_marked(cmMachine* m) { return m && m->preempt_mark == 1; }

int MachineStepSubsystems::primary_adapter_info(cmMachine* m, string& adapter, string& network) {
    // On -1 both output strings keep what the caller had in them.
    if (!m || m->adapters().empty()) return -1;
    ZvAdapter* a = m->adapters()[0];
    adapter = a->adapterName();
    network = a->networkType();
    return 0;
}

namespace {
// The node's tasks on the machine, as the step's accounting counts them.
int node_tasks_on(cmStep* s, Node* n, cmMachine* m) {
    // The first record that matches both node and machine decides, and no match counts as 0 tasks.
    // A release must therefore run while the step still lists its tasks there, or nothing is given
    // back.
    for (const StepMachineTasks& mt : step_machine_tasks(s))
        if (mt.node == n && mt.machine == m) return mt.tasks;
    return 0;
}

// Adds (sign 1) or takes back (sign -1) the node's consumables on the
// machine; the caller holds the machine's lock.
void charge_consumables(cmStep* s, Node* n, cmMachine* m, int sign) {
    if (!s || !n || !m) return;
    // Held in 64 bits so that the product with a resource's amount below is too: 4 tasks at 500
    // each make 2000.
    int64_t tasks = node_tasks_on(s, n, m);
    if (tasks <= 0) return;
    UiList<Task>::cursor_t tc = nullptr;
    for (Task* t = n->tasks.list().next(tc); t; t = n->tasks.list().next(tc)) {
        UiList<ResourceReq>::cursor_t rc = nullptr;
        for (ResourceReq* r = t->resourceReqs.list().next(rc); r; r = t->resourceReqs.list().next(rc)) {
            ZvResource* res = m->resources().find(r->name.c_str());
            // Resources the machine does not have are passed over, as are requests for nothing.
            if (!res || r->amount <= 0) continue;
            int64_t amount = tasks * r->amount;
            if (sign > 0) {
                res->used.increaseReal(amount);
            } else {
                int64_t held = res->used.getReal();
                // Never takes back more than is in use, so the count does not fall below zero:
                // releasing 2000 with 1500 held takes off 1500.
                res->used.decreaseReal(amount < held ? amount : held);
            }
            res->mark_changed();
            dprintfx(D_RESOURCE, "CONS %s: %s %lld of %s on machine %s for step %s\n", __func__,
                     sign > 0 ? "consumed" : "released", static_cast<long long>(amount), r->name.c_str(),
                     m->name().c_str(), s->id().c_str());
        }
    }
}
}  // namespace

void MachineStepSubsystems::consume_node_resources(cmStep* s, Node* n, cmMachine* m) { charge_consumables(s, n, m, 1); }

void MachineStepSubsystems::release_node_resources(cmStep* s, Node* n, cmMachine* m) { charge_consumables(s, n, m, -1); }

string MachineStepSubsystems::cluster_name(ZvMCluster* c) { return c ? c->name() : string(); }

// Each call with `take` true needs a later one with false, as the reference is held under the same
// label both ways.
void MachineStepSubsystems::cluster_ref(ZvMCluster* c, bool take) {
    if (!c) return;
    if (take) c->get_ref("MachineStepSubsystems::cluster_ref");
    else c->rel_ref("MachineStepSubsystems::cluster_ref");
}

string MachineFairShareServices::requester_name(Machine* m) { return m ? m->name() : string(); }

cmMachine* MachineFairShareServices::find_machine(const string& name) { return lookup(name, 0); }

string MachineFairShareServices::machine_name(cmMachine* m) { return m ? m->name() : string(); }

bool MachineFairShareServices::schedd_up(cmMachine* m) {
    if (!m) return false;
    // The flags are read under the machine's lock, so the caller should not come here holding a
    // lock that ranks below it.
    MachineLock l(m, "bool MachineFairShareServices::schedd_up(cmMachine*)", MachineLock::READ);
    return (m->flags & cmMachine::schedd_up) != 0;
}

void MachineFairShareServices::release_machine(cmMachine* m, const char* label) {
    if (m) m->rel_ref(label);
}

int MachineFairShareServices::queue_order(cmMachine* m, OutboundTransAction* t) {
    // With no machine to queue on, the base class's default decides the result.
    if (!m) return FairShareServices::queue_order(m, t);
    return m->queueSchedd(t);
}
