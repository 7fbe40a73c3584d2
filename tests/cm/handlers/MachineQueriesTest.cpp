// The machine query (32) and the cluster query (18): which machines each
// flags value sends, the answer's form and route flag, refusals, and that
// the cluster object carries nothing secret.
#include <algorithm>
#include <atomic>
#include <map>

#include "../records/SchedulerKindSupport.h"
#include "MachinesAndStepsFixture.h"
#include "cm/handlers/MachineQueries.h"
#include "cm/records/RecordServices.h"
#include "cm/records/UpdateQueues.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/machine/MachineRouter.h"
#include "zvapi/model/machine/ZvClusterStatus.h"
#include "zvapi/model/policy/QueryParms.h"

using namespace handlertest;

namespace {

RequestStream query(int flags, std::vector<const char*> hosts = {}, const char* claimed = "") {
    return RequestStream([&](ZvStream& s) {
        auto q = Ref<QueryParms>::make("test", 0);
        q->user_name = claimed;
        q->query_flags = flags;
        for (const char* h : hosts) q->hostlist.insert(h);
        Element* e = q.get();
        s.route(e);
    });
}

// The machines of a machine query's answer by name ("group/name" for those
// sent in a group), and its ending integer; false when the form is broken.
bool read_answer(RequestStream& rs, std::vector<std::string>& names, int& ending) {
    auto r = rs.reply();
    std::vector<MachineRouter::Received> got;
    if (!MachineRouter::read_machines(*r, got)) return false;
    for (auto& g : got)
        names.push_back(g.group.empty() ? g.machine->name().str() : g.group.str() + "/" + g.machine->name().str());
    return r->route(ending) != 0;
}

// Records the route flag its machines are encoded under.
std::atomic<unsigned> encoded_under{0};
class RecordingMachine : public cmMachine {
public:
    int encode(ZvStream& s) override {
        encoded_under = s.routeFlag();
        return cmMachine::encode(s);
    }
};
Machine* alloc_recording() { return new RecordingMachine; }

}  // namespace

class MachineQueries : public cmtest::MachinesAndSteps {
protected:
    void SetUp() override {
        MachinesAndSteps::SetUp();
        Machine::setAllocator(&alloc_recording);
        // a: configured and reported; b: configured, silent; c: not in the
        // configuration in force, set up for provisioning; d: not in it,
        // reported.
        a_ = machine("qa", cmMachine::contacted);
        b_ = machine("qb", 0);
        c_ = loose("qc", 0, 1);
        d_ = loose("qd", cmMachine::contacted, 0);
    }
    void TearDown() override {
        for (cmMachine* m : loose_) {
            Machine::remove_machine(m->name().c_str());
            m->rel_ref("test");
        }
        MachinesAndSteps::TearDown();
        Machine::setAllocator(&cmMachine::alloccmMachine);
    }
    cmMachine* loose(const char* name, uint32_t flags, int provision) {
        auto* m = static_cast<cmMachine*>(Machine::find_machine(name, 1));
        MachineLock l(m, "test");
        m->flags = flags;
        m->set_provision_node(provision);
        loose_.push_back(m);
        return m;
    }
    cmMachine *a_, *b_, *c_, *d_;
    std::vector<cmMachine*> loose_;
};

TEST_F(MachineQueries, FlagsChooseTheMachinesSent) {
    struct Case {
        const char* what;
        int flags;
        std::vector<const char*> hosts;
        std::vector<std::string> sent;
        bool unknown_line;
    };
    const Case cases[] = {
        {"flags 1: every group, reportable machines only", 1, {}, {"default/qa", "default/qc"}, false},
        {"flags 0x41: every group, the router's own test", 0x41, {"qa"}, {"default/qa", "default/qb", "default/qc"},
         false},
        {"host list: reportable machines, twice when named twice, unknown names passed over",
         0x40,
         {"qa", "qb", "nosuchhost", "qa", "qd", "qc"},
         {"qa", "qa", "qc"},
         false},
        {"no flag: nothing, with the line", 0, {"qa"}, {}, true},
        {"other bits only: nothing, with the line", 0x800, {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        coretest::LogCapture log;
        RequestStream rs = query(c.flags, c.hosts);
        rs.identify("alice", 1000);
        encoded_under = 0;
        EXPECT_EQ(run<QueryMachines>(rs, CMD_QUERY_MACHINES, nullptr), 1);
        std::vector<std::string> names;
        int ending = -1;
        ASSERT_TRUE(read_answer(rs, names, ending));
        EXPECT_EQ(names, c.sent);
        EXPECT_EQ(ending, 0);
        EXPECT_EQ(log.contains("Unknown query machines command type"), c.unknown_line);
        if (!c.sent.empty()) { EXPECT_EQ(encoded_under, QUERY_MACHINES_ANSWER_ROUTE); }
        EXPECT_EQ(rs.stream().routeFlag(), 0u);
    }
    // The query made no machine of the unknown name.
    Ref<Machine> none = Ref<Machine>::adopt(Machine::find_machine("nosuchhost", 0), "test");
    EXPECT_FALSE(none);
}

TEST_F(MachineQueries, SentMachinesCarryTheirValues) {
    {
        MachineLock l(a_, "test");
        a_->set_cpus(8);
        a_->set_startd_state("Idle");
    }
    RequestStream rs = query(0x40, {"qa"});
    rs.identify("alice", 1000);
    ASSERT_EQ(run<QueryMachines>(rs, CMD_QUERY_MACHINES, nullptr), 1);
    auto r = rs.reply();
    std::vector<MachineRouter::Received> got;
    ASSERT_TRUE(MachineRouter::read_machines(*r, got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].machine->get_cpus(), 8);
    EXPECT_EQ(got[0].machine->startd_state(), string("Idle"));
}

// The running tasks a machine is sent with are the daemon's own count of
// the tasks it has started there (zvstatus's Run column, the summaries' and
// the long listing's running tasks), not what the machine's startd last
// reported, and they follow the steps as they end.
TEST_F(MachineQueries, RunningTasksAreTheTasksTheDaemonStarted) {
    kindtest::ScopedSchedulerKind backfill(SCHEDULER_BACKFILL);
    // qa's startd reports one running task; the daemon starts none yet.
    {
        auto report = Ref<ZvMachine>::make("test");
        StringElement n{string("qa")};
        IntegerElement one{1};
        ASSERT_TRUE(report->do_insert(ZV_MachineName, &n));
        ASSERT_TRUE(report->do_insert(ZV_MachineRunningTasks, &one));
        MachineLock l(a_, "test");
        a_->copy_reported_from(*report);
    }
    auto sent = [&]() {
        RequestStream rs = query(0x40, {"qa", "qc"});
        rs.identify("alice", 1000);
        std::map<std::string, int> out;
        EXPECT_EQ(run<QueryMachines>(rs, CMD_QUERY_MACHINES, nullptr), 1);
        auto r = rs.reply();
        std::vector<MachineRouter::Received> got;
        EXPECT_TRUE(MachineRouter::read_machines(*r, got));
        for (auto& g : got) out[g.machine->name().str()] = g.machine->running_task_count();
        return out;
    };
    EXPECT_EQ(sent(), (std::map<std::string, int>{{"qa", 0}, {"qc", 0}}));

    // Steps start: 3 tasks on qa; 2 tasks a machine on qa and qc; a
    // data-staging step of 1 task on qc (its tasks run there too).
    auto class_rec = [](const char* name) {
        BTreeManager<ClassRec, char>& idx = record_services().classPath();
        WriteGuard g(idx.lock(), "test", "classpath");
        return idx.do_get(const_cast<char*>(name));
    };
    auto started = [&](const char* id, int tasks, std::initializer_list<cmMachine*> on, bool stages = false) {
        cmStep* s = step(id, a_, on);
        s->classRec = class_rec(stages ? "data_stage" : "small");
        if (stages) s->stepVars()->flags |= StepVars::DSTG_INBOUND;
        UiList<Node>::cursor_t c = nullptr;
        Node* node = s->nodes.list().next(c);
        Task* t = new Task;
        t->setNumTasks(tasks);
        node->addTask(t);
        s->state = STATE_RUNNING;
        UpdateQueuesLock q("test");  // as a start counts its step
        s->increment_count();
        return s;
    };
    auto ended = [](cmStep* s) {
        UpdateQueuesLock q("test");
        s->decrement_count();
    };
    cmStep* three = started("qa.1.0", 3, {a_});
    cmStep* two = started("qa.2.0", 2, {a_, c_});
    EXPECT_EQ(sent(), (std::map<std::string, int>{{"qa", 5}, {"qc", 2}}));
    cmStep* staging = started("qa.3.0", 1, {c_}, true);
    EXPECT_EQ(sent(), (std::map<std::string, int>{{"qa", 5}, {"qc", 3}}));
    ended(staging);

    // A step ends: its tasks go.
    ended(three);
    EXPECT_EQ(sent(), (std::map<std::string, int>{{"qa", 2}, {"qc", 2}}));
    ended(two);
    EXPECT_EQ(sent(), (std::map<std::string, int>{{"qa", 0}, {"qc", 0}}));
}

// A consumable resource is sent with the daemon's real use of it (what its
// started steps consume), so the answer's resource shows the total less
// that use, whatever the startd reported.
TEST_F(MachineQueries, ResourcesCarryTheUseTheDaemonCounts) {
    ZvResource* mem = new ZvResource("ConsumableMemory", 512);
    {
        MachineLock l(a_, "test");
        a_->resources().add(mem);
        // The startd reports a use of its own.
        auto report = Ref<ZvMachine>::make("test");
        StringElement n{string("qa")};
        ASSERT_TRUE(report->do_insert(ZV_MachineName, &n));
        auto* r = new ZvResource("ConsumableMemory", 512);
        Integer64Element used{int64_t(7)};
        ASSERT_TRUE(r->do_insert(ZV_ResourceUsed, &used));
        auto list = Ref<ZvResourceList>::make("test");
        list->add(r);
        ASSERT_TRUE(report->do_insert(ZV_MachineResourceList, list.get()));
        a_->copy_reported_from(*report);
    }
    auto shown = [&]() {
        RequestStream rs = query(0x40, {"qa"});
        rs.identify("alice", 1000);
        EXPECT_EQ(run<QueryMachines>(rs, CMD_QUERY_MACHINES, nullptr), 1);
        auto r = rs.reply();
        std::vector<MachineRouter::Received> got;
        EXPECT_TRUE(MachineRouter::read_machines(*r, got));
        std::string text;
        if (got.size() != 1) return text;
        ZvResource* res = got[0].machine->resources().find("ConsumableMemory");
        if (!res) return text;
        string t;
        res->display(t, {string("ConsumableMemory")}, 1);
        return t.str();
    };
    EXPECT_EQ(shown(), "ConsumableMemory(512,512)");
    {
        MachineLock l(a_, "test");
        mem->consume(200, "qa.1.0");
        mem->consume(100, "qa.2.0");
    }
    EXPECT_EQ(shown(), "ConsumableMemory(212,512)");
    {
        MachineLock l(a_, "test");
        mem->used.decreaseReal(100);
        mem->deleteUsage("qa.2.0");
    }
    EXPECT_EQ(shown(), "ConsumableMemory(312,512)");
}

TEST_F(MachineQueries, RefusedRequestsAreNotAnswered) {
    struct Case {
        const char* what;
        RequestStream rs;
        const char* line;
    };
    Case cases[] = {
        {"no parameters", RequestStream([](ZvStream& s) {
             int junk = 5;
             s.route(junk);
         }),
         "QueryMachines cannot receive QueryParms."},
        {"another user's name", query(1, {}, "mallory"), "refused: the request names user mallory"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        coretest::LogCapture log;
        c.rs.identify("alice", 1000);
        run<QueryMachines>(c.rs, CMD_QUERY_MACHINES, nullptr);
        EXPECT_EQ(c.rs.reply_int(), -998) << "an answer was written";
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
}

class ClusterQuery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 45\n"
                                        "ZORV_DB = dsn=zorvdb;password=topsecret\n"
                                        "SCHEDULE_BY_RESOURCES = ConsumableCpus\n"
                                        "FLOATING_RESOURCES = licence(4)\n",
                                        "alpha: type = machine\ncentral_manager = true\n"
                                        "beta: type = machine\nsubmit_only = true\n"));
    }
};

TEST_F(ClusterQuery, FlagsOneSendsTheClusterWithoutSecrets) {
    RequestStream rs = query(1);
    rs.identify("alice", 1000);
    ASSERT_EQ(run_request<QueryClusters>(rs), 1);
    EXPECT_EQ(rs.stream().routeFlag(), 0u);
    auto r = rs.reply();
    ZvClusterStatus::register_kind();
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(*r, e));
    ASSERT_EQ(e->sub_type(), ZV_KIND_CLUSTER_STATUS);
    auto* c = static_cast<ZvClusterStatus*>(e);
    EXPECT_EQ(c->negotiator_interval, 45);
    EXPECT_EQ(c->central_managers, std::vector<string>{string("alpha")});
    EXPECT_EQ(c->machine_list, (std::vector<string>{string("alpha"), string("beta")}));
    EXPECT_EQ(c->submit_only, std::vector<string>{string("beta")});
    EXPECT_EQ(c->schedule_by_resources, std::vector<string>{string("ConsumableCpus")});
    EXPECT_EQ(c->floating_names, std::vector<string>{string("licence")});
    EXPECT_EQ(c->floating_totals, std::vector<int64_t>{4});
    Element::free_decoded(e);
    int ending = -1;
    EXPECT_TRUE(r->route(ending));
    // Nothing of the database access data is in the bytes.
    const std::string& bytes = rs.stream().memory_bytes();
    EXPECT_EQ(bytes.find("topsecret"), std::string::npos);
    EXPECT_EQ(bytes.find("zorvdb"), std::string::npos);
}

TEST_F(ClusterQuery, WithoutFlagOneOnlyTheEndingInteger) {
    coretest::LogCapture log;
    RequestStream rs = query(0x40);
    rs.identify("alice", 1000);
    ASSERT_EQ(run_request<QueryClusters>(rs), 1);
    EXPECT_EQ(rs.reply_int(), 0);
    EXPECT_TRUE(log.contains("Unknown query machines command type"));
}

// Many machines are read on several threads, each a range: the answer still
// holds every machine once, in name order.
TEST_F(MachineQueries, ManyMachinesAreSentInOrder) {
    std::vector<std::string> expected = {"default/qa", "default/qb", "default/qc"};
    for (int i = 0; i < 2100; ++i) {
        char n[16];
        snprintf(n, sizeof n, "qm%04d", i);
        cmMachine* m = loose(n, cmMachine::contacted, 0);
        ConfigRef cfg = ZvConfig::current();
        MachineLock l(m, "test");
        m->configure(*cfg, cfg->stanza_or_default(n, STANZA_MACHINE));
    }
    for (int i = 0; i < 2100; ++i) {
        char n[32];
        snprintf(n, sizeof n, "default/qm%04d", i);
        expected.push_back(n);
    }
    RequestStream rs = query(0x41);
    rs.identify("alice", 1000);
    ASSERT_EQ(run<QueryMachines>(rs, CMD_QUERY_MACHINES, nullptr), 1);
    std::vector<std::string> names;
    int ending = -1;
    ASSERT_TRUE(read_answer(rs, names, ending));
    std::sort(expected.begin() + 3, expected.end());
    // qa, qb, qc come first by name; the rest follow.
    EXPECT_EQ(names, expected);
}
