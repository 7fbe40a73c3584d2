// The reservation requests on the daemon's rows: the make request (123)
// with its refusals and the machines it takes, the job-bind request (126)
// with its codes, a step naming a reservation that does not exist yet, and
// the orders the schedd gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "MachinesAndStepsFixture.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/RequestTable.h"
#include "cm/handlers/ReservationRequests.h"
#include "cm/handlers/StepOrders.h"
#include "cm/preemption/JobStartPreemptCollection.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/reservations/Install.h"
#include "cm/reservations/MachineSelection.h"
#include "cm/reservations/Reservations.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/Install.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "zvapi/core/Clock.h"
#include "zvapi/model/job/Credential.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/StepVars.h"
#include "util/VirtualSpaces.h"

using namespace handlertest;

namespace {

// The simulated present; the tests write their times as offsets from it. With the fixture's set-up
// time of 60, a default request has its set-up at T0 + 540, its start at T0 + 600 and its end at
// T0 + 900.
constexpr time_t T0 = 1900000000;

// Sends requests through a stream into the real transactions and reads back the integer answer,
// then looks at the records, queues and counters behind it. Time moves only when a test sets the
// simulated clock, and queued reservation events take effect when the test then calls run_due().
class ReservationRequests : public cmtest::MachinesAndSteps {
protected:
    void SetUp() override {
        // Set before the configuration and the installs, so that whatever they read from Clock is
        // already T0.
        Clock::set_simulated(T0);
        // The stanzas feed the refusal cases. carol may have 0 reservations, dave's limit of 120
        // is below the default duration of 300, erin has no stanza, and node3 permits no
        // reservations.
        ASSERT_TRUE(cmtest::load_config(config_text(),
                                        "default: type = machine\nschedd1: type = machine\n    schedd_runs_here = true\n"
                                        "node3: type = machine\n    reservation_permitted = false\n"
                                        "small: type = class\n"
                                        "alice: type = user\n    default_class = small\n    max_reservations = 5\n"
                                        "bob: type = user\n    default_class = small\n    max_reservations = 5\n"
                                        "carol: type = user\n    default_class = small\n    max_reservations = 0\n"
                                        "dave: type = user\n    default_class = small\n    max_reservation_duration = 120\n    max_reservations = 5\n"
                                        "staff: type = group\n    max_reservations = -1\n"));
        Machine::setAllocator(&cmMachine::alloccmMachine);
        ASSERT_TRUE(catcher_.ok());
        schedd_ = machine("schedd1", cmMachine::schedd_up);
        for (int i = 0; i < 4; ++i) {
            std::string n = "node" + std::to_string(i);
            cmMachine* m = machine(n.c_str(), cmMachine::schedd_up);
            // Every machine gets an index of its own: 1 to 4 for node0 to node3, and 10 for
            // schedd1.
            m->machine_index = i + 1;
            nodes_.push_back(m);
        }
        schedd_->machine_index = 10;
        for (cmMachine* m : machines_) serverpath().enqueue(m, m);
        // The slot takes the address of a fixture member, so TearDown has to put null back before
        // the fixture goes away.
        c_.services.handlers.fill(&step_orders_);
        cmscheduler::install(c_.context());
        cmreservations::install(c_.context());
        rs_ = cmreservations::of(c_.context());
        // An assertion that ends the set-up, since the lines below and the tests use rs_ without
        // checking it.
        ASSERT_NE(rs_, nullptr);
        Reservations::Settings st;
        st.max_reservations = 10;
        // With no advance time asked for, the nearest start allowed depends on the set-up time
        // alone: a start at T0 + 59 would need its set-up at T0 - 1 and is refused.
        st.min_advance = 0;
        st.setup = 60;
        st.remove_completed = 30;
        st.admins = {string("admin")};
        rs_->set_settings(&st);
        // The step orders of the daemon's step-orders slot go to the
        // catcher too, through the schedd's queue.
        step_orders_.daemon = &c_.context();
    }
    // Takes things apart from the outside in: the reservations first, then the steps out of every
    // path that may hold them, then the jobs, and the machines last. A job or step left in a path
    // would be found there after its references are gone.
    void TearDown() override {
        rs_->set_settings(nullptr);
        {
            UpdateQueuesLock q("test");
            for (const Ref<cmReservation>& r : rs_->all()) rs_->unfile(r.get());
            for (cmJob* j : jobs_) {
                std::vector<cmStep*> steps;
                UiList<Step>::cursor_t cur = nullptr;
                for (Step* x = j->steps().list().next(cur); x; x = j->steps().list().next(cur)) {
                    // This extra reference holds each step through all the dequeues below,
                    // whatever references those give up. The steps are collected first so that the
                    // job's list is not walked while the queues change.
                    x->get_ref("test");
                    steps.push_back(static_cast<cmStep*>(x));
                }
                for (cmStep* s : steps) {
                    // A test may leave its step in an ordinary queue, bound to a reservation or
                    // set aside as an orphan, so it is taken out of every place without asking
                    // which one it is in.
                    c_.queues.dequeue_step(s);
                    // The class records of user and group may be null, so each is tested before
                    // its two lists are cleaned.
                    if (AuxClassRec* uc = s->userClassRec) {
                        uc->queued_steps.remove(s);
                        uc->not_queued_steps.remove(s);
                    }
                    if (AuxClassRec* gc = s->groupClassRec) {
                        gc->queued_steps.remove(s);
                        gc->not_queued_steps.remove(s);
                    }
                    c_.paths.orphanpath.dequeue(const_cast<char*>(s->id().c_str()));
                    schedd_->schedd_steppath.dequeue(const_cast<char*>(s->id().c_str()));
                    c_.paths.global_steppath.dequeue(const_cast<char*>(s->id().c_str()));
                }
                c_.paths.jobpath.dequeue(const_cast<char*>(j->name().c_str()));
                // Released only after the job has left its path too, as the last use of the step
                // here.
                for (cmStep* s : steps) s->rel_ref("test");
            }
        }
        // Gives back the reference that job() took, once no path cleaned above leads to the job
        // any more.
        for (cmJob* j : jobs_) j->rel_ref("test");
        for (cmMachine* m : machines_) serverpath().dequeue(m);
        for (cmMachine* m : ressel::gathered()) RESmachinepath().dequeue(m);
        MachinesAndSteps::TearDown();
        c_.services.handlers.fill(nullptr);
        // Comes last, so that the whole tear-down still runs on simulated time.
        Clock::set_real();
    }
    // Virtual, so that a derived fixture can supply another configuration; SetUp loads whatever
    // this returns.
    virtual const char* config_text() { return "NEGOTIATOR_INTERVAL = 30\nZORV_ADMIN = admin\n"; }

    // Makes a job with one step of one node and one task and passes it through the intake, as if a
    // schedd had sent it. The intake decides where the step is filed, so a test can look at the
    // queues as soon as this returns. The job is kept in jobs_ with one reference, which TearDown
    // releases.
    cmJob* job(const char* name, const char* owner, const char* requested = nullptr) {
        auto* j = new cmJob;
        j->get_ref("test");
        j->setName(name);
        j->scheddHost = "schedd1";
        j->submitHost = "schedd1";
        j->queueDate = 5000;
        auto* cr = new Credential;
        cr->uname = owner;
        cr->gname = "staff";
        j->credential(cr);
        auto* s = new cmStep;
        s->number = 0;
        j->steps().addStep(s);
        s->createId();
        s->stepVars()->group = "staff";
        s->stepVars()->jobClass = "small";
        s->stepVars()->limits[LIMIT_WALL_CLOCK].hard = 600;
        // Has to be set before the intake runs, because it steers the filing: a step that names an
        // unknown reservation goes to the orphan path and not to the global wait path.
        if (requested) s->requestedResId = LeanString(requested);
        auto* node = new Node;
        auto* task = new Task;
        task->setNumTasks(1);
        node->addTask(task);
        s->addNode(node);
        SimpleVector<cmJob*> list(0, 5);
        list.insert(j);
        {
            // The intake is called with the update queues locked, and the lock is gone again when
            // the job is returned.
            UpdateQueuesLock q("test");
            c_.intake.process_received_steps(list);
        }
        jobs_.push_back(j);
        return j;
    }
    // A null cursor starts at the head of the list. job() adds exactly one step, so the first is
    // the one wanted; the cast holds because job() made it as a cmStep.
    cmStep* step_of(cmJob* j) {
        UiList<Step>::cursor_t cur = nullptr;
        return static_cast<cmStep*>(j->steps().list().next(cur));
    }

    // T, P and number must belong together: P is what gets written to the stream, T is the
    // transaction that reads it, and number only picks the table row handed to the driver. Nothing
    // here checks that they match.
    template <class T, class P>
    int send(int number, const char* user, std::function<void(P&)> fill) {
        RequestStream rs([&](ZvStream& w) {
            auto p = Ref<P>::make("test", 0);
            fill(*p);
            p->route(w);
        });
        // This is the authenticated identity, separate from the user name inside the parameters. A
        // test can therefore make the two differ. Only "root" gets uid 0; every other name,
        // "admin" included, gets 1000.
        rs.identify(user, std::string(user) == "root" ? 0 : 1000);
        CommandDriver<T>::run(rs.stream(), nullptr, const_cast<RequestEntry*>(c_.requests().row(number)));
        Thread::loseControl();
        return rs.reply_int();
    }
    // A make request of `user`: `n` nodes from start `start` for `minutes`.
    int mkres(const char* user, int number, std::function<void(ZvMakeReservationParms&)> more = nullptr) {
        return send<MakeReservationInboundTransaction, ZvMakeReservationParms>(123, user, [&](ZvMakeReservationParms& p) {
            p.user_name = user;
            p.start_time = T0 + 600;
            p.duration = 300;
            p.data_type = RESERVATION_BY_NODE;
            p.number_of_nodes = 2;
            p.schedd_host = "schedd1";
            p.submit_host = "schedd1";
            p.group = "staff";
            p.reservation_number = number;
            if (more) more(p);
        });
    }
    // A null id is sent as an empty string, which is what the unbind call uses. Method 0 asks for
    // no particular binding; on a reservation made with the default mode the step then ends up
    // bound firm.
    int bind(const char* user, std::vector<std::string> steps, const char* id, int unbind = 0, int method = 0) {
        return send<JobBindInboundTransaction, ZvBindParms>(126, user, [&](ZvBindParms& p) {
            p.user_name = user;
            for (auto& s : steps) p.step_list.push_back(string(s.c_str()));
            p.reservation_id = id ? id : "";
            p.unbind = unbind;
            p.binding_method = method;
        });
    }

    StepOrders step_orders_;
    cmMachine* schedd_ = nullptr;
    // nodes_[i] is the machine named node<i>; schedd1 is not among them, though it can be reserved
    // as well.
    std::vector<cmMachine*> nodes_;
    // Each job in here carries one reference owned by the fixture.
    std::vector<cmJob*> jobs_;
    Reservations* rs_ = nullptr;
};

TEST_F(ReservationRequests, MakeByNodeCountFilesAWaitingReservationAndCountsItOnce) {
    // Read first, because the total is a static counter; the test checks the difference and not an
    // absolute number.
    int before = cmReservation::cur_total_reservations.load();
    ASSERT_EQ(mkres("alice", 1), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rec.state, RESERVATION_WAITING);
    EXPECT_EQ(r->rec.owner, "alice");
    EXPECT_EQ(r->rec.mode & RESERVATION_FIRM, RESERVATION_FIRM);  // firm by default
    EXPECT_EQ(r->machine_count(), 2);
    // The start less the set-up time: 600 - 60 puts it at T0 + 540.
    EXPECT_EQ(r->rec.setup_time, T0 + 600 - 60);
    EXPECT_EQ(cmReservation::cur_total_reservations.load(), before + 1);
    EXPECT_EQ(c_.queues.do_get_user("alice")->cur_total_reservations, 1);
    // The counts fall once, however often the reservation ends.
    {
        // Each direct call of setReservationStatus in these tests is made with the update queues
        // locked; keep to that when adding one.
        UpdateQueuesLock q("test");
        rs_->setReservationStatus(r.get(), RESERVATION_CANCEL);
        // A second end after the cancel. If the counts fell on each call, alice's would now be -1
        // and the total one below its starting value.
        rs_->setReservationStatus(r.get(), RESERVATION_COMPLETE);
    }
    EXPECT_EQ(cmReservation::cur_total_reservations.load(), before);
    EXPECT_EQ(c_.queues.do_get_user("alice")->cur_total_reservations, 0);
}

// The number alone makes the id, so sending 7 again addresses the reservation that exists. The
// same owner and window are answered with 0, as a resend of a request already carried out, and the
// count stays 1.
TEST_F(ReservationRequests, ARepeatedRequestAnswersZeroOnlyWhenItMatches) {
    ASSERT_EQ(mkres("alice", 7), 0);
    EXPECT_EQ(mkres("alice", 7), 0);
    EXPECT_EQ(rs_->count(), 1);
    // The same id for another window or owner is refused.
    EXPECT_EQ(mkres("alice", 7, [](ZvMakeReservationParms& p) { p.duration = 900; }), RESERVATION_REQUEST_DATA_NOT_VALID);
    EXPECT_EQ(mkres("bob", 7), RESERVATION_REQUEST_DATA_NOT_VALID);
    EXPECT_EQ(rs_->count(), 1);
}

// One refused make request. `change` may be null, in which case the default request itself is
// refused because of who sends it, as for carol, dave and erin.
struct Refusal {
    const char* what;
    const char* user;
    std::function<void(ZvMakeReservationParms&)> change;
    int rc;
};

// Each case alters one aspect of a request that would otherwise be granted, so the code can come
// only from that. The final counts show that a refusal leaves no reservation filed and no counter
// raised.
TEST_F(ReservationRequests, RefusalsAnswerTheirCodesAndMakeNothing) {
    // Five nodes cannot be found although the fixture has five machines, since node3 permits no
    // reservations. The start of INT64_MAX - 10 is so late that adding the duration of 300 would
    // overflow, and it is refused as bad data.
    const Refusal cases[] = {
        {"setup already begun", "alice", [](ZvMakeReservationParms& p) { p.start_time = T0 + 59; }, -2},
        {"start in the past", "alice", [](ZvMakeReservationParms& p) { p.start_time = T0 - 10; }, -2},
        {"no start", "alice", [](ZvMakeReservationParms& p) { p.start_time = 0; }, -18},
        {"start beyond any clock", "alice", [](ZvMakeReservationParms& p) { p.start_time = INT64_MAX - 10; }, -18},
        {"no duration", "alice", [](ZvMakeReservationParms& p) { p.duration = 0; }, -18},
        {"mode 16", "alice", [](ZvMakeReservationParms& p) { p.mode = 16; }, -18},
        {"no nodes", "alice", [](ZvMakeReservationParms& p) { p.number_of_nodes = 0; }, -18},
        {"no schedd", "alice", [](ZvMakeReservationParms& p) { p.schedd_host = ""; }, -18},
        {"empty host list", "alice", [](ZvMakeReservationParms& p) { p.data_type = RESERVATION_BY_HOSTLIST; }, -18},
        {"user at its limit", "carol", nullptr, -7},
        {"longer than the user may", "dave", nullptr, -20},
        {"neither user nor group may", "erin", nullptr, -19},
        {"more nodes than there are", "alice", [](ZvMakeReservationParms& p) { p.number_of_nodes = 5; }, -13},
        {"an unknown host", "alice",
         [](ZvMakeReservationParms& p) {
             // One known and one unknown host: the request is refused as a whole and node0 is not
             // reserved by itself.
             p.data_type = RESERVATION_BY_HOSTLIST;
             p.host_list = {string("node0"), string("nosuch")};
         },
         -11},
        {"a job step that does not exist", "alice",
         [](ZvMakeReservationParms& p) {
             p.data_type = RESERVATION_BY_JOBSTEP;
             p.job_step = "schedd1.99.0";
         },
         -15},
    };
    // A fresh number for each case. With a number used twice, a reservation made by mistake would
    // turn the next case into a repeated request with another answer.
    int n = 100;
    for (const Refusal& c : cases) {
        EXPECT_EQ(mkres(c.user, n++, c.change), c.rc) << c.what;
    }
    EXPECT_EQ(rs_->count(), 0);
    EXPECT_EQ(cmReservation::cur_total_reservations.load(), 0);
}

// Looks at two refusals that do not depend on the window or the machines: the limit on
// reservations in the whole cluster, and a request whose claimed owner is not its sender.
TEST_F(ReservationRequests, TheClusterLimitAndTheClaimedNameAreRefused) {
    Reservations::Settings st = rs_->settings();
    st.max_reservations = 1;
    rs_->set_settings(&st);
    ASSERT_EQ(mkres("alice", 1), 0);
    // alice's own limit is 5 and two machines are still free, so only the cluster limit of 1 can
    // refuse this one.
    EXPECT_EQ(mkres("alice", 2), RESERVATION_LIMIT_EXCEEDED);
    // The owner is the authenticated requester: a request naming another
    // user is refused.
    st.max_reservations = 10;
    // Raised again, so that the refusal below cannot come from the limit.
    rs_->set_settings(&st);
    // Written out in full because mkres puts the same name in both places. Here the parameters say
    // alice while the stream is identified as bob.
    std::function<void(ZvMakeReservationParms&)> claim = [](ZvMakeReservationParms& p) {
        p.user_name = "alice";
        p.start_time = T0 + 600;
        p.duration = 300;
        p.data_type = RESERVATION_BY_NODE;
        p.number_of_nodes = 1;
        p.schedd_host = "schedd1";
        p.submit_host = "schedd1";
        p.reservation_number = 3;
    };
    int rc = send<MakeReservationInboundTransaction, ZvMakeReservationParms>(123, "bob", claim);
    EXPECT_EQ(rc, RESERVATION_NO_PERMISSION);
    EXPECT_FALSE(rs_->find("schedd1.3.r"));
}

// The stream holds one integer where the request's parameters are expected, so reading them fails.
// The client still gets an answer, and it is the code for a request not received rather than one
// for bad data.
TEST_F(ReservationRequests, AnUnreadableRequestIsAnsweredMinusFive) {
    RequestStream rs([](ZvStream& w) {
        int junk = 12345;
        w.route(junk);
    });
    rs.identify("alice", 1000);
    CommandDriver<MakeReservationInboundTransaction>::run(rs.stream(), nullptr,
                                                          const_cast<RequestEntry*>(c_.requests().row(123)));
    Thread::loseControl();
    EXPECT_EQ(rs.reply_int(), RESERVATION_REQUEST_NOT_RECEIVED);
}

// Runs through a host list on one shared set of machines: duplicates, a conflict in the same
// window, a later window, a machine that permits none, and the word "free".
TEST_F(ReservationRequests, HostListsTakeTheirMachinesAndNotOnesReservedAlready) {
    // The returned function holds its own copy of the names, so it can be used after this call
    // ends. It empties the list first, so applying it replaces the hosts instead of adding to
    // them.
    auto hosts = [](std::vector<const char*> names) {
        return [names](ZvMakeReservationParms& p) {
            p.data_type = RESERVATION_BY_HOSTLIST;
            p.host_list.clear();
            for (const char* n : names) p.host_list.push_back(string(n));
        };
    };
    ASSERT_EQ(mkres("alice", 1, hosts({"node0", "node1", "node0"})), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    ASSERT_TRUE(r);
    // node0 named twice is reserved once, with one bit.
    EXPECT_EQ(r->machine_count(), 2);
    // The bitmap has to agree with the machine list: three names were given, two machines are held
    // and two bits are set.
    EXPECT_EQ(r->reservation_bitmap.count(), 2);
    // An overlapping window cannot have node1 again; a later one can.
    EXPECT_EQ(mkres("bob", 2, hosts({"node1"})), RESERVATION_NO_RESOURCE);
    auto later = [&](ZvMakeReservationParms& p) {
        hosts({"node1"})(p);
        p.start_time = T0 + 3600;
    };
    // Its set-up at T0 + 3540 lies well after the first reservation's end at T0 + 900, so node1 is
    // free for it.
    EXPECT_EQ(mkres("bob", 3, later), 0);
    // A machine that does not permit reservations.
    EXPECT_EQ(mkres("bob", 4, hosts({"node3"})), RESERVATION_HOST_NOT_PERMITTED);
    // "free" takes every available machine of the window.
    auto free_hosts = [&](ZvMakeReservationParms& p) {
        hosts({"free"})(p);
        p.start_time = T0 + 600;
    };
    ASSERT_EQ(mkres("bob", 5, free_hosts), 0);
    // schedd1 and node2: node0 and node1 are reserved, node3 permits none.
    EXPECT_EQ(rs_->find("schedd1.5.r")->machine_count(), 2);
}

// The order of the checks matters here: an id that cannot be found is answered before any question
// of permission, and the administrator passes where bob does not.
TEST_F(ReservationRequests, BindCodes) {
    ASSERT_EQ(mkres("alice", 1), 0);
    cmJob* j = job("schedd1.5", "alice");
    std::string sid = step_of(j)->id().c_str();
    EXPECT_EQ(bind("alice", {sid}, ""), RESERVATION_NOT_EXIST);
    EXPECT_EQ(bind("alice", {sid}, "schedd1.9.r"), RESERVATION_NOT_EXIST);
    EXPECT_EQ(bind("alice", {sid}, "schedd1.1.r.3"), RESERVATION_NOT_EXIST);  // not recurring
    EXPECT_EQ(bind("bob", {sid}, "schedd1.1.r"), RESERVATION_NO_PERMISSION);
    // The administrator binds alice's step without being its owner.
    EXPECT_EQ(bind("admin", {sid}, "schedd1.1.r"), 0);
    {
        UpdateQueuesLock q("test");
        rs_->setReservationStatus(rs_->find("schedd1.1.r").get(), RESERVATION_CANCEL);
    }
    EXPECT_EQ(bind("alice", {sid}, "schedd1.1.r"), RESERVATION_WRONG_STATE);
}

// Follows the step between two queues and checks that it is in just one of them: while bound the
// reservation's path counts 1 and the global path 0, and after the unbind it is the other way
// round.
TEST_F(ReservationRequests, AFirmBindFilesTheStepInTheReservationAndTellsTheSchedd) {
    ASSERT_EQ(mkres("alice", 1), 0);
    cmJob* j = job("schedd1.5", "alice");
    cmStep* s = step_of(j);
    // No method is given. The reservation was made firm by default, and the step takes that
    // binding.
    ASSERT_EQ(bind("alice", {s->id().c_str()}, "schedd1.1.r"), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    EXPECT_EQ(s->reservationId, "schedd1.1.r");
    EXPECT_EQ(s->reservationBinding, RESERVATION_FIRM);
    EXPECT_EQ(r->reswaitpath.count(), 1);
    EXPECT_EQ(c_.queues.globalwaitpath.count(), 0);  // only inside its reservation
    EXPECT_EQ(r->locate_bound_step(s->id()), 0);
    // The step waits with the not-active message.
    EXPECT_NE(std::string(s->messagesCopy().c_str()).find("not active yet"), std::string::npos);
    // Unbinding returns it to the ordinary queue.
    ASSERT_EQ(bind("alice", {s->id().c_str()}, nullptr, 1), 0);
    EXPECT_TRUE(s->reservationId.empty());
    EXPECT_EQ(r->reswaitpath.count(), 0);
    EXPECT_EQ(c_.queues.globalwaitpath.count(), 1);
}

// Here the step arrives before its reservation. It waits in the orphan path under a message, and
// making the reservation with the matching id is enough to bind it, with no bind request.
TEST_F(ReservationRequests, AStepNamingAnUnknownReservationIsAnOrphanUntilItIsMade) {
    cmJob* j = job("schedd1.6", "alice", "schedd1.4.r");
    cmStep* s = step_of(j);
    EXPECT_EQ(c_.paths.orphanpath.count(), 1);
    EXPECT_EQ(c_.queues.globalwaitpath.count(), 0);
    EXPECT_NE(std::string(s->messagesCopy().c_str()).find("does not exist"), std::string::npos);
    // Number 4 gives schedd1.4.r, the id the step has been asking for. By the time the make
    // request is answered the step has been moved.
    ASSERT_EQ(mkres("alice", 4), 0);
    EXPECT_EQ(c_.paths.orphanpath.count(), 0);
    EXPECT_EQ(s->reservationId, "schedd1.4.r");
    EXPECT_EQ(rs_->find("schedd1.4.r")->reswaitpath.count(), 1);
}

// The reservation exists this time, but it is alice's and the step is bob's. The step lands in the
// same orphan path as one naming an unknown reservation; its message tells the two cases apart.
TEST_F(ReservationRequests, AStepWhoseOwnerMayNotUseTheReservationIsSetAside) {
    ASSERT_EQ(mkres("alice", 4), 0);
    cmJob* j = job("schedd1.7", "bob", "schedd1.4.r");
    cmStep* s = step_of(j);
    EXPECT_EQ(c_.paths.orphanpath.count(), 1);
    EXPECT_TRUE(s->reservationId.empty());
    EXPECT_EQ(rs_->find("schedd1.4.r")->reswaitpath.count(), 0);
    EXPECT_NE(std::string(s->messagesCopy().c_str()).find("has no permission"), std::string::npos);
}

TEST_F(ReservationRequests, TheLifecycleFollowsTheClock) {
    ASSERT_EQ(mkres("alice", 1, [](ZvMakeReservationParms& p) { p.mode = RESERVATION_FIRM; }), 0);
    // The Ref keeps the object usable to the end of the test, where find() no longer returns it.
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    // Kept apart from the reservation, which has no machines left once it has been removed.
    std::vector<cmMachine*> held = r->reserved_machines();
    ASSERT_EQ(held.size(), 2u);
    // A local type that hides the job Step within this test. Each row gives a time and what must
    // hold after run_due() at that time.
    struct Step {
        time_t at;
        int state;
        int reserved;
        bool active;
    } steps[] = {
        {T0 + 539, RESERVATION_WAITING, 0, false},
        {T0 + 540, RESERVATION_SETUP, 1, false},
        {T0 + 600, RESERVATION_ACTIVE, 1, true},
        {T0 + 900, RESERVATION_COMPLETE, 0, false},
    };
    // The rows test both sides of the first change: at 539 the reservation still waits and at 540,
    // which is 600 - 60, it is in set-up. The machine's mark is 1 from set-up until the end, while
    // the active list holds the reservation only between start and end.
    for (const Step& st : steps) {
        Clock::set_simulated(st.at);
        rs_->run_due();
        EXPECT_EQ(r->rec.state, st.state) << st.at - T0;
        EXPECT_EQ(held[0]->reservation_use.getReal(), st.reserved) << st.at - T0;
        EXPECT_EQ(rs_->active().size(), st.active ? 1u : 0u) << st.at - T0;
    }
    EXPECT_EQ(r->rec.actual_start_time, T0 + 600);
    EXPECT_EQ(r->rec.actual_end_time, T0 + 900);
    EXPECT_TRUE(rs_->find("schedd1.1.r"));
    // It leaves one remove-completed interval after its end.
    Clock::set_simulated(T0 + 929);
    rs_->run_due();
    EXPECT_TRUE(rs_->find("schedd1.1.r"));
    // The end at 900 plus the 30 of remove_completed; one second earlier it was still there.
    Clock::set_simulated(T0 + 930);
    rs_->run_due();
    EXPECT_FALSE(rs_->find("schedd1.1.r"));
    EXPECT_EQ(r->machine_count(), 0);
}

TEST_F(ReservationRequests, ACancelledReservationGoesNoFurtherAtItsSetup) {
    ASSERT_EQ(mkres("alice", 1), 0);
    Ref<cmReservation> r = rs_->find("schedd1.1.r");
    {
        UpdateQueuesLock q("test");
        rs_->setReservationStatus(r.get(), RESERVATION_CANCEL);
    }
    // This single run has both the set-up at 540 and the start at 600 behind it, and neither may
    // bring the cancelled reservation back to life.
    Clock::set_simulated(T0 + 600);
    rs_->run_due();
    EXPECT_EQ(r->rec.state, RESERVATION_CANCEL);
    EXPECT_EQ(r->reserved_machines()[0]->reservation_use.getReal(), 0);
}

// The first ends at T0 + 900, the very second at which the second begins its set-up (960 - 60).
// Both events fall due in one run, and node0 must pass from one to the other without losing its
// mark or counting it twice.
TEST_F(ReservationRequests, BackToBackReservationsShareAMachineThroughTheOverlapMark) {
    auto node0 = [](ZvMakeReservationParms& p) {
        p.data_type = RESERVATION_BY_HOSTLIST;
        p.host_list = {string("node0")};
    };
    ASSERT_EQ(mkres("alice", 1, node0), 0);  // 600..900
    ASSERT_EQ(mkres("alice", 2,
                    [&](ZvMakeReservationParms& p) {
                        node0(p);
                        p.start_time = T0 + 960;  // setup at 900
                    }),
              0);
    // Run at 600 first, so that the first reservation really holds node0 when the handover comes.
    Clock::set_simulated(T0 + 600);
    rs_->run_due();
    Clock::set_simulated(T0 + 900);
    rs_->run_due();
    bool overlap = false;
    EXPECT_EQ(rs_->holder_of("node0", &overlap), "schedd1.2.r");
    // 1 and neither 0 nor 2: the end of the first must not clear the mark the second needs, and
    // the second must not add to it.
    EXPECT_EQ(nodes_[0]->reservation_use.getReal(), 1);
    EXPECT_EQ(rs_->find("schedd1.2.r")->rec.state, RESERVATION_SETUP);
}

}  // namespace

namespace {
// A soft binding that fails on permission is treated more gently than a reservation named by an
// arriving step: the binding is dropped and the step goes to the ordinary queue, not to the orphan
// path. The request itself is still answered with 0.
TEST_F(ReservationRequests, ASoftBindingIsDroppedWhenTheOwnerMayNotUseTheReservation) {
    ASSERT_EQ(mkres("alice", 1), 0);
    cmJob* j = job("schedd1.8", "bob");
    cmStep* s = step_of(j);
    // An administrator may bind anybody's step; at its filing the owner's
    // permission still decides.
    ASSERT_EQ(bind("admin", {s->id().c_str()}, "schedd1.1.r", 0, RESERVATION_SOFT), 0);
    EXPECT_TRUE(s->reservationId.empty());
    EXPECT_EQ(c_.queues.globalwaitpath.count(), 1);
    EXPECT_EQ(c_.paths.orphanpath.count(), 0);
    // alice's own step keeps its soft binding, in the ordinary queue.
    cmJob* k = job("schedd1.9", "alice");
    cmStep* t = step_of(k);
    ASSERT_EQ(bind("alice", {t->id().c_str()}, "schedd1.1.r", 0, RESERVATION_SOFT), 0);
    EXPECT_EQ(t->reservationId, "schedd1.1.r");
    EXPECT_EQ(t->reservationBinding, RESERVATION_SOFT);
    // bob's unbound step and alice's soft-bound one. A soft binding, unlike a firm one, leaves the
    // step in the global wait path.
    EXPECT_EQ(c_.queues.globalwaitpath.count(), 2);
}
}  // namespace

// ---- the change (124) and remove (125) requests
#include "cm/handlers/ReservationChanges.h"
#include "cm/records/GroupRec.h"
#include "cm/reservations/ChangeReservation.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

// Adds the change and remove requests to the base fixture, along with helpers that force a state
// and read back the host names.
class ReservationChanges : public ReservationRequests {
protected:
    // The simulated clock does not move while a change waits for a step.
    void SetUp() override {
        ReservationRequests::SetUp();
        ChangeReservation::step_waits = 0;
    }
    void TearDown() override {
        // The value is static and outlives this fixture, so it is put back for the tests that
        // follow.
        ChangeReservation::step_waits = 10;
        ReservationRequests::TearDown();
    }
    // `fill` sets only the fields of the change wanted. As the tests show, start_kind 1 shifts the
    // start, duration_kind 3 lengthens the duration, and node_kind 5 adds or takes a number of
    // nodes, 6 replaces the host list, 7 adds hosts, 8 deletes hosts and 9 goes by a job step.
    int chres(const char* user, const char* id, std::function<void(ZvChangeReservationParms&)> fill) {
        return send<ChangeReservationInboundTransaction, ZvChangeReservationParms>(
            124, user, [&](ZvChangeReservationParms& p) {
                p.user_name = user;
                p.reservation_id = id;
                fill(p);
            });
    }
    // The ids may be empty when `more` selects by owner instead; the single id "all" selects every
    // reservation the user owns.
    int rmres(const char* user, std::vector<const char*> ids,
              std::function<void(ZvRemoveReservationParms&)> more = nullptr) {
        return send<RemoveReservationInboundTransaction, ZvRemoveReservationParms>(
            125, user, [&](ZvRemoveReservationParms& p) {
                p.user_name = user;
                for (const char* i : ids) p.ids.push_back(string(i));
                if (more) more(p);
            });
    }
    // Gives a change for mkres that names the hosts. It is static and copies the names, so it can
    // also be called inside a lambda that captures nothing.
    static std::function<void(ZvMakeReservationParms&)> hosts(std::vector<const char*> names) {
        return [names](ZvMakeReservationParms& p) {
            p.data_type = RESERVATION_BY_HOSTLIST;
            p.host_list.clear();
            for (const char* n : names) p.host_list.push_back(string(n));
        };
    }
    // Sets a state directly, without moving the clock. The id must be one that is filed, since the
    // result of find() is used unchecked.
    void to_state(const char* id, int state) {
        UpdateQueuesLock q("test");
        rs_->setReservationStatus(rs_->find(id).get(), state);
    }
    std::vector<std::string> names(const char* id) {
        std::vector<std::string> out;
        for (const string& n : rs_->find(id)->snapshot().reserved_nodes) out.push_back(n.c_str());
        // Sorted, so that the tests compare which hosts are held and do not depend on the order
        // they are stored in.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Unlike in Refusal, `change` must be set here: chres calls it without a test, and calling an
// empty std::function throws.
struct ChangeCase {
    const char* what;
    const char* user;
    std::function<void(ZvChangeReservationParms&)> change;
    int rc;
};

// Three reservations stand ready: one waiting, one complete and one recurring. Every case must be
// refused, and afterwards the waiting one must equal the copy taken before.
TEST_F(ReservationChanges, RefusalsAnswerTheirCodesAndChangeNothing) {
    ASSERT_EQ(mkres("alice", 1, hosts({"node0", "node1"})), 0);  // WAITING, 600..900
    ASSERT_EQ(mkres("alice", 2), 0);
    to_state("schedd1.2.r", RESERVATION_COMPLETE);
    ASSERT_EQ(mkres("alice", 3, [](ZvMakeReservationParms& p) { p.start_time = T0 + 3600; }), 0);
    {
        Ref<cmReservation> r = rs_->find("schedd1.3.r");
        // The type is written directly into the record, under the reservation's own write lock,
        // because the make helper has no field for it.
        WriteGuard w(r->lock, "test");
        r->rec.reservation_type = 1;  // recurring
    }
    auto nodes = [](int kind, std::vector<const char*> list) {
        return [kind, list](ZvChangeReservationParms& p) {
            p.node_kind = kind;
            for (const char* n : list) p.node_list_input.push_back(string(n));
        };
    };
    const struct {
        ChangeCase c;
        const char* id;
    } cases[] = {
        {{"COMPLETE, before any permission check", "bob", [](ZvChangeReservationParms& p) { p.shared = 1; }, -21},
         "schedd1.2.r"},
        {{"unknown id", "alice", [](ZvChangeReservationParms& p) { p.shared = 1; }, -17}, "schedd1.9.r"},
        {{"not the owner", "bob", [](ZvChangeReservationParms& p) { p.shared = 1; }, -19}, "schedd1.1.r"},
        {{"the owner may not hand it to another owner", "alice",
          [](ZvChangeReservationParms& p) {
              // alice owns the reservation and may change it in other ways, but not give it away;
              // a later test shows an administrator doing so.
              p.owner_flag = 1;
              p.new_owner = "bob";
          },
          -19},
         "schedd1.1.r"},
        {{"nor to a group it is not a member of", "alice",
          [](ZvChangeReservationParms& p) {
              p.group_owner_flag = 1;
              p.new_group_owner = "nosuchgroup";
          },
          -19},
         "schedd1.1.r"},
        {{"+600 on a recurring one", "alice",
          [](ZvChangeReservationParms& p) {
              p.start_kind = 1;
              p.start_value = 600;
          },
          -18},
         "schedd1.3.r"},
        {{"a start in the past", "alice",
          [](ZvChangeReservationParms& p) {
              // The old start of T0 + 600 moves to T0 itself, and the set-up would have to begin
              // at T0 - 60, so it is refused as too close.
              p.start_kind = 1;
              p.start_value = -600;
          },
          -2},
         "schedd1.1.r"},
        {{"deleting every host", "alice", nodes(8, {"node0", "node1"}), -18}, "schedd1.1.r"},
        {{"deleting a host it does not hold", "alice", nodes(8, {"node2"}), -18}, "schedd1.1.r"},
        {{"adding a host it holds", "alice", nodes(7, {"node0"}), -18}, "schedd1.1.r"},
        {{"an empty host list", "alice", nodes(6, {}), -18}, "schedd1.1.r"},
        {{"a count of 0", "alice",
          [](ZvChangeReservationParms& p) {
              p.node_kind = 4;
              p.number_of_nodes = 0;
          },
          -18},
         "schedd1.1.r"},
        {{"taking more nodes than it holds", "alice",
          [](ZvChangeReservationParms& p) {
              // It holds exactly two, so taking two would leave none. That is refused just like an
              // explicit count of 0.
              p.node_kind = 5;
              p.number_of_nodes = -2;
          },
          -18},
         "schedd1.1.r"},
        {{"more nodes than are free", "alice",
          [](ZvChangeReservationParms& p) {
              // Besides the two it holds, only node2 and schedd1 permit reservations, so three
              // more cannot be found.
              p.node_kind = 5;
              p.number_of_nodes = 3;
          },
          -13},
         "schedd1.1.r"},
        {{"a duration the owner may not have", "dave",
          [](ZvChangeReservationParms& p) {
              // dave is neither the owner nor an administrator, so the answer is the one for
              // missing permission, -19, and not the -20 his duration limit gives on a make
              // request.
              p.duration_kind = 2;
              p.duration_value = 3600;
          },
          -19},
         "schedd1.1.r"},
        {{"a duration past the wire's int", "alice",
          [](ZvChangeReservationParms& p) {
              // The duration is already 300, so adding INT_MAX goes past what an int can hold. It
              // has to be refused, not wrapped round.
              p.duration_kind = 3;
              p.duration_value = INT_MAX;
          },
          -18},
         "schedd1.1.r"},
        {{"a job step that does not exist", "alice",
          [](ZvChangeReservationParms& p) {
              p.node_kind = 9;
              p.job_step = "schedd1.99.0";
          },
          -15},
         "schedd1.1.r"},
    };
    // A copy, not a reference, so that it cannot follow a change made by one of the cases.
    const Reservation before = rs_->find("schedd1.1.r")->snapshot();
    for (const auto& k : cases) EXPECT_EQ(chres(k.c.user, k.id, k.c.change), k.c.rc) << k.c.what;
    const Reservation after = rs_->find("schedd1.1.r")->snapshot();
    EXPECT_EQ(after.start_time, before.start_time);
    EXPECT_EQ(after.duration, before.duration);
    EXPECT_EQ(after.owner, "alice");
    EXPECT_EQ(after.group, "staff");
    EXPECT_EQ(after.mode, before.mode);
    // The update count must stay too: a refused change does not count as an update.
    EXPECT_EQ(after.update_count, before.update_count);
    EXPECT_EQ(names("schedd1.1.r"), (std::vector<std::string>{"node0", "node1"}));
}

// run_due() is not called, so the record still says WAITING although its end at T0 + 900 has gone
// by. The refusal must therefore come from comparing the clock with the end, not from the state.
TEST_F(ReservationChanges, AnEndAlreadyPastIsRefused) {
    ASSERT_EQ(mkres("alice", 1), 0);
    Clock::set_simulated(T0 + 901);  // its end went by; its queues did not run
    EXPECT_EQ(chres("alice", "schedd1.1.r", [](ZvChangeReservationParms& p) { p.shared = 1; }), RESERVATION_TOO_CLOSE);
}

TEST_F(ReservationChanges, AStartShiftMovesTheWindowAndKeepsTheMachines) {
    ASSERT_EQ(mkres("alice", 1, hosts({"node0", "node1"})), 0);
    // Read before the change, since the test is about the step of one and not about the starting
    // value.
    const int updates = rs_->find("schedd1.1.r")->rec.update_count;
    ASSERT_EQ(chres("alice", "schedd1.1.r",
                    [](ZvChangeReservationParms& p) {
                        p.start_kind = 1;
                        p.start_value = 600;
                    }),
              0);
    Reservation r = rs_->find("schedd1.1.r")->snapshot();
    EXPECT_EQ(r.start_time, T0 + 1200);
    // The set-up moves along with the start: 1200 - 60 = 1140.
    EXPECT_EQ(r.setup_time, T0 + 1200 - 60);
    EXPECT_EQ(r.last_modified_by, "alice");
    EXPECT_EQ(r.update_count, updates + 1);
    EXPECT_EQ(names("schedd1.1.r"), (std::vector<std::string>{"node0", "node1"}));
    // Filed in the setup queue at its new time.
    Clock::set_simulated(T0 + 1139);
    // The old set-up time of 540 is long past here. If the old queue entry had survived the
    // change, this run would already have started the set-up.
    rs_->run_due();
    EXPECT_EQ(rs_->find("schedd1.1.r")->rec.state, RESERVATION_WAITING);
    Clock::set_simulated(T0 + 1140);
    rs_->run_due();
    EXPECT_EQ(rs_->find("schedd1.1.r")->rec.state, RESERVATION_SETUP);
}

// The timeline entry of the waiting one-time reservations follows every
// change of a reservation's window and state, and a traced entry (every
// reservation met and logged) enters the same.
TEST_F(ReservationChanges, TheTimelineEntryFollowsWindowAndStateChanges) {
    ASSERT_EQ(mkres("alice", 1, hosts({"node0", "node1"})), 0);  // setup 540, 600..900
    ASSERT_EQ(mkres("alice", 2, hosts({"node2"})), 0);
    Hard hard;
    // The scheduler put in is a local object, so the previous one is kept and set back at the end
    // of the test.
    Scheduler* before = c_.set_scheduler(&hard);
    // The start times entered for [T0 + from, T0 + to), traced or not.
    auto entered = [&](int64_t from, int64_t to, bool traced) {
        // Filled only for a traced run. It lives until the lambda returns, so the whole insertion
        // happens while the log is captured.
        std::optional<coretest::LogCapture> log;
        if (traced) log.emplace(D_RESERVATION);
        UpdateQueuesLock q("test");
        // The virtual spaces are reset before the insertion and again at the end, so that no call
        // sees what an earlier one entered.
        virtual_spaces().resetAt(T0);
        rs_->insert_reservation_virtual_space(T0 + from, T0 + to, nullptr, -1, 0);
        std::vector<std::pair<std::string, int64_t>> out;
        SimpleVector<ResourceAllocation*>& list = planning::allocations();
        // Goes backwards because remove(i) would shift the entries still to be visited. Putting
        // each find at the front of `out` brings back the original order.
        for (int i = list.size() - 1; i >= 0; --i)
            if (auto* a = dynamic_cast<ReservationAllocation*>(list[i])) {
                out.insert(out.begin(), {a->reservation()->reservation_id().c_str(), a->start_time - T0});
                list.remove(i);
                // Once out of the list the entry has no other holder in this test, so it is
                // deleted here, after its id and start have been copied.
                delete a;
            }
        planning::delete_availability_space();
        virtual_spaces().resetAt(T0);
        return out;
    };
    typedef std::vector<std::pair<std::string, int64_t>> Entries;
    struct Case {
        const char* what;
        int64_t from, to;
        Entries want;
    };
    // Runs each case twice, without and with tracing, and expects the same entries, so that
    // logging cannot change what is planned.
    auto check = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            EXPECT_EQ(entered(c.from, c.to, false), c.want) << c.what;
            EXPECT_EQ(entered(c.from, c.to, true), c.want) << c.what << " (traced)";
        }
    };
    // What counts is the span from set-up to end, open at both edges: the window 0 to 540 ends
    // just as the set-up begins, and 900 to 1200 begins just as they end, so neither meets them.
    // The time entered is still the start, 600, and not the set-up.
    check({{"both meet the window", 0, 600, {{"schedd1.1.r", 600}, {"schedd1.2.r", 600}}},
           {"the window ends at their setup", 0, 540, {}},
           {"the window begins at their end", 900, 1200, {}}});
    ASSERT_EQ(chres("alice", "schedd1.1.r",
                    [](ZvChangeReservationParms& p) {
                        p.start_kind = 1;
                        p.start_value = 600;
                    }),
              0);  // setup 1140, 1200..1500
    // The first now spans 1140 to 1500. It misses 0 to 600 but meets 1000 to 1300, which the
    // second, over at 900, does not.
    check({{"the moved one no longer meets the old window", 0, 600, {{"schedd1.2.r", 600}}},
           {"it meets its new one", 1000, 1300, {{"schedd1.1.r", 1200}}}});
    ASSERT_EQ(chres("alice", "schedd1.2.r",
                    [](ZvChangeReservationParms& p) {
                        p.duration_kind = 3;
                        p.duration_value = 600;
                    }),
              0);  // 600..1500
    // The second now lasts until 1500 and meets this window. The first does not, since its set-up
    // at 1140 comes after the window's end at 1100.
    check({{"a longer one meets a later window", 1000, 1100, {{"schedd1.2.r", 600}}}});
    // The window below covers both reservations, so the second can be absent only because it no
    // longer waits.
    to_state("schedd1.2.r", RESERVATION_SETUP);
    check({{"one in setup holds its machines in the real values", 0, 2000, {{"schedd1.1.r", 1200}}}});
    c_.set_scheduler(before);
}

// The 600 is added to the 300 it had, giving a duration of 900 and an end at 600 + 900 = 1500.
TEST_F(ReservationChanges, ALongerWaitingReservationEndsLater) {
    ASSERT_EQ(mkres("alice", 1), 0);
    ASSERT_EQ(chres("alice", "schedd1.1.r",
                    [](ZvChangeReservationParms& p) {
                        p.duration_kind = 3;
                        p.duration_value = 600;
                    }),
              0);
    EXPECT_EQ(rs_->find("schedd1.1.r")->rec.duration, 900);
    Clock::set_simulated(T0 + 600);
    rs_->run_due();
    // One second before the new end. The old end at 900 has passed, and had it stayed queued the
    // reservation would be complete by now.
    Clock::set_simulated(T0 + 1499);
    rs_->run_due();
    EXPECT_EQ(rs_->find("schedd1.1.r")->rec.state, RESERVATION_ACTIVE);
    Clock::set_simulated(T0 + 1500);
    rs_->run_due();
    EXPECT_EQ(rs_->find("schedd1.1.r")->rec.state, RESERVATION_COMPLETE);
}

// Once active, a reservation may grow but not be exchanged or shrunk: replacing the host list and
// taking a node away are refused as wrong state, while adding a host and extending the duration go
// through.
TEST_F(ReservationChanges, AnActiveReservationTakesAddedHostsButNoNewList) {
    ASSERT_EQ(mkres("alice", 1, hosts({"node0", "node1"})), 0);
    Clock::set_simulated(T0 + 600);
    rs_->run_due();
    ASSERT_EQ(rs_->find("schedd1.1.r")->rec.state, RESERVATION_ACTIVE);
    EXPECT_EQ(chres("alice", "schedd1.1.r",
                    [](ZvChangeReservationParms& p) {
                        p.node_kind = 6;
                        p.node_list_input = {string("node2")};
                    }),
              RESERVATION_WRONG_STATE);
    EXPECT_EQ(chres("alice", "schedd1.1.r",
                    [](ZvChangeReservationParms& p) {
                        p.node_kind = 5;
                        p.number_of_nodes = -1;
                    }),
              RESERVATION_WRONG_STATE);
    ASSERT_EQ(chres("alice", "schedd1.1.r",
                    [](ZvChangeReservationParms& p) {
                        p.node_kind = 7;
                        p.node_list_input = {string("node2")};
                    }),
              0);
    EXPECT_EQ(names("schedd1.1.r"), (std::vector<std::string>{"node0", "node1", "node2"}));
    // Every held machine, the added one too, is marked reserved again.
    EXPECT_EQ(nodes_[0]->reservation_use.getReal(), 1);
    EXPECT_EQ(nodes_[2]->reservation_use.getReal(), 1);
    // node3 was never asked for, so marking the held machines again must not touch it.
    EXPECT_EQ(nodes_[3]->reservation_use.getReal(), 0);
    // An active reservation's extension keeps its machines.
    ASSERT_EQ(chres("alice", "schedd1.1.r",
                    [](ZvChangeReservationParms& p) {
                        p.duration_kind = 3;
                        p.duration_value = 300;
                    }),
              0);
    // 300 + 300; the two refused changes and the added host left the duration alone.
    EXPECT_EQ(rs_->find("schedd1.1.r")->rec.duration, 600);
    EXPECT_EQ(nodes_[1]->reservation_use.getReal(), 1);
}

// The extension would move the end from 900 to 1500, past the set-up of bob's reservation at 1200
// - 60 = 1140, and both need node0. The failure must leave the running reservation exactly as it
// was.
TEST_F(ReservationChanges, AFailedChangeOfAnActiveReservationRestoresItsMarks) {
    ASSERT_EQ(mkres("alice", 1, hosts({"node0"})), 0);
    ASSERT_EQ(mkres("bob", 2,
                    [](ZvMakeReservationParms& p) {
                        hosts({"node0"})(p);
                        p.start_time = T0 + 1200;
                    }),
              0);
    Clock::set_simulated(T0 + 600);
    rs_->run_due();
    // Extending into the other reservation's window cannot keep node0.
    EXPECT_EQ(chres("alice", "schedd1.1.r",
                    [](ZvChangeReservationParms& p) {
                        p.duration_kind = 3;
                        p.duration_value = 600;
                    }),
              RESERVATION_NO_RESOURCE);
    EXPECT_EQ(rs_->find("schedd1.1.r")->rec.duration, 300);
    // The machine has to come out of the failed attempt with its mark still at 1, since the
    // reservation goes on holding it.
    EXPECT_EQ(nodes_[0]->reservation_use.getReal(), 1);
}

// Takes one waiting reservation through a chain of changes, each building on the result of the
// last: 2 + 1 = 3 hosts, 3 - 2 = 1, then a new list of two, then a change of nothing.
TEST_F(ReservationChanges, NodeCountChangesOfAWaitingReservation) {
    ASSERT_EQ(mkres("alice", 1, hosts({"node0", "node1"})), 0);
    ASSERT_EQ(chres("alice", "schedd1.1.r",
                    [](ZvChangeReservationParms& p) {
                        p.node_kind = 5;
                        p.number_of_nodes = 1;
                    }),
              0);
    // Only the number is checked, because the added host may be any free machine that permits
    // reservations.
    EXPECT_EQ(names("schedd1.1.r").size(), 3u);
    // Taking nodes away takes them from the end of the list.
    ASSERT_EQ(chres("alice", "schedd1.1.r",
                    [](ZvChangeReservationParms& p) {
                        p.node_kind = 5;
                        p.number_of_nodes = -2;
                    }),
              0);
    EXPECT_EQ(names("schedd1.1.r"), (std::vector<std::string>{"node0"}));
    ASSERT_EQ(chres("alice", "schedd1.1.r",
                    [](ZvChangeReservationParms& p) {
                        p.node_kind = 6;
                        p.node_list_input = {string("node1"), string("node2")};
                    }),
              0);
    EXPECT_EQ(names("schedd1.1.r"), (std::vector<std::string>{"node1", "node2"}));
    // The bitmap must follow the new list: node0's bit is gone and those of node1 and node2 are
    // set.
    EXPECT_EQ(rs_->find("schedd1.1.r")->reservation_bitmap.count(), 2);
    // A change of 0 nodes changes nothing and is no refusal.
    EXPECT_EQ(chres("alice", "schedd1.1.r",
                    [](ZvChangeReservationParms& p) {
                        p.node_kind = 5;
                        p.number_of_nodes = 0;
                    }),
              0);
    EXPECT_EQ(names("schedd1.1.r"), (std::vector<std::string>{"node1", "node2"}));
}

// The counters per user and per group must move with the ownership, while the total over the
// cluster stays the same.
TEST_F(ReservationChanges, AnOwnerChangeMovesExactlyOneCount) {
    ASSERT_EQ(mkres("alice", 1), 0);
    UserRec* alice = c_.queues.do_get_user("alice");
    UserRec* bob = c_.queues.do_get_user("bob");
    const int total = cmReservation::cur_total_reservations.load();
    ASSERT_EQ(alice->cur_total_reservations, 1);
    // The same owner is ignored and the request goes on.
    ASSERT_EQ(chres("admin", "schedd1.1.r",
                    [](ZvChangeReservationParms& p) {
                        p.owner_flag = 1;
                        p.new_owner = "alice";
                        p.shared = 1;
                    }),
              0);
    // Still 1: naming the present owner must neither count again nor stop the rest of the request.
    EXPECT_EQ(alice->cur_total_reservations, 1);
    ASSERT_EQ(chres("admin", "schedd1.1.r",
                    [](ZvChangeReservationParms& p) {
                        p.owner_flag = 1;
                        p.new_owner = "bob";
                    }),
              0);
    EXPECT_EQ(rs_->find("schedd1.1.r")->rec.owner, "bob");
    EXPECT_EQ(alice->cur_total_reservations, 0);
    EXPECT_EQ(bob->cur_total_reservations, 1);
    EXPECT_EQ(cmReservation::cur_total_reservations.load(), total);
    // The count falls from the new owner when it ends.
    to_state("schedd1.1.r", RESERVATION_CANCEL);
    // The end is charged to whoever owns it at that time. alice's count fell at the handover and
    // must not fall a second time.
    EXPECT_EQ(bob->cur_total_reservations, 0);
    EXPECT_EQ(alice->cur_total_reservations, 0);
    // An administrator may hand a reservation to any group.
    ASSERT_EQ(mkres("alice", 2), 0);
    ASSERT_EQ(chres("admin", "schedd1.2.r",
                    [](ZvChangeReservationParms& p) {
                        p.group_owner_flag = 1;
                        p.new_group_owner = "other";
                    }),
              0);
    // No stanza names the group "other" and no membership is arranged for admin, yet the change is
    // accepted, where alice was refused a group she is not in.
    EXPECT_EQ(rs_->find("schedd1.2.r")->rec.group, "other");
    EXPECT_EQ(c_.queues.do_get_group("other")->cur_total_reservations, 1);
    EXPECT_EQ(c_.queues.do_get_group("staff")->cur_total_reservations, 0);
}

// Uses the account that runs the test and its primary group, so no particular user has to exist on
// the machine. The membership here comes from the account's own group id; systems often do not
// list such a user among the group's members.
TEST_F(ReservationChanges, GroupMembershipFollowsTheSystemDatabases) {
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    struct group* g = getgrgid(pw->pw_gid);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(is_group_member(pw->pw_name, g->gr_name));
    EXPECT_FALSE(is_group_member(pw->pw_name, "zorv-no-such-group"));
    EXPECT_FALSE(is_group_member("zorv-no-such-user", g->gr_name));
}

// Each flag is changed by itself: shared 1 sets its bit, remove_on_idle 0 clears its bit, and the
// binding method replaces firm by soft. REMOVE_ON_IDLE with FIRM thus becomes SHARED with SOFT.
TEST_F(ReservationChanges, ModesAndBindingMethod) {
    ASSERT_EQ(mkres("alice", 1, [](ZvMakeReservationParms& p) { p.mode = RESERVATION_REMOVE_ON_IDLE | RESERVATION_FIRM; }),
              0);
    ASSERT_EQ(chres("alice", "schedd1.1.r",
                    [](ZvChangeReservationParms& p) {
                        p.shared = 1;
                        p.remove_on_idle = 0;
                        p.binding_method = RESERVATION_SOFT;
                        p.user_kind = RESERVATION_ADD_USERS;
                        p.user_list = {string("bob"), string("carol")};
                    }),
              0);
    Reservation r = rs_->find("schedd1.1.r")->snapshot();
    EXPECT_EQ(r.mode, RESERVATION_SHARED | RESERVATION_SOFT);
    EXPECT_EQ(r.users.size(), 2u);
    ASSERT_EQ(chres("alice", "schedd1.1.r",
                    [](ZvChangeReservationParms& p) {
                        p.user_kind = RESERVATION_DEL_USERS;
                        p.user_list = {string("bob")};
                        p.binding_method = RESERVATION_SOFT;  // soft already: no change
                    }),
              0);
    Reservation again = rs_->find("schedd1.1.r")->snapshot();
    // The second request touched the users only; asking for the soft binding again left both mode
    // bits as they were.
    EXPECT_EQ(again.mode, RESERVATION_SHARED | RESERVATION_SOFT);
    EXPECT_EQ(again.users, (std::vector<string>{string("carol")}));
}

// Naming a step does two things at once: the machines are chosen anew to suit the step, and the
// step is bound to the reservation.
TEST_F(ReservationChanges, AChangeByJobStepReservesItsMachinesAndBindsIt) {
    ASSERT_EQ(mkres("alice", 1, hosts({"node0"})), 0);
    cmJob* j = job("schedd1.5", "alice");
    cmStep* s = step_of(j);
    ASSERT_EQ(chres("alice", "schedd1.1.r",
                    [&](ZvChangeReservationParms& p) {
                        p.node_kind = 9;
                        p.job_step = s->id();
                    }),
              0);
    // The step needs one node, so one host is held. Which one is left open, as the choice is made
    // for the step.
    EXPECT_EQ(names("schedd1.1.r").size(), 1u);
    EXPECT_EQ(s->reservationId, "schedd1.1.r");
    EXPECT_EQ(rs_->find("schedd1.1.r")->reswaitpath.count(), 1);
    // Another user's step is refused.
    cmJob* k = job("schedd1.6", "bob");
    // alice may change this reservation, but the step is bob's, and that is enough to refuse the
    // request.
    EXPECT_EQ(chres("alice", "schedd1.1.r",
                    [&](ZvChangeReservationParms& p) {
                        p.node_kind = 9;
                        p.job_step = step_of(k)->id();
                    }),
              RESERVATION_NO_PERMISSION);
    EXPECT_EQ(rmres("alice", {"schedd1.1.r"}), 0);  // lets the step go
}

TEST_F(ReservationChanges, AStepMadeToChangeAReservationIsBoundByIt) {
    ASSERT_EQ(mkres("alice", 1, hosts({"node0"})), 0);
    // The step arrives asking for "MAKERES", which is no reservation's id. The change must replace
    // that request with a real binding and clear it, or the step would carry both.
    cmJob* j = job("schedd1.7", "alice", "MAKERES");
    cmStep* s = step_of(j);
    ASSERT_EQ(chres("alice", "schedd1.1.r",
                    [&](ZvChangeReservationParms& p) {
                        p.node_kind = 9;
                        p.job_step = s->id();
                    }),
              0);
    EXPECT_EQ(s->reservationId, "schedd1.1.r");
    EXPECT_TRUE(s->requestedResId.empty());
    EXPECT_EQ(rs_->find("schedd1.1.r")->reswaitpath.count(), 1);
    EXPECT_EQ(rmres("alice", {"schedd1.1.r"}), 0);  // lets the step go
}

// Covers the ways of choosing what to remove: all of one's own, a list of ids, and by owner.
TEST_F(ReservationChanges, RemoveAllByAUserTakesOnlyTheirOwn) {
    ASSERT_EQ(mkres("alice", 1), 0);
    ASSERT_EQ(mkres("bob", 2, [](ZvMakeReservationParms& p) { p.number_of_nodes = 1; }), 0);
    EXPECT_EQ(rmres("alice", {"all"}), 0);
    EXPECT_EQ(rs_->find("schedd1.1.r")->rec.state, RESERVATION_CANCEL);
    EXPECT_EQ(rs_->find("schedd1.2.r")->rec.state, RESERVATION_WAITING);
    EXPECT_EQ(c_.queues.do_get_user("alice")->cur_total_reservations, 0);
    EXPECT_EQ(c_.queues.do_get_user("bob")->cur_total_reservations, 1);
    // Named reservations answer the first refusal, after the others went.
    ASSERT_EQ(mkres("alice", 3), 0);
    // An unknown id, someone else's reservation and one's own, in that order. The answer is the
    // first failure, but the list is still worked through to the end, so schedd1.3.r is cancelled.
    EXPECT_EQ(rmres("alice", {"schedd1.9.r", "schedd1.2.r", "schedd1.3.r"}), RESERVATION_NOT_EXIST);
    EXPECT_EQ(rs_->find("schedd1.2.r")->rec.state, RESERVATION_WAITING);
    EXPECT_EQ(rs_->find("schedd1.3.r")->rec.state, RESERVATION_CANCEL);
    // Sent alone, each of the remaining ids shows its own refusal, which the mixed request above
    // had hidden behind the first.
    EXPECT_EQ(rmres("alice", {"schedd1.2.r"}), RESERVATION_NO_PERMISSION);
    EXPECT_EQ(rmres("alice", {"schedd1.3.r"}), RESERVATION_WRONG_STATE);
    // An administrator removes anybody's; by owner selection as well.
    EXPECT_EQ(rmres("admin", {}, [](ZvRemoveReservationParms& p) { p.users = {string("bob")}; }), 0);
    EXPECT_EQ(rs_->find("schedd1.2.r")->rec.state, RESERVATION_CANCEL);
}

// Compare the firm bind test: there the step leaves the reservation by an unbind, here because the
// reservation is removed under it.
TEST_F(ReservationChanges, RemovingAReservationReturnsItsWaitingStepsToTheQueues) {
    ASSERT_EQ(mkres("alice", 1), 0);
    cmJob* j = job("schedd1.5", "alice");
    cmStep* s = step_of(j);
    ASSERT_EQ(bind("alice", {s->id().c_str()}, "schedd1.1.r"), 0);
    ASSERT_EQ(c_.queues.globalwaitpath.count(), 0);
    ASSERT_EQ(rmres("alice", {"schedd1.1.r"}), 0);
    EXPECT_TRUE(s->reservationId.empty());
    EXPECT_EQ(c_.queues.globalwaitpath.count(), 1);
    // The machines are given up at once, but the cancelled reservation stays on file. It was
    // cancelled at T0, so it leaves at T0 + 30.
    EXPECT_EQ(rs_->find("schedd1.1.r")->machine_count(), 0);
    // It leaves after the remove-completed interval.
    Clock::set_simulated(T0 + 30);
    rs_->run_due();
    EXPECT_FALSE(rs_->find("schedd1.1.r"));
}

TEST_F(ReservationChanges, ABindNoneOfWhoseStepsPassesIsRefused) {
    ASSERT_EQ(mkres("alice", 1), 0);
    ASSERT_EQ(mkres("bob", 2, [](ZvMakeReservationParms& p) { p.number_of_nodes = 1; }), 0);
    {
        // bob's reservation is opened to alice directly in the record, under its write lock. That
        // way the later refusal can only be about whose step it is.
        Ref<cmReservation> r = rs_->find("schedd1.2.r");
        WriteGuard w(r->lock, "test");
        r->rec.users = {string("alice")};
    }
    cmJob* j = job("schedd1.5", "alice");
    cmStep* s = step_of(j);
    cmJob* k = job("schedd1.6", "bob");
    EXPECT_EQ(bind("alice", {"schedd1.77.0"}, "schedd1.1.r"), RESERVATION_JOBSTEP_NOT_EXIST);
    // alice may use bob's reservation, but not bind bob's step.
    EXPECT_EQ(bind("alice", {step_of(k)->id().c_str()}, "schedd1.2.r"), RESERVATION_NO_PERMISSION);
    // Set by hand, since nothing really runs here; only an idle step may be bound.
    s->state = STATE_RUNNING;
    EXPECT_EQ(bind("alice", {s->id().c_str()}, "schedd1.1.r"), RESERVATION_JOBSTEP_NOT_IDLE);
    EXPECT_TRUE(s->reservationId.empty());
    // Put back to idle, so that the same step can now be bound and the state is shown to have been
    // the only obstacle.
    s->state = STATE_IDLE;
    ASSERT_EQ(bind("alice", {s->id().c_str()}, "schedd1.1.r"), 0);
    // Bound already as asked: nothing to do, no failure.
    EXPECT_EQ(bind("alice", {s->id().c_str()}, "schedd1.1.r"), 0);
    EXPECT_EQ(rmres("alice", {"schedd1.1.r"}), 0);  // lets the step go
}

}  // namespace

namespace {
// The steps that invade a reservation of node0 and node1 (set-up at
// T0 + 540): every step of the daemon is looked at by its nodes' machines,
// its state and its end; the preemptable ones are preempted by the
// reservation, the others named one a line.
class InvadingSteps : public ReservationRequests {
protected:
    // The collection is a single instance shared by all tests, so what a test left in it has to go
    // before the steps and machines it refers to do.
    void TearDown() override {
        {
            JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
            WriteGuard g(c.collection_lock(), "test");
            c.sets.toBePreempted.clear();
            for (auto it = c.sets.preemptPendingSet.begin(); it != c.sets.preemptPendingSet.end();) {
                // The set holds plain pointers: the object is deleted first, then its entry
                // erased, and erase supplies the next position because the old iterator is no
                // longer valid.
                delete *it;
                it = c.sets.preemptPendingSet.erase(it);
            }
        }
        ReservationRequests::TearDown();
    }
    // Uses EXPECT because a function that returns a value cannot use googletest's fatal ASSERT
    // macros. The callers assert that the result is not null.
    Ref<cmReservation> reserve() {
        EXPECT_EQ(mkres("alice", 1,
                        [](ZvMakeReservationParms& p) {
                            p.data_type = RESERVATION_BY_HOSTLIST;
                            p.host_list = {string("node0"), string("node1")};
                        }),
                  0);
        return rs_->find("schedd1.1.r");
    }
    // Puts a step straight onto a machine with the given state and end, without the intake.
    // `bound` writes the reservation id into the step directly, with no bind request.
    cmStep* on(const char* id, cmMachine* m, int state, int preemptable, time_t end, const char* bound = nullptr) {
        cmStep* s = step(id, schedd_, {m});
        s->state = state;
        s->preemptable = preemptable;
        s->expectedEndTime = end;
        if (bound) s->reservationId = bound;
        return s;
    }
    // The walk of a second reservations object whose preemptions are
    // recorded (a preemption itself needs a step that really runs).
    string invading(cmReservation* r) {
        ReservationHost h;
        h.preempt = [this](cmStep* s, const string& reservation, int method) {
            // The method is recorded as its number, so the expected strings end in 0 for suspend
            // and in 1 for vacate.
            preempted_.push_back(s->id().str() + " " + reservation.str() + " " + std::to_string(method));
        };
        Reservations mine(h);
        Reservations::Settings st = rs_->settings();
        // Takes over the current settings of rs_, so a test that changes the method or the switch
        // there changes this walk too.
        mine.set_settings(&st);
        UpdateQueuesLock q("test");
        return mine.preemptInvadingSteps(r);
    }
    std::vector<std::string> preempted_;
};

// One table holds a step for each reason to be preempted, named or passed over, and a single walk
// sees them all together.
TEST_F(InvadingSteps, PreemptablePreemptedOthersNamed) {
    Ref<cmReservation> r = reserve();
    ASSERT_TRUE(r);
    // After the set-up at T0 + 540, so a step with this end is still there when the machines are
    // needed.
    const time_t later = T0 + 1000;
    const struct {
        const char* id;
        int machine;
        int state;
        int preemptable;
        time_t end;
        const char* bound;
        bool preempted;
        bool named;
    } cases[] = {
        {"s.1.0", 0, STATE_RUNNING, 1, later, nullptr, true, false},
        {"s.2.0", 1, STATE_RUNNING, 0, later, nullptr, false, true},
        {"s.3.0", 2, STATE_RUNNING, 1, later, nullptr, false, false},         // not reserved
        {"s.4.0", 0, STATE_RUNNING, 1, T0 + 539, nullptr, false, false},      // ends before the set-up
        {"s.5.0", 1, STATE_RUNNING, 1, T0 + 540, nullptr, true, false},       // ends as it sets up
        {"s.6.0", 0, STATE_IDLE, 1, later, nullptr, false, false},            // not running
        {"s.7.0", 1, STATE_RUNNING, 0, later, "schedd1.1.r", false, false},   // its own
        {"s.8.0", 0, STATE_PENDING, 1, later, nullptr, true, false},
        {"s.9.0", 1, STATE_STARTING, 0, later, nullptr, false, true},
    };
    std::vector<cmStep*> made;
    for (const auto& c : cases) made.push_back(on(c.id, nodes_[(size_t)c.machine], c.state, c.preemptable, c.end, c.bound));
    const std::string text = invading(r.get()).str();
    // Built in table order from the rows marked as named, which gives "s.2.0" and "s.9.0", one a
    // line; the returned text must match it exactly.
    std::string named;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        if (c.named) named += std::string(c.id) + "\n";
        cmStep* s = made[i];
        EXPECT_EQ(s->preemptedBy.str() == "schedd1.1.r", c.preempted) << c.id;
        if (c.preempted) {
            // The end of the reservation, 600 + 300, is noted in the step as the end of what
            // preempted it.
            EXPECT_EQ(s->preemptorEndTime, T0 + 900) << c.id;
            EXPECT_EQ(s->preemptEvent, 0) << c.id;
        }
    }
    EXPECT_EQ(text, named);
    // By the cluster's default method (suspend), in the step path's order.
    EXPECT_EQ(preempted_, (std::vector<std::string>{"s.1.0 schedd1.1.r 0", "s.5.0 schedd1.1.r 0",
                                                     "s.8.0 schedd1.1.r 0"}));
}

// A start waiting in the collection planned onto the reservation's
// machines is taken out of the collection as preempted by it; one that is
// not preemptable, or planned elsewhere, waits on and is not named.
TEST_F(InvadingSteps, WaitingStartsOnTheMachinesAreTakenOut) {
    Ref<cmReservation> r = reserve();
    ASSERT_TRUE(r);
    // All three steps are idle, so the walk over running steps passes them by, and only their
    // entries in the collection can bring them in.
    cmStep* onto = on("t.1.0", nodes_[0], STATE_IDLE, 1, T0 + 1000);
    cmStep* fixed = on("t.2.0", nodes_[1], STATE_IDLE, 0, T0 + 1000);
    cmStep* away = on("t.3.0", nodes_[2], STATE_IDLE, 1, T0 + 1000);
    JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
    {
        // This lock is released before invading() is called; it is taken again further down for
        // looking at what is left.
        WriteGuard g(c.collection_lock(), "test");
        // Each start's planned resources taken, as its placement does.
        for (cmStep* s : {onto, fixed, away}) {
            auto* sc = new StartingCMStepContainer(s, PreemptResourcesTracker::TERMINATE);
            c.insertStartingCMStepContainer(sc);
            PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(sc, nullptr);
        }
    }
    EXPECT_EQ(invading(r.get()).str(), "");
    // The start never ran, so it is taken out of the collection without the preempt hook being
    // called.
    EXPECT_TRUE(preempted_.empty());
    WriteGuard g(c.collection_lock(), "test");
    EXPECT_EQ(c.findStartingStep(onto), c.startingEnd());
    EXPECT_EQ(onto->preemptedBy.str(), "schedd1.1.r");
    EXPECT_EQ(onto->preemptStepKind, 2);
    // Both that stay must be untouched by the reservation. The test then undoes its own insertion,
    // since the collection outlives it.
    for (cmStep* s : {fixed, away}) {
        auto pos = c.findStartingStep(s);
        ASSERT_NE(pos, c.startingEnd()) << s->id().str();
        EXPECT_EQ(s->preemptedBy.str(), "") << s->id().str();
        // Gives back what was taken when the start was inserted. This comes before the removal,
        // because the container is reached through pos.
        PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(*pos, nullptr);
        c.removeStartingCMStep(*pos, pos);
    }
}

// A preemptable step that cannot be suspended is neither preempted nor
// named while the method is suspend; another method takes it.
TEST_F(InvadingSteps, AStepThatCannotBeSuspendedIsLeftUnderSuspend) {
    Ref<cmReservation> r = reserve();
    ASSERT_TRUE(r);
    cmStep* rigid = on("s.1.0", nodes_[0], STATE_RUNNING, 1, T0 + 1000);
    rigid->suspendable = 0;
    cmStep* plain = on("s.2.0", nodes_[1], STATE_RUNNING, 1, T0 + 1000);
    // The first half relies on suspend being the method in force, so a changed default shows up
    // here and not as a puzzling difference below.
    ASSERT_EQ(rs_->settings().preempt_method, PREEMPT_SUSPEND);
    // Empty although s.1.0 stays on a reserved machine: the text names steps that are not
    // preemptable, and this one is.
    EXPECT_EQ(invading(r.get()).str(), "");
    EXPECT_EQ(preempted_, (std::vector<std::string>{"s.2.0 schedd1.1.r 0"}));
    EXPECT_EQ(rigid->preemptedBy.str(), "");
    EXPECT_EQ(plain->preemptedBy.str(), "schedd1.1.r");

    // The first walk marked this step as preempted. The mark and the record are cleared so that
    // the second walk starts afresh.
    plain->preemptedBy = "";
    preempted_.clear();
    Reservations::Settings st = rs_->settings();
    st.preempt_method = PREEMPT_VACATE;
    rs_->set_settings(&st);
    EXPECT_EQ(invading(r.get()).str(), "");
    // Vacating does not need a step that can be suspended, so now both are taken, each with method
    // 1.
    EXPECT_EQ(preempted_, (std::vector<std::string>{"s.1.0 schedd1.1.r 1", "s.2.0 schedd1.1.r 1"}));
}

// With the switch off, neither half of the work is done: the preemptable step is left alone and
// the other, which would otherwise be named, does not appear in the text.
TEST_F(InvadingSteps, SwitchedOffNothingIsPreemptedOrNamed) {
    Reservations::Settings st = rs_->settings();
    st.preempt_invading = false;
    rs_->set_settings(&st);
    Ref<cmReservation> r = reserve();
    ASSERT_TRUE(r);
    cmStep* a = on("s.1.0", nodes_[0], STATE_RUNNING, 1, T0 + 1000);
    on("s.2.0", nodes_[1], STATE_RUNNING, 0, T0 + 1000);
    EXPECT_EQ(invading(r.get()).str(), "");
    EXPECT_EQ(a->preemptedBy.str(), "");
    EXPECT_TRUE(preempted_.empty());
}
}  // namespace
