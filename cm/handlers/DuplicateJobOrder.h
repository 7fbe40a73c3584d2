// The order that cancels a schedd's copy of a remote job that intake found
// to be another job than the one the daemon holds (148). Made through the
// handlers' orders slot.
#pragma once

#include "zvapi/core/String.h"
#include "zvapi/net/TransAction.h"

// Order 148: the schedd cancels its copy of a remote job that is not the
// one the daemon holds. Wire: the job id, end of record.
class RemoveDuplicateRemoteJobOutboundTransaction : public OutboundTransAction {
public:
    RemoveDuplicateRemoteJobOutboundTransaction(const string& job_id, const string& schedd);
    void do_command() override;
    int set_thread_control() override;
    int reInit() override;

    string job_id;
    string schedd;
    int retry_count = 0;
    int retry_limit = 5;
};
