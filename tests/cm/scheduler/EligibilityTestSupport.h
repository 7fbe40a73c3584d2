// Fixture of the eligibility tests: planning machines with a run policy and
// run classes, switch adapters on named networks, and steps with adapter
// requirements, consumable requests and limits. The why-not list is emptied
// before each test.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "SchedulerTestSupport.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/scheduler/SchedulerChecks.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "zvapi/model/machine/ZvRunpolicy.h"

namespace schedtest {

class EligibilityTest : public PlanningTest {
protected:
    void SetUp() override {
        PlanningTest::SetUp();
        SchedulingReasons::reasons.clear();
    }
    void TearDown() override {
        for (cmMachineGroup* g : groups_) {
            for (cmMachine* m : machines_)
                if (m->machineGroup() == g) {
                    g->delMachine(m);
                    m->setMachineGroup(nullptr);
                }
            g->rel_ref("test");
        }
        groups_.clear();
        SchedulingReasons::reasons.clear();
        PlanningTest::TearDown();
    }

    // A machine with a run policy of `mode` and `starters`, and run classes
    // of "small" and "big" with `class_inits` initiators each.
    cmMachine* host(const char* name, int class_inits = 4, const char* mode = "general", int starters = -1) {
        cmMachine* m = machine(name, class_inits);
        auto* rp = new ZvRunpolicy;
        rp->set_machine_mode(mode);
        rp->set_max_starters(starters);
        m->setCurrentRunpolicy(rp);
        m->set_swap_space(1 << 20);
        for (const char* c : {"small", "big", "data_stage"}) m->get_runclass(cls(c))->max_count = class_inits;
        return m;
    }
    ZvSwitchAdapter* switch_adapter(cmMachine* m, const char* name, const char* network, int windows, bool ready = true) {
        auto* a = new ZvSwitchAdapter(string(name), string(network));
        a->windows.set_count(windows);
        a->set_port_state(ready ? 1 : 0);
        adapter(m, a);
        return a;
    }
    void require_adapter(cmStep* s, const char* network, int instances = 1) {
        s->adapterReqs.insert_last(new AdapterReq(string(network), string("MPI"), AdapterReq::US, AdapterReq::SHARED,
                                                  instances));
    }
    // Every task of node i asks for `amount` of the resource.
    void request(cmStep* s, int i, const char* resource, int64_t amount) {
        UiList<Task>::cursor_t c = nullptr;
        for (Task* t = node(s, i)->tasks.list().next(c); t; t = node(s, i)->tasks.list().next(c))
            t->resourceReqs.insert_last(new ResourceReq(string(resource), amount));
    }
    cmMachineGroup* group(const std::vector<cmMachine*>& members) {
        auto* g = new cmMachineGroup;
        g->get_ref("test");
        g->init(*members.front());
        for (cmMachine* m : members) g->addMachine(m);
        groups_.push_back(g);
        return g;
    }
    // A machine allocation of the machine, as node selection makes one.
    Ref<Machine_Allocation> on(cmMachine* m) {
        Ref<Machine_Allocation> a(new Machine_Allocation, "test");
        a->machine = m;
        return a;
    }
    // A START_CLASS rule of (class name, limit) entries (the caller owns it).
    static StartClassRec* rule(const std::vector<std::pair<const char*, int>>& entries) {
        auto* r = new StartClassRec;
        for (auto& e : entries) {
            r->class_names.insert_last(new string(e.first));
            r->counts.insert(e.second);
        }
        return r;
    }
    bool has_reason(const std::string& text) const { return SchedulingReasons::reasons.contains(string(text)); }
    std::string reasons() const { return SchedulingReasons::reasons.joined().str(); }
    SchedulerChecks& checks() { return hard(); }

    std::vector<cmMachineGroup*> groups_;
};

}  // namespace schedtest
