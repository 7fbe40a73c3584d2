#include "util/SeenSet.h"

#include <gtest/gtest.h>

// Values met while the list is short stay met once the set takes over,
// and a value is new exactly once whichever side holds it.
TEST(SeenSet, EachValueIsFirstOnceAcrossTheSwitchToTheSet) {
    SeenSet<int, std::hash<int>, 4> seen;
    for (int round = 0; round < 3; ++round)
        for (int v = 0; v < 10; ++v) EXPECT_EQ(seen.first(v), round == 0) << "value " << v << " round " << round;
    EXPECT_TRUE(seen.first(-1));
    EXPECT_FALSE(seen.first(3));
}
