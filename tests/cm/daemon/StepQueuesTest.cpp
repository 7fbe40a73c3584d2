// Filing of steps by state and admission against the user limits.
#include "StepQueuesFixture.h"

#include <functional>

#include "cm/machines/ReservationService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/TorusService.h"

using namespace steptest;
using namespace queuetest;


// file() calls add_to_user and then enqueue_step, as for a new step, so these two calls alone
// decide the state and the queue of each of the four steps. All four go in as Idle.
TEST_F(StepQueuesTest, IdleStepsFiledByHoldStartDateAndLimits) {
    cmJob* j = make_job("h.1", 4);
    cmStep* plain = ready(j, 0);
    cmStep* held = ready(j, 1);
    held->flags |= Step::USER_HOLD;
    held->stepVars()->startDate = ::time(nullptr) + 3600;  // a hold wins over a start date
    cmStep* later = ready(j, 2);
    later->stepVars()->startDate = ::time(nullptr) + 3600;
    cmStep* fast = ready(j, 3);
    // The fastpathStep mark sends an Idle step to fastpath instead of globalwaitpath, so plain and
    // fast end in different queues and each raises its own dirty bit.
    fast->fastpathStep = 1;
    for (cmStep* s : {plain, held, later, fast}) file(s);

    EXPECT_EQ(plain->state, STATE_IDLE);
    EXPECT_TRUE(plain->stepMarks & cmStep::MARK_QUEUED);
    EXPECT_TRUE(plain->classRec->queued_steps.contains(plain));
    EXPECT_EQ(q_.globalwaitpath.count(), 1);
    EXPECT_EQ(q_.fastpath.count(), 1);
    // dirty is the fixture's own int, which q_ was built on. Comparing the whole value also shows
    // that filing the held and the deferred step set no further bit.
    EXPECT_EQ(dirty, StepQueues::DIRTY_GLOBALWAIT | StepQueues::DIRTY_FASTPATH);
    EXPECT_EQ(held->state, 17);
    EXPECT_TRUE(q_.holdpath.contains(held));
    EXPECT_EQ(later->state, 18);
    EXPECT_TRUE(deferred_.has(later));
    // Held and deferred steps do not count as queued.
    EXPECT_FALSE(held->stepMarks & cmStep::MARK_QUEUED);
    // Of the four steps of alice, plain and fast are counted, which gives 2.
    EXPECT_EQ(plain->userRec->steps_queued, 2);

    // Round trips: every queue is left, held and deferred steps become Idle.
    for (cmStep* s : {plain, fast, held, later}) q_.dequeue_step(s);
    EXPECT_EQ(q_.globalwaitpath.count() + q_.fastpath.count(), 0);
    EXPECT_EQ(plain->classRec->queued_steps.count(), 0);
    EXPECT_EQ(q_.holdpath.count(), 0);
    EXPECT_FALSE(deferred_.has(later));
    EXPECT_EQ(held->state, STATE_IDLE);
    EXPECT_EQ(later->state, STATE_IDLE);
    // enqueue_hold tells by its result whether it changed anything: 1 when the step went in, 0
    // when it was there already. The last call takes the step out again, so holdpath ends empty.
    EXPECT_EQ(q_.enqueue_hold(held), 1);
    EXPECT_EQ(q_.enqueue_hold(held), 0);
    EXPECT_EQ(q_.dequeue_hold(held), 1);
}

TEST_F(StepQueuesTest, MaxQueuedHoldsAStepBackUntilAQueuedOneCompletes) {
    cmJob* j = make_job("h.1", 3);
    cmStep* a = ready(j, 0);
    cmStep* b = ready(j, 1);
    cmStep* c = ready(j, 2);
    a->userRec->maxqueued = 2;
    // With maxidle at -1 it is maxqueued that decides: a and b take the two places, and c, the
    // third, becomes 19 (not queued).
    a->userRec->maxidle = -1;
    coretest::LogCapture log(D_QUEUE);
    file(a);
    file(b);
    file(c);
    EXPECT_EQ(c->state, 19);
    // The mask 0xe0 picks out three bits of the flags. Equality means that the user's limit is the
    // one reason recorded for c, with neither of the other two bits set.
    EXPECT_EQ(c->flags & 0xe0u, cmStep::FLAG_NOT_QUEUED_USER);
    EXPECT_TRUE(log.contains("Step " + std::string(c->id().c_str()) + " not queued; user alice at max queued.\n"));
    EXPECT_NE(a->userRec->limit_flags & UserRec::AT_MAXQUEUED, 0u);
    EXPECT_TRUE(c->classRec->not_queued_steps.contains(c));
    EXPECT_TRUE(c->userClassRec->not_queued_steps.contains(c));

    // a completes: out of its queues, into the completed queue and its
    // user's not-queued queue, which gives its place to c.
    q_.dequeue_step(a);
    // dequeue_step leaves the step in its user-class and group-class queues. It has to be taken
    // out of both by hand before add_to_user files it again, this time as a completed step.
    a->userClassRec->queued_steps.remove(a);
    a->groupClassRec->queued_steps.remove(a);
    // The state changes between leaving the old queues and entering the new ones, because
    // add_to_user and enqueue_step file a step by the state they find.
    a->changeState(8);
    q_.add_to_user(a);
    q_.enqueue_step(a);
    // The fixture's addmax_step records the step and passes it on to q_, so c is really admitted
    // and the checks below see its new state. The ASSERT keeps admitted[0] from reading an empty
    // vector.
    ASSERT_EQ(qsvc_.admitted.size(), 1u);
    EXPECT_EQ(qsvc_.admitted[0], c);
    EXPECT_EQ(c->state, STATE_IDLE);
    EXPECT_TRUE(c->stepMarks & cmStep::MARK_QUEUED);
    EXPECT_EQ(c->flags & 0xe0u, 0u);
    EXPECT_TRUE(c->classRec->queued_steps.contains(c));
    EXPECT_TRUE(q_.completedpath.contains(a));
    // Still 2: a gave up its place and c took it, beside b.
    EXPECT_EQ(a->userRec->steps_queued, 2);
    // The admission is framed by the queue dumps.
    std::string t = log.text();
    size_t before = t.find("Queues before adding maxqueued step\n\t\tUser alice class small queued queue\n");
    size_t after = t.find("\nQueues after adding maxqueued step\n\t\tUser alice class small queued queue\n");
    // find gives npos, the largest size_t, for text that is missing. Without the check of after, a
    // missing second dump would pass the comparison of positions below.
    EXPECT_NE(before, std::string::npos);
    EXPECT_NE(after, std::string::npos);
    EXPECT_LT(before, after);
}

// A maxqueued of -1 sets no limit, 0 admits no step at all, and 1 admits the single step of its
// round.
TEST_F(StepQueuesTest, LimitsOfMinusOneAndZero) {
    struct Case {
        int maxqueued;
        bool queued;
    } cases[] = {{-1, true}, {0, false}, {1, true}};
    int n = 0;
    for (const Case& k : cases) {
        cmJob* j = make_job(("h." + std::to_string(++n)).c_str(), 1);
        cmStep* s = ready(j, 0);
        s->userRec->maxqueued = k.maxqueued;
        // The counts start each round at zero, so the outcome depends on maxqueued alone. With a
        // step left over in the count, a limit of 1 would already be reached.
        s->userRec->steps_queued = 0;
        s->userRec->dependent_steps_queued = 0;
        s->userClassRec->steps_queued = 0;
        file(s);
        EXPECT_EQ(s->state == STATE_IDLE, k.queued) << k.maxqueued;
        q_.dequeue_step(s);
        // Whether the step was admitted decides which pair of queues it lies in, and MARK_QUEUED
        // tells which. Only an admitted step also has to go through unqueue_step.
        if (s->stepMarks & cmStep::MARK_QUEUED) {
            s->userClassRec->queued_steps.remove(s);
            s->groupClassRec->queued_steps.remove(s);
            q_.unqueue_step(s);
        } else {
            s->userClassRec->not_queued_steps.remove(s);
            s->groupClassRec->not_queued_steps.remove(s);
        }
        // Cleared so that a flag such as AT_MAXQUEUED, set when a step is turned away, does not
        // carry over into a later round on the same user record.
        s->userRec->limit_flags = 0;
    }
}

TEST_F(StepQueuesTest, FalseDependencyMakesTheStepNotRun) {
    cmJob* j = make_job("h.1", 2);
    cmStep* s = ready(j, 1);
    // The expression compares two constants, so it is false without any other step having
    // finished. add_to_user settles it on its own, and enqueue_step is not called in this test.
    s->dependency = "(1 == 0)";
    s->flags |= Step::HAS_DEPENDENCY;
    q_.add_to_user(s);
    EXPECT_EQ(s->state, 13);
    EXPECT_FALSE(s->flags & Step::HAS_DEPENDENCY);
    EXPECT_NE(s->messagesCopy().str().find("2544-869 Step " + std::string(s->id().c_str()) + " was marked \"not runnable\""),
              std::string::npos);
    EXPECT_TRUE(s->userClassRec->not_queued_steps.contains(s));
    // The job learns that the step runs nowhere.
    Element* e = j->fetch(("machine." + s->name).c_str());
    ASSERT_NE(e, nullptr);
    // Starting from "x" shows that get_string really wrote the empty value, which an empty start
    // could not tell from an untouched string.
    string where("x");
    EXPECT_TRUE(e->get_string(where));
    EXPECT_EQ(where, "");
    e->deallocate();
    // TearDown does not empty the user-class and group-class queues, so the test takes the step
    // out of them itself.
    s->userClassRec->not_queued_steps.remove(s);
    s->groupClassRec->not_queued_steps.remove(s);
}

TEST_F(StepQueuesTest, SwapKeyExchangesSysprioQueueTimeAndCount) {
    cmJob* j = make_job("h.1", 2);
    cmStep* a = step_of(j, 0);
    cmStep* b = step_of(j, 1);
    struct Case {
        int pa, pb;
        unsigned keep;
        // With equal priorities (10 and 10) the sysprio checks cannot show a swap, but the date
        // and the sequence can: a goes from 1 and 7 to 2 and 8. KEEP_SYSPRIO on a alone stops the
        // whole exchange, not just that of the priority.
        bool swapped;
    } cases[] = {{10, 20, 0, true}, {10, 10, 0, true}, {10, 20, Step::KEEP_SYSPRIO, false}};
    for (const Case& c : cases) {
        a->sysprio = c.pa, b->sysprio = c.pb;
        a->flags = c.keep, b->flags = 0;
        a->queueOrderDate = 1, b->queueOrderDate = 2;
        a->stepSequence = 7, b->stepSequence = 8;
        StepQueues::swap_key(a, b);
        EXPECT_EQ(a->sysprio, c.swapped ? c.pb : c.pa);
        EXPECT_EQ(b->sysprio, c.swapped ? c.pa : c.pb);
        EXPECT_EQ(a->queueOrderDate, c.swapped ? 2 : 1);
        EXPECT_EQ(a->stepSequence, c.swapped ? 8 : 7);
    }
}

TEST_F(StepQueuesTest, PreemptAndResumeLeavesEveryCountAsItWas) {
    cmJob* j = make_job("h.1", 1);
    cmStep* s = ready(j, 0);
    cmMachine* m = machine("node1");
    Node* n = place(s, m, 2);  // two instances of a one-task node
    s->run_mach[0] = m;
    s->changeState(3);
    q_.enqueue_step(s);
    EXPECT_EQ(s->userRec->steps_running.getReal(), 1);
    EXPECT_EQ(s->userRec->running_count, 1);
    EXPECT_EQ(m->running_steps.count(), 1);
    int running = s->userRec->steps_running.getReal();
    int cls = s->classRec->steps_running.getReal();

    for (const char* by : {"", "h.2.0"}) {
        // Each move leaves the queue in the old state, changes the state, and enters in the new
        // one. Changing the state first would make dequeue_step look in the wrong place and leave
        // the old counts standing.
        q_.dequeue_step(s);
        s->preemptingStepId = by;
        s->changeState(20);
        q_.enqueue_step(s);
        // The machine counts initiators, not steps: one task in each of two instances makes 2, and
        // leaving the queue takes the same 2 back.
        EXPECT_EQ(m->preempted_initiators, 2);
        // The sum shows that the step lies in exactly one of the two preempted queues, whichever
        // preemptingStepId selects.
        EXPECT_EQ(q_.userpreemptedpath.count() + q_.systempreemptedpath.count(), 1);
        q_.dequeue_step(s);
        EXPECT_EQ(m->preempted_initiators, 0);
        EXPECT_EQ(s->userRec->sys_preempted_steps_queued + s->userRec->user_preempted_steps_queued, 0);
        s->changeState(3);
        q_.enqueue_step(s);
        EXPECT_EQ(s->userRec->steps_running.getReal(), running) << by;
        EXPECT_EQ(s->classRec->steps_running.getReal(), cls) << by;
        EXPECT_EQ(s->userRec->running_count, 1);
    }
    q_.dequeue_step(s);
    EXPECT_EQ(m->running_steps.count(), 0);
    EXPECT_EQ(s->userRec->steps_running.getReal(), 0);
    s->changeState(8);
    // The node and the step let go of the machine here, since TearDown gives up the fixture's
    // reference to it.
    node_machines<ZvMachine>(n)->clear_associations();
    s->run_mach[0] = nullptr;
}

#ifndef NDEBUG
// A step's filing, its state and the counts of its charge change only under
// "Update Queues": without it a debug build ends at the change.
TEST_F(StepQueuesTest, AQueueOrCountChangeWithoutUpdateQueuesEndsTheProcess) {
    cmJob* j = make_job("h.1", 1);
    cmStep* s = ready(j, 0);
    file(s);
    // The step was filed under the lock. The lock is now given up, and the ASSERT makes sure of
    // that, since a hold left over would let the changes below go through without ending the
    // process.
    release_queues();
    ASSERT_FALSE(update_queues_lock().held_by_caller(Semaphore::Hold::Any));
    struct Case {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"dequeue_step", [&] { q_.dequeue_step(s); }},
        {"enqueue_step", [&] { q_.enqueue_step(s); }},
        {"changeState", [&] { s->changeState(STATE_HOLD); }},
        {"add_to_user", [&] { q_.add_to_user(s); }},
        {"unqueue_step", [&] { q_.unqueue_step(s); }},
        {"increment_count", [&] { s->increment_count(); }},
        {"decrement_count", [&] { s->decrement_count(); }},
        {"preempt_used_resources", [&] { s->preempt_used_resources(); }},
        {"initialize", [&] { s->initialize(); }},
    };
    // EXPECT_DEATH runs the change in a child process, so one step serves all the cases and stays
    // as it was here. The pattern wants the name of the called method ahead of the lock message.
    for (const Case& k : cases)
        EXPECT_DEATH(k.change(), std::string(k.what) + ".*lock Update Queues is not held for write") << k.what;
    // Nothing changed in this process.
    EXPECT_EQ(s->state, STATE_IDLE);
    EXPECT_TRUE(s->stepMarks & cmStep::MARK_QUEUED);
    EXPECT_EQ(q_.globalwaitpath.count(), 1);
}
#endif

TEST_F(StepQueuesTest, StatesThatCannotBeFiledAreFatal) {
    cmJob* j = make_job("h.1", 1);
    cmStep* s = ready(j, 0);
    for (int st : {4, 5, 9, 11, 15, 16}) {
        // The state is written straight into the field, so that enqueue_step is the first to judge
        // it. The process that dies is a child, so the step is still unfiled when dequeue_step is
        // called on it.
        s->state = st;
        EXPECT_DEATH(q_.enqueue_step(s), "has been enqueued in unrecognizable state");
        q_.dequeue_step(s);  // left alone
    }
    // State 17 is refused with a message of its own. In the first test a held step comes in as
    // Idle, and enqueue_step itself turns it to 17.
    s->state = 17;
    EXPECT_DEATH(q_.enqueue_step(s), "cannot be enqueued hold");
    s->state = STATE_IDLE;
}

TEST_F(StepQueuesTest, ResentStateTakenOverOrLogged) {
    struct Case {
        int held, sent, after;
        bool differs;
    } cases[] = {
        {17, 0, 17, false},  // a held step stays held when its schedd says Idle
        {17, 3, 17, true},
        {8, 0, 8, true},
        {6, 0, 6, false},    // Remove Pending is never changed
        {6, 8, 6, false},
        {13, 15, 13, true},  // 15 reads as Idle
    };
    int n = 0;
    for (const Case& c : cases) {
        cmJob* j = make_job(("r." + std::to_string(++n)).c_str(), 2);
        cmStep* held = ready(j, 0);
        cmStep* sent = step_of(j, 1);
        held->state = c.held;
        // Both marks are set beforehand so that the checks after the update can see them cleared,
        // whether or not the states agree.
        held->flags |= Step::SCHEDD_DOWN;
        held->stepMarks |= cmStep::MARK_VERIFY;
        // The step goes straight into the hold queue, because enqueue_step ends the process for a
        // step that is already in state 17.
        if (c.held == 17) q_.enqueue_hold(held);
        else if (c.held != 6) q_.enqueue_completed(held);
        else q_.enqueue_completed(held);
        sent->state = c.sent;
        // A new capture for each case keeps a line logged by an earlier case from being taken for
        // this one's.
        coretest::LogCapture log(D_ALWAYS);
        q_.update_step_queue(held, sent);
        EXPECT_EQ(held->state, c.after) << c.held << "/" << c.sent;
        EXPECT_EQ(log.contains("differs from Schedd status"), c.differs) << c.held << "/" << c.sent;
        EXPECT_FALSE(held->flags & Step::SCHEDD_DOWN);
        EXPECT_FALSE(held->stepMarks & cmStep::MARK_VERIFY);
        q_.dequeue_hold(held);
        q_.dequeue_completed(held);
    }
}

TEST_F(StepQueuesTest, ResentCompletedOfARunningStepIsTakenOver) {
    cmJob* j = make_job("h.1", 2);
    cmStep* s = ready(j, 0);
    cmMachine* m = machine("node1");
    UiList<Node>::cursor_t cur = nullptr;
    qsvc_.node_lists[s->nodes.list().next(cur)] = {m};
    s->run_mach[0] = m;
    s->changeState(3);
    q_.enqueue_step(s);
    cmStep* sent = step_of(j, 1);
    sent->state = 4;  // Complete Pending reads as Running: nothing changes
    q_.update_step_queue(s, sent);
    EXPECT_EQ(s->state, 3);
    EXPECT_EQ(q_.queue_changed.load(), 0);
    sent->state = 8;
    // 256 is 0x0100, a wait status with exit code 1. The step keeps the raw status, not the
    // decoded code.
    sent->completionCode = 256;
    q_.update_step_queue(s, sent);
    EXPECT_EQ(s->state, 8);
    EXPECT_EQ(s->completionCode, 256);
    EXPECT_TRUE(q_.completedpath.contains(s));
    EXPECT_EQ(m->running_steps.count(), 0);
    // The counter moved once for two updates: the first, read as Running, left it at 0, and the
    // completion raised it to 1.
    EXPECT_EQ(q_.queue_changed.load(), 1);
    q_.dequeue_completed(s);
    s->run_mach[0] = nullptr;
}

TEST_F(StepQueuesTest, RecordTreesMakeOneRecordPerName) {
    UserRec* u = q_.do_get_user("bob");
    EXPECT_EQ(q_.do_get_user("bob"), u);
    EXPECT_NE(q_.do_get_user("carol"), u);
    GroupRec* g = q_.do_get_group("staff");
    EXPECT_EQ(q_.do_get_group("staff"), g);
    // Three requests for users made two records, bob and carol. The group has a tree of its own
    // and does not count here.
    EXPECT_EQ(q_.userpath.count(), 2);
}

TEST_F(StepQueuesTest, AStepSentTwiceIsRefused) {
    cmJob* j = make_job("h.1", 1);
    cmStep* s = ready(j, 0);
    cmMachine* schedd = machine("schedd1");
    // ready() leaves the step without a schedd machine. This test needs a real one, because
    // add_step_queue also enters the step in that machine's schedd_steppath.
    s->scheddMachine.set(schedd, "test");
    EXPECT_TRUE(q_.add_step_queue(s));
    filed_.push_back(s);
    EXPECT_EQ(schedd->schedd_steppath.count(), 1);
    EXPECT_EQ(s->state, STATE_IDLE);
    EXPECT_FALSE(q_.add_step_queue(s));
    // The refusal also asks for a not-run notice to be sent, which the fixture records by step id.
    // The step filed the first time stays where it is.
    EXPECT_EQ(qsvc_.not_run, std::vector<std::string>{s->id().str()});
    q_.dequeue_step(s);
    s->userClassRec->queued_steps.remove(s);
    s->groupClassRec->queued_steps.remove(s);
    // The entry and the step's reference to the schedd go before TearDown releases the machine.
    schedd->schedd_steppath.dequeue(const_cast<char*>(s->id().c_str()));
    s->scheddMachine.reset("test");
}

TEST_F(StepQueuesTest, ReturnCodesFromWaitStatuses) {
    struct Case {
        int status, rc;
    } cases[] = {{1001, 1001}, {1002, 1002}, {0x0300, 3}, {0x0009, 9}, {0, 0}, {0x0100, 1}};
    for (const Case& c : cases) EXPECT_EQ(StepQueues::return_code(c.status), c.rc) << c.status;
}

TEST_F(StepQueuesTest, ACompletionReportedTwiceChangesNothing) {
    cmJob* j = make_job("h.1", 1);
    cmStep* s = ready(j, 0);
    file(s);
    q_.dequeue_step(s);
    s->changeState(8);
    q_.enqueue_step(s);
    EXPECT_TRUE(q_.completedpath.contains(s));
    EXPECT_FALSE(s->stepMarks & cmStep::MARK_QUEUED);
    EXPECT_NE(s->completionDate, 0);
    EXPECT_EQ(s->userRec->steps_queued, 0);
    coretest::LogCapture log(D_ALWAYS);
    // The second report returns 1, logs that the step is already completed, and adds no second
    // entry to completedpath.
    EXPECT_EQ(q_.enqueue_step_completed(s, 0), 1);
    EXPECT_TRUE(log.contains("Step " + std::string(s->id().c_str()) + " already COMPLETED\n"));
    EXPECT_EQ(q_.completedpath.count(), 1);
}

namespace {
// The calls to the torus counters in order, each as +1 or -1 with the state passed along. It
// outlives a single test, so the test that uses it clears it first.
std::vector<std::pair<int, int>> jx_counts;
}  // namespace

TEST_F(StepQueuesTest, ActiveStepChargedOnItsNodeMachineAndNamedToTheJob) {
    cmJob* j = make_job("h.1", 1);
    cmStep* s = ready(j, 0);
    s->name = "first";
    cmMachine* m = registered("node1");
    Node* n = place(s, m);
    // No first machine is set by hand, so enqueue_step has to find it through the node's machine
    // list that place() filled.
    ASSERT_EQ(s->run_mach[0], nullptr);
    s->changeState(1);
    q_.enqueue_step(s);
    // Charged now: its node's machine became its first machine.
    EXPECT_EQ(s->run_mach[0], m);
    // find_r returns the step with a reference added, which the next line gives back.
    EXPECT_TRUE(m->pending_steps.find_r(const_cast<char*>(s->id().c_str())) == s);
    s->rel_ref("find_r");
    EXPECT_EQ(s->userRec->steps_running.getReal(), 1);
    EXPECT_EQ(j->fetch("machine.first"), nullptr);  // pending: not named yet

    q_.dequeue_step(s);
    s->changeState(3);
    // On entry as Running the job gets an attribute named "machine." plus the step's name, holding
    // the machine's name.
    q_.enqueue_step(s);
    Element* e = j->fetch("machine.first");
    ASSERT_NE(e, nullptr);
    string where;
    EXPECT_TRUE(e->get_string(where));
    EXPECT_EQ(where, "node1");
    e->deallocate();
    q_.dequeue_step(s);
    EXPECT_EQ(s->userRec->steps_running.getReal(), 0);
    s->changeState(8);
    // The machine gives the step back; the node gives the machine back.
    s->decrement_count();
    node_machines<ZvMachine>(n)->clear_associations();
    s->run_mach[0] = nullptr;
}

TEST_F(StepQueuesTest, TorusStepsCountedByTheirStateOnEntry) {
    jx_counts.clear();
    struct Counts : TorusService {
        void increment_job_counts(cmStep*, int st) override { jx_counts.push_back({+1, st}); }
        void decrement_job_counts(cmStep*, int st) override { jx_counts.push_back({-1, st}); }
    } counts;
    ScopedService<TorusService> torus_counts(&counts);
    // The reservation binding may turn the step Not Queued: counted as it came.
    struct Binding : ReservationService {
        void enqueue_step(cmStep* s) override {
            if (s->state == 8) s->state = 13;
        }
    } binding;
    ScopedService<ReservationService> reservations(&binding);
    cmJob* j = make_job("h.1", 2);
    cmStep* torus = ready(j, 0);
    cmStep* plain = ready(j, 1);
    torus->jobType = 4;
    for (cmStep* s : {torus, plain}) {
        s->changeState(8);
        q_.enqueue_step(s);
        q_.dequeue_step(s);
    }
    // The torus step enters at 8, is turned to 13 by the binding, and leaves at 13, which gives +1
    // with 8 and then -1 with 13. The plain step takes the same path and adds no entry.
    EXPECT_EQ(jx_counts, (std::vector<std::pair<int, int>>{{+1, 8}, {-1, 13}}));
}

// A held active step that its schedd re-sends in a state no active step
// can be filed in keeps its state, queues and charge; the difference is
// logged.
TEST_F(StepQueuesTest, ResentStatesAnActiveStepCannotTakeAreLoggedAndLeftAlone) {
    // One machine serves all 18 rounds, three held states by six sent ones. Each round must take
    // its step off again, or the count of 1 checked on the machine would grow.
    cmMachine* m = machine("node1");
    int n = 0;
    for (int held_state : {STATE_PENDING, STATE_STARTING, STATE_RUNNING}) {
        for (int sent_state : {STATE_REJECTED, STATE_VACATED, STATE_SUBMISSION_ERR, STATE_HOLD, STATE_DEFERRED,
                               STATE_NOT_QUEUED}) {
            cmJob* j = make_job(("r." + std::to_string(++n)).c_str(), 2);
            cmStep* s = ready(j, 0);
            UiList<Node>::cursor_t cur = nullptr;
            qsvc_.node_lists[s->nodes.list().next(cur)] = {m};
            s->run_mach[0] = m;
            s->changeState(held_state);
            q_.enqueue_step(s);
            // Taken after the step is filed, so it includes the step's own charge. An update that
            // dropped or doubled the charge would show as a difference.
            int running = s->userRec->steps_running.getReal();
            cmStep* sent = step_of(j, 1);
            sent->state = sent_state;
            coretest::LogCapture log(D_ALWAYS);
            q_.update_step_queue(s, sent);
            std::string c = std::to_string(held_state) + "/" + std::to_string(sent_state);
            EXPECT_EQ(s->state, held_state) << c;
            EXPECT_TRUE(log.contains("differs from Schedd status")) << c;
            EXPECT_EQ(s->run_mach[0], m) << c;
            EXPECT_EQ(s->userRec->steps_running.getReal(), running) << c;
            // The sum covers both of the machine's queues, since the held state decides whether
            // the step lies in the running or the pending one.
            EXPECT_EQ(m->running_steps.count() + m->pending_steps.count(), 1) << c;
            q_.dequeue_step(s);
            s->changeState(8);
            s->run_mach[0] = nullptr;
        }
    }
}

// A preempted step's initiators count as data staging by its variables'
// staging requests, not by the bulk-transfer bit of its own flags.
TEST_F(StepQueuesTest, PreemptedInitiatorsOfStagingStepsCountApart) {
    struct Case {
        const char* what;
        unsigned vars_flags, step_flags;
        int dstg, plain;
    } cases[] = {
        {"inbound staging", StepVars::DSTG_INBOUND, 0, 2, 0},
        {"outbound staging", StepVars::DSTG_OUTBOUND, 0, 2, 0},
        {"bulk transfer", 0, Step::BULKXFER, 0, 2},
        {"plain", 0, 0, 0, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        cmJob* j = make_job(("p." + std::to_string(++n)).c_str(), 1);
        cmStep* s = ready(j, 0);
        // The two flag words are set apart: the staging bits go to the step's variables, the
        // bulk-transfer bit to the step itself. Only the first moves the 2 initiators to the
        // staging count.
        s->stepVars()->flags |= c.vars_flags;
        s->flags |= c.step_flags;
        // Each case has a machine of its own, so both counts start from zero.
        cmMachine* m = machine(("node" + std::to_string(n)).c_str());
        Node* node = place(s, m, 2);
        s->run_mach[0] = m;
        s->changeState(STATE_PREEMPTED);
        q_.enqueue_step(s);
        EXPECT_EQ(m->dstg_preempted_initiators, c.dstg) << c.what;
        EXPECT_EQ(m->preempted_initiators, c.plain) << c.what;
        q_.dequeue_step(s);
        EXPECT_EQ(m->dstg_preempted_initiators + m->preempted_initiators, 0) << c.what;
        s->changeState(8);
        node_machines<ZvMachine>(node)->clear_associations();
        s->run_mach[0] = nullptr;
    }
}
