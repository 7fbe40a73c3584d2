/*
 * Takes a snapshot of the configuration into a record whose members are reached by code through
 * its field table. The builder registers the record's kind, then copies the values out of the
 * stanzas. An absent keyword leaves an empty text or a zero where its value is tested for null.
 */
#include "zvapi/model/machine/ZvClusterStatus.h"

#include <mutex>
#include <utility>

#include "zvapi/config/ConfigValue.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/net/ContextFactory.h"

const FieldTable<ZvClusterStatus>& ZvClusterStatus::fields() {
    typedef ZvClusterStatus C;
    static const FieldTable<ZvClusterStatus> t = {
        {ZV_ClusterStatusName, &C::name},
        {ZV_ClusterStatusCentralManagers, &C::central_managers},
        {ZV_ClusterStatusServingCentralManager, &C::serving_central_manager},
        {ZV_ClusterStatusSchedulerType, &C::scheduler_type},
        {ZV_ClusterStatusSchedulerName, &C::scheduler_name},
        {ZV_ClusterStatusNegotiatorInterval, &C::negotiator_interval},
        {ZV_ClusterStatusMachineList, &C::machine_list},
        {ZV_ClusterStatusSubmitOnly, &C::submit_only},
        {ZV_ClusterStatusScheduleByResources, &C::schedule_by_resources},
        {ZV_ClusterStatusFloatingNames, &C::floating_names},
        {ZV_ClusterStatusFloatingTotals, &C::floating_totals},
        {ZV_ClusterStatusFloatingAvailable, &C::floating_available},
        {ZV_ClusterStatusNimbrelEnabled, &C::nimbrel_enabled},
        {ZV_ClusterStatusNimbrelActive, &C::nimbrel_active},
        {ZV_ClusterStatusMachprio, &C::machprio},
        {ZV_ClusterStatusSysprio, &C::sysprio},
        {ZV_ClusterStatusMulticluster, &C::multicluster},
        {ZV_ClusterStatusScaleAcrossMain, &C::scale_across_main},
    };
    return t;
}

void ZvClusterStatus::register_kind() {
    static std::once_flag once;
    // call_once lets threads arrive here together and still adds the allocator a single time.
    std::call_once(once, [] {
        context_factory().add_context_allocator(ZV_KIND_CLUSTER_STATUS, []() -> Context* { return new ZvClusterStatus(); });
    });
}

Ref<ZvClusterStatus> ZvClusterStatus::of(const ZvConfig& cfg, const string& serving) {
    register_kind();
    Ref<ZvClusterStatus> c = Ref<ZvClusterStatus>::make("ZvClusterStatus::of");
    const ZvCluster& k = cfg.cluster();
    // Outside a multicluster both pointers stay null, which leaves the name empty and
    // scale_across_main 0.
    const ZvStanza* local = cfg.multicluster() ? cfg.local_cluster() : nullptr;
    const ZvStanza* main = cfg.multicluster() ? cfg.main_scale_across_cluster() : nullptr;
    c->name = local ? local->name() : string();
    for (const ZvStanza* m : cfg.central_managers()) c->central_managers.push_back(m->name());
    c->serving_central_manager = serving;
    // One configuration value supplies both the number and the text of the scheduler type; without
    // it they are 0 and empty.
    const CfgValue* type = k.value("SCHEDULER_TYPE");
    c->scheduler_type = type ? static_cast<int>(type->i) : 0;
    c->scheduler_name = type ? type->s : string();
    c->negotiator_interval = k.negotiator_interval();
    c->machine_list = cfg.machine_list();
    for (const ZvStanza* m : cfg.stanzas(STANZA_MACHINE))
        if (m->name() != "default" && m->get_bool("submit_only")) c->submit_only.push_back(m->name());
    c->schedule_by_resources = k.get_list("SCHEDULE_BY_RESOURCES");
    std::vector<std::pair<string, int64_t>> floating;
    string why;
    // The three lists are filled only if the keyword parses, with one push to each per entry, so
    // an index means the same resource in all of them. An entry with amount 5 gives total 5 and
    // available 5.
    if (parse_name_amounts(k.get_list("FLOATING_RESOURCES"), floating, why))
        for (const auto& f : floating) {
            c->floating_names.push_back(f.first);
            c->floating_totals.push_back(f.second);
            c->floating_available.push_back(f.second);
        }
    c->nimbrel_enabled = k.get_bool("NIMBREL_ENABLED") ? 1 : 0;
    c->nimbrel_active = 0;
    const CfgValue* mp = k.value("MACHPRIO");
    if (mp) c->machprio = mp->s;
    const CfgValue* sp = k.value("SYSPRIO");
    if (sp) c->sysprio = sp->s;
    c->multicluster = cfg.multicluster() ? 1 : 0;
    // The stanzas are compared by name, and both have to exist.
    c->scale_across_main = (local && main && local->name() == main->name()) ? 1 : 0;
    return c;
}
