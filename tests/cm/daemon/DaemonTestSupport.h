// Shared pieces of the daemon core's tests: a configuration from text, the
// daemon object with its parameters read, and counted stand-in steps.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "cm/daemon/StatusChanges.h"
#include "cm/daemon/cm.h"
#include "cm/records/cmStep.h"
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
    WriteGuard a(c.config_lock);
    WriteGuard b(c.machines.serverpath_lock);
    UpdateQueuesLock d("test");
    c.init_params();
}

// A step for the queued work: a real step with an id and its fast-path
// mark; the test holds one reference, `refs` more are handed to the daemon.
struct FakeStep {
    FakeStep(std::string id_, bool fast_ = false) : id(std::move(id_)), fast(fast_) { make(); }
    FakeStep() { make(); }
    ~FakeStep() { step->rel_ref("FakeStep"); }
    FakeStep(const FakeStep&) = delete;
    FakeStep& operator=(const FakeStep&) = delete;
    // The step with its id and mark as set now.
    cmStep* get() {
        step->setId(id.c_str());
        step->fastpathStep = fast ? 1 : 0;
        return step;
    }
    // References the daemon holds beyond the test's own.
    int held() const { return step->display_ref() - 1; }
    // Hands `n` references to the daemon.
    void hand(int n) {
        for (int i = 0; i < n; i++) step->get_ref("FakeStep::hand");
    }
    std::string id;
    bool fast = false;
    cmStep* step = nullptr;

private:
    void make() {
        step = new cmStep;
        step->get_ref("FakeStep");
    }
};
// The step, with one reference handed to the daemon.
inline cmStep* as_step(FakeStep* f) {
    f->hand(1);
    return f->get();
}
inline std::string id_of(cmStep* s) { return s->id().str(); }

// What the installed state changes saw, as "id:number".
struct Applied {
    std::mutex lock;
    std::vector<std::string> seen;
    void add(cmStep* s, int n) {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(id_of(s) + ":" + std::to_string(n));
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

// Installs a state change on every row that records what it saw; puts the previous ones back when it goes.
class FakeSteps {
public:
    FakeSteps() {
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
        int n = 0;
        StatusChangeRow* rows = status_change_rows(n);
        for (int i = 0; i < n; i++) rows[i].change = changes_[i];
    }

private:
    template <int N>
    static void record(cmStep* s, const StatusUpdate&) {
        applied().add(s, N);
    }
    std::vector<StatusChange> changes_;
};

}  // namespace cmtest
