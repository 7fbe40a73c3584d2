#include "EligibilityTestSupport.h"

namespace schedtest {
namespace {

class FreeSlotsTest : public EligibilityTest {
protected:
    cmStep* needing(const char* job, int tasks, const char* cls_name = "small") {
        StepSpec spec;
        spec.node_tasks = {tasks};
        spec.cls = cls_name;
        return step(job, spec);
    }
};

// A class with 4 initiators, 3 of them running in the range, and a node of
// 2 tasks: one free slot, but no room for the node's instance.
TEST_F(FreeSlotsTest, ClassInitiatorsBoundSlotsAndRefuseAnInstance) {
    cmMachine* m = host("fs1", 4);
    m->max_initiators = 8;
    m->find_runclass("small")->count.setReal(3);
    cmStep* s = needing("a", 2);
    int slots = -1;
    EXPECT_EQ(checks().get_free_machine_slots(s, node(s, 0), on(m).get(), slots, false), 0);
    EXPECT_EQ(slots, 1);
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(checks().check_resources(node(s, 0), on(m).get(), false), -1);
    EXPECT_TRUE(has_reason("Machine fs1 cannot be used: class initiators = 4 for class small, 3 is in use, 3 is "
                           "reserved, 2 is needed\n"))
        << reasons();
    // All four in use: no slot at all.
    m->find_runclass("small")->count.setReal(4);
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(checks().get_free_machine_slots(s, node(s, 0), on(m).get(), slots, false), -1);
    EXPECT_EQ(reasons(), "Machine fs1 cannot be used: class initiators = 4 for class small, 4 is in use, 4 is "
                         "reserved.\n");
}

// The run classes that node selection finds by class record follow the
// machine's run policy: a class that goes between two slot counts is gone
// for the second, and one that comes back is counted with its new
// initiators.
TEST_F(FreeSlotsTest, ARunClassThatGoesAndComesBackIsSeenEachTime) {
    cmMachine* m = host("rcgo", 4);
    cmStep* s = needing("a", 1);
    int slots = 0;
    ASSERT_EQ(checks().get_free_machine_slots(s, node(s, 0), on(m).get(), slots, false), 0);
    EXPECT_EQ(slots, 4);
    auto set_policy = [m](std::initializer_list<std::pair<const char*, int>> classes) {
        auto* p = new ZvRunpolicy;
        p->set_machine_mode("general");
        p->set_max_starters(-1);
        for (const auto& [name, max] : classes) p->add_runclass(new ZvRunclass(name, max));
        m->setCurrentRunpolicy(p);
        MachineLock l(m, "test");
        m->set_initiators();
    };
    set_policy({{"big", 2}});
    ASSERT_EQ(m->find_runclass("small"), nullptr);
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(checks().get_free_machine_slots(s, node(s, 0), on(m).get(), slots, false), -1);
    EXPECT_EQ(reasons(), "Machine rcgo does not support job class small.\n");
    set_policy({{"big", 2}, {"small", 3}});
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(checks().get_free_machine_slots(s, node(s, 0), on(m).get(), slots, false), 0) << reasons();
    EXPECT_EQ(slots, 3);
    EXPECT_EQ(checks().check_resources(node(s, 0), on(m).get(), false), 0) << reasons();
}

TEST_F(FreeSlotsTest, SlotsAreTheSmallestOfStartersClassAndConsumables) {
    cmMachine* m = host("fs2", 6);
    m->max_initiators = 5;
    m->running_tasks.setReal(1);
    consumable(m, "mem", 300);
    cmStep* s = needing("a", 1);
    request(s, 0, "mem", 100);
    int slots = 0;
    EXPECT_EQ(checks().get_free_machine_slots(s, node(s, 0), on(m).get(), slots, false), 0);
    EXPECT_EQ(slots, 3);  // starters 4, class 6, memory 3
    request(s, 0, "mem", 250);
    EXPECT_EQ(checks().get_free_machine_slots(s, node(s, 0), on(m).get(), slots, false), -1);
    EXPECT_EQ(reasons(), "Machine fs2 does not have enough consumable resources.\n");
}

TEST_F(FreeSlotsTest, DataStagingStepIsHeldOnlyToItsOwnStarters) {
    cmMachine* m = host("ds1", 4);
    m->max_initiators = 2;
    m->running_tasks.setReal(2);
    m->max_dstg_initiators = 1;
    cmStep* s = needing("a", 1);
    s->stepVars()->flags |= StepVars::DSTG_INBOUND;
    EXPECT_EQ(checks().check_resources(node(s, 0), on(m).get(), false), 0);
    m->running_dstg_tasks.setReal(1);
    EXPECT_EQ(checks().check_resources(node(s, 0), on(m).get(), false), -1);
    cmStep* plain = needing("b", 1);
    m->running_dstg_tasks.setReal(0);
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(checks().check_resources(node(plain, 0), on(m).get(), false), -1);
    EXPECT_TRUE(has_reason("Machine ds1 cannot be used: MAX_STARTERS = 2, 2 is in use, 2 is reserved, 1 is needed\n"));
}

// A top dog of class big whose START_CLASS allows 4 tasks of all classes,
// with 2 tasks planned on the machine from its start on.
TEST_F(FreeSlotsTest, TopDogStartClassProtectsItsInitiators) {
    cmMachine* m = host("td1", 8);
    m->running_tasks.setReal(2);
    cls("big")->start_class = rule({{"allclasses", 4}});
    cmStep* dog = needing("dog", 4, "big");
    TopDog* td = new TopDog(dog);
    td->space = 0;
    td->counter.increaseVirtual(1);
    m->top_dogs.push_back(td);

    cmStep* two = needing("two", 2);
    cmStep* one = needing("one", 1);
    EXPECT_EQ(checks().check_resources(node(two, 0), on(m).get(), false), -1);
    EXPECT_TRUE(has_reason("Machine td1 cannot be used due to START_CLASS allclasses constraints.\n")) << reasons();
    EXPECT_TRUE(has_reason("Machine td1 cannot be used: MAX_STARTERS = 3, 2 is in use, 2 is reserved, 2 is needed\n"))
        << reasons();
    EXPECT_EQ(checks().check_resources(node(one, 0), on(m).get(), false), 0);

    // A top dog whose start lies before the working range is not protected.
    set_spaces({kNow, kNow + 100});
    virtual_spaces().setRange(1, 1);
    td->counter.increaseVirtual(1);
    EXPECT_EQ(checks().check_resources(node(two, 0), on(m).get(), false), 0);

    // Its class limit works the same way on the class's own tasks.
    td->space = 1;
    cls("big")->start_class = (delete cls("big")->start_class, rule({{"small", 3}}));
    m->find_runclass("small")->count.setReal(1);
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(checks().check_resources(node(two, 0), on(m).get(), false), -1);
    EXPECT_TRUE(has_reason("Machine td1 cannot be used due to START_CLASS constraints.\n")) << reasons();
    EXPECT_EQ(checks().check_resources(node(one, 0), on(m).get(), false), 0);
    m->top_dogs.clear();
    delete td;
}

TEST_F(FreeSlotsTest, ReuseNeverTestsConsumables) {
    cmMachine* m = host("ru1");
    consumable(m, "mem", 50);
    cmStep* s = needing("a", 1);
    request(s, 0, "mem", 100);
    EXPECT_EQ(checks().check_resources(node(s, 0), on(m).get(), false), -1);
    EXPECT_EQ(reasons(), "Machine ru1 does not have enough consumable resources.\n");
    EXPECT_EQ(checks().check_resources(node(s, 0), on(m).get(), true), 0);
}

TEST_F(FreeSlotsTest, AdapterWindowsBoundSlots) {
    cmMachine* m = host("aw1", 16);
    m->max_initiators = 16;
    switch_adapter(m, "sn0", "sn_single", 6);
    switch_adapter(m, "sn1", "sn_all", 10);
    cmStep* s = needing("a", 1);
    require_adapter(s, "sn_single");
    require_adapter(s, "sn_all", 2);
    int slots = 0;
    EXPECT_EQ(checks().get_free_machine_slots(s, node(s, 0), on(m).get(), slots, false), 0);
    EXPECT_EQ(slots, 5);  // 6 windows of one, 10 of two per task
    EXPECT_EQ(checks().check_adapter_usage(s, node(s, 0), on(m).get(), 0, 2), 5);
    // Windows planned in the range are not free.
    m->adapters()[1]->planned_use.increaseVirtual(10);
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(checks().get_free_machine_slots(s, node(s, 0), on(m).get(), slots, false), 1);
    EXPECT_TRUE(has_reason("Machine aw1 cannot be used: adapter requirement cannot be met.\n"));
    EXPECT_EQ(checks().check_resources(node(s, 0), on(m).get(), false), 1);
    // The static question counts every window.
    EXPECT_EQ(checks().check_adapter_usage(s, node(s, 0), on(m).get(), 1, 2), 5);
    // A step without adapter requirements is not limited.
    cmStep* none = needing("b", 1);
    EXPECT_EQ(checks().check_adapter_usage(none, node(none, 0), on(m).get(), 0, 2), 2147483647);
}

}  // namespace
}  // namespace schedtest
