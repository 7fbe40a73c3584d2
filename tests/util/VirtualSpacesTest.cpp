/*
 * Exercises VirtualSpaces as an ordered map from position to slot number: inserting, removing and
 * swapping change positions, while a slot number stays with its space until that space is removed.
 * slots() reads the map through number() and slot() so that a test can compare it in one step.
 */
#include <gtest/gtest.h>

#include <vector>

#include "util/VirtualSpaces.h"

namespace {

std::vector<int> slots(const VirtualSpaces& t) {
    std::vector<int> out;
    for (int s = 0; s < t.number(); ++s) out.push_back(t.slot(s));
    return out;
}

TEST(VirtualSpaces, StartsWithSpaceNow) {
    VirtualSpaces t;
    EXPECT_EQ(t.number(), 1);
    EXPECT_EQ(t.slot(0), 0);
    EXPECT_EQ(t.currentSpace(), 0);
    EXPECT_EQ(t.lastSpace(), 0);
    EXPECT_EQ(&virtual_spaces(), &virtual_spaces());
}

TEST(VirtualSpaces, MapChangesWithoutMovingSlots) {
    VirtualSpaces t;
    t.reset(3);
    EXPECT_EQ(slots(t), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(t.lastSpace(), 2);
    EXPECT_EQ(t.insertSpace(1), 3);
    EXPECT_EQ(slots(t), (std::vector<int>{0, 3, 1, 2}));
    EXPECT_EQ(t.appendSpace(), 4);
    // Position 2 of {0, 3, 1, 2, 4} holds slot 1, so 1 is the lowest free slot when the next
    // insert asks for one.
    EXPECT_EQ(t.removeSpace(2), 0);  // frees slot 1
    EXPECT_EQ(slots(t), (std::vector<int>{0, 3, 2, 4}));
    EXPECT_EQ(t.insertSpace(-7), 1) << "lowest free slot, position clamped to 0";
    EXPECT_EQ(slots(t), (std::vector<int>{1, 0, 3, 2, 4}));
    EXPECT_EQ(t.swapSpaces(0, 4), 0);
    EXPECT_EQ(slots(t), (std::vector<int>{4, 0, 3, 2, 1}));
    EXPECT_EQ(t.slotLimit(), 5);
    // Five spaces give positions 0 to 4, so 5 is the first one past the end.
    struct Bad {
        int a, b;
    } bad[] = {{-1, 0}, {0, 5}, {9, 9}};
    for (auto b : bad) EXPECT_EQ(t.swapSpaces(b.a, b.b), -1);
    EXPECT_EQ(t.removeSpace(5), -1);
    EXPECT_EQ(t.slot(5), -1);
    EXPECT_EQ(t.slot(-1), -1);
    VirtualSpaces one;
    EXPECT_EQ(one.removeSpace(0), -1) << "the last space stays";
}

TEST(VirtualSpaces, Range) {
    VirtualSpaces t;
    t.reset(0);
    // Even a request for zero spaces leaves one.
    EXPECT_EQ(t.number(), 1);
    t.reset(4);
    t.setRange(1, 3);
    EXPECT_EQ(t.currentSpace(), 1);
    EXPECT_EQ(t.lastSpace(), 3);
    t.setCurrentSpace(2);
    t.setLastSpace(2);
    EXPECT_EQ(t.currentSpace(), 2);
    EXPECT_EQ(t.lastSpace(), 2);
}

}  // namespace
