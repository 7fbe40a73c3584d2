// ZvConfig: one complete configuration (the cluster's values and every
// stanza), and the process's current one.
//
// A configuration is built and validated as a whole and never changes
// afterwards, so any number of threads may read it. Rereading builds a new
// one and swaps it in only when it has no error; a configuration with an
// error is refused (each fault logged with file, line and reason) and the
// one in force stays. Readers hold a reference on the configuration they
// read (ConfigRef, a stanza's get_ref, or the pin that
// ZvConfig::this_cluster-> takes for one expression), so a swap never pulls
// a configuration from under them.
//
// Each installed configuration gets the next generation number
// (global_config_count); objects made from one (machines) keep the number
// in a ConfigCount and are current while it equals global_config_count.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zvapi/config/ConfigCount.h"
#include "zvapi/config/ConfigError.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/config/ZvStanza.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/core/Semaphore.h"

class ZvConfig;
class ZvConfigDBTimes;
class ZvConfigStats;

// The change stamp of one table of the configuration database.
struct ConfigTableStamp {
    std::string table;
    int64_t serial = 0;
    int64_t changed = 0;  // microseconds since the epoch
    bool operator==(const ConfigTableStamp&) const = default;
};

// A counted reference on a configuration; ConfigRef::adopt takes over the
// reference that ZvConfig::build gives.
using ConfigRef = Ref<const ZvConfig>;

// Holds the current configuration for the length of one expression:
// ZvConfig::this_cluster->get_int("MAX_TOP_DOGS").
class ClusterPin {
public:
    explicit ClusterPin(ConfigRef r) : ref_(std::move(r)) {}
    const ZvCluster* operator->() const;
    const ZvCluster& operator*() const { return *operator->(); }
    const ConfigRef& config() const { return ref_; }

private:
    ConfigRef ref_;
};

class ClusterHandle {
public:
    ClusterPin operator->() const { return get(); }
    ClusterPin get() const;
};

// The ranks of the configuration's locks in the lock order (docs/locking.md).
namespace lockrank {
// One load at a time (held while a configuration is built and installed).
inline constexpr LockRank ConfigLoad{45, "configuration load"};
// The configuration in force: read from anywhere.
inline constexpr LockRank ConfigInForce{lockorder::INNERMOST, "configuration in force"};
}  // namespace lockrank

// Where a configuration comes from. Empty admin_file: ADMIN_FILE decides.
struct ConfigSource {
    string config_file;
    string admin_file;
    // In-memory texts (tests and tools); used when the file names are empty.
    std::string config_text;
    std::string admin_text;
    // A configuration read from the database: the tables' change stamps
    // read with it (db_stamped: the database keeps stamps), and the master
    // configuration file's modification time then (microseconds; -1: no
    // such file).
    bool db_stamped = false;
    std::vector<ConfigTableStamp> db_stamps;
    string master_file;
    int64_t master_file_mtime = -1;
};

class ZvConfig : public RefCounted {
public:
    // ---- the process's configuration

    // The configuration in force (built-in defaults and no stanzas before
    // the first load, generation 0).
    static ConfigRef current();
    // True once a configuration was loaded.
    static bool loaded();
    // Builds a configuration and puts it in force when it has no error;
    // otherwise logs every fault, leaves the one in force and returns false.
    static bool load(const ConfigSource& src, ConfigErrors* errs = nullptr);
    static bool load(const string& config_file, ConfigErrors* errs = nullptr);
    // Rereads the files of the configuration in force.
    static bool reread(ConfigErrors* errs = nullptr);
    // A built configuration's further test before it is put in force: false
    // refuses it (the faults appended to the errors).
    using Acceptor = std::function<bool(const ZvConfig& candidate, ConfigErrors& errs)>;
    // Rereads, and puts the new configuration in force only when it has no
    // error and `accept` takes it; otherwise the one in force stays.
    static bool reread(ConfigErrors* errs, const Acceptor& accept);
    // The configuration file to use: $ZORV_CONFIG, else the ZorvConfig
    // line of /etc/Zorv.cfg, else /etc/zorv/Zorv_config.
    static string default_config_file();

    static ClusterHandle this_cluster;
    static std::atomic<int> global_config_count;
    // Start-up switches a process sets before its first load (the master
    // before any configuration was read, zvctl for start, recycle and
    // reconfig). Every load parses both files completely, so they change
    // nothing here; they are kept for the processes that ask.
    static std::atomic<int> configurator_startup;
    static std::atomic<int> configurator_force_parse;
    // The configuration categories of the process; the central manager sets
    // the first to 2.
    static std::atomic<int> categories[4];

    // Stanzas of the configuration in force. Each result carries a
    // reference that the caller gives back with rel_ref.
    // find_stanza: the stanza of that name and type, or null.
    static const ZvStanza* find_stanza(const string& name, int type);
    // get_stanza: that stanza, else the "default" stanza of the type, else a
    // built-in "default" (no limits); never null.
    static const ZvStanza* get_stanza(const string& name, int type);
    // The user sub-stanza of a class stanza: find_ gives null when there is
    // none; get_ falls back to the class stanza's "default" sub-stanza, then
    // to the "default" class stanza's sub-stanza of the user and its
    // "default" one, then to a built-in one. The result has its own reference.
    static const ZvStanza* find_substanza(const ZvStanza* parent, const string& name, int type = STANZA_CLASS_USER);
    static const ZvStanza* get_substanza(const ZvStanza* parent, const string& name, int type = STANZA_CLASS_USER);

    // Generations: an object is current while its count equals
    // global_config_count.
    static bool isCurrent(const ConfigCount& c) { return c.get() == global_config_count.load(); }
    static void set_config_count(ConfigCount& c, int n) { c.set(n); }

    // ---- one configuration

    // Builds without installing; null (errors appended) when invalid. The
    // result holds one reference.
    static ZvConfig* build(const ConfigSource& src, ConfigErrors& errs);

    int generation() const { return generation_; }
    const ZvCluster& cluster() const { return cluster_; }
    const string& config_file() const { return src_.config_file; }
    const string& admin_file() const { return admin_file_; }
    const ConfigSource& source() const { return src_; }

    // Lookups without references (the caller holds the configuration).
    const ZvStanza* stanza(const string& name, int type) const;
    const ZvStanza* stanza_or_default(const string& name, int type) const;
    const ZvStanza* substanza_or_default(const ZvStanza* parent, const string& name) const;
    std::vector<const ZvStanza*> stanzas(int type) const;
    // The machine stanza of a host name or one of its aliases (the short
    // name of a dotted name matches too).
    const ZvStanza* machine(const string& host) const;
    // The names of the machine stanzas in file order ("default" left out):
    // the cluster's machine list.
    std::vector<string> machine_list() const;
    // The machine named as primary central manager, then the alternates.
    std::vector<const ZvStanza*> central_managers() const;
    // Clusters: the configuration is of several clusters when it has
    // cluster stanzas; the local one says "local = true", the main cluster
    // of scale-across scheduling "main_scale_across_cluster = true".
    bool multicluster() const { return !stanzas(STANZA_CLUSTER).empty(); }
    const ZvStanza* local_cluster() const;
    const ZvStanza* main_scale_across_cluster() const;

    // Reference counting (RefCounted): build gives the new configuration
    // with one reference for its caller.

    // Logs the stanzas and values under D_CONFIG.
    void print_btree_info(const char* label) const;
    static void print_CM_btree_info() { current()->print_btree_info("CM"); }
    static void print_MASTER_btree_info() { current()->print_btree_info("MASTER"); }
    // Of the configuration in force: bit 0x1 when it is kept in a
    // database (ZORV_DB set).
    static int source_flags() { return current()->cluster().get_string("ZORV_DB").empty() ? 0 : 0x1; }
    // The change stamps the configuration database holds now (ZORV_DB of
    // the configuration in force), as a new object without a reference;
    // null when there is no database or it keeps no stamps.
    static ZvConfigDBTimes* getDBTimes();
    // The statistics of the configuration in force, with a reference taken
    // under "ZvConfigStats* ZvConfig::configStats()"; null unless it was
    // read from a database that keeps change stamps.
    static ZvConfigStats* configStats();
    // The configuration database (ConfigDatabase.h): opens the process's
    // pool of connections to the data source (true with one at least).
    static bool initDBConnectionPool(const string& dsn, int min, int max);
    // Loads the configuration a process starts with: the file $ZORV_CONFIG
    // names; else the database that the master configuration file's ZorvDB
    // names; else default_config_file(). A reread of a configuration from
    // the database reads the database again.
    static bool load_default(ConfigErrors* errs = nullptr);

    virtual ~ZvConfig();

protected:
    const char* ref_kind() const override { return "CONFIG"; }
    // A process may make a configuration object of its own class
    // (ZvNetProcess::allocateConfig, the master's ZvConfigMaster). Such an
    // object stands for the process and holds only built-in values: the
    // configuration in force is read through current() and this_cluster.
    ZvConfig() { cluster_.config_ = this; }

private:
    friend class ConfigBuilder;
    ZvConfig(const ZvConfig&) = delete;
    static bool install(ZvConfig* c);
    // The user sub-stanzas that stand for `user` in class stanza `cls`, best
    // first: the class's own sub-stanza of the user, its "default" one, then
    // the same two of the "default" class stanza.
    std::vector<const ZvStanza*> substanza_chain(const ZvStanza* cls, const string& user) const;
    static bool load_one(const ConfigSource& src, ConfigErrors* errs, const Acceptor* accept = nullptr);

    ConfigSource src_;
    string admin_file_;
    int generation_ = 0;
    ZvCluster cluster_;
    std::vector<ZvStanza*> stanzas_;               // owned
    std::vector<ZvStanza*> builtin_;               // owned: built-in defaults by type
    // The stanzas by type and name, filed as they are built; the machines by
    // alias, the first in file order for each, once every value is filled.
    std::map<std::pair<int, std::string>, const ZvStanza*> by_name_;
    std::unordered_map<std::string, const ZvStanza*> machine_aliases_;
    bool aliases_filed_ = false;
};
