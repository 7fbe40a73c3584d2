/*
 * Defines which keywords each type of stanza knows, with their value types, default texts and
 * descriptions, and answers look-ups on a built stanza. stanza_type_code() turns a type word into
 * a number, and stanza_keywords() turns that number into the table for it. A stanza then works by
 * position: the index a keyword has in its table is also its index in own_. Sub-stanzas belong to
 * the stanza that holds them, while references are passed on to the configuration.
 */
#include "zvapi/config/ZvStanza.h"

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"

namespace {

using T = CfgType;

// Each table function builds its table on the first call and hands out that same object
// afterwards, so the address stays good and concurrent first calls are harmless. Defaults are
// written as text, whatever the value type. In this table -1 marks a limit that is not set,
// whereas 0 is a real limit; for fair_shares and priority 0 is simply the neutral start.
const KeywordTable& user_table() {
    static const KeywordTable t({
        {"maxjobs", T::Int, "-1", "most running steps of the user (-1: no limit)"},
        {"maxqueued", T::Int, "-1", "most steps of the user in the system queues"},
        {"maxidle", T::Int, "-1", "most idle (queued, not running) steps of the user"},
        {"max_total_tasks", T::Int, "-1", "most tasks of the user in use"},
        {"max_reservations", T::Int, "-1", "most advance reservations the user may own"},
        {"max_reservation_duration", T::Int, "-1", "longest reservation the user may make, seconds"},
        {"max_reservation_expiration", T::Int64, "-1", "latest expiration of a reservation, seconds"},
        {"fair_shares", T::Int, "0", "the user's fair-share allotment"},
        {"priority", T::Int, "0", "user priority, copied into every step of the user"},
        {"default_class", T::String, "", "class of a job that names none"},
        {"default_group", T::String, "", "group of a job that names none"},
        {"account", T::List, "", "account numbers the user may charge"},
    });
    return t;
}

// The limits carry the same names as in the user table, so one getter such as maxjobs() serves
// both types. The tables are separate, so a default changed here leaves users as they were.
const KeywordTable& group_table() {
    static const KeywordTable t({
        {"maxjobs", T::Int, "-1", "most running steps of the group"},
        {"maxqueued", T::Int, "-1", "most steps of the group in the system queues"},
        {"maxidle", T::Int, "-1", "most idle steps of the group"},
        {"max_total_tasks", T::Int, "-1", "most tasks of the group in use"},
        {"max_reservations", T::Int, "-1", "most advance reservations of the group"},
        {"max_reservation_duration", T::Int, "-1", "longest reservation, seconds"},
        {"max_reservation_expiration", T::Int64, "-1", "latest expiration of a reservation, seconds"},
        {"fair_shares", T::Int, "0", "the group's fair-share allotment"},
        {"priority", T::Int, "0", "group priority, copied into every step of the group"},
        {"include_users", T::List, "", "users of the group (empty: any)"},
        {"exclude_users", T::List, "", "users that are not of the group"},
    });
    return t;
}

// A class has no maxqueued or maxidle row; those getters read -1 on a class stanza, the same
// number as no limit. The default of max_top_dogs is a reference to a cluster setting, not a
// number, so it follows that setting. The two resource lists are in the "name(amount)" form that
// get_amounts() reads.
const KeywordTable& class_table() {
    static const KeywordTable t({
        {"maxjobs", T::Int, "-1", "most running steps of the class"},
        {"max_total_tasks", T::Int, "-1", "most tasks of the class in use"},
        {"max_top_dogs", T::Int, "$(MAX_TOP_DOGS)",
         "most top-dog steps of the class at one time (by default the cluster's MAX_TOP_DOGS, so only that limit holds)"},
        {"node_selection_flag", T::Bool, "false", "the class's node-selection switch, read by the backfill node selection"},
        {"fastpath_class", T::Bool, "false", "new steps of the class are served at once by the backfill scheduler's fast path"},
        {"provision_job_class", T::Bool, "false", "steps of the class are provisioning jobs"},
        {"priority", T::Int, "0", "class priority, copied into every step of the class"},
        {"include_users", T::List, "", "users that may use the class (empty: all)"},
        {"exclude_users", T::List, "", "users that may not use the class"},
        {"include_groups", T::List, "", "groups that may use the class (empty: all)"},
        {"exclude_groups", T::List, "", "groups that may not use the class"},
        {"allow_scale_across_jobs", T::Bool, "false", "scale-across steps may use the class"},
        {"master_node_requirement", T::Bool, "false", "the first node of a step needs a master_node_exclusive machine"},
        {"max_resources", T::List, "", "most of each consumable per task: \"name(amount)\" ..."},
        {"max_node_resources", T::List, "", "most of each consumable per node: \"name(amount)\" ..."},
    });
    return t;
}

// Only limits can be given per user inside a class. A keyword such as priority is unknown here,
// although both the class and the user table have it.
const KeywordTable& class_user_table() {
    static const KeywordTable t({
        {"maxjobs", T::Int, "-1", "most running steps of the user in the class"},
        {"maxqueued", T::Int, "-1", "most steps of the user in the class in the system queues"},
        {"maxidle", T::Int, "-1", "most idle steps of the user in the class"},
        {"max_total_tasks", T::Int, "-1", "most tasks of the user in the class in use"},
    });
    return t;
}

// The T::Code rows carry a fifth text that maps words to numbers: "alternate" reads as 2, so a
// test for nonzero takes in alternates and a test for 1 only the primary. Three switches are on by
// default (schedd_runs_here, startd_runs_here and reservation_permitted) and must be turned off
// explicitly. For provisioning, -1 and 0 differ: 0 is a request to take the machine off the list,
// -1 is no request.
const KeywordTable& machine_table() {
    static const KeywordTable t({
        {"central_manager", T::Code, "false", "the machine runs the central manager: true (primary), alternate or false",
         "false=0 true=1 alternate=2"},
        {"resource_manager", T::Code, "false", "the machine runs the resource manager: true, alternate or false",
         "false=0 true=1 alternate=2"},
        {"region_manager", T::Code, "false", "the machine runs the region manager: true, alternate or false",
         "false=0 true=1 alternate=2"},
        {"schedd_runs_here", T::Bool, "true", "the master starts a schedd here"},
        {"startd_runs_here", T::Bool, "true", "the master starts a startd here"},
        {"schedd_host", T::Bool, "false", "the machine's schedd takes jobs from other machines"},
        {"submit_only", T::Bool, "false", "the machine only submits jobs"},
        {"alias", T::List, "", "other names of the machine"},
        {"max_jobs_scheduled", T::Int, "-1", "most jobs of this machine's schedd that may run or be reserved"},
        {"master_node_exclusive", T::Bool, "false", "the machine serves only the first node of steps"},
        {"provisioning", T::Int, "-1", "cloud provisioning: above 0 puts the machine on the cloud server list, 0 takes it off"},
        {"machine_mode", T::String, "general", "\"exclusive\": one step at a time"},
        {"max_starters", T::Int, "$(MAX_STARTERS)", "most tasks started at once (-1: no limit)"},
        {"max_dstg_starters", T::Int, "-1", "most data-staging tasks at once"},
        {"class", T::List, "", "run classes and their initiators: \"small(2) big(1)\" or a name per initiator"},
        {"feature", T::List, "", "features, tested as Feature == \"name\""},
        {"start", T::Expr, "$(START)", "START expression of the machine"},
        {"adapter_stanzas", T::List, "", "the adapter stanzas of the machine"},
        {"resources", T::List, "", "consumable resources of the machine: \"name(amount)\" ..."},
        {"reservation_permitted", T::Bool, "true", "advance reservations may use the machine"},
        {"machine_group", T::String, "", "machine group name"},
        {"region", T::String, "", "the region of the machine (its region managers: the machines of the region with region_manager set, the primary first)"},
        {"cpus", T::Int, "-1", "processors the startd reports (-1: as measured)"},
        {"memory", T::Int64, "-1", "real memory in megabytes the startd reports (-1: as measured)"},
        {"disk", T::Int64, "-1", "free disk in kilobytes the startd reports (-1: as measured)"},
        {"swap", T::Int64, "-1", "swap space in kilobytes the startd reports (-1: as measured)"},
        {"arch", T::String, "", "architecture the startd reports (empty: as measured)"},
        {"opsys", T::String, "", "operating system the startd reports (empty: as measured)"},
        // Failover: the machine's master ports when they differ from the cluster's.
        {"master_stream_port", T::Int, "0", "the machine's master stream port (0: MASTER_STREAM_PORT)"},
        {"master_dgram_port", T::Int, "0", "the machine's master datagram port (0: MASTER_DGRAM_PORT)"},
    });
    return t;
}

// The default of adapter_name is an empty text, not the stanza label. Unset numbers differ by row:
// max_windows starts at 0, meaning none, while switch_node_number and logical_id start at -1,
// which leaves 0 usable as a number.
const KeywordTable& adapter_table() {
    static const KeywordTable t({
        {"adapter_name", T::String, "", "device name of the adapter (empty: the stanza label)"},
        {"network_type", T::String, "ethernet", "network type the adapter serves"},
        {"interface_name", T::String, "", "host name of the adapter's interface"},
        {"interface_address", T::String, "", "IP address of the adapter's interface"},
        {"device_driver_name", T::String, "", "device driver"},
        {"max_windows", T::Int, "0", "switch windows the adapter offers"},
        {"switch_node_number", T::Int, "-1", "switch node number"},
        {"logical_id", T::Int, "-1", "logical network id"},
    });
    return t;
}

// allow_scale_across_jobs is also a class keyword, but the two are separate switches: the type of
// the stanza decides which one is read.
const KeywordTable& cluster_table() {
    static const KeywordTable t({
        {"local", T::Bool, "false", "this stanza describes the local cluster"},
        {"main_scale_across_cluster", T::Bool, "false", "the cluster is the main cluster of scale-across scheduling"},
        {"allow_scale_across_jobs", T::Bool, "false", "the cluster takes part in scale-across scheduling"},
        {"inbound_hosts", T::List, "", "machines that take requests from other clusters"},
        {"outbound_hosts", T::List, "", "machines that send requests to other clusters"},
        {"inbound_schedd_port", T::Port, "9605", "schedd port for requests from other clusters"},
        {"include_users", T::List, "", "users that may reach the cluster (empty: all)"},
        {"exclude_users", T::List, "", "users that may not reach the cluster"},
        {"include_groups", T::List, "", "groups that may reach the cluster (empty: all)"},
        {"exclude_groups", T::List, "", "groups that may not reach the cluster"},
    });
    return t;
}


}  // namespace

// The names are string literals, so nobody frees them. An unknown number gives null, which a
// caller must test before printing it.
const char* stanza_type_name(int type) {
    switch (type) {
    case STANZA_CLASS: return "class";
    case STANZA_GROUP: return "group";
    case STANZA_USER: return "user";
    case STANZA_MACHINE: return "machine";
    case STANZA_ADAPTER: return "adapter";
    case STANZA_CLUSTER: return "cluster";
    case STANZA_CLASS_USER: return "class user";
    default: return nullptr;
    }
}

// The reverse of stanza_type_name() for the types a "type =" line can name: "machine" gives 10.
// STANZA_CLASS_USER is left out because it is written inside a class, so "class user" gives -1. A
// type added to this list also needs its case in stanza_type_name(), or same_word() would be
// handed a null.
int stanza_type_code(const char* word) {
    for (int t : {STANZA_CLASS, STANZA_GROUP, STANZA_USER, STANZA_MACHINE, STANZA_ADAPTER, STANZA_CLUSTER})
        if (same_word(word, stanza_type_name(t))) return t;
    // No type has the number -1, and stanza_keywords(-1) answers null, so an unknown word stays
    // recognizable in the next step.
    return -1;
}

// The pointer leads to a table shared by all stanzas of the type and must not be deleted.
const KeywordTable* stanza_keywords(int type) {
    switch (type) {
    case STANZA_CLASS: return &class_table();
    case STANZA_GROUP: return &group_table();
    case STANZA_USER: return &user_table();
    case STANZA_MACHINE: return &machine_table();
    case STANZA_ADAPTER: return &adapter_table();
    case STANZA_CLUSTER: return &cluster_table();
    case STANZA_CLASS_USER: return &class_user_table();
    default: return nullptr;
    }
}

ZvStanza::~ZvStanza() {
    // Only the sub-stanzas are owned; parent_ and config_ point back to their holders and are left
    // alone.
    for (ZvStanza* s : subs_) delete s;
}

// Tells a given value from an inherited one: for a user stanza without maxjobs this is false,
// although maxjobs() still returns the resolved value, such as -1.
bool ZvStanza::has(const char* keyword) const {
    int i = defs_ ? defs_->find(keyword) : -1;
    // The sign is tested first, since -1 cast to size_t would index far outside. own_ must have an
    // entry for every row of the table, because the subscript is not checked.
    return i >= 0 && own_[static_cast<size_t>(i)];
}

void ZvStanza::no_such_keyword(const char* keyword) const {
    // Only logs, and the caller carries on. The "?" keeps a null type name away from %s.
    dprintfx(D_ALWAYS, "%s stanza %s: no keyword \"%s\" in this type of stanza\n",
             stanza_type_name(type_) ? stanza_type_name(type_) : "?", name_.c_str(), keyword);
}

std::vector<std::pair<string, int64_t>> ZvStanza::get_amounts(const char* keyword) const {
    std::vector<std::pair<string, int64_t>> out;
    string why;
    // Clearing drops whatever was parsed before the bad word, so the result is the whole list or
    // nothing. For instance, "small(2) big" gives small 2 and big 1. The reason in why is not
    // reported here, so a caller cannot tell a refused list from an empty one.
    if (!parse_name_amounts(get_list(keyword), out, why)) out.clear();  // refused when the stanza was built
    return out;
}

// Does not fall back to the "default" sub-stanza: a caller that wants it has to ask for that name
// after a null. The result still belongs to this stanza.
const ZvStanza* ZvStanza::substanza(const string& user) const {
    for (const ZvStanza* s : subs_)
        if (s->name_ == user) return s;
    return nullptr;
}

// The stanza has no count of its own. Without a configuration nothing is counted and the answer is
// 0.
int ZvStanza::get_ref(const char* label) const { return config_ ? config_->get_ref(label) : 0; }

// Pairs with get_ref(). Releasing the last reference may end the configuration and this stanza
// with it, so the stanza must not be used afterwards.
int ZvStanza::rel_ref(const char* label) const { return config_ ? config_->rel_ref(label) : 0; }
