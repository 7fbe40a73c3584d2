// The hold-and-defer negotiation on real machines of the server path and
// steps filed in their class queues.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SchedulerTestSupport.h"
#include "cm/daemon/StepQueueHelpers.h"
#include "cm/records/UpdateQueues.h"
#include "cm/scheduler/SchedulerKinds.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/machine/ZvAdapter.h"

namespace {

using namespace schedtest;

class NegotiationTest : public PlanningTest {
protected:
    void SetUp() override {
        PlanningTest::SetUp();
        hd_ = new HoldandDefer;
        delete daemon_->set_scheduler(hd_);
        daemon_->settings.rescan_queue_interval = 300;
    }
    void TearDown() override {
        {
            UpdateQueuesLock uq("NegotiationTest");
            for (cmStep* s : filed_) {
                daemon_->timed.assignedqueue.dequeue(s);
                daemon_->queues.dequeue_minimum(s);
                if (s->state == STATE_IDLE) daemon_->queues.dequeue_step(s);
                if (s->userClassRec) s->userClassRec->queued_steps.remove(s);
                if (s->groupClassRec) s->groupClassRec->queued_steps.remove(s);
                if (s->classRec) s->classRec->queued_steps.remove(s);
                if (cmMachine* m = s->run_mach.first()) {
                    m->dequeue_pending(s);
                    m->dequeue_running(s);
                }
                s->run_mach.clear();
                s->runMachineCount = 0;
                s->firstRunMachine = nullptr;
            }
        }
        filed_.clear();
        PlanningTest::TearDown();
    }
    // A machine of `starters` starters whose class "small" takes `starters`.
    cmMachine* server(const char* name, int starters = 1) {
        cmMachine* m = machine(name, starters);
        m->get_runclass(cls("small"))->max_count = starters;
        return m;
    }
    // An Idle step of nodes min..max machines, filed in its class queue.
    cmStep* queued(const char* job, int min, int max) {
        StepSpec spec;
        if (!schedd_) {
            schedd_ = machine("schedd", 0);
            schedd_->max_jobs_scheduled = -1;
        }
        spec.schedd = schedd_;
        cmStep* s = step(job, spec);
        Node* n = node(s, 0);
        n->minInstances = min;
        n->maxInstances = max;
        s->groupClassRec = s->groupRec->get_gclass(s->classRec);
        s->userRec->step_count++;
        s->groupRec->step_count++;
        UpdateQueuesLock uq("NegotiationTest");
        daemon_->queues.add_to_user(s);
        daemon_->queues.enqueue_step(s);
        filed_.push_back(s);
        return s;
    }
    void negotiate() { hd_->do_negotiations(); }
    int held(cmStep* s) const { return s->run_mach.size(); }

    HoldandDefer* hd_ = nullptr;
    cmMachine* schedd_ = nullptr;
    std::vector<cmStep*> filed_;
};

// The life of a step by its minimum and maximum machine counts: machines
// are added before each negotiation, and the step is where its count puts
// it.
TEST_F(NegotiationTest, AStepHoldsItsMachinesUntilItStarts) {
    struct Stage {
        int added;      // machines added before the negotiation
        int machines;   // held after it
        bool assigned;  // on the assigned queue
        bool minimum;   // on the minimum path
        int state;
    };
    struct Case {
        const char* name;
        int min, max;
        std::vector<Stage> stages;
    } cases[] = {
        {"max 1 starts at once", 1, 1, {{1, 1, false, false, STATE_PENDING}}},
        {"max 1 takes one of two machines", 1, 1, {{2, 1, false, false, STATE_PENDING}}},
        {"min = max = 3 through the assigned queue",
         3,
         3,
         {{1, 1, true, false, STATE_IDLE}, {1, 2, true, false, STATE_IDLE}, {1, 3, false, false, STATE_PENDING}}},
        {"min = max = 3 on three machines at once", 3, 3, {{3, 3, false, false, STATE_PENDING}}},
        {"min 2 max 3 through the minimum path",
         2,
         3,
         {{1, 1, true, false, STATE_IDLE}, {1, 2, false, true, STATE_IDLE}, {1, 3, false, false, STATE_PENDING}}},
        {"min 1 max 2 on the minimum path with its first", 1, 2, {{1, 1, false, true, STATE_IDLE}}},
    };
    int job = 0;
    int machines = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        cmStep* s = queued(("j" + std::to_string(job++)).c_str(), k.min, k.max);
        for (const Stage& st : k.stages) {
            for (int i = 0; i < st.added; ++i) server(("m" + std::to_string(machines++)).c_str());
            negotiate();
            EXPECT_EQ(held(s), st.machines);
            EXPECT_EQ(daemon_->timed.assignedqueue.contains(s), st.assigned);
            EXPECT_EQ(daemon_->queues.minimumpath.contains(s), st.minimum);
            EXPECT_EQ(s->state, st.state);
        }
        // The machines it holds are distinct and each counts it on its class.
        for (int i = 0; i < held(s); ++i) {
            for (int j = 0; j < i; ++j) EXPECT_NE(s->run_mach[i], s->run_mach[j]);
            EXPECT_EQ(s->run_mach[i]->find_runclass("small")->count.getReal(), 1);
        }
        // A step left on the minimum path goes, so the next case starts
        // alone; its machines stay busy.
        if (s->state == STATE_IDLE) {
            UpdateQueuesLock uq("NegotiationTest");
            daemon_->queues.dequeue_minimum(s);
            daemon_->queues.dequeue_step(s);
            s->state = STATE_REMOVED;
        }
    }
}

// A machine that received a step in the first pass is not offered to the
// second: a machine of two starters takes one of two waiting steps a
// negotiation.
TEST_F(NegotiationTest, AMachineAssignedInTheFirstPassIsSkippedInTheSecond) {
    cmMachine* a = server("a", 2);
    cmStep* s1 = queued("j1", 1, 1);
    cmStep* s2 = queued("j2", 1, 1);
    coretest::LogCapture log(D_ALWAYS);
    negotiate();
    // Each machine took one step in the first pass; the second pass skipped
    // the marked machine, so the second step waits for the next negotiation.
    EXPECT_EQ(s1->state, STATE_PENDING);
    EXPECT_EQ(s2->state, STATE_IDLE);
    EXPECT_TRUE(a->flags & cmMachine::negotiation_mark);
    EXPECT_EQ(log.text().find("Looking for step to run on machine a, pass=0"), std::string::npos);
    EXPECT_NE(log.text().find("Looking for step to run on machine a, pass=1"), std::string::npos);
    negotiate();
    EXPECT_EQ(s2->state, STATE_PENDING);
    EXPECT_EQ(s2->run_mach.first(), a);
}

// When a negotiation chooses nothing, the steps of the minimum path start
// with the machines they hold.
TEST_F(NegotiationTest, AQuietNegotiationStartsTheMinimumPath) {
    server("a");
    server("b");
    cmStep* s = queued("j", 2, 4);
    negotiate();
    ASSERT_EQ(held(s), 2);
    EXPECT_TRUE(daemon_->queues.minimumpath.contains(s));
    EXPECT_EQ(hd_->steps_started, 0);
    negotiate();  // no free machine left: nothing chosen
    EXPECT_EQ(s->state, STATE_PENDING);
    EXPECT_FALSE(daemon_->queues.minimumpath.contains(s));
    EXPECT_EQ(hd_->steps_started, 1);
}

// A step whose schedd is down is skipped with its reason; the negotiation
// goes on to the next step.
TEST_F(NegotiationTest, AStepWhoseScheddIsDownIsSkipped) {
    server("a");
    cmStep* down = queued("j1", 1, 1);
    cmStep* up = queued("j2", 1, 1);
    down->flags |= SchedulerChecks::SCHEDD_DOWN;
    coretest::LogCapture log(D_ALWAYS);
    negotiate();
    EXPECT_EQ(down->state, STATE_IDLE);
    EXPECT_EQ(up->state, STATE_PENDING);
    EXPECT_GE(hd_->schedd_unavailable_skips, 1);
    EXPECT_NE(log.text().find("Schedd for step " + std::string(down->id().c_str()) + " is not available.\n"),
              std::string::npos);
}

// Requirements are the user's text parsed alone: a text that only parses
// when spliced into a larger expression is refused, and a true or false
// one decides the machine.
TEST_F(NegotiationTest, RequirementsAreParsedAlone) {
    struct Case {
        const char* text;
        bool starts;
    } cases[] = {
        {"(1 == 1)", true},
        {"(1 == 2)", false},
        {"1) || (1", false},  // splices into "REQUIREMENTS = (1) || (1)"
        {"1 ==", false},
    };
    int i = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        server(("r" + std::to_string(i)).c_str());
        cmStep* s = queued(("j" + std::to_string(i++)).c_str(), 1, 1);
        node(s, 0)->requirements = k.text;
        negotiate();
        EXPECT_EQ(s->state == STATE_PENDING, k.starts);
        if (s->state == STATE_IDLE) {
            UpdateQueuesLock uq("NegotiationTest");
            daemon_->queues.dequeue_step(s);
            s->state = STATE_REMOVED;
        }
    }
}

}  // namespace

namespace {

using namespace schedtest;

// A run class whose scan met a step it could not decide is deferred: until
// the rescan interval has passed only steps queued or changed since its last
// scan are looked at; then every step is again.
TEST_F(NegotiationTest, AnUndecidableStepDefersItsRunClass) {
    Clock::Simulated at(::time(nullptr) + 10 * 86400);
    cmMachine* a = server("a", 2);
    cmStep* old = queued("j1", 1, 1);
    node(old, 0)->requirements = "(Nonesuch == 1)";
    negotiate();
    RunClassRec* rc = a->find_runclass("small");
    EXPECT_EQ(old->state, STATE_IDLE);
    EXPECT_EQ(rc->defer_time, Clock::now());
    EXPECT_GT(rc->scan_stamp, 0);

    struct Stage {
        const char* name;
        int seconds;       // time passed before the negotiation
        bool fresh_step;   // a step is queued before it
        bool old_looked;   // the old step is looked at
        bool old_bypassed; // the old step is passed over by its stamp
    } stages[] = {
        {"nothing changed: the class is not scanned", 1, false, false, false},
        {"a new step: only it is examined", 1, true, false, true},
        {"the interval passed: every step again", 400, false, true, false},
    };
    for (const Stage& st : stages) {
        SCOPED_TRACE(st.name);
        Clock::advance(std::chrono::seconds(st.seconds));
        cmStep* fresh = nullptr;
        if (st.fresh_step) {
            fresh = queued("j2", 1, 1);
            stepq::mark_rescan(fresh);
        }
        coretest::LogCapture log(D_REJECT | D_SCHED);
        negotiate();
        const std::string t = log.text();
        const std::string id = old->id().c_str();
        EXPECT_EQ(t.find("Machine a looking at step " + id + ":\n") != std::string::npos, st.old_looked);
        EXPECT_EQ(t.find("Step " + id + " bypassed by machine a") != std::string::npos, st.old_bypassed);
        if (fresh) { EXPECT_EQ(fresh->state, STATE_PENDING); }
        if (st.old_looked) { EXPECT_NE(t.find("Machine a class small defer time passed, will rescan all steps\n"),
                                     std::string::npos);
        }
        EXPECT_EQ(old->state, STATE_IDLE);
    }
}

}  // namespace

namespace {

using namespace schedtest;

// Why a machine passes a step over: each refusal is logged with its text,
// leaves the step waiting and sets only its own why-not bit.
TEST_F(NegotiationTest, ARefusedStepWaitsWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(cmStep*)> set, reset;
        std::function<std::string(cmStep*)> text;
        unsigned bit;
    };
    const unsigned bits = SchedulerChecks::SCHEDD_MAXJOBS | SchedulerChecks::USER_MAXJOBS |
                          SchedulerChecks::GROUP_MAXJOBS;
    std::vector<Case> cases = {
        {"schedd limit", [&](cmStep*) { schedd_->max_jobs_scheduled = 0; },
         [&](cmStep*) { schedd_->max_jobs_scheduled = -1; },
         [](cmStep*) { return std::string("\tSchedd on machine schedd running 0 steps with maximum of 0; step skipped\n"); },
         SchedulerChecks::SCHEDD_MAXJOBS},
        {"user limit", [](cmStep* s) { s->userRec->maxjobs = 0; }, [](cmStep* s) { s->userRec->maxjobs = -1; },
         [](cmStep* s) {
             const std::string n = std::to_string(s->userRec->steps_running.getReal());
             return "\tUser alice running " + n + " real steps, " + n + " virtual steps with maximum of 0; step skipped\n";
         },
         SchedulerChecks::USER_MAXJOBS},
        {"group limit", [](cmStep* s) { s->groupRec->maxjobs = 0; }, [](cmStep* s) { s->groupRec->maxjobs = -1; },
         [](cmStep* s) {
             const std::string n = std::to_string(s->groupRec->steps_running.getReal());
             return "\tGroup staff running " + n + " real steps, " + n + " virtual steps with maximum of 0; step skipped\n";
         },
         SchedulerChecks::GROUP_MAXJOBS},
        {"disk", [](cmStep* s) { s->stepVars()->disk = 5000; }, [](cmStep*) {},
         [](cmStep*) { return std::string("\tdisk space 0 does not meet required value 5000\n"); }, 0},
        {"swap", [](cmStep* s) { s->stepVars()->imageSize = 7000; }, [](cmStep*) {},
         [](cmStep*) { return std::string("Swap space (0 KB) of "); }, 0},
    };
    int i = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        server(("x" + std::to_string(i)).c_str());
        cmStep* s = queued(("j" + std::to_string(i++)).c_str(), 1, 1);
        s->flags |= bits & ~k.bit;  // bits of earlier refusals
        k.set(s);
        coretest::LogCapture log(D_ALWAYS | D_SCHED);
        negotiate();
        EXPECT_EQ(s->state, STATE_IDLE);
        EXPECT_NE(log.text().find(k.text(s)), std::string::npos) << log.text();
        // A schedd limit stands alone; a user or group limit adds its bit;
        // passing the three limits clears them.
        const unsigned expected = k.bit == SchedulerChecks::SCHEDD_MAXJOBS ? k.bit : k.bit ? bits : 0u;
        EXPECT_EQ(s->flags & bits, expected);
        k.reset(s);
        // With the cause gone, and the step marked as changed, it starts.
        stepq::mark_rescan(s);
        negotiate();
        if (k.bit) { EXPECT_EQ(s->state, STATE_PENDING); }
        if (s->state == STATE_IDLE) {
            UpdateQueuesLock uq("NegotiationTest");
            daemon_->queues.dequeue_step(s);
            s->state = STATE_REMOVED;
        }
        if (s->state == STATE_PENDING) { EXPECT_EQ(s->flags & bits, 0u); }
    }
}

}  // namespace

namespace {

using namespace schedtest;

// A step whose consumables the machine cannot hold waits and defers its run
// class; one that fits starts and takes them on the machine.
TEST_F(NegotiationTest, ConsumablesDecideAndAreTaken) {
    struct Case {
        int asked;
        bool starts;
    } cases[] = {{200, false}, {50, true}};
    int i = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.asked);
        cmMachine* m = server(("c" + std::to_string(i)).c_str());
        ZvResource* memory = consumable(m, "ConsumableMemory", 100, 0);
        cmStep* s = queued(("j" + std::to_string(i++)).c_str(), 1, 1);
        UiList<Task>::cursor_t c = nullptr;
        node(s, 0)->tasks.list().next(c)->resourceReqs.insert_last(new ResourceReq("ConsumableMemory", k.asked));
        negotiate();
        EXPECT_EQ(s->state == STATE_PENDING, k.starts);
        EXPECT_EQ(memory->used.getReal(), k.starts ? k.asked : 0);
        if (!k.starts) {
            EXPECT_NE(m->find_runclass("small")->defer_time, 0);
            UpdateQueuesLock uq("NegotiationTest");
            daemon_->queues.dequeue_step(s);
            s->state = STATE_REMOVED;
        }
    }
}

// A step with adapter requirements assigned to a machine: each adapter the
// allocation uses is walked over the requirements (logged), and an adapter
// manager among them is given the cluster's first network.
TEST_F(NegotiationTest, AssignedAdaptersAreWalkedOverTheRequirements) {
    cmMachine* m = server("m1");
    auto* sw = new ZvSwitchAdapter(string("sn0"), string("sn_all"));
    sw->windows.set_count(4);
    sw->set_port_state(1);
    adapter(m, sw);
    auto* mgr = new ZvAdapterManager(string("ml0"));
    mgr->set_port_state(1);
    mgr->add_managed(sw);
    adapter(m, mgr);
    ZvCluster::set_networkid_list({77, 78});
    cmStep* s = queued("j1", 1, 1);
    s->adapterReqs.insert_last(new AdapterReq(string("sn_all"), string("MPI"), AdapterReq::US, AdapterReq::NOT_SHARED));
    coretest::LogCapture log(D_FULLDEBUG | D_SCHED);
    negotiate();
    EXPECT_EQ(held(s), 1) << log.text();
    EXPECT_TRUE(log.contains("Step " + std::string(s->id().c_str()) +
                             " has adapter req't; adding adapter, Not Shared 1, US 1, protocol MPI, tasks 1\n"))
        << log.text();
    EXPECT_EQ(mgr->networkId(), 77);
    EXPECT_NE(sw->networkId(), 77) << "a switch adapter keeps its own network";
    ZvCluster::set_networkid_list({});
}

}  // namespace
