#include "EligibilityTestSupport.h"
#include "cm/machines/FreeStarters.h"
#include "cm/machines/MachineReservation.h"
#include "cm/scheduler/HeldMachines.h"
#include "cm/scheduler/PlanningServices.h"

namespace schedtest {
namespace {

class GlobalQuotasTest : public EligibilityTest {
protected:
    void SetUp() override {
        EligibilityTest::SetUp();
        m1 = host("gq1");
        StepSpec spec;
        spec.node_tasks = {3};
        spec.schedd = m1;
        s = step("gq", spec);
        // Plenty of class machines and initiators unless a test says not.
        s->classRec->num_node_avail.setReal(10);
        s->classRec->num_init_avail.setReal(100);
        m1->max_jobs_scheduled = -1;
    }
    cmMachine* m1 = nullptr;
    cmStep* s = nullptr;
};

TEST_F(GlobalQuotasTest, StepWithoutWallClockLimitIsNeverScheduled) {
    s->stepVars()->limits[LIMIT_WALL_CLOCK].hard = -1;
    EXPECT_EQ(checks().check_global_quotas(s), -1);
    EXPECT_TRUE(has_reason("Step is not scheduled because wall_clock_limit is not specified.\n"));
    int nodes = -5, tasks = -5;
    EXPECT_TRUE(checks().globalResource_check(s, nodes, tasks));
    EXPECT_EQ(nodes, 0);
    EXPECT_EQ(tasks, 0);
}

// A step of a schedd marked down is skipped with its reason; the daemon
// goes on.
TEST_F(GlobalQuotasTest, AStepOfADownScheddIsSkippedWithAReason) {
    s->flags |= Step::SCHEDD_DOWN;
    EXPECT_EQ(checks().check_global_quotas(s), -1);
    EXPECT_TRUE(has_reason("Schedd for step " + s->id().str() + " is not available.\n"));
    s->flags &= ~Step::SCHEDD_DOWN;
}

// Each job-count quota sets its own bit and clears the other four.
TEST_F(GlobalQuotasTest, JobCountBitsExcludeEachOther) {
    struct Case {
        const char* name;
        std::function<void()> limit;
        unsigned bit;
        const char* text;
    } cases[] = {
        {"schedd", [&] { m1->max_jobs_scheduled = 0; }, SchedulerChecks::SCHEDD_MAXJOBS,
         "max_jobs_scheduled=0 is exceeded on Schedd machine gq1: 0 is running, 0 is reserved.\n"},
        {"user", [&] { s->userRec->maxjobs = 0; }, SchedulerChecks::USER_MAXJOBS,
         "maxjobs=0 is exceeded for user alice: 0 is running, 0 is reserved.\n"},
        {"group", [&] { s->groupRec->maxjobs = 0; }, SchedulerChecks::GROUP_MAXJOBS,
         "maxjobs=0 is exceeded for group staff: 0 is running, 0 is reserved.\n"},
        {"class-user", [&] { s->userClassRec->maxjobs = 0; }, SchedulerChecks::CLASS_USER_MAXJOBS,
         "maxjobs=0 is exceeded for class-user small-alice: 0 is running, 0 is reserved.\n"},
        {"class", [&] { s->classRec->maxjobs = 0; }, SchedulerChecks::CLASS_MAXJOBS,
         "maxjobs=0 is exceeded for class small: 0 is running, 0 is reserved.\n"},
    };
    const unsigned all = SchedulerChecks::JOB_COUNT_BITS;
    s->flags |= all | 0x4;  // every bit set before, and the favoured bit
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m1->max_jobs_scheduled = -1;
        s->userRec->maxjobs = s->groupRec->maxjobs = s->userClassRec->maxjobs = s->classRec->maxjobs = -1;
        c.limit();
        SchedulingReasons::reasons.clear();
        EXPECT_EQ(checks().check_global_quotas(s), -1);
        EXPECT_EQ(s->flags & all, c.bit);
        EXPECT_TRUE(s->flags & 0x4);
        EXPECT_TRUE(has_reason(c.text)) << reasons();
    }
    s->classRec->maxjobs = -1;
    EXPECT_EQ(checks().check_global_quotas(s), 0);
}

TEST_F(GlobalQuotasTest, RunningStepsOfTheRangeCountAgainstMaxjobs) {
    s->userRec->maxjobs = 2;
    s->userRec->steps_running.setReal(1);
    EXPECT_EQ(checks().check_global_quotas(s), 0);
    s->userRec->steps_running.increaseVirtual(1);  // one more planned in the range
    EXPECT_EQ(checks().check_global_quotas(s), -1);
    EXPECT_TRUE(has_reason("maxjobs=2 is exceeded for user alice: 1 is running, 2 is reserved.\n")) << reasons();
}

TEST_F(GlobalQuotasTest, PassingStepGetsTheBoundsOfItsLimits) {
    s->userRec->max_total_tasks = 10;
    s->userRec->cur_total_tasks.setReal(4);
    int nodes = 0, tasks = 0;
    EXPECT_FALSE(checks().globalResource_check(s, nodes, tasks));
    EXPECT_EQ(nodes, 1);
    EXPECT_EQ(tasks, 3);  // the step's maximum is below every limit
    node(s, 0)->maxInstances = 5;
    EXPECT_FALSE(checks().globalResource_check(s, nodes, tasks));
    EXPECT_EQ(nodes, 5);
    EXPECT_EQ(tasks, 6);  // 10 - 4
    EXPECT_EQ(SchedulingReasons::reasons.count(), 0);
}

// A refusal by the class machines comes first; the user's total-task limit
// still bounds the tasks but adds no reason and no bit of its own.
TEST_F(GlobalQuotasTest, BoundsAreTightenedAfterAFailure) {
    s->classRec->num_node_avail.setReal(0);
    s->userRec->max_total_tasks = 10;
    s->userRec->cur_total_tasks.setReal(8);
    int nodes = -1, tasks = -1;
    EXPECT_TRUE(checks().globalResource_check(s, nodes, tasks));
    EXPECT_EQ(nodes, 0);
    EXPECT_EQ(tasks, 2);
    EXPECT_FALSE(s->flags & SchedulerChecks::USER_TOTAL_TASKS);
    EXPECT_TRUE(has_reason("Not enough machines to start step " + s->id().str() + ", available = 0, needed = 1\n"))
        << reasons();
    EXPECT_EQ(reasons().find("max_total_tasks(10)"), std::string::npos);
    EXPECT_TRUE(has_reason("Global resources could not meet the minimum nodes and/or tasks requirements: maximum "
                           "possible nodes = 0, max possible tasks = 2\n"));

    // Alone, the same limit refuses the step with its own text and bit.
    s->classRec->num_node_avail.setReal(10);
    SchedulingReasons::reasons.clear();
    EXPECT_TRUE(checks().globalResource_check(s, nodes, tasks));
    EXPECT_EQ(tasks, 2);
    EXPECT_TRUE(s->flags & SchedulerChecks::USER_TOTAL_TASKS);
    EXPECT_TRUE(has_reason("max_total_tasks(10) exceeded for user alice. 8 in use, 3 needed for this step.\n"));
}

TEST_F(GlobalQuotasTest, BlockingStepSkipsTheClassMachineTest) {
    s->classRec->num_node_avail.setReal(0);
    s->stepVars()->blockingKind = 2;
    s->stepVars()->blockingFactor = 2;
    int nodes = -1, tasks = -1;
    EXPECT_FALSE(checks().globalResource_check(s, nodes, tasks));
    EXPECT_EQ(tasks, 3);
}

TEST_F(GlobalQuotasTest, ClassInitiatorsAndFloatingResources) {
    s->classRec->num_init_avail.setReal(2);
    int nodes = 0, tasks = 0;
    EXPECT_TRUE(checks().globalResource_check(s, nodes, tasks));
    EXPECT_TRUE(has_reason("Not enough class initiators to start step " + s->id().str() +
                           ", initiators available = 2, initiators needed = 3\n"));
    s->classRec->num_init_avail.setReal(100);

    // One licence per task: the 5 left of 10 hold one instance of 3 tasks.
    ZvResource* lic = new ZvResource(string("licence"), 10);
    planning::floating_resources().add(lic);
    lic->used.setReal(5);
    request(s, 0, "licence", 1);
    SchedulingReasons::reasons.clear();
    EXPECT_TRUE(checks().globalResource_check(s, nodes, tasks));
    EXPECT_TRUE(has_reason("Floating resources allow 1 tasks now, 3 needed for this step.\n")) << reasons();
    EXPECT_EQ(tasks, 1);
}

TEST_F(GlobalQuotasTest, MaxTasksPossibleOnCluster) {
    EXPECT_EQ(checks().getMaxTasksPossibleOnCluster(s), 2147483647);
    s->groupRec->max_total_tasks = 2;
    s->scheduleReasons = "";
    EXPECT_EQ(checks().getMaxTasksPossibleOnCluster(s), 2);
    EXPECT_EQ(s->scheduleReasons.str(), "max_total_tasks = 2 for group staff\n");
    s->groupRec->max_total_tasks = -1;
    s->userRec->maxjobs = 0;
    s->scheduleReasons = "";
    EXPECT_EQ(checks().getMaxTasksPossibleOnCluster(s), 0);
    EXPECT_EQ(s->scheduleReasons.str(), "maxjob = 0 for user alice\n");
}

}  // namespace
}  // namespace schedtest

namespace schedtest {
namespace {

class InventoryTest : public EligibilityTest {
protected:
    std::string config_text() const override { return std::string(kConfig) + "SCHEDULE_BY_RESOURCES = licence\n"; }
};

// Available is the total less what is used (never below 0); only the
// resources the cluster schedules by have no mark; a used resource adds
// its usage line.
// A machine that a reservation holds counts among its class's machines,
// yet refuses every step without a reservation: when only held machines
// are left, such a step is refused by the class's machine count.
class HeldMachinesTest : public GlobalQuotasTest {
protected:
    struct OneReservation : ReservationPlanning {
        bool any = true;
        bool any_global_reservation() override { return any; }
    };
    void SetUp() override {
        GlobalQuotasTest::SetUp();
        install_planning_service<ReservationPlanning>(&planning_);
        s->classRec->num_node_avail.setReal(1);
        m1->reservation_use.setReal(1);
        heldmachines::forget();
    }
    void TearDown() override {
        m1->reservation_use.setReal(0);
        heldmachines::forget();
        install_planning_service<ReservationPlanning>(nullptr);
        GlobalQuotasTest::TearDown();
    }
    // Without preemption planning (which may free machines the class does
    // not count).
    std::string config_text() const override {
        std::string t = GlobalQuotasTest::config_text();
        const std::string full = "PREEMPTION_SUPPORT = FULL";
        if (size_t at = t.find(full); at != std::string::npos) t.replace(at, full.size(), "PREEMPTION_SUPPORT = NONE");
        return t;
    }
    bool refused() {
        SchedulingReasons::reasons.clear();
        int nodes = 0, tasks = 0;
        return checks().globalResource_check(s, nodes, tasks);
    }
    OneReservation planning_;
};

// The held head at the path's start gives each machine's reason with the
// reservation holding it now; made again after a hold changed, it names
// the new holder (the texts of an earlier head serve only for the same
// machines and holders).
TEST_F(HeldMachinesTest, AHeldHeadNamesTheCurrentHolderOfEachMachine) {
    struct Holders : MachineReservationServices {
        std::string id;
        string active_reservation_of(const string&) override { return string(id.c_str()); }
        int resource_allocation_count() override { return 0; }
        string reservation_allocation_at(int) override { return string(); }
    } holders;
    MachineReservationServices* was = machine_reservation_services();
    install_machine_reservation_services(&holders);
    auto first_reason = [] {
        const heldmachines::HeldHead* h = heldmachines::held_head(0);
        return h && h->reasons && !h->reasons->empty() ? std::string((*h->reasons)[0].c_str()) : std::string();
    };
    const std::string prefix = "This step cannot run on machine " + m1->name().str() +
                               " because it would overlap with reservation ";
    for (const char* id : {"gq1.1.r", "gq1.1.r", "gq1.2.r", "gq1.1.r"}) {
        SCOPED_TRACE(id);
        holders.id = id;
        HeldMachineChanges::note();
        EXPECT_EQ(first_reason(), prefix + id + "\n");
    }
    install_machine_reservation_services(was);
}

TEST_F(HeldMachinesTest, OnlyHeldMachinesLeftRefusesAStepWithoutAReservation) {
    EXPECT_TRUE(refused());
    EXPECT_TRUE(has_reason("Not enough machines to start step " + s->id().str() + ", available = 0, needed = 1\n"))
        << reasons();
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
    } cases[] = {
        // Its reservation's machines may be the step's own.
        {"bound step", [&] { s->reservationId = "gq1.1.r"; }, [&] { s->reservationId = string(); }},
        {"hold freed", [&] { m1->reservation_use.setReal(0); }, [&] { m1->reservation_use.setReal(1); }},
        // A held machine whose class has no initiator left is not counted
        // (its tasks of the class run on its initiators).
        {"class full",
         [&] {
             m1->get_runclass(s->classRec)->count.setReal(4);
             m1->running_tasks.setReal(1);
         },
         [&] {
             m1->get_runclass(s->classRec)->count.setReal(0);
             m1->running_tasks.setReal(0);
         }},
        // Without a reservation the machine checks pass over the holds.
        {"no reservation", [&] { planning_.any = false; heldmachines::forget(); },
         [&] { planning_.any = true; heldmachines::forget(); }},
        {"another machine", [&] { s->classRec->num_node_avail.setReal(2); },
         [&] { s->classRec->num_node_avail.setReal(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_FALSE(refused()) << reasons();
        c.undo();
        EXPECT_TRUE(refused());
    }
}

TEST_F(InventoryTest, ConsumableLinesOfTheClusterAndAMachine) {
    ZvResource* lic = new ZvResource(string("licence"), 10);
    lic->used.setReal(4);
    planning::floating_resources().add(lic);
    ZvResource* tape = new ZvResource(string("tape"), 2);
    tape->used.setReal(3);
    planning::floating_resources().add(tape);
    {
        coretest::LogCapture log(D_RESOURCE | D_FULLDEBUG);
        SchedulerChecks::consumableResourceInventoryForCluster();
        std::string t = log.text();
        EXPECT_NE(t.find("CONS| Consumable Resource inventory for cluster:\n"), std::string::npos) << t;
        EXPECT_NE(t.find("CONS| \tlicence:  avail=6, total=10  \n"), std::string::npos) << t;
        EXPECT_NE(t.find("CONS| \ttape:  avail=0, total=2 (NOT scheduling by)\n"), std::string::npos) << t;
        EXPECT_NE(t.find("CONS| cVS:"), std::string::npos) << t;
    }
    {
        // Without its classes the inventory writes nothing.
        coretest::LogCapture log(D_SCHED);
        SchedulerChecks::consumableResourceInventoryForCluster();
        EXPECT_EQ(log.text().find("CONS|"), std::string::npos);
    }
    cmMachine* m = host("inv1");
    consumable(m, "licence", 5);
    m->exclusive_use.setReal(1);
    coretest::LogCapture log(D_RESOURCE | D_HEARTBEAT | D_FULLDEBUG);
    SchedulerChecks::printResourceInventoryForMachine(m);
    std::string t = log.text();
    EXPECT_NE(t.find("Running steps = 0, Running tasks/dstg = 0/0, exclusiveUse = T\n"), std::string::npos) << t;
    EXPECT_NE(t.find("CONS| Consumable Resource inventory for machine inv1: \n"), std::string::npos) << t;
    EXPECT_NE(t.find("CONS| \tlicence:  avail=5, total=5  \n"), std::string::npos) << t;
}

}  // namespace
}  // namespace schedtest
