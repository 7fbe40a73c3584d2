// The planning benchmarks' daemon: a backfill scheduler whose node
// selection finds nothing (it is not what they measure), installed in a
// daemon object with the classes "small" and "big" and the timeline at
// `now`.
#pragma once

#include <memory>

#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/Install.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/model/job/NodeMachineList.h"

class BenchHard : public Hard {
public:
    int schedule_step(cmStep*, Accumulator*& acc, int) override {
        acc = nullptr;
        return -1;
    }
};

// Loads the configuration (with `extra` keywords) and makes the daemon
// with its scheduler.
inline std::unique_ptr<cm> planning_bench_daemon(BenchHard*& hard, int64_t now, const char* extra = "") {
    ConfigSource src;
    src.config_text = std::string("ADMIN_FILE =\nMACHPRIO = 0 - (LoadAvg)\n") + extra;
    src.admin_text = "default: type = user\ndefault: type = group\nsmall: type = class\nbig: type = class\n";
    ZvConfig::load(src);
    Machine::setAllocator(&cmMachine::alloccmMachine);
    install_node_machine_list<ZvMachine>();
    auto daemon = std::make_unique<cm>();
    hard = new BenchHard;
    daemon->scheduler = hard;
    cmscheduler::install(*daemon);
    virtual_spaces().resetAt(now);
    return daemon;
}
