// 64-bit values carried in 32-bit fields.
#pragma once

#include <cstdint>

// The value clamped to the int32_t range.
constexpr int32_t clamp32(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}
