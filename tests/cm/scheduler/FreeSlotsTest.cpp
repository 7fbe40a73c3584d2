#include <functional>
#include <vector>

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

// The cluster's floating resources bound the slots beside the machine's
// own; a need that neither the machine nor the cluster holds bounds none.
TEST_F(FreeSlotsTest, FloatingResourcesBoundSlotsBesideTheMachines) {
    cmMachine* m = host("fs_fl", 6);
    m->max_initiators = 8;
    consumable(m, "mem", 600);
    cmStep* s = needing("fl", 1);
    request(s, 0, "mem", 100);
    request(s, 0, "lic", 1);
    struct Case {
        const char* what;
        int floating;  // the cluster's licences, -1 none
        int used;
        int want_rc, want_slots;
    } cases[] = {
        {"no floating resource", -1, 0, 0, 6},
        {"two licences", 2, 0, 0, 2},
        {"one of them in use", 2, 1, 0, 1},
        {"all in use", 2, 2, -1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ZvResourceList& floating = planning::floating_resources();
        floating.clear();
        if (k.floating >= 0) {
            floating.add(new ZvResource(string("lic"), k.floating));
            floating.find("lic")->used.setReal(k.used);
        }
        int slots = 0;
        EXPECT_EQ(checks().get_free_machine_slots(s, node(s, 0), on(m).get(), slots, false), k.want_rc);
        if (k.want_rc == 0) { EXPECT_EQ(slots, k.want_slots); }
    }
    planning::floating_resources().clear();
}

// The machine check and the free slots read a machine's exclusive use,
// reservations, running tasks, starter limit and consumables from summaries
// made again after each change: every change between two checks is seen.
TEST_F(FreeSlotsTest, EveryValueTheChecksSummarizeIsSeenAfterItChanges) {
    cmMachine* m = host("hv", 8);
    m->max_initiators = 6;
    ZvResource* mem = consumable(m, "mem", 1000);
    cmStep* s = needing("a", 1);
    request(s, 0, "mem", 100);
    ResourceAmount<int> one(AMOUNT_IN_USE);
    one.setReal(1);
    struct Row {
        const char* what;
        std::function<void()> change;
        int check;  // check_machine's answer
        int slots;  // the free slots (-1: refused)
    };
    const std::vector<Row> rows = {
        {"as made", [] {}, 0, 6},
        {"running tasks", [&] { m->running_tasks.setReal(2); }, 0, 4},
        {"starter limit", [&] { m->max_initiators = 3; }, 0, 1},
        {"running tasks planned", [&] { m->running_tasks.increaseVirtual(1); }, 0, -1},
        {"running tasks unplanned", [&] { m->running_tasks.decreaseVirtual(1); }, 0, 1},
        {"starter limit raised", [&] { m->max_initiators = 8; }, 0, 6},
        {"exclusive use", [&] { m->exclusive_use.increaseReal(1); }, -1, -1},
        {"exclusive use ends", [&] { m->exclusive_use.decreaseReal(1); }, 0, 6},
        {"reservation planned", [&] { m->reservation_use.increaseVirtual(1); }, -1, -1},
        {"reservation gone", [&] { m->reservation_use.decreaseVirtual(1); }, 0, 6},
        {"exclusive use assigned", [&] { m->exclusive_use = one; }, -1, -1},
        {"exclusive use cleared", [&] { m->exclusive_use.setReal(0); }, 0, 6},
        {"memory in use", [&] { mem->used.setReal(700); }, 0, 3},
        {"memory planned", [&] { mem->used.increaseVirtual(200); }, 0, 1},
        {"memory offered", [&] { mem->initial(2000); }, 0, 6},
    };
    for (const Row& r : rows) {
        r.change();
        SchedulingReasons::reasons.clear();
        EXPECT_EQ(checks().check_machine(s, m, false), r.check) << r.what << ": " << reasons();
        int slots = -1;
        int rc = checks().get_free_machine_slots(s, node(s, 0), on(m).get(), slots, false);
        EXPECT_EQ(rc == 0 ? slots : -1, r.slots) << r.what << ": " << reasons();
    }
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

// A machine checked twice, then changed, then checked again: whatever the
// checks keep of a machine between calls, every change (a step or tasks
// that start, a reservation or tasks planned later in the range, a class's
// tasks, a run policy read again, a state change, a resource or an
// adapter) shows in the next check.
TEST_F(FreeSlotsTest, EveryChangeBetweenTwoChecksIsSeen) {
    struct Case {
        const char* what;
        const char* mode;
        std::function<void(FreeSlotsTest&, cmMachine*)> change;
        int check;  // check_machine's answer after the change
        int code;   // get_free_machine_slots's answer after the change
        int slots;  // its slots when 0
    };
    const int64_t later = kNow + 100;
    const std::vector<Case> cases = {
        {"a step takes the machine exclusively", "general",
         [](FreeSlotsTest&, cmMachine* m) { m->exclusive_use.setReal(1); }, -1, -2, 0},
        {"a step starts on an exclusive machine", "exclusive",
         [](FreeSlotsTest&, cmMachine* m) { m->steps_running.setReal(1); }, -1, -2, 0},
        {"a reservation is planned in the range", "general",
         [](FreeSlotsTest&, cmMachine* m) { m->reservation_use.increaseVirtual(1, 1, 1); }, -1, -2, 0},
        {"tasks start on the machine", "general",
         [](FreeSlotsTest&, cmMachine* m) { m->running_tasks.setReal(6); }, 0, 0, 2},
        {"tasks are planned later in the range", "general",
         [](FreeSlotsTest&, cmMachine* m) { m->running_tasks.increaseVirtual(7, 1, 1); }, 0, 0, 1},
        {"the class's tasks start", "general",
         [](FreeSlotsTest&, cmMachine* m) { m->find_runclass("small")->count.setReal(3); }, 0, 0, 1},
        {"the class's tasks are planned later", "general",
         [](FreeSlotsTest&, cmMachine* m) { m->find_runclass("small")->count.increaseVirtual(4, 1, 1); }, 0, -1, 0},
        {"the run policy is read again", "general",
         [](FreeSlotsTest&, cmMachine* m) {
             auto* p = new ZvRunpolicy;
             p->set_machine_mode("general");
             p->set_max_starters(-1);
             p->add_runclass(new ZvRunclass("small", 2));
             m->setCurrentRunpolicy(p);
             MachineLock l(m, "test");
             m->set_initiators();
         },
         0, 0, 2},
        {"the machine waits for the server path", "general",
         [](FreeSlotsTest&, cmMachine* m) { m->flags |= cmMachine::serverpath_update_pending; }, -1, -2, 0},
        {"a resource is used", "general",
         [](FreeSlotsTest&, cmMachine* m) { m->resources().find("mem")->used.setReal(250); }, 0, 0, 1},
        {"the adapter goes down", "general",
         [](FreeSlotsTest&, cmMachine* m) { m->adapters().front()->set_port_state(0); }, -1, -2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_spaces({kNow, later});
        virtual_spaces().setRange(0, 1);
        cmMachine* m = host(string::format("st%d", (int)(&c - &cases[0])).c_str(), 4, c.mode);
        m->max_initiators = 8;
        consumable(m, "mem", 400);
        switch_adapter(m, "sn0", "sn_net", 16);
        cmStep* s = needing(string::format("j%d", (int)(&c - &cases[0])).c_str(), 1);
        request(s, 0, "mem", 100);
        require_adapter(s, "sn_net");
        int slots = 0;
        // Twice before the change: the second takes the summary.
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(checks().check_machine(s, m, false), 0) << reasons();
            ASSERT_EQ(checks().get_free_machine_slots(s, node(s, 0), on(m).get(), slots, false), 0) << reasons();
            ASSERT_EQ(slots, 4);
        }
        c.change(*this, m);
        SchedulingReasons::reasons.clear();
        EXPECT_EQ(checks().check_machine(s, m, false), c.check) << reasons();
        slots = 0;
        EXPECT_EQ(checks().get_free_machine_slots(s, node(s, 0), on(m).get(), slots, false), c.code) << reasons();
        if (c.code == 0) { EXPECT_EQ(slots, c.slots); }
    }
}

}  // namespace
}  // namespace schedtest
