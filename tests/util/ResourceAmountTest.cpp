#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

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

// The values by slot keep a growable array's rules: a slot past the
// capacity reads slot 0, a write past it grows the capacity to twice the old
// one or the slot + 1 (new slots 0), and copies keep values and capacity,
// whether the values fit in the amount or not.
TEST_F(ResourceAmountTest, SlotsPastTheCapacityReadSlotZero) {
    vs.reset(1);
    ResourceAmount<int> a(1);  // capacity 2
    a.increaseReal(7, 0);
    vs.reset(12);  // no copies recorded: slots 1.. are what the amount holds
    EXPECT_EQ(a.getVirtual(1), 0) << "inside the capacity";
    EXPECT_EQ(a.getVirtual(3), 7) << "past the capacity: slot 0";
    a.increaseVirtual(1, 3, 3);  // capacity 4
    EXPECT_EQ(a.getVirtual(2), 0);
    EXPECT_EQ(a.getVirtual(3), 1) << "a grown slot starts at 0";
    EXPECT_EQ(a.getVirtual(5), 7);
    a.increaseVirtual(2, 5, 5);  // capacity 8
    EXPECT_EQ(a.getVirtual(8), 7);
    a.increaseVirtual(3, 11, 11);  // capacity 16
    const int want[12] = {7, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 3};
    ResourceAmount<int> copy(a), assigned(0);
    assigned = a;
    for (int sp = 0; sp < 12; ++sp) {
        EXPECT_EQ(a.getVirtual(sp), want[sp]) << "space " << sp;
        EXPECT_EQ(copy.getVirtual(sp), want[sp]) << "space " << sp;
        EXPECT_EQ(assigned.getVirtual(sp), want[sp]) << "space " << sp;
    }
    vs.reset(1);
    ResourceAmount<int> narrow(1);  // capacity 2, in place
    narrow.increaseReal(5, 0);
    assigned = narrow;
    vs.reset(12);
    EXPECT_EQ(assigned.getVirtual(0), 5);
    EXPECT_EQ(assigned.getVirtual(1), 0);
    EXPECT_EQ(assigned.getVirtual(11), 5) << "the assignment took the narrow capacity";
    vs.reset(3);
}

TEST_F(ResourceAmountTest, RangeChangesGrowPastTheCapacityAndStayInTheTable) {
    vs.reset(1);
    ResourceAmount<int> a(1);  // capacity 2
    a.increaseReal(7, 0);
    vs.reset(12);  // spaces 2.. read slot 0 until written
    // One range over more than the table, from below it: each space once,
    // the values grown past their capacity in the middle of the range.
    a.increaseVirtual(1, -3, 40);
    EXPECT_EQ(a.getReal(), 7);
    EXPECT_EQ(a.getVirtual(0), 8);
    for (int sp = 1; sp < 12; ++sp) EXPECT_EQ(a.getVirtual(sp), 1) << "a grown slot starts at 0, space " << sp;
    a.decreaseReal(2, 40);
    EXPECT_EQ(a.getReal(), 5);
    int row[12];
    a.readSpaces(row, 11);
    for (int sp = 0; sp < 12; ++sp) {
        EXPECT_EQ(row[sp], sp == 0 ? 6 : -1) << "space " << sp;
        EXPECT_EQ(row[sp], a.getVirtual(sp)) << "a row reads as the spaces do, space " << sp;
    }
    a.decreaseVirtual(1, 10, 11);
    a.increaseReal(3, 4);
    a.readSpaces(row, 11);
    const int want[12] = {9, 2, 2, 2, 2, -1, -1, -1, -1, -1, -2, -2};
    for (int sp = 0; sp < 12; ++sp) EXPECT_EQ(row[sp], want[sp]) << "space " << sp;

    vs.reset(1);
    ResourceAmountUnsigned<uint64_t, int64_t> u;
    u.increaseReal(3, 0);
    vs.reset(6);
    u.increaseVirtual(10, 0, 5);
    u.decreaseReal(5, 5);  // takes what the real value has: 3
    EXPECT_EQ(u.getReal(), 0u);
    EXPECT_EQ(u.getVirtual(0), 10u);
    for (int sp = 1; sp < 6; ++sp) EXPECT_EQ(u.getVirtual(sp), 7u) << "space " << sp;
    vs.reset(3);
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

// A space's copy from the one before is made by each amount on its next use.
// Against a model that copies at once, over a seeded run of inserts,
// removals, swaps, resets to one space and changes: amounts used often, used
// rarely and created midway all hold the model's values in every space.
TEST_F(ResourceAmountTest, RecordedCopiesMatchCopiesMadeAtOnce) {
    struct Model {
        std::vector<int> v;  // by space
        int real = 0;
    };
    for (unsigned seed = 1; seed <= 20; ++seed) {
        vs.resetAt(100);
        std::srand(seed);
        std::vector<std::unique_ptr<ResourceAmount<int>>> amounts;
        std::vector<Model> models;
        auto add_amount = [&] {
            amounts.push_back(std::make_unique<ResourceAmount<int>>(AMOUNT_IN_USE));
            Model m;
            m.v.assign((size_t)vs.number(), 0);
            // A new amount reads 0 in every space it knows.
            for (int s = 0; s < vs.number(); ++s) m.v[(size_t)s] = amounts.back()->getVirtual(s);
            models.push_back(m);
        };
        for (int i = 0; i < 4; ++i) add_amount();
        for (int step = 0; step < 400; ++step) {
            const int n = vs.number();
            const int op = std::rand() % 7;
            if (op == 0 && n < 12) {  // insert a space after 0 and copy into it
                int at = 1 + std::rand() % n;
                vs.insertSpace(at);
                vs.copyFromPrevious(at);
                for (Model& m : models) m.v.insert(m.v.begin() + at, m.v[(size_t)at - 1]);
            } else if (op == 1 && n > 1) {
                int at = 1 + std::rand() % (n - 1);
                vs.removeSpace(at);
                for (Model& m : models) m.v.erase(m.v.begin() + at);
            } else if (op == 2 && n > 2) {
                int a = 1 + std::rand() % (n - 1), b = 1 + std::rand() % (n - 1);
                vs.swapSpaces(a, b);
                for (Model& m : models) std::swap(m.v[(size_t)a], m.v[(size_t)b]);
            } else if (op == 3 && std::rand() % 8 == 0) {
                vs.resetAt(100);
                for (Model& m : models) m.v.resize(1);
            } else if (op == 4 && amounts.size() < 10) {
                add_amount();
            } else {
                // Change one amount (amount 0 more often than the others).
                size_t k = std::rand() % 3 == 0 ? 0 : (size_t)(std::rand() % (int)amounts.size());
                int from = std::rand() % n, to = from + std::rand() % (n - from);
                int d = 1 + std::rand() % 5;
                if (std::rand() % 2) {
                    amounts[k]->increaseVirtual(d, from, to);
                    for (int s = from; s <= to; ++s) models[k].v[(size_t)s] += d;
                } else {
                    amounts[k]->increaseReal(d, to);
                    models[k].real += d;
                    for (int s = 0; s <= to; ++s) models[k].v[(size_t)s] += d;
                }
            }
            // Amount 0 is looked at after every step, the others only at the end.
            for (int s = 0; s < vs.number(); ++s)
                ASSERT_EQ(amounts[0]->getVirtual(s), models[0].v[(size_t)s]) << "seed " << seed << " step " << step;
        }
        for (size_t k = 0; k < amounts.size(); ++k) {
            // The first read of an amount behind the table reads a range:
            // it replays the copies once, then reads every space.
            const int last = vs.number() - 1;
            const int most = *std::max_element(models[k].v.begin(), models[k].v.end());
            EXPECT_EQ(amounts[k]->getVirtual(0, last), most) << "seed " << seed << " amount " << k;
            int failed = -2;
            vs.setRange(0, last);
            EXPECT_FALSE(amounts[k]->testVirtual(1, most, failed)) << "seed " << seed << " amount " << k;
            EXPECT_EQ(models[k].v[(size_t)failed], most) << "the first space at the bound";
            EXPECT_TRUE(amounts[k]->testVirtual(0, most));
            EXPECT_EQ(amounts[k]->getReal(), models[k].real);
            for (int s = 0; s < vs.number(); ++s)
                EXPECT_EQ(amounts[k]->getVirtual(s), models[k].v[(size_t)s]) << "seed " << seed << " amount " << k;
        }
    }
}

// A copy of an amount made before it caught up holds the copied values, and
// the copy does not apply them twice.
TEST_F(ResourceAmountTest, CopyOfAnAmountThatHasNotCaughtUp) {
    vs.resetAt(100);
    ResourceAmount<int> a(AMOUNT_IN_USE);
    a.increaseReal(3);
    vs.insertSpace(1);
    vs.copyFromPrevious(1);
    ResourceAmount<int> b(a);
    ResourceAmount<int> c(AMOUNT_IN_USE);
    c = a;
    a.increaseVirtual(2, 1, 1);
    for (ResourceAmount<int>* x : {&b, &c}) {
        EXPECT_EQ(x->getVirtual(0), 3);
        EXPECT_EQ(x->getVirtual(1), 3);
    }
    EXPECT_EQ(a.getVirtual(1), 5);
}

// An amount built in a FixedShapeScope reads only the fixed table of one
// space, whatever the planning table holds; joined to the planning table it
// has every slot at its space-0 value and replays only the copies recorded
// after the join.
TEST_F(ResourceAmountTest, FixedShapeAmountJoinsThePlanningTable) {
    vs.resetAt(100);
    vs.insertSpace(1);
    vs.copyFromPrevious(1);
    vs.setRange(1, 1);
    std::unique_ptr<ResourceAmount<int>> a;
    {
        FixedShapeScope fixed;
        a = std::make_unique<ResourceAmount<int>>(AMOUNT_IN_USE);
    }
    ResourceAmount<int> planned(AMOUNT_IN_USE);
    EXPECT_TRUE(a->onTable(VirtualSpaces::single()));
    EXPECT_FALSE(a->onTable(vs));
    EXPECT_TRUE(planned.onTable(vs));
    // The short forms act on the fixed table's range [0, 0], not on [1, 1].
    a->increaseReal(4);
    a->increaseVirtual(1);
    EXPECT_EQ(a->getReal(), 4);
    EXPECT_EQ(a->getVirtual(), 5);
    EXPECT_EQ((std::string)((string)*a).str(), "cVS:0 Real:4 Req:0 V0:5");

    a->join(vs);
    EXPECT_TRUE(a->onTable(vs));
    EXPECT_EQ(a->getVirtual(0), 5);
    EXPECT_EQ(a->getVirtual(1), 5);
    // The copy into space 1 recorded before the join is not replayed over
    // a change made after it; a copy recorded after it is.
    a->increaseVirtual(2, 1, 1);
    EXPECT_EQ(a->getVirtual(1), 7);
    vs.insertSpace(2);
    vs.copyFromPrevious(2);
    EXPECT_EQ(a->getVirtual(1), 7);
    EXPECT_EQ(a->getVirtual(2), 7);
    // A second join onto the same table changes nothing.
    a->join(vs);
    EXPECT_EQ(a->getVirtual(0), 5);
    EXPECT_EQ(a->getVirtual(2), 7);
}
