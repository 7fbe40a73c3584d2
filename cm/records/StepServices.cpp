/*
 * Supplies fallback answers for the services that step code calls, and the switch that replaces
 * them. step_services() gives the installed object, or the default one while none is installed.
 * Most defaults do nothing or answer null, empty or zero; the exceptions hand out job keys, let go
 * of orders, read the clock or read the configuration.
 */
#include "cm/records/StepServices.h"

#include <atomic>
#include <ctime>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvStream.h"

namespace {
StepServices default_services;
std::atomic<StepServices*> installed{nullptr};
}  // namespace

StepServices& step_services() {
    StepServices* s = installed.load();
    return s ? *s : default_services;
}

// Passing null brings the defaults back. The object is not owned here and must outlive the
// references that step_services() has handed out.
void install_step_services(StepServices* s) { installed.store(s); }

cmMachine* StepServices::get_machine(const string&) { return nullptr; }
cmMachine* StepServices::find_machine(const string&) { return nullptr; }
void StepServices::release_machine(cmMachine*, const char*) {}
string StepServices::machine_name(cmMachine*) { return string(); }
int StepServices::last_known_version(cmMachine*) { return ZV_PROTOCOL_VERSION; }
std::vector<cmMachine*> StepServices::node_machines(Node*) { return {}; }
void StepServices::remove_node_machine(Node*, cmMachine*) {}
void StepServices::mark_machines_of(cmStep*, int) {}
bool StepServices::machine_marked(cmMachine*) { return false; }
// The answer is -1 and both strings are left as the caller set them.
int StepServices::primary_adapter_info(cmMachine*, string&, string&) { return -1; }

UserRec* StepServices::do_get_user(const string&) { return nullptr; }
GroupRec* StepServices::do_get_group(const string&) { return nullptr; }
int StepServices::createJobKey() {
    // One counter serves all callers on all threads: the calls give 1, 2, 3 and so on.
    // returnJobKey does nothing here, so a returned key is not handed out again.
    static std::atomic<int> next{1};
    return next.fetch_add(1);
}
void StepServices::returnJobKey(cmStep*, int) {}
void StepServices::recordJobKey(cmStep*, int) {}
void StepServices::addmax_step(cmStep*) {}

namespace {
void drop(OutboundTransAction* t) {
    if (!t) return;
    // Taking a reference before releasing one leaves the count balanced, so a reference held
    // elsewhere is not given up.
    t->get_ref(__PRETTY_FUNCTION__);
    t->rel_ref(__PRETTY_FUNCTION__);
}
}  // namespace

void StepServices::queue_step_order(cmStep*, cmMachine*, OutboundTransAction* t) { drop(t); }
OutboundTransAction* StepServices::make_eligible_order(cmStep*) { return nullptr; }
void StepServices::purge_order(OutboundTransAction*) {}
void StepServices::dequeue_wallclock(cmStep*) {}
void StepServices::manage_wallclockqueue(cmStep*) {}
bool StepServices::preemptedStepStartable(cmStep*) { return true; }

int64_t StepServices::current_space_time() { return static_cast<int64_t>(::time(nullptr)); }
// All steps tie, so this comparison gives no order among them.
int StepServices::step_prio_compare(cmStep*, cmStep*) { return 0; }

cmJxPartition* StepServices::find_partition(const string&) { return nullptr; }
bool StepServices::partition_free(cmJxPartition*) { return true; }
void StepServices::partition_ref(cmJxPartition*, bool) {}

void StepServices::distribute_job(cmJob*) {}
// Reads the setting at each call and needs ZvConfig::this_cluster to be set.
int StepServices::scale_across_wait_time() { return ZvConfig::this_cluster->get_int("SCALE_ACROSS_WAIT_TIME"); }
int StepServices::cluster_flags(ZvMCluster*) { return 0; }
string StepServices::cluster_name(ZvMCluster*) { return string(); }
void StepServices::cluster_ref(ZvMCluster*, bool) {}
std::vector<ZvMCluster*> StepServices::synchronized_clusters() { return {}; }
void StepServices::cluster_timed_out(ZvMCluster*) {}
