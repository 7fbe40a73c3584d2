// The steps that invade a reservation as it takes its machines: every step
// of the daemon that would still run on them, and every start waiting in
// the start-and-preempt collection that is planned onto them. Preemptable
// ones are preempted, in the cluster's default method; the others are
// named for the set-up mail.
#include <algorithm>

#include "cm/preemption/JobStartPreemptCollection.h"
#include "cm/records/RecordServices.h"
#include "cm/records/cmStep.h"
#include "cm/reservations/Reservations.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/StepWrite.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"

namespace {

constexpr const char* kInvadingFn = "String cmReservation::preemptInvadingSteps()";

// The step's preemption record: preempted by the reservation until its end.
void record_preemption(cmStep* s, const string& reservation, int64_t end, int source) {
    StepWrite w(s, kInvadingFn);
    s->preemptedBy = reservation.c_str();
    s->preemptEventTime = Clock::now();
    s->preemptorEndTime = end;
    s->preemptEvent = 0;
    s->preemptStepKind = source;
    s->generatePreemptionLog();
}

}  // namespace

string Reservations::preemptInvadingSteps(cmReservation* r) {
    string text;
    const Settings st = settings();
    if (!st.preempt_invading || !r) return text;
    JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
    const int method = st.preempt_method;
    string rid;
    int64_t end;
    {
        ReadGuard g(r->lock, kInvadingFn, "Reservation");
        rid = r->rec.id;
        end = r->rec.end_time();
    }

    // The step path's lock ranks below the collection's and the steps':
    // the path is listed under its lock (each step held) and the steps are
    // looked at after it, under the collection's lock.
    std::vector<Ref<cmStep>> running;
    std::vector<Ref<cmStep>> starting;
    {
        ReadGuard cg(c.collection_lock(), kInvadingFn, "JobStartPreemptCollection");
        std::vector<Ref<cmStep>> path;
        {
            BTreeManager<cmStep, char>& steps = record_services().stepPath();
            ReadGuard g(steps.lock(), kInvadingFn, "global_steppath");
            planning::for_each(steps, [&path](cmStep* x) { path.emplace_back(x, kInvadingFn); });
        }
        for (Ref<cmStep>& ref : path) {
            cmStep* s = ref.get();
            Step::readLock(s, nullptr, kInvadingFn, __LINE__);
            bool take = s->state == STATE_PENDING || s->state == STATE_RUNNING;
            if (s->state == STATE_STARTING || s->state == STATE_RESUME_PENDING)
                take = c.findToBePreemptedStep(s) == c.sets.toBePreempted.end();
            if (take && step_overlaps(s, r, 0)) {
                if (!s->preemptable) {
                    dprintfx(D_ALWAYS, "RES: Nonpreemptable step %s overlaps with reservation %s.\n",
                             s->id().c_str(), rid.c_str());
                    text += s->id();
                    text += "\n";
                } else if (method != PREEMPT_SUSPEND || s->suspendable) {
                    dprintfx(D_RESERVATION | D_SCHED, "RES: Step %s in state %s will be preempted.\n",
                             s->id().c_str(), Step::stateName(s->state));
                    running.push_back(ref);
                }
            }
            Step::unlock(s, nullptr, kInvadingFn, __LINE__);
        }
    }

    WriteGuard cg(c.collection_lock(), kInvadingFn, "JobStartPreemptCollection");
    for (StartingCMStepContainer* sc : c.sets.startingSet) {
        cmStep* s = sc->step();
        if (!s) {
            dprintfx(D_LOCK, "%s: Attempt to lock null Step shared at line %d\n", kInvadingFn, __LINE__);
            continue;
        }
        // A step listed already is preempted once.
        if (std::any_of(running.begin(), running.end(), [s](const Ref<cmStep>& x) { return x.get() == s; }))
            continue;
        Step::readLock(s, nullptr, kInvadingFn, __LINE__);
        const bool take = s->preemptable && step_overlaps(s, r, 0);
        Step::unlock(s, nullptr, kInvadingFn, __LINE__);
        if (!take) continue;
        dprintfx(D_RESERVATION | D_SCHED, "RES: Step %s on JobStartPreemptCollection will be preempted.\n",
                 s->id().c_str());
        starting.emplace_back(s, kInvadingFn);
    }

    for (Ref<cmStep>& ref : running) {
        record_preemption(ref.get(), rid, end, 0);
        if (host_.preempt) host_.preempt(ref.get(), rid, method);
        else c.preemptForReservation(ref.get(), rid, method);
    }
    for (Ref<cmStep>& ref : starting) {
        cmStep* s = ref.get();
        // Found again: a preemption above may have ended its wait.
        auto pos = c.findStartingStep(s);
        if (pos == c.startingEnd()) continue;
        StartingCMStepContainer* sc = *pos;
        record_preemption(s, rid, end, 2);
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(sc, nullptr);
        c.preemptStartingCMStep(sc);
        StepWrite w(s, kInvadingFn);
        s->removeStartingPreemptingStep(nullptr);
        if (s->state == STATE_IDLE)
            if (Hard* h = c.scheduler()) h->virtual_unassign_step(s);
    }
    return text;
}
