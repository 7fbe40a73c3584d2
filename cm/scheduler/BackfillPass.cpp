// The backfill scheduler's pass: the cycle prepared, the step queues worked
// in their fixed order (fast-path, system-preempted, reservations, global
// wait) with one decision per step, the fast-path steps that arrive meanwhile
// served between two steps, and at the end the start collection's hooks,
// the top dogs rotated, the timeline dropped and the immediate steps that
// found no place made Not Run. Start orders leave through the schedd
// machines' queues, whose senders run outside the pass's locks.
#include <algorithm>
#include <optional>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/scheduler/DstgSchedHelper.h"
#include "cm/machines/ScheduleResult.h"
#include "cm/records/HandlerOrders.h"
#include "cm/records/PreemptionService.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/StepMachines.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/PreemptionPlanning.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "cm/scheduler/StepWrite.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/job/StepVars.h"

namespace {

using StepQueue = BTreeManager<cmStep, cmStep>;
const char* const kWalk = "void Hard::do_dispatching(BTreeManager<cmStep, cmStep>&, int64_t&, cmReservation*)";

bool scale_across_step(cmStep* s) { return s->hasStepVars() && (s->stepVars()->flags & StepVars::SCALE_ACROSS); }

// Whether the step is in the queue (under the queue's read lock).
bool in_queue(StepQueue& q, cmStep* s) {
    ReadGuard g(q.lock(), kWalk, "idle_queue.lock");
    StepQueue::PathVector path(0, 5);
    return q.path().cursor.locate_value(path, s) != nullptr;
}

// The queue's first step, with a reference.
Ref<cmStep> first_of(StepQueue& q) {
    ReadGuard g(q.lock(), kWalk, "idle_queue.lock");
    StepQueue::PathVector path(0, 5);
    return Ref<cmStep>(static_cast<cmStep*>(q.path().cursor.locate_first(path)), "do_dispatching walk");
}

// Finds the step in the queue again; false when it is gone. `next` gets
// the step after it (with a reference), or none.
bool refind(StepQueue& q, cmStep* current, Ref<cmStep>& next) {
    ReadGuard g(q.lock(), kWalk, "idle_queue.lock");
    StepQueue::PathVector path(0, 5);
    void* first = q.path().cursor.locate_first(path);
    if (first != current && !q.path().cursor.locate_value(path, current)) return false;
    next = Ref<cmStep>(static_cast<cmStep*>(q.path().cursor.locate_next(path)), "do_dispatching walk");
    return true;
}

// The lines of an object, asked of the memory ahead of their use.
template <class T>
void fetch_lines(const T* p) {
    const char* c = reinterpret_cast<const char*>(p);
    for (size_t at = 0; at < sizeof(T); at += 64) __builtin_prefetch(c + at);
}

// The next step's variables, reached through the step: asked for once the
// step's own lines (fetched at the start of the decision before) are in.
void fetch_step_vars(cmStep* s) {
    if (s->hasStepVars()) fetch_lines(s->stepVars());
}

// Every step of a queue, each with a reference.
std::vector<Ref<cmStep>> members_of(StepQueue& q) {
    std::vector<Ref<cmStep>> out;
    ReadGuard g(q.lock(), kWalk, "idle_queue.lock");
    planning::for_each(q, [&out](cmStep* s) { out.emplace_back(s, "do_dispatching walk"); });
    return out;
}

// The steps of a queue whose coschedule mark is set, each with a reference.
std::vector<Ref<cmStep>> marked_members_of(StepQueue& q) {
    std::vector<Ref<cmStep>> out;
    ReadGuard g(q.lock(), kWalk, "idle_queue.lock");
    planning::for_each(q, [&out](cmStep* s) {
        if (s->coscheduleMark) out.emplace_back(s, "do_dispatching walk");
    });
    return out;
}

// The pass's locks in their order: the control lock (taken before the
// others, never under them), "serverpath" for write, "Update Queues". Held
// from construction to the end of the scope; give_up and take let them go
// and take them again in between.
class PassLocks {
public:
    PassLocks(Semaphore& serverpath, const char* fn) : serverpath_lock_(serverpath), fn_(fn) { take(); }
    // "Update Queues", the control lock, then "serverpath".
    void give_up() {
        uq_.reset();
        control_.reset();
        serverpath_.reset();
    }
    // `gained` is logged once the control lock is held again.
    void take(const char* gained = nullptr) {
        control_.emplace();
        if (gained) dprintfx(D_REQUEST, "%s", gained);
        serverpath_.emplace(serverpath_lock_, fn_, "serverpath");
        uq_.emplace(fn_);
    }

private:
    Semaphore& serverpath_lock_;
    const char* fn_;
    std::optional<ControlGuard> control_;
    std::optional<WriteGuard> serverpath_;
    std::optional<UpdateQueuesLock> uq_;
};

}  // namespace

bool Hard::do_dispatching_time_is_up(int64_t deadline, const char* queue) {
    if (!time_is_up(deadline)) return false;
    if (deadline != 0 && planning::now() > deadline)
        dprintfx(D_ALWAYS,
                 "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without examining steps "
                 "in the %s queue.\n",
                 ZvConfig::this_cluster->get_int("NEGOTIATOR_CYCLE_TIME_LIMIT"), queue);
    return true;
}

int Hard::do_dispatching() {
    static const char* const fn = "virtual int Hard::do_dispatching()";
    // The pass's lines go to the log in large writes, all of them by its end.
    LogBatch lines;
    dprintfx(D_REQUEST, "do_dispatching: Entered\n");
    cm& c = planning::daemon();
    planning::PlanningState& ps = planning::state();
    PassLocks locks(c.machines.serverpath_lock, fn);

    int64_t now = planning::now();
    const int64_t start_us = Clock::now_us();
    dprintfx(D_ALWAYS, "ZV: Enter Hard::do_dispatching(). NOW = %d. Cycle %d Start.\n", (int)now, dispatch_cycle_count);
    const int limit = ZvConfig::this_cluster->get_int("NEGOTIATOR_CYCLE_TIME_LIMIT");
    int64_t deadline = 0;
    if (limit > 0) {
        dprintfx(D_ALWAYS, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", limit);
        deadline = now + limit;
    }

    ps.fastpath_interrupt_enabled = false;
    initializeResources(now, machines_with_free_initiators, machines_with_free_dstg_initiators, num_domains, false,
                        nullptr);
    ps.fastpath_interrupt_enabled = true;
    const bool sa_configured = planning::scale_across_configured();
    const bool main = planning::scale_across_main_cluster();
    if (sa_configured && main) synchronizeWithLocalClusters(nullptr);

    dprintfx(D_SCHED, "BF PR: total fastpath job steps = %d\n", c.queues.fastpath.count());
    if (!do_dispatching_time_is_up(deadline, "fastpath steps")) {
        ps.fastpath_interrupt_enabled = false;
        do_dispatching(c.queues.fastpath, deadline, nullptr);
        ps.fastpath_interrupt_enabled = true;
    }
    dprintfx(D_SCHED, "BF PR: total preempted job steps = %d\n", c.queues.systempreemptedpath.count());
    if (!do_dispatching_time_is_up(deadline, "preempted steps")) {
        do_dispatching(c.queues.systempreemptedpath, deadline, nullptr);
        if (do_dispatching_reservation(deadline) && c.queues.systempreemptedpath.count() > 0 &&
            !do_dispatching_time_is_up(deadline, "preempted steps (2)")) {
            dprintfx(D_SCHED, "BF PR: reserved resources have been freed - reconsidering preempted steps.\n");
            dprintfx(D_SCHED, "BF PR: total preempted job steps = %d\n", c.queues.systempreemptedpath.count());
            do_dispatching(c.queues.systempreemptedpath, deadline, nullptr);
        }
    } else {
        do_dispatching_reservation(deadline);
    }
    if (!do_dispatching_time_is_up(deadline, "global wait")) {
        dprintfx(D_SCHED, "Calling do_dispatching for globalwaitpath.\n");
        do_dispatching(c.queues.globalwaitpath, deadline, nullptr);
    }

    ps.fastpath_interrupt_enabled = false;
    if (sa_configured && main) unsynchronizeWithLocalClusters();
    ps.fastpath_interrupt_enabled = true;
    do_dispatching_post_process();
    planning_service<PreemptionPlanning>().passEnded();

    // The control lock is given up, and with it "serverpath" and "Update
    // Queues": it is taken before them, never under them. The immediate
    // steps take both again: their end changes the planning table, which
    // the machines' reports read under "serverpath".
    dprintfx(D_REQUEST, "Losing control, then releasing serverpath lock.\n");
    locks.give_up();
    dprintfx(D_REQUEST, "Gaining control.\n");
    locks.take("Gained control.\n");
    interactive_steps_post_process();

    const double seconds = (double)(Clock::now_us() - start_us) / 1e6;
    dispatch_time_total += seconds;
    dprintfx(D_ALWAYS, "ZV: Do_hard_dispatching_time = %f seconds, cumulative = %f Cycle %d End.\n", seconds,
             dispatch_time_total, dispatch_cycle_count);
    dispatch_cycle_count = dispatch_cycle_count == INT32_MAX ? 0 : dispatch_cycle_count + 1;
    passes_++;
    dprintfx(D_REQUEST, "do_dispatching: Exiting(%d)\n", 0);
    return 0;
}

void Hard::do_dispatching(StepQueue& q, int64_t& deadline, PlannedReservation* r) {
    dprintfx(D_REQUEST, "do_dispatching(BTreeManager): Entered\n");
    planning::PlanningState& ps = planning::state();
    // The coschedule marks of the queue's steps are cleared. Only the pass
    // sets a mark (on this thread, under the step's lock), so a step whose
    // mark is clear is passed over unlocked.
    const std::vector<Ref<cmStep>> marked = marked_members_of(q);
    for (const Ref<cmStep>& s : marked) {
        Step::writeLock(s.get(), nullptr, kWalk, __LINE__);
        s->coscheduleMark = 0;
        Step::unlock(s.get(), nullptr, kWalk, __LINE__);
    }
    if (!r) dprintfx(D_RESERVATION, "RES: scheduling outside reservation.\n");
    else dprintfx(D_RESERVATION, "RES: scheduling inside reservation %s\n", r->reservation_id().c_str());
    if (r && r->reserved_partition()) {
        TorusPlanning& torus = planning_service<TorusPlanning>();
        torus.initializeReservationIncludeResources();
        torus.addReservationToIncludeResources(r);
    }

    const bool local = service<ScaleAcrossService>().local_cluster();
    int position = 0;
    int64_t t = 0;
    Ref<cmStep> current = first_of(q);
    while (current) {
        Ref<cmStep> next;
        if (!refind(q, current.get(), next)) break;
        cmStep* s = current.get();
        // The next step's lines are met cold: they are fetched while this
        // one is decided.
        if (next) fetch_lines(next.get());
        if (!s->coscheduled() || isStepPrimaryCoSchedule(s, q)) {
            if (local) processScaleAcrossSynchronization(s, position, t, r);
            WriteGuard collection(service<PreemptionService>().collection_lock(), kWalk);
            s->stepLock().pr_promote(kWalk);
            const bool sa = scale_across_step(s);
            if (sa) ps.fastpath_interrupt_enabled = false;
            do_dispatching_schedule_step(s, position, t, r);
            do_dispatching_post_schedule_step(s);
            if (sa) ps.fastpath_interrupt_enabled = true;
            s->stepLock().v(kWalk);
            do_dispatching_process_interrupt(s, position, t, r);
            collection.unlock();
            if (next) fetch_step_vars(next.get());
            if (do_dispatching_time_is_up(deadline, "")) break;
        }
        ++position;
        current = std::move(next);
    }
    dprintfx(D_REQUEST, "do_dispatching(BTreeManager): Exiting(%d)\n", 0);
}

bool Hard::isStepPrimaryCoSchedule(cmStep* s, StepQueue& q) {
    static const char* const fn = "bool Hard::isStepPrimaryCoSchedule(cmStep*, BTreeManager<cmStep, cmStep>&)";
    dprintfx(D_ENTRY, "isStepPrimaryCoSchedule: Entered\n");
    bool primary = true;
    if (s->coscheduled()) {
        if (s->coscheduleMark) {
            primary = false;
        } else {
            string text;
            Step::writeLock(s, nullptr, fn, __LINE__);
            for (cmStep* m : coschedule_members(s)) {
                const char* why = nullptr;
                if (!in_queue(q, m)) {
                    why = "Step %s cannot be scheduled because coschedule step %s(state %s) is not in the same queue.\n";
                } else if (!m->isSchedulable()) {
                    if ((m->state == STATE_PREEMPTED || m->state == STATE_IDLE) && m->startPending)
                        why = "Step %s cannot be scheduled because coschedule step %s(state %s) is waiting to be "
                              "started.\n";
                    else if (m->state != STATE_PREEMPTED && m->state != STATE_IDLE)
                        why = "Step %s cannot be scheduled because coschedule step %s(state %s) is not in Idle or "
                              "Preempted state.\n";
                    else
                        primary = false;
                }
                if (why) {
                    text = string::format(why, s->id().c_str(), m->id().c_str(), m->stateName());
                    dprintfx(D_SCHED, "%s", text.c_str());
                    primary = false;
                }
                if (m != s) m->coscheduleMark = 1;
            }
            Step::unlock(s, nullptr, fn, __LINE__);
            if (!primary) {
                // The whole set explains itself alike.
                if (!text.empty()) setQueryMessage(s, text, true);
                int64_t v0 = virtual_spaces().time(0);
                setConsideredAt(s, v0);
            }
        }
    }
    dprintfx(D_ENTRY, "isStepPrimaryCoSchedule: Exiting(%d)\n", primary ? 1 : 0);
    return primary;
}

void Hard::do_dispatching_process_interrupt(cmStep* s, int& position, int64_t& t, PlannedReservation* r) {
    static const char* const fn = "void Hard::do_dispatching_process_interrupt(cmStep*, int&, int64_t&, cmReservation*)";
    dprintfx(D_REQUEST, "do_dispatching_process_interrupt: Entered\n");
    cm& c = planning::daemon();
    planning::PlanningState& ps = planning::state();
    int served = 0;
    for (;;) {
        processNewJobs(c, nullptr);
        if (!ps.fastpath_interrupt_enabled || !c.dispatch.fastpath_pending) break;
        c.dispatch.fastpath_pending = false;
        ++served;
        dprintfx(D_SCHED, "FASTPATH: do_dispatching processing fastpath interrupt\n");
        ps.fastpath_interrupt_enabled = false;
        for (const Ref<cmStep>& f : members_of(c.queues.fastpath)) {
            if (!(f->stepMarks & cmStep::MARK_JUST_ARRIVED)) continue;
            if (!in_queue(c.queues.fastpath, f.get())) continue;
            f->stepLock().pr_promote(fn);
            {
                StepWrite w(f.get(), fn);
                f->stepMarks &= ~cmStep::MARK_JUST_ARRIVED;
            }
            do_dispatching_schedule_step(f.get(), position, t, r);
            do_dispatching_post_schedule_step(f.get());
            f->stepLock().v(fn);
        }
        ps.fastpath_interrupt_enabled = true;
        if (ps.dispatch_interrupted) {
            ps.dispatch_interrupted = false;
            if (served > 1) ps.fastpath_interrupt_enabled = false;
            s->stepLock().pr_promote(fn);
            do_dispatching_schedule_step(s, position, t, r);
            do_dispatching_post_schedule_step(s);
            s->stepLock().v(fn);
            ps.fastpath_interrupt_enabled = true;
        }
        if (!(ps.fastpath_interrupt_enabled && c.dispatch.fastpath_pending && served < 2)) break;
    }
    dprintfx(D_REQUEST, "do_dispatching_process_interrupt: Exiting(%d)\n", served);
}

void Hard::do_dispatching_post_schedule_step(cmStep* s) {
    dprintfx(D_REQUEST, "do_dispatching_post_schedule_step: Entered\n");
    if (scale_across_step(s)) post_schedule_scale_across_step(s);
    {
        StepWrite w(s, "void Hard::do_dispatching_post_schedule_step(cmStep*)");
        StepScheduleResult::transferScheduleResult(s);
    }
    dprintfx(D_REQUEST, "do_dispatching_post_schedule_step: Exiting(%d)\n", 0);
}

void Hard::reservation_prepare_schedule_step(cmStep* s, PlannedReservation* r, std::vector<ResourceAllocation*>& saved,
                                             int& saved_state) {
    planning_service<ReservationPlanning>().prepare_schedule_step(s, r, saved, saved_state);
}

void Hard::reservation_post_schedule_step(std::vector<ResourceAllocation*>& saved, int& saved_state) {
    planning_service<ReservationPlanning>().post_schedule_step(saved, saved_state);
}

bool Hard::do_dispatching_reservation(int64_t& deadline) {
    static const char* const fn = "bool Hard::do_dispatching_reservation(int64_t&)";
    ReservationPlanning& rp = planning_service<ReservationPlanning>();
    std::vector<Ref<PlannedReservation>> active;
    {
        ReadGuard g(rp.active_lock(), fn, "active_reservation_path.lock");
        active = rp.active_reservations();
    }
    bool freed = false;
    for (const Ref<PlannedReservation>& r : active) {
        if (do_dispatching_time_is_up(deadline, "reservation steps")) break;
        if (StepQueue* q = r->wait_queue()) {
            if (q->count() > 0)
                dprintfx(D_RESERVATION | D_SCHED, "RES: Calling do_dispatching for reservation %s with %d steps\n",
                         r->reservation_id().c_str(), q->count());
            do_dispatching(*q, deadline, r.get());
        }
        if (rp.after_reservation_dispatch(r.get())) freed = true;
    }
    return freed;
}

void Hard::do_dispatching_post_process() {
    static const char* const fn = "void Hard::do_dispatching_post_process()";
    dprintfx(D_REQUEST, "do_dispatching_post_process: Entered\n");
    cm& c = planning::daemon();
    TorusPlanning& torus = planning_service<TorusPlanning>();
    if (torus.enabled() && torus.reuses_partitions()) {
        WriteGuard jx(torus.machine_lock(), fn, "jx_machine.lock");
        ReadGuard pm(torus.part_manager_lock(), fn, "jx_part_manager.lock");
        torus.decreaseVirtualByReusablePartitions();
    }
    PreemptionService& collection = service<PreemptionService>();
    collection.startStartableCMSteps();
    collection.removeStuckStartingCMSteps();

    SimpleVector<ResourceAllocation*>& list = planning::allocations();
    std::vector<TopDog*> current;
    for (int i = 0; i < list.size(); ++i)
        if (TopDog* td = dynamic_cast<TopDog*>(list[i])) current.push_back(td);
    for (TopDog* td : current) {
        cmStep* s = td->step();
        if (!s) continue;
        for (const StepMachineTasks& mt : step_machine_tasks(s)) mt.machine->top_dogs.clear();
        if (s->state == STATE_IDLE && !td->persistent) {
            Step::writeLock(s, nullptr, fn, __LINE__);
            virtual_unassign_single_step(s);
            Step::unlock(s, nullptr, fn, __LINE__);
        }
    }
    // Top dogs that end are freed after "global_steppath" is given back: a
    // top dog may hold the last reference to its step, and a step's end takes
    // the step list's lock, which comes before it.
    std::vector<TopDog*> ended;
    {
        WriteGuard g(c.paths.global_steppath.lock(), fn, "global_steppath");
        dprintfx(D_SCHED, "TD: cm::thecm->countOfTopDogs() = %d.\n", countOfTopDogs());
        for (TopDog* td : current) {
            if (td->step()) td->step()->printTopDogData(td);
            if (td->persistent) {
                dprintfx(D_SCHED, "TD: TopDog %s will persist across dispatch cycles\n",
                         td->step() ? td->step()->id().c_str() : "");
                td->space = -1;
                if (std::find(persistent_top_dogs.begin(), persistent_top_dogs.end(), td) == persistent_top_dogs.end())
                    persistent_top_dogs.push_back(td);
            }
        }
        for (TopDog* td : previous_top_dogs)
            if (td->step()) td->step()->clearTopDogData();
        for (TopDog* td : current)
            if (td->step()) td->step()->setTopDogData(td);
        for (TopDog* td : previous_top_dogs) {
            if (td->step() && !td->step()->topDogMark) formerTopDog(td);
            const bool kept = td->persistent || std::find(current.begin(), current.end(), td) != current.end();
            if (!kept) ended.push_back(td);
        }
        previous_top_dogs = current;
        DstgSchedHelper& dstg = DstgSchedHelper::instance();
        if (dstg.countOfSchedWindows() > 0)
            dprintfx(D_SCHED, "DSTG: Total SchedWindows = %d.\n", dstg.countOfSchedWindows());
        for (int i = list.size() - 1; i >= 0; --i) {
            ResourceAllocation* a = list[i];
            if (dynamic_cast<TopDog*>(a)) {
                list.remove(i);
            } else if (dynamic_cast<SchedWindowAllocation*>(a)) {
                list.remove(i);
                delete a;
            } else if (ReservationAllocation* ra = dynamic_cast<ReservationAllocation*>(a); ra && !ra->alternate()) {
                list.remove(i);
                delete a;
            }
        }
        VirtualSpaces& vs = virtual_spaces();
        while (vs.number() > 1) vs.removeSpace(vs.number() - 1);
        vs.setRange(0, 0);
        planning::delete_availability_space();
    }
    for (TopDog* td : ended) delete td;
    dprintfx(D_REQUEST, "do_dispatching_post_process: Exiting(%d)\n", 0);
}

void Hard::interactive_steps_post_process() {
    static const char* const fn = "void Hard::interactive_steps_post_process()";
    dprintfx(D_ENTRY, "interactive_steps_post_process: Entered\n");
    cm& c = planning::daemon();
    PreemptionService& collection = service<PreemptionService>();
    for (const Ref<cmStep>& ref : c.queues.immediate_steps_list.steps()) {
        cmStep* s = ref.get();
        if (s->stepMarks & cmStep::MARK_JUST_ARRIVED) {
            dprintfx(D_SCHED,
                     "Immediate step %s arrived during this cycle and will be considered for scheduling in the next "
                     "dispatching cycle.\n",
                     s->id().c_str());
            continue;
        }
        if (s->runMachineCount < 1 && !s->startPending) {
            if (s->messagesCopy().empty())
                s->setMessages(string::format("Step %s was not considered to be run in this scheduling cycle due to "
                                              "its relatively low priority or because there are not enough free "
                                              "resources.\n",
                                              s->id().c_str())
                                   .c_str());
            {
                WriteGuard g(collection.collection_lock(), fn);
                Step::writeLock(s, nullptr, fn, __LINE__);
                const int position = collection.terminateSuccessEventHandler(s);
                collection.postTerminateSuccessEventHandler(s, position);
                Step::unlock(s, nullptr, fn, __LINE__);
            }
            cmMachine* schedd = s->scheddMachine.get();
            if (OutboundTransAction* o = service<HandlerOrders>().make_not_run_order(s))
                step_subsystems().queue_step_order(s, schedd, o);
            dprintfx(D_ALWAYS,
                     "Sent JobNotRunCommand to schedd on %s for immediate step %s that was not scheduled in this "
                     "cycle\n",
                     schedd ? schedd->name().c_str() : "", s->id().c_str());
            step_subsystems().dequeue_step(s);
            s->changeState(STATE_NOT_RUN);
            step_subsystems().enqueue_step(s);
        }
        c.queues.immediate_steps_list.remove(s);
    }
    dprintfx(D_ENTRY, "interactive_steps_post_process: Exiting(%d)\n", 0);
}
