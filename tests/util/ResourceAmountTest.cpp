#include <gtest/gtest.h>

#include <memory>

#include "util/ResourceAmount.h"
#include "util/SimpleVector.h"

namespace {

// Every test sets up the process-wide table and restores a plain one.
class ResourceAmountTest : public ::testing::Test {
protected:
    VirtualSpaces& vs = virtual_spaces();
    void SetUp() override { vs.reset(3); }
    void TearDown() override { vs.reset(1); }

    // Sets the values of spaces 0..n-1 of a fresh amount.
    template <class A, class T>
    void set_spaces(A& a, std::initializer_list<T> values) {
        int s = 0;
        for (T v : values) {
            a.increaseVirtual(v - a.getVirtual(s), s, s);
            ++s;
        }
    }
};

TEST_F(ResourceAmountTest, NewAmount) {
    ResourceAmount<int> a(1);
    EXPECT_EQ(a.getReal(), 0);
    EXPECT_EQ(a.getAmountRequirement(), 0);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(a.getVirtual(s), 0);
    EXPECT_EQ((std::string)((string)a).str(), "cVS:0 Real:0 Req:0 V0:0 V1:0 V2:0");
}

TEST_F(ResourceAmountTest, TestVirtualOverRanges) {
    struct Case {
        int connotation;
        int values[3];
        int first, last;
        int amount, limit;
        bool fits;
        int failing;
    } cases[] = {
        {0, {5, 3, 7}, 0, 2, 2, 2, false, 1},   // min 3 - 2 = 1 < 2 at space 1
        {0, {5, 3, 7}, 0, 2, 1, 2, true, -1},
        {0, {5, 3, 7}, 2, 2, 2, 2, true, -1},   // one space: 7 - 2 >= 2
        {0, {5, 3, 7}, 1, 1, 2, 2, false, 1},   // one space reports itself
        {0, {1, 3, 7}, 0, 2, 2, 2, false, 0},   // fails at the first space
        {1, {1, 4, 2}, 0, 2, 3, 6, false, 1},   // max 4 + 3 = 7 > 6
        {1, {1, 4, 2}, 0, 2, 2, 6, true, -1},
        {1, {1, 4, 2}, 2, 2, 5, 6, false, 2},
        {1, {1, 2, 6}, 0, 2, 1, 6, false, 2},   // the first failing space
        {1, {1, 4, 2}, 2, 1, 3, 6, true, -1},   // empty range tests the first
    };
    for (const auto& c : cases) {
        ResourceAmount<int> a(c.connotation);
        set_spaces(a, {c.values[0], c.values[1], c.values[2]});
        ASSERT_EQ(a.getVirtual(1), c.values[1]);
        vs.setRange(c.first, c.last);
        int failing = 99;
        EXPECT_EQ(a.testVirtual(c.amount, c.limit, failing), c.fits)
            << "connotation " << c.connotation << " range " << c.first << ".." << c.last;
        EXPECT_EQ(failing, c.failing);
        EXPECT_EQ(a.testVirtual(c.amount, c.limit), c.fits);
    }
}

TEST_F(ResourceAmountTest, BoundsAndRangeReads) {
    ResourceAmount<int> lo(0), hi(1);
    set_spaces(lo, {5, 3, 7});
    set_spaces(hi, {5, 3, 7});
    EXPECT_EQ(lo.getVirtual(0, 2), 3);
    EXPECT_EQ(hi.getVirtual(0, 2), 7);
    EXPECT_EQ(lo.getVirtual(2, 0), 7) << "to below from gives the value at from";
    vs.setRange(1, 1);
    EXPECT_EQ(hi.getVirtual(), 3);
    vs.setRange(0, 1);
    EXPECT_EQ(hi.getVirtual(), 5);
    EXPECT_EQ(lo.boundByAmountConnotation(2, 9), 2);
    EXPECT_EQ(hi.boundByAmountConnotation(2, 9), 9);
    EXPECT_EQ(lo.getVirtual(-4), lo.getVirtual(0)) << "a space outside reads slot 0";
}

TEST_F(ResourceAmountTest, RealChangesCarrySpacesUpToLast) {
    ResourceAmount<int> a(1);
    a.increaseReal(4, 1);
    EXPECT_EQ(a.getReal(), 4);
    EXPECT_EQ(a.getVirtual(0), 4);
    EXPECT_EQ(a.getVirtual(1), 4);
    EXPECT_EQ(a.getVirtual(2), 0);
    a.increaseReal(1, -1);
    EXPECT_EQ(a.getReal(), 5);
    EXPECT_EQ(a.getVirtual(0), 4) << "last -1 changes the real value alone";
    a.decreaseReal(2, 0);
    EXPECT_EQ(a.getReal(), 3);
    EXPECT_EQ(a.getVirtual(0), 2);
    EXPECT_EQ(a.getVirtual(1), 4);
    vs.setRange(0, 2);
    a.setReal(9);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(a.getVirtual(s), 9);
    vs.setRange(1, 2);
    a.decreaseVirtual(4);
    EXPECT_EQ(a.getVirtual(0), 9);
    EXPECT_EQ(a.getVirtual(1), 5);
    a.increaseVirtual(1, 2, 1);  // from above to: nothing
    EXPECT_EQ(a.getVirtual(2), 5);
}

TEST_F(ResourceAmountTest, ByRequirements) {
    struct Case {
        int connotation;
        int requirement;
        int virtual_after_take;  // decreaseVirtualResourcesByRequirements on 10
        int real_after_take;     // decreaseRealResourcesByRequirements on 10
    } cases[] = {
        {0, 3, 7, 7},
        {1, 3, 13, 13},
        {0, -3, 10, 10},  // bounded to 0: nothing changes
        {1, -3, 10, 10},
    };
    for (const auto& c : cases) {
        vs.setRange(0, 2);
        ResourceAmount<int> a(c.connotation);
        a.setReal(10);
        a.resetRequirement();
        a.increaseRequirement(c.requirement < 0 ? 0 : c.requirement);
        if (c.requirement < 0) a.decreaseRequirement(-c.requirement);
        EXPECT_EQ(a.getAmountRequirement(), c.requirement);
        EXPECT_EQ(a.getBoundedAmountRequirement(), c.requirement < 0 ? 0 : c.requirement);
        vs.setRange(1, 2);
        a.decreaseVirtualResourcesByRequirements();
        EXPECT_EQ(a.getVirtual(0), 10);
        EXPECT_EQ(a.getVirtual(1), c.virtual_after_take);
        a.increaseVirtualResourcesByRequirements();
        EXPECT_EQ(a.getVirtual(2), 10);
        a.decreaseRealResourcesByRequirements();
        EXPECT_EQ(a.getReal(), c.real_after_take);
        EXPECT_EQ(a.getVirtual(0), c.real_after_take) << "real forms reach spaces 0..last";
        a.increaseRealResourcesByRequirements();
        EXPECT_EQ(a.getReal(), 10);
    }
}

TEST_F(ResourceAmountTest, UnsignedNeverBelowZero) {
    ResourceAmountUnsigned<unsigned long, long> u;
    EXPECT_EQ(u.getAmountConnotation(), AMOUNT_IN_USE);
    vs.setRange(0, 2);
    u.setReal(4);
    u.increaseVirtual(6, 2, 2);  // space 2 holds 10
    u.decreaseReal(10);
    EXPECT_EQ(u.getReal(), 0u);
    EXPECT_EQ(u.getVirtual(0), 0u);
    EXPECT_EQ(u.getVirtual(1), 0u);
    EXPECT_EQ(u.getVirtual(2), 6u) << "spaces lowered by what was taken, 4";
    u.increaseRequirement(5);
    EXPECT_EQ(u.getBoundedAmountRequirement(), 5u);
    u.decreaseRequirement(7);  // wraps: reads as -2
    EXPECT_EQ(u.getBoundedAmountRequirement(), 0u);
    EXPECT_EQ(u.getAmountRequirement(), (unsigned long)-2);

    ResourceAmount<unsigned long> plain(1);
    plain.decreaseRequirement(1);
    EXPECT_EQ(plain.getBoundedAmountRequirement(), (unsigned long)-1) << "plain unsigned: unchanged";
    plain.setReal(2, -1);
    plain.decreaseReal(3, -1);
    EXPECT_EQ(plain.getReal(), (unsigned long)-1) << "plain unsigned wraps";

    ResourceAmountUnsigned<unsigned long, long> big;
    big.setReal(4294967296UL, -1);
    EXPECT_NE(((string)big).str().find("Real:4294967296"), std::string::npos);
}

TEST_F(ResourceAmountTest, IntArithmeticWraps) {
    ResourceAmount<int> a(1);
    a.setReal(INT32_MAX, -1);
    a.increaseReal(1, -1);
    EXPECT_EQ(a.getReal(), INT32_MIN);
    // The test compares in int too: INT32_MAX + 1 wraps below the limit.
    a.setReal(INT32_MAX, 2);
    vs.setRange(0, 0);
    EXPECT_TRUE(a.testVirtual(1, 10));
}

TEST_F(ResourceAmountTest, ResetVirtualFollowsTheMap) {
    ResourceAmount<int> a(1);
    a.setReal(5, -1);
    a.resetVirtual(0);
    EXPECT_EQ(a.getVirtual(0), 5);
    a.increaseVirtual(2, 1, 1);  // space 1 = 2
    vs.swapSpaces(1, 2);         // space 2 now uses slot 1, space 1 slot 2
    EXPECT_EQ(a.getVirtual(2), 2) << "values travel with their spaces";
    EXPECT_EQ(a.getVirtual(1), 0);
    a.increaseVirtual(7, 1, 1);
    a.resetVirtual(2);
    EXPECT_EQ(a.getVirtual(2), 7) << "space 2 copies space 1";
    EXPECT_EQ(((string)a).str(), "cVS:0 Real:5 Req:0 V0:5 V2:7 V1:7");
}

TEST_F(ResourceAmountTest, SpacesAddedAfterConstruction) {
    ResourceAmount<int> a(0);
    a.setReal(3, 2);
    int slot = vs.insertSpace(1);  // a new space 1; old 1 and 2 move up
    EXPECT_EQ(slot, 3);
    EXPECT_EQ(vs.number(), 4);
    a.resetVirtual(1);
    EXPECT_EQ(a.getVirtual(1), 3);
    a.decreaseVirtual(1, 1, 1);
    EXPECT_EQ(a.getVirtual(1), 2);
    EXPECT_EQ(a.getVirtual(2), 3);
    vs.setRange(0, 3);
    EXPECT_EQ(a.getVirtual(), 2);
    vs.removeSpace(1);
    EXPECT_EQ(vs.number(), 3);
    EXPECT_EQ(vs.insertSpace(3), 3) << "the freed slot is reused";
}

TEST_F(ResourceAmountTest, CopiesAndVectorsOfAmounts) {
    ResourceAmount<int> a(0);
    a.setReal(8, 2);
    a.increaseRequirement(2);
    ResourceAmount<int> b(1);
    b = a;
    EXPECT_EQ(b.getReal(), 8);
    EXPECT_EQ(b.getVirtual(2), 8);
    EXPECT_EQ(b.getAmountRequirement(), 2);
    EXPECT_EQ(b.getAmountConnotation(), AMOUNT_REMAINING);
    a.decreaseVirtual(1, 2, 2);
    EXPECT_EQ(b.getVirtual(2), 8) << "own value vector";

    SimpleVector<ResourceAmountUnsigned<unsigned long, long>> v(0, 5);
    for (unsigned long i = 0; i < 9; ++i) v[(int)i].setReal(i * 100, 1);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(v[i].getReal(), (unsigned long)i * 100) << "carried whole through growth";
        EXPECT_EQ(v[i].getVirtual(1), (unsigned long)i * 100);
    }
    // Deleting through the base pointer runs the derived destructor.
    std::unique_ptr<ResourceAmount<unsigned long>> p(new ResourceAmountUnsigned<unsigned long, long>());
    p->setReal(1, 0);
    p.reset();
}

}  // namespace
