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
#include "cm/daemon/StatusChanges.h"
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

// Installs the stand-in step services and a state change on every row that
// records what it saw; puts the previous ones back when it goes.
class FakeSteps {
public:
    FakeSteps() : steps_(cm::step_services) {
        cm::step_services.fastpath = [](cmStep* s) { return fake(s)->fast; };
        cm::step_services.id = [](cmStep* s) { return fake(s)->id.c_str(); };
        cm::step_services.rel_ref = [](cmStep* s, const char*) { fake(s)->refs--; };
        cm::step_services.job_rel_ref = [](cmJob* j, const char*) { fake(reinterpret_cast<cmStep*>(j))->refs--; };
        const struct {
            AllCommands number;
            StatusChange record;
        } records[] = {{CMD_JOB_REMOVED, &record<8>},    {CMD_JOB_STARTED, &record<9>},
                       {CMD_JOB_COMPLETED, &record<10>}, {CMD_JOB_REJECTED, &record<11>},
                       {CMD_JOB_VACATED, &record<12>},   {CMD_JOB_PREEMPTED, &record<98>},
                       {CMD_JOB_RESUMED, &record<99>},   {CMD_JOB_STARTING, &record<114>}};
        int n = 0;
        StatusChangeRow* rows = status_change_rows(n);
        for (int i = 0; i < n; i++) changes_.push_back(rows[i].change);
        for (const auto& r : records) status_change_row(r.number)->change = r.record;
        std::lock_guard<std::mutex> g(applied().lock);
        applied().seen.clear();
    }
    ~FakeSteps() {
        cm::step_services = steps_;
        int n = 0;
        StatusChangeRow* rows = status_change_rows(n);
        for (int i = 0; i < n; i++) rows[i].change = changes_[i];
    }

private:
    template <int N>
    static void record(cmStep* s) {
        applied().add(s, N);
    }
    StepServices steps_;
    std::vector<StatusChange> changes_;
};

}  // namespace cmtest
