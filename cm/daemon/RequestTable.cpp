#include "cm/daemon/RequestTable.h"

#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/cm.h"
#include "cm/machines/MachineServices.h"
#include "cm/machines/cmMachine.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/config/ZvConfig.h"

#include <cxxabi.h>

#include <cstdlib>
#include <iterator>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr unsigned HELD = LOCK_CONTROL;
constexpr unsigned FREE = LOCKS_NONE;
constexpr RequestPeer D = RequestPeer::Daemon;
constexpr RequestPeer S = RequestPeer::Schedd;
constexpr RequestPeer T = RequestPeer::Startd;
constexpr RequestPeer U = RequestPeer::User;
constexpr RequestPeer R = RequestPeer::RegionManager;

const RequestEntry entries[] = {
    {CMD_JOB_NEW, "JobNew", "JobNewCommand", FREE, S},
    {CMD_JOB_REMOVED, "JobRemoved", "JobRemovedCommand", FREE, S, CMD_JOB_REMOVED},
    {CMD_JOB_STARTED, "JobStarted", "JobStartedCommand", FREE, S, CMD_JOB_STARTED},
    {CMD_JOB_COMPLETED, "JobCompleted", "JobCompletedCommand", FREE, S, CMD_JOB_COMPLETED},
    {CMD_JOB_REJECTED, "JobRejected", "JobRejectedCommand", FREE, S, CMD_JOB_REJECTED},
    {CMD_JOB_VACATED, "JobVacated", "JobVacatedCommand", FREE, S, CMD_JOB_VACATED},
    {CMD_QUERY_CLUSTERS, "QueryClusters", "QueryClusters", HELD, U},
    {CMD_SCHEDD_INFO, "ScheddInfo", "ScheddInfoInboundTransaction", FREE, S},
    {CMD_STARTD_INFO, "StartdInfo", "StartdInfoInboundTransaction", FREE, T},
    {CMD_CLEAN_MACHINE, "CleanMachCmd", "CleanMachCommand", HELD, D},
    {CMD_SCHEDD_RESET, "ScheddReset", "ScheddResetCommand", HELD, S},
    {CMD_SCHEDD_INFO_COMMAND, "ScheddInfo", "ScheddInfoCommand", HELD, S},
    {CMD_SCHEDD_SHUTDOWN, "ScheddShutdown", "ScheddShutdownCommand", HELD, S},
    {CMD_STARTD_SHUTDOWN, "StartdShutdown", "StartdShutdownCommand", HELD, T},
    {CMD_QUERY_JOBS, "QueryJobs", "QueryJobs", FREE, U},
    {CMD_QUERY_MACHINES, "QueryMachines", "QueryMachines", FREE, U},
    {CMD_MODIFY_JOB, "ModifyJob", "ModifyJobInboundTransaction", HELD, U},
    {CMD_PRIO, "Prio", "PrioCommand", HELD | LOCK_UPDATE_QUEUES, U},
    {CMD_REMOVE, "Remove", "RemoveCommand", HELD, U},
    {CMD_HOLD, "Hold", "HoldCommand", HELD | LOCK_UPDATE_QUEUES, U},
    {CMD_ORDER_USER, "OrderUser", "OrderUserCommand", HELD | LOCK_UPDATE_QUEUES, U},
    {CMD_ORDER_JOB, "OrderJob", "OrderJobCommand", HELD | LOCK_UPDATE_QUEUES, U},
    {CMD_DRAIN, "Drain", "DrainInboundTransaction", HELD, U},
    {CMD_RESUME, "Resume", "ResumeInboundTransaction", HELD, U},
    {CMD_FLUSH, "Flush", "FlushInboundTransaction", HELD, U},
    {CMD_DAEMON_INFO, "DaemonInfo", "DaemonInfoInboundTransaction", HELD, U},
    {CMD_START, "Start", "StartCommand", HELD, U},
    {CMD_DRAIN_CLASS, "DrainClass", "DrainClassInboundTransaction", HELD, U},
    {CMD_RESUME_CLASS, "ResumeClass", "ResumeClassInboundTransaction", HELD, U},
    {CMD_STEP_LIMIT, "StepLimitCmd", "StepLimitInboundTransaction", HELD, T},
    {CMD_CKPT_UPDATE, "CkptUpdate", "CmCkptUpdateInboundTransaction", HELD, T},
    {CMD_PREEMPT_JOB, "PreemptJob", "PreemptJobInboundTransaction", HELD | LOCK_UPDATE_QUEUES, U},
    {CMD_JOB_PREEMPTED, "PreemptedJob", "JobPreemptedInboundTransaction", FREE, S, CMD_JOB_PREEMPTED},
    {CMD_JOB_RESUMED, "ResumedJob", "JobResumedInboundTransaction", FREE, S, CMD_JOB_RESUMED},
    {CMD_JOB_STARTING, "StartingJob", "JobStartingInboundTransaction", FREE, S, CMD_JOB_STARTING},
    {CMD_QUERY_CLASSES, "QueryClasses", "QueryClassesInboundTransaction", FREE, U},
    {CMD_SEND_ALL_ADAPTERS, "SendAllAdapters", "SendAllAdaptersInboundTransaction", FREE, T},
    {CMD_MAKE_RESERVATION, "MakeReservation", "MakeReservationInboundTransaction", HELD, U},
    {CMD_CHANGE_RESERVATION, "ChangeReservation", "ChangeReservationInboundTransaction", HELD, U},
    {CMD_REMOVE_RESERVATION, "RemoveReservation", "RemoveReservationInboundTransaction", HELD, U},
    {CMD_JOB_BIND, "JobBind", "JobBindInboundTransaction", HELD, U},
    {CMD_QUERY_RESERVATIONS, "QueryReservations", "QueryReservationsInboundTransaction", HELD, U},
    {CMD_RESERVATION_SYNC, "ReservationSync", "ReservationSyncInboundTransaction", HELD, S},
    {CMD_RUN_SCHEDULER, "RunScheduler", "RunSchedulerInboundTransaction", HELD, U},
    {CMD_MOVE_JOB, "MoveJob", "MoveJobInboundTransaction", HELD, U},
    {CMD_QUERY_JOB_SCHEDD, "QueryJobSchedd", "QueryJobs", FREE, U},
    {CMD_QUERY_NIMBREL, "QueryNimbrel", "QueryNimbrel", HELD, U},
    {CMD_FAIRSHARE_DATA, "sendFairShareData", "SendFairShareDataInboundTransaction", HELD, S},
    {CMD_QUERY_FAIRSHARE, "QueryFairShare", "QueryFairShareInboundTransaction", HELD, U},
    {CMD_FAIRSHARE_ORDER, "FairShareOrder", "FairShareOrderInboundTransaction", HELD, U},
    {CMD_MOVE_SPOOL_JOBS, "MoveSpoolJobs", "MoveSpoolJobsInboundTransaction", HELD, S},
    {CMD_DAEMONS_RUNS_HERE, "SendDaemonsRunsHere", "SendCMDaemonsRunsHereInboundTransaction", HELD, D},
    {CMD_RECURRING_JOB_ARRIVED, "RecurringJobArrived", "RecurringJobArrivedCommand", FREE, S},
    {CMD_META, "MetaCmd", "MetaInboundTransaction", HELD, D},
    {CMD_REMOTE_JOB_REJECTED, "RemoteJobRejected", "JobRejectedCommand", FREE, S, CMD_JOB_REJECTED},
    {CMD_REMOTE_JOB_STARTED, "RemoteJobStarted", "JobStartedCommand", FREE, S, CMD_JOB_STARTED},
    {CMD_REMOTE_JOB_REMOVED, "RemoteJobRemoved", "JobRemovedCommand", FREE, S, CMD_JOB_REMOVED},
    {CMD_REMOTE_JOB_VACATED, "RemoteJobVacated", "JobVacatedCommand", FREE, S, CMD_JOB_VACATED},
    {CMD_REMOTE_JOB_COMPLETED, "RemoteJobCompleted", "JobCompletedCommand", FREE, S, CMD_JOB_COMPLETED},
    {CMD_REMOTE_STARTING_JOB, "RemoteStartingJob", "JobStartingInboundTransaction", FREE, S, CMD_JOB_STARTING},
    {CMD_REMOTE_SCHEDD_RESET, "RemoteScheddReset", "ScheddResetCommand", HELD, S},
    {CMD_DISTRIBUTE_FAIL, "DistributeFailCmd", "DistributeFailInboundTransaction", HELD, D},
    {CMD_POLLING_LOCAL_CM, "PollingLocalCMCmd", "PollingLocalCMInboundTransaction", HELD, D},
    {CMD_LOCAL_CM_RESET, "LocalCMResetCmd", "LocalCMResetInboundTransaction", HELD, D},
    {CMD_LOCAL_CM_SHUTDOWN, "LocalCMShutdownCmd", "LocalCMShutdownInboundTransaction", HELD, D},
    {CMD_HEARTBEAT_STATUS, "SendHeartbeatStatus", "HeartbeatStatusInboundTransaction", FREE, R},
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
    for (const RequestEntry& e : entries)
        t->set(e.number, e.name, &CommandDriver<UnbuiltRequest>::run, const_cast<RequestEntry*>(&e));
}

// ---- the daemon's rows

string handler_class_name(const std::type_info& t) {
    int status = 0;
    char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && d ? d : t.name();
    std::free(d);
    // A handler class is no template: its name is what follows the last
    // scope.
    size_t k = name.rfind("::");
    if (k != std::string::npos) name = name.substr(k + 2);
    return string(name.c_str());
}

RequestRows::RequestRows(DaemonContext* context)
    : rows_(std::begin(entries), std::end(entries)), bound_(rows_.size()) {
    for (RequestEntry& e : rows_) e.context = context;
}

int RequestRows::index(int number) const {
    for (size_t i = 0; i < rows_.size(); i++)
        if (rows_[i].number == number) return static_cast<int>(i);
    return -1;
}

const RequestEntry* RequestRows::row(int number) const {
    int i = index(number);
    return i < 0 ? nullptr : &rows_[i];
}

void RequestRows::fill(CommandTable* t) {
    if (!t) return;
    for (RequestEntry& e : rows_) t->set(e.number, e.name, &CommandDriver<UnbuiltRequest>::run, &e);
}

bool RequestRows::bind(CommandTable* t, int number, const string& cls, TransActionRun run, bool serves) {
    int i = index(number);
    if (i < 0) {
        faults_.push_back(string::format("%s is bound at %d, which has no row.", cls.c_str(), number));
        return false;
    }
    RequestEntry& e = rows_[i];
    if (cls != e.handler) {
        faults_.push_back(string::format("%s is bound at %s (%d), whose row names %s.", cls.c_str(), e.name,
                                         number, e.handler));
        return false;
    }
    if ((e.locks & SERVE_LOCKS) && !serves) {
        faults_.push_back(string::format("%s (%d) declares locks that %s cannot take: only a user request's "
                                         "serve runs under them.",
                                         e.name, number, cls.c_str()));
        return false;
    }
    if (!bound_[i].empty()) {
        faults_.push_back(string::format("%s is bound twice at %s (%d).", cls.c_str(), e.name, number));
        return false;
    }
    if (!t || t->set(number, e.name, run, &e) < 0) {
        faults_.push_back(string::format("%s (%d) is outside the request table.", e.name, number));
        return false;
    }
    bound_[i] = cls;
    return true;
}

const string& RequestRows::bound(int number) const {
    static const string none;
    int i = index(number);
    return i < 0 ? none : bound_[i];
}

std::vector<int> RequestRows::bound_numbers() const {
    std::vector<int> v;
    for (size_t i = 0; i < rows_.size(); i++)
        if (!bound_[i].empty()) v.push_back(rows_[i].number);
    return v;
}

std::vector<string> RequestRows::faults() const {
    std::vector<string> v = faults_;
    // A class bound somewhere serves every row that names it.
    for (size_t i = 0; i < rows_.size(); i++) {
        if (!bound_[i].empty()) continue;
        for (size_t j = 0; j < rows_.size(); j++)
            if (bound_[j] == rows_[i].handler) {
                v.push_back(string::format("%s (%d) names %s, which is bound at %d but not here.", rows_[i].name,
                                           rows_[i].number, rows_[i].handler, rows_[j].number));
                break;
            }
    }
    return v;
}

// ---- the declared locks

DeclaredLocks::DeclaredLocks(const RequestEntry* row, const char* who) {
    unsigned locks = row ? row->locks : LOCKS_NONE;
#ifndef NDEBUG
    if ((locks & LOCK_CONTROL) && !Thread::holdsControl())
        zvexcept("%s: the control lock is not held by the calling thread.", who ? who : "");
#endif
    if (locks & LOCK_SERVERPATH) serverpath_.emplace(serverpath_lock(), who);
    if (locks & LOCK_UPDATE_QUEUES) queues_.emplace(who);
}

DeclaredLocks::~DeclaredLocks() {
    queues_.reset();
    serverpath_.reset();
}

namespace cmdriver {
TransActionCounter& counter_of(Machine* m, const RequestEntry* e) {
    if (TransActionCounter* c = machine_counter(m)) return *c;
    if (e && e->context) return e->context->peer_counter(nullptr);
    static TransActionCounter no_daemon;
    return no_daemon;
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
void refused(ZvStream& s, Machine* m, const RequestEntry* e) {
    TransActionCounter& c = counter_of(m, e);
    c.incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    c.incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
    s.skiprecord();
}

bool admit(ZvStream& s, Machine* m, const RequestEntry* e) {
    if (!e || e->peer == RequestPeer::User) return true;
    if (string why = refusal(s, e); !why.empty()) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "%s: Request %s (%d) refused: %s.\n", dprintf_command(), e->name,
                        e->number, why.c_str());
        refused(s, m, e);
        return false;
    }
    if ((e->peer == RequestPeer::Schedd || e->peer == RequestPeer::Startd || e->peer == RequestPeer::RegionManager) &&
        !dynamic_cast<cmMachine*>(m)) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "%s: Request %s (%d) from %s refused: the sender has no machine object.\n",
                        dprintf_command(), e->name, e->number, s.userName());
        refused(s, m, e);
        return false;
    }
    return true;
}

int drive(InboundTransAction& t, ZvStream& s, Machine* m, const RequestEntry* e, const char* me) {
    TransActionCounter& counter = counter_of(m, e);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", me, static_cast<void*>(&t),
             t.display_ref());
    t.arg = const_cast<RequestEntry*>(e);
    t.setLockFree(e && e->lock_free());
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
