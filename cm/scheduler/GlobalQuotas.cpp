// Whether the cluster as a whole lets a step run: class machines and
// initiators, the job-count quotas, the total-task limits, the wall-clock
// limit and the floating resources; the static task bound of the machine
// map; the consumable and class inventory lines of a pass.
#include <algorithm>

#include "cm/machines/ScheduleResult.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/ConsumableFit.h"
#include "cm/scheduler/HeldMachines.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/SchedulerChecks.h"
#include "cm/scheduler/StepWrite.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/machine/ZvAdapter.h"

namespace {

// Sums of task and node counts are kept in 64 bits and narrowed here. Values beyond UNLIMITED in
// either direction stop at that bound, so an oversized sum stays a very large number of the same
// sign instead of wrapping in the cast.
int clamp32(int64_t v) {
    if (v > SchedulerChecks::UNLIMITED) return SchedulerChecks::UNLIMITED;
    if (v < -SchedulerChecks::UNLIMITED) return -SchedulerChecks::UNLIMITED;
    return (int)v;
}

// Visits the nodes in list order, with the cursor private to this call. last_node depends on that
// order, since it keeps whatever node was visited last.
template <class F>
void each_node(cmStep* s, F f) {
    UiList<Node>::cursor_t c = nullptr;
    for (Node* n = s->nodes.list().next(c); n; n = s->nodes.list().next(c)) f(n);
}

Node* first_node(cmStep* s) {
    UiList<Node>::cursor_t c = nullptr;
    return s->nodes.list().next(c);
}

// Walks the whole list to reach its end. The result is null for a step without nodes, so callers
// test it before use.
Node* last_node(cmStep* s) {
    Node* last = nullptr;
    each_node(s, [&](Node* n) { last = n; });
    return last;
}

// The tasks the step needs at the least: each node's minimum instances times its initiators per
// instance. Two instances of 4 and one of 8 give 2*4 + 1*8 = 16. The cast widens before the
// multiplication, so the product cannot overflow an int.
int64_t min_tasks_of(cmStep* s) {
    int64_t t = 0;
    each_node(s, [&](Node* n) { t += (int64_t)n->minInstances * n->initiatorCount(0); });
    return t;
}

// Keeps at most one job-count bit on the step: the whole JOB_COUNT_BITS group is cleared before
// the new bit goes in, so a bit from an earlier refusal does not linger beside it. Flags outside
// the group are untouched.
void set_job_count_bit(cmStep* s, unsigned bit) {
    StepWrite w(s, "set_job_count_bit");
    s->flags = (s->flags & ~(unsigned)SchedulerChecks::JOB_COUNT_BITS) | bit;
}

// A reason with its own log line (`log` takes the text).
void add_reason_logged(const string& text, const char* log, cmStep* s) {
    // The reason is stored as plain text, while `log` is a format that must hold exactly two
    // string places, the step id first and the text second.
    SchedulingReasons::reasons.add(text);
    dprintfx(D_SCHED, log, s->id().c_str(), text.c_str());
}


// Compares without regard to case. In this code the answer only decides the note at the end of an
// inventory line, not whether the resource is listed.
bool scheduling_by(const string& name) {
    for (const string& w : ZvConfig::this_cluster->get_list("SCHEDULE_BY_RESOURCES"))
        if (stricmp(w.c_str(), name.c_str()) == 0) return true;
    return false;
}

constexpr uint64_t CONS_FLAGS = D_RESOURCE | D_FULLDEBUG;

void inventory_lines(ZvResourceList& list, bool machine) {
    VirtualSpaces& vs = virtual_spaces();
    int cur = 0;
    for (ZvResource* r = list.getFirstResource(cur); r; r = list.getNextResource(cur)) {
        int64_t total = r->initial_value();
        // A machine's resource is asked over the range from space 0 to the last one, a floating
        // resource for the current space alone. The two kinds of inventory therefore do not show
        // use over the same span.
        int64_t used = machine ? r->used.getVirtual(0, vs.number() - 1) : r->used.getVirtual(vs.currentSpace());
        // Use above the total shows as nothing available rather than as a negative number: total 4
        // with 6 used prints 0, with 1 used prints 3.
        int64_t avail = used > total ? 0 : total - used;
        dprintfx(CONS_FLAGS, "CONS| \t%s:  avail=%lld, total=%lld %s\n", r->name().c_str(), (long long)avail,
                 (long long)total, scheduling_by(r->name()) ? " " : "(NOT scheduling by)");
        if (used != 0) dprintfx(CONS_FLAGS, "CONS| %s", (string(r->used) + "\n").c_str());
    }
}

// A step that no reservation lets onto held machines, tried now (V0 and
// on), with nothing virtually taken from running steps that could make a
// machine usable without the class counting it.
bool may_not_take_held(cmStep* s, int preemption_support) {
    // Each test that fails answers false, which leaves the class's machine count in
    // globalResource_check as it is. Only when all of them pass are held machines subtracted
    // there.
    if (!s->reservationId.empty() || (s->stepVars()->flags & StepVars::SCALE_ACROSS)) return false;
    if (preemption_support != 0 && preemption_support != 1) return false;
    return virtual_spaces().currentSpace() == 0;
}

}  // namespace

// Returns true when the step is refused, false when it may go on. Both outputs are set in either
// case. The first check that fails gives the specific reason, and later ones then add none, but
// most still lower the maximum nodes and tasks, so the closing summary takes their limits into
// account too.
bool SchedulerChecks::globalResource_check(cmStep* s, int& max_nodes_out, int& max_tasks_out) {
    const char* id = s->id().c_str();
    StepVars* v = s->stepVars();
    int64_t min_nodes = 0, min_tasks = 0, max_nodes = 0, max_tasks = 0;
    each_node(s, [&](Node* n) {
        int ic = n->initiatorCount(0);
        min_nodes += n->minInstances;
        min_tasks += (int64_t)n->minInstances * ic;
        max_nodes += n->maxInstances;
        max_tasks += (int64_t)n->maxInstances * ic;
    });
    if (planning::scale_across_main_cluster()) {
        // With a minimum of 0 the machine test below does not hold the step back for having too
        // few machines here. The task minimum keeps its full value.
        min_nodes = 0;
    } else if (planning::scale_across_configured() && (v->flags & StepVars::SCALE_ACROSS) && s->hostList.empty() &&
               s->taskGeometry.empty()) {
        // A local cluster may take the smallest piece of a scale-across step.
        min_nodes = 1;
        // The smallest piece depends on the blocking kind. Without blocking it is one instance of
        // the last node, so the task minimum is that node's initiator count, or 0 when there are
        // no nodes.
        if (v->blockingKind == 0) {
            Node* last = last_node(s);
            min_tasks = last ? last->initiatorCount(0) : 0;
        } else if (v->blockingKind == 1) {
            min_tasks = 1;
        } else {
            Node* first = first_node(s);
            int factor = v->blockingFactor;
            // The smallest block is the remainder when the instances do not divide evenly. With 10
            // instances and a factor of 4 the remainder is 2, so 2 tasks are enough; with 8 the
            // remainder is 0 and a full block of 4 is needed. Testing the factor first avoids a
            // division by zero.
            int rest = (first && factor > 0) ? first->minInstances % factor : 0;
            min_tasks = rest > 0 ? rest : factor;
        }
    }
    int mn = clamp32(min_nodes), mt = clamp32(min_tasks);
    int xn = clamp32(max_nodes), xt = clamp32(max_tasks);
    dprintfx(D_RESOURCE,
             "globalResource_check:: Step %s's nodes required[min/max] = %d/%d, tasks required[min/max] = %d/%d.\n",
             id, mn, xn, mt, xt);
    bool failed = false;
    ClassRec* c = s->classRec;
    const char* cname = c ? c->name.c_str() : "";

    // The virtual count is used, not the real one, so the answer belongs to the space being
    // planned. A step without a class record counts as having 0 machines and 0 initiators.
    int avail = c ? c->num_node_avail.getVirtual() : 0;
    dprintfx(D_RESOURCE, "globalResource_check:: Class \"%s\"'s avail machine = %d.\n", cname, avail);
    // Machines that another reservation holds, idle, are counted by the
    // class but refuse a step without a reservation one by one: when the
    // rest cannot serve it, it is refused here, as without them.
    if (v->blockingKind == 0 && avail >= mn && mn > 0 && may_not_take_held(s, settings().preemption_support)) {
        const int held = heldmachines::idle_held(c);
        // Held machines are subtracted only when that changes the verdict. With 10 available and 4
        // held, a step needing 8 is left with 6 and refused below, while one needing 5 keeps the
        // count of 10 and so its larger maximum.
        if (held > 0 && avail - held < mn) {
            dprintfx(D_RESOURCE, "globalResource_check:: Class \"%s\"'s %d avail machines are held by reservations.\n",
                     cname, held);
            avail -= held;
        }
    }
    // Only steps of blocking kind 0 are refused for too few machines. For the other kinds the
    // count merely caps the maximum nodes, and the initiator test that follows decides.
    if (v->blockingKind == 0 && avail < mn) {
        store_global_schedule_message(
            714, "Not enough %s to start step %s, machines with available class initiators = %d, needed = %d\n",
            "machines", id, avail, mn);
        string text = plain_format("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", id, avail, mn);
        SchedulingReasons::reasons.add(text);
        dprintfx(D_SCHED, "do_schedule_step: %s", text.c_str());
        failed = true;
    }
    xn = std::min(xn, avail);

    int inits = c ? c->num_init_avail.getVirtual() : 0;
    dprintfx(D_RESOURCE, "globalResource_check:: Class \"%s\"'s avail initiator = %d.\n", cname, inits);
    // Skipped once the machine test has failed, so that the step gets one specific reason. The cap
    // on the maximum tasks below is applied regardless.
    if (!failed && inits < mt) {
        string text = plain_format("Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n",
                             "class initiators", id, inits, mt);
        store_global_schedule_message(714, "%s", text.c_str());
        SchedulingReasons::reasons.add(text);
        dprintfx(D_SCHED, "do_schedule_step: %s", text.c_str());
        failed = true;
    }
    xt = std::min(xt, inits);
    // The quotas are consulted only while nothing has failed, so an earlier refusal also leaves
    // the step's job-count bits as they were. A quota refusal means no part of the step can run,
    // hence both maxima drop to 0.
    if (!failed && check_global_quotas(s) == -1) {
        failed = true;
        xn = 0;
        xt = 0;
    }

    struct Limit {
        int limit;
        ResourceAmount<int>* cur;
        unsigned bit;
        string text;  // the refusal, formatted with limit, in use, needed
    };
    // The record's name (`who`) is made only for a refusal.
    auto total_check = [&](int limit, ResourceAmount<int>& amount, unsigned bit, auto who) {
        int cur = amount.getVirtual();
        // A negative limit means no limit. Reaching the limit exactly is allowed: with a limit of
        // 100 and 90 in use, 10 more tasks pass and 11 are refused. The sum is made in 64 bits
        // because the count in use plus a clamped need could overflow an int.
        if (!failed && limit >= 0 && (int64_t)limit < (int64_t)cur + mt) {
            {
                // The inner block ends the StepWrite as soon as the flag is set, before the text
                // is formatted and logged. The bit is added to the others here, unlike the
                // job-count bits, which replace one another.
                StepWrite w(s, "globalResource_check");
                s->flags |= bit;
            }
            string text = plain_format("max_total_tasks(%d) exceeded for %s. %d in use, %d needed for this step.\n", limit,
                                 who().c_str(), cur, mt);
            SchedulingReasons::reasons.add(text);
            dprintfx(D_SCHED, "globalResource_check: %s", text.c_str());
            failed = true;
        }
        // The remaining room caps the maximum even when the step passes or has failed already: a
        // limit of 100 with 90 in use leaves at most 10 tasks.
        if (limit >= 0) xt = std::min<int64_t>(xt, (int64_t)limit - cur);
    };
    // The records are tested in the order user, group, class, class-user. As only the first
    // failure is reported, this order decides which limit the step's reason and flag name.
    if (UserRec* u = s->userRec) {
        dprintfx(D_RESOURCE, "globalResource_check:: UserRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n",
                 u->name.c_str(), u->max_total_tasks, u->cur_total_tasks.getVirtual());
        total_check(u->max_total_tasks, u->cur_total_tasks, USER_TOTAL_TASKS, [u] { return "user " + u->name; });
    }
    if (GroupRec* g = s->groupRec) {
        dprintfx(D_RESOURCE, "globalResource_check:: GroupRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n",
                 g->name.c_str(), g->max_total_tasks, g->cur_total_tasks.getVirtual());
        total_check(g->max_total_tasks, g->cur_total_tasks, GROUP_TOTAL_TASKS, [g] { return "group " + g->name; });
    }
    if (c) {
        dprintfx(D_RESOURCE, "globalResource_check:: ClassRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n",
                 c->name.c_str(), c->max_total_tasks, c->cur_total_tasks.getVirtual());
        total_check(c->max_total_tasks, c->cur_total_tasks, CLASS_TOTAL_TASKS, [c] { return "class " + c->name; });
    }
    if (AuxClassRec* cu = s->userClassRec) {
        const char* user = s->userRec ? s->userRec->name.c_str() : "";
        dprintfx(D_FULLDEBUG,
                 "globalResource_check:: UClassRec %s-%s, max_total_tasks = %d, cur_total_tasks = %d.\n", cname, user,
                 cu->max_total_tasks, cu->cur_total_tasks.getVirtual());
        total_check(cu->max_total_tasks, cu->cur_total_tasks, CLASS_USER_TOTAL_TASKS,
                    [&] { return plain_format("class-user %s-%s", cname, user); });
    }

    // Asks how many instances the floating resources allow at present, using the step's first
    // node. getMaxTasksPossibleOnCluster makes the same call with CAPACITY for its static bound.
    int f = consumables::instances_that_fit(first_node(s), consumables::FREE_NOW, nullptr);
    dprintfx(D_RESOURCE,
             "globalResource_check:: Floating resource supports for step %s (STATE: %s), max_total_tasks = %d, "
             "required = %d.\n",
             id, s->stateName(), f, mt);
    if (!failed && f < mt) {
        add_reason("Floating resources allow %d tasks now, %d needed for this step.\n", f, mt);
        failed = true;
    }
    // Only an answer of 0 or more is taken as a cap on the maximum tasks.
    if (f >= 0) xt = std::min(xt, f);

    dprintfx(D_RESOURCE | D_SCHED,
             "globalResource_check:: With the global resource constrains, Step %s's maximum possible nodes = %d, max "
             "possible tasks = %d\n\n",
             id, xn, xt);
    // The summary is added after the specific reason, once all caps have been applied, so its
    // figures are the same ones the caller receives.
    if (failed) {
        string text = plain_format("Global resources could not meet the minimum nodes and/or tasks requirements: maximum "
                             "possible nodes = %d, max possible tasks = %d\n",
                             xn, xt);
        SchedulingReasons::reasons.add(text);
        dprintfx(D_SCHED | D_FULLDEBUG, "globalResource_check:: The step %s will be bypassed: %s\n", id, text.c_str());
    }
    max_nodes_out = xn;
    max_tasks_out = xt;
    return failed;
}

// Answers 0 when no quota stands in the way and -1 otherwise. The tests form one chain, so only
// the first one that applies is reported and at most one job-count bit is set.
int SchedulerChecks::check_global_quotas(cmStep* s) {
    dprintfx(D_ENTRY, "check_global_quotas: Entered\n");
    int rc = 0;
    const char* id = s->id().c_str();
    // The step queues keep steps of a schedd marked down out of scheduling;
    // one that gets here all the same is skipped, not fatal: a schedd's
    // going down is outside input.
    if (s->flags & SCHEDD_DOWN) {
        string text = plain_format("Schedd for step %s is not available.\n", id);
        dprintfx(D_ALWAYS, "%s", text.c_str());
        SchedulingReasons::reasons.add(text);
        dprintfx(D_ENTRY, "check_global_quotas: Exiting(%d)\n", -1);
        return -1;
    }
    int64_t limit = s->stepVars()->wallClockLimit();
    dprintfx(D_SCHED, "Job step %s limit is %d\n", id, (int)limit);
    // Common ending of every quota refusal: records and logs the reason, replaces the step's
    // job-count bit and sets the result. The wall-clock refusal does not use it, because no
    // job-count bit belongs to that case.
    auto quota = [&](const string& text, unsigned bit) {
        add_reason_logged(text, "check_global_quotas: Step %s: %s", s);
        set_job_count_bit(s, bit);
        rc = -1;
    };
    cmMachine* schedd = s->scheddMachine.get();
    // A limit of -1 stands for a wall clock that was not given. It is tested ahead of the quotas,
    // so such a step is refused even when every quota has room.
    if (limit == -1) {
        add_reason_logged("Step is not scheduled because wall_clock_limit is not specified.\n",
                          "Step %s: check_global_quotas: %s", s);
        rc = -1;
    } else if (schedd && schedd->max_jobs_scheduled >= 0 &&
               schedd->scheduled_jobs.getVirtual() >= schedd->max_jobs_scheduled) {
        // The test is "at or above" because this step would be one more: with a limit of 5, a
        // virtual count of 4 passes and 5 is refused. A limit of 0 refuses every step, a negative
        // one none. The virtual count decides, while the message also shows the real one. The
        // quotas below follow the same rule.
        quota(plain_format("max_jobs_scheduled=%d is exceeded on Schedd machine %s: %d is running, %d is reserved.\n",
                     schedd->max_jobs_scheduled, schedd->name().c_str(), schedd->scheduled_jobs.getReal(),
                     schedd->scheduled_jobs.getVirtual()),
              SCHEDD_MAXJOBS);
    } else if (s->userRec && s->userRec->maxjobs >= 0 &&
               s->userRec->steps_running.getVirtual() >= s->userRec->maxjobs) {
        UserRec* u = s->userRec;
        quota(plain_format("maxjobs=%d is exceeded for user %s: %d is running, %d is reserved.\n", u->maxjobs,
                     u->name.c_str(), u->steps_running.getReal(), u->steps_running.getVirtual()),
              USER_MAXJOBS);
    } else if (s->groupRec && s->groupRec->maxjobs >= 0 &&
               s->groupRec->steps_running.getVirtual() >= s->groupRec->maxjobs) {
        GroupRec* g = s->groupRec;
        quota(plain_format("maxjobs=%d is exceeded for group %s: %d is running, %d is reserved.\n", g->maxjobs,
                     g->name.c_str(), g->steps_running.getReal(), g->steps_running.getVirtual()),
              GROUP_MAXJOBS);
    } else if (kind() == BACKFILL && s->userClassRec && s->userClassRec->maxjobs >= 0 &&
               s->userClassRec->steps_running.getVirtual() >= s->userClassRec->maxjobs) {
        // This quota is looked at only by the backfill scheduler. The class and user names fall
        // back to empty text when the step lacks either record.
        AuxClassRec* cu = s->userClassRec;
        quota(plain_format("maxjobs=%d is exceeded for class-user %s-%s: %d is running, %d is reserved.\n", cu->maxjobs,
                     s->classRec ? s->classRec->name.c_str() : "", s->userRec ? s->userRec->name.c_str() : "",
                     cu->steps_running.getReal(), cu->steps_running.getVirtual()),
              CLASS_USER_MAXJOBS);
    } else if (s->classRec && s->classRec->maxjobs >= 0 &&
               s->classRec->steps_running.getVirtual() >= s->classRec->maxjobs) {
        ClassRec* c = s->classRec;
        quota(plain_format("maxjobs=%d is exceeded for class %s: %d is running, %d is reserved.\n", c->maxjobs,
                     c->name.c_str(), c->steps_running.getReal(), c->steps_running.getVirtual()),
              CLASS_MAXJOBS);
    }
    dprintfx(D_ENTRY, "check_global_quotas: Exiting(%d)\n", rc);
    return rc;
}

// Gives the bound that limits and capacity alone impose, without looking at what is in use. Unlike
// globalResource_check it does not stop reporting at the first obstacle: every limit that is too
// small adds its line to the step's scheduleReasons, and the result is the smallest bound found.
int SchedulerChecks::getMaxTasksPossibleOnCluster(cmStep* s) {
    int needed = clamp32(min_tasks_of(s));
    int max = consumables::instances_that_fit(first_node(s), consumables::CAPACITY, nullptr);
    string& reasons = s->scheduleReasons;
    if (max < needed) reasons += plain_format("Floating consumable resources can only support %d tasks\n", max);
    const bool backfill = kind() == BACKFILL;
    UserRec* u = s->userRec;
    GroupRec* g = s->groupRec;
    ClassRec* c = s->classRec;
    // Outside the backfill scheduler the class-user record is treated as absent, so neither its
    // task limit nor its job limit counts and the log line shows -1 for both.
    AuxClassRec* cu = backfill ? s->userClassRec : nullptr;
    const char* cname = c ? c->name.c_str() : "";
    const char* uname = u ? u->name.c_str() : "";
    // Each text is formatted only when it is added.
    auto total = [&](int limit, auto text) {
        if (limit < 0) return;
        // The bound is lowered by every limit that is set, but a text is added only when the step
        // cannot fit. With 8 tasks needed, a limit of 16 lowers a bound of 64 to 16 silently; a
        // limit of 4 lowers it to 4 and adds the reason.
        max = std::min(max, limit);
        if (limit < needed) reasons += text();
    };
    if (u) total(u->max_total_tasks, [&] { return plain_format("max_total_tasks = %d for user %s\n", u->max_total_tasks, uname); });
    if (g)
        total(g->max_total_tasks,
              [&] { return plain_format("max_total_tasks = %d for group %s\n", g->max_total_tasks, g->name.c_str()); });
    if (c) total(c->max_total_tasks, [&] { return plain_format("max_total_tasks = %d for class %s\n", c->max_total_tasks, cname); });
    if (cu)
        total(cu->max_total_tasks, [&] {
            return plain_format("max_total_tasks = %d for class %s and user %s\n", cu->max_total_tasks, cname, uname);
        });
    auto jobs = [&](int limit, auto text) {
        // Only a job limit of exactly 0 matters here, since it can never let the step start. A
        // positive limit may have room at another time, and a negative one is no limit.
        if (limit != 0) return;
        reasons += text();
        max = 0;
    };
    if (u) jobs(u->maxjobs, [&] { return plain_format("maxjob = %d for user %s\n", u->maxjobs, uname); });
    if (g) jobs(g->maxjobs, [&] { return plain_format("maxjob = %d for group %s\n", g->maxjobs, g->name.c_str()); });
    if (c) jobs(c->maxjobs, [&] { return plain_format("maxjob = %d for class %s\n", c->maxjobs, cname); });
    if (cu)
        jobs(cu->maxjobs, [&] { return plain_format("maxjob = %d for class %s and user %s\n", cu->maxjobs, cname, uname); });
    dprintfx(D_SCHED | D_RESERVATION,
             "AR: %s: step %s: max_total_tasks=%d/%d/%d/%d(user/group/class/uclass), "
             "maxjobs=%d/%d/%d/%d(user/group/class/uclass)\n",
             __PRETTY_FUNCTION__, s->id().c_str(), u ? u->max_total_tasks : -1, g ? g->max_total_tasks : -1,
             c ? c->max_total_tasks : -1, cu ? cu->max_total_tasks : -1, u ? u->maxjobs : -1, g ? g->maxjobs : -1,
             c ? c->maxjobs : -1, cu ? cu->maxjobs : -1);
    return max;
}

void SchedulerChecks::consumableResourceInventoryForCluster() {
    // Leaves before the list is walked when the lines would not be logged, as the inventory is
    // only for the log.
    if (!dprintf_flag_is_set(CONS_FLAGS)) return;
    dprintfx(CONS_FLAGS, "CONS| Consumable Resource inventory for cluster:\n");
    inventory_lines(planning::floating_resources(), false);
}

void SchedulerChecks::consumableResourceInventoryForMachine(cmMachine* m) {
    if (!m || !dprintf_flag_is_set(CONS_FLAGS)) return;
    dprintfx(CONS_FLAGS, "CONS| Consumable Resource inventory for machine %s: \n", m->name().c_str());
    inventory_lines(m->resources(), true);
}

void SchedulerChecks::printResourceInventoryForCluster() {
    constexpr uint64_t flags = D_RESOURCE | D_SCHED | D_FULLDEBUG;
    if (!dprintf_flag_is_set(flags)) return;
    // Comes first and applies its own, narrower flag test, so its lines may be absent while the
    // class lines below still appear.
    consumableResourceInventoryForCluster();
    dprintfx(D_ALWAYS, "ZV: Resource inventory: \n");
    BTreeManager<ClassRec, char>& classes = planning::classes();
    // Held until the function returns, so the class tree stays locked for the whole walk.
    WriteGuard g(classes.lock());
    planning::for_each(classes, [](ClassRec* c) {
        // Prints the real counts, whereas globalResource_check decides on the virtual ones, so the
        // two logs can show different numbers for one class.
        dprintfx(D_SCHED, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n", c->name.c_str(),
                 c->num_node_avail.getReal(), c->num_init_avail.getReal());
    });
}

void SchedulerChecks::printResourceInventoryForMachine(cmMachine* m) {
    constexpr uint64_t flags = D_RESOURCE | D_HEARTBEAT | D_FULLDEBUG;
    if (!m || !dprintf_flag_is_set(flags)) return;
    if (m->adapter_count() > 0) dprintfx(flags, "adapter list size is %d\n", m->adapter_count());
    for (ZvAdapter* a : m->adapters()) {
        // The type test must come before the cast: the window count is read through
        // ZvSwitchAdapter, and the static_cast itself checks nothing.
        if (a->isType(ZvAdapter::KIND_SWITCH)) {
            auto* sw = static_cast<ZvSwitchAdapter*>(a);
            dprintfx(flags,
                     "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d, windows = %d, memory = %llu.\n",
                     a->adapterName().c_str(), a->networkType().c_str(), a->usage_count(), a->portState(),
                     a->isCurrent() ? 1 : 0, sw->windowCount(), 0ULL);
        } else {
            dprintfx(flags, "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d\n", a->adapterName().c_str(),
                     a->networkType().c_str(), a->usage_count(), a->portState(), a->isCurrent() ? 1 : 0);
        }
    }
    // Real counters again, describing the machine as it is now and not a planned space. Any
    // exclusive use count of 1 or more prints as T.
    dprintfx(flags, "Running steps = %d, Running tasks/dstg = %d/%d, exclusiveUse = %c\n", m->steps_running.getReal(),
             m->running_tasks.getReal(), m->running_dstg_tasks.getReal(), m->exclusive_use.getReal() >= 1 ? 'T' : 'F');
    consumableResourceInventoryForMachine(m);
}
