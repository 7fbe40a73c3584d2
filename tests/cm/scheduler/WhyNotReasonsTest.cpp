#include "SchedulerTestSupport.h"
#include "zvapi/model/job/StepVars.h"

namespace schedtest {
namespace {

class WhyNotTest : public PlanningTest {
protected:
    // A job of `n` coscheduled steps.
    std::vector<cmStep*> coscheduled(const char* job, int n) {
        std::vector<cmStep*> set;
        StepSpec spec;
        set.push_back(step(job, spec));
        for (int i = 1; i < n; ++i) set.push_back(step(job, spec, jobs_.back()));
        for (cmStep* s : set) s->stepVars()->flags |= StepVars::COSCHEDULE;
        return set;
    }
};

TEST_F(WhyNotTest, ACoscheduledSetExplainsItselfAlike) {
    std::vector<cmStep*> set = coscheduled("cs", 2);
    set[0]->scheduleReasons = "static of 0\n";
    set[1]->scheduleReasons = "static of 1\n";
    set[0]->stepLock().pr_promote("test");
    hard().addStaticReasons(set[0]);
    hard().setQueryMessage(set[0], string("why\n"), false);
    int64_t t = 4242;
    hard().setConsideredAt(set[0], t);
    EXPECT_TRUE(set[0]->stepLock().held_by_caller(Semaphore::Hold::Read)) << "the caller's hold is back";
    set[0]->stepLock().v("test");
    EXPECT_EQ(set[0]->messagesCopy().str(), "static of 0\nwhy\n");
    EXPECT_EQ(set[1]->messagesCopy().str(), "static of 1\nwhy\n") << "each member with its own static reasons";
    EXPECT_EQ(set[1]->consideredAt(), 4242);
    hard().setQueryMessage(set[1], string("replaced\n"), true);
    EXPECT_EQ(set[0]->messagesCopy().str(), "replaced\n");
}

TEST_F(WhyNotTest, MessagesReplaceAndAppend) {
    cmStep* s = step("m", StepSpec{});
    hard().setQueryMessage(s, string("one\n"), false);
    hard().setQueryMessage(s, string("two\n"), false);
    EXPECT_EQ(s->messagesCopy().str(), "one\ntwo\n");
    hard().setQueryMessage(s, string(""), true);
    EXPECT_EQ(s->messagesCopy().str(), "");
}

TEST_F(WhyNotTest, ClearingLeavesTheScheddBit) {
    std::vector<cmStep*> set = coscheduled("cq", 2);
    for (cmStep* s : set) s->flags = 0x100 | 0x200 | 0x400 | 0x800 | 0x2000 | 0x4000000 | 0x8000000 | 0x10000000 |
                                     0x80000000u | Step::FAVORED;
    hard().clearQueryData(set[0]);
    for (cmStep* s : set) EXPECT_EQ(s->flags, 0x80000000u | Step::FAVORED) << s->id().str();
}

}  // namespace
}  // namespace schedtest
