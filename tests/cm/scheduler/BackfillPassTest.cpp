#include <chrono>
#include <optional>

#include "EligibilityTestSupport.h"
#include "cm/daemon/CmServices.h"
#include "cm/machines/RecordedOrders.h"
#include "cm/machines/ScheduleResult.h"
#include "cm/records/DecisionResult.h"
#include "cm/records/PreemptionService.h"
#include "cm/records/StepOrder.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/job/StepVars.h"

namespace schedtest {
namespace {

// The start-and-preempt collection as the pass sees it: what it was handed
// and asked, in order, and which of the pass's locks were held when a step
// was handed over.
class RecordingCollection : public PreemptionService {
public:
    // Calls of different kinds share one list, so a test can compare their order and not just
    // their number.
    std::vector<std::string> events;
    std::vector<cmStep*> added;
    // The flag starts true and is only ever narrowed: one hand-over without a lock leaves it false
    // for good. It also stays true when nothing was handed over, so it means something only next
    // to a check of events.
    bool locks_held_at_add = true;
    // Overwritten at each hand-over, so after a pass it belongs to the last step added.
    Accumulator* acc_at_add = nullptr;
    // Reads the locks and the start accumulator at the moment of the call, since the pass lets
    // them go before a test could look. Serverpath, the queues and the collection must be held for
    // writing, the step for reading.
    void addStartingCMStep(cmStep* s) override {
        events.push_back("add " + s->id().str());
        added.push_back(s);
        acc_at_add = s->startAccumulator.get();
        locks_held_at_add = locks_held_at_add && serverpath_lock().held_by_caller(Semaphore::Hold::Write) &&
                            update_queues_lock().held_by_caller(Semaphore::Hold::Write) &&
                            collection_lock().held_by_caller(Semaphore::Hold::Write) &&
                            s->stepLock().held_by_caller(Semaphore::Hold::Read);
        // The hook runs last, so whatever it does to the step cannot change what was recorded.
        if (on_add) on_add(s);
    }
    std::function<void(cmStep*)> on_add;
    void removePreemptSuccessCMSteps() override { events.push_back("removePreemptSuccess"); }
    void startStartableCMSteps() override { events.push_back("startStartable"); }
    void removeStuckStartingCMSteps() override { events.push_back("removeStuck"); }
    // The returned 7 is only a marker: the pass must carry it to postTerminateSuccessEventHandler,
    // where it shows up as the position. The text also tells whether the collection was locked for
    // writing.
    int terminateSuccessEventHandler(cmStep* s) override {
        events.push_back("terminate " + s->id().str() +
                         (collection_lock().held_by_caller(Semaphore::Hold::Write) ? " locked" : " unlocked"));
        return 7;
    }
    void postTerminateSuccessEventHandler(cmStep* s, int position) override {
        events.push_back("postTerminate " + s->id().str() + " " + std::to_string(position));
    }
};

// The orders queued to the schedds: request number and step.
class OrderRecorder : public CmStepSubsystems {
public:
    using CmStepSubsystems::CmStepSubsystems;
    // Each entry pairs the order's command number with the step's id.
    std::vector<std::pair<int, std::string>> orders;
    // The refiling of steps, with the state each was filed in.
    std::vector<std::string> filing;
    // The state is recorded at the time of the call, which shows whether a state change fell
    // before or after the refiling. Nothing is passed on to the base class, so the step's place in
    // its queue does not change.
    void dequeue_step(cmStep* s) override { filing.push_back("dequeue " + s->id().str() + " " + s->stateName()); }
    void enqueue_step(cmStep* s) override { filing.push_back("enqueue " + s->id().str() + " " + s->stateName()); }
    // Nothing is sent. The order is let go here, as no queue takes it over.
    void queue_step_order(cmStep* s, cmMachine*, OutboundTransAction* t) override {
        orders.push_back({t->command(), s->id().str()});
        t->free_if_unheld();
    }
};

// Replaces the start-and-preempt collection and the daemon's step subsystems for one test, while
// the queues and the pass itself stay real. Tests choose the placement through fits() or by
// setting hard().select themselves.
class PassTest : public EligibilityTest {
protected:
    // The base set-up comes first because the recorder of orders is built on the daemon's queues
    // and its work_pending.
    void SetUp() override {
        EligibilityTest::SetUp();
        collection_ = std::make_unique<ScopedService<PreemptionService>>(&recorder_);
        handler_orders_ = std::make_unique<ordertest::RecordingOrdersScope>();
        orders_ = std::make_unique<OrderRecorder>(daemon().queues, daemon().dispatch.work_pending);
        install_step_subsystems(orders_.get());
    }
    // Puts back the state that outlives the fixture. The steps leave the three daemon queues
    // first, while steps_ still lists them; a step filed in any other queue must be taken out by
    // its test.
    void TearDown() override {
        for (auto* q : {&daemon().queues.globalwaitpath, &daemon().queues.fastpath, &daemon().queues.systempreemptedpath})
            for (cmStep* s : steps_) q->dequeue(s);
        // The daemon's own subsystems are installed again before orders_ is destroyed with the
        // fixture, so no pointer to it remains.
        install_step_subsystems(&daemon().step_subsystems_);
        // Top dogs are remembered from one pass to the next. They are deleted here and the list
        // emptied, so that the next test does not meet them.
        for (TopDog* td : hard().previous_top_dogs) delete td;
        hard().previous_top_dogs.clear();
        collection_.reset();
        handler_orders_.reset();
        // The clock and the planning flags are global; a simulated time or a switched-off
        // interrupt would otherwise carry over into the next test.
        Clock::set_real();
        planning::state().fastpath_interrupt_enabled = true;
        planning::state().dispatch_interrupted = false;
        EligibilityTest::TearDown();
    }
    // A waiting step of one task in the global wait queue.
    cmStep* waiting(const char* job, int sysprio = 0, BTreeManager<cmStep, cmStep>* q = nullptr) {
        StepSpec spec;
        cmStep* s = step(job, spec);
        // The priority is set before the step is filed, because the queue sorts on it at
        // insertion.
        s->sysprio = sysprio;
        (q ? q : &daemon().queues.globalwaitpath)->enqueue(s, s);
        return s;
    }
    // Node selection places the steps named on the machine.
    void fits(cmMachine* m, std::vector<cmStep*> which) {
        // Each question is recorded, including those answered with nullptr, so selected shows the
        // order of the decisions and not just the placements. The list of steps is captured by
        // value and outlives the caller's.
        hard().select = [this, m, which](cmStep* s) -> Accumulator* {
            selected.push_back(s->id().str());
            if (std::find(which.begin(), which.end(), s) == which.end()) return nullptr;
            return selection({{{m, 1}}});
        };
    }
    int pass() { return hard().do_dispatching(); }
    std::string messages(cmStep* s) { return s->messagesCopy().str(); }

    // Declared ahead of collection_, so it is destroyed after the service scope that points at it.
    RecordingCollection recorder_;
    std::unique_ptr<ordertest::RecordingOrdersScope> handler_orders_;
    std::unique_ptr<ScopedService<PreemptionService>> collection_;
    std::unique_ptr<OrderRecorder> orders_;
    std::vector<std::string> selected;
};

// The steps are filed as 10, 50, 5 and must be asked as 50, 10, 5, so the order comes from the
// priority and not from arrival. The third fits nowhere and gets its explanation, while the other
// two are handed over in the same order.
TEST_F(PassTest, StepsThatFitGoToTheStartPathInPriorityOrder) {
    cmMachine* m = host("p1", 4);
    cmStep* low = waiting("low", 10);
    cmStep* high = waiting("high", 50);
    cmStep* none = waiting("none", 5);
    fits(m, {low, high});
    coretest::LogCapture log;
    pass();
    EXPECT_EQ(selected, (std::vector<std::string>{high->id().str(), low->id().str(), none->id().str()}));
    EXPECT_EQ(recorder_.events,
              (std::vector<std::string>{"removePreemptSuccess", "add " + high->id().str(), "add " + low->id().str(),
                                        "startStartable", "removeStuck"}));
    EXPECT_TRUE(recorder_.locks_held_at_add) << "serverpath, Update Queues, the collection and the step";
    EXPECT_NE(recorder_.acc_at_add, nullptr) << "the start accumulator is set before the hand-over";
    // low was added last, so the accumulator recorded at the hand-over must be the one it still
    // has.
    EXPECT_EQ(low->startAccumulator.get(), recorder_.acc_at_add);
    ASSERT_EQ(low->runMachineCount, 1) << "the start is assigned tentatively";
    EXPECT_EQ(low->run_mach[0], m);
    EXPECT_EQ(none->runMachineCount, 0);
    // The step was tried twice, to start now and as top dog, and the messages keep that order
    // after its own schedule reasons.
    EXPECT_EQ(messages(none), none->scheduleReasons.str() + "Not enough resources to start now.\n" +
                                  "Not enough resources for this step as top-dog.\n");
    EXPECT_TRUE(log.contains("ZV: Do_hard_dispatching_time = "));
    EXPECT_EQ(hard().dispatch_cycle_count, 1);
    EXPECT_EQ(virtual_spaces().number(), 1) << "the timeline is dropped at the end";
    // A lock or the thread's control still held here would block whatever runs after the pass.
    EXPECT_FALSE(update_queues_lock().held_by_caller(Semaphore::Hold::Any));
    EXPECT_FALSE(serverpath_lock().held_by_caller(Semaphore::Hold::Any));
    EXPECT_FALSE(Thread::holdsControl());
}

// Runs one pass per case with a single waiting step and compares the whole message text, so an
// extra or a lost line fails too. The rows differ in configuration, in what prepare does to the
// step, and in where the decision stops.
TEST_F(PassTest, EachOutcomeLeavesItsExplanation) {
    struct Case {
        const char* what;
        const char* config;                         // added to the fixture's
        std::function<void(cmStep*)> prepare;
        std::function<std::string(cmStep*)> want;  // the messages after the pass
    };
    // The line "r1" is the reason the selection callback adds. Its presence in a text shows that
    // node selection was reached.
    const std::string base = "Not enough resources to start now.\nr1\n";
    // The step is filed again under its new queue priority.
    auto with_sysprio = [this](int sysprio) {
        // The step has to leave the queue before its priority changes: the queue is sorted by it,
        // and a key changed in place could no longer be found.
        return [this, sysprio](cmStep* s) {
            daemon().queues.globalwaitpath.dequeue(s);
            s->sysprio = sysprio;
            daemon().queues.globalwaitpath.enqueue(s, s);
        };
    };
    // A null prepare leaves the step as filed. A null want marks the case with no free initiator,
    // which the loop sets up itself.
    Case cases[] = {
        {"below the threshold", "SYSPRIO_THRESHOLD_TO_IGNORE_STEP = 10\n", with_sysprio(9),
         [](cmStep* s) {
             return "Step " + s->id().str() +
                    " can not be run because its q_sysprio (9) is below the threshold (10) specified by the "
                    "SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n";
         }},
        {"at the threshold it is considered", "SYSPRIO_THRESHOLD_TO_IGNORE_STEP = 10\n",
         with_sysprio(10),
         [base](cmStep* s) { return s->scheduleReasons.str() + base + "Not enough resources for this step as top-dog.\n"; }},
        {"the queue priority is tested, not the routed q_sysprio", "SYSPRIO_THRESHOLD_TO_IGNORE_STEP = 50\n",
         [with_sysprio](cmStep* s) {
             // With a threshold of 50, the queue priority of 100 passes while a qSysprio of 0
             // would not, so the expected text tells which of the two was compared.
             with_sysprio(100)(s);
             s->qSysprio = 0;
         },
         [base](cmStep* s) { return s->scheduleReasons.str() + base + "Not enough resources for this step as top-dog.\n"; }},
        {"no usable machine", "", [](cmStep* s) { s->stepVars()->jobClass = "nowhere"; s->classRec = nullptr; },
         [](cmStep* s) { return s->scheduleReasons.str(); }},
        {"no global top dog allowed", "MAX_TOP_DOGS = 0\n", nullptr,
         [base](cmStep* s) {
             return s->scheduleReasons.str() + base + "Not enough resources for this step to be backfilled.\n" +
                    "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached.\n";
         }},
        {"no top dog of the class allowed", "", [this](cmStep*) { cls("small")->max_top_dogs = 0; },
         [base](cmStep* s) {
             return s->scheduleReasons.str() + base + "Not enough resources for this step to be backfilled.\n" +
                    "This step can not become a top-dog. MAX_TOP_DOGS limit of 0 reached for class \"small\".\n";
         }},
        {"no free initiator and no top dog", "MAX_TOP_DOGS = 0\n",
         nullptr, nullptr},
        {"a top dog", "", [this](cmStep*) {
             // Makes a top dog for any step it is asked about and files it among the planned
             // allocations.
             hard().top_dog = [](cmStep* s) {
                 TopDog* td = new TopDog(s);
                 planning::allocations().insert(td);
                 return td;
             };
         },
         [base](cmStep* s) { return s->scheduleReasons.str() + base + "This step is a top-dog.\n"; }},
        {"held by the collection: left as it was", "", [](cmStep* s) {
             // The text set beforehand serves as a marker: if it is still there after the pass, no
             // decision touched the step's messages.
             s->setMessages("earlier\n");
             s->startPending = 1;
         },
         [](cmStep*) { return std::string("earlier\n"); }},
        {"preempt pending: left as it was", "", [](cmStep* s) {
             s->setMessages("earlier\n");
             s->state = STATE_PREEMPT_PENDING;
         },
         [](cmStep*) { return std::string("earlier\n"); }},
        {"a scale-across step here", "", [](cmStep* s) { s->stepVars()->flags |= StepVars::SCALE_ACROSS; },
         [](cmStep*) {
             return std::string("This is a scale-across step but the current configuration does not support "
                                "scale-across scheduling.\n");
         }},
        {"started: left as it was", "", [this](cmStep* s) {
             // Replaces the refusing selection the loop has just installed, which works because
             // prepare runs after it. The last entry of machines_ is the host made for this case.
             s->setMessages("earlier\n");
             cmMachine* m = machines_.back();
             hard().select = [this, m](cmStep*) { return selection({{{m, 1}}}); };
         },
         [](cmStep*) { return std::string("earlier\n"); }},
    };
    int n = 0;
    for (Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case loads the fixture's configuration again with its own line added, so a limit
        // from the case before does not linger.
        ASSERT_TRUE(configtest::load_text(std::string(kConfig) + k.config, kAdmin));
        Clock::set_simulated(kNow);
        // Drops the callback left by the top-dog case; otherwise later steps would become top dogs
        // as well.
        hard().top_dog = nullptr;
        // The setting is copied over from the configuration just loaded, so that the limit the
        // pass uses is the one of this case.
        daemon().settings.max_top_dogs = ZvConfig::this_cluster->max_top_dogs();
        hard().select = [](cmStep*) -> Accumulator* {
            add_reason("r1\n");
            return nullptr;
        };
        std::string name = "o" + std::to_string(n++);
        cmMachine* m = host(name.c_str(), 4);
        cmStep* s = waiting(name.c_str(), 20);
        if (!k.want) {
            // Every initiator is busy.
            m->running_tasks.setReal(4, 0);
            k.want = [](cmStep* x) {
                return x->scheduleReasons.str() + "Not enough resources to start now.\n" +
                       "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached.\n";
            };
        }
        if (k.prepare) k.prepare(s);
        pass();
        EXPECT_EQ(messages(s), k.want(s));
        // The cases that keep the marker text must also keep a considered time of 0; the others
        // carry the simulated time of the pass.
        const bool unchanged = k.want(s) == "earlier\n";
        EXPECT_EQ(s->consideredAt(), unchanged ? 0 : kNow);
        // Undoes what the next case would see: the filed step, the busy initiators, the machines
        // on the serverpath and the class limit of 0.
        daemon().queues.globalwaitpath.dequeue(s);
        m->running_tasks.setReal(0, 0);
        for (cmMachine* x : machines_) serverpath().dequeue(x);
        cls("small")->max_top_dogs = -1;
    }
}

// Three steps of one job form the set. The first in the queue is decided for all of them, so
// selection is asked once and the three messages are equal.
TEST_F(PassTest, ACoscheduledSetIsDecidedOnceAndExplainedAlike) {
    host("c1", 4);
    StepSpec spec;
    cmStep* a = step("cs", spec);
    cmStep* b = step("cs", spec, jobs_.back());
    cmStep* c = step("cs", spec, jobs_.back());
    for (cmStep* s : {a, b, c}) {
        s->jobRec.set(static_cast<cmJob*>(jobs_.back()), "test");
        s->stepVars()->flags |= StepVars::COSCHEDULE;
        daemon().queues.globalwaitpath.enqueue(s, s);
    }
    hard().select = [this](cmStep* s) -> Accumulator* {
        selected.push_back(s->id().str());
        return nullptr;
    };
    pass();
    EXPECT_EQ(selected.size(), 1u) << "one decision for the set";
    EXPECT_FALSE(messages(a).empty());
    EXPECT_EQ(messages(b), messages(a));
    EXPECT_EQ(messages(c), messages(a));

    // A member outside the queue: the set is not decided.
    selected.clear();
    // With one member out of the queue the set must be refused before selection is asked. The text
    // is led by a, names c as the cause, and is written to c as well, although c was not in the
    // queue.
    daemon().queues.globalwaitpath.dequeue(c);
    pass();
    EXPECT_TRUE(selected.empty());
    const std::string want = "Step " + a->id().str() + " cannot be scheduled because coschedule step " +
                             c->id().str() + "(state Idle) is not in the same queue.\n";
    EXPECT_EQ(messages(a), want);
    EXPECT_EQ(messages(b), want) << "alike on the whole set";
    EXPECT_EQ(messages(c), want);
}

// A member marked by the last pass's decision of its set is looked at
// again: with its set's first member gone from the queue it leads the set,
// and says why the set is not decided. Alike with lock traces.
TEST_F(PassTest, TheLastPassesCoscheduleMarksAreClearedBeforeTheWalk) {
    host("k1", 4);
    hard().select = [this](cmStep* s) -> Accumulator* {
        selected.push_back(s->id().str());
        return nullptr;
    };
    // The second round runs with lock tracing on and uses new job names, since the steps of the
    // first round still exist.
    for (bool traced : {false, true}) {
        SCOPED_TRACE(traced);
        StepSpec spec;
        cmStep* a = step(traced ? "kt" : "ku", spec);
        cmStep* b = step(traced ? "kt" : "ku", spec, jobs_.back());
        auto* set = static_cast<cmJob*>(jobs_.back());
        cmStep* alone = step(traced ? "lt" : "lu", spec);
        for (cmStep* s : {a, b}) {
            s->jobRec.set(set, "test");
            s->stepVars()->flags |= StepVars::COSCHEDULE;
        }
        for (cmStep* s : {a, b, alone}) daemon().queues.globalwaitpath.enqueue(s, s);
        selected.clear();
        pass();
        // The first pass asks for a and for the step outside the set. b is only marked as covered
        // by a's decision.
        EXPECT_EQ(selected, (std::vector<std::string>{a->id().str(), alone->id().str()}));
        EXPECT_EQ(b->coscheduleMark, 1);
        // Now b has to speak for the set. If its mark of 1 survived into the next pass it would be
        // skipped, and its old message would stay.
        daemon().queues.globalwaitpath.dequeue(a);
        selected.clear();
        // The capture exists only in the traced round. It is ended by reset() before the clean-up,
        // so the dequeues are not captured.
        std::optional<coretest::LogCapture> log;
        if (traced) log.emplace(D_LOCK);
        pass();
        EXPECT_EQ(selected, (std::vector<std::string>{alone->id().str()}));
        EXPECT_EQ(messages(b), "Step " + b->id().str() + " cannot be scheduled because coschedule step " +
                                   a->id().str() + "(state Idle) is not in the same queue.\n");
        log.reset();
        for (cmStep* s : {b, alone}) daemon().queues.globalwaitpath.dequeue(s);
    }
}

// One step waits in each of three queues. The limit is 5 seconds and the first selection moves the
// clock by 10, so the deadline has passed when the fastpath walk ends; the two later queues are
// logged as left out and their steps are not asked.
TEST_F(PassTest, ADeadlinePassedInTheFastpathWalkSkipsTheOtherQueues) {
    ASSERT_TRUE(configtest::load_text(std::string(kConfig) + "NEGOTIATOR_CYCLE_TIME_LIMIT = 5\n", kAdmin));
    Clock::set_simulated(kNow);
    cmMachine* m = host("d1", 4);
    cmStep* fast = waiting("fast", 0, &daemon().queues.fastpath);
    cmStep* pre = waiting("pre", 0, &daemon().queues.systempreemptedpath);
    pre->state = STATE_PREEMPTED;
    cmStep* idle = waiting("idle", 0);
    hard().select = [this, m](cmStep* s) -> Accumulator* {
        selected.push_back(s->id().str());
        Clock::advance(std::chrono::seconds(10));
        return selection({{{m, 1}}});
    };
    coretest::LogCapture log;
    pass();
    EXPECT_EQ(selected, (std::vector<std::string>{fast->id().str()}));
    const std::string head = "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 5, ending this dispatching cycle without examining steps in the ";
    EXPECT_EQ(log.count(head + "preempted steps queue.\n"), 1u);
    EXPECT_EQ(log.count(head + "global wait queue.\n"), 1u);
    // The second look at the preempted queue gets no line of its own, so the log names each
    // skipped queue once.
    EXPECT_EQ(log.count(head + "preempted steps (2) queue.\n"), 0u);
    std::string text = log.text();
    EXPECT_LT(text.find(head + "preempted steps"), text.find(head + "global wait")) << "in queue order";
    (void)idle;
}

// The stop comes from inside the first step's selection, so the second step in the same queue is
// not asked. The closing calls of the collection must still be made.
TEST_F(PassTest, AStopRequestEndsTheWalkWhereTheDeadlineWould) {
    cmMachine* m = host("s1", 4);
    cmStep* first = waiting("first", 50);
    waiting("second", 10);
    hard().select = [this, m](cmStep* s) -> Accumulator* {
        selected.push_back(s->id().str());
        hard().request_stop();
        return selection({{{m, 1}}});
    };
    pass();
    EXPECT_EQ(selected, (std::vector<std::string>{first->id().str()}));
    EXPECT_EQ(recorder_.events.back(), "removeStuck") << "the pass still ends in order";
}

// Each selection of another step brings in a new fastpath step, which could hold g back for ever.
// The order is g, f1, f2, g: f1 interrupts after g's selection, f2 before g is tried again, and f3
// has to wait, so g is handed over after two interrupts.
TEST_F(PassTest, AtMostTwoFastpathInterruptsAfterOneStep) {
    cmMachine* m = host("f1", 8);
    cmStep* g = waiting("g", 10);
    std::vector<cmStep*> arrivals;
    auto arrive = [&](const char* job) {
        cmStep* f = waiting(job, 0, &daemon().queues.fastpath);
        // The mark on the step and the pending flag belong together: one tells which step is new,
        // the other that there is something to look at.
        f->stepMarks |= cmStep::MARK_JUST_ARRIVED;
        daemon().dispatch.fastpath_pending = true;
        arrivals.push_back(f);
        return f;
    };
    int g_calls = 0;
    hard().select = [&](cmStep* s) -> Accumulator* {
        selected.push_back(s->id().str());
        // g brings in f1 on its first call only. After that f1 brings in f2 and f2 brings in f3,
        // where the count of 3 ends it.
        if (s == g) {
            if (++g_calls == 1) arrive("f1");
        } else if (arrivals.size() < 3) {
            arrive(arrivals.size() == 1 ? "f2" : "f3");
        }
        return selection({{{m, 1}}});
    };
    coretest::LogCapture log(D_SCHED);
    pass();
    ASSERT_EQ(arrivals.size(), 3u);
    EXPECT_EQ(g_calls, 2) << "interrupted after its selection, then (interrupted before it) decided again";
    EXPECT_EQ(recorder_.added, (std::vector<cmStep*>{arrivals[0], arrivals[1], g}));
    EXPECT_EQ(std::count(selected.begin(), selected.end(), arrivals[2]->id().str()), 0)
        << "the third arrival waits for the next step";
    EXPECT_EQ(log.count("FASTPATH: do_dispatching processing fastpath interrupt\n"), 2u);
    // The flag must still be set, as f3 has not been dealt with.
    EXPECT_TRUE(daemon().dispatch.fastpath_pending.load());
}

// A fastpath step arriving while a step is placed ends that decision
// after node selection also when nothing was found: no top-dog search is
// made for it then; it is decided again after the fastpath step.
TEST_F(PassTest, AnInterruptAfterAFruitlessSelectionEndsTheDecision) {
    host("f1", 8);
    cmStep* g = waiting("g", 10);
    int g_calls = 0;
    hard().select = [&](cmStep* s) -> Accumulator* {
        // The count goes up only for g, because the right side is evaluated only when the step
        // matches. The fast step arrives during the first call and not during the second.
        if (s == g && ++g_calls == 1) {
            cmStep* f = waiting("fast", 0, &daemon().queues.fastpath);
            f->stepMarks |= cmStep::MARK_JUST_ARRIVED;
            daemon().dispatch.fastpath_pending = true;
        }
        return nullptr;
    };
    std::vector<std::string> searched;
    hard().top_dog = [&](cmStep* s) -> TopDog* {
        searched.push_back(s->id().str());
        return nullptr;
    };
    coretest::LogCapture log(D_SCHED);
    pass();
    EXPECT_EQ(log.count("FASTPATH: do_dispatching() interrupted in location 2 (after schedule_step, before "
                        "virtual_assign)\n"),
              1u);
    EXPECT_EQ(g_calls, 2) << "decided again after the interrupt";
    // g was selected twice but searched as top dog once, so the interrupted decision stopped
    // before the search.
    EXPECT_EQ(std::count(searched.begin(), searched.end(), g->id().str()), 1) << "only in the second decision";
}

// Both immediate steps stay unplaced, but late is marked as arriving while imm is being selected.
// imm was there from the start and becomes Not Run, with an order to its schedd; late keeps its
// state and its place in the list for another pass.
TEST_F(PassTest, AnUnplacedImmediateStepIsNotRunOneArrivingIsKept) {
    cmMachine* schedd = machine("schedd1");
    host("i1", 4);
    StepSpec spec;
    // The step needs a schedd, as that is where the order is sent and whose name the log line
    // gives.
    spec.schedd = schedd;
    cmStep* imm = step("imm", spec);
    cmStep* late = step("late", spec);
    for (cmStep* s : {imm, late}) {
        s->flags |= Step::IMMEDIATE;
        daemon().queues.globalwaitpath.enqueue(s, s);
        daemon().queues.immediate_steps_list.add(s);
    }
    hard().select = [&](cmStep* s) -> Accumulator* {
        if (s == imm) late->stepMarks |= cmStep::MARK_JUST_ARRIVED;  // it comes in during the pass
        return nullptr;
    };
    coretest::LogCapture log;
    pass();
    EXPECT_EQ(imm->state, STATE_NOT_RUN);
    EXPECT_EQ(log.count("ZV: Step " + imm->id().str() + ": state change"), 1u);
    EXPECT_EQ(orders_->orders, (std::vector<std::pair<int, std::string>>{{65, imm->id().str()}}));
    EXPECT_TRUE(log.contains("Sent JobNotRunCommand to schedd on schedd1 for immediate step " + imm->id().str() +
                             " that was not scheduled in this cycle\n"));
    // These two calls are the last of the pass. The first is made with the collection locked, and
    // the 7 it returned must reach the second.
    EXPECT_EQ(recorder_.events[recorder_.events.size() - 2], "terminate " + imm->id().str() + " locked");
    EXPECT_EQ(recorder_.events.back(), "postTerminate " + imm->id().str() + " 7");
    EXPECT_FALSE(daemon().queues.immediate_steps_list.contains(imm));
    EXPECT_TRUE(daemon().queues.immediate_steps_list.contains(late)) << "kept for the next pass";
    EXPECT_EQ(late->state, STATE_IDLE);
    // The step is taken out while still Idle and filed again once it is Not Run, so the state
    // changes between the two calls.
    EXPECT_EQ(orders_->filing, (std::vector<std::string>{"dequeue " + imm->id().str() + " Idle",
                                                         "enqueue " + imm->id().str() + " Not Run"}));
    EXPECT_EQ(messages(imm).find("Step " + imm->id().str() + " was not considered"), std::string::npos)
        << "its decision's explanation stays";
    // The fixture's clean-up empties the queues but not this list, so the step is taken off by
    // hand.
    daemon().queues.immediate_steps_list.remove(late);
}

// The result of a decision can be reached through current() only while it is being made, and then
// belongs to the step. It stays there until another decision replaces it; a pass that skips the
// step leaves it in place.
TEST_F(PassTest, EachDecisionHandsItsScheduleResultToTheStepUntilTheNext) {
    cmMachine* m = host("r1", 4);
    cmStep* s = waiting("res", 20);
    int round = 0;
    hard().select = [&](cmStep*) -> Accumulator* {
        EXPECT_EQ(StepScheduleResult::currentSchedulePhase(), 1) << "placement now";
        StepScheduleResult* r = StepScheduleResult::current();
        EXPECT_NE(r, nullptr);
        if (!r) return nullptr;
        // The machine must be set up in the result before values are stored for it. The round
        // number goes into the result, so the two decisions can be told apart.
        r->setupMachineScheduleResult(m->name());
        r->storeMachineTasksMet(m->name(), round);
        store_global_schedule_message(714, "round %d", round);
        return nullptr;
    };
    pass();
    // This handle keeps the first result alive after the step has moved on to the second, so that
    // both can be compared.
    Ref<DecisionResult> first = s->scheduleResult();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->phase(), 1);
    EXPECT_EQ(first->tasksMet(m->machine_index, 1), 0);
    EXPECT_EQ(first->globalTexts(1), (std::vector<std::pair<int, std::string>>{{714, "round 0"}}));
    EXPECT_EQ(StepScheduleResult::current(), nullptr) << "no result is current between decisions";

    // Skipped before a decision starts (already a top dog): the
    // explanation stays.
    {
        // The top dog lives only in this block. Once it is destroyed the step must no longer point
        // to it, which the assertion after the block checks before the next pass.
        TopDog td(s);
        s->topDog = &td;
        pass();
        EXPECT_EQ(s->scheduleResult().get(), first.get());
    }
    ASSERT_EQ(s->topDog, nullptr);
    round = 1;
    pass();
    Ref<DecisionResult> second = s->scheduleResult();
    ASSERT_TRUE(second);
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(second->tasksMet(m->machine_index, 1), 1);
    // Only the test's own handle is left, so the step gave back its reference when it took the
    // second result.
    EXPECT_EQ(first->display_ref(), 1) << "the previous result was let go";
}

// Both steps are handed over, but only the one whose state changes during the hand-over loses its
// machine map. What counts is the state after the hand-over, not the hand-over itself.
TEST_F(PassTest, AStartedStepDropsItsMachineMapAndGetsItBackWhenItWaitsAgain) {
    cmMachine* m = host("d1", 4);
    cmStep* started = waiting("started", 20);
    cmStep* refused = waiting("refused", 10);
    fits(m, {started, refused});
    // The start path starts the first step only; the second stays waiting.
    recorder_.on_add = [&](cmStep* s) {
        if (s == started) s->state = STATE_PENDING;
    };
    pass();
    ASSERT_EQ(recorder_.added, (std::vector<cmStep*>{started, refused}));
    ASSERT_GT(started->nodeMachineMaps.size(), 0);
    for (int i = 0; i < started->nodeMachineMaps.size(); ++i) EXPECT_EQ(started->nodeMachineMaps[i], nullptr);
    // The time must go back to 0 along with the map; a map time left standing would pass for a map
    // that is still valid.
    EXPECT_EQ(started->vectorMapTime, 0) << "its next decision builds the map again";
    ASSERT_NE(refused->nodeMachineMaps[0], nullptr) << "a waiting step keeps its map for the next pass";
    EXPECT_TRUE(refused->nodeMachineMaps[0]->test(m->machine_index));

    // Back to waiting: the next pass builds its map and hands it over again.
    started->state = STATE_IDLE;
    // The accumulator of the earlier start is dropped, so the step goes into the next pass as one
    // that has not been placed.
    started->startAccumulator.reset("test");
    // Without the hook the step stays Idle after the hand-over, which is why its new map is still
    // there to be looked at.
    recorder_.on_add = nullptr;
    recorder_.added.clear();
    pass();
    EXPECT_EQ(recorder_.added, (std::vector<cmStep*>{started, refused}));
    ASSERT_NE(started->nodeMachineMaps[0], nullptr);
    EXPECT_TRUE(started->nodeMachineMaps[0]->test(m->machine_index));
    EXPECT_EQ(started->usableMachines, 1);
}

// The data-staging scheduling as the decision hands it a step: the steps
// asked, and its answer.
class RecordingDataStaging : public DataStagingPlanning {
public:
    // What the service replies to each question: with 0 the pass decides the step itself, while
    // with 2 or 3 in the rows below the decision ends.
    int answer = 0;
    std::vector<std::string> asked;
    int checkScheduleDstgStep(cmStep* s) override {
        asked.push_back(s->id().str());
        return answer;
    }
};

TEST_F(PassTest, AStepOfADataStagingJobIsHandedToTheDataStagingFirst) {
    struct Case {
        const char* what;
        // Whether a data-staging service is installed at all for this case.
        bool filled;
        unsigned marks;  // of the job's first step
        int answer;
        bool asked;
        bool selected;  // decided as any other step
    };
    // In the fourth row the reply would be 3, but the step is selected all the same, because a job
    // without staging marks is not asked about. The fifth has the mark but no service to ask.
    Case cases[] = {
        {"handled by the data staging: the decision ends there", true, StepVars::DSTG_INBOUND, 3, true, false},
        {"planned for later", true, StepVars::USES_STAGED_DATA, 2, true, false},
        {"left to the decision", true, StepVars::DSTG_OUTBOUND, 0, true, true},
        {"no data staging in the job: not asked", true, 0, 3, false, true},
        {"no data-staging scheduling: decided as any other", false, StepVars::DSTG_INBOUND, 3, false, true},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string name = "dj" + std::to_string(n++);
        cmMachine* m = host(name.c_str(), 4);
        StepSpec spec;
        // The mark sits on the job's first step, which is already completed, while the step being
        // decided carries none. The question therefore depends on the job and not on the step
        // alone.
        cmStep* in = step(name.c_str(), spec);
        in->stepVars()->flags |= k.marks;
        in->state = STATE_COMPLETED;
        cmStep* app = step(name.c_str(), spec, in->job_rec());
        app->sysprio = 20;
        daemon().queues.globalwaitpath.enqueue(app, app);
        RecordingDataStaging staging;
        staging.answer = k.answer;
        std::optional<ScopedService<DataStagingPlanning>> filled;
        // The service is installed only for this round; leaving the loop body takes it out again.
        if (k.filled) filled.emplace(&staging);
        selected.clear();
        recorder_.added.clear();
        fits(m, {app});
        pass();
        const std::vector<std::string> asked = k.asked ? std::vector<std::string>{app->id().str()} : std::vector<std::string>{};
        EXPECT_EQ(staging.asked, asked);
        EXPECT_EQ(!selected.empty(), k.selected);
        EXPECT_EQ(recorder_.added.size(), k.selected ? 1u : 0u);
        daemon().queues.globalwaitpath.dequeue(app);
        // The step may have been placed, so it is made idle again and the machines are taken off
        // the serverpath before the next host is added.
        app->restoreStepToIdle(true);
        for (cmMachine* x : machines_) serverpath().dequeue(x);
    }
}

// The torus support with partition reuse as the end of a pass sees it.
class ReusingTorus : public TorusPlanning {
public:
    bool reuse = true;
    // Points at the collection's own list, so the calls of both services appear in one sequence.
    std::vector<std::string>* events = nullptr;
    bool locks_held = false;
    bool enabled() override { return true; }
    bool reuses_partitions() override { return reuse; }
    void decreaseVirtualByReusablePartitions() override {
        // The locks are read during the call, as they are free again when the pass returns. The
        // flag stays false if the call never comes.
        events->push_back("reusable partitions");
        locks_held = machine_lock().held_by_caller(Semaphore::Hold::Write) &&
                     part_manager_lock().held_by_caller(Semaphore::Hold::Read);
    }
};

TEST_F(PassTest, WithPartitionReuseTheEndOfAPassTakesTheReusablePartitionsOffFirst) {
    for (bool reuse : {true, false}) {
        SCOPED_TRACE(reuse ? "reuse" : "no reuse");
        ReusingTorus torus;
        torus.reuse = reuse;
        torus.events = &recorder_.events;
        ScopedService<TorusPlanning> filled(&torus);
        recorder_.events.clear();
        pass();
        std::vector<std::string> want{"removePreemptSuccess", "startStartable", "removeStuck"};
        // The call belongs between the removal of the preempted steps and the start of the
        // startable ones, hence index 1.
        if (reuse) want.insert(want.begin() + 1, "reusable partitions");
        EXPECT_EQ(recorder_.events, want);
        EXPECT_EQ(torus.locks_held, reuse) << "\"jx_machine.lock\" written, then \"jx_part_manager.lock\" read";
        EXPECT_FALSE(torus.machine_lock().held_by_caller(Semaphore::Hold::Any));
        EXPECT_FALSE(torus.part_manager_lock().held_by_caller(Semaphore::Hold::Any));
    }
    // The torus service went out of scope with the loop, so this pass runs with none installed.
    recorder_.events.clear();
    pass();
    EXPECT_EQ(recorder_.events, (std::vector<std::string>{"removePreemptSuccess", "startStartable", "removeStuck"}))
        << "without the torus support nothing more";
}

// A reservation in force with its (empty) wait queue, and the reservations
// as the pass reads them.
class ActiveReservation : public PlannedReservation {
public:
    // The partition is only pointed at and stays with the caller; null stands for a reservation of
    // machines alone.
    explicit ActiveReservation(cmJxPartition* p) : p_(p) {}
    const string& reservation_id() const override { return id_; }
    int reservation_state() const override { return ACTIVE; }
    bool holds_machine_index(int) const override { return false; }
    int64_t start_time() const override { return kNow; }
    int64_t duration() const override { return 3600; }
    std::vector<cmMachine*> reserved_machines() const override { return {}; }
    cmJxPartition* reserved_partition() const override { return p_; }
    BTreeManager<cmStep, cmStep>* wait_queue() override { return &queue_; }

private:
    string id_{"r.1"};
    cmJxPartition* p_;
    // The queue takes a plain function over untyped pointers, so this one casts them back and
    // sorts by step priority, as a queue of steps needs.
    static int order(const void* a, const void* b) {
        return step_prio_compare(static_cast<const cmStep*>(a), static_cast<const cmStep*>(b));
    }
    BTreeManager<cmStep, cmStep> queue_{&order};
};
class ActiveReservations : public ReservationPlanning {
public:
    std::vector<ActiveReservation*> active;
    // Hands out a counted handle for each reservation; the pass has to let them all go, or the
    // count checked at the end of the tests would stay above 1.
    std::vector<Ref<PlannedReservation>> active_reservations() override {
        std::vector<Ref<PlannedReservation>> out;
        for (ActiveReservation* r : active) out.emplace_back(r, "test");
        return out;
    }
};
class IncludingTorus : public TorusPlanning {
public:
    // Clearing and including share one list, because the clearing must come first.
    std::vector<std::string> calls;
    void initializeReservationIncludeResources() override { calls.push_back("clear"); }
    void addReservationToIncludeResources(PlannedReservation* r) override {
        calls.push_back("include " + r->reservation_id().str());
    }
};

// The reservation's queue is walked between the preempted steps and the global wait queue. One
// selection moves the clock 10 seconds past a limit of 5, so its step is not asked and its skip
// line stands between the other two.
TEST_F(PassTest, ADeadlinePassedBeforeTheReservationsSkipsTheirQueues) {
    ASSERT_TRUE(configtest::load_text(std::string(kConfig) + "NEGOTIATOR_CYCLE_TIME_LIMIT = 5\n", kAdmin));
    Clock::set_simulated(kNow);
    cmMachine* m = host("dr1", 4);
    cmStep* fast = waiting("fast", 0, &daemon().queues.fastpath);
    auto* r = new ActiveReservation(nullptr);
    r->get_ref("test");
    // This step waits in the reservation's own queue, which the fixture's clean-up does not know.
    cmStep* bound = waiting("bound", 0, r->wait_queue());
    ActiveReservations reservations;
    reservations.active = {r};
    ScopedService<ReservationPlanning> held(&reservations);
    hard().select = [this, m](cmStep* s) -> Accumulator* {
        selected.push_back(s->id().str());
        Clock::advance(std::chrono::seconds(10));
        return selection({{{m, 1}}});
    };
    coretest::LogCapture log;
    pass();
    EXPECT_EQ(selected, (std::vector<std::string>{fast->id().str()})) << "the reservation's step is not decided";
    const std::string head =
        "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 5, ending this dispatching cycle without examining steps in the ";
    EXPECT_EQ(log.count(head + "reservation steps queue.\n"), 1u);
    const std::string text = log.text();
    EXPECT_LT(text.find(head + "preempted steps"), text.find(head + "reservation steps"));
    EXPECT_LT(text.find(head + "reservation steps"), text.find(head + "global wait"));
    // The step has to leave first, since the queue is part of the reservation and ends with the
    // release below.
    r->wait_queue()->dequeue(bound);
    r->rel_ref("test");
}

TEST_F(PassTest, AReservationHoldingAPartitionIncludesItsTorusResourcesBeforeItsQueueIsWalked) {
    // Only its address is used, as a partition pointer that is not null; nothing here reads
    // through it.
    char token;
    for (cmJxPartition* p : {reinterpret_cast<cmJxPartition*>(&token), (cmJxPartition*)nullptr}) {
        SCOPED_TRACE(p ? "with a partition" : "machines only");
        auto* r = new ActiveReservation(p);
        r->get_ref("test");
        ActiveReservations reservations;
        reservations.active = {r};
        IncludingTorus torus;
        ScopedService<ReservationPlanning> held(&reservations);
        ScopedService<TorusPlanning> filled(&torus);
        pass();
        // With a partition the old resources are cleared and then those of the reservation are
        // added. With machines only, neither call is made.
        const std::vector<std::string> want = p ? std::vector<std::string>{"clear", "include r.1"} : std::vector<std::string>{};
        EXPECT_EQ(torus.calls, want);
        // Back to the test's own reference: the pass kept none of the handles it was given.
        EXPECT_EQ(r->display_ref(), 1);
        r->rel_ref("test");
    }
}

}  // namespace
}  // namespace schedtest
