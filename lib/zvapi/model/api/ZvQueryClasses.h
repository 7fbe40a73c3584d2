// The class query of the command interface: asks the central manager for
// the slots of every class (request 119) and describes each class of the
// answer from the configuration in force (its class stanza, or "default").
//
//   ZvQueryClasses q;                       // the process object must exist
//   q.setRequest(ZvQueryClasses::QUERY_CLASS, names, 0, 0);
//   int n = 0, err = 0;
//   for (ZvClassInfo* c = q.getObjs(ZvQueryClasses::DAEMON_CM, host, &n, &err); c; c = q.nextObj()) ...
#pragma once

#include <cstdint>
#include <vector>

#include "util/Vector.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/core/String.h"
#include "zvapi/model/policy/QueryParms.h"

class ZvConfig;
class ZvStream;

// A resource amount of a class ("name(amount)").
struct ZvClassResource {
    string name;
    int64_t amount = 0;
};

// The limits of one user in a class (its user sub-stanza).
struct ZvClassUser {
    string name;
    int maxidle = -1, maxqueued = -1, maxjobs = -1, max_total_tasks = -1;
};

// One class as the class command shows it.
struct ZvClassInfo {
    // A limit that is not set.
    static constexpr int64_t UNLIMITED = INT64_MAX;
    struct Limit {
        int64_t hard = UNLIMITED, soft = UNLIMITED;
    };

    string name;
    int priority = 0;
    std::vector<string> exclude_users, include_users, exclude_groups, include_groups;
    std::vector<string> exclude_jx, include_jx, admin;
    int allow_scale_across = 0;
    int max_node = -1;
    int maxjobs = -1;
    std::vector<ZvClassResource> resource_requirement, node_resource_requirement, max_resources,
        max_node_resources;
    string comment, ckpt_dir;
    Limit ckpt, wall_clock, default_wall_clock, job_cpu, cpu, data, as, nproc, memlock, locks, nofile, core, file,
        stack, rss;
    int nice = 0;
    // From the central manager.
    int free_slots = 0, maximum_slots = 0, constraints = 0;
    int max_total_tasks = -1;
    int max_proto_instances = -1;
    int stripe_min_networks = 0;
    int provision_job = 0;
    string preempt_class, start_class, restart;
    std::vector<ZvClassUser> users;

    // The configured values of a class (its stanza, else "default").
    static ZvClassInfo describe(const ZvConfig& cfg, const string& name);
};

class ZvQueryClasses {
public:
    enum : int { QUERY_ALL = 0x1, QUERY_CLASS = 0x20 };
    enum : int { DAEMON_CM = 2 };
    // Errors of getObjs.
    enum : int {
        ERR_OK = 0,
        ERR_BAD_REQUEST = -1,    // no request set
        ERR_NO_DAEMON = -2,      // no host, or the central manager cannot be reached
        ERR_BROKEN_ANSWER = -5,  // the answer could not be read
    };
    static constexpr int REQUEST_QUERY_CLASSES = 119;
    // Most classes an answer may carry.
    static constexpr int MOST_CLASSES = 1 << 16;

    ZvQueryClasses();
    ~ZvQueryClasses() = default;
    ZvQueryClasses(const ZvQueryClasses&) = delete;
    ZvQueryClasses& operator=(const ZvQueryClasses&) = delete;

    // Flags 1 (every class, no list) or 0x20 with a null-terminated class
    // list; 0, or -1 for other flags.
    int setRequest(int flags, char** classes, int data_filter, int cmd_type);
    // Asks the central manager on `host` at `port` (0: the stream port of
    // the configuration in force). The first class, or null with `err`
    // set (ERR_OK and a count of 0 when the answer names no class).
    ZvClassInfo* getObjs(int daemon, const char* host, int* count, int* err, int port = 0);
    ZvClassInfo* nextObj();
    void freeObjs();
    int count() const { return static_cast<int>(classes_.size()); }

    QueryParms& parms() { return *parms_; }
    int encodeRequest(ZvStream& s);
    // Reads an answer (the four vectors and the ending integer) and makes
    // one class per name, described by the configuration in force; 0 when
    // the answer is broken (nothing is kept).
    int readAnswer(ZvStream& s);

private:
    Ref<QueryParms> parms_;
    std::vector<ZvClassInfo> classes_;
    size_t next_ = 0;
};
