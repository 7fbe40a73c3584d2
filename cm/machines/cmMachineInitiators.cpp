// A machine's initiators: its run-class records, the starters its run
// policy allows, whether the startd's starters in use are all accounted for,
// and the requirement tests of a step against the machine.
#include "cm/machines/ReservationService.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/RecordServices.h"
#include "zvapi/config/ZvConfig.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ContextExprSource.h"

#include <climits>
#include <cstdint>
#include <new>

#include "zvapi/core/Clamp.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

// ---------------------------------------------------------------- initiators

namespace {
// Calls fn(run class, its class record) for every run class of the policy,
// under the class index's read lock when every class is filed; only when
// one is missing under its write lock, which files it.
template <class Fn>
void each_policy_class(ZvRunpolicy* policy, const char* caller, Fn fn) {
    // A null policy has no classes, so fn is never called. Otherwise fn runs while the class
    // index's lock is held, read or write, so a callback must not take that lock itself.
    if (!policy) return;
    BTreeManager<ClassRec, char>& classes = record_services().classPath();
    const std::vector<ZvRunclass*>& rcs = policy->runclasses();
    {
        // The records are collected before fn sees one. If fn were called during the lookup and a
        // later class turned out to be missing, the write pass would start over and call fn a
        // second time for the earlier classes, doubling any totals the callback keeps.
        std::vector<ClassRec*> found;
        found.reserve(rcs.size());
        BTreeManager<ClassRec, char>::PathVector path(0, 5);
        ReadGuard g(classes.lock(), caller, "classpath");
        for (ZvRunclass* rc : rcs) {
            ClassRec* c = classes.do_find(path, const_cast<char*>(rc->name().c_str()));
            if (!c) break;
            found.push_back(c);
        }
        if (found.size() == rcs.size()) {
            for (size_t i = 0; i < rcs.size(); ++i) fn(rcs[i], found[i]);
            return;
        }
    }
    // The read guard has gone out of scope by now; asking for the write lock while still holding
    // the read lock would make the thread wait for itself. The classes are looked up afresh, since
    // the index may have changed between the two locks.
    WriteGuard g(classes.lock(), caller, "classpath");
    for (ZvRunclass* rc : rcs) fn(rc, classes.do_get(const_cast<char*>(rc->name().c_str())));
}
}  // namespace

RunClassRec* cmMachine::find_runclass(const char* class_name) {
    return runclasses.do_find(const_cast<char*>(class_name));
}

// Looks up by the class record's address first and falls back to the name, which still finds a
// run-class record that was filed for another class record of the same name. Null when there is
// neither.
RunClassRec* cmMachine::runclass_of(const ClassRec* c) {
    if (!c) return nullptr;
    if (RunClassRec* r = runclass_table.find(c)) return r;
    return find_runclass(c->name.c_str());
}

// Finds or creates the machine's record for a class. A new record goes into both runclasses (by
// name) and runclass_table (by class record); the two must stay in step, because runclass_of reads
// both and set_initiators removes from both.
RunClassRec* cmMachine::get_runclass(ClassRec* c) {
    if (!c) return nullptr;
    RunClassRec* r = runclass_of(c);
    if (r) return r;
    r = new (std::nothrow) RunClassRec(c);
    if (!r) zvexcept("No storage for a runclass.");
    runclasses.do_enqueue(r, const_cast<char*>(c->name.c_str()));
    runclass_table.add(c, r);
    return r;
}

// Rebuilds the per-class limits and the machine's totals from the run policy. Without a policy the
// class limits stay at zero and both machine maxima end up 0.
void cmMachine::set_initiators() {
    dprintfx(D_MACHINE, "Updating initiators for %s\n", name_.c_str());
    // Zeroed first so that a class no longer in the policy is left with 0 and can be recognised
    // and dropped further down.
    for (RunClassRec* r : runclass_records()) r->max_count = 0;
    int policy_max = runpolicy ? runpolicy->max_starters() : 0;
    int policy_dstg = runpolicy ? runpolicy->max_dstg_starters() : 0;
    // Sums over the classes in 64 bits: starters in use are reported values.
    int64_t draining_total = 0;
    each_policy_class(runpolicy, "void cmMachine::set_initiators()", [&](ZvRunclass* rc, ClassRec* c) {
        RunClassRec* r = get_runclass(c);
        int f = rc->flags();
        // A drained or closed class may start nothing, whatever its configured limit. A class that
        // is merely draining keeps its limit here.
        int maximum = (f & (ZvRunclass::FLAG_DRAINED | ZvRunclass::FLAG_CLOSED)) ? 0 : rc->max_starters();
        int64_t available = (int64_t)maximum - rc->starters_in_use();
        int64_t draining = 0;
        // More starters in use than allowed: none are free, and for a drained, closed or draining
        // class the excess counts as draining. A closed class configured for 4 with 3 in use gives
        // maximum 0, available -3 raised to 0, and draining 3.
        if (available < 0) {
            available = 0;
            if (f & (ZvRunclass::FLAG_DRAINED | ZvRunclass::FLAG_CLOSED | ZvRunclass::FLAG_DRAINING)) {
                draining = rc->starters_in_use() - (int64_t)maximum;
                draining_total += draining;
            }
        }
        r->max_count = maximum;
        r->free_count = clamp32(available);
        r->scan_stamp = 0;
        r->defer_time = 0;
        dprintfx(D_MACHINE, "machine %s,  class %s, count = %i, inuse = %i, draining = %i\n", name_.c_str(),
                 rc->name().c_str(), maximum, rc->starters_in_use(), clamp32(draining));
    });
    // Records of vanished classes with nothing counted go.
    for (RunClassRec* r : runclass_records()) {
        // A zero limit alone is not enough to drop a record: while its count or hold_count is
        // nonzero, it stays so that those starters are still tracked.
        if (r->max_count == 0 && r->count.getReal() == 0 && r->hold_count == 0) {
            // Both indexes let go of the record before it is deleted, and the name used as key is
            // read through the record while it still exists.
            runclasses.do_dequeue(const_cast<char*>(r->class_rec->name.c_str()));
            runclass_table.remove(r);
            delete r;
        }
    }
    int64_t sum = 0, dstg = 0;
    for (RunClassRec* r : runclass_records()) {
        if (r->class_rec && r->class_rec->is_data_stage) dstg += r->max_count;
        else sum += r->max_count;
        dprintfx(D_MACHINE, "\t\tclass %s   max=%d   count=%d\n", r->class_rec ? r->class_rec->name.c_str() : "",
                 r->max_count, r->count.getReal());
    }
    // Starters still draining are added to the limits, so they keep their place in the machine's
    // total. Limits summing to 2 plus 3 draining give 5, which a policy maximum of 4 then cuts to
    // 4.
    max_initiators = clamp32(sum + draining_total);
    max_dstg_initiators = clamp32(dstg);
    // A negative policy maximum means no cap; zero is a real cap and leaves no initiators.
    if (policy_max >= 0 && max_initiators > policy_max) max_initiators = policy_max;
    if (policy_dstg >= 0 && max_dstg_initiators > policy_dstg) max_dstg_initiators = policy_dstg;
    if (max_dstg_initiators != 0) {
        dprintfx(D_MACHINE, "Max data staging starters is %d\n", max_dstg_initiators);
        dprintfx(D_MACHINE, "Draining staging starters is %d\n", 0);
    }
    dprintfx(D_MACHINE, "Max starters is %d\n", max_initiators.get());
    dprintfx(D_MACHINE, "Draining starters is %d\n", clamp32(draining_total));
}

// Compares the starters the startd reports in use with the counts kept in the run-class records,
// first class by class and then as totals, with data staging classes summed apart from the others.
// The outcome is left in the machine's flags.
void cmMachine::check_initiators() {
    int64_t inuse = 0, counted = 0, dstg_inuse = 0, dstg_counted = 0;
    bool all = true;
    each_policy_class(runpolicy, "void cmMachine::check_initiators()", [&](ZvRunclass* rc, ClassRec* c) {
        RunClassRec* r = get_runclass(c);
        dprintfx(D_MACHINE, "cmMachine::check_initiators: class %s, max_count=%d,starter_inuse=%d\n",
                 rc->name().c_str(), r->max_count, rc->starters_in_use());
        bool ds = c->is_data_stage != 0;
        (ds ? dstg_inuse : inuse) += rc->starters_in_use();
        (ds ? dstg_counted : counted) += r->count.getReal();
        if (rc->flags() & (ZvRunclass::FLAG_DRAINED | ZvRunclass::FLAG_CLOSED)) r->max_count = 0;
        int64_t avail = (int64_t)r->max_count - rc->starters_in_use();
        if (avail < 0) avail = 0;
        dprintfx(D_MACHINE, "\t\tclass %s   max=%d count=%d avail=%d\n", rc->name().c_str(), r->max_count,
                 r->count.getReal(), clamp32(avail));
        int preempted = ds ? dstg_preempted_initiators : preempted_initiators;
        // A class must match exactly only while nothing of its kind is preempted. With 3 in use
        // and a count of 2, zero preempted fails the class, while one preempted leaves the
        // decision to the totals below, where 1 + 2 covers 3.
        if (rc->starters_in_use() != r->count.getReal() && preempted == 0) {
            if (ds) dprintfx(D_ALWAYS, "Class %s dstg initiators not accounted for.\n", rc->name().c_str());
            else dprintfx(D_ALWAYS, "Class %s initiators not accounted for.\n", rc->name().c_str());
            all = false;
        }
    });
    bool accounted = false;
    // The totals are not looked at after a class mismatch, nor for a missing or empty policy; in
    // those cases accounted stays false.
    if (all && runpolicy && !runpolicy->runclasses().empty()) {
        dprintfx(D_FULLDEBUG,
                 "cmMachine::check_initiator: total_dstg_starter_inuse=%d, total_dstg_runclass_count=%d, machine dstg "
                 "preempt count=%d\n",
                 clamp32(dstg_inuse), clamp32(dstg_counted), dstg_preempted_initiators);
        if ((int64_t)dstg_preempted_initiators + dstg_counted >= dstg_inuse) {
            dprintfx(D_MACHINE, "All data stage initiators accounted for; machine %s\n", name_.c_str());
            flags &= ~(initiators_unverified | initiators_short | initiators_short_again);
        } else {
            dprintfx(D_ALWAYS, "All data stage initiators NOT accounted for; machine %s\n", name_.c_str());
            flags |= initiators_short;
        }
        dprintfx(D_FULLDEBUG,
                 "cmMachine::check_initiator: total_starter_inuse=%d, total_runclass_count=%d, machine preempt count=%d\n",
                 clamp32(inuse), clamp32(counted), preempted_initiators);
        if ((int64_t)preempted_initiators + counted >= inuse) {
            dprintfx(D_MACHINE, "All initiators accounted for; machine %s\n", name_.c_str());
            flags &= ~(initiators_unverified | initiators_short | initiators_short_again);
            accounted = true;
        }
    }
    if (!accounted) {
        dprintfx(D_ALWAYS, "All initiators NOT accounted for; machine %s\n", name_.c_str());
        flags |= initiators_short;
    }
    // Comes after the totals because they may have cleared initiators_unverified, which is set
    // again here if needed. The comparison uses the preempted counts alone: with 2 in use and 0
    // preempted, verify_jobs_sent stays set.
    if (flags & verify_jobs_sent) {
        if (preempted_initiators < inuse || dstg_preempted_initiators < dstg_inuse) {
            flags |= initiators_unverified;
            dprintfx(D_ALWAYS,
                     "Machine %s has not yet verified all jobs after being down, not yet added to server path\n",
                     name_.c_str());
        } else {
            flags &= ~verify_jobs_sent;
        }
    }
}

// Returns 0 when the expression is true, -9 when it is false, and -8 when there is no statement or
// it can't be evaluated. The text serves the log only.
int cmMachine::evaluate_requirement(const ExprStatement* st, const ExprContext* step, const ExprContext* job,
                                    const char* text) {
    if (!st) return -8;
    dprintfx(D_SCHED, "requirement str %s \n", text);
    MachineExprContext mctx(*this);
    int result = 0;
    int rc;
    // The machine's context comes first in the list, followed by the step's and the job's. A job
    // passed without a step is ignored.
    if (step && job) rc = evaluate_bool(st, result, {&mctx, step, job});
    else if (step) rc = evaluate_bool(st, result, {&mctx, step});
    else rc = evaluate_bool(st, result, {&mctx});
    if (rc != EXPR_OK) return -8;
    return result ? 0 : -9;
}

int cmMachine::checkStepRequirements(const string& requirements, const ExprContext* step, const ExprContext* job) {
    // No requirements means that the machine fits, without parsing anything.
    if (requirements.empty()) return 0;
    // The user's text is parsed on its own and joined as one operand.
    ExprStatement* st = scan_user_expr("REQUIREMENTS", requirements.c_str());
    int rc = evaluate_requirement(st, step, job, requirements.c_str());
    // The statement belongs to this call and is freed after evaluation whatever the result; only
    // the code in rc outlives it.
    free_expr(st);
    return rc;
}

// Tests the machine against a type name, using a feature test built from it in place of parsed
// user text. No step or job takes part, so the answer depends on the machine alone. The result
// codes are those of evaluate_requirement.
int cmMachine::checkMachineTypeRequirements(const string& type) {
    if (type.empty()) return 0;
    ExprStatement* st = make_feature_test("REQUIREMENTS", type.c_str());
    int rc = evaluate_requirement(st, nullptr, nullptr, type.c_str());
    free_expr(st);
    return rc;
}
