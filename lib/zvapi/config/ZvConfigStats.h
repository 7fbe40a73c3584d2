// The statistics of a configuration read from the configuration database,
// and the database's change stamps to compare them with.
//
// ZvConfigStats travels as one context element (kind ZV_KIND_CONFIG_STATS)
// in the attribute form; docs/protocol.md lists its codes. It never carries
// the database's access data.
#pragma once

#include <cstdint>
#include <vector>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/net/FieldTable.h"

inline constexpr int ZV_KIND_CONFIG_STATS = 185;

ZV_SPECIFICATION(ConfigStatsGeneration, 113001);
ZV_SPECIFICATION(ConfigStatsMasterFile, 113002);
ZV_SPECIFICATION(ConfigStatsMasterFileTime, 113003);
ZV_SPECIFICATION(ConfigStatsTables, 113004);
ZV_SPECIFICATION(ConfigStatsSerials, 113005);
ZV_SPECIFICATION(ConfigStatsChangeTimes, 113006);

// The database's change stamps at one moment.
class ZvConfigDBTimes : public RefCounted {
public:
    explicit ZvConfigDBTimes(std::vector<ConfigTableStamp> t) : tables(std::move(t)) {}
    const std::vector<ConfigTableStamp> tables;

protected:
    const char* ref_kind() const override { return "DBTIMES"; }
};

class ZvConfigStats : public Routed<ZvConfigStats> {
public:
    ZvConfigStats();
    // The statistics of a configuration that came from `src`.
    explicit ZvConfigStats(const ConfigSource& src, int generation);
    int sub_type() const override { return ZV_KIND_CONFIG_STATS; }
    static const FieldTable<ZvConfigStats>& fields();

    // Nonzero when the master configuration file is not as it was when the
    // configuration was read (changed, made or removed).
    virtual int isMasterFileChanged() const;
    // Nonzero when the database's stamps differ from those read with the
    // configuration (a table changed, was stamped anew or is missing).
    virtual int changedSince(const ZvConfigDBTimes& now) const;
    std::vector<ConfigTableStamp> stamps() const;

    int generation = 0;
    string master_file;
    int64_t master_file_time = -1;
    std::vector<string> tables;
    std::vector<int64_t> serials;
    std::vector<int64_t> change_times;

protected:
    const char* ref_kind() const override { return "CONFIGSTATS"; }
};

// Registers the kind with the context factory (once).
void register_config_stats();
