// The multi-chip-module affinity manager: tasks within one module, spanning
// modules when memory affinity allows it, placement in turn, and the
// failure codes.
#include <gtest/gtest.h>

#include "AffinityTestSupport.h"
#include "cm/machines/cmMcmManager.h"
#include "util/VirtualSpaces.h"

using namespace atest;

namespace {

// Drives cmMcmManager::check_usage over module layouts built for one test machine and compares the
// CPUs, module ids, task count and codes it gives back. A test first calls modules() to lay out
// the CPUs, then passes a req() to check(), which leaves its results in out, met and reason. The
// usages in out are raw pointers that the fixture owns, and check() does not empty the list, so
// clear() deletes them at teardown. Requests share the one pcell member, so a new req() also
// changes what an earlier McmReq points to.
class McmManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mtest::load_config();
        virtual_spaces().reset(1);
        m = mtest::make_machine("mcm1");  // consumable CPUs
    }
    void TearDown() override {
        clear();
        mtest::drop_machine(m);
    }
    // `n` modules of `per` CPUs each, numbered from 1.
    void modules(int n, int per) {
        // Cores of one CPU with SMT off, so CPU numbers run from 0 without gaps: modules(2, 3)
        // gives module 1 CPUs 0-2 and module 2 CPUs 3-5.
        give_processors(m, n * per, 1, 0);
        auto* mgr = new cmMcmManager();
        mgr->setMachine(m);
        for (int i = 0; i < n; ++i) {
            BitArray b;
            for (int c = 0; c < per; ++c) b.set(i * per + c);
            mgr->add_mcm(i + 1, b);
        }
        // The old manager goes before its pointer is replaced, so a test can call modules() again
        // for a fresh layout; a pointer taken earlier from mgr() is then dangling.
        delete m->mcm_manager;
        m->mcm_manager = mgr;
    }
    cmMcmManager* mgr() { return static_cast<cmMcmManager*>(m->mcm_manager); }
    int check(const McmReq& r, int needed, int most, int when = 0) {
        // Cleared so that a code seen after the call cannot come from an earlier check.
        reason = 0;
        return mgr()->check_usage(r, needed, most, out, when, met, reason);
    }
    McmReq req(int per, int mem, int adp, int placement = 0) {
        pcell.type = 0;
        pcell.cpus_per_task = per;
        McmReq r;
        r.cpus_per_task = per;
        r.memory_kind = mem;
        r.adapter_kind = adp;
        r.placement_kind = placement;
        r.pcell = &pcell;
        return r;
    }
    std::vector<std::string> cpus() {
        std::vector<std::string> v;
        for (PcellUsage* h : out) v.push_back(h->cpuUsage()->cpus.to_string().str());
        return v;
    }
    void clear() {
        for (PcellUsage* h : out) delete h;
        out.clear();
    }
    cmMachine* m = nullptr;
    PcellReq pcell;
    std::vector<PcellUsage*> out;
    int met = 0, reason = 0;
};

TEST_F(McmManagerTest, TasksStayWithinOneModule) {
    modules(2, 4);
    EXPECT_EQ(check(req(2, 0, 5), 4, 4), 0);
    EXPECT_EQ(met, 4);
    EXPECT_EQ(cpus(), (std::vector<std::string>{"0-1", "2-3", "4-5", "6-7"}));
    for (PcellUsage* h : out) EXPECT_EQ(h->mcm_ids.size(), 1u);
}

TEST_F(McmManagerTest, MemoryKindDecidesWhetherATaskMaySpanModules) {
    modules(2, 3);
    {
        ResultScope rs;
        // Six CPUs would be enough for three pairs, but each module of three holds one pair and
        // strands one CPU. With memory kind 0 the third task has no place, and met is 0 although
        // the message counts 2.
        EXPECT_EQ(check(req(2, 0, 5), 3, 3), -1);
        EXPECT_EQ(met, 0);
        EXPECT_TRUE(out.empty());
        ASSERT_TRUE(rs.m.has(815, "requirement of this job step"));
        // The text gives the tasks that were met.
        EXPECT_TRUE(rs.m.has(815, "only 2 of the 3 tasks"));
    }
    modules(2, 3);
    EXPECT_EQ(check(req(2, 1, 5), 3, 3), 0);
    EXPECT_EQ(met, 3);
    // The third task takes the CPU left over in each module, 2 and 5, and so carries both module
    // ids.
    EXPECT_EQ(cpus(), (std::vector<std::string>{"0-1", "3-4", "2,5"}));
    EXPECT_EQ(out[2]->mcm_ids, (std::vector<int>{1, 2}));
    EXPECT_EQ(reason, -1);  // one task met by the preference
}

TEST_F(McmManagerTest, UnmetPreferenceStillFits) {
    modules(2, 3);
    ResultScope rs;
    // Four tasks need 8 CPUs and only 6 exist. Under memory kind 1 the shortfall is still a 0
    // return, so met and the message are what show it.
    EXPECT_EQ(check(req(2, 1, 5), 4, 4), 0);
    EXPECT_EQ(met, 3);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_TRUE(rs.m.has(814, "only 3 of the 4 tasks"));
}

TEST_F(McmManagerTest, PlacementInTurn) {
    modules(3, 4);
    EXPECT_EQ(check(req(2, 0, 5, 7), 5, 5), 0);
    std::vector<int> order;
    for (PcellUsage* h : out) order.push_back(h->mcm_ids.at(0));
    // Placement 7 moves to the next module after each task and wraps round, where placement 0 in
    // the first test fills module 1 before using module 2.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 1, 2}));
    EXPECT_EQ(cpus(), (std::vector<std::string>{"0-1", "4-5", "8-9", "2-3", "6-7"}));
}

// A test that cannot be met gives up after 10002 combinations: tasks of
// three CPUs on 150 one-CPU modules, which may span modules only in pairs.
TEST_F(McmManagerTest, AnUnmetTestStopsAfter10002Tries) {
    // A pair of modules has only 2 CPUs for a task of 3, so every try fails; 150 modules form
    // 11175 pairs, enough to reach the limit.
    modules(150, 1);
    coretest::LogCapture log(D_FULLDEBUG);
    check(req(3, 1, 5), 1, 1);
    EXPECT_EQ(met, 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(mgr()->last_tries, 10002);
    EXPECT_TRUE(log.contains("The maximium iterations over MCM combinations reached."));
}

TEST_F(McmManagerTest, FailureCodes) {
    AffinityAdapterReq single{"sn_single", 1};
    modules(2, 4);
    McmReq r = req(2, 0, 3);
    r.adapter = &single;
    EXPECT_EQ(check(r, 2, 2), 1);  // CPUs suffice, no adapter: try another fabric
    EXPECT_TRUE(out.empty());
    AffinityAdapterReq other{"sn_all", 1};
    r.adapter = &other;
    EXPECT_EQ(check(r, 2, 2), -1);
    modules(2, 4);
    use(m, "0-7");
    EXPECT_EQ(check(req(2, 0, 5), 1, 1), -2);
    // As if empty: no module is examined; the CPU count decides.
    EXPECT_EQ(check(req(2, 1, 4), 1, 3, 1), 0);
    // All 8 CPUs are in use, yet they count as free here: they would hold four tasks of two, and
    // the most of 3 caps the result.
    EXPECT_EQ(met, 3);
    EXPECT_TRUE(out.empty());
}

TEST_F(McmManagerTest, TaskCountsFollowUsages) {
    modules(2, 4);
    // CPUs 3-4 straddle modules 0-3 and 4-7, so this single usage counts as one task on both.
    CpuUsage* u = new_cpu_usage(cpus_of("3-4"), "test");
    mgr()->decreaseRealResources(u);
    EXPECT_EQ(mgr()->mcms()[0]->tasks.getReal(), 1);
    EXPECT_EQ(mgr()->mcms()[1]->tasks.getReal(), 1);
    EXPECT_EQ(mgr()->getMcmIds(u), (std::vector<int>{1, 2}));
    mgr()->increaseRealResources(u);
    EXPECT_EQ(mgr()->mcms()[1]->tasks.getReal(), 0);
    // A null usage is accepted.
    mgr()->decreaseRealResources(nullptr);
    u->rel_ref("test");
}

}  // namespace
