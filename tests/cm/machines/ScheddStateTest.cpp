// The schedd side of a machine: reports, contact, the resynchronisation
// orders by reason and protocol version, going down with the steps filed
// again, the check before resending, and the verification of the steps.
#include <future>

#include "MachineTestSupport.h"
#include "RecordedOrders.h"
#include "ScheddOrderLog.h"

#include "cm/records/PreemptionService.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/SchedulerKindSupport.h"
#include "cm/records/ServiceSlot.h"
#include "cm/machines/ScheddHooks.h"
#include "cm/machines/ScheddOrders.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/core/LimitedLogCheck.h"
#include "zvapi/model/job/StepVars.h"

using namespace mtest;
using coretest::LogCapture;
using scheddtest::queued_orders;

namespace {

// Records what the schedd side asks of the daemon.
struct RecordingScheddHooks : cmScheddHooks {
    std::vector<std::string> calls;
    int shows = 0;
    std::function<void(cmStep*)> on_dequeue;
    void dequeue_step(cmStep* s) override {
        calls.push_back("dequeue " + s->id().str());
        if (on_dequeue) on_dequeue(s);
    }
    void enqueue_step(cmStep* s) override { calls.push_back("enqueue " + s->id().str()); }
    void show_queues_usergroup() override { ++shows; }
};

// Scale-across's release of a step's allocations, recorded with the hooks'
// calls.
struct RecordingScaleAcross : ScaleAcrossService {
    explicit RecordingScaleAcross(std::vector<std::string>& calls) : calls(calls) {}
    void release_allocations(cmStep* s) override { calls.push_back("release " + s->id().str()); }
    std::vector<std::string>& calls;
};

struct RecordingCollection : PreemptionService {
    static std::vector<std::string>& seen() {
        static std::vector<std::string> v;
        return v;
    }
    int terminateSuccessEventHandler(cmStep* s) override {
        seen().push_back("terminate " + s->id().str());
        return 7;
    }
    void postTerminateSuccessEventHandler(cmStep* s, int r) override {
        seen().push_back("post " + s->id().str() + " " + std::to_string(r));
    }
};

class ScheddStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        load_config();
        install_schedd_hooks(&hooks_);
        m_ = make_machine(name());
    }
    void TearDown() override {
        for (cmStep* s : steps_) {
            m_->schedd_steppath.dequeue(const_cast<char*>(s->id().c_str()));
            s->rel_ref("test");
        }
        install_schedd_hooks(nullptr);
        drop_machine(m_);
    }
    virtual const char* name() { return "sd1"; }
    cmStep* step(const char* id, int state, bool queued) {
        cmStep* s = new cmStep;
        s->get_ref("test");
        s->setId(id);
        s->state = state;
        if (queued) s->stepMarks |= cmStep::MARK_QUEUED;
        m_->schedd_steppath.enqueue(s, const_cast<char*>(s->id().c_str()));
        steps_.push_back(s);
        return s;
    }
    void reset(int reason) {
        MachineLock l(m_, "test");
        m_->schedd_reset(reason);
    }
    std::string report(int state, const char* machine = nullptr) {
        ZvMachine* rep = new ZvMachine();
        rep->get_ref("report");
        StringElement n{machine ? string(machine) : string(m_->name())};
        rep->do_insert(ZV_MachineName, &n);
        rep->set_schedd_state(state);
        rep->total_jobs = 12;
        rep->set_cpus(99);  // not the schedd's to report
        std::string bytes = zvtest::encode_record([rep](NetRecordStream& w) {
            Element* e = rep;
            return w.route(e);
        });
        rep->rel_ref("report");
        return bytes;
    }
    int send(const std::string& bytes) { return m_->scheddInfo(*zvtest::decoder(bytes)); }

    HooksScope machine_hooks_;
    RecordingScheddHooks hooks_;
    // The resynchronisation orders a reset asks the handlers for.
    ordertest::RecordingOrdersScope handler_orders_;
    cmMachine* m_ = nullptr;
    std::vector<cmStep*> steps_;
};

TEST_F(ScheddStateTest, ResetOrdersByReasonAndVersion) {
    struct Case {
        int reason, version;
        std::vector<int> orders;
        bool backlevel;
    };
    const Case cases[] = {
        {22, 133, {131, 25, 118}, false}, {22, 200, {131, 25, 118}, false}, {22, 132, {25, 118, 131}, false},
        {22, 90, {25, 118, 131}, false},  {22, 89, {25, 118}, true},        {180, 133, {181, 182}, false},
        {180, 90, {181, 182}, false},     {180, 10, {181, 182}, true},
    };
    cmStep* a = step("sd1.1.0", STATE_IDLE, true);
    cmStep* b = step("sd1.1.1", STATE_RUNNING, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.reason) + "/" + std::to_string(c.version));
        m_->flags &= ~(cmMachine::schedd_up | cmMachine::verify_pending);
        m_->set_schedd_state(SCHEDD_DOWN);
        a->stepMarks &= ~cmStep::MARK_VERIFY;
        b->stepMarks &= ~cmStep::MARK_VERIFY;
        m_->setVersion(c.version, c.version);
        LogCapture log(D_FULLDEBUG);
        reset(c.reason);
        EXPECT_EQ(queued_orders(log), c.orders);
        EXPECT_TRUE(log.contains("Schedd on machine sd1 is up\n"));
        EXPECT_EQ(log.contains("SendAllReservations will not be sent to backlevel Schedd on sd1.\n"), c.backlevel);
        EXPECT_TRUE(m_->flags & cmMachine::schedd_up);
        EXPECT_TRUE(m_->flags & cmMachine::verify_pending);
        EXPECT_EQ(m_->schedd_state(), SCHEDD_AVAIL);
        EXPECT_TRUE(a->stepMarks & cmStep::MARK_VERIFY);
        EXPECT_TRUE(b->stepMarks & cmStep::MARK_VERIFY);
    }
}

TEST_F(ScheddStateTest, SecondResetWhileVerifyPendingSendsNoSecondSendAll) {
    struct Case {
        int reason, version;
        std::vector<int> second;
    };
    const Case cases[] = {{22, 133, {131, 118}}, {22, 100, {131}}, {22, 50, {}}, {180, 133, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.reason) + "/" + std::to_string(c.version));
        m_->flags &= ~(cmMachine::schedd_up | cmMachine::verify_pending);
        m_->setVersion(c.version, c.version);
        reset(c.reason);
        LogCapture log(D_FULLDEBUG);
        reset(c.reason);
        EXPECT_EQ(queued_orders(log), c.second);
        EXPECT_TRUE(
            log.contains("New Send All Command not queued for machine sd1 because one is already active.\n"));
        EXPECT_FALSE(log.contains("is up"));  // it already was
    }
}

TEST_F(ScheddStateTest, ScheddReports) {
    m_->setVersion(133, 133);
    // Unreadable: nothing changes.
    {
        LogCapture log;
        EXPECT_EQ(send("garbage"), 0);
        EXPECT_TRUE(log.contains("Cannot receive machine from schedd\n"));
        EXPECT_EQ(m_->time_stamp, 0);
        EXPECT_FALSE(m_->flags & cmMachine::connected);
    }
    // Fenced: read and discarded.
    m_->schedd_fenced = 1;
    {
        LogCapture log;
        EXPECT_NE(send(report(SCHEDD_AVAIL)), 0);
        EXPECT_TRUE(log.contains("SCHEDD update for \"sd1\" discarded. Schedd has been fenced.\n"));
        EXPECT_EQ(m_->schedd_state(), SCHEDD_DOWN);
        EXPECT_EQ(m_->total_jobs, 0);
        EXPECT_FALSE(m_->flags & cmMachine::schedd_up);
    }
    m_->schedd_fenced = 0;
    // A record of another machine: refused, nothing changes.
    {
        LogCapture log;
        EXPECT_EQ(send(report(SCHEDD_AVAIL, "another1")), 0);
        EXPECT_TRUE(log.contains("Cannot receive machine from schedd\n"));
        EXPECT_EQ(m_->total_jobs, 0);
        EXPECT_FALSE(m_->flags & cmMachine::schedd_up);
        EXPECT_EQ(m_->name(), "sd1");
    }
    // State 0 while down: reset, with the orders.
    {
        LogCapture log(D_FULLDEBUG);
        EXPECT_NE(send(report(SCHEDD_AVAIL)), 0);
        EXPECT_EQ(queued_orders(log), (std::vector<int>{131, 25, 118}));
        EXPECT_TRUE(m_->flags & cmMachine::schedd_up);
        EXPECT_TRUE(m_->flags & cmMachine::connected);
        EXPECT_EQ(m_->total_jobs, 12);
        EXPECT_NE(m_->get_cpus(), 99);
        EXPECT_NE(m_->time_stamp, 0);
    }
    // State 0 while up: only the time stamp and connected.
    m_->time_stamp = 5;
    m_->set_connected(0);
    uint32_t before = m_->flags;
    {
        LogCapture log(D_FULLDEBUG);
        EXPECT_NE(send(report(SCHEDD_AVAIL)), 0);
        EXPECT_TRUE(queued_orders(log).empty());
        EXPECT_EQ(m_->flags, before | cmMachine::connected);
        EXPECT_GT(m_->time_stamp, 5);
    }
    // Another state while up: down.
    {
        LogCapture log;
        EXPECT_NE(send(report(SCHEDD_DRAINED)), 0);
        EXPECT_TRUE(log.contains("Schedd on machine sd1 is down\n"));
        EXPECT_FALSE(m_->flags & cmMachine::schedd_up);
        EXPECT_EQ(m_->schedd_state(), SCHEDD_DOWN);
    }
}

TEST_F(ScheddStateTest, UnreadableReportsRepeatedAreLimited) {
    EXPECT_TRUE(coretest::floods_limited([&] { EXPECT_EQ(send("garbage"), 0); }, "Cannot receive machine from schedd\n",
                                         "sd1"));
}

TEST_F(ScheddStateTest, ContactOfTheSchedd) {
    m_->setVersion(100, 100);
    // Already connected: only contacted.
    m_->set_connected(1);
    m_->set_schedd_state(SCHEDD_AVAIL);
    {
        LogCapture log(D_FULLDEBUG);
        m_->schedd_up_contact();
        EXPECT_TRUE(m_->flags & cmMachine::contacted);
        EXPECT_FALSE(m_->flags & cmMachine::schedd_up);
        EXPECT_TRUE(queued_orders(log).empty());
    }
    // Not connected, state other than 0: connected only.
    m_->flags = 0;
    m_->set_schedd_state(SCHEDD_DRAINING);
    {
        LogCapture log(D_FULLDEBUG);
        m_->schedd_up_contact();
        EXPECT_EQ(m_->flags, cmMachine::contacted | cmMachine::connected);
        EXPECT_TRUE(queued_orders(log).empty());
    }
    // Not connected, state 0: reset.
    m_->flags = 0;
    m_->set_schedd_state(SCHEDD_AVAIL);
    {
        LogCapture log(D_FULLDEBUG | D_LOCK);
        m_->schedd_up_contact();
        EXPECT_TRUE(m_->flags & cmMachine::schedd_up);
        EXPECT_TRUE(m_->flags & cmMachine::connected);
        EXPECT_EQ(queued_orders(log), (std::vector<int>{25, 118, 131}));
        EXPECT_TRUE(log.contains(" LOCK: Update Queues lock was acquired for schedd_up\n"));
    }
}

TEST_F(ScheddStateTest, DownMovesQueuedIdleStepsAndLeavesRunningOnes) {
    cmStep* idle = step("sd1.2.0", STATE_IDLE, true);
    cmStep* running = step("sd1.2.1", STATE_RUNNING, true);
    cmStep* unqueued = step("sd1.2.2", STATE_IDLE, false);
    cmStep* pending = step("sd1.2.3", STATE_PENDING, true);
    cmStep* deferred = step("sd1.2.4", STATE_DEFERRED, true);
    m_->flags |= cmMachine::schedd_up;
    m_->set_schedd_state(SCHEDD_AVAIL);
    LogCapture log(D_FULLDEBUG | D_QUEUE);
    {
        MachineLock l(m_, "test");
        m_->schedd_down();
        // The caller's hold is back.
        EXPECT_TRUE(m_->lock().held_by_caller());
    }
    EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"dequeue sd1.2.0", "enqueue sd1.2.0", "dequeue sd1.2.4",
                                                      "enqueue sd1.2.4"}));
    for (cmStep* s : {idle, running, unqueued, pending, deferred}) EXPECT_TRUE(s->flags & Step::SCHEDD_DOWN);
    EXPECT_EQ(log.count("but no need to requeue step.\n"), 3u);
    EXPECT_TRUE(log.contains("Moving step sd1.2.0 because schedd is down.\n"));
    EXPECT_TRUE(log.contains("User and group queues before remove from system queues\n"));
    EXPECT_TRUE(log.contains("User and group queues after remove from system queues\n"));
    EXPECT_EQ(hooks_.shows, 2);
    EXPECT_EQ(m_->schedd_state(), SCHEDD_DOWN);
    EXPECT_FALSE(m_->flags & cmMachine::schedd_up);
    (void)running;
    (void)unqueued;
    (void)pending;
}

TEST_F(ScheddStateTest, DownWalkGoesOnWhenTheNextStepLeavesTheIndex) {
    step("sd1.3.0", STATE_IDLE, true);
    step("sd1.3.1", STATE_IDLE, true);
    step("sd1.3.2", STATE_IDLE, true);
    step("sd1.3.3", STATE_IDLE, true);
    // Filing the first step takes the second one out of the index (it ended
    // meanwhile): the walk goes on with the third.
    hooks_.on_dequeue = [this](cmStep* s) {
        if (s->id() == "sd1.3.0") m_->schedd_steppath.dequeue(const_cast<char*>("sd1.3.1"));
    };
    MachineLock l(m_, "test");
    m_->schedd_down();
    EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"dequeue sd1.3.0", "enqueue sd1.3.0", "dequeue sd1.3.2",
                                                      "enqueue sd1.3.2", "dequeue sd1.3.3", "enqueue sd1.3.3"}));
}

TEST_F(ScheddStateTest, DownReleasesScaleAcrossStepsThroughTheCollection) {
    kindtest::ScopedSchedulerKind backfill(SCHEDULER_BACKFILL);
    RecordingCollection collection;
    ScopedService<PreemptionService> preemption(&collection);
    RecordingScaleAcross releases(hooks_.calls);
    ScopedService<ScaleAcrossService> scale_across(&releases);
    RecordingCollection::seen().clear();
    cmStep* sa = step("sd1.4.0", STATE_IDLE, true);
    sa->stepVars()->flags |= StepVars::SCALE_ACROSS;
    step("sd1.4.1", STATE_IDLE, true);
    {
        LogCapture log(D_FULLDEBUG);
        MachineLock l(m_, "test");
        m_->schedd_down();
        EXPECT_TRUE(log.contains("Release resources held for scale-across step sd1.4.0\n"));
        EXPECT_FALSE(log.contains("scale-across step sd1.4.1"));
    }
    EXPECT_EQ(RecordingCollection::seen(), (std::vector<std::string>{"terminate sd1.4.0", "post sd1.4.0 7"}));
    EXPECT_EQ(hooks_.calls[0], "release sd1.4.0");
}

TEST_F(ScheddStateTest, CheckScheddClearsTheResyncOnlyWhenDown) {
    cmStep* a = step("sd1.5.0", STATE_IDLE, true);
    cmStep* b = step("sd1.5.1", STATE_RUNNING, true);
    m_->setVersion(100, 100);
    m_->flags &= ~cmMachine::schedd_up;
    reset(22);
    EXPECT_EQ(m_->check_schedd(), 1);
    EXPECT_TRUE(m_->flags & cmMachine::verify_pending);
    EXPECT_TRUE(a->stepMarks & cmStep::MARK_VERIFY);
    {
        MachineLock l(m_, "test");
        m_->schedd_down();
    }
    EXPECT_EQ(m_->check_schedd(), 0);
    EXPECT_FALSE(m_->flags & cmMachine::verify_pending);
    EXPECT_FALSE(a->stepMarks & cmStep::MARK_VERIFY);
    EXPECT_FALSE(b->stepMarks & cmStep::MARK_VERIFY);
}

TEST_F(ScheddStateTest, CheckScheddWaitsForAStepLockWithoutTheMachineLock) {
    cmStep* a = step("sd1.6.0", STATE_IDLE, true);
    a->stepMarks |= cmStep::MARK_VERIFY;
    m_->flags |= cmMachine::verify_pending;
    a->contextLock(nullptr, "test");
    auto done = std::async(std::launch::async, [this] { return m_->check_schedd(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // check_schedd waits for the step; the machine's lock is free meanwhile.
    auto locked = std::async(std::launch::async, [this] {
        MachineLock l(m_, "test");
        return (m_->flags & cmMachine::verify_pending) != 0;
    });
    ASSERT_EQ(locked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(locked.get());
    a->contextUnLock(nullptr, "test");
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(done.get(), 0);
    EXPECT_FALSE(a->stepMarks & cmStep::MARK_VERIFY);
}

// A marked step that ends while the verification waits for "Update Queues"
// (the inactive queue terminates a finished job's steps on its own thread)
// has left the schedd's steps and is not ended a second time.
TEST_F(ScheddStateTest, VerifyLeavesAStepThatEndedMeanwhile) {
    cmStep* gone = step("sd1.8.0", STATE_COMPLETED, true);
    cmStep* kept = step("sd1.8.1", STATE_IDLE, true);
    reset(22);
    std::future<void> done;
    {
        UpdateQueuesLock uq("test");
        done = std::async(std::launch::async, [this] { m_->verify_steps(); });
        // Until the verification has its steps and waits for the lock.
        while (update_queues_lock().value() >= 0) std::this_thread::yield();
        gone->contextLock(nullptr, "test");
        gone->state = STATE_TERMINATED;
        m_->schedd_steppath.dequeue(const_cast<char*>(gone->id().c_str()));
        gone->contextUnLock(nullptr, "test");
    }
    done.get();
    EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"dequeue sd1.8.1", "enqueue sd1.8.1"}));
    EXPECT_EQ(kept->state, STATE_TERMINATED);
}

TEST_F(ScheddStateTest, VerifyTerminatesExactlyTheMarkedSteps) {
    kindtest::ScopedSchedulerKind backfill(SCHEDULER_BACKFILL);
    RecordingCollection collection;
    ScopedService<PreemptionService> preemption(&collection);
    RecordingScaleAcross releases(hooks_.calls);
    ScopedService<ScaleAcrossService> scale_across(&releases);
    RecordingCollection::seen().clear();
    cmStep* marked = step("sd1.7.0", STATE_IDLE, true);
    cmStep* resent = step("sd1.7.1", STATE_IDLE, true);
    cmStep* done = step("sd1.7.2", STATE_TERMINATED, false);
    m_->setVersion(100, 100);
    reset(22);
    resent->stepMarks &= ~cmStep::MARK_VERIFY;  // the schedd sent it again
    {
        LogCapture log;
        m_->verify_steps();
        EXPECT_EQ(log.count("state change"), 1u);
        EXPECT_TRUE(log.contains("ZV: Step sd1.7.0: state change Idle(old)->Idle(cur)->Terminated(new)\n")) << log.text();
    }
    EXPECT_EQ(marked->state, STATE_TERMINATED);
    EXPECT_EQ(marked->previousState, STATE_IDLE);
    EXPECT_EQ(resent->state, STATE_IDLE);
    EXPECT_EQ(done->state, STATE_TERMINATED);
    EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"dequeue sd1.7.0", "enqueue sd1.7.0", "dequeue sd1.7.2",
                                                      "enqueue sd1.7.2"}));
    EXPECT_EQ(RecordingCollection::seen(), (std::vector<std::string>{"terminate sd1.7.0", "post sd1.7.0 7",
                                                                     "terminate sd1.7.2", "post sd1.7.2 7"}));
    EXPECT_FALSE(m_->flags & cmMachine::verify_pending);
}

TEST(ScheddStateDeathTest, ScanCallbacksRefuseWrongArguments) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cmStep* s = new cmStep;
    s->get_ref("test");
    std::vector<Ref<cmStep>> v;
    int x = 0;
    EXPECT_EXIT(cmMachine::set_verify_on(nullptr, nullptr, nullptr), ::testing::ExitedWithCode(1),
                "Invalid entry to set_verify_on");
    EXPECT_EXIT(cmMachine::set_verify_off(s, &x, nullptr), ::testing::ExitedWithCode(1),
                "Invalid entry to set_verify_off");
    EXPECT_EXIT(cmMachine::add_verify_steps(s, nullptr, nullptr), ::testing::ExitedWithCode(1),
                "Invalid entry to add_verify_steps");
    EXPECT_EXIT(cmMachine::add_verify_steps(s, &v, &x), ::testing::ExitedWithCode(1),
                "Invalid entry to add_verify_steps");
    s->rel_ref("test");
}

}  // namespace

namespace {

TEST(ScheddOrders, MachineDownCarriesTheStepAndTheMachineNames) {
    cmStep* s = new cmStep;
    s->get_ref("test");
    s->setId("sched9.4.0");
    auto order = Ref<MachineDownCommand>::make("test", s, std::vector<string>{"nodeA", "nodeB"});
    s->rel_ref("test");  // the order holds its own
    EXPECT_EQ(order->command(), MACHINE_DOWN);
    NetRecordStream w(XDR_ENCODE);
    LogCapture log(D_FULLDEBUG);
    order->executeCommand(w);
    EXPECT_TRUE(log.contains("Sent MachineDown transaction for sched9.4.0\n"));
    // Nothing answers here: the missing acknowledgement is logged.
    EXPECT_TRUE(log.contains("Error receiving MachineDown ack from"));
    EXPECT_EQ(order->getStatus(), 0);
    std::string payload = zvtest::record_payload(w.memory_bytes());
    // The step id as a text element, the names as a text-array element.
    NetRecordStream e(XDR_ENCODE);
    StringElement id{string("sched9.4.0")};
    StringArrayElement names(std::vector<string>{"nodeA", "nodeB"});
    ASSERT_TRUE(id.route(e) && names.route(e) && e.endofrecord(TRUE));
    std::string body = zvtest::record_payload(e.memory_bytes());
    ASSERT_GE(payload.size(), body.size());
    EXPECT_EQ(payload.substr(payload.size() - body.size()), body);
}

}  // namespace
