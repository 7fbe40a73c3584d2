/*
 * Answers two status queries, one for machines and one for the local cluster. In both, serve reads
 * the query flags and fills a member (router_ or cluster_), and answer later writes it to the
 * stream under a route flag, followed by the ending integer. The return code links the two steps:
 * NO_ANSWER makes answer send an empty record, while 0 sends whatever was gathered, even if that
 * is nothing. An unknown flag therefore still gets a well-formed reply.
 */
#include "cm/handlers/MachineQueries.h"

#include <unistd.h>

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/SchedulerService.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/model/machine/Machine.h"

namespace {

// Clears the stream's route flag when the answer is written.
struct RouteFlagScope {
    ZvStream& s;
    RouteFlagScope(ZvStream& st, unsigned f) : s(st) { s.setRouteFlag(f); }
    // Sets the flag to 0 rather than to an earlier value, so two of these scopes cannot be nested
    // on one stream.
    ~RouteFlagScope() { s.setRouteFlag(0); }
};

const char* scheduler_kind_name(int kind) {
    switch (kind) {
    case SCHEDULER_HOLD_AND_DEFER: return "HOLD_AND_DEFER";
    case SCHEDULER_BACKFILL: return "BACKFILL";
    case SCHEDULER_API: return "API";
    default: return nullptr;
    }
}

// The buffer is zeroed and one byte is held back, so a host name cut at 255 characters still ends
// in a null. A failed lookup gives an empty name.
string own_host() {
    char h[256] = {};
    if (gethostname(h, sizeof h - 1) != 0) return string();
    return string(h);
}

// The answer to a request whose parameters could not be read: the record
// ends without anything in it.
bool no_answer(ZvStream& s) { return s.endofrecord(TRUE) != 0; }

}  // namespace

// ---- machines

bool QueryMachines::reportable(const ZvMachine& m) {
    // A provision node above 0 is enough by itself; otherwise the machine must be both current and
    // contacted.
    return (m.isCurrent() && (m.flags & cmMachine::contacted)) || m.get_provision_node() > 0;
}

bool QueryMachines::enableRoute(const ZvMachine& m) const {
    // This is an equality test, while serve tests single bits. Flags 0x41 gather every group in
    // serve, yet are filtered here by the router's own test.
    if (query_flags == QueryParms::QUERY_ALL) return reportable(m);
    return MachineRouter::enableRoute(m);
}

void QueryMachines::arrived() {
    dprintfx(D_FULLDEBUG, "Got Query machines command\n");
    dprintfx(D_REQUEST, "@@@ QueryMachines\n");
}

int QueryMachines::refused(Refusal why) {
    if (why == UNREADABLE) {
        dprintf_limited(stream->peerKey(), D_ALWAYS, "QueryMachines cannot receive QueryParms.\n");
        return NO_ANSWER;
    }
    UserRequestBase::refused(why);
    return NO_ANSWER;
}

int QueryMachines::serve(QueryParms& q) {
    static const char* const me = "virtual void QueryMachines::do_command()";
    hostlist = q.hostlist;
    query_flags = q.query_flags;
    // QUERY_ALL is tested first, so the host list is ignored when both bits are set.
    if (query_flags & QueryParms::QUERY_ALL) {
        router_.all_groups = true;
        for (const Ref<ZvMachineGroup>& g : MachineRouter::machine_groups(me)) router_.addMachineGroup(g.get());
    } else if (query_flags & QueryParms::QUERY_HOST) {
        for (int i = 0; i < hostlist.size(); ++i) {
            // A name no machine has is passed over; a query never makes one.
            Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(hostlist[i].c_str(), 0), me);
            // A name that was not found gives null here too, and the loop moves on to the next
            // host.
            auto* z = dynamic_cast<ZvMachine*>(m.get());
            if (!z) continue;
            MachineLock l(z, me, MachineLock::READ);
            if (reportable(*z)) router_.addHost(z);
        }
    } else {
        dprintfx(D_ALWAYS, "Unknown query machines command type\n");
    }
    return 0;
}

bool QueryMachines::answer(ZvStream& s, int result) {
    static const char* const me = "bool QueryMachines::answer(ZvStream&, int)";
    if (result == NO_ANSWER) return no_answer(s);
    RouteFlagScope flag(s, QUERY_MACHINES_ANSWER_ROUTE);
    if (!router_.route_machines(s, [this](const ZvMachine& m) { return enableRoute(m); }, me)) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "QueryMachines cannot send machine data.\n");
        return false;
    }
    return send_ending_integer(s);
}

// ---- the cluster

void QueryClusters::arrived() {
    dprintfx(D_FULLDEBUG, "Got Query clusters command\n");
    dprintfx(D_REQUEST, "@@@ QueryClusters\n");
}

int QueryClusters::refused(Refusal why) {
    if (why == UNREADABLE)
        dprintf_limited(stream->peerKey(), D_ALWAYS, "QueryClusters cannot receive QueryParms.\n");
    else
        UserRequestBase::refused(why);
    return NO_ANSWER;
}

int QueryClusters::serve(QueryParms& q) {
    query_flags = q.query_flags;
    if (!(query_flags & QueryParms::QUERY_ALL)) {
        dprintfx(D_ALWAYS, "Unknown query machines command type\n");
        return 0;
    }
    ConfigRef cfg = ZvConfig::current();
    cluster_ = ZvClusterStatus::of(*cfg, own_host());
    // The running scheduler says which kind runs, once it was made.
    if (const char* n = scheduler_kind_name(running_scheduler().kind())) {
        cluster_->scheduler_type = running_scheduler().kind();
        cluster_->scheduler_name = n;
    }
    return 0;
}

int QueryClusters::send_status_all(cmMachine*, void* arg) {
    auto* q = static_cast<QueryClusters*>(arg);
    ZvStream& s = *q->stream;
    Element* e = q->cluster_.get();
    if (!e || !s.route(e)) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot send cluster\n");
        return 0;
    }
    return 1;
}

bool QueryClusters::answer(ZvStream& s, int result) {
    if (result == NO_ANSWER) return no_answer(s);
    RouteFlagScope flag(s, QUERY_CLUSTERS_ANSWER_ROUTE);
    // No cluster was built when serve met unknown flags; then the ending integer is the whole
    // answer. Without a daemon context the callback is called directly, with a null machine, which
    // it ignores.
    if (cluster_) {
        DaemonContext* d = daemon_context(*this);
        if (d)
            d->core().send_cluster_status(&QueryClusters::send_status_all, this);
        else
            send_status_all(nullptr, this);
    }
    return send_ending_integer(s);
}
