#include "cm/records/StepSubsystems.h"

#include "cm/records/cmStep.h"

#include <atomic>
#include <ctime>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clock.h"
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

void install_step_subsystems(StepSubsystems* s) { installed.store(s); }

cmMachine* StepSubsystems::get_machine(const string&, const RefCounted*& counted) {
    counted = nullptr;
    return nullptr;
}
cmMachine* StepSubsystems::find_machine(const string&) { return nullptr; }
void StepSubsystems::release_machine(cmMachine*, const char*) {}
string StepSubsystems::machine_name(cmMachine*) { return string(); }
int StepSubsystems::last_known_version(cmMachine*) { return ZV_PROTOCOL_VERSION; }
std::vector<cmMachine*> StepSubsystems::node_machines(Node*) { return {}; }
void StepSubsystems::remove_node_machine(Node*, cmMachine*) {}
void StepSubsystems::mark_machines_of(cmStep*, int) {}
bool StepSubsystems::machine_marked(cmMachine*) { return false; }
int StepSubsystems::primary_adapter_info(cmMachine*, string&, string&) { return -1; }
string StepSubsystems::evaluate_adapter_physnet(const string&, const string& network) { return network; }
bool StepSubsystems::set_usage_adapter(Node*, cmMachine*, const string&, const string&) { return false; }
int StepSubsystems::route_cluster_list(ZvStream& s, const std::vector<ZvMCluster*>& clusters) {
    // Without multi-cluster objects: an empty list's count.
    int n = clusters.empty() ? 0 : -1;
    return n == 0 ? s.route(n) : 0;
}

UserRec* StepSubsystems::do_get_user(const string&) { return nullptr; }
GroupRec* StepSubsystems::do_get_group(const string&) { return nullptr; }
int StepSubsystems::createJobKey() {
    static std::atomic<int> next{1};
    return next.fetch_add(1);
}
void StepSubsystems::returnJobKey(cmStep*, int) {}
void StepSubsystems::recordJobKey(cmStep*, int) {}
void StepSubsystems::addmax_step(cmStep*) {}

namespace {
void drop(OutboundTransAction* t) {
    if (t) t->free_if_unheld();
}
}  // namespace

void StepSubsystems::queue_step_order(cmStep*, cmMachine*, OutboundTransAction* t) { drop(t); }
OutboundTransAction* StepSubsystems::make_eligible_order(cmStep*) { return nullptr; }
void StepSubsystems::purge_order(OutboundTransAction*) {}
void StepSubsystems::dequeue_wallclock(cmStep*) {}
void StepSubsystems::manage_wallclockqueue(cmStep*) {}
bool StepSubsystems::preemptedStepStartable(cmStep* s) { return s->preemptedStepStartable(); }
void StepSubsystems::dequeue_step(cmStep*) {}
void StepSubsystems::enqueue_step(cmStep* s) { s->queuedState = s->state; }
int StepSubsystems::dequeue_userpreempted(cmStep*) { return 0; }
void StepSubsystems::enqueue_step_system_preempted(cmStep*) {}
void StepSubsystems::set_work_pending() {}
void StepSubsystems::show_queues(cmStep*) {}
OutboundTransAction* StepSubsystems::make_preempt_order(cmStep*, const string&, int) { return nullptr; }
OutboundTransAction* StepSubsystems::make_terminate_order(cmStep*, const string&, int) { return nullptr; }
void StepSubsystems::release_cluster_resources(cmStep*, int) {}
int StepSubsystems::preemption_support() { return 0; }
void StepSubsystems::consume_cluster_resources(cmStep*) {}
void StepSubsystems::consume_machine_resources(cmStep*, cmMachine*) {}
void StepSubsystems::release_node_resources(cmStep*, Node*, cmMachine*) {}
void StepSubsystems::scrub_cluster_resources() {}
bool StepSubsystems::scale_across_main_cluster(cmStep*) { return false; }
void StepSubsystems::clear_partition_step(cmJxPartition*) {}

int64_t StepSubsystems::current_space_time() { return static_cast<int64_t>(Clock::now()); }
int64_t StepSubsystems::topdog_start_time(TopDog*) { return 0; }
bool StepSubsystems::topdog_persists(TopDog*) { return false; }

cmJxPartition* StepSubsystems::find_partition(const string&) { return nullptr; }
bool StepSubsystems::partition_free(cmJxPartition*) { return true; }
void StepSubsystems::partition_ref(cmJxPartition*, bool) {}
string StepSubsystems::bp_name(cmJxBP*) { return string(); }
int64_t StepSubsystems::bp_real_memory(cmJxBP*) { return 0; }
const ExprContext* StepSubsystems::bp_variables(cmJxBP*) { return nullptr; }

void StepSubsystems::distribute_job(cmJob*) {}
int StepSubsystems::scale_across_wait_time() { return ZvConfig::this_cluster->get_int("SCALE_ACROSS_WAIT_TIME"); }
int StepSubsystems::cluster_flags(ZvMCluster*) { return 0; }
string StepSubsystems::cluster_name(ZvMCluster*) { return string(); }
void StepSubsystems::cluster_ref(ZvMCluster*, bool) {}
std::vector<ZvMCluster*> StepSubsystems::synchronized_clusters() { return {}; }
void StepSubsystems::cluster_timed_out(ZvMCluster*) {}
