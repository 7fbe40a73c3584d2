#include <gtest/gtest.h>

#include <vector>

#include "zvapi/core/BitArray.h"

TEST(BitArray, GrowsOnDemand) {
    BitArray cpus;
    EXPECT_EQ(cpus.size(), 0);
    EXPECT_FALSE(cpus.test(5));
    EXPECT_EQ(cpus.set(5), 1);
    EXPECT_EQ(cpus.size(), 6);
    cpus.flip(100);
    EXPECT_EQ(cpus.size(), 101);
    EXPECT_EQ(cpus.to_string(), "5,100");
    cpus.reset(500);  // clearing past the end does not grow
    EXPECT_EQ(cpus.size(), 101);
    EXPECT_EQ(cpus.set(-1), 0);
    EXPECT_EQ(cpus.set(BitVector::MaxBits), 0);
    EXPECT_EQ(cpus.size(), 101);

    // Through a base reference it still grows; a plain copy as BitVector
    // has a fixed width.
    BitVector& base = cpus;
    EXPECT_EQ(base.set(200), 1);
    BitVector fixed(cpus);
    EXPECT_EQ(fixed.set(300), 0);
    EXPECT_EQ(fixed.size(), 201);
}

TEST(BitArray, SetOperationsKeepTheGrowingForm) {
    BitArray avail(8, 1);      // CPUs 0-7
    BitArray used;             // nothing recorded yet: shorter than avail
    used.set(2);
    used.set(3);
    BitArray free = avail - used;
    EXPECT_EQ(free.to_string(), "0-1,4-7");
    free.set(20);  // still a growing set
    EXPECT_EQ(free.size(), 21);
    EXPECT_EQ((avail & used).to_string(), "2-3");
    EXPECT_EQ((avail ^ used).to_string(), "0-1,4-7");
    EXPECT_EQ((used | BitArray(12, 1)).count(), 12);
    BitArray none = ~avail;
    EXPECT_TRUE(none.none());
    EXPECT_EQ(none.size(), 8);
    EXPECT_EQ(none.set(9), 1);
}

TEST(BitArray, ValueSemanticsInContainers) {
    std::vector<BitArray> sets(3);
    sets[1].set(7);
    std::vector<BitArray> copy = sets;
    copy[1].set(8);
    EXPECT_EQ(sets[1].to_string(), "7");
    EXPECT_EQ(copy[1].to_string(), "7-8");
    BitArray moved = std::move(copy[1]);
    EXPECT_EQ(moved.set(40), 1);
    EXPECT_EQ(moved.to_string(), "7-8,40");
    BitArray assigned;
    assigned = sets[1];
    EXPECT_TRUE(assigned == sets[1]);
    EXPECT_EQ(assigned.set(64), 1);
}
