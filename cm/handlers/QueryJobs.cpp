/*
 * Answers a job query from the daemon's own step and job paths, or gives it away to the query
 * helper. serve and refused record in outcome_ how the request ended, and answer reads it to
 * decide what to write: the selection, an ending integer alone, or nothing because the connection
 * is no longer this daemon's.
 */
#include "cm/handlers/QueryJobs.h"

#include <unistd.h>

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/cm.h"
#include "cm/handlers/QueryHandoff.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/model/machine/Machine.h"
#include "zvapi/net/NetRecordStream.h"

unsigned QueryJobs::route_flag_for(int request, jobquery::Path path) {
    // Request 147 gets the schedd flag only when the selection rule is all jobs; with another rule
    // it is answered under the same flag as 31.
    if (request == CMD_QUERY_JOB_SCHEDD && path == jobquery::ALL_JOBS) return QueryParms::ROUTE_JOB_QUERY_SCHEDD;
    return QueryParms::ROUTE_JOB_QUERY;
}

int QueryJobs::request() const { return stream->command() == CMD_QUERY_JOB_SCHEDD ? CMD_QUERY_JOB_SCHEDD : CMD_QUERY_JOBS; }

void QueryJobs::arrived() {
    dprintfx(D_REQUEST, "@@@ QueryJobs\n");
    dprintfx(D_ALWAYS, "Enter QueryJobs::do_command for CM.\n");
}

int QueryJobs::refused(Refusal why) {
    if (why == UNREADABLE)
        dprintf_limited(stream->peerKey(), D_ALWAYS, "QueryJobs::do_command error receiving QueryParms.\n");
    dprintf_limited(stream->peerKey(), D_ALWAYS, "Error found processing Query command\n");
    outcome_ = REFUSED;
    return 0;
}

int QueryJobs::serve(QueryParms& q) {
    DaemonContext* dc = daemon_context(*this);
    cm* core = dc ? &dc->core() : nullptr;
    const string machine = machine_ ? machine_->name() : string("unknown");
    if (core && core->settings.qryhelper_enabled.load() && !q.is_refresh_marker()) {
        auto* rs = dynamic_cast<NetRecordStream*>(stream);
        {
            qryhandoff::Handed h;
            h.request = request();
            h.sender_version = stream->peerVersion();
            h.machine = machine;
            h.requester = requester();
            h.administrator = administrator();
            // A stream of another type gives -1, which hand_off turns into NOT_CONNECTED, so the
            // query is then answered here.
            int fd = rs ? rs->get_fd() : -1;
            qryhandoff::Result r =
                qryhandoff::hand_off(qryhandoff::socket_path(core->commDirectory()), q, h, fd);
            if (r != qryhandoff::NOT_CONNECTED) {
                // The helper answers (or nobody does): this daemon's copy of
                // the requester's descriptor is closed now.
                int mine = rs ? rs->detach_fd() : -1;
                // Detached first, so that the stream does not close the same number again later,
                // when it may belong to another connection.
                if (mine >= 0) ::close(mine);
                outcome_ = r == qryhandoff::HANDED ? HANDED_OFF : DROPPED;
                return 0;
            }
        }
    }
    dprintfx(D_FULLDEBUG, request() == CMD_QUERY_JOB_SCHEDD ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");
    user_ = requester();
    dprintfx(D_ALWAYS, "zvq: by %s from %s: start\n", user_.c_str(), machine.c_str());
    // Has to run before select, so that the queue positions are up to date when the selection is
    // made.
    if (core && request() != CMD_QUERY_JOB_SCHEDD && q.wants_queue_positions()) core->scans.update_queue_info();
    jobquery::Source src;
    // Without a daemon context src keeps its default members and select still runs.
    if (core) {
        src.steps = &core->paths.global_steppath;
        src.jobs = &core->paths.jobpath;
    }
    jobquery::select(src, q, selection_);
    return 0;
}

bool QueryJobs::answer(ZvStream& s, int) {
    switch (outcome_) {
    case HANDED_OFF:
    // Nothing may be written in these two cases, because serve has detached the descriptor from
    // the stream.
    case DROPPED: return true;
    case REFUSED: return jobquery::send_ending_integer(s, administrator());
    case ANSWER: break;
    }
    bool ok = jobquery::answer(s, selection_, route_flag_for(request(), selection_.path), administrator());
    selection_.clear();
    dprintfx(D_ALWAYS, "zvq: by %s from %s: end\n", user_.c_str(), machine_ ? machine_->name().c_str() : "unknown");
    return ok;
}
