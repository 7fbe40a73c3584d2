// Parameter objects that requests carry: the base CmdParms (the requester's
// user name and the command kind) and, on it, the query parameters and the
// fair-share order parameters. Each travels as one context element in the
// attribute form; docs/protocol.md lists the codes.
#pragma once

#include <vector>

#include "util/Vector.h"
#include "zvapi/net/Context.h"

class CmdParms : public Context {
public:
    explicit CmdParms(int cmd_type = 0);
    int sub_type() const override;
    int encode(ZvStream& s) override;
    Element* fetch(ZV_Specification spec) override;
    int do_insert(ZV_Specification spec, Element* e) override;

    // The requester's user name as the command gives it: for display only,
    // the authenticated identity decides.
    string user_name;
    int cmd_type = 0;

protected:
    const char* ref_kind() const override { return "PARMS"; }
    // Helpers of the derived classes' routing.
    static Element* strings(const Vector<string>& v);
    static Element* ints(const Vector<int>& v);
    static int take_strings(Element* e, Vector<string>& v);
    static int take_ints(Element* e, Vector<int>& v);
    static int take_int(Element* e, int& v);
    static int take_string(Element* e, string& v);
};
