#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MachineTestSupport.h"
#include "cm/machines/ScheduleResult.h"
#include "cm/records/DecisionResult.h"
#include "cm/records/cmStep.h"

namespace {

// A recorder of a test, current before a decision starts.
struct Outer : StepScheduleResult {
    int stored = 0;
    void storeMachineResult(const string&, int, const string&) override { ++stored; }
};

class ScheduleResultTest : public ::testing::Test {
protected:
    void SetUp() override {
        mtest::load_config();
        Machine::setAllocator(&cmMachine::alloccmMachine);
        for (int i = 0; i < 6; ++i) {
            std::string n = "sr" + std::to_string(i);
            machines_.push_back(static_cast<cmMachine*>(Machine::find_machine(n.c_str(), 1)));
        }
        step_ = new cmStep;
        step_->get_ref("test");
    }
    void TearDown() override {
        StepScheduleResult::transferScheduleResult(step_);
        step_->rel_ref("test");
        for (cmMachine* m : machines_) {
            string n = m->name();
            m->rel_ref(nullptr);
            Machine::remove_machine(n.c_str());
        }
    }
    int number(int i) const { return machines_[(size_t)i]->machine_index; }
    // The step's machine-map tasks by machine number, for writing: as a
    // map build does, a table held elsewhere too is copied first.
    Vector<int>& map_tasks(cmStep* s = nullptr) {
        std::shared_ptr<Vector<int>>& t = (s ? s : step_)->maxMachineTasks;
        if (!t) t = std::make_shared<Vector<int>>();
        else if (t.use_count() > 1) t = std::make_shared<Vector<int>>(*t);
        return *t;
    }
    // A decision of phase 0 whose map stored its tasks; its result.
    Ref<DecisionResult> decide_with_map(cmStep* s) {
        StepScheduleResult::setupScheduleResult(s);
        EXPECT_TRUE(current().storeMapTasksTaken(true));
        StepScheduleResult::transferScheduleResult(s);
        return s->scheduleResult();
    }
    // The tasks met in phase 0 of machines 0..5 (-1: none stored).
    std::vector<int> map_tasks_met(const Ref<DecisionResult>& r) const {
        std::vector<int> out;
        for (int i = 0; i < 6; ++i) out.push_back(r->tasksMet(number(i), 0).value_or(-1));
        return out;
    }
    const string& name(int i) const { return machines_[(size_t)i]->name(); }
    StepScheduleResult& current() { return *StepScheduleResult::current(); }
    // Hands the decision's result to the step and answers it.
    Ref<DecisionResult> transfer() {
        StepScheduleResult::transferScheduleResult(step_);
        return step_->scheduleResult();
    }
    using Texts = std::vector<std::pair<int, std::string>>;

    std::vector<cmMachine*> machines_;
    cmStep* step_ = nullptr;
};

TEST_F(ScheduleResultTest, OnlyMachinesWithSomethingStoredHaveEntriesAndEqualNeighboursShareOneRun) {
    StepScheduleResult::setupScheduleResult(step_);
    StepScheduleResult::currentSchedulePhase(1);
    for (int i = 0; i < 6; ++i) current().setupMachineScheduleResult(name(i));
    for (int i : {0, 1, 2, 3}) current().storeMachineTasksMet(name(i), 4);
    current().storeMachineTasksMet(name(5), 4);  // not next to the others
    Ref<DecisionResult> r = transfer();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->machines(1), (std::vector<int>{number(0), number(1), number(2), number(3), number(5)}))
        << "machine 4 was only looked at";
    EXPECT_EQ(r->runCount(), 2u);
    EXPECT_EQ(r->tasksMet(number(2), 1), 4);
    EXPECT_FALSE(r->tasksMet(number(4), 1).has_value());
    EXPECT_FALSE(r->tasksMet(number(2), 0).has_value()) << "stored in phase 1 only";
}

TEST_F(ScheduleResultTest, TheMachineMapsTasksAreTheStepsOwnReadAtHandOver) {
    // The map of this decision: tasks by machine number, 0 not usable, a
    // negative reason.
    const int map[] = {4, 4, 2, 0, -3, 2};
    for (int i = 0; i < 6; ++i) map_tasks()[number(i)] = map[i];
    StepScheduleResult::setupScheduleResult(step_);
    current().storeMachineTasksMet(name(0), 4);
    Ref<DecisionResult> r = transfer();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->machines(0), (std::vector<int>{number(0), number(1), number(2), number(5)}));
    EXPECT_EQ(r->runCount(), 3u) << "4 4 | 2 | 2 apart";
    EXPECT_EQ(r->tasksMet(number(1), 0), 4);
    EXPECT_EQ(r->tasksMet(number(5), 0), 2);
    EXPECT_FALSE(r->tasksMet(number(4), 0).has_value());
    // A decision that built no map has no map tasks.
    StepScheduleResult::setupScheduleResult(step_);
    r = transfer();
    EXPECT_TRUE(r->machines(0).empty());
}

TEST_F(ScheduleResultTest, StepsOfOneMapShareItsTasksAndARebuiltMapIsReadAfresh) {
    const int map[] = {4, 4, 2, 0, -3, 2};
    for (int i = 0; i < 6; ++i) map_tasks()[number(i)] = map[i];
    cmStep* other = new cmStep;
    other->get_ref("test");
    other->maxMachineTasks = step_->maxMachineTasks;  // a step of the same shape
    Ref<DecisionResult> mine = decide_with_map(step_);
    Ref<DecisionResult> theirs = decide_with_map(other);
    const std::vector<int> as_built{4, 4, 2, -1, -1, 2};
    EXPECT_EQ(map_tasks_met(mine), as_built);
    EXPECT_EQ(map_tasks_met(theirs), as_built);

    // The step's own map rebuilt, then the other's: each result reads the
    // map its step holds now, and the results handed over before keep theirs.
    map_tasks()[number(1)] = 1;
    map_tasks()[number(5)] = 0;
    Ref<DecisionResult> rebuilt = decide_with_map(step_);
    EXPECT_EQ(map_tasks_met(rebuilt), (std::vector<int>{4, 1, 2, -1, -1, -1}));
    map_tasks(other)[number(3)] = 7;
    EXPECT_EQ(map_tasks_met(decide_with_map(other)), (std::vector<int>{4, 4, 2, 7, -1, 2}));
    EXPECT_EQ(map_tasks_met(mine), as_built);
    EXPECT_EQ(map_tasks_met(theirs), as_built);
    other->rel_ref("test");

    // A map of one owner rebuilt after its result was handed over.
    map_tasks()[number(0)] = 9;
    EXPECT_EQ(map_tasks_met(decide_with_map(step_)), (std::vector<int>{9, 1, 2, -1, -1, -1}));
    EXPECT_EQ(map_tasks_met(rebuilt), (std::vector<int>{4, 1, 2, -1, -1, -1}));
}

TEST_F(ScheduleResultTest, StoresAreFiledByPhaseAndALookAgainStartsTheMachineAfresh) {
    map_tasks()[number(0)] = 8;
    map_tasks()[number(1)] = 8;
    StepScheduleResult::setupScheduleResult(step_);
    EXPECT_EQ(StepScheduleResult::currentSchedulePhase(), 0);
    current().storeMachineTasksMet(name(0), 8);
    current().storeMachineTasksMet(name(1), 8);
    StepScheduleResult::currentSchedulePhase(1);
    // A first fabric tried: both machines take tasks; a second one: machine
    // 0 is looked at again and stores nothing, machine 1 stores less.
    for (int i : {0, 1}) {
        current().setupMachineScheduleResult(name(i));
        current().storeMachineTasksMet(name(i), 2);
        store_schedule_message(name(i), 815, "short by %d", 1);
    }
    for (int i : {0, 1}) current().setupMachineScheduleResult(name(i));
    current().storeMachineTasksMet(name(1), 1);
    store_global_schedule_message(714, "Not enough %s", "machines");
    Ref<DecisionResult> r = transfer();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->phase(), 1);
    EXPECT_EQ(r->tasksMet(number(0), 0), 8) << "a phase-1 look leaves phase 0 alone";
    EXPECT_FALSE(r->tasksMet(number(0), 1).has_value());
    EXPECT_TRUE(r->machineTexts(number(0), 1).empty());
    EXPECT_EQ(r->tasksMet(number(1), 1), 1);
    EXPECT_EQ(r->globalTexts(1), (Texts{{714, "Not enough machines"}}));
    EXPECT_TRUE(r->globalTexts(0).empty());
    EXPECT_EQ(StepScheduleResult::currentSchedulePhase(), 0) << "the next decision starts at 0";
}

TEST_F(ScheduleResultTest, RepeatedTextsAreHeldOnceAcrossResults) {
    const size_t before = DecisionResult::sharedTextCount();
    cmStep* other = new cmStep;
    other->get_ref("test");
    for (cmStep* s : {step_, other}) {
        StepScheduleResult::setupScheduleResult(s);
        for (int i = 0; i < 6; ++i) store_schedule_message(name(i), 815, "The requirement of %s", "Pcell/CPU");
        store_schedule_message(name(2), 796, "reason %d", 2);
        StepScheduleResult::transferScheduleResult(s);
    }
    EXPECT_EQ(DecisionResult::sharedTextCount(), before + 2);
    Ref<DecisionResult> r = step_->scheduleResult();
    EXPECT_EQ(r->runCount(), 2u) << "one run of six machines and one text of one";
    EXPECT_EQ(r->machineTexts(number(2), 0), (Texts{{815, "The requirement of Pcell/CPU"}, {796, "reason 2"}}));
    r.reset();
    other->rel_ref("test");
    step_->scheduleResult(nullptr);
    EXPECT_EQ(DecisionResult::sharedTextCount(), before) << "the last result that held them gave them back";
}

TEST_F(ScheduleResultTest, ADecisionOfManyTextsKeepsEachTextOnce) {
    // Machine 0 stores twelve distinct texts, one of them again under
    // another number; machine 1 stores that one after the others: one text
    // one index, so the two machines share a run.
    const size_t before = DecisionResult::sharedTextCount();
    StepScheduleResult::setupScheduleResult(step_);
    Texts want;
    for (int k = 0; k < 12; ++k) {
        store_schedule_message(name(0), 800 + k, "text %d", k);
        want.push_back({800 + k, "text " + std::to_string(k)});
        if (k == 3) {
            store_schedule_message(name(0), 900, "text %d", 3);
            want.push_back({900, "text 3"});
        }
    }
    store_schedule_message(name(1), 900, "text %d", 3);
    store_schedule_message(name(1), 901, "text %d", 11);
    store_global_schedule_message(700, "text %d", 7);
    Ref<DecisionResult> r = transfer();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->machineTexts(number(0), 0), want);
    EXPECT_EQ(r->machineTexts(number(1), 0), (Texts{{900, "text 3"}, {901, "text 11"}}));
    EXPECT_EQ(r->globalTexts(0), (Texts{{700, "text 7"}}));
    EXPECT_EQ(r->runCount(), 14u) << "twelve of machine 0, 900 over both machines, 901 of machine 1";
    EXPECT_EQ(DecisionResult::sharedTextCount(), before + 12);
    // The next decision starts with none of these texts.
    StepScheduleResult::setupScheduleResult(step_);
    store_schedule_message(name(2), 800, "text %d", 0);
    r = transfer();
    EXPECT_EQ(r->machineTexts(number(2), 0), (Texts{{800, "text 0"}}));
    EXPECT_TRUE(r->machineTexts(number(0), 0).empty());
    EXPECT_EQ(DecisionResult::sharedTextCount(), before + 1);
}

TEST_F(ScheduleResultTest, TheStepKeepsOneResultUntilItsNextDecisionHandsOverAnother) {
    Outer outer;
    StepScheduleResult* saved = StepScheduleResult::setCurrent(&outer);
    StepScheduleResult::setupScheduleResult(step_);
    EXPECT_NE(StepScheduleResult::current(), &outer);
    store_schedule_message(name(0), 720, "first");
    Ref<DecisionResult> first = transfer();
    ASSERT_TRUE(first);
    EXPECT_EQ(StepScheduleResult::current(), &outer) << "what was current before the decision is again";
    EXPECT_EQ(outer.stored, 0);

    // A decision that ended before starting a result hands nothing over.
    StepScheduleResult::transferScheduleResult(step_);
    EXPECT_EQ(step_->scheduleResult().get(), first.get());

    // Another step's decision does not hand over to this one.
    cmStep* other = new cmStep;
    other->get_ref("test");
    StepScheduleResult::setupScheduleResult(other);
    StepScheduleResult::transferScheduleResult(step_);
    EXPECT_EQ(step_->scheduleResult().get(), first.get());
    StepScheduleResult::transferScheduleResult(other);
    other->rel_ref("test");

    StepScheduleResult::setupScheduleResult(step_);
    store_schedule_message(name(1), 720, "second");
    Ref<DecisionResult> second = transfer();
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(first->display_ref(), 1) << "the step let the previous result go";
    EXPECT_EQ(second->machineTexts(number(1), 0), (Texts{{720, "second"}}));
    EXPECT_TRUE(second->machineTexts(number(0), 0).empty());
    StepScheduleResult::setCurrent(saved);
}

}  // namespace

namespace {

// A format's text reads as printf writes it, whether its conversions are
// all plain (written without printf) or not (handed to printf whole, from
// its first argument).
TEST(PlainFormat, WritesWhatPrintfWrites) {
    const char* volatile none = nullptr;  // not known to the compiler's format checks
    const char* null_text = none;
    struct Case {
        std::string got;
        std::string printed;
    };
    char buf[256];
    auto printed = [&](const char* fmt, auto... args) {
        snprintf(buf, sizeof buf, fmt, args...);
        return std::string(buf);
    };
    const Case cases[] = {
        {plain_format("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", "h.1.0", 0, -7).str(),
         printed("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", "h.1.0", 0, -7)},
        {plain_format("%d|%d|%lld|%lld", INT_MIN, INT_MAX, LLONG_MIN, LLONG_MAX).str(),
         printed("%d|%d|%lld|%lld", INT_MIN, INT_MAX, LLONG_MIN, LLONG_MAX)},
        {plain_format("100%% of %s%s", "", null_text).str(), "100% of (null)"},
        {plain_format("no conversions").str(), "no conversions"},
        {plain_format("%s", "").str(), ""},
        // Another conversion after plain ones: the whole text from printf.
        {plain_format("%d %s %5d|%x|%.1s", 1, "a", 42, 255u, "bc").str(),
         printed("%d %s %5d|%x|%.1s", 1, "a", 42, 255u, "bc")},
        {plain_format("%s %lu", "n", 3ul).str(), printed("%s %lu", "n", 3ul)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.printed);
}

}  // namespace
