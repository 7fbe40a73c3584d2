/*
 * Answers job queries in two passes that share nothing but what the HandedQuery constructor is
 * given. The first pass runs on the sender's connection and ends with status 0 at a refused peer,
 * a failed read of the names, a failed acknowledgement or a missing descriptor. The second runs on
 * its own thread and writes to the received descriptor. The parameters cross by counted reference,
 * the names by value, and the daemon's indexes as pointers.
 */
#include "cm/qryhelper/HandedQuery.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/cm.h"
#include "cm/handlers/JobQuery.h"
#include "cm/handlers/QueryJobs.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetRecordStream.h"

namespace cmqryhelper {

void QueryJobs::do_command() {
    static const char* const me = "virtual void QueryJobs::do_command()";
    ZvStream& s = *stream;
    // Only the central manager of this machine hands queries over: a
    // Unix-domain peer of this daemon's user (or root).
    const ZvPeerIdentity& id = s.identity();
    // The peer is tested before the record is decoded, so nothing a refused peer sent is parsed.
    if (id.method != ZV_AUTH_PEERCRED || !qryhandoff::trusted_uid(id.uid)) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "QueryJobs: refused a hand-off from uid %d: not this daemon's user.\n",
                        static_cast<int>(id.uid));
        status = 0;
        return;
    }
    s.decode();
    Ref<QueryParms> parms = Ref<QueryParms>::make(me, 0);
    Element* e = parms.get();
    if (!Element::route_decode(s, e))
        dprintf_limited(s.peerKey(), D_ALWAYS, "QueryJobs::do_command error receiving QueryParms. Continuing...\n");
    qryhandoff::Handed h;
    h.request = s.command() == CMD_QUERY_JOB_SCHEDD ? CMD_QUERY_JOB_SCHEDD : CMD_QUERY_JOBS;
    int admin = 0;
    // The order of these reads is the order on the wire, and the first failure stops the rest. The
    // administrator mark travels as an int; every nonzero value counts as true.
    if (!s.route(h.machine) || !s.route(h.requester) || !s.route(admin)) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "QueryJobs::do_command cannot receive remote machine name. errno = %d.\n",
                        errno);
        status = 0;
        return;
    }
    h.administrator = admin != 0;
    s.encode();
    int ack = 1;
    // The record is ended here, before the wait for the descriptor, because a sender that waits
    // for the acknowledgement would otherwise not send it.
    if (!s.route(ack) || !s.endofrecord(TRUE)) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "QueryJobs::do_command send ack failed. errno = %d.\n", errno);
        status = 0;
        return;
    }
    auto* rs = dynamic_cast<NetRecordStream*>(stream);
    int fd = -1;
    // A stream that is no NetRecordStream, or has no FileDesc, leaves -1 and takes the same way
    // out as a failed receive.
    int got = rs && rs->fileDesc() ? rs->fileDesc()->recv_fd(fd, DESCRIPTOR_WAIT_MS) : -1;
    if (got < 0) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "QueryJobs: Can't receive open fd. errno = %d\n", errno);
        status = 0;
        return;
    }
    // The receive itself succeeded here, but no descriptor came with the data.
    if (fd < 0) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "QueryJobs: error receiveing fd. Check data is invalid.\n");
        status = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "QueryJobs: Received fd %d\n", fd);
    DaemonContext* dc = daemon_context(*this);
    jobquery::Source src;
    if (dc) {
        // The source points at the daemon's own indexes, not at copies, so the answering thread
        // sees what they hold when it runs.
        src.steps = &dc->core().paths.global_steppath;
        src.jobs = &dc->core().paths.jobpath;
    }
    // From here the descriptor belongs to the answer object, whose stream closes it.
    auto* answer = new HandedQuery(parms, h, fd, src);
    string name = string::format("QueryJobs on fd %d", fd);
    int rc = Thread::start(Thread::default_attrs, &TransAction::drive_execute, answer, 0, name);
    // A negative result is read as a negated errno for the message. The result -99 is left out of
    // this branch, so the answer is not deleted for it.
    if (rc < 0 && rc != -99) {
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)",
                 Thread::active_thread_count(),
                 std::strerror(-rc));
        dprintfx(D_ALWAYS, "%s: 2539-481 Cannot start new TransAction thread. rc = %d\n", "Zorv_qryhelper", rc);
        delete answer;
    }
}

HandedQuery::HandedQuery(Ref<QueryParms> parms, const qryhandoff::Handed& h, int client_fd,
                         const jobquery::Source& src)
    : TransAction(h.request), parms_(std::move(parms)), handed_(h), source_(src) {
    // The stream is kept twice: client_ has the concrete type and is what the destructor deletes,
    // while stream is the pointer the base class works with.
    client_ = new NetRecordStream(new FileDesc(client_fd), NetRecordStream::TRANSPORT_UNIX,
                                  NetRecordStream::DEFAULT_BUFSIZE, NetRecordStream::DEFAULT_BUFSIZE,
                                  NetRecordStream::timeout_interval);
    client_->setPeerVersion(h.sender_version);
    stream = client_;
}

// Deleting the stream closes the requester's connection.
HandedQuery::~HandedQuery() { delete client_; }

int HandedQuery::set_thread_control() { return Thread::loseControl(); }

void HandedQuery::do_command() {
    dprintfx(D_FULLDEBUG, "Got Query jobs command\n");
    dprintfx(D_ALWAYS, "zvq: by %s from %s: start\n", handed_.requester.c_str(), handed_.machine.c_str());
    jobquery::Selection sel;
    jobquery::select(source_, *parms_, sel);
    // The leading :: matters: inside this namespace a plain QueryJobs would name the pass that
    // receives the hand-off.
    bool ok = jobquery::answer(*client_, sel, ::QueryJobs::route_flag_for(CMD_QUERY_JOBS, sel.path),
                               handed_.administrator);
    if (!ok) status = 0;
    dprintfx(D_ALWAYS, "zvq: by %s from %s: end\n", handed_.requester.c_str(), handed_.machine.c_str());
}

}  // namespace cmqryhelper
