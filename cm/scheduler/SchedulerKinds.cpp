// The kinds of scheduler and what they share: the machine domains, the
// START_CLASS rules of the backfill scheduler, and the maker the daemon
// builds its scheduler with.
#include "cm/scheduler/SchedulerKinds.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/CheckFacts.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/PreemptionPlanning.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/StepVars.h"

namespace {

// Logs "<service> is not built yet" the first time the flag is seen clear.
void note_not_built(std::atomic<bool>& noted, const char* service) {
    // The relaxed load keeps repeat calls cheap. The exchange lets one thread through when several
    // find the flag clear at the same moment, so the line is logged once per flag.
    if (noted.load(std::memory_order_relaxed) || noted.exchange(true)) return;
    dprintfx(D_ALWAYS, "%s is not built yet\n", service);
}

// The starting value for the minimum taken below. It stays as the domain of a machine none of
// whose run classes has a class record.
constexpr int NO_DOMAIN = 99999999;

Scheduler* make_backfill() { return new Hard; }

}  // namespace

// ---- machine domains

void SchedulerChecks::scheduler_init() {
    static const char* const fn = "virtual void Scheduler::scheduler_init()";
    cm& c = planning::daemon();
    {
        // Classes are numbered from 1 in path order before any machine is looked at, because the
        // loop below takes these numbers as candidate domains. The lock is dropped before the
        // machine locks are taken.
        WriteGuard g(c.paths.classpath.lock(), fn, "classpath");
        int n = 0;
        planning::for_each(c.paths.classpath, [&n](ClassRec* r) { r->domain = ++n; });
    }
    std::vector<int> domains;
    for (const Ref<Machine>& ref : Machine::all_machines(fn)) {
        cmMachine* m = dynamic_cast<cmMachine*>(ref.get());
        if (!m) continue;
        WriteGuard g(m->lock(), fn, "cm_machine");
        int domain = NO_DOMAIN;
        bool existing = false;
        // The first class already in a listed domain decides; otherwise the lowest class number
        // does. With A=1, B=2, C=3, a machine running A and B gives both domain 1 and lists it. A
        // later machine running C and B first takes 3 from C, then finds B in the listed domain 1
        // and puts C there too, so one domain is counted.
        planning::for_each(m->runclasses, [&](RunClassRec* r) {
            if (existing || !r->class_rec) return;
            const int d = r->class_rec->domain;
            if (std::find(domains.begin(), domains.end(), d) != domains.end()) {
                domain = d;
                existing = true;
            } else {
                domain = std::min(domain, d);
            }
        });
        // Machines without run classes share one domain.
        if (!existing && std::find(domains.begin(), domains.end(), domain) != domains.end()) existing = true;
        // The domain is written to the class records, which machines share, so a later machine
        // running one of these classes finds it in a listed domain.
        planning::for_each(m->runclasses, [domain](RunClassRec* r) {
            if (r->class_rec) r->class_rec->domain = domain;
        });
        if (!existing) domains.push_back(domain);
        dprintfx(D_SCHED, "For machine %s, existing domain is %d, its domain is %d\n", m->name().c_str(),
                 existing ? 1 : 0, domain);
    }
    num_domains = (int)domains.size();
    dprintfx(D_SCHED, "Number of domains is %d\n", num_domains);
}

// ---- the kinds

int HoldandDefer::do_dispatching() {
    passes_++;
    do_negotiations();
    return 0;
}

// Each call makes a new scheduler and keeps no pointer to it, so its lifetime is the caller's
// matter.
Scheduler* SchedulerKindMaker::make(int kind) {
    switch (kind) {
    case Scheduler::API: return new API_scheduler;
    case Scheduler::BACKFILL: return make_backfill();
    default: return new HoldandDefer;
    }
}

// ---- what later parts provide

bool Hard::schedule_step_using_preemption(cmStep* s) {
    return planning_service<PreemptionPlanning>().schedule_step_using_preemption(*this, s);
}

void Hard::schedule_scale_across_step(cmStep* s) {
    (void)s;
    static std::atomic<bool> noted{false};
    note_not_built(noted, "Scale-across scheduling");
}

// ---- START_CLASS

namespace {

// The task counter's virtual value in the working space, and its
// requirement when asked for.
struct Tasks {
    int running = 0;
    int req = 0;
};
Tasks tasks_of(const ResourceAmount<int>& counter, bool requirements) {
    Tasks t;
    t.running = counter.getVirtual(virtual_spaces().currentSpace());
    // Without requirements req stays 0, and the limit is compared with the running tasks alone.
    if (requirements) t.req = counter.getAmountRequirement();
    return t;
}

bool listed(const std::vector<string>& names, const string& n) {
    for (const string& x : names)
        if (strcmpx(x.c_str(), n.c_str()) == 0) return true;
    return false;
}

// A class that the configuration in force gives no START_CLASS rule, with
// no "allclasses" rule either: known per thread for the last class asked
// and the configuration's generation, so that a test per machine does not
// pin the configuration (taking its lock) for a cluster without rules.
struct UnruledClass {
    // A negative generation means that this thread has noted no class yet.
    int generation = -1;
    std::string name;
};
// One class per thread, so no lock is needed; noting another class overwrites the last.
thread_local UnruledClass unruled;

bool known_unruled(const string& cls) {
    // Comparing with the current count drops the note as soon as another configuration is in
    // force.
    return unruled.generation >= 0 && unruled.generation == ZvConfig::global_config_count.load() &&
           unruled.name == cls.str();
}

}  // namespace

// Returns 0 to allow and -1 to refuse; a missing step, machine or class allows. The rule of the
// step's own class is tested first, then the "allclasses" rule if nothing has refused. The loops
// end at the first refusal, so a call adds at most one reason.
int Hard::checkStartClass(cmStep* s, cmMachine* m, bool requirements) {
    if (!s || !m || !s->classRec) return 0;
    // A walk of the step keeps what its first machine's test found.
    const nodesel::CheckFacts* facts = nodesel::CheckFacts::of(s);
    if (facts && facts->class_unruled_in(ZvConfig::global_config_count.load())) return 0;
    const string& cls = s->classRec->name;
    if (known_unruled(cls)) {
        // Handing the thread's answer to the step's facts lets the next machine of the walk return
        // before the names are compared.
        if (facts) facts->note_class_unruled(unruled.generation);
        return 0;
    }
    // The pin is held to the end of the call because the rule pointers below point into the pinned
    // configuration.
    ClusterPin k = ZvConfig::this_cluster.get();
    if (!k->getCMStartclass(cls) && !k->getCMStartclass(string("allclasses"))) {
        // The generation comes from the pinned configuration, which answered the lookups, and not
        // from the global count, which may have moved on since.
        unruled.generation = k.config() ? k.config()->generation() : 0;
        unruled.name = cls.str();
        if (facts) facts->note_class_unruled(unruled.generation);
        return 0;
    }
    const char* sid = s->id().c_str();
    const char* mname = m->name().c_str();
    string text;
    if (const StartClassRule* rule = k->getCMStartclass(cls)) {
        for (size_t i = 0; i < rule->class_names.size() && text.empty(); ++i) {
            const string& name = rule->class_names[i];
            // A class listed without a count gets limit 0, which refuses even an idle machine: 0
            // <= 0 + 0.
            const int limit = i < rule->counts.size() ? rule->counts[i] : 0;
            if (strcmpx(name.c_str(), "allclasses") == 0) {
                Tasks t = tasks_of(m->running_tasks, requirements);
                // Tasks of the excluded classes are taken off the machine's total. With 10 tasks
                // running, 3 of them in an excluded class, 7 are compared with the limit; the
                // requirement is not reduced.
                planning::for_each(m->runclasses, [&](RunClassRec* r) {
                    if (r->class_rec && listed(rule->excluded, r->class_rec->name))
                        t.running -= r->count.getVirtual(virtual_spaces().currentSpace());
                });
                if (limit <= t.running + t.req)
                    text = string::format("Step %s cannot run on machine %s because of the START_CLASS[%s] constraint "
                                          "of %d for \"allclasses\". Total tasks running = %d, req = %d.\n",
                                          sid, mname, cls.c_str(), limit, t.running, t.req);
                continue;
            }
            RunClassRec* r = m->find_runclass(name.c_str());
            // A class the machine does not run has no counter there, so its limit cannot refuse.
            if (!r) continue;
            Tasks t = tasks_of(r->count, requirements);
            // Reaching the limit is enough to refuse: with limit 4 and no requirement, 3 running
            // tasks pass and 4 do not.
            if (limit <= t.running + t.req)
                text = string::format("Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of "
                                      "%d for class %s. Class %s tasks running = %d, req = %d.\n",
                                      sid, mname, cls.c_str(), limit, name.c_str(), name.c_str(), t.running, t.req);
        }
    }
    if (text.empty()) {
        if (const StartClassRule* all = k->getCMStartclass(string("allclasses"))) {
            for (size_t i = 0; i < all->class_names.size() && text.empty(); ++i) {
                const string& name = all->class_names[i];
                // The step's own class is passed over here, so this rule limits only the other
                // classes it names.
                if (strcmpx(name.c_str(), cls.c_str()) == 0) continue;
                RunClassRec* r = m->find_runclass(name.c_str());
                if (!r) continue;
                const int limit = i < all->counts.size() ? all->counts[i] : 0;
                // The requirement is read from the named class's counter, as the running tasks
                // are, not from the step.
                Tasks t = tasks_of(r->count, requirements);
                if (limit <= t.running + t.req)
                    text = string::format("Step %s cannot run on machine %s because of the START_CLASS[\"allclasses\"] "
                                          "constraint of %d for class %s. Class %s tasks running = %d, req = %d.\n",
                                          sid, mname, limit, name.c_str(), name.c_str(), t.running, t.req);
            }
        }
    }
    if (text.empty()) return 0;
    SchedulingReasons::reasons.add(text);
    // The text goes through "%s" so that a percent sign inside a name is not read as a conversion.
    dprintfx(D_SCHED, "%s", text.c_str());
    return -1;
}

// Tests the machines the step already has and stops at the first refusal, so later machines leave
// no reason. A step without machines gets 0.
int Hard::checkStartClass(cmStep* s, bool requirements) {
    int rc = 0;
    for (const StepMachineTasks& mt : step_machine_tasks(s)) {
        rc = checkStartClass(s, mt.machine, requirements);
        if (rc < 0) return rc;
    }
    return rc;
}
