#include "cm/daemon/RequestTable.h"

#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/config/ZvConfig.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr bool HELD = false;
constexpr bool FREE = true;
constexpr RequestPeer D = RequestPeer::Daemon;
constexpr RequestPeer S = RequestPeer::Schedd;
constexpr RequestPeer T = RequestPeer::Startd;
constexpr RequestPeer U = RequestPeer::User;
constexpr RequestPeer R = RequestPeer::RegionManager;

const RequestEntry entries[] = {
    {7, "JobNew", "JobNewCommand", FREE, S},
    {8, "JobRemoved", "JobRemovedCommand", FREE, S, CMD_JOB_REMOVED},
    {9, "JobStarted", "JobStartedCommand", FREE, S, CMD_JOB_STARTED},
    {10, "JobCompleted", "JobCompletedCommand", FREE, S, CMD_JOB_COMPLETED},
    {11, "JobRejected", "JobRejectedCommand", FREE, S, CMD_JOB_REJECTED},
    {12, "JobVacated", "JobVacatedCommand", FREE, S, CMD_JOB_VACATED},
    {18, "QueryClusters", "QueryClusters", HELD, U},
    {19, "ScheddInfo", "ScheddInfoInboundTransaction", FREE, S},
    {20, "StartdInfo", "StartdInfoInboundTransaction", FREE, T},
    {21, "CleanMachCmd", "CleanMachCommand", HELD, D},
    {22, "ScheddReset", "ScheddResetCommand", HELD, S},
    {23, "ScheddInfo", "ScheddInfoCommand", HELD, S},
    {24, "ScheddShutdown", "ScheddShutdownCommand", HELD, S},
    {27, "StartdShutdown", "StartdShutdownCommand", HELD, T},
    {31, "QueryJobs", "QueryJobs", FREE, U},
    {32, "QueryMachines", "QueryMachines", FREE, U},
    {35, "ModifyJob", "ModifyJobInboundTransaction", HELD, U},
    {38, "Prio", "PrioCommand", HELD, U},
    {39, "Remove", "RemoveCommand", HELD, U},
    {40, "Hold", "HoldCommand", HELD, U},
    {41, "OrderUser", "OrderUserCommand", HELD, U},
    {42, "OrderJob", "OrderJobCommand", HELD, U},
    {45, "Drain", "DrainInboundTransaction", HELD, U},
    {46, "Resume", "ResumeInboundTransaction", HELD, U},
    {47, "Flush", "FlushInboundTransaction", HELD, U},
    {82, "DaemonInfo", "DaemonInfoInboundTransaction", HELD, U},
    {84, "Start", "StartCommand", HELD, U},
    {85, "DrainClass", "DrainClassInboundTransaction", HELD, U},
    {86, "ResumeClass", "ResumeClassInboundTransaction", HELD, U},
    {90, "StepLimitCmd", "StepLimitInboundTransaction", HELD, T},
    {93, "CkptUpdate", "CmCkptUpdateInboundTransaction", HELD, T},
    {95, "PreemptJob", "PreemptJobInboundTransaction", HELD, U},
    {98, "PreemptedJob", "JobPreemptedInboundTransaction", FREE, S, CMD_JOB_PREEMPTED},
    {99, "ResumedJob", "JobResumedInboundTransaction", FREE, S, CMD_JOB_RESUMED},
    {114, "StartingJob", "JobStartingInboundTransaction", FREE, S, CMD_JOB_STARTING},
    {119, "QueryClasses", "QueryClassesInboundTransaction", HELD, U},
    {120, "SendAllAdapters", "SendAllAdaptersInboundTransaction", FREE, T},
    {123, "MakeReservation", "MakeReservationInboundTransaction", HELD, U},
    {124, "ChangeReservation", "ChangeReservationInboundTransaction", HELD, U},
    {125, "RemoveReservation", "RemoveReservationInboundTransaction", HELD, U},
    {126, "JobBind", "JobBindInboundTransaction", HELD, U},
    {127, "QueryReservations", "QueryReservationsInboundTransaction", HELD, U},
    {132, "ReservationSync", "ReservationSyncInboundTransaction", HELD, D},
    {134, "RunScheduler", "RunSchedulerInboundTransaction", HELD, U},
    {143, "MoveJob", "MoveJobInboundTransaction", HELD, U},
    {147, "QueryJobSchedd", "QueryJobs", FREE, U},
    {150, "QueryNimbrel", "QueryNimbrel", HELD, U},
    {153, "sendFairShareData", "SendFairShareDataInboundTransaction", HELD, S},
    {154, "QueryFairShare", "QueryFairShareInboundTransaction", HELD, U},
    {155, "FairShareOrder", "FairShareOrderInboundTransaction", HELD, U},
    {156, "MoveSpoolJobs", "MoveSpoolJobsInboundTransaction", HELD, S},
    {169, "SendDaemonsRunsHere", "SendCMDaemonsRunsHereInboundTransaction", HELD, D},
    {171, "RecurringJobArrived", "RecurringJobArrivedCommand", FREE, S},
    {172, "MetaCmd", "MetaInboundTransaction", HELD, D},
    {174, "RemoteJobRejected", "JobRejectedCommand", FREE, S, CMD_JOB_REJECTED},
    {175, "RemoteJobStarted", "JobStartedCommand", FREE, S, CMD_JOB_STARTED},
    {176, "RemoteJobRemoved", "JobRemovedCommand", FREE, S, CMD_JOB_REMOVED},
    {177, "RemoteJobVacated", "JobVacatedCommand", FREE, S, CMD_JOB_VACATED},
    {178, "RemoteJobCompleted", "JobCompletedCommand", FREE, S, CMD_JOB_COMPLETED},
    {179, "RemoteStartingJob", "JobStartingInboundTransaction", FREE, S, CMD_JOB_STARTING},
    {180, "RemoteScheddReset", "ScheddResetCommand", HELD, S},
    {183, "DistributeFailCmd", "DistributeFailInboundTransaction", HELD, D},
    {184, "PollingLocalCMCmd", "PollingLocalCMInboundTransaction", HELD, D},
    {185, "LocalCMResetCmd", "LocalCMResetInboundTransaction", HELD, D},
    {186, "LocalCMShutdownCmd", "LocalCMShutdownInboundTransaction", HELD, D},
    {206, "SendHeartbeatStatus", "HeartbeatStatusInboundTransaction", FREE, R},
};
}  // namespace

const RequestEntry* request_entries(int& count) {
    count = static_cast<int>(sizeof entries / sizeof entries[0]);
    return entries;
}

const RequestEntry* request_entry(int number) {
    for (const RequestEntry& e : entries)
        if (e.number == number) return &e;
    return nullptr;
}

int UnbuiltRequest::commandFilter() {
    const auto* e = static_cast<const RequestEntry*>(arg);
    dprintf_limited(requestStream().peerKey(), D_ALWAYS,
                    "%s: Request %s (%d) from %s refused: its handler %s is not built yet.\n", dprintf_command(),
                    e ? e->name : "?", command(), requestStream().userName(), e ? e->handler : "?");
    requestStream().skiprecord();
    return 1;
}

void fill_request_table(CommandTable* t) {
    if (!t) return;
    for (const RequestEntry& e : entries) register_request<UnbuiltRequest>(t, e.number);
}

namespace cmdriver {
TransActionCounter& counter_of(Machine* m) {
    cm* c = cm::thecm;
    static TransActionCounter no_process;
    return c ? c->peer_counter(m) : no_process;
}

string own_host() {
    char h[256] = {};
    if (gethostname(h, sizeof h - 1) != 0) return string();
    return string(h);
}

// The host a peer's request came from: this host for Unix-domain and
// loopback peers, else the name of the peer's address ("" when it has none).
string peer_host(const ZvStream& s) {
    const ZvPeerIdentity& id = s.identity();
    if (id.peerAddress.empty() || id.originAddress == "local") return own_host();
    struct sockaddr_storage ss = {};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, id.peerAddress.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        len = sizeof *v4;
        if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) {
            // A loopback address that names a machine is that machine (one
            // host playing several); any other is this host.
            if (ZvConfig::current()->machine(id.peerAddress)) return id.peerAddress;
            return own_host();
        }
    } else if (inet_pton(AF_INET6, id.peerAddress.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        len = sizeof *v6;
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return own_host();
    } else {
        return string();
    }
    char name[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0)
        return string();
    return string(name);
}

// Why the peer may not send the request; empty when it may.
string refusal(const ZvStream& s, const RequestEntry* e) {
    const ZvPeerIdentity& id = s.identity();
    string who = id.userName.empty() ? string("an unknown peer") : id.userName;
    if (!id.peerAddress.empty()) who += string("@") + id.peerAddress;
    if (!s.isDaemonUser()) return who + " is not a daemon of the cluster";
    string host = peer_host(s);
    ConfigRef c = ZvConfig::current();
    const ZvStanza* st = host.empty() ? nullptr : c->machine(host);
    if (!st) return who + " is not on a machine of the cluster";
    if (e->peer == RequestPeer::Schedd && !st->get_bool("schedd_runs_here"))
        return who + " is not on a schedd machine (" + host + ")";
    if (e->peer == RequestPeer::Startd && !st->get_bool("startd_runs_here"))
        return who + " is not on a startd machine (" + host + ")";
    if (e->peer == RequestPeer::RegionManager && st->get_int("region_manager") == 0)
        return who + " is not on a region manager machine (" + host + ")";
    return string();
}

// Counts a refused request on the peer machine and skips its record.
void refused(ZvStream& s, Machine* m) {
    TransActionCounter& c = counter_of(m);
    c.incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    c.incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
    s.skiprecord();
}

bool admit(ZvStream& s, Machine* m, const RequestEntry* e) {
    if (!e || e->peer == RequestPeer::User) return true;
    if (string why = refusal(s, e); !why.empty()) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "%s: Request %s (%d) refused: %s.\n", dprintf_command(), e->name,
                        e->number, why.c_str());
        refused(s, m);
        return false;
    }
    if ((e->peer == RequestPeer::Schedd || e->peer == RequestPeer::Startd || e->peer == RequestPeer::RegionManager) &&
        !dynamic_cast<cmMachine*>(m)) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "%s: Request %s (%d) from %s refused: the sender has no machine object.\n",
                        dprintf_command(), e->name, e->number, s.userName());
        refused(s, m);
        return false;
    }
    return true;
}

int drive(InboundTransAction& t, ZvStream& s, Machine* m, const RequestEntry* e, const char* me) {
    TransActionCounter& counter = counter_of(m);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", me, static_cast<void*>(&t),
             t.display_ref());
    t.arg = const_cast<RequestEntry*>(e);
    t.setLockFree(e && e->lock_free);
    counter.incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    if (t.commandFilter() == 0) {
        TransAction::Running running(&t);
        while (t.reExecute() == 0) {
        }
        Thread::loseControl();
    } else {
        dprintfx(0x88, 28, 1, "%1$s: Filter prevented transaction from executing.\n", dprintf_command());
    }
    int rc;
    if (t.getStatus() == 0) {
        counter.incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
        rc = 0;
    } else {
        rc = s.get_fd() >= 0 ? 1 : 0;
    }
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", me, static_cast<void*>(&t),
             t.display_ref() - 1);
    return rc;
}
}  // namespace cmdriver
