// The parameters of a control order (request 71 to a machine's master) and
// of the class drain and resume orders that the master passes on (85 and 86
// to the startd, which reports them to the central manager). One context
// element in the attribute form, the CmdParms part first; docs/protocol.md
// lists the codes.
#pragma once

#include "util/Vector.h"
#include "zvapi/model/policy/CmdParms.h"
#include "zvapi/net/Specification.h"

ZV_SPECIFICATION(CtlOrder, 109171);
ZV_SPECIFICATION(CtlClassList, 109172);
ZV_SPECIFICATION(CtlEventName, 109173);

constexpr int ZV_KIND_CTL_PARMS = 157;

class CtlParms : public Routed<CtlParms, CmdParms> {
public:
    // The order codes; every other value is an unknown order.
    enum Order {
        START = 0,  // zvctl's own (the master never gets it)
        SHUTDOWN = 1,
        RECYCLE = 2,
        RECONFIG = 3,
        DRAIN = 4,
        DRAINSTARTD = 5,
        DRAINSCHEDD = 6,
        DRAINCLASS = 7,
        FLUSH = 8,
        PURGE = 9,  // zvctl's own
        SUSPEND = 10,
        RESUME = 11,
        RESUMESTARTD = 12,
        RESUMESCHEDD = 13,
        RESUMECLASS = 14,
        CAPTURE = 15,
        VERSION = 16,  // zvctl's own
        START_DRAINED = 18,  // zvctl's own
        DUMPLOGS = 19,
    };

    explicit CtlParms(int cmd_type = 0) : Routed(cmd_type) {}
    int sub_type() const override;
    static const FieldTable<CtlParms>& fields();

    int order = SHUTDOWN;
    // DRAINCLASS and RESUMECLASS: the classes; "allclasses" first names
    // every class of the machine.
    Vector<string> classlist{0, 5};
    // CAPTURE: the accounting event's name (the startd's business).
    string event_name;
};

// Registers the kind's create function with the context factory (once per
// process; register_policy_specifications calls it).
void register_ctl_parms();
