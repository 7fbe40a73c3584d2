/*
 * Checks the first-come-first-served and EASY backfill simulators against schedules worked out by
 * hand and against each other on a generated workload, then the summary figures and the CSV made
 * from outcomes. spans() reduces outcomes to (start, end) pairs, so a whole schedule is compared
 * in one expectation, with (-1, -1) for a job that never starts.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Figures.h"
#include "ReferenceSim.h"

namespace {

using replay::Job;
using replay::Outcome;
using replay::Workload;

Workload jobs(std::initializer_list<Job> js) {
    Workload w;
    w.jobs = js;
    return w;
}

// (start, end) of every job.
std::vector<std::pair<int64_t, int64_t>> spans(const std::vector<Outcome>& o) {
    std::vector<std::pair<int64_t, int64_t>> v;
    for (const Outcome& x : o) v.emplace_back(x.start, x.end);
    return v;
}

using Spans = std::vector<std::pair<int64_t, int64_t>>;

TEST(ReferencePolicies, EasyBackfillsAroundTheBlockedHeadWithoutDelayingIt) {
    struct Case {
        const char* name;
        Workload w;
        int cpus;
        // One pair per job, in the order of the workload. In the first case job 2 needs all 4 CPUs
        // and is due at 10; job 3 would end at 1 + 5 = 6, so EASY starts it at 1, while FCFS holds
        // it until 15. With an estimate of 20 it would pass 10, so it waits although it runs only
        // 5.
        Spans fcfs, easy;
    };
    // {id, submit, run, procs, estimate, user}
    std::vector<Case> cases = {
        {"short job fits before the head's reservation",
         jobs({{1, 0, 10, 2, 10, 0}, {2, 0, 5, 4, 5, 0}, {3, 1, 5, 2, 5, 0}}), 4,
         {{0, 10}, {10, 15}, {15, 20}},
         {{0, 10}, {10, 15}, {1, 6}}},
        {"a job whose estimate passes the reservation waits",
         jobs({{1, 0, 10, 2, 10, 0}, {2, 0, 5, 4, 5, 0}, {3, 1, 5, 2, 20, 0}}), 4,
         {{0, 10}, {10, 15}, {15, 20}},
         {{0, 10}, {10, 15}, {15, 20}}},
        {"a long job may use the CPUs the reservation leaves over, once",
         jobs({{1, 0, 10, 2, 10, 0}, {2, 0, 5, 5, 5, 0}, {3, 1, 100, 1, 100, 0}, {4, 2, 100, 1, 100, 0}}), 6,
         {{0, 10}, {10, 15}, {10, 110}, {15, 115}},
         {{0, 10}, {10, 15}, {1, 101}, {15, 115}}},
        {"planning by estimate, ending by run time",
         jobs({{1, 0, 3, 4, 10, 0}, {2, 1, 2, 4, 2, 0}}), 4,
         {{0, 3}, {3, 5}},
         {{0, 3}, {3, 5}}},
        {"a job wider than the cluster never starts and blocks nothing",
         jobs({{1, 0, 5, 8, 5, 0}, {2, 0, 5, 4, 5, 0}}), 4,
         {{-1, -1}, {0, 5}},
         {{-1, -1}, {0, 5}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spans(replay::simulate_fcfs(c.w, c.cpus)), c.fcfs) << c.name;
        EXPECT_EQ(spans(replay::simulate_easy(c.w, c.cpus)), c.easy) << c.name;
    }
}

TEST(ReferencePolicies, EasyNeverWaitsLongerOnAverageThanFcfsOnAModel) {
    replay::Model m;
    m.jobs = 3000;
    m.mean_interarrival = 20;
    m.max_procs = 32;
    Workload w = replay::generate(m, 11);
    auto f = replay::compute_figures(replay::simulate_fcfs(w, 64), 64);
    auto e = replay::compute_figures(replay::simulate_easy(w, 64), 64);
    // Jobs are at most 32 wide on 64 CPUs, so all can start. This matters for the comparison
    // below, as unstarted jobs do not count in the mean wait.
    EXPECT_EQ(f.unfinished, 0);
    EXPECT_EQ(e.unfinished, 0);
    EXPECT_LT(e.mean_wait, f.mean_wait);
    // Backfilling reorders jobs and can move the last end, so utilisation may fall by up to one
    // percent: against 0.80, 0.792 still passes.
    EXPECT_GE(e.utilisation, f.utilisation * 0.99);
    EXPECT_LE(e.utilisation, 1.0);
}

TEST(ReplayFigures, WaitsSlowdownUtilisationAndCsv) {
    std::vector<Outcome> o = {
        {1, 0, 0, 100, 2, 1},    // wait 0, bsld 1
        {2, 0, 20, 25, 1, 1},    // wait 20, run 5: (25)/10 = 2.5
        {3, 10, 40, 100, 1, 1},  // wait 30, run 60: 90/60 = 1.5
        {4, 10, 50, 60, 1, 1},   // wait 40, run 10: 50/10 = 5
        {5, 10, -1, -1, 4, 0},   // never started
    };
    auto f = replay::compute_figures(o, 4);
    EXPECT_EQ(f.jobs, 5);
    EXPECT_EQ(f.unfinished, 1);
    EXPECT_DOUBLE_EQ(f.mean_wait, 22.5);
    // The four waits are 0, 20, 30 and 40; with an even count the median is the middle of 20 and
    // 30.
    EXPECT_DOUBLE_EQ(f.median_wait, 25);
    EXPECT_DOUBLE_EQ(f.mean_bounded_slowdown, (1 + 2.5 + 1.5 + 5) / 4);
    EXPECT_EQ(f.makespan, 100);
    EXPECT_DOUBLE_EQ(f.utilisation, (200.0 + 5 + 60 + 10) / 400);
    // Drops the unstarted job and the one that waited 40, leaving 0, 20 and 30: an odd count,
    // whose median is the middle wait itself.
    o.pop_back();
    o.pop_back();
    EXPECT_DOUBLE_EQ(replay::compute_figures(o, 4).median_wait, 20);
    std::ostringstream csv;
    replay::write_csv(csv, {o[1]});
    EXPECT_EQ(csv.str(), "id,submit,start,end,wait,procs,machines\n2,0,20,25,20,1,1\n");
}

}  // namespace
