// Fixture of the fair-share tests: a configuration with fair share on, a
// fresh table and stand-in machines for the daemon's services.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cm/records/SchedulerKindSupport.h"
#include "cm/records/FairShareServices.h"
#include "cm/records/FairShareTable.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/NetSettings.h"
#include "zvapi/net/TransAction.h"

namespace fstest {

// Machines are plain names here: a cmMachine* is a pointer to one of them.
struct FakeMachine {
    std::string name;
    bool up = true;
    int refs = 0;
};

class FakeServices : public FairShareServices {
public:
    std::map<std::string, std::unique_ptr<FakeMachine>> machines;
    std::string requester = "node1";
    // Orders handed to queues, by machine name, with the order kept alive.
    std::vector<std::pair<std::string, OutboundTransAction*>> orders;
    int taps = 0;

    ~FakeServices() override { drop_orders(); }
    void drop_orders() {
        for (auto& o : orders) o.second->rel_ref("fake queue");
        orders.clear();
    }
    FakeMachine* add(const std::string& n, bool up = true) {
        auto& m = machines[n];
        m.reset(new FakeMachine{n, up, 0});
        return m.get();
    }
    string requester_name(Machine*) override { return requester; }
    cmMachine* find_machine(const string& name) override {
        auto it = machines.find(name.str());
        if (it == machines.end()) return nullptr;
        it->second->refs++;
        return reinterpret_cast<cmMachine*>(it->second.get());
    }
    static FakeMachine* fake(cmMachine* m) { return reinterpret_cast<FakeMachine*>(m); }
    string machine_name(cmMachine* m) override { return fake(m)->name; }
    bool schedd_up(cmMachine* m) override { return fake(m)->up; }
    void release_machine(cmMachine* m, const char*) override { fake(m)->refs--; }
    int queue_order(cmMachine* m, OutboundTransAction* t) override {
        t->get_ref("fake queue");
        orders.emplace_back(fake(m)->name, t);
        return 1;
    }
    void tap_negotiator() override { ++taps; }
};

class FairShareFixture : public ::testing::Test {
protected:
    void SetUp() override {
        load(1000, 5);
        cmFairShare::reset();
        table_ = new cmFairShareHashtable("globalCMFairShareHashtable");
        cmFairShareHashtable::install(table_);
        FairShareServices::install(&svc_);
        NetSettings ns = NetSettings::get();
        saved_settings_ = ns;
        ns.administrators = {"admin"};
        ns.daemonUsers = {"zorv"};
        NetSettings::set(ns);
    }
    void TearDown() override {
        svc_.drop_orders();
        FairShareServices::install(nullptr);
        cmFairShareHashtable::install(nullptr);
        delete table_;
        NetSettings::set(saved_settings_);
        cmFairShare::reset();
    }
    // Fair-share settings; node1 and node2 are schedd machines of the
    // cluster, node3 is not.
    void load(int total, int interval, const std::string& extra = "") {
        ConfigSource src;
        // The wire layer's administrators and daemon users follow the configuration.
        src.config_text = "ZORV_ADMIN = admin\nZORV_USERID = zorv\nFAIR_SHARE_TOTAL_SHARES = " + std::to_string(total) +
                          "\nFAIR_SHARE_INTERVAL = " + std::to_string(interval) + "\n" + extra;
        src.admin_text =
            "node1: type = machine\n    schedd_runs_here = true\n"
            "node2: type = machine\n    schedd_runs_here = true\n"
            "node3: type = machine\n    schedd_runs_here = false\n"
            "alice: type = user\n    fair_shares = 10\n"
            "staff: type = group\n    fair_shares = 30\n";
        ConfigErrors errs;
        ASSERT_TRUE(ZvConfig::load(src, &errs));
    }
    // A received table of (name, type, cpu, jxu, stamp) records.
    struct Rec {
        const char* name;
        int type;
        double cpu, jxu;
        int64_t stamp;
    };
    static FairShareHashtable* received(std::initializer_list<Rec> recs, const char* name = "schedd") {
        FairShareHashtable* t = new FairShareHashtable(name);
        for (const Rec& r : recs) {
            FairShareData* d = new FairShareData(r.name, r.cpu, r.stamp, r.type, 0, r.jxu);
            t->insert(d->fsKey(), d, "test");
        }
        return t;
    }
    void merge(const char* schedd, std::initializer_list<Rec> recs) {
        FairShareHashtable* t = received(recs);
        table_->receiveNewData(schedd, t, "test");
        delete t;
    }
    cmFairShareData* rec(const char* key) { return static_cast<cmFairShareData*>(table_->do_find(key)); }

    cmFairShareHashtable* table_ = nullptr;
    FakeServices svc_;
    // The running scheduler (backfill unless a test says).
    kindtest::ScopedSchedulerKind kind_{SCHEDULER_BACKFILL};
    NetSettings saved_settings_;
};

}  // namespace fstest
