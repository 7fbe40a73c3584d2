#include "cm/daemon/StartStep.h"

#include <ctime>

#include "cm/daemon/StepQueues.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/StepVars.h"

namespace {
int configured_type() { return ZvConfig::this_cluster->scheduler_type(); }
bool no_cluster() { return false; }
const char* sid(cmStep* s) { return s->id().c_str(); }
string local_text(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    char buf[64] = {0};
    localtime_r(&tt, &tmv);
    strftime(buf, sizeof buf, "%c", &tmv);
    return string(buf);
}
}  // namespace

OutboundTransAction* (*StepStarter::make_start_order)(cmStep*, int) = nullptr;
int (*StepStarter::scheduler_type)() = configured_type;
bool (*StepStarter::scale_across_main)() = no_cluster;
bool (*StepStarter::scale_across_local)() = no_cluster;

int32_t StepStarter::end_time(int64_t limit, int64_t start) {
    int64_t e = limit + start;
    if (e > INT32_MAX || e < limit) return INT32_MAX;
    if (e < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(e);
}

int StepStarter::start_request(cmStep* s) {
    if (!(s->stepVars()->flags & StepVars::SCALE_ACROSS)) return 3;
    return scale_across_main() ? 110 : 109;
}

void StepStarter::start_step(cmStep* s) {
    dprintfx(D_QUEUE, "Starting step %s\n", sid(s));
    q_.dequeue_step(s);
    if (s->state != 1) s->changeState(1);
    int64_t t = ::time(nullptr);
    StepVars* v = s->stepVars();
    bool sa = v->flags & StepVars::SCALE_ACROSS;
    if (!sa) {
        s->dispatched(t);
    } else if (scale_across_local()) {
        int64_t requested = 0;  // the scale-across data carries no requested time yet
        dprintfx(D_FULLDEBUG, "SA: start_and_end_time is \"%s\".\n", local_text(t).c_str());
        dprintfx(D_FULLDEBUG, "SA: requested time is \"%s\".\n",
                 requested ? local_text(requested).c_str() : "UNKNOWN");
        s->dispatched(requested);
    }
    dprintfx(D_SCHED, "step %s dispatch time is %d\n", sid(s), static_cast<int>(t));
    s->softLimitSent = 0;
    int64_t hard = v->wallClockLimit();
    dprintfx(D_SCHED, "Step %s hard limit is %d\n", sid(s), static_cast<int>(hard));
    if (hard != -1) {
        s->expectedEndTime = end_time(hard, t);
        dprintfx(D_SCHED, "step %s end time is %d\n", sid(s), s->expectedEndTime);
    }
    int64_t t2 = ::time(nullptr);
    int64_t soft = v->softWallClockLimit();
    dprintfx(D_SCHED, "Step %s soft limit is %d\n", sid(s), static_cast<int>(soft));
    if (soft != -1) {
        s->softLimitEndTime = end_time(soft, t2);
        dprintfx(D_SCHED, "step %s soft limit end time is %d\n", sid(s), s->softLimitEndTime);
    }
    s->dispatchCount++;
    step_subsystems().manage_wallclockqueue(s);
    q_.enqueue_step(s);
    dprintfx(D_QUEUE, "Queues after starting step\n");
    s->updateOldestZVVersion();
    int request = start_request(s);
    OutboundTransAction* order = make_start_order ? make_start_order(s, request) : nullptr;
    if (order) step_subsystems().queue_step_order(s, s->scheddMachine.get(), order);
}
