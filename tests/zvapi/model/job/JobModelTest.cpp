// The job model's stream forms: a job with its steps, nodes, tasks and
// requirements survives the trip, within one process and between two; a
// malformed record is refused.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#include <optional>

#include "util/StreamTestUtil.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/net/ContextFactory.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/TransAction.h"

namespace {

// The constructor of this file-level object runs register_job_model before main, so no test has to
// do it or depends on another having run first.
struct Registered {
    Registered() { register_job_model(); }
} registered;

// Builds the job nearly every test here starts from; the caller deletes it. Step 0 is idle and
// step 1 is running and dispatched, so a mix-up of the two steps shows. Several figures are
// repeated as constants in expect_same and in later tests, so a change here must be carried over
// there.
Job* make_job() {
    Job* j = new Job;
    j->setName("sched1.example.com.12");
    j->number = 12;
    j->scheddHost = "sched1.example.com";
    j->submitHost = "login1";
    j->queueDate = 1700000000;
    j->jobCommandFile = "# @ queue\n";
    Credential* c = new Credential;
    c->uname = "alice";
    c->uid = 1001;
    c->gname = "staff";
    c->gid = 50;
    j->credential(c);
    for (int n = 0; n < 2; ++n) {
        Step* s = Step::allocate();
        s->number = n;
        s->name = n ? "second" : "first";
        j->steps().addStep(s);
        // The id is made only after the step has its number and its place in the job.
        s->createId();
        s->state = n ? STATE_RUNNING : STATE_IDLE;
        s->flags = 0x4;
        s->sysprio = 100 + n;
        s->dispatchTime = n ? 1700000100 : 0;
        s->jobKey = n ? 7 : -1;
        // This value needs 33 bits, so a trip through a 32-bit field would lose part of it.
        s->acctKey = 0x123456789ULL;
        s->setMessages("not yet");
        s->estimatedStartTime(1700000500);
        s->machines = {"m1", "m2"};
        s->machineStatus.insert_last(new StepMachineStatus("m1", STATE_RUNNING));
        s->stepRusage.set(3, 42);
        s->mcmAffinity = {1, 4, 0};
        StepVars* v = s->stepVars();
        v->jobClass = "batch";
        v->group = "physics";
        // Only the second step is coscheduled; the coschedule walk further down counts on finding
        // exactly that one.
        v->flags = n ? unsigned(StepVars::COSCHEDULE) : 0u;
        v->limits[LIMIT_WALL_CLOCK] = {3600, 1800};
        v->environment = {"A=1", "B=2"};
        s->adapterReqs.insert_last(new AdapterReq("sn_all", "MPI", AdapterReq::US, AdapterReq::SHARED, 2));
        Node* node = new Node;
        node->name = "n0";
        // Two instances of the node, which doubles the step's task total: 4 parallel tasks * 2 =
        // 8.
        node->minInstances = node->maxInstances = 2;
        node->resourceReqs.insert_last(new ResourceReq("ConsumableMemory", 1 << 30));
        // The first task is a master counted once and the second a parallel task counted four
        // times. That gives 4 initiators without the master and 5 with it.
        for (int t = 0; t < 2; ++t) {
            Task* task = new Task;
            task->setParallelType(t ? Task::PARALLEL : Task::MASTER);
            task->setNumTasks(t ? 4 : 1);
            task->taskVars()->executable = "/bin/true";
            // The sizes are 1000 and 1001, and the step's execSize is the larger one.
            task->taskVars()->execSize = 1000 + t;
            TaskInstance* i = new TaskInstance;
            i->instance = t;
            i->machineName = "m1";
            i->cpuUsage.cpus.set(t);
            task->addInstance(i);
            node->addTask(task);
        }
        s->addNode(node);
    }
    return j;
}

// Compares a job built by make_job with its decoded copy. Some fields are compared with a, others
// with the constants make_job sets, so a must come from there. A failed ASSERT leaves this
// function only, not the calling test.
void expect_same(Job* a, Job* b) {
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->name(), b->name());
    EXPECT_EQ(a->number, b->number);
    EXPECT_EQ(a->scheddHost, b->scheddHost);
    EXPECT_EQ(a->queueDate, b->queueDate);
    EXPECT_EQ(a->jobCommandFile, b->jobCommandFile);
    ASSERT_NE(b->credential(), nullptr);
    EXPECT_EQ(b->credential()->uname, "alice");
    EXPECT_EQ(b->credential()->uid, 1001u);
    EXPECT_EQ(b->clusterInfo(), nullptr);
    ASSERT_EQ(b->stepCount(), 2);
    StepList::cursor_t ca = nullptr, cb = nullptr;
    // Both step lists are walked side by side. When either ends, x and y are equal only if both
    // are null, so a list that is too long or too short is caught.
    for (;;) {
        Step* x = a->steps().next(ca);
        Step* y = b->steps().next(cb);
        if (!x || !y) {
            EXPECT_EQ(x, y);
            break;
        }
        // The links back to the parent (step to job, and below node to step, task to node,
        // instance to task) must point into the decoded job.
        EXPECT_EQ(y->job(), b);
        EXPECT_EQ(x->id(), y->id());
        EXPECT_EQ(x->state, y->state);
        EXPECT_EQ(x->flags, y->flags);
        EXPECT_EQ(x->sysprio, y->sysprio);
        EXPECT_EQ(x->dispatchTime, y->dispatchTime);
        EXPECT_EQ(x->jobKey, y->jobKey);
        EXPECT_EQ(x->acctKey, y->acctKey);
        EXPECT_EQ(x->messagesCopy(), y->messagesCopy());
        EXPECT_EQ(x->estimatedStartTime(), y->estimatedStartTime());
        EXPECT_EQ(x->machines, y->machines);
        EXPECT_EQ(y->machineStatus.count(), 1);
        EXPECT_EQ(y->stepRusage[3], 42);
        EXPECT_EQ(x->mcmAffinity, y->mcmAffinity);
        EXPECT_EQ(y->stepVars()->jobClass, "batch");
        EXPECT_EQ(x->stepVars()->coscheduled(), y->stepVars()->coscheduled());
        EXPECT_EQ(y->stepVars()->wallClockLimit(), 3600);
        EXPECT_EQ(y->stepVars()->softWallClockLimit(), 1800);
        EXPECT_EQ(x->stepVars()->environment, y->stepVars()->environment);
        ASSERT_EQ(y->adapterReqs.count(), 1);
        EXPECT_EQ(y->adapterReqs.list().first()->element->format(), "(sn_all,MPI,US,SHARED,instances=2)");
        ASSERT_EQ(y->nodes.count(), 1);
        Node* n = y->nodes.list().first()->element;
        EXPECT_EQ(n->step, y);
        EXPECT_EQ(n->initiatorCount(0), 4);
        EXPECT_EQ(n->initiatorCount(1), 5);
        // Four parallel tasks on each of two node instances; the master is left out.
        EXPECT_EQ(y->totalTasks(), 8);
        EXPECT_EQ(y->execSize(), 1001);
        ASSERT_EQ(n->tasks.count(), 2);
        Task* t = n->tasks.list().last()->element;
        EXPECT_EQ(t->node, n);
        ASSERT_EQ(t->instances.count(), 1);
        TaskInstance* i = t->instances.list().first()->element;
        EXPECT_EQ(i->task, t);
        // The last task's instance was given CPU 1, and the CPU set prints as a list of numbers.
        EXPECT_EQ(string(i->cpuUsage), "1");
        EXPECT_EQ(n->resourceReqs.list().first()->element->amount, 1 << 30);
    }
}

std::string encode_job(Job* j) {
    return zvtest::encode_record([&](NetRecordStream& w) {
        // route takes the pointer by reference as an Element*, so a Job* cannot be passed
        // directly.
        Element* e = j;
        return w.route(e);
    });
}

// Returns a new job the caller deletes, or null when the record is refused or holds something
// other than a job.
Job* decode_job(const std::string& payload) {
    auto r = zvtest::decoder(payload);
    Element* e = nullptr;
    if (!Element::route_decode(*r, e)) return nullptr;
    Job* j = dynamic_cast<Job*>(e);
    return j;
}

TEST(JobModel, JobWithStepsRoundTripsInMemory) {
    Job* j = make_job();
    Job* back = decode_job(encode_job(j));
    expect_same(j, back);
    delete back;
    delete j;
}

// A node keeps its initiator counts once counted; every change of its tasks
// or of their counts and types gives the new counts.
TEST(JobModel, InitiatorCountsFollowEveryChangeOfTheTasks) {
    auto task = [](int type, int tasks) {
        Task* t = new Task;
        t->setParallelType(type);
        t->setNumTasks(tasks);
        return t;
    };
    // Decodes a copy of `from` into `into` as a peer's record does.
    auto decode_into = [](Element* from, Element* into) {
        // Encodes one object and decodes the bytes into another that already exists.
        std::string bytes = zvtest::encode_record([&](NetRecordStream& w) { return w.route(from); });
        auto r = zvtest::decoder(bytes);
        // A pointer that is not null asks the decoder to fill that object. The second assertion
        // makes sure it did not put a new one in its place.
        Element* e = into;
        ASSERT_TRUE(Element::route_decode(*r, e));
        ASSERT_EQ(e, into);
    };
    // One change to a node of a master and four parallel tasks, with the initiator counts expected
    // afterwards.
    struct Case {
        const char* what;
        std::function<void(Node*)> change;
        int without_master, with_master;
    };
    // From 4 without and 5 with the master: adding 3 gives 7 and 8, and setting the parallel count
    // to 6 gives 6 and 7. With both tasks masters nothing is left without them, but 1 + 4 = 5 with
    // them. A decoded task list replaces the old one, so 2 + 5 gives 7 both ways as no master
    // remains.
    const Case cases[] = {
        {"a task added", [&](Node* n) { n->addTask(task(Task::PARALLEL, 3)); }, 7, 8},
        {"a linked task's count set", [](Node* n) { n->tasks.list().last()->element->setNumTasks(6); }, 6, 7},
        {"a linked task's type set", [](Node* n) { n->tasks.list().last()->element->setParallelType(Task::MASTER); },
         0, 5},
        {"a linked task's type set and the node verified",
         [](Node* n) {
             n->tasks.list().last()->element->setParallelType(Task::MASTER);
             ASSERT_EQ(n->verify_content(), 1);
         },
         0, 5},
        {"a linked task's count decoded",
         [&](Node* n) {
             Task* src = task(Task::PARALLEL, 9);
             decode_into(src, n->tasks.list().last()->element);
             delete src;
         },
         9, 10},
        {"the task list decoded again",
         [&](Node* n) {
             Node src;
             src.addTask(task(Task::PARALLEL, 2));
             src.addTask(task(Task::PARALLEL, 5));
             decode_into(&src, n);
         },
         7, 7},
        {"the task list decoded empty",
         [&](Node* n) {
             Node src;
             decode_into(&src, n);
         },
         0, 0},
    };
    for (const Case& c : cases) {
        Node* n = new Node;
        n->addTask(task(Task::MASTER, 1));
        n->addTask(task(Task::PARALLEL, 4));
        // Both counts are asked for before the change, so they are already kept when it comes.
        // Without this the test would pass even if a change failed to drop them.
        ASSERT_EQ(n->initiatorCount(0), 4) << c.what;
        ASSERT_EQ(n->initiatorCount(1), 5) << c.what;
        ASSERT_EQ(n->initiatorCount(0), 4) << c.what << ": kept";
        c.change(n);
        EXPECT_EQ(n->initiatorCount(0), c.without_master) << c.what;
        EXPECT_EQ(n->initiatorCount(1), c.with_master) << c.what;
        EXPECT_EQ(n->totalTasks(), c.without_master) << c.what;
        delete n;
    }
}

// Readers of a step (its read lock held by each) count a node's initiators
// at once: each gets the counts, whoever counts first keeps them.
TEST(JobModel, InitiatorCountsReadByManyThreadsAtOnce) {
    Node n;
    // The task counts are 1, 2 and 3 with the first a master, so 2 + 3 = 5 without it and 6 with
    // it.
    for (int k = 0; k < 3; ++k) {
        Task* t = new Task;
        t->setParallelType(k ? Task::PARALLEL : Task::MASTER);
        t->setNumTasks(k + 1);
        n.addTask(t);
    }
    for (int round = 0; round < 50; ++round) {
        // Drops the kept counts while no reader is running, so in every round the four threads
        // meet a node that has to be counted anew.
        n.tasksChanged();
        // The threads only add to this counter; the verdict is given after all have been joined.
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r)
            readers.emplace_back([&] {
                for (int i = 0; i < 20; ++i)
                    if (n.initiatorCount(0) != 5 || n.initiatorCount(1) != 6) ++wrong;
            });
        for (std::thread& t : readers) t.join();
        ASSERT_EQ(wrong.load(), 0) << "round " << round;
    }
}

// A job decoded again into the object it made keeps one copy of every list
// member (steps match by id, a step's lists are taken as sent).
TEST(JobModel, DecodingIntoTheSameJobAgainKeepsItsShape) {
    Job* j = make_job();
    std::string bytes = encode_job(j);
    Job* back = decode_job(bytes);
    ASSERT_NE(back, nullptr);
    // Two more decodes into the same object. If the lists were added to and not replaced, the
    // counts of steps, nodes and tasks checked by expect_same would have grown.
    for (int round = 0; round < 2; ++round) {
        auto r = zvtest::decoder(bytes);
        Element* e = back;
        ASSERT_TRUE(Element::route_decode(*r, e));
        ASSERT_EQ(e, back);
    }
    expect_same(j, back);
    delete back;
    delete j;
}

// Every limit reads unlimited until given a bound and travels as set; a job
// decoded again into the object it made takes the limits as sent, the
// bounds given up included.
TEST(JobModel, LimitsReadUnlimitedUntilBoundedAndTravelAsSent) {
    // Lays the first step's limits out flat: limit i has its hard bound at 2 * i and its soft
    // bound at 2 * i + 1, the layout of `want` below.
    auto limits_of = [](Job* job) {
        std::vector<int64_t> out;
        const StepLimits& l = job->steps().first()->stepVars()->limits;
        for (int i = 0; i < LIMIT_COUNT; ++i) {
            out.push_back(l[i].hard);
            out.push_back(l[i].soft);
        }
        return out;
    };
    StepVars fresh;
    for (int i = 0; i < LIMIT_COUNT; ++i) {
        EXPECT_EQ(fresh.limits[i].hard, -1) << i;
        EXPECT_EQ(fresh.limits[i].soft, -1) << i;
    }
    Job* j = make_job();
    // A reference into the job, so what is set through it is part of what encode_job sends later.
    StepLimits& set = j->steps().first()->stepVars()->limits;
    set[LIMIT_CPU] = {100, 90};
    set[LIMIT_NOFILE] = {64, 32};
    // A soft bound alone: the hard one stays unlimited, and the pair must still travel as it is.
    set.set(LIMIT_DATA, {-1, 5});
    std::vector<int64_t> want(2 * LIMIT_COUNT, -1);
    want[2 * LIMIT_CPU] = 100, want[2 * LIMIT_CPU + 1] = 90;
    want[2 * LIMIT_NOFILE] = 64, want[2 * LIMIT_NOFILE + 1] = 32;
    want[2 * LIMIT_DATA + 1] = 5;
    // The wall clock limit was already set by make_job.
    want[2 * LIMIT_WALL_CLOCK] = 3600, want[2 * LIMIT_WALL_CLOCK + 1] = 1800;
    ASSERT_EQ(limits_of(j), want);
    Job* back = decode_job(encode_job(j));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(limits_of(back), want);

    // A copy is the copied limits, apart from them.
    StepLimits copy = set;
    // Changing the copy must leave the job's own limits alone, and assigning fresh limits must
    // take away the bounds the copy held.
    copy[LIMIT_CPU].hard = 7;
    EXPECT_EQ(set[LIMIT_CPU].hard, 100);
    copy = StepLimits();
    EXPECT_EQ(copy[LIMIT_NOFILE].hard, -1);

    // The decoded job still holds 100 and 90 from the first trip. The second decode has to put
    // them back to unlimited, so a limit without bounds may not simply be skipped.
    set[LIMIT_CPU] = {-1, -1};
    set[LIMIT_WALL_CLOCK] = {-1, -1};
    want[2 * LIMIT_CPU] = want[2 * LIMIT_CPU + 1] = -1;
    want[2 * LIMIT_WALL_CLOCK] = want[2 * LIMIT_WALL_CLOCK + 1] = -1;
    auto r = zvtest::decoder(encode_job(j));
    Element* e = back;
    ASSERT_TRUE(Element::route_decode(*r, e));
    ASSERT_EQ(e, back);
    EXPECT_EQ(limits_of(back), want);
    delete back;
    delete j;
}

// A step allocation hook makes every decoded step the program's own class.
struct OwnStep : Step {
    // Counts the steps built, to compare with the number of steps in the record.
    static int made;
    OwnStep() { ++made; }
};
int OwnStep::made = 0;

TEST(JobModel, DecodedStepsComeFromTheAllocationHook) {
    Job* j = make_job();
    std::string bytes = encode_job(j);
    // The hook is set after make_job has run, since that also gets its steps from Step::allocate
    // and would otherwise build OwnSteps too.
    Step::_allocFcn = []() -> Step* { return new OwnStep; };
    OwnStep::made = 0;
    Job* back = decode_job(bytes);
    // The hook is shared by the whole program, so it is taken away before the first assertion that
    // could leave the test.
    Step::_allocFcn = nullptr;
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(OwnStep::made, 2);
    EXPECT_NE(dynamic_cast<OwnStep*>(back->firstStep()), nullptr);
    delete back;
    delete j;
}

TEST(JobModel, JobRoundTripsBetweenTwoProcesses) {
    int sv[2];
    // Two connected stream sockets: the child writes the job into one and the parent reads it from
    // the other.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Each process closes the end it does not use. Otherwise the reader would hold the writing
        // end open itself and see no end of data if the child died early.
        close(sv[0]);
        Job* j = make_job();
        NetRecordStream w(new FileDesc(sv[1]), NetRecordStream::TRANSPORT_UNIX);
        w.encode();
        Element* e = j;
        int ok = w.route(e) && w.endofrecord(TRUE);
        // _exit leaves without running the exit handlers and stream flushes inherited from the
        // parent. The status tells the parent whether the whole record was sent.
        _exit(ok ? 0 : 1);
    }
    close(sv[1]);
    NetRecordStream r(new FileDesc(sv[0]), NetRecordStream::TRANSPORT_UNIX);
    // Bounds the wait, so a child that sends nothing cannot hang the test.
    r.set_timeout(20);
    r.decode();
    r.skiprecord();
    Element* e = nullptr;
    int ok = Element::route_decode(r, e);
    int status = 0;
    // The parent waits only after reading, because a child blocked on a full socket would not
    // exit. It waits before asserting on `ok`, so the child is collected even when decoding
    // failed.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(ok);
    Job* mine = make_job();
    expect_same(mine, dynamic_cast<Job*>(e));
    delete e;
    delete mine;
}

// Every cut of the record, and a few damaged words, is refused without a
// crash and without an object left behind.
TEST(JobModel, MalformedJobsAreRefused) {
    coretest::LogCapture log;
    Job* j = make_job();
    std::string bytes = encode_job(j);
    delete j;
    // XDR data comes in units of four bytes, so these are all the cuts between units. The full
    // length is left out, as that record is sound.
    for (size_t cut = 0; cut < bytes.size(); cut += 4) {
        Job* back = decode_job(bytes.substr(0, cut));
        EXPECT_EQ(back, nullptr) << "cut at " << cut;
        // Frees the job if a cut record was wrongly accepted; on null it does nothing.
        delete back;
    }
    // A state outside the table, a text where an integer belongs, a job
    // without a name.
    Job* bad = make_job();
    bad->firstStep()->state = 99;
    EXPECT_EQ(decode_job(encode_job(bad)), nullptr);
    // The state is made valid again, so the empty name is the only fault left in the next record.
    bad->firstStep()->state = 0;
    bad->setName("");
    EXPECT_EQ(decode_job(encode_job(bad)), nullptr);
    delete bad;
    // This record is put together by hand, because a Job cannot hold a text as its number.
    std::string wrong = zvtest::xdr_ints({17, KIND_JOB, (int)ZV_JobNumber}) + zvtest::string_elem("twelve") +
                        zvtest::xdr_ints({0});
    EXPECT_EQ(decode_job(wrong), nullptr);
    EXPECT_TRUE(log.contains("refused"));
}

// Usage words read 0 until one is set; a set of the wrong size changes
// nothing; zeros written over kept words are kept.
TEST(JobModel, RusageWordsReadZeroUntilSetAndTakeOnlyWholeSets) {
    const std::vector<int64_t> zeros(RusageWords::WORDS, 0);
    RusageWords r;
    EXPECT_EQ(r.words(), zeros);
    // One word short: the set is refused as a whole, so none of the fives may show up.
    EXPECT_FALSE(r.assign(std::vector<int64_t>(RusageWords::WORDS - 1, 5)));
    EXPECT_EQ(r.words(), zeros);
    std::vector<int64_t> v(RusageWords::WORDS);
    // Every word gets a different value, so words that are shifted or swapped are noticed.
    for (int i = 0; i < RusageWords::WORDS; ++i) v[i] = i + 1;
    EXPECT_TRUE(r.assign(v));
    EXPECT_EQ(r.words(), v);
    EXPECT_EQ(r[RusageWords::WORDS - 1], RusageWords::WORDS);
    EXPECT_TRUE(r.assign(zeros));
    EXPECT_EQ(r.words(), zeros);
    // The indexes go from 0 to WORDS - 1; setting one on either side of that range has no effect.
    r.set(RusageWords::WORDS, 7);
    r.set(-1, 7);
    EXPECT_EQ(r.words(), zeros);
}

// The programs' size is the largest of the tasks that have variables; a
// task without any counts as 0 and is given none by the question.
TEST(JobModel, ExecSizeMakesNoTaskVariables) {
    Step s;
    Node* n = new Node;
    Task* bare = new Task;
    Task* sized = new Task;
    // taskVars() makes the variables when there are none, while taskVarsIfAny() just reports what
    // exists. execSize has to go by the second, or asking would leave variables on the bare task.
    sized->taskVars()->execSize = 4096;
    n->addTask(bare);
    n->addTask(sized);
    s.addNode(n);
    EXPECT_EQ(s.execSize(), 4096);
    EXPECT_EQ(bare->taskVarsIfAny(), nullptr);
    // With the size at 0 the two tasks count alike, yet the bare one must still get no variables.
    sized->taskVars()->execSize = 0;
    EXPECT_EQ(s.execSize(), 0);
    EXPECT_EQ(bare->taskVarsIfAny(), nullptr);
}

TEST(JobModel, StateNamesAndKinds) {
    // Idle-like and running-like exclude each other, and a state may be neither, as Completed is.
    // Two states share the name Idle, so the name does not identify the state. A number outside
    // the table gives "Unknown" and neither kind.
    struct Case {
        int state;
        const char* name;
        int idle;
        int running;
    } cases[] = {
        {STATE_IDLE, "Idle", 1, 0},          {STATE_PENDING, "Pending", 0, 1},
        {STATE_RUNNING, "Running", 0, 1},    {STATE_COMPLETED, "Completed", 0, 0},
        {STATE_IDLE_15, "Idle", 1, 0},       {STATE_HOLD, "Hold", 1, 0},
        {STATE_NOT_QUEUED, "Not Queued", 1, 0}, {STATE_PREEMPTED, "Preempted", 0, 1},
        {STATE_RESUME_PENDING, "Resume Pending", 0, 1}, {99, "Unknown", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(Step::stateName(c.state), c.name) << c.state;
        EXPECT_EQ(Step::isIdleLike(c.state), c.idle) << c.state;
        EXPECT_EQ(Step::isRunningLike(c.state), c.running) << c.state;
    }
}

TEST(JobModel, StateChangeLogsAndMovesStates) {
    coretest::LogCapture log;
    Step s;
    s.setId("h.1.0");
    s.changeState(STATE_PENDING);
    // Changing to the state the step is already in does nothing. Otherwise previousState would
    // become Pending and a second line would be logged.
    s.changeState(STATE_PENDING);
    EXPECT_EQ(s.previousState, STATE_IDLE);
    EXPECT_EQ(s.state, STATE_PENDING);
    EXPECT_EQ(s.stateCopy, STATE_PENDING);
    EXPECT_GT(s.stateChangeTime, 0);
    EXPECT_EQ(log.count("ZV: Step h.1.0: state change Idle(old)->Idle(cur)->Pending(new)\n"), 1u);
}

TEST(JobModel, StateChangeLineWhateverTheLengthOfTheId) {
    // The ids come out 4 characters longer than these lengths: 5, 204 and 304. The line must hold
    // each of them whole.
    for (size_t len : {1u, 200u, 300u}) {
        coretest::LogCapture log;
        Step s;
        const std::string id = "h." + std::string(len, 'n') + ".0";
        s.setId(id.c_str());
        s.changeState(STATE_PENDING);
        s.changeState(STATE_RUNNING);
        EXPECT_EQ(log.count("ZV: Step " + id + ": state change Idle(old)->Idle(cur)->Pending(new)\n"), 1u) << len;
        // The line is written with the values from before the change: the old state is still Idle
        // and the current one Pending, while Running is on its way in.
        EXPECT_EQ(log.count("ZV: Step " + id + ": state change Idle(old)->Pending(cur)->Running(new)\n"), 1u) << len;
    }
}

TEST(JobModel, CoscheduleWalkAndStepListRemoval) {
    Job* j = make_job();
    // The cursor is shared by the two calls: getFirst places it and getNext goes on from there.
    UiList<Step>::cursor_t c = nullptr;
    Step* s = j->getFirstCoscheduleStep(c);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->number, 1);
    EXPECT_EQ(j->getNextCoscheduleStep(c), nullptr);
    // A step that dies first leaves its job's list.
    Step* first = j->firstStep();
    // Taking a reference and giving it back brings the count down to none, which destroys the
    // step. From here on `first` must not be used.
    first->get_ref("test");
    first->rel_ref("test");
    EXPECT_EQ(j->stepCount(), 1);
    EXPECT_EQ(j->firstStep()->number, 1);
    // Deletes the job with the one step left; a dead step still in its list would be deleted a
    // second time.
    delete j;
}

TEST(JobModel, RestoreToIdleForgetsPlacement) {
    Job* j = make_job();
    // The last step is the running one, with a dispatch time to forget; the first step's is 0 from
    // the start.
    Step* s = j->steps().list().last()->element;
    s->restoreStepToIdle(false);
    EXPECT_TRUE(s->machines.empty());
    EXPECT_EQ(s->machineStatus.count(), 0);
    EXPECT_EQ(s->dispatchTime, 0);
    Node* n = s->nodes.list().first()->element;
    // The reset has to reach down to the task instances, which carry their own machine name and
    // CPUs.
    TaskInstance* i = n->tasks.list().first()->element->instances.list().first()->element;
    EXPECT_TRUE(i->machineName.empty());
    EXPECT_EQ(i->cpuUsage.count(), 0);
    delete j;
}

// A request of the no-lock route flag routes the steps of its answer
// without their locks; any other request takes each for read.
struct AnswerRequest : TransAction {
    // The stream is what ties the request to the route flag set on it.
    explicit AnswerRequest(ZvStream* s) { stream = s; }
    // The base class requires a command; routing a job does not run it.
    void do_command() override {}
};

TEST(JobModel, StepsOfANoLockAnswerAreRoutedWithoutTheirLocks) {
    Job* j = make_job();
    for (unsigned flag : {0x27000000u, 0x3100001fu}) {
        // Lock messages are captured, because the log is where taking a step's lock shows.
        coretest::LogCapture log(D_LOCK);
        NetRecordStream w(XDR_ENCODE);
        w.setRouteFlag(flag);
        AnswerRequest req(&w);
        // Makes this the current thread's request while the job is routed, which is how the steps
        // learn whose answer they are part of.
        Thread::current()->set_transaction(&req);
        Element* e = j;
        EXPECT_TRUE(w.route(e));
        // The request is a local object, so the thread must let go of it before the round ends.
        Thread::current()->set_transaction(nullptr);
        size_t locks = log.count("Attempting to lock Step ");
        // The job has two steps: no lock with the first flag, one for each step with the other.
        EXPECT_EQ(locks, flag == 0x27000000u ? 0u : 2u) << std::hex << flag;
    }
    delete j;
}

// A stand-in machine for the node's machine list.
struct TestMachine : Context {
    // The number under which the factory makes this class; it is registered at the start of the
    // test and removed at its end.
    static constexpr int KIND = 9601;
    int sub_type() const override { return KIND; }
    int encode(ZvStream& s) override {
        int code = 1;
        StringElement n(name);
        return s.route(code) && n.route(s);
    }
    // The name is the one field this class sends, so the specification is not looked at.
    int do_insert(ZV_Specification, Element* e) override { return e->get_string(name); }
    Element* key() override { return Element::allocate_string(name); }
    string name;
};

TEST(JobModel, NodeMachineListRoundTripsOnceInstalled) {
    context_factory().add_context_allocator(TestMachine::KIND, []() -> Context* { return new TestMachine; });
    // The hook is shared by all tests, so the earlier one is saved and put back at the end.
    Node::MachineListAllocFcn saved = Node::_machineListAllocFcn;
    install_node_machine_list<TestMachine>();
    Job* j = make_job();
    Node* n = j->firstStep()->nodes.list().first()->element;
    TestMachine* m = new TestMachine;
    m->name = "m1";
    NodeMachineUsage* u = new NodeMachineUsage;
    u->count = 2;
    // With true the node's list is made if there is none yet; the calls below without it return
    // null in that case.
    node_machines<TestMachine>(n, true)->insert_last(m, u);
    std::string bytes = encode_job(j);
    Job* back = decode_job(bytes);
    ASSERT_NE(back, nullptr);
    Node* bn = back->firstStep()->nodes.list().first()->element;
    NodeMachineList<TestMachine>* l = node_machines<TestMachine>(bn);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count(), 1);
    // Without the machine family a node carrying machines is refused.
    Node::_machineListAllocFcn = nullptr;
    {
        coretest::LogCapture log;
        EXPECT_EQ(decode_job(bytes), nullptr);
        EXPECT_TRUE(log.contains("a machine list arrived but this program keeps none"));
    }
    Node::_machineListAllocFcn = saved;
    // Dropping the machines removes the list itself, so asking for it gives null and not an empty
    // list.
    bn->removeMachines();
    EXPECT_EQ(node_machines<TestMachine>(bn), nullptr);
    delete back;
    delete j;
    context_factory().remove_context_allocator(TestMachine::KIND);
}

}  // namespace

// Instance and task counts are capped at decode: a record past the cap is
// refused, one at it is taken. (The first step's node has a master task and
// four parallel ones: five tasks an instance.)
TEST(JobModel, InstanceAndTaskCountsPastTheCapAreRefused) {
    constexpr int cap = static_cast<int>(ZV_MAX_STEP_TASKS);
    auto first_node = [](Job* j) { return j->firstStep()->nodes.list().first()->element; };
    auto parallel_task = [&](Job* j) {
        UiList<Task>::cursor_t c = nullptr;
        Node* n = first_node(j);
        // The first call steps past the master and the second returns the parallel task.
        n->tasks.list().next(c);
        return n->tasks.list().next(c);
    };
    // Adds a node without tasks to the first step. Its instances still count towards the step's
    // total.
    auto second_node = [&](Job* j, int instances) {
        Node* n = new Node;
        n->minInstances = 1;
        n->maxInstances = instances;
        j->firstStep()->addNode(n);
    };
    // The large figures are there for overflow: 2^30 + 1 instances of four tasks are 2^32 + 4,
    // which 32 bits would show as 4. The factors of 2^13 each multiply to 2^26. At the cap, cap /
    // 5 instances of five tasks come to no more than cap.
    struct Case {
        const char* what;
        std::function<void(Job*)> change;
        bool taken;
    } cases[] = {
        {"instances past the cap", [&](Job* j) { first_node(j)->maxInstances = cap + 1; }, false},
        {"instances of 2^30 + 1", [&](Job* j) { first_node(j)->maxInstances = (1 << 30) + 1; }, false},
        {"tasks of an entry past the cap", [&](Job* j) { parallel_task(j)->setNumTasks(cap + 1); }, false},
        {"instances times tasks past the cap",
         [&](Job* j) {
             first_node(j)->maxInstances = 1 << 13;
             parallel_task(j)->setNumTasks(1 << 13);
         },
         false},
        {"the step's nodes together past the cap",
         [&](Job* j) {
             first_node(j)->maxInstances = cap / 5;
             // The first node alone is taken, as the last case shows, so it is the sum over both
             // nodes that has to be refused.
             second_node(j, cap / 2);
         },
         false},
        {"two nodes of 2^30 + 1",
         [&](Job* j) {
             first_node(j)->maxInstances = (1 << 30) + 1;
             second_node(j, (1 << 30) + 1);
         },
         false},
        {"at the cap", [&](Job* j) { first_node(j)->maxInstances = cap / 5; }, true},
    };
    for (const Case& k : cases) {
        Job* j = make_job();
        k.change(j);
        // The capture begins after the job has been built and changed, so a "refused" found in it
        // comes from this trip.
        coretest::LogCapture log;
        Job* back = decode_job(encode_job(j));
        EXPECT_EQ(back != nullptr, k.taken) << k.what;
        if (!k.taken) { EXPECT_TRUE(log.contains("refused")) << k.what; }
        delete back;
        delete j;
    }
}

// A node's usage of a machine makes its CPU usages' list only when it gets
// some, and routes either way exactly as a usage holding the list always
// did (an empty list with the delete flag set), in both forms and to peers
// of every version; what arrives is read into it.
namespace {
// The form to compare with: a usage that has its list from the start. It sends the same kind and
// the same three fields in the same order, so any difference in the bytes comes from how
// NodeMachineUsage handles its list.
struct ListedUsage : Routed<ListedUsage> {
    ListedUsage() { cpuUsages.deleteFlag = 1; }
    int sub_type() const override { return KIND_NODEMACHINEUSAGE; }
    static const FieldTable<ListedUsage>& fields() {
        // The table is built on the first call and shared by all objects of the class.
        static const FieldTable<ListedUsage> t = {
            {ZV_NodeMachineUsageCount, &ListedUsage::count},
            {ZV_NodeMachineUsageCpus, &ListedUsage::cpuUsages},
            {ZV_NodeMachineUsageVip, &ListedUsage::vip},
        };
        return t;
    }
    int count = 0;
    ContextList<CpuUsage> cpuUsages;
    string vip;
};

// Makes a new CPU usage from a list such as "2-3". It is called once for each list, so no object
// sits in two lists.
CpuUsage* cpus(const char* text) {
    CpuUsage* c = new CpuUsage;
    c->cpus.from_string(text);
    return c;
}
}  // namespace

TEST(JobModel, AMachineUsageMakesItsCpuListOnlyForCpusAndRoutesAsBefore) {
    {
        NodeMachineUsage u;
        EXPECT_FALSE(u.cpuUsages.made());
        // Assigning an empty set must not make the list, since a usage without CPUs is meant to do
        // without it.
        u.assignAffinityUsages({});
        EXPECT_FALSE(u.cpuUsages.made()) << "no CPUs, no list";
        EXPECT_EQ(u.cpuUsages.count(), 0);
        CpuUsage given;
        given.cpus.from_string("1");
        u.assignAffinityUsages({&given});
        EXPECT_TRUE(u.cpuUsages.made());
        EXPECT_EQ(u.cpuUsages.count(), 1);
        u.unassignAffinityUsages();
        EXPECT_EQ(u.cpuUsages.list().count(), 0);
    }
    {
        // The address shares the CPU usages' block: each is kept and
        // dropped on its own.
        NodeMachineUsage u;
        // An empty address is the same as none: has_vip() is false, and vip() still returns a text
        // that can be read, not null.
        u.set_vip("");
        EXPECT_FALSE(u.cpuUsages.made()) << "an empty address keeps no block";
        EXPECT_FALSE(u.has_vip());
        EXPECT_STREQ(u.vip(), "");
        u.set_vip("10.0.0.9");
        EXPECT_TRUE(u.has_vip());
        EXPECT_EQ(u.cpuUsages.count(), 0) << "the address alone puts no CPU usage in";
        CpuUsage given;
        given.cpus.from_string("4");
        u.assignAffinityUsages({&given});
        EXPECT_EQ(u.cpuUsages.count(), 1);
        u.unassignAffinityUsages();
        EXPECT_STREQ(u.vip(), "10.0.0.9") << "the CPU usages go without the address";
        Element* e = u.fetch(ZV_NodeMachineUsageVip);
        string got;
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->get_string(got));
        EXPECT_EQ(got, string("10.0.0.9"));
        // fetch handed out an element for the address, which the caller has to give back.
        e->deallocate();
        u.set_vip("");
        EXPECT_FALSE(u.has_vip());
        EXPECT_STREQ(u.vip(), "");
        EXPECT_EQ(u.cpuUsages.count(), 0);
    }
    // One usage with or without CPUs, the peer's version, the form it is sent in and its address.
    // Rows that name no address get the default, and the last three pass an empty one.
    struct Case {
        const char* cpu_text;  // null: none
        int peer;
        bool fast;
        const char* vip = "10.0.0.7";
    } cases[] = {
        {nullptr, 0, false}, {nullptr, 0, true},   {nullptr, 99, false}, {nullptr, 150, true},
        {nullptr, 212, true}, {"2-3", 0, false},   {"2-3", 0, true},    {"2-3", 150, true},
        {nullptr, 0, false, ""}, {nullptr, 0, true, ""}, {"2-3", 150, true, ""},
    };
    for (const Case& c : cases) {
        NodeMachineUsage u;
        ListedUsage before;
        u.count = before.count = 3;
        u.set_vip(c.vip);
        before.vip = c.vip;
        if (c.cpu_text) {
            u.cpuUsages.insert_last(cpus(c.cpu_text));
            before.cpuUsages.insert_last(cpus(c.cpu_text));
        }
        // Works on any Context, so both classes go through the same form and the same peer
        // version.
        auto encode = [&c](Context& x) {
            return zvtest::encode_record([&](ZvStream& s) { return c.fast ? x.routeFastPath(s) : x.route(s); }, nullptr,
                                         c.peer);
        };
        const std::string bytes = encode(u);
        const std::string where = std::string(c.cpu_text ? c.cpu_text : "none") + ", peer " + std::to_string(c.peer) +
                                  (c.fast ? ", fast form" : ", attribute form") + ", vip '" + c.vip + "'";
        // Compared byte by byte, so a peer cannot tell which of the two classes sent the record.
        EXPECT_EQ(bytes, encode(before)) << where;
        // Fetching the CPU list must give a list even when the usage has none. Routing again
        // afterwards shows that handing it out did not change what is sent.
        Element* fetched = u.fetch(ZV_NodeMachineUsageCpus);
        ASSERT_NE(fetched, nullptr) << where;
        EXPECT_NE(dynamic_cast<Context*>(fetched), nullptr) << where << ": the list is handed out as a context";
        EXPECT_EQ(u.fetch(specification_name(ZV_NodeMachineUsageCpus)), fetched) << where << ": by name the same list";
        EXPECT_EQ(encode(u), bytes) << where << ": routed the same once handed out";
        EXPECT_EQ(zvtest::encode_record([&](ZvStream& s) { return fetched->route(s); }, nullptr, c.peer),
                  zvtest::encode_record([&](ZvStream& s) { return before.cpuUsages.route(s); }, nullptr, c.peer))
            << where;

        NodeMachineUsage back;
        auto r = zvtest::decoder(bytes, c.peer);
        Element* into = &back;
        // The fast form carries nothing to choose an object by here and is read by the object
        // itself; the other form goes through route_decode into the given object.
        const int ok = c.fast ? back.routeFastPath(*r) : Element::route_decode(*r, into);
        ASSERT_TRUE(ok) << where;
        EXPECT_EQ(back.count, 3) << where;
        EXPECT_EQ(string(back.vip()), string(c.vip)) << where;
        ASSERT_EQ(back.cpuUsages.count(), c.cpu_text ? 1 : 0) << where;
        if (c.cpu_text) {
            UiList<CpuUsage>::cursor_t cc = nullptr;
            EXPECT_EQ(back.cpuUsages.list().next(cc)->cpus.to_string(), string(c.cpu_text)) << where;
        }
    }
}

// A usage made in one block with its entry of a node's machine list (the
// pass's form) routes as a usage made apart does, and keeps its CPU usages
// and address while it is held after the list let it go.
namespace {
// A small machine class with just a name, to serve as the key of the lists below. It borrows the
// address's specification to send that name.
struct Host : Routed<Host> {
    explicit Host(const char* n = "") : name(n) {}
    int sub_type() const override { return 9601; }
    static const FieldTable<Host>& fields() {
        static const FieldTable<Host> t = {{ZV_NodeMachineUsageVip, &Host::name}};
        return t;
    }
    Element* key() override { return Element::allocate_string(name); }
    string name;
};
}  // namespace

// Fills two lists with the same machine and equal usages. One usage is made together with its
// entry, the other on its own and then inserted. Both lists must send the same bytes, and a usage
// still referenced must survive the clearing of its list.
TEST(JobModel, AJointMachineUsageRoutesAndOutlivesItsEntry) {
    struct Case {
        const char* cpu_text;  // null: none
        const char* vip;
        bool held;
    } cases[] = {{nullptr, "", false}, {nullptr, "10.1.0.2", true}, {"0-1", "", true}, {"4,6", "10.1.0.3", false},
                 {"4,6", "10.1.0.3", true}};
    for (const Case& c : cases) {
        const std::string where = std::string(c.cpu_text ? c.cpu_text : "no CPUs") + ", vip '" + c.vip + "'" +
                                  (c.held ? ", held" : "");
        Ref<Host> h(new Host("h1"), "test");
        AttributedList<Host, NodeMachineUsage> joint, apart;
        // Here the list makes the usage itself and returns the entry holding it, so there is no
        // separate object to insert.
        NodeMachineUsage* u = joint.insert_last_new(h.get())->attribute;
        NodeMachineUsage* v = new NodeMachineUsage;
        apart.insert_last(h.get(), v);
        for (NodeMachineUsage* x : {u, v}) {
            // Both usages get the same values, each with a CPU usage of its own, so the way they
            // were made is the one difference between them.
            x->count = 2;
            x->set_vip(c.vip);
            if (c.cpu_text) x->cpuUsages.insert_last(cpus(c.cpu_text));
        }
        for (bool fast : {false, true}) {
            auto send = [fast](Context& l) {
                return zvtest::encode_record([&](ZvStream& s) { return fast ? l.routeFastPath(s) : l.route(s); });
            };
            EXPECT_EQ(send(joint), send(apart)) << where << (fast ? ", fast" : ", ordinary");
        }
        // The extra reference is taken in the held cases and before the list is cleared;
        // afterwards u might already be gone. In the other cases u must not be touched again.
        std::optional<Ref<NodeMachineUsage>> kept;
        if (c.held) kept.emplace(u, "test");
        joint.clear_associations();
        // Three references before: h itself and one from each list's entry. Clearing the joint
        // list leaves h and the entry in `apart`, so 2.
        EXPECT_EQ(h->display_ref(), 2) << where << ": the entry's reference on its machine is gone";
        if (kept) {
            EXPECT_EQ((*kept)->count, 2) << where;
            EXPECT_EQ(string((*kept)->vip()), string(c.vip)) << where;
            ASSERT_EQ((*kept)->cpuUsages.count(), c.cpu_text ? 1 : 0) << where;
            if (c.cpu_text) {
                UiList<CpuUsage>::cursor_t cc = nullptr;
                EXPECT_EQ((*kept)->cpuUsages.list().next(cc)->cpus.to_string(), string(c.cpu_text)) << where;
            }
        }
    }
}

// The messages read as the texts put, in order, whether the room they had
// was enough or they moved to a block of their own size.
TEST(JobModel, MessagesReadAsSetAndAppended) {
    // Long enough to be put after a short text and make the messages move to a larger block.
    const std::string long_text(300, 'x');
    struct Op {
        // True replaces the messages through setMessages, false appends through messages().
        bool set;
        const char* text;
    };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        std::string expected;
    };
    // In the third case "s" replaces 300 characters and "t" follows it directly, giving "st" with
    // nothing of the longer text showing through. The fourth grows from 5 to 305 and then to 605
    // characters, so what is there has to be carried over each time.
    const std::vector<Case> cases = {
        {"append to none", {{false, "a\n"}, {false, "b\n"}}, "a\nb\n"},
        {"set replaces", {{false, "first\n"}, {true, "second\n"}, {false, "third\n"}}, "second\nthird\n"},
        {"set shorter in the room of a longer", {{true, long_text.c_str()}, {true, "s"}, {false, "t"}}, "st"},
        {"outgrows its room twice",
         {{true, "short"}, {false, long_text.c_str()}, {false, long_text.c_str()}},
         "short" + long_text + long_text},
        {"null and empty put nothing", {{true, "keep"}, {false, nullptr}, {false, ""}}, "keep"},
        {"set to null clears", {{true, "gone"}, {true, nullptr}, {false, "new"}}, "new"},
    };
    for (const Case& c : cases) {
        Step s;
        for (const Op& op : c.ops) {
            if (op.set) s.setMessages(op.text);
            else s.messages(op.text);
        }
        EXPECT_EQ(s.messagesCopy().str(), c.expected) << c.name;
        // Clearing must leave a step that can still be appended to, not just an empty text.
        s.clearMessages();
        EXPECT_EQ(s.messagesCopy().str(), "") << c.name;
        s.messages("after");
        EXPECT_EQ(s.messagesCopy().str(), "after") << c.name;
    }
}

// A step's machine names read back as they were put and travel as the
// array of texts a vector of strings made: none, short and empty names,
// names past one length byte, a name holding a NUL.
TEST(JobModel, MachineNamesReadAndTravelAsAVectorOfTexts) {
    // The lengths 254 and 255 lie on either side of the largest value of a byte, and 70000 does
    // not fit in two bytes. The name with a NUL is given its length of 3, because a plain literal
    // would end at the "a".
    const std::vector<std::vector<string>> cases = {
        {},
        {"m1"},
        {"", "node100000", ""},
        {string(std::string(254, 'a')), string(std::string(255, 'b')), string(std::string(70000, 'c')), "d"},
        {string(std::string("a\0b", 3)), "z"},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        const std::vector<string>& names = cases[k];
        NameList l(names);
        EXPECT_EQ(l.size(), names.size()) << k;
        EXPECT_EQ(l.empty(), names.empty()) << k;
        EXPECT_TRUE(l == names) << k;
        EXPECT_TRUE(l.to_vector() == names) << k;
        EXPECT_TRUE(std::vector<string>(l.begin(), l.end()) == names) << k;
        // front() of an empty list gives an empty text, where a vector's front() would be
        // undefined.
        EXPECT_EQ(l.front(), names.empty() ? string() : names.front()) << k;
        // Adding the names one at a time must give the same list as taking them all at once.
        NameList pushed;
        for (const string& n : names) pushed.push_back(n);
        EXPECT_TRUE(pushed == l) << k;

        Job* j = make_job();
        Step* s = j->steps().list().last()->element;
        s->machines = l;
        // Encodes an element and then gives it back, so it must be passed one that nobody else
        // uses: a fetched element or a new one.
        auto wire = [](Element* e) {
            std::string bytes = zvtest::encode_record([e](NetRecordStream& w) { return e->route(w); });
            e->deallocate();
            return bytes;
        };
        // The same bytes as an array of texts made from the vector, so a reader of such an array
        // can read the names.
        EXPECT_EQ(wire(s->fetch(ZV_StepMachines)), wire(new StringArrayElement(names))) << k;
        Job* back = decode_job(encode_job(j));
        ASSERT_NE(back, nullptr) << k;
        // The names must also survive inside a whole job, after a decode into a new step.
        EXPECT_TRUE(back->steps().list().last()->element->machines == names) << k;
        delete back;
        delete j;
    }
}
