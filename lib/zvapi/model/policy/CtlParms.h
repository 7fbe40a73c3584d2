// The parameters of a control order (request 71 "Control" to a master, and
// the purge order to a schedd): the order code, the class list of the class
// drain and resume orders and the other operands of the keyword (capture's
// event name, purge's machine list). Travels as one context element in the
// attribute form, the CmdParms part first; docs/protocol.md lists the codes.
#pragma once

#include "util/Vector.h"
#include "zvapi/model/policy/CmdParms.h"
#include "zvapi/net/Specification.h"

ZV_SPECIFICATION(CtlOrder, 109201);
ZV_SPECIFICATION(CtlClassList, 109202);
ZV_SPECIFICATION(CtlOperands, 109203);
ZV_SPECIFICATION(CtlUid, 109204);

constexpr int ZV_KIND_CTL_PARMS = 157;

// Order codes of the keywords.
enum ZvCtlOrder {
    CTL_START = 0,
    CTL_STOP = 1,
    CTL_RECYCLE = 2,
    CTL_RECONFIG = 3,
    CTL_DRAIN = 4,
    CTL_DRAIN_STARTD = 5,
    CTL_DRAIN_SCHEDD = 6,
    CTL_DRAIN_CLASS = 7,
    CTL_FLUSH = 8,
    CTL_PURGE = 9,
    CTL_SUSPEND = 10,
    CTL_RESUME = 11,
    CTL_RESUME_STARTD = 12,
    CTL_RESUME_SCHEDD = 13,
    CTL_RESUME_CLASS = 14,
    CTL_CAPTURE = 15,
    CTL_VERSION = 16,
    CTL_START_DRAINED = 18,
    CTL_DUMPLOGS = 19,
    CTL_CKCONFIG = 20,
    CTL_RMSHM = 21,
};

class CtlParms : public Routed<CtlParms, CmdParms> {
public:
    CtlParms();
    int sub_type() const override;
    static const FieldTable<CtlParms>& fields();

    // Fills the order code and the lists from the keyword at argv[index]
    // and the operands after it: 0 done; -1 purge without a machine list;
    // -2 an unknown keyword (or operands it does not take); -3 capture
    // without an event name; -4 an operand that dumplogs does not take.
    int setCtlParms(int argc, char** argv, int index);

    int order = -1;
    // DRAINCLASS and RESUMECLASS: class names, or the one "allclasses".
    Vector<string> class_list{0, 5};
    // CAPTURE: the event name; purge: the machine list.
    Vector<string> operands{0, 5};
    // The requester's uid (for the log: the identity is authenticated).
    int uid = -1;
};

// Registers the context kind with the factory (once per process).
void register_ctl_parms();
