// The query parameters of every query request (job, machine, cluster,
// class, reservation, fair-share and torus queries).
#pragma once

#include "zvapi/model/policy/CmdParms.h"

class QueryParms : public Routed<QueryParms, CmdParms> {
public:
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

    explicit QueryParms(int cmd_type = 0) : Routed(cmd_type) {}
    int sub_type() const override;
    static const FieldTable<QueryParms>& fields();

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
