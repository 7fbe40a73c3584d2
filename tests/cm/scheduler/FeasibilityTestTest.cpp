/*
 * Checks the test of whether a step fits its assigned machines once current use and pending
 * requirements are both counted. The fixture builds a step that fits, and the tests then change a
 * limit, a counter, a resource, a virtual space or a machine's state and look at the verdict. Most
 * go through fits(), which tests a single step, while the last one calls the outer method that
 * takes a whole coscheduled set. Refusals are matched against the D_SCHED log as well, since the
 * bare false does not tell which limit refused. The log capture therefore has to exist before the
 * call it observes.
 */
#include "SchedulerTestSupport.h"

namespace schedtest {
namespace {

typedef PreemptResourcesTracker T;

// One step of two tasks on m1 (schedd s1), its requirements zeroed, m1 with
// four starters and a class record allowing four tasks of the class.
class FeasibilityTest : public PlanningTest {
protected:
    // Leaves room under the limits the tests tighten, so that a refusal comes from what the test
    // itself changed. CounterTable runs this again for each row, so machines, step and limits must
    // all be set here and not carried over.
    void SetUp() override {
        PlanningTest::SetUp();
        m1 = machine("m1", 4);
        m1->flags |= cmMachine::on_serverpath;
        schedd = machine("s1");
        StepSpec spec;
        spec.node_tasks = {2};
        spec.schedd = schedd;
        s = step("job1", spec);
        place(s, 0, m1, 1);
        m1->get_runclass(s->classRec)->max_count = 4;
        schedd->max_jobs_scheduled = -1;
        // increaseVirtual takes a difference, not a value. Adding -1 minus the current virtual
        // amount lands on exactly -1 whatever the class started with: from 7 the difference is -8.
        // The class initiators then set no limit.
        s->classRec->num_init_avail.increaseVirtual(-1 - s->classRec->num_init_avail.getVirtual());
        T::initializeRequirementsOnResources(s, T::SUSPEND);
    }
    // TERMINATE is the default because it tests consumables of both kinds, where SUSPEND leaves
    // some out.
    bool fits(int method = T::TERMINATE) { return hard().do_test_schedule_with_requirements(s, method, false); }

public:
    // These are public because the row functions of CounterTable reach them through a
    // FeasibilityTest reference. Protected members would not be accessible that way from the class
    // derived for the test.
    cmMachine* m1 = nullptr;
    cmMachine* schedd = nullptr;
    cmStep* s = nullptr;
};

TEST_F(FeasibilityTest, FreeCountersFit) {
    coretest::LogCapture log(D_SCHED);
    EXPECT_TRUE(fits());
    EXPECT_TRUE(log.contains("PMPT LOG: test_schedule_with_requirements(" + s->id().str() + ") - There is solution.\n"))
        << log.text();
}

// Each limit against virtual + the step's need + the requirement; a
// negative limit is no limit.
TEST_F(FeasibilityTest, CounterTable) {
    // `what` labels the row in a failure, `set` changes the fresh fixture, and `line` is a part of
    // the expected refusal message, or null where the step fits.
    struct Row {
        const char* what;
        std::function<void(FeasibilityTest&)> set;
        bool fits;
        const char* line;
    };
    // Puts a counter at exact values whatever it held before: the virtual amount by difference
    // (from 5 to 2 adds -3), the requirement by reset and then increase.
    auto vr = [](ResourceAmount<int>& a, int virt, int req) {
        a.increaseVirtual(virt - a.getVirtual());
        a.resetRequirement();
        a.increaseRequirement(req);
    };
    // Job counters need 1 for the step and task counters need 2. With a schedd limit of 3, 2 + 1 +
    // 0 just fits and 2 + 1 + 1 does not; with a user task limit of 4, 2 + 2 fits and 3 + 2 does
    // not. Class initiators work the other way round, as an amount left: 1 is too few for two
    // tasks, 3 is enough. The functions read machine and step through `f` when called, so they see
    // the objects made by the latest SetUp.
    std::vector<Row> rows = {
        {"schedd 3, virt 2, req 0", [&](FeasibilityTest& f) { f.schedd->max_jobs_scheduled = 3; vr(f.schedd->scheduled_jobs, 2, 0); },
         true, nullptr},
        {"schedd 3, virt 2, req 1", [&](FeasibilityTest& f) { f.schedd->max_jobs_scheduled = 3; vr(f.schedd->scheduled_jobs, 2, 1); },
         false, "cmMachine::steps_scheduled overbooked (step needs 1 req=1 virt=2 max=3)"},
        {"user maxjobs -1", [&](FeasibilityTest& f) { f.s->userRec->maxjobs = -1; vr(f.s->userRec->steps_running, 500, 9); },
         true, nullptr},
        {"user maxjobs 1, virt 1", [&](FeasibilityTest& f) { f.s->userRec->maxjobs = 1; vr(f.s->userRec->steps_running, 1, 0); },
         false, "UserRec::steps_running overbooked (step needs 1 req=0 virt=1 max=1)"},
        {"group maxjobs 2, virt 1, req 1", [&](FeasibilityTest& f) { f.s->groupRec->maxjobs = 2; vr(f.s->groupRec->steps_running, 1, 1); },
         false, "GroupRec::steps_running overbooked"},
        {"class-user maxjobs 1", [&](FeasibilityTest& f) { f.s->userClassRec->maxjobs = 1; vr(f.s->userClassRec->steps_running, 0, 1); },
         false, "AuxClassRec::steps_running (user) overbooked"},
        {"class maxjobs 2, virt 1", [&](FeasibilityTest& f) { f.s->classRec->maxjobs = 2; vr(f.s->classRec->steps_running, 1, 0); },
         true, nullptr},
        {"user tasks 4, virt 2", [&](FeasibilityTest& f) { f.s->userRec->max_total_tasks = 4; vr(f.s->userRec->cur_total_tasks, 2, 0); },
         true, nullptr},
        {"user tasks 4, virt 3", [&](FeasibilityTest& f) { f.s->userRec->max_total_tasks = 4; vr(f.s->userRec->cur_total_tasks, 3, 0); },
         false, "UserRec::cur_total_steps overbooked (step needs 2 req=0 virt=3 max=4)"},
        {"class tasks -5", [&](FeasibilityTest& f) { f.s->classRec->max_total_tasks = -5; vr(f.s->classRec->cur_total_tasks, 90, 9); },
         true, nullptr},
        {"class-user tasks 3, req 2", [&](FeasibilityTest& f) { f.s->userClassRec->max_total_tasks = 3; vr(f.s->userClassRec->cur_total_tasks, 0, 2); },
         false, "AuxClassRec::cur_total_tasks (user) overbooked"},
        {"class initiators 1 for 2 tasks", [&](FeasibilityTest& f) { vr(f.s->classRec->num_init_avail, 1, 0); },
         false, "ClassRec::num_init_avail overbooked (step needs 2 req=0 max=1)"},
        {"class initiators 3 for 2 tasks", [&](FeasibilityTest& f) { vr(f.s->classRec->num_init_avail, 3, 0); },
         true, nullptr},
        {"starters 4, tasks virt 2", [&](FeasibilityTest& f) { vr(f.m1->running_tasks, 2, 0); }, true, nullptr},
        {"starters 4, tasks virt 2 req 1", [&](FeasibilityTest& f) { vr(f.m1->running_tasks, 2, 1); },
         false, "machine::tasks_running overbooked (mach=m1 step needs 2 req=1 virt=2 max=4)"},
        {"starters -1", [&](FeasibilityTest& f) { f.m1->max_initiators = -1; vr(f.m1->running_tasks, 50, 0); }, true, nullptr},
        {"run class 4, virt 3", [&](FeasibilityTest& f) { vr(f.m1->get_runclass(f.s->classRec)->count, 3, 0); },
         false, "mach->rcr::count overbooked (mach=m1 rcr=small step needs 2 req=0 virt=3 max=4)"},
        {"another step runs exclusively", [&](FeasibilityTest& f) { vr(f.m1->exclusive_use, 1, 0); },
         false, "machine::exclusive overbooked (mach=m1 step needs exclusive=FALSE"},
        {"shared step beside a running one", [&](FeasibilityTest& f) { vr(f.m1->steps_running, 1, 0); }, true, nullptr},
        {"not-shared step beside a required one", [&](FeasibilityTest& f) { f.s->nodeUsage = 3; vr(f.m1->steps_running, 0, 1); },
         false, "step needs exclusive=TRUE mach needs exclusive=FALSE req=0 virt=0 step_running_req=1"},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Back to the fixture's free counters.
        TearDown();
        // Tearing down before setting up keeps the calls paired: the framework made the first
        // SetUp, and its final TearDown matches the one made here for the last row.
        SetUp();
        r.set(*this);
        // Created anew for each row, so a message from an earlier row cannot satisfy this one.
        coretest::LogCapture log(D_SCHED);
        EXPECT_EQ(fits(), r.fits);
        if (r.line) { EXPECT_TRUE(log.contains(r.line)) << log.text(); }
    }
}

TEST_F(FeasibilityTest, MachineOffTheServerPathFailsWithFreeCounters) {
    // List and flag are changed together so that they agree. The counters stay as they were, which
    // leaves the server path as the only reason to refuse.
    serverpath().dequeue(m1);
    m1->flags &= ~cmMachine::on_serverpath;
    coretest::LogCapture log(D_SCHED);
    EXPECT_FALSE(fits());
    EXPECT_TRUE(log.contains("PMPT LOG: test_schedule_with_requirements() - machine m1 is not on serverpath\n"));
}

// SUSPEND tests only the consumables suspension gives back; every other
// method tests them all.
TEST_F(FeasibilityTest, SuspendTestsOnlyPreemptableConsumables) {
    ZvResource* memory = consumable(m1, "ConsumableMemory", 100, 0);
    ZvResource* licence = consumable(m1, "Licence", 10, ZvResource::PREEMPTABLE);
    UiList<Task>::cursor_t c = nullptr;
    Task* task = node(s, 0)->tasks.list().next(c);
    // The amount is per task and this node has two, so the step asks for 80 of memory and 8 of the
    // licence.
    task->resourceReqs.insert_last(new ResourceReq(string("ConsumableMemory"), 40));
    task->resourceReqs.insert_last(new ResourceReq(string("Licence"), 4));
    memory->used.increaseVirtual(30);  // 70 left, 2 x 40 asked
    // Memory is short by 10 but is not preemptable, so SUSPEND passes over it; the licence has 8
    // of 10 asked.
    EXPECT_TRUE(fits(T::SUSPEND));
    EXPECT_FALSE(fits(T::TERMINATE));
    // With the use taken back, 80 of 100 and 8 of 10 both fit, so the full test passes too.
    memory->used.increaseVirtual(-30);
    EXPECT_TRUE(fits(T::TERMINATE));
    licence->used.increaseRequirement(3);  // 10 - 3 - 2 x 4 < 0
    coretest::LogCapture log(D_SCHED);
    EXPECT_FALSE(fits(T::SUSPEND));
    EXPECT_TRUE(log.contains("PMPT LOG: test_schedule_with_requirements() - mach->zvres overbooked\n"));
}

TEST_F(FeasibilityTest, PreemptorRunningPastTheWorkingSpaceFails) {
    cmStep* preemptor = running_on("job9", machine("m9"), 300);  // ends at kNow + 300
    s->state = STATE_PREEMPTED;
    // The link is recorded on both sides: the step names its preemptor, and the preemptor lists
    // the step.
    s->preemptingStepId = preemptor->id();
    preemptor->preemptedSteps.insert(s->id());
    set_spaces({kNow, kNow + 200, kNow + 400});
    VirtualSpaces& vs = virtual_spaces();
    // Current and last space are set together, so the working range is one space. Space 1 begins
    // at kNow + 200, before the preemptor ends; space 2 begins at kNow + 400, after it.
    vs.setCurrentSpace(1);
    vs.setLastSpace(1);
    coretest::LogCapture log(D_SCHED);
    EXPECT_FALSE(fits(T::SUSPEND));
    EXPECT_TRUE(log.contains("preemptor " + preemptor->id().str() + " expect end time"));
    vs.setCurrentSpace(2);
    vs.setLastSpace(2);
    EXPECT_TRUE(fits(T::SUSPEND));
    preemptor->preemptedSteps.clear();
}

// The preemptor's end (expected end + extra + 5) is taken in 64 bits: one
// near the 32-bit limit stays in the future.
TEST_F(FeasibilityTest, APreemptorEndingNearTheLimitStillRunsPastTheSpace) {
    cmStep* preemptor = running_on("job9", machine("m9"), 300);
    // INT32_MAX - 2 + 10 + 5 is 13 past the 32-bit limit. Wrapped to 32 bits it would be negative,
    // the preemptor would seem long finished, and the step would wrongly fit.
    preemptor->expectedEndTime = INT32_MAX - 2;
    preemptor->extraWallClock = 10;
    s->state = STATE_PREEMPTED;
    s->preemptingStepId = preemptor->id();
    preemptor->preemptedSteps.insert(s->id());
    coretest::LogCapture log(D_SCHED);
    EXPECT_FALSE(fits(T::SUSPEND));
    // The message shows the end as the largest 32-bit value, although the comparison uses the
    // larger sum.
    EXPECT_TRUE(log.contains("expect end time 2147483647, current virtual sapce time 100000\n")) << log.text();
    preemptor->preemptedSteps.clear();
}

// A machine without a run-class record for the step's class runs none of
// its tasks, and the test makes no record.
TEST_F(FeasibilityTest, AMachineWithoutTheRunClassFailsAndGainsNoRecord) {
    cmMachine* m3 = machine("m3", 4);
    m3->flags |= cmMachine::on_serverpath;
    StepSpec spec;
    spec.schedd = schedd;
    cmStep* t = step("job3", spec);
    place(t, 0, m3, 1);
    T::initializeRequirementsOnResources(t, T::SUSPEND);
    // Guards the premise: if the setup had already made a record, the checks below would prove
    // nothing.
    ASSERT_EQ(m3->find_runclass(t->classRec->name.c_str()), nullptr);
    coretest::LogCapture log(D_SCHED);
    EXPECT_FALSE(hard().do_test_schedule_with_requirements(t, T::TERMINATE, false));
    // The absent record counts as a limit of 0, not as no limit, so even one task is too many.
    EXPECT_TRUE(log.contains("mach->rcr::count overbooked (mach=m3 rcr=small step needs 1 req=0 virt=0 max=0)"))
        << log.text();
    EXPECT_EQ(m3->find_runclass(t->classRec->name.c_str()), nullptr);
}

TEST_F(FeasibilityTest, ReservationInTheWorkingRangeFails) {
    set_spaces({kNow, kNow + 100});
    virtual_spaces().setLastSpace(1);
    m1->reservation_use.increaseVirtual(0);
    {
        VirtualSpaces& vs = virtual_spaces();
        // A booking applies from the current space, so the position moves to 1 for it and then
        // back to 0. The range tested is then 0 to 1, with the reservation beyond its first space,
        // and looking at the current space alone would miss it.
        vs.setCurrentSpace(1);
        m1->reservation_use.increaseVirtual(1);  // reserved in V1 only
        vs.setCurrentSpace(0);
    }
    coretest::LogCapture log(D_SCHED);
    EXPECT_FALSE(fits());
    EXPECT_TRUE(log.contains("PMPT LOG: test_schedule_with_requirements() - overlap with"));
}

// The set is tested in end-time order, each member with the earlier ones
// counted: two members that each fit alone overbook the user together.
TEST_F(FeasibilityTest, CoscheduledMembersCountTheEarlierOnes) {
    StepSpec spec;
    spec.node_tasks = {1};
    spec.schedd = schedd;
    spec.wall_clock = 100;
    cmStep* a = step("cojob", spec);
    spec.wall_clock = 900;
    // Passing the job of `a` puts both steps in one job.
    cmStep* b = step("cojob", spec, dynamic_cast<cmJob*>(a->job()));
    cmMachine* m2 = machine("m2", 4);
    m2->flags |= cmMachine::on_serverpath;
    for (cmStep* x : {a, b}) {
        x->stepVars()->flags |= StepVars::COSCHEDULE;
        place(x, 0, m2, 1);
        m2->get_runclass(x->classRec)->max_count = 4;
        T::initializeRequirementsOnResources(x, T::SUSPEND);
    }
    s->userRec->maxjobs = 1;
    // Each member alone makes 0 + 1 against a limit of 1. That `b` still fits after `a` was tested
    // also shows that a single-step test leaves no requirement behind.
    EXPECT_TRUE(hard().do_test_schedule_with_requirements(a, T::SUSPEND, false));
    EXPECT_TRUE(hard().do_test_schedule_with_requirements(b, T::SUSPEND, false));
    coretest::LogCapture log(D_SCHED);
    // Asked for `b`, yet `a` is tested too and comes first, as its wall clock is 100 against 900.
    // Its job is then the req=1 in the message, and 0 + 1 + 1 exceeds 1.
    EXPECT_FALSE(hard().test_schedule_with_requirements(b, T::SUSPEND));
    EXPECT_TRUE(log.contains("UserRec::steps_running overbooked (step needs 1 req=1 virt=0 max=1)")) << log.text();
    EXPECT_EQ(log.count("There is solution"), 1u);
    // The shorter member went first.
    EXPECT_TRUE(log.contains("test_schedule_with_requirements(" + a->id().str() + ") - There is solution"));
}

}  // namespace
}  // namespace schedtest
