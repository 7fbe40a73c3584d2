/*
 * Checks the preparation that opens a scheduling cycle: virtual spaces cut back to one, the old
 * availability space dropped, class and idle machine counters rebuilt, and marks and top dog lists
 * cleared. Tests set up machines, run classes and queues first, then call prepare(), which runs
 * the real initialization and keeps the counts it returns for the checks. The last test calls the
 * numbering of queue positions directly.
 */
#include "SchedulerTestSupport.h"

namespace schedtest {
namespace {

class PrepareTest : public PlanningTest {
protected:
    int prepare() {
        int64_t now = kNow;
        // The counts start at -1, which no real count gives, so a value left unset would show up
        // in the checks. The domains value must come back unchanged.
        int free = -1, dstg = -1, domains = 3;
        int rc = hard().initializeResources(now, free, dstg, domains, false, nullptr);
        free_ = free;
        dstg_ = dstg;
        EXPECT_EQ(domains, 3) << "the number of domains is left alone";
        return rc;
    }
    // A run class of the machine with `max` starters, `used` of them busy
    // now and `used_v0` in V0.
    RunClassRec* run_class(cmMachine* m, ClassRec* c, int max, int used, int used_v0) {
        RunClassRec* r = m->get_runclass(c);
        r->max_count = max;
        r->count.setReal(used, -1);
        // Raises V0 by the difference from what it holds now, so it ends at used_v0 whatever
        // setReal left there. With 0 in use now and 2 wanted in V0, that adds 2.
        r->count.increaseVirtual(used_v0 - r->count.getVirtual(0), 0, 0);
        return r;
    }
    int free_ = 0, dstg_ = 0;
};

TEST_F(PrepareTest, AfterPreparationOneSpaceAtNowIsLeft) {
    hard().addVirtualSpace(kNow + 50);
    hard().addVirtualSpace(kNow + 70);
    // Makes sure an availability space exists beforehand; otherwise the null check below would
    // pass without anything having been dropped.
    ClusterAvailabilityVSpace* before = planning::availability_space();
    ASSERT_NE(before, nullptr);
    coretest::LogCapture log;
    prepare();
    EXPECT_EQ(virtual_spaces().number(), 1);
    EXPECT_EQ(virtual_spaces().time(0), kNow);
    EXPECT_EQ(virtual_spaces().currentSpace(), 0);
    EXPECT_EQ(virtual_spaces().lastSpace(), 0);
    EXPECT_EQ(daemon().availability_space, nullptr) << "the next use gathers afresh";
    EXPECT_TRUE(log.contains("ZV: Resource inventory completed\n"));
}

TEST_F(PrepareTest, FreeInitiatorsMakeTheClassCounters) {
    ClassRec* small = cls("small");
    cmMachine* full = machine("full", 4);
    full->running_tasks.setReal(4, 0);
    full->steps_running.setReal(1, 0);
    run_class(full, small, 4, 4, 4);
    cmMachine* over = machine("over", 8);
    run_class(over, cls("big"), 2, 3, 3);  // more tasks than starters
    cmMachine* later = machine("later", 4);  // free now, full in V0
    later->running_tasks.increaseVirtual(4, 0, 0);
    later->steps_running.increaseVirtual(1, 0, 0);
    run_class(later, small, 2, 0, 2);
    prepare();
    EXPECT_EQ(free_, 2) << "over and later have free initiators now";
    // Of the two machines with class small, full has 4 of 4 starters busy and adds nothing. The
    // other has 2 - 0 = 2 free now, hence 1 node and 2 initiators, but none in V0, where its 4
    // tasks fill it.
    EXPECT_EQ(small->num_node_avail.getReal(), 1) << "later counts now";
    EXPECT_EQ(small->num_node_avail.getVirtual(0), 0) << "but not in V0";
    EXPECT_EQ(small->num_init_avail.getReal(), 2);
    EXPECT_EQ(small->num_init_avail.getVirtual(0), 0);
    ClassRec* big = cls("big");
    EXPECT_EQ(big->num_node_avail.getReal(), 0);
    // The class has 2 starters and 3 tasks, so its free count would be -1. Added as it is, it
    // would take away from what other machines offer.
    EXPECT_EQ(big->num_init_avail.getReal(), 0) << "a negative class free count gives 0, not less";
    EXPECT_EQ(hard().idle_machines.getReal(), 2) << "over and later run nothing now";
    EXPECT_EQ(hard().idle_machines.getVirtual(0), 1) << "later runs a step in V0";
}

TEST_F(PrepareTest, JustArrivedMarksAreClearedAndTopDogListsEmptied) {
    StepSpec spec;
    cmStep* s = step("j1", spec);
    s->stepMarks |= cmStep::MARK_JUST_ARRIVED;
    daemon().queues.globalwaitpath.enqueue(s, s);
    cmMachine* m = machine("td");
    // This entry points at no real object, so the list has to be emptied without reading through
    // its pointers.
    m->top_dogs.push_back(reinterpret_cast<TopDog*>(0x1));
    prepare();
    EXPECT_FALSE(s->stepMarks & cmStep::MARK_JUST_ARRIVED);
    EXPECT_TRUE(m->top_dogs.empty());
    daemon().queues.globalwaitpath.dequeue(s);
}

TEST_F(PrepareTest, LongestWallClockOfTheWaitingSteps) {
    prepare();
    EXPECT_EQ(planning::state().longest_wall_clock_remaining, 0) << "no waiting step";
    StepSpec spec;
    spec.wall_clock = 300;
    cmStep* a = step("w1", spec);
    spec.wall_clock = 900;
    cmStep* b = step("w2", spec);
    daemon().queues.globalwaitpath.enqueue(a, a);
    daemon().queues.systempreemptedpath.enqueue(b, b);
    prepare();
    // The longer step waits in the preempted queue, so both queues have to be looked at. The
    // result is its 900 seconds plus 5.
    EXPECT_EQ(planning::state().longest_wall_clock_remaining, 905);
    daemon().queues.globalwaitpath.dequeue(a);
    daemon().queues.systempreemptedpath.dequeue(b);
}

TEST_F(PrepareTest, QueuePositionsRunOnWithoutGaps) {
    StepSpec spec;
    std::vector<cmStep*> pre, wait;
    for (int i = 0; i < 2; ++i) {
        pre.push_back(step(("p" + std::to_string(i)).c_str(), spec));
        daemon().queues.systempreemptedpath.enqueue(pre.back(), pre.back());
    }
    for (int i = 0; i < 3; ++i) {
        wait.push_back(step(("g" + std::to_string(i)).c_str(), spec));
        daemon().queues.globalwaitpath.enqueue(wait.back(), wait.back());
    }
    hard().initializeStepQueuePositions();
    std::vector<int> got;
    for (cmStep* s : pre) got.push_back(s->dispatchPosition);
    for (cmStep* s : wait) got.push_back(s->dispatchPosition);
    // The order inside a queue is not checked, so both parts are sorted separately. The preempted
    // steps must still hold 0 and 1 and the waiting ones 2 to 4; sorting the whole list would hide
    // a mix between the queues.
    std::sort(got.begin(), got.begin() + 2);
    std::sort(got.begin() + 2, got.end());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    for (cmStep* s : pre) daemon().queues.systempreemptedpath.dequeue(s);
    for (cmStep* s : wait) daemon().queues.globalwaitpath.dequeue(s);
}

}  // namespace
}  // namespace schedtest
