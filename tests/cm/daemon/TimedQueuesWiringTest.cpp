// The daemon object's timed queues are the ones the records, the step
// services and the machine model reach.
#include "DaemonTestSupport.h"
#include "cm/daemon/Scheduler.h"
#include "cm/machines/MachineHooks.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/cmStep.h"
#include "zvapi/model/job/StepVars.h"

using namespace cmtest;

TEST(TimedQueuesWiring, TheDaemonsQueuesServeRecordsStepsAndMachines) {
    ASSERT_TRUE(load_config(""));
    cm c;
    EXPECT_EQ(&record_services().inactiveQueue(), &c.timed.inactivequeue);
    EXPECT_EQ(&c.timed.inactivequeue, static_cast<InactiveQueue*>(&c.timed.daemon_inactivequeue));

    // The start path's wall-clock filing reaches the daemon's queues.
    cmStep* s = new cmStep;
    s->get_ref("test");
    s->stepVars()->limits[LIMIT_WALL_CLOCK].hard = 600;
    s->stepVars()->limits[LIMIT_WALL_CLOCK].soft = 300;
    s->expectedEndTime = s->softLimitEndTime = static_cast<int32_t>(::time(nullptr) + 3600);
    s->state = 3;
    step_subsystems().manage_wallclockqueue(s);
    EXPECT_TRUE(c.timed.wallclockhardqueue.contains(s));
    EXPECT_TRUE(c.timed.wallclocksoftqueue.contains(s));
    step_subsystems().dequeue_wallclock(s);
    EXPECT_FALSE(c.timed.wallclockhardqueue.contains(s) || c.timed.wallclocksoftqueue.contains(s));
    // The external scheduler keeps no wall-clock queues.
    {
        Scheduler api(Scheduler::API);
        Scheduler* before = c.set_scheduler(&api);
        step_subsystems().manage_wallclockqueue(s);
        EXPECT_FALSE(c.timed.wallclockhardqueue.contains(s) || c.timed.wallclocksoftqueue.contains(s));
        c.set_scheduler(before);
    }
    s->state = 0;
    s->rel_ref("test");

    // A machine leaving the server path: nothing assigned, nothing changes.
    cmMachine* m = new cmMachine;
    m->get_ref("test");
    machine_hooks().release_assigned(m);
    EXPECT_EQ(c.timed.assignedqueue.count(), 0);
    m->rel_ref("test");
}
