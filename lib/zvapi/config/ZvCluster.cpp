/*
 * Holds the table of configuration keywords with their types and defaults, and answers questions
 * about the values resolved from it. cluster_keywords() builds the table once, and a keyword's
 * position in it is also the position of its value in a cluster's values_. ConfigBuilder fills in
 * the values and the class rules, calling parse_preempt_class() and parse_start_class() for the
 * bracketed entries; after that the getters here only read. The list of network ids stands apart:
 * it is process-wide, has its own lock and is not replaced when another configuration is
 * installed.
 */
#include "zvapi/config/ZvCluster.h"

#include <cctype>
#include <deque>

#include "zvapi/core/Log.h"
#include "zvapi/core/Semaphore.h"

namespace {

using T = CfgType;

// The daemons whose program, log and debug settings come in one family of
// keywords each: NAME, NAME_LOG, NAME_DEBUG, MAX_NAME_LOG, NAME_LOG_BUFFER,
// NAME_TRUNC_LOG_ON_OPEN and NAME_COREDIR.
struct DaemonKeys {
    // The stem of the family: build_table() adds text before or after it, so STARTD yields
    // MAX_STARTD_LOG and STARTD_LOG_BUFFER.
    const char* key;
    // A bare file name. build_table() puts $(BIN)/ in front, so a changed BIN or RELEASEDIR moves
    // the default programs of all families at once.
    const char* program;
    // Also a bare file name, placed under $(LOG)/ as the default of NAME_LOG.
    const char* log;
    const char* what;
};
// A new row adds a whole family of keywords without any other change to the table.
const DaemonKeys kDaemons[] = {
    {"MASTER", "Zorv_master", "MasterLog", "master daemon"},
    {"NEGOTIATOR", "Zorv_negotiator", "NegotiatorLog", "central manager"},
    {"SCHEDD", "Zorv_schedd", "ScheddLog", "schedd"},
    {"STARTD", "Zorv_startd", "StartdLog", "startd"},
    {"KBDD", "Zorv_kbdd", "KbddLog", "keyboard daemon"},
    {"REGION_MGR", "Zorv_regmgr", "RegionMgrLog", "region manager"},
    {"RESOURCE_MGR", "Zorv_resmgr", "ResourceMgrLog", "resource manager"},
    {"STARTER", "Zorv_starter", "StarterLog", "starter"},
};

// Lists the fixed keywords first, then appends seven for each of the eight rows of kDaemons, 56 in
// all. Defaults stay unexpanded text: one may name another keyword by $(NAME), and since macros
// are expanded only when a configuration is built, a default may refer to a keyword further down.
std::vector<KeywordDef> build_table() {
    // The numbers in the code lists must agree with the constants in the header: the number of
    // DEFAULT_PREEMPT_METHOD goes unchanged into PreemptClassRule::methods, so "vc=1" has to stay
    // equal to PREEMPT_VACATE. The sixth field names an environment variable that overrides the
    // files, and a true seventh field keeps the value out of print().
    std::vector<KeywordDef> t = {
        // Files and directories.
        {"ADMIN_FILE", T::String, "$(CONFIG_DIR)/Zorv_admin", "the administration file (stanzas)"},
        {"LOCAL_CONFIG", T::String, "", "a further configuration file read after this one (skipped when absent)"},
        {"RELEASEDIR", T::String, "/opt/zorv", "installation directory"},
        {"BIN", T::String, "$(RELEASEDIR)/bin", "directory of the programs"},
        {"LOG", T::String, "/var/zorv/log", "directory of the daemons' logs"},
        {"SPOOL", T::String, "/var/zorv/spool", "the schedd's spool directory"},
        {"EXECUTE", T::String, "/var/zorv/execute", "the startd's execute directory"},
        {"COMM", T::String, "/var/zorv/comm", "communication directory: Unix-domain sockets, Zorv_CM"},
        {"HISTORY", T::String, "$(SPOOL)/history", "job accounting history file"},
        {"RESERVATION_HISTORY", T::String, "$(SPOOL)/reservation_history", "reservation accounting history file"},
        {"SAVELOGS", T::Bool, "false", "old logs are kept in SAVELOGS_DIR"},
        {"SAVELOGS_DIR", T::String, "$(LOG)/save", "directory of saved logs"},
        {"MUNGE_SOCKET", T::String, "/run/munge/munge.socket.2", "MUNGE daemon socket for credentials", nullptr,
         "ZORV_MUNGE_SOCKET"},
        // Administration and security.
        {"ZORV_ADMIN", T::List, "", "administrators (user names)"},
        {"ZORV_USERID", T::String, "zorv", "user the daemons run as"},
        {"ZORV_GROUPID", T::String, "zorv", "group of the daemons' user"},
        {"SEC_ENABLEMENT", T::String, "", "security mechanism (DCE and HOLVANT are refused)"},
        {"DCE_ENABLEMENT", T::Bool, "false", "DCE security (refused when true)"},
        {"SEC_ADMIN_GROUP", T::String, "", "administrator group under HOLVANT security"},
        {"SEC_SERVICES_GROUP", T::String, "", "services group under HOLVANT security"},
        {"DCE_ADMIN_GROUP", T::String, "", "administrator group under DCE security"},
        {"USER_REQUEST_CHECK", T::Int, "1", "non-zero: user requests pass the framework's request check"},
        {"MACHINE_AUTHENTICATE", T::Bool, "false",
         "only machines with a machine stanza take part; others are refused and taken down on reconfiguration"},
        {"ZORV_DB", T::String, "", "configuration database DSN (empty: the configuration is in files); never logged",
         nullptr, nullptr, true},
        {"QUARREX_ENABLEMENT", T::Bool, "false", "Quarrex support"},
        {"ZV_RSH_COMMAND", T::String, "default",
         "remote shell of zvctl, a full path (\"default\": none; commands for other machines are refused)"},
        {"ZV_RSH_PARALLEL", T::Int, "1", "remote shells zvctl runs at once for the registered hosts (1: one at a time)"},
        {"ZV_CONFIGURATOR", T::String, "/usr/bin/Zorv_configurator", "the configurator zvctl runs"},
        {"ZV_RESMGR_CTL", T::String, "/opt/zorvpkg/Zorv/resmgr/full/bin/zvrctl",
         "the local resource-manager control program zvctl runs"},
        {"KBDD_RUNS_HERE", T::Bool, "false", "the master starts the keyboard daemon"},
        // Ports.
        {"NEGOTIATOR_STREAM_PORT", T::Port, "9614", "central manager's stream listener"},
        {"NEGOTIATOR_COLLECTOR_PORT", T::Port, "9612", "central manager's collector listener"},
        {"MASTER_STREAM_PORT", T::Port, "9616", "master's stream listener"},
        {"MASTER_DGRAM_PORT", T::Port, "9617", "master's datagram listener (heartbeats)"},
        {"MASTER_CONFIG_PORT", T::Port, "9601", "master's configuration listener"},
        {"SCHEDD_STREAM_PORT", T::Port, "9605", "schedd's stream listener"},
        {"STARTD_STREAM_PORT", T::Port, "9611", "startd's stream listener"},
        {"STARTD_DGRAM_PORT", T::Port, "9615", "startd's datagram listener"},
        {"RESOURCE_MGR_STREAM_PORT", T::Port, "9618",
         "resource manager's stream listener (the masters' requests for the active schedds)"},
        {"REGION_MGR_STREAM_PORT", T::Port, "9619", "region manager's stream listener"},
        // Connections and requests of every daemon's listeners.
        {"MAX_CONNECTIONS", T::Int, "16000",
         "open connections of all stream listeners, below the descriptor limit; a new connection beyond closes the "
         "oldest that has sent no request, else is closed at once (0: the descriptor limit only)"},
        {"MAX_TRANSACTION_THREADS", T::Int, "128", "threads running requests; further whole requests wait for one"},
        {"REQUEST_TIMEOUT", T::Int, "60",
         "seconds a connection has to send a whole request record (and each further record of a conversation)"},
        {"MAX_REQUEST_SIZE", T::Int64, "16M", "largest first record of a request, bytes; a larger one closes its connection"},
        // Master.
        {"START_DAEMONS", T::Bool, "true", "the master starts the daemons (false: the master exits)"},
        {"RESTARTS_PER_HOUR", T::Int, "12", "restarts of a dying daemon per hour (the master caps it at 120)"},
        {"PUBLISH_OBITUARIES", T::Bool, "true", "mail administrators when a daemon dies"},
        {"OBITUARY_LOG_LENGTH", T::Int, "25", "log lines in an obituary"},
        {"MAIL", T::String, "/usr/sbin/sendmail",
         "mail program of the mail to administrators (run with \"-oi\", \"--\" and the recipients)"},
        {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", T::Int, "300",
         "failover heartbeat interval, seconds (central, resource and region managers)"},
        {"CENTRAL_MANAGER_TIMEOUT", T::Int, "6", "failover heartbeat retries before an alternate takes over"},
        {"POLLING_FREQUENCY", T::Int, "5", "startd polling interval, seconds"},
        {"POLLS_PER_UPDATE", T::Int, "24", "polls between startd updates"},
        {"JOB_LIMIT_POLICY", T::Int, "120", "seconds between job limit checks"},
        {"JOB_ACCT_Q_POLICY", T::Int, "300", "seconds between accounting updates"},
        {"ACCT", T::List, "", "accounting: A_ON (jobs), A_RES (reservations)"},
        {"ACCT_VALIDATION", T::String, "$(BIN)/zvacctval", "the program that validates a job's account (with A_VALIDATE in ACCT)"},
        {"FS_INTERVAL", T::Int, "5", "file-system monitor interval, minutes (below 1: no monitoring)"},
        {"FS_NOTIFY", T::Pair, "-1, -1", "free-space marks for mail to administrators, bytes (low, high)"},
        {"FS_SUSPEND", T::Pair, "-1, -1", "free-space marks for suspending the daemons"},
        {"FS_TERMINATE", T::Pair, "-1, -1", "free-space marks for shutting down"},
        {"INODE_NOTIFY", T::Pair, "-1, -1", "free-inode marks for mail to administrators"},
        {"INODE_SUSPEND", T::Pair, "-1, -1", "free-inode marks for suspending the daemons"},
        {"INODE_TERMINATE", T::Pair, "-1, -1", "free-inode marks for shutting down"},
        // Central manager.
        {"SCHEDULER_TYPE", T::Code, "BACKFILL", "scheduler kind (read at start-up only)",
         "HOLD_AND_DEFER=0 BACKFILL=1 API=2"},
        {"NEGOTIATOR_INTERVAL", T::Int, "60", "most seconds between dispatch passes (0: passes on request only)"},
        {"NEGOTIATOR_CYCLE_DELAY", T::Int, "0", "fewest seconds between dispatch passes"},
        {"NEGOTIATOR_CYCLE_TIME_LIMIT", T::Int, "0", "most seconds of one dispatch pass (0: no limit)"},
        {"NEGOTIATOR_RESCAN_QUEUE", T::Int, "90", "seconds between full queue rescans (hold-and-defer)"},
        {"NEGOTIATOR_PARALLEL_HOLD", T::Int, "300", "seconds a step holds assigned machines"},
        {"NEGOTIATOR_REMOVE_COMPLETED", T::Int, "0", "seconds a finished job or reservation stays"},
        {"NEGOTIATOR_REJECT_DEFER", T::Int, "120", "seconds a rejected step waits"},
        {"NEGOTIATOR_LOADAVG_INCREMENT", T::Float, "0.5", "load average added per task started"},
        {"NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL", T::Int, "0", "seconds between SYSPRIO recalculations (0: never)"},
        {"MACHINE_UPDATE_INTERVAL", T::Int, "300", "seconds between machine monitoring passes"},
        {"LOCAL_CM_POLLING_INTERVAL", T::Int, "60", "seconds between polls of local clusters (main cluster)"},
        {"MAX_TOP_DOGS", T::Int, "1", "most top-dog steps at one time"},
        {"SYSPRIO_THRESHOLD_TO_IGNORE_STEP", T::Int, "-2147483648", "steps whose q_sysprio is below are not scheduled"},
        {"MACHPRIO", T::Expr, "0 - (LoadAvg)", "machine priority expression"},
        {"SYSPRIO", T::Expr, "0", "system priority expression of a step"},
        {"START", T::Expr, "TRUE", "START expression of machines that give none"},
        {"MAX_STARTERS", T::Int, "-1", "starters of machines that give none (-1: no limit)"},
        {"PREEMPTION_SUPPORT", T::Code, "NONE", "preemption planning: NONE or NO_PLANNING (none), FULL, NO_ADAPTER (full, preempted steps keep their adapter windows)",
         "NONE=0 NO_PLANNING=1 FULL=2 NO_ADAPTER=3"},
        {"DEFAULT_PREEMPT_METHOD", T::Code, "su", "method of PREEMPT_CLASS entries that name none",
         "su=0 vc=1 rm=2 sh=3 uh=4"},
        {"PREEMPT_INVADING_STEPS", T::Bool, "true", "steps that invade a reservation's machines are preempted"},
        {"VM_IMAGE_ALGORITHM", T::String, "free_paging_space", "image-size test of machines"},
        {"SCHEDULE_BY_RESOURCES", T::List, "", "consumable resources the scheduler accounts"},
        {"ENFORCE_RESOURCE_SUBMISSION", T::Bool, "false", "steps must name consumable resources"},
        {"ENFORCE_RESOURCE_USAGE", T::List, "",
         "consumables whose use is enforced: ConsumableCpus, ConsumableMemory, ConsumableVirtualMemory, "
         "ConsumableLargePageMemory"},
        {"FLOATING_RESOURCES", T::List, "", "cluster-wide consumable resources: \"name(amount)\" ..."},
        {"DSTG_TIME", T::Code, "JUST_IN_TIME", "data-staging time", "JUST_IN_TIME=0 JIT=0 AT_SUBMIT=1"},
        {"DSTG_MIN_SCHEDULING_INTERVAL", T::Int, "900", "seconds between data-staging schedule windows"},
        {"MAX_RESERVATIONS", T::Int, "10", "most advance reservations of the cluster (-1: no limit)"},
        {"RESERVATION_MIN_ADVANCE_TIME", T::Int, "0", "minutes a reservation must start ahead"},
        {"RESERVATION_SETUP_TIME", T::Int, "60", "seconds of a reservation's setup"},
        {"RESERVATION_PRIORITY", T::String, "NONE", "\"HIGH\": reservations may preempt lower requests"},
        {"FAIR_SHARE_TOTAL_SHARES", T::Int, "0", "total fair-share allotment (0: fair share off)"},
        {"FAIR_SHARE_INTERVAL", T::Int, "168", "fair-share decay interval, hours"},
        {"FAIR_SHARE_DIR", T::String, "$(SPOOL)/fair_share", "directory of the central manager's fair-share save files"},
        {"PGV", T::Bool, "false", "workload-manager mode: at most 64 steps per machine"},
        {"NIMBREL_ENABLED", T::Bool, "false", "torus machine support"},
        {"NIMBREL_PARTITION_REUSE", T::Bool, "true", "free torus partitions are reused"},
        {"NIMBREL_MIN_PARTITION_SIZE", T::Int, "32", "smallest torus partition, compute nodes"},
        {"SCALE_ACROSS_SCHEDULING", T::Bool, "false", "scale-across scheduling across the clusters"},
        {"SCALE_ACROSS_WAIT_TIME", T::Int, "300", "seconds every scale-across wait lasts"},
    };
    // Daemon families; their names live as long as the table.
    static std::deque<std::string> names;
    // The table entries are given char pointers, so a composed text needs an owner that does not
    // move it. A deque leaves its elements in place when one is added at the end. In a std::vector
    // a reallocation would move short strings, whose characters can lie inside the object itself,
    // and earlier pointers would dangle.
    auto keep = [](std::string s) {
        names.push_back(std::move(s));
        return names.back().c_str();
    };
    // The STARTD row, for example, gives STARTD with the default $(BIN)/Zorv_startd, STARTD_LOG
    // with $(LOG)/StartdLog and STARTD_DEBUG with no classes.
    for (const DaemonKeys& d : kDaemons) {
        std::string k = d.key;
        t.push_back({keep(k), T::String, keep(std::string("$(BIN)/") + d.program),
                     keep(std::string("program of the ") + d.what)});
        t.push_back({keep(k + "_LOG"), T::String, keep(std::string("$(LOG)/") + d.log),
                     keep(std::string("log file of the ") + d.what)});
        t.push_back({keep(k + "_DEBUG"), T::Debug, "", keep(std::string("debug classes of the ") + d.what)});
        // The one keyword of the family with text in front of the stem as well as after it.
        t.push_back({keep("MAX_" + k + "_LOG"), T::Int64, "64M",
                     keep(std::string("largest log of the ") + d.what + ", bytes")});
        t.push_back({keep(k + "_LOG_BUFFER"), T::Int64, "0",
                     keep(std::string("log buffer of the ") + d.what + ", bytes")});
        t.push_back({keep(k + "_TRUNC_LOG_ON_OPEN"), T::Bool, "false",
                     keep(std::string("the ") + d.what + " empties its log when opening it")});
        t.push_back({keep(k + "_COREDIR"), T::String, "",
                     keep(std::string("working (\"-C\") directory of the ") + d.what + " (empty: none)")});
    }
    return t;
}


}  // namespace

// The static is built by the first call, and another thread calling meanwhile waits for it.
// ZvCluster's constructor keeps the table's address and values_ is indexed by its positions, so
// neither the order nor the size may change once a cluster exists.
const KeywordTable& cluster_keywords() {
    static const KeywordTable t(build_table());
    return t;
}

// Only logs, and changes nothing: code that asks for a misspelt keyword carries on with the
// getter's fallback value, and this message is the trace it leaves.
void ZvCluster::no_such_keyword(const char* keyword) const {
    dprintfx(D_ALWAYS, "ZvCluster: \"%s\" is not a configuration keyword\n", keyword);
}

// The mask shares the field i with the plain numbers and is turned back into an unsigned value
// here. An unknown keyword gives 0, which is no debug class at all.
uint64_t ZvCluster::get_debug(const char* keyword) const {
    const CfgValue* v = value(keyword);
    return v ? static_cast<uint64_t>(v->i) : 0;
}

// Both outputs are written in every case. An unknown keyword gives -1 and -1, the same pair the
// table has as the default of the FS_ and INODE_ marks.
void ZvCluster::get_pair(const char* keyword, int64_t& low, int64_t& high) const {
    const CfgValue* v = value(keyword);
    low = v ? v->i : -1;
    high = v ? v->hi : -1;
}

// The flag originates in Resolver::raw(). A value written in a file counts as set even when it
// equals the default, which a comparison of the values could not tell.
bool ZvCluster::is_set(const char* keyword) const {
    const CfgValue* v = value(keyword);
    return v && v->given;
}

// admins_ is null until ConfigBuilder has resolved the cluster, so this may be asked only of a
// cluster in a built configuration. A null or empty user is refused before the list is touched.
bool ZvCluster::is_administrator(const char* user) const {
    if (!user || !*user) return false;
    for (const string& a : *admins_)
        if (a == user) return true;
    return false;
}

// Goes through the list on each call. With the default, an empty list, the answer is false for
// every consumable.
bool ZvCluster::enforces(const char* consumable) const {
    for (const string& w : get_list("ENFORCE_RESOURCE_USAGE"))
        if (same_word(w.c_str(), consumable)) return true;
    return false;
}

// With the defaults of 0 shares and 168 hours the answer is false. Setting FAIR_SHARE_TOTAL_SHARES
// to 100 is enough to turn it on, as 168 is already above 0, while an interval of 0 turns it off
// whatever the shares are.
bool ZvCluster::fair_share_on() const {
    return get_int("FAIR_SHARE_TOTAL_SHARES") > 0 && get_int("FAIR_SHARE_INTERVAL") > 0;
}

// Searches in the order the entries were filed. The result points into preempt_, so it is valid
// only while the configuration that holds this cluster lives; the caller has to keep a reference
// to that configuration for as long as it uses the rule.
const PreemptClassRule* ZvCluster::getPreemptclass(const string& class_name) const {
    for (const auto& p : preempt_)
        if (p.first == class_name) return &p.second;
    return nullptr;
}

// The result has the same lifetime as that of getPreemptclass(). The rule already carries its
// excluded names, because START_CLASS_EXCLUDE is merged into it during the build.
const StartClassRule* ZvCluster::getCMStartclass(const string& class_name) const {
    for (const auto& p : start_class_)
        if (p.first == class_name) return &p.second;
    return nullptr;
}

// Returns copies of the names, so this result, unlike a rule pointer, may outlive the
// configuration.
std::vector<string> ZvCluster::preempt_classes() const {
    std::vector<string> out;
    for (const auto& p : preempt_) out.push_back(p.first);
    return out;
}

void ZvCluster::print(const char* label) const {
    if (!dprintf_flag_is_set(D_CONFIG)) return;
    const KeywordTable& t = cluster_keywords();
    // values_ is empty until the builder sizes it. The second bound makes a cluster that was not
    // built print nothing instead of reading past the end.
    for (size_t i = 0; i < t.size() && i < values_.size(); ++i) {
        const char* shown = values_[i].s.c_str();
        // Only a non-empty secret is masked: the log then tells that ZORV_DB is set without
        // showing the DSN, while an unset one still appears as empty.
        if (t[i].secret && !values_[i].s.empty()) shown = "(set, not shown)";
        dprintfx(D_CONFIG, "%s: %s = %s%s\n", label, t[i].keyword, shown, values_[i].given ? "" : " (default)");
    }
}

// Reads one group per turn of the loop. With the default method su, "ENOUGH:vc { a b } ALL { c }"
// gives class_names a, b, c, rules 1, 1, 0 and methods 1, 1, 0. When it returns false, out may
// hold the groups in front of the fault, so the caller must drop it, as resolve_class_rules()
// does.
bool parse_preempt_class(const string& text, int default_method, PreemptClassRule& out, string& why) {
    // The short and the long word of a method lead to the same code, and the short ones are the
    // code words of DEFAULT_PREEMPT_METHOD in the keyword table. All codes are 0 or more, which
    // leaves -1 free to mark an unknown word below.
    static const struct {
        const char* name;
        int code;
    } methods[] = {{"su", PREEMPT_SUSPEND},     {"suspend", PREEMPT_SUSPEND},        {"vc", PREEMPT_VACATE},
                   {"vacate", PREEMPT_VACATE},  {"rm", PREEMPT_REMOVE},              {"remove", PREEMPT_REMOVE},
                   {"sh", PREEMPT_SYSTEM_HOLD}, {"system_hold", PREEMPT_SYSTEM_HOLD}, {"uh", PREEMPT_USER_HOLD},
                   {"user_hold", PREEMPT_USER_HOLD}};
    out = PreemptClassRule();
    const std::string& s = text.str();
    size_t p = 0;
    while (true) {
        // Only blanks may follow the last group. Anything else counts as the start of a further
        // group and needs its own '{', so "ALL { a } b" fails at "b".
        p = s.find_first_not_of(" \t", p);
        if (p == std::string::npos) break;
        size_t open = s.find('{', p);
        if (open == std::string::npos) {
            why = string::format("expected \"ALL { classes }\" or \"ENOUGH { classes }\" at \"%s\"", s.substr(p).c_str());
            return false;
        }
        std::string head = cfg_trim(s.substr(p, open - p));
        // Searched from the '{' on. A '}' in front of it stays in the head and is refused there as
        // part of the rule word.
        size_t close = s.find('}', open);
        if (close == std::string::npos) {
            why = "a '{' without its '}'";
            return false;
        }
        std::string rule = head, method;
        // "ENOUGH : vc" splits into "ENOUGH" and "vc" with the blanks trimmed. Without a colon the
        // method stays empty, as it does for "ALL:", and the default method applies.
        size_t colon = head.find(':');
        if (colon != std::string::npos) {
            rule = cfg_trim(head.substr(0, colon));
            method = cfg_trim(head.substr(colon + 1));
        }
        int rule_code;
        if (same_word(rule.c_str(), "ALL")) rule_code = PREEMPT_RULE_ALL;
        else if (same_word(rule.c_str(), "ENOUGH")) rule_code = PREEMPT_RULE_ENOUGH;
        else {
            why = string::format("\"%s\" is not ALL or ENOUGH", rule.c_str());
            return false;
        }
        int method_code = default_method;
        if (!method.empty()) {
            // Replaces the default before the search, so that an unknown word is reported rather
            // than quietly treated as the default method.
            method_code = -1;
            for (const auto& m : methods)
                if (same_word(m.name, method.c_str())) method_code = m.code;
            if (method_code < 0) {
                why = string::format("\"%s\" is not a preemption method (su, vc, rm, sh, uh)", method.c_str());
                return false;
            }
        }
        std::vector<string> names = split_words(string(s.substr(open + 1, close - open - 1)));
        if (names.empty()) {
            why = string::format("no class named in \"%s { }\"", head.c_str());
            return false;
        }
        for (const string& n : names) {
            if (!is_cfg_name(n.str())) {
                why = string::format("\"%s\" is not a class name", n.c_str());
                return false;
            }
            // The arrays grow together, one element each per class, so an index means the same
            // class in all three. The rule and the method of a group are repeated for each of its
            // names.
            out.class_names.push_back(n);
            out.rules.push_back(rule_code);
            out.methods.push_back(method_code);
        }
        p = close + 1;
    }
    // True only for an empty or blank text, since a group without names has already failed above.
    if (out.class_names.empty()) {
        why = "no class named";
        return false;
    }
    return true;
}

// Alternates between a term and "&&", with need_and telling which of them comes next. "(small < 3)
// && (allclasses < 10)" gives class_names small, allclasses and counts 3, 10. As with
// parse_preempt_class(), out is of no use after a false return.
bool parse_start_class(const string& text, StartClassRule& out, string& why) {
    // This also empties excluded, which the parser does not fill;
    // ConfigBuilder::resolve_class_rules() does so afterwards.
    out = StartClassRule();
    const std::string& s = text.str();
    size_t p = 0;
    bool need_and = false;
    while (true) {
        p = s.find_first_not_of(" \t", p);
        if (p == std::string::npos) break;
        if (need_and) {
            // compare() stops at the end of the text, so a single '&' as the last character is
            // simply unequal and nothing is read beyond it.
            if (s.compare(p, 2, "&&") != 0) {
                why = string::format("expected \"&&\" at \"%s\"", s.substr(p).c_str());
                return false;
            }
            p += 2;
            need_and = false;
            continue;
        }
        // A term that does not begin with '(' and one that lacks its ')' both come out as npos and
        // share one message.
        size_t close = s[p] == '(' ? s.find(')', p) : std::string::npos;
        if (close == std::string::npos) {
            why = string::format("expected \"(class < count)\" at \"%s\"", s.substr(p).c_str());
            return false;
        }
        std::string term = s.substr(p + 1, close - p - 1);
        size_t lt = term.find('<');
        // Without a '<' the whole term becomes the name and the count stays empty, which the test
        // below refuses.
        std::string name = cfg_trim(lt == std::string::npos ? term : term.substr(0, lt));
        std::string count = lt == std::string::npos ? std::string() : cfg_trim(term.substr(lt + 1));
        int err = 0;
        int32_t n = count.empty() ? 0 : atoi32x(count.c_str(), &err);
        // Refuses signs, inner blanks and a second '<': in "(a < 2 < 3)" the text of the count is
        // "2 < 3". A count of 0 passes.
        bool digits = !count.empty() && count.find_first_not_of("0123456789") == std::string::npos;
        if (!is_cfg_name(name) || !digits || err) {
            why = string::format("expected \"(class < count)\" with a count of 0 or more, not \"(%s)\"", term.c_str());
            return false;
        }
        out.class_names.emplace_back(name);
        out.counts.push_back(n);
        p = close + 1;
        need_and = true;
    }
    if (out.class_names.empty()) {
        why = "no \"(class < count)\" given";
        return false;
    }
    return true;
}

namespace {
// The network-list lock is taken alone and briefly.
constexpr LockRank kNetworkIdList{lockorder::INNERMOST, "network id list"};
Semaphore& networkid_lock() {
    // Allocated and not deleted, so the lock, like the list below, still exists for code that runs
    // during static destruction at exit. As a static inside a function it is also ready for
    // callers that run before main().
    static Semaphore* l = new Semaphore(kNetworkIdList, "networkid_list");
    return *l;
}
std::vector<uint64_t>& networkid_list() {
    static std::vector<uint64_t>* v = new std::vector<uint64_t>;
    return *v;
}
}  // namespace

// The copy lets a caller go through the ids without holding the lock. Whatever out held before is
// replaced.
void ZvCluster::get_networkid_list_copy(std::vector<uint64_t>& out) {
    static const char* const fn = "void ZvCluster::get_networkid_list_copy(std::vector<uint64_t>&)";
    ReadGuard g(networkid_lock(), fn);
    out = networkid_list();
}

// The ids are copied while the write lock is held, so a reader gets either the whole old list or
// the whole new one.
void ZvCluster::set_networkid_list(const std::vector<uint64_t>& ids) {
    static const char* const fn = "static void ZvCluster::set_networkid_list(const std::vector<uint64_t>&)";
    WriteGuard g(networkid_lock(), fn);
    networkid_list() = ids;
}
