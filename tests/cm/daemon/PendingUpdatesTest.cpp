// Pending status updates, the queued work and the tap of the dispatch thread.
#include <gtest/gtest.h>

#include <thread>

#include "DaemonTestSupport.h"
#include "cm/daemon/Scheduler.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"

using namespace cmtest;

namespace {

// The configuration is loaded before the cm is made, and each test gets a cm of its own.
class PendingUpdates : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(load_config("NEGOTIATOR_INTERVAL = 60\n"));
        c_ = std::make_unique<cm>();
    }
    // Applies the queue the way the daemon needs it, with both locks held: first the server path
    // lock for writing, then the update queues lock. The other tests take the two in the same
    // order.
    void apply() {
        WriteGuard sp(c_->machines.serverpath_lock);
        UpdateQueuesLock uq("test");
        c_->processPendingStatusUpdates();
    }
    // Declared before c_, so it is destroyed after it: the cm goes while the fake steps' support
    // is still in place.
    FakeSteps steps_;
    std::unique_ptr<cm> c_;
};

TEST_F(PendingUpdates, FastPathFirstEachListInItsOrder) {
    // The second argument marks a fast-path step. Queued as A, B, C, D, the updates split into B,
    // D and A, C, and the fast list is applied first, which gives B, D, A, C.
    FakeStep a{"A"}, b{"B", true}, cc{"C"}, d{"D", true};
    c_->pendingStatusUpdate(as_step(&a), CMD_JOB_STARTING);
    c_->pendingStatusUpdate(as_step(&b), CMD_JOB_STARTING);
    c_->pendingStatusUpdate(as_step(&cc), CMD_JOB_COMPLETED);
    c_->pendingStatusUpdate(as_step(&d), CMD_JOB_STARTED);
    // A flag and not a count: it is 1 after four updates.
    EXPECT_EQ(c_->dispatch.work_pending.load(), 1);
    EXPECT_EQ(c_->pendingStatusUpdates(), 4);
    apply();
    EXPECT_EQ(applied().get(), (std::vector<std::string>{"B:114", "D:9", "A:114", "C:10"}));
    EXPECT_EQ(c_->pendingStatusUpdates(), 0);
    for (FakeStep* s : {&a, &b, &cc, &d}) EXPECT_EQ(s->held(), 0) << s->id;
}

TEST_F(PendingUpdates, TwoUpdatesOfOneStepReleaseTwoReferences) {
    FakeStep a{"A"};
    c_->pendingStatusUpdate(as_step(&a), CMD_JOB_STARTING);
    c_->pendingStatusUpdate(as_step(&a), CMD_JOB_STARTED);
    // References go by update and not by step, so a step queued twice is held twice and must be
    // released twice.
    EXPECT_EQ(a.held(), 2);
    apply();
    EXPECT_EQ(applied().get(), (std::vector<std::string>{"A:114", "A:9"}));
    EXPECT_EQ(a.held(), 0);
}

TEST_F(PendingUpdates, EmptyQueueAndUnknownNumber) {
    {
        WriteGuard sp(c_->machines.serverpath_lock);
        UpdateQueuesLock uq("test");
        EXPECT_EQ(c_->processPendingStatusUpdates(), 0);
    }
    coretest::LogCapture log;
    FakeStep a{"A"};
    // 7 is not a command this function handles. It logs the error and changes nothing, yet still
    // gives back the reference that came with the update; otherwise the step would never be freed.
    c_->processPendingStatusUpdate(as_step(&a), static_cast<AllCommands>(7));
    EXPECT_TRUE(log.contains("ERROR: This function does not process command 7 for step A"));
    EXPECT_TRUE(applied().get().empty());
    EXPECT_EQ(a.held(), 0);
}

TEST_F(PendingUpdates, StateChangeNotBuiltIsLoggedAndReleased) {
    // A row without a change function stands for a command with no state change behind it. The
    // update is dropped with a log line, and its reference is still released.
    status_change_row(CMD_JOB_REJECTED)->change = nullptr;
    coretest::LogCapture log;
    FakeStep a{"A"};
    c_->processPendingStatusUpdate(as_step(&a), CMD_JOB_REJECTED);
    EXPECT_TRUE(log.contains("JobRejected state change is not built yet"));
    EXPECT_EQ(a.held(), 0);
}

// An update queued while the queue is being applied waits for the next call.
TEST_F(PendingUpdates, QueuedDuringApplicationWaits) {
    // The replacement function below captures nothing, so it reaches the cm and the second step
    // through these statics, which are set anew on each run.
    static cm* self;
    static FakeStep* late;
    self = c_.get();
    FakeStep later{"late"};
    late = &later;
    status_change_row(CMD_JOB_STARTED)->change = [](cmStep* s, const StatusUpdate&) {
        applied().add(s, 9);
        // Runs inside apply, while its locks are held. Only A queues a further update, so the
        // second apply empties the queue instead of feeding it again.
        if (id_of(s) == "A") self->pendingStatusUpdate(as_step(late), CMD_JOB_COMPLETED);
    };
    FakeStep a{"A"};
    c_->pendingStatusUpdate(as_step(&a), CMD_JOB_STARTED);
    apply();
    EXPECT_EQ(applied().get(), (std::vector<std::string>{"A:9"}));
    EXPECT_EQ(c_->pendingStatusUpdates(), 1);
    apply();
    EXPECT_EQ(applied().get(), (std::vector<std::string>{"A:9", "late:10"}));
}

// The received jobs are filed with their list's lock held; the list is
// emptied after and each job's reference given back.
TEST_F(PendingUpdates, NewJobsAreFiledWithTheirListHeld) {
    // Stands in for the cm's subsystems and notes, at the moment a job's machine is looked up,
    // whether the caller holds the list lock for writing.
    struct Asking : StepSubsystems {
        cm* c = nullptr;
        std::vector<bool> held;
        cmMachine* find_machine(const string&) override {
            held.push_back(c->dispatch.new_jobs_lock.held_by_caller(Semaphore::Hold::Write));
            return nullptr;  // its schedd is unknown: the job is passed over
        }
    } asking;
    asking.c = c_.get();
    install_step_subsystems(&asking);
    auto* j = new cmJob;
    // Two references: one for the test and one for the list. processNewJobs gives back the list's,
    // and the test's own keeps the job alive for the check of the count.
    j->get_ref("test");
    j->scheddHost = "sd1";
    j->get_ref("list");
    {
        WriteGuard g(c_->dispatch.new_jobs_lock);
        c_->dispatch.new_jobs_list.insert(j);
    }
    Scheduler base(Scheduler::BACKFILL);
    {
        UpdateQueuesLock uq("test");
        // processNewJobs takes the list lock itself, so the guard used for the insertion is
        // released first; the update queues lock is the caller's to hold.
        base.processNewJobs(*c_, nullptr);
    }
    // Puts the cm's own subsystems back before the local one goes out of scope.
    install_step_subsystems(&c_->step_subsystems_);
    EXPECT_EQ(asking.held, std::vector<bool>{true});
    EXPECT_EQ(c_->dispatch.new_jobs_list.size(), 0);
    EXPECT_EQ(j->display_ref(), 1) << "the list's reference is given back";
    j->rel_ref("test");
}

// Updates are applied before the jobs that arrived with them are filed.
TEST_F(PendingUpdates, UpdatesBeforeNewJobs) {
    {
        // init_params needs these locks held. They are taken in the order configuration, server
        // path, update queues, and released in reverse at the end of the block.
        WriteGuard a(c_->config_lock);
        WriteGuard b(c_->machines.serverpath_lock);
        UpdateQueuesLock d("test");
        c_->init_params();
    }
    FakeStep a{"A"};
    FakeStep job{"job1"};
    // The scheduler files the new jobs: it records them with the updates.
    struct Filing : Scheduler {
        Filing() : Scheduler(SCHEDULER_BACKFILL) {}
        void processNewJobs(cm& daemon, SimpleVector<cmJob*>* out) override {
            (void)out;
            cm* c = &daemon;
            WriteGuard g(c->dispatch.new_jobs_lock);
            for (int i = 0; i < c->dispatch.new_jobs_list.size(); i++) {
                applied().add(reinterpret_cast<cmStep*>(c->dispatch.new_jobs_list[i]), 7);
                reinterpret_cast<cmStep*>(c->dispatch.new_jobs_list[i])->rel_ref("filed");
            }
            c->dispatch.new_jobs_list.clear();
        }
    };
    Filing filing;
    // set_scheduler returns the previous scheduler, which is put back below because filing is a
    // local object.
    Scheduler* base = c_->set_scheduler(&filing);
    {
        WriteGuard g(c_->dispatch.new_jobs_lock);
        c_->dispatch.new_jobs_list.insert(reinterpret_cast<cmJob*>(as_step(&job)));
    }
    c_->pendingStatusUpdate(as_step(&a), CMD_JOB_STARTED);
    // Called with no lock held: unlike processPendingStatusUpdates, it takes what it needs itself.
    c_->processPendingWork();
    c_->set_scheduler(base);
    EXPECT_EQ(applied().get(), (std::vector<std::string>{"A:9", "job1:7"}));
    EXPECT_EQ(c_->dispatch.new_jobs_list.size(), 0);
    EXPECT_EQ(job.held(), 0);
}

TEST_F(PendingUpdates, TapPostsOrAppliesByTheInterval) {
    FakeStep a{"A"};
    // Nothing pending: nothing happens and nothing is logged.
    {
        coretest::LogCapture log(D_SCHED);
        // With work_pending still 0 the tap returns without posting the event.
        c_->tapNegotiatorThread();
        EXPECT_FALSE(log.contains("requests NEGOTIATOR CYCLE"));
        EXPECT_FALSE(c_->dispatch.dispatch_event.posted());
    }
    // Interval 60: the dispatch event is posted, the work waits.
    c_->pendingStatusUpdate(as_step(&a), CMD_JOB_STARTED);
    c_->tapNegotiatorThread();
    EXPECT_TRUE(c_->dispatch.dispatch_event.posted());
    // The tap has used up the flag, but the update itself is still queued for the dispatch thread.
    EXPECT_EQ(c_->dispatch.work_pending.load(), 0);
    EXPECT_EQ(c_->pendingStatusUpdates(), 1);
    // Interval 0: the tapping thread applies it.
    ASSERT_TRUE(load_config("NEGOTIATOR_INTERVAL = 0\n"));
    c_->dispatch.dispatch_event.reset();
    // Set by hand because the previous tap cleared it; with 0 the tap would do nothing, whatever
    // the interval.
    c_->dispatch.work_pending = 1;
    c_->tapNegotiatorThread();
    EXPECT_EQ(c_->pendingStatusUpdates(), 0);
    EXPECT_EQ(applied().get(), (std::vector<std::string>{"A:9"}));
    EXPECT_FALSE(c_->dispatch.dispatch_event.posted());
}

TEST_F(PendingUpdates, ManyThreadsQueueConcurrently) {
    constexpr int threads = 8, each = 500;
    // Sized once and never grown, since the queue keeps pointers to the elements.
    std::vector<FakeStep> s(threads * each);
    for (int i = 0; i < threads * each; i++) {
        s[i].id = std::to_string(i);
        s[i].fast = i % 3 == 0;
    }
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            // Thread t uses only the indexes from t x 500 to t x 500 + 499, so no two threads
            // share a step and the queue is what they compete for. t is captured by value because
            // the loop goes on changing it.
            for (int i = 0; i < each; i++) c_->pendingStatusUpdate(as_step(&s[t * each + i]), CMD_JOB_STARTED);
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(c_->pendingStatusUpdates(), threads * each);
    apply();
    std::vector<std::string> seen = applied().get();
    ASSERT_EQ(seen.size(), static_cast<size_t>(threads * each));
    // Every fast-path update comes before every regular one.
    bool regular_seen = false;
    // How the threads interleave is not fixed, so only the split is checked: once a regular step
    // has been seen, no fast one may follow. "12:9" is step 12, a multiple of 3 and therefore
    // fast.
    for (const std::string& x : seen) {
        bool fast = std::stoi(x.substr(0, x.find(':'))) % 3 == 0;
        if (!fast) regular_seen = true;
        else EXPECT_FALSE(regular_seen) << x;
    }
    for (auto& f : s) EXPECT_EQ(f.held(), 0);
}

}  // namespace

namespace {
// The records' own steps: the fast-path mark chooses the list, and each
// applied update gives back the reference it held.
TEST(PendingUpdatesOfSteps, RecordStepsAreReleased) {
    ASSERT_TRUE(load_config("NEGOTIATOR_INTERVAL = 60\n"));
    cm c;
    cmStep* a = new cmStep;
    cmStep* b = new cmStep;
    a->setId("cm1.1.0");
    b->setId("cm1.2.0");
    b->fastpathStep = 1;
    // The test's own reference keeps each step alive to the end, so that its count can still be
    // read after the update has been applied.
    a->get_ref("test");
    b->get_ref("test");
    // The caller takes the reference that goes with an update before queueing it; applying the
    // update gives it back, which leaves the count at 1.
    a->get_ref("update");
    b->get_ref("update");
    c.pendingStatusUpdate(a, CMD_JOB_STARTED);
    c.pendingStatusUpdate(b, CMD_JOB_STARTED);
    SimpleVector<cmStep*> steps(0, 5);
    SimpleVector<StatusUpdate> numbers(0, 5);
    // Takes out both updates as two parallel lists, where steps[i] belongs to numbers[i]. The
    // fast-path step b comes first although it was queued second.
    ASSERT_EQ(c.pendingStatusUpdates(steps, numbers), 2);
    EXPECT_EQ(steps[0], b);
    EXPECT_EQ(steps[1], a);
    for (int i = 0; i < 2; i++) c.processPendingStatusUpdate(steps[i], numbers[i]);
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(b->display_ref(), 1);
    a->rel_ref("test");
    b->rel_ref("test");
}
}  // namespace
