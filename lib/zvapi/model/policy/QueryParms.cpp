/*
 * Maps the query parameters to their specification codes and answers two questions about a query:
 * whether it is the refresh marker, and whether it needs queue positions. The marker is no
 * separate field but a combination of query_flags and userlist, so the method that sets it and the
 * one that tests it must agree.
 */
#include "zvapi/model/policy/QueryParms.h"

#include "zvapi/model/job/JobSpecs.h"
#include "zvapi/model/policy/PolicySpecs.h"

int QueryParms::sub_type() const { return ZV_KIND_QUERY_PARMS; }

// The flags are compared as a whole, so QUERY_ALL with another bit set is an ordinary query, as is
// one with a second user. The other lists are not looked at.
bool QueryParms::is_refresh_marker() const {
    return query_flags == QUERY_ALL && userlist.size() == 1 && userlist[0] == REFRESH_USER;
}

void QueryParms::set_refresh_marker() {
    query_flags = QUERY_ALL;
    userlist.clear();
    userlist.insert(string(REFRESH_USER));
}

bool QueryParms::wants_queue_positions() const {
    // An empty list places no limit on the fields, so the positions count as wanted.
    if (requested_fields.size() == 0) return true;
    for (int i = 0; i < requested_fields.size(); i++) {
        int c = requested_fields[i];
        if (c == ZV_StepQueuePosition || c == ZV_StepQueueCount) return true;
    }
    return false;
}

// The requested fields pass through a std::vector on the way out and in. The setter clears the
// list first, so that incoming codes replace the old ones instead of adding to them.
const FieldTable<QueryParms>& QueryParms::fields() {
    typedef QueryParms Q;
    static const FieldTable<QueryParms> t = {
        {ZV_QueryFlags, &Q::query_flags},
        {ZV_QuerySecondWord, &Q::second_word},
        string_list_field(ZV_QueryUserList, &Q::userlist),
        string_list_field(ZV_QueryHostList, &Q::hostlist),
        string_list_field(ZV_QueryGroupList, &Q::grouplist),
        string_list_field(ZV_QueryClassList, &Q::classlist),
        string_list_field(ZV_QueryStepList, &Q::steplist),
        string_list_field(ZV_QueryJobList, &Q::joblist),
        string_list_field(ZV_QueryList7, &Q::list7),
        string_list_field(ZV_QueryReservationList, &Q::reservationlist),
        string_list_field(ZV_QueryList9, &Q::list9),
        string_list_field(ZV_QueryList10, &Q::list10),
        {ZV_QueryInt1, &Q::int1},
        {ZV_QueryInt2, &Q::int2},
        {ZV_QueryInt3, &Q::int3},
        {ZV_QueryInt4, &Q::int4},
        {ZV_QueryOptions, &Q::query_options},
        {ZV_QueryRequestedFields,
         [](const Q& q) {
             std::vector<int> v;
             convertToStdVector(q.requested_fields, v);
             return v;
         },
         [](Q& q, std::vector<int> v) {
             q.requested_fields.clear();
             for (int x : v) q.requested_fields.insert(x);
             return true;
         }},
    };
    return t;
}
