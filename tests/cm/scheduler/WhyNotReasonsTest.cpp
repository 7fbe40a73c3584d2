/*
 * Checks the texts, times and flags that explain why a step was not started, and that a call on
 * one member of a coscheduled set reaches the whole set. Texts are appended or replaced depending
 * on the call, while static reasons remain each member's own. Several tests enter with the step's
 * promotable read hold and expect to have it again after the calls.
 */
#include "SchedulerTestSupport.h"
#include "zvapi/model/job/StepVars.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace schedtest {
namespace {

class WhyNotTest : public PlanningTest {
protected:
    // A job of `n` coscheduled steps.
    std::vector<cmStep*> coscheduled(const char* job, int n) {
        std::vector<cmStep*> set;
        StepSpec spec;
        set.push_back(step(job, spec));
        // Passing the job just added puts the further steps into the same job instead of creating
        // new ones.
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
    // The static reasons go first because the message that follows is appended, which fixes the
    // order of the expected text.
    hard().addStaticReasons(set[0]);
    hard().setQueryMessage(set[0], string("why\n"), false);
    int64_t t = 4242;
    hard().setConsideredAt(set[0], t);
    EXPECT_TRUE(set[0]->stepLock().held_by_caller(Semaphore::Hold::Read)) << "the caller's hold is back";
    set[0]->stepLock().v("test");
    EXPECT_EQ(set[0]->messagesCopy().str(), "static of 0\nwhy\n");
    EXPECT_EQ(set[1]->messagesCopy().str(), "static of 1\nwhy\n") << "each member with its own static reasons";
    EXPECT_EQ(set[1]->consideredAt(), 4242);
    // The call goes through the other member and replaces, so the static reasons disappear from
    // set[0] as well.
    hard().setQueryMessage(set[1], string("replaced\n"), true);
    EXPECT_EQ(set[0]->messagesCopy().str(), "replaced\n");
}

TEST_F(WhyNotTest, AWholeWhyNotReplacesWhatWasThereOnEveryMember) {
    std::vector<cmStep*> set = coscheduled("cw", 2);
    set[0]->scheduleReasons = "static of 0\n";
    set[1]->scheduleReasons = "static of 1\n";
    for (cmStep* s : set) s->setMessages("left from the last pass\n");
    set[0]->stepLock().pr_promote("test");
    int64_t t = 777;
    // The empty middle text adds nothing, and the text left from before is dropped without a
    // separate clearing call.
    hard().setWhyNot(set[0], {"base\n", "", "refused\n"}, t);
    EXPECT_TRUE(set[0]->stepLock().held_by_caller(Semaphore::Hold::Read)) << "the caller's hold is back";
    set[0]->stepLock().v("test");
    EXPECT_EQ(set[0]->messagesCopy().str(), "static of 0\nbase\nrefused\n");
    EXPECT_EQ(set[1]->messagesCopy().str(), "static of 1\nbase\nrefused\n") << "each member with its own static reasons";
    for (cmStep* s : set) EXPECT_EQ(s->consideredAt(), 777);

    cmStep* alone = step("wn", StepSpec{});
    alone->scheduleReasons = "";
    alone->setMessages("old\n");
    hard().setWhyNot(alone, {}, t);
    EXPECT_EQ(alone->messagesCopy().str(), "") << "no reasons and no texts leave nothing";
}

TEST_F(WhyNotTest, MessagesReplaceAndAppend) {
    cmStep* s = step("m", StepSpec{});
    hard().setQueryMessage(s, string("one\n"), false);
    hard().setQueryMessage(s, string("two\n"), false);
    EXPECT_EQ(s->messagesCopy().str(), "one\ntwo\n");
    // An empty text with the replace flag clears the messages; without the flag, texts accumulate
    // in call order.
    hard().setQueryMessage(s, string(""), true);
    EXPECT_EQ(s->messagesCopy().str(), "");
}

TEST_F(WhyNotTest, ClearingLeavesTheScheddBit) {
    std::vector<cmStep*> set = coscheduled("cq", 2);
    // Eight lower bits are set along with the two that must survive, so the test shows both what
    // is cleared and what is kept, on both members.
    for (cmStep* s : set) s->flags = 0x100 | 0x200 | 0x400 | 0x800 | 0x2000 | 0x4000000 | 0x8000000 | 0x10000000 |
                                     0x80000000u | Step::FAVORED;
    hard().clearQueryData(set[0]);
    for (cmStep* s : set) EXPECT_EQ(s->flags, 0x80000000u | Step::FAVORED) << s->id().str();
}

// The pass holds a step's promotable read hold, which plain readers share:
// its change of the why-not flags waits until no reader holds the step,
// and the pass's hold is back afterwards.
TEST_F(WhyNotTest, ClearingWaitsForTheStepsReaders) {
    cmStep* s = step("r", StepSpec{});
    s->flags = 0x100 | Step::FAVORED;
    s->stepLock().pr("reader");
    // Atomic because this thread reads it while the other may be writing.
    std::atomic<bool> cleared{false};
    // The hold is taken, checked and released inside the thread, since held_by_caller asks about
    // the calling thread.
    std::thread pass([&] {
        s->stepLock().pr_promote("pass");
        hard().clearQueryData(s);
        cleared = true;
        EXPECT_TRUE(s->stepLock().held_by_caller(Semaphore::Hold::Read));
        s->stepLock().v("pass");
    });
    // The pause gives the other thread time to reach the clearing; its promotable hold can be
    // shared with the reader, so the wait comes in clearQueryData.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(cleared) << "changed while a reader held the step";
    EXPECT_EQ(s->flags, 0x100u | Step::FAVORED);
    // The reader must let go before the join, or the two threads would wait for each other
    // forever.
    s->stepLock().v("reader");
    pass.join();
    EXPECT_TRUE(cleared);
    EXPECT_EQ(s->flags, (unsigned)Step::FAVORED);
}

}  // namespace
}  // namespace schedtest
