// Step initialisation, its context and its system priority.
#include "StepOpsTestSupport.h"

using namespace steptest;

namespace {
class StepPriority : public StepOpsTest {};
}  // namespace

// Each row plants an arriving state, runs initialize() once and then reads back what it linked and
// computed. The pending states settle on the state they were heading for, while STATE_IDLE and
// STATE_HOLD pass through unchanged.
TEST_F(StepPriority, InitializeLinksSettlesAndPrioritises) {
    struct Case {
        int arriving, settled;
        // True exactly in the rows where settled differs from arriving, so a step that keeps its
        // state must not log a change.
        bool logged;
    } cases[] = {
        {STATE_PENDING, STATE_STARTING, true},          {STATE_COMPLETE_PENDING, STATE_RUNNING, true},
        {STATE_REJECT_PENDING, STATE_RUNNING, true},    {STATE_REMOVE_PENDING, STATE_REMOVED, true},
        {STATE_IDLE_15, STATE_IDLE, true},              {STATE_IDLE, STATE_IDLE, false},
        {STATE_HOLD, STATE_HOLD, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "h." + std::to_string(++n);
        cmJob* j = make_job(name.c_str(), 1);
        cmStep* s = step_of(j);
        s->state = c.arriving;
        coretest::LogCapture log(D_ALWAYS);
        // GlobalStepCnt is shared by all steps and keeps growing from row to row, so it is read
        // just before initialize() and compared with an offset of one, not with a fixed number.
        int before = cmStep::GlobalStepCnt;
        s->initialize();
        EXPECT_EQ(s->state, c.settled) << c.arriving;
        EXPECT_EQ(log.contains(": state change "), c.logged) << c.arriving;
        EXPECT_EQ(s->stepSequence, before + 1);
        EXPECT_NE(s->stepMarks & cmStep::MARK_INITIALIZED, 0u);
        EXPECT_NE(s->stepMarks & cmStep::MARK_JUST_ARRIVED, 0u);  // backfill scheduler
        EXPECT_EQ(s->queuedState, -1);
        EXPECT_EQ(s->jobQueueDate, 5000);
        EXPECT_EQ(s->queueOrderDate, 5000);
        ASSERT_TRUE(s->scheddMachine);
        EXPECT_EQ(FakeSubsystems::fake(s->scheddMachine.get())->name, "schedd1");
        EXPECT_EQ(s->job_rec(), j);
        ASSERT_NE(s->userRec, nullptr);
        EXPECT_EQ(s->userRec->name, "alice");
        EXPECT_EQ(s->groupRec->name, "staff");
        ASSERT_NE(s->classRec, nullptr);
        EXPECT_EQ(s->classRec->name, "small");
        EXPECT_NE(s->userClassRec, nullptr);
        EXPECT_NE(s->groupClassRec, nullptr);
        EXPECT_EQ(s->userPriority, 7);
        EXPECT_EQ(s->groupPriority, 3);
        EXPECT_EQ(s->classPriority, 11);
        // QDate is relative to the start time held by the indexes, while jobQueueDate above stays
        // absolute at 5000.
        EXPECT_EQ(s->QDate, static_cast<int32_t>(5000 - indexes().startTime()));
        // 100 - 0 queued + the group's step count so far.
        EXPECT_EQ(s->sysprio, 100 + s->groupRec->step_count);
        // The group's count on the line above is read after initialize(), so the priority has to
        // rest on the same count that initialize() leaves behind.
        EXPECT_EQ(s->computedSysprio, s->sysprio);
        EXPECT_GT(s->arrivalMicros, 0.0);
    }
    // Every row adds one step for the same user, so after seven rows alice's count is 7. A step
    // counted twice or not at all shows up here.
    EXPECT_EQ(svc_.users["alice"]->step_count, n);
}

// The nodes come out by descending value, and equal values keep their list order: {2, 5, 5, 1}
// gives indexes 1 and 2 for the fives, then 0, then 3.
TEST_F(StepPriority, DependencyAndTaskGeometryOrderTheNodes) {
    cmJob* j = make_job("h.1", 1, {2, 5, 5, 1});
    cmStep* s = step_of(j);
    // Dependency text and geometry must be in place before initialize(), which derives the
    // HAS_DEPENDENCY flag and the node order from them.
    s->dependency = "step0 == 0";
    s->taskGeometry = "{(0,1) (2)}";
    coretest::LogCapture log(D_SCHED);
    s->initialize();
    EXPECT_NE(s->flags & Step::HAS_DEPENDENCY, 0u);
    ASSERT_EQ(s->nodeOrder.size(), 4);
    EXPECT_EQ(s->nodeOrder[0], 1);
    EXPECT_EQ(s->nodeOrder[1], 2);
    EXPECT_EQ(s->nodeOrder[2], 0);
    EXPECT_EQ(s->nodeOrder[3], 3);
    EXPECT_TRUE(log.contains("Step " + std::string(s->id().c_str()) + " has dependency\n"));
    EXPECT_TRUE(log.contains("Ordering:\n1 2 0 3 \n End ordering.\n"));
    EXPECT_EQ(s->run_mach.size(), 0);  // filled as machines are charged
    EXPECT_EQ(s->nodeMachineMaps.size(), 4);
}

TEST_F(StepPriority, SysprioFromTheConfiguredExpression) {
    cmJob* j = make_job("h.1", 1);
    cmStep* s = step_of(j);
    // Called once, ahead of all the expressions: it links the user record that UserTotalJobs
    // depends on. With this one step counted, 0 - 5 * 1 gives -5.
    s->initialize();
    struct Case {
        const char* expr;
        int value;
        bool fails;
    } cases[] = {
        {"SYSPRIO = 0 - 5 * UserTotalJobs", -5, false},  // a negative value stays
        {"SYSPRIO = qdate - QDATE", 0, false},           // names without case
        {"SYSPRIO = NoSuchVariable + 1", 0, true},
        {"SYSPRIO = 1 / 0", 0, true},
    };
    for (const Case& c : cases) {
        // The expression is replaced on a step that is already initialised, so calculate_sysprio()
        // must pick up the current configuration at each call.
        config(c.expr);
        coretest::LogCapture log(D_ALWAYS | D_FULLDEBUG);
        EXPECT_EQ(s->calculate_sysprio(), c.value) << c.expr;
        std::string failed = "Cannot evaluate \"SYSPRIO\" for step " + std::string(s->id().c_str()) + "\n";
        // A failed evaluation also answers 0, the same value as the valid qdate row, so only the
        // log message tells the two apart.
        EXPECT_EQ(log.contains(failed), c.fails) << c.expr;
        if (!c.fails) {
            EXPECT_TRUE(log.contains("SYSPRIO for step " + std::string(s->id().c_str()) + " is " +
                                     std::to_string(c.value) + " \n"));
        }
    }
    // The keep flag answers the stored priority and refreshes nothing.
    s->sysprio = 42;
    s->flags |= Step::KEEP_SYSPRIO;
    // A refresh would copy this 9 into UserQueuedJobs, which is why the 0 found below proves that
    // the inputs were left alone.
    s->userRec->steps_queued = 9;
    EXPECT_EQ(s->calculate_sysprio(), 42);
    EXPECT_EQ(s->UserQueuedJobs, 0);
}

TEST_F(StepPriority, FairShareInputs) {
    config("FAIR_SHARE_TOTAL_SHARES = 1000\nFAIR_SHARE_INTERVAL = 5\n"
           "SYSPRIO = UserTotalShares * 100 - UserUsedShares * 10 - GroupUsedShares");
    cmJob* j = make_job("h.1", 1);
    cmStep* s = step_of(j);
    s->initialize();
    s->userRec->fair_shares = 10;
    s->groupRec->fair_shares = 30;
    // Initial divisors: no usage counts, the totals still do.
    FairShareHashtable* rcv = new FairShareHashtable("schedd");
    int64_t now = static_cast<int64_t>(::time(nullptr));
    FairShareData* u = new FairShareData("alice", 150.0, now, 0, 0, 0.0);
    FairShareData* g = new FairShareData("staff", 600.0, now, 1, 0, 0.0);
    rcv->insert(u->fsKey(), u, "test");
    rcv->insert(g->fsKey(), g, "test");
    table_->receiveNewData("schedd1", rcv, "test");
    // The received table is deleted by its creator straight after the hand-over, yet the usage it
    // brought must still count in the calculations below.
    delete rcv;
    // No processors are known yet, so usage costs nothing: 10 shares * 100 - 0 - 0 = 1000.
    EXPECT_EQ(s->calculate_sysprio(), 1000);
    cmFairShare::addProcessors(10, "node1", "test");  // 60 CPU seconds a share
    // At 60 seconds a share, alice's 150 seconds make 2 whole shares and staff's 600 make 10, so
    // the result is 1000 - 2 * 10 - 10 = 970.
    EXPECT_EQ(s->calculate_sysprio(), 1000 - 20 - 10);
    EXPECT_EQ(s->UserUsedShares, 2);
    EXPECT_EQ(s->GroupUsedShares, 10);
    EXPECT_EQ(s->GroupTotalShares, 30);
    // Fair share off: all six inputs are 0.
    config("SYSPRIO = UserTotalShares + UserUsedShares + GroupTotalShares + GroupUsedShares");
    // The records still hold 10 and 30 shares and the usage is still in the table; without a
    // configured total none of it may reach the inputs.
    EXPECT_EQ(s->calculate_sysprio(), 0);
    EXPECT_EQ(s->UserTotalShares, 0);
    EXPECT_EQ(s->GroupUsedJxShares, 0);
}

TEST_F(StepPriority, FetchAnswersTheVariablesWithoutCase) {
    cmJob* j = make_job("h.1", 1);
    cmStep* s = step_of(j);
    s->QDate = 77;
    // 5000000000 is beyond the 32-bit maximum of 2147483647, and the element is read back through
    // a 32-bit int.
    s->userHoldTime = 5000000000LL;
    for (const char* n : {"QDate", "qdate", "QDATE"}) {
        Element* e = s->fetch(n);
        ASSERT_NE(e, nullptr) << n;
        int v = 0;
        EXPECT_TRUE(e->get_int(v));
        EXPECT_EQ(v, 77);
        // The caller has to release the element that fetch() hands out, once per call.
        e->deallocate();
    }
    Element* e = s->fetch("UserHoldTime");
    int v = 0;
    ASSERT_NE(e, nullptr);
    e->get_int(v);
    EXPECT_EQ(v, 2147483647);  // clamped to 32 bits
    e->deallocate();
}
