// The local cluster's values: every keyword of the configuration file with
// its type and default (the table in cluster_keywords()), resolved once
// when a configuration is built.
#pragma once

#include <vector>

#include "zvapi/config/ConfigValue.h"

// Scheduler kinds (SCHEDULER_TYPE).
constexpr int SCHEDULER_HOLD_AND_DEFER = 0;
constexpr int SCHEDULER_BACKFILL = 1;
constexpr int SCHEDULER_API = 2;

// Preemption methods and rules of PREEMPT_CLASS.
constexpr int PREEMPT_SUSPEND = 0;
constexpr int PREEMPT_VACATE = 1;
constexpr int PREEMPT_REMOVE = 2;
constexpr int PREEMPT_SYSTEM_HOLD = 3;
constexpr int PREEMPT_USER_HOLD = 4;
constexpr int PREEMPT_RULE_ALL = 0;
constexpr int PREEMPT_RULE_ENOUGH = 1;

// PREEMPT_CLASS[name]: three parallel arrays in the order written.
struct PreemptClassRule {
    std::vector<string> class_names;  // a class name or "allclasses"
    std::vector<int> rules;           // PREEMPT_RULE_*
    std::vector<int> methods;         // PREEMPT_*
};

// START_CLASS[name] (and START_CLASS_EXCLUDE[name]).
struct StartClassRule {
    std::vector<string> class_names;  // a class name or "allclasses"
    std::vector<int> counts;
    std::vector<string> excluded;     // not counted toward "allclasses"
};

class ZvConfig;
class ZvStanza;

// The keyword table of the configuration file.
const KeywordTable& cluster_keywords();

// The typed getters (CfgValues) read 0 for a keyword not in the table.
class ZvCluster : public CfgValues {
public:
    ZvCluster() : CfgValues(&cluster_keywords(), 0) {}
    // Debug classes of a *_DEBUG keyword as a mask.
    uint64_t get_debug(const char* keyword) const;
    // Pair keywords (FS_NOTIFY ...): low and high marks.
    void get_pair(const char* keyword, int64_t& low, int64_t& high) const;
    // Whether the keyword was set in a file or the environment (rather
    // than taken from its default).
    bool is_set(const char* keyword) const;

    // Frequently read values.
    int scheduler_type() const { return scheduler_type_; }
    int negotiator_interval() const { return negotiator_interval_; }
    int negotiator_cycle_delay() const { return negotiator_cycle_delay_; }
    int max_top_dogs() const { return max_top_dogs_; }
    const ExprStatement* machprio() const { return machprio_; }
    const ExprStatement* sysprio() const { return sysprio_; }
    const ExprStatement* start() const { return start_; }
    // PREEMPTION_SUPPORT as its code (3: preempted steps keep their
    // adapter windows).
    int preemption_support() const { return preemption_support_; }
    // What a machine's load average grows by for each step started on it.
    double loadavg_increment() const { return loadavg_increment_; }
    // SCALE_ACROSS_SCHEDULING.
    bool scale_across_scheduling() const { return scale_across_scheduling_; }
    // SYSPRIO_THRESHOLD_TO_IGNORE_STEP.
    int sysprio_threshold_to_ignore_step() const { return sysprio_threshold_; }
    // Seconds every scale-across wait lasts.
    int scale_across_wait_time() const { return get_int("SCALE_ACROSS_WAIT_TIME"); }
    const std::vector<string>& administrators() const { return *admins_; }
    bool is_administrator(const char* user) const;
    const string& munge_socket() const { return get_string("MUNGE_SOCKET"); }
    // The fair-share switch: on while FAIR_SHARE_TOTAL_SHARES and
    // FAIR_SHARE_INTERVAL are both above 0.
    bool fair_share_on() const;
    // FAIR_SHARE_INTERVAL, hours.
    int fair_share_interval() const { return get_int("FAIR_SHARE_INTERVAL"); }
    // Whether ENFORCE_RESOURCE_USAGE names the consumable (any case), and
    // whether it names any (the cluster enforces consumable resources).
    bool enforces(const char* consumable) const;
    bool enforce_resources() const { return !get_list("ENFORCE_RESOURCE_USAGE").empty(); }

    // The cluster stanzas of the configuration this cluster belongs to:
    // whether there are any (the multicluster setting), the local one and
    // the main scale-across one (null when none).
    bool multicluster() const;
    const ZvStanza* local_cluster() const;
    const ZvStanza* main_scale_across_cluster() const;
    const ZvConfig* config() const { return config_; }

    // Rules of one class; null when the class has none.
    const PreemptClassRule* getPreemptclass(const string& class_name) const;
    const StartClassRule* getCMStartclass(const string& class_name) const;
    std::vector<string> preempt_classes() const;

    // Writes every value under D_CONFIG.
    void print(const char* label) const;

    // The network ids (fabrics) of the cluster's switch networks: a copy
    // taken under the list's read lock, and the list replaced as a whole.
    // The list belongs to the cluster, not to one configuration.
    static void get_networkid_list_copy(std::vector<uint64_t>& out);
    static void set_networkid_list(const std::vector<uint64_t>& ids);

private:
    friend class ConfigBuilder;
    friend class ZvConfig;
    void no_such_keyword(const char* keyword) const override;
    const ZvConfig* config_ = nullptr;  // the configuration that holds this cluster
    std::vector<std::pair<string, PreemptClassRule>> preempt_;
    std::vector<std::pair<string, StartClassRule>> start_class_;
    int scheduler_type_ = SCHEDULER_BACKFILL;
    int negotiator_interval_ = 0;
    int negotiator_cycle_delay_ = 0;
    int max_top_dogs_ = 0;
    int preemption_support_ = 0;
    double loadavg_increment_ = 0;
    bool scale_across_scheduling_ = false;
    int sysprio_threshold_ = 0;
    const ExprStatement* machprio_ = nullptr;
    const ExprStatement* sysprio_ = nullptr;
    const ExprStatement* start_ = nullptr;
    const std::vector<string>* admins_ = nullptr;
};

// Parses the value of PREEMPT_CLASS[..]: groups "RULE[:METHOD] { classes }"
// with RULE ALL or ENOUGH and METHOD su, vc, rm, sh or uh (default: the
// given default method). False with a reason on a malformed text.
bool parse_preempt_class(const string& text, int default_method, PreemptClassRule& out, string& why);
// Parses START_CLASS[..]: "(name < N) && (name < N) ...".
bool parse_start_class(const string& text, StartClassRule& out, string& why);
