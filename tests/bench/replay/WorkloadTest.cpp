/*
 * Checks the reading of SWF text into jobs, the seeded workload generator, and the two edits made
 * to a workload: compressing its submit times and dropping its wide jobs. The reader's input mixes
 * lines built by swf() with raw malformed ones, so that the counts of every kind of line can be
 * compared with the jobs that come out.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "Workload.h"

namespace {

using replay::Job;
using replay::Workload;

// One SWF line from its 18 fields.
std::string swf(std::initializer_list<long long> f) {
    std::string s;
    for (long long v : f) s += std::to_string(v) + " ";
    return s + "\n";
}

TEST(SwfRead, KeepsJobsCountsBadAndUnusableLines) {
    std::istringstream in(
        "; Version: 2.2\n"
        ";   comment with 18 tokens is still a comment 1 2 3 4 5 6 7 8 9\n"
        "\n" +
        swf({1, 100, 5, 50, 4, -1, -1, 8, 120, -1, 1, 3, 1, 1, 1, 1, -1, -1}) +  // requested width 8
        swf({2, 90, 0, 30, 2, -1, -1, -1, 10, -1, 1, 4, 1, 1, 1, 1, -1, -1}) +    // allocated width, estimate raised
        swf({3, 110, 0, -1, 2, -1, -1, 2, 60, -1, 0, 4, 1, 1, 1, 1, -1, -1}) +    // no run time: unusable
        "4 120 0 10 1 -1 -1 1 60\n"                                                 // 9 fields
        "5 130 0 x 1 -1 -1 1 60 -1 1 4 1 1 1 1 -1 -1\n");                          // not a number
    Workload w = replay::read_swf(in);
    EXPECT_EQ(w.stats.lines, 8);
    // The blank line counts as a comment, next to the two that begin with a semicolon.
    EXPECT_EQ(w.stats.comments, 3);
    EXPECT_EQ(w.stats.bad, 2);
    EXPECT_EQ(w.stats.unusable, 1);
    ASSERT_EQ(w.stats.jobs, 2);
    ASSERT_EQ(w.stats.bad_examples.size(), 2u);
    EXPECT_EQ(w.stats.bad_examples[0], "line 7: 9 fields, expected 18");
    EXPECT_EQ(w.stats.bad_examples[1], "line 8: a field is not a number");
    // Sorted by submit and made relative to the first.
    const Job& a = w.jobs[0];
    const Job& b = w.jobs[1];
    // Job 2 comes second in the file but was submitted at 90, before job 1 at 100, so it leads
    // with submit 0 and job 1 follows at 10. Its requested width is -1, so the allocated 2 is
    // used, and its estimate of 10 is raised to the run time of 30.
    EXPECT_EQ(a.id, 2);
    EXPECT_EQ(a.submit, 0);
    EXPECT_EQ(a.procs, 2);
    EXPECT_EQ(a.run, 30);
    EXPECT_EQ(a.estimate, 30);
    EXPECT_EQ(b.id, 1);
    EXPECT_EQ(b.submit, 10);
    EXPECT_EQ(b.procs, 8);
    EXPECT_EQ(b.estimate, 120);
    EXPECT_EQ(b.user, 3);
}

TEST(SwfRead, MissingFileIsAnError) {
    Workload w;
    std::string err;
    EXPECT_FALSE(replay::read_swf_file("/nonexistent/x.swf", w, err));
    EXPECT_EQ(err, "cannot open /nonexistent/x.swf");
}

TEST(WorkloadModel, SeededAndWithinItsBounds) {
    replay::Model m;
    m.jobs = 2000;
    m.max_procs = 64;
    m.min_run = 10;
    m.max_run = 1000;
    Workload a = replay::generate(m, 7);
    Workload b = replay::generate(m, 7);
    Workload c = replay::generate(m, 8);
    ASSERT_EQ(a.jobs.size(), 2000u);
    std::set<int> widths;
    bool same = true, differs = false;
    for (size_t i = 0; i < a.jobs.size(); ++i) {
        const Job& j = a.jobs[i];
        same = same && j.submit == b.jobs[i].submit && j.run == b.jobs[i].run && j.procs == b.jobs[i].procs;
        differs = differs || j.run != c.jobs[i].run;
        EXPECT_GE(j.run, 10);
        EXPECT_LE(j.run, 1000);
        EXPECT_GE(j.estimate, j.run);
        EXPECT_LE(j.estimate, 3 * j.run + 1);
        // True only for powers of two: 8 & 7 is 0, while 12 & 11 is 8.
        EXPECT_EQ(j.procs & (j.procs - 1), 0) << j.procs;
        EXPECT_LE(j.procs, 64);
        if (i) {
            EXPECT_GE(j.submit, a.jobs[i - 1].submit);
        }
        widths.insert(j.procs);
    }
    EXPECT_TRUE(same);
    EXPECT_TRUE(differs);
    // The powers of two from 1 to 64 are seven, so each width must turn up at least once in the
    // 2000 jobs.
    EXPECT_EQ(widths.size(), 7u);  // 1 .. 64
    // Smaller widths are likelier.
    int ones = 0, wide = 0;
    for (const Job& j : a.jobs) ones += j.procs == 1, wide += j.procs == 64;
    EXPECT_GT(ones, wide);
}

TEST(WorkloadModel, CompressDividesGapsAndDropKeepsNarrowJobs) {
    Workload w;
    // Two jobs share submit time 100 to cover a gap of zero, and only the one at 400 is 128 wide.
    // Divided by 4, the gaps 100, 0 and 300 become 25, 0 and 75, which gives submits of 0, 25, 25
    // and 100.
    for (int64_t t : {0, 100, 100, 400}) w.jobs.push_back(Job{t + 1, t, 10, t == 400 ? 128 : 1, 10, 0});
    replay::compress(w, 4);
    std::vector<int64_t> submits;
    for (const Job& j : w.jobs) submits.push_back(j.submit);
    EXPECT_EQ(submits, (std::vector<int64_t>{0, 25, 25, 100}));
    // The return value is the number of jobs removed, not the number kept.
    EXPECT_EQ(replay::drop_wider_than(w, 64), 1);
    EXPECT_EQ(w.jobs.size(), 3u);
}

}  // namespace
