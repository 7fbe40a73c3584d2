#include "zvapi/model/policy/CmdParms.h"

#include "zvapi/model/policy/PolicySpecs.h"

CmdParms::CmdParms(int kind) : cmd_type(kind) { register_policy_specifications(); }

int CmdParms::sub_type() const { return ZV_KIND_CMD_PARMS; }

int CmdParms::encode(ZvStream& s) { return route_variable(s, ZV_CmdParmsUserName) && route_variable(s, ZV_CmdParmsCmdType); }

Element* CmdParms::fetch(ZV_Specification spec) {
    switch (static_cast<int>(spec)) {
    case ZV_CmdParmsUserName: return Element::allocate_string(user_name);
    case ZV_CmdParmsCmdType: return Element::allocate_int(cmd_type);
    default: return nullptr;
    }
}

int CmdParms::do_insert(ZV_Specification spec, Element* e) {
    switch (static_cast<int>(spec)) {
    case ZV_CmdParmsUserName: return take_string(e, user_name);
    case ZV_CmdParmsCmdType: return take_int(e, cmd_type);
    default: return 1;  // unknown codes are dropped
    }
}

Element* CmdParms::strings(const Vector<string>& v) {
    std::vector<string> out;
    convertToStdVector(v, out);
    return Element::allocate_array(out);
}

Element* CmdParms::ints(const Vector<int>& v) {
    std::vector<int> out;
    convertToStdVector(v, out);
    return Element::allocate_array(out);
}

int CmdParms::take_strings(Element* e, Vector<string>& v) {
    std::vector<string> in;
    if (!e || !e->to_vector(in)) return 0;
    v.clear();
    for (size_t i = 0; i < in.size(); ++i) v.insert(in[i]);
    return 1;
}

int CmdParms::take_ints(Element* e, Vector<int>& v) {
    std::vector<int> in;
    if (!e || !e->to_vector(in)) return 0;
    v.clear();
    for (size_t i = 0; i < in.size(); ++i) v.insert(in[i]);
    return 1;
}

int CmdParms::take_int(Element* e, int& v) { return e && e->get_int(v); }

int CmdParms::take_string(Element* e, string& v) { return e && e->get_string(v); }
