// The external start (84): the answer of the frame (-14 before the rights
// test whatever the requester), and the checks of the task layout, the
// windows' protocols, the usage records and the step's networks, on a step
// of one node and machines a and b.
#include <gtest/gtest.h>

#include "MachinesAndStepsFixture.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/SchedulerService.h"
#include "cm/daemon/StepQueues.h"
#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/RequestTable.h"
#include "cm/handlers/ExternalStart.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordServices.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/model/machine/ZvAdapter.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"
#include "zvapi/model/policy/PolicySpecs.h"

using namespace handlertest;

namespace {

class ExternalStart : public cmtest::MachinesAndSteps {
protected:
    void SetUp() override {
        register_policy_specifications();
        ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 30\nZORV_ADMIN = admin\n", "default: type = machine\n"));
        Machine::setAllocator(&cmMachine::alloccmMachine);
        ASSERT_TRUE(catcher_.ok());
        a_ = machine("a", 0);
        b_ = machine("b", 0);
        for (cmMachine* m : {a_, b_}) {
            MachineLock l(m, "test");
            m->add_adapter(new ZvSwitchAdapter(string("sn0")));
        }
        s_ = step("sched.1.0", a_, {});
    }
    // The step's one node: instances from 1 to `max`, `per` tasks each.
    void shape(int max, int per, int blocking = 0) {
        Node* n = s_->nodes.list().first()->element;
        n->minInstances = 1;
        n->maxInstances = max;
        while (n->tasks.count() > 0) n->tasks.clearList();
        auto* t = new Task;
        t->setNumTasks(per);
        n->addTask(t);
        s_->stepVars()->blockingKind = blocking;
    }
    std::vector<cmMachine*> list(const char* names) {
        std::vector<cmMachine*> out;
        for (const char* p = names; *p; ++p) out.push_back(*p == 'a' ? a_ : b_);
        return out;
    }
    int layout(const char* names, std::vector<string> protocols = {}, std::vector<string> subsystems = {}) {
        handlertest::RequestStream rs([](ZvStream&) {});
        StartCommand c(rs.stream(), nullptr);
        std::vector<string> adapters;
        // One adapter name a window: none when no protocols are given.
        const size_t m = std::strlen(names);
        size_t per = m ? protocols.size() / m : 0;
        for (size_t i = 0; i < m * per; ++i) adapters.push_back(adapter_);
        return c.verifyUsage(s_, list(names), adapters.empty() ? std::vector<string>{} : adapters, protocols,
                             subsystems);
    }

    string adapter_ = "sn0";
    cmMachine* a_ = nullptr;
    cmMachine* b_ = nullptr;
    cmStep* s_ = nullptr;
};

TEST_F(ExternalStart, TheInternalSchedulerAnswersMinusFourteenBeforeTheRights) {
    for (const char* who : {"alice", "admin"}) {
        RequestStream rs([](ZvStream& w) {
            auto p = Ref<ZvStartParms>::make("test", 0);
            p->step_id = "sched.1.0";
            p->machines.push_back("a");
            p->route(w);
        });
        rs.identify(who, 1000);
        coretest::LogCapture log(D_ALWAYS);
        CommandDriver<StartCommand>::run(rs.stream(), nullptr, const_cast<RequestEntry*>(c_.requests().row(84)));
        Thread::loseControl();
        EXPECT_EQ(rs.reply_int(), -14) << who;
        EXPECT_TRUE(log.contains("Internal scheduler on, can't start job.\n")) << who;
        EXPECT_FALSE(log.contains("not an adminstrator")) << who;
    }
}

TEST_F(ExternalStart, TaskLayoutTable) {
    struct Row {
        int max, per, blocking;
        const char* machines;
        int code;
    };
    const Row rows[] = {
        {4, 1, 0, "aabb", -13},  // two instances would share machine a
        {2, 2, 0, "aabb", 0},    // two instances of two initiators
        {3, 1, 0, "aba", -15},   // a again after b
        {2, 2, 0, "abab", -15},
        {1, 1, 0, "ab", -13},    // more tasks than the node takes
        {3, 1, 1, "aab", 0},     // packing: no contiguity test
        {2, 2, 2, "aabb", 0},    // blocks of two
        {2, 2, 2, "abab", -13},
    };
    for (const Row& r : rows) {
        shape(r.max, r.per, r.blocking);
        if (r.blocking == 2) s_->stepVars()->blockingFactor = 2;
        EXPECT_EQ(layout(r.machines), r.code) << r.machines << " max " << r.max << " per " << r.per;
    }
}

TEST_F(ExternalStart, WindowProtocolTable) {
    shape(2, 1);
    struct Row {
        std::vector<string> protocols, subsystems;
        int code;
        const char* line;
    };
    const Row rows[] = {
        {{"MPI", "MPI"}, {"US", "US"}, 0, ""},
        {{"MPI", "MPI_VTRQ"}, {"US", "US"}, -1, "has protocol MPI_VTRQ but previous tasks had protocol MPI"},
        {{"MPI", "MPI_VTRQ", "MPI", "MPI_VTRQ"}, {"US", "US", "US", "US"}, -25,
         "MPI_VTRQ cannot be specified with any other protocol"},
        {{"MPI", "mpi", "MPI", "mpi"}, {"IP", "ip", "IP", "ip"}, -23, "specified as both IP and User"},
        {{"MPI", "PVM", "MPI", "PVM"}, {"IP", "IP", "IP", "IP"}, -25, "PVM cannot be specified"},
        {{"TCP", "TCP"}, {"IP", "IP"}, -24, ""},
        {{"MPI", "MPI"}, {"xx", "xx"}, -26, "xx is an unrecognized protocol"},
        {{"MPI", "MPI"}, {"us", "us"}, 0, ""},
    };
    for (const Row& r : rows) {
        coretest::LogCapture log(D_ALWAYS);
        EXPECT_EQ(layout("ab", r.protocols, r.subsystems), r.code) << r.protocols[1].c_str();
        if (*r.line) {
            EXPECT_TRUE(log.contains(r.line)) << r.line << log.text();
        }
    }
    // An adapter the machine does not have.
    adapter_ = "nope";
    EXPECT_EQ(layout("ab", {"MPI", "MPI"}, {"US", "US"}), -21);
    // Protocols without an adapter per machine: a width of 0 is refused.
    handlertest::RequestStream rs([](ZvStream&) {});
    StartCommand c(rs.stream(), nullptr);
    EXPECT_EQ(c.verifyUsage(s_, list("ab"), {string("sn0")}, {string("MPI")}, {string("US")}), -22);
}

TEST_F(ExternalStart, UsageRecordsAndFabrics) {
    handlertest::RequestStream rs([](ZvStream&) {});
    StartCommand c(rs.stream(), nullptr);
    std::vector<Ref<ZvStartParms>> kept;
    auto parms = [&](std::vector<int64_t> ids, std::vector<string> types, std::vector<string> subs) -> ZvStartParms& {
        kept.push_back(Ref<ZvStartParms>::make("test", 0));
        ZvStartParms& p = *kept.back();
        p.network_ids = ids;
        p.network_types = types;
        p.subsystems = subs;
        for (size_t i = 0; i < ids.size(); ++i) {
            p.protocols.push_back("MPI");
            p.windows_per_instance.push_back(1);
            p.instances_per_task.push_back(1);
            p.exclusive.push_back(0);
        }
        return p;
    };
    struct Row {
        std::vector<string> types, subs;
        int code;
    };
    const Row rows[] = {
        {{"Switch"}, {"US"}, 0}, {{"token"}, {"US"}, -48}, {{"ethernet"}, {"tcp"}, -26}, {{"multilink"}, {"ip"}, 0},
    };
    for (const Row& r : rows) {
        std::vector<ZvNetworkUsage*> out;
        EXPECT_EQ(c.convertUsages(parms({7}, r.types, r.subs), out), r.code) << r.types[0].c_str();
        for (ZvNetworkUsage* u : out) delete u;
    }
    // Lists shorter than the network ids: refused, never read past.
    ZvStartParms& shorter = parms({7, 8}, {"switch", "switch"}, {"US", "US"});
    shorter.exclusive.pop_back();
    std::vector<ZvNetworkUsage*> none;
    EXPECT_EQ(c.convertUsages(shorter, none), -45);
    EXPECT_TRUE(none.empty());

    // A switch usage naming a fabric the cluster does not know: -47; id 0
    // (every switch network) passes.
    ZvCluster::set_networkid_list({11, 12});
    s_->adapterReqs.insert_last(new AdapterReq(string("sn_all"), string("MPI"), AdapterReq::US));
    for (uint64_t id : {uint64_t(99), uint64_t(0), uint64_t(12)}) {
        std::vector<ZvNetworkUsage*> us;
        ASSERT_EQ(c.convertUsages(parms({int64_t(id)}, {"switch"}, {"US"}), us), 0);
        uint64_t found = 0;
        EXPECT_EQ(c.verifyNetworkUsage(s_, list("a"), us, found), id == 99 ? -47 : 0) << id;
        for (ZvNetworkUsage* u : us) delete u;
    }
    // Two usages for one requirement: -45.
    std::vector<ZvNetworkUsage*> two;
    ASSERT_EQ(c.convertUsages(parms({11, 12}, {"switch", "switch"}, {"US", "US"}), two), 0);
    uint64_t found = 0;
    EXPECT_EQ(c.verifyNetworkUsage(s_, list("a"), two, found), -45);
    for (ZvNetworkUsage* u : two) delete u;
    ZvCluster::set_networkid_list({});
}

TEST_F(ExternalStart, MachineCheckTable) {
    s_->stepVars()->jobClass = "small";
    ClassRec* small;
    {
        WriteGuard g(record_services().classPath().lock(), "test", "classpath");
        small = record_services().classPath().do_get(const_cast<char*>("small"));
    }
    handlertest::RequestStream rs([](ZvStream&) {});
    StartCommand c(rs.stream(), nullptr);
    std::vector<cmMachine*> accepted;
    auto check = [&](cmMachine* m) {
        MachineLock l(m, "test");
        return c.check_mach(s_, m, accepted);
    };
    EXPECT_EQ(check(a_), -10);  // not on the server path
    a_->flags |= cmMachine::on_serverpath;
    EXPECT_EQ(check(a_), -11);  // no run class of the step's class
    RunClassRec* rc;
    {
        MachineLock l(a_, "test");
        rc = a_->get_runclass(small);
        rc->max_count = 1;
    }
    // Starters without a limit (-1): accepted.
    EXPECT_EQ(check(a_), 0);
    ASSERT_EQ(accepted.size(), 1u);
    {
        MachineLock l(a_, "test");
        rc->count.increaseReal(1);
    }
    coretest::LogCapture log(D_ALWAYS);
    EXPECT_EQ(check(a_), -11);  // its initiators in use
    EXPECT_TRUE(log.contains("count 1 max_count 1.\n")) << log.text();
    EXPECT_TRUE(log.contains("Initiator for class small not available on machine a.\n"));
    EXPECT_EQ(accepted.size(), 1u);
}

// A scheduler of the external kind whose adapters answer as told.
struct AdaptersAnswer : SchedulerService {
    int kind() const override { return SCHEDULER_API; }
    bool adapters_can_serve(cmStep*, Node*, cmMachine*) override { return serve; }
    bool serve = true;
};

// The resume of a system-preempted step: refused by the adapters (-12) or
// not on the system-preempted queue (-5), it leaves the step as it was:
// Preempted, on that queue (or off it), its machine's preempted
// initiators unchanged, and no resume order sent.
TEST_F(ExternalStart, RefusedResumeLeavesTheStepAsItWas) {
    AdaptersAnswer sched;
    SchedulerService* saved = set_running_scheduler(&sched);
    cmStep* s = step("sched.2.0", a_, {a_});
    s->adapterReqs.insert_last(new AdapterReq(string("sn0"), string("MPI"), AdapterReq::US));
    {
        WriteGuard g(update_queues_lock(), "test", "Update Queues");
        s->changeState(STATE_PREEMPTED);
    }
    s->stepMarks |= cmStep::MARK_QUEUED;
    s->stepVars()->jobClass = "small";
    ClassRec* small;
    {
        WriteGuard g(record_services().classPath().lock(), "test", "classpath");
        small = record_services().classPath().do_get(const_cast<char*>("small"));
    }
    {
        MachineLock l(a_, "test");
        a_->flags |= cmMachine::on_serverpath;
        a_->get_runclass(small)->max_count = 1;  // starters without a limit
        a_->preempted_initiators = 3;
    }
    StepQueues& q = c_.requests().row(84)->context->queues();
    auto resume = [&] {
        RequestStream rs([](ZvStream& w) {
            auto p = Ref<ZvStartParms>::make("test", 0);
            p->step_id = "sched.2.0";
            p->route(w);
        });
        rs.identify("admin", 1000);
        CommandDriver<StartCommand>::run(rs.stream(), nullptr, const_cast<RequestEntry*>(c_.requests().row(84)));
        Thread::loseControl();
        return rs.reply_int();
    };
    {
        WriteGuard g(update_queues_lock(), "test", "Update Queues");
        q.enqueue_systempreempted(s);
    }
    sched.serve = false;
    coretest::LogCapture log(D_ALWAYS);
    EXPECT_EQ(resume(), -12);
    EXPECT_TRUE(log.contains("the adapters of machine a cannot serve step sched.2.0 now.")) << log.text();
    EXPECT_EQ(s->state, STATE_PREEMPTED);
    EXPECT_EQ(a_->preempted_initiators, 3);
    {
        WriteGuard g(update_queues_lock(), "test", "Update Queues");
        // Still on the system-preempted queue: taken off here, once.
        EXPECT_EQ(q.dequeue_systempreempted(s), 1);
        EXPECT_EQ(q.dequeue_systempreempted(s), 0);
    }
    EXPECT_EQ(resume(), -5);
    EXPECT_EQ(s->state, STATE_PREEMPTED);
    EXPECT_EQ(a_->preempted_initiators, 3);
    for (const std::string& o : orders()) EXPECT_NE(o.rfind("96", 0), 0u) << o;

    // Served: Resume Pending, and the resume order sent.
    {
        WriteGuard g(update_queues_lock(), "test", "Update Queues");
        q.enqueue_systempreempted(s);
    }
    sched.serve = true;
    s->classRec = small;
    EXPECT_EQ(resume(), 0);
    EXPECT_EQ(s->state, STATE_RESUME_PENDING);
    bool sent = false;
    for (const std::string& o : orders()) sent = sent || o.rfind("96", 0) == 0;
    EXPECT_TRUE(sent);
    set_running_scheduler(saved);
}

}  // namespace
