// ZvClusterStatus: the local cluster as the cluster query sends it (object
// kind 78): what the machine status command shows of the cluster, taken
// from the configuration in force. It carries only the values listed
// below; the configuration's other keywords (the database access data, the
// security settings, the directories and files) never travel in it.
#pragma once

#include <cstdint>
#include <vector>

#include "zvapi/core/String.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/FieldTable.h"

class ZvConfig;

ZV_SPECIFICATION(ClusterStatusName, 29201);
ZV_SPECIFICATION(ClusterStatusCentralManagers, 29202);
ZV_SPECIFICATION(ClusterStatusServingCentralManager, 29203);
ZV_SPECIFICATION(ClusterStatusSchedulerType, 29204);
ZV_SPECIFICATION(ClusterStatusSchedulerName, 29205);
ZV_SPECIFICATION(ClusterStatusNegotiatorInterval, 29206);
ZV_SPECIFICATION(ClusterStatusMachineList, 29207);
ZV_SPECIFICATION(ClusterStatusSubmitOnly, 29208);
ZV_SPECIFICATION(ClusterStatusScheduleByResources, 29209);
ZV_SPECIFICATION(ClusterStatusFloatingNames, 29210);
ZV_SPECIFICATION(ClusterStatusFloatingTotals, 29211);
ZV_SPECIFICATION(ClusterStatusFloatingAvailable, 29212);
ZV_SPECIFICATION(ClusterStatusNimbrelEnabled, 29213);
ZV_SPECIFICATION(ClusterStatusNimbrelActive, 29214);
ZV_SPECIFICATION(ClusterStatusMachprio, 29215);
ZV_SPECIFICATION(ClusterStatusSysprio, 29216);
ZV_SPECIFICATION(ClusterStatusMulticluster, 29217);
ZV_SPECIFICATION(ClusterStatusScaleAcrossMain, 29218);

constexpr int ZV_KIND_CLUSTER_STATUS = 78;

class ZvClusterStatus : public Routed<ZvClusterStatus> {
public:
    ZvClusterStatus() = default;

    int sub_type() const override { return ZV_KIND_CLUSTER_STATUS; }
    static const FieldTable<ZvClusterStatus>& fields();
    // Registers the kind with the context factory (idempotent).
    static void register_kind();

    // The cluster of a configuration, served by the central manager on
    // host `serving` (empty: unknown).
    static Ref<ZvClusterStatus> of(const ZvConfig& cfg, const string& serving);

    // The local cluster stanza's name ("" outside a multicluster).
    string name;
    // The configured central managers, primary first.
    std::vector<string> central_managers;
    // The host whose central manager answered.
    string serving_central_manager;
    int scheduler_type = 0;
    string scheduler_name;
    int negotiator_interval = 0;
    // The machine stanzas in file order, and those marked submit_only.
    std::vector<string> machine_list;
    std::vector<string> submit_only;
    std::vector<string> schedule_by_resources;
    // FLOATING_RESOURCES: names, configured totals and what is available
    // (parallel; the daemon keeps no floating usage yet, so available is
    // the total).
    std::vector<string> floating_names;
    std::vector<int64_t> floating_totals;
    std::vector<int64_t> floating_available;
    int nimbrel_enabled = 0;
    // The torus machine is active (0 while torus support is not built).
    int nimbrel_active = 0;
    string machprio;
    string sysprio;
    int multicluster = 0;
    int scale_across_main = 0;

protected:
    const char* ref_kind() const override { return "ZvClusterStatus"; }
};
