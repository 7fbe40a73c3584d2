/*
 * Checks that installing the scheduler package gives a daemon its maker of schedulers and makes
 * that daemon the planner's, then tests two parts of node selection: the grouping of machines into
 * domains by class, and the START_CLASS limits. The limit tests load the rules as configuration
 * text, set task counts directly on machines and ask checkStartClass for 0 or -1. Refusals also
 * leave a text in the shared SchedulingReasons list, which tests clear before they compare it.
 */
#include "EligibilityTestSupport.h"
#include "cm/scheduler/CheckFacts.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/SchedulerKinds.h"

namespace schedtest {
namespace {

TEST(SchedulerKinds, TheMakerMakesEachKindAndTheSlotHoldsIt) {
    cm daemon;
    // The maker's slot is read only after install, which fills it.
    cmscheduler::install(daemon.context());
    ASSERT_TRUE(daemon.services.scheduler.filled());
    SchedulerMaker& maker = daemon.services.scheduler.get();
    struct Case {
        int code;
        // An unknown code such as 7 is no error: the maker falls back to HOLD_AND_DEFER.
        int kind;
    } cases[] = {{Scheduler::API, Scheduler::API}, {Scheduler::BACKFILL, Scheduler::BACKFILL},
                 {Scheduler::HOLD_AND_DEFER, Scheduler::HOLD_AND_DEFER}, {7, Scheduler::HOLD_AND_DEFER}};
    for (const Case& k : cases) {
        std::unique_ptr<Scheduler> s(maker.make(k.code));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->kind(), k.kind) << k.code;
        EXPECT_EQ(s->bitmap_width(), 32);
    }
    std::unique_ptr<Scheduler> api(maker.make(Scheduler::API));
    // kind() is only a number the object reports, so the casts check that the class behind it is
    // the right one too.
    EXPECT_NE(dynamic_cast<API_scheduler*>(api.get()), nullptr);
    std::unique_ptr<Scheduler> hd(maker.make(Scheduler::HOLD_AND_DEFER));
    EXPECT_NE(dynamic_cast<HoldandDefer*>(hd.get()), nullptr);
    cmscheduler::uninstall();
}

// The planner reaches the daemon its install was given, and no other: one
// that was never installed is none, and an installed one is forgotten when
// it goes.
TEST(SchedulerKinds, ThePlannerReachesTheDaemonItWasInstalledIn) {
    {
        cm other;
        // The death check runs the call in a child process, so the test itself goes on.
        // Constructing a daemon is not enough to make it the planner's.
        EXPECT_DEATH(planning::daemon(), "The planner needs the daemon object, and there is none.");
        cm daemon;
        cmscheduler::install(daemon.context());
        EXPECT_EQ(&planning::daemon(), &daemon);
        // Asking for the existing space creates none, so the answer is null until something else
        // has made one.
        EXPECT_EQ(planning::existing_availability_space(), nullptr);
    }
    EXPECT_EQ(planning::existing_availability_space(), nullptr);
    // uninstall has not run yet: the end of the installed daemon's scope alone must clear the
    // planner's pointer, or this call would return a dangling one.
    EXPECT_DEATH(planning::daemon(), "The planner needs the daemon object, and there is none.");
    cmscheduler::uninstall();
}

class DomainsTest : public EligibilityTest {};

TEST_F(DomainsTest, MachinesShareTheDomainOfTheirFirstKnownClass) {
    // Classes are numbered in class-path order: big 1, data_stage 2, small 3.
    cmMachine* a = machine("d_a");
    // Called for its effect: it gives the machine a record for the class, and these records are
    // what scheduler_init groups machines by.
    a->get_runclass(cls("small"));
    cmMachine* b = machine("d_b");
    b->get_runclass(cls("big"));
    b->get_runclass(cls("small"));  // small already names a domain: b joins it
    cmMachine* none1 = machine("d_none1");
    cmMachine* none2 = machine("d_none2");
    (void)none1;
    (void)none2;
    coretest::LogCapture log(D_SCHED);
    hard().scheduler_init();
    // d_a and d_b share the first domain through small, and the two machines without classes share
    // the second, so four machines give two domains.
    EXPECT_EQ(hard().num_domains, 2) << "the small domain and one for the machines without classes";
    EXPECT_EQ(cls("big")->domain, cls("small")->domain) << "b gave its classes the domain it joined";
    EXPECT_TRUE(log.contains("For machine d_none1, existing domain is 0, its domain is 99999999\n"));
    EXPECT_TRUE(log.contains("For machine d_none2, existing domain is 1, its domain is 99999999\n"));
    EXPECT_TRUE(log.contains("Number of domains is 2\n"));
}

// The START_CLASS rules of a step on one machine.
class StartClassTest : public EligibilityTest {
protected:
    // kConfig has no START_CLASS line, so a test can load it alone to take the rules away. In the
    // rule for small, the allclasses total leaves out data_stage; the START_CLASS[allclasses] rule
    // limits what other classes may have running on the machine.
    std::string config_text() const override {
        return std::string(kConfig) +
               "START_CLASS[small] = (small < 2) && (allclasses < 4)\n"
               "START_CLASS_EXCLUDE[small] = data_stage\n"
               "START_CLASS[allclasses] = (big < 3) && (small < 1)\n";
    }
    // The class count is replaced but the machine total is added to, so call this once per class
    // and machine; a second call would count the earlier tasks twice in the total.
    void running(cmMachine* m, const char* c, int tasks) {
        m->get_runclass(cls(c))->count.setReal(tasks, 0);
        m->running_tasks.setReal(m->running_tasks.getReal() + tasks, 0);
    }
};

TEST_F(StartClassTest, EdgesOfTheRules) {
    struct Case {
        const char* what;
        const char* step_class;
        int small, big, dstg;  // tasks running on the machine
        int req;              // the counters' requirement
        bool with_req;
        int want;
        const char* text;  // the reason, "" for none
    } cases[] = {
        {"a full class fails before its own tasks", "small", 2, 0, 0, 0, false, -1,
         "Step %s cannot run on machine %s because of the START_CLASS[small] constraint of 2 for class small. Class "
         "small tasks running = 2, req = 0.\n"},
        {"room for the running ones only", "small", 1, 0, 0, 1, false, 0, ""},
        {"its own task counted fills it", "small", 1, 0, 0, 1, true, -1,
         "Step %s cannot run on machine %s because of the START_CLASS[small] constraint of 2 for class small. Class "
         "small tasks running = 1, req = 1.\n"},
        {"allclasses counts all but the left-out class", "small", 1, 3, 5, 0, false, -1,
         "Step %s cannot run on machine %s because of the START_CLASS[small] constraint of 4 for \"allclasses\". "
         "Total tasks running = 4, req = 0.\n"},
        {"the cluster rule binds other classes", "big", 0, 0, 0, 0, false, 0, ""},
        {"the cluster rule on a class with tasks", "big", 1, 0, 0, 0, false, -1,
         "Step %s cannot run on machine %s because of the START_CLASS[\"allclasses\"] constraint of 1 for class "
         "small. Class small tasks running = 1, req = 0.\n"},
        {"the cluster rule skips the step's own class", "big", 0, 2, 0, 0, false, 0, ""},
        {"a class without a rule meets the cluster rule only", "data_stage", 0, 3, 0, 0, false, -1,
         "Step %s cannot run on machine %s because of the START_CLASS[\"allclasses\"] constraint of 3 for class big. "
         "Class big tasks running = 3, req = 0.\n"},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string name = "sc" + std::to_string(n++);
        // A new machine and job for each row keep the counts of one row out of the next.
        cmMachine* m = machine(name.c_str());
        running(m, "small", k.small);
        running(m, "big", k.big);
        running(m, "data_stage", k.dstg);
        // A requirement goes into both the class count and the machine total, as the rules read
        // both. With one task running and one required, small reaches 2 and 2 < 2 fails; without
        // the requirement 1 < 2 passes.
        if (k.with_req) {
            m->get_runclass(cls(k.step_class))->count.increaseRequirement(k.req);
            m->running_tasks.increaseRequirement(k.req);
        }
        StepSpec spec;
        spec.cls = k.step_class;
        cmStep* s = step(name.c_str(), spec);
        SchedulingReasons::reasons.clear();
        EXPECT_EQ(hard().checkStartClass(s, m, k.with_req), k.want);
        std::string want = k.text[0] ? std::string(string::format(k.text, s->id().c_str(), name.c_str()).str()) : "";
        EXPECT_EQ(reasons(), want);
        if (k.want < 0) {
            // The same text from a second machine is held once.
            hard().checkStartClass(s, m, k.with_req);
            EXPECT_EQ(SchedulingReasons::reasons.count(), 1);
        }
    }
}

// The rules are those of the configuration in force: a configuration
// without them lets the step start, the next one with them refuses it again.
TEST_F(StartClassTest, TheRulesFollowTheConfigurationInForce) {
    cmMachine* m = machine("sc_reload");
    running(m, "small", 2);
    StepSpec spec;
    cmStep* s = step("screload", spec);
    EXPECT_EQ(hard().checkStartClass(s, m, false), -1);
    ASSERT_TRUE(configtest::load_text(kConfig, kAdmin));
    EXPECT_EQ(hard().checkStartClass(s, m, false), 0);
    // Asked twice, so that a result kept from the first call must give the same answer.
    EXPECT_EQ(hard().checkStartClass(s, m, false), 0);
    ASSERT_TRUE(configtest::load_text(config_text(), kAdmin));
    // The refusal before the reload left the same text, and equal texts are held once. Without
    // this clear, a count of 1 would not show that the new refusal was recorded.
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(hard().checkStartClass(s, m, false), -1);
    EXPECT_EQ(SchedulingReasons::reasons.count(), 1);
}

// A walk's check facts keep that the step's class has no rule only under
// the configuration that said so: the next one's rules refuse the step
// within the same walk, and a later one without rules lets it start again.
TEST_F(StartClassTest, AWalkKeepsAClassWithoutRulesOnlyUnderItsConfiguration) {
    cmMachine* m = machine("sc_walk");
    running(m, "small", 2);
    StepSpec spec;
    cmStep* s = step("scwalk", spec);
    ASSERT_TRUE(configtest::load_text(kConfig, kAdmin));
    // The object is not read again, but it must live to the end of the test: its lifetime is the
    // walk during which facts about the step are kept. It is made after the rules are gone, so the
    // first check finds a class without a rule and the second can reuse that.
    const nodesel::CheckFacts facts(s);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(hard().checkStartClass(s, m, false), 0) << i;
    ASSERT_TRUE(configtest::load_text(config_text(), kAdmin));
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(hard().checkStartClass(s, m, false), -1);
    EXPECT_EQ(SchedulingReasons::reasons.count(), 1);
    ASSERT_TRUE(configtest::load_text(kConfig, kAdmin));
    EXPECT_EQ(hard().checkStartClass(s, m, false), 0);
}

TEST_F(StartClassTest, TheStepFormTestsEveryMachineOfItsNodes) {
    cmMachine* free_m = machine("sc_free");
    cmMachine* full = machine("sc_full");
    running(full, "small", 2);
    StepSpec spec;
    spec.node_tasks = {1, 1};
    cmStep* s = step("sc2", spec);
    place(s, 0, free_m);
    // Node 1 has no machine yet, and that does not count against the step: only placed machines
    // are tested.
    EXPECT_EQ(hard().checkStartClass(s, false), 0);
    place(s, 1, full);
    // One full machine refuses the whole step, though the machine of node 0 still has room.
    EXPECT_EQ(hard().checkStartClass(s, false), -1);
}

}  // namespace
}  // namespace schedtest
