// The control side of the public command interface: the command object of
// zvctl, which checks the configuration and the caller's rights, checks
// class names, and sends control orders to the masters (request 71) and
// the purge order to the schedds.
#pragma once

#include <vector>

#include "zvapi/model/api/ZvJobControl.h"

class CtlParms;

// zvctl's own codes beyond the orders of CtlParms.
constexpr int CTL_CKCONFIG = 20;
constexpr int CTL_RMSHM = 21;

// Fills the order code and the lists from the keyword at argv[index] and
// the operands after it (class drain and resume: the classes; purge: the
// machine list, in the class list; capture: the event name): 0 done; -1
// purge without a machine list; -2 an unknown keyword (or operands it does
// not take); -3 capture without an event name; -4 an operand that dumplogs
// does not take.
int setCtlParms(CtlParms* parms, int argc, char** argv, int index);

// The daemons a control order goes to.
constexpr int ZV_CTL_SCHEDD = 1;
constexpr int ZV_CTL_MASTER = 3;
// The request numbers of the orders.
constexpr int ZV_REQ_CONTROL = 71;
constexpr int ZV_REQ_PURGE = 236;

class ControlCommand : public ZvRequestCommand {
public:
    explicit ControlCommand(const string& name);

    // 0 when the configuration is usable and the caller is an
    // administrator; -1 no configuration, -2 no administrator configured,
    // -3 the caller is no administrator.
    int verifyConfig() const;
    // 0 when every class of the order is configured and, with a host list
    // (`hosts` null-terminated, `host_flag` or not), configured on each of
    // those machines; -1 a class that the cluster does not know; -2 a
    // class that a named machine does not run.
    int verifyClasses(const CtlParms* parms, int host_flag, char** hosts) const;
    // Sends the order to the master (ZV_CTL_MASTER) or the schedd
    // (ZV_CTL_SCHEDD) of the host: 0 when it could not be sent; otherwise
    // 1, and status() tells the answer (0 accepted, -3 the target refused
    // the requester as no administrator, another value a failure).
    int sendTransaction(CtlParms* parms, int daemon, const char* host);
    int status() const { return status_; }
    void resetStatus() { status_ = 0; }

    // The configured master program (MASTER).
    string masterProgram() const;

private:
    int status_ = 0;
};

// The machines of the cluster for an order to every machine: mode 0 every
// machine of the machine list, mode 1 those on which a schedd or a startd
// runs. Names in machine-list order.
std::vector<string> getClusterMachineNames(int mode);
// The machine-list name of a host name or alias; empty when the machine
// list does not hold it.
string formFullHostname(const string& host);
// Whether two names are the same machine of the machine list (0), or not.
int machineNameCompare(const string& a, const string& b);
