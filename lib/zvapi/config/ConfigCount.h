// ConfigCount: the configuration generation an object was made from.
#pragma once

#include "zvapi/core/Semaphore.h"

namespace lockrank {
// A configuration count: read from anywhere.
inline constexpr LockRank ConfigCount{lockorder::INNERMOST, "config_count_lock"};
}  // namespace lockrank

// A machine's (or any object's) configuration generation, with its lock
// "config_count_lock" (changes are traced under D_LOCK).
class ConfigCount {
public:
    int get() const;
    void set(int n);

private:
    mutable Semaphore lock_{lockrank::ConfigCount};
    int count_ = 0;
};
