#include "cm/daemon/RequestTable.h"

#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/cm.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/NetRecordStream.h"

namespace {
constexpr bool HELD = false;
constexpr bool FREE = true;
constexpr RequestPeer D = RequestPeer::Daemon;
constexpr RequestPeer U = RequestPeer::User;

const RequestEntry entries[] = {
    {7, "JobNew", "JobNewCommand", FREE, D, 5},
    {8, "JobRemoved", "JobRemovedCommand", FREE, D, 5},
    {9, "JobStarted", "JobStartedCommand", FREE, D, 5},
    {10, "JobCompleted", "JobCompletedCommand", FREE, D, 5},
    {11, "JobRejected", "JobRejectedCommand", FREE, D, 5},
    {12, "JobVacated", "JobVacatedCommand", FREE, D, 5},
    {18, "QueryClusters", "QueryClusters", HELD, U, 5},
    {19, "ScheddInfo", "ScheddInfoInboundTransaction", FREE, D, 5},
    {20, "StartdInfo", "StartdInfoInboundTransaction", FREE, D, 5},
    {21, "CleanMachCmd", "CleanMachCommand", HELD, D, 5},
    {22, "ScheddReset", "ScheddResetCommand", HELD, D, 5},
    {23, "ScheddInfo", "ScheddInfoCommand", HELD, D, 5},
    {24, "ScheddShutdown", "ScheddShutdownCommand", HELD, D, 5},
    {27, "StartdShutdown", "StartdShutdownCommand", HELD, D, 5},
    {31, "QueryJobs", "QueryJobs", FREE, U, 5},
    {32, "QueryMachines", "QueryMachines", FREE, U, 5},
    {35, "ModifyJob", "ModifyJobInboundTransaction", HELD, U, 5},
    {38, "Prio", "PrioCommand", HELD, U, 5},
    {39, "Remove", "RemoveCommand", HELD, U, 5},
    {40, "Hold", "HoldCommand", HELD, U, 5},
    {41, "OrderUser", "OrderUserCommand", HELD, U, 5},
    {42, "OrderJob", "OrderJobCommand", HELD, U, 5},
    {45, "Drain", "DrainInboundTransaction", HELD, U, 5},
    {46, "Resume", "ResumeInboundTransaction", HELD, U, 5},
    {47, "Flush", "FlushInboundTransaction", HELD, U, 5},
    {82, "DaemonInfo", "DaemonInfoInboundTransaction", HELD, U, 5},
    {84, "Start", "StartCommand", HELD, U, 5},
    {85, "DrainClass", "DrainClassInboundTransaction", HELD, U, 5},
    {86, "ResumeClass", "ResumeClassInboundTransaction", HELD, U, 5},
    {90, "StepLimitCmd", "StepLimitInboundTransaction", HELD, D, 5},
    {93, "CkptUpdate", "CmCkptUpdateInboundTransaction", HELD, D, 5},
    {95, "PreemptJob", "PreemptJobInboundTransaction", HELD, U, 5},
    {98, "PreemptedJob", "JobPreemptedInboundTransaction", FREE, D, 5},
    {99, "ResumedJob", "JobResumedInboundTransaction", FREE, D, 5},
    {114, "StartingJob", "JobStartingInboundTransaction", FREE, D, 5},
    {119, "QueryClasses", "QueryClassesInboundTransaction", HELD, U, 5},
    {120, "SendAllAdapters", "SendAllAdaptersInboundTransaction", FREE, D, 5},
    {123, "MakeReservation", "MakeReservationInboundTransaction", HELD, U, 8},
    {124, "ChangeReservation", "ChangeReservationInboundTransaction", HELD, U, 8},
    {125, "RemoveReservation", "RemoveReservationInboundTransaction", HELD, U, 8},
    {126, "JobBind", "JobBindInboundTransaction", HELD, U, 8},
    {127, "QueryReservations", "QueryReservationsInboundTransaction", HELD, U, 8},
    {132, "ReservationSync", "ReservationSyncInboundTransaction", HELD, D, 8},
    {134, "RunScheduler", "RunSchedulerInboundTransaction", HELD, U, 5},
    {143, "MoveJob", "MoveJobInboundTransaction", HELD, U, 10},
    {147, "QueryJobSchedd", "QueryJobs", FREE, U, 5},
    {150, "QueryNimbrel", "QueryNimbrel", HELD, U, 9},
    {153, "sendFairShareData", "SendFairShareDataInboundTransaction", HELD, D, 2},
    {154, "QueryFairShare", "QueryFairShareInboundTransaction", HELD, U, 2},
    {155, "FairShareOrder", "FairShareOrderInboundTransaction", HELD, U, 2},
    {156, "MoveSpoolJobs", "MoveSpoolJobsInboundTransaction", HELD, D, 5},
    {169, "SendDaemonsRunsHere", "SendCMDaemonsRunsHereInboundTransaction", HELD, D, 5},
    {171, "RecurringJobArrived", "RecurringJobArrivedCommand", FREE, D, 5},
    {172, "MetaCmd", "MetaInboundTransaction", HELD, D, 10},
    {174, "RemoteJobRejected", "JobRejectedCommand", FREE, D, 5},
    {175, "RemoteJobStarted", "JobStartedCommand", FREE, D, 5},
    {176, "RemoteJobRemoved", "JobRemovedCommand", FREE, D, 5},
    {177, "RemoteJobVacated", "JobVacatedCommand", FREE, D, 5},
    {178, "RemoteJobCompleted", "JobCompletedCommand", FREE, D, 5},
    {179, "RemoteStartingJob", "JobStartingInboundTransaction", FREE, D, 5},
    {180, "RemoteScheddReset", "ScheddResetCommand", HELD, D, 5},
    {183, "DistributeFailCmd", "DistributeFailInboundTransaction", HELD, D, 10},
    {184, "PollingLocalCMCmd", "PollingLocalCMInboundTransaction", HELD, D, 10},
    {185, "LocalCMResetCmd", "LocalCMResetInboundTransaction", HELD, D, 10},
    {186, "LocalCMShutdownCmd", "LocalCMShutdownInboundTransaction", HELD, D, 10},
    {206, "SendHeartbeatStatus", "HeartbeatStatusInboundTransaction", FREE, D, 5},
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
    dprintfx(D_ALWAYS, "%s: Request %s (%d) from %s refused: its handler %s is not built yet.\n",
             dprintf_command(), e ? e->name : "?", command(), requestStream().userName(),
             e ? e->handler : "?");
    requestStream().skiprecord();
    return 1;
}

int UnbuiltRequest::set_thread_control() {
    const auto* e = static_cast<const RequestEntry*>(arg);
    if (e && e->lock_free) return Thread::loseControl();
    return InboundTransAction::set_thread_control();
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

bool connected(ZvStream& s) { return s.get_fd() >= 0; }

bool peer_allowed(ZvStream& s, Machine* m, const RequestEntry* e) {
    if (!e || e->peer != RequestPeer::Daemon || s.isDaemonUser()) return true;
    TransActionCounter& c = counter_of(m);
    c.incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    c.incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
    const ZvPeerIdentity& id = s.identity();
    dprintfx(D_ALWAYS, "%s: Request %s (%d) refused: %s%s%s is not a daemon of the cluster.\n", dprintf_command(),
             e->name, e->number, id.userName.empty() ? "an unknown peer" : id.userName.c_str(),
             id.peerAddress.empty() ? "" : "@", id.peerAddress.c_str());
    s.skiprecord();
    return false;
}
}  // namespace cmdriver
