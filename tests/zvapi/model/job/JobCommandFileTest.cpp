// The job command file parser: a sound file becomes a job of its steps,
// nodes and tasks; every fault is named with its line and no job is made.
#include <gtest/gtest.h>

#include <memory>

#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/JobCommandFile.h"
#include "zvapi/model/job/Node.h"

namespace {

// Hands the parsed job to the caller, who owns it. After a fault the pointer is null and the first
// error is shown, so callers assert on the pointer before using it.
std::unique_ptr<Job> parse_ok(const std::string& text) {
    JobCommandFileResult r = parse_job_command_file(text);
    EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors.front());
    return std::unique_ptr<Job>(r.job);
}

// The pointers are borrowed from the job and are good only while it lives.
std::vector<Step*> steps(Job& j) {
    std::vector<Step*> out;
    // A null cursor starts the walk at the first element; next moves it on and returns null after
    // the last.
    StepList::cursor_t c = nullptr;
    while (Step* s = j.steps().next(c)) out.push_back(s);
    return out;
}

std::vector<Task*> tasks(Node* n) {
    std::vector<Task*> out;
    UiList<Task>::cursor_t c = nullptr;
    while (Task* t = n->tasks.list().next(c)) out.push_back(t);
    return out;
}

TEST(JobCommandFile, StepsTakeTheKeywordsBeforeTheirQueue) {
    // The statements vary in the blanks around the @ and in the case of the keyword, and all are
    // taken. A comment without @ and the script's own commands are passed over.
    auto j = parse_ok(
        "#!/bin/sh\n"
        "#  @ JOB_NAME = demo\n"
        "# @ class = small\n"
        "#@ wall_clock_limit = 1:00:00,30:00\n"
        "# @ step_name = one\n"
        "# @ dependency = x\n"
        "# @ queue\n"
        "# a comment of the script\n"
        "# @ job_type = parallel\n"
        "# @ node = 2,4\n"
        "# @ tasks_per_node = 3\n"
        "# @ environment = A=1; B=two\n"
        "# @ queue\n"
        "echo done\n");
    ASSERT_TRUE(j);
    EXPECT_STREQ(j->jobName.c_str(), "demo");
    auto s = steps(*j);
    // Each queue statement closes one step, so two of them make two steps.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]->name, string("one"));
    EXPECT_STREQ(s[0]->dependency.c_str(), "x");
    EXPECT_EQ(s[0]->jobType, Step::SERIAL);
    // step_name and dependency stay with their step; the rest carries on.
    EXPECT_EQ(s[1]->name, string("1"));
    EXPECT_STREQ(s[1]->dependency.c_str(), "");
    for (Step* st : s) {
        EXPECT_EQ(st->stepVars()->jobClass, string("small"));
        // 1:00:00 is 3600 seconds, the hard limit, and 30:00 is 1800, the soft one. Both steps
        // have them though the keyword was given once.
        EXPECT_EQ(st->stepVars()->limits[LIMIT_WALL_CLOCK].hard, 3600);
        EXPECT_EQ(st->stepVars()->limits[LIMIT_WALL_CLOCK].soft, 1800);
        ASSERT_EQ(st->nodes.count(), 1);
    }
    UiList<Node>::cursor_t nc = nullptr;
    Node* n = s[1]->nodes.list().next(nc);
    // "2,4" gives the least and the greatest number of node instances.
    EXPECT_EQ(n->minInstances, 2);
    EXPECT_EQ(n->maxInstances, 4);
    // A parallel node: its master task, then the parallel tasks.
    auto t = tasks(n);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0]->parallelType(), Task::MASTER);
    EXPECT_EQ(t[1]->parallelType(), Task::PARALLEL);
    EXPECT_EQ(t[1]->numTasks(), 3);
    // The master is left out of this count, so it is the 3 of tasks_per_node.
    EXPECT_EQ(n->initiatorCount(), 3);
    ASSERT_EQ(s[1]->stepVars()->environment.size(), 2u);
    // The items are split at the semicolon and the blank before B is dropped.
    EXPECT_EQ(s[1]->stepVars()->environment[1], string("B=two"));
    // The job keeps the text of the file down to the script's commands, not just its keywords.
    EXPECT_NE(std::string(j->jobCommandFile.c_str()).find("echo done"), std::string::npos);
}

TEST(JobCommandFile, TotalTasksSpreadOverTheNodes) {
    // Eight tasks over four nodes make two on each, and the step's total multiplies back to 8. The
    // hold value usersys sets both hold flags.
    auto j = parse_ok("# @ job_type = parallel\n# @ node = 4\n# @ total_tasks = 8\n# @ hold = usersys\n# @ queue\n");
    ASSERT_TRUE(j);
    Step* s = steps(*j)[0];
    EXPECT_EQ(s->totalTasks(), 8);
    EXPECT_EQ(s->flags & (Step::USER_HOLD | Step::SYSTEM_HOLD), Step::USER_HOLD | Step::SYSTEM_HOLD);
}

// resources go to each task instance (not a parallel node's master),
// node_resources to the node; a name given twice counts once.
TEST(JobCommandFile, ConsumableResources) {
    // Commas and blanks both separate the items. The second ConsumableMemory is dropped and not
    // added, so the amount stays 512 and not 9 or 521.
    auto j = parse_ok("# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 2\n"
                      "# @ resources = ConsumableMemory(512), ConsumableCpus(1) ConsumableMemory(9)\n"
                      "# @ node_resources = licA(2)\n# @ queue\n");
    ASSERT_TRUE(j);
    UiList<Node>::cursor_t nc = nullptr;
    Node* n = steps(*j)[0]->nodes.list().next(nc);
    ASSERT_EQ(n->resourceReqs.list().count(), 1);
    EXPECT_EQ(n->resourceReqs.list().first()->element->name, string("licA"));
    EXPECT_EQ(n->resourceReqs.list().first()->element->amount, 2);
    auto t = tasks(n);
    ASSERT_EQ(t.size(), 2u);
    // The first task is the parallel node's master, which gets no resources.
    EXPECT_EQ(t[0]->resourceReqs.list().count(), 0);
    std::vector<std::pair<std::string, int64_t>> got;
    UiList<ResourceReq>::cursor_t rc = nullptr;
    while (ResourceReq* r = t[1]->resourceReqs.list().next(rc)) got.emplace_back(r->name.c_str(), r->amount);
    // The requirements keep the order in which the names first appeared.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"ConsumableMemory", 512}, {"ConsumableCpus", 1}}));
}

// A job command file and the exact text its first error must have.
struct Bad {
    const char* text;
    const char* error;
};

TEST(JobCommandFile, FaultsAreNamedAndNoJobIsMade) {
    const Bad cases[] = {
        {"# @ class = a\n", "the file has no queue statement"},
        {"", "the file has no queue statement"},
        {"# @ queue\n# @ class = a\n", "keywords after the last queue statement belong to no step"},
        {"# @ colour = red\n# @ queue\n", "line 1: \"colour\" is not a job command file keyword"},
        {"# @ queu\n", "line 1: \"queu\" is not a keyword statement"},
        {"# @ node = 0\n# @ queue\n", "line 2: node \"0\" is not a node count"},
        {"# @ job_type = parallel\n# @ node = 3,2\n# @ queue\n",
         "line 3: node \"3,2\" is not min,max with 1 <= min <= max"},
        {"# @ node = 2\n# @ queue\n", "line 2: a serial step runs on one node"},
        {"# @ job_type = mpi\n# @ queue\n", "line 2: job_type \"mpi\" is not serial or parallel"},
        {"# @ wall_clock_limit = 10,20\n# @ queue\n",
         "line 2: wall_clock_limit \"10,20\" is not hard[,soft] with soft <= hard"},
        {"# @ wall_clock_limit = 1:xx\n# @ queue\n",
         "line 2: wall_clock_limit \"1:xx\" is not hard[,soft] with soft <= hard"},
        {"# @ user_priority = 101\n# @ queue\n", "line 2: user_priority \"101\" is not between 0 and 100"},
        {"# @ hold = maybe\n# @ queue\n", "line 2: hold \"maybe\" is not user, system or usersys"},
        {"# @ job_type = parallel\n# @ node = 3\n# @ total_tasks = 7\n# @ queue\n",
         "line 4: total_tasks is not a multiple of the node count"},
        {"# @ tasks_per_node = 2\n# @ total_tasks = 2\n# @ queue\n",
         "line 3: total_tasks and tasks_per_node exclude each other"},
        {"# @ environment = =x\n# @ queue\n", "line 2: environment item \"=x\" is not NAME=value"},
        {"# @ queue\n# @ job_name = late\n# @ queue\n", "line 2: job_name must come before the first queue statement"},
        {"# @ step_name = a\n# @ queue\n# @ step_name = a\n# @ queue\n", "line 3: step_name \"a\" is used twice"},
        {"# @ resources = ConsumableMemory(1gb)\n# @ queue\n",
         "line 2: resources \"ConsumableMemory(1gb)\" is not a list of name(amount): \"ConsumableMemory(1gb)\""},
        {"# @ node_resources = lic(2) x-y(1)\n# @ queue\n",
         "line 2: node_resources \"lic(2) x-y(1)\" is not a list of name(amount): \"x-y\""},
        {"# @ resources = lic(2\n# @ queue\n", "line 2: resources \"lic(2\" is not a list of name(amount): \"lic(2\""},
        {"# @ resources = lic(1)\n# @ node_resources = LIC(2)\n# @ queue\n",
         "line 3: the consumable resource \"lic\" is specified by both the resources and node_resources statements"},
    };
    for (const Bad& b : cases) {
        JobCommandFileResult r = parse_job_command_file(b.text);
        EXPECT_EQ(r.job, nullptr) << b.text;
        // Deleting null does nothing; this matters when the expectation above fails and a job was
        // made after all.
        delete r.job;
        // This has to stop the test, because front() on an empty list is undefined.
        ASSERT_FALSE(r.errors.empty()) << b.text;
        // Only the first error is compared; further ones may follow it.
        EXPECT_EQ(r.errors.front(), b.error) << b.text;
    }
}

TEST(JobCommandFile, TooManyStepsAndLongLinesAreRefused) {
    std::string many;
    // The <= gives one queue statement more than allowed, and the last stands on line
    // JCF_MAX_STEPS + 1, the line the error names. The expected text spells out 4096, so a change
    // of the constant needs a change here.
    for (int i = 0; i <= JCF_MAX_STEPS; i++) many += "# @ queue\n";
    JobCommandFileResult r = parse_job_command_file(many);
    EXPECT_EQ(r.job, nullptr);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors.back(), "line " + std::to_string(JCF_MAX_STEPS + 1) + ": more than 4096 steps");
    // The value alone is as long as a line may be, so the keyword in front of it takes the line
    // past the limit.
    r = parse_job_command_file("# @ comment = " + std::string(JCF_MAX_LINE, 'x') + "\n# @ queue\n");
    EXPECT_EQ(r.job, nullptr);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors.front(), "line 1: the line is longer than 65536 bytes");
}

TEST(JobCommandFile, Times) {
    // The parts are read from the right as seconds, minutes and hours: 2:03:04 is 2 * 3600 + 3 *
    // 60 + 4 = 7384. UNLIMITED is kept as -1.
    const std::pair<const char*, int64_t> good[] = {
        {"59", 59}, {"1:00", 60}, {"2:03:04", 7384}, {"UNLIMITED", -1}, {"0", 0}};
    for (const auto& g : good) {
        // No good case gives -2, so a parser that reports success without storing a value is
        // noticed.
        int64_t v = -2;
        EXPECT_TRUE(parse_jcf_time(g.first, v)) << g.first;
        EXPECT_EQ(v, g.second) << g.first;
    }
    // Refused are empty text, empty parts, more than three parts, a sign, letters and a number
    // that is too large.
    for (const char* bad : {"", ":", "1:", "1:2:3:4", "-5", "x", "99999999999"}) {
        int64_t v = 0;
        EXPECT_FALSE(parse_jcf_time(bad, v)) << bad;
    }
}

}  // namespace
