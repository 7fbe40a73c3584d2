// Machines built in the test, the captured output and the zvstatus
// globals put back before each test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../lib/CmdTestUtil.h"
#include "commands/zvstatus/Pass.h"
#include "zvapi/model/machine/ZvMachine.h"

class TestMachine : public ZvMachine {
public:
    explicit TestMachine(const char* name) { name_ = name; }
    // Sets the inherited count directly, so a test can have running tasks without any daemon
    // reporting them.
    void set_running(int n) { running_tasks_reported_ = n; }
};

inline Ref<TestMachine> machine(const char* name, const char* arch = "x86_64", const char* opsys = "Linux") {
    Ref<TestMachine> m(new TestMachine(name), "test");
    m->set_architecture(arch);
    m->set_opsys(opsys);
    m->set_startd_state("Idle");
    m->set_schedd_state(0);
    return m;
}

// Owns the texts CreateMachStatusShort puts into r and frees them at the end of its scope. It must
// not be copied, or both copies would free the same texts.
struct Record {
    MACH_STATUS_SHORT r{};
    explicit Record(const ZvMachine* m, const char* cluster = "") { CreateMachStatusShort(m, &r, cluster); }
    ~Record() { FreeMachStatusShort(&r); }
};

class StatusTest : public testing::Test {
protected:
    void SetUp() override {
        reset_zvstatus_globals();
        zvs_set(&activeCM, "cm1");
        CentralManager = "cm1";
        // Static, because the global keeps its address after SetUp returns.
        static std::vector<string> none;
        schedule_by_resources_list = &none;
    }
    void TearDown() override {
        std::free(activeCM);
        // Cleared so that nothing later uses or frees the old pointer.
        activeCM = nullptr;
    }
    std::string out() { return cap_.text(); }
    CaptureOutput cap_;
};
