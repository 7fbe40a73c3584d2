// The planning benchmarks' daemon: a backfill scheduler whose node
// selection finds nothing (it is not what they measure), installed in a
// daemon object with the classes "small" and "big" and the timeline at
// `now`.
#pragma once

#include <memory>
#include <string>

#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/Install.h"
#include "util/VirtualSpaces.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/machine/ZvRunpolicy.h"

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
    daemon->set_scheduler(hard);
    cmscheduler::install(daemon->context());
    virtual_spaces().resetAt(now);
    return daemon;
}

// Planning machine i of a benchmark cluster ("node<100000 + i>"): made and
// initialised, `initiators` starters with its resources accounted, a
// general run policy, swap space and disk. The caller adds its classes,
// resources and adapters and puts it on the server path.
inline cmMachine* bench_machine(int i, int initiators) {
    std::string name = "node" + std::to_string(100000 + i);
    auto* m = static_cast<cmMachine*>(Machine::find_machine(name.c_str(), 1));
    m->cmInit(m->name());
    m->max_initiators = initiators;
    m->flags |= cmMachine::resources_accounted;
    auto* rp = new ZvRunpolicy;
    rp->set_machine_mode("general");
    m->setCurrentRunpolicy(rp);
    m->set_swap_space(1 << 20);
    m->set_disk(1 << 20);
    return m;
}
