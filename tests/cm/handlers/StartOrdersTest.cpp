// The orders of a step's start as the handlers make them: the start order
// (3, 109, 110) with its route and retries, its wire as a schedd reads it,
// its answer's effect and its give-up; the not-run notice (65) and the
// cancellation of a duplicate remote job (148).
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "../daemon/IntakeTestSupport.h"
#include "ScheddEnd.h"
#include "cm/handlers/DuplicateJobOrder.h"
#include "cm/handlers/StartOrders.h"
#include "cm/handlers/StepOrders.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/WireTestUtil.h"

using namespace intaketest;
using ordertest::Probe;
using ordertest::Schedd;

namespace {

// The daemon's starter with the handlers' own orders in the slot.
class StartOrdersTest : public StartTest {
protected:
    StepOrders orders_;
    ScopedService<HandlerOrders> orders_scope_{&orders_};
};
}  // namespace

// What the start path asks for is made as the start order of that number,
// routed as 3/2 with the number, not yet retried, holding the step and the
// clusters it names.
TEST_F(StartOrdersTest, TheStartOrderIsMadeWithItsRouteAndRetries) {
    int n = 0;
    for (const StartCase& k : start_cases()) {
        std::string name = "schedd1." + std::to_string(++n);
        cmStep* s = start_case(k, name);
        auto* o = last_order_as<JobStartCommand>();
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

// The order's wire as a schedd reads it, and the answer's effect.
TEST_F(StartOrdersTest, TheStartOrderTravelsAndItsAcknowledgementStartsTheStep) {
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
            Schedd schedd(0, [&](ZvStream& r) {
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
            }, k.ack);
            EXPECT_EQ(o.run(*schedd.cm_side), 1) << name;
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

// A start whose step became a victim of its own dispatch (suspended, or
// vacated or held) still goes out: the victim's order follows it on the
// schedd's queue, so the schedd has a started step to act on. A step that
// left the dispatch otherwise (removed, back to idle, dispatched again)
// gets no start.
TEST_F(StartOrdersTest, AStartGoesOutForAVictimOfItsOwnDispatch) {
    const struct Case {
        int state;
        bool same_dispatch;
        bool sent;
    } cases[] = {
        {STATE_PENDING, true, true},          {STATE_PREEMPT_PENDING, true, true},
        {STATE_VACATE_PENDING, true, true},   {STATE_PREEMPT_PENDING, false, false},
        {STATE_REMOVE_PENDING, true, false},  {STATE_IDLE, true, false},
    };
    int n = 0;
    for (const Case& k : cases) {
        const std::string name = "schedd1.v" + std::to_string(++n);
        SCOPED_TRACE(name);
        cmStep* s = idle_step(name.c_str());
        start(s);
        s->dispatchTime = 1700000000;
        Probe<JobStartCommand> o(3, s, &starter_);
        s->state = k.state;
        if (!k.same_dispatch) s->dispatchTime = 1700000100;
        if (k.sent) {
            std::string id;
            {
                Schedd schedd(0, [&](ZvStream& r) {
                    string v;
                    r.route(v);
                    id = v.str();
                }, 1);
                EXPECT_EQ(o.run(*schedd.cm_side), 1);
            }
            EXPECT_EQ(id, name + ".0");
            // Only a plain start moves on; a victim stays as it is.
            EXPECT_EQ(s->state, k.state == STATE_PENDING ? STATE_STARTING : k.state);
        } else {
            NetRecordStream nowhere(XDR_ENCODE);
            EXPECT_EQ(o.run(nowhere), 0);
            EXPECT_EQ(o.retry_limit, -1);
            EXPECT_EQ(s->state, k.state);
        }
        // The state the step's queues hold it in, for the fixture's end.
        if (s->state != STATE_STARTING) s->state = STATE_PENDING;
    }
}

// The start order is built before its first byte goes out: a step far
// larger than the socket holds would keep its lock while the writer waits
// for the schedd to read, were it encoded onto the socket.
TEST_F(StartOrdersTest, TheStepIsUnlockedWhenTheStartOrderGoesOut) {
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
TEST_F(StartOrdersTest, AFailedStartIsRetriedWhileTheScheddIsUp) {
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

TEST_F(StartOrdersTest, TheNotRunNoticeCountsOnlyAnAcknowledgementOfOne) {
    cmStep* s = idle_step("schedd1.1");
    s->setMessages("no room\n");
    for (int ack : {1, 2}) {
        Probe<JobNotRunCommand> o(s);
        std::string id, text;
        {
            Schedd schedd(0, [&](ZvStream& r) {
                string v;
                r.route(v);
                id = v.str();
                r.route(v);
                text = v.str();
            }, ack);
            EXPECT_EQ(o.run(*schedd.cm_side), ack == 1 ? 1 : 0) << ack;
        }
        EXPECT_EQ(id, "schedd1.1.0");
        EXPECT_EQ(text, "no room\n");
    }
}

// The notices intake sends: 65 copies the step's id, messages and schedd
// when made; 148 names the job. Each is tried again five more times.
TEST_F(StartOrdersTest, TheNoticesOfIntakeAreMadeWithTheirNumbersAndRetries) {
    cmStep* s = idle_step("schedd1.1");
    s->setMessages("no room\n");
    Ref<OutboundTransAction> notice(orders_.make_not_run_order(s), "test");
    auto* n = dynamic_cast<JobNotRunCommand*>(notice.get());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->command(), 65);
    EXPECT_EQ(n->step_id, "schedd1.1.0");
    EXPECT_EQ(n->messages, "no room\n");
    EXPECT_EQ(n->schedd, "schedd1");
    EXPECT_EQ(orders_.make_not_run_order(nullptr), nullptr);

    Ref<OutboundTransAction> cancel(orders_.make_remove_duplicate_order("schedd1.1", "schedd1"), "test");
    auto* d = dynamic_cast<RemoveDuplicateRemoteJobOutboundTransaction*>(cancel.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->command(), 148);
    EXPECT_EQ(d->job_id, "schedd1.1");
    EXPECT_EQ(d->retry_limit, 5);

    for (OutboundTransAction* o : {notice.get(), cancel.get()}) {
        for (int i = 1; i <= 5; ++i) EXPECT_EQ(o->reInit(), 1) << o->command() << " " << i;
        coretest::LogCapture log(D_ALWAYS);
        EXPECT_EQ(o->reInit(), 0) << o->command();
        EXPECT_TRUE(log.contains(o == notice.get() ? "JOB_NOTRUN for schedd1.1.0 dropped after 6 attempts"
                                                   : "Could not send cancel order for job schedd1.1 to schedd on schedd1"))
            << log.text();
    }
}

// 148's wire: the job id, then the end of the record; no answer is read.
TEST_F(StartOrdersTest, TheDuplicateJobCancellationCarriesTheJobId) {
    Probe<RemoveDuplicateRemoteJobOutboundTransaction> o("schedd1.7", "schedd1");
    NetRecordStream w(XDR_ENCODE);
    EXPECT_EQ(o.run(w), 1);
    EXPECT_EQ(zvtest::record_payload(w.memory_bytes()), zvtest::text_bytes("schedd1.7"));
}
