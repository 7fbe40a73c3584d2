#include "cm/records/CmCkptUpdateData.h"

#include "cm/records/StepSubsystems.h"
#include "cm/records/cmStep.h"

int CmCkptUpdateData::processCkptStart(Step* s) {
    int rc = CkptUpdateData::processCkptStart(s);
    if (cmStep* cs = dynamic_cast<cmStep*>(s)) step_subsystems().dequeue_wallclock(cs);
    return rc;
}

int CmCkptUpdateData::processCkptEnd(Step* s) {
    int rc = CkptUpdateData::processCkptEnd(s);
    cmStep* cs = dynamic_cast<cmStep*>(s);
    if (!cs) return rc;
    int64_t d = static_cast<int64_t>(endTime) - startTime;
    if (d > 0) {
        int32_t dd = d > 2147483647LL ? 2147483647 : static_cast<int32_t>(d);
        cs->adj_expected_end_time(dd);
        cs->adj_soft_limit_end_time(dd);
    }
    step_subsystems().manage_wallclockqueue(cs);
    return rc;
}
