// Filing of received jobs, the decoding of a schedd's report and the
// scheduler's refusals of new steps.
#include <atomic>
#include <thread>

#include "IntakeTestSupport.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/job/Requirements.h"

using namespace intaketest;

namespace {
class JobIntakeTest : public IntakeTest {};
}  // namespace


TEST_F(JobIntakeTest, StepsAreFiledInTheTextOrderOfTheirIds) {
    scheduler_.kind_value = SCHEDULER_BACKFILL;
    cmJob* j = job("h.1", 11);
    file(j);
    std::vector<std::pair<int, std::string>> seq;
    UiList<Step>::cursor_t c = nullptr;
    for (Step* s = j->steps().list().next(c); s; s = j->steps().list().next(c)) {
        cmStep* cs = static_cast<cmStep*>(s);
        EXPECT_EQ(cs->state, STATE_IDLE) << cs->id().c_str();
        seq.emplace_back(cs->stepSequence, cs->id().str());
    }
    std::sort(seq.begin(), seq.end());
    std::vector<std::string> order;
    for (auto& p : seq) order.push_back(p.second);
    std::vector<std::string> want = {"h.1.0", "h.1.1", "h.1.10", "h.1.2", "h.1.3", "h.1.4",
                                     "h.1.5", "h.1.6", "h.1.7", "h.1.8", "h.1.9"};
    EXPECT_EQ(order, want);
    EXPECT_EQ(indexes().stepPath().count(), 11);
    EXPECT_EQ(intake_.work_pending.load(), 1);
    EXPECT_TRUE(not_run().empty());
}

TEST_F(JobIntakeTest, SchedulerRefusalsMakeNewStepsNotRun) {
    struct Case {
        int type;
        bool wallclock;
        std::vector<int> tasks;
        const char* message;  // null: the step stays
    } cases[] = {
        {1, false, {1}, "2544-851 Wall_clock_limit not specified"},
        {1, true, {1, 1}, nullptr},  // backfill takes several nodes
        {0, true, {1, 1}, "2544-852 The default scheduler does not support multiple tasks per node."},
        {0, true, {1}, nullptr},
        {2, false, {1, 1}, nullptr},  // the API scheduler refuses nothing
    };
    int n = 0;
    for (const Case& k : cases) {
        scheduler_.kind_value = k.type;
        std::string name = "c." + std::to_string(++n);
        cmJob* j = job(name.c_str(), 1, k.tasks);
        cmStep* s = step_of(j);
        if (!k.wallclock) s->stepVars()->limits[LIMIT_WALL_CLOCK].hard = -1;
        clear_orders();
        file(j);
        if (k.message) {
            EXPECT_EQ(s->state, 13) << name;
            EXPECT_NE(s->messagesCopy().str().find(k.message), std::string::npos) << s->messagesCopy().c_str();
            EXPECT_EQ(not_run(), std::vector<std::string>{s->id().str()});
            EXPECT_TRUE(q_.completedpath.contains(s));
        } else {
            EXPECT_EQ(s->state, STATE_IDLE) << name;
            EXPECT_TRUE(not_run().empty());
        }
    }
}

TEST_F(JobIntakeTest, ADuplicateJobUpdatesTheHeldStepsAndIsDropped) {
    scheduler_.kind_value = SCHEDULER_BACKFILL;
    cmJob* j = job("h.1", 2);
    file(j);
    cmJob* copy = job("h.1", 2);
    copy->jobMarks |= cmJob::MARK_DUPLICATE;
    step_of(copy, 0)->state = 17;  // the schedd holds it now: logged, not taken over
    coretest::LogCapture log(D_ALWAYS);
    file(copy);
    EXPECT_TRUE(log.contains("Central Manager status (0) for step h.1.0 differs from Schedd status (17)"));
    EXPECT_TRUE(log.contains(" Deleting duplicate job h.1 and its job steps in cm::process_received_steps.\n"));
    EXPECT_EQ(indexes().stepPath().count(), 2);
    EXPECT_EQ(step_of(j, 0)->state, STATE_IDLE);
}

TEST_F(JobIntakeTest, AJobOfADownScheddIsPassedOver) {
    cmJob* j = job("h.1", 1);
    isvc_.real_machine(j->scheddHost)->flags &= ~cmMachine::schedd_up;
    coretest::LogCapture log(D_ALWAYS);
    file(j);
    EXPECT_TRUE(log.contains("has been marked down.  Job h.1 will be deleted.\n"));
    EXPECT_EQ(indexes().stepPath().count(), 0);
    EXPECT_EQ(indexes().jobPath().count(), 0);
}

TEST_F(JobIntakeTest, AReportIsReadUpToItsEndElement) {
    cmJob* a = job("schedd1.1", 2);
    cmJob* b = job("schedd1.2", 1);
    SimpleVector<cmJob*> list(0, 5);
    EXPECT_EQ(receive(report({}), list), 1);
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(receive(report({a, b}), list), 1);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0]->name(), "schedd1.1");
    EXPECT_EQ(list[0]->stepCount(), 2);
    EXPECT_EQ(list[1]->name(), "schedd1.2");
    EXPECT_EQ(list[0]->display_ref(), 1);  // the list's reference
    EXPECT_FALSE(list[0]->jobMarks & cmJob::MARK_DUPLICATE);
    EXPECT_EQ(intake_.work_pending.load(), 1);
    release(list);
}

// The machines a job's nodes name are the filed ones, found by name: what
// the schedd sends with a name never changes the filed machine.
TEST_F(JobIntakeTest, AReportNeverChangesTheMachinesItsNodesName) {
    cmMachine* filed = isvc_.real_machine("node1");
    const double load = filed->get_load_average();
    const ProcessorLayout layout = filed->processor_layout();
    cmJob* j = job("schedd1.1", 1);
    auto sent = Ref<ZvMachine>::make("test");
    StringElement name{string("node1")};
    sent->do_insert(ZV_MachineName, &name);
    sent->set_load_average(load + 7.5);
    sent->set_processor_layout({3, 5}, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5});
    install_node_machine_list<ZvMachine>();
    auto* l = node_machines<ZvMachine>(step_of(j)->nodes.list().first()->element, true);
    l->locate = 1;
    l->insert_last(sent.get(), new NodeMachineUsage);
    SimpleVector<cmJob*> list(0, 5);
    EXPECT_EQ(receive(report({j}), list), 1);
    ASSERT_EQ(list.size(), 1);
    Node* n = step_of(list[0])->nodes.list().first()->element;
    auto* got = node_machines<ZvMachine>(n);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->count(), 1);
    EXPECT_EQ(got->list().first()->element->object, static_cast<ZvMachine*>(filed));
    EXPECT_EQ(filed->get_load_average(), load);
    EXPECT_TRUE(filed->processor_layout() == layout);
    release(list);
}

// A report that is not read whole leaves nothing of itself: the jobs it
// decoded are released and what the list held before stays.
TEST_F(JobIntakeTest, AFailedReportKeepsNoneOfItsJobs) {
    cmJob* a = job("schedd1.1", 1);
    cmJob* other = job("schedd2.5", 1);
    other->scheddHost = "schedd2";
    cmJob* unknown = job("nohost.3", 1);
    unknown->scheddHost = "nohost";
    std::string good = report({a});
    std::string text = zvtest::string_elem("not a job");
    struct Case {
        const char* what;
        std::string bytes;
        const char* sender;
        const char* log;
    } cases[] = {
        {"an element that is no job", report({a}, false) + text, "schedd1",
         "Encountered unrecognized element type attempting to receive Job from schedd"},
        {"the record ends early", good.substr(0, good.size() - 12), "schedd1", "Cannot receive Job from schedd"},
        {"a job of another schedd", report({a, other}), "schedd1", "is not the sending machine"},
        {"no sender", report({a}), nullptr, "is not the sending machine"},
        {"a schedd host without machine", report({a, unknown}), "schedd1",
         "Job nohost.3 discarded because get_machine returned NULL for the job's schedd host, nohost."},
    };
    for (const Case& k : cases) {
        SimpleVector<cmJob*> list(0, 5);
        list.insert(a);  // held before the report
        coretest::LogCapture log(D_ALWAYS);
        EXPECT_EQ(receive(k.bytes, list, 7, k.sender), 0) << k.what;
        ASSERT_EQ(list.size(), 1) << k.what;
        EXPECT_EQ(list[0], a) << k.what;
        EXPECT_TRUE(log.contains(k.log)) << k.what;
    }
}

TEST_F(JobIntakeTest, AJobAlreadyHeldIsMarkedDuplicateExceptForARecurringReport) {
    scheduler_.kind_value = SCHEDULER_BACKFILL;
    cmJob* held = job("schedd1.1", 2);
    cmJob* copy = job("schedd1.1", 2);  // made before the first is filed
    file(held);
    std::string bytes = report({copy});
    for (int request : {7, 171}) {
        SimpleVector<cmJob*> list(0, 5);
        ASSERT_EQ(receive(bytes, list, request), 1);
        ASSERT_EQ(list.size(), 1);
        EXPECT_EQ((list[0]->jobMarks & cmJob::MARK_DUPLICATE) != 0, request == 7) << request;
        if (request == 7) {
            // Filed, the copy merges into the held job: nothing new enters.
            intake_.process_received_steps(list);
            EXPECT_EQ(indexes().stepPath().count(), 2);
        }
        release(list);
    }
}

TEST_F(JobIntakeTest, ARemoteDuplicateOfAnotherDateIsCancelledAtItsSchedd) {
    scheduler_.kind_value = SCHEDULER_BACKFILL;
    cmJob* held = job("schedd1.1", 1);
    cmJob* copy = job("schedd1.1", 1);
    file(held);
    ClusterInfo* ci = new ClusterInfo;
    ci->remoteJob = 1;
    copy->clusterInfo(ci);
    copy->queueDate = 6000;
    SimpleVector<cmJob*> list(0, 5);
    ASSERT_EQ(receive(report({copy}), list), 1);
    ASSERT_EQ(list.size(), 1);
    EXPECT_FALSE(list[0]->jobMarks & cmJob::MARK_DUPLICATE);
    ASSERT_EQ(orders().size(), 1u);
    auto* o = ordertest::recorded(orders()[0], "remove_duplicate");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->job_id, "schedd1.1");
    EXPECT_EQ(o->schedd, "schedd1");
    // Filing finds the id taken and drops the copy.
    coretest::LogCapture log(D_ALWAYS);
    intake_.process_received_steps(list);
    EXPECT_TRUE(log.contains("Job schedd1.1 is a duplicate after all"));
    EXPECT_EQ(indexes().stepPath().count(), 1);
    release(list);
}

// A step of a class the configuration does not know is refused with a
// not-run notice to its schedd; the rest of its job goes on.
TEST_F(JobIntakeTest, AStepOfAnUnknownClassIsRefused) {
    cmJob* j = job("schedd1.1", 2);
    step_of(j, 1)->stepVars()->jobClass = "nosuch";
    cmJob* all_bad = job("schedd1.2", 1);
    step_of(all_bad)->stepVars()->jobClass = "nosuch";
    SimpleVector<cmJob*> list(0, 5);
    coretest::LogCapture log(D_ALWAYS);
    ASSERT_EQ(receive(report({j, all_bad}), list), 1);
    EXPECT_TRUE(log.contains("Step schedd1.1.1 class not found."));
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0]->name(), "schedd1.1");
    EXPECT_EQ(list[0]->stepCount(), 1);
    ASSERT_EQ(orders().size(), 2u);
    auto* n = ordertest::recorded(orders()[0], "not_run");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->step_id, "schedd1.1.1");
    EXPECT_NE(n->messages.find("class \"nosuch\" is not configured"), std::string::npos);
    intake_.process_received_steps(list);
    EXPECT_EQ(indexes().stepPath().count(), 1);
    EXPECT_EQ(step_of(list[0])->state, STATE_IDLE);
    release(list);
}

// Fastpath and provision-job classes are marked in the class stanza.
TEST_F(JobIntakeTest, FastpathStepsAreMarkedOnlyUnderBackfillAndWithoutDataStaging) {
    config("SYSPRIO = 100 - UserQueuedJobs + GroupTotalJobs", "quick: type = class\n    fastpath_class = true\n");
    struct Case {
        int type;
        bool staging;
        bool marked;
    } cases[] = {{1, false, true}, {1, true, false}, {0, false, false}};
    int n = 0;
    for (const Case& k : cases) {
        scheduler_.kind_value = k.type;
        fastpath_pending_ = false;
        std::string name = "schedd1." + std::to_string(++n);
        cmJob* j = job(name.c_str(), 2);
        step_of(j, 0)->stepVars()->jobClass = "quick";
        if (k.staging) step_of(j, 1)->stepVars()->flags |= StepVars::DSTG_INBOUND;
        SimpleVector<cmJob*> list(0, 5);
        ASSERT_EQ(receive(report({j}), list), 1);
        EXPECT_EQ(step_of(list[0])->fastpathStep != 0, k.marked) << n;
        EXPECT_EQ(step_of(list[0], 1)->fastpathStep, 0) << n;  // of class small
        EXPECT_EQ(fastpath_pending_.load(), k.marked) << n;
        release(list);
    }
}

TEST_F(JobIntakeTest, ProvisionJobClassesMarkTheirSteps) {
    config("SYSPRIO = 100 - UserQueuedJobs + GroupTotalJobs", "cloud: type = class\n    provision_job_class = true\n");
    scheduler_.kind_value = SCHEDULER_BACKFILL;
    cmJob* j = job("schedd1.1", 2);
    step_of(j, 1)->stepVars()->jobClass = "cloud";
    SimpleVector<cmJob*> list(0, 5);
    coretest::LogCapture log(D_ALWAYS);
    ASSERT_EQ(receive(report({j}), list), 1);
    EXPECT_EQ(step_of(list[0], 0)->provisionStep, 0);
    EXPECT_EQ(step_of(list[0], 1)->provisionStep, 1);
    EXPECT_TRUE(log.contains("Step schedd1.1.1 belongs to provision job class cloud.\n"));
    release(list);
}

// A new job whose step names a held step's id: the job is filed, that
// step is refused with a notice to the job's schedd and dropped.
TEST_F(JobIntakeTest, ANewStepWithAHeldStepsIdIsRefused) {
    scheduler_.kind_value = SCHEDULER_BACKFILL;
    file(job("schedd1.1", 1));
    cmJob* other = job("schedd1.2", 2);
    step_of(other, 1)->setId("schedd1.1.0");
    coretest::LogCapture log(D_ALWAYS);
    file(other);
    EXPECT_TRUE(log.contains("Step schedd1.1.0 already in step queue, but its job object is not found."));
    // The refused step is not held: it left its job.
    EXPECT_EQ(other->stepCount(), 1);
    EXPECT_EQ(step_of(other, 0)->state, STATE_IDLE);
    EXPECT_EQ(indexes().stepPath().count(), 2);
    ASSERT_EQ(orders().size(), 1u);
    auto* n = ordertest::recorded(orders()[0], "not_run");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->step_id, "schedd1.1.0");
    EXPECT_EQ(n->schedd, "");  // the step has no schedd link; the order went to the job's
}

// A schedd's state of a new step never ends the daemon: idle-like states
// are filed as Idle (admission decides hold and deferral from the flags),
// states no new step can have are refused.
TEST_F(JobIntakeTest, EveryStateANewStepArrivesInIsFiledOrRefused) {
    scheduler_.kind_value = SCHEDULER_BACKFILL;
    for (int st = 0; st < STATE_COUNT; ++st) {
        std::string name = "schedd1." + std::to_string(100 + st);
        cmJob* j = job(name.c_str(), 1);
        step_of(j)->state = st;
        if (st == STATE_HOLD) step_of(j)->flags |= Step::USER_HOLD;
        size_t before = orders().size();
        file(j);
        bool refused = st == STATE_REJECTED || st == STATE_VACATED || st == STATE_SUBMISSION_ERR;
        EXPECT_EQ(orders().size() - before, refused ? 1u : 0u) << st;
        if (st == STATE_HOLD) {
            ASSERT_NE(step_of(j), nullptr);
            EXPECT_EQ(step_of(j)->state, STATE_HOLD);
        }
        if (st == STATE_IDLE_15 || st == STATE_DEFERRED || st == STATE_NOT_QUEUED) {
            ASSERT_NE(step_of(j), nullptr) << st;
            EXPECT_EQ(step_of(j)->state, STATE_IDLE) << st;
        }
    }
}

// A job whose first step ends Terminated on arrival (sent Terminated, or
// active without machines and discarded) keeps its job filed for the
// steps after it: they are filed, never fatal.
TEST_F(JobIntakeTest, AFirstStepTerminatedOnArrivalLeavesTheJobForTheOthers) {
    scheduler_.kind_value = SCHEDULER_BACKFILL;
    int n = 0;
    for (int st : {STATE_TERMINATED, STATE_PENDING, STATE_RUNNING, STATE_PREEMPTED, STATE_RESUME_PENDING}) {
        std::string name = "schedd1." + std::to_string(++n);
        cmJob* j = job(name.c_str(), 3);
        Ref<cmStep> first(step_of(j, 0), "test");
        cmStep* others[] = {step_of(j, 1), step_of(j, 2)};
        first->state = st;
        file(j);
        EXPECT_EQ(first->state, STATE_TERMINATED) << st;
        for (cmStep* s : others) EXPECT_EQ(s->state, STATE_IDLE) << st;
        EXPECT_EQ(indexes().stepPath().count(), 2 * n) << st;
        cmJob* held = indexes().jobPath().find(const_cast<char*>(name.c_str()));
        EXPECT_EQ(held, j) << st;
        if (held) held->rel_ref("find");
        EXPECT_EQ(j->activeSteps, 2) << st;
    }
    // A job none of whose steps is filed does not stay in the job path.
    cmJob* gone = job("schedd1.9", 1);
    step_of(gone)->state = STATE_TERMINATED;
    file(gone);
    EXPECT_EQ(indexes().jobPath().find(const_cast<char*>("schedd1.9")), nullptr);
}

// A first step that arrives finished releases the steps after it that
// depend on it only once they are filed; the schedd's flags on a step not
// yet filed never end the daemon.
TEST_F(JobIntakeTest, AFirstStepArrivingFinishedLeavesItsUnfiledDependentsAlone) {
    scheduler_.kind_value = SCHEDULER_BACKFILL;
    int n = 0;
    for (int later : {STATE_IDLE, STATE_NOT_QUEUED, STATE_HOLD}) {
        for (bool text : {false, true}) {
            std::string name = "schedd1." + std::to_string(++n);
            cmJob* j = job(name.c_str(), 2);
            cmStep* first = step_of(j, 0);
            cmStep* second = step_of(j, 1);
            first->name = "setup";
            first->state = STATE_COMPLETED;
            second->state = later;
            second->flags |= Step::HAS_DEPENDENCY;
            if (text) second->dependency = "(setup == 0)";
            file(j);
            EXPECT_EQ(first->state, STATE_COMPLETED) << later << "/" << text;
            EXPECT_TRUE(q_.completedpath.contains(first)) << later << "/" << text;
            EXPECT_NE(second->state, STATE_TERMINATED) << later << "/" << text;
            EXPECT_EQ(indexes().stepPath().count(), 2 * n) << later << "/" << text;
        }
    }
}

// Filing a step costs nothing by what it asks for: a step of many node
// instances holds no machine slot until machines are charged, and one
// asking for more than the cluster stays Idle and queued.
TEST_F(JobIntakeTest, AStepOfManyInstancesIsFiledIdleWithoutSlotsForThem) {
    scheduler_.kind_value = SCHEDULER_BACKFILL;
    cmJob* j = job("schedd1.1", 1);
    cmStep* s = step_of(j);
    Node* n = s->nodes.list().first()->element;
    n->minInstances = 1;
    n->maxInstances = 1 << 24;
    size_t before = coretest::heap_in_use();
    file(j);
    size_t after = coretest::heap_in_use();
    EXPECT_LT(after, before + (1u << 20)) << "bytes kept by filing: " << (after - before);
    EXPECT_EQ(s->state, STATE_IDLE);
    EXPECT_TRUE(s->stepMarks & cmStep::MARK_QUEUED);
    EXPECT_EQ(s->run_mach.capacity(), 0u);
}

// An immediate step that passes the new-step checks is listed once, with a
// reference, and leaves the list when it ends: completed, or terminated
// (its last reference may go then).
TEST_F(JobIntakeTest, ImmediateStepsAreHeldUntilTheyEnd) {
    scheduler_.kind_value = SCHEDULER_BACKFILL;
    ImmediateSteps& list = q_.immediate_steps_list;
    cmJob* j = job("schedd1.1", 2);
    cmStep* done = step_of(j, 0);
    cmStep* ended = step_of(j, 1);
    for (cmStep* s : {done, ended}) s->flags |= Step::IMMEDIATE;
    file(j);
    ASSERT_EQ(list.size(), 2);
    int refs = ended->display_ref();
    intake_.check_new_steps({done->id(), ended->id()});  // passes again: still once
    EXPECT_EQ(list.size(), 2);
    EXPECT_EQ(ended->display_ref(), refs);

    q_.dequeue_step(done);
    done->changeState(STATE_COMPLETED);
    q_.enqueue_step(done);
    EXPECT_FALSE(list.contains(done));
    EXPECT_TRUE(list.contains(ended));

    Ref<cmStep> watch(ended, "test");
    q_.dequeue_step(ended);
    ended->changeState(STATE_TERMINATED);
    q_.enqueue_step(ended);
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(ended->display_ref(), 1);  // the test's only
}

// The dispatch thread reads the list's length while filing adds immediate
// steps and their termination takes them off.
TEST_F(JobIntakeTest, TheImmediateListIsReadWhileStepsComeAndGo) {
    scheduler_.kind_value = SCHEDULER_BACKFILL;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            if (q_.immediate_steps_list.size() >= 0) reads.fetch_add(1);
        }
    });
    for (int i = 0; i < 40; ++i) {
        cmJob* j = job(("schedd1." + std::to_string(i + 1)).c_str(), 1);
        cmStep* s = step_of(j);
        s->flags |= Step::IMMEDIATE;
        file(j);
        q_.dequeue_step(s);
        s->changeState(STATE_TERMINATED);
        q_.enqueue_step(s);
    }
    while (reads.load() == 0) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(q_.immediate_steps_list.size(), 0);
}
