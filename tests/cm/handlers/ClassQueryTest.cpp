// The class query (119): the slots of each class summed over the machines
// that reported, with the constraints that hold them down; the
// scale-across main cluster's answer from the class records.
#include <atomic>
#include <climits>
#include <thread>

#include "../daemon/DaemonTestSupport.h"
#include "../machines/MachineTestSupport.h"
#include "HandlerTestSupport.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/cm.h"
#include "cm/handlers/ClassQuery.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordServices.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/UpdateQueues.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/machine/ZvRunpolicy.h"

using namespace handlertest;

namespace {

// Writes one QueryParms into the request, with the class names in the order given. The names go in
// whatever the flags are, so a test can send a list that the handler is expected to ignore.
RequestStream query(int flags, std::vector<const char*> classes = {}) {
    return RequestStream([&](ZvStream& s) {
        auto q = Ref<QueryParms>::make("test", 0);
        q->query_flags = flags;
        for (const char* c : classes) q->classlist.insert(c);
        Element* e = q.get();
        s.route(e);
    });
}

// The scheduler the fixture installs as the running one. A test changes k between runs, and make()
// reads the same k to choose the counter it fills, so k must be set before run().
struct KindScheduler : SchedulerService {
    int k = SCHEDULER_BACKFILL;
    int kind() const override { return k; }
};

// One class of an answer.
struct Slots {
    // The constraint is a set of bits. In the cases below, 1 comes with too few free starters, 3
    // with a starter limit below the initiators, and 4 with a class at its maxjobs.
    int max, free, constraint;
    bool operator==(const Slots& o) const { return max == o.max && free == o.free && constraint == o.constraint; }
};
// Lets a failed comparison of answers print readable slots. The test library finds it by argument
// lookup, so it has to stay in the same namespace as Slots.
std::ostream& operator<<(std::ostream& o, const Slots& s) {
    return o << "{max " << s.max << ", free " << s.free << ", constraint " << s.constraint << "}";
}
using Answer = std::vector<std::pair<std::string, Slots>>;

// The four vectors and the ending integer of an answer.
bool read_answer(RequestStream& rs, Answer& out) {
    // The stream has no field names, so the vectors must be read in the order of the answer:
    // names, maximum, free, constraints.
    auto r = rs.reply();
    Vector<string> names(0, 5);
    Vector<int> max(0, 5), free(0, 5), constraints(0, 5);
    if (!names.route(*r) || !max.route(*r) || !free.route(*r) || !constraints.route(*r)) return false;
    // Entry i of each vector belongs to the same class. Unequal lengths are turned down here,
    // before the loop indexes all four with one counter.
    if (max.size() != names.size() || free.size() != names.size() || constraints.size() != names.size()) return false;
    for (int i = 0; i < names.size(); ++i) out.push_back({names[i].str(), {max[i], free[i], constraints[i]}});
    // Only the presence of the ending integer is tested: an answer cut off after the vectors
    // fails, while the value itself is not compared.
    int ending = -1;
    return r->route(ending) != 0;
}

}  // namespace

class ClassQuery : public ::testing::Test {
protected:
    // The defaults describe an idle machine that has reported and has the current configuration,
    // so a case names only what differs. The stanza lines are pasted into the admin text as they
    // are and need their own line ends.
    struct MachineSpec {
        const char* name;
        const char* stanza;   // the machine stanza's lines
        const char* state = "Idle";
        uint32_t flags = cmMachine::contacted;
        int running = 0;        // tasks (steps with the hold-and-defer scheduler)
        bool records = true;    // the run-class records are made
        std::vector<std::pair<const char*, int>> in_use = {};
        bool current = true;
    };
    // Has to come before the first machine is made: make() casts what find_machine returns to
    // cmMachine without a check.
    void SetUp() override { Machine::setAllocator(&cmMachine::alloccmMachine); }
    void TearDown() override { drop_machines(); }
    // Takes the machines out of the machine table before giving back the test's references, so the
    // next run can make a new "m1". The list is emptied as well, which lets TearDown call this
    // again after run() has done so.
    void drop_machines() {
        for (cmMachine* m : machines_) {
            Machine::remove_machine(m->name().c_str());
            m->rel_ref("test");
        }
        machines_.clear();
    }
    // The record outlives a run: a limit set on it before run() still counts in the query,
    // although run() loads a configuration in between. A test that runs several cases must
    // therefore put the values back.
    ClassRec* class_rec(const char* name) {
        BTreeManager<ClassRec, char>& idx = record_services().classPath();
        WriteGuard g(idx.lock(), "test", "classpath");
        return idx.do_get(const_cast<char*>(name));
    }
    // The machine's stanza must already be in the current configuration, since configure takes its
    // lines from there and not from the spec. The counters are filled last, on top of the
    // configured machine.
    void make(const MachineSpec& s) {
        auto* m = static_cast<cmMachine*>(Machine::find_machine(s.name, 1));
        ConfigRef cfg = ZvConfig::current();
        MachineLock l(m, "test");
        m->configure(*cfg, cfg->stanza_or_default(s.name, STANZA_MACHINE));
        m->cmInit(m->name());
        // A machine of an older configuration.
        if (!s.current) ZvConfig::set_config_count(m->config_count, ZvConfig::global_config_count.load() - 1);
        m->flags = s.flags;
        m->set_startd_state(s.state);
        if (s.records) m->set_initiators();
        // The hold-and-defer scheduler measures a machine's load in steps and the other kinds in
        // tasks. Filling the wrong counter would leave the machine looking empty: 4 running
        // against MAX_STARTERS 4 would still show free slots.
        if (sched_.k == SCHEDULER_HOLD_AND_DEFER) m->steps_running.setReal(s.running, 0);
        else m->running_tasks.setReal(s.running, 0);
        // Needs the run-class records made by set_initiators above, so a spec with records false
        // must leave in_use empty.
        for (auto& [cls, n] : s.in_use) m->get_runclass(class_rec(cls))->count.setReal(n, 0);
        machines_.push_back(m);
    }
    // Loads the machines' stanzas, makes them, runs the query.
    Answer run(const std::vector<MachineSpec>& specs, int flags = 1, std::vector<const char*> classes = {}) {
        // For m1 with small(4) the text becomes a default stanza, the line "m1: type = machine"
        // and then the class line. It is loaded before make(), which looks the stanzas up.
        std::string admin = "default: type = machine\n";
        for (const MachineSpec& s : specs) admin += std::string(s.name) + ": type = machine\n" + s.stanza;
        EXPECT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 30\n", admin));
        for (const MachineSpec& s : specs) make(s);
        RequestStream rs = query(flags, classes);
        rs.identify("alice", 1000);
        EXPECT_EQ(run_handler<QueryClassesInboundTransaction>(rs, CMD_QUERY_CLASSES, nullptr), 1);
        EXPECT_EQ(rs.stream().routeFlag(), 0u);
        Answer a;
        EXPECT_TRUE(read_answer(rs, a));
        // The machines go as soon as the answer is read. Otherwise those of one case would be
        // added to the sums of the next.
        drop_machines();
        return a;
    }

    cm c_;
    mtest::HooksScope hooks_;
    KindScheduler sched_;
    // Installs sched_ while the fixture is being built and keeps the previous scheduler. It must
    // stay declared after sched_, whose address it hands out.
    SchedulerService* saved_ = set_running_scheduler(&sched_);
    std::vector<cmMachine*> machines_;

public:
    // The destructor's body runs before the members are destroyed, so the running scheduler no
    // longer points to sched_ when that object ends.
    ~ClassQuery() override { set_running_scheduler(saved_); }
};

TEST_F(ClassQuery, SlotsOfTheRunClasses) {
    const int AND_DEFER = SCHEDULER_HOLD_AND_DEFER, BACKFILL = SCHEDULER_BACKFILL;
    struct Case {
        const char* what;
        int scheduler;
        std::vector<MachineSpec> machines;
        Answer expected;
        int maxjobs = -1;    // of class small, with its running steps
        int steps_running = 0;
    };
    // Free slots are the smaller of free starters and free initiators. With small(4), MAX_STARTERS
    // 5, 3 tasks running and 1 initiator in use, that is min(5 - 3, 4 - 1) = 2 with bit 1 set.
    // With 3 initiators in use and no starter limit given, 4 - 3 = 1 is free and no bit is set.
    const Case cases[] = {
        {"MAX_STARTERS 2 below 4 initiators", BACKFILL,
         {{"m1", "class = small(4)\nmax_starters = 2\n"}}, {{"small", {2, 2, 3}}}},
        {"the machine is full (hold-and-defer counts steps)", AND_DEFER,
         {{"m1", "class = small(2)\nmax_starters = 4\n", "Busy", cmMachine::contacted, 4}},
         {{"small", {2, 0, 1}}}},
        {"fewer free starters than free initiators", BACKFILL,
         {{"m1", "class = small(4)\nmax_starters = 5\n", "Running", cmMachine::contacted, 3, true, {{"small", 1}}}},
         {{"small", {4, 2, 1}}}},
        {"initiators in use", BACKFILL,
         {{"m1", "class = small(4)\n", "Running", cmMachine::contacted, 3, true, {{"small", 3}}}},
         {{"small", {4, 1, 0}}}},
        {"maxjobs 0", BACKFILL, {{"m1", "class = small(3)\n"}}, {{"small", {3, 0, 4}}}, 0},
        {"maxjobs reached", BACKFILL, {{"m1", "class = small(3)\n"}}, {{"small", {3, 0, 4}}}, 2, 2},
        {"maxjobs not reached", BACKFILL, {{"m1", "class = small(3)\n"}}, {{"small", {3, 3, 0}}}, 3, 2},
        {"a machine down adds nothing", BACKFILL,
         {{"m1", "class = small(3)\n", "Down"}, {"m2", "class = big(1)\n"}}, {{"big", {1, 1, 0}}}},
        {"drained machines add to the maximum only", BACKFILL,
         {{"m1", "class = small(3)\n", "Drain"}, {"m2", "class = small(3)\n", "Suspend"},
          {"m3", "class = small(3)\n", "Flush"}},
         {{"small", {9, 0, 0}}}},
        {"not reported, or not of the configuration in force: nothing", BACKFILL,
         {{"m1", "class = small(3)\n", "Idle", 0},
          {"m2", "class = small(3)\n", "Idle", cmMachine::contacted, 0, false, {}, false},
          {"m3", "class = big(1)\n"}},
         {{"big", {1, 1, 0}}}},
        {"sums over machines, constraints ORed", BACKFILL,
         {{"m1", "class = small(4) big(1)\nmax_starters = 2\n"}, {"m2", "class = small(2)\n"}},
         {{"small", {4, 4, 3}}, {"big", {1, 1, 0}}}},
        {"data_stage with its record: the data-staging limit", BACKFILL,
         {{"m1", "class = data_stage(3)\nmax_dstg_starters = 1\n"}}, {{"data_stage", {1, 1, 3}}}},
        {"data_stage without a record: MAX_STARTERS", BACKFILL,
         {{"m1", "class = data_stage(3)\nmax_dstg_starters = 1\n", "Idle", cmMachine::contacted, 0, false}},
         {{"data_stage", {3, 3, 0}}}},
        {"no classes", BACKFILL, {{"m1", ""}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sched_.k = c.scheduler;
        ClassRec* small = class_rec("small");
        small->maxjobs = c.maxjobs;
        small->steps_running.setReal(c.steps_running, 0);
        EXPECT_EQ(run(c.machines), c.expected);
        // Back to no limit and nothing running, as the record is shared with the next case.
        small->maxjobs = -1;
        small->steps_running.setReal(0, 0);
    }
}

TEST_F(ClassQuery, AClassListNamesTheClassesReported) {
    std::vector<MachineSpec> m = {{"m1", "class = small(2) big(1) other(1)\n"}};
    // Without bit 0x20 the list is not read.
    EXPECT_EQ(run(m, 1, {"big"}).size(), 3u);
    // The answer follows the order of the machine's class line, not that of the request: big is
    // asked for first but small comes first. A name that no machine has gives no entry, not even
    // an empty one.
    Answer a = run(m, QueryParms::QUERY_CLASS, {"big", "nosuchclass", "small"});
    EXPECT_EQ(a, (Answer{{"small", {2, 2, 0}}, {"big", {1, 1, 0}}}));
}

TEST_F(ClassQuery, TheMaxjobsLineIsWrittenOncePerClass) {
    class_rec("small")->maxjobs = 0;
    coretest::LogCapture log;
    // Four machines with one initiator each add up to a maximum of 4, and maxjobs 0 brings the
    // free count to 0. The query meets the class four times, so a line written per machine would
    // be counted four times below.
    std::vector<MachineSpec> m;
    const char* names[] = {"m1", "m2", "m3", "m4"};
    for (const char* n : names) m.push_back({n, "class = small(1)\n"});
    EXPECT_EQ(run(m), (Answer{{"small", {4, 0, 4}}}));
    EXPECT_EQ(log.count("QueryClasses: class small: steps_running: 0 ; max_steps_running: 0"), 1u);
    EXPECT_EQ(log.count("QueryClasses: small added to class_names"), 1u);
}

TEST_F(ClassQuery, ScaleAcrossMainClusterReportsTheTaskLimits) {
    ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 30\n",
                                    "main: type = cluster\nlocal = true\nmain_scale_across_cluster = true\n"));
    struct Class {
        const char* name;
        int max_total_tasks, in_use, maxjobs, steps;
        Slots expected;
    };
    // No machine is made here, so the figures can come only from the class records. Free is the
    // task limit less the tasks in use: 10 - 4 = 6. A limit of -1 is reported as INT_MAX, 10 - 12
    // stops at 0, and 2 steps at maxjobs 2 give 0 free although 8 - 1 tasks remain.
    const Class classes[] = {
        {"limited", 10, 4, -1, 0, {10, 6, 0}},
        {"no_limit", -1, 5, -1, 0, {INT_MAX, INT_MAX - 5, 0}},
        {"over", 10, 12, -1, 0, {10, 0, 0}},
        {"at_maxjobs", 8, 1, 2, 2, {8, 0, 4}},
    };
    for (const Class& c : classes) {
        ClassRec* r = class_rec(c.name);
        r->max_total_tasks = c.max_total_tasks;
        r->cur_total_tasks.setReal(c.in_use, 0);
        r->maxjobs = c.maxjobs;
        r->steps_running.setReal(c.steps, 0);
    }
    RequestStream rs = query(1);
    rs.identify("alice", 1000);
    ASSERT_EQ(run_handler<QueryClassesInboundTransaction>(rs, CMD_QUERY_CLASSES, nullptr), 1);
    Answer a;
    ASSERT_TRUE(read_answer(rs, a));
    // Looked up by name, because the order of the class records is not under test and other
    // classes may be in the answer.
    std::map<std::string, Slots> got(a.begin(), a.end());
    for (const Class& c : classes) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(got.count(c.name));
        EXPECT_EQ(got[c.name], c.expected);
        EXPECT_GE(got[c.name].max, 0);
        EXPECT_GE(got[c.name].free, 0);
    }
}

TEST_F(ClassQuery, UnreadableParametersAreNotAnswered) {
    coretest::LogCapture log;
    // A bare string stands where the handler expects a QueryParms, so reading the parameters
    // fails. The only reply is then the integer -998, without the four vectors.
    RequestStream rs([](ZvStream& s) {
        string junk("junk");
        s.route(junk);
    });
    rs.identify("alice", 1000);
    run_handler<QueryClassesInboundTransaction>(rs, CMD_QUERY_CLASSES, nullptr);
    EXPECT_EQ(rs.reply_int(), -998);
    EXPECT_TRUE(log.contains("QueryClasses cannot receive QueryParms."));
}

// The query reads what a pass changes under the locks the pass changes it
// under: run it while another thread charges and frees a machine (its
// write lock) and counts the class's steps ("Update Queues").
TEST_F(ClassQuery, RunsBesideChangesToMachinesAndClasses) {
    ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 30\n",
                                    "default: type = machine\nm1: type = machine\n    class = small(4)\n"));
    // The stanza is left empty because the class line is already in the configuration loaded
    // above; only run() uses the spec's own lines.
    make({"m1", ""});
    cmMachine* m = machines_[0];
    ClassRec* small = class_rec("small");
    std::atomic<bool> done{false};
    // Takes "Update Queues" before the machine's lock. Code that needs both must keep this order,
    // or two threads could each hold one and wait for the other.
    std::thread changer([&] {
        for (int i = 0; !done; ++i) {
            UpdateQueuesLock uq("test");
            MachineLock l(m, "test");
            m->running_tasks.setReal(i % 3, 0);
            m->get_runclass(small)->count.setReal(i % 3, 0);
            small->steps_running.setReal(i % 2, 0);
        }
    });
    for (int i = 0; i < 50; ++i) {
        RequestStream rs = query(1);
        rs.identify("alice", 1000);
        ASSERT_EQ(run_handler<QueryClassesInboundTransaction>(rs, CMD_QUERY_CLASSES, nullptr), 1);
        Answer a;
        ASSERT_TRUE(read_answer(rs, a));
        ASSERT_EQ(a.size(), 1u);
        // Only the maximum is fixed at 4. The free count and the constraint depend on which values
        // the other thread had just set, so they are not compared.
        EXPECT_EQ(a[0].second.max, 4);
    }
    // The thread is stopped and joined before TearDown gives back the machine it writes to.
    done = true;
    changer.join();
}
