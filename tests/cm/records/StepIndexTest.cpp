// A sorted index of steps: its walker goes from a filed step to its
// neighbours one at a time, and finds its place again after the index
// changed, even when the keys of filed steps changed meanwhile.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cm/records/StepIndex.h"
#include "cm/records/cmStep.h"

namespace {

int by_sysprio(const cmStep* a, const cmStep* b) { return a->sysprio < b->sysprio ? -1 : a->sysprio > b->sysprio; }

class StepIndexTest : public ::testing::Test {
protected:
    StepIndexTest() : q(by_sysprio) {
        for (int i = 0; i < 8; i++) {
            steps.push_back(std::make_unique<cmStep>());
            steps.back()->sysprio = 10 * i;
        }
        for (int i = 1; i <= 5; i++) q.insert(at(i));
    }
    ~StepIndexTest() override {
        for (auto& s : steps) q.remove(s.get());
    }
    cmStep* at(int i) { return steps[static_cast<size_t>(i)].get(); }
    StepIndex q;
    std::vector<std::unique_ptr<cmStep>> steps;
};

TEST_F(StepIndexTest, WalkerGoesBothWaysToTheEnds) {
    StepIndex::Walker back(q, at(3)), fwd(q, at(3));
    ASSERT_TRUE(back.valid());
    EXPECT_EQ(back.prior(), at(2));
    EXPECT_EQ(back.prior(), at(1));
    EXPECT_EQ(back.prior(), nullptr);
    EXPECT_EQ(back.prior(), nullptr);
    EXPECT_EQ(fwd.next(), at(4));
    EXPECT_EQ(fwd.next(), at(5));
    EXPECT_EQ(fwd.next(), nullptr);
}

TEST_F(StepIndexTest, WalkerOfAStepNotFiledIsNotValid) {
    StepIndex::Walker w(q, at(7));
    EXPECT_FALSE(w.valid());
    EXPECT_EQ(w.next(), nullptr);
    EXPECT_EQ(w.prior(), nullptr);
}

TEST_F(StepIndexTest, WalkerFollowsTheIndexAfterAChange) {
    StepIndex::Walker back(q, at(4));
    EXPECT_EQ(back.prior(), at(3));
    const unsigned long before = q.changes();
    q.remove(at(2));
    q.insert(at(0));
    EXPECT_EQ(q.changes(), before + 2);
    EXPECT_EQ(back.prior(), at(1));
    EXPECT_EQ(back.prior(), at(0));
    EXPECT_EQ(back.prior(), nullptr);
}

TEST_F(StepIndexTest, WalkerFindsItsStepWhoseKeyChanged) {
    StepIndex::Walker fwd(q, at(2));
    // The step it stands at takes another key in place, as an exchange of
    // system-order keys does; then the index changes.
    at(2)->sysprio = 45;
    q.insert(at(6));
    EXPECT_EQ(fwd.next(), at(3));
    EXPECT_EQ(fwd.next(), at(4));
    EXPECT_EQ(fwd.next(), at(5));
    EXPECT_EQ(fwd.next(), at(6));
    EXPECT_EQ(fwd.next(), nullptr);
    at(2)->sysprio = 20;
}

TEST_F(StepIndexTest, FailedInsertsAndRemovalsAreNoChange) {
    const unsigned long before = q.changes();
    EXPECT_EQ(q.insert(at(1)), 0);
    EXPECT_EQ(q.remove(at(7)), 0);
    EXPECT_EQ(q.changes(), before);
}

}  // namespace
