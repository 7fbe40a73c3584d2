// The two questions node selection asks of a machine over the planning
// range: how many task slots of a node it can give now, and whether it can
// take one more instance of a node (keeping clear of the initiators a top
// dog needs under its class's START_CLASS rules).
#include <algorithm>

#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/CheckFacts.h"
#include "cm/scheduler/ConsumableFit.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "cm/scheduler/SchedulerChecks.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "util/VirtualSpaces.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Node.h"

namespace {

constexpr int kUnlimited = SchedulerChecks::UNLIMITED;

// A step without a class record counts as not data staging. This test goes by the class and picks
// which counters are reported and compared with planned use, while data_staging_step goes by the
// step's own flags and picks which starter limit applies. The two can differ for one step, so
// don't swap them.
bool data_stage_class(const cmStep* s) { return s->classRec && s->classRec->is_data_stage; }

// Either direction flag is enough; a step with both set gives the same answer.
bool data_staging_step(const StepVars* v) {
    return (v->flags & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) != 0;
}
bool data_staging_step(cmStep* s) { return data_staging_step(s->stepVars()); }

bool affinity_preferred(const cmStep* s) { return SchedulerChecks::affinity_preferred(s); }

// SchedulerChecks::affinity_skipped, inline for the checks of every machine.
[[gnu::always_inline]] inline bool skips_affinity(const cmStep* s, const cmMachine* m) {
    // All three must hold: machine and step both of type 3, and no pcore request. A step with a
    // pcore request therefore goes through check_pcell_usage on every machine.
    return m->pcell_support_type == 3 && s->pcellReq.type == 3 && s->pcoreReq.kind == 0;
}

// The affinity test's answer for a machine short of instances: refused
// (with its reason) unless affinity is only preferred (`preference_log`
// says so).
bool refuse_affinity(cmStep* s, cmMachine* m, const char* preference_log) {
    // A preference ends here with a log line only. No reason is added, since the machine isn't
    // turned down on this account.
    if (affinity_preferred(s)) {
        DPRINTF_IF(D_SCHED, preference_log, m->name().c_str(), s->id().c_str());
        return false;
    }
    DPRINTF_IF(D_SCHED, "AFNT : PCELL check fails on machine %s for step %s\n", m->name().c_str(), s->id().c_str());
    add_reason("Machine %s cannot be used: cannot meet the affinity requirement.\n", m->name().c_str());
    return true;
}

// Whether the affinity test refuses the machine: fewer instances than one
// node instance needs (see refuse_affinity).
[[gnu::always_inline]] inline bool affinity_refuses(cmStep* s, cmMachine* m, int instances, int one_instance,
                                                    const char* preference_log) {
    // The order of the two operands matters: refuse_affinity writes a log line and perhaps a
    // reason, so it must run only once the count is known to be short.
    return instances < one_instance && refuse_affinity(s, m, preference_log);
}

// Reads the amount over the spaces from `from` to the last one. When `from` is already the last
// space, or past it, there is no range left to cover and the single space is read instead.
int range_value(const ResourceAmount<int>& a, int from) {
    VirtualSpaces& vs = virtual_spaces();
    int last = vs.lastSpace();
    return from >= last ? a.getVirtual(from) : a.getVirtual(from, last);
}

}  // namespace

bool SchedulerChecks::affinity_skipped(const cmStep* s, const cmMachine* m) { return skips_affinity(s, m); }

bool SchedulerChecks::affinity_preferred(const cmStep* s) {
    // A pcore request makes affinity a firm requirement, whatever the memory and adapter kinds
    // say.
    if (s->pcoreReq.kind != 0) return false;
    const McmReq& r = s->pcellReq.mcm;
    // Two combinations count as a preference. Memory kind 1 does unless the adapter kind is 3, and
    // adapter kind 4 does with any nonzero memory kind. So memory 1 with adapter 3 is required,
    // memory 2 with adapter 4 is preferred, and memory 0 with adapter 4 is required.
    return (r.memory_kind == 1 && r.adapter_kind != 3) || (r.adapter_kind == 4 && r.memory_kind != 0);
}

// Starts from the machine's starter limit and lowers `slots` with each test, so the tightest limit
// wins. Returns 0 when the tests pass, -2 when check_machine turns the machine down, -1 for a
// shortage of class initiators, starters or consumables, 1 for adapters, or a nonzero code from
// check_pcell_usage. Use `slots` only after a 0: on -2 it is not written at all, and on other
// refusals it holds a partly lowered value.
int SchedulerChecks::get_free_machine_slots(cmStep* s, Node* n, Machine_Allocation* a, int& slots, bool reuse) {
    cmMachine* m = a->machine;
    if (check_machine(s, m, reuse) == -1) return -2;
    // The names are read only for a log line or a refusal.
    auto mname = [m] { return m->name().c_str(); };
    // Both lambdas put off fetching the names, so a machine that passes quietly doesn't pay for
    // them.
    auto sid = [s] { return s->id().c_str(); };
    slots = m->max_initiators;
    RunClassRec* rc = m->runclass_of(s->classRec);
    if (!rc) {
        DPRINTF_IF(D_SCHED, "Machine %s no longer has the runclass to run the job step %s, no machine slots available\n",
                   mname(), sid());
        add_reason("Machine %s does not support job class %s.\n", mname(), s->stepVars()->jobClass.c_str());
        return -1;
    }
    const char* cname = s->classRec->name.c_str();
    int class_running = rc->count.getVirtual();
    // Testing for a full class first keeps the subtraction below at 1 or more, so `slots` can't
    // drop to zero or under through it. The running tasks for the whole machine are handled in the
    // same way.
    if (class_running >= rc->max_count) {
        DPRINTF_IF(D_SCHED,
                   "RunClass %s is busy: tasks_running(real, virt)=(%d, %d) max=%d, no machine slots available\n",
                   cname, rc->count.getReal(), class_running, rc->max_count);
        add_reason("Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved.\n",
                   mname(), rc->max_count, cname, rc->count.getReal(), class_running);
        return -1;
    }
    // With 8 starters, a class limit of 5 and 2 tasks of the class running, slots goes from 8 to
    // 3. If 6 tasks of all classes run on the machine, the next step lowers it to 2.
    slots = std::min(slots, rc->max_count - class_running);
    int running = m->running_tasks.getVirtual();
    if (running >= m->max_initiators) {
        DPRINTF_IF(D_SCHED,
                   "Machine %s is busy: tasks_running(real, virt)=(%d, %d) max_starters=%d, "
                   "no machine slots available\n",
                   mname(), m->running_tasks.getReal(), running, m->max_initiators.get());
        add_reason("Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved\n", mname(),
                   m->max_initiators.get(), m->running_tasks.getReal(), running);
        return -1;
    }
    slots = std::min(slots, m->max_initiators - running);
    int fit = consumables::instances_that_fit_here_and_cluster(n, consumables::FREE_NOW, m);
    if (fit < 1) {
        DPRINTF_IF(D_RESOURCE,
                   "CONS: Consumable resource check failed in machine %s for step %s : "
                   "Scheduler::get_free_machine_slots().\n",
                   mname(), sid());
        add_reason("Machine %s does not have enough consumable resources.\n", mname());
        return -1;
    }
    slots = std::min(slots, fit);
    // Stays unlimited when the affinity test is skipped, so that an adapter limit taken from it
    // further down doesn't lower `slots`.
    int instances = kUnlimited;
    int code = 0;
    if (!skips_affinity(s, m)) {
        code = check_pcell_usage(n, a, 0, instances);
        affinity_refuses(s, m, instances, 1,
                         "AFNT : PCELL check fails on %s for %s. still returining success since affinity is "
                         "requested as preference\n");
        slots = std::min(slots, instances);
        // The code is passed on unchanged, so callers may see whatever nonzero values
        // check_pcell_usage gives.
        if (code != 0) return code;
    }
    if (s->adapterReqs.list().count() > 0) {
        // For adapter kind 3 the instance count of the affinity test doubles as the adapter limit,
        // and check_adapter_usage isn't called.
        int limit = s->pcellReq.mcm.adapter_kind == 3 ? instances : check_adapter_usage(s, n, a, 0, 2);
        if (limit < 1) {
            DPRINTF_IF(D_SCHED, "Adapter check fails in machine %s for step %s\n", mname(), sid());
            add_reason("Machine %s cannot be used: adapter requirement cannot be met.\n", mname());
            // A lack of adapters has its own value, 1, which lets a caller tell it from the -1 of
            // the other shortages.
            return 1;
        }
        slots = std::min(slots, limit);
    }
    return 0;
}

bool SchedulerChecks::starters_short(cmStep* s, cmMachine* m, int needed) {
    // The sum is widened to 64 bits so that a huge `needed` can't wrap round and look small.
    // Filling the machine exactly is allowed: with a limit of 8 and 6 running, 2 more fit and 3
    // are short. Data staging steps are never short here, as they are held to a separate limit.
    return !data_staging_step(s) && (int64_t)needed + m->running_tasks.getVirtual() > m->max_initiators;
}

namespace {

// The refusals of check_resources, out of the line of its checks: each
// writes its lines and reasons and answers -1.

// The starters are short: `limit` and `reserved` the ones in force.
[[gnu::cold, gnu::noinline]] int starters_refused(cmMachine* m, bool dstg_class, int limit, int reserved, int needed) {
    DPRINTF_IF(D_SCHED,
               "Machine %s is busy: steps_running(r,v)=(%d, %d) tasks_running(r,v)=(%d, %d) max_starters=%d "
               "dstg_tasks_running(r,v)=(%d, %d) dstg_max_starters=%d\n",
               m->name().c_str(), m->steps_running.getReal(), m->steps_running.getVirtual(), m->running_tasks.getReal(),
               m->running_tasks.getVirtual(), (int)m->max_initiators, m->running_dstg_tasks.getReal(),
               m->running_dstg_tasks.getVirtual(), m->max_dstg_initiators);
    // The in-use figure follows the class, while `limit` and `reserved` come from the caller,
    // because they may be a top dog's limit and planned count instead of the machine's own.
    int in_use = dstg_class ? m->running_dstg_tasks.getReal() : m->running_tasks.getReal();
    add_reason("Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved, %d is needed\n",
               m->name().c_str(), limit, in_use, reserved, needed);
    return -1;
}

// A step that stages no data needs more starters than the machine has
// free (`reserved` of them taken).
[[gnu::cold, gnu::noinline]] int starters_short_refused(cmMachine* m, bool dstg_class, int reserved, int needed) {
    const int ms = m->max_initiators;
    add_reason("Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved, %d is needed\n",
               m->name().c_str(), ms, m->running_tasks.getReal(), reserved, needed);
    // This adds a second reason after the one above. For a data stage class it carries the data
    // staging limit and counts; otherwise it repeats the ordinary starter figures.
    return starters_refused(m, dstg_class, dstg_class ? m->max_dstg_initiators : ms,
                            dstg_class ? m->running_dstg_tasks.getVirtual() : reserved, needed);
}

// The machine lacks the step's run class.
[[gnu::cold, gnu::noinline]] int runclass_refused(cmStep* s, cmMachine* m) {
    DPRINTF_IF(D_SCHED, "Machine %s no longer has the runclass to run the job step %s\n", m->name().c_str(),
               s->id().c_str());
    add_reason("Machine %s does not support job class %s.\n", m->name().c_str(), s->stepVars()->jobClass.c_str());
    return -1;
}

// The class's initiators are short: `limit` and `reserved` the ones in
// force.
[[gnu::cold, gnu::noinline]] int class_refused(cmMachine* m, RunClassRec* rc, const char* cname, bool dstg_class,
                                               int class_running, int limit, int reserved, int needed) {
    // `class_running` serves this log line only. The reason below uses `limit` and `reserved`,
    // which differ from the class's own figures when a top dog's rule caused the refusal.
    DPRINTF_IF(D_SCHED, "RunClass %s is busy: tasks_running(r, v)=(%d, %d) max=%d\n", cname, rc->count.getReal(),
               class_running, rc->max_count);
    int in_use = dstg_class ? m->running_dstg_tasks.getReal() : rc->count.getReal();
    add_reason("Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved, "
               "%d is needed\n",
               m->name().c_str(), limit, cname, in_use, reserved, needed);
    return -1;
}

// Top dogs that plan to use the machine within the range from `first`, by
// their class's START_CLASS rule: a limit on all classes (`all_classes`),
// else on the step's class (`rc` its run class here). True for a conflict,
// with the limit and the planned value in force.
[[gnu::noinline]] bool top_dog_conflict(cmStep* s, cmMachine* m, bool all_classes, RunClassRec* rc, bool dstg_class,
                                        int first, int needed, int& limit_out, int& planned_out) {
    for (TopDog* td : m->top_dogs) {
        // Skips empty entries, top dogs planned for a space before the range, and those whose
        // virtual counter is zero.
        if (!td || td->space < first || td->counter.getVirtual() == 0) continue;
        cmStep* tds = td->step();
        if (!tds) continue;
        DPRINTF_IF(D_SCHED,
                   all_classes ? "Step %s will check START_CLASS allclass of top_dog %s\n"
                               : "Step %s will check START_CLASS of top_dog %s\n",
                   s->id().c_str(), tds->id().c_str());
        // Both start as unlimited, so a value that getStartClassConstraints leaves alone restricts
        // nothing in practice.
        int all = kUnlimited, cls = kUnlimited;
        ClassRec* tdc = tds->classRec;
        if (!SchedulerChecks::getStartClassConstraints(tdc ? tdc->start_class : nullptr, s->classRec, all, cls))
            continue;
        int constraint = all_classes ? all : cls;
        // The rule is broken on reaching the constraint, so the highest allowed total is one less.
        // With a constraint of 5 and 3 planned, 1 more task gives 4 and passes, while 2 give 5 and
        // conflict.
        int limit = constraint - 1;
        int planned;
        // Counts from the top dog's own space onward, not from `first`, since its start is what
        // must not be delayed.
        if (all_classes) planned = range_value(dstg_class ? m->running_dstg_tasks : m->running_tasks, td->space);
        else planned = range_value(rc->count, td->space);
        if ((int64_t)needed + planned > limit) {
            DPRINTF_IF(D_SCHED,
                       all_classes ? "Step %s class %s delays top_dog %s class %s START_CLASS allclasses: %d "
                                     "(current_tasks) + %d (step inits) >= %d (constraint)\n"
                                   : "Step %s class %s delays top_dog %s class %s START_CLASS: %d "
                                     "(current_tasks) + %d (step inits) >= %d (constraint)\n",
                       s->id().c_str(), s->classRec ? s->classRec->name.c_str() : "", tds->id().c_str(),
                       tdc ? tdc->name.c_str() : "", planned, needed, constraint);
            add_reason(all_classes ? "Machine %s cannot be used due to START_CLASS allclasses constraints.\n"
                                   : "Machine %s cannot be used due to START_CLASS constraints.\n",
                       m->name().c_str());
            limit_out = limit;
            planned_out = planned;
            return true;
        }
    }
    return false;
}

}  // namespace

// Returns 0 when one more instance fits, -2 when check_machine turns the machine down, 1 when only
// the adapters are lacking, and -1 or a nonzero affinity code otherwise. With `reuse` the starter,
// class, top dog and consumable tests are left out, but affinity and adapters are still checked.
int SchedulerChecks::check_resources(Node* n, Machine_Allocation* a, bool reuse) {
    DPRINTF_IF(D_ENTRY, "check_resources: Entered\n");
    cmStep* s = static_cast<cmStep*>(n->step);
    cmMachine* m = a->machine;
    // Each return goes through this lambda so that the exit trace shows the final code; keep new
    // returns on it too.
    auto done = [](int rc) {
        DPRINTF_IF(D_ENTRY, "check_resources: Exiting(%d)\n", rc);
        return rc;
    };
    if (check_machine(s, m, reuse) == -1) return done(-2);
    DPRINTF_IF(D_SCHED, "Checking resources on machine %s for step %s\n", m->name().c_str(), s->id().c_str());
    // The node's initiators as a walk of the step read them, else now.
    const int known_needed = nodesel::CheckFacts::initiators_of(n);
    // A negative value means no count was recorded. Zero is a valid count and is used as it
    // stands.
    const int needed = known_needed >= 0 ? known_needed : n->initiatorCount(0);
    const bool dstg_class = data_stage_class(s);
    StepVars* const vars = s->stepVars();

    if (!reuse) {
        const int first = virtual_spaces().currentSpace();
        // The step's flags choose between the two starter limits, so a data staging step is not
        // held back by max_initiators here.
        if (data_staging_step(vars)) {
            const int reserved = m->running_dstg_tasks.getVirtual();
            if ((int64_t)needed + reserved > m->max_dstg_initiators)
                return done(starters_refused(m, dstg_class, m->max_dstg_initiators, reserved, needed));
        } else if (const int reserved = m->running_tasks.getVirtual(); (int64_t)needed + reserved > m->max_initiators) {
            // starters_short() of a step that stages no data.
            return done(starters_short_refused(m, dstg_class, reserved, needed));
        }
        // Top dogs planning to use the machine (most machines have none).
        const bool top_dogs = !m->top_dogs.empty();
        int limit = 0, planned = 0;
        // The rule for all classes needs no run class, so it is tested before the lookup and null
        // is passed.
        if (top_dogs && top_dog_conflict(s, m, true, nullptr, dstg_class, first, needed, limit, planned))
            return done(starters_refused(m, dstg_class, limit, planned, needed));

        RunClassRec* rc = m->runclass_of(s->classRec);
        if (!rc) return done(runclass_refused(s, m));
        const char* cname = s->classRec->name.c_str();
        const int class_running = rc->count.getVirtual();
        DPRINTF_IF(D_SCHED, "Checking class %s max=%d count(r, v)=(%d, %d) steps waiting=%d\n", cname, rc->max_count,
                   rc->count.getReal(), class_running, s->classRec->queued_steps.count());
        // With a class limit of 4 and 3 running, needing 1 passes and needing 2 is refused.
        if ((int64_t)needed + class_running > rc->max_count) {
            add_reason("Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved, "
                       "%d is needed\n",
                       m->name().c_str(), rc->max_count, cname, rc->count.getReal(), class_running, needed);
            return done(class_refused(m, rc, cname, dstg_class, class_running, rc->max_count,
                                      dstg_class ? m->running_dstg_tasks.getVirtual() : class_running, needed));
        }
        // Must come after the null test of `rc`, whose count is read for the class rule.
        if (top_dogs && top_dog_conflict(s, m, false, rc, dstg_class, first, needed, limit, planned))
            return done(class_refused(m, rc, cname, dstg_class, class_running, limit, planned, needed));
    }

    // An adapter refusal is remembered instead of returned at once, so that a shortage of
    // consumables found later takes precedence with -1.
    bool adapters_refused = false;
    if (!skips_affinity(s, m)) {
        int instances = kUnlimited;
        int code = check_pcell_usage(n, a, 0, instances);
        // One instance of the node is what its affinity test counts as
        // needed: one blocking piece, or the node's tasks.
        const int one_instance = vars->blockingKind != 0 ? 1 : needed;
        if (affinity_refuses(s, m, instances, one_instance,
                             "AFNT : PCELL check fails on %s for %s, still returining success since affinity is "
                             "requested as preference\n"))
            return done(code != 0 ? code : -1);
    }
    // check_adapter_usage runs only for steps that ask for adapters, and not for adapter kind 3,
    // where the affinity test above is relied on.
    if (s->adapterReqs.list().count() > 0 && s->pcellReq.mcm.adapter_kind != 3 &&
        check_adapter_usage(s, n, a, 0, 2) == 0) {
        DPRINTF_IF(D_SCHED, "Machine %s does not have free adapter to run the job step %s\n", m->name().c_str(),
                   s->id().c_str());
        add_reason("Machine %s cannot be used: cannot meet the adapter requirement.\n", m->name().c_str());
        adapters_refused = true;
    }
    if (!reuse && consumables::instances_that_fit(n, consumables::FREE_NOW, m) < 1) {
        add_reason("Machine %s does not have enough consumable resources.\n", m->name().c_str());
        return done(-1);
    }
    return done(adapters_refused ? 1 : 0);
}
