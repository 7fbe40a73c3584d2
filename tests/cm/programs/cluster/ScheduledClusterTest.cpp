// End to end on loopback: Zorv_negotiator with the stand-in master, the
// stand-in startd playing 16 machines and the stand-in schedd submitting a
// list of 40 jobs of mixed sizes. The daemon's own backfill passes start
// every job; each runs and completes; no machine ever runs more tasks than
// its starters; of two jobs of one shape the one submitted first starts
// first.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/Authenticator.h"
#include "zvapi/net/LoopbackCluster.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/TestMunge.h"
#include "zvapi/net/TestSockets.h"

namespace {

using coretest::slurp;

constexpr int kMachines = 16;
constexpr int kStarters = 4;  // class small's starters on each machine
constexpr int kJobs = 40;

std::string address_of(int i) { return "127.0.2." + std::to_string(2 + i); }

struct ListedJob {
    int nodes, tasks;
    double run, arrival;
};

// A fixed mix: mostly narrow jobs, some of half the cluster and a few of
// all of it, arriving over four seconds (times before the schedd's speed).
std::vector<ListedJob> job_mix() {
    std::vector<ListedJob> jobs;
    unsigned x = 12345;
    auto next = [&x](unsigned n) {
        x = x * 1103515245u + 12345u;
        return (x >> 16) % n;
    };
    for (int i = 0; i < kJobs; ++i) {
        ListedJob j;
        unsigned kind = next(10);
        j.nodes = kind < 6 ? 1 + int(next(2)) : kind < 9 ? 4 + int(next(5)) : kMachines;
        j.tasks = 1 + int(next(kStarters));
        j.run = 2 + next(7);  // 2..8 s, 0.5..2 s at speed 4
        j.arrival = i * 0.4;
        jobs.push_back(j);
    }
    return jobs;
}

struct Row {
    double submitted = -1, started = -1, ended = -1;
    std::vector<std::string> machines;
    std::string state;
};

double number(const std::string& s) { return s == "-" ? -1 : std::stod(s); }

class ScheduledCluster : public looptest::ClusterTest {
protected:
    ScheduledCluster() : ClusterTest("zorv-cm-scheduled-") {}
    void SetUp() override {
        ClusterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        {
            std::ofstream a(d_ + "/Zorv_admin");
            a << "default: type = machine\n    schedd_runs_here = false\n    class = small(" << kStarters << ")\n";
            a << host_ << ": type = machine\n    central_manager = true\n    schedd_host = true\n"
              << "    schedd_runs_here = true\n    startd_runs_here = false\n";
            for (int i = 0; i < kMachines; ++i) a << address_of(i) << ": type = machine\n";
            a << "small: type = class\nalice: type = user\n    default_class = small\nstaff: type = group\n";
        }
        std::ofstream f(c_.config_path());
        f << c_.config_head() << "NEGOTIATOR_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 30\nNEGOTIATOR_DEBUG = D_SCHED\n";
    }

    std::map<std::string, Row> table(const std::string& rec) {
        std::map<std::string, Row> out;
        std::istringstream in(slurp(rec + ".jobs"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            std::string id, sub, st, en, ms;
            Row r;
            if (!(f >> id >> sub >> st >> en >> ms >> r.state)) continue;
            r.submitted = number(sub);
            r.started = number(st);
            r.ended = number(en);
            if (ms != "-") {
                std::istringstream m(ms);
                for (std::string one; std::getline(m, one, '+');) r.machines.push_back(one);
            }
            out[id] = r;
        }
        return out;
    }

    // The master, the daemon and the played machines.
    void start_cluster(std::vector<string> startd_options = {}) {
        start_negotiator();
        if (HasFatalFailure()) return;
        std::vector<string> args = {"--machines", std::to_string(kMachines).c_str(), "--cpus", "8", "--interval", "1"};
        args.insert(args.end(), startd_options.begin(), startd_options.end());
        start_startd(startd_proc_, d_ + "/startd.rec", args);
        if (HasFatalFailure()) return;
        std::ofstream l(d_ + "/jobs.list");
        for (const ListedJob& j : jobs_)
            l << "alice staff small " << j.nodes << " " << j.tasks << " 600 " << j.run << " " << j.arrival << "\n";
    }
    void start_schedd(Process& p, const std::string& rec) {
        ClusterTest::start_schedd(p, rec,
                                  {"--job-list", (d_ + "/jobs.list").c_str(), "--speed", "4", "--report-interval", "5"});
    }
    // The completions (event 10) the schedd sent, by step.
    std::map<std::string, int> completions(const std::string& rec) {
        std::map<std::string, int> n;
        std::istringstream in(slurp(rec));
        for (std::string l; std::getline(in, l);)
            if (l.rfind("sent 10 ", 0) == 0) n[l.substr(8, l.find(' ', 8) - 8)]++;
        return n;
    }
    size_t completed(const std::string& rec) {
        size_t n = 0;
        for (auto& [id, k] : completions(rec)) n += size_t(k);
        return n;
    }
    // The schedd's table, checked: every job completed once, on one machine
    // a node, no machine over its starters.
    void check_table(const std::string& rec) {
        for (auto& [id, k] : completions(rec)) EXPECT_EQ(k, 1) << id;
        std::map<std::string, Row> rows = table(rec);
        ASSERT_EQ(rows.size(), size_t(kJobs)) << slurp(rec + ".jobs");
        std::map<std::string, std::vector<std::pair<double, int>>> changes;
        for (int i = 0; i < kJobs; ++i) {
            const std::string id = host_ + "." + std::to_string(i) + ".0";
            ASSERT_TRUE(rows.count(id)) << id << slurp(rec + ".jobs");
            const Row& r = rows[id];
            EXPECT_EQ(r.state, "completed") << id;
            EXPECT_GE(r.started, r.submitted) << id;
            EXPECT_GE(r.ended, r.started) << id;
            EXPECT_EQ(r.machines.size(), size_t(jobs_[i].nodes)) << id;
            for (const std::string& m : r.machines) {
                EXPECT_NE(m, host_) << id;
                changes[m].push_back({r.started, jobs_[i].tasks});
                changes[m].push_back({r.ended, -jobs_[i].tasks});
            }
        }
        for (auto& [m, c] : changes) {
            // An end and a start at one time: the end comes first (a start
            // follows the report of the end that freed the machine).
            std::sort(c.begin(), c.end());
            int running = 0, most = 0;
            for (auto& [t, d] : c) {
                running += d;
                most = std::max(most, running);
            }
            EXPECT_LE(most, kStarters) << m;
            EXPECT_EQ(running, 0) << m;
        }
    }
    // A schedd submits the list and runs it to its end; its table is
    // checked.
    void run_to_completion(Process& p, const std::string& rec) {
        start_schedd(p, rec);
        if (HasFatalFailure()) return;
        EXPECT_TRUE(coretest::eventually([&] { return completed(rec) >= size_t(kJobs); }, std::chrono::seconds(120)))
            << completed(rec) << " completed\n"
            << slurp(rec) << log().substr(0, 200000);
        ASSERT_EQ(p.kill(SIGTERM), 0);
        p.wait();
        check_table(rec);
    }
    void stop_cluster() {
        ASSERT_EQ(startd_proc_.kill(SIGTERM), 0);
        startd_proc_.wait();
        EXPECT_EQ(log().find("Lock order violated"), std::string::npos);
        stop_negotiator();
    }

    const std::vector<ListedJob> jobs_ = job_mix();
};

TEST_F(ScheduledCluster, EveryJobOfAMixedListRunsAndCompletes) {
    start_cluster();
    if (HasFatalFailure()) return;
    const std::string rec = d_ + "/schedd.rec";
    run_to_completion(schedd_proc_, rec);
    if (HasFatalFailure()) return;
    // Of two jobs of one shape, the earlier one is dispatched no later. The
    // dispatch time its start order carried is compared, not when the
    // schedd took the order: orders of one pass go out on each machine's
    // own queue and may reach the schedd in any order.
    const std::string r = slurp(rec);
    auto dispatched = [&](int i) -> long long {
        const std::string key = "start " + host_ + "." + std::to_string(i) + ".0 dispatch=";
        size_t at = r.find(key);
        return at == std::string::npos ? -1 : std::stoll(r.substr(at + key.size()));
    };
    for (int a = 0; a < kJobs; ++a)
        for (int b = a + 1; b < kJobs; ++b) {
            if (jobs_[a].nodes != jobs_[b].nodes || jobs_[a].tasks != jobs_[b].tasks) continue;
            ASSERT_GT(dispatched(a), 0) << a << "\n" << r;
            ASSERT_GT(dispatched(b), 0) << b << "\n" << r;
            EXPECT_LE(dispatched(a), dispatched(b)) << a << " before " << b;
        }
    stop_cluster();
}

// The schedd killed while its jobs run and started again: the one that
// comes back resets and submits its list again; the daemon takes out the
// steps the schedd no longer runs, and every job of the new schedd runs and
// completes exactly once, no machine over its starters.
TEST_F(ScheduledCluster, AScheddKilledMidRunAndStartedAgainLosesAndDoublesNoJob) {
    start_cluster();
    if (HasFatalFailure()) return;
    const std::string first = d_ + "/schedd.rec", again = d_ + "/schedd2.rec";
    start_schedd(schedd_proc_, first);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(coretest::eventually([&] { return completed(first) >= size_t(kJobs / 4); },
                                     std::chrono::seconds(120)))
        << slurp(first);
    ASSERT_EQ(schedd_proc_.kill(SIGKILL), 0);
    schedd_proc_.wait();
    run_to_completion(schedd2_proc_, again);
    if (HasFatalFailure()) return;
    stop_cluster();
}

// Four machines shut down (27) while jobs run and come back four seconds
// later: the daemon takes those four down (and only those); the steps they
// ran stay their schedd's, which completes them, and the rest of the work
// completes, each job once.
TEST_F(ScheduledCluster, MachinesShutDownMidRunAndTheWorkStillCompletes) {
    start_cluster({"--down-after", "3", "--up-after", "7", "--down-count", "4"});
    if (HasFatalFailure()) return;
    const std::string rec = d_ + "/schedd.rec";
    run_to_completion(schedd_proc_, rec);
    if (HasFatalFailure()) return;
    const std::string l = log(), startd = slurp(d_ + "/startd.rec");
    EXPECT_NE(startd.find("schedule down\ndown sent=4\n"), std::string::npos) << startd;
    for (int i = 0; i < kMachines; ++i) {
        size_t down = l.find("@@@ StartdShutdown machine " + address_of(i) + "\n");
        EXPECT_EQ(down != std::string::npos, i < 4) << address_of(i);
    }
    stop_cluster();
}

// A job its machine rejects (11) and one that is vacated (12) after each
// start, among jobs that run: the daemon puts the vacated step back to Idle
// and starts it again, keeps a rejected step off the machine that rejected
// it, and the other jobs complete once each.
TEST_F(ScheduledCluster, AVacatedStepStartsAgainAndARejectedOneGoesElsewhere) {
    start_cluster();
    if (HasFatalFailure()) return;
    {
        std::ofstream l(d_ + "/jobs.list");
        l << "alice staff small 1 1 600 4 0 vacate\nalice staff small 1 1 600 4 0 reject\n";
        for (int i = 0; i < 6; ++i) l << "alice staff small 2 2 600 4 " << i * 0.2 << "\n";
    }
    const std::string rec = d_ + "/schedd.rec";
    start_schedd(schedd_proc_, rec);
    if (HasFatalFailure()) return;
    const std::string vacated = host_ + ".0.0", rejected = host_ + ".1.0";
    // The start orders of a step, by the machines they named.
    auto starts = [&](const std::string& id) {
        std::vector<std::string> out;
        std::istringstream in(slurp(rec));
        const std::string head = "start " + id + " ";
        for (std::string l; std::getline(in, l);)
            if (l.rfind(head, 0) == 0) out.push_back(l.substr(l.find("machines=") + 9));
        return out;
    };
    EXPECT_TRUE(coretest::eventually(
        [&] { return starts(vacated).size() >= 2 && starts(rejected).size() >= 2 && completed(rec) >= 6; },
        std::chrono::seconds(60)))
        << slurp(rec) << log().substr(0, 200000);
    ASSERT_EQ(schedd_proc_.kill(SIGTERM), 0);
    schedd_proc_.wait();
    const std::vector<std::string> r = starts(rejected);
    ASSERT_GE(r.size(), 2u) << slurp(rec);
    EXPECT_NE(r[1], r[0]) << "started again on the machine that rejected it";
    EXPECT_NE(slurp(rec).find("sent 12 " + vacated), std::string::npos) << slurp(rec);
    EXPECT_NE(slurp(rec).find("sent 11 " + rejected), std::string::npos) << slurp(rec);
    for (auto& [id, k] : completions(rec)) {
        EXPECT_NE(id, vacated);
        EXPECT_NE(id, rejected);
        EXPECT_EQ(k, 1) << id;
    }
    EXPECT_EQ(completions(rec).size(), 6u) << slurp(rec);
    stop_cluster();
}

// The start time a "TD:" line gave a step when it first became a top dog
// (the daemon's local time, in seconds); -1 when it never was one.
int64_t promised_start(const std::string& log, const std::string& id) {
    const std::string head = "TD: Step " + id + " is a new top dog. Start time is ";
    size_t at = log.find(head);
    if (at == std::string::npos) return -1;
    std::string when = log.substr(at + head.size(), log.find('\n', at) - at - head.size());
    std::tm tm = {};
    if (!strptime(when.c_str(), "%a %b %d %H:%M:%S %Y", &tm)) return -1;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

// A wide job that must wait behind running work becomes a top dog; with no
// job of higher priority arriving after it, it starts no later than the
// start its "TD:" line gave. The start is a pass's decision, so it may
// come up to one pass interval (1 s) and the line's whole-second rounding
// after the promise: two seconds are allowed. Around it, a narrow job whose
// limit ends before that start is backfilled at once, while the blocking
// work still runs, and a narrow job whose limit would reach past it waits
// until the wide job has started.
TEST_F(ScheduledCluster, ATopDogStartsNoLaterThanPromisedAndNarrowJobsBackfill) {
    {
        std::ofstream f(d_ + "/Zorv_config", std::ios::app);
        f << "MAX_TOP_DOGS = 2\n";
    }
    start_cluster();
    if (HasFatalFailure()) return;
    {
        // Times before the schedd's speed of 4: the blocker runs 8 s of a
        // 12 s limit on 12 of the 16 machines; the wide job needs all 16.
        std::ofstream l(d_ + "/jobs.list");
        l << "alice staff small 12 " << kStarters << " 12 32 0\n"      // 0: the blocker
          << "alice staff small " << kMachines << " " << kStarters << " 20 8 4\n"  // 1: wide
          << "alice staff small 2 " << kStarters << " 4 12 8\n"       // 2: ends before the wide start
          << "alice staff small 2 " << kStarters << " 60 120 10\n";   // 3: would reach past it
    }
    const std::string rec = d_ + "/schedd.rec";
    start_schedd(schedd_proc_, rec);
    if (HasFatalFailure()) return;
    const std::string blocker = host_ + ".0.0", wide = host_ + ".1.0", fits = host_ + ".2.0",
                      too_long = host_ + ".3.0";
    // Where a line of the schedd's record begins; npos when it is not there.
    auto at = [&](const std::string& begins) {
        std::string r = slurp(rec);
        size_t a = r.find("\n" + begins);
        return a == std::string::npos ? a : a + 1;
    };
    ASSERT_TRUE(coretest::eventually([&] { return at("start " + too_long + " ") != std::string::npos; },
                                     std::chrono::seconds(60)))
        << slurp(rec) << log().substr(0, 200000);
    const std::string l = log(), r = slurp(rec);
    // The dispatch time that a step's start order carried.
    auto dispatched = [&](const std::string& id) -> int64_t {
        size_t a = at("start " + id + " dispatch=");
        return a == std::string::npos ? -1 : std::stoll(r.substr(a + ("start " + id + " dispatch=").size()));
    };
    const int64_t promise = promised_start(l, wide);
    ASSERT_GT(promise, 0) << l.substr(0, 200000);
    EXPECT_EQ(l.find("TD: Step " + wide + " remains a top dog, start time increased"), std::string::npos) << l;
    ASSERT_GT(dispatched(wide), 0) << r;
    EXPECT_LE(dispatched(wide), promise + 2) << r << l.substr(0, 200000);
    // Backfilled while the blocker still ran, and before the wide job.
    ASSERT_NE(at("start " + fits + " "), std::string::npos) << r;
    EXPECT_LT(at("start " + fits + " "), at("sent 10 " + blocker + " ")) << r;
    EXPECT_LT(at("start " + fits + " "), at("start " + wide + " ")) << r;
    EXPECT_GT(at("start " + too_long + " "), at("start " + wide + " ")) << r;
    EXPECT_EQ(l.find("TD: Step " + fits + " is a new top dog"), std::string::npos);
    ASSERT_EQ(schedd_proc_.kill(SIGTERM), 0);
    schedd_proc_.wait();
    stop_cluster();
}

}  // namespace
