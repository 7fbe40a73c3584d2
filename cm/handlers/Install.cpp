#include "cm/handlers/Install.h"

#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/cm.h"
#include "cm/handlers/ClassQuery.h"
#include "cm/handlers/DrainResume.h"
#include "cm/handlers/ExternalStart.h"
#include "cm/handlers/FairShareRequests.h"
#include "cm/handlers/JobReports.h"
#include "cm/handlers/Heartbeats.h"
#include "cm/handlers/HoldCancel.h"
#include "cm/handlers/MachineCleanup.h"
#include "cm/handlers/MachineQueries.h"
#include "cm/handlers/ModifyJob.h"
#include "cm/handlers/NewJobs.h"
#include "cm/handlers/PreemptRequests.h"
#include "cm/handlers/PrioFavour.h"
#include "cm/handlers/QueryJobs.h"
#include "cm/handlers/RecordLimits.h"
#include "cm/handlers/ReservationChanges.h"
#include "cm/handlers/ReservationQuerySync.h"
#include "cm/handlers/ReservationRequests.h"
#include "cm/handlers/ScheddReport.h"
#include "cm/handlers/ScheddRequests.h"
#include "cm/handlers/SpoolMoves.h"
#include "cm/handlers/StatusReports.h"
#include "cm/handlers/StepLimits.h"
#include "cm/handlers/StepOrders.h"

namespace cmhandlers {

void install(DaemonContext& daemon) {
    // The orders about a step that the records ask for.
    static StepOrders orders;
    orders.daemon = &daemon;
    daemon.at_end([c = &daemon] {
        if (orders.daemon == c) orders.daemon = nullptr;
    });
    daemon.services().handlers.fill(&orders);
    RequestBinder b = daemon.request_binder();
    bind_requests(b);
    // The largest record of each request bound.
    record_limits::install(daemon.command_table());
}

void bind_requests(RequestBinder& b) {
    // New jobs.
    b.bind<JobNewCommand>();
    b.bind<RecurringJobArrivedCommand>();
    // The schedd's reports on its steps, and their state changes.
    bind_report<JobStartingInboundTransaction>(b);
    bind_report<JobStartedCommand>(b);
    bind_report<JobCompletedCommand>(b);
    bind_report<JobVacatedCommand>(b);
    bind_report<JobRemovedCommand>(b);
    bind_report<JobRejectedCommand>(b);
    bind_report<JobPreemptedInboundTransaction>(b);
    bind_report<JobResumedInboundTransaction>(b);
    b.bind<CmCkptUpdateInboundTransaction>();
    b.bind<MoveSpoolJobsInboundTransaction>();
    // The schedd's own state.
    b.bind<ScheddInfoInboundTransaction>();
    b.bind<ScheddResetCommand>();
    b.bind<ScheddInfoCommand>();
    b.bind<ScheddShutdownCommand>();
    // The machines' state: startds, the region manager, the masters.
    b.bind<StartdInfoInboundTransaction>();
    b.bind<CleanMachCommand>();
    b.bind<StartdShutdownCommand>();
    b.bind<StepLimitInboundTransaction>();
    b.bind<SendAllAdaptersInboundTransaction>();
    b.bind<SendCMDaemonsRunsHereInboundTransaction>();
    b.bind<HeartbeatStatusInboundTransaction>();
    // Fair share.
    b.bind<SendFairShareDataInboundTransaction>();
    b.bind<QueryFairShareInboundTransaction>();
    b.bind<FairShareOrderInboundTransaction>();
    // Job control: users' and administrators' requests on steps, and on
    // the scheduler.
    b.bind<HoldCommand>();
    b.bind<RemoveCommand>();
    b.bind<PrioCommand>();
    b.bind<OrderJobCommand>();
    b.bind<OrderUserCommand>();
    b.bind<PreemptJobInboundTransaction>();
    b.bind<RunSchedulerInboundTransaction>();
    b.bind<DaemonInfoInboundTransaction>();
    // The job query.
    b.bind<QueryJobs>();
    // Machine and cluster queries.
    b.bind<QueryMachines>();
    b.bind<QueryClusters>();
    b.bind<QueryClassesInboundTransaction>();
    // Job modification.
    b.bind<ModifyJobInboundTransaction>();
    // The external start.
    b.bind<StartCommand>();
    // Advance reservations.
    b.bind<MakeReservationInboundTransaction>();
    b.bind<JobBindInboundTransaction>();
    // Drain, resume and flush of a machine and its classes.
    b.bind<DrainInboundTransaction>();
    b.bind<ResumeInboundTransaction>();
    b.bind<FlushInboundTransaction>();
    b.bind<DrainClassInboundTransaction>();
    b.bind<ResumeClassInboundTransaction>();
    // Changing and removing reservations.
    b.bind<ChangeReservationInboundTransaction>();
    b.bind<RemoveReservationInboundTransaction>();
    // The reservation query and the schedd's reservation exchange.
    b.bind<QueryReservationsInboundTransaction>();
    b.bind<ReservationSyncInboundTransaction>();
}

}  // namespace cmhandlers
