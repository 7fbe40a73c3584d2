// The schedd's reports on a dispatched step, on a daemon whose steps came
// in as a schedd's new jobs: which states each report takes and what its
// state change makes of the step, its queues and its dispatch, and what a
// report that is stale or wrong leaves alone.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "../daemon/DaemonTestSupport.h"
#include "../records/SchedulerKindSupport.h"
#include "HandlerTestSupport.h"
#include "ScheddEnd.h"
#include "cm/daemon/TimedQueues.h"
#include "cm/handlers/Install.h"
#include "cm/handlers/JobReports.h"
#include "cm/handlers/ScheddResync.h"
#include "cm/handlers/SpoolMoves.h"
#include "cm/handlers/StepOrders.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/RecordServices.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/job/CkptUpdateData.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/job/SampleJobs.h"
#include "zvapi/model/job/StepVars.h"

using coretest::LogCapture;
using handlertest::RequestStream;

namespace {

// The daemon's own step services, with the orders about steps kept for the
// test instead of going to a schedd.
class KeptOrders : public CmStepSubsystems {
public:
    KeptOrders(cm& c) : CmStepSubsystems(c.queues, c.dispatch.work_pending) {
        set_wallclock_queues(&c.timed.wallclockhardqueue, &c.timed.wallclocksoftqueue);
    }
    ~KeptOrders() override {
        for (OutboundTransAction* t : orders) t->rel_ref("test");
    }
    void queue_step_order(cmStep*, cmMachine*, OutboundTransAction* t) override {
        t->get_ref("test");
        orders.push_back(t);
    }
    std::vector<OutboundTransAction*> orders;
};

// What a report reads after the step id and the dispatch time.
using Tail = std::function<void(ZvStream&)>;

class JobReportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Simulated time far ahead: the timed queues' own timers never wake
        // (a finished job is not dropped under the test).
        Clock::set_simulated(::time(nullptr) + 10 * 86400);
        ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 60\n",
                                        "default: type = machine\nsmall: type = class\nalice: type = user\n"
                                        "staff: type = group\n"));
        Machine::setAllocator(&cmMachine::alloccmMachine);
        c_ = std::make_unique<cm>();
        kept_ = std::make_unique<KeptOrders>(*c_);
        install_step_subsystems(kept_.get());
        int n = 0;
        StatusChangeRow* rows = status_change_rows(n);
        for (int i = 0; i < n; i++) saved_.push_back(rows[i].change);
        CommandTable t(263);
        RequestRows requests;
        requests.fill(&t);
        RequestBinder b(&t, requests);
        cmhandlers::bind_requests(b);
        schedd_ = machine("jr1");
        other_ = machine("jr2");
        node_ = machine("jrn1");
        spare_ = machine("jrn2");
        SampleJobs sj;
        sj.schedd = "jr1";
        sj.jobs = JOBS;
        RequestStream rs([&](ZvStream& w) { sj.route(w); });
        SimpleVector<cmJob*> list(0, 5);
        ASSERT_GT(c_->intake.receive_steps(rs.stream(), list, 7, schedd_), 0);
        {
            UpdateQueuesLock uq("test");
            c_->process_received_steps(list);
        }
        for (int i = 0; i < list.size(); i++) list[i]->rel_ref(nullptr);
        next();
        ASSERT_TRUE(step_);
        ASSERT_EQ(step_->state, STATE_IDLE);
    }
    // Moves on to the next step that no report has touched yet.
    void next() {
        if (used_ >= JOBS) zvexcept("the test used more than %d steps", JOBS);
        step_ = find_step(string::format("jr1.%d.0", used_++), "test");
    }
    void TearDown() override {
        int n = 0;
        StatusChangeRow* rows = status_change_rows(n);
        for (int i = 0; i < n; i++) rows[i].change = saved_[i];
        step_.reset();
        drop_all();
        install_step_subsystems(&c_->step_subsystems_);
        kept_.reset();
        c_.reset();
        for (cmMachine* m : {schedd_, other_, node_, spare_}) m->rel_ref("test");
        Clock::set_real();
    }
    // The daemon gives back what it holds: every step terminated as its
    // queues do, then every job out of the job tree.
    void drop_all() {
        std::vector<cmStep*> steps;
        c_->paths.global_steppath.do_scan([&](cmStep* s, void*, void*) { steps.push_back(s); }, nullptr, nullptr);
        for (cmStep* s : steps) {
            Ref<cmStep> held(s, "test");
            UpdateQueuesLock uq("test");
            StepLock l(*s, "test");
            c_->queues.dequeue_step(s);
            s->changeState(STATE_TERMINATED);
            c_->queues.enqueue_step(s);
        }
        std::vector<cmJob*> jobs;
        c_->paths.jobpath.do_scan([&](cmJob* j, void*, void*) { jobs.push_back(j); }, nullptr, nullptr);
        for (cmJob* j : jobs) c_->paths.jobpath.dequeue(const_cast<char*>(j->name().c_str()));
    }
    cmMachine* machine(const char* name) {
        auto* m = static_cast<cmMachine*>(Machine::find_machine(name, 1));
        m->cmInit(m->name());
        m->set_connected(1);
        m->flags |= cmMachine::schedd_up;
        return m;
    }
    // Puts the step into a state as the daemon would have it: dispatched
    // at 1000 to node_.
    void put(int state) {
        UpdateQueuesLock uq("test");
        StepLock l(*step_, "test");
        c_->queues.dequeue_step(step_.get());
        step_->state = state;
        step_->pendingState = state;
        step_->dispatchTime = 1000;
        if (state != STATE_IDLE) {
            UiList<Node>::cursor_t c = nullptr;
            Node* n = step_->nodes.list().next(c);
            NodeMachineList<ZvMachine>* l = node_machines<ZvMachine>(n, true);
            if (step_subsystems().node_machines(n).empty()) {
                auto* u = new NodeMachineUsage;
                l->insert_last(node_, u);
                u->count = 1;
            }
            step_->run_mach.assign({node_});
            step_->runMachineCount = 1;
            step_->firstRunMachine = node_;
        }
        c_->queues.enqueue_step(step_.get());
    }
    // The reports that carry a dispatch time after the step id (114, 98
    // and 99 carry the step id alone).
    static bool timed(int number) { return number != 114 && number != 179 && number != 98 && number != 99; }
    // Runs report `number` from `from` with the step id, dispatch time (for
    // a report that carries one) and tail; its status.
    int report(int number, int dispatched = 1000, Tail tail = nullptr, cmMachine* from = nullptr,
               int version = ZV_PROTOCOL_VERSION) {
        RequestStream rs([&](ZvStream& s) {
            string id = step_->id();
            s.route(id);
            if (timed(number)) s.route(dispatched);
            if (tail) tail(s);
        });
        rs.stream().setRouteFlag(number);
        rs.stream().setPeerVersion(version);
        // The handler of the number, as the driver builds it.
        Ref<InboundTransAction> t(make(number, rs.stream(), from ? from : schedd_), "test");
        t->arg = const_cast<RequestEntry*>(c_->requests().row(number));
        while (!t->reExecute()) {
        }
        Thread::loseControl();
        return t->getStatus();
    }
    static InboundTransAction* make(int number, ZvStream& s, Machine* m) {
        switch (number) {
            case 114: case 179: return new JobStartingInboundTransaction(s, m);
            case 9: case 175: return new JobStartedCommand(s, m);
            case 10: case 178: return new JobCompletedCommand(s, m);
            case 12: case 177: return new JobVacatedCommand(s, m);
            case 8: case 176: return new JobRemovedCommand(s, m);
            case 11: case 174: return new JobRejectedCommand(s, m);
            case 98: return new JobPreemptedInboundTransaction(s, m);
            case 99: return new JobResumedInboundTransaction(s, m);
        }
        return nullptr;
    }
    int apply() {
        WriteGuard sp(c_->machines.serverpath_lock);
        UpdateQueuesLock uq("test");
        return c_->processPendingStatusUpdates();
    }
    bool completed_queued() { return c_->queues.completedpath.contains(step_.get()); }

    std::unique_ptr<cm> c_;
    std::unique_ptr<KeptOrders> kept_;
    std::vector<StatusChange> saved_;
    cmMachine* schedd_ = nullptr;
    cmMachine* other_ = nullptr;
    cmMachine* node_ = nullptr;
    cmMachine* spare_ = nullptr;
    Ref<cmStep> step_;
    static constexpr int JOBS = 64;
    int used_ = 0;
};

Tail code(int c) {
    return [c](ZvStream& s) {
        int v = c;
        s.route(v);
    };
}
Tail name(const char* n) {
    return [n](ZvStream& s) {
        string v = n;
        s.route(v);
    };
}
Tail hold(int h) { return code(h); }

// Each report against each state it may meet: the state its change leaves.
TEST_F(JobReportsTest, EachReportMovesOnlyTheStatesItTakes) {
    struct Case {
        int number;
        int from;
        int to;
        Tail tail;
        const char* line;  // logged when the state is left alone
    } cases[] = {
        {114, STATE_PENDING, STATE_STARTING, nullptr, nullptr},
        {114, STATE_RESUME_PENDING, STATE_STARTING, nullptr, nullptr},
        {114, STATE_RUNNING, STATE_RUNNING, nullptr,
         "not found in pending or resume pending state by JobStarting command."},
        {9, STATE_PENDING, STATE_RUNNING, nullptr, nullptr},
        {9, STATE_STARTING, STATE_RUNNING, nullptr, nullptr},
        {9, STATE_RUNNING, STATE_RUNNING, nullptr, "not found in pending queue by JobStarted command."},
        {10, STATE_PENDING, STATE_COMPLETED, code(0), nullptr},
        {10, STATE_STARTING, STATE_COMPLETED, code(0), nullptr},
        {10, STATE_RUNNING, STATE_COMPLETED, code(0), nullptr},
        {10, STATE_REMOVE_PENDING, STATE_COMPLETED, code(0), nullptr},
        {10, STATE_VACATE_PENDING, STATE_COMPLETED, code(0), nullptr},
        {10, STATE_PREEMPTED, STATE_COMPLETED, code(0), nullptr},
        {10, STATE_PREEMPT_PENDING, STATE_COMPLETED, code(0), nullptr},
        {10, STATE_RESUME_PENDING, STATE_COMPLETED, code(0), nullptr},
        {12, STATE_RUNNING, STATE_IDLE, hold(0), nullptr},
        {12, STATE_PENDING, STATE_IDLE, hold(0), nullptr},
        {12, STATE_PREEMPTED, STATE_IDLE, hold(0), nullptr},
        {12, STATE_RESUME_PENDING, STATE_IDLE, hold(0), nullptr},
        {12, STATE_IDLE, STATE_IDLE, hold(0), "found neither pending, starting, running, vacate pending"},
        {8, STATE_RUNNING, STATE_REMOVED, nullptr, nullptr},
        {8, STATE_REMOVE_PENDING, STATE_CANCELED, nullptr, nullptr},
        {11, STATE_RUNNING, STATE_IDLE, name("jrn1"), nullptr},
        {11, STATE_STARTING, STATE_IDLE, name("jrn1"), nullptr},
        {11, STATE_IDLE, STATE_IDLE, name("jrn1"), "found to be not pending or running by JobRejected command."},
        {98, STATE_PREEMPT_PENDING, STATE_PREEMPTED, nullptr, nullptr},
        {98, STATE_RUNNING, STATE_RUNNING, nullptr,
         "not found in preempt pending state by JobPreempted command."},
        {99, STATE_RESUME_PENDING, STATE_RUNNING, nullptr, nullptr},
        {99, STATE_PREEMPTED, STATE_PREEMPTED, nullptr, "not found in resume pending state by JobResumed command."},
    };
    for (const Case& k : cases) {
        next();
        put(k.from);
        LogCapture log;
        report(k.number, 1000, k.tail);
        apply();
        EXPECT_EQ(step_->state, k.to) << k.number << " from " << Step::stateName(k.from);
        if (k.line) {
            EXPECT_TRUE(log.contains(k.line)) << k.number << "\n" << log.text();
        }
        EXPECT_EQ(c_->pendingStatusUpdates(), 0);
        // The relayed numbers are the same reports.
        int relayed = k.number == 114 ? 179 : k.number == 9 ? 175 : k.number == 10 ? 178 : 0;
        if (relayed && !k.line) {
            next();
            put(k.from);
            report(relayed, 1000, k.tail);
            apply();
            EXPECT_EQ(step_->state, k.to) << relayed;
        }
    }
}

// A report about another dispatch of the step (for the reports that compare
// it: 9, 10, 12 and 11), and a report from a machine that is not the step's
// schedd, change nothing.
TEST_F(JobReportsTest, StaleOrForeignReportsChangeNothing) {
    struct Case {
        int number;
        int from;
        Tail tail;
    } cases[] = {
        {114, STATE_PENDING, nullptr},     {9, STATE_PENDING, nullptr},          {10, STATE_RUNNING, code(0)},
        {12, STATE_RUNNING, hold(0)},      {8, STATE_RUNNING, nullptr},          {11, STATE_RUNNING, name("jrn1")},
        {98, STATE_PREEMPT_PENDING, nullptr}, {99, STATE_RESUME_PENDING, nullptr},
    };
    for (const Case& k : cases) {
        for (bool foreign : {false, true}) {
            if (!foreign && (!timed(k.number) || k.number == 8)) continue;
            next();
            put(k.from);
            LogCapture log;
            report(k.number, foreign ? 1000 : 999, k.tail, foreign ? other_ : nullptr);
            if (!foreign) {
                EXPECT_TRUE(log.contains("differs from dispatch time in command")) << k.number << "\n" << log.text();
            } else {
                EXPECT_TRUE(log.contains("refused: the step's schedd is jr1")) << k.number << "\n" << log.text();
            }
            EXPECT_EQ(c_->pendingStatusUpdates(), 0) << k.number;
            EXPECT_EQ(step_->pendingState, k.from) << k.number;
            apply();
            EXPECT_EQ(step_->state, k.from) << k.number;
            EXPECT_EQ(step_->dispatchTime, 1000) << k.number;
        }
    }
}

// The removed report reads a dispatch time and does not compare it: a step
// vacated meanwhile (its dispatch cleared) and then removed, or reported
// with an earlier dispatch, is still removed.
TEST_F(JobReportsTest, ARemovedReportOfAnEarlierDispatchIsTaken) {
    put(STATE_RUNNING);
    report(12, 1000, hold(0));
    apply();
    ASSERT_EQ(step_->dispatchTime, 0);
    {
        UpdateQueuesLock uq("test");
        StepLock l(*step_, "test");
        c_->queues.dequeue_step(step_.get());
        step_->changeState(STATE_REMOVE_PENDING);
        c_->queues.enqueue_step(step_.get());
    }
    LogCapture log;
    EXPECT_EQ(report(8, 1000), 1);
    EXPECT_FALSE(log.contains("differs from dispatch time in command")) << log.text();
    apply();
    EXPECT_EQ(step_->state, STATE_CANCELED);
    EXPECT_TRUE(completed_queued());
    next();
    put(STATE_RUNNING);
    report(8, 999);
    apply();
    EXPECT_EQ(step_->state, STATE_REMOVED);
}

// 114, 98 and 99 carry the step id alone: the record ends after it, and the
// report is answered and taken.
TEST_F(JobReportsTest, ReportsOfTheStepIdAloneAreTaken) {
    struct Case {
        int number, from, to;
    } cases[] = {{114, STATE_PENDING, STATE_STARTING},
                 {179, STATE_PENDING, STATE_STARTING},
                 {98, STATE_PREEMPT_PENDING, STATE_PREEMPTED},
                 {99, STATE_RESUME_PENDING, STATE_RUNNING}};
    for (const Case& k : cases) {
        next();
        put(k.from);
        RequestStream rs([&](ZvStream& s) {
            string id = step_->id();
            s.route(id);
        });
        rs.stream().setRouteFlag(k.number);
        Ref<InboundTransAction> t(make(k.number, rs.stream(), schedd_), "test");
        t->arg = const_cast<RequestEntry*>(c_->requests().row(k.number));
        while (!t->reExecute()) {
        }
        Thread::loseControl();
        EXPECT_EQ(t->getStatus(), 1) << k.number;
        int answer = -1;
        EXPECT_TRUE(rs.reply()->route(answer)) << k.number;
        EXPECT_EQ(answer, 1) << k.number;
        EXPECT_EQ(c_->pendingStatusUpdates(), 1) << k.number;
        apply();
        EXPECT_EQ(step_->state, k.to) << k.number;
    }
}

TEST_F(JobReportsTest, ACompletedStepIsFiledCompletedWithItsDispatchAndJobKeyGiven) {
    put(STATE_RUNNING);
    step_->jobKey = step_->createJobKey();
    ASSERT_GE(step_->jobKey, 0);
    report(10, 1000, code(0x300));
    EXPECT_EQ(step_->pendingState, STATE_COMPLETED);
    EXPECT_EQ(step_->state, STATE_RUNNING);  // until the update is applied
    EXPECT_EQ(step_->completionCode, 0);
    apply();
    EXPECT_EQ(step_->state, STATE_COMPLETED);
    EXPECT_EQ(step_->completionCode, 0x300);
    EXPECT_EQ(step_->dispatchTime, 0);
    EXPECT_EQ(step_->jobKey, -1);
    EXPECT_TRUE(completed_queued());
    // A second report of that dispatch no longer matches it.
    LogCapture log;
    report(10, 1000, code(0));
    EXPECT_TRUE(log.contains("differs from dispatch time in command"));
    EXPECT_EQ(c_->pendingStatusUpdates(), 0);
}

TEST_F(JobReportsTest, AnUnreadableCompletionCodeCompletesWith1000) {
    put(STATE_RUNNING);
    LogCapture log;
    EXPECT_EQ(report(10, 1000), 1);
    EXPECT_TRUE(log.contains("Cannot receive JobCompleted completion code for step jr1.0.0"));
    apply();
    EXPECT_EQ(step_->state, STATE_COMPLETED);
    EXPECT_EQ(step_->completionCode, 1000);
}

// Two completions of one dispatch queued before either is applied: each
// carries its own code, the first completes the step, the second is logged.
TEST_F(JobReportsTest, EachQueuedReportKeepsItsOwnValues) {
    put(STATE_RUNNING);
    report(10, 1000, code(7));
    report(10, 1000, code(9));
    EXPECT_EQ(c_->pendingStatusUpdates(), 2);
    LogCapture log;
    apply();
    EXPECT_EQ(step_->completionCode, 7);
    EXPECT_TRUE(log.contains("found neither pending, starting, running, preempted"));
}

TEST_F(JobReportsTest, HoldAndVacateSendsOneFlagsOrderThenVacates) {
    put(STATE_RUNNING);
    report(12, 1000, hold(1));
    apply();
    ASSERT_EQ(kept_->orders.size(), 1u);
    EXPECT_EQ(kept_->orders[0]->command(), 4);
    EXPECT_NE(dynamic_cast<JobFlagsCommand*>(kept_->orders[0]), nullptr);
    EXPECT_TRUE(step_->flags & Step::USER_HOLD);
    EXPECT_NE(step_->userHoldStartTime, 0);
    EXPECT_EQ(step_->dispatchTime, 0);
    EXPECT_TRUE(Step::isIdleLike(step_->state)) << step_->stateName();
    // A step already on user hold is vacated plainly.
    next();
    step_->flags |= Step::USER_HOLD;
    put(STATE_RUNNING);
    report(12, 1000, hold(1));
    apply();
    EXPECT_EQ(kept_->orders.size(), 1u);
    // A peer of version 201 sends no hold flag: its report is a plain vacate.
    next();
    put(STATE_RUNNING);
    EXPECT_EQ(report(12, 1000, nullptr, nullptr, 201), 1);
    apply();
    EXPECT_EQ(step_->state, STATE_IDLE);
    EXPECT_FALSE(step_->flags & Step::USER_HOLD);
    EXPECT_EQ(kept_->orders.size(), 1u);
}

TEST_F(JobReportsTest, ARejectKeepsTheMachineFromTheStepOnce) {
    put(STATE_RUNNING);
    report(11, 1000, name("jrn1"));
    apply();
    EXPECT_EQ(step_->state, STATE_IDLE);
    ASSERT_EQ(step_->rejectedMachines.count(), 1);
    UiList<RejectedStepMach>::cursor_t c = nullptr;
    RejectedStepMach* r = step_->rejectedMachines.next(c);
    EXPECT_EQ(r->machine(), node_);
    EXPECT_TRUE(c_->timed.rejectqueue.contains(r));
    // The same machine rejecting the next dispatch while the entry lasts:
    // logged, one entry.
    put(STATE_RUNNING);
    LogCapture log;
    report(11, 1000, name("jrn1"));
    apply();
    EXPECT_TRUE(log.contains("Job jr1.0.0 for machine jrn1 already in reject queue.")) << log.text();
    EXPECT_EQ(step_->rejectedMachines.count(), 1);
    EXPECT_EQ(step_->state, STATE_IDLE);
}

// A reject naming a machine the step was not sent to: a single-node step
// keeps its first machine away; a step of more nodes the named machine when
// the daemon knows it, else its only machine. A reject naming none keeps
// nothing. Each sends the step back to Idle.
TEST_F(JobReportsTest, ARejectNamingAMachineTheStepDoesNotUseKeepsTheRightOne) {
    struct Case {
        const char* name;
        bool multi_node;     // the step's node may take two machines
        bool two_assigned;   // the step was sent to jrn1 and jrn2
        const char* kept;    // the machine kept away, or none
    } cases[] = {
        {"jrn2", false, false, "jrn1"},
        {"nosuchhost", false, false, "jrn1"},
        {"", false, false, nullptr},
        {"jr2", true, false, "jr2"},
        {"nosuchhost", true, false, "jrn1"},
        {"nosuchhost", true, true, nullptr},
    };
    for (const Case& k : cases) {
        next();
        put(STATE_RUNNING);
        if (k.multi_node) {
            UiList<Node>::cursor_t c = nullptr;
            step_->nodes.list().next(c)->maxInstances = 2;
        }
        if (k.two_assigned) step_->run_mach.assign({node_, spare_});
        LogCapture log;
        report(11, 1000, name(k.name));
        apply();
        const std::string what = std::string(k.name) + (k.multi_node ? " multi" : "") + (k.two_assigned ? " two" : "");
        EXPECT_EQ(step_->state, STATE_IDLE) << what;
        if (!k.kept) {
            EXPECT_EQ(step_->rejectedMachines.count(), 0) << what;
        } else {
            ASSERT_EQ(step_->rejectedMachines.count(), 1) << what;
            UiList<RejectedStepMach>::cursor_t c = nullptr;
            EXPECT_EQ(step_->rejectedMachines.next(c)->machine()->name(), k.kept) << what;
        }
        if (*k.name) {
            EXPECT_TRUE(log.contains("in list of assigned machines for step " + step_->id().str())) << what;
        }
    }
}

TEST_F(JobReportsTest, RemovedReports) {
    struct Case {
        int from, to;
        bool completed_queued;
    } cases[] = {
        {STATE_RUNNING, STATE_REMOVED, true},
        {STATE_REMOVE_PENDING, STATE_CANCELED, true},
    };
    for (const Case& k : cases) {
        next();
        put(k.from);
        step_->completionDate = 0;
        report(8);
        apply();
        EXPECT_EQ(step_->state, k.to);
        EXPECT_EQ(completed_queued(), k.completed_queued);
        EXPECT_NE(step_->completionDate, 0);
        EXPECT_EQ(step_->dispatchTime, 0);
    }
    // A Removed step is made Canceled, a Completed one left alone.
    int64_t when = step_->completionDate;
    {
        UpdateQueuesLock uq("test");
        step_->state = STATE_REMOVED;
    }
    report(8, 0);
    apply();
    EXPECT_EQ(step_->state, STATE_CANCELED);
    EXPECT_EQ(step_->completionDate, when);
}

TEST_F(JobReportsTest, PreemptedAndResumed) {
    kindtest::ScopedSchedulerKind backfill(SCHEDULER_BACKFILL);
    const int64_t t0 = Clock::now();
    put(STATE_PREEMPT_PENDING);
    step_->expectedEndTime = static_cast<int32_t>(t0 + 1000);
    step_->softLimitEndTime = static_cast<int32_t>(t0 + 500);
    report(98);
    apply();
    EXPECT_EQ(step_->state, STATE_PREEMPTED);
    EXPECT_EQ(step_->preemptionTime, t0);
    Clock::advance(std::chrono::seconds(600));
    put(STATE_RESUME_PENDING);
    report(99);
    apply();
    EXPECT_EQ(step_->state, STATE_RUNNING);
    EXPECT_EQ(step_->expectedEndTime, t0 + 1600);
    EXPECT_EQ(step_->softLimitEndTime, t0 + 1100);
    // A data-staging step stays Preempt Pending.
    next();
    put(STATE_PREEMPT_PENDING);
    step_->stepVars()->flags |= StepVars::DSTG_INBOUND;
    LogCapture log;
    report(98);
    apply();
    EXPECT_EQ(step_->state, STATE_PREEMPT_PENDING);
    EXPECT_TRUE(log.contains("cannot be preempted since it is data stage step."));
    step_->stepVars()->flags &= ~StepVars::DSTG_INBOUND;
}

// Outside backfill a resume moves no end time.
TEST_F(JobReportsTest, AResumeOutsideBackfillKeepsTheEndTimes) {
    kindtest::ScopedSchedulerKind hold(SCHEDULER_HOLD_AND_DEFER);
    put(STATE_RESUME_PENDING);
    step_->preemptionTime = 1;
    step_->expectedEndTime = 5000;
    report(99);
    apply();
    EXPECT_EQ(step_->state, STATE_RUNNING);
    EXPECT_EQ(step_->expectedEndTime, 5000);
}

}  // namespace

namespace {

// A checkpoint's end moves the step's end times by its duration at once; a
// record that cannot be read is not answered.
TEST_F(JobReportsTest, ACheckpointEndMovesTheEndTimesAtOnce) {
    put(STATE_RUNNING);
    step_->expectedEndTime = 10000;
    step_->softLimitEndTime = 9000;
    auto run = [&](RequestStream& rs) {
        rs.stream().setRouteFlag(93);
        Ref<CmCkptUpdateInboundTransaction> t(new CmCkptUpdateInboundTransaction(rs.stream(), node_), "test");
        t->arg = const_cast<RequestEntry*>(request_entry(93));
        while (!t->reExecute()) {
        }
        Thread::loseControl();
        return t->getStatus();
    };
    RequestStream rs([&](ZvStream& s) {
        CkptUpdateData d;
        d.event = CkptUpdateData::CKPT_END;
        d.stepId = step_->id();
        d.startTime = 100;
        d.endTime = 400;
        Element* e = &d;
        s.route(e);
    });
    EXPECT_EQ(run(rs), 1);
    EXPECT_TRUE(rs.replied());
    EXPECT_EQ(step_->expectedEndTime, 10300);
    EXPECT_EQ(step_->softLimitEndTime, 9300);
    EXPECT_EQ(step_->state, STATE_RUNNING);
    RequestStream bad([](ZvStream& s) {
        int junk = 7;
        s.route(junk);
    });
    EXPECT_EQ(run(bad), 0);
    EXPECT_FALSE(bad.replied());
    EXPECT_EQ(step_->expectedEndTime, 10300);
}

// A flood of starting reports (114) for an idle step changes nothing and
// writes its lines through the limiter: the report's line and the refusal
// once each, not once a report.
TEST_F(JobReportsTest, RepeatedReportsThatChangeNothingWriteABoundedLog) {
    put(STATE_IDLE);
    LogCapture log;
    for (int i = 0; i < 50; i++) {
        report(114);
        apply();
    }
    EXPECT_EQ(step_->state, STATE_IDLE);
    EXPECT_LE(log.count("not found in pending or resume pending state by JobStarting command."), 2u) << log.text();
    EXPECT_LE(log.count("Starting from Schedd"), 2u) << log.text();
}

// A checkpoint update changes the step only when it comes from a machine of
// the step or its schedd, with a known event and times within range.
TEST_F(JobReportsTest, ACheckpointUpdateFromAStrangerOrWithWildTimesChangesNothing) {
    put(STATE_RUNNING);
    const int now = static_cast<int>(Clock::now());
    struct Case {
        const char* what;
        cmMachine* from;
        int event;
        int start, end;
        int moved;  // expected end time moved by
    } cases[] = {
        {"from the step's machine", node_, CkptUpdateData::CKPT_END, now - 500, now - 200, 300},
        {"from the step's schedd", schedd_, CkptUpdateData::CKPT_END, now - 500, now - 400, 100},
        {"from a machine that runs neither", spare_, CkptUpdateData::CKPT_END, now - 500, now - 200, 0},
        {"an end at the largest time", node_, CkptUpdateData::CKPT_END, 1, 2147483647, 0},
        {"an end before its start", node_, CkptUpdateData::CKPT_END, now - 100, now - 500, 0},
        {"a negative start", node_, CkptUpdateData::CKPT_END, -5, now - 100, 0},
        {"an unknown event", node_, 77, now - 500, now - 200, 0},
    };
    for (const Case& k : cases) {
        step_->expectedEndTime = 10000;
        step_->softLimitEndTime = 9000;
        RequestStream rs([&](ZvStream& s) {
            CkptUpdateData d;
            d.event = k.event;
            d.stepId = step_->id();
            d.startTime = k.start;
            d.endTime = k.end;
            Element* e = &d;
            s.route(e);
        });
        rs.stream().setRouteFlag(93);
        LogCapture log;
        Ref<CmCkptUpdateInboundTransaction> t(new CmCkptUpdateInboundTransaction(rs.stream(), k.from), "test");
        t->arg = const_cast<RequestEntry*>(request_entry(93));
        while (!t->reExecute()) {
        }
        Thread::loseControl();
        EXPECT_EQ(step_->expectedEndTime, 10000 + k.moved) << k.what;
        EXPECT_EQ(step_->softLimitEndTime, 9000 + k.moved) << k.what;
        EXPECT_EQ(log.contains("refused the checkpoint update"), k.moved == 0) << k.what << log.text();
    }
}

}  // namespace

namespace {

// A schedd's spool move (156): who may move which job where, and the move
// itself, which files the job's steps under the new schedd.
class SpoolMoveTest : public JobReportsTest {
protected:
    // Runs request 156 from `from`; the answer (-1 when none was written).
    int move(const char* job, const char* old_host, const char* new_host, cmMachine* from) {
        RequestStream rs([&](ZvStream& s) {
            string j = job, o = old_host, n = new_host;
            s.route(j);
            s.route(o);
            s.route(n);
        });
        rs.stream().setRouteFlag(156);
        Ref<MoveSpoolJobsInboundTransaction> t(new MoveSpoolJobsInboundTransaction(rs.stream(), from), "test");
        t->arg = const_cast<RequestEntry*>(c_->requests().row(156));
        while (!t->reExecute()) {
        }
        Thread::loseControl();
        if (!rs.replied()) return -1;
        int v = -1;
        rs.reply()->route(v);
        return v;
    }
    bool holds(cmMachine* m, cmStep* s) {
        return bool(Ref<cmStep>::adopt(m->schedd_steppath.find(const_cast<char*>(s->id().c_str())), "test"));
    }
};

TEST_F(SpoolMoveTest, OnlyTheNewScheddMovesAJobOfAKnownFencedSchedd) {
    struct Case {
        const char* what;
        bool old_fenced, new_fenced;
        const char* job;
        const char* old_host;
        const char* new_host;
        bool from_new;
        int answer;
    } cases[] = {
        {"an old schedd that is not fenced, before anything else", false, false, "nosuchjob", "jr1", "nosuch", true, 4},
        {"a new schedd that is unknown", true, false, "jr1.0", "jr1", "nosuch", true, 3},
        {"a new schedd that is fenced", true, true, "jr1.0", "jr1", "jr2", true, 5},
        {"a sender that is not the new schedd", true, false, "jr1.0", "jr1", "jr2", false, 6},
        {"a job that is unknown", true, false, "jr1.999", "jr1", "jr2", true, 2},
        {"a job that is not the old schedd's", true, false, "jr1.0", "jrn1", "jr2", true, 4},
    };
    for (const Case& k : cases) {
        schedd_->schedd_fenced = k.old_fenced;
        node_->schedd_fenced = k.old_fenced;
        other_->schedd_fenced = k.new_fenced;
        EXPECT_EQ(move(k.job, k.old_host, k.new_host, k.from_new ? other_ : schedd_), k.answer) << k.what;
        EXPECT_EQ(step_->scheddMachine.get(), schedd_) << k.what;
        EXPECT_TRUE(holds(schedd_, step_.get())) << k.what;
    }
    schedd_->schedd_fenced = node_->schedd_fenced = other_->schedd_fenced = 0;
}

// An old schedd the daemon has no machine object for does not stop the
// move of a job that names it.
TEST_F(SpoolMoveTest, AnUnknownOldScheddDoesNotStopTheMove) {
    Ref<cmJob> j = Ref<cmJob>::adopt(c_->paths.jobpath.find(const_cast<char*>("jr1.0")), "test");
    ASSERT_TRUE(j);
    j->scheddHost = "gonehost";
    EXPECT_EQ(move("jr1.0", "gonehost", "jr2", other_), 1);
    EXPECT_EQ(step_->scheddMachine.get(), other_);
    EXPECT_TRUE(holds(other_, step_.get()));
    EXPECT_FALSE(holds(schedd_, step_.get()));
    EXPECT_EQ(j->scheddHost, "jr2");
}

// A name longer than the wire's bound on names is refused before anything
// is looked up: no answer, nothing moved.
TEST_F(SpoolMoveTest, ANameBeyondTheBoundIsRefused) {
    schedd_->schedd_fenced = 1;
    const std::string huge(NetStream::MAX_NAME + 1, 'h');
    const struct {
        const char* what;
        std::string job, old_host, new_host;
    } cases[] = {
        {"job id", huge, "jr1", "jr2"},
        {"old schedd", "jr1.0", huge, "jr2"},
        {"new schedd", "jr1.0", "jr1", huge},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(move(k.job.c_str(), k.old_host.c_str(), k.new_host.c_str(), other_), -1) << k.what;
        EXPECT_EQ(step_->scheddMachine.get(), schedd_) << k.what;
    }
    schedd_->schedd_fenced = 0;
}

TEST_F(SpoolMoveTest, AMovedJobsStepsAreFiledUnderTheNewSchedd) {
    schedd_->schedd_fenced = 1;
    ASSERT_EQ(step_->id(), "jr1.0.0");
    EXPECT_EQ(move("jr1.0", "jr1", "jr2", other_), 1);
    EXPECT_EQ(step_->scheddMachine.get(), other_);
    EXPECT_TRUE(holds(other_, step_.get()));
    EXPECT_FALSE(holds(schedd_, step_.get()));
    EXPECT_EQ(step_->job_rec()->scheddHost, "jr2");
    EXPECT_EQ(step_->state, STATE_IDLE);
    EXPECT_TRUE(step_->stepMarks & cmStep::MARK_QUEUED);
    // The other jobs stay where they were.
    Ref<cmStep> other = find_step("jr1.1.0", "test");
    EXPECT_EQ(other->scheddMachine.get(), schedd_);
    schedd_->schedd_fenced = 0;
}

}  // namespace

namespace {

// The send-all-jobs order (25, 181) against a schedd at the other end of a
// socket pair: the schedd's answer is filed like new jobs, and the steps it
// does not name end.
class SendAllJobsTest : public JobReportsTest {
protected:
    // Marks the schedd's steps for verification, as its reset does.
    void mark_for_verification() {
        for (Ref<cmStep>& st : schedd_->schedd_steps("test")) cmMachine::set_verify_on(st.get(), nullptr, nullptr);
        MachineLock l(schedd_, "test");
        schedd_->flags |= cmMachine::verify_pending;
    }
    // Runs order `number`; the schedd reads the order's record (for 181 the
    // cluster name into `cluster`) and answers with `answer`'s jobs. The
    // order's status.
    int send_all(int number, const SampleJobs& answer, std::string* cluster = nullptr) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        NetRecordStream cm_side(new FileDesc(sv[0]), NetRecordStream::TRANSPORT_UNIX);
        cm_side.set_timeout(20);
        std::thread peer([fd = sv[1], number, &answer, cluster] {
            NetRecordStream r(new FileDesc(fd), NetRecordStream::TRANSPORT_UNIX);
            r.set_timeout(20);
            r.decode();
            r.skiprecord();
            if (number == 181) {
                string name("unread");
                r.route(name);
                if (cluster) *cluster = name.str();
            }
            // Waits for the end of the order's record (25's is empty): a
            // schedd that answered and closed first would fail its write.
            r.skiprecord();
            r.encode();
            answer.route(r);
            r.endofrecord(TRUE);
        });
        ordertest::Probe<SendAllJobsCommand> order(number, &c_->context());
        order.queued_machine = schedd_;
        int status = order.run(cm_side);
        peer.join();
        return status;
    }
    Ref<cmStep> last_step() { return find_step(string::format("jr1.%d.0", JOBS - 1), "test"); }
};

// The schedd's answer names all its jobs but the last: the steps it names
// are confirmed (their marks cleared), the one it does not is terminated,
// and the resynchronisation is over.
TEST_F(SendAllJobsTest, TheAnswerIsFiledAndTheUnconfirmedStepsEnd) {
    mark_for_verification();
    Ref<cmStep> last = last_step();
    SampleJobs sj;
    sj.schedd = "jr1";
    sj.jobs = JOBS - 1;
    EXPECT_EQ(send_all(25, sj), 1);
    EXPECT_EQ(step_->state, STATE_IDLE);
    EXPECT_FALSE(step_->stepMarks & cmStep::MARK_VERIFY);
    EXPECT_EQ(last->state, STATE_TERMINATED);
    EXPECT_FALSE(schedd_->flags & cmMachine::verify_pending);
}

// The remote form names this cluster first ("" without a multicluster
// setup); an answer without jobs ends every step of the schedd.
TEST_F(SendAllJobsTest, TheRemoteFormNamesTheClusterFirst) {
    mark_for_verification();
    SampleJobs none;
    none.schedd = "jr1";
    none.jobs = 0;
    std::string cluster = "unset";
    EXPECT_EQ(send_all(181, none, &cluster), 1);
    EXPECT_EQ(cluster, "");
    EXPECT_EQ(step_->state, STATE_TERMINATED);
    EXPECT_FALSE(schedd_->flags & cmMachine::verify_pending);
}

// A schedd that closed its end before the order was written: the order
// fails (status 0, to be sent again) and says so.
TEST_F(SendAllJobsTest, AnOrderThatCannotBeSentIsLogged) {
    mark_for_verification();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[1]);
    NetRecordStream cm_side(new FileDesc(sv[0]), NetRecordStream::TRANSPORT_UNIX);
    cm_side.set_timeout(20);
    LogCapture log;
    ordertest::Probe<SendAllJobsCommand> order(25, &c_->context());
    order.queued_machine = schedd_;
    EXPECT_EQ(order.run(cm_side), 0);
    EXPECT_TRUE(log.contains("Failed to send transaction to jr1")) << log.text();
    EXPECT_TRUE(step_->stepMarks & cmStep::MARK_VERIFY);
}

// A schedd that went down while its answer was read: nothing is filed or
// ended, and the order is not sent again (status 1); its marks are cleared.
TEST_F(SendAllJobsTest, AnAnswerOfAScheddThatWentDownIsNotFiled) {
    mark_for_verification();
    {
        MachineLock l(schedd_, "test");
        schedd_->flags &= ~cmMachine::schedd_up;
    }
    SampleJobs sj;
    sj.schedd = "jr1";
    sj.jobs = 1;
    LogCapture log;
    EXPECT_EQ(send_all(25, sj), 1);
    EXPECT_TRUE(log.contains("Not continuing SendAllJobs because schedd on jr1 went down.")) << log.text();
    EXPECT_EQ(last_step()->state, STATE_IDLE);
    EXPECT_FALSE(step_->stepMarks & cmStep::MARK_VERIFY);
    EXPECT_FALSE(schedd_->flags & cmMachine::verify_pending);
    EXPECT_EQ(SendAllJobsCommand().reInit(), 0);
}

}  // namespace
