// End to end on loopback: the central manager as its program builds it,
// listening on its ports, beside the stand-in master and the stand-in
// schedd, which submits a job list and runs what it is told to start. A
// step started through the daemon core's start path reaches Completed
// through the schedd's starting, started and completed reports and gives
// its machine back; a vacated step returns to Idle; the schedd of a step
// whose machine (played by the stand-in startd) falls silent is told. (No
// scheduler places steps yet, so the test starts them as a pass would.)
#include <gtest/gtest.h>

#include <functional>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "cm/daemon/cm.h"
#include "cm/machines/MachineServices.h"
#include "cm/machines/cmMachine.h"
#include "cm/preemption/JobStartPreemptCollection.h"
#include "cm/programs/Negotiator.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/Hard.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/LoopbackCluster.h"
#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/TestMunge.h"
#include "zvapi/net/TestSockets.h"

namespace {

using coretest::slurp;

size_t count_lines(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
        if (at == 0 || text[at - 1] == '\n') n++;
    return n;
}

void no_leak_check() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
}

// The daemon runs on a thread of this process, so that the test can reach
// its steps and machines.
class JobRoad : public looptest::ClusterTest {
protected:
    JobRoad() : ClusterTest("zorv-cm-jobroad-") {}
    void SetUp() override {
        ClusterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        c_.write_files("NEGOTIATOR_REMOVE_COMPLETED = 3600\n");
    }
    void TearDown() override {
        ClusterTest::TearDown();
        stop_daemon();
        // The daemon's machines end with it, off the process's server path
        // too: a later daemon here plays machines of the same names.
        EXPECT_EQ(serverpath().count(), 0);
    }
    bool rec_has(const std::string& s) { return file_has(rec_, s); }
    // The daemon on a thread of this process, as its program runs it
    // (`before` sees it built, before it runs).
    void start_daemon(const std::function<void(cm&)>& before = {}) {
        start_master();
        if (HasFatalFailure()) return;
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        // The program reads ZORV_CONFIG only when no configuration is in
        // force, and an earlier test of this process may have put its own in
        // force: this cluster's is loaded here.
        ASSERT_TRUE(ZvConfig::load(string(c_.config_path().c_str())));
        // The daemon does not yet give back the jobs and machines it still
        // holds when it stops: what it allocates is not counted as a leak
        // (every other sanitizer finding still fails the test).
        no_leak_check();
        daemon_ = build_negotiator();
        if (before) before(*daemon_);
        main_ = std::thread([this] {
            char prog[] = "Zorv_negotiator";
            char* argv[] = {prog, nullptr};
            daemon_->main(1, argv);
        });
        ASSERT_TRUE(log_has("Dispatching.")) << log();
        unsetenv("ZORV_CONFIG");
    }
    void stop_daemon() {
        if (!daemon_) return;
        daemon_->shutdown();
        if (main_.joinable()) main_.join();
        delete daemon_;
        daemon_ = nullptr;
    }
    void start_schedd(const std::string& jobs, Process* p = nullptr, const char* rec = "schedd.rec",
                      std::vector<string> more = {}) {
        {
            std::ofstream l(d_ + "/jobs.list");
            l << jobs;
        }
        rec_ = d_ + "/" + rec;
        std::vector<string> args = {"--job-list", (d_ + "/jobs.list").c_str(), "--speed", "4"};
        args.insert(args.end(), more.begin(), more.end());
        ClusterTest::start_schedd(p ? *p : schedd_proc_, rec_, args);
    }
    Ref<cmStep> step(int job) {
        std::string id = host_ + "." + std::to_string(job) + ".0";
        Ref<cmStep> s;
        coretest::eventually([&] { s = find_step(string(id.c_str()), "test");
            return bool(s); },
                             std::chrono::seconds(60));
        return s;
    }
    // What a pass would do for the step: its node on the machine (this
    // host's by default), then the daemon core's start path.
    void start(cmStep* s, const std::string& machine = "") {
        auto* m = static_cast<cmMachine*>(Machine::find_machine(machine.empty() ? host_.c_str() : machine.c_str(), 1));
        ASSERT_NE(m, nullptr);
        {
            UpdateQueuesLock uq("test", daemon_->update_queues_lock);
            s->contextLock(nullptr, "test");
            UiList<Node>::cursor_t c = nullptr;
            Node* n = s->nodes.list().next(c);
            NodeMachineList<ZvMachine>* l = node_machines<ZvMachine>(n, true);
            auto* u = new NodeMachineUsage;
            l->insert_last(m, u);
            u->count = 1;
            {
                // The class runs there, as the machine's startd would say.
                MachineLock ml(m, "test");
                m->get_runclass(s->classRec);
            }
            s->run_mach.assign({m});
            s->runMachineCount = 1;
            s->firstRunMachine = m;
            daemon_->starter.start_step(s);
            s->contextUnLock(nullptr, "test");
        }
        m->rel_ref("test");
    }
    int state_of(cmStep* s) {
        s->contextReadLock(nullptr, "test");
        int st = s->state;
        s->contextUnLock(nullptr, "test");
        return st;
    }
    // A value of the step read under its lock (the daemon's threads change it).
    template <class F>
    auto under_lock(cmStep* s, F f) {
        s->contextReadLock(nullptr, "test");
        auto v = f();
        s->contextUnLock(nullptr, "test");
        return v;
    }
    bool reaches(cmStep* s, int state) {
        return coretest::eventually([&] { return state_of(s) == state; }, std::chrono::seconds(60));
    }
    // The schedd's per-step table, after its SIGTERM.
    std::map<std::string, std::vector<std::string>> table() {
        std::map<std::string, std::vector<std::string>> out;
        std::istringstream in(slurp(rec_ + ".jobs"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::vector<std::string> v;
            std::string w;
            while (f >> w) v.push_back(w);
            if (!v.empty()) out[v[0]] = v;
        }
        return out;
    }

    std::string rec_;
    cm* daemon_ = nullptr;
    std::thread main_;
};

TEST_F(JobRoad, AStartedStepCompletesAndAVacatedOneReturnsToIdle) {
    start_daemon();
    if (HasFatalFailure()) return;
    start_schedd("# owner group class nodes tasks wall run arrival fault\n"
                 "alice staff small 1 1 600 2 0\n"
                 "alice staff small 1 1 600 2 0 vacate\n");
    Ref<cmStep> done = step(0), vacated = step(1);
    ASSERT_TRUE(done && vacated) << log() << slurp(rec_);
    ASSERT_TRUE(reaches(done.get(), STATE_IDLE));
    start(done.get());
    start(vacated.get());
    EXPECT_TRUE(rec_has("start " + host_ + ".0.0 dispatch=")) << slurp(rec_);
    // Starting, started, then completed after its run time.
    EXPECT_TRUE(reaches(done.get(), STATE_RUNNING)) << log();
    EXPECT_TRUE(reaches(done.get(), STATE_COMPLETED)) << log() << slurp(rec_);
    EXPECT_EQ(under_lock(done.get(), [&] { return done->completionCode; }), 0);
    EXPECT_EQ(under_lock(done.get(), [&] { return done->runMachineCount; }), 0);
    EXPECT_FALSE(under_lock(done.get(), [&] { return done->stepMarks & cmStep::MARK_CHARGED; }));
    EXPECT_EQ(under_lock(done.get(), [&] { return done->dispatchTime; }), 0);
    EXPECT_TRUE(rec_has("sent 10 " + host_ + ".0.0 ok=1 ack=1")) << slurp(rec_);
    // The starting report carries the step id alone and is answered.
    EXPECT_TRUE(rec_has("sent 114 " + host_ + ".0.0 ok=1 ack=1")) << slurp(rec_);
    // The vacated step is Idle again, dispatch given back.
    EXPECT_TRUE(rec_has("sent 12 " + host_ + ".1.0 ok=1 ack=1")) << slurp(rec_);
    EXPECT_TRUE(reaches(vacated.get(), STATE_IDLE)) << log();
    EXPECT_EQ(under_lock(vacated.get(), [&] { return vacated->dispatchTime; }), 0);
    EXPECT_FALSE(under_lock(vacated.get(), [&] { return vacated->stepMarks & cmStep::MARK_CHARGED; }));
    EXPECT_EQ(under_lock(vacated.get(), [&] { return vacated->run_mach.first(); }), nullptr);
    std::string l = log();
    EXPECT_EQ(l.find("differs from dispatch time in command"), std::string::npos) << l;
    // The orders are logged by name; the enable-negotiator-queue order's
    // answer was read.
    EXPECT_NE(l.find("Sent JOB_START (3) to schedd on "), std::string::npos) << l;
    EXPECT_EQ(l.find("Failed to receive acknowledgement from"), std::string::npos) << l;
    // The schedd's own table of what became of its steps.
    ASSERT_EQ(schedd_proc_.kill(SIGTERM), 0);
    schedd_proc_.wait();
    auto t = table();
    ASSERT_EQ(t.count(host_ + ".0.0"), 1u) << slurp(rec_ + ".jobs");
    EXPECT_EQ(t[host_ + ".0.0"].back(), "completed");
    EXPECT_EQ(t[host_ + ".0.0"][4], host_);
    EXPECT_NE(t[host_ + ".0.0"][2], "-");
    EXPECT_EQ(t[host_ + ".1.0"].back(), "vacated");
}

}  // namespace

namespace {

// A schedd whose machine the daemon takes down (as the machine monitor or a
// clean-machines request does) comes back through its Avail status report,
// not through its new jobs: a job it sends while held down is dropped, the
// report resets it, and the send-all answer brings that job and clears the
// schedd-down mark of the step it held.
TEST_F(JobRoad, AScheddTakenDownComesBackThroughItsReportNotItsNewJobs) {
    start_daemon();
    if (HasFatalFailure()) return;
    // The second job 3 s after the schedd is enabled, its report at 8 s.
    start_schedd("alice staff small 1 1 600 2 0\nalice staff small 1 1 600 2 12\n", nullptr, "schedd.rec",
                 {"--report-interval", "8"});
    Ref<cmStep> first = step(0);
    ASSERT_TRUE(first) << log() << slurp(rec_);
    ASSERT_TRUE(reaches(first.get(), STATE_IDLE));
    {
        auto* m = static_cast<cmMachine*>(Machine::find_machine(host_.c_str(), 0));
        ASSERT_NE(m, nullptr);
        {
            UpdateQueuesLock uq("test", daemon_->update_queues_lock);
            MachineLock l(m, "test");
            m->machine_down();
        }
        m->rel_ref("test");
    }
    // Taken down before the second job was sent.
    ASSERT_EQ(slurp(rec_).find("sent 7 " + host_ + ".1 "), std::string::npos) << slurp(rec_);
    EXPECT_TRUE(coretest::eventually(
        [&] { return log().find("receive_steps:Deleting cm job " + host_ + ".1 because schedd is down") != std::string::npos; },
        std::chrono::seconds(60)))
        << log() << slurp(rec_);
    EXPECT_TRUE(rec_has("sent answer 25 jobs=2 ok=1\n")) << slurp(rec_) << log();
    Ref<cmStep> second = step(1);
    ASSERT_TRUE(second) << log();
    EXPECT_TRUE(reaches(second.get(), STATE_IDLE)) << log();
    EXPECT_TRUE(reaches(first.get(), STATE_IDLE)) << log();
    EXPECT_TRUE(coretest::eventually([&] { return !under_lock(first.get(), [&] { return first->flags & Step::SCHEDD_DOWN; }); },
                                     std::chrono::seconds(60)));
}

// The stand-in killed while a step runs: the schedd that comes back has its
// steps checked against its own queue; the step it no longer runs is taken
// out, not left running, and the job it submits again is filed afresh.
TEST_F(JobRoad, AScheddKilledMidRunLeavesNoStepStuck) {
    start_daemon();
    if (HasFatalFailure()) return;
    const std::string list = "alice staff small 1 1 600 400 0\n";
    start_schedd(list);
    Ref<cmStep> running = step(0);
    ASSERT_TRUE(running) << log() << slurp(rec_);
    ASSERT_TRUE(reaches(running.get(), STATE_IDLE));
    start(running.get());
    EXPECT_TRUE(reaches(running.get(), STATE_RUNNING)) << log();
    ASSERT_EQ(schedd_proc_.kill(SIGKILL), 0);
    schedd_proc_.wait();
    start_schedd(list, &schedd2_proc_, "schedd2.rec");
    EXPECT_TRUE(rec_has("sent answer 25")) << slurp(rec_) << log();
    EXPECT_TRUE(coretest::eventually([&] { return state_of(running.get()) == STATE_TERMINATED; },
                                     std::chrono::seconds(60)))
        << Step::stateName(state_of(running.get())) << log();
    EXPECT_TRUE(coretest::eventually(
        [&] {
            Ref<cmStep> again = find_step(string((host_ + ".0.0").c_str()), "test");
            return again && again.get() != running.get() && state_of(again.get()) == STATE_IDLE;
        },
        std::chrono::seconds(60)))
        << log();
}

}  // namespace

namespace {

// A machine whose startd falls silent while a step runs there: the monitor
// takes it down, and one run later the step's schedd is told the machine
// may be down (order 2); the step itself is left to its schedd. The startd
// that comes back is asked to verify its jobs.
TEST_F(JobRoad, TheScheddOfAStepOnALostMachineIsTold) {
    const std::string played = "127.0.2.2";  // the stand-in startd's first machine
    {
        std::ofstream a(d_ + "/Zorv_admin", std::ios::app);
        a << played << ": type = machine\n    schedd_runs_here = false\n    class = small(2)\n";
        std::ofstream f(d_ + "/Zorv_config", std::ios::app);
        f << "MACHINE_UPDATE_INTERVAL = 3\n";
    }
    start_daemon();
    if (HasFatalFailure()) return;
    const std::string startd_rec = d_ + "/startd.rec";
    start_startd(startd_proc_, startd_rec, {"--machines", "1", "--interval", "1"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(coretest::eventually(
        [&] { return log().find("Marking startd available in machine object for " + played) != std::string::npos; },
        std::chrono::seconds(60)))
        << log() << slurp(startd_rec);
    // The schedd keeps its machine up by its status reports.
    start_schedd("alice staff small 1 1 600 400 0\n", nullptr, "schedd.rec", {"--report-interval", "1"});
    Ref<cmStep> running = step(0);
    ASSERT_TRUE(running) << log() << slurp(rec_);
    // The daemon's pass starts it on the one machine whose startd reports.
    ASSERT_TRUE(reaches(running.get(), STATE_RUNNING)) << log();
    EXPECT_TRUE(rec_has("start " + host_ + ".0.0 dispatch=")) << slurp(rec_);
    EXPECT_EQ(under_lock(running.get(), [&] {
                  cmMachine* m = running->firstRunMachine;
                  return m ? std::string(m->name().c_str()) : std::string();
              }),
              played);
    EXPECT_EQ(log().find("cm_machine " + played + " down"), std::string::npos) << log();

    ASSERT_EQ(startd_proc_.kill(SIGKILL), 0);
    startd_proc_.wait();
    const std::string id = host_ + ".0.0";
    EXPECT_TRUE(rec_has("2 " + id + " machines=" + played + "\n")) << log() << slurp(rec_);
    std::string l = log();
    for (const std::string& line :
         {"cm_machine " + played + " added to machine-down-candidate list\n", "cm_machine " + played + " down\n",
          "cm_machine " + played + " down count is now 1\n", "cm_step " + id + " added to to_be_added_steps"})
        EXPECT_NE(l.find(line), std::string::npos) << line << l;
    // One notice for the step, and the step is still its schedd's to end.
    EXPECT_EQ(count_lines(slurp(rec_), "2 " + id + " machines=" + played + "\n"), 1u) << slurp(rec_);
    EXPECT_EQ(state_of(running.get()), STATE_RUNNING);

    // The startd that comes back (one round of reports) is asked to verify
    // its jobs (50), and answers with its report.
    Process again;
    start_startd(again, startd_rec, {"--machines", "1", "--interval", "0"});
    if (HasFatalFailure()) return;
    EXPECT_TRUE(coretest::eventually(
        [&] { return slurp(startd_rec).find("report " + played + " Idle ok=1\n") != std::string::npos; },
        std::chrono::seconds(60)))
        << slurp(startd_rec) << log();
    EXPECT_NE(slurp(startd_rec).find("50 " + played + "\n"), std::string::npos) << slurp(startd_rec);
    again.kill(SIGKILL);
    again.wait();
    // The last report is applied before the daemon goes.
    Machine* m = Machine::find_machine(played.c_str(), 0);
    ASSERT_NE(m, nullptr);
    Ref<MachineQueue> local = m->queueOf(Machine::LOCAL_QUEUE);
    EXPECT_TRUE(local && local->wait_idle(30000));
    m->rel_ref("static Machine* Machine::find_machine(const char*, int)");
}

}  // namespace


namespace {

// The backfill scheduler of the start-path road: its node selection is the
// test's own (the test hands the steps over as a pass would).
class RoadHard : public Hard {
public:
    int schedule_step(cmStep* s, Accumulator*& acc, int mode) override {
        (void)s;
        (void)mode;
        acc = nullptr;
        return -1;
    }
};

class RoadSchedulers : public SchedulerMaker {
public:
    Scheduler* make(int kind) override {
        return kind == Scheduler::BACKFILL ? new RoadHard : SchedulerMaker::make(kind);
    }
};

class StartPathRoad : public JobRoad {
protected:
    // What a pass does for a step that fits on the machine now: its start
    // selection, then the start collection under the pass's locks.
    void hand_over(cmStep* s, const std::string& machine, const std::vector<cmStep*>& victims = {}) {
        auto* m = static_cast<cmMachine*>(Machine::find_machine(machine.c_str(), 1));
        ASSERT_NE(m, nullptr);
        auto* a = new Accumulator(1);
        a->get_ref("test");
        auto* ma = new Machine_Allocation;
        ma->get_ref("selection");
        ma->machine = m;
        ma->num_tasks = 1;
        a->runlist[0].insert_last(ma);
        {
            WriteGuard sp(serverpath_lock(), "test");
            UpdateQueuesLock uq("test", daemon_->update_queues_lock);
            JobStartPreemptCollection& c = JobStartPreemptCollection::theInstance();
            WriteGuard cl(c.collection_lock(), "test");
            PromotableGuard sl(s->stepLock(), "test");
            sl.promote();
            if (s->state != STATE_PREEMPTED) s->startAccumulator.set(a, "test");
            sl.demote();
            c.addStartingCMStep(s, victims, {}, {});
        }
        a->rel_ref("test");
        m->rel_ref("test");
    }
    void end_of_pass() {
        WriteGuard sp(serverpath_lock(), "test");
        UpdateQueuesLock uq("test", daemon_->update_queues_lock);
        JobStartPreemptCollection::theInstance().startStartableCMSteps();
        JobStartPreemptCollection::theInstance().removeStuckStartingCMSteps();
    }
    RoadSchedulers schedulers_;
};

// A step that fits starts through the collection; a step that needs it
// preempted waits until the schedd reports it preempted and is started by
// the end of the pass; the preempted step is then resumed (order 96).
TEST_F(StartPathRoad, StartPreemptAndResumeThroughTheStandInSchedd) {
    const std::string played = "127.0.2.2";
    {
        std::ofstream a(d_ + "/Zorv_admin", std::ios::app);
        a << played << ": type = machine\n    schedd_runs_here = false\n    class = small(2) big(2)\n"
          << "big: type = class\n";
    }
    start_daemon([this](cm& d) { d.services.scheduler.fill(&schedulers_); });
    if (HasFatalFailure()) return;
    ASSERT_NE(dynamic_cast<Hard*>(&running_scheduler()), nullptr);
    const std::string startd_rec = d_ + "/startd.rec";
    start_startd(startd_proc_, startd_rec, {"--machines", "1", "--interval", "1"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(coretest::eventually(
        [&] { return log().find("Marking startd available in machine object for " + played) != std::string::npos; },
        std::chrono::seconds(60)))
        << log() << slurp(startd_rec);
    start_schedd("alice staff small 1 1 600 400 0\nalice staff big 1 1 600 2 0\n", nullptr, "schedd.rec",
                 {"--report-interval", "1"});
    Ref<cmStep> victim = step(0), preemptor = step(1);
    ASSERT_TRUE(victim && preemptor) << log() << slurp(rec_);
    ASSERT_TRUE(reaches(victim.get(), STATE_IDLE));
    ASSERT_TRUE(reaches(preemptor.get(), STATE_IDLE));
    ASSERT_TRUE(coretest::eventually(
        [&] {
            auto* m = static_cast<cmMachine*>(Machine::find_machine(played.c_str(), 0));
            bool on = m && (m->flags & cmMachine::on_serverpath);
            if (m) m->rel_ref("test");
            return on;
        },
        std::chrono::seconds(60)))
        << log();

    const std::string vid = host_ + ".0.0", pid = host_ + ".1.0";
    hand_over(victim.get(), played);
    EXPECT_EQ(under_lock(victim.get(), [&] { return victim->startPending; }), 0);
    EXPECT_TRUE(rec_has("start " + vid + " dispatch=")) << slurp(rec_);
    ASSERT_TRUE(reaches(victim.get(), STATE_RUNNING)) << log();

    hand_over(preemptor.get(), played, {victim.get()});
    EXPECT_EQ(under_lock(preemptor.get(), [&] { return preemptor->startPending; }), 1);
    EXPECT_TRUE(rec_has("95 " + vid + "\n")) << slurp(rec_);
    ASSERT_TRUE(reaches(victim.get(), STATE_PREEMPTED)) << log() << slurp(rec_);
    end_of_pass();
    EXPECT_TRUE(rec_has("start " + pid + " dispatch=")) << slurp(rec_);
    EXPECT_TRUE(reaches(preemptor.get(), STATE_COMPLETED)) << log() << slurp(rec_);

    hand_over(victim.get(), played);
    EXPECT_TRUE(rec_has("96 " + vid + "\n")) << slurp(rec_);
    EXPECT_TRUE(reaches(victim.get(), STATE_RUNNING)) << log() << slurp(rec_);
    // The preempted and resumed reports carry the step id alone and are
    // answered.
    EXPECT_TRUE(rec_has("sent 98 " + vid + " ok=1 ack=1")) << slurp(rec_);
    EXPECT_TRUE(rec_has("sent 99 " + vid + " ok=1 ack=1")) << slurp(rec_);
    EXPECT_NE(log().find("ZV: Step " + vid + ": state change Preempt Pending(old)->Preempted(cur)->Resume Pending(new)\n"),
              std::string::npos)
        << log();
}

}  // namespace
