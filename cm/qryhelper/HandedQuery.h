// The query helper's job query. The central manager connects to the
// helper's Unix socket and sends record 1 (the request header with 31 or
// 147, the query parameters, the requesting machine's name, the
// authenticated requester and whether it is an administrator); pass 0
// (QueryJobs, run by the request driver on that connection) checks that the
// peer is this daemon's user, acknowledges, receives the requester's
// descriptor and starts the answering thread "QueryJobs on fd N"; pass 1
// (HandedQuery) answers the requester on that descriptor from the helper's
// copy with the central manager's selection and answer (jobquery).
#pragma once

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/JobQuery.h"
#include "cm/handlers/QueryHandoff.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/net/TransAction.h"

class NetRecordStream;

namespace cmqryhelper {

// Milliseconds pass 0 waits for the descriptor after its acknowledgement.
constexpr int DESCRIPTOR_WAIT_MS = 10000;

class QueryJobs : public InboundTransAction {
public:
    static constexpr AllCommands requests[] = {CMD_QUERY_JOBS, CMD_QUERY_JOB_SCHEDD};
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class HandedQuery : public TransAction {
public:
    // Takes over the descriptor.
    HandedQuery(Ref<QueryParms> parms, const qryhandoff::Handed& h, int client_fd, const jobquery::Source& src);
    ~HandedQuery() override;
    void do_command() override;
    int set_thread_control() override;

private:
    Ref<QueryParms> parms_;
    qryhandoff::Handed handed_;
    jobquery::Source source_;
    NetRecordStream* client_ = nullptr;
};

}  // namespace cmqryhelper
