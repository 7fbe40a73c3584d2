/*
 * Checks which virtual spaces a resource-updating container changes for a running step, a top dog
 * or a list of containers, what a reservation's container owns, and what the containers log. The
 * fixture charges one running step to m1 in four spaces, and most tests compare m1's steps_running
 * around a call. Increasing resources releases the holder, so the count falls; decreasing them
 * charges it again, so the count rises. Calls without arguments work over the holder's own range,
 * calls with two numbers over the spaces given.
 */
#include "SchedulerTestSupport.h"

namespace schedtest {
namespace {

typedef PreemptResourcesTracker T;

class ContainerTest : public PlanningTest {
protected:
    void SetUp() override {
        PlanningTest::SetUp();
        m1 = machine("m1");
        StepSpec spec;
        spec.state = STATE_RUNNING;
        s = step("run1", spec);
        place(s, 0, m1, 1);
        // Spaces at now, +10, +20, +30; the step holds m1 in every one
        // (not for real).
        set_spaces({kNow, kNow + 10, kNow + 20, kNow + 30});
        // The tracker charges the spaces of the working range, so the range is opened to all four
        // for the charge and then closed to space 0. A test therefore starts with held() at {0, 1,
        // 1, 1, 1}.
        virtual_spaces().setRange(0, 3);
        T::decreaseVirtualResourcesBy(s, T::TERMINATE, false);
        virtual_spaces().setRange(0, 0);
    }
    std::vector<long long> held() { return values(m1->steps_running); }
    cmMachine* m1 = nullptr;
    cmStep* s = nullptr;
};

TEST_F(ContainerTest, AnUnselectedContainerChangesNothing) {
    ResourceUpdatingCMStepContainer c(s, kNow + 100, kNow, T::TERMINATE);
    c.selected = false;
    std::vector<long long> before = held();
    c.increaseVirtualResources();
    c.decreaseVirtualResources();
    c.increaseVirtualResources(0, 3);
    c.decreaseVirtualResources(1, 2);
    EXPECT_EQ(held(), before);
    ResourceUpdatingContainerList list;
    list.append(new ResourceUpdatingCMStepContainer(s, kNow + 100, kNow, T::TERMINATE));
    // The member keeps its default selection, so an unchanged count shows that the list's own flag
    // is enough to stop both forms of the call.
    list.selected = false;
    list.increaseVirtualResources();
    list.increaseVirtualResources(0, 3);
    EXPECT_EQ(held(), before);
}

// The own range of a holder runs from its first space to the last space
// before its expected end.
TEST_F(ContainerTest, OwnRangeEndsBeforeTheExpectedEnd) {
    struct {
        int64_t end;
        std::vector<long long> after;  // real, V0..V3
    } rows[] = {
        {kNow + 5, {0, 0, 1, 1, 1}},    // ends before V1: V0 alone
        {kNow + 30, {0, 0, 0, 0, 1}},   // ends at V3's time: up to V2
        {kNow + 500, {0, 0, 0, 0, 0}},  // ends after every space
        {kNow, {0, 0, 1, 1, 1}},        // ends at V0's time: V0 alone
    };
    for (auto& r : rows) {
        ResourceUpdatingCMStepContainer c(s, r.end, kNow, T::TERMINATE);
        c.increaseVirtualResources();
        EXPECT_EQ(held(), r.after) << "end " << r.end - kNow;
        // Decreasing over the same own range undoes the increase exactly, so the next row starts
        // again from one holder in every space.
        c.decreaseVirtualResources();
        EXPECT_EQ(held(), (std::vector<long long>{0, 1, 1, 1, 1}));
    }
    EXPECT_EQ(virtual_spaces().currentSpace(), 0) << "the working range is put back";
    EXPECT_EQ(virtual_spaces().lastSpace(), 0);
}

TEST_F(ContainerTest, ATopDogActsFromItsOwnSpace) {
    StepSpec spec;
    cmStep* waiting = step("wait1", spec);
    place(waiting, 0, m1, 1);
    TopDog* td = new TopDog(waiting);
    td->space = 2;
    td->setStartTime(kNow + 20);
    waiting->topDog = td;
    // From here TearDown deletes td with the other planned allocations, so the test deletes only
    // the container.
    planning::allocations().insert(td);
    ResourceUpdatingContainer* c = td->createResourceUpdatingContainer();
    ASSERT_EQ(c->type(), ResourceUpdatingContainer::TOP_DOG);
    EXPECT_EQ(c->getStartTime(), kNow + 20);
    // 605 is the step's wall clock limit of 600 seconds plus 5.
    EXPECT_EQ(c->getExpectedEndTime(), kNow + 20 + 605);
    // The working range is still space 0 alone, so the charge in V2 and V3 comes from td->space
    // and not from that range. The top dog's own counter moves in the same spaces.
    c->decreaseVirtualResources();
    EXPECT_EQ(held(), (std::vector<long long>{0, 1, 1, 2, 2})) << "spaces 2 to the last";
    EXPECT_EQ(td->counter.getVirtual(2), 1);
    EXPECT_EQ(td->counter.getVirtual(1), 0);
    c->increaseVirtualResources();
    EXPECT_EQ(held(), (std::vector<long long>{0, 1, 1, 1, 1}));
    coretest::LogCapture log(D_SCHED);
    c->dprintfMe();
    EXPECT_TRUE(log.contains("BF PR: end time of wait1.0 (td) is at " + std::to_string(kNow + 625) +
                             "; start time is at " + std::to_string(kNow + 20) + "\n"))
        << log.text();
    delete c;
}

TEST_F(ContainerTest, DebugLinesNameTheHolder) {
    ResourceUpdatingCMStepContainer r(s, kNow + 100, kNow, T::TERMINATE);
    StartingCMStepContainer starting(s, T::TERMINATE);
    // The end time is the last argument here, while the container of a running step takes it
    // second; the log lines below show which value each one uses.
    ResourceUpdatingStartingCMStepContainer st(&starting, kNow, kNow + 200);
    coretest::LogCapture log(D_SCHED);
    r.dprintfMe();
    st.dprintfMe();
    EXPECT_TRUE(log.contains("BF PR: end time of run1.0 (r) is at " + std::to_string(kNow + 100) + "\n"));
    EXPECT_TRUE(log.contains("BF PR: end time of run1.0 (s) is at " + std::to_string(kNow + 200) + "\n"));
    EXPECT_EQ(st.method, T::TERMINATE);
    StartingCMStepContainer resuming(s, T::SUSPEND);
    // The method is taken over from the starting container, as it is not passed separately.
    EXPECT_EQ(ResourceUpdatingStartingCMStepContainer(&resuming, kNow, kNow).method, T::SUSPEND);
}

// Counts its references, so a test sees when an allocation lets go.
class CountedReservation : public PlannedReservation {
public:
    const string& reservation_id() const override { return id_; }
    int reservation_state() const override { return ACTIVE; }
    bool holds_machine_index(int) const override { return false; }
    int64_t start_time() const override { return kNow + 10; }
    // Added to the start time of 100010 this gives 2147583657, too large for a signed 32-bit
    // integer; the allocation's expected end is then 2147483647.
    int64_t duration() const override { return 2147483647; }
    std::vector<cmMachine*> reserved_machines() const override { return {}; }

private:
    string id_{"res1"};
};

TEST_F(ContainerTest, AReservationContainerDeletesOnlyTheAllocationItOwns) {
    auto* r = new CountedReservation;
    r->get_ref("test");
    auto* owned = new ReservationAllocation(r, 1, kNow + 10, false);
    auto* recorded = new ReservationAllocation(r, 1, kNow + 10, false);
    // One reference is the test's and one belongs to each allocation, so a drop in this count
    // shows that an allocation was deleted.
    EXPECT_EQ(r->display_ref(), 3);
    EXPECT_EQ(recorded->expectedEndTime(), 2147483647) << "the 32-bit sum overflows";
    delete new ResourceUpdatingCMReservationContainer(owned, kNow + 100, true);
    EXPECT_EQ(r->display_ref(), 2) << "the owned allocation went with its container";
    // A container made by the allocation itself does not own it, unlike the one above built with
    // true. The test must therefore delete the recorded allocation, before it gives up its own
    // reference.
    ResourceUpdatingContainer* c = recorded->createResourceUpdatingContainer();
    EXPECT_EQ(c->name(), "res1");
    delete c;
    EXPECT_EQ(r->display_ref(), 2) << "a recorded allocation stays";
    delete recorded;
    r->rel_ref("test");
}

TEST_F(ContainerTest, AContainerListActsForItsMembersInOrder) {
    StepSpec spec;
    spec.state = STATE_RUNNING;
    cmStep* other = step("run2", spec);
    place(other, 0, m1, 1);
    virtual_spaces().setRange(0, 3);
    T::decreaseVirtualResourcesBy(other, T::TERMINATE, false);
    ResourceUpdatingContainerList list;
    list.append(new ResourceUpdatingCMStepContainer(s, kNow + 15, kNow, T::TERMINATE));
    list.append(new ResourceUpdatingCMStepContainer(other, kNow + 25, kNow, T::TERMINATE));
    // Both steps hold m1 in every space, so the count starts at 2. The end at +15 frees V0 and V1,
    // the end at +25 frees V0 to V2, which leaves 1 in V2 and 2 in V3.
    list.increaseVirtualResources();
    EXPECT_EQ(held(), (std::vector<long long>{0, 0, 0, 1, 2})) << "each member over its own range";
    list.decreaseVirtualResources();
    // An explicit range overrides the members' own: neither reaches V3 by itself, yet both are
    // released there.
    list.increaseVirtualResources(3, 3);
    EXPECT_EQ(held(), (std::vector<long long>{0, 2, 2, 2, 0}));
    EXPECT_EQ(list.name(), "ResourceUpdatingContainerList");
}

}  // namespace
}  // namespace schedtest
