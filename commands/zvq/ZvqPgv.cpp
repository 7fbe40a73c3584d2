// Workload-manager statistics (-w): for each running step, the statistics
// of the step on each of its machines, from the machine's startd.
#include "commands/lib/CmdMessages.h"
#include "commands/zvq/Zvq.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/api/ZvQueryJobs.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/Step.h"

namespace {

// No startd of this system serves the statistics query yet: every machine
// asked is reported as a failed query.
void startd_failed(const char* host) {
    dprintfx(0x83, 15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, "Zorv_startd", host);
    set_rc(1);
}

}  // namespace

int ProcessPgvStat(char** hosts, char**) {
    startd_failed(hosts && hosts[0] ? hosts[0] : "");
    return -1;
}

int ProcessJobsForPgvStat(ZvQueryJobs* q) {
    if (!q) {
        set_rc(1);
        return -1;
    }
    int count = 0, status = 0;
    Job* j = q->getObjs(ZvQueryJobs::DAEMON_CM, activeCM, &count, &status);
    if (!j) {
        dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        return 0;
    }
    bool found = false;
    for (; j; j = q->nextObj()) {
        StepList::cursor_t c = nullptr;
        while (Step* s = j->steps().next(c)) {
            if (s->state != STATE_RUNNING) continue;
            found = true;
            dprintfx(0x83, 14, 444, "===== Job Step %1$s =====\n", s->id().c_str());
            for (auto it = s->machines.begin(); it != s->machines.end(); ++it) startd_failed((*it).c_str());
        }
    }
    if (!found) dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
    return 0;
}
