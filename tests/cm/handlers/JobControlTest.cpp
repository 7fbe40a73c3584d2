// The job-control requests on the daemon's own queues: steps of alice and
// bob filed as a schedd's new jobs; each request sent as a command would
// send it, through its row, and answered as the command reads it.
//   - the selection: names given twice act once, missing names are logged;
//   - hold and release by the flag table, rights and the daemon's kind 2;
//   - cancel: Remove Pending with order 133, refused whole whatever the
//     order of the names;
//   - priority: the clamp table, a value out of range refused;
//   - favour: the favoured step first in its class-group queue;
//   - preempt: the administrator test, methods without an action, and the
//     terminate mode of each method.
#include <gtest/gtest.h>

#include <algorithm>

#include "MachinesAndStepsFixture.h"
#include "cm/daemon/CmServices.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/RequestTable.h"
#include "cm/handlers/HoldCancel.h"
#include "cm/handlers/PreemptRequests.h"
#include "cm/handlers/PrioFavour.h"
#include "cm/handlers/ScheddReport.h"
#include "cm/handlers/StepOrders.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/UpdateQueues.h"
#include "cm/scheduler/Install.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/job/Credential.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/model/job/Node.h"

using namespace handlertest;

namespace {

class JobControl : public cmtest::MachinesAndSteps {
protected:
    void SetUp() override {
        ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 30\nZORV_ADMIN = admin\n",
                                "default: type = machine\nschedd1: type = machine\n    schedd_runs_here = true\n"
                                "small: type = class\nalice: type = user\n    default_class = small\n"
                                "bob: type = user\n    default_class = small\nstaff: type = group\n"));
        Machine::setAllocator(&cmMachine::alloccmMachine);
        ASSERT_TRUE(catcher_.ok());
        schedd_ = machine("schedd1", cmMachine::schedd_up);
        c_.services.handlers.fill(&step_orders_);
    }
    void TearDown() override {
        {
            UpdateQueuesLock q("test");
            for (cmJob* j : jobs_) {
                std::vector<cmStep*> steps;
                UiList<Step>::cursor_t c = nullptr;
                for (Step* x = j->steps().list().next(c); x; x = j->steps().list().next(c)) {
                    x->get_ref("test");
                    steps.push_back(static_cast<cmStep*>(x));
                }
                for (cmStep* s : steps) {
                    c_.queues.dequeue_step(s);
                    if (AuxClassRec* uc = s->userClassRec) {
                        uc->queued_steps.remove(s);
                        uc->not_queued_steps.remove(s);
                    }
                    if (AuxClassRec* gc = s->groupClassRec) {
                        gc->queued_steps.remove(s);
                        gc->not_queued_steps.remove(s);
                    }
                    schedd_->schedd_steppath.dequeue(const_cast<char*>(s->id().c_str()));
                    c_.paths.global_steppath.dequeue(const_cast<char*>(s->id().c_str()));
                }
                c_.paths.jobpath.dequeue(const_cast<char*>(j->name().c_str()));
                for (cmStep* s : steps) s->rel_ref("test");
            }
        }
        for (cmJob* j : jobs_) j->rel_ref("test");
        MachinesAndSteps::TearDown();
        c_.services.handlers.fill(nullptr);
    }

    // A job of `owner` with `n` Idle steps, filed as new jobs are.
    cmJob* job(const char* name, const char* owner, int n = 1, unsigned vars_flags = 0) {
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
        for (int i = 0; i < n; ++i) {
            auto* s = new cmStep;
            s->number = i;
            j->steps().addStep(s);
            s->createId();
            s->stepVars()->group = "staff";
            s->stepVars()->jobClass = "small";
            s->stepVars()->flags |= vars_flags;
            s->stepVars()->limits[LIMIT_WALL_CLOCK].hard = 3600;
            auto* node = new Node;
            auto* task = new Task;
            task->setNumTasks(1);
            node->addTask(task);
            s->addNode(node);
        }
        SimpleVector<cmJob*> list(0, 5);
        list.insert(j);
        {
            UpdateQueuesLock q("test");  // as the dispatch thread files them
            c_.intake.process_received_steps(list);
        }
        jobs_.push_back(j);
        return j;
    }
    cmStep* step(const char* id) {
        Ref<cmStep> s = find_step(id, "test", nullptr);
        return s.get();  // the daemon's index keeps it
    }

    // Sends request `number` as `user` with the parameters; the answer
    // (-999: none).
    template <class T, class P>
    int send(int number, const char* user, std::function<void(P&)> fill) {
        RequestStream rs([&](ZvStream& w) {
            auto p = Ref<P>::make("test", 0);
            fill(*p);
            p->route(w);
        });
        rs.identify(user, std::string(user) == "root" ? 0 : 1000);
        CommandDriver<T>::run(rs.stream(), nullptr, const_cast<RequestEntry*>(c_.requests().row(number)));
        Thread::loseControl();
        return rs.reply_int();
    }
    int hold(const char* user, int type, std::vector<const char*> steps, int kind = 0) {
        return send<HoldCommand, ZvHoldParms>(40, user, [&](ZvHoldParms& h) {
            h.cmd_type = kind;
            h.hold_type = type;
            for (const char* s : steps) h.steplist.insert(s);
        });
    }
    int cancel(const char* user, std::vector<const char*> steps, std::vector<const char*> jobs = {}) {
        return send<RemoveCommand, ZvCancelParms>(39, user, [&](ZvCancelParms& c) {
            for (const char* s : steps) c.steplist.insert(s);
            for (const char* j : jobs) c.joblist.insert(j);
        });
    }
    int prio(const char* user, int kind, int value, std::vector<const char*> steps, std::vector<const char*> jobs = {}) {
        return send<PrioCommand, ZvPrioParms>(38, user, [&](ZvPrioParms& p) {
            p.prio_type = kind;
            p.prio_value = value;
            for (const char* s : steps) p.steplist.insert(s);
            for (const char* j : jobs) p.joblist.insert(j);
        });
    }
    int hold_with(const char* user, std::function<void(ZvHoldParms&)> f) {
        return send<HoldCommand, ZvHoldParms>(40, user, f);
    }
    int favor_job(const char* user, std::function<void(ZvFavorjobParms&)> f) {
        return send<OrderJobCommand, ZvFavorjobParms>(42, user, f);
    }
    int favor_user(const char* user, std::function<void(ZvFavoruserParms&)> f) {
        return send<OrderUserCommand, ZvFavoruserParms>(41, user, f);
    }
    int preempt(const char* user, std::function<void(ZvPreemptParms&)> f) {
        return send<PreemptJobInboundTransaction, ZvPreemptParms>(95, user, f);
    }
    int run_scheduler(const char* user) {
        return send<RunSchedulerInboundTransaction, CmdParms>(134, user, [](CmdParms&) {});
    }
    int daemon_info(const char* user, int kinds = 0) {
        return send<DaemonInfoInboundTransaction, ZvDaemonInfoParms>(82, user,
                                                                      [kinds](ZvDaemonInfoParms& p) { p.data_kinds = kinds; });
    }
    // The orders the schedd got, each "<number> <step>".
    std::vector<std::string> sent() { return orders(); }
    static size_t count(const std::vector<std::string>& v, const std::string& x) {
        return size_t(std::count(v.begin(), v.end(), x));
    }
    // The schedd got `n` orders `x` (waited for while fewer came).
    size_t got(const std::string& x, size_t n) {
        size_t have = 0;
        coretest::eventually([&] { return (have = count(sent(), x)) >= n; }, std::chrono::seconds(5));
        return have;
    }

    cmMachine* schedd_ = nullptr;
    std::vector<cmJob*> jobs_;
    StepOrders step_orders_;
};

TEST_F(JobControl, HoldAndReleaseByTheFlagTable) {
    job("schedd1.1", "alice");
    cmStep* s = step("schedd1.1.0");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->state, STATE_IDLE);
    struct Row {
        const char* who;
        int type;
        int answer;
        unsigned flags;  // the hold flags after
        int state;
        const char* line;  // logged, or ""
    };
    const Row rows[] = {
        {"alice", ZvHoldParms::HOLD_USER, 0, 0x10, STATE_HOLD, ""},
        {"alice", ZvHoldParms::HOLD_USER, 0, 0x10, STATE_HOLD, "Step schedd1.1.0 already on user hold\n"},
        {"alice", ZvHoldParms::HOLD_SYSTEM, -1, 0x10, STATE_HOLD, "User alice cannot place steps in system hold\n"},
        {"admin", ZvHoldParms::HOLD_SYSTEM, 0, 0x18, STATE_HOLD, ""},
        {"admin", ZvHoldParms::HOLD_SYSTEM, 0, 0x18, STATE_HOLD, "Step schedd1.1.0 already on system hold\n"},
        // The owner's release clears the user hold only; the step stays held.
        {"alice", ZvHoldParms::HOLD_RELEASE, 0, 0x08, STATE_HOLD, ""},
        // Without a user hold the owner may not lift the system hold.
        {"alice", ZvHoldParms::HOLD_RELEASE, 0, 0x08, STATE_HOLD,
         "User alice cannot release step schedd1.1.0 from system hold\n"},
        {"admin", ZvHoldParms::HOLD_RELEASE, 0, 0x00, STATE_IDLE, ""},
        {"alice", ZvHoldParms::HOLD_RELEASE, 0, 0x00, STATE_IDLE, "Step schedd1.1.0 not on hold\n"},
        // Another user's step: refused.
        {"bob", ZvHoldParms::HOLD_USER, -1, 0x00, STATE_IDLE, "User bob cannot hold or release step schedd1.1.0\n"},
        // An unknown type gets no answer.
        {"alice", 4, -999, 0x00, STATE_IDLE, "Unknown hold command type\n"},
        {"alice", -1, -999, 0x00, STATE_IDLE, "Unknown hold command type\n"},
    };
    for (const Row& r : rows) {
        coretest::LogCapture log(D_ALWAYS);
        EXPECT_EQ(hold(r.who, r.type, {"schedd1.1.0"}), r.answer) << r.who << " " << r.type;
        EXPECT_EQ(s->flags & 0x801a, r.flags) << r.who << " " << r.type;
        EXPECT_EQ(s->state, r.state) << r.who << " " << r.type;
        if (*r.line) { EXPECT_TRUE(log.contains(r.line)) << r.line << log.text(); }
    }
    // Flags orders went out (a later one may take an unsent one's place).
    EXPECT_GE(got("4 schedd1.1.0", 1), 1u);
}

TEST_F(JobControl, TheMoveHoldIsClearedOnlyForADaemon) {
    job("schedd1.2", "alice");
    cmStep* s = step("schedd1.2.0");
    {
        UpdateQueuesLock q("test");
        c_.queues.dequeue_step(s);
        s->flags |= 0x2;
        c_.queues.enqueue_step(s);
    }
    // Kind 2 from a user: no privilege; the owner's release finds no hold
    // of its own and may not lift a system hold.
    EXPECT_EQ(hold("alice", ZvHoldParms::HOLD_RELEASE_MOVE, {"schedd1.2.0"}, 2), 0);
    EXPECT_EQ(s->flags & 0x2, 0x2u);
    // From root, the daemons' user: cleared.
    EXPECT_EQ(hold("root", ZvHoldParms::HOLD_RELEASE_MOVE, {"schedd1.2.0"}, 2), 0);
    EXPECT_EQ(s->flags & 0x2, 0u);
    EXPECT_EQ(s->state, STATE_IDLE);
}

// A hold of a scale-across step deletes the clusters' states of its
// distribution; a release keeps them, and a step that is not scale-across
// has none to lose.
TEST_F(JobControl, AHeldScaleAcrossStepLosesItsClustersStates) {
    struct Row {
        const char* job;
        unsigned vars_flags;
        const char* who;
        int type;
        size_t entries;  // left after the request
    };
    const Row rows[] = {
        {"schedd1.40", StepVars::SCALE_ACROSS, "alice", ZvHoldParms::HOLD_USER, 0},
        {"schedd1.41", StepVars::SCALE_ACROSS, "admin", ZvHoldParms::HOLD_SYSTEM, 0},
        {"schedd1.42", StepVars::SCALE_ACROSS, "alice", ZvHoldParms::HOLD_RELEASE, 2},
        {"schedd1.43", 0, "alice", ZvHoldParms::HOLD_USER, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.job);
        job(r.job, "alice", 1, r.vars_flags);
        const std::string id = std::string(r.job) + ".0";
        cmStep* s = step(id.c_str());
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(bool(s->scaleAcrossData), r.vars_flags != 0);
        if (r.type == ZvHoldParms::HOLD_RELEASE) { ASSERT_EQ(hold("alice", ZvHoldParms::HOLD_USER, {id.c_str()}), 0); }
        if (s->scaleAcrossData) {
            ScaleAcrossClusterStates& d = s->scaleAcrossData->distribution;
            d.clusters.push_back(new StepCluster(nullptr, ScaleAcross::RECEIVED));
            d.clusters.push_back(new StepCluster(nullptr, ScaleAcross::SENT));
        }
        coretest::LogCapture log(D_SCHEDD);
        EXPECT_EQ(hold(r.who, r.type, {id.c_str()}), 0);
        if (s->scaleAcrossData) { EXPECT_EQ(s->scaleAcrossData->distribution.clusters.size(), r.entries); }
        EXPECT_EQ(log.contains("SA: release resources for step " + id + ", ZV_HOLD_USER\n"),
                  r.vars_flags != 0 && r.type != ZvHoldParms::HOLD_RELEASE)
            << log.text();
    }
}

TEST_F(JobControl, AStepNamedTwiceIsHeldOnce) {
    job("schedd1.3", "alice", 2);
    coretest::LogCapture log(D_ALWAYS);
    EXPECT_EQ(hold_with("alice", [](ZvHoldParms& h) {
                  h.steplist.insert("schedd1.3.0");
                  h.steplist.insert("schedd1.3.0");
                  h.joblist.insert("schedd1.3");
              }),
              0);
    EXPECT_FALSE(log.contains("already on user hold")) << log.text();
    EXPECT_EQ(step("schedd1.3.0")->flags & 0x10, 0x10u);
    EXPECT_EQ(step("schedd1.3.1")->flags & 0x10, 0x10u);
}

TEST_F(JobControl, SelectionLogsWhatIsMissing) {
    job("schedd1.4", "alice");
    struct Case {
        std::function<void(ZvHoldParms&)> fill;
        const char* line;
    };
    const Case cases[] = {
        {[](ZvHoldParms& h) { h.joblist.insert("schedd1.99"); }, "Job schedd1.99 does not exist\n"},
        {[](ZvHoldParms& h) { h.steplist.insert("schedd1.4.7"); }, "Step schedd1.4.7 does not exist\n"},
        {[](ZvHoldParms& h) {
             h.hostlist.insert("");
             h.hostlist.insert("schedd1");
         },
         "No hosts in the hostlist\n"},
        {[](ZvHoldParms&) {}, "Unknown hold command type\n"},
    };
    for (const Case& c : cases) {
        coretest::LogCapture log(D_ALWAYS);
        EXPECT_EQ(hold_with("alice", c.fill), 0) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line << log.text();
    }
    EXPECT_EQ(step("schedd1.4.0")->flags & 0x10, 0u);
    // A user list with a host list: only jobs of a listed schedd.
    EXPECT_EQ(hold_with("alice", [](ZvHoldParms& h) {
                  h.userlist.insert("alice");
                  h.hostlist.insert("elsewhere");
              }),
              0);
    EXPECT_EQ(step("schedd1.4.0")->flags & 0x10, 0u);
    EXPECT_EQ(hold_with("alice", [](ZvHoldParms& h) {
                  h.userlist.insert("alice");
                  h.userlist.insert("alice");
                  h.hostlist.insert("schedd1");
              }),
              0);
    EXPECT_EQ(step("schedd1.4.0")->flags & 0x10, 0x10u);
}

TEST_F(JobControl, CancelMovesStepsToRemovePendingWithTheTerminateOrder) {
    job("schedd1.5", "alice", 2);
    EXPECT_EQ(cancel("alice", {"schedd1.5.0", "schedd1.5.0"}), 0);
    EXPECT_EQ(step("schedd1.5.0")->state, STATE_REMOVE_PENDING);
    EXPECT_EQ(step("schedd1.5.1")->state, STATE_IDLE);
    EXPECT_EQ(got("133 schedd1.5.0", 1), 1u) << "one order for a step named twice";
    // Completed or removed: logged, answered 0.
    coretest::LogCapture log(D_ALWAYS);
    EXPECT_EQ(cancel("alice", {"schedd1.5.0"}), 0);
    EXPECT_TRUE(log.contains("Step schedd1.5.0 is completed or removed\n"));
    EXPECT_EQ(cancel("alice", {}, {"schedd1.77"}), 0);
    EXPECT_TRUE(log.contains("Job schedd1.77 does not exist\n"));
    // Nothing named: no answer.
    EXPECT_EQ(cancel("alice", {}), -999);
}

TEST_F(JobControl, ACancelNamingAnotherUsersStepIsRefusedInEitherOrder) {
    job("schedd1.6", "alice");
    job("schedd1.7", "bob");
    for (auto names : {std::vector<const char*>{"schedd1.7.0", "schedd1.6.0"},
                       std::vector<const char*>{"schedd1.6.0", "schedd1.7.0"}}) {
        coretest::LogCapture log(D_ALWAYS);
        EXPECT_EQ(cancel("alice", names), -1);
        EXPECT_TRUE(log.contains("User alice cannot remove step schedd1.7.0\n"));
        EXPECT_EQ(step("schedd1.6.0")->state, STATE_IDLE);
        EXPECT_EQ(step("schedd1.7.0")->state, STATE_IDLE);
    }
    // The administrator may.
    EXPECT_EQ(cancel("admin", {"schedd1.6.0", "schedd1.7.0"}), 0);
    EXPECT_EQ(step("schedd1.7.0")->state, STATE_REMOVE_PENDING);
}

TEST_F(JobControl, PriorityClampTable) {
    job("schedd1.8", "alice");
    cmStep* s = step("schedd1.8.0");
    struct Row {
        int start, kind, value, answer, after;
    };
    const Row rows[] = {
        {50, ZvPrioParms::PRIO_ABSOLUTE, 40, 0, 40},  {50, ZvPrioParms::PRIO_ABSOLUTE, 100, 0, 100},
        {50, ZvPrioParms::PRIO_ABSOLUTE, 0, 0, 0},    {50, ZvPrioParms::PRIO_ABSOLUTE, 150, -1, 50},
        {50, ZvPrioParms::PRIO_ABSOLUTE, -5, -1, 50}, {10, ZvPrioParms::PRIO_RELATIVE, -20, 0, 0},
        {90, ZvPrioParms::PRIO_RELATIVE, 30, 0, 100}, {90, ZvPrioParms::PRIO_RELATIVE, 2147483647, 0, 100},
        {10, ZvPrioParms::PRIO_RELATIVE, -2147483647, 0, 0}, {50, 2, 1, -999, 50},
        {50, -1, 1, -999, 50},
    };
    // The priority order reads the value under the step's lock.
    auto set = [s](int v) {
        StepLock l(*s, "test");
        s->stepVars()->userPriority = v;
    };
    auto value = [s] {
        StepLock l(*s, "test", StepLock::READ);
        return s->stepVars()->userPriority;
    };
    for (const Row& r : rows) {
        set(r.start);
        EXPECT_EQ(prio("alice", r.kind, r.value, {"schedd1.8.0"}), r.answer) << r.kind << " " << r.value;
        EXPECT_EQ(value(), r.after) << r.kind << " " << r.value;
    }
    // Named by its job and its id: the amount is added once.
    set(50);
    EXPECT_EQ(prio("alice", ZvPrioParms::PRIO_RELATIVE, 10, {"schedd1.8.0"}, {"schedd1.8"}), 0);
    EXPECT_EQ(value(), 60);
    // Another user's step: -1, unchanged; nothing named: -1.
    EXPECT_EQ(prio("bob", ZvPrioParms::PRIO_ABSOLUTE, 1, {"schedd1.8.0"}), -1);
    EXPECT_EQ(value(), 60);
    EXPECT_EQ(prio("alice", ZvPrioParms::PRIO_ABSOLUTE, 1, {"schedd1.nosuch.0"}), -1);
    EXPECT_GE(got("5 schedd1.8.0", 1), 1u);
}

TEST_F(JobControl, AFavouredStepLeadsItsClassGroupQueue) {
    job("schedd1.9", "alice", 3);
    cmStep* last = step("schedd1.9.2");
    AuxClassRec* gc = last->groupClassRec;
    ASSERT_NE(gc, nullptr);
    ASSERT_NE(gc->queued_steps.first(), last);
    EXPECT_EQ(favor_job("alice", [](ZvFavorjobParms& f) { f.steplist.insert("schedd1.9.2"); }),
              -1)
        << "administrators only";
    EXPECT_EQ(favor_job("admin", [](ZvFavorjobParms& f) { f.steplist.insert("schedd1.9.2"); }),
              0);
    EXPECT_TRUE(last->flags & Step::FAVORED);
    EXPECT_EQ(gc->queued_steps.first(), last);
    EXPECT_EQ(got("4 schedd1.9.2", 1), 1u) << ::testing::PrintToString(sent());
    // An unknown flag is refused before anything changes.
    EXPECT_EQ(favor_job("admin", [](ZvFavorjobParms& f) {
                  f.favor_type = 5;
                  f.steplist.insert("schedd1.9.2");
              }),
              -1);
    EXPECT_TRUE(last->flags & Step::FAVORED);
    // Favouring a user never seen makes its record, marked.
    EXPECT_EQ(favor_user("admin", [](ZvFavoruserParms& f) { f.userlist.insert("carol"); }),
              0);
    UserRec* carol = c_.queues.do_get_user("carol");
    EXPECT_TRUE(carol->limit_flags & UserRec::FAVORED_USER);
    coretest::LogCapture log(D_ALWAYS);
    EXPECT_EQ(favor_user("admin", [](ZvFavoruserParms& f) {
                  f.userlist.insert("alice");
                  f.userlist.insert("alice");
              }),
              0);
    EXPECT_TRUE(log.contains("User alice already ordered\n"));
    EXPECT_TRUE(last->userRec->limit_flags & UserRec::FAVORED_USER);
}

TEST_F(JobControl, PreemptRefusalsAndMethods) {
    job("schedd1.10", "alice");
    struct Case {
        const char* who;
        int type, method, answer;
        const char* line;
    };
    const Case cases[] = {
        {"alice", 0, 0, -1, "Zorvane administrator must issue PREEMPT command\n"},
        {"admin", 0, 5, -1, "Unknown preempt method 5.\n"},
        {"admin", 2, -1, -1, "Unknown preempt method -1.\n"},
        {"admin", 3, 0, -1, "Unknown preempt type 3.\n"},
        {"admin", 0, 0, 0, "cannot preempt this step.\n"},   // an Idle step
        {"admin", 1, 0, 0, "Step schedd1.10.0 found not preempted by Resume command.\n"},
    };
    for (const Case& c : cases) {
        coretest::LogCapture log(D_ALWAYS);
        EXPECT_EQ(preempt(c.who,
                                                                     [&](ZvPreemptParms& p) {
                                                                         p.preempt_type = c.type;
                                                                         p.method = c.method;
                                                                         p.step_id = "schedd1.10.0";
                                                                     }),
                  c.answer)
            << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line << log.text();
    }
    EXPECT_EQ(step("schedd1.10.0")->state, STATE_IDLE);
    // The terminate modes of the methods (133's mode: 0 remove, 1 vacate,
    // 2 vacate and user hold, 3 vacate and system hold).
    const int modes[] = {-1, 1, 0, 3, 2, -1};
    for (int m = 0; m <= 5; m++) EXPECT_EQ(PreemptJobInboundTransaction::terminate_mode(m), modes[m]) << m;
}

TEST_F(JobControl, RunSchedulerAnswers) {
    EXPECT_EQ(run_scheduler("alice"), -7);
    EXPECT_EQ(run_scheduler("admin"), -4);
    coretest::LogCapture log(D_ALWAYS);
    EXPECT_EQ(daemon_info("alice"), -999);
    EXPECT_TRUE(log.contains("DAEMON_INFO: Request for unknown data type.\n"));
}

// The daemon information: no answer; the analysis, the collection (under
// D_SCHED), the global step path with each step's mark and the inventory,
// in that order.
TEST_F(JobControl, DaemonInformationPrintsInOrder) {
    // The tracker's analysis reads the machines through the planner, which
    // the daemon's scheduler install gives its daemon.
    cmscheduler::install(c_.context());
    job("schedd1.50", "alice");
    coretest::LogCapture log(D_ALWAYS);
    // A user who is not an administrator sees nothing printed.
    EXPECT_EQ(daemon_info("alice", ZvDaemonInfoParms::DAEMON_INFO), -999);
    EXPECT_TRUE(log.contains("alice has no permissions to issue DaemonInfo command\n")) << log.text();
    EXPECT_FALSE(log.contains("BF PR: inventory, START\n"));
    log.clear();
    EXPECT_EQ(daemon_info("admin", ZvDaemonInfoParms::DAEMON_INFO), -999);
    const std::string t = log.text();
    size_t at = 0;
    for (const char* line : {"DAEMON_INFO: Got request for daemon info.\n", "BF PR: global_step_path:\n", "BF PR:   - schedd1.50.0(r) Idle\n",
                             "BF PR: end of global_step_path\n", "BF PR: inventory, START\n",
                             "BF PR: inventory, ClassRec ::name                      = [small]\n",
                             "BF PR: inventory, UserRec  ::name                      = [alice]\n",
                             "BF PR: inventory, V0: TIME = ", "BF PR: inventory, virtual space = V0..0\n"}) {
        size_t next = t.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << t;
        at = next;
    }
}

// The job map stands in for the priority and flags orders of a step that
// the main cluster distributed to this local cluster; any other step's
// schedd gets the step order.
struct JobMapScaleAcross : ScaleAcrossService {
    bool local_cluster() override { return local; }
    bool queue_job_map(cmStep* s) override {
        maps.push_back(s->id().str());
        return true;
    }
    bool local = false;
    std::vector<std::string> maps;
};

// The step orders as they are queued, none sent.
struct OrderCatchingSubsystems : CmStepSubsystems {
    using CmStepSubsystems::CmStepSubsystems;
    void queue_step_order(cmStep* s, cmMachine*, OutboundTransAction* t) override {
        orders.push_back(std::to_string(t->command()) + " " + (s ? s->id().str() : std::string("-")));
        t->free_if_unheld();
    }
    std::vector<std::string> orders;
};

TEST_F(JobControl, ADistributedStepOnALocalClusterGetsTheJobMap) {
    struct Row {
        const char* job;
        bool distributed, local;
        int request;  // 38 priority, 42 favour job
        bool map;     // the job map, not the step order
    };
    const Row rows[] = {
        {"schedd1.60", true, true, 38, true},   {"schedd1.61", true, true, 42, true},
        {"schedd1.62", true, false, 38, false}, {"schedd1.63", false, true, 38, false},
        {"schedd1.64", false, true, 42, false}, {"schedd1.65", true, false, 42, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.job);
        job(r.job, "alice", 1, r.distributed ? static_cast<unsigned>(StepVars::DISTRIBUTED) : 0u);
        const std::string id = std::string(r.job) + ".0";
        JobMapScaleAcross sa;
        sa.local = r.local;
        OrderCatchingSubsystems catching(c_.queues, c_.dispatch.work_pending);
        install_step_subsystems(&catching);
        {
            ScopedService<ScaleAcrossService> scope(&sa);
            if (r.request == 38) {
                EXPECT_EQ(prio("alice", ZvPrioParms::PRIO_ABSOLUTE, 40, {id.c_str()}), 0);
            } else {
                EXPECT_EQ(favor_job("admin", [&](ZvFavorjobParms& f) { f.steplist.insert(id.c_str()); }), 0);
            }
        }
        install_step_subsystems(&c_.step_subsystems_);
        const std::string order = (r.request == 38 ? "5 " : "4 ") + id;
        EXPECT_EQ(count(catching.orders, order), r.map ? 0u : 1u) << ::testing::PrintToString(catching.orders);
        EXPECT_EQ(sa.maps, r.map ? std::vector<std::string>{id} : std::vector<std::string>{});
    }
}

}  // namespace
