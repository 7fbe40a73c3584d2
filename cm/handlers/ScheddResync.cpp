/*
 * Sends the orders that bring the daemon's jobs back in line with a schedd. The send-all-jobs
 * order writes its request, reads the jobs from the answer, files them under "Update Queues" and
 * then has the machine end the steps left unconfirmed; on the scale-across main cluster it also
 * queues a refetch order to the same schedd. The two smaller orders send a short record and wait
 * for a one-int answer. Each do_command here leaves its outcome in status, and the matching reInit
 * decides whether the order may go out again.
 */
#include "cm/handlers/ScheddResync.h"

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "util/Vector.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/net/ZvStream.h"

namespace {
// This cluster is the main cluster of a scale-across setup.
bool scale_across_main() {
    ClusterPin c = ZvConfig::this_cluster.get();
    const ZvStanza* mine = c->local_cluster();
    return mine && mine == c->main_scale_across_cluster();
}

void dump_queues(cm& c, const char* title) {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "%s", title);
    c.scans.show_queues_usergroup();
    dprintfx(D_QUEUE, "\n");
}

// Reads the one-int answer of an order after its record was ended; false
// (logged) when it cannot be read.
bool read_answer(ZvStream& s, const char* me, cmMachine* m) {
    s.decode();
    // The value is read only as proof that the schedd replied: a 0 counts as much as a 1, and
    // callers never see it.
    int answer = -1;
    // The next read's start skips what is left of the answer's record.
    if (s.skiprecord() && s.route(answer)) return true;
    dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s\n", me, m ? m->name().c_str() : "");
    return false;
}
}  // namespace

void SendAllJobsCommand::do_command() {
    static const char* const me = "virtual void SendAllJobsCommand::do_command()";
    static const char* const uq_name = "SendAllJobs::do_command";
    cmMachine* m = target();
    cm* c = daemon_ ? &daemon_->core() : nullptr;
    route_code_lo = 2;
    // Set before the tests, so an order without a stream, a machine or a daemon ends as failed.
    status = 0;
    if (!stream || !m || !c) return;
    ZvStream& s = *stream;
    s.encode();
    status = 1;
    if (command() == SEND_ALL_JOBS_REMOTE) {
        string cluster = local_cluster_name();
        // An empty name is logged and still routed, so the record keeps the same form.
        if (cluster.empty())
            dprintfx(D_ALWAYS, "%s: Unable to find local cluster information to send with transaction %s to schedd at %s.\n",
                     me, name(), m->name().c_str());
        status = s.route(cluster);
    }
    if (status) status = s.endofrecord(TRUE);
    if (status <= 0) {
        dprintfx(D_ALWAYS, "%s: Failed to send transaction to %s\n", me, m->name().c_str());
        status = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "Sent SEND_ALL_JOBS (%d) to %s\n", command(), m->name().c_str());
    s.decode();
    SimpleVector<cmJob*> jobs(0, 5);
    // The answer is a new-job report's list; a remote reset's carries each
    // job's maps too.
    const int form = command() == SEND_ALL_JOBS_REMOTE ? 181 : 7;
    const bool read = s.skiprecord() && c->intake.receive_steps(s, jobs, form, m) > 0;
    status = read ? 1 : 0;
    // Each job's reference is taken over whether or not the read succeeded, so the jobs of a
    // half-read answer are released at the end as well.
    std::vector<Ref<cmJob>> held;
    for (int i = 0; i < jobs.size(); ++i) {
        held.push_back(Ref<cmJob>::adopt(jobs[i], me));
        jobs[i]->jobMarks |= cmJob::MARK_RESENT;
    }
    // Kept apart from status, which is also 1 when the schedd went down and nothing was filed.
    bool processed = false;
    {
        UpdateQueuesLock uq(uq_name);
        // Checked only now, under the lock that also covers the filing, because the schedd may
        // have gone down while its answer was being read.
        if (!m->check_schedd()) {
            dprintfx(D_ALWAYS, "Not continuing SendAllJobs because schedd on %s went down.\n", m->name().c_str());
            // Not sent again: the schedd's next reset asks anew.
            status = 1;
        } else if (status == 1) {
            dump_queues(*c, "User and group queues before send all jobs\n");
            c->process_received_steps(jobs);
            processed = true;
        }
    }
    // After a failed read no step is verified: steps missing from an incomplete answer would look
    // unconfirmed and be ended.
    if (processed) {
        // The steps the answer did not confirm end; it takes "serverpath"
        // and "Update Queues" itself.
        m->verify_steps();
        dump_queues(*c, "User and group queues after send all jobs\n");
    }
    if (processed && scale_across_main()) {
        Ref<RefetchJobsOutboundTx> refetch = Ref<RefetchJobsOutboundTx>::make(me);
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", me,
                 static_cast<void*>(refetch.get()), refetch->display_ref());
        for (const string& cluster : service<ScaleAcrossService>().active_clusters()) refetch->add_cluster(cluster);
        // With no active cluster the order is not queued at all, so the form without names is not
        // sent from here.
        if (!refetch->clusters().empty()) m->queueSchedd(refetch.get());
        // The count is printed less one because the local reference is dropped only at the closing
        // brace, after this line.
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", me,
                 static_cast<void*>(refetch.get()), refetch->display_ref() - 1);
    }
    // The jobs filed live on in the job tree; the others end here.
    for (Ref<cmJob>& j : held) {
        if (!processed)
            dprintfx(D_FULLDEBUG, "SendAllJobsCommand:Deleting cm job %s because schedd is down\n", j->name().c_str());
        j.reset();
    }
    // Reached whether or not jobs were filed; only the early returns above, before an answer is
    // read, leave the negotiator untouched.
    c->tapNegotiatorThread();
}

int SendAllJobsCommand::reInit() {
    static const char* const uq_name = "SendAllJobsCommand::reInit";
    cmMachine* m = target();
    if (!m) return 0;
    // One hold covers the check of the schedd and the marking of its steps, so no other holder of
    // the lock can come between the two.
    UpdateQueuesLock uq(uq_name);
    if (!m->check_schedd()) {
        dprintfx(D_ALWAYS, "Canceling SendAllJobs because schedd on %s is down\n", m->name().c_str());
        return 0;
    }
    // The answer that failed may have confirmed some: all are marked again.
    for (Ref<cmStep>& st : m->schedd_steps(uq_name)) cmMachine::set_verify_on(st.get(), nullptr, nullptr);
    dprintfx(D_ALWAYS, "Resending SendAllJobs to %s\n", m->name().c_str());
    // Attempts are not counted: the order is repeated for as long as the schedd is up.
    return 1;
}

void EnableNegotiatorQueueOutboundTransaction::do_command() {
    static const char* const me = "virtual void EnableNegotiatorQueueOutboundTransaction::do_command()";
    cmMachine* m = target();
    // The order carries no fields of its own, so nothing is routed before finish.
    if (!finish()) {
        dprintfx(D_ALWAYS, "%s: Failed to send transaction to %s\n", me, m ? m->name().c_str() : "");
        return;
    }
    // An unread answer turns a sent order into a failed one; otherwise status keeps the value it
    // had after finish.
    if (!read_answer(*stream, me, m)) status = 0;
}

int EnableNegotiatorQueueOutboundTransaction::reInit() {
    cmMachine* m = target();
    if (!m) return 0;
    if (!m->check_schedd()) {
        dprintfx(D_ALWAYS, "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on %s is down\n",
                 m->name().c_str());
        return 0;
    }
    dprintfx(D_ALWAYS, "Resending EnableNegotiatorQueueOutboundTransaction to %s\n", m->name().c_str());
    return 1;
}

void RefetchJobsOutboundTx::do_command() {
    static const char* const me = "virtual void RefetchJobsOutboundTx::do_command()";
    cmMachine* m = target();
    status = 0;
    if (!stream) return;
    ZvStream& s = *stream;
    s.encode();
    int any = clusters_.empty() ? 0 : 1;
    status = s.route(any);
    if (status && any) {
        // The names are copied because it is this Vector type, not std::vector, that can route
        // itself onto the stream.
        Vector<string> names(0, 5);
        for (const string& n : clusters_) names.insert(n);
        status = names.route(s);
    }
    // status is tested first, so finish is not called on a record whose fields failed partway.
    if (!status || !finish()) {
        status = 0;
        dprintfx(D_ALWAYS, "%s: Failed to send transaction to %s\n", me, m ? m->name().c_str() : "");
        return;
    }
    if (!read_answer(s, me, m)) status = 0;
}

int RefetchJobsOutboundTx::reInit() {
    cmMachine* m = target();
    // Repeated without a count or a log line while the schedd is up; the cluster names stay in the
    // order and go out again unchanged.
    return m && m->check_schedd() ? 1 : 0;
}
