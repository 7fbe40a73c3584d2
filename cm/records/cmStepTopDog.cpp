// Top-dog marks of a step, its torus partition and requirements, the
// schedule-for-now mark of a coscheduled job, and the central manager's
// checkpoint updates.
#include <ctime>

#include "cm/records/ContextExprSource.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/TorusService.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/Expr.h"
#include "zvapi/core/Log.h"

// Compares the start time the scheduler now plans with the one the last setTopDogData stored, so
// it has to run before setTopDogData replaces the mark and the time; called afterwards it would
// report no change.
void cmStep::printTopDogData(TopDog* td) {
    if (!dprintf_flag_is_set(D_SCHED)) return;
    int64_t start = running_scheduler().topdog_start_time(td);
    char buf[64];
    time_t t = static_cast<time_t>(start);
    const char* s = ctime_r(&t, buf);
    // ctime_r ends its text with a newline and the log formats carry none, so the fallback has to
    // supply one.
    if (!s) s = "\n";
    if (!topDogMark) {
        dprintfx(D_SCHED, "TD: Step %s is a new top dog. Start time is %s", id().c_str(), s);
        return;
    }
    // A stored start of 1000 and a new one of 1060 give d = 60, logged as an increase by 60; a new
    // one of 940 gives -60, logged as a decrease by 60.
    int32_t d = static_cast<int32_t>(start) - static_cast<int32_t>(estimatedStartTime());
    if (d == 0)
        dprintfx(D_SCHED, "TD: Step %s remains a top dog, no change in start time. Start time is %s", id().c_str(), s);
    else if (d > 0)
        dprintfx(D_SCHED, "TD: Step %s remains a top dog, start time increased by %d seconds. Start time is %s",
                 id().c_str(), d, s);
    else
        dprintfx(D_SCHED, "TD: Step %s remains a top dog, start time decreased by %d seconds. Start time is %s",
                 id().c_str(), -d, s);
}

void cmStep::setTopDogData(TopDog* td) {
    topDogMark = 1;
    // The pointer is kept only when the scheduler says td persists, so topDog may be null while
    // topDogMark is 1.
    topDog = running_scheduler().topdog_persists(td) ? td : nullptr;
    estimatedStartTime(running_scheduler().topdog_start_time(td));
}

void cmStep::clearTopDogData() {
    topDogMark = 0;
    topDog = nullptr;
    estimatedStartTime(0);
}

bool cmStep::jxRequirementsSatisfied(cmJxBP* bp) {
    const string req = stepVars()->jxRequirements.str();
    if (req.empty()) return true;
    // The requirements text is parsed on its own: it can only be the
    // statement's operand, and no buffer bounds its length.
    ExprError err;
    ExprStatement* stmt = scan_user_expr("jx_requirements", req.c_str(), &err);
    string text = string("jx_requirements = ") + req;
    dprintfx(D_SCHED, "%s \n", text.c_str());
    TorusService& svc = service<TorusService>();
    dprintfx(D_SCHED, "%s C-node memory = %lld mb\n", svc.bp_name(bp).c_str(),
             static_cast<long long>(svc.bp_real_memory(bp)));
    int result = 1;
    if (!stmt) {
        result = 0;
    } else {
        const ExprContext* ctx = svc.bp_variables(bp);
        // A negative return means the expression could not be evaluated for this partition; that
        // counts as not satisfied, as does text that fails to parse.
        if (evaluate_bool(stmt, result, {ctx}) < 0) {
            dprintfx(D_SCHED, "\tjx_requirements cannot yet be determined for step %s\n", id().c_str());
            result = 0;
        }
        free_expr(stmt);
    }
    return result == 1;
}

bool cmStep::interferingPartitionsAreFree() {
    TorusService& svc = service<TorusService>();
    for (int i = 0; i < interferingPartitions.size(); ++i) {
        cmJxPartition* p = svc.find_partition(interferingPartitions[i]);
        // A listed partition that cannot be found does not block the step, and an empty list gives
        // true.
        if (p && !svc.partition_free(p)) return false;
    }
    return true;
}

namespace {
// The value goes to the whole coscheduled set of the job, whichever of its steps is passed in.
// Without a cmJob nothing is marked.
void schedule_for_now(cmStep* s, unsigned char v) {
    cmJob* j = dynamic_cast<cmJob*>(s->job());
    if (!j) return;
    UiList<Step>::cursor_t c = nullptr;
    for (Step* x = j->getFirstCoscheduleStep(c); x; x = j->getNextCoscheduleStep(c))
        static_cast<cmStep*>(x)->scheduleForNow = v;
}
}  // namespace

void cmStep::turnOnScheduleForNowOnCoscheduleStep() { schedule_for_now(this, 1); }
void cmStep::turnOffScheduleForNowOnCoscheduleStep() { schedule_for_now(this, 0); }
