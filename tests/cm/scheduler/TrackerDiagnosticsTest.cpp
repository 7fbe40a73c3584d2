// The tracker's daemon-information prints: the analysis of a machine's
// running counts against the steps that hold it, the global step path with
// each step's mark, and the text of a counter over the virtual spaces.
#include "SchedulerTestSupport.h"
#include "zvapi/core/CoreTestSupport.h"

namespace schedtest {
namespace {

typedef PreemptResourcesTracker T;

class TrackerDiagnostics : public PlanningTest {
protected:
    void SetUp() override {
        PlanningTest::SetUp();
        m1 = machine("m1");
    }
    // A step of `tasks` tasks of one node in `state`, placed on m1.
    cmStep* on_m1(const char* job, int state, int tasks) {
        StepSpec spec;
        spec.node_tasks = {tasks};
        spec.state = state;
        cmStep* s = step(job, spec);
        place(s, 0, m1, 1);
        return s;
    }
    cmMachine* m1 = nullptr;
};

// Which steps count and how a mismatch shows, a case per row: the step on
// m1 and the machine's real counters.
TEST_F(TrackerDiagnostics, AnalysisAgainstTheRealCounters) {
    struct Row {
        const char* name;
        int state;
        bool released;      // its resources were released at preemption
        int real_steps, real_tasks;
        int computed_steps, computed_tasks;
        const char* error;  // the mismatch line, or ""
    };
    const Row rows[] = {
        {"running, matching", STATE_RUNNING, false, 1, 4, 1, 4, ""},
        {"running, a task short", STATE_RUNNING, false, 1, 3, 1, 4, "BF PR: ERROR!!! tasks_running mismatch!\n"},
        {"preempted, released", STATE_PREEMPTED, true, 0, 0, 0, 0, ""},
        {"preempt pending", STATE_PREEMPT_PENDING, false, 0, 0, 1, 4, "BF PR: ERROR!!! steps_running mismatch!\n"},
        {"idle", STATE_IDLE, false, 0, 0, 0, 0, ""},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        cmStep* s = on_m1(("job" + std::to_string(n++)).c_str(), r.state, 4);
        s->preemptResourcesReleased = r.released ? 1 : 0;
        m1->steps_running.setReal(r.real_steps);
        m1->running_tasks.setReal(r.real_tasks);
        coretest::LogCapture log(D_ALWAYS);
        EXPECT_EQ(T::printAnalysis(), *r.error ? 1 : 0);
        char line[128];
        std::snprintf(line, sizeof line, "BF PR:   steps_running  (computed, real) = (%d, %d)\n", r.computed_steps,
                      r.real_steps);
        EXPECT_TRUE(log.contains("BF PR: Analysis for machine m1:\n" + std::string(line))) << log.text();
        std::snprintf(line, sizeof line, "BF PR:   tasks_running  (computed, real) = (%d, %d)\n", r.computed_tasks,
                      r.real_tasks);
        EXPECT_TRUE(log.contains(line)) << log.text();
        EXPECT_TRUE(log.contains("BF PR:   dstg_tasks_running  (computed, real) = (0, 0)\n")) << log.text();
        EXPECT_TRUE(log.contains("BF PR:   virtuallyPreemptedStepCount     = (0)\n")) << log.text();
        if (*r.error) EXPECT_TRUE(log.contains(r.error)) << log.text();
        else EXPECT_FALSE(log.contains("ERROR")) << log.text();
        // The step leaves the path for the next row.
        s->state = STATE_IDLE;
    }
}

// Tasks of a data-staging step count as data-staging tasks.
TEST_F(TrackerDiagnostics, DataStagingTasksAreCountedApart) {
    cmStep* s = on_m1("stage", STATE_RUNNING, 2);
    s->stepVars()->flags |= StepVars::DSTG_INBOUND;
    m1->steps_running.setReal(1);
    m1->running_dstg_tasks.setReal(2);
    coretest::LogCapture log(D_ALWAYS);
    EXPECT_EQ(T::printAnalysis(), 0) << log.text();
    EXPECT_TRUE(log.contains("BF PR:   tasks_running  (computed, real) = (0, 0)\n")) << log.text();
    EXPECT_TRUE(log.contains("BF PR:   dstg_tasks_running  (computed, real) = (2, 2)\n")) << log.text();
}

// Each step with the mark it is given and its state, between the two
// framing lines; the machine lists only under D_SCHED.
TEST_F(TrackerDiagnostics, GlobalStepPathWithMarks) {
    cmStep* a = on_m1("a", STATE_RUNNING, 1);
    cmStep* b = on_m1("b", STATE_PREEMPT_PENDING, 1);
    cmStep* c = step("c", StepSpec{});
    auto mark = [&](cmStep* s) { return s == a ? 's' : s == b ? 'p' : 'r'; };
    {
        coretest::LogCapture log(D_ALWAYS);
        T::printGlobalStepPath(mark);
        const std::string t = log.text();
        EXPECT_EQ(t.rfind("BF PR: global_step_path:\n", 0), 0u) << t;
        for (auto [s, line] : {std::pair<cmStep*, std::string>{a, "(s) Running\n"}, {b, "(p) Preempt Pending\n"},
                               {c, "(r) Idle\n"}})
            EXPECT_TRUE(log.contains("BF PR:   - " + s->id().str() + line)) << t;
        const std::string end = "BF PR: end of global_step_path\n";
        ASSERT_GE(t.size(), end.size());
        EXPECT_EQ(t.substr(t.size() - end.size()), end) << t;
        EXPECT_FALSE(log.contains("VR Machine List")) << t;
    }
    coretest::LogCapture log(D_ALWAYS | D_SCHED);
    T::printGlobalStepPath(mark);
    EXPECT_TRUE(log.contains("BF PR: VR Machine List for " + a->id().str() + "\nBF PR: VR    m1 has 1 tasks wind={}\n"))
        << log.text();
}

// The inventory: the records, each machine's counters and consumables,
// the cluster's floating resources and the spaces.
TEST_F(TrackerDiagnostics, InventoryOfTheCounters) {
    on_m1("a", STATE_RUNNING, 1);
    consumable(m1, "ConsumableMemory", 512)->used.setReal(128);
    m1->get_runclass(cls("small"))->count.setReal(1);
    coretest::LogCapture log(D_ALWAYS);
    T::printInventory();
    size_t at = 0;
    for (const char* line : {"BF PR: inventory, START\n",
                             "BF PR: inventory, ClassRec ::name                      = [small]\n",
                             "BF PR: inventory, GroupRec ::name                      = [staff]\n",
                             "BF PR: inventory, UserRec  ::name                      = [alice]\n",
                             "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [m1]\n",
                             "BF PR: inventory,          ::RCR->count(r,v0,v1), name =  1,  1 [small]\n",
                             "BF PR: inventory,          ::ZVR->used (r,v0,v1), name = 128, 128 [ConsumableMemory]\n",
                             "BF PR: inventory, V0: TIME = ", "BF PR: inventory, virtual space = V0..0\n"}) {
        const size_t next = log.text().find(line, at);
        ASSERT_NE(next, std::string::npos) << line << log.text();
        at = next;
    }
}

// The counter's text: the real value, then one value per space.
TEST_F(TrackerDiagnostics, CounterTextOverTheSpaces) {
    ResourceAmount<int> a(AMOUNT_IN_USE);
    a.setReal(3);
    EXPECT_EQ(T::resourceAmountToString(a, true).str(), " 3,  3");
    EXPECT_EQ(T::resourceAmountToString(a, false).str(), "3,3");
    virtual_spaces().insertSpace(1);
    virtual_spaces().insertSpace(2);
    virtual_spaces().setRange(0, 2);
    ResourceAmount<int> b(AMOUNT_IN_USE);
    b.setReal(12);
    EXPECT_EQ(T::resourceAmountToString(b, false).str(), "12,12,12,12");
    ResourceAmount<int64_t> u(AMOUNT_IN_USE);
    u.setReal(5);
    EXPECT_EQ(T::resourceAmountToString(u).str(), " 5,  5,  5,  5");
}

}  // namespace
}  // namespace schedtest
