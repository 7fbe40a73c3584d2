// The machine and cluster queries of the command interface: the central
// manager's machines (request 32) and the local cluster's values
// (request 18), as zvstatus reads them.
#pragma once

#include <cstdint>
#include <vector>

#include "zvapi/core/RefCounted.h"
#include "zvapi/core/String.h"
#include "zvapi/model/machine/ZvMachine.h"

class ZvConfig;

// What the machine status command needs of its cluster: the central
// managers, the machine_list with its submit-only machines, the negotiator
// interval, the scheduler, the priority expressions, SCHEDULE_BY_RESOURCES
// and the floating resources.
struct ZvClusterStatus {
    string name;                            // the cluster's name ("" outside a multicluster)
    string serving_cm;                      // the central manager serving now ("" unknown)
    std::vector<string> central_managers;   // configured, in order
    int negotiator_interval = 0;
    std::vector<string> machine_list;
    std::vector<string> submit_only;        // machine_list names marked submit-only
    int torus_support = 0;
    int torus_active = 0;
    std::vector<string> schedule_by_resources;
    struct Floating {
        string name;
        uint64_t total = 0;
        uint64_t available = 0;
    };
    std::vector<Floating> floating;
    string scheduler_name;                  // "BACKFILL", "API", ...
    string machprio, sysprio;               // expression texts ("" absent)
    bool multicluster = false;

    // The values of a configuration (its cluster and machine stanzas).
    static ZvClusterStatus from_config(const ZvConfig& cfg);
    bool is_submit_only(const string& machine) const;
};

// Request 32. setRequest names what to ask, getObjs asks the central
// manager and keeps the machines of the answer; nextObj walks them.
class ZvQueryMachines {
public:
    static constexpr int QUERY_ALL = 0x1;
    static constexpr int QUERY_HOST = 0x40;
    static constexpr int MAX_MACHINES = 1 << 20;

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
    // Decodes an answer: machines (and machine groups, passed over) up to
    // the ending integer. False when the stream breaks off or carries
    // something else.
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

// Request 18: the local cluster's values. The answer of the central
// manager at `host`, or, until it answers with them, those of the
// configuration in force with the serving central manager as `host`.
// False (err -2) when no central manager answers.
bool zv_query_cluster(const char* host, ZvClusterStatus& out, int* err);
