// The dynamic gate of node selection: whether a machine may take the step
// now, and the START_CLASS limits of a class.
#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/ContextExprSource.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/daemon/TimedQueues.h"
#include "cm/scheduler/AdapterMatch.h"
#include "cm/scheduler/CheckFacts.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/SchedulerChecks.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

namespace {

// A negative reading counts as nothing, so it cannot lower the sums of the image size test: -1 KB
// of swap with 2048 KB of real memory gives 2048, not 2047.
int64_t non_negative(int64_t v) { return v < 0 ? 0 : v; }

// Compares machine pointers, not names, and walks the step's whole list. An entry counts for as
// long as it is in the list; its age is not looked at here.
bool recently_rejected(cmStep* s, cmMachine* m) {
    UiList<RejectedStepMach>::cursor_t c = nullptr;
    for (RejectedStepMach* r = s->rejectedMachines.next(c); r; r = s->rejectedMachines.next(c))
        if (r->machine() == m) return true;
    return false;
}

}  // namespace

const std::atomic<int>* const SchedulerChecks::config_count_ = &ZvConfig::global_config_count;

void SchedulerChecks::refresh_settings() {
    // The count is taken before the settings are read and stored after them. If it moves in
    // between, the stored value is already behind and the next call reads the settings again.
    int count = ZvConfig::global_config_count.load();
    if (count == settings_.config_count) return;
    ClusterPin k = ZvConfig::this_cluster.get();
    // Any other value of the keyword leaves this false, and check_machine then compares the image
    // size with swap space alone.
    settings_.paging_plus_real_memory =
        strcmpx(k->get_string("VM_IMAGE_ALGORITHM").c_str(), "free_paging_space_plus_free_real_memory") == 0;
    settings_.preemption_support = k->preemption_support();
    settings_.config_count = count;
}

// With a null machine only the domain's time moves. That time is part of the state under which
// vector maps are shared between steps, so a new value empties the shared maps even when no single
// machine is named.
void SchedulerChecks::inform_changes(cmMachine* m) {
    int now = (int)Clock::now();
    domain_changed_time = now;
    if (!m) return;
    m->changed_time = now;
    DPRINTF_IF(D_FULLDEBUG, "inform_changes: machine %s has changes which cause bit map to be refreshed, time is %d\n",
               m->name().c_str(), now);
}

// Reads the rule's names and counts as parallel lists. For names {allclasses, small} and counts
// {10, 2}, class small gets all_limit 10 and class_limit 2. Both limits are set to UNLIMITED
// first, so they are valid even when the answer is false. With a null class only "allclasses" can
// match, and when a name is repeated its last entry wins.
bool SchedulerChecks::getStartClassConstraints(const StartClassRec* rule, ClassRec* c, int& all_limit,
                                               int& class_limit) {
    all_limit = UNLIMITED;
    class_limit = UNLIMITED;
    if (!rule) return false;
    bool matched = false;
    UiList<string>::cursor_t cur = nullptr;
    int i = 0;
    for (string* name = rule->class_names.next(cur); name; name = rule->class_names.next(cur), ++i) {
        // A name beyond the end of the counts has no limit, yet it still counts as a match.
        int limit = i < rule->counts.size() ? rule->counts[i] : UNLIMITED;
        if (strcmpx(name->c_str(), "allclasses") == 0) {
            all_limit = limit;
            matched = true;
        } else if (c && strcmpx(name->c_str(), c->name.c_str()) == 0) {
            class_limit = limit;
            matched = true;
        }
    }
    return matched;
}

// Answers 0 when the machine may take the step and -1 when not, or 1 when the adapter requirement
// that decided the refusal is named "sn_single". With `reuse` the state, START, memory, disk and
// rejection tests are skipped, and only the adapters are tested again.
int SchedulerChecks::check_machine(cmStep* s, cmMachine* m, bool reuse) {
    DPRINTF_IF(D_ENTRY, "check_machine: Entered\n");
    int rc = 0;
    // The machine's name is read only for a refusal.
    auto mname = [m] { return m->name().c_str(); };
    const char* sid = s->id().c_str();
    if (!reuse) {
        StepVars* v = s->stepVars();
        if (!m->runpolicy) zvexcept("runpolicy!=__null");
        bool exclusive = m->runpolicy->exclusive_mode();
        // Starts as a refusal: the branches below only record their reason, and the flag is
        // cleared solely where both START and START_CLASS have passed.
        bool failed = true;
        // Handed to the reservation test, then used to look up which reservation the refusal
        // names.
        int space = -1;
        // The chain ends at the first test that refuses, so the START expression is evaluated only
        // for a machine that passed all the state tests before it.
        if (m->flags & cmMachine::serverpath_update_pending) {
            add_reason("Machine %s is no longer available.\n", mname());
        } else if (!m->exclusive_use.testVirtual(1, 1)) {
            add_step_reason(s, "Machine %s is being used exclusively by another step.\n", mname());
        } else if ((exclusive || s->nodeUsage == 3 || s->nodeUsage == 4) && !m->steps_running.testVirtual(1, 1)) {
            add_step_reason(s, "Machine %s is running steps. %s\n", mname(),
                            exclusive ? "It could not run more because of its exclusive mode."
                                      : "This step asks for not shared nodes.");
        } else if (!m->reservation_use.testVirtual(1, 1, space)) {
            string id = m->getOverlapReservationID(space);
            add_step_reason(s, "This step cannot run on machine %s because it would overlap with reservation %s\n",
                            mname(), id.c_str());
        } else if (const int max_steps = planning::daemon().settings.max_steps_running_per_machine.load();
                   max_steps < UNLIMITED && m->steps_running.getVirtual() >= max_steps) {
            // The cluster runs under the workload manager (the only case
            // with a per-machine step limit).
            add_step_reason(s,
                            "Machine %s has %d steps running. Scheduling a new step would exceed the number of "
                            "allowed steps %d.\n",
                            mname(), m->steps_running.getReal(), max_steps);
        } else {
            int result = -1;
            const ExprStatement* start = m->runpolicy->start_expr();
            int erc = EXPR_OK;
            if (start) {
                ContextExprSource step_ctx(s);
                MachineExprContext machine_ctx(*m);
                erc = evaluate_bool(start, result, {&step_ctx, &machine_ctx});
            } else {
                result = 1;  // no START expression: always
            }
            // An expression that cannot be evaluated refuses the machine just as FALSE does. The
            // error code is tested first because the result has a meaning only after EXPR_OK.
            if (erc != EXPR_OK || !result) {
                add_reason("The START expression of machine %s could not be evaluated or evaluated to FALSE.\n",
                           mname());
            } else if (checkStartClass(s, m, false) == 0) {
                failed = false;
            }
        }
        // Image size.
        const int64_t image = v->imageSize;
        const int large = v->largePage;
        // Page size times free pages, brought to KB to match the image size: 10 free pages of
        // 65536 bytes give 640 KB.
        const int64_t lp_free_kb = non_negative(m->get_large_page_size()) * non_negative(m->get_large_page_free()) / 1024;
        const int64_t swap = non_negative(m->get_swap_space());
        // Multiplied by 1024 to be in KB like the other amounts: a reading of 2 becomes 2048.
        const int64_t real_kb = non_negative(m->get_free_real_memory()) * 1024;
        // What counts towards the image depends on the step's large page setting. Take swap 1000,
        // real memory 2048, free large pages 2000 and an image of 5000 KB. Setting 2 counts large
        // pages alone, and 2000 is too little; setting 1 adds all three, and 5048 is enough;
        // otherwise swap and real memory give 3048, which is too little.
        if (!failed && settings().paging_plus_real_memory) {
            if (large == 2) {
                if (lp_free_kb < image) {
                    add_reason("Step %s has specified large_page = M. The free Large Page memory (%lld KB) of machine "
                               "%s is less than the image_size requirement (%lld KB) of step.\n",
                               sid, (long long)lp_free_kb, mname(), (long long)image);
                    failed = true;
                }
            } else if (large == 1) {
                if (swap + real_kb + lp_free_kb < image) {
                    add_reason("Sum of swap space (%lld KB), free real memory (%lld KB), and free Large Page memory "
                               "(%lld KB) of machine %s is less than  image_size requirement (%lld KB) of Step %s.\n",
                               (long long)swap, (long long)real_kb, (long long)lp_free_kb, mname(), (long long)image,
                               sid);
                    failed = true;
                }
            } else if (swap + real_kb < image) {
                add_reason("Sum of swap space (%lld KB), and free real memory (%lld KB) of machine %s is less than "
                           "image_size requirement (%lld KB) of Step %s.\n",
                           (long long)swap, (long long)real_kb, mname(), (long long)image, sid);
                failed = true;
            }
        } else if (large == 2) {
            add_reason("Step %s has specified large_page = M. Machine %s can not be used for this step unless "
                       "vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
                       sid, mname());
            failed = true;
        } else if (swap < image) {
            add_reason("Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.\n",
                       (long long)swap, mname(), (long long)image, sid);
            failed = true;
        }
        // Disk space and earlier rejections are looked at only for a machine that passed
        // everything so far, and the first of the two to refuse is the only one recorded.
        if (failed) {
            rc = -1;
        } else if (m->get_disk() < v->disk) {
            add_reason("\tdisk space %lld does not meet required value %lld\n", (long long)m->get_disk(),
                       (long long)v->disk);
            rc = -1;
        } else if (recently_rejected(s, m)) {
            add_reason("\tStep %s was recently rejected by machine %s\n", sid, mname());
            DPRINTF_IF(D_SCHED, "Machine %s has been rejected before and will not be used.\n", mname());
            rc = -1;
        }
    }
    // With `reuse` rc is still 0 here, so the adapters are tested in both modes; a machine refused
    // above skips them.
    if (rc == 0) {
        // Each requirement's adapter: missing, or a switch adapter not ready.
        const char* fn = __PRETTY_FUNCTION__;
        // Only switch adapters are asked whether they are ready for the step; one of another kind
        // passes by being found. A failure does not end the walk, so every requirement that fails
        // leaves its own reason.
        auto test = [&](const AdapterReq* r, ZvAdapter* a) {
            bool bad = false;
            if (!a) {
                dprintfx(D_ALWAYS,
                         "%s: Internal Error -- machine %s does not satisfy adapter requirement for %s, machine will "
                         "not be used\n",
                         fn, mname(), r->name.c_str());
                add_reason("Machine %s cannot be used: cannot meet the adapter requirement.\n", mname());
                bad = true;
            } else if (a->isType(ZvAdapter::KIND_SWITCH) && !adapters::ready_for(a, s)) {
                add_reason("Machine %s cannot be used: adapter %s is not ready\n", mname(), a->adapterName().c_str());
                bad = true;
            }
            // Each failing requirement writes rc again, so the last one decides: "sn_single"
            // failing after another requirement gives 1, before it -1.
            if (bad) rc = strcmpx(r->name.c_str(), "sn_single") == 0 ? 1 : -1;
        };
        // The requirements (with their ids) as a walk of the step read them.
        const int count = s->adapterReqs.list().count();
        // Known requirements come with their ids, which are passed on to the adapter lookup.
        // Without them the step's own list is walked and the lookup gets the requirement alone;
        // the test applied to the adapter is the same.
        if (const adapters::KnownReq* known = nodesel::CheckFacts::adapter_reqs_of(s, count)) {
            for (int i = 0; i < count; ++i) test(known[i].req, adapters::get_adapter(m, known[i].req, known[i].id));
        } else {
            UiList<AdapterReq>::cursor_t c = nullptr;
            for (AdapterReq* r = s->adapterReqs.list().next(c); r; r = s->adapterReqs.list().next(c))
                test(r, adapters::get_adapter(m, r));
        }
    }
    DPRINTF_IF(D_FULLDEBUG, "check_machine result is %d.\n", rc);
    DPRINTF_IF(D_ENTRY, "check_machine: Exiting(%d)\n", rc);
    return rc;
}
