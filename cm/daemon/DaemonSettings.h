// The daemon's settings read from the configuration in force (and the few
// values stamped at start-up), as the passes and requests read them.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>

#include "zvapi/core/String.h"
#include "zvapi/core/BitVector.h"

struct DaemonSettings {
    time_t start_time = 0;
    int rescan_queue_interval = 0;
    std::atomic<int> Min_CM_cycle_delay{0};
    std::atomic<int> Max_CM_cycle_delay{0};
    std::atomic<int> max_top_dogs{1};
    std::atomic<int> max_steps_running_per_machine{INT_MAX};
    std::atomic<bool> qryhelper_enabled{false};
    // The daemon's socket file (the communication directory's by default).
    string unix_path;
    // When the planning timeline was last gathered.
    int64_t scheduling_time = 0;
    // Keywords whose values the daemon supplied (MACHPRIO 17023, SYSPRIO 17041).
    BitVector keywords_set{20000};
};
