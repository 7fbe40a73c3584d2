// The central manager of the intake benchmarks: a backfill daemon without
// a dispatch thread, whose configuration has one schedd machine, up, and
// the user, group and class of the sample jobs.
#pragma once

#include <string>

#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "zvapi/config/ZvConfig.h"

// Made once, on the first call; null when the configuration is refused.
// With an interval of 0 a tap applies the pending work on the tapping
// thread; with a positive one it posts the dispatch event.
inline cm* bench_daemon(const char* schedd, int negotiator_interval = 0) {
    static cm* c = [schedd, negotiator_interval] {
        ConfigSource src;
        src.config_text = "NEGOTIATOR_INTERVAL = " + std::to_string(negotiator_interval) +
                          "\nSCHEDULER_TYPE = BACKFILL\nADMIN_FILE =\n";
        src.admin_text = std::string(schedd) +
                         ": type = machine\n"
                         "alice: type = user\n"
                         "staff: type = group\n"
                         "small: type = class\n";
        if (!ZvConfig::load(src)) return static_cast<cm*>(nullptr);
        cm* d = new cm;
        Machine::setAllocator(&cmMachine::alloccmMachine);
        Machine* m = Machine::find_machine(schedd, 1);
        if (auto* s = dynamic_cast<cmMachine*>(m)) {
            s->cmInit(schedd);
            s->flags |= cmMachine::schedd_up;
        }
        return d;
    }();
    return c;
}
