// Bounds of the values a machine's daemons report. A machine record (or a
// machine-group instance, or a run class) carrying a value outside them is
// refused whole: they lie far above any real machine, so that what the
// central manager computes from them cannot overflow.
#pragma once

#include <cstdint>

namespace machine_limits {

// Processors of one machine; CPU numbers are below it.
constexpr int kMaxCpus = 65536;
// Load average and machine speed: 0 .. this.
constexpr double kMaxLoad = 1e6;
// Sizes and counts in 64 bits (memory, swap, disk, tmp, large pages,
// paging counters): 0 .. 2^53.
constexpr int64_t kMaxSize = int64_t(1) << 53;
// Starters in use of one run class.
constexpr int kMaxStarters = 1 << 20;

inline bool size_ok(int64_t v) { return v >= 0 && v <= kMaxSize; }
inline bool cpus_ok(int64_t v) { return v >= 0 && v <= kMaxCpus; }
inline bool real_ok(double v) { return v >= 0 && v <= kMaxLoad; }  // false for NaN

}  // namespace machine_limits
