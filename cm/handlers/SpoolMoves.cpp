/*
 * Moves a job from one schedd to the schedd that sent the request. do_command reads three names,
 * lets move check and carry out the request, and sends back the answer code. move tests both
 * schedds first, then takes "Update Queues", rewrites the job's host and collects its step ids;
 * move_steps files each step again under the new machine. Refusals found by these checks come
 * before the first change, so they leave the job as it was. The destructor asks for a dispatch
 * cycle whatever the answer.
 */
#include "cm/handlers/SpoolMoves.h"

#include <vector>

#include "cm/daemon/StepQueueHelpers.h"
#include "cm/daemon/cm.h"
#include "cm/handlers/ScheddReport.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/net/ZvStream.h"

namespace {
const char* const ME = "virtual void MoveSpoolJobsInboundTransaction::do_command()";

// These reasons belong to the filing under the old schedd; move_steps clears all three together
// before the step is admitted anew.
constexpr unsigned NOT_QUEUED_REASONS =
    cmStep::FLAG_NOT_QUEUED_USER | cmStep::FLAG_NOT_QUEUED_GROUP | cmStep::FLAG_NOT_QUEUED_CLASS_USER;

// A machine the daemon knows (none is made), with a reference.
Ref<cmMachine> known_machine(const string& host) {
    if (host.length() == 0) return Ref<cmMachine>();
    Machine* m = Machine::find_machine(host.c_str(), 0);
    return Ref<cmMachine>::adopt(dynamic_cast<cmMachine*>(m), ME);
}

bool fenced(cmMachine* m) {
    // The flag is copied out and the lock released on return, so move holds no machine lock when
    // it later waits for "Update Queues".
    MachineLock l(m, ME, MachineLock::READ);
    return m->schedd_fenced != 0;
}
}  // namespace

MoveSpoolJobsInboundTransaction::~MoveSpoolJobsInboundTransaction() {
    if (DaemonContext* c = daemon_context(*this)) c->tap_dispatch();
}

void MoveSpoolJobsInboundTransaction::do_command() {
    ZvStream& s = *stream;
    dprintfx(D_STEP, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", schedd_->name().c_str());
    dprintfx(D_REQUEST, "@@@ MoveSpoolJobsCmd machine %s\n", schedd_->name().c_str());
    string job_id, old_host, new_host;
    s.decode();
    // The chain stops at the first name that cannot be read, so the order of the tests is the
    // order of the fields in the record.
    const char* failed = !s.route_name(job_id)     ? "job_id"
                         : !s.route_name(old_host) ? "orig_schedd_host"
                         : !s.route_name(new_host) ? "schedd_host"
                                              : nullptr;
    if (failed) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "%s: Error receiving %s. \n", ME, failed);
        status = 0;
        return;
    }
    // A refusal is an answer like any other: status becomes 0 only when the code cannot be sent.
    int answer = move(job_id, old_host, new_host);
    dprintfx(D_STEP, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", ME, answer);
    s.encode();
    if (!s.route(answer) || !s.endofrecord(TRUE)) status = 0;
}

int MoveSpoolJobsInboundTransaction::move(const string& job_id, const string& old_host, const string& new_host) {
    ZvStream& s = *stream;
    // A schedd that is known and not fenced keeps its spool; one the daemon
    // does not know (any more) does not stop the move.
    Ref<cmMachine> from = known_machine(old_host);
    if (from && !fenced(from.get())) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", ME,
                        old_host.c_str());
        return REFUSED;
    }
    Ref<cmMachine> to = known_machine(new_host);
    if (!to) {
        dprintfx(D_STEP, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
                 new_host.c_str());
        return NO_NEW_SCHEDD;
    }
    // The order of the checks decides the code: a fenced new schedd gives 5 even if the sender is
    // another machine, which alone would give 6.
    if (fenced(to.get())) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", ME,
                        new_host.c_str());
        return NEW_FENCED;
    }
    // The new schedd takes the job over itself.
    if (to.get() != schedd_) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s may not move jobs to schedd %s.\n", ME,
                        schedd_->name().c_str(), new_host.c_str());
        return NOT_NEW_SCHEDD;
    }
    static const char* const uq_name = "MoveSpoolJobsInboundCommand::do_command";
    // Held until move returns, so other holders of this lock do not see the job under one schedd
    // and its steps under another.
    UpdateQueuesLock uq(uq_name);
    Ref<cmJob> j = Ref<cmJob>::adopt(record_services().jobPath().find(const_cast<char*>(job_id.c_str())), ME);
    if (!j) {
        dprintfx(D_STEP, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n", job_id.c_str());
        return NO_JOB;
    }
    // The job's lock ranks below a step's: the steps are moved after it is
    // released, by the ids taken under it.
    std::vector<string> ids;
    {
        WriteGuard g(j->jobLock(), ME);
        // A repeated request ends here: after a move from A to B the job's host is B, so a second
        // request naming A as the old host gets 4.
        if (j->scheddHost != old_host) {
            dprintf_limited(s.peerKey(), D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: job %s belongs to schedd %s, not %s.\n", ME,
                            job_id.c_str(), j->scheddHost.c_str(), old_host.c_str());
            return REFUSED;
        }
        j->scheddHost = new_host;
        UiList<Step>::cursor_t c = nullptr;
        for (Step* st = j->steps().list().next(c); st; st = j->steps().list().next(c)) ids.push_back(st->id());
    }
    move_steps(ids, to.get());
    return MOVED;
}

void MoveSpoolJobsInboundTransaction::move_steps(const std::vector<string>& ids, cmMachine* to) {
    StepSubsystems& q = step_subsystems();
    for (const string& id : ids) {
        // A step that can no longer be found is skipped, and the answer is still MOVED.
        Ref<cmStep> s = find_step(id, ME);
        if (!s) continue;
        StepLock l(*s, ME);
        // The step leaves the queues before its schedd and flags change, and enqueue_step puts it
        // back once they are all set.
        q.dequeue_step(s.get());
        // This must come before scheddMachine is set, since the step is the only way here to its
        // old machine. A step without one has no path to leave.
        if (cmMachine* from = s->scheddMachine.get())
            from->schedd_steppath.dequeue(const_cast<char*>(s->id().c_str()));
        // Admitted again under the new schedd below.
        if (stepq::queued(s.get())) {
            stepq::out_of_class_queues(s.get());
        } else {
            // A step outside the class queues is taken from the not-queued side instead, and loses
            // its old reasons so that they do not outlive the move.
            stepq::out_of_not_queued(s.get());
            s->flags &= ~NOT_QUEUED_REASONS;
        }
        // The mark speaks of the old schedd; the new one has just sent this request.
        s->flags &= ~Step::SCHEDD_DOWN;
        s->scheddMachine.set(to, ME);
        to->schedd_steppath.enqueue(s.get(), const_cast<char*>(s->id().c_str()));
        // User admission follows the change of schedd, so it works on the step with its new
        // machine and cleared flags.
        daemon_context(*this)->queues().add_to_user(s.get());
        q.enqueue_step(s.get());
    }
}
