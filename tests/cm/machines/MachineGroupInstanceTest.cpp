// The startd's machine-group instance: decoded from the head of a report,
// filed in the machine's configured group, shared by similar machines and
// refused whole when it does not decode.
#include <gtest/gtest.h>

#include <thread>

#include "MachineTestSupport.h"

namespace {

struct Inst {
    int cpus;
    int64_t swap;
};

std::string instance_bytes(const Inst& i) {
    auto gi = Ref<ZvMachineGroupInstance>::make("test");
    gi->cpus = i.cpus;
    gi->swap_space = i.swap;
    gi->arch = "x86_64";
    return zvtest::encode_record([&gi](NetRecordStream& w) {
        Element* e = gi.get();
        return w.route(e);
    });
}

int receive(cmMachine* m, const std::string& bytes) {
    auto s = zvtest::decoder(bytes);
    return m->receive_machine_group_instance(*s);
}

struct GroupedMachines : ::testing::Test {
    void SetUp() override {
        mtest::load_config();
        group = Ref<ZvMachineGroup>::make("test", "grp");
        for (const char* n : {"mgi1", "mgi2"}) {
            cmMachine* m = mtest::make_machine(n);
            m->set_machine_group(group.get());
            ms.push_back(m);
        }
    }
    void TearDown() override {
        for (cmMachine* m : ms) {
            if (auto& cur = m->get_machine_group_instance()) {
                Ref<ZvMachineGroupInstance> held = cur;
                m->set_machine_group_instance(nullptr);
                held->delete_machine(m);
            }
            mtest::drop_machine(m);
        }
    }
    Ref<ZvMachineGroup> group;
    std::vector<cmMachine*> ms;
};

TEST_F(GroupedMachines, InstancesAreFiledAndShared) {
    struct Case {
        int machine;
        Inst inst;
        int instances;       // filed in the group afterwards
        bool shares;         // both machines in one instance afterwards
    };
    const Case cases[] = {
        {0, {4, 100}, 1, false},   // a new instance, named by the group
        {1, {4, 200}, 1, true},    // swap space does not keep them apart
        {0, {8, -1}, 2, false},    // m0 changes: a new instance, m1 keeps the old
        {1, {8, 300}, 1, true},    // m1 follows: the empty old instance goes
        {1, {8, -1}, 1, true},     // nothing changed: the current one is kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine * 1000 + c.inst.cpus);
        cmMachine* m = ms[c.machine];
        EXPECT_EQ(receive(m, instance_bytes(c.inst)), 1);
        const auto& mine = m->get_machine_group_instance();
        ASSERT_TRUE(mine);
        EXPECT_EQ(mine->cpus, c.inst.cpus);
        EXPECT_EQ(mine->swap_space, -1);
        if (c.inst.swap > 0) { EXPECT_EQ(m->get_swap_space(), c.inst.swap); }
        EXPECT_EQ(group->instance_count(), c.instances);
        EXPECT_EQ(ms[0]->get_machine_group_instance() == ms[1]->get_machine_group_instance(), c.shares);
        EXPECT_EQ(mine->size(), c.shares ? 2 : 1);
    }
    EXPECT_EQ(ms[0]->get_machine_group_instance()->name.substr(0, 8), "grp_mgi_");
}

TEST_F(GroupedMachines, MalformedInstanceIsRefusedAndNothingFiled) {
    std::string good = instance_bytes({4, 100});
    std::string wrong_kind = zvtest::encode_record([](NetRecordStream& w) {
        auto r = Ref<ZvRunpolicy>::make("test");
        Element* e = r.get();
        return w.route(e);
    });
    std::string bare_int = zvtest::encode_record([](NetRecordStream& w) {
        int gi = -1;
        return w.route(gi);
    });
    const std::pair<const char*, std::string> cases[] = {
        {"truncated", good.substr(0, good.size() - 8)},
        {"another kind", wrong_kind},
        {"a bare int", bare_int},
        {"empty", zvtest::encode_record([](NetRecordStream&) { return true; })},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(receive(ms[0], bytes), 0);
        EXPECT_FALSE(ms[0]->get_machine_group_instance());
        EXPECT_EQ(group->instance_count(), 0);
        EXPECT_EQ(ms[0]->get_swap_space(), 0);
    }
    // A report whose instance does not decode changes nothing of the machine.
    mtest::Report r;
    r.cpus = 16;
    std::string report = mtest::report_bytes("mgi1", r);
    EXPECT_EQ(mtest::send_report(ms[0], report.substr(0, 12)), 0);
    EXPECT_NE(ms[0]->get_cpus(), 16);
    // A whole one files it.
    EXPECT_EQ(mtest::send_report(ms[0], report), 1);
    EXPECT_TRUE(mtest::wait_update_threads());
    EXPECT_TRUE(ms[0]->get_machine_group_instance());
    EXPECT_EQ(ms[0]->get_cpus(), 16);
}

}  // namespace

namespace {

// An instance leaves its group with its last member, and a machine cannot
// join one that has left (its filing files it again).
TEST_F(GroupedMachines, AnInstanceThatLeftIsNotJoined) {
    auto x = Ref<ZvMachineGroupInstance>::make("test");
    group->add_machine_group_instance(x.get());
    EXPECT_TRUE(group->join(x.get(), ms[0]));
    EXPECT_TRUE(group->join(x.get(), ms[1]));
    group->leave(x.get(), ms[0]);
    EXPECT_EQ(group->instance_count(), 1);  // one member left
    group->leave(x.get(), ms[1]);
    EXPECT_EQ(group->instance_count(), 0);
    EXPECT_FALSE(group->join(x.get(), ms[0]));
    EXPECT_EQ(x->size(), 0);
}

// Two machines switching between two instances at once: afterwards each is
// a member of exactly the instance it points to, and no filed instance is
// empty (ThreadSanitizer checks the rest).
TEST_F(GroupedMachines, ConcurrentFilingsKeepMembersAndInstancesWhole) {
    const std::string kinds[2] = {instance_bytes({4, -1}), instance_bytes({8, -1})};
    auto run = [&](int which) {
        for (int k = 0; k < 300; ++k) EXPECT_EQ(receive(ms[which], kinds[(which + k) % 2]), 1);
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    const auto& i0 = ms[0]->get_machine_group_instance();
    const auto& i1 = ms[1]->get_machine_group_instance();
    ASSERT_TRUE(i0 && i1);
    // The last reports were of different kinds: 8 for m0, 4 for m1.
    EXPECT_EQ(i0->cpus, 8);
    EXPECT_EQ(i1->cpus, 4);
    EXPECT_EQ(i0->size(), 1);
    EXPECT_EQ(i1->size(), 1);
    EXPECT_EQ(group->instance_count(), 2);
}

}  // namespace
