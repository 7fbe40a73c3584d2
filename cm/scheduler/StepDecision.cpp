// One decision of the backfill pass: the eligibility tests, then a
// placement now (virtual space 0) handed to the start path, or preemption
// planning, or a top dog's claim on future resources. Every outcome leaves
// the step's why-not explanation.
#include <vector>

#include "cm/scheduler/DstgSchedHelper.h"
#include "cm/daemon/cm.h"
#include "cm/machines/ScheduleResult.h"
#include "cm/records/ClassRec.h"
#include "cm/records/PreemptionService.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "cm/scheduler/StepWrite.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/StepVars.h"

namespace {

const char* const kFn = "void Hard::do_dispatching_schedule_step(cmStep*, int&, int64_t&, cmReservation*)";
const char* const kNotNow = "Not enough resources to start now.\n";

// The refusal of a top dog past the global limit, made once a limit.
const string& top_dog_limit_text(int limit) {
    // Thread-local, so the returned reference is not shared between threads; the text holds until
    // the same thread asks with another limit. The test for an empty text makes the first call
    // build it even for a limit of -1.
    thread_local int made_for = -1;
    thread_local string text;
    if (made_for != limit || text.empty()) {
        text = plain_format("This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n", limit);
        made_for = limit;
    }
    return text;
}

bool scale_across_step(cmStep* s) { return s->hasStepVars() && (s->stepVars()->flags & StepVars::SCALE_ACROSS); }

// The first step of the step's job carries the job-map mark.
bool job_map_received(cmStep* s) {
    cmJob* j = dynamic_cast<cmJob*>(s->job());
    if (!j) return false;
    UiList<Step>::cursor_t c = nullptr;
    Step* first = j->steps().list().next(c);
    cmStep* f = dynamic_cast<cmStep*>(first);
    return f && f->hasStepVars() && (f->stepVars()->flags & StepVars::DISTRIBUTED);
}

// Some step of the step's job stages data in or out, or uses staged data.
bool job_stages_data(cmStep* s) {
    constexpr unsigned marks = StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND | StepVars::USES_STAGED_DATA;
    Job* j = s->job();
    if (!j) return s->hasStepVars() && (s->stepVars()->flags & marks);
    UiList<Step>::cursor_t c = nullptr;
    for (Step* x = j->steps().next(c); x; x = j->steps().next(c))
        if (x->hasStepVars() && (x->stepVars()->flags & marks)) return true;
    return false;
}

// A resumption in the step's preemption history: both time stamps given.
void record_resume(cmStep* s, int64_t first, int64_t second) {
    // The fields are filled before generatePreemptionLog() runs, all under one write guard. A step
    // that resumes at once is recorded with the present time twice, a top dog with the present
    // time and its planned start.
    StepWrite w(s, kFn);
    s->preemptedBy = "N/A";
    s->preemptEventTime = first;
    s->preemptorEndTime = second;
    s->preemptEvent = 1;
    s->preemptStepKind = 1;
    s->generatePreemptionLog();
}

// A step that went to its machines reads its machine map no more: the map
// is dropped, so that its memory serves the next steps' maps, and built
// again should the step come back to wait.
void drop_machine_maps(cmStep* s) {
    StepWrite w(s, kFn);
    SimpleVector<BitVector*>& maps = s->nodeMachineMaps;
    for (int i = 0; i < maps.size(); ++i) {
        delete maps[i];
        maps[i] = nullptr;
    }
    // A zero time makes the map look older than the last domain change, so the next decision on
    // the step, if it is idle again, calls create_vector_map().
    s->vectorMapTime = 0;
}

// An allocation as a top dog (null for the other kinds).
inline TopDog* as_top_dog(ResourceAllocation* a) { return a ? a->asTopDog() : nullptr; }

}  // namespace

// Walks the planned allocations afresh on each call, so the result follows claims made in between.
// Coscheduled top dogs are left out and do not use up the global limit: three top dogs, one of
// them coscheduled, count as 2.
int Hard::countOfTopDogs() {
    int n = 0;
    SimpleVector<ResourceAllocation*>& list = planning::allocations();
    for (int i = 0; i < list.size(); ++i) {
        TopDog* td = as_top_dog(list[i]);
        if (!td || !td->step()) continue;
        // The mark first: most steps have none, and it is a plain field.
        if (td->step()->coscheduleMark && td->step()->coscheduled()) continue;
        ++n;
    }
    return n;
}

// Returns nothing: the outcome is left on the step, in the shared planning state and with the
// start path. position serves only the log; r, when given, rules out a top dog. A stage that finds
// no solution falls through to the next, in the order placement now, preemption, top dog, refusal.
void Hard::do_dispatching_schedule_step(cmStep* s, int& position, int64_t& t, PlannedReservation* r) {
    (void)t;
    dprintfx(D_REQUEST, "do_dispatching_schedule_step: Entered\n");
    const char* sid = s->id().c_str();
    dprintfx(D_SCHED, "BF PR: do_dispatching considering %s\n", sid);
    cm& c = planning::daemon();
    planning::PlanningState& ps = planning::state();
    VirtualSpaces& vs = virtual_spaces();
    struct Exit {
        ~Exit() { dprintfx(D_REQUEST, "do_dispatching_schedule_step: Exiting(%d)\n", 0); }
    } exit_line;
    int64_t v0 = vs.time(0);

    // Interrupt before anything is looked at.
    if (planning::fastpath_interrupt()) {
        // Lets the caller tell a decision cut short from one that refused the step.
        ps.dispatch_interrupted = true;
        dprintfx(D_SCHED, "FASTPATH: do_dispatching() interrupted in location 1 (before schedule_step)\n");
        return;
    }
    if (s->stepMarks & cmStep::MARK_JUST_ARRIVED) {
        dprintfx(D_SCHED, "BF PR: do_dispatching skipping newly arrived step %s.\n", sid);
        return;
    }
    const bool sa = scale_across_step(s);
    // A scale-across step goes on even as a top dog; others already have their claim.
    if (s->topDog && !sa) {
        dprintfx(D_SCHED, "BF PR: do_dispatching skipping step %s because it is already a top dog.\n", sid);
        return;
    }

    // A fresh explanation.
    StepScheduleResult::setupScheduleResult(s);
    // A step skipped above keeps its earlier explanation. The reasons are shared between steps, so
    // leftovers would show up in this step's text.
    clearQueryData(s);
    SchedulingReasons::reasons.clear();
    vs.setCurrentSpace(0);

    // Scale-across eligibility.
    const bool main = planning::scale_across_main_cluster();
    const char* refusal = nullptr;
    // The main cluster takes scale-across steps only. Elsewhere such a step passes only if
    // scale-across is configured and its job's first step carries the mark, while an ordinary step
    // passes untested.
    if (main && !sa) {
        refusal = "This is not a scale-across step. The main cluster does not schedule non scale-across steps.\n";
    } else if (!main && sa) {
        if (!planning::scale_across_configured())
            refusal = "This is a scale-across step but the current configuration does not support scale-across "
                      "scheduling.\n";
        else if (!job_map_received(s))
            refusal = "This is a scale-across step but the scheduling cluster is not the main cluster.\n";
    }
    if (refusal) {
        dprintfx(D_SCHED, "SA: Skipping step %s. %s", sid, refusal);
        SchedulingReasons::reasons.add(string(refusal));
        setQueryMessage(s, string(refusal), true);
        setConsideredAt(s, v0);
        return;
    }
    if (s->startPending) {
        dprintfx(D_SCHED, "BF PR: step %s is on the JobStartPreemptCollection, skipping it.\n", sid);
        return;
    }
    if (s->state == STATE_PREEMPT_PENDING) {
        dprintfx(D_SCHED, "BF PR: do_dispatching_schedule_step(%s) skipping this PREEMPT_PENDING step.\n", sid);
        return;
    }
    if (s->state != STATE_PREEMPTED && s->state != STATE_IDLE) {
        dprintfx(D_ALWAYS,
                 "BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in state %s; "
                 "ignoring this step\n",
                 s->stateName());
        return;
    }
    const bool preempted = s->state == STATE_PREEMPTED;
    ClusterPin k = ZvConfig::this_cluster.get();
    const int max_top_dogs = c.settings.max_top_dogs.load();

    // No machine has a free initiator: only a step that may still become a
    // top dog or preempt is looked at.
    if (machines_with_free_initiators == 0 && machines_with_free_dstg_initiators == 0) {
        // With a limit of 1 and one top dog counted, an ordinary step whose class can preempt
        // nothing is dropped here outside the main cluster. A refusal implies that the limit is
        // reached, which is why its text can say so.
        const bool may_go_on = countOfTopDogs() < max_top_dogs || (sa && s->topDog) ||
                               (s->classRec && s->classRec->preempt_class && s->classRec->preempt_class->count() > 0) ||
                               main;
        if (!may_go_on) {
            dprintfx(D_ALWAYS, "There are no machines with available initiators, skipping step %s.\n", sid);
            setWhyNot(s, {kNotNow, top_dog_limit_text(max_top_dogs).c_str()}, v0);
            return;
        }
    }
    // The queue priority is the one the queues are ordered by.
    const int threshold = k->sysprio_threshold_to_ignore_step();
    // Only a lower priority is refused: with a threshold of -100, -101 is skipped and -100 goes
    // on.
    if (s->sysprio < threshold) {
        string text = plain_format("Step %s can not be run because its q_sysprio (%d) is below the threshold (%d) "
                                     "specified by the SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
                                     sid, s->sysprio, threshold);
        dprintfx(D_SCHED, "%s", text.c_str());
        setQueryMessage(s, text, true);
        setConsideredAt(s, v0);
        return;
    }
    // The step itself is changed, before the occurrence test sees it, and the top dog test further
    // down then no longer finds an 8.
    if (s->recurringMark && s->reservationBinding == 8) s->reservationBinding = 4;
    if (!arrivedOccurrenceDispatchingTime(s, r)) return;

    // The top dogs so far, counted only for the log.
    const int logged_top_dogs = dprintf_flag_is_set(D_SCHED | D_FULLDEBUG) ? countOfTopDogs() : 0;
    // Zero can also mean that nothing was counted, so the decision below takes its own count.
    if (logged_top_dogs == 0) {
        dprintfx(D_SCHED, "BF PR: There are no top_dogs yet.\n");
    } else if (dprintf_flag_is_set(D_FULLDEBUG)) {
        SimpleVector<ResourceAllocation*>& list = planning::allocations();
        for (int i = 0; i < list.size(); ++i) {
            TopDog* td = as_top_dog(list[i]);
            if (!td || !td->step()) continue;
            string values;
            // One number per virtual space, run together: counters 0, 1 and 1 print as 011.
            for (int sp = 0; sp < vs.number(); ++sp) values += plain_format("%d", td->counter.getVirtual(sp));
            dprintfx(D_FULLDEBUG, "BF PR: resource_allocation_list[%d](TopDog) %s is %s at vs %d time %d\n", i,
                     values.c_str(), td->step()->id().c_str(), td->space, (int)td->getStartTime());
        }
    } else {
        dprintfx(D_SCHED, "BF PR: there are %d total top-dogs active.\n", logged_top_dogs);
    }

    dprintfx(D_SCHED, "Looking at step %s\n", sid);
    const int machine_number = cmMachine::next_machine_number();
    dprintfx(D_SCHED, "step %s's machine # %d, cmMachine's # %d, map time %d, domain_changed time %d\n", sid,
             s->vectorMapGeneration, machine_number, s->vectorMapTime, domain_changed_time.load());
    if (preempted) {
        dprintfx(D_SCHED, "step %s is PREEMPTED.\n", sid);
    } else {
        // Any one of the three signs of age is enough to rebuild an idle step's map. Generation 7
        // against machine number 8 is stale, and so is a map stamped with the very time of the
        // domain change, as equal times count as old. A preempted step is not mapped again.
        if (s->vectorMapGeneration < machine_number || s->vectorMapStale > 0 || s->vectorMapTime <= domain_changed_time)
            create_vector_map(s);
        if (s->usableMachines == 0 && !main) {
            setWhyNot(s, {}, v0);
            return;
        }
    }
    dprintfx(D_SCHED, "Scheduling step %s, index %d, NumberOfBits %d\n", sid, position, NumberOfBits());
    if (StepScheduleResult::current()) StepScheduleResult::currentSchedulePhase(1);

    // Placement now.
    const bool cosched = s->coscheduled();
    const bool startable = cosched ? s->coscheduleStepStartable() : s->preemptedStepStartable();
    Ref<Accumulator> acc;
    if (startable) {
        // The mark is up only for this placement and has to come down before preemption or top dog
        // planning. That is why the block below sets handled instead of returning: a return would
        // skip both the reset and reservation_post_schedule_step().
        if (cosched) s->turnOnScheduleForNowOnCoscheduleStep();
        else s->scheduleForNow = 1;
        std::vector<ResourceAllocation*> saved;
        int saved_state = 0;
        reservation_prepare_schedule_step(s, r, saved, saved_state);
        bool handled = false;
        if (sa) {
            setQueryMessage(s, s->scaleAcrossMessages.str(), true);
            schedule_scale_across_step(s);
            // The reasons move into the step's message and are cleared. A startable scale-across
            // step is finished after this; only one that is not startable can reach the top dog
            // part.
            string reasons = SchedulingReasons::reasons.joined();
            SchedulingReasons::reasons.clear();
            setQueryMessage(s, reasons, false);
            setConsideredAt(s, v0);
            handled = true;
        } else {
            if (job_stages_data(s)) {
                DstgSchedHelper::instance();
                handled = planning_service<DataStagingPlanning>().checkScheduleDstgStep(s) != 0;
            }
            if (!handled) {
                Accumulator* placed = nullptr;
                schedule_step(s, placed, 0);
                // acc takes over the reference that schedule_step() hands out, so the returns
                // below release it. A null acc means no placement and steers what follows.
                acc = Ref<Accumulator>::adopt(placed, "after step was started");
            }
        }
        reservation_post_schedule_step(saved, saved_state);
        if (cosched) s->turnOffScheduleForNowOnCoscheduleStep();
        else s->scheduleForNow = 0;
        if (handled) return;
        if (preempted && acc) {
            for (cmStep* m : coschedule_members(s)) {
                m->holdsPreemptedWindows = 0;
                m->preemptingStepId = string();
            }
        }
    }
    if ((!startable || !acc) && preempted && cosched) {
        for (cmStep* m : coschedule_members(s)) {
            // The mark tells which members still have something to empty, so it is cleared only
            // after the call, and a later pass leaves them alone.
            if (!m->holdsPreemptedWindows) continue;
            m->emptyPreemptedStep();
            m->holdsPreemptedWindows = 0;
        }
    }
    if (planning::fastpath_interrupt()) {
        // The placement is given up although it fits, before anything was assigned, so the step
        // can be considered afresh later.
        acc.reset();
        ps.dispatch_interrupted = true;
        dprintfx(D_SCHED, "FASTPATH: do_dispatching() interrupted in location 2 (after schedule_step, before "
                          "virtual_assign)\n");
        return;
    }

    // It fits now: to the start path.
    if (acc) {
        if (preempted) {
            record_resume(s, planning::now(), planning::now());
        } else {
            virtual_assign_step(s, acc.get());
        }
        // addStartingCMStep() is given just the step, so the placement has to be on it before the
        // call.
        if (s->startAccumulator.get() != acc.get())
            s->startAccumulator.set(acc.get(), "adjust accForJobStart", "adjust accForJobStart");
        service<PreemptionService>().addStartingCMStep(s);
        // The state is read after addStartingCMStep(), which can change it: the step was IDLE at
        // the checks above, and one still waiting to start is not PENDING and keeps its maps.
        if (!preempted && !cosched && s->state == STATE_PENDING) drop_machine_maps(s);
        return;
    }

    // It does not fit now.
    string base = SchedulingReasons::reasons.joined(kNotNow);
    // base now holds the reasons against starting now; clearing lets the top dog attempt collect
    // its own for the second text.
    SchedulingReasons::reasons.clear();
    const int support = k->preemption_support();
    const bool preemption = support != 0 && support != 1;
    dprintfx(D_SCHED, "BF PR: NO SOLUTION IN V0 :-(. %s\n",
             preemption ? "Trying preemption, then top-dog" : "Preemption not enabled. Trying top-dog");
    if (preemption && !sa && s->preemptedStepStartable()) {
        // Planning runs with the interrupt switched off. It is switched on again only if it was on
        // before, so a caller that had it off keeps it off.
        const bool was = ps.fastpath_interrupt_enabled.exchange(false);
        const bool planned = schedule_step_using_preemption(s);
        if (was) ps.fastpath_interrupt_enabled = true;
        if (planned) return;
    }

    ClassRec* cls = s->classRec;
    const int top_dogs = countOfTopDogs();
    // A negative class limit means no limit, and a step without a class has room. With a limit of
    // 2, a second top dog is allowed and a third is not.
    const bool class_room = !cls || cls->max_top_dogs < 0 || cls->cur_top_dogs < cls->max_top_dogs;
    if (!r && s->reservationBinding != 8 && top_dogs < max_top_dogs && class_room) {
        TopDog* td = compute_top_dog_start_time(s);
        if (td) {
            if (preempted) record_resume(s, planning::now(), td->getStartTime());
            setWhyNot(s, {base.c_str(), cosched ? "This coschedule step is a top-dog.\n" : "This step is a top-dog.\n"},
                      v0);
            return;
        }
        // An interrupted computation can also end without a top dog, but that proves nothing about
        // resources, so no explanation is written.
        if (ps.dispatch_interrupted) return;
        string second = SchedulingReasons::reasons.joined("Not enough resources for this step as top-dog.\n");
        SchedulingReasons::reasons.clear();
        setWhyNot(s, {base.c_str(), second.c_str()}, v0);
        return;
    }
    string refused;
    // The first reason that applies is given: the global limit, then the class limit, then the
    // reservation. A step kept out only by a binding of 8 matches none of them, and refused stays
    // empty.
    if (top_dogs >= max_top_dogs)
        refused = top_dog_limit_text(max_top_dogs);
    else if (!class_room)
        refused = plain_format("This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class "
                                 "\"%s\".\n",
                                 cls->max_top_dogs, cls->name.c_str());
    else if (r)
        refused = "This step can not become a top-dog. No top-dogs are allowed for reservation-firm-bound steps.\n";
    if (!refused.empty()) dprintfx(D_SCHED, "BF PR: %s", refused.c_str());
    dprintfx(D_SCHED, "BF PR: Not enough resources for %s\n", sid);
    setWhyNot(s, {base.c_str(), "Not enough resources for this step to be backfilled.\n", refused.c_str()}, v0);
}
