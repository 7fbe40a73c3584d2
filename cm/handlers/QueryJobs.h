// The job query (31, and 147 from a schedd): answered from the daemon's
// step index, or handed over with the requester's connection to the query
// helper when QRYHELPER_ENABLED is 1 (jobquery, QueryHandoff.h).
#pragma once

#include "cm/daemon/AllCommands.h"
#include "cm/handlers/JobQuery.h"
#include "cm/handlers/UserRequest.h"
#include "zvapi/model/policy/QueryParms.h"

class QueryJobs : public UserRequest<QueryParms> {
public:
    static constexpr AllCommands requests[] = {CMD_QUERY_JOBS, CMD_QUERY_JOB_SCHEDD};
    using UserRequest::UserRequest;

    // The answer's route flag for a request number and selection rule.
    static unsigned route_flag_for(int request, jobquery::Path path);

protected:
    void arrived() override;
    int serve(QueryParms& q) override;
    int refused(Refusal why) override;
    bool answer(ZvStream& s, int result) override;

private:
    // The request number: 31 or 147.
    int request() const;

    enum Outcome { ANSWER, REFUSED, HANDED_OFF, DROPPED };
    Outcome outcome_ = ANSWER;
    jobquery::Selection selection_;
    string user_;
};
