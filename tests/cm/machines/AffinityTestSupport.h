// Shared pieces of the affinity tests: a collecting schedule result, CPU
// sets from text and a machine with CPU and core managers.
#pragma once

#include <gtest/gtest.h>

#include "MachineTestSupport.h"
#include "cm/machines/ScheduleResult.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmPCoreManager.h"

namespace atest {

// Collects results in the order they arrive and drops the machine name, so tests over several
// machines cannot tell from it which one a message was about.
struct Messages : StepScheduleResult {
    std::vector<std::pair<int, std::string>> got;
    void storeMachineResult(const string&, int n, const string& t) override { got.push_back({n, t.str()}); }
    // With the default `part` any text matches, and the number alone decides.
    bool has(int n, const char* part = "") const {
        for (auto& g : got)
            if (g.first == n && g.second.find(part) != std::string::npos) return true;
        return false;
    }
};

// Messages reach `m` only while this object lives. The former result is put back on destruction,
// so nested scopes must end in reverse order.
struct ResultScope {
    Messages m;
    StepScheduleResult* old;
    ResultScope() { old = StepScheduleResult::setCurrent(&m); }
    ~ResultScope() { StepScheduleResult::setCurrent(old); }
};

inline BitArray cpus_of(const char* text) {
    BitArray b;
    // A text that does not parse fails the test but does not stop it, and the set is still
    // returned.
    EXPECT_TRUE(b.from_string(text));
    return b;
}

inline std::vector<std::string> texts(const std::vector<CpuUsage*>& v) {
    std::vector<std::string> r;
    for (CpuUsage* u : v) r.push_back(u->cpus.to_string().str());
    return r;
}

inline void release(std::vector<CpuUsage*>& v) {
    for (CpuUsage* u : v) u->rel_ref("test");
    v.clear();
}

// Gives the machine `cores` cores of `siblings` CPUs and the SMT state.
inline void give_processors(cmMachine* m, int cores, int siblings, int smt) {
    auto* cpu = new cmCpuManager();
    cpu->setMachine(m);
    cpu->set_cpus(cores * siblings);
    delete m->cpu_manager;
    m->cpu_manager = cpu;
    auto* pc = new cmPCoreManager();
    pc->setMachine(m);
    pc->build_cores(cores, siblings);
    delete m->pcore_manager;
    m->pcore_manager = pc;
    m->set_smt_state(smt);
}

// The cast is unchecked, so the machine must already hold a manager of this type, as after
// give_processors().
inline cmCpuManager* cpu_of(cmMachine* m) { return static_cast<cmCpuManager*>(m->cpu_manager); }
inline cmPCoreManager* cores_of(cmMachine* m) { return static_cast<cmPCoreManager*>(m->pcore_manager); }

inline void use(cmMachine* m, const char* cpus) {
    CpuUsage* u = new_cpu_usage(cpus_of(cpus), "test");
    cpu_of(m)->decreaseRealResources(u);
    // Only the creator's reference is given back; the CPUs stay booked as in use.
    u->rel_ref("test");
}

}  // namespace atest
