// The CPU affinity manager: bookkeeping over the planning spaces and the
// per-task CPU assignment.
#include <gtest/gtest.h>

#include <map>

#include "AffinityTestSupport.h"
#include "util/VirtualSpaces.h"

using namespace atest;

namespace {

// Two managers of 8 CPUs show the two modes: one belongs to a machine with ConsumableCpus, where a
// busy CPU is not handed out again, and one has no machine, so that tasks may share its CPUs.
class CpuManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mtest::load_config();
        virtual_spaces().reset(1);
        machine = mtest::make_machine("cpumgr1");  // ConsumableCpus from the default stanza
        consumable.setMachine(machine);
        consumable.set_cpus(8);
        shared.set_cpus(8);  // no machine: CPUs not consumable
    }
    void TearDown() override {
        virtual_spaces().reset(1);
        mtest::drop_machine(machine);
    }
    // Books the CPUs as really in use on the given manager. Within this class it hides the helper
    // of the same name that takes a machine.
    static void use(cmCpuManager& m, const char* cpus) {
        CpuUsage* u = new_cpu_usage(cpus_of(cpus), "test");
        m.decreaseRealResources(u);
        u->rel_ref("test");
    }
    int check(cmCpuManager& m, int per, int needed, int most, std::vector<CpuUsage*>& out,
              const BitArray* within = nullptr, int when = 0) {
        return m.check_usage(per, needed, most, out, within, when);
    }
    cmMachine* machine = nullptr;
    cmCpuManager consumable, shared;
};

TEST_F(CpuManagerTest, AssignmentTable) {
    struct Case {
        const char* name;
        bool consumable;
        const char* busy;
        int space;  // working space
        int per, needed, most, when;
        int result;
        std::vector<std::string> usages;
        // Message 815 is expected exactly in the rows where no task is served.
        bool msg815;
    } cases[] = {
        {"8 free, 3 per task", true, "", 0, 3, 2, 4, 0, 2, {"0-2", "3-5"}, false},
        {"busy CPUs skipped", true, "0-1", 0, 3, 2, 4, 0, 2, {"2-4", "5-7"}, false},
        {"too few free", true, "0-4", 0, 3, 2, 4, 0, 0, {}, true},
        {"ideal ignores use", true, "0-7", 0, 4, 2, 2, 1, 2, {"0-3", "4-7"}, false},
        {"when 2 serves nothing", true, "", 0, 1, 1, 1, 2, 0, {}, true},
        {"0 per task: all of work", true, "6-7", 0, 0, 1, 3, 0, 3, {"0-7", "0-7", "0-7"}, false},
        {"busy CPUs not given", true, "0-3", 1, 2, 1, 4, 0, 2, {"4-5", "6-7"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager for each row keeps the busy CPUs of one row out of the next.
        cmCpuManager m;
        if (c.consumable) m.setMachine(machine);
        m.set_cpus(8);
        use(m, c.busy);
        ResultScope rs;
        std::vector<CpuUsage*> out;
        virtual_spaces().reset(1);
        // The result is the number of tasks served, between `needed` and `most`, or 0. With 0-1
        // busy and 3 CPUs per task, 2-7 are left, which gives 2-4 and 5-7: two tasks, though four
        // were allowed.
        EXPECT_EQ(check(m, c.per, c.needed, c.most, out, nullptr, c.when), c.result);
        EXPECT_EQ(texts(out), c.usages);
        EXPECT_EQ(!rs.m.got.empty(), c.msg815);
        if (c.msg815) {
            EXPECT_EQ(rs.m.got[0].first, 815);
        }
        release(out);
    }
}

TEST_F(CpuManagerTest, PlanningLaterUsesBusyNowCpusFirst) {
    // Spaces 0 and 1; CPUs 0-3 busy now but free in space 1 onwards.
    virtual_spaces().reset(2);
    use(consumable, "0-3");
    CpuUsage* u = new_cpu_usage(cpus_of("0-3"), "test");
    consumable.initializeVirtualResources(0);
    consumable.initializeRequirementsOnResources();
    consumable.increaseRequirementsOnResources(u);
    // The CPUs are given back in space 1 alone, and the check below then plans in that space,
    // where all 8 CPUs are free.
    virtual_spaces().setRange(1, 1);
    consumable.increaseVirtualResourcesByRequirements();  // space 1: 0-3 come free
    u->rel_ref("test");
    EXPECT_EQ(consumable.usedCpusInSpace(1).to_string(), "");
    std::vector<CpuUsage*> out;
    EXPECT_EQ(check(consumable, 2, 1, 4, out), 4);
    // Four tasks of 2 take all 8 CPUs, and those still busy at present, 0-3, go to the first two
    // tasks.
    EXPECT_EQ(texts(out), (std::vector<std::string>{"0-1", "2-3", "4-5", "6-7"}));
    release(out);
    // A split pair: CPUs 0-2 busy now, 3-7 idle, 2 per task.
    cmCpuManager m;
    m.setMachine(machine);
    m.set_cpus(8);
    use(m, "0-2");
    CpuUsage* w = new_cpu_usage(cpus_of("0-2"), "test");
    m.initializeRequirementsOnResources();
    m.increaseRequirementsOnResources(w);
    // The working range is still space 1, so 0-2 come free there while they remain busy in the
    // real use.
    m.increaseVirtualResourcesByRequirements();
    w->rel_ref("test");
    EXPECT_EQ(check(m, 2, 1, 4, out), 4);
    // The CPUs busy now go first: 0-1 make a pair, and 2 is left over and is filled up with 7, the
    // highest idle CPU. The idle ones that remain are then paired in ascending order, 3-4 and 5-6.
    EXPECT_EQ(texts(out), (std::vector<std::string>{"0-1", "2,7", "3-4", "5-6"}));
    release(out);
}

TEST_F(CpuManagerTest, SharedCpusRotateFromTheLastFreed) {
    use(shared, "0-7");
    // -1 stands for no CPU freed yet; taking CPUs into use does not change it.
    EXPECT_EQ(shared.lastFreedCpu, -1);
    CpuUsage* none = new_cpu_usage(BitArray(), "test");
    shared.increaseRealResources(none);  // nothing given back: unchanged
    none->rel_ref("test");
    EXPECT_EQ(shared.lastFreedCpu, -1);
    CpuUsage* u = new_cpu_usage(cpus_of("4-5"), "test");
    shared.increaseRealResources(u);
    u->rel_ref("test");
    // Of several CPUs freed together the highest is remembered, here 5 of 4-5.
    EXPECT_EQ(shared.lastFreedCpu, 5);
    // Shared CPUs: `most` is served; the tasks get CPUs in ascending order
    // and wrap to share.
    std::vector<CpuUsage*> out;
    EXPECT_EQ(check(shared, 2, 1, 6, out), 6);
    // CPUs 0-3 and 6-7 are still in use, yet they are given out, since use does not block a shared
    // CPU. Six tasks of 2 want 12 CPUs from 8, so the fifth task begins again at 0-1.
    EXPECT_EQ(texts(out), (std::vector<std::string>{"0-1", "2-3", "4-5", "6-7", "0-1", "2-3"}));
    release(out);
    // Far more tasks than the scan bound allows: fewer usages than asked,
    // and the result says how many were made.
    int got = check(shared, 1, 1, 1000000, out);
    // The list was emptied just before, so its size counts the usages of this call alone.
    EXPECT_EQ(got, (int)out.size());
    EXPECT_LT(got, 1000000);
    EXPECT_GE(got, 10000);
    release(out);
}

TEST_F(CpuManagerTest, WithinRestrictsAndStaysQuiet) {
    ResultScope rs;
    std::vector<CpuUsage*> out;
    BitArray mcm = cpus_of("4-7");
    // Four tasks are allowed, but the 4 CPUs of the mask hold only two tasks of 2.
    EXPECT_EQ(check(consumable, 2, 1, 4, out, &mcm), 2);
    EXPECT_EQ(texts(out), (std::vector<std::string>{"4-5", "6-7"}));
    release(out);
    // Three tasks need 6 CPUs and the mask has 4, so none is served, even though the manager as a
    // whole has 8 free.
    EXPECT_EQ(check(consumable, 2, 3, 4, out, &mcm), 0);
    BitArray empty;
    // An empty mask allows no CPU at all; only a null pointer means no restriction.
    EXPECT_EQ(check(consumable, 1, 1, 1, out, &empty), 0);
    EXPECT_TRUE(out.empty());
    // Two checks above served nothing, and with a mask neither reports it, unlike the failing rows
    // of the assignment table.
    EXPECT_TRUE(rs.m.got.empty());
}

TEST_F(CpuManagerTest, ScheduleWithRequirementsSeesEverySpaceOfTheRange) {
    virtual_spaces().reset(3);
    consumable.initializeVirtualResources(0);
    consumable.initializeVirtualResources(1);
    consumable.initializeVirtualResources(2);
    CpuUsage* later = new_cpu_usage(cpus_of("2"), "test");
    consumable.initializeRequirementsOnResources();
    consumable.increaseRequirementsOnResources(later);
    virtual_spaces().setRange(2, 2);
    consumable.decreaseVirtualResourcesByRequirements();  // CPU 2 busy in space 2 only
    // The requirement for CPU 2 has served its purpose and is cleared. Left in place, it would
    // itself refuse `a`, and the test would no longer show that the planned use in space 2 does
    // so.
    consumable.initializeRequirementsOnResources();
    virtual_spaces().setRange(0, 2);
    CpuUsage* a = new_cpu_usage(cpus_of("2-3"), "test");
    CpuUsage* b = new_cpu_usage(cpus_of("3-4"), "test");
    EXPECT_FALSE(consumable.test_schedule_with_requirements(a));  // free now, used later
    EXPECT_TRUE(consumable.test_schedule_with_requirements(b));
    consumable.increaseRequirementsOnResources(b);
    CpuUsage* c = new_cpu_usage(cpus_of("4"), "test");
    EXPECT_FALSE(consumable.test_schedule_with_requirements(c));  // already required
    consumable.decreaseRequirementsOnResources(b);
    EXPECT_TRUE(consumable.test_schedule_with_requirements(c));
    // Real bookkeeping by requirements reaches every space.
    consumable.increaseRequirementsOnResources(c);
    // Only CPU 4 is required at this point, because the requirement of `b` was taken back before
    // `c` was added.
    consumable.decreaseRealResourcesByRequirements();
    EXPECT_EQ(consumable.usedCpusBArray().to_string(), "4");
    // CPU 2 comes from the plan made for this space and CPU 4 from the real use, which is booked
    // in every space.
    EXPECT_EQ(consumable.usedCpusInSpace(2).to_string(), "2,4");
    consumable.increaseRealResourcesByRequirements();
    EXPECT_EQ(consumable.usedCpusInSpace(1).to_string(), "");
    for (CpuUsage* u : {later, a, b, c}) u->rel_ref("test");
}

}  // namespace
