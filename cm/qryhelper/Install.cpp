/*
 * Binds QueryJobs, the receiver of handed-over queries, to the daemon's requests, and binds
 * nothing else.
 */
#include "cm/qryhelper/Install.h"

#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/DaemonContext.h"
#include "cm/qryhelper/HandedQuery.h"

namespace cmqryhelper {

void install(DaemonContext& daemon) {
    RequestBinder b = daemon.request_binder();
    b.bind<QueryJobs>();
}

}  // namespace cmqryhelper
