// The schedd-report base with a report of its own: what it reads and
// acknowledges, the checks before it queues the state change (the step's
// own schedd, the dispatch time, the report's own test), and the row the
// change is applied by.
#include "../daemon/DaemonTestSupport.h"
#include "HandlerTestSupport.h"
#include "cm/daemon/StatusChanges.h"
#include "cm/handlers/ScheddReport.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/LimitedLogCheck.h"
#include "zvapi/core/Thread.h"

using coretest::LogCapture;
using handlertest::RequestStream;

namespace {

std::vector<std::string> worked;
bool takes = true;

// A report of the started form: the step id and the dispatch time; it
// announces Running.
class TestReport : public ScheddReport {
public:
    TestReport(ZvStream& s, Machine* m) : ScheddReport(s, m, form) {}
    static void do_work(cmStep* s, const StatusUpdate&) { worked.push_back(s->id().str() + ":" + s->stateName(s->pendingState)); }

private:
    static constexpr Form form = {"JobStarted", Form::CHECKED, STATE_RUNNING};
    bool take(cmStep& s, StatusUpdate&) override {
        EXPECT_EQ(s.pendingState, STATE_IDLE);
        return takes;
    }
};

RequestStream report(const char* id, int dispatched, bool with_time = true) {
    return RequestStream([&](ZvStream& s) {
        string i = id;
        s.route(i);
        if (with_time) s.route(dispatched);
    });
}

class ScheddReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 60\n", "default: type = machine\n"));
        Machine::setAllocator(&cmMachine::alloccmMachine);
        own_ = machine("rs1");
        other_ = machine("rs2");
        step_ = new cmStep;
        step_->get_ref("test");
        step_->setId("rs1.1.0");
        step_->scheddMachine.set(own_, "test");
        step_->dispatchTime = 1000;
        c_.paths.global_steppath.enqueue(step_, const_cast<char*>(step_->id().c_str()));
        worked.clear();
        takes = true;
        int n = 0;
        StatusChangeRow* rows = status_change_rows(n);
        for (int i = 0; i < n; i++) saved_.push_back(rows[i].change);
    }
    void TearDown() override {
        int n = 0;
        StatusChangeRow* rows = status_change_rows(n);
        for (int i = 0; i < n; i++) rows[i].change = saved_[i];
        c_.paths.global_steppath.dequeue(const_cast<char*>(step_->id().c_str()));
        step_->rel_ref("test");
        for (cmMachine* m : {own_, other_}) m->rel_ref("test");
    }
    cmMachine* machine(const char* name) {
        auto* m = static_cast<cmMachine*>(Machine::find_machine(name, 1));
        m->cmInit(m->name());
        m->set_connected(1);  // its contact changes nothing
        return m;
    }
    // Runs the report as request `number` from `from`; its status.
    int run(RequestStream& rs, int number, cmMachine* from) {
        rs.stream().setRouteFlag(number);
        Ref<TestReport> t(new TestReport(rs.stream(), from), "test");
        t->arg = const_cast<RequestEntry*>(c_.requests().row(number));
        while (!t->reExecute()) {
        }
        Thread::loseControl();
        return t->getStatus();
    }
    int ack(RequestStream& rs) { return rs.reply_int(); }
    void apply() {
        WriteGuard sp(c_.machines.serverpath_lock);
        UpdateQueuesLock uq("test");
        c_.processPendingStatusUpdates();
    }

    cm c_;
    cmMachine* own_ = nullptr;
    cmMachine* other_ = nullptr;
    cmStep* step_ = nullptr;
    std::vector<StatusChange> saved_;
};

TEST_F(ScheddReportTest, TheStepsScheddQueuesTheChangeOnItsRow) {
    status_change_row(CMD_JOB_STARTED)->change = &TestReport::do_work;
    int refs = step_->display_ref();
    // The plain report and its relayed form queue the same update.
    for (int number : {9, 175}) {
        LogCapture log;
        RequestStream rs = report("rs1.1.0", 1000);
        EXPECT_EQ(run(rs, number, own_), 1) << number;
        EXPECT_EQ(ack(rs), 1) << number;
        EXPECT_TRUE(log.contains("ZV: Step rs1.1.0: Running from Schedd")) << log.text();
        EXPECT_EQ(step_->pendingState, STATE_RUNNING);
        EXPECT_EQ(c_.pendingStatusUpdates(), 1);
        EXPECT_EQ(step_->display_ref(), refs + 1);  // the update holds one
        apply();
        EXPECT_EQ(worked, (std::vector<std::string>{"rs1.1.0:Running"})) << number;
        EXPECT_EQ(step_->display_ref(), refs);
        worked.clear();
        step_->pendingState = STATE_IDLE;
    }
}

// A refused report is acknowledged (the schedd waits for it) and changes
// nothing: no pending state, no update, no reference kept.
TEST_F(ScheddReportTest, RefusedReportsChangeNothing) {
    struct Case {
        const char* what;
        const char* id;
        int dispatched;
        bool from_own;
        bool takes;
        const char* line;
    } cases[] = {
        {"from a machine that is not the step's schedd", "rs1.1.0", 1000, false, true,
         "JobStarted command for step rs1.1.0 from rs2 refused: the step's schedd is rs1."},
        {"of another dispatch", "rs1.1.0", 999, true, true,
         "Step rs1.1.0 dispatch time, "},
        {"of a step it does not know", "rs1.9.0", 1000, true, true,
         "Step rs1.9.0 not found by JobStarted command."},
        {"that the step does not take", "rs1.1.0", 1000, true, false, nullptr},
    };
    int refs = step_->display_ref();
    for (const Case& k : cases) {
        takes = k.takes;
        LogCapture log;
        RequestStream rs = report(k.id, k.dispatched);
        run(rs, 9, k.from_own ? own_ : other_);
        EXPECT_EQ(ack(rs), 1) << k.what;
        if (k.line) {
            EXPECT_TRUE(log.contains(k.line)) << k.what << "\n" << log.text();
        }
        EXPECT_FALSE(log.contains("from Schedd")) << k.what;
        EXPECT_EQ(step_->pendingState, STATE_IDLE) << k.what;
        EXPECT_EQ(c_.pendingStatusUpdates(), 0) << k.what;
        EXPECT_EQ(step_->display_ref(), refs) << k.what;
    }
    // The dispatch-time line names both times.
    LogCapture log;
    RequestStream rs = report("rs1.1.0", 0);
    run(rs, 9, own_);
    EXPECT_TRUE(log.contains("differs from dispatch time in command, UNKNOWN.")) << log.text();
}

// A schedd that repeats a refused report writes one line per interval.
TEST_F(ScheddReportTest, RefusalsRepeatedAreLimited) {
    auto once = [&] {
        RequestStream rs = report("rs1.1.0", 999);
        run(rs, 9, own_);
    };
    EXPECT_TRUE(coretest::floods_limited(once, "Step rs1.1.0 dispatch time, ", "local"));
    EXPECT_EQ(c_.pendingStatusUpdates(), 0);
}

TEST_F(ScheddReportTest, AReportThatCannotBeReadIsNotAcknowledged) {
    struct Case {
        const char* what;
        RequestStream rs;
        const char* line;
    } cases[] = {
        {"no step id", RequestStream([](ZvStream&) {}), "Cannot receive stepid for JobStarted command"},
        {"no dispatch time", report("rs1.1.0", 0, false),
         "Cannot receive dispatch_time for step rs1.1.0 JobStarted command"},
    };
    for (Case& k : cases) {
        LogCapture log;
        EXPECT_EQ(run(k.rs, 9, own_), 0) << k.what;
        EXPECT_FALSE(k.rs.replied()) << k.what;
        EXPECT_TRUE(log.contains(k.line)) << k.what << "\n" << log.text();
        EXPECT_EQ(c_.pendingStatusUpdates(), 0) << k.what;
    }
}

// Report classes named as the rows name their handlers (binding checks it).
namespace bound {
struct JobStartedCommand : TestReport {
    static constexpr AllCommands requests[] = {CMD_REMOTE_JOB_STARTED};
    using TestReport::TestReport;
};
struct JobNewCommand : TestReport {
    static constexpr AllCommands requests[] = {CMD_JOB_NEW};
    using TestReport::TestReport;
};
}  // namespace bound

TEST_F(ScheddReportTest, BindReportPutsTheHandlerAndItsChangeOnTheRows) {
    CommandTable t(263);
    RequestRows rows;
    rows.fill(&t);
    RequestBinder b(&t, rows);
    status_change_row(CMD_JOB_STARTED)->change = nullptr;
    bind_report<bound::JobStartedCommand>(b);
    EXPECT_EQ(status_change_row(CMD_JOB_STARTED)->change, &TestReport::do_work);
    EXPECT_EQ(t.get(175)->run, &CommandDriver<bound::JobStartedCommand>::run);
    EXPECT_EQ(t.get(9)->run, &CommandDriver<UnbuiltRequest>::run);
    // A number that queues no update takes no report.
    bind_report<bound::JobNewCommand>(b);
    EXPECT_EQ(t.get(7)->run, &CommandDriver<UnbuiltRequest>::run);
    EXPECT_EQ(rows.faults(), (std::vector<string>{
                                 "JobNewCommand is a report, bound at JobNew (7), which queues no update.",
                                 "JobStarted (9) names JobStartedCommand, which is bound at 175 but not here.",
                             }));
}

}  // namespace
