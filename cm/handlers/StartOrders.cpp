#include "cm/handlers/StartOrders.h"

#include "cm/daemon/StartStep.h"
#include "cm/machines/ScheddOrders.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/StepMachines.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/cmStep.h"
#include "util/Vector.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/core/Time.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/net/NetRecordStream.h"

namespace {
string time_text(int64_t t) {
    if (t == 0) return string("UNKNOWN");
    char buf[64];
    return string(NLS_Time_r(buf, static_cast<time_t>(t)));
}

int32_t i64toi32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

string host_of(cmMachine* m) { return m ? m->name() : string(); }
}  // namespace

// ---- the start order

JobStartCommand::JobStartCommand(int number, cmStep* s, StepStarter* starter)
    : OutboundStepTransAction(number, SOCKET_STREAM, s), name(order_name(number)), starter_(starter),
      dispatch_(s ? s->dispatchTime : 0) {}

// A step chosen as a victim after its start was queued is Preempt Pending
// (suspended) or Vacate Pending (vacated or held) with the same dispatch:
// its start still goes out, ahead of the order queued behind it, so the
// schedd has a started step to suspend or vacate.
bool JobStartCommand::current() const {
    return step_ && step_->dispatchTime == dispatch_ &&
           (step_->state == STATE_PENDING || step_->state == STATE_STARTING ||
            step_->state == STATE_PREEMPT_PENDING || step_->state == STATE_VACATE_PENDING);
}

JobStartCommand::~JobStartCommand() = default;

void JobStartCommand::add_run_cluster(const string& c) {
    if (!run_clusters) run_clusters = std::make_unique<std::vector<string>>();
    run_clusters->push_back(c);
}

string JobStartCommand::schedd_host() const { return host_of(step_ ? step_->scheddMachine.get() : nullptr); }

void JobStartCommand::do_command() {
    static const char* const me = "virtual void JobStartCommand::do_command()";
    ZvStream& s = *stream;
    if (!step_) {
        status = 0;
        return;
    }
    string id;
    int64_t dispatch = 0;
    // The order is built in memory under the step's lock and sent after it
    // is released: nothing waits on the socket with the step locked.
    std::string order;
    {
        NetRecordStream w(XDR_ENCODE);
        w.setPeerVersion(s.peerVersion());
        w.setRouteFlag(s.routeFlag());
        step_->contextLock(nullptr, me);
        if (!current()) {
            // The step left the dispatch this order was made for (it was
            // rejected, vacated or ended meanwhile): nothing is started.
            step_->contextUnLock(nullptr, me, 593);
            dprintfx(D_ALWAYS, "%s for step %s dropped: the step is no longer in that dispatch.\n", name.c_str(),
                     step_->id().c_str());
            status = 0;
            retry_limit = -1;
            return;
        }
        step_->quarrexAddVarnHubxAdapterInfo();
        id = step_->id();
        dispatch = step_->dispatchTime;
        status = w.route(id);
        if (status && command_ == 109) {
            string cluster = ::local_cluster_name();
            if (cluster.empty())
                dprintfx(D_ALWAYS,
                         "%s: Unable to find local cluster information to send with transaction %s for step %s to "
                         "schedd at %s.\n",
                         me, name.c_str(), id.c_str(), schedd_host().c_str());
            int d = i64toi32(dispatch);
            status = w.route(cluster) && w.route(d);
        }
        if (status && command_ == 110) {
            Vector<string> clusters(0, 5);
            if (run_clusters)
                for (const string& c : *run_clusters) clusters.insert(c);
            status = clusters.route(w);
        }
        if (status) {
            w.setRouteFlag(routeFlag());
            Element* e = step_.get();
            // The step's form carries its machines: they are read under
            // their locks, as the daemon's other threads change them.
            MachinesLock held(machines_in_lock_order(step_machine_tasks(step_.get())), me, MachinesLock::READ);
            status = w.route(e);
        }
        step_->contextUnLock(nullptr, me);
        if (status) status = w.endofrecord(TRUE);
        if (status) {
            order = w.memory_payload();
            status = !order.empty();
        }
    }
    s.encode();
    if (status) status = s.route_opaque(order.data(), static_cast<unsigned>(order.size()));
    if (!status || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Cannot send %s command to schedd on %s for step %s.\n", name.c_str(),
                 schedd_host().c_str(), id.c_str());
        status = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "Sent %s (%d) to schedd on %s for step %s, dispatched at %s.\n", name.c_str(), command_,
             schedd_host().c_str(), id.c_str(), time_text(dispatch).c_str());
    int ack = -1;
    s.decode();
    // The rest of the answer is skipped by the next read's start: skipping
    // it here too would skip the answer of the next order on the queue's
    // connection.
    status = s.skiprecord() && s.route(ack);
    if (!status) {
        dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", name.c_str(), schedd_host().c_str());
        return;
    }
    dprintfx(D_FULLDEBUG, "Received ack=%d from %s for %s\n", ack, name.c_str(), id.c_str());
    if (ack != 1) {
        // The schedd refused the start: the step does not wait for it.
        dprintfx(D_ALWAYS, "%s for step %s refused by the schedd on %s (ack=%d).\n", name.c_str(), id.c_str(),
                 schedd_host().c_str(), ack);
        starter_->start_abandoned(step_.get(), name.c_str());
        return;
    }
    if (command_ == 3) {
        // A filed step's state changes under "Update Queues".
        UpdateQueuesLock uq(me);
        step_->contextLock(nullptr, me);
        if (step_->state == STATE_PENDING) step_->changeState(STATE_STARTING);
        step_->contextUnLock(nullptr, me);
    }
}

int JobStartCommand::reInit() {
    static const char* const me = "virtual OutboundTransAction::_reinit_rc JobStartCommand::reInit(int)";
    if (!step_) return 0;
    // An order of an earlier dispatch is not sent again.
    if (retry_limit < 0) return 0;
    string id = step_->id();
    if (step_->stepVars()->flags & StepVars::DISTRIBUTED) {
        ++retry_count;
        if (retry_count > retry_limit) {
            dprintfx(D_SCHEDD, "%s: Failed to send %s transaction to Schedd on %s for step %s, %d times, Giving up.\n",
                     me, name.c_str(), schedd_host().c_str(), id.c_str(), retry_count);
            starter_->start_abandoned(step_.get(), name.c_str());
            return 0;
        }
    } else if (!schedd_up()) {
        dprintfx(D_ALWAYS, "%s: Job %s Cannot contact schedd on %s because schedd is down.  Job Start will not be "
                 "retried.\n",
                 name.c_str(), id.c_str(), schedd_host().c_str());
        starter_->start_abandoned(step_.get(), name.c_str());
        return 0;
    } else if (++retry_count > retry_limit) {
        // Not forever: a schedd that is up and never takes the order gets
        // the step back to Idle, to be scheduled again.
        dprintfx(D_SCHEDD, "%s: Failed to send %s transaction to Schedd on %s for step %s, %d times, Giving up.\n",
                 me, name.c_str(), schedd_host().c_str(), id.c_str(), retry_count);
        starter_->start_abandoned(step_.get(), name.c_str());
        return 0;
    }
    dprintfx(D_SCHEDD, "%s: Failed to send %s transaction to Schedd on %s for step %s, will retry. Retry count = %d.\n",
             me, name.c_str(), schedd_host().c_str(), id.c_str(), retry_count);
    return 1;
}

// ---- the not-run notice

JobNotRunCommand::JobNotRunCommand(cmStep* s) : OutboundTransAction(65, SOCKET_STREAM) {
    if (!s) return;
    step_id = s->id();
    messages = s->messagesCopy();
    schedd = host_of(s->scheddMachine.get());
}

void JobNotRunCommand::do_command() {
    ZvStream& s = *stream;
    dprintfx(D_FULLDEBUG, "Sent JOB_NOTRUN (%d) for %s\n", command_, step_id.c_str());
    s.encode();
    if (!s.route(step_id) || !s.route(messages) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Cannot send JOB_NOTRUN data to schedd on %s\n", schedd.c_str());
        status = 0;
        return;
    }
    int ack = -1;
    s.decode();
    // The rest of the answer is skipped by the next read's start: skipping
    // it here too would skip the answer of the next order on the queue's
    // connection.
    if (!s.skiprecord() || !s.route(ack)) {
        dprintfx(D_ALWAYS, "Error receiving JOB_NOTRUN ack from %s\n", schedd.c_str());
        status = 0;
        return;
    }
    if (ack != 1) status = 0;
}

int JobNotRunCommand::set_thread_control() { return Thread::loseControl(); }

int JobNotRunCommand::reInit() {
    if (++retry_count <= retry_limit) return 1;
    dprintfx(D_ALWAYS, "JOB_NOTRUN for %s dropped after %d attempts to the schedd on %s.\n", step_id.c_str(),
             retry_count, schedd.c_str());
    return 0;
}
