#include "cm/handlers/Install.h"

#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/cm.h"
#include "cm/handlers/FairShareRequests.h"
#include "cm/handlers/JobReports.h"
#include "cm/handlers/Heartbeats.h"
#include "cm/handlers/MachineCleanup.h"
#include "cm/handlers/NewJobs.h"
#include "cm/handlers/RecordLimits.h"
#include "cm/handlers/ScheddRequests.h"
#include "cm/handlers/SpoolMoves.h"
#include "cm/handlers/StatusReports.h"
#include "cm/handlers/StepLimits.h"
#include "cm/handlers/StepOrders.h"

namespace cmhandlers {

void install(cm& daemon) {
    // The orders about a step that the records ask for.
    static StepOrders orders;
    daemon.services.handlers.fill(&orders);
    CommandTable* t = daemon.commandTable();
    // New jobs.
    register_request<JobNewCommand>(t, 7);
    register_request<RecurringJobArrivedCommand>(t, 171);
    // The schedd's reports on its steps.
    register_job_reports(t);
    register_request<MoveSpoolJobsInboundTransaction>(t, 156);
    // The schedd's own state.
    register_request<ScheddInfoInboundTransaction>(t, 19);
    register_request<ScheddResetCommand>(t, 22);
    register_request<ScheddInfoCommand>(t, 23);
    register_request<ScheddShutdownCommand>(t, 24);
    register_request<ScheddResetCommand>(t, 180);
    // The machines' state: startds, the region manager, the masters.
    register_request<StartdInfoInboundTransaction>(t, 20);
    register_request<CleanMachCommand>(t, 21);
    register_request<StartdShutdownCommand>(t, 27);
    register_request<StepLimitInboundTransaction>(t, 90);
    register_request<SendAllAdaptersInboundTransaction>(t, 120);
    register_request<SendCMDaemonsRunsHereInboundTransaction>(t, 169);
    register_request<HeartbeatStatusInboundTransaction>(t, 206);
    // Fair share.
    register_request<SendFairShareDataInboundTransaction>(t, FAIRSHARE_DATA_REQUEST);
    register_request<QueryFairShareInboundTransaction>(t, FAIRSHARE_QUERY_REQUEST);
    register_request<FairShareOrderInboundTransaction>(t, FAIRSHARE_ORDER_REQUEST);
    record_limits::install(t);
}

}  // namespace cmhandlers
