// The machine query (32) and the cluster query (18) of the machine status
// command. Both are user requests on the user-request base: serve gathers
// what is to be sent, answer writes it after every lock is released.
#pragma once

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/UserRequest.h"
#include "util/Vector.h"
#include "zvapi/model/machine/MachineRouter.h"
#include "zvapi/model/machine/ZvClusterStatus.h"
#include "zvapi/model/policy/QueryParms.h"

class cmMachine;

// Route flags of the two answers.
constexpr unsigned QUERY_MACHINES_ANSWER_ROUTE = 0x38000020;
constexpr unsigned QUERY_CLUSTERS_ANSWER_ROUTE = 0x38000012;

// Every machine group (flags 0x1), or the machines of the host list (flags
// 0x40); then the ending integer. With flags exactly 1 only reportable
// machines are sent; otherwise the router's own test decides.
class QueryMachines : public UserRequest<QueryParms> {
public:
    static constexpr AllCommands requests[] = {CMD_QUERY_MACHINES};
    using UserRequest::UserRequest;

    // Configured and reported, or set up for provisioning.
    static bool reportable(const ZvMachine& m);
    // Whether a machine is sent in the answer (called under its read lock).
    bool enableRoute(const ZvMachine& m) const;

    const MachineRouter& router() const { return router_; }

protected:
    void arrived() override;
    int serve(QueryParms& q) override;
    int refused(Refusal why) override;
    bool answer(ZvStream& s, int result) override;

private:
    static constexpr int NO_ANSWER = -1;
    Vector<string> hostlist{0, 5};
    int query_flags = 0;
    MachineRouter router_;
};

// The local cluster as one element (flags 0x1), then the ending integer.
class QueryClusters : public UserRequest<QueryParms> {
public:
    static constexpr AllCommands requests[] = {CMD_QUERY_CLUSTERS};
    using UserRequest::UserRequest;

    // Routes the cluster object onto the handler's stream (arg: the
    // handler); 1 when it was sent. The machine is not used.
    static int send_status_all(cmMachine* m, void* arg);

protected:
    void arrived() override;
    int serve(QueryParms& q) override;
    int refused(Refusal why) override;
    bool answer(ZvStream& s, int result) override;

private:
    static constexpr int NO_ANSWER = -1;
    int query_flags = 0;
    Ref<ZvClusterStatus> cluster_;
};
