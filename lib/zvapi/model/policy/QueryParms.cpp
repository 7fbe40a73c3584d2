#include "zvapi/model/policy/QueryParms.h"

#include "zvapi/model/policy/PolicySpecs.h"

namespace {
constexpr ZV_Specification query_codes[] = {
    ZV_QueryFlags,     ZV_QuerySecondWord, ZV_QueryUserList,        ZV_QueryHostList, ZV_QueryGroupList,
    ZV_QueryClassList, ZV_QueryStepList,   ZV_QueryJobList,         ZV_QueryList7,    ZV_QueryReservationList,
    ZV_QueryList9,     ZV_QueryList10,     ZV_QueryInt1,            ZV_QueryInt2,     ZV_QueryInt3,
    ZV_QueryInt4,      ZV_QueryOptions,    ZV_QueryRequestedFields,
};
}  // namespace

QueryParms::QueryParms(int kind) : CmdParms(kind) {}

int QueryParms::sub_type() const { return ZV_KIND_QUERY_PARMS; }

Vector<string>* QueryParms::list_of(ZV_Specification spec) {
    switch (static_cast<int>(spec)) {
    case ZV_QueryUserList: return &userlist;
    case ZV_QueryHostList: return &hostlist;
    case ZV_QueryGroupList: return &grouplist;
    case ZV_QueryClassList: return &classlist;
    case ZV_QueryStepList: return &steplist;
    case ZV_QueryJobList: return &joblist;
    case ZV_QueryList7: return &list7;
    case ZV_QueryReservationList: return &reservationlist;
    case ZV_QueryList9: return &list9;
    case ZV_QueryList10: return &list10;
    default: return nullptr;
    }
}

int* QueryParms::int_of(ZV_Specification spec) {
    switch (static_cast<int>(spec)) {
    case ZV_QueryFlags: return reinterpret_cast<int*>(&query_flags);
    case ZV_QuerySecondWord: return &second_word;
    case ZV_QueryInt1: return &int1;
    case ZV_QueryInt2: return &int2;
    case ZV_QueryInt3: return &int3;
    case ZV_QueryInt4: return &int4;
    case ZV_QueryOptions: return reinterpret_cast<int*>(&query_options);
    default: return nullptr;
    }
}

int QueryParms::encode(ZvStream& s) {
    if (!CmdParms::encode(s)) return 0;
    for (ZV_Specification c : query_codes)
        if (!route_variable(s, c)) return 0;
    return 1;
}

Element* QueryParms::fetch(ZV_Specification spec) {
    if (Vector<string>* l = list_of(spec)) return strings(*l);
    if (int* v = int_of(spec)) return Element::allocate_int(*v);
    if (spec == ZV_QueryRequestedFields) return ints(requested_fields);
    return CmdParms::fetch(spec);
}

int QueryParms::do_insert(ZV_Specification spec, Element* e) {
    if (Vector<string>* l = list_of(spec)) return take_strings(e, *l);
    if (int* v = int_of(spec)) return take_int(e, *v);
    if (spec == ZV_QueryRequestedFields) return take_ints(e, requested_fields);
    return CmdParms::do_insert(spec, e);
}
