// The daemon's timed queues: their due times, orders and actions, driven
// directly on a clock the test sets.
#include <limits>

#include "TimedQueuesTestSupport.h"
#include "cm/daemon/StartStep.h"
#include "cm/daemon/StepLimitOrder.h"
#include "cm/records/ClassRec.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/ServiceSlot.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/NetRecordStream.h"

using namespace timedtest;

namespace {
// Drives the queues by direct calls on a simulated clock, so due times are exact and no test waits
// for a timer.
class TimedQueuesTest : public TimedTest {
protected:
    // One inactive-queue run at the fixture's clock; the next wake-up it set.
    int run_inactive() {
        // IntervalAction is entered with the queue's own lock held, so the lock is taken here as a
        // caller must.
        inactive_.lock().p();
        inactive_.IntervalAction();
        inactive_.lock().v();
        // The wake-up has to be read before the reset below overwrites it.
        int ms = inactive_.interval();
        inactive_.update_interval(0);  // the test drives the queue, not its timer
        return ms;
    }
    // A job of one step filed and completed at the fixture's clock: it goes
    // on the inactive queue.
    cmJob* finished_job(const char* name) {
        cmJob* j = make_job(name, 1);
        cmStep* s = ready(j, 0);
        file(s);
        finish(s, 8);
        return j;
    }
    bool in_jobpath(cmJob* j) { return holds(indexes().jobPath(), j->name().c_str()); }
};
}  // namespace

TEST_F(TimedQueuesTest, InactiveQueueDropsDueJobsAndSleepsAtMostADay) {
    inactive_.set_delay(60);
    time_t t0 = Clock::now();
    cmJob* a = finished_job("a.1");
    EXPECT_EQ(a->inactiveDueTime.tv_sec, t0 + 60);
    // The clock jumps ahead for b and back for c, so jobs are filed as a, b, c but fall due as a,
    // c, b.
    Clock::set_simulated(t0 + 2 * 86400);
    cmJob* b = finished_job("b.1");
    Clock::set_simulated(t0 + 1);
    cmJob* c = finished_job("c.1");
    EXPECT_EQ(inactive_.count(), 3);
    // Fetched before the run, because the job leaves the daemon's index and its step is examined
    // afterwards.
    cmStep* sa = step_of(a);

    // At t0+60 only a is due; c is due a second later.
    Clock::set_simulated(t0 + 60);
    coretest::LogCapture log(D_FULLDEBUG | D_ALWAYS | D_LOCK);
    // The sleep runs to the next due time: c is due at t0+61 and the clock stands at t0+60, which
    // gives 1000 ms.
    EXPECT_EQ(run_inactive(), 1000);
    EXPECT_TRUE(log.contains("Terminating job a.1\n"));
    EXPECT_TRUE(log.contains(" LOCK: Update Queues lock was acquired for InactiveQueue::IntervalAction\n"));
    // A step whose job is dropped ends in state 14 and leaves the step index; the schedd's list
    // keeps the two steps of b and c.
    EXPECT_EQ(sa->state, 14);
    EXPECT_FALSE(holds(indexes().stepPath(), sa->id().c_str()));
    EXPECT_EQ(schedd_->schedd_steppath.count(), 2);
    EXPECT_FALSE(in_jobpath(a));
    EXPECT_TRUE(in_jobpath(c));

    // c due exactly now is dropped; b, two days on, wakes the queue in one.
    Clock::set_simulated(t0 + 61);
    // b is due at t0+172860, which is 172799 seconds away; the sleep is cut to 86400 seconds, or
    // 86400000 ms.
    EXPECT_EQ(run_inactive(), 86400000);
    EXPECT_FALSE(in_jobpath(c));
    EXPECT_TRUE(in_jobpath(b));
    EXPECT_EQ(inactive_.count(), 1);

    // Both due at once go in one run; an empty queue sleeps a day.
    Clock::set_simulated(t0 + 3 * 86400);
    EXPECT_EQ(run_inactive(), 86400000);
    EXPECT_FALSE(in_jobpath(b));
    EXPECT_EQ(inactive_.count(), 0);
    EXPECT_EQ(run_inactive(), 86400000);
}

TEST_F(TimedQueuesTest, InactiveQueuePassesOverStepsAndJobsNoLongerHeld) {
    cmJob* j = make_job("g.1", 2);
    cmStep* s0 = ready(j, 0);
    cmStep* s1 = ready(j, 1);
    file(s0);
    file(s1);
    finish(s0, 8);
    finish(s1, 13);
    ASSERT_TRUE(inactive_.contains(j));
    // A step that left the daemon's step index is logged and passed over.
    indexes().stepPath().dequeue(const_cast<char*>(s1->id().c_str()));
    QueuesHeld uq;  // as the queue's action holds it
    coretest::LogCapture log(D_ALWAYS);
    // A step missing from the index does not fail the run: the result is still 0 and the job's
    // other step is still terminated.
    EXPECT_EQ(inactive_.process(j), 0);
    EXPECT_TRUE(log.contains("Step " + std::string(s1->id().c_str()) +
                             " was not terminated because it was not found in steppath queue.\n"));
    EXPECT_EQ(s0->state, 14);
    // The step passed over keeps the state it finished in, and the job leaves the queue all the
    // same.
    EXPECT_EQ(s1->state, 13);
    EXPECT_FALSE(inactive_.contains(j));
    // A job no longer on the queue: nothing.
    EXPECT_EQ(inactive_.process(j), 0);
    EXPECT_EQ(s1->state, 13);
}

TEST_F(TimedQueuesTest, RejectionsAreForgottenAndIdleStepsRescanned) {
    struct Case {
        int state, interval;
        bool rescan, cycle;
    } cases[] = {
        {STATE_IDLE, 60, true, true},
        {STATE_IDLE, 0, true, false},  // interval 0: no cycle is asked for
        {3, 60, false, false},         // a step no longer Idle
    };
    reject_.set_delay(30);
    cmMachine* m = machine("node1");
    int n = 0;
    for (const Case& c : cases) {
        cmJob* j = make_job(("r." + std::to_string(++n)).c_str(), 1);
        cmStep* s = ready(j, 0);
        s->state = c.state;
        // The interval is set through the returned reference for each case; it decides whether a
        // rescan also posts a cycle.
        negotiator_interval() = c.interval;
        auto* r = new RejectedStepMach(s, m);
        ASSERT_EQ(reject_.reject(r), 1);
        // The same step and machine are refused a second time, so the step's own list of rejected
        // machines stays at one entry.
        EXPECT_EQ(reject_.reject(r), 0);
        EXPECT_EQ(r->due, Clock::now() + 30);
        EXPECT_EQ(s->rejectedMachines.count(), 1);
        // Both marks are cleared first, so whatever is found after process() was set by it.
        s->classRec->class_flags &= ~ClassRec::RESCAN;
        s->arrivalMicros = 0;
        coretest::LogCapture log(D_FULLDEBUG | D_SCHED);
        // process() takes the entry off the queue and off the step's list; this extra reference
        // keeps it alive until the release at the end of the loop.
        r->get_ref("test");
        reject_.process(r);
        EXPECT_EQ(reject_.count(), 0);
        EXPECT_EQ(s->rejectedMachines.count(), 0);
        EXPECT_TRUE(log.contains("Removing rejected_step_mach from rejectqueue for Step " + std::string(s->id().c_str()) +
                                 " rejected by machine node1 \n"));
        EXPECT_EQ(s->classRec->rescan(), c.rescan) << n;
        EXPECT_EQ(s->arrivalMicros != 0, c.rescan) << n;
        // The request is logged whenever the step is rescanned, even with interval 0; only the
        // check of posted() below tells the two cases apart.
        EXPECT_EQ(log.contains("RejectQueue::process requests NEGOTIATOR CYCLE\n"), c.rescan) << n;
        EXPECT_EQ(posted(), c.cycle) << n;
        r->rel_ref("test");  // the last reference: the step and machine go back
        s->state = STATE_IDLE;
    }
}

TEST_F(TimedQueuesTest, OrdersPutTheEarlierDueTimeFirstThenTheIds) {
    cmJob* j = make_job("o.1", 3);
    cmStep* a = step_of(j, 0);
    cmStep* b = step_of(j, 1);
    a->startDate = b->startDate = 100;
    // With equal start dates the step id decides, so step 0 comes before step 1.
    EXPECT_LT(step_date_compare(a, b), 0);
    b->startDate = 99;
    // The date outranks the id: 99 is earlier than 100, so b now comes first.
    EXPECT_GT(step_date_compare(a, b), 0);
    a->expectedEndTime = b->expectedEndTime = 5;
    a->softLimitEndTime = 7;
    b->softLimitEndTime = 6;
    // The hard order reads expectedEndTime, equal here, and falls back to the id; the soft order
    // reads softLimitEndTime, where 6 puts b before a.
    EXPECT_LT(step_wallclock_hard_date_compare(a, b), 0);
    EXPECT_GT(step_wallclock_soft_date_compare(a, b), 0);
    cmMachine* m1 = machine("m1");
    cmMachine* m2 = machine("m2");
    Ref<RejectedStepMach> x(new RejectedStepMach(a, m2), "test"), y(new RejectedStepMach(a, m1), "test");
    EXPECT_GT(step_rejected_date_compare(x.get(), y.get()), 0);  // same step and time: by machine name
    x->due = 1;
    y->due = 2;
    // The due time outranks the machine name: x is on m2 but is due at 1, ahead of y at 2.
    EXPECT_LT(step_rejected_date_compare(x.get(), y.get()), 0);
}

TEST_F(TimedQueuesTest, ADeferredStepIsReleasedAtItsStartDate) {
    cmJob* j = make_job("d.1", 1);
    cmStep* s = ready(j, 0);
    s->stepVars()->startDate = Clock::now() + 3600;
    file(s);
    ASSERT_EQ(s->state, 18);
    ASSERT_TRUE(deferred_.contains(s));
    EXPECT_TRUE(s->userClassRec->not_queued_steps.contains(s));
    // The date is held in two places, the step's variables and the step itself, and both are moved
    // into the past.
    s->stepVars()->startDate = s->startDate = Clock::now() - 1;
    coretest::LogCapture log(D_FULLDEBUG | D_SCHED);
    deferred_.process(s);
    EXPECT_TRUE(log.contains("Released step " + std::string(s->id().c_str()) + "\n"));
    // The release does the whole move: off the deferred queue and the user's not-queued list, then
    // Idle, marked as queued and on global wait.
    EXPECT_EQ(s->state, STATE_IDLE);
    EXPECT_FALSE(deferred_.contains(s));
    EXPECT_FALSE(s->userClassRec->not_queued_steps.contains(s));
    EXPECT_TRUE(s->stepMarks & cmStep::MARK_QUEUED);
    EXPECT_EQ(q_.globalwaitpath.count(), 1);
    EXPECT_TRUE(posted());
    // Gone from the queue: only the cycle is asked for.
    log.clear();
    deferred_.process(s);
    EXPECT_FALSE(log.contains("Released step"));
    // A step no longer on the queue is not filed again, but the cycle is still requested, so
    // global wait keeps its single entry.
    EXPECT_TRUE(log.contains("DeferredQueue:process requests NEGOTIATOR CYCLE\n"));
    EXPECT_TRUE(posted());
    EXPECT_EQ(q_.globalwaitpath.count(), 1);
}

// The latest start date a schedd can send keeps the step deferred, and the
// queue looks again once a day.
TEST_F(TimedQueuesTest, TheLatestStartDateIsHeldWithoutWakingEveryMillisecond) {
    cmJob* j = make_job("d.1", 1);
    cmStep* s = ready(j, 0);
    s->stepVars()->startDate = std::numeric_limits<int64_t>::max();
    file(s);
    ASSERT_EQ(s->state, 18);
    EXPECT_TRUE(deferred_.contains(s));
    // The time left until such a date would overflow 64 bits when turned into milliseconds; the
    // wake-up is one day instead.
    EXPECT_EQ(deferred_.interval(), 86400000);
    QueuesHeld uq;
    q_.dequeue_step(s);
    // With its last step gone the deferred queue has no wake-up at all, unlike the inactive queue,
    // which sleeps a day when empty.
    EXPECT_EQ(deferred_.interval(), 0);
}

TEST_F(TimedQueuesTest, AssignedMachinesAreGivenBackAfterTheHoldAndForAMachineLeavingTheServerPath) {
    assigned_.set_delay(300);
    cmMachine* m = machine("node1");
    cmMachine* other = machine("node2");
    cmMachine* idle = machine("node3");
    cmJob* j = make_job("a.1", 3);
    std::vector<cmStep*> steps;
    for (int i = 0; i < 3; ++i) {
        cmStep* s = ready(j, i);
        file(s);
        // The scheduler holds machines for it: m for the first two.
        cmMachine* held = i < 2 ? m : other;
        // The node's list has two machines but run_mach names only the first, so the lookup by
        // array and the release of the whole list can be told apart.
        qsvc_.node_lists[node_of(s)] = {held, idle};
        s->run_mach[0] = held;
        s->runMachineCount = 1;
        ASSERT_EQ(assigned_.enqueue(s), 1);
        EXPECT_EQ(s->assignedQueueTime.tv_sec, Clock::now() + 300);
        s->classRec->class_flags &= ~ClassRec::RESCAN;
        steps.push_back(s);
    }
    EXPECT_FALSE(check_machine_assigned(steps[0], other));
    EXPECT_TRUE(check_machine_assigned(steps[2], other));

    // node3 is in every step's node list but in no run_mach array, so nothing is released for it.
    release_assigned(host_, assigned_, idle);  // held by none through its array
    EXPECT_EQ(assigned_.count(), 3);

    release_assigned(host_, assigned_, m);
    // The two steps whose first machine is m are released; the third, which holds node2, stays
    // until its own hold ends.
    EXPECT_EQ(assigned_.count(), 1);
    for (int i = 0; i < 2; ++i) {
        cmStep* s = steps[i];
        EXPECT_FALSE(assigned_.contains(s));
        EXPECT_TRUE(qsvc_.node_lists[node_of(s)].empty()) << i;  // every held machine back
        EXPECT_EQ(s->state, STATE_IDLE);
        // The extra parentheses keep the comma between the template arguments from splitting the
        // macro's argument.
        EXPECT_TRUE((holds<cmStep, cmStep>(q_.globalwaitpath, s)));
        EXPECT_TRUE(s->classRec->rescan());
    }

    // The hold of the third ends on the queue.
    coretest::LogCapture log(D_FULLDEBUG | D_SCHED);
    // The end of the hold gives back the same things as a machine leaving: the node's list is
    // emptied and the step returns to global wait.
    assigned_.process(steps[2]);
    EXPECT_TRUE(log.contains("Released processors held by step " + std::string(steps[2]->id().c_str()) + "\n"));
    EXPECT_TRUE(log.contains("AssignedQueue::process requests NEGOTIATOR CYCLE\n"));
    EXPECT_TRUE(posted());
    EXPECT_EQ(assigned_.count(), 0);
    EXPECT_TRUE(qsvc_.node_lists[node_of(steps[2])].empty());
    EXPECT_TRUE((holds<cmStep, cmStep>(q_.globalwaitpath, steps[2])));
    // Clears the machine pointers set by hand above, so the steps no longer refer to those
    // machines at teardown.
    for (cmStep* s : steps) s->run_mach[0] = nullptr;
}

namespace {
// A running step whose first machine has a local startd queue.
struct WallClockCase {
    // The first three choose the queue, mark the step and set the cluster's answer; sent is
    // whether an order should then go out.
    bool soft, scale_across_step, main_cluster, sent;
};
}  // namespace

TEST_F(TimedQueuesTest, WallClockEndsSendTheLimitOrderToTheFirstMachinesStartd) {
    WallClockCase cases[] = {
        {false, false, true, true},
        {true, false, true, true},
        {false, true, true, false},  // a scale-across step on the main cluster
        {true, true, true, false},
        {false, true, false, true},  // on any other cluster

    };
    cmMachine* m = machine("node1");
    m->setStartdQueue(new MachineQueue("startd node1"));
    struct MainCluster : ScaleAcrossService {
        bool main = false;
        // Gives the same answer for any step; each case sets it before its queue runs.
        bool main_cluster(cmStep*) override { return main; }
    } role;
    // Declared after role and therefore destroyed before it, so the installed service never
    // outlives the object it points to.
    ScopedService<ScaleAcrossService> scale_across(&role);
    int n = 0;
    for (const WallClockCase& c : cases) {
        cmJob* j = make_job(("w." + std::to_string(++n)).c_str(), 1);
        cmStep* s = ready(j, 0);
        s->run_mach[0] = m;
        s->state = 3;
        s->expectedEndTime = s->softLimitEndTime = static_cast<int32_t>(Clock::now() + 3600);
        if (c.scale_across_step) s->stepVars()->flags |= StepVars::SCALE_ACROSS;
        role.main = c.main_cluster;
        WallClockQueue& q = c.soft ? static_cast<WallClockQueue&>(soft_) : hard_;
        ASSERT_EQ(q.enqueue(s), 1);
        std::string id = s->id().c_str();
        coretest::LogCapture log(D_ALWAYS | D_FULLDEBUG | D_LIMITS);
        q.process(s);
        // The order goes out through the machine's queue, not inside process(), so the log is
        // checked only once that queue is idle, waiting at most ten seconds.
        ASSERT_TRUE(m->startdQueue()->wait_idle(10000));
        EXPECT_FALSE(q.contains(s));
        EXPECT_TRUE(log.contains(c.soft ? "Step " + id + " has reached soft wallclock limit\n"
                                        : "Step " + id + " exceeded the hard wallclock limit\n"));
        std::string who = c.soft ? "WallClockSoftQueue::process: " : "WallClockHardQueue::process: ";
        EXPECT_TRUE(log.contains(who + "Step " + id + " removed from the queue\n"));
        // The mark follows the queue and not the sending: it is set even for the soft case on the
        // main cluster, where no order goes out.
        EXPECT_EQ(s->softLimitSent, c.soft ? 1 : 0) << n;
        EXPECT_EQ(log.contains(who + "Sent StepLimitOutboundTransaction for step " + id + " to Startd on machine node1\n"),
                  c.sent)
            << n;
        std::string limit = c.soft ? "Soft Wall Clock" : "Hard Wall Clock";
        EXPECT_EQ(log.contains("Sent STEP_LIMIT (90) for " + limit + " limit for step " + id + " to node1\n"), c.sent)
            << n;
        // Taken off already: a second run sends nothing more.
        log.clear();
        q.process(s);
        EXPECT_FALSE(log.contains("Sent StepLimitOutboundTransaction"));
        s->run_mach[0] = nullptr;
        s->state = STATE_IDLE;
    }
}

TEST_F(TimedQueuesTest, WallClockQueuesFollowTheStepsState) {
    cmJob* j = make_job("m.1", 1);
    cmStep* s = ready(j, 0);
    s->stepVars()->limits[LIMIT_WALL_CLOCK].hard = 600;
    // -1 stands for no limit, so the step should go on the hard queue alone.
    s->stepVars()->limits[LIMIT_WALL_CLOCK].soft = -1;
    s->expectedEndTime = static_cast<int32_t>(Clock::now() + 3600);
    // The second pass finds the step already on the hard queue, where it must simply stay.
    for (int st : {1, 3}) {
        s->state = st;
        manage_wallclockqueue(s, hard_, soft_);
        EXPECT_TRUE(hard_.contains(s)) << st;
        EXPECT_FALSE(soft_.contains(s)) << st;  // no soft limit
    }
    s->state = 2;  // other states leave the queues alone
    manage_wallclockqueue(s, hard_, soft_);
    EXPECT_TRUE(hard_.contains(s));
    for (int st : {0, 8, 10}) {
        // Each round puts the step back on the queue first, so the removal is tested from a queued
        // step for every state.
        s->state = 3;
        manage_wallclockqueue(s, hard_, soft_);
        s->state = st;
        manage_wallclockqueue(s, hard_, soft_);
        EXPECT_FALSE(hard_.contains(s)) << st;
    }
    s->stepVars()->limits[LIMIT_WALL_CLOCK].soft = 300;
    s->softLimitEndTime = static_cast<int32_t>(Clock::now() + 1800);
    s->state = 3;
    manage_wallclockqueue(s, hard_, soft_);
    EXPECT_TRUE(soft_.contains(s));
    // Takes the step off both queues without regard to its state, which is still 3 here.
    dequeue_wallclock(s, hard_, soft_);
    EXPECT_FALSE(hard_.contains(s) || soft_.contains(s));
    s->state = STATE_IDLE;
}

namespace {
// The order run on one end of a socket pair, the startd on the other.
struct LimitProbe : StepLimitOutboundTransaction {
    using StepLimitOutboundTransaction::StepLimitOutboundTransaction;
    // Sets the stream by hand and runs the command at once, with no machine queue and no
    // connection.
    void run(ZvStream* s) {
        stream = s;
        do_command();
    }
};
}  // namespace

TEST(StepLimitOrder, WritesTheStepIdAndKindAndReadsTheStartdsAnswer) {
    for (int kind : {StepLimitOutboundTransaction::HARD_WALL_CLOCK, StepLimitOutboundTransaction::SOFT_WALL_CLOCK}) {
        FileDesc *a = nullptr, *b = nullptr;
        ASSERT_EQ(FileDesc::socketpair(a, b), 0);
        NetRecordStream cm_side(a, NetRecordStream::TRANSPORT_UNIX, 4096, 4096, 5);
        NetRecordStream startd(b, NetRecordStream::TRANSPORT_UNIX, 4096, 4096, 5);
        // The startd's answer waits in the pair already.
        startd.encode();
        int answer = 1;
        // Both ends run on one thread, so the answer must be written before the order runs;
        // otherwise the order would wait for a reply nobody could send.
        ASSERT_TRUE(startd.route(answer));
        ASSERT_TRUE(startd.endofrecord(TRUE));
        LimitProbe order(kind, "h.4.0");
        coretest::LogCapture log(D_LIMITS);
        order.run(&cm_side);
        EXPECT_NE(order.getStatus(), 0) << kind;
        startd.decode();
        // Moves to the start of the order's record, which must come before the first field is
        // read.
        ASSERT_TRUE(startd.skiprecord());
        string id;
        int got = 0;
        // Fields are read in the order they were written: the step id, then the kind of limit.
        ASSERT_TRUE(startd.route(id));
        ASSERT_TRUE(startd.route(got));
        EXPECT_STREQ(id.c_str(), "h.4.0");
        EXPECT_EQ(got, kind);
        // No machine was given to this order, so the name after "to" is empty in the log line.
        EXPECT_TRUE(log.contains(std::string("Sent STEP_LIMIT (90) for ") +
                                 (kind == 2 ? "Hard Wall Clock" : "Soft Wall Clock") + " limit for step h.4.0 to \n"));
    }
}

TEST(StepLimitOrder, AFailedSendIsLoggedAndLeavesTheStatusFailed) {
    LimitProbe order(StepLimitOutboundTransaction::HARD_WALL_CLOCK, "h.4.0");
    coretest::LogCapture log(D_ALWAYS);
    order.run(nullptr);
    // A zero status means failure and a nonzero one success, so an order without a stream must
    // leave it at 0.
    EXPECT_EQ(order.getStatus(), 0);
    EXPECT_TRUE(log.contains("Cannot send STEP_LIMIT data to \n"));
}
