/*
 * Keeps the sources a configuration was read from, so that a caller can ask later whether they
 * have changed. configStats() copies the master file time and the table stamps out of the current
 * configuration, and getDBTimes() reads the stamps the database holds now. changedSince() sets the
 * two side by side, while isMasterFileChanged() looks at the file again and needs no database.
 */
#include "zvapi/config/ZvConfigStats.h"

#include <mutex>

#include "zvapi/config/ConfigDatabase.h"
#include "zvapi/net/ContextFactory.h"
#include "zvdbapi/DBConnectionPool.h"
#include "zvdbapi/TxObject.h"

void register_config_stats() {
    static std::once_flag once;
    // Each constructor comes through here, so call_once keeps the allocator from being added again
    // for every object, also when threads construct at once.
    std::call_once(once, [] {
        context_factory().add_context_allocator(ZV_KIND_CONFIG_STATS, []() -> Context* { return new ZvConfigStats; });
    });
}

ZvConfigStats::ZvConfigStats() { register_config_stats(); }

ZvConfigStats::ZvConfigStats(const ConfigSource& src, int gen)
    : generation(gen), master_file(src.master_file), master_file_time(src.master_file_mtime) {
    register_config_stats();
    // Index i of the three lists stands for one table, so an entry goes into all three or none.
    for (const ConfigTableStamp& t : src.db_stamps) {
        tables.push_back(string(t.table.c_str()));
        serials.push_back(t.serial);
        change_times.push_back(t.changed);
    }
}

const FieldTable<ZvConfigStats>& ZvConfigStats::fields() {
    static const FieldTable<ZvConfigStats> t = {
        {ZV_ConfigStatsGeneration, &ZvConfigStats::generation},
        {ZV_ConfigStatsMasterFile, &ZvConfigStats::master_file},
        {ZV_ConfigStatsMasterFileTime, &ZvConfigStats::master_file_time},
        {ZV_ConfigStatsTables, &ZvConfigStats::tables},
        {ZV_ConfigStatsSerials, &ZvConfigStats::serials},
        {ZV_ConfigStatsChangeTimes, &ZvConfigStats::change_times},
    };
    return t;
}

int ZvConfigStats::isMasterFileChanged() const {
    if (master_file.empty()) return 0;
    // Inequality, not "later than": a file put back with an older time counts as changed too.
    return ConfigDatabase::file_mtime(master_file) != master_file_time ? 1 : 0;
}

std::vector<ConfigTableStamp> ZvConfigStats::stamps() const {
    std::vector<ConfigTableStamp> out;
    // fields() exposes the lists separately and their lengths may differ; a serial or time that is
    // absent reads as 0.
    for (size_t i = 0; i < tables.size(); ++i)
        out.push_back({tables[i].str(), i < serials.size() ? serials[i] : 0,
                       i < change_times.size() ? change_times[i] : 0});
    return out;
}

// The vectors compare element by element, so the same stamps in another order count as a change.
int ZvConfigStats::changedSince(const ZvConfigDBTimes& now) const { return stamps() != now.tables ? 1 : 0; }

ZvConfigDBTimes* ZvConfig::getDBTimes() {
    const string dsn = current()->cluster().get_string("ZORV_DB");
    if (dsn.empty()) return nullptr;
    DBConnectionPool* p = DBConnectionPool::Instance();
    if (!(p && p->dsn() == dsn.str()) && !ConfigDatabase::open_pool(dsn, 1, 1)) return nullptr;
    // Instance() is asked again because p may be null or bound to another dsn when open_pool had
    // to run.
    TxObject tx(DBConnectionPool::Instance());
    std::vector<ConfigTableStamp> stamps;
    if (!tx.connection() || !ConfigDatabase::read_stamps(tx, stamps)) return nullptr;
    return new ZvConfigDBTimes(std::move(stamps));
}

ZvConfigStats* ZvConfig::configStats() {
    // One held reference supplies both source and generation, so they describe the same
    // configuration.
    ConfigRef c = current();
    if (!c->source().db_stamped) return nullptr;
    ZvConfigStats* s = new ZvConfigStats(c->source(), c->generation());
    s->get_ref("ZvConfigStats* ZvConfig::configStats()");
    return s;
}
