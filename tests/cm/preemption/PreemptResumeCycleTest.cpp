// A step's whole life through a preemption: started by the start path,
// reported started, preempted for another start, reported preempted (98),
// resumed by the start path, reported resumed (99) and completed, each
// report queued as its handler queues it and applied by the dispatch
// thread's pending work. What the step holds in its records, its schedd
// and its machine's adapter is checked at each stop.
#include <map>
#include <optional>

#include "CollectionTestSupport.h"
#include "cm/daemon/StatusChanges.h"
#include "cm/handlers/JobReports.h"
#include "cm/preemption/WindowHandOver.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"

namespace preempttest {
namespace {

class CycleTest : public CollectionTest {
protected:
    void SetUp() override {
        CollectionTest::SetUp();
        windows_.emplace(&records_);
        // The report handlers' state changes, as their registration installs
        // them.
        for (auto [number, change] : std::initializer_list<std::pair<int, StatusChange>>{
                 {9, &JobStartedCommand::do_work},
                 {10, &JobCompletedCommand::do_work},
                 {98, &JobPreemptedInboundTransaction::do_work},
                 {99, &JobResumedInboundTransaction::do_work}}) {
            StatusChangeRow* row = status_change_row(number);
            ASSERT_NE(row, nullptr) << number;
            saved_[row] = row->change;
            row->change = change;
        }
    }
    void TearDown() override {
        for (auto& [row, change] : saved_) row->change = change;
        windows_.reset();
        CollectionTest::TearDown();
    }
    // Report `number` on the step as its handler leaves it: the pending
    // state set and the update queued with a reference on the step; then
    // the dispatch thread's pending work applies it.
    void report(int number, cmStep* s, int value = 0) {
        s->get_ref("report");
        daemon().pendingStatusUpdate(s, StatusUpdate(static_cast<AllCommands>(number), value));
        daemon().processPendingWork();
        ASSERT_EQ(daemon().pendingStatusUpdates(), 0);
    }
    // A step of another user, group and class that waits to start on m1.
    cmStep* preemptor(const char* job) {
        StepSpec spec;
        spec.user = "bob";
        spec.group = "others";
        spec.cls = "big";
        spec.schedd = machine("s2");
        cmStep* s = step(job, spec);
        m1->get_runclass(s->classRec)->max_count = 4;
        Accumulator* a = selection({{{m1, 1}}});
        s->startAccumulator.set(a, "fixture");
        a->rel_ref("selection");
        file(s);
        return s;
    }
    // What the step holds of the running counts: user, group, class,
    // class-user steps and tasks, the schedd's scheduled steps.
    std::map<std::string, int> held(cmStep* s) {
        return {{"user steps", s->userRec->steps_running.getReal()},
                {"group steps", s->groupRec->steps_running.getReal()},
                {"class steps", s->classRec->steps_running.getReal()},
                {"class-user steps", s->userClassRec->steps_running.getReal()},
                {"user tasks", s->userRec->cur_total_tasks.getReal()},
                {"group tasks", s->groupRec->cur_total_tasks.getReal()},
                {"class tasks", s->classRec->cur_total_tasks.getReal()},
                {"schedd steps", s->scheddMachine->scheduled_jobs.getReal()},
                {"machine steps", m1->steps_running.getReal()},
                {"machine tasks", m1->running_tasks.getReal()}};
    }
    static std::map<std::string, int> all(int v) {
        return {{"user steps", v},  {"group steps", v}, {"class steps", v},  {"class-user steps", v},
                {"user tasks", v},  {"group tasks", v}, {"class tasks", v},  {"schedd steps", v},
                {"machine steps", v}, {"machine tasks", v}};
    }
    // A step its job counts as active, as intake files it (the job is
    // left one more, so that it never goes to the inactive queue here).
    static void active_in_job(cmStep* s) {
        s->stepMarks |= cmStep::MARK_INITIALIZED;
        s->job_rec()->activeSteps += 2;
    }
    // The pass hands the preempted step back to the start path.
    void resume(cmStep* s) { hand_over(s); }

    WindowHandOver records_;
    std::optional<ScopedService<PreemptionWindowRecords>> windows_;
    std::map<StatusChangeRow*, StatusChange> saved_;
};

TEST_F(CycleTest, APreemptAndResumeCycleGivesEveryCountBackOnce) {
    cmStep* s = waiting("job1");
    active_in_job(s);
    hand_over(s);
    ASSERT_EQ(s->state, STATE_PENDING);
    report(9, s);
    ASSERT_EQ(s->state, STATE_RUNNING);
    EXPECT_EQ(held(s), all(1)) << "running";

    cmStep* p = preemptor("job2");
    active_in_job(p);
    {
        WriteGuard sp(serverpath_lock(), "test");
        UpdateQueuesLock uq("test", daemon().update_queues_lock);
        WriteGuard cl(collection().collection_lock(), "test");
        PromotableGuard sl(p->stepLock(), "test");
        collection().addStartingCMStep(p, {s}, {}, {});
    }
    ASSERT_EQ(s->state, STATE_PREEMPT_PENDING);
    EXPECT_EQ(held(s), all(1)) << "preempt pending: still on its machine";

    report(98, s);
    ASSERT_EQ(s->state, STATE_PREEMPTED);
    EXPECT_EQ(p->state, STATE_PENDING) << "the preemptor went when its victim gave way";
    std::map<std::string, int> preempted = all(0);
    // The preemptor runs on m1 now; its records are its own.
    preempted["machine steps"] = 1;
    preempted["machine tasks"] = 1;
    EXPECT_EQ(held(s), preempted) << "preempted";

    report(10, p);
    ASSERT_EQ(p->state, STATE_COMPLETED);
    EXPECT_EQ(held(s), all(0)) << "the preemptor is gone";

    orders().clear();
    resume(s);
    ASSERT_EQ(orders(), (std::vector<std::string>{"96 " + s->id().str()}));
    ASSERT_EQ(s->state, STATE_RESUME_PENDING);
    EXPECT_EQ(held(s), all(1)) << "resume pending";

    report(99, s);
    ASSERT_EQ(s->state, STATE_RUNNING);
    EXPECT_EQ(held(s), all(1)) << "running again";

    report(10, s);
    ASSERT_EQ(s->state, STATE_COMPLETED);
    EXPECT_EQ(held(s), all(0)) << "completed";
    EXPECT_EQ(held(p)["user steps"], 0);
    EXPECT_EQ(held(p)["schedd steps"], 0);
}

// A start dropped after 1800 s withdraws its victims: the suspended one
// is resumed, the one whose preemption is still under way is logged.
TEST_F(CycleTest, ADroppedStartResumesItsSuspendedVictim) {
    cmStep* s = waiting("job1");
    cmStep* t = waiting("job3");
    for (cmStep* x : {s, t}) {
        active_in_job(x);
        hand_over(x);
        report(9, x);
        ASSERT_EQ(x->state, STATE_RUNNING);
    }
    cmStep* p = preemptor("job2");
    active_in_job(p);
    {
        WriteGuard sp(serverpath_lock(), "test");
        UpdateQueuesLock uq("test", daemon().update_queues_lock);
        WriteGuard cl(collection().collection_lock(), "test");
        PromotableGuard sl(p->stepLock(), "test");
        collection().addStartingCMStep(p, {s, t}, {}, {});
    }
    report(98, s);
    ASSERT_EQ(s->state, STATE_PREEMPTED);
    ASSERT_EQ(t->state, STATE_PREEMPT_PENDING);
    ASSERT_EQ(collection().sets.startingSet.size(), 1u);
    collection().sets.startingSet.front()->createTime = (int64_t)Clock::now() - 1801;
    orders().clear();
    coretest::LogCapture log;
    end_of_pass();
    EXPECT_TRUE(collection().sets.startingSet.empty());
    EXPECT_EQ(orders(), (std::vector<std::string>{"96 " + s->id().str()}));
    EXPECT_EQ(s->state, STATE_RESUME_PENDING);
    EXPECT_TRUE(log.contains("BF PR: victim " + t->id().str() + " (Preempt Pending) of dropped start " + p->id().str() +
                             " is stranded\n"))
        << log.text();
}

// The step's switch windows over the cycle: given back by the preempted
// report when preempted steps give up their adapters (FULL), kept with
// NO_ADAPTER; taken again by the resume in the first case only.
class WindowsCycleTest : public CycleTest {
protected:
    // Runs the cycle of a step using 3 windows of a 16-window switch
    // adapter on m1; the adapter's free windows at each stop.
    std::map<std::string, int> cycle() {
        // A switch adapter of the network type the step asks for.
        auto* a = new ZvSwitchAdapter(string("sw0"), string("sn_all"));
        a->windows.set_count(16);
        a->set_port_state(1);
        adapter(m1, a);
        auto seen = [a] { return a->windows.available(); };
        std::map<std::string, int> out;
        cmStep* s = waiting("job1");
        // Three user-space windows on every switch network.
        s->adapterReqs.insert_last(new AdapterReq("sn_all", "MPI", AdapterReq::US, AdapterReq::SHARED, 3));
        active_in_job(s);
        hand_over(s);
        report(9, s);
        EXPECT_EQ(s->state, STATE_RUNNING);
        out["running"] = seen();
        {
            UpdateQueuesLock uq("test", daemon().update_queues_lock);
            s->preemptingStepId = "gone.0";
            s->preempt_nohold();
        }
        report(98, s);
        EXPECT_EQ(s->state, STATE_PREEMPTED);
        out["preempted"] = seen();
        resume(s);
        EXPECT_EQ(s->state, STATE_RESUME_PENDING);
        out["resume pending"] = seen();
        report(99, s);
        out["running again"] = seen();
        report(10, s);
        out["completed"] = seen();
        return out;
    }
};

TEST_F(WindowsCycleTest, AResumedStepTakesItsWindowsAgainWhenItsSuspensionGaveThemUp) {
    const int held = 13, free = 16;
    EXPECT_EQ(cycle(), (std::map<std::string, int>{{"running", held},
                                                  {"preempted", free},
                                                  {"resume pending", held},
                                                  {"running again", held},
                                                  {"completed", free}}));
}

// The planned use a start charges on its adapter goes back when the step
// ends.
TEST_F(WindowsCycleTest, AnEndedStepGivesItsAdaptersPlannedUseBack) {
    auto* a = new ZvSwitchAdapter(string("sw0"), string("sn_all"));
    a->windows.set_count(16);
    a->set_port_state(1);
    adapter(m1, a);
    cmStep* s = waiting("job1");
    s->adapterReqs.insert_last(new AdapterReq("sn_all", "MPI", AdapterReq::US, AdapterReq::SHARED, 3));
    active_in_job(s);
    hand_over(s);
    report(9, s);
    ASSERT_EQ(s->state, STATE_RUNNING);
    EXPECT_GT(a->planned_use.getReal(), 0);
    report(10, s);
    ASSERT_EQ(s->state, STATE_COMPLETED);
    EXPECT_EQ(a->planned_use.getReal(), 0);
}

class KeptWindowsCycleTest : public WindowsCycleTest {
protected:
    std::string config_text() const override {
        return "NEGOTIATOR_INTERVAL = 30\nMACHPRIO = 0 - (LoadAvg)\nPREEMPTION_SUPPORT = NO_ADAPTER\n";
    }
};

TEST_F(KeptWindowsCycleTest, AStepThatKeptItsWindowsIsNotChargedThemTwice) {
    ASSERT_EQ(ZvConfig::this_cluster->preemption_support(), 3);
    const int held = 13, free = 16;
    EXPECT_EQ(cycle(), (std::map<std::string, int>{{"running", held},
                                                  {"preempted", held},
                                                  {"resume pending", held},
                                                  {"running again", held},
                                                  {"completed", free}}));
}

}  // namespace
}  // namespace preempttest
