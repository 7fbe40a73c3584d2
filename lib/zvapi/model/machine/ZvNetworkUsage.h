// One network usage of a step: which switch network (0 any, all ones none),
// in which mode (0 user space with windows, 1 IP), with how many instances,
// for one adapter requirement of the step.
#pragma once

#include <cstdint>

#include "zvapi/core/String.h"

class ZvNetworkUsage {
public:
    static constexpr uint64_t NO_NETWORK = ~uint64_t(0);
    enum Kind { KIND_SWITCH = 0, KIND_ETHERNET = 1, KIND_MULTILINK = 2 };

    uint64_t network_id = 0;
    uint16_t instances = 1;
    uint16_t window_flag = 0;
    int32_t reserved = 0;
    string protocol;
    int32_t index = 0;
    uint8_t exclusive = 0;
    int32_t mode = 1;
    int32_t network_kind = KIND_SWITCH;

    // Windows one task uses on one adapter.
    int windows_per_task() const { return instances * window_flag; }
    string to_string() const;
};
