// Starting a step: its state, times and counts, and the start order it
// asks the handlers for (3, 109, 110) with the clusters it names. The
// orders' wire, answers and retries are tested with the handlers.
#include "IntakeTestSupport.h"

using namespace intaketest;
using ordertest::RecordedOrder;

namespace {

class StartStepTest : public StartTest {
protected:
    RecordedOrder* last_order() {
        if (isvc_.step_orders.empty()) return nullptr;
        return ordertest::recorded(isvc_.step_orders.back(), "start");
    }
};
}  // namespace

TEST_F(StartStepTest, TheStartOrderNumberFollowsTheStepAndTheCluster) {
    int n = 0;
    for (const StartCase& k : start_cases()) {
        std::string name = "schedd1." + std::to_string(++n);
        cmStep* s = start_case(k, name);
        RecordedOrder* o = last_order();
        ASSERT_NE(o, nullptr) << name;
        EXPECT_EQ(o->command(), k.number) << name;
        EXPECT_EQ(o->step.get(), s);
        // A start given up goes back to this starter.
        EXPECT_EQ(o->starter, &starter_);
        EXPECT_EQ(o->run_clusters, k.clusters) << name;
    }
}

TEST_F(StartStepTest, AStartMakesTheStepPendingAndStampsItsTimes) {
    struct Case {
        int64_t hard, soft;
        int type;
    } cases[] = {
        {3600, 1800, 1},
        {-1, -1, 0},                     // no limits: the end times stay
        {int64_t(1) << 40, INT32_MAX, 1},  // clamped
    };
    int n = 0;
    for (const Case& k : cases) {
        scheduler_.kind_value = k.type;
        std::string name = "schedd1." + std::to_string(++n);
        cmStep* s = idle_step(name.c_str());
        s->stepVars()->limits[LIMIT_WALL_CLOCK] = {k.hard, k.soft};
        s->expectedEndTime = 77;
        s->softLimitEndTime = 78;
        s->softLimitSent = 1;
        int count = s->dispatchCount;
        int64_t before = ::time(nullptr);
        coretest::LogCapture log(D_ALWAYS);
        start(s);
        int64_t after = ::time(nullptr);
        EXPECT_EQ(s->state, STATE_PENDING) << name;
        EXPECT_TRUE(log.contains("state change Idle(old)->Idle(cur)->Pending(new)") ||
                    log.contains("->Pending(new)"))
            << name;
        EXPECT_GE(s->dispatchTime, before);
        EXPECT_LE(s->dispatchTime, after);
        EXPECT_NE(s->jobKey, -1);
        EXPECT_EQ(s->softLimitSent, 0);
        EXPECT_EQ(s->dispatchCount, count + 1);
        EXPECT_EQ(s->nonBackfillStart, k.type == 1 ? 0 : 1) << name;
        if (k.hard == -1) {
            EXPECT_EQ(s->expectedEndTime, 77);
            EXPECT_EQ(s->softLimitEndTime, 78);
        } else if (k.hard > INT32_MAX) {
            EXPECT_EQ(s->expectedEndTime, INT32_MAX);
            EXPECT_EQ(s->softLimitEndTime, INT32_MAX);
        } else {
            EXPECT_GE(s->expectedEndTime, before + k.hard);
            EXPECT_LE(s->expectedEndTime, after + k.hard);
            EXPECT_GE(s->softLimitEndTime, before + k.soft);
            EXPECT_LE(s->softLimitEndTime, after + k.soft);
        }
    }
}

// A start of a step that is Pending already (a restart after a failed
// start) changes no state but counts the start.
TEST_F(StartStepTest, AStepPendingAlreadyGetsNoStateChangeLine) {
    cmStep* s = idle_step("schedd1.1");
    start(s);
    coretest::LogCapture log(D_ALWAYS);
    start(s);
    EXPECT_FALSE(log.contains("state change"));
    EXPECT_EQ(s->state, STATE_PENDING);
    EXPECT_EQ(s->dispatchCount, 2);
    EXPECT_EQ(isvc_.step_orders.size(), 2u);
}

TEST_F(StartStepTest, ALocalClusterDispatchesAtTheRequestedTime) {
    role_.local = true;
    cmStep* s = idle_step("schedd1.1", StepVars::SCALE_ACROSS);
    coretest::LogCapture log(D_FULLDEBUG);
    start(s);
    EXPECT_TRUE(log.contains("SA: requested time is \"UNKNOWN\"."));
    EXPECT_EQ(s->dispatchTime, 0);
    cmStep* t = idle_step("schedd1.2", StepVars::SCALE_ACROSS);
    t->scaleAcrossData->requestedStartTime = 1800000000;
    start(t);
    EXPECT_EQ(t->dispatchTime, 1800000000);
    // The main cluster stamps no dispatch time here.
    role_.local = false;
    cmStep* u = idle_step("schedd1.3", StepVars::SCALE_ACROSS);
    start(u);
    EXPECT_EQ(u->dispatchTime, 0);
}

TEST_F(StartStepTest, TheMachineListIsRebuiltFromTheNodes) {
    cmJob* j = job("schedd1.1", 1, {1, 1});
    file(j);
    cmStep* s = step_of(j);
    cmMachine* a = isvc_.real_machine("m1");
    cmMachine* b = isvc_.real_machine("m2");
    UiList<Node>::cursor_t c = nullptr;
    Node* n0 = s->nodes.list().next(c);
    Node* n1 = s->nodes.list().next(c);
    isvc_.node_lists[n0] = {a, b};
    isvc_.node_lists[n1] = {b};
    s->run_mach[0] = a;
    s->machines = {"old"};
    // The oldest protocol version is read from the machines of the list.
    isvc_.versions[b] = ZV_PROTOCOL_VERSION - 7;
    isvc_.versions[isvc_.real_machine("old")] = ZV_PROTOCOL_VERSION - 9;
    start(s);
    EXPECT_EQ(s->machines, (std::vector<string>{"m1", "m2"}));
    EXPECT_EQ(s->oldestVersion, ZV_PROTOCOL_VERSION - 7) << "the rebuilt list's machines, not the old list's";
}

// Each machine once, where the nodes first name it, in every shape of
// nodes; the list the thread keeps holds nothing of the list before it
// (each case follows a longer one), and the step keeps only the names.
TEST_F(StartStepTest, TheMachineListTakesEachMachineOnceWhereFirstNamed) {
    cmMachine* a = isvc_.real_machine("m1");
    cmMachine* b = isvc_.real_machine("m2");
    cmMachine* c = isvc_.real_machine("m3");
    const struct {
        std::vector<std::vector<cmMachine*>> nodes;
        std::vector<cmMachine*> listed;
    } cases[] = {
        {{{a, b, c}, {c, b}}, {a, b, c}},
        {{{c, a, c}, {}, {b, a}}, {c, a, b}},
        {{{b}, {b}, {b}}, {b}},
        {{{}, {}}, {}},
        {{{a, a}, {c}}, {a, c}},
    };
    int k = 0;
    for (const auto& cs : cases) {
        SCOPED_TRACE(k);
        const std::string name = "schedd1." + std::to_string(10 + k++);
        cmJob* j = job(name.c_str(), 1, std::vector<int>(cs.nodes.size(), 1));
        cmStep* s = step_of(j);
        UiList<Node>::cursor_t cur = nullptr;
        for (const auto& on : cs.nodes) isvc_.node_lists[s->nodes.list().next(cur)] = on;
        s->machines = {"old"};
        const std::vector<cmMachine*>& listed = StepStarter::refresh_machine_list(s);
        EXPECT_EQ(listed, cs.listed);
        std::vector<string> names;
        for (cmMachine* m : cs.listed) names.push_back(m->name());
        EXPECT_EQ(s->machines, names);
    }
}

TEST_F(StartStepTest, AGivenUpStartReturnsAPendingStepToIdle) {
    cmStep* s = idle_step("schedd1.1");
    start(s);
    ASSERT_EQ(s->state, STATE_PENDING);
    starter_.start_abandoned(s, "JobStart");
    EXPECT_EQ(s->state, STATE_IDLE);
    EXPECT_EQ(s->dispatchTime, 0);
    EXPECT_EQ(s->jobKey, -1);
    EXPECT_TRUE(s->userClassRec->queued_steps.contains(s));
    EXPECT_EQ(passes_, 1);
    // Chosen and started again, it is Pending once more.
    assign(s, {"m1"});
    start(s);
    EXPECT_EQ(s->state, STATE_PENDING);
    EXPECT_EQ(s->dispatchCount, 2);
    {
        QueuesHeld uq;  // as the start order holds it
        s->contextLock(nullptr);
        s->changeState(STATE_STARTING);
        s->contextUnLock(nullptr);
    }
    coretest::LogCapture log(D_ALWAYS);
    starter_.start_abandoned(s, "JobStart");
    EXPECT_TRUE(log.contains("Step schedd1.1.0 is not pending when JobStart command aborted."));
    EXPECT_EQ(s->state, STATE_STARTING);
    EXPECT_EQ(passes_, 1);
}
