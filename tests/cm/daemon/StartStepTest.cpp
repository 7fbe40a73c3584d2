// Starting a step: its state, times and counts, the start order it sends
// (3, 109, 110) with that order's wire, answer and retries, and the
// not-run notice.
#include "IntakeTestSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetRecordStream.h"

using namespace intaketest;

namespace {

// Runs an order's body over a stream without a request header.
template <class T>
struct Probe : T {
    using T::T;
    int run(ZvStream& s) {
        this->stream = &s;
        this->status = 1;
        this->do_command();
        return this->status;
    }
};

// One end of a socket pair acting as the schedd: reads one record with
// `read`, then answers `ack` in a record of its own.
class FakeSchedd {
public:
    template <class Read>
    FakeSchedd(int ack, Read read) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        mine.reset(new NetRecordStream(new FileDesc(sv[0]), NetRecordStream::TRANSPORT_UNIX));
        mine->set_timeout(20);
        peer_ = std::thread([fd = sv[1], ack, read]() mutable {
            NetRecordStream r(new FileDesc(fd), NetRecordStream::TRANSPORT_UNIX);
            r.set_timeout(20);
            r.decode();
            r.skiprecord();
            read(r);
            r.encode();
            int a = ack;
            r.route(a);
            r.endofrecord(TRUE);
        });
    }
    ~FakeSchedd() { peer_.join(); }
    std::unique_ptr<NetRecordStream> mine;

private:
    std::thread peer_;
};

class StartStepTest : public IntakeTest {
protected:
    void SetUp() override {
        IntakeTest::SetUp();
        scheduler_.kind_value = SCHEDULER_BACKFILL;
    }
    // A filed Idle step of a new job.
    cmStep* idle_step(const char* name, unsigned var_flags = 0) {
        cmJob* j = job(name, 1);
        step_of(j)->stepVars()->flags |= var_flags;
        file(j);
        cmStep* s = step_of(j);
        EXPECT_EQ(s->state, STATE_IDLE);
        assign(s, {"m1"});
        return s;
    }
    // The machines the scheduler chose: the first node's, the first one
    // the step's first run machine.
    void assign(cmStep* s, std::vector<const char*> names) {
        UiList<Node>::cursor_t c = nullptr;
        Node* n = s->nodes.list().next(c);
        std::vector<cmMachine*> ms;
        for (const char* m : names) ms.push_back(isvc_.real_machine(m));
        isvc_.node_lists[n] = ms;
        s->run_mach[0] = ms.front();
    }
    void start(cmStep* s) {
        s->contextLock(nullptr);
        starter_.start_step(s);
        s->contextUnLock(nullptr);
    }
    JobStartCommand* last_order() {
        if (isvc_.step_orders.empty()) return nullptr;
        return dynamic_cast<JobStartCommand*>(isvc_.step_orders.back());
    }

    ClusterRole role_;
    ScopedService<ScaleAcrossService> scale_across_{&role_};
};
}  // namespace

TEST_F(StartStepTest, TheStartOrderNumberFollowsTheStepAndTheCluster) {
    struct Case {
        unsigned flags;
        bool main;
        int number;
        std::vector<std::string> clusters;
    } cases[] = {
        {0, false, 3, {}},
        {0, true, 3, {}},
        {StepVars::SCALE_ACROSS, true, 110, {"east", "west"}},
        {StepVars::SCALE_ACROSS, false, 109, {"east", "west"}},
        {StepVars::SCALE_ACROSS | StepVars::DISTRIBUTED, false, 109, {}},  // the local copy names none
    };
    int n = 0;
    for (const Case& k : cases) {
        role_.main = k.main;
        std::string name = "schedd1." + std::to_string(++n);
        cmStep* s = idle_step(name.c_str(), k.flags);
        if (k.flags & StepVars::SCALE_ACROSS) {
            ASSERT_NE(s->scaleAcrossData.get(), nullptr);
            s->scaleAcrossData->runClusters = {"east", "west"};
        }
        start(s);
        JobStartCommand* o = last_order();
        ASSERT_NE(o, nullptr) << name;
        EXPECT_EQ(o->command(), k.number) << name;
        EXPECT_EQ(o->routeFlag(), 0x32000000u | unsigned(k.number)) << name;
        EXPECT_EQ(o->retry_count, 0);
        EXPECT_EQ(o->retry_limit, 5);
        EXPECT_EQ(o->step(), s);
        std::vector<std::string> got;
        if (o->run_clusters)
            for (const string& c : *o->run_clusters) got.push_back(c.str());
        EXPECT_EQ(got, k.clusters) << name;
    }
}

TEST_F(StartStepTest, AStartMakesTheStepPendingAndStampsItsTimes) {
    struct Case {
        int64_t hard, soft;
        int type;
    } cases[] = {
        {3600, 1800, 1},
        {-1, -1, 0},                     // no limits: the end times stay
        {int64_t(1) << 40, INT32_MAX, 1},  // clamped
    };
    int n = 0;
    for (const Case& k : cases) {
        scheduler_.kind_value = k.type;
        std::string name = "schedd1." + std::to_string(++n);
        cmStep* s = idle_step(name.c_str());
        s->stepVars()->limits[LIMIT_WALL_CLOCK] = {k.hard, k.soft};
        s->expectedEndTime = 77;
        s->softLimitEndTime = 78;
        s->softLimitSent = 1;
        int count = s->dispatchCount;
        int64_t before = ::time(nullptr);
        coretest::LogCapture log(D_ALWAYS);
        start(s);
        int64_t after = ::time(nullptr);
        EXPECT_EQ(s->state, STATE_PENDING) << name;
        EXPECT_TRUE(log.contains("state change Idle(old)->Idle(cur)->Pending(new)") ||
                    log.contains("->Pending(new)"))
            << name;
        EXPECT_GE(s->dispatchTime, before);
        EXPECT_LE(s->dispatchTime, after);
        EXPECT_NE(s->jobKey, -1);
        EXPECT_EQ(s->softLimitSent, 0);
        EXPECT_EQ(s->dispatchCount, count + 1);
        EXPECT_EQ(s->nonBackfillStart, k.type == 1 ? 0 : 1) << name;
        if (k.hard == -1) {
            EXPECT_EQ(s->expectedEndTime, 77);
            EXPECT_EQ(s->softLimitEndTime, 78);
        } else if (k.hard > INT32_MAX) {
            EXPECT_EQ(s->expectedEndTime, INT32_MAX);
            EXPECT_EQ(s->softLimitEndTime, INT32_MAX);
        } else {
            EXPECT_GE(s->expectedEndTime, before + k.hard);
            EXPECT_LE(s->expectedEndTime, after + k.hard);
            EXPECT_GE(s->softLimitEndTime, before + k.soft);
            EXPECT_LE(s->softLimitEndTime, after + k.soft);
        }
    }
}

// A start of a step that is Pending already (a restart after a failed
// start) changes no state but counts the start.
TEST_F(StartStepTest, AStepPendingAlreadyGetsNoStateChangeLine) {
    cmStep* s = idle_step("schedd1.1");
    start(s);
    coretest::LogCapture log(D_ALWAYS);
    start(s);
    EXPECT_FALSE(log.contains("state change"));
    EXPECT_EQ(s->state, STATE_PENDING);
    EXPECT_EQ(s->dispatchCount, 2);
    EXPECT_EQ(isvc_.step_orders.size(), 2u);
}

TEST_F(StartStepTest, ALocalClusterDispatchesAtTheRequestedTime) {
    role_.local = true;
    cmStep* s = idle_step("schedd1.1", StepVars::SCALE_ACROSS);
    coretest::LogCapture log(D_FULLDEBUG);
    start(s);
    EXPECT_TRUE(log.contains("SA: requested time is \"UNKNOWN\"."));
    EXPECT_EQ(s->dispatchTime, 0);
    cmStep* t = idle_step("schedd1.2", StepVars::SCALE_ACROSS);
    t->scaleAcrossData->requestedStartTime = 1800000000;
    start(t);
    EXPECT_EQ(t->dispatchTime, 1800000000);
    // The main cluster stamps no dispatch time here.
    role_.local = false;
    cmStep* u = idle_step("schedd1.3", StepVars::SCALE_ACROSS);
    start(u);
    EXPECT_EQ(u->dispatchTime, 0);
}

TEST_F(StartStepTest, TheMachineListIsRebuiltFromTheNodes) {
    cmJob* j = job("schedd1.1", 1, {1, 1});
    file(j);
    cmStep* s = step_of(j);
    cmMachine* a = isvc_.real_machine("m1");
    cmMachine* b = isvc_.real_machine("m2");
    UiList<Node>::cursor_t c = nullptr;
    Node* n0 = s->nodes.list().next(c);
    Node* n1 = s->nodes.list().next(c);
    isvc_.node_lists[n0] = {a, b};
    isvc_.node_lists[n1] = {b};
    s->run_mach[0] = a;
    s->machines = {"old"};
    start(s);
    EXPECT_EQ(s->machines, (std::vector<string>{"m1", "m2"}));
}

// The order's wire as a schedd reads it, and the answer's effect.
TEST_F(StartStepTest, TheStartOrderTravelsAndItsAcknowledgementStartsTheStep) {
    // This cluster is "east" of a multicluster setup.
    config("SYSPRIO = 100 - UserQueuedJobs + GroupTotalJobs",
           "east: type = cluster\n    local = true\n"
           "west: type = cluster\n    main_scale_across_cluster = true\n");
    struct Case {
        int number;
        int ack;
        int state;  // after the answer
    } cases[] = {{3, 1, STATE_STARTING}, {3, 0, STATE_IDLE}, {3, -1, STATE_IDLE}, {109, 1, STATE_PENDING},
                 {109, 0, STATE_IDLE}, {110, 1, STATE_PENDING}};
    int n = 0;
    for (const Case& k : cases) {
        std::string name = "schedd1." + std::to_string(++n);
        cmStep* s = idle_step(name.c_str());
        start(s);
        s->dispatchTime = 1700000000;
        Probe<JobStartCommand> o(k.number, s, &starter_);
        o.add_run_cluster("west");
        std::string id, cluster;
        int dispatch = 0, clusters = -1;
        std::string sent_step;
        {
            FakeSchedd schedd(k.ack, [&](NetRecordStream& r) {
                string v;
                r.route(v);
                id = v.str();
                if (k.number == 109) {
                    r.route(v);
                    cluster = v.str();
                    r.route(dispatch);
                }
                if (k.number == 110) {
                    Vector<string> l(0, 5);
                    if (l.route(r)) clusters = l.size();
                }
                Element* e = nullptr;
                if (Element::route_decode(r, e) && e) {
                    if (auto* x = dynamic_cast<Step*>(e)) sent_step = x->id().str();
                    Element::free_decoded(e);
                }
            });
            EXPECT_EQ(o.run(*schedd.mine), 1) << name;
        }
        EXPECT_EQ(id, name + ".0");
        EXPECT_EQ(sent_step, name + ".0");
        if (k.number == 109) {
            EXPECT_EQ(cluster, "east");
            EXPECT_EQ(dispatch, 1700000000);
        }
        if (k.number == 110) {
            EXPECT_EQ(clusters, 1);
        }
        EXPECT_EQ(s->state, k.state) << name;
    }
}

// The start order is built before its first byte goes out: a step far
// larger than the socket holds would keep its lock while the writer waits
// for the schedd to read, were it encoded onto the socket.
TEST_F(StartStepTest, TheStepIsUnlockedWhenTheStartOrderGoesOut) {
    cmStep* s = idle_step("schedd1.9");
    start(s);
    s->taskGeometry = string(std::string(512 * 1024, 'x'));
    Probe<JobStartCommand> o(3, s, &starter_);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    NetRecordStream mine(new FileDesc(sv[0]), NetRecordStream::TRANSPORT_UNIX);
    mine.set_timeout(20);
    bool unlocked_at_first_byte = false;
    std::string id;
    std::thread schedd([&] {
        char c;
        ASSERT_EQ(recv(sv[1], &c, 1, MSG_PEEK), 1);
        unlocked_at_first_byte = s->stepLock().value() == 1;
        NetRecordStream r(new FileDesc(sv[1]), NetRecordStream::TRANSPORT_UNIX);
        r.set_timeout(20);
        r.decode();
        r.skiprecord();
        string v;
        r.route(v);
        id = v.str();
        r.skiprecord();
        r.encode();
        int ack = 1;
        r.route(ack);
        r.endofrecord(TRUE);
    });
    EXPECT_EQ(o.run(mine), 1);
    schedd.join();
    EXPECT_TRUE(unlocked_at_first_byte);
    EXPECT_EQ(id, "schedd1.9.0");
    EXPECT_EQ(s->state, STATE_STARTING);
}

// A start given up returns the step to Idle through the starter and asks
// for a pass.
TEST_F(StartStepTest, AFailedStartIsRetriedWhileTheScheddIsUp) {
    cmStep* plain = idle_step("schedd1.1");
    cmStep* dist = idle_step("schedd1.2", StepVars::DISTRIBUTED);
    start(plain);
    assign(dist, {"m1"});
    start(dist);
    ASSERT_EQ(plain->state, STATE_PENDING);
    ASSERT_EQ(dist->state, STATE_PENDING);
    cmMachine* schedd = plain->scheddMachine.get();
    ASSERT_NE(schedd, nullptr);
    // Five more tries while the schedd is up, none once it is down.
    JobStartCommand a(3, plain, &starter_);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(a.reInit(), 1) << i;
    EXPECT_EQ(a.retry_count, 5);
    EXPECT_EQ(plain->state, STATE_PENDING);
    schedd->flags &= ~cmMachine::schedd_up;
    EXPECT_EQ(a.reInit(), 0);
    EXPECT_EQ(plain->state, STATE_IDLE);
    EXPECT_EQ(passes_, 1);
    schedd->flags |= cmMachine::schedd_up;
    // A schedd that stays up and never takes the order: given up after
    // five more tries, the step Idle again.
    cmStep* stuck = idle_step("schedd1.3");
    start(stuck);
    JobStartCommand c(3, stuck, &starter_);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(c.reInit(), 1) << i;
    EXPECT_EQ(stuck->state, STATE_PENDING);
    EXPECT_EQ(c.reInit(), 0);
    EXPECT_EQ(stuck->state, STATE_IDLE);
    EXPECT_EQ(passes_, 2);
    // A step of a distributed job: five more tries, then given up, its
    // schedd's state aside.
    JobStartCommand b(3, dist, &starter_);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(b.reInit(), 1) << i;
    EXPECT_EQ(dist->state, STATE_PENDING);
    EXPECT_EQ(b.reInit(), 0);
    EXPECT_EQ(b.retry_count, 6);
    EXPECT_EQ(dist->state, STATE_IDLE);
    EXPECT_EQ(passes_, 3);
    schedd->flags |= cmMachine::schedd_up;
}

TEST_F(StartStepTest, AGivenUpStartReturnsAPendingStepToIdle) {
    cmStep* s = idle_step("schedd1.1");
    start(s);
    ASSERT_EQ(s->state, STATE_PENDING);
    starter_.start_abandoned(s, "JobStart");
    EXPECT_EQ(s->state, STATE_IDLE);
    EXPECT_EQ(s->dispatchTime, 0);
    EXPECT_EQ(s->jobKey, -1);
    EXPECT_TRUE(s->userClassRec->queued_steps.contains(s));
    EXPECT_EQ(passes_, 1);
    // Chosen and started again, it is Pending once more.
    assign(s, {"m1"});
    start(s);
    EXPECT_EQ(s->state, STATE_PENDING);
    EXPECT_EQ(s->dispatchCount, 2);
    s->contextLock(nullptr);
    s->changeState(STATE_STARTING);
    s->contextUnLock(nullptr);
    coretest::LogCapture log(D_ALWAYS);
    starter_.start_abandoned(s, "JobStart");
    EXPECT_TRUE(log.contains("Step schedd1.1.0 is not pending when JobStart command aborted."));
    EXPECT_EQ(s->state, STATE_STARTING);
    EXPECT_EQ(passes_, 1);
}

TEST_F(StartStepTest, TheNotRunNoticeCountsOnlyAnAcknowledgementOfOne) {
    cmStep* s = idle_step("schedd1.1");
    s->setMessages("no room\n");
    for (int ack : {1, 2}) {
        Probe<JobNotRunCommand> o(s);
        std::string id, text;
        {
            FakeSchedd schedd(ack, [&](NetRecordStream& r) {
                string v;
                r.route(v);
                id = v.str();
                r.route(v);
                text = v.str();
            });
            EXPECT_EQ(o.run(*schedd.mine), ack == 1 ? 1 : 0) << ack;
        }
        EXPECT_EQ(id, "schedd1.1.0");
        EXPECT_EQ(text, "no room\n");
    }
}
