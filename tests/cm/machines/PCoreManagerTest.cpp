// The physical-core affinity manager: refusals, the CPUs-per-core mask, the
// growing combination search and the relaxed fallback.
#include <gtest/gtest.h>

#include "AffinityTestSupport.h"
#include "util/VirtualSpaces.h"

using namespace atest;

namespace {

// Checks cmPCore placement through check_usage, whose return value is the number of tasks placed
// and whose usages land in out. Each test lays out cores with give_processors(machine, cores, CPUs
// per core, SMT state), may mark CPUs busy with use(), then calls check(). Core c of a two-CPU
// layout has CPUs 2c and 2c+1, which the expected CPU lists rely on. TearDown only drops the
// machine, so a test that got usages must call release(out) itself, also before its next check.
class PCoreManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mtest::load_config();
        virtual_spaces().reset(1);
        m = mtest::make_machine("pcore1");
    }
    void TearDown() override { mtest::drop_machine(m); }
    int check(const PCoreReq& r, int needed, int most, int when = 0) {
        // The reason code is dropped here; tests judge by the count and by the messages a
        // ResultScope captures.
        int reason = -1;
        return cores_of(m)->check_usage(r, needed, most, out, nullptr, when, reason);
    }
    cmMachine* m = nullptr;
    std::vector<CpuUsage*> out;
};

TEST_F(PCoreManagerTest, RefusalTable) {
    struct Case {
        const char* name;
        int smt;
        // The values are, in order, the kind (1 for whole cores, 2 for CPUs), units per task, CPUs
        // per core, the relaxed flag and parallel threads.
        PCoreReq req;
        int number;
        const char* text;
    } cases[] = {
        {"SMT not supported", 2, {1, 1, 0, 0, 0}, 796, "SMT is not support on this machine"},
        {"CPUs per core without SMT", 0, {1, 1, 1, 0, 0}, 796, "SMT is not enabled on this machine"},
        {"more CPUs per core than a core has", 1, {1, 1, 3, 0, 0}, 796,
         "The number of cpus per core requested cannot be met"},
        {"parallel threads, SMT on", 1, {1, 1, 0, 0, 4}, 791, "enough to bind requested Parallel Threads"},
        {"parallel threads, SMT off", 0, {1, 2, 0, 0, 3}, 791, "Parallel Threads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh layout for each case, since the SMT state differs: 2 is unsupported, 1 on and 0
        // off. With SMT on, one core of two CPUs cannot bind 4 threads; with it off, two cores
        // cannot bind 3.
        give_processors(m, 4, 2, c.smt);
        ResultScope rs;
        EXPECT_EQ(check(c.req, 1, 4), 0);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(rs.m.has(c.number, c.text)) << (rs.m.got.empty() ? "" : rs.m.got[0].second);
    }
    // SMT not supported with the relaxed flag: placed like any machine.
    give_processors(m, 4, 2, 2);
    PCoreReq relaxed{1, 1, 0, 1, 0};
    EXPECT_EQ(check(relaxed, 1, 4), 4);
    release(out);
}

TEST_F(PCoreManagerTest, OneCpuOfEachCoreByTheMask) {
    give_processors(m, 4, 2, 1);
    EXPECT_EQ(cores_of(m)->getCpusPerPCoreMask(1, 0).to_string(), "0,2,4,6");
    use(m, "0");
    // With CPU 0 busy, core 0 offers its other CPU instead of dropping out of the mask.
    EXPECT_EQ(cores_of(m)->getCpusPerPCoreMask(1, 0).to_string(), "1-2,4,6");
    // A second argument of 1 ignores current use, so CPU 0 is back.
    EXPECT_EQ(cores_of(m)->getCpusPerPCoreMask(1, 1).to_string(), "0,2,4,6");
    EXPECT_EQ(cores_of(m)->getCpusPerPCoreMask(0, 0).to_string(), "");
    // Laying the cores out again also forgets that CPU 0 was in use.
    give_processors(m, 4, 2, 1);
    EXPECT_EQ(check({1, 1, 1, 0, 0}, 4, 4), 4);
    EXPECT_EQ(texts(out), (std::vector<std::string>{"0", "2", "4", "6"}));
    release(out);
}

TEST_F(PCoreManagerTest, CpuRequestGrowsToMoreCores) {
    give_processors(m, 4, 2, 1);
    use(m, "1,3,5,7");  // one free CPU per core: no pair holds 3
    // Two cores would hold 3 CPUs if idle, but here they offer only 2, so the search grows to
    // three cores and takes one CPU from each.
    EXPECT_EQ(check({2, 3, 0, 0, 0}, 1, 1), 1);
    EXPECT_EQ(texts(out), (std::vector<std::string>{"0,2,4"}));
    release(out);
    // Two tasks of two whole cores each, then no core is left for a third.
    give_processors(m, 4, 2, 1);
    // Each task takes 4 of the 8 CPUs, so the count stops at 2, below the most of 3 but enough for
    // the 2 needed.
    EXPECT_EQ(check({1, 2, 0, 0, 0}, 2, 3), 2);
    EXPECT_EQ(texts(out), (std::vector<std::string>{"0-3", "4-7"}));
    for (cmPCore* c : cores_of(m)->cores()) EXPECT_EQ(c->tally, 1);
    release(out);
}

TEST_F(PCoreManagerTest, RelaxedFallsBackToPlainCpus) {
    give_processors(m, 4, 2, 1);
    use(m, "1,3,5,7");
    ResultScope rs;
    EXPECT_EQ(check({1, 2, 0, 0, 0}, 1, 1), 0);  // no two cores with all their CPUs free
    EXPECT_TRUE(rs.m.has(796, "not enough processor cores available on this machine"));
    EXPECT_TRUE(out.empty());
    // The relaxed flag turns two cores of two CPUs into a plain request for 4 CPUs, which the free
    // ones on four different cores can meet.
    EXPECT_EQ(check({1, 2, 0, 1, 0}, 1, 1), 1);  // 4 CPUs per task among the free ones
    EXPECT_EQ(texts(out), (std::vector<std::string>{"0,2,4,6"}));
    release(out);
}

TEST_F(PCoreManagerTest, NoCoresNoTasksAndBookkeeping) {
    give_processors(m, 0, 2, 1);
    EXPECT_EQ(check({1, 1, 0, 0, 0}, 1, 1), 0);
    give_processors(m, 2, 2, 1);
    PCoreReq strict{1, 1, 0, 0, 0}, relaxed{1, 1, 0, 1, 0};
    // CPUs 1-2 touch both cores, so each charge adds a task to both. The relaxed charge leaves
    // strict_tasks alone, hence 2 tasks but 1 strict one.
    CpuUsage* u = new_cpu_usage(cpus_of("1-2"), "test");
    cores_of(m)->decreaseRealResources(u, strict);
    cores_of(m)->decreaseRealResources(u, relaxed);
    for (cmPCore* c : cores_of(m)->cores()) {
        EXPECT_EQ(c->tasks.getReal(), 2);
        EXPECT_EQ(c->strict_tasks.getReal(), 1);
    }
    // Must be given the same request as the charge: the strict one lowers both counts, leaving the
    // relaxed task.
    cores_of(m)->increaseRealResources(u, strict);
    EXPECT_EQ(cores_of(m)->cores()[0]->tasks.getReal(), 1);
    EXPECT_EQ(cores_of(m)->cores()[0]->strict_tasks.getReal(), 0);
    cores_of(m)->decreaseRealResources(nullptr, strict);
    u->rel_ref("test");
}

// A test that cannot be met gives up after 10002 combinations: five whole
// cores a task where every core has one CPU in use.
TEST_F(PCoreManagerTest, AnUnmetTestStopsAfter10002Tries) {
    give_processors(m, 24, 2, 1);
    std::string busy;
    // Marks the odd CPU of all 24 cores, so no core is wholly free. Choosing 5 of 24 gives 42504
    // combinations, well past the limit.
    for (int c = 1; c < 48; c += 2) busy += (busy.empty() ? "" : ",") + std::to_string(c);
    use(m, busy.c_str());
    coretest::LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(check({1, 5, 0, 0, 0}, 1, 1), 0);
    EXPECT_EQ(cores_of(m)->last_tries, 10002);
    EXPECT_TRUE(log.contains("The maximium iterations over processor core combinations reached."));
}

TEST(NextCombination, LexicographicOrder) {
    // The first combination is seeded by hand because next_combination advances in place. It
    // returns false after {2, 3}, giving the 6 pairs out of 4.
    std::vector<int> c{0, 1};
    std::vector<std::vector<int>> seen{c};
    while (next_combination(c, 4)) seen.push_back(c);
    EXPECT_EQ(seen, (std::vector<std::vector<int>>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
}

}  // namespace
