// The query parameters of every query request (job, machine, cluster,
// class, reservation, fair-share and torus queries).
#pragma once

#include "zvapi/model/policy/CmdParms.h"

class QueryParms : public Routed<QueryParms, CmdParms> {
public:
    // Bits of query_flags; other bits pass through unread.
    enum Flags {
        QUERY_ALL = 0x1,
        QUERY_USER = 0x8,
        QUERY_GROUP = 0x10,
        QUERY_CLASS = 0x20,
        QUERY_HOST = 0x40,
        QUERY_RESERVATION = 0x800,
        QUERY_JX = 0x2000,
        QUERY_TOP_DOG = 0x10000,
    };

    // Bits of query_options.
    enum Options {
        // The job query refreshes every checked step's class-maxjobs mark.
        QUERY_OPT_CLASS_MAXJOBS = 0x1,
    };

    // Route flags a query sets on its answering stream while it writes:
    // (3 << 28) | (kind << 24) | request number.
    enum RouteFlags : unsigned {
        ROUTE_JOB_QUERY = 0x3100001fu,         // 31, and route_joblist
        ROUTE_JOB_QUERY_SCHEDD = 0x31000093u,  // 147, all-jobs path
        ROUTE_MACHINE_QUERY = 0x38000020u,     // 32
        ROUTE_CLUSTER_QUERY = 0x38000012u,     // 18
        ROUTE_CLASS_QUERY = 0x38000077u,       // 119
    };

    // The one user name that marks the query helper's own refresh.
    static constexpr const char* REFRESH_USER = "qryhelper";

    explicit QueryParms(int cmd_type = 0) : Routed(cmd_type) {}
    int sub_type() const override;
    static const FieldTable<QueryParms>& fields();

    // query_flags exactly QUERY_ALL and userlist exactly {"qryhelper"}:
    // the query helper's refresh, always answered by the central manager.
    bool is_refresh_marker() const;
    // Makes this object the refresh marker (everything else left as is).
    void set_refresh_marker();

    // The job query brings queue positions up to date first when no fields
    // are requested or the queue position or count is among them.
    bool wants_queue_positions() const;

    int query_flags = 0;
    int second_word = 0;
    Vector<string> userlist;
    Vector<string> hostlist;
    Vector<string> grouplist;
    Vector<string> classlist;
    Vector<string> steplist;
    Vector<string> joblist;
    Vector<string> list7;
    Vector<string> reservationlist;
    Vector<string> list9;
    Vector<string> list10;
    int int1 = -1, int2 = -1, int3 = -1, int4 = -1;
    int query_options = 0;
    Vector<int> requested_fields;
};
