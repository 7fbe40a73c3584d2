// The hold-and-defer negotiation: machines in server-path order each take
// the best step of their classes that fits them now; a step collects one
// machine a negotiation (the assigned queue below its minimum, the minimum
// path from it) and starts at its maximum, or at its minimum when a whole
// negotiation chose nothing.
//
// Lock order is the project's ranks: "serverpath", "Update Queues", a
// step's lock, then a machine's lock. A machine's lock is therefore held
// while its own state is read or changed, and taken again under each step's
// lock while that step is looked at.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "cm/daemon/MachineMonitor.h"
#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/ContextExprSource.h"
#include "cm/records/StepOrder.h"
#include "cm/daemon/TimedQueues.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordServices.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/StepSubsystems.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/ConsumableFit.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/SchedulerKinds.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "cm/scheduler/StepWrite.h"
#include "zvapi/config/Expr.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/machine/ZvAdapter.h"
#include "zvapi/model/machine/ZvMachine.h"
#include "zvapi/model/machine/ZvRunpolicy.h"

namespace {

// These names are passed to the lock guards, the references and some log lines, so that a wait or
// a hold can be traced to the function that asked for it.
const char* const neg_fn = "void cm::do_negotiations()";
const char* const machs_fn = "int cm::negotiate_machs(std::vector<cmMachine*>&, int)";
const char* const steps_fn = "int cm::negotiate_steps(Machine_Allocation*, RunClassRec*, StepIndex&, cmStep*&, int)";
const char* const assign_fn = "int cm::assign_step(Machine_Allocation*, cmStep*, std::vector<cmMachine*>&)";

using Parsed = std::unique_ptr<ExprStatement, void (*)(ExprStatement*)>;

// The user's text parsed on its own under the keyword (null: it does not
// parse alone).
Parsed parse_alone(const char* keyword, const char* text) {
    // The deleter travels with the pointer, so each early continue in negotiate_steps still frees
    // the expression. A null result needs no care, because unique_ptr calls its deleter only for a
    // pointer that is not null.
    return Parsed(scan_user_expr(keyword, text), &free_expr);
}

// Null when the step has no node. negotiate_steps then passes over the tests that need one, while
// assign_step treats it as fatal.
Node* first_node(cmStep* s) {
    UiList<Node>::cursor_t c = nullptr;
    return s->nodes.list().next(c);
}

// Each reading is clamped before it enters a sum or a product. Two negative readings would
// otherwise multiply to a positive one: a page size of -1 and a free count of -16 would give 16,
// whereas clamped they give 0.
int64_t non_negative(int64_t v) { return v < 0 ? 0 : v; }

// Machines are compared by pointer, so an entry matches only this very machine object, not another
// one of the same name.
bool recently_rejected(cmStep* s, cmMachine* m) {
    UiList<RejectedStepMach>::cursor_t c = nullptr;
    for (RejectedStepMach* r = s->rejectedMachines.next(c); r; r = s->rejectedMachines.next(c))
        if (r->machine() == m) return true;
    return false;
}

bool holds_machine(cmStep* s, cmMachine* m) {
    for (int i = 0; i < s->run_mach.size(); ++i)
        if (s->run_mach[i] == m) return true;
    return false;
}

// The why-not bits of the step's job counts: `bit` alone, or none.
void set_count_bit(cmStep* s, unsigned bit) {
    // The three job-count bits are replaced as a group and the other flags are kept. With bit 0
    // the call only clears, which is how negotiate_steps records that no job limit holds the step
    // back.
    s->flags = (s->flags & ~(unsigned)(SchedulerChecks::USER_MAXJOBS | SchedulerChecks::GROUP_MAXJOBS |
                                       SchedulerChecks::SCHEDD_MAXJOBS)) |
               bit;
}

// The memory test of the image size; false (logged) when the machine cannot
// hold the step.
bool memory_fits(cmStep* s, cmMachine* m, bool paging_plus_real) {
    // Both sides of the comparison are in kilobytes, so the machine's figures are converted first.
    // The setting behind paging_plus_real decides which kinds of memory may be added up, and the
    // step's largePage value narrows or widens that choice.
    const StepVars* v = s->stepVars();
    const char* sid = s->id().c_str();
    const char* mname = m->name().c_str();
    const int64_t image = v->imageSize;
    const int large = v->largePage;
    // The multiplication comes before the division so that no part of a page is rounded away
    // early: 10 free pages of 16777216 bytes make 163840 KB.
    const int64_t lp_free_kb = non_negative(m->get_large_page_size()) * non_negative(m->get_large_page_free()) / 1024;
    const int64_t swap = non_negative(m->get_swap_space());
    // Free real memory is scaled up by 1024 to match the image size: a reading of 512 becomes
    // 524288 KB.
    const int64_t real_kb = non_negative(m->get_free_real_memory()) * 1024;
    if (paging_plus_real) {
        // Only free large pages count for this value; ample swap and real memory cannot make up
        // for missing ones.
        if (large == 2) {
            if (lp_free_kb >= image) return true;
            dprintfx(D_SCHED,
                     "Step %s has specified large_page = M. The free Large Page memory (%lld KB) of machine %s is "
                     "less than the image_size requirement (%lld KB) of step.\n",
                     sid, (long long)lp_free_kb, mname, (long long)image);
            return false;
        }
        // Here all three kinds are added. With 1000 KB of swap, 2048 KB real and 16384 KB of large
        // pages the sum is 19432 KB, so an image of 18000 KB fits. A step with largePage 0 would
        // see only 3048 KB and be refused.
        if (large == 1) {
            if (swap + real_kb + lp_free_kb >= image) return true;
            dprintfx(D_SCHED,
                     "Sum of swap space (%lld KB), free real memory (%lld KB), and free Large Page memory (%lld KB) "
                     "of machine %s is less than  image_size requirement (%lld KB) of Step %s.\n",
                     (long long)swap, (long long)real_kb, (long long)lp_free_kb, mname, (long long)image, sid);
            return false;
        }
        if (swap + real_kb >= image) return true;
        dprintfx(D_SCHED,
                 "Sum of swap space (%lld KB), and free real memory (%lld KB) of machine %s is less than "
                 "image_size requirement (%lld KB) of Step %s.\n",
                 (long long)swap, (long long)real_kb, mname, (long long)image, sid);
        return false;
    }
    // Without the combined algorithm no amount of free large pages satisfies such a step, so it is
    // refused before any figure is compared.
    if (large == 2) {
        dprintfx(D_SCHED,
                 "Step %s has specified large_page = M. Machine %s can not be used for this step unless "
                 "vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
                 sid, mname);
        return false;
    }
    // Swap space alone decides here, however much real memory is free.
    if (swap >= image) return true;
    dprintfx(D_SCHED, "Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.\n",
             (long long)swap, mname, (long long)image, sid);
    return false;
}

}  // namespace

// ---- one negotiation

void HoldandDefer::do_negotiations() {
    // One negotiation has four stages: refresh the scan state and the resource inventories, offer
    // machines in pass 1, offer them again in pass 0, then either start the steps waiting at their
    // minimum or ask for another cycle. The serverpath and queue locks are held through all of
    // them, so the queues and the path keep still between the passes.
    cm& c = planning::daemon();
    // The clock starts before the locks are requested, so the time logged at the end includes the
    // wait for them. A steady clock keeps the figure right when the system time is changed.
    const auto t0 = std::chrono::steady_clock::now();
    dprintfx(D_LOCK, " LOCK: Requested lock for serverpath in cm::do_negotiations\n");
    // The guard sits in an optional so that it can be dropped by reset() before the function ends,
    // ahead of the queue lock.
    std::optional<WriteGuard> sp(std::in_place, c.machines.serverpath_lock, neg_fn, "serverpath");
    dprintfx(D_LOCK, " LOCK: Acquired lock for serverpath in cm::do_negotiations\n");
    UpdateQueuesLock uq(neg_fn, c.update_queues_lock);
    // This count is for the current negotiation only, whereas dispatch_time_total keeps adding up
    // across them.
    steps_started = 0;
    // The time is read once, so that the defer times of all machines are measured against the same
    // moment.
    const int64_t now = Clock::now();

    // Run classes whose defer time passed are scanned whole again; the
    // others look again at what changed when their class did.
    std::shared_ptr<const std::vector<planning::PathMachine>> list = planning::server_list();
    for (const planning::PathMachine& pm : *list) {
        cmMachine* m = pm.machine;
        MachineLock ml(m, neg_fn);
        planning::for_each(m->runclasses, [&](RunClassRec* rc) {
            // A stamp of 0 already opens the class to a whole scan in negotiate_machs, so there is
            // nothing to renew.
            if (rc->scan_stamp == 0) return;
            // A defer_time of 0 means that nothing was put off. With an interval of 900 and a
            // defer_time of 1000, the class still waits at 1900, because the difference equals the
            // interval, and is cleared for a whole scan at 1901.
            if (rc->defer_time == 0 || now - rc->defer_time <= c.settings.rescan_queue_interval) {
                if (rc->class_rec && rc->class_rec->rescan()) rc->flags |= RunClassRec::RESCAN;
            } else {
                dprintfx(D_SCHED, "Machine %s class %s defer time passed, will rescan all steps\n", m->name().c_str(),
                         rc->class_rec ? rc->class_rec->name.c_str() : "");
                rc->clearScan();
            }
        });
        // The machine's inventory is taken while its lock is still held, and before any step is
        // tested against its resources.
        consumableResourceInventoryForMachine(m);
    }
    {
        WriteGuard g(c.paths.classpath.lock(), neg_fn, "classpath");
        // The class records are switched off only after the loop above has copied rescan() onto
        // the run classes of every machine. In the opposite order a machine could miss a change in
        // its class.
        planning::for_each(c.paths.classpath, [](ClassRec* r) { ClassRec::set_scan_off(r, nullptr, nullptr); });
    }
    consumableResourceInventoryForCluster();
    dprintfx(D_SCHED, "Count of available servers is %d\n", (int)list->size());

    std::vector<cmMachine*> machines;
    // Pass 1 demands that a step's preferences hold; pass 0 ignores them. Running pass 1 first
    // gives a machine to a step that prefers it before one that merely accepts it.
    int chose = negotiate_machs(machines, 1);
    // The compound assignment calls pass 0 whatever pass 1 returned, so machines left over from
    // pass 1 are still offered.
    chose |= negotiate_machs(machines, 0);
    // assign_step has filled this list during both passes, so the load averages are adjusted in
    // one call for all the machines gathered.
    if (!machines.empty()) {
        machine_monitor::adjust_loadavg_machs(machines, nullptr);
        machines.clear();
    }

    // While anything is still being chosen, a step at its minimum may yet gain machines towards
    // its maximum, so it is left waiting. Only when both passes chose nothing is it started with
    // what it has.
    if (!chose) {
        // Steps that reached their minimum start with what they hold.
        std::vector<Ref<cmStep>> ready;
        // The steps are copied out first because dequeue_minimum changes the very queue that is
        // being walked. The references keep each step alive until its turn comes.
        c.queues.minimumpath.for_each([&ready](cmStep* s) { ready.emplace_back(s, neg_fn); });
        for (Ref<cmStep>& s : ready) {
            StepWrite w(s.get(), neg_fn);
            c.starter.start_step(s.get());
            c.queues.dequeue_minimum(s.get());
            ++steps_started;
        }
    } else {
        dprintfx(D_SCHED, "cm::do_negotiations requests NEGOTIATOR CYCLE\n");
        // A step gains at most a few machines in one negotiation, so progress calls for another.
        // The chain ends with the first negotiation that chooses nothing.
        c.postDispatch();
    }

    // The locks are released by hand, serverpath first, so that the timing and its log line below
    // are done without them.
    sp.reset();
    c.dispatch.work_pending = 0;
    uq.unlock();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    dispatch_time_total += seconds;
    dprintfx(D_SCHED, "Do_negotiations time = %f seconds, cumulative = %f\n", seconds, dispatch_time_total);
}

// ---- the machines

int HoldandDefer::negotiate_machs(std::vector<cmMachine*>& machines, int pass) {
    // The result is 1 when some machine was given to a step, even if that step did not start,
    // because collecting a machine is progress too. For each machine the work runs in order: find
    // the open classes, pick the best step over them, assign it.
    int result = 0;
    std::shared_ptr<const std::vector<planning::PathMachine>> list = planning::server_list();
    for (const planning::PathMachine& pm : *list) {
        cmMachine* m = pm.machine;
        const char* mname = m->name().c_str();
        // A fresh allocation for each machine: check_adapter_usage receives it during the search,
        // and assign_step later reads its adapter table.
        Ref<Machine_Allocation> a(new Machine_Allocation, machs_fn);
        a->machine = m;
        // The run classes that may take a step now, read under the lock.
        std::vector<RunClassRec*> open;
        {
            dprintfx(D_LOCK, " LOCK: Requested lock for cm_machine for machine %s in cm::negotiate_machs\n", mname);
            MachineLock ml(m, machs_fn);
            dprintfx(D_LOCK, " LOCK: Acquired lock for cm_machine for machine %s in cm::negotiate_machs\n", mname);
            bool usable = true;
            if (m->flags & cmMachine::serverpath_update_pending) {
                dprintfx(D_SCHED, "Machine %s is no longer available.\n", mname);
                usable = false;
            } else if (pass == 0 && (m->flags & cmMachine::negotiation_mark)) {
                // assign_step marked this machine in pass 1, so it is not offered again and takes
                // at most one step in a negotiation.
                usable = false;
            } else {
                // The mark left by the previous negotiation is removed in pass 1 only. Clearing it
                // in pass 0 as well would lose what pass 1 has just recorded.
                if (pass == 1) m->flags &= ~cmMachine::negotiation_mark;
                const int virt = m->running_tasks.getVirtual();
                const int max_starters = m->max_initiators.get();
                // The two limits are added: with max_starters 4 and 2 more for dstg, a machine
                // with 5 virtual tasks is still usable and one with 6 is busy.
                if (virt >= max_starters + m->max_dstg_initiators) {
                    dprintfx(D_ALWAYS,
                             "Machine %s is busy: steps_running(real, virt)=(%d, %d), max_starters=%d, "
                             "dstg_max_starters=%d\n",
                             mname, m->running_tasks.getReal(), virt, max_starters, m->max_dstg_initiators);
                    usable = false;
                }
            }
            if (usable) {
                dprintfx(D_ALWAYS, "Looking for step to run on machine %s, pass=%d\n", mname, pass);
                planning::for_each(m->runclasses, [&](RunClassRec* rc) {
                    ClassRec* cr = rc->class_rec;
                    if (!cr) return;
                    const int count = rc->count.getVirtual();
                    dprintfx(D_ALWAYS, "\tChecking class %s max=%d count=%d steps=%d\n", cr->name.c_str(),
                             rc->max_count, count, cr->queued_steps.count());
                    const int class_virt = cr->steps_running.getVirtual();
                    // Two limits apply, the run class's count on this machine and the class's
                    // count over all machines. A negative maxjobs means that the class has no
                    // limit of its own.
                    if (count < rc->max_count && (cr->maxjobs < 0 || class_virt < cr->maxjobs)) {
                        // A class with room is still left out when it was scanned to the end
                        // earlier and nothing has asked for a rescan, which saves walking the same
                        // refused steps again.
                        if (rc->scan_stamp == 0 || (rc->flags & RunClassRec::RESCAN)) open.push_back(rc);
                    } else if (count < rc->max_count) {
                        dprintfx(D_ALWAYS, "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d), max=%d\n",
                                 cr->name.c_str(), cr->steps_running.getReal(), class_virt, cr->maxjobs);
                    } else {
                        dprintfx(D_ALWAYS, "\t\tRunClass %s is busy: steps_running=%d, max=%d\n", cr->name.c_str(),
                                 count, rc->max_count);
                    }
                });
            }
        }
        // The machine's lock has been released by now, because negotiate_steps takes a step's lock
        // first and a machine's lock ranks after it. The chosen step is carried from class to
        // class, so that each class competes with the best one found so far.
        cmStep* chosen = nullptr;
        for (RunClassRec* rc : open) {
            const int r = negotiate_steps(a.get(), rc, rc->class_rec->queued_steps, chosen, pass);
            // Only pass 0 closes a class. In pass 1 a step may have been passed over for its
            // preferences alone, so that scan does not settle the matter. A class that offered a
            // step (r of 1) stays open for the next negotiation.
            if (pass == 0 && r != 1) {
                MachineLock ml(m, machs_fn);
                // This must run before scan_stamp is set below. A whole scan starts a new
                // deferral, whereas a rescan keeps the old one: deferred at 1000 and refused again
                // at 1100, the class still counts from 1000.
                if (rc->scan_stamp == 0) rc->defer_time = 0;
                if (rc->defer_time == 0 && r == -1) rc->defer_time = Clock::now();
                rc->flags &= ~RunClassRec::RESCAN;
                // From now on negotiate_steps bypasses steps whose arrivalMicros lies below this
                // stamp, so later scans look at newer arrivals only.
                rc->scan_stamp = record_services().microsSinceStart();
                dprintfx(D_ALWAYS, "\t\tRunClass done scanning, run_stamp=%f, defer_stamp=%d\n", rc->scan_stamp,
                         (int)rc->defer_time);
            }
        }
        if (chosen) {
            // The step's lock is taken before the machine's, as the ranks demand. The machine's
            // lock covers the assignment alone and is dropped before start_step, which runs under
            // the step's lock.
            StepWrite w(chosen, machs_fn);
            int r;
            {
                MachineLock ml(m, machs_fn);
                r = assign_step(a.get(), chosen, machines);
            }
            if (r == 1) {
                planning::daemon().starter.start_step(chosen);
                ++steps_started;
            }
            result = 1;
        }
        a.reset();
        dprintfx(D_LOCK, " LOCK: Released lock for cm_machine for machine %s in cm::negotiate_machs\n", mname);
    }
    return result;
}

// ---- the steps of one class on one machine

int HoldandDefer::negotiate_steps(Machine_Allocation* a, RunClassRec* rc, StepIndex& path, cmStep*& chosen,
                                  int pass) {
    // The steps are tried in index order and the first that fits ends the scan. The result is 1
    // for a step found, -1 when some step was refused for a cause that sets a deferral, and 0
    // otherwise. Because r is kept over the loop, a -1 survives later plain refusals and is
    // replaced only by a 1.
    if (!a || !a->machine) zvexcept("mach_alloc != NULL");
    cmMachine* m = a->machine;
    const char* mname = m->name().c_str();
    const bool paging_plus_real = settings().paging_plus_real_memory;
    std::vector<cmStep*> steps;
    // The index is copied out first, so that each step's lock is taken outside the walk of the
    // index.
    path.for_each([&steps](cmStep* s) { steps.push_back(s); });
    int r = 0;
    for (cmStep* s : steps) {
        // A write hold is needed because the tests below record why-not bits in the step's flags.
        // It is released at the end of each turn, also by each continue.
        StepWrite w(s, steps_fn);
        const char* sid = s->id().c_str();
        // With a stamp of 5000, a step that arrived at 4000 is bypassed and one at 6000 is looked
        // at. A class opened by RESCAN keeps its stamp, so this test applies to it as well.
        if (rc->scan_stamp > s->arrivalMicros) {
            dprintfx(D_REJECT, "Step %s bypassed by machine %s, run_stamp=%f,step_stamp=%f.\n", sid, mname,
                     rc->scan_stamp, s->arrivalMicros);
            continue;
        }
        dprintfx(D_REJECT, "Machine %s looking at step %s:\n", mname, sid);
        if (recently_rejected(s, m)) {
            dprintfx(D_ALWAYS, "\tStep %s was recently rejected by machine %s - step skipped\n", sid, mname);
            continue;
        }
        // A schedd going down is outside input: the step waits, the daemon
        // goes on.
        if (s->flags & SCHEDD_DOWN) {
            string text = string::format("Schedd for step %s is not available.\n", sid);
            dprintfx(D_ALWAYS, "%s", text.c_str());
            SchedulingReasons::reasons.add(text);
            ++schedd_unavailable_skips;
            continue;
        }
        cmMachine* schedd = s->scheddMachine.get();
        // A negative maximum means no limit, while 0 refuses every step, since 0 running is
        // already at the limit. The user and group limits below read the same way.
        if (schedd && schedd->max_jobs_scheduled >= 0 &&
            schedd->scheduled_jobs.getVirtual() >= schedd->max_jobs_scheduled) {
            dprintfx(D_ALWAYS, "\tSchedd on machine %s running %d steps with maximum of %d; step skipped\n",
                     schedd->name().c_str(), schedd->scheduled_jobs.getVirtual(), schedd->max_jobs_scheduled);
            set_count_bit(s, SCHEDD_MAXJOBS);
            continue;
        }
        if (UserRec* u = s->userRec; u && u->maxjobs >= 0 && u->steps_running.getVirtual() >= u->maxjobs) {
            dprintfx(D_ALWAYS,
                     "\tUser %s running %d real steps, %d virtual steps with maximum of %d; step skipped\n",
                     u->name.c_str(), u->steps_running.getReal(), u->steps_running.getVirtual(), u->maxjobs);
            s->flags |= USER_MAXJOBS;
            continue;
        }
        if (GroupRec* g = s->groupRec; g && g->maxjobs >= 0 && g->steps_running.getVirtual() >= g->maxjobs) {
            dprintfx(D_ALWAYS,
                     "\tGroup %s running %d real steps, %d virtual steps with maximum of %d; step skipped\n",
                     g->name.c_str(), g->steps_running.getReal(), g->steps_running.getVirtual(), g->maxjobs);
            s->flags |= GROUP_MAXJOBS;
            continue;
        }
        // All three job limits are passed, so bits left by an earlier look are removed and no
        // longer explain the step's wait.
        set_count_bit(s, 0);

        Node* node = first_node(s);
        // Taken under the step's lock and kept to the end of this turn. Being declared later, it
        // is also released first.
        MachineLock ml(m, steps_fn, MachineLock::READ);
        {
            // The defaults let a machine without a run policy or a start expression pass. An
            // expression that cannot be evaluated is treated like one that is false.
            int result = 1;
            int erc = EXPR_OK;
            if (const ExprStatement* start = m->runpolicy ? m->runpolicy->start_expr() : nullptr) {
                ContextExprSource step_ctx(s);
                MachineExprContext machine_ctx(*m);
                erc = evaluate_bool(start, result, {&step_ctx, &machine_ctx});
            }
            if (erc != EXPR_OK || !result) {
                dprintfx(D_ALWAYS, "\tStart expression could not be evaluated or evaluated to FALSE\n");
                r = -1;
                continue;
            }
        }
        const bool master_only = m->flags & cmMachine::master_only;
        if (s->run_mach.size() > 0) {
            // A master-only machine can serve as the first machine of a step, never as a further
            // one.
            if (master_only) {
                dprintfx(D_ALWAYS, "\tSkip master only machine for step with machines assigned\n");
                continue;
            }
            if (holds_machine(s, m)) {
                dprintfx(D_ALWAYS, "\tMachine %s already assigned to step %s; step skipped\n", mname, sid);
                continue;
            }
        } else {
            // A step without a job record counts as type 0 and is thus kept off master-only
            // machines, which take only types 1 and 2.
            const int job_type = s->job_rec() ? s->job_rec()->jobType : 0;
            if (master_only && job_type != 1 && job_type != 2) {
                dprintfx(D_ALWAYS, "\tThis machine can only be used as a parallel job master\n");
                continue;
            }
            // The opposite case: the class wants a master node, so the step's first machine must
            // be a master-only one.
            if (s->classRec && s->classRec->master_node_requirement && !master_only) {
                dprintfx(D_ALWAYS, "\tThis machine is not reserved for master use only, and job requires a master\n");
                r = -1;
                continue;
            }
        }
        // Only a result of 0 refuses the machine. The allocation is passed along because
        // assign_step works from the adapters recorded in it.
        if (s->adapterReqs.list().count() > 0 && node && check_adapter_usage(s, node, a, 0, 2) == 0) {
            dprintfx(D_ALWAYS, "\tUser space step cannot be assigned, adapter not available.\n");
            r = -1;
            continue;
        }
        // Consumable resources: the cluster's floating ones and the
        // machine's, for one instance of the first node.
        if (node && consumables::instances_that_fit_here_and_cluster(node, consumables::FREE_NOW, m) < 1) {
            dprintfx(D_RESOURCE | D_SCHED, "CONS %s: resources of step %s do not fit machine %s\n", steps_fn, sid,
                     mname);
            r = -1;
            continue;
        }
        if (!memory_fits(s, m, paging_plus_real)) continue;
        if (m->get_disk() < s->stepVars()->disk) {
            dprintfx(D_ALWAYS, "\tdisk space %lld does not meet required value %lld\n", (long long)m->get_disk(),
                     (long long)s->stepVars()->disk);
            continue;
        }
        if (node && !node->requirements.empty()) {
            // The user's text is parsed alone; a text that does not parse
            // alone is refused, never spliced into another expression.
            Parsed req = parse_alone("REQUIREMENTS", node->requirements.c_str());
            if (!req) {
                dprintfx(D_ALWAYS, "\tRequirements of step %s cannot be parsed; step skipped\n", sid);
                continue;
            }
            ContextExprSource step_ctx(s);
            ContextExprSource job_ctx(s->job_rec());
            // The job's context is offered only when there is a job record. A result of 0 means
            // that the requirements hold, -8 that they cannot be decided yet, and anything else
            // that they are false.
            const int rq = m->checkParsedRequirements(req.get(), node->requirements, &step_ctx,
                                                      s->job_rec() ? &job_ctx : nullptr);
            if (rq == -8) {
                dprintfx(D_ALWAYS, "\tRequirements cannot yet be determined for step %s\n", sid);
                r = -1;
                continue;
            }
            bool holds = rq == 0;
            if (holds && pass == 1 && !node->preferences.empty()) {
                Parsed pref = parse_alone("PREFERENCES", node->preferences.c_str());
                int value = 0;
                // Starting from an error makes preferences that do not parse end like those that
                // cannot be evaluated: the value becomes 0, and the step has to wait for pass 0.
                int prc = EXPR_ERROR;
                if (pref) {
                    MachineExprContext machine_ctx(*m);
                    prc = s->job_rec() ? evaluate_bool(pref.get(), value, {&machine_ctx, &step_ctx, &job_ctx})
                                       : evaluate_bool(pref.get(), value, {&machine_ctx, &step_ctx});
                }
                if (prc != EXPR_OK) {
                    dprintfx(D_ALWAYS, "Step %s has preferences which cannot yet be determined \n", sid);
                    value = 0;
                }
                holds = value != 0;
            }
            if (!holds) {
                dprintfx(D_ALWAYS, "\tRequirements FALSE; step skipped\n");
                continue;
            }
        }
        r = 1;
        // A tie keeps the step that was chosen earlier. The result is 1 even when the earlier
        // class's step wins, so this class is not closed although its step was not taken.
        if (!chosen || step_prio_compare(chosen, s) > 0) chosen = s;
        break;
    }
    return r;
}

// ---- one machine for one step

int HoldandDefer::assign_step(Machine_Allocation* a, cmStep* s, std::vector<cmMachine*>& machines) {
    // The caller holds the step's write lock and the machine's lock. First the machine is recorded
    // and charged; then its number n, against the node's minimum and maximum, decides the queue.
    // The result is 1 when the step is to start now and 0 when it goes on collecting.
    cm& c = planning::daemon();
    cmMachine* m = a->machine;
    Node* node = first_node(s);
    if (!node) zvexcept("Step %s has no node.", s->id().c_str());
    NodeMachineUsage* u = new NodeMachineUsage;
    u->count = 1;
    node_machines<ZvMachine>(node, true)->insert_last(m, u);
    // Pass 0 reads this mark and leaves the machine alone.
    m->flags |= cmMachine::negotiation_mark;
    // Writing at the index equal to the size extends the array by one, so n below already counts
    // this machine.
    s->run_mach[s->run_mach.size()] = m;
    const int n = s->run_mach.size();
    s->runMachineCount = n;
    if (n == 1) s->firstRunMachine = m;
    dprintfx(D_FULLDEBUG | D_SCHED, "Machine %s assigned to step %s as processor %d.\n", m->name().c_str(),
             s->id().c_str(), n);

    // The machine's counts, as increment_count keeps them for the steps
    // decrement_count gives back (one task a machine); the main cluster of
    // a scale-across group counts its steps apart.
    if (!service<ScaleAcrossService>().main_cluster(s)) {
        RunClassRec* rc = s->classRec ? m->find_runclass(s->classRec->name.c_str()) : nullptr;
        // The lookup comes before the first count is raised, so a missing record stops the daemon
        // with none of these counts changed.
        if (!rc)
            zvexcept("Server run class record not found for class %s on machine %s, for step %s",
                     s->classRec ? s->classRec->name.c_str() : "", m->name().c_str(), s->id().c_str());
        rc->count.increaseReal(1);
        m->running_tasks.increaseReal(1);
        m->steps_running.increaseReal(1);
        if (s->classRec) s->classRec->cur_total_tasks.increaseReal(1);
        if (s->userRec) s->userRec->cur_total_tasks.increaseReal(1);
        if (s->groupRec) s->groupRec->cur_total_tasks.increaseReal(1);
        // The value is set, not added to, so it is still 1 after the step's second or third
        // machine.
        s->tasksCharged = 1;
        // The adapters the allocation uses: an adapter manager gets the
        // cluster's first network, and each requirement is logged.
        if (s->adapterReqs.list().count() > 0 && a->adapter_allocation_count() > 0) {
            std::vector<uint64_t> ids;
            ZvCluster::get_networkid_list_copy(ids);
            Machine_Allocation::AdapterTable& used = a->adapter_allocations();
            for (auto it = used.begin(); it != used.end(); ++it) {
                ZvAdapter* ad = it.key();
                // An empty network list leaves the adapter's network id as it was.
                if (ad->isType(ZvAdapter::KIND_MANAGER) && !ids.empty())
                    ad->set_network_id(static_cast<int64_t>(ids[0]));
                UiList<AdapterReq>::cursor_t c = nullptr;
                for (AdapterReq* r = s->adapterReqs.list().next(c); r; r = s->adapterReqs.list().next(c))
                    dprintfx(D_FULLDEBUG | D_SCHED,
                             "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, protocol %s, tasks %d\n",
                             s->id().c_str(), r->sharing == AdapterReq::NOT_SHARED ? 1 : 0,
                             r->subsystem == AdapterReq::US ? 1 : 0, r->comm.c_str(), a->num_tasks);
            }
        }
    }
    // The first node's consumables on the machine: decrement_count gives
    // them back on every cluster, so they are taken on every cluster.
    step_subsystems().consume_node_resources(s, node, m);
    dprintfx(D_RESOURCE | D_FULLDEBUG, "CONS %s: called useResources on machine %s for step %s (STATE: %s) mpl: %d.\n",
             assign_fn, m->name().c_str(), s->id().c_str(), s->stateName(), s->mplID);

    // Such a step starts with this machine and enters neither queue, so it must leave before the
    // queue handling below.
    if (s->stepVars()->flags & StepVars::SCALE_ACROSS) {
        dprintfx(D_ALWAYS, "SA: %s, scale across step won't be in assignedqueue.\n", s->id().c_str());
        return 1;
    }
    // With a minimum of 2 and a maximum of 4, the first machine puts the step in the assigned
    // queue, the second moves it to the minimum queue, the third only adds to it, and the fourth
    // takes it out and starts it.
    const int min = node->minInstances;
    const int max = node->maxInstances;
    if (max <= 1) {
        machines.push_back(m);
        return 1;
    }
    if (n >= max) {
        // A step of fixed size never enters the minimum queue, because this test comes before the
        // one for the minimum. Its earlier machines were held back from the list, so they are
        // added now; otherwise those from the minimum on are already listed.
        if (min >= max) {
            if (!c.timed.assignedqueue.dequeue(s)) zvexcept("Step %s not in assigned servers queue.", s->id().c_str());
            for (int i = 0; i < n - 1; ++i) machines.push_back(s->run_mach[i]);
        } else if (!c.queues.dequeue_minimum(s)) {
            zvexcept("Step %s not in minimum servers queue.", s->id().c_str());
        }
        machines.push_back(m);
        return 1;
    }
    if (n == min) {
        // With a minimum of 1 the first machine reaches it at once, so the step was never in the
        // assigned queue and must not be looked for there.
        if (min != 1 && !c.timed.assignedqueue.dequeue(s)) zvexcept("Step %s not in assigned servers queue.", s->id().c_str());
        if (!c.queues.enqueue_minimum(s)) zvexcept("Step %s already in minimum servers queue.", s->id().c_str());
        for (int i = 0; i < n; ++i) machines.push_back(s->run_mach[i]);
        return 0;
    }
    if (n == 1) {
        if (!c.timed.assignedqueue.enqueue(s))
            dprintfx(D_ALWAYS, "ERROR %s %d: Step %s already in assigned servers queue.\n", __FILE__, __LINE__,
                     s->id().c_str());
        return 0;
    }
    // Below its minimum a step's machines are not listed yet; they are added together once it is
    // reached.
    if (n > min) machines.push_back(m);
    return 0;
}
