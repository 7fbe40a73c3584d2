// Parameter objects that requests carry: the base CmdParms (the requester's
// user name and the command kind) and, on it, the query parameters and the
// fair-share order parameters. Each travels as one context element in the
// attribute form; docs/protocol.md lists the codes.
#pragma once

#include <vector>

#include "util/Vector.h"
#include "zvapi/net/FieldTable.h"

class CmdParms : public Routed<CmdParms> {
public:
    explicit CmdParms(int cmd_type = 0);
    int sub_type() const override;
    static const FieldTable<CmdParms>& fields();

    // The requester's user name as the command gives it: for display only,
    // the authenticated identity decides.
    string user_name;
    int cmd_type = 0;

protected:
    const char* ref_kind() const override { return "PARMS"; }
};

// A Vector<string> member as an array-of-texts field of class C.
template <class C>
Field<C> string_list_field(ZV_Specification code, Vector<string> C::*m) {
    return Field<C>(
        code,
        [m](const C& o) {
            std::vector<string> v;
            convertToStdVector(o.*m, v);
            return v;
        },
        [m](C& o, std::vector<string> v) {
            (o.*m).clear();
            for (const string& x : v) (o.*m).insert(x);
            return true;
        });
}
