/*
 * Supplies the fallback behaviour for the subsystems a step works with, and the switch that
 * replaces it. step_subsystems() gives the installed object, or the default one while none is
 * installed. Most defaults do nothing or answer null, false or empty, but a few act on what they
 * are given: they fill in results, write to the stream, let go of an order or update the step.
 */
#include "cm/records/StepSubsystems.h"

#include "cm/records/cmStep.h"

#include <atomic>

#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvStream.h"

namespace {
StepSubsystems default_services;
std::atomic<StepSubsystems*> installed{nullptr};
}  // namespace

StepSubsystems& step_subsystems() {
    StepSubsystems* s = installed.load();
    return s ? *s : default_services;
}

// Null returns to the defaults. The pointer is swapped atomically but not owned, so a replaced
// object must stay alive while others still use it.
void install_step_subsystems(StepSubsystems* s) { installed.store(s); }

cmMachine* StepSubsystems::get_machine(const string&, const RefCounted*& counted) {
    // Set even though there is no machine, so the caller never reads a pointer left over from
    // before.
    counted = nullptr;
    return nullptr;
}
cmMachine* StepSubsystems::find_machine(const string&) { return nullptr; }
void StepSubsystems::release_machine(cmMachine*, const char*) {}
string StepSubsystems::machine_name(cmMachine*) { return string(); }
int StepSubsystems::last_known_version(cmMachine*) { return ZV_PROTOCOL_VERSION; }
std::vector<cmMachine*> StepSubsystems::node_machines(Node*) { return {}; }
cmMachine* StepSubsystems::first_node_machine(Node* n) {
    const std::vector<cmMachine*> ms = node_machines(n);
    // An empty list must be tested first, since front() on it is undefined.
    return ms.empty() ? nullptr : ms.front();
}
void StepSubsystems::append_node_machines(Node* n, std::vector<cmMachine*>& out) {
    const std::vector<cmMachine*> ms = node_machines(n);
    // Entries already in out stay in front, and repeats are not dropped, so one vector can gather
    // the machines of several nodes.
    out.insert(out.end(), ms.begin(), ms.end());
}
void StepSubsystems::remove_node_machine(Node*, cmMachine*) {}
void StepSubsystems::mark_machines_of(cmStep*, int) {}
bool StepSubsystems::machine_marked(cmMachine*) { return false; }
int StepSubsystems::primary_adapter_info(cmMachine*, string&, string&) { return -1; }
// The network name comes back unchanged.
string StepSubsystems::evaluate_adapter_physnet(const string&, const string& network) { return network; }
bool StepSubsystems::set_usage_adapter(Node*, cmMachine*, const string&, const string&) { return false; }
int StepSubsystems::route_cluster_list(ZvStream& s, const std::vector<ZvMCluster*>& clusters) {
    // Without multi-cluster objects: an empty list's count.
    int n = clusters.empty() ? 0 : -1;
    // For an empty list the count 0 is routed and the stream's result answered. For any other list
    // n is -1, nothing is routed and the answer is 0.
    return n == 0 ? s.route(n) : 0;
}

UserRec* StepSubsystems::do_get_user(const string&) { return nullptr; }
GroupRec* StepSubsystems::do_get_group(const string&) { return nullptr; }
int StepSubsystems::createJobKey() {
    // Separate from the counter in StepServices: the first key here is 1, whatever that one has
    // given out.
    static std::atomic<int> next{1};
    return next.fetch_add(1);
}
void StepSubsystems::returnJobKey(cmStep*, int) {}
void StepSubsystems::recordJobKey(cmStep*, int) {}
void StepSubsystems::addmax_step(cmStep*) {}

namespace {
void drop(OutboundTransAction* t) {
    // An order that someone still holds is left to its holder.
    if (t) t->free_if_unheld();
}
}  // namespace

void StepSubsystems::queue_step_order(cmStep*, cmMachine*, OutboundTransAction* t) { drop(t); }
void StepSubsystems::purge_order(OutboundTransAction*) {}
void StepSubsystems::dequeue_wallclock(cmStep*) {}
void StepSubsystems::manage_wallclockqueue(cmStep*) {}
// The step decides for itself, so it must not be null.
bool StepSubsystems::preemptedStepStartable(cmStep* s) { return s->preemptedStepStartable(); }
void StepSubsystems::dequeue_step(cmStep*) {}
// No queue is kept here, but the step still records the state in which it was queued.
void StepSubsystems::enqueue_step(cmStep* s) { s->queuedState = s->state; }
int StepSubsystems::dequeue_userpreempted(cmStep*) { return 0; }
void StepSubsystems::enqueue_step_system_preempted(cmStep*) {}
void StepSubsystems::set_work_pending() {}
void StepSubsystems::show_queues(cmStep*) {}
void StepSubsystems::release_cluster_resources(cmStep*, int) {}
void StepSubsystems::consume_cluster_resources(cmStep*) {}
void StepSubsystems::consume_node_resources(cmStep*, Node*, cmMachine*) {}
void StepSubsystems::release_node_resources(cmStep*, Node*, cmMachine*) {}
void StepSubsystems::scrub_cluster_resources() {}

string StepSubsystems::cluster_name(ZvMCluster*) { return string(); }
void StepSubsystems::cluster_ref(ZvMCluster*, bool) {}
