// The query parameters of every query request (job, machine, cluster,
// class, reservation, fair-share and torus queries).
#pragma once

#include "zvapi/model/policy/CmdParms.h"

class QueryParms : public CmdParms {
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

    explicit QueryParms(int cmd_type = 0);
    int sub_type() const override;
    int encode(ZvStream& s) override;
    Element* fetch(ZV_Specification spec) override;
    int do_insert(ZV_Specification spec, Element* e) override;

    unsigned query_flags = 0;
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
    unsigned query_options = 0;
    Vector<int> requested_fields;

private:
    Vector<string>* list_of(ZV_Specification spec);
    int* int_of(ZV_Specification spec);
};
