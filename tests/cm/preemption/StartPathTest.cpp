/*
 * Hands steps to the collection and checks what comes out: the orders caught by the installed
 * subsystems, the step states, the log text and the collection's own sets. The usual path is a
 * waiting step passed to hand_over, which either sends its order or files the step in startingSet,
 * from where end_of_pass starts or drops it. Orders are compared as text, a code, a space and the
 * step id, so "3 job" style strings pin both what was sent and for whom. The tests share global
 * state, namely the collection, the installed subsystems and the load hook, so a test that
 * replaces a piece must put it back before its own object dies.
 */
#include "CollectionTestSupport.h"

#include <optional>

#include "cm/daemon/MachineMonitor.h"
#include "cm/machines/MachineServices.h"

namespace preempttest {
namespace {

// The pattern stops before the new state, so a change to whatever state is counted. Comparing the
// count with 1 also catches a change logged twice.
int state_changes(coretest::LogCapture& log, cmStep* s) {
    return (int)log.count("ZV: Step " + s->id().str() + ": state change ");
}

TEST_F(CollectionTest, AFitWithNoVictimsSendsTheStartOrderAtOnce) {
    cmStep* s = waiting("job1");
    int seen_in_collection = -1;
    // The order is queued with the step already out of the collection.
    struct Probe : CatchingSubsystems {
        using CatchingSubsystems::CatchingSubsystems;
        cmStep* watched = nullptr;
        int* seen = nullptr;
        // Samples startPending before forwarding to the base class, so the value is the one in
        // force when the order is queued. Orders for other steps leave the sample alone.
        void queue_step_order(cmStep* st, cmMachine* m, OutboundTransAction* t) override {
            if (st == watched) *seen = st->startPending;
            CatchingSubsystems::queue_step_order(st, m, t);
        }
    };
    auto probe = std::make_unique<Probe>(daemon().queues, daemon().dispatch.work_pending);
    probe->watched = s;
    probe->seen = &seen_in_collection;
    install_step_subsystems(probe.get());
    // A nonzero start value makes the later 0 prove a clearing; the -1 in seen_in_collection would
    // show that no order for the step came through.
    s->startPending = 7;  // whatever it was, the start clears it
    hand_over(s);
    EXPECT_EQ(probe->orders, (std::vector<std::string>{"3 " + s->id().str()}));
    EXPECT_EQ(seen_in_collection, 0);
    EXPECT_EQ(s->state, STATE_PENDING);
    EXPECT_TRUE(collection().sets.startingSet.empty());
    // Charged for real on its machine, the selection given back.
    EXPECT_EQ(m1->running_tasks.getReal(), 1);
    EXPECT_TRUE(s->stepMarks & cmStep::MARK_CHARGED);
    EXPECT_EQ(s->startAccumulator.get(), nullptr);
    // The probe dies at the end of this scope, so the fixture's subsystems go back first. The
    // checks above are EXPECTs, which do not return early, so this line is reached even when one
    // fails.
    install_step_subsystems(subsystems_.get());
}

TEST_F(CollectionTest, APreemptedStepIsResumed) {
    cmStep* s = waiting("job1", STATE_PREEMPTED);
    coretest::LogCapture log;
    hand_over(s);
    // The same hand-over as for an idle step, but the preempted state selects code 96 in place of
    // 3.
    EXPECT_EQ(orders(), (std::vector<std::string>{"96 " + s->id().str()}));
    EXPECT_EQ(s->state, STATE_RESUME_PENDING);
    EXPECT_EQ(s->pendingState, STATE_RESUME_PENDING);
    EXPECT_EQ(s->previousState, STATE_PREEMPTED);
    EXPECT_TRUE(s->preemptingStepId.empty());
    EXPECT_EQ(state_changes(log, s), 1) << log.text();
}

TEST_F(CollectionTest, AStartDeferredStepWaitsForTheNextEndOfPass) {
    cmStep* s = waiting("job1");
    // The mark alone keeps the step back: there are no victims, yet the hand-over files it in
    // startingSet and sends nothing.
    s->preemptDependencyMark = 1;
    hand_over(s);
    EXPECT_TRUE(orders().empty());
    EXPECT_EQ(s->state, STATE_IDLE);
    EXPECT_EQ(s->startPending, 1);
    // ASSERT, because front() on an empty set would be undefined.
    ASSERT_EQ(collection().sets.startingSet.size(), 1u);
    EXPECT_EQ(collection().sets.startingSet.front()->method, PreemptResourcesTracker::TERMINATE);
    // Capture begins after the hand-over, so the "starting startable step" line must come from
    // end_of_pass.
    coretest::LogCapture log(D_SCHED);
    end_of_pass();
    EXPECT_EQ(orders(), (std::vector<std::string>{"3 " + s->id().str()}));
    EXPECT_TRUE(log.contains("BF PR:   starting startable step " + s->id().str() + "\n"));
    EXPECT_EQ(s->startPending, 0);
    EXPECT_EQ(s->state, STATE_PENDING);
    EXPECT_TRUE(collection().sets.startingSet.empty());
}

// A start that waits on a victim taken at t is kept at t + 1800 and dropped
// by the first end of pass after it; the victim's order stays sent.
TEST_F(CollectionTest, AStuckStartIsDroppedAfterHalfAnHour) {
    cmStep* victim = victim_on("victim", machine("m2"));
    cmStep* s = waiting("job1");
    const int64_t t = (int64_t)Clock::now();
    hand_over(s, {victim});
    ASSERT_EQ(collection().sets.startingSet.size(), 1u);
    StartingCMStepContainer* c = collection().sets.startingSet.front();
    c->createTime = t;
    ASSERT_EQ(c->directDeps.size(), 1u);
    // The link runs both ways: the start lists its victim, and the victim points back at the
    // start. Dropping the start must therefore clear the back pointer, as checked at the end.
    EXPECT_EQ(c->directDeps.front()->directPreemptor, c);
    EXPECT_EQ(orders(), (std::vector<std::string>{"95 " + victim->id().str()}));
    EXPECT_EQ(victim->preemptingStepId, s->id());
    // Still waiting at t + 1800.
    c->createTime = (int64_t)Clock::now() - 1800;
    coretest::LogCapture log(D_SCHED);
    // The age is set by moving createTime back instead of waiting. With now - createTime = 1800
    // the limit is reached but not passed, so the start stays; 1801 drops it.
    end_of_pass();
    EXPECT_EQ(collection().sets.startingSet.size(), 1u);
    EXPECT_FALSE(log.contains("removing stuck starting step"));
    c->createTime = (int64_t)Clock::now() - 1801;
    // Copied while the set still holds the container, since the next pass takes it out and c must
    // not be read after that.
    const int64_t created = c->createTime;
    end_of_pass();
    EXPECT_TRUE(collection().sets.startingSet.empty());
    char line[256];
    const int64_t now = (int64_t)Clock::now();
    std::snprintf(line, sizeof line, "BF PR:   removing stuck starting step %s (created=%d, now=%d, diff=%d, max=%d)\n",
                  s->id().c_str(), (int)created, (int)now, (int)(now - created), 1800);
    EXPECT_TRUE(log.contains(line)) << log.text();
    EXPECT_EQ(s->startPending, 0);
    EXPECT_EQ(s->state, STATE_IDLE);
    // The victim, still pending its preemption, waits for its report
    // without a preemptor.
    ASSERT_EQ(collection().sets.preemptPendingSet.size(), 1u);
    EXPECT_EQ((*collection().sets.preemptPendingSet.begin())->directPreemptor, nullptr);
}

TEST_F(CollectionTest, NoOrderWhenTheMachinesAreGone) {
    cmStep* s = waiting("job1");
    // Assigns the step by hand before the hand-over, so the failed dispatch has an assignment to
    // take back.
    hard().virtual_assign_step(s, s->startAccumulator.get());
    // Clears this one bit and keeps the other flags; it is what makes the dispatch report the
    // resources as not available.
    m1->flags &= ~cmMachine::on_serverpath;
    coretest::LogCapture log;
    hand_over(s);
    EXPECT_TRUE(orders().empty());
    // The expected text holds the full signature of the dispatching method, so renaming it or
    // changing its parameters changes this message too.
    EXPECT_TRUE(log.contains(
        "BF PR: WARNING in void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*) - some "
        "resources of step " +
        s->id().str() + " are not available\n"))
        << log.text();
    EXPECT_EQ(s->state, STATE_IDLE);
    // The tentative assignment is undone.
    EXPECT_EQ(s->runMachineCount, 0);
    EXPECT_EQ(m1->running_tasks.getReal(), 0);
}

TEST_F(CollectionTest, PrintAndTheDuplicateToBePreemptedLine) {
    coretest::LogCapture log(D_SCHED | D_FULLDEBUG);
    collection().print();
    EXPECT_EQ(log.text(), "BF PR: StartingSet: \nBF PR: PreemptPendingSet: \n");

    // Put off until it reports started.
    cmStep* victim = victim_on("victim", machine("m2"), STATE_STARTING);
    cmStep* s = waiting("job1");
    hand_over(s, {victim});
    ASSERT_EQ(collection().sets.toBePreempted.size(), 1u);
    EXPECT_TRUE(orders().empty());
    // Drops what the hand-over logged, as the comparison below is with the whole text.
    log.clear();
    {
        // Adding changes the collection, so the write lock is taken; print then runs under the
        // same guard.
        WriteGuard cl(collection().collection_lock(), "test");
        // Looks up the container the victim already has, so the add meets a duplicate: it is
        // refused with a log line and the size stays 1.
        collection().addToBePreemptedStep(collection().getPreemptPendingCMStepContainer(victim));
        collection().print();
    }
    EXPECT_EQ(collection().sets.toBePreempted.size(), 1u);
    const std::string v = victim->id().str(), st = s->id().str();
    // The victim is printed twice, once as a direct dependency of the start and once in
    // PreemptPendingSet, with the same preemptor both times.
    EXPECT_EQ(log.text(), "BF PR: ERROR tried adding duplicate step " + v +
                              " to to-be-preempted list\n"
                              "BF PR: StartingSet: \n"
                              "BF PR: starting step " + st + " in Idle\n"
                              "BF PR:   direct dep list:\n"
                              "BF PR:     " + v + " in state Starting\n"
                              "BF PR:        Direct preemptor step:   " + st + "\n"
                              "BF PR:        Indirect preemptor list:\n"
                              "BF PR:   indirect dep list:\n"
                              "BF PR: PreemptPendingSet: \n"
                              "BF PR:     " + v + " in state Starting\n"
                              "BF PR:        Direct preemptor step:   " + st + "\n"
                              "BF PR:        Indirect preemptor list:\n");
}

// The marks of the diagnostic step list: a start that waits for its victim
// 's', the victim 'p', any other step 'r'; the list prints them.
TEST_F(CollectionTest, StepMarksOfTheDiagnosticList) {
    cmStep* victim = victim_on("victim", machine("m2"), STATE_STARTING);
    cmStep* s = waiting("job1");
    cmStep* other = waiting("job2");
    hand_over(s, {victim});
    ASSERT_EQ(collection().sets.startingSet.size(), 1u);
    coretest::LogCapture log(D_ALWAYS);
    {
        ReadGuard cl(collection().collection_lock(), "test");
        // The first pair spells out its type so that the element type can be deduced; the braced
        // pairs after it convert to it.
        for (auto [step, mark] : {std::pair<cmStep*, char>{s, 's'}, {victim, 'p'}, {other, 'r'}})
            EXPECT_EQ(collection().step_mark(step), mark) << step->id().str();
        // The callback runs while the read guard above is still held.
        PreemptResourcesTracker::printGlobalStepPath([](cmStep* st) {
            return JobStartPreemptCollection::theInstance().step_mark(st);
        });
    }
    EXPECT_TRUE(log.contains("BF PR:   - " + s->id().str() + "(s) Idle\n")) << log.text();
    EXPECT_TRUE(log.contains("BF PR:   - " + victim->id().str() + "(p) Starting\n")) << log.text();
    EXPECT_TRUE(log.contains("BF PR:   - " + other->id().str() + "(r) Idle\n")) << log.text();
}

// The victim's order by its class rule's method.
TEST_F(CollectionTest, VictimOrdersByPreemptMethod) {
    struct {
        int method;
        std::string order;
        int state;
    } rows[] = {
        {PREEMPT_SUSPEND, "95", STATE_PREEMPT_PENDING},
        {PREEMPT_VACATE, "133", STATE_VACATE_PENDING},
        {PREEMPT_USER_HOLD, "133", STATE_VACATE_PENDING},
        {9, "", STATE_RUNNING},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.method);
        // The method number goes into the name, so each row gets a victim with a name of its own.
        cmStep* victim = victim_on(("victim" + std::to_string(r.method)).c_str(), m1);
        // Built directly instead of through hand_over, so the test owns the container and deletes
        // it at the end of the row.
        auto* v = new PreemptPendingCMStepContainer(victim, r.method);
        orders().clear();
        {
            // preempt runs with the update queues lock held; the inner scope releases it before
            // the checks.
            UpdateQueuesLock uq("test", daemon().update_queues_lock);
            v->preempt("requester.0", collection().sets);
        }
        if (r.order.empty()) EXPECT_TRUE(orders().empty());
        else EXPECT_EQ(orders(), (std::vector<std::string>{r.order + " " + victim->id().str()}));
        EXPECT_EQ(victim->state, r.state);
        // The id comes from the first argument of preempt, not from a real step.
        if (!r.order.empty()) { EXPECT_EQ(victim->preemptingStepId.str(), "requester.0"); }
        delete v;
    }
}

// A start raises the load of each of its machines once and files it again
// by its new priority, under the machines' locks of the charge (before the
// start order) when the pass holds the server path, traced or not (the
// machine trace logs the path before and after); an installed raise is
// called instead, after the start.
TEST_F(CollectionTest, AStartRaisesTheLoadOfItsMachinesOnce) {
    const struct {
        const char* job;
        uint64_t traces;
        bool hook, raised_before_order;
    } cases[] = {
        {"held", 0, false, true},
        {"locks", D_LOCK, false, true},
        {"machines", D_MACHINE, false, true},
        {"hook", 0, true, false},
    };
    // Static because a lambda without captures, as used for the hook below, cannot reach an
    // automatic local. It is reset for each row.
    static int hooked = 0;
    struct Probe : CatchingSubsystems {
        using CatchingSubsystems::CatchingSubsystems;
        cmMachine* watched = nullptr;
        int adjustments = -1;
        void queue_step_order(cmStep* st, cmMachine* m, OutboundTransAction* t) override {
            // Records the counter at the moment the order is queued, which tells a raise made
            // before the order from one made later.
            adjustments = watched->loadavg_adjustments;
            CatchingSubsystems::queue_step_order(st, m, t);
        }
    };
    auto probe = std::make_unique<Probe>(daemon().queues, daemon().dispatch.work_pending);
    probe->watched = m1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job);
        cmStep* s = waiting(c.job);
        install_step_subsystems(probe.get());
        // The rows share one machine and its counter keeps growing, so the checks compare with
        // this value and not with fixed numbers.
        const int before = m1->loadavg_adjustments;
        const auto saved = machine_monitor::adjust_loadavg_machs;
        hooked = 0;
        if (c.hook)
            machine_monitor::adjust_loadavg_machs = [](std::vector<cmMachine*>& ms, std::vector<int>* counts) {
                // Machines times the first count: one machine with count 1 gives 1, while a second
                // machine or a count of 2 would give 2.
                hooked += (int)ms.size() * (*counts)[0];
            };
        {
            // Optional, so that rows with no trace flags run without a capture.
            std::optional<coretest::LogCapture> log;
            if (c.traces) log.emplace(c.traces);
            hand_over(s);
            if (c.traces & D_MACHINE) {
                const std::string text = log->text();
                const size_t before = text.find("Server list order before update\n");
                EXPECT_NE(before, std::string::npos);
                // The search starts where the first heading was found, so the "after" list must
                // follow the "before" list.
                EXPECT_NE(text.find("Server list order after update\n", before), std::string::npos);
            }
        }
        machine_monitor::adjust_loadavg_machs = saved;
        install_step_subsystems(subsystems_.get());
        EXPECT_EQ(s->state, STATE_PENDING);
        EXPECT_EQ(hooked, c.hook ? 1 : 0);
        EXPECT_EQ(m1->loadavg_adjustments, before + (c.hook ? 0 : 1));
        // With before = 4, a row without the hook expects 5 both here and after the start; the
        // hook row expects 4 both times, since the hook replaces the built-in raise.
        EXPECT_EQ(probe->adjustments, before + (c.raised_before_order ? 1 : 0));
        EXPECT_TRUE(m1->flags & cmMachine::on_serverpath);
        // The priority is the negated load, so a raised load lowers it and the machine has to be
        // filed again under the new key.
        EXPECT_FLOAT_EQ(m1->machprio, -m1->adjusted_loadavg);
        // adopt takes over the reference that find returns, and the temporary gives it up at the
        // end of the statement.
        EXPECT_EQ(Ref<cmMachine>::adopt(serverpath().find(m1)).get(), m1);
        WriteGuard g(serverpath_lock(), "test");
        // Finding the machine does not prove the tree sound, so its structure is checked too,
        // under the path's write lock.
        EXPECT_TRUE(serverpath().tree().check());
    }
}

}  // namespace
}  // namespace preempttest
