// The machine and cluster queries of the command interface: the central
// manager's machines (request 32) and the local cluster's values
// (request 18), as zvstatus reads them.
#pragma once

#include <cstdint>
#include <vector>

#include "zvapi/core/RefCounted.h"
#include "zvapi/core/String.h"
#include "zvapi/model/machine/ZvClusterStatus.h"
#include "zvapi/model/machine/ZvMachine.h"

class ZvConfig;

// Request 32. setRequest names what to ask, getObjs asks the central
// manager and keeps the machines of the answer; nextObj walks them.
class ZvQueryMachines {
public:
    static constexpr int QUERY_ALL = 0x1;
    static constexpr int QUERY_HOST = 0x40;

    ZvQueryMachines() = default;
    ~ZvQueryMachines() { freeObjs(); }
    ZvQueryMachines(const ZvQueryMachines&) = delete;
    ZvQueryMachines& operator=(const ZvQueryMachines&) = delete;

    // Flags 1 (all machines) or 0x40 with a null-terminated host list;
    // 0 on success, -1 for other flags or a missing host list.
    int setRequest(int flags, char** hosts, int data_filter, int kind);
    // Asks the central manager at `host` (its stream port from the
    // configuration in force) for the machines. The first machine, or null
    // with `err` set: -6 no machine, -5 the answer did not decode, -2 no
    // connection or no configuration.
    ZvMachine* getObjs(int daemon, const char* host, int* count, int* err);
    // The first machine again, then each next one; null after the last.
    ZvMachine* firstObj();
    ZvMachine* nextObj();
    int count() const { return (int)machines_.size(); }
    void freeObjs();

    // The answer's machines, set directly (tests and benchmarks).
    void setObjs(std::vector<Ref<ZvMachine>> machines);
    // Decodes an answer: the machine groups with their machines, the single
    // machines, the ending integer. False when the form is broken.
    bool decodeAnswer(class ZvStream& s);
    // The parameters as sent (tests).
    int flags() const { return flags_; }
    const std::vector<string>& hosts() const { return hosts_; }

private:
    int flags_ = 0;
    int data_filter_ = 0;
    std::vector<string> hosts_;
    std::vector<Ref<ZvMachine>> machines_;
    size_t cursor_ = 0;
};

// Request 18: the local cluster as the central manager at `host` sends it
// (its stream port from the configuration in force). Null with `err` set
// when there is none: -2 no connection or no configuration, -5 an answer
// that did not decode, -6 an answer without the cluster.
Ref<ZvClusterStatus> zv_query_cluster(const char* host, int* err);

// The requester's name that the queries carry (the local user's).
string zv_requester_name();
