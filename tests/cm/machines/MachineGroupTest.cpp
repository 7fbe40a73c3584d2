// Machine grouping: summaries in canonical order, founding and joining
// groups, leaving and re-founding, and regrouping under concurrent reports.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "MachineTestSupport.h"
#include "zvapi/core/CoreTestSupport.h"
#include "cm/machines/cmMachineGroup.h"
#include "zvapi/model/machine/ZvResource.h"

namespace {

std::vector<cmMachine*> make(const char* prefix, int n) {
    std::vector<cmMachine*> v;
    for (int i = 0; i < n; ++i) {
        std::string name = std::string(prefix) + std::to_string(i);
        cmMachine* m = mtest::make_machine(name.c_str());
        m->set_real_memory(4096);
        m->set_feature_list({"b", "a"});
        v.push_back(m);
    }
    return v;
}

// Takes every machine out of its group and drops the groups.
void ungroup(std::vector<cmMachine*>& v) {
    MachineGroupTable& t = machine_groups();
    std::vector<cmMachineGroup*> groups;
    {
        WriteGuard g(t.lock, "test");
        for (auto& [n, grp] : t.groups) groups.push_back(grp);
        t.groups.clear();
    }
    for (cmMachine* m : v) {
        cmMachineGroup* g = m->machineGroup();
        if (!g) continue;
        MachineLock l(m, "test");
        g->get_ref("test");
        g->delMachine(m);
        g->rel_ref("test");
    }
    for (cmMachineGroup* g : groups) g->rel_ref("test");
    for (cmMachine* m : v) mtest::drop_machine(m);
    v.clear();
}

TEST(MachineSummary, CanonicalForms) {
    mtest::load_config();
    cmMachine* a = mtest::make_machine("sum1");
    cmMachine* b = mtest::make_machine("sum2");
    a->set_feature_list({"x", "a", "m"});
    b->set_feature_list({"m", "x", "a"});
    a->set_pool_list({3, 1});
    b->set_pool_list({1, 3});
    {
        MachineLock la(a, "test"), lb(b, "test");
        EXPECT_EQ(a->getFeatureListSummary(), b->getFeatureListSummary());
        EXPECT_EQ(a->getPoolListSummary(), (PoolListSummary_t{1, 3}));
        a->resources().clear();
        a->resources().add(new ZvResource("RDMA", 4));
        a->resources().add(new ZvResource("ConsumableCpus", 8));
        a->cleanAllSummary();
        EXPECT_EQ(a->getResourceListSummary(), (ResourceListSummary_t{{"ConsumableCpus", 8}}));
        // Kept until dropped; then built from the current values.
        a->getFeatureListSummary();
        a->set_feature_list({"z"});
        EXPECT_EQ(a->getFeatureListSummary().size(), 3u);
        a->cleanAllSummary();
        EXPECT_EQ(a->getFeatureListSummary(), (FeatureListSummary_t{"z"}));
        EXPECT_EQ(a->pcore_sibling_count, -1);
    }
    mtest::drop_machine(a);
    mtest::drop_machine(b);
}

TEST(MachineGroup, IdenticalMachinesShareOneGroup) {
    mtest::load_config();
    auto v = make("grpa", 2);
    groupMachine(v[0]);
    cmMachineGroup* g = v[0]->machineGroup();
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(std::regex_match(g->name().str(), std::regex("machGroup_[0-9]+\\[0x[0-9a-f]+\\]")))
        << g->name().c_str();
    EXPECT_EQ(g->name(), string::format("machGroup_%d[%p]", g->number(), (void*)g));
    groupMachine(v[1]);
    EXPECT_EQ(v[1]->machineGroup(), g);
    EXPECT_EQ(g->countAll, 2);
    // A report that changes nothing: the pending mark goes again.
    {
        MachineLock l(v[1], "test");
        WriteGuard gg(g->lock(), "test");
        g->setPending(v[1]);
    }
    EXPECT_TRUE(g->isPending(v[1]));
    groupMachine(v[1]);
    EXPECT_FALSE(g->isPending(v[1]));
    EXPECT_EQ(v[1]->machineGroup(), g);
    ungroup(v);
}

// Pending marks of several members, set twice, cleared and dropped with a
// member that leaves: each member reads its own mark.
TEST(MachineGroup, PendingMarksStayPerMember) {
    mtest::load_config();
    auto v = make("grpp", 3);
    for (cmMachine* m : v) groupMachine(m);
    cmMachineGroup* g = v[0]->machineGroup();
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->countAll, 3);
    auto set = [&](cmMachine* m, bool on) {
        MachineLock l(m, "test");
        WriteGuard gg(g->lock(), "test");
        if (on) g->setPending(m);
        else g->unsetPending(m);
    };
    auto pending = [&] {
        std::vector<bool> p;
        for (cmMachine* m : v) p.push_back(g->isPending(m) && g->isPendingNumber(m->machine_index));
        return p;
    };
    set(v[0], true);
    set(v[0], true);
    set(v[1], true);
    EXPECT_EQ(pending(), (std::vector<bool>{true, true, false}));
    set(v[0], false);
    EXPECT_EQ(pending(), (std::vector<bool>{false, true, false}));
    set(v[0], false);  // not pending: nothing changes
    EXPECT_EQ(pending(), (std::vector<bool>{false, true, false}));
    set(v[2], true);
    {
        // A pending member that leaves takes its mark with it.
        MachineLock l(v[2], "test");
        Ref<cmMachineGroup> hold(g, "test");
        g->delMachine(v[2]);
    }
    EXPECT_FALSE(g->isPendingNumber(v[2]->machine_index));
    EXPECT_TRUE(g->isPending(v[1]));
    set(v[1], false);
    EXPECT_EQ(pending(), (std::vector<bool>{false, false, false}));
    ungroup(v);
}

TEST(MachineGroup, LevelKeepsMachinesApart) {
    mtest::load_config();
    auto v = make("grplv", 3);
    EXPECT_EQ(v[0]->level(), "UNKNOWN");
    v[1]->set_level("2");
    v[2]->set_level("2");
    for (cmMachine* m : v) groupMachine(m);
    ASSERT_NE(v[0]->machineGroup(), nullptr);
    ASSERT_NE(v[1]->machineGroup(), nullptr);
    EXPECT_NE(v[0]->machineGroup(), v[1]->machineGroup());
    EXPECT_EQ(v[1]->machineGroup(), v[2]->machineGroup());
    // A member whose level changes leaves its group; the group it left is
    // held while it moves.
    v[2]->set_level("3");
    {
        coretest::LogCapture log(D_REFCOUNT);
        groupMachine(v[2]);
        EXPECT_TRUE(log.contains("label Hard::groupMachine, 1_isIn, begin of mg reuse protection.."));
        EXPECT_TRUE(log.contains("label Hard::groupMachine, 2_group, end of mg reuse protection."));
    }
    EXPECT_NE(v[2]->machineGroup(), v[1]->machineGroup());
    EXPECT_EQ(v[1]->machineGroup()->countAll, 1);
    ungroup(v);
}

TEST(MachineGroup, ChangedMachineLeavesAndTheEmptyGroupIsRefounded) {
    mtest::load_config();
    auto v = make("grpb", 2);
    groupMachine(v[0]);
    groupMachine(v[1]);
    cmMachineGroup* g = v[0]->machineGroup();
    ASSERT_EQ(v[1]->machineGroup(), g);
    v[1]->set_real_memory(8192);
    groupMachine(v[1]);
    cmMachineGroup* h = v[1]->machineGroup();
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h, g);
    EXPECT_EQ(g->countAll, 1);
    // The only member changes: its own group object is founded again.
    int old_number = h->number();
    v[1]->set_real_memory(16384);
    groupMachine(v[1]);
    EXPECT_EQ(v[1]->machineGroup(), h);
    EXPECT_GT(h->number(), old_number);
    EXPECT_EQ(machine_groups().groups.count(old_number), 0u);
    // Back to the first group's attributes: it joins that group.
    v[1]->set_real_memory(4096);
    groupMachine(v[1]);
    EXPECT_EQ(v[1]->machineGroup(), g);
    EXPECT_EQ(g->countAll, 2);
    ungroup(v);
}

// A machine without a run policy is never grouped: it founds no group at
// any regrouping, and a grouped one that loses its policy leaves its group.
TEST(MachineGroup, MachineWithoutRunPolicyIsNeverGrouped) {
    mtest::load_config();
    auto v = make("grpn", 2);
    auto groups = [] {
        ReadGuard g(machine_groups().lock, "test");
        return machine_groups().groups.size();
    };
    size_t before = groups();
    groupMachine(v[0]);
    cmMachineGroup* g = v[0]->machineGroup();
    ASSERT_NE(g, nullptr);
    int number = g->number();
    EXPECT_EQ(groups(), before + 1);
    {
        MachineLock l(v[0], "test");
        v[0]->setCurrentRunpolicy(nullptr);
    }
    for (int i = 0; i < 3; ++i) {
        groupMachine(v[0]);
        EXPECT_EQ(v[0]->machineGroup(), nullptr);
        EXPECT_EQ(groups(), before);
        EXPECT_EQ(machine_groups().groups.count(number), 0u);
    }
    {
        MachineLock l(v[1], "test");
        v[1]->setCurrentRunpolicy(nullptr);
    }
    groupMachine(v[1]);
    EXPECT_EQ(v[1]->machineGroup(), nullptr);
    EXPECT_EQ(groups(), before);
    ungroup(v);
}

// Whether a machine is grouped is read without its lock by node selection:
// it follows the machine's group through joining, moving, leaving and
// joining again.
TEST(MachineGroup, GroupedFollowsTheMachinesGroup) {
    mtest::load_config();
    auto v = make("grpg", 2);
    auto agrees = [&](const char* when) {
        for (cmMachine* m : v) EXPECT_EQ(m->grouped(), m->machineGroup() != nullptr) << m->name().str() << " " << when;
    };
    EXPECT_FALSE(v[0]->grouped());
    groupMachine(v[0]);
    groupMachine(v[1]);
    EXPECT_TRUE(v[0]->grouped());
    agrees("joined");
    v[1]->set_real_memory(8192);
    groupMachine(v[1]);
    EXPECT_TRUE(v[1]->grouped());
    agrees("moved");
    {
        MachineLock l(v[1], "test");
        v[1]->setCurrentRunpolicy(nullptr);
    }
    groupMachine(v[1]);
    EXPECT_FALSE(v[1]->grouped());
    agrees("left");
    ungroup(v);
}

// The member cursor hands out members by machine number, each once, and
// keeps going right when members join behind it or leave ahead of it
// between two steps.
TEST(MachineGroup, MemberCursorSurvivesChangesBetweenSteps) {
    mtest::load_config();
    std::vector<cmMachine*> v = make("cursor", 6);
    auto* grp = new cmMachineGroup;
    grp->get_ref("test");
    grp->init(*v[0]);
    for (int i : {4, 1, 3, 5}) grp->addMachine(v[(size_t)i]);  // out of number order
    std::vector<cmMachine*> walked;
    size_t it = 0;
    for (cmMachine* m = grp->getFirstMachine(it); m; m = grp->getNextMachine(it)) {
        EXPECT_EQ(cmMachineGroup::cursorNumber(it), m->machine_index);
        walked.push_back(m);
        if (m == v[3]) {
            grp->addMachine(v[0]);  // behind the cursor: not handed out
            grp->delMachine(v[4]);  // ahead of it: not handed out
            grp->addMachine(v[2]);  // behind it too
        }
    }
    EXPECT_EQ(walked, (std::vector<cmMachine*>{v[1], v[3], v[5]}));
    walked.clear();
    for (cmMachine* m = grp->getFirstMachine(it); m; m = grp->getNextMachine(it)) walked.push_back(m);
    EXPECT_EQ(walked, (std::vector<cmMachine*>{v[0], v[1], v[2], v[3], v[5]}));
    for (cmMachine* m : walked) grp->delMachine(m);
    grp->rel_ref("test");
    for (cmMachine* m : v) mtest::drop_machine(m);
}

TEST(MachineGroup, ConcurrentRegroupingKeepsEveryMachineInExactlyOneGroup) {
    mtest::load_config();
    constexpr int kMachines = 64, kThreads = 8, kRounds = 40;
    auto v = make("grpc", kMachines);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r)
                for (int i = t; i < kMachines; i += kThreads) {
                    cmMachine* m = v[(size_t)((i + r) % kMachines)];
                    {
                        MachineLock l(m, "test");
                        m->set_real_memory(1024 * (1 + (r + i) % 3));
                    }
                    groupMachine(m);
                }
        });
    for (auto& th : threads) th.join();
    std::map<cmMachine*, int> seen;
    int total = 0;
    {
        ReadGuard g(machine_groups().lock, "test");
        for (auto& [n, grp] : machine_groups().groups) {
            EXPECT_GT(grp->countAll, 0) << grp->name().c_str();
            size_t it;
            for (cmMachine* m = grp->getFirstMachine(it); m; m = grp->getNextMachine(it)) {
                ++seen[m];
                ++total;
                EXPECT_EQ(m->machineGroup(), grp);
            }
        }
    }
    EXPECT_EQ(total, kMachines);
    for (cmMachine* m : v) EXPECT_EQ(seen[m], 1) << m->name().c_str();
    ungroup(v);
}

}  // namespace
