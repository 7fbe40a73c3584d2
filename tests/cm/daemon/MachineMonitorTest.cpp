// Machine monitoring: silent machines taken down after one interval, the
// down list worked one run later with the schedds of their steps told, the
// verify-jobs pacing, and the daemon's broadcast services.
#include <algorithm>
#include <limits>
#include <optional>
#include <regex>

#include "DaemonTestSupport.h"

#include "cm/daemon/MachineMonitor.h"
#include "cm/machines/MachineServices.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmStep.h"
#include "zvapi/model/job/NodeMachineList.h"

using coretest::LogCapture;

namespace {

// The tests' machines have no stanza of their own, so stanza_or_default falls back to this default
// one.
const char* kAdmin =
    "default: type = machine\n"
    "    max_starters = 4\n";

// Machines come from the process-wide Machine registry and outlive a test unless they are removed.
// The fixture therefore records what its helpers make and undoes it in TearDown, and each test
// uses names with its own prefix so that log lines and lookups do not mix.
class MachineMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 30\nMACHPRIO = 0 - (LoadAvg)\n", kAdmin));
        // This has to come before the first find_machine: machine() casts what the registry makes
        // to cmMachine, which holds only if this allocator made it.
        Machine::setAllocator(&cmMachine::alloccmMachine);
        // The monitor reads the daemon's clock: hold it still, so that a
        // second ticking during a test cannot age a machine past its interval.
        now_ = static_cast<int>(time(nullptr));
        // The clock is held at the same now_ from which machine() computes time stamps, so an age
        // of 300 stays exactly 300 for the whole test.
        clock_.emplace(now_);
    }
    void TearDown() override {
        clock_.reset();
        // The down list refers to machines, so it is emptied before they are removed from the
        // registry and released.
        c_.machines.machine_down_list.clear();
        for (cmStep* s : steps_) {
            // Each step is taken off all the fixture's machines, including ones it was not placed
            // on. This comes before the step's release because the key is the step's own id.
            for (cmMachine* m : machines_) m->steps_on_machine.dequeue(const_cast<char*>(s->id().c_str()));
            s->scheddMachine.reset("test");
            s->rel_ref("test");
        }
        for (cmMachine* m : machines_) {
            // The name is copied so that the removal does not depend on the machine's own string.
            // The fixture's reference is given back last.
            string n = m->name();
            Machine::remove_machine(n.c_str());
            m->rel_ref("test");
        }
    }
    // heard_ago is in seconds before now_; 300 gives a stamp of now_ - 300. A negative value gives
    // stamp 0, which stands for a machine that has not been heard of.
    cmMachine* machine(const char* name, uint32_t flags, int heard_ago) {
        cmMachine* m = static_cast<cmMachine*>(Machine::find_machine(name, 1));
        ConfigRef cfg = ZvConfig::current();
        {
            MachineLock l(m, "test");
            m->configure(*cfg, cfg->stanza_or_default(name, STANZA_MACHINE));
            m->cmInit(m->name());
            // The flags are assigned whole, after cmInit, so the machine has exactly the state the
            // test asked for, whatever the initialisation set.
            m->flags = flags;
            m->time_stamp = heard_ago < 0 ? 0 : now_ - heard_ago;
        }
        machines_.push_back(m);
        return m;
    }
    // A step of the schedd placed on the machines (one node).
    cmStep* step(const char* id, cmMachine* schedd, std::initializer_list<cmMachine*> on) {
        cmStep* s = new cmStep;
        s->get_ref("test");
        s->setId(id);
        s->jobType = Step::PARALLEL;
        s->scheddMachine.set(schedd, "test");
        Node* n = new Node();
        s->nodes.insert_last(n);
        auto* l = node_machines<ZvMachine>(n, true);
        for (cmMachine* m : on) {
            auto* u = new NodeMachineUsage();
            u->count = 1;
            l->insert_last(m, u);
            m->steps_on_machine.enqueue(s, const_cast<char*>(s->id().c_str()));
        }
        steps_.push_back(s);
        return s;
    }
    // Files the machines on the server path, marked as on it.
    void file_on_path(std::initializer_list<cmMachine*> ms) {
        for (cmMachine* m : ms) {
            WriteGuard g(serverpath_lock(), "test");
            ASSERT_TRUE(serverpath().enqueue(m, nullptr)) << m->name().c_str();
            m->flags |= cmMachine::on_serverpath;
        }
    }
    // Takes them off again, each expected on it and marked.
    void take_off_path(std::initializer_list<cmMachine*> ms) {
        // The flag and the filing are checked apart, because a machine can be marked as on the
        // path without being there. The lock is taken anew for each machine.
        for (cmMachine* m : ms) {
            EXPECT_TRUE(m->flags & cmMachine::on_serverpath) << m->name().c_str();
            WriteGuard g(serverpath_lock(), "test");
            EXPECT_TRUE(serverpath().dequeue(m)) << m->name().c_str();
            m->flags &= ~cmMachine::on_serverpath;
        }
    }
    bool listed(cmMachine* m) {
        for (auto& r : c_.machines.machine_down_list)
            if (r.get() == m) return true;
        return false;
    }

    cm c_;
    int now_ = 0;
    // Optional, so that the simulated clock starts in SetUp and is dropped first in TearDown.
    std::optional<Clock::Simulated> clock_;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> steps_;
};

// The two flags a machine loses when it is taken down; the tests mask with both to see that
// neither is left.
constexpr uint32_t kUp = cmMachine::connected | cmMachine::startd_available;

// Checks the edge of the interval. A machine silent for exactly 300 seconds with an interval of
// 300 stays up, and at 301 it goes down.
TEST_F(MachineMonitorTest, SilentMachineTakenDownAfterOneInterval) {
    cmMachine* m = machine("mon1", kUp, 300);
    {
        LogCapture log(D_FULLDEBUG);
        c_.monitor_machines(300);
        EXPECT_TRUE(log.contains("Entering Monitor Machines interval - 300 secs \n"));
        EXPECT_TRUE(log.contains("DEBUG cm_machine mon1 current time - time_stamp 300, update 300 \n"));
        EXPECT_FALSE(log.contains("cm_machine mon1 down\n"));
    }
    EXPECT_EQ(m->flags & kUp, kUp);
    m->time_stamp = now_ - 301;
    {
        LogCapture log;
        c_.monitor_machines(300);
        EXPECT_TRUE(log.contains("cm_machine mon1 down\n"));
        EXPECT_FALSE(log.contains("machine-down-candidate"));  // no work on it
    }
    EXPECT_EQ(m->flags & kUp, 0u);
    // Going down renews the stamp, from now_ - 301 to at least now_, so a following run does not
    // find the machine overdue again at once.
    EXPECT_GE(m->time_stamp, now_);
    // The down list exists to tell schedds about steps; with no step on the machine there is
    // nobody to tell.
    EXPECT_FALSE(listed(m));
}

// The first run takes the machines down and lists them; the second works the list and queues the
// orders. One step spans both machines and the other has one, which separates work done per
// machine from work done per step.
TEST_F(MachineMonitorTest, SchedsOfTheStepsToldOneRunLater) {
    cmMachine* schedd = machine("mon2s", cmMachine::schedd_up | cmMachine::connected, 0);
    cmMachine* a = machine("mon2a", kUp, 1000);
    cmMachine* b = machine("mon2b", kUp, 1000);
    cmStep* both = step("mon2s.1.0", schedd, {a, b});
    cmStep* only_a = step("mon2s.2.0", schedd, {a});
    {
        LogCapture log;
        c_.monitor_machines(300);
        EXPECT_TRUE(log.contains("cm_machine mon2a added to machine-down-candidate list\n"));
        EXPECT_TRUE(log.contains("cm_machine mon2b added to machine-down-candidate list\n"));
        EXPECT_TRUE(log.contains("cm_machine mon2a is to be added to machine_down_list, found 0\n"));
        // The first run may only list. The run in between gives a startd time to report before its
        // schedd is told.
        EXPECT_FALSE(log.contains("MachineMayBeDown"));
    }
    EXPECT_TRUE(listed(a));
    EXPECT_TRUE(listed(b));
    {
        LogCapture log(D_FULLDEBUG);
        c_.monitor_machines(300);
        EXPECT_TRUE(log.contains("cm_machine mon2a down count is now 1\n"));
        EXPECT_TRUE(log.contains("cm_machine mon2b down count is now 1\n"));
        // Two lines, because the step is met once through mon2a and once through mon2b.
        EXPECT_EQ(log.count("cm_step mon2s.1.0 added to to_be_added_steps, mode 1\n"), 2u);
        // One order per step, the step of both machines included once.
        EXPECT_EQ(log.count("Queued command MachineMayBeDown for step mon2s.1.0 to mon2s\n"), 1u);
        EXPECT_EQ(log.count("Queued command MachineMayBeDown for step mon2s.2.0 to mon2s\n"), 1u);
    }
    EXPECT_FALSE(listed(a));
    EXPECT_FALSE(listed(b));
    EXPECT_TRUE(a->flags & cmMachine::verify_jobs_needed);
    // The names gathered on a step serve one notice; left behind, they would be carried into a
    // later one.
    EXPECT_EQ(both->downMachineNames.size(), 0);
    EXPECT_EQ(only_a->downMachineNames.size(), 0);
    // A third run finds nothing more to do.
    LogCapture log;
    // The stamps were renewed when the machines went down and the list is empty, so neither path
    // has work.
    c_.monitor_machines(300);
    EXPECT_FALSE(log.contains("down count"));
}

// Two ways for a listed machine to cause no order. With its schedd down, mon3a is still counted
// but gets no verify_jobs_needed. With its startd back, mon3b is not even counted. Both leave the
// list.
TEST_F(MachineMonitorTest, NoNoticeWhenTheScheddIsDownOrTheStartdCameBack) {
    cmMachine* schedd = machine("mon3s", cmMachine::connected, 0);  // schedd not up
    cmMachine* a = machine("mon3a", kUp, 1000);
    cmMachine* back = machine("mon3b", kUp, 1000);
    cmStep* s = step("mon3s.1.0", schedd, {a});
    step("mon3s.2.0", schedd, {back});
    c_.monitor_machines(300);
    ASSERT_TRUE(listed(a));
    ASSERT_TRUE(listed(back));
    // Set between the two runs, after the machine was listed, so it is the second run that has to
    // look at the flag again.
    back->flags |= cmMachine::startd_available;  // its startd reported
    LogCapture log(D_FULLDEBUG);
    c_.monitor_machines(300);
    EXPECT_TRUE(log.contains("cm_machine mon3a down count is now 1\n"));
    EXPECT_FALSE(log.contains("mon3b down count"));
    EXPECT_FALSE(log.contains("MachineMayBeDown"));
    EXPECT_FALSE(a->flags & cmMachine::verify_jobs_needed);
    EXPECT_EQ(s->downMachineNames.size(), 0);
    EXPECT_FALSE(listed(a));
    EXPECT_FALSE(listed(back));
}

// The list shrinks while it is worked. With three neighbouring entries, a walk that skipped the
// one after a removed entry would leave a machine behind and miss its down count.
TEST_F(MachineMonitorTest, ThreeListedMachinesWorkedInOneRun) {
    cmMachine* schedd = machine("mon4s", cmMachine::schedd_up, 0);
    std::vector<cmMachine*> ms = {machine("mon4a", kUp, 900), machine("mon4b", kUp, 900), machine("mon4c", kUp, 900)};
    step("mon4s.1.0", schedd, {ms[0], ms[1], ms[2]});
    c_.monitor_machines(300);
    EXPECT_EQ(c_.machines.machine_down_list.size(), 3u);
    LogCapture log(D_FULLDEBUG);
    c_.monitor_machines(300);
    for (const char* n : {"mon4a", "mon4b", "mon4c"})
        EXPECT_TRUE(log.contains(std::string("cm_machine ") + n + " down count is now 1\n"));
    // One step on three machines still gets a single order.
    EXPECT_EQ(log.count("Queued command MachineMayBeDown for step mon4s.1.0 to mon4s\n"), 1u);
    EXPECT_TRUE(c_.machines.machine_down_list.empty());
}

// With no flags and stamp 0 the machine was not up, so it cannot go down, yet its step still has a
// schedd that must be told. It is listed for that reason alone.
TEST_F(MachineMonitorTest, NeverUpMachineWithStepsListedWithoutGoingDown) {
    cmMachine* schedd = machine("mon5s", cmMachine::schedd_up, 0);
    cmMachine* m = machine("mon5", 0, -1);
    step("mon5s.1.0", schedd, {m});
    {
        LogCapture log;
        c_.monitor_machines(300);
        EXPECT_TRUE(log.contains("cm_machine mon5 is never up, but jobs are running in that machine\n"));
        // The text is matched to the letter, joined words included.
        EXPECT_TRUE(log.contains(
            "cm_machine mon5 added tomachine-down-candidate list because there is nostartd update\n"));
        EXPECT_FALSE(log.contains("cm_machine mon5 down\n"));
    }
    // The stamp must stay 0: a renewed one would make the machine look heard of, and the next run
    // would not list it again.
    EXPECT_EQ(m->time_stamp, 0);
    EXPECT_TRUE(listed(m));
    LogCapture log(D_FULLDEBUG);
    c_.monitor_machines(300);
    EXPECT_TRUE(log.contains("Queued command MachineMayBeDown for step mon5s.1.0 to mon5s\n"));
    // Still never heard of: listed again for the next run.
    EXPECT_TRUE(listed(m));
}

// The flag initiators_short_again carries the pacing from run to run. Runs 1 and 3 set it and send
// nothing; runs 2 and 4 find it set, queue the transaction and clear it.
TEST_F(MachineMonitorTest, VerifyJobsGoesToTheStartdEverySecondRun) {
    cmMachine* m = machine("mon6", cmMachine::initiators_short, 0);
    const char* line = "Queueing VerifyJobsOutboundTransaction to Startd mon6\n";
    for (int run = 1; run <= 4; ++run) {
        SCOPED_TRACE(run);
        LogCapture log(D_FULLDEBUG);
        c_.monitor_machines(300);
        EXPECT_EQ(log.contains(line), run % 2 == 0);
        EXPECT_EQ((m->flags & cmMachine::initiators_short_again) != 0, run % 2 == 1);
    }
}

TEST_F(MachineMonitorTest, TimerRunsTheMonitorWithItsPeriodInSeconds) {
    machine("mon7", kUp, 0);
    LogCapture log(D_FULLDEBUG | D_REQUEST);
    // The timer takes milliseconds and the monitor gets seconds: 3600 * 1000 must be logged as
    // 3600 secs. The wakeup spares the test the hour's wait.
    c_.timers.monitor_machines.update_interval(3600 * 1000);
    c_.timers.monitor_machines.wakeup();
    // The action does not run within the wakeup call, so the test polls for its last line before
    // it reads the order of the earlier ones.
    EXPECT_TRUE(coretest::eventually([&] { return log.contains("MonitorMachines::IntervalAction: Exiting\n"); }));
    c_.timers.monitor_machines.update_interval(0);
    std::string t = log.text();
    size_t entered = t.find("MonitorMachines::IntervalAction: Entered\n");
    size_t run = t.find("Entering Monitor Machines interval - 3600 secs \n");
    ASSERT_NE(entered, std::string::npos);
    ASSERT_NE(run, std::string::npos);
    EXPECT_LT(entered, run);
}

// The sender captures nothing and its one argument carries the name to refuse, so the names it was
// called with are collected here. Each use clears the list first.
std::vector<std::string>& called() {
    static std::vector<std::string> v;
    return v;
}

// An answer of 0 from the sender ends the broadcast and becomes its result. With mon8c refusing,
// mon8d is not asked; with nobody refusing, the result is 1. mon8b is passed over both times
// because it lacks the contacted flag.
TEST_F(MachineMonitorTest, SendStatusStopsAtTheFirstRefusal) {
    machine("mon8a", cmMachine::contacted, 0);
    machine("mon8b", 0, 0);
    machine("mon8c", cmMachine::contacted, 0);
    machine("mon8d", cmMachine::contacted, 0);
    auto sender = [](cmMachine* m, void* arg) -> int {
        std::string n = m->name().str();
        // The broadcast walks the whole registry, so machines with other names are answered with
        // 1, to go on, and are not recorded.
        if (n.rfind("mon8", 0) != 0) return 1;
        called().push_back(n);
        return n == *static_cast<std::string*>(arg) ? 0 : 1;
    };
    std::string refuse = "mon8c";
    called().clear();
    EXPECT_EQ(c_.send_status(sender, &refuse), 0);
    EXPECT_EQ(called(), (std::vector<std::string>{"mon8a", "mon8c"}));
    refuse = "none";
    called().clear();
    EXPECT_EQ(c_.send_status(sender, &refuse), 1);
    EXPECT_EQ(called(), (std::vector<std::string>{"mon8a", "mon8c", "mon8d"}));
    // The cluster form: once, without a machine.
    int seen = 0;
    // The sender answers 3 for a null machine and 5 otherwise, so the 3 shows both that no machine
    // was passed and that its answer is returned unchanged.
    EXPECT_EQ(c_.send_cluster_status([](cmMachine* m, void* a) { ++*static_cast<int*>(a); return m ? 5 : 3; }, &seen),
              3);
    EXPECT_EQ(seen, 1);
}

// The sender refuses whatever it is given, so a single call would turn the result into 0. The 1 is
// what is left when nobody is asked.
TEST_F(MachineMonitorTest, SendStatusWithNoContactedMachineAnswersOne) {
    machine("mon9", 0, 0);
    int calls = 0;
    auto sender = [](cmMachine* m, void* arg) -> int {
        if (m->name() == "mon9") ++*static_cast<int*>(arg);
        return 0;
    };
    // Machines of other tests are not contacted either.
    EXPECT_EQ(c_.send_status(sender, &calls), 1);
    EXPECT_EQ(calls, 0);
}

TEST_F(MachineMonitorTest, AvailabilitySpaceMadeOnce) {
    // Static, because the hook is a lambda without captures. The address of token serves as a
    // recognisable non-null result and is not used as a real space.
    static int made = 0;
    static int token = 0;
    machine_monitor::make_availability_space = [](cm&) {
        ++made;
        return reinterpret_cast<ClusterAvailabilityVSpace*>(&token);
    };
    made = 0;
    ClusterAvailabilityVSpace* first = c_.getClusterAvailabilityVSpace();
    int64_t stamped = c_.settings.scheduling_time;
    EXPECT_NE(first, nullptr);
    EXPECT_GT(stamped, 0);
    // A marker: making the space stamps scheduling_time, so a value still at 1 after the second
    // call shows that nothing was made or stamped again.
    c_.settings.scheduling_time = 1;
    EXPECT_EQ(c_.getClusterAvailabilityVSpace(), first);
    EXPECT_EQ(c_.settings.scheduling_time, 1);
    EXPECT_EQ(made, 1);
    machine_monitor::make_availability_space = nullptr;
    // The pointer leads to a static int, so the daemon must not still hold it when the fixture is
    // destroyed. The hook is cleared as well, since it would outlast this test.
    c_.availability_space = nullptr;
}

// Replaces the raise with a recorder, to see what adjust_loadavg hands over: the step's machines
// in node order, with matching counts in the second vector.
TEST_F(MachineMonitorTest, StartingStepRaisesTheLoadOfItsMachines) {
    static std::vector<std::pair<std::string, int>> seen;
    auto saved = machine_monitor::adjust_loadavg_machs;
    machine_monitor::adjust_loadavg_machs = [](std::vector<cmMachine*>& ms, std::vector<int>* counts) {
        for (size_t i = 0; i < ms.size(); ++i) seen.emplace_back(ms[i]->name().str(), (*counts)[i]);
    };
    cmMachine* schedd = machine("mon10s", 0, 0);
    cmMachine* a = machine("mon10a", 0, 0);
    cmMachine* b = machine("mon10b", 0, 0);
    cmStep* s = step("mon10s.1.0", schedd, {a, b});
    // The node gets its one task here, which leads to the count of 1 expected for each machine.
    s->nodes.list().first()->element->addTask(new Task());
    seen.clear();
    c_.adjust_loadavg(s);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"mon10a", 1}, {"mon10b", 1}}));
    // The hook is shared by the whole process, so the saved raise goes back for the tests that
    // follow.
    machine_monitor::adjust_loadavg_machs = saved;
}

// The scheduler's pass starts steps while it holds the server path for
// write: the load-average raise re-sorts the machines under that hold, and
// takes the lock itself only when its caller does not hold it.
TEST_F(MachineMonitorTest, LoadRaiseWorksWithAndWithoutTheServerPathHeld) {
    cmMachine* a = machine("mon11a", kUp, 0);
    cmMachine* b = machine("mon11b", kUp, 0);
    file_on_path({a, b});
    if (HasFatalFailure()) return;
    std::vector<cmMachine*> ms{a};
    std::vector<int> counts{2};
    float before = a->adjusted_loadavg;
    {
        WriteGuard g(serverpath_lock(), "test");
        machine_monitor::default_adjust_loadavg_machs(ms, &counts);
        // The raise must leave its caller's hold in place: the scheduler's pass goes on using the
        // path after it.
        EXPECT_TRUE(serverpath_lock().held_by_caller(Semaphore::Hold::Write));
    }
    EXPECT_GT(a->adjusted_loadavg, before);
    ms = {b};
    // Without counts the raise still has to work. Here it takes the path's lock by itself, and the
    // next check sees that it gave it back.
    machine_monitor::default_adjust_loadavg_machs(ms, nullptr);
    EXPECT_FALSE(serverpath_lock().held_by_caller(Semaphore::Hold::Any));
    take_off_path({a, b});
}

// A raise files a machine on the path again by its new priority; one whose
// server-path update is pending stays off the path (the path's reference
// given back), and one marked as on the path that is not there, or one not
// marked, only has its load raised.
TEST_F(MachineMonitorTest, LoadRaiseLeavesPendingAndMissingMachinesOffThePath) {
    // The flag, the filing and the pending update vary apart. Only a machine that is filed, marked
    // and not pending, mon13a, is on the path afterwards.
    const struct {
        const char* name;
        bool filed, marked, pending, on_after;
        const char* line;  // logged by the raise, if any
    } cases[] = {
        {"mon13a", true, true, false, true, nullptr},
        {"mon13b", true, true, true, false, nullptr},
        {"mon13c", false, true, false, false, "Machine mon13c not found in server list.\n"},
        {"mon13d", false, false, false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmMachine* m = machine(c.name, kUp, 0);
        if (c.filed) {
            WriteGuard g(serverpath_lock(), "test");
            ASSERT_TRUE(serverpath().enqueue(m, nullptr));
        }
        if (c.marked) m->flags |= cmMachine::on_serverpath;
        if (c.pending) m->flags |= cmMachine::serverpath_update_pending;
        // Counted after the filing, so the path's own reference is included. It is taken off where
        // the raise should drop the machine: for mon13b the expected count is one less, for the
        // other three it is unchanged.
        const int refs = m->ref_count() - (c.filed && !c.on_after ? 1 : 0);
        const float before = m->adjusted_loadavg;
        std::vector<cmMachine*> ms{m};
        std::vector<int> counts{1};
        {
            LogCapture log(D_ALWAYS);
            machine_monitor::default_adjust_loadavg_machs(ms, &counts);
            if (c.line) { EXPECT_TRUE(log.contains(c.line)); }
            // This line would mean that a machine was filed again without first being taken off.
            EXPECT_FALSE(log.contains("already on server list"));
        }
        EXPECT_GT(m->adjusted_loadavg, before);
        EXPECT_EQ(m->ref_count(), refs);
        EXPECT_EQ((m->flags & cmMachine::on_serverpath) != 0, c.on_after);
        EXPECT_FALSE(m->flags & cmMachine::serverpath_update_pending);
        WriteGuard g(serverpath_lock(), "test");
        // Check and cleanup in one: the result tells whether the machine was filed, and afterwards
        // it is off the path for the next case.
        EXPECT_EQ(serverpath().do_dequeue(m), c.on_after ? 1 : 0);
        m->flags &= ~cmMachine::on_serverpath;
    }
}

// A raise run with lock traces, one run without them and one made by a
// start that holds its machines' locks and the server path (on the start's
// entries), with and without traces, file the same order, raise the same
// loads, keep the same references and log the same lines (a machine met
// twice is raised twice, a pending one leaves the path, a missing one is
// logged); the traces only add the lock lines.
TEST_F(MachineMonitorTest, LoadRaiseTracedUntracedAndHeldAlike) {
    // What one form of the raise leaves behind, in a shape that can be compared between forms. The
    // vectors other than order follow the machines a to e; order holds only those found on the
    // path.
    struct Outcome {
        std::vector<std::string> order;
        std::vector<float> loads, prios;
        std::vector<int> refs;
        std::vector<bool> on;
        std::string lines;  // the lines of the raise but its lock lines, names without the prefix
        size_t lock_lines = 0;
    };
    static const char* const kFn = "void cm::adjust_loadavg_machs(std::vector<cmMachine*>&, std::vector<int>*)";
    enum Form { UNTRACED, TRACED, HELD, HELD_TRACED };
    // Does the same raise on five new machines. The prefix differs for each form, so no run starts
    // from loads another has raised, and it is stripped from names and lines before they are
    // compared.
    auto run = [&](const std::string& prefix, Form form) {
        const bool traced = form == TRACED || form == HELD_TRACED;
        std::vector<cmMachine*> ms;
        for (const char* n : {"a", "b", "c", "d", "e"}) ms.push_back(machine((prefix + n).c_str(), kUp, 0));
        for (int i : {0, 1, 2, 3}) {
            WriteGuard g(serverpath_lock(), "test");
            EXPECT_TRUE(serverpath().enqueue(ms[i], nullptr));
        }
        for (cmMachine* m : ms) m->flags |= cmMachine::on_serverpath;
        ms[3]->flags |= cmMachine::serverpath_update_pending;  // d: pending; e: marked, not filed
        // Machine a comes twice, with counts 2 and 3, so it is raised by 5 in all, while b and c
        // get 1 each. The pending d and the unfiled e stand between them, so the raise has to go
        // on past both.
        std::vector<cmMachine*> start{ms[2], ms[0], ms[3], ms[4], ms[0], ms[1]};
        std::vector<int> counts{1, 2, 1, 1, 3, 1};
        Outcome o;
        {
            LogCapture log(traced ? D_LOCK : D_ALWAYS);
            if (form == HELD || form == HELD_TRACED) {
                std::vector<StepMachineTasks> entries;
                // The entries repeat the machines and counts in the same order, double a included,
                // so both routes get the same work.
                for (size_t i = 0; i < start.size(); ++i) entries.push_back({nullptr, start[i], nullptr, counts[i]});
                // The path comes before the machines, as the lock order demands; the other way
                // round would end a debug build.
                WriteGuard g(serverpath_lock(), "test");
                MachinesLock locks(start, "test");
                EXPECT_TRUE(machine_monitor::raise_loads_under_start_locks());
                machine_monitor::raise_loads_held(entries);
            } else {
                machine_monitor::default_adjust_loadavg_machs(start, &counts);
            }
            std::string text = log.text();
            for (size_t at = 0; at < text.size();) {
                size_t end = text.find('\n', at);
                if (end == std::string::npos) end = text.size();
                std::string line = text.substr(at, end - at);
                at = end + 1;
                // Lock lines are counted but kept out of the compared text, since they are the one
                // thing that tracing may change.
                if (line.find("lock") != std::string::npos || line.find("LOCK") != std::string::npos) {
                    ++o.lock_lines;
                    continue;
                }
                for (size_t p; (p = line.find(prefix)) != std::string::npos;) line.erase(p, prefix.size());
                o.lines += line + "\n";
            }
            if (form == TRACED) {
                // At least one, not exactly one, because a is in the list twice.
                for (cmMachine* m : start)
                    EXPECT_GE(log.count(std::string(kFn) + ": Requesting lock for machine " + m->name().str() + "."), 1u);
            }
        }
        WriteGuard g(serverpath_lock(), "test");
        serverpath().do_scan(
            [&](cmMachine* m, int, int) {
                // The scan shows the whole path, so machines that are not of this run are left
                // out.
                if (std::find(ms.begin(), ms.end(), m) != ms.end()) o.order.push_back(m->name().str().substr(prefix.size()));
            },
            0, 0);
        for (cmMachine* m : ms) {
            o.loads.push_back(m->adjusted_loadavg);
            o.prios.push_back(m->machprio);
            o.refs.push_back(m->ref_count());
            o.on.push_back(m->flags & cmMachine::on_serverpath);
            // Called for all five, filed or not, so that the next form starts without them.
            serverpath().do_dequeue(m);
            m->flags &= ~cmMachine::on_serverpath;
        }
        return o;
    };
    const Outcome plain = run("mon14u", UNTRACED), traced = run("mon14t", TRACED), held = run("mon14h", HELD),
                  held_traced = run("mon14g", HELD_TRACED);
    // By the configured MACHPRIO more load means a lower priority. With a raised by 5, it falls
    // behind b and c, which are raised by 1 each and stay in name order.
    EXPECT_EQ(plain.order, (std::vector<std::string>{"b", "c", "a"}));
    // The raise takes the mark from d, which left the path, and from e, which was marked but not
    // found there.
    EXPECT_EQ(plain.on, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_NE(plain.lines.find("Machine e not found in server list.\n"), std::string::npos);
    EXPECT_EQ(plain.lock_lines, 0u);
    EXPECT_GT(traced.lock_lines, 0u);
    EXPECT_EQ(held.lock_lines, 0u);
    EXPECT_GT(held_traced.lock_lines, 0u);
    // The untraced run is the yardstick. The floats are compared exactly, since the same raises in
    // the same order must give the same bits.
    for (const auto& [form, o] : {std::pair<const char*, const Outcome*>{"traced", &traced},
                                  {"held", &held},
                                  {"held, traced", &held_traced}}) {
        SCOPED_TRACE(form);
        EXPECT_EQ(o->order, plain.order);
        EXPECT_EQ(o->loads, plain.loads);
        EXPECT_EQ(o->prios, plain.prios);
        EXPECT_EQ(o->refs, plain.refs);
        EXPECT_EQ(o->on, plain.on);
        EXPECT_EQ(o->lines, plain.lines);
    }
}

// A start raises its loads under its own locks only with the default raise
// installed and the server path held for write by its caller; lock and
// machine traces change nothing.
TEST_F(MachineMonitorTest, RaiseUnderTheStartsLocksOnlyWhereTheDefaultWouldDoTheSame) {
    const struct {
        bool default_raise, path_held;
        uint64_t traces;
        bool under_locks;
    } cases[] = {
        {true, true, 0, true},          {true, false, 0, false},     {false, true, 0, false},
        {true, true, D_LOCK, true},     {true, true, D_MACHINE, true},  {true, false, D_LOCK, false},
    };
    const auto saved = machine_monitor::adjust_loadavg_machs;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.default_raise << c.path_held << c.traces);
        // Its body does not matter; the answer depends on the hook no longer being the default.
        if (!c.default_raise) machine_monitor::adjust_loadavg_machs = [](std::vector<cmMachine*>&, std::vector<int>*) {};
        std::optional<LogCapture> log;
        if (c.traces) log.emplace(c.traces);
        std::optional<WriteGuard> g;
        if (c.path_held) g.emplace(serverpath_lock(), "test");
        EXPECT_EQ(machine_monitor::raise_loads_under_start_locks(), c.under_locks);
        // The write hold has to go before the read guard below is taken on the same lock.
        g.reset();
        {
            ReadGuard r(serverpath_lock(), "test");
            // A read hold is not enough, since refiling machines changes the path. The answer is
            // no in all cases, with the default raise or without.
            EXPECT_FALSE(machine_monitor::raise_loads_under_start_locks());
        }
        machine_monitor::adjust_loadavg_machs = saved;
    }
}

// The server path keeps each machine's sort key in its nodes: filing,
// finding and the load raise's refiling keep machine_prio_compare's order
// exactly, with priorities that are not numbers, infinite, and -0 beside 0
// (equal priorities: the names decide), and every kept key matches its
// machine's priority after the raises.
TEST_F(MachineMonitorTest, ServerPathOrderThroughLoadRaises) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        float prio;
    } cases[] = {{"mon12m1", -0.0f}, {"mon12m2", 0.0f}, {"mon12m3", nan},   {"mon12m4", -inf},
                 {"mon12m5", inf},   {"mon12m6", 1.0f}, {"mon12m7", 1.0f},  {"mon12m10", 1.0f},
                 {"mon12m9", -1e9f}, {"mon12m8", nan},  {"mon12m11", -2.5f}};
    std::vector<cmMachine*> ms;
    for (const auto& c : cases) {
        cmMachine* m = machine(c.name, kUp, 0);
        // Set before the filing, because the path keeps the sort key it reads then; a later change
        // would leave that key out of date.
        m->machprio = m->new_machprio = c.prio;
        WriteGuard g(serverpath_lock(), "test");
        ASSERT_TRUE(serverpath().enqueue(m, nullptr)) << c.name;
        m->flags |= cmMachine::on_serverpath;
        ms.push_back(m);
    }
    auto expect_order = [&](const char* when) {
        SCOPED_TRACE(when);
        WriteGuard g(serverpath_lock(), "test");
        EXPECT_TRUE(serverpath().tree().check());
        std::vector<cmMachine*> filed;
        serverpath().do_scan(
            [&](cmMachine* m, int, int) {
                if (std::find(ms.begin(), ms.end(), m) != ms.end()) filed.push_back(m);
            },
            0, 0);
        // The wanted order is sorted anew from the machines' present priorities on each call, so
        // it holds after a raise too. machine_prio_compare is the yardstick for the keys kept in
        // the nodes.
        std::vector<cmMachine*> sorted = ms;
        std::sort(sorted.begin(), sorted.end(),
                  [](cmMachine* a, cmMachine* b) { return machine_prio_compare(a, b) < 0; });
        std::vector<std::string> want, got;
        for (cmMachine* m : sorted) want.push_back(m->name().str());
        for (cmMachine* m : filed) got.push_back(m->name().str());
        EXPECT_EQ(got, want);
        // do_find returns a counted reference, which adopt takes over and gives back. The lookup
        // goes by the sort key, so a kept key that differs from its machine's priority can make it
        // fail.
        for (cmMachine* m : ms) EXPECT_EQ(Ref<cmMachine>::adopt(serverpath().do_find(m)).get(), m) << m->name().c_str();
    };
    expect_order("filed");
    // These begin at -0, NaN, 1 and -2.5, so machines of different kinds are refiled while the
    // others stay where they are.
    std::vector<cmMachine*> start{ms[0], ms[2], ms[6], ms[10]};
    std::vector<int> counts{1, 3, 2, 1};
    for (int round = 0; round < 3; ++round) {
        machine_monitor::default_adjust_loadavg_machs(start, &counts);
        expect_order("raised");
        // The counts stay in place while the machines move on, so the raises differ by round:
        // mon12m3 gets 3, then 1, then 1, and mon12m7 gets 2, then 3, then 1.
        std::rotate(start.begin(), start.begin() + 1, start.end());
    }
    for (cmMachine* m : ms) {
        WriteGuard g(serverpath_lock(), "test");
        EXPECT_TRUE(serverpath().dequeue(m)) << m->name().c_str();
        m->flags &= ~cmMachine::on_serverpath;
    }
}

// With the machine trace on, the raise prints the path before and after, each
// machine's line read under its own lock after the path's index is released
// (in the builds that check lock ranks, a machine's lock taken under the
// index ends the process), traced and untraced, held and not.
TEST_F(MachineMonitorTest, ServerListPrintedAroundARaiseInLockOrder) {
    cmMachine* a = machine("mon14a", kUp, 0);
    cmMachine* b = machine("mon14b", kUp, 0);
    file_on_path({a, b});
    if (HasFatalFailure()) return;
    // Taken after the filing, so the path's references are included. Printing and refiling must
    // give back whatever references they take, in each of the four combinations.
    const int refs_a = a->display_ref(), refs_b = b->display_ref();
    for (uint64_t trace : {(uint64_t)D_MACHINE, (uint64_t)(D_MACHINE | D_LOCK)})
        for (bool held : {false, true}) {
            SCOPED_TRACE(std::string(trace & D_LOCK ? "traced" : "untraced") + (held ? ", held" : ""));
            // Named in the reverse of their name order, so the machines are not simply handed over
            // in the order in which they were filed.
            std::vector<cmMachine*> ms{b, a};
            std::vector<int> counts{2, 1};
            LogCapture log(trace);
            if (held) {
                WriteGuard g(serverpath_lock(), "test");
                machine_monitor::default_adjust_loadavg_machs(ms, &counts);
            } else {
                machine_monitor::default_adjust_loadavg_machs(ms, &counts);
            }
            const std::string text = log.text();
            const size_t before = text.find("Server list order before update\n");
            const size_t after = text.find("Server list order after update\n");
            ASSERT_NE(before, std::string::npos);
            ASSERT_NE(after, std::string::npos);
            EXPECT_LT(before, after);
            for (const char* name : {"mon14a", "mon14b"}) {
                const std::string line = std::string("\t\tmachine ") + name + "   priority=";
                const size_t first = text.find(line, before);
                // The first hit must lie between the two headings, in the list printed before the
                // raise. A missing line gives npos, which is greater than after and fails as well.
                EXPECT_LT(first, after) << name;
                EXPECT_NE(text.find(line, after), std::string::npos) << name;
            }
            EXPECT_EQ(a->display_ref(), refs_a);
            EXPECT_EQ(b->display_ref(), refs_b);
        }
    // Both machines must still be filed and marked after the four raises.
    take_off_path({a, b});
}

}  // namespace
