#include <gtest/gtest.h>

#include <cstdint>

#include "zvapi/core/Clamp.h"

namespace {

// The edges of the 32-bit range and a step past each; times far in the
// past or future must not wrap.
TEST(Clamp32, KeepsInRangeValuesAndStopsAtTheEdges) {
    struct {
        int64_t in;
        int32_t out;
    } cases[] = {
        {0, 0},
        {-1, -1},
        {INT32_MAX, INT32_MAX},
        {int64_t{INT32_MAX} + 1, INT32_MAX},
        {INT32_MIN, INT32_MIN},
        {int64_t{INT32_MIN} - 1, INT32_MIN},
        {INT64_MAX, INT32_MAX},
        {INT64_MIN, INT32_MIN},
        {int64_t{1} << 32, INT32_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(clamp32(c.in), c.out) << c.in;
}

}  // namespace
