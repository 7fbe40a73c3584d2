// The replay through the central manager: each replay runs in a child
// process, since the daemon's objects are process-wide.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CmReplay.h"
#include "Workload.h"
#include "zvapi/core/Printer.h"

namespace {

using replay::CmOptions;
using replay::CmResult;
using replay::Job;
using replay::Workload;

TEST(ReplayShape, WholeMachinesForWideJobsTasksSpreadEvenly) {
    struct Case {
        int procs, cpus, nodes, tasks;
    };
    const Case cases[] = {
        {1, 8, 1, 1}, {8, 8, 1, 8}, {9, 8, 2, 5}, {16, 8, 2, 8}, {17, 8, 3, 6}, {64, 16, 4, 16}, {100, 16, 7, 15},
    };
    for (const Case& c : cases) {
        replay::Shape s = replay::shape(c.procs, c.cpus);
        EXPECT_EQ(s.nodes, c.nodes) << c.procs << " on " << c.cpus;
        EXPECT_EQ(s.tasks, c.tasks) << c.procs << " on " << c.cpus;
        EXPECT_LE(s.tasks, c.cpus);
        EXPECT_GE(s.procs(), c.procs);
    }
    Workload w;
    w.jobs = {{1, 0, 10, 9, 10, 0}, {2, 0, 10, 16, 10, 0}, {3, 0, 10, 3, 10, 0}};
    EXPECT_EQ(replay::shape_jobs(w, 8), 1);
    EXPECT_EQ(w.jobs[0].procs, 10);
    EXPECT_EQ(w.jobs[1].procs, 16);
    EXPECT_EQ(w.jobs[2].procs, 3);
}

// What is wrong with a replay: the daemon started a job twice, never, before
// it arrived or on more CPUs than a machine has, or refused a report.
std::string faults(const Workload& w, const CmOptions& o, const CmResult& r) {
    std::string f;
    auto add = [&f](const std::string& s) { f += s + "\n"; };
    if (!r.error.empty()) add("error: " + r.error);
    if (r.start_orders != (int64_t)w.jobs.size())
        add(std::to_string(r.start_orders) + " start orders for " + std::to_string(w.jobs.size()) + " jobs");
    if (r.duplicate_starts || r.stray_orders) add("duplicate or unknown start orders");
    if (r.overcommits || r.max_machine_cpus > o.cpus)
        add("a machine ran " + std::to_string(r.max_machine_cpus) + " tasks on " + std::to_string(o.cpus) + " CPUs");
    if (r.reports_refused) add(std::to_string(r.reports_refused) + " reports refused");
    if (r.passes == 0) add("no pass ran");
    if (r.jobs.size() != w.jobs.size()) return f + "outcomes missing\n";
    for (size_t i = 0; i < w.jobs.size(); ++i) {
        const replay::Outcome& x = r.jobs[i];
        if (x.start < w.jobs[i].submit || x.end != x.start + w.jobs[i].run)
            add("job " + std::to_string(w.jobs[i].id) + ": submit " + std::to_string(w.jobs[i].submit) + " start " +
                std::to_string(x.start) + " end " + std::to_string(x.end));
    }
    return f;
}

// Runs the replay in a child and ends it with 0 when `check` (given the
// result) finds nothing wrong; what it finds is the child's error output.
template <class Check>
void replay_in_child(const Workload& w, const CmOptions& o, Check check) {
    EXPECT_EXIT(
        {
            Printer::setDefPrinter(new Printer(new PrinterObj));
            CmResult r = replay::replay_cm(w, o);
            std::string f = faults(w, o, r) + check(r);
            std::fputs(f.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(f.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CmReplay, EveryJobOfALoadedWorkloadRunsOnceWithinTheMachines) {
    replay::Model m;
    m.jobs = 200;
    m.max_procs = 32;
    m.mean_interarrival = 5;  // more work than the cluster does: steps queue
    Workload w = replay::generate(m, 7);
    CmOptions o;
    o.machines = 16;
    o.cpus = 8;
    replay::shape_jobs(w, o.cpus);
    replay_in_child(w, o, [](const CmResult& r) {
        int64_t waited = 0;
        for (const replay::Outcome& x : r.jobs) waited += x.start > x.submit;
        return waited > 50 ? std::string() : "only " + std::to_string(waited) + " jobs waited\n";
    });
}

// Two machines of 4 CPUs. A holds one machine; B needs both and waits for
// A's end; C fits the free machine and ends before A: it starts at once
// and B starts when A ends.
TEST(CmReplay, AShortJobStartsOnTheFreeMachineWhileAWideOneWaits) {
    Workload w;
    // {id, submit, run, procs, estimate, user}
    w.jobs = {{1, 0, 100, 4, 100, 0}, {2, 1, 50, 8, 50, 0}, {3, 2, 10, 4, 10, 0}};
    CmOptions o;
    o.machines = 2;
    o.cpus = 4;
    replay_in_child(w, o, [](const CmResult& r) {
        std::string f;
        if (r.jobs.size() != 3) return std::string("outcomes missing\n");
        if (r.jobs[0].start != 0) f += "A started at " + std::to_string(r.jobs[0].start) + "\n";
        if (r.jobs[1].start != 100 || r.jobs[1].machines != 2)
            f += "B started at " + std::to_string(r.jobs[1].start) + " on " + std::to_string(r.jobs[1].machines) +
                 " machines\n";
        if (r.jobs[2].start != 2) f += "C started at " + std::to_string(r.jobs[2].start) + "\n";
        return f;
    });
}

}  // namespace
