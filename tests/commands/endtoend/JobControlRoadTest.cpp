// The job-control commands end to end on loopback: Zorv_negotiator as its
// program, the stand-in master, a stand-in startd playing one machine of
// one starter and the stand-in schedd submitting a job list; the commands
// are run as programs, as a user and as an administrator, and what they do
// is seen in what the schedd is told and does.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/LoopbackCluster.h"
#include "zvapi/net/Process.h"

namespace {

using coretest::slurp;

constexpr const char* MACHINE = "127.0.2.2";   // the stand-in startd's machine

struct Ran {
    int status = -1;
    std::string out;
};

class JobControlRoad : public looptest::ClusterTest {
protected:
    JobControlRoad() : ClusterTest("zorv-cmd-jobcontrol-") {}

    // The cluster's files: this host the central manager and schedd, the
    // played machine the one place jobs run, one at a time. Without
    // `admin` the user running the commands is no administrator.
    void write_files(bool admin, int interval) {
        {
            std::ofstream a(d_ + "/Zorv_admin");
            a << "default: type = machine\n    schedd_runs_here = false\n    class = small(1)\n"
              << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
              << "    schedd_runs_here = true\n    startd_runs_here = false\n"
              << MACHINE << ": type = machine\n"
              << "small: type = class\nalice: type = user\n    default_class = small\nstaff: type = group\n";
        }
        std::string head = c_.config_head();
        if (!admin) {
            const std::string line = "ZORV_ADMIN = " + c_.me + "\n";
            head.replace(head.find(line), line.size(), "ZORV_ADMIN = someone_else\n");
        }
        std::ofstream f(c_.config_path());
        f << head << "NEGOTIATOR_INTERVAL = " << interval
          << "\nMACHINE_UPDATE_INTERVAL = 30\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_SCHED\n";
    }
    // The daemons; the schedd submits `jobs` (job list lines). Without a
    // timed pass the daemon says it runs by its notice to the master (67).
    void start_cluster(const std::string& jobs, bool timed = true) {
        if (timed) {
            start_negotiator();
        } else {
            start_master();
            if (HasFatalFailure()) return;
            setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
            pid_t pid = cm_.spawn(ZORV_NEGOTIATOR, {"Zorv_negotiator"}, Process::NULL_STDIO | Process::CAPTURE_STDERR);
            unsetenv("ZORV_CONFIG");
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(file_has(d_ + "/master.rec", "67 ")) << log();
        }
        if (HasFatalFailure()) return;
        start_startd(startd_proc_, d_ + "/startd.rec", {"--machines", "1", "--interval", "1"});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(log_has(std::string("Marking startd available in machine object for ") + MACHINE))
            << log() << standin_dump(d_ + "/startd.rec");
        {
            std::ofstream l(d_ + "/jobs.list");
            l << jobs;
        }
        rec_ = d_ + "/schedd.rec";
        ClusterTest::start_schedd(schedd_proc_, rec_,
                                  {"--job-list", (d_ + "/jobs.list").c_str(), "--speed", "4", "--report-interval", "5"});
    }
    void stop_cluster() {
        stop_standins_and_negotiator();
        // The stand-ins end without a sanitizer finding too.
        for (const std::string& r : {rec_, d_ + "/startd.rec"}) {
            const std::string err = standin_errors(r);
            EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << r << err;
            EXPECT_EQ(err.find("runtime error"), std::string::npos) << r << err;
        }
    }

    // Runs a command of the build with the cluster's configuration.
    Ran run(const std::string& line) {
        std::istringstream in(line);
        std::vector<string> args;
        for (std::string w; in >> w;) args.push_back(string(w.c_str()));
        std::string prog = std::string(ZV_COMMANDS_DIR) + "/" + args[0].c_str();
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        Process p;
        pid_t pid = p.spawn(prog.c_str(), args, Process::CAPTURE_STDOUT | Process::NULL_STDIO);
        unsetenv("ZORV_CONFIG");
        Ran r;
        if (pid <= 0) return r;
        r.status = Process::exit_code(p.wait());
        r.out = p.output().str();
        return r;
    }
    std::string id(int job) const { return host_ + "." + std::to_string(job) + ".0"; }
    bool rec_has(const std::string& s, std::chrono::seconds wait = std::chrono::seconds(60)) {
        return file_has(rec_, s, wait);
    }
    // Where in the schedd's record a line first stands (npos: nowhere).
    size_t at(const std::string& s) { return slurp(rec_).find(s); }
    bool started(int job) { return at("start " + id(job) + " dispatch=") != std::string::npos; }
    bool wait_started(int job) { return rec_has("start " + id(job) + " dispatch="); }
    bool wait_completed(int job) { return rec_has("sent 10 " + id(job) + " ok=1"); }
    // Every job of the list is filed at the central manager.
    bool wait_submitted(int jobs) {
        for (int j = 0; j < jobs; ++j)
            if (!rec_has("sent 7 " + id(j) + " ok=1 ack=1")) return false;
        return true;
    }
    bool completed(int job) { return at("sent 10 " + id(job) + " ok=1") != std::string::npos; }
    // Without timed passes: asks for passes until `done` holds.
    template <class F>
    bool with_passes(F done, std::chrono::seconds wait = std::chrono::seconds(60)) {
        auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            if (coretest::eventually(done, std::chrono::seconds(2))) return true;
            run("zvrunscheduler -q");
        }
        return done();
    }
    size_t passes_run() {
        std::string l = log();
        size_t n = 0;
        for (size_t at = l.find("Dispatching.\n"); at != std::string::npos; at = l.find("Dispatching.\n", at + 1)) n++;
        return n;
    }
    std::string dump() { return slurp(rec_) + "\n---- log\n" + log() + standin_dump(d_ + "/startd.rec"); }

    std::string rec_;
};

const std::string HOLD_SENT = "zvhold: Hold command has been sent to the central manager.\n";
const std::string CANCEL_SENT = "zvcancel: Cancel command has been sent to the central manager.\n";
const std::string PRIO_SENT = "zvprio: Priority command has been sent to the central manager.\n";

// As a user: a held job is passed over until it is released; a running job
// cancelled gives its machine to the next; a job whose priority is raised
// starts first; another user's job cannot be held, and the administrators'
// commands are refused.
TEST_F(JobControlRoad, AsAUser) {
    write_files(false, 1);
    const std::string me = c_.me;
    // Job 0 cannot be named (job numbers start at 1): it only runs first.
    start_cluster("alice staff small 1 1 600 0.4 0\n" +        // 0
                  me + " staff small 1 1 600 400 0.1\n" +      // 1: runs long, cancelled
                  me + " staff small 1 1 600 4 1\n" +          // 2: held, released
                  me + " staff small 1 1 600 4 1.2\n" +        // 3
                  me + " staff small 1 1 600 4 1.4\n" +        // 4: raised
                  "alice staff small 1 1 600 4 1.6\n");        // 5: another user's
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_started(1)) << dump();
    ASSERT_TRUE(wait_submitted(6)) << dump();

    Ran r = run("zvhold " + id(2));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, HOLD_SENT);
    r = run("zvprio -p 90 " + id(4));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, PRIO_SENT);

    // Another user's job is not this user's to hold: the central manager
    // refuses it.
    r = run("zvhold " + id(5));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "zvhold: 2512-193 HOLVANT is enabled for this Zorvane cluster. Only members of the UNIX group  are "
              "permitted to issue this command.\n"
              "zvhold: 2512-231 Hold command has not been sent to the central manager.\n");
    EXPECT_TRUE(log_has("User " + me + " cannot hold or release step " + id(5))) << log();

    // The running job cancelled: its machine goes to the raised job first.
    r = run("zvcancel " + id(1));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, CANCEL_SENT);
    EXPECT_TRUE(rec_has("133 " + id(1) + " mode=0\n")) << dump();
    ASSERT_TRUE(wait_started(4)) << dump();
    ASSERT_TRUE(wait_started(3)) << dump();
    EXPECT_LT(at("start " + id(4)), at("start " + id(3))) << dump();
    ASSERT_TRUE(wait_completed(3)) << dump();
    ASSERT_TRUE(wait_started(5)) << dump();
    ASSERT_TRUE(wait_completed(5)) << dump();
    // Passes ran with the machine free; the held job was passed over.
    EXPECT_FALSE(started(2)) << dump();

    r = run("zvhold -r " + id(2));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, HOLD_SENT);
    EXPECT_TRUE(wait_started(2)) << dump();

    // The administrators' requests are refused by the central manager.
    r = run("zvrunscheduler");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Only a Zorvane administrator may ask the central manager for a scheduling pass.\n"
              "zvrunscheduler: request has not been sent to Zorvane.\n");
    r = run("zvfavorjob " + id(2));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "zvfavorjob: 2512-025 Only the Zorvane administrator is permitted to issue this command.\n");
    r = run("zvpreempt " + id(2));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "Only a Zorvane administrator may preempt or resume job steps.\n"
              "zvpreempt: request has not been sent to Zorvane.\n");
    stop_cluster();
}

// As an administrator, with passes only on request: zvrunscheduler starts
// one at once; a favoured user's job goes first; a running job preempted
// gives its machine to a waiting one and is resumed when the machine is
// free again; a system hold keeps a job back until it is released.
TEST_F(JobControlRoad, AsAnAdministrator) {
    write_files(true, 0);
    const std::string me = c_.me;
    start_cluster("alice staff small 1 1 600 0.4 0\n" +        // 0
                  me + " staff small 1 1 600 30 0\n" +         // 1: preempted, resumed
                  me + " staff small 1 1 600 4 0\n" +          // 2
                  "alice staff small 1 1 600 4 0\n" +          // 3: favoured user
                  me + " staff small 1 1 600 4 0\n",           // 4: system hold
                  false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_submitted(5)) << dump();
    // Without a timed pass, a requested one runs at once.
    const size_t passes = passes_run();
    Ran r = run("zvrunscheduler");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "zvrunscheduler: request has been sent to Zorvane.\n");
    EXPECT_TRUE(coretest::eventually([&] { return passes_run() > passes; }, std::chrono::seconds(10))) << log();
    ASSERT_TRUE(wait_started(0)) << dump();

    r = run("zvhold -s " + id(4));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, HOLD_SENT);
    r = run("zvfavoruser alice");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "zvfavoruser: Favoruser command has been sent to the central manager.\n");
    ASSERT_TRUE(with_passes([&] { return started(1); })) << dump();

    // Preempted by suspension: its machine goes to the favoured user's job
    // before the job submitted ahead of it.
    r = run("zvpreempt " + id(1));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "zvpreempt: request has been sent to Zorvane.\n");
    EXPECT_TRUE(rec_has("95 " + id(1) + "\n")) << dump();
    ASSERT_TRUE(with_passes([&] { return started(3); })) << dump();
    EXPECT_FALSE(started(2)) << dump();
    // Resumed once the machine is free again, before the waiting jobs.
    r = run("zvpreempt -r " + id(1));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "zvpreempt: request has been sent to Zorvane.\n");
    ASSERT_TRUE(with_passes([&] { return at("96 " + id(1) + "\n") != std::string::npos; })) << dump();
    EXPECT_FALSE(started(2)) << dump();
    ASSERT_TRUE(with_passes([&] { return completed(2); }, std::chrono::seconds(90))) << dump();
    EXPECT_LT(at("sent 10 " + id(1)), at("start " + id(2))) << dump();
    // The system hold kept its job back through all those passes.
    EXPECT_FALSE(started(4)) << dump();
    r = run("zvhold -r " + id(4));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, HOLD_SENT);
    EXPECT_TRUE(with_passes([&] { return started(4); })) << dump();
    stop_cluster();
}

// One pass places a small job and then an urgent one that finds no room:
// the urgent job preempts the small one, whose start may not have gone out
// yet. The start goes out ahead of the preempt order, so the schedd
// suspends a started step; it is resumed and completes after the urgent
// one.
TEST_F(JobControlRoad, AVictimPlacedInThePreemptingPassRunsLater) {
    write_files(true, 0);
    {
        std::ofstream a(d_ + "/Zorv_admin");
        a << "default: type = machine\n    schedd_runs_here = false\n    class = small(1) urgent(1)\n"
          << "    max_starters = 1\n"
          << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
          << "    schedd_runs_here = true\n    startd_runs_here = false\n"
          << MACHINE << ": type = machine\n"
          << "small: type = class\nurgent: type = class\nstaff: type = group\n";
        std::ofstream f(c_.config_path(), std::ios::app);
        f << "SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = FULL\nPREEMPT_CLASS[urgent] = ENOUGH:su { small }\n";
    }
    const std::string me = c_.me;
    start_cluster(me + " staff small 1 1 600 4 0\n" + me + " staff urgent 1 1 600 4 0\n", false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_submitted(2)) << dump();
    Ran r = run("zvrunscheduler");
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(rec_has("95 " + id(0) + "\n")) << dump();
    EXPECT_LT(at("start " + id(0) + " "), at("95 " + id(0) + "\n")) << dump();
    EXPECT_FALSE(log_has("JOB_START for step " + id(0) + " dropped", std::chrono::seconds(0))) << log();
    ASSERT_TRUE(with_passes([&] { return completed(1); })) << dump();
    ASSERT_TRUE(with_passes([&] { return completed(0); })) << dump();
    EXPECT_LT(at("sent 10 " + id(1)), at("96 " + id(0) + "\n")) << dump();
    stop_cluster();
}

}  // namespace
