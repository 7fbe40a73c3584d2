/*
 * Applies a checkpoint's start and end to a step and to its place on the wall-clock queues, and
 * judges whether an update may be applied. Both process calls run the base class's handling first
 * and return its code; the queue work is done just for steps that are a cmStep. check changes
 * nothing but `why`: it tests the sender, then the event, then the times, and the first failure
 * decides the answer.
 */
#include "cm/records/CmCkptUpdateData.h"

#include "cm/machines/cmMachine.h"
#include "cm/records/StepMachines.h"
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
    // Subtracted in 64 bits, so that times far apart can't overflow; a duration of zero or less
    // leaves the end times alone.
    int64_t d = static_cast<int64_t>(endTime) - startTime;
    if (d > 0) {
        int32_t dd = d > 2147483647LL ? 2147483647 : static_cast<int32_t>(d);
        cs->adj_expected_end_time(dd);
        cs->adj_soft_limit_end_time(dd);
    }
    // Comes after the adjustments, so that the step is filed by its new end times; it runs even
    // when the duration moved nothing.
    step_subsystems().manage_wallclockqueue(cs);
    return rc;
}

CmCkptUpdateData::Check CmCkptUpdateData::check(cmStep* s, const Machine* from, time_t now, string& why) const {
    // A null `from` matches nothing here or below and ends as NOT_A_SENDER.
    bool sender = from && s->scheddMachine.get() && static_cast<const Machine*>(s->scheddMachine.get()) == from;
    if (!sender && from)
        each_step_machine_task(s, [&](const StepMachineTasks& t) {
            if (static_cast<const Machine*>(t.machine) == from) sender = true;
            return !sender;
        });
    if (!sender && from) {
        if (cmMachine* r = s->run_mach.first(); r && static_cast<const Machine*>(r) == from) sender = true;
    }
    if (!sender) {
        why = "its sender neither runs the step nor is its schedd";
        return NOT_A_SENDER;
    }
    if (event < CKPT_START || event > CKPT_START_FAIL) {
        why = string::format("event %d is unknown", event);
        return BAD_EVENT;
    }
    // With now at 1000 a time of 1300 passes and 1301 is refused.
    const int64_t latest = static_cast<int64_t>(now) + MAX_CLOCK_AHEAD;
    auto bad = [&](int64_t t) { return t <= 0 || t > latest; };
    // Other known events pass without a look at their times.
    bool times_used = event == CKPT_START || event == CKPT_END;
    if (times_used && (bad(startTime) || (event == CKPT_END && (bad(endTime) || endTime < startTime)))) {
        why = string::format("its times (start %d, end %d) are out of range", startTime, endTime);
        return BAD_TIMES;
    }
    return ACCEPTED;
}
