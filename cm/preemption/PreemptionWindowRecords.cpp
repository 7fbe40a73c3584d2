// The hand-over of adapter windows from the victims of a start to the
// starting step: the windows a suspended victim frees are recorded on each
// switch adapter's window table as used by the preemptor (a surplus goes
// to the adapter's free-preempted pool), and a terminated victim that
// itself used donated windows passes its donors on to the preemptor. A
// resuming start only returns its cancelled resumes' windows and puts its
// suspended victims' windows into the pools.
#include <map>
#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/preemption/JobStartPreemptCollection.h"
#include "cm/preemption/WindowHandOver.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"

namespace {
typedef PreemptResourcesTracker T;

const char* sid(const cmStep* s) { return s->id().c_str(); }

// Calls f(machine, adapter, windows, by_network) over the step's window
// walk: each machine of its nodes with its tasks, each usage that uses
// windows, each switch adapter that usage counts on; `by_network` tells an
// adapter found by its network id from one of "every adapter" (id 0).
template <class F>
void window_walk(cmStep* s, F f) {
    for (const StepMachineTasks& mt : step_machine_tasks(s))
        for (ZvNetworkUsage* u : s->networkUsages) {
            if (u->mode == 1) continue;
            for (ZvSwitchAdapter* a : window_adapters_of(mt.machine, u))
                f(mt.machine, a, mt.tasks * u->windows_per_task(), u->network_id != 0);
        }
}

// The adapters a recording touched, in the order first touched, with the
// windows the preemptor still needs on each (negative: a surplus).
class NeedCounts {
public:
    int& operator[](ZvSwitchAdapter* a) {
        auto it = need_.find(a);
        if (it == need_.end()) {
            order_.push_back(a);
            it = need_.emplace(a, 0).first;
        }
        return it->second;
    }
    const std::vector<ZvSwitchAdapter*>& touched() const { return order_; }

private:
    std::map<ZvSwitchAdapter*, int> need_;
    std::vector<ZvSwitchAdapter*> order_;
};

// The windows the donor frees, recorded as used by the preemptor as far as
// it needs them.
void hand_over(cmStep* donor, cmStep* p, NeedCounts& need, bool resume_text) {
    window_walk(donor, [&](cmMachine*, ZvSwitchAdapter* a, int w, bool by_network) {
        int& n = need[a];
        int used = 0;
        if (n > 0) {
            used = n < w ? n : w;
            a->windows.setPreemptingStepUsedPreemptedWindow(p->id(), donor->id(), used);
        }
        n -= w;
        if (resume_text && by_network)
            dprintfx(D_HEARTBEAT,
                     "Record Preemption:: Step %s free %d window count on network %s,Preemptor %s used %d from it.\n",
                     sid(donor), w, a->adapterName().c_str(), sid(p), used);
        else
            dprintfx(D_HEARTBEAT,
                     "Record Preemption:: Step %s free %d window count on network %s, Preemptor %s used %d from it.\n",
                     sid(donor), w, a->adapterName().c_str(), sid(p), used);
    });
}

void add_donor(cmStep* p, cmStep* donor) {
    p->usesPreemptedWindows = 1;
    p->preemptedSteps.insert(donor->id());
    dprintfx(D_HEARTBEAT, "Record Preemption:: Step %s window count used by %s.\n", sid(donor), sid(p));
}

// The start's container when it waits in the collection (null otherwise).
StartingCMStepContainer* waiting_container(cmStep* p) {
    JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
    auto pos = c.findStartingStep(p);
    return pos == c.startingEnd() ? nullptr : *pos;
}
}  // namespace

void WindowHandOver::recordPreemptionWindowInfo(cmStep* p, const std::vector<cmStep*>& cancelled, bool waiting) {
    if (p->jobType == Step::NIMBREL) return;
    StartingCMStepContainer* c = waiting ? waiting_container(p) : nullptr;
    if (waiting && !c) return;
    if (!(c && !c->directDeps.empty()) && cancelled.empty()) return;

    NeedCounts need;
    window_walk(p, [&](cmMachine*, ZvSwitchAdapter* a, int w, bool) {
        need[a] += w;
        dprintfx(D_HEARTBEAT, "Record Preemption:: Preemptor Step %s, need %d window count on Network %s.\n", sid(p), w,
                 a->adapterName().c_str());
    });

    std::vector<cmStep*> handing_over;
    if (c)
        for (PreemptPendingCMStepContainer* v : c->directDeps) {
            cmStep* victim = v->step();
            if (!victim->hasWindowUsage()) continue;
            bool must = false;
            if (v->getPreemptMethod() == T::TERMINATE) {
                victim->windowAccounting = 0;
                must = victim->usesPreemptedWindows != 0;
            }
            const bool donates = v->getPreemptMethod() == T::SUSPEND && planning::adapter_preemption();
            if (!donates && !must) continue;
            p->usesPreemptedWindows = 1;
            if (donates) add_donor(p, victim);
            if (must) handing_over.push_back(victim);
            hand_over(victim, p, need, false);
        }
    for (cmStep* r : cancelled) {
        if (!r->hasWindowUsage()) continue;
        add_donor(p, r);
        r->preemptingStepId = p->id();
        hand_over(r, p, need, true);
    }

    for (ZvSwitchAdapter* a : need.touched()) {
        int& n = need[a];
        if (n < 0) a->windows.freePreemptedWindows += -n;
        n = 0;
        if (dprintf_flag_is_set(D_HEARTBEAT)) {
            dprintfx(D_HEARTBEAT, "Network %s window information.\n", a->adapterName().c_str());
            dprintfx(D_HEARTBEAT, "%s\n", a->windows.printInfo().c_str());
        }
    }

    static const char* const fn = "virtual void WindowHandOver::recordPreemptionWindowInfo(cmStep*, std::vector<cmStep*>&, bool)";
    for (cmStep* v : handing_over) {
        v->windowAccounting = 1;
        for (const StepMachineTasks& mt : step_machine_tasks(v)) v->releaseNetwork(mt.machine, mt.tasks, true);
        v->usesPreemptedWindows = 0;
        v->windowAccounting = 0;
        for (int i = 0; i < v->preemptedSteps.size(); ++i) {
            if (Ref<cmStep> donor = find_step(v->preemptedSteps[i], fn)) donor->preemptingStepId = p->id();
            p->preemptedSteps.insert(v->preemptedSteps[i]);
        }
        v->preemptedSteps.clear();
    }

    if (dprintf_flag_is_set(D_HEARTBEAT)) {
        string text = string::format("Step %s using follow steps window count\n", sid(p));
        for (int i = 0; i < p->preemptedSteps.size(); ++i) {
            text += p->preemptedSteps[i];
            text += "\n";
        }
        dprintfx(D_HEARTBEAT, "%s", text.c_str());
    }
}

void WindowHandOver::recordPreemptedResumeByPreemption(cmStep* p, const std::vector<cmStep*>& cancelled, bool waiting) {
    static const char* const fn =
        "virtual void WindowHandOver::recordPreemptedResumeByPreemption(cmStep*, std::vector<cmStep*>&, bool)";
    if (p->jobType == Step::NIMBREL || p->state != STATE_PREEMPTED) return;
    StartingCMStepContainer* c = waiting ? waiting_container(p) : nullptr;
    if (waiting && !c) return;
    for (cmStep* r : cancelled) r->emptyPreemptedStep();
    if (!c || c->directDeps.empty()) return;
    for (PreemptPendingCMStepContainer* v : c->directDeps) {
        cmStep* victim = v->step();
        if (!victim->hasWindowUsage()) continue;
        if (v->getPreemptMethod() == T::TERMINATE) {
            victim->windowAccounting = 0;
        } else if (planning::adapter_preemption()) {
            window_walk(victim, [&](cmMachine* m, ZvSwitchAdapter* a, int w, bool) {
                a->windows.freePreemptedWindows += w;
                dprintfx(D_HEARTBEAT, "%s: Step %s, increase %d window count on network %s machine %s\n", fn,
                         sid(victim), w, a->adapterName().c_str(), m->name().c_str());
            });
        }
    }
}
