/*
 * Follows a job through the daemon with two counts and encodes it for sending. activeSteps falls
 * as steps complete and at zero puts the job on the inactive queue; stepsInDaemon falls as steps
 * are terminated and at zero takes the job out of both that queue and the job path. Both counts
 * change under the job's lock, which comes after the job path's lock where the two are held
 * together.
 */
#include "cm/records/cmJob.h"

#include <cstdlib>
#include <new>

#include "cm/records/RecordServices.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/TransAction.h"

cmJob::cmJob() { (void)steps().initialize(); }

void cmJob::lock_counts(const char* op) {
    dprintfx(D_LOCK, " LOCK: Requested lock for cmJob for job %s in %s\n", name().c_str(), op);
    jobLock().p(op);
    dprintfx(D_LOCK, " LOCK: Acquired lock for cmJob for job %s in %s\n", name().c_str(), op);
}

void cmJob::unlock_counts(const char* op) {
    jobLock().v(op);
    dprintfx(D_LOCK, " LOCK: Released lock for cmJob for job %s in %s\n\n", name().c_str(), op);
}

void cmJob::job_new() {
    static const char* const op = "cmJob::job_new";
    // Called for each new step, though job_completed queues the job only when its active count has
    // reached zero.
    record_services().inactiveQueue().dequeue(this);
    lock_counts(op);
    ++stepsInDaemon;
    ++activeSteps;
    // These two numbers serve only the trace line below; they stay 0 when the job has no step or
    // its first step has no node.
    int min_instance = 0, tasks = 0;
    if (Step* s = firstStep()) {
        if (s->nodes.count() > 0) {
            Node* n = s->nodes.list().first()->element;
            min_instance = n->minInstances;
            tasks = n->initiatorCount(0);
        }
    }
    dprintfx(D_FULLDEBUG, "Job %s has %d active steps, min_instance %d, tasks # is %d\n", name().c_str(), activeSteps,
             min_instance, tasks);
    unlock_counts(op);
}

void cmJob::hold_for_filing() {
    static const char* const op = "cmJob::hold_for_filing";
    lock_counts(op);
    // activeSteps is left alone. With the hold at 1, a first step raises the count to 2 and its
    // termination brings it back to 1, so the job stays in the path until the hold itself is given
    // back.
    ++stepsInDaemon;
    unlock_counts(op);
}

int cmJob::job_completed() {
    static const char* const op = "cmJob::job_completed";
    lock_counts(op);
    --activeSteps;
    dprintfx(D_FULLDEBUG, "Job %s has %d active steps\n", name().c_str(), activeSteps);
    // A negative count means more completions than job_new calls, so it is caught before the test
    // for zero.
    if (activeSteps < 0) zvexcept("Invalid active job count of %d for Job %s.", activeSteps, name().c_str());
    if (activeSteps == 0) {
        if (!record_services().inactiveQueue().enqueue(this))
            zvexcept("Job %s already in inactive queue.", name().c_str());
        dprintfx(D_FULLDEBUG, "Job %s enqueued inactive\n", name().c_str());
    }
    // Copied while the lock is held, since another thread may change the count once it is
    // released.
    int n = activeSteps;
    unlock_counts(op);
    return n;
}

void cmJob::job_terminated() {
    static const char* const op = "cmJob::job_terminated";
    RecordServices& rs = record_services();
    // Leaving the job path may give up the last reference but this one.
    Ref<cmJob> keep(this, op);
    // The job path's lock before the job's, as in the step set-up that calls
    // job_new under the job path's lock.
    WriteGuard path(rs.jobPath().lock(), op, "jobpath");
    lock_counts(op);
    --stepsInDaemon;
    if (stepsInDaemon == 0) {
        rs.inactiveQueue().dequeue(this);
        // The path's reference goes; the caller's step still holds one.
        if (!rs.jobPath().do_dequeue(const_cast<char*>(name().c_str()))) {
            dprintfx(D_ALWAYS, "Job %s, at location %x, not in jobpath queue.", name().c_str(),
                     (unsigned)(uintptr_t)this);
            zvexcept("Job %s, at location %p, not in jobpath queue.", name().c_str(), (void*)this);
        }
        dprintfx(D_FULLDEBUG, "Job %s terminated\n", name().c_str());
    }
    // Locals are destroyed in reverse order after this: the path lock is released, then keep drops
    // its reference. The job therefore still exists for this unlock and its trace.
    unlock_counts(op);
}

Step* cmJob::getFirstCoscheduleStep(UiList<Step>::cursor_t& c) {
    // The base walk keeps its place in c, so the following getNextCoscheduleStep calls need the
    // same cursor. Null means that no unfinished step is left.
    Step* s = Job::getFirstCoscheduleStep(c);
    while (s && Step::isFinished(s->state)) s = Job::getNextCoscheduleStep(c);
    return s;
}

Step* cmJob::getNextCoscheduleStep(UiList<Step>::cursor_t& c) {
    Step* s = Job::getNextCoscheduleStep(c);
    while (s && Step::isFinished(s->state)) s = Job::getNextCoscheduleStep(c);
    return s;
}

datum* cmJob::prepareMap(unsigned route_flag) {
    static const char* const op = "datum* cmJob::prepareMap(unsigned int)";
    // The low 24 bits select the transaction name, used only in messages: 0x05000012 gives 0x12.
    // The stream gets the whole flag.
    string tname = TransAction::transaction_name(route_flag & 0xffffff);
    datum* d = new (std::nothrow) datum;
    if (!d) {
        dprintfx(D_ALWAYS, "%s: SA: Unable to allocate a buffer to route %s data to for job %s.\n", op,
                 tname.c_str(), name().c_str());
        return nullptr;
    }
    bool ok;
    {
        NetRecordStream w(XDR_ENCODE);
        w.setRouteFlag(route_flag);
        w.setPeerVersion(212);
        // Without the job's lock: it guards only the counts, which are not
        // routed, and each step is routed under its own lock, which comes
        // before the job's.
        Element* e = this;
        ok = w.route(e);
        if (!ok)
            dprintfx(D_ALWAYS, "%s: SA: Routing of %s data to buffer failed for job %s.\n", op, tname.c_str(),
                     name().c_str());
        // The record is ended before its bytes are handed to the datum, and a failed ending skips
        // the hand-over.
        if (ok) ok = w.endofrecord(TRUE) && w.memory_to_datum(*d);
        // The stream closes here, before its buffer could be given up.
    }
    if (!ok) {
        std::free(d->dptr);
        delete d;
        return nullptr;
    }
    return d;
}
