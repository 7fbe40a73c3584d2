// Data-staging scheduling in JIT mode: schedule windows (their ends follow
// their starts), the minimum interval between windows, the decision for an
// inbound, application and outbound step on real machines and node
// selection, and the staging host lists.
#include "EligibilityTestSupport.h"
#include "cm/machines/ScheduleResult.h"
#include "cm/records/DecisionResult.h"
#include "cm/records/PreemptionService.h"
#include "cm/scheduler/DstgSchedHelper.h"
#include "zvapi/model/job/StepVars.h"

namespace schedtest {
namespace {

class DstgSchedulingTest : public EligibilityTest {
protected:
    void SetUp() override {
        EligibilityTest::SetUp();
        Clock::set_simulated(kNow);
        for (const char* c : {"small", "big"}) {
            cls(c)->num_node_avail.setReal(1000);
            cls(c)->num_init_avail.setReal(100000);
        }
        hard().select = [this](cmStep* s) -> Accumulator* {
            Accumulator* acc = nullptr;
            hard().Hard::schedule_step(s, acc, 0);
            return acc;
        };
        dstg().useScheduler(&hard());
    }
    void TearDown() override {
        dstg().removeAllSchedWindows();
        dstg().useScheduler(nullptr);
        EligibilityTest::TearDown();
        Clock::set_real();
    }
    std::string config_text() const override {
        return std::string(kConfig) + "DSTG_TIME = JUST_IN_TIME\nDSTG_MIN_SCHEDULING_INTERVAL = 600\n";
    }
    static DstgSchedHelper& dstg() { return DstgSchedHelper::instance(); }
    // A machine that runs application and staging steps (4 of each).
    cmMachine* staging_host(const char* name) {
        cmMachine* m = host(name, 4);
        m->max_dstg_initiators = 4;
        return m;
    }

    // A staging job: the inbound step (wall `in_wall`), the application step
    // of the given nodes (waiting for the inbound step) and the outbound
    // step; the staging steps' master tasks with `node`.
    std::vector<cmStep*> staging_job(const char* name, std::vector<int> app_nodes = {1}, int node = 0,
                                     int64_t in_wall = 300) {
        StepSpec in_spec;
        in_spec.wall_clock = in_wall;
        cmStep* in = step(name, in_spec);
        cmJob* j = in->job_rec();
        StepSpec app_spec;
        app_spec.node_tasks = app_nodes;
        cmStep* app = step(name, app_spec, j);
        cmStep* out = step(name, StepSpec{}, j);
        in->stepVars()->flags |= StepVars::DSTG_INBOUND;
        app->stepVars()->flags |= StepVars::USES_STAGED_DATA;
        app->stepVars()->dstgResources = "scratch";
        app->stepVars()->dstgDependency = in->id();
        out->stepVars()->flags |= StepVars::DSTG_OUTBOUND;
        out->stepVars()->dstgDependency = app->id();
        for (cmStep* s : {in, out}) DstgSchedHelper::masterTask(s)->dstgNode = node;
        for (cmStep* s : {in, app, out}) checks().create_vector_map(s);
        return {in, app, out};
    }
    // The decision as the pass asks it: the collection's lock and the
    // step's promotable read lock held.
    int decide(cmStep* s) {
        planning::availability_space();  // made by the cycle's preparation, before any step lock
        WriteGuard cl(service<PreemptionService>().collection_lock(), "test");
        PromotableGuard sl(s->stepLock(), "test");
        return dstg().checkScheduleDstgStep(s);
    }
    std::vector<std::string> hosts(cmStep* s) {
        std::vector<std::string> v;
        for (const string& h : s->hostList) v.push_back(h.str());
        return v;
    }
};

TEST_F(DstgSchedulingTest, AWindowsEndFollowsItsStart) {
    StepSpec spec;
    spec.wall_clock = 600;
    cmStep* s = step("w.1", spec);
    const int64_t run = s->expectedWallClockRemaining();
    Ref<SchedWindow> w(new SchedWindow(s, 1000), "test");
    EXPECT_EQ(w->endTime, 1000 + run);
    w->setStartTime(1300);
    EXPECT_EQ(w->startTime, 1300);
    EXPECT_EQ(w->endTime, 1300 + run) << "the window still covers the run";
    SchedWindowAllocation a(w.get());
    EXPECT_EQ(a.expectedEndTime(), 1300 + run);
    SchedWindowAllocation none(nullptr);
    EXPECT_EQ(none.expectedEndTime(), 0);
    EXPECT_EQ(w->unassignStep(), 1);
    EXPECT_EQ(w->unassignStep(), 0);
    EXPECT_EQ(s->schedWindow, nullptr);
}

TEST_F(DstgSchedulingTest, ReplanningKeepsTheMinimumIntervalToOtherWindows) {
    staging_host("m1");
    struct Case {
        int64_t other;  // the other window's start, from the earliest start t
        int64_t start;  // the re-planned start, from t
    } cases[] = {{-300, 300}, {200, 200}, {0, 0}, {-600, 0}};
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other);
        auto v = staging_job(("mi." + std::to_string(++k)).c_str());
        const int64_t t = dstg().getEarliestStartTime(v[1]);
        ASSERT_EQ(t, v[0]->expectedEndTimeAt(kNow));
        // Another job's window, recorded in this pass.
        cmStep* other = step(("oth." + std::to_string(k)).c_str(), StepSpec{});
        Ref<SchedWindow> ow(new SchedWindow(other, t + c.other), "test");
        auto* oa = new SchedWindowAllocation(ow.get());
        oa->space = 0;  // every recorded allocation names a space of the table
        planning::allocations().insert(oa);
        // A first plan never moves for another window.
        ASSERT_NE(dstg().scheduleDstgStep(v[1]), nullptr);
        SchedWindow* w = dstg().windowOf(v[1]);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->startTime, t);
        // Planned again, it keeps its distance.
        dstg().scheduleDstgStep(v[1]);
        EXPECT_EQ(w->startTime, t + c.start);
        EXPECT_EQ(w->endTime - w->startTime, v[1]->expectedWallClockRemaining());
        dstg().removeSchedWindowForStep(v[1]);
        delete oa;
    }
}

TEST_F(DstgSchedulingTest, InboundStepStartsNowAndTheApplicationGetsAWindowAtItsEnd) {
    cmMachine* m1 = staging_host("m1");
    auto v = staging_job("j.1", {1}, 1);
    EXPECT_EQ(decide(v[0]), DstgSchedHelper::DSTG_STARTED);
    EXPECT_NE(v[0]->startAccumulator.get(), nullptr) << "handed to the start path";
    EXPECT_EQ(dstg().windowOf(v[0]), nullptr);
    SchedWindow* w = dstg().windowOf(v[1]);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->startTime, v[0]->expectedEndTimeAt(kNow));
    ASSERT_NE(w->accumulator(), nullptr);
    SchedWindowAllocation* a = dstg().findSchedWindowAllocationInResourceList(v[1]);
    ASSERT_NE(a, nullptr);
    EXPECT_GT(a->space, 0);
    EXPECT_EQ(virtual_spaces().time(a->space), w->startTime);
    EXPECT_EQ(std::count(m1->sched_window_allocations.begin(), m1->sched_window_allocations.end(), a), 1);
    // The staging runs on the application's master machine.
    EXPECT_EQ(hosts(v[0]), (std::vector<std::string>{"m1"}));
    EXPECT_EQ(hosts(v[2]), (std::vector<std::string>{"m1"}));
    EXPECT_NE(v[1]->messagesCopy().str().find("This application step is dependent on completion of the inbound data "
                                               "staging step " +
                                               v[0]->id().str()),
              std::string::npos);
    EXPECT_NE(v[1]->messagesCopy().str().find("This step has been scheduled to start at "), std::string::npos);

    // The pass's post-processing deletes the allocation: the timeline and
    // the machine forget it, the window stays for the next pass.
    delete a;
    EXPECT_EQ(dstg().findSchedWindowAllocationInResourceList(v[1]), nullptr);
    EXPECT_TRUE(m1->sched_window_allocations.empty());
    EXPECT_EQ(dstg().windowOf(v[1]), w);
}

// Planning the application step inside the inbound step's decision leaves
// that decision's recorded machines as they were: the application's map
// and node selection are not the inbound step's.
TEST_F(DstgSchedulingTest, TheInboundDecisionKeepsItsOwnRecordedMachines) {
    // m0 serves no step: only a map build looks at it.
    cmMachine* m0 = machine("m0", 0);
    staging_host("m1");
    auto v = staging_job("j.9", {1}, 1);
    // The application's map is rebuilt while the inbound step is decided.
    v[1]->vectorMapStale = 1;
    StepScheduleResult::setupScheduleResult(v[0]);
    store_schedule_message(m0->name(), 7, "inbound reason %d\n", 1);
    StepScheduleResult* recording = StepScheduleResult::current();
    EXPECT_EQ(decide(v[0]), DstgSchedHelper::DSTG_STARTED);
    EXPECT_EQ(StepScheduleResult::current(), recording);
    StepScheduleResult::transferScheduleResult(v[0]);
    Ref<DecisionResult> r = v[0]->scheduleResult();
    ASSERT_TRUE(r);
    auto texts = r->machineTexts(m0->machine_index, 0);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].second, "inbound reason 1\n");
}

TEST_F(DstgSchedulingTest, DecisionsByRoleAndMode) {
    staging_host("m1");
    auto v = staging_job("r.1");
    // A step of the job that is neither staging nor application.
    cmStep* other = step("r.1", StepSpec{}, v[0]->job_rec());
    EXPECT_EQ(decide(other), DstgSchedHelper::DSTG_SCHEDULE_NORMALLY);
    // An application step whose inbound step has no window and does not
    // run waits and loses its window.
    EXPECT_EQ(decide(v[1]), DstgSchedHelper::DSTG_NOTHING);
    // Its inbound step completed: decided as any step.
    v[0]->state = STATE_COMPLETED;
    EXPECT_EQ(decide(v[1]), DstgSchedHelper::DSTG_SCHEDULE_NORMALLY);
    v[0]->state = STATE_IDLE;
    // The outbound step fits now: started.
    EXPECT_EQ(decide(v[2]), DstgSchedHelper::DSTG_STARTED);
    // At submit nothing of this runs.
    ASSERT_TRUE(configtest::load_text(std::string(kConfig) + "DSTG_TIME = AT_SUBMIT\n", kAdmin));
    for (cmStep* s : v) EXPECT_EQ(decide(s), DstgSchedHelper::DSTG_SCHEDULE_NORMALLY);
    EXPECT_EQ(dstg().countOfSchedWindows(), 0);
}

TEST_F(DstgSchedulingTest, AnInboundStepWithoutApplicationStepIsReported) {
    StepSpec spec;
    cmStep* in = step("n.1", spec);
    in->stepVars()->flags |= StepVars::DSTG_INBOUND;
    EXPECT_EQ(decide(in), DstgSchedHelper::DSTG_NOTHING);
    const std::string m = in->messagesCopy().str();
    EXPECT_NE(m.find("No data-staging dependent application step was found in this job.\n"), std::string::npos);
    EXPECT_NE(m.find("This step cannot be scheduled. Cancel and check for error in job command file before "
                     "re-submission.\n"),
              std::string::npos);
}

TEST_F(DstgSchedulingTest, HostListsFollowTheApplicationsMachines) {
    cmMachine* m1 = staging_host("m1");
    cmMachine* m2 = staging_host("m2");
    cmMachine* m3 = staging_host("m3");
    struct Case {
        int node;
        std::vector<std::string> staging;
    } cases[] = {{1, {"m1"}}, {2, {"m1", "m2", "m3"}}};
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        auto v = staging_job(("h." + std::to_string(++k)).c_str(), {2, 1}, c.node);
        // The application's machines at its window: m1 for node 0, m2
        // and m3 for node 1.
        Ref<Accumulator> acc(new Accumulator(2), "test");
        acc->runlist[0].insert_last(on(m1).release());
        acc->runlist[1].insert_last(on(m2).release());
        acc->runlist[1].insert_last(on(m3).release());
        Ref<SchedWindow> w(new SchedWindow(v[1], kNow + 300), "test");
        w->accumulator(acc.get());
        dstg().setHostListForStagingSteps(v[0], w.get());
        EXPECT_EQ(hosts(v[1]), (std::vector<std::string>{"m1", "m1", "m2", "m3"}));
        EXPECT_EQ(hosts(v[0]), c.staging);
        EXPECT_EQ(hosts(v[2]), c.staging);
        UiList<Node>::cursor_t cur = nullptr;
        Node* n0 = v[1]->nodes.list().next(cur);
        Node* n1 = v[1]->nodes.list().next(cur);
        EXPECT_EQ(n0->hostlistIndex, 0);
        EXPECT_EQ(n1->hostlistIndex, 2);
        // An application step with a host list keeps it.
        v[1]->hostList = {string("x1")};
        dstg().setHostListForStagingSteps(v[0], w.get());
        EXPECT_EQ(hosts(v[1]), (std::vector<std::string>{"x1"}));
    }
}

}  // namespace
}  // namespace schedtest
