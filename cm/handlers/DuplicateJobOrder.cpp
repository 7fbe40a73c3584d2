/*
 * Sends a schedd the id of one job to cancel and limits how often the sending is tried again. A
 * route or end-of-record failure is recorded by setting status to 0.
 */
#include "cm/handlers/DuplicateJobOrder.h"

#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/ZvStream.h"

RemoveDuplicateRemoteJobOutboundTransaction::RemoveDuplicateRemoteJobOutboundTransaction(const string& id,
                                                                                         const string& host)
    : OutboundTransAction(148, SOCKET_STREAM), job_id(id), schedd(host) {}

void RemoveDuplicateRemoteJobOutboundTransaction::do_command() {
    ZvStream& s = *stream;
    s.encode();
    if (!s.route(job_id) || !s.endofrecord(TRUE)) status = 0;
}

int RemoveDuplicateRemoteJobOutboundTransaction::set_thread_control() { return Thread::loseControl(); }

int RemoveDuplicateRemoteJobOutboundTransaction::reInit() {
    // The count rises before the test, so with a limit of 5 five calls return 1 and the sixth logs
    // and returns 0.
    if (++retry_count <= retry_limit) return 1;
    dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.", dprintf_command(),
             job_id.c_str(), schedd.c_str());
    return 0;
}
