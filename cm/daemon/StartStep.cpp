/*
 * Turns a step into a started one, and undoes that when its start order is given up. start_step
 * takes the step out of the queues, makes it Pending, stamps its times, files it again, rebuilds
 * its machine names and queues an order that carries this starter. start_abandoned leads a step
 * that is still Pending back to Idle; it takes its own locks, where start_step relies on its
 * caller's.
 */
#include "cm/daemon/StartStep.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>

#include "cm/daemon/StepQueueHelpers.h"
#include "cm/daemon/StepQueues.h"
#include "cm/machines/MachineMarks.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/HandlerOrders.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/StepMachines.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/StepVars.h"

namespace {
const char* sid(cmStep* s) { return s->id().c_str(); }

// The line numbers the step-lock traces of an aborted start report.
constexpr int REINIT_LOCK_LINE = 777;
constexpr int REINIT_UNLOCK_LINE = 799;

string local_text(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    char buf[64] = {0};
    localtime_r(&tt, &tmv);
    strftime(buf, sizeof buf, "%c", &tmv);
    return string(buf);
}

}  // namespace

// A limit of 3600 from 1700000000 gives 1700003600; a limit of 2000000000 from the same start
// gives 3700000000, which is above 2147483647 and is clamped to it. A negative start makes the sum
// smaller than the limit and also answers INT32_MAX. The "no limit" value -1 must be sorted out by
// the caller, as start_step does.
int32_t StepStarter::end_time(int64_t limit, int64_t start) {
    int64_t e = limit + start;
    if (e > INT32_MAX || e < limit) return INT32_MAX;
    if (e < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(e);
}

// An ordinary step gets 3; a scale-across step gets 110 where main_cluster answers true for it and
// 109 otherwise.
int StepStarter::start_request(cmStep* s) {
    if (!(s->stepVars()->flags & StepVars::SCALE_ACROSS)) return 3;
    return service<ScaleAcrossService>().main_cluster(s) ? 110 : 109;
}

const std::vector<cmMachine*>& StepStarter::refresh_machine_list(cmStep* s) {
    StepSubsystems& svc = step_subsystems();
    // The machines go into a list the thread keeps: each node's are
    // appended and kept where the thread's marks meet them first.
    thread_local std::vector<cmMachine*> machines;
    thread_local MachineMarks marks;
    machines.clear();
    {
        MachineMarks::Walk met(marks);
        UiList<Node>::cursor_t c = nullptr;
        for (Node* n = s->nodes.list().next(c); n; n = s->nodes.list().next(c)) {
            const size_t from = machines.size();
            svc.append_node_machines(n, machines);
            // Compacts the new tail in place. With nodes on A,B and then B,C, the second round
            // starts at from = 2, skips B as already met, moves C to index 2 and cuts the list to
            // A,B,C.
            size_t kept = from;
            for (size_t i = from; i < machines.size(); ++i)
                if (met.first(machines[i])) machines[kept++] = machines[i];
            machines.resize(kept);
        }
    }
    // The names go into one block of their exact size: a started step
    // keeps them while it runs. The room is made for names as long as the
    // first, and fitted when they were not.
    NameList kept;
    if (!machines.empty()) {
        const string first = svc.machine_name(machines.front());
        kept.reserve(machines.size() * NameList::bytes_of(first.str().size()));
        kept.push_back(first);
        for (size_t i = 1; i < machines.size(); ++i) kept.push_back(svc.machine_name(machines[i]));
        kept.shrink_to_fit();
    }
    // Also assigned when no machine was found, so that names from an earlier start do not stay
    // behind.
    s->machines = std::move(kept);
    return machines;
}

void StepStarter::start_step(cmStep* s) {
    cmMachine::prefetch_step_filing(s, 1);
    bool debug = dprintf_flag_is_set(D_QUEUE);
    if (debug) {
        dprintfx(D_QUEUE, "Starting step %s\n", sid(s));
        stepq::dump_queues(s, "Queues before starting step\n");
    }
    // The step leaves the queues while it still has its old state, and comes back through
    // enqueue_step below once it is Pending and stamped.
    q_.dequeue_step(s);
    if (s->state != STATE_PENDING) s->changeState(STATE_PENDING);
    cmMachine::prefetch_step_filing(s, 2);
    int64_t t = Clock::now();
    StepVars* v = s->stepVars();
    bool sa = v->flags & StepVars::SCALE_ACROSS;
    ScaleAcrossStepData* sad = sa ? s->scaleAcrossData.get() : nullptr;
    // A scale-across step is marked dispatched here only if local_cluster() answers true, and then
    // with its requested start time, or 0 without scale-across data. The end times below count
    // from the clock in either case.
    if (!sa) {
        s->dispatched(t);
    } else if (service<ScaleAcrossService>().local_cluster()) {
        int64_t requested = 0;
        if (sad) {
            ReadGuard g(s->scaleAcrossLock);
            requested = sad->requestedStartTime;
        }
        dprintfx(D_FULLDEBUG, "SA: start_and_end_time is \"%s\".\n", local_text(t).c_str());
        dprintfx(D_FULLDEBUG, "SA: requested time is \"%s\".\n",
                 requested ? local_text(requested).c_str() : "UNKNOWN");
        s->dispatched(requested);
    }
    dprintfx(D_SCHED, "step %s dispatch time is %d\n", sid(s), static_cast<int>(t));
    s->softLimitSent = 0;
    int64_t hard = v->wallClockLimit();
    dprintfx(D_SCHED, "Step %s hard limit is %d\n", sid(s), static_cast<int>(hard));
    // -1 means no limit and leaves the end time field as it was.
    if (hard != -1) {
        s->expectedEndTime = end_time(hard, t);
        dprintfx(D_SCHED, "step %s end time is %d\n", sid(s), s->expectedEndTime);
    }
    int64_t t2 = Clock::now();
    int64_t soft = v->softWallClockLimit();
    dprintfx(D_SCHED, "Step %s soft limit is %d\n", sid(s), static_cast<int>(soft));
    if (soft != -1) {
        s->softLimitEndTime = end_time(soft, t2);
        dprintfx(D_SCHED, "step %s soft limit end time is %d\n", sid(s), s->softLimitEndTime);
    }
    if (!backfill_scheduler()) s->nonBackfillStart = 1;
    s->dispatchCount++;
    step_subsystems().manage_wallclockqueue(s);
    q_.enqueue_step(s);
    if (debug) stepq::dump_queues(s, "Queues after starting step\n");
    s->updateOldestZVVersion(refresh_machine_list(s));

    int request = start_request(s);
    std::vector<string> run_clusters;
    // Only a scale-across step has run clusters: another one does not make
    // its scale-across lock.
    if (sa && !(v->flags & StepVars::DISTRIBUTED) && sad) {
        // The names are copied so that the order is made after this lock is given back.
        ReadGuard g(s->scaleAcrossLock);
        for (const string& c : sad->runClusters) {
            dprintfx(D_SCHED, "SA: start_step() add cluster %s to run clusters\n", c.c_str());
            run_clusters.push_back(c);
        }
    }
    // Without an order nothing is queued, and the step stays filed as Pending.
    if (OutboundTransAction* order = service<HandlerOrders>().make_start_order(request, s, this, run_clusters))
        step_subsystems().queue_step_order(s, s->scheddMachine.get(), order);
}

void StepStarter::start_abandoned(cmStep* s, const char* order) {
    static const char* const me = "JobStartCommand::reInit";
    // Taken before the step's lock and, as a local, given back after it, so "Update Queues" is the
    // outer lock both ways.
    std::optional<UpdateQueuesLock> uq;
    if (update_queues_) uq.emplace(me, *update_queues_);
    s->contextLock(nullptr, me, REINIT_LOCK_LINE);
    // The state is tested under the lock because the step may have moved on since its order was
    // made; such a step is left as it is.
    if (s->state == STATE_PENDING) {
        q_.dequeue_step(s);
        stepq::out_of_class_queues(s);
        s->changeState(STATE_IDLE);
        q_.add_to_user(s);
        step_subsystems().manage_wallclockqueue(s);
        q_.enqueue_step(s);
        s->dispatched(0);
        dprintfx(D_SCHED, "%s: requests NEGOTIATOR CYCLE\n", me);
        // Calling an empty std::function would throw.
        if (tap_) tap_();
    } else {
        dprintfx(D_ALWAYS, "Step %s is not pending when %s command aborted.\n", sid(s), order);
    }
    s->contextUnLock(nullptr, me, REINIT_UNLOCK_LINE);
}
