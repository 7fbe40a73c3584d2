// What fair-share accounting needs of the daemon's higher folders (machine
// lookup, schedd queues, the dispatch thread). The daemon installs its own
// implementation at start-up; the defaults here serve a process that has
// no machines: they find none, queue nothing and take the allotted shares
// and the scheduler kind from the configuration.
#pragma once

#include "zvapi/core/String.h"

class Machine;
class cmMachine;
class OutboundTransAction;

class FairShareServices {
public:
    virtual ~FairShareServices() = default;

    // The name of the machine a request came from; "" when unknown.
    virtual string requester_name(Machine* m);
    // Whether the host is one of the configured schedd machines (a machine
    // stanza of it whose schedd_runs_here is true).
    virtual bool is_schedd_machine(const string& host);
    // The machine of that name with a reference for the caller, or null.
    virtual cmMachine* find_machine(const string& name);
    virtual string machine_name(cmMachine* m);
    // The machine's schedd is up.
    virtual bool schedd_up(cmMachine* m);
    virtual void release_machine(cmMachine* m, const char* label);
    // Hands an order to the machine's outbound schedd queue: 1 when queued;
    // otherwise 0 and the order has been released.
    virtual int queue_order(cmMachine* m, OutboundTransAction* t);
    // The allotted shares of a user (type 0) or group (type 1), without
    // making a record for the name.
    virtual int allotted_shares(const string& name, int type);
    // Asks the dispatch thread for a cycle.
    virtual void tap_negotiator() {}

    // The implementation in force; never null.
    static FairShareServices& get();
    // Installs one (not owned); null puts the default back.
    static void install(FairShareServices* s);
};
