// Shared pieces of the daemon core's tests: a configuration from text, the
// daemon object with its parameters read, and counted stand-in steps.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "cm/daemon/LockOrder.h"
#include "cm/daemon/cm.h"
#include "zvapi/config/ConfigTestSupport.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/CoreTestSupport.h"

namespace cmtest {

// Puts a configuration from text in force; fails the test on errors.
inline bool load_config(const std::string& text, const std::string& admin = "") {
    return configtest::load_text(text, admin);
}

// This host's short name.
inline std::string short_host() {
    char h[256] = {};
    gethostname(h, sizeof h - 1);
    std::string s = h;
    return s.substr(0, s.find('.'));
}

// Runs the parameter initialisation as the configuration hook does.
inline void read_params(cm& c) {
    CmWriteLock a(c.config_lock, LockRank::Configuration);
    CmWriteLock b(c.serverpath_lock, LockRank::ServerPath);
    CmWriteLock d(c.update_queues_lock, LockRank::UpdateQueues);
    c.init_params();
}

// A stand-in step: the daemon core sees it only through its step services.
struct FakeStep {
    std::string id;
    bool fast = false;
    std::atomic<int> refs{1};
};
inline cmStep* as_step(FakeStep* f) { return reinterpret_cast<cmStep*>(f); }
inline FakeStep* fake(cmStep* s) { return reinterpret_cast<FakeStep*>(s); }

// What the installed state changes saw, as "id:number".
struct Applied {
    std::mutex lock;
    std::vector<std::string> seen;
    void add(cmStep* s, int n) {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(fake(s)->id + ":" + std::to_string(n));
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
};
inline Applied& applied() {
    static Applied a;
    return a;
}

// Installs the stand-in step services and state changes; puts the previous
// ones back when it goes.
class FakeSteps {
public:
    FakeSteps() : steps_(cm::step_services), changes_(cm::status_changes) {
        cm::step_services.fastpath = [](cmStep* s) { return fake(s)->fast; };
        cm::step_services.id = [](cmStep* s) { return fake(s)->id.c_str(); };
        cm::step_services.rel_ref = [](cmStep* s, const char*) { fake(s)->refs--; };
        cm::step_services.job_rel_ref = [](cmJob* j, const char*) { fake(reinterpret_cast<cmStep*>(j))->refs--; };
        cm::status_changes.removed = [](cmStep* s) { applied().add(s, 8); };
        cm::status_changes.started = [](cmStep* s) { applied().add(s, 9); };
        cm::status_changes.completed = [](cmStep* s) { applied().add(s, 10); };
        cm::status_changes.rejected = [](cmStep* s) { applied().add(s, 11); };
        cm::status_changes.vacated = [](cmStep* s) { applied().add(s, 12); };
        cm::status_changes.preempted = [](cmStep* s) { applied().add(s, 98); };
        cm::status_changes.resumed = [](cmStep* s) { applied().add(s, 99); };
        cm::status_changes.starting = [](cmStep* s) { applied().add(s, 114); };
        std::lock_guard<std::mutex> g(applied().lock);
        applied().seen.clear();
    }
    ~FakeSteps() {
        cm::step_services = steps_;
        cm::status_changes = changes_;
    }

private:
    StepServices steps_;
    StatusChanges changes_;
};

}  // namespace cmtest
