// Comparable summaries of a machine's lists and maps (consumables,
// adapters, modules, features, pools, run classes) in canonical order, for
// the machine grouping.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "zvapi/core/String.h"

using ResourceListSummary_t = std::map<string, uint64_t>;

struct AdapterSummary_t {
    std::vector<string> names;                              // non-switch or striped adapters
    std::map<uint64_t, std::pair<int32_t, int32_t>> nets;  // network id -> (ready, not ready)
    bool operator==(const AdapterSummary_t& o) const { return names == o.names && nets == o.nets; }
};

struct ZvMcmSummary {
    int32_t cpus = 0;
    std::map<uint64_t, int32_t> nets;  // network id -> aggregate adapters on it
    bool operator==(const ZvMcmSummary& o) const { return cpus == o.cpus && nets == o.nets; }
    bool operator<(const ZvMcmSummary& o) const {
        if (cpus != o.cpus) return cpus < o.cpus;
        return nets < o.nets;
    }
};

using McmMgrSummary_t = std::vector<ZvMcmSummary>;
using FeatureListSummary_t = std::vector<string>;
using PoolListSummary_t = std::vector<int>;
using RunclassSummary_t = std::map<string, std::pair<int32_t, int32_t>>;  // name -> (flags, max starters)

// The six summaries a machine builds and a machine group takes over.
struct MachineSummaries {
    ResourceListSummary_t* p_rlSummary = nullptr;
    AdapterSummary_t* p_adpSummary = nullptr;
    McmMgrSummary_t* p_mcmMgrSummary = nullptr;
    FeatureListSummary_t* p_flSummary = nullptr;
    PoolListSummary_t* p_plSummary = nullptr;
    RunclassSummary_t* p_runclassSummary = nullptr;

    MachineSummaries() = default;
    MachineSummaries(const MachineSummaries&) = delete;
    MachineSummaries& operator=(const MachineSummaries&) = delete;
    ~MachineSummaries() { clean(nullptr); }
    // Frees each summary present, logging it against `owner` (a name) when
    // given.
    void clean(const char* owner);
    // Moves every summary of `o` here (dropping ours first).
    void take(MachineSummaries& o);
};
