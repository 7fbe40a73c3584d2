/*
 * Checks how the holders of machines are lined up by end time, and how a working virtual space is
 * moved through those ends to find where a waiting step fits. Early tests gather holders from
 * running steps, starting steps and window allocations; later ones add, find and remove
 * containers, or move the current index and read the counters. Index -1 is the position before a
 * release, and index i the end time of container i. Holders and services have to be set up before
 * space() gathers them. Two seeded tests compare index moves with a slower route to the same
 * counters.
 */
#include <algorithm>
#include <optional>
#include <random>

#include "SchedulerTestSupport.h"
#include "cm/scheduler/StartingSteps.h"
#include "cm/scheduler/WorkingRange.h"

namespace schedtest {
namespace {

typedef PreemptResourcesTracker T;

class CasTest : public PlanningTest {
protected:
    // A running step on a machine of its own.
    cmStep* running(const char* name, int64_t end) {
        return running_on(name, machine((std::string("m_") + name).c_str()), end);
    }
    ClusterAvailabilityVSpace* space() { return planning::availability_space(); }
    // Reads the containers in stored order, so comparing the result checks the order by end as
    // well as which holders were gathered.
    std::vector<std::string> names(ClusterAvailabilityVSpace* v) {
        std::vector<std::string> n;
        for (ResourceUpdatingContainer* c : v->containers) n.push_back(c->name().str());
        return n;
    }
};

TEST_F(CasTest, GatheringSkipsAStepWithoutMachines) {
    StepSpec spec;
    spec.state = STATE_RUNNING;
    cmStep* bare = step("bare", spec);
    running("r1", 50);
    // This step is neither running nor placed on a machine, so it gives no container and r1 is the
    // one holder left.
    StepSpec idle;
    step("idle", idle);
    // The capture has to be open before space(), because the skip message is written during
    // gathering.
    coretest::LogCapture log(D_FULLDEBUG);
    ClusterAvailabilityVSpace* v = space();
    EXPECT_TRUE(log.contains("BF PR: CAS skip step " + bare->id().str() +
                             " in state Running that doesn't hold any resource.\n"))
        << log.text();
    EXPECT_EQ(names(v), (std::vector<std::string>{"r1.0"}));
    EXPECT_EQ(v->empty, 0);
}

// A step holds resources when any of its nodes has a machine, not only the
// first.
TEST_F(CasTest, GatheringKeepsAStepWhoseLaterNodeHasTheMachine) {
    StepSpec spec;
    spec.state = STATE_RUNNING;
    spec.node_tasks = {1, 1};
    cmStep* second = step("second", spec);
    // Node 0 stays without a machine. A check of the first node alone would skip this step, as
    // bare is skipped above.
    place(second, 1, machine("m_second"));
    // This end is later than r1's, so r1 comes first in the list although second was made before
    // it.
    second->expectedEndTime = (int32_t)(kNow + 95);
    running("r1", 50);
    EXPECT_EQ(names(space()), (std::vector<std::string>{"r1.0", "second.0"}));
}

TEST_F(CasTest, AnEndAlreadyPassedBecomesOneSecondFromNow) {
    cmStep* late = running("late", -20);
    coretest::LogCapture log;
    ClusterAvailabilityVSpace* v = space();
    ASSERT_EQ(v->count, 1);
    // The raw end is kNow - 20. The container carries kNow + 1 instead, so the release still lies
    // ahead of the present and a move to it goes forward in time. The first message reports the
    // raw time and the second the adjusted one.
    EXPECT_EQ(v->containers[0]->getExpectedEndTime(), kNow + 1);
    EXPECT_TRUE(log.contains("BF PR: expected_end_time for terminating job step " + late->id().str() + ", " +
                             std::to_string(kNow - 20) + ", is earlier than now, " + std::to_string(kNow) + ".\n"))
        << log.text();
    EXPECT_TRUE(log.contains("BF PR: expected_end_time for job step " + late->id().str() + " is adjusted to " +
                             std::to_string(kNow + 1) + ".\n"));
}

TEST_F(CasTest, GatheringOrdersHoldersByEndAndCountsThem) {
    // The steps are made in the order c, a, b, so neither creation order nor its reverse gives the
    // expected list.
    running("c", 300);
    running("a", 100);
    running("b", 200);
    StepSpec spec;
    cmStep* st = step("starting", spec);
    StartingCMStepContainer starting(st, T::TERMINATE);
    // Stands in for the service that supplies steps still being started. Gathering asks it for
    // containers, so it has to be installed before space() and its list filled by then.
    struct Collection : StartCollectionPlanning {
        std::vector<StartingCMStepContainer*> list;
        std::vector<StartingCMStepContainer*> starting_containers() override { return list; }
    } collection;
    collection.list.push_back(&starting);
    install_planning_service<StartCollectionPlanning>(&collection);
    coretest::LogCapture log(D_SCHED);
    ClusterAvailabilityVSpace* v = space();
    // The collection is a local object, so the slot is cleared before the test ends and nothing
    // can reach it afterwards.
    install_planning_service<StartCollectionPlanning>(nullptr);
    // The starting step sorts in with the running ones by its end, here the latest, and the
    // message below counts it among the 4 running steps.
    EXPECT_EQ(names(v), (std::vector<std::string>{"a.0", "b.0", "c.0", "starting.0"}));
    EXPECT_EQ(v->containers[3]->type(), ResourceUpdatingContainer::STARTING_CMSTEP);
    EXPECT_TRUE(log.contains("BF PR: total running steps = 4; total unique end times = 4\n"));
    EXPECT_STREQ(collection.collection_lock().state(), "Unlocked") << "the locks end as they were found";
}

TEST_F(CasTest, AnEmptySpaceHasNoSolution) {
    ClusterAvailabilityVSpace* v = space();
    EXPECT_EQ(v->empty, 1);
    StepSpec spec;
    v->setStep(step("w", spec));
    // This selection would succeed if it were asked. A result of 0 therefore comes from the space
    // being empty, which the call count of 0 confirms.
    hard().select = [this](cmStep*) { return selection({{}}); };
    EXPECT_EQ(*ClusterAvailabilitySpaceIter(-1, v), 0);
    EXPECT_EQ(hard().calls, 0) << "no node selection runs";
    v->setStep(nullptr);
}

// The working space moves through the holders' end times; its counters
// follow, and a binary search finds the first position with a solution.
TEST_F(CasTest, TheSearchFindsTheFirstEndThatFrees) {
    cmStep* a = running("a", 100);
    running("b", 200);
    running("c", 300);
    ClusterAvailabilityVSpace* v = space();
    // V1 is made at kNow as the space to be moved, and the range is set to it alone. V0 keeps the
    // present state, which the checks on space 0 below rely on.
    int k = hard().addVirtualSpace(kNow);
    ASSERT_EQ(k, 1);
    virtual_spaces().setRange(1, 1);
    StepSpec spec;
    cmStep* w = step("w", spec);
    v->setStep(w);
    v->resetSchedulingState();
    // The machines are listed in the order they were made, so entry 1 is the one that running("b",
    // 200) created.
    cmMachine* m_b = machines_[1];
    // Node selection finds room once b's machine is free in the working space.
    hard().select = [&](cmStep*) -> Accumulator* {
        int sp = virtual_spaces().currentSpace();
        return m_b->steps_running.getVirtual(sp) == 0 ? selection({{{m_b, 1}}}) : nullptr;
    };
    // Reading an iterator moves the working space to that index and tries the node selection,
    // giving 1 for a solution and 0 for none. Index 0 frees only a's machine and gives 0; index 1
    // frees b's as well and gives 1. A binary search needs this rise from 0 to 1 to happen once
    // along the list, which holds here because later positions only free more.
    ClusterAvailabilitySpaceIter found = std::lower_bound(v->begin(), v->end(), 1);
    EXPECT_EQ(found.index, 1);
    // The search also records its best position as it goes: index, start time and the selected
    // nodes. The start time is b's end, kNow + 200, because b's machine is free from then on.
    EXPECT_EQ(v->best_index, 1);
    EXPECT_EQ(v->best_start_time, kNow + 200);
    ASSERT_TRUE(v->best_accumulator);
    EXPECT_EQ(v->best_accumulator->runlist[0].count(), 1);
    // Moved to the best position, the space is at b's end: a and b are gone.
    v->setCurrentIndex(ClusterAvailabilitySpaceIter(1, v));
    int at = virtual_spaces().currentSpace();
    EXPECT_EQ(virtual_spaces().time(at), kNow + 200);
    // The three steps share one user record, so its counter shows how many are still charged: 3 at
    // the start, 1 after a and b are released.
    EXPECT_EQ(a->userRec->steps_running.getVirtual(at), 1) << "only c is left running";
    EXPECT_EQ(a->userRec->steps_running.getVirtual(0), 3);
    // Back to V0's time keeps the space at index 1 or above.
    v->setCurrentIndex(ClusterAvailabilitySpaceIter(-1, v));
    EXPECT_EQ(virtual_spaces().currentSpace(), 1);
    EXPECT_EQ(virtual_spaces().time(1), kNow);
    // Moving back to -1 charges a and b again, so V1 returns to the 3 that V0 has held throughout.
    EXPECT_EQ(a->userRec->steps_running.getVirtual(1), 3);
    v->setStep(nullptr);
    v->resetSchedulingState();
}

TEST_F(CasTest, EqualEndsMoveTogether) {
    cmStep* a = running("a", 100);
    running("b", 100);
    ClusterAvailabilityVSpace* v = space();
    hard().addVirtualSpace(kNow);
    virtual_spaces().setRange(1, 1);
    // The move goes by time, not by container. Index 0 is one of two holders ending at kNow + 100,
    // so both are released at once and the counter falls from 2 to 0. Releasing one alone would
    // describe a state that exists at no time.
    v->setCurrentIndex(ClusterAvailabilitySpaceIter(0, v));
    EXPECT_EQ(a->userRec->steps_running.getVirtual(1), 0) << "both end at the same time";
    coretest::LogCapture log(D_SCHED);
    v->setCurrentIndex(ClusterAvailabilitySpaceIter(1, v));
    EXPECT_TRUE(log.contains("cVS_TIME=" + std::to_string(kNow + 100) + " new_TIME=" + std::to_string(kNow + 100)));
    // The index stays at 0 because the target time equals the current one. Code that reads
    // current_index after a move cannot assume it equals the index asked for.
    EXPECT_EQ(v->current_index, 0) << "an equal time changes nothing";
    EXPECT_EQ(a->userRec->steps_running.getVirtual(1), 0);
}

TEST_F(CasTest, ATopDogIsFoundAfterEqualEnds) {
    running("a", 700);
    StepSpec spec;
    cmStep* w = step("w", spec);
    ClusterAvailabilityVSpace* v = space();
    TopDog* td = new TopDog(w);
    td->setStartTime(kNow + 95);  // ends at kNow + 95 + 605 = kNow + 700
    td->space = 1;
    ResourceUpdatingContainer* c = td->createResourceUpdatingContainer();
    coretest::LogCapture log(D_SCHED);
    v->addResourceContainer(c);
    EXPECT_TRUE(log.contains("BF PR: CAS addResourceContainer():\n"));
    // The top dog ends at kNow + 700, the same time as a. The new container goes behind the
    // existing one, so the lookup must go past an equal end to reach index 1.
    EXPECT_EQ(v->findTopDogContainer(td), 1) << "after the holder with the equal end";
    EXPECT_EQ(v->future_starts.size(), 1u);
    EXPECT_EQ(v->findCMStepContainer(steps_[0]), 0);
    EXPECT_EQ(v->findTopDogContainer(nullptr), -1);
    EXPECT_EQ(v->removeResourceContainer(1), 1);
    EXPECT_TRUE(v->future_starts.empty()) << "a removed future holder leaves the future list";
    // Only one container is left, so index 5 is out of range: the call reports 0 and the count
    // stays at 1.
    EXPECT_EQ(v->removeResourceContainer(5), 0);
    EXPECT_EQ(v->count, 1);
    // The container made from the top dog was taken out of the space above, before the top dog
    // itself is deleted.
    delete td;
}

// A window's container is found by its allocation among holders of the
// same end; of two for one allocation, the first in end order; none once
// they are removed; and one made by the gathering as well.
TEST_F(CasTest, WindowContainersAreFoundByTheirAllocation) {
    cmStep* s = step("sw", StepSpec{});
    Ref<SchedWindow> w(new SchedWindow(s, kNow + 100), "test");
    SchedWindowAllocation gathered(w.get()), one(w.get()), two(w.get());
    gathered.space = 0;
    planning::allocations().insert(&gathered);
    const int64_t e = gathered.expectedEndTime();
    // Both steps end exactly when the gathered allocation does, so the lookup has three equal ends
    // to tell apart.
    running("a", e - kNow);
    running("b", e - kNow);
    ClusterAvailabilityVSpace* v = space();
    ASSERT_EQ(v->count, 3);
    auto container_of = [v](SchedWindowAllocation* a) { return v->container(v->findSchedWindowAllocationContainer(a)); };
    auto add = [v](SchedWindowAllocation* a, int64_t end) {
        auto* c = new ResourceUpdatingSchedWindowAllocationContainer(a, end, T::TERMINATE);
        v->addResourceContainer(c);
        return c;
    };
    auto* g = static_cast<ResourceUpdatingSchedWindowAllocationContainer*>(container_of(&gathered));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->allocation(), &gathered);
    // This allocation has the same window as the gathered one but no container yet. The result is
    // -1, so a match on the window alone is not enough.
    EXPECT_EQ(v->findSchedWindowAllocationContainer(&one), -1);
    auto* one_late = add(&one, e);
    auto* two_c = add(&two, e);
    EXPECT_EQ(container_of(&one), one_late);
    EXPECT_EQ(container_of(&two), two_c);
    // A second container for the same allocation, 50 seconds earlier. It is added last but sorts
    // first, so finding it shows that end order decides and not the order of adding.
    auto* one_early = add(&one, e - 50);
    EXPECT_EQ(container_of(&one), one_early) << "the first in end order";
    // One removal takes out the container found first, the early one. The late one stays and is
    // found next, so clearing an allocation takes one removal for each container.
    ASSERT_EQ(v->removeResourceContainer(v->findSchedWindowAllocationContainer(&one)), 1);
    EXPECT_EQ(container_of(&one), one_late);
    ASSERT_EQ(v->removeResourceContainer(v->findSchedWindowAllocationContainer(&one)), 1);
    EXPECT_EQ(v->findSchedWindowAllocationContainer(&one), -1);
    EXPECT_EQ(container_of(&two), two_c);
    EXPECT_EQ(container_of(&gathered), g);
}

TEST_F(CasTest, NextInterference) {
    running("a", 100);
    running("b", 200);
    ClusterAvailabilityVSpace* v = space();
    // With 50 added, the ends reach 150 and 250. The first to pass 220 is b's, at index 1; neither
    // passes 300, so the next answer is 2, the count, which means no interference. Starting from
    // end() stays at end().
    EXPECT_EQ(v->nextInterference(v->begin(), 50, kNow + 220).index, 1);
    EXPECT_EQ(v->nextInterference(v->begin(), 50, kNow + 300).index, 2);
    EXPECT_EQ(v->nextInterference(v->end(), 0, 0).index, v->count);
}

TEST_F(CasTest, InPlaceReleaseGivesHoldersBackOverTheirOwnRanges) {
    cmStep* a = running("a", 100);
    running("b", 200);
    set_spaces({kNow, kNow + 150});
    // Feeds the base space a fixed list of steps in place of gathering. An override has to set
    // count and empty itself, as the containers alone do not update them. The ends are 100 for the
    // first step and 200 for the second.
    struct PreemptSpace : ClusterAvailabilitySpace {
        explicit PreemptSpace(Hard* h) : ClusterAvailabilitySpace(h) {}
        std::vector<cmStep*> steps;
        void retrieveResourceContainers() override {
            for (cmStep* s : steps)
                containers.push_back(
                    new ResourceUpdatingCMStepContainer(s, kNow + 100 * (int64_t)(containers.size() + 1), kNow, T::TERMINATE));
            count = (int)containers.size();
            empty = count == 0;
        }
    } p(&hard());
    p.steps = {steps_[0], steps_[1]};
    p.initialize();
    // Both spaces start with a and b (the real charge covered V0 only).
    virtual_spaces().setRange(1, 1);
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(1);
    coretest::LogCapture log(D_SCHED);
    p.setCurrentIndex(ClusterAvailabilitySpaceIter(1, &p));
    EXPECT_TRUE(log.contains("BF PR: cas::setCurrentIndex(thisIndex=1, lastIndex=-1)\n"));
    // Both spaces start at 2. In V0 both holders are released, giving 0. V1 is at kNow + 150,
    // after a's end at kNow + 100, so only b's release reaches it and it falls to 1.
    EXPECT_EQ(a->userRec->steps_running.getVirtual(0), 0);
    EXPECT_EQ(a->userRec->steps_running.getVirtual(1), 1) << "a's own range ends before V1, b's covers it";
    p.setCurrentIndex(ClusterAvailabilitySpaceIter(-1, &p));
    EXPECT_EQ(a->userRec->steps_running.getVirtual(0), 2);
    EXPECT_EQ(a->userRec->steps_running.getVirtual(1), 2);
}

// Seeded: holders sharing machines, with ends in different spaces; every
// move of the index leaves the counters as releasing or re-taking the
// holders between the indices one by one over their own ranges would.
TEST_F(CasTest, IndexMovesMatchHoldersMovedOneByOne) {
    // The fixed seed gives the same holders and moves on every run, so a failing round can be
    // repeated.
    std::mt19937 rng(20261229);
    std::vector<cmMachine*> ms = {machine("s1", 4), machine("s2", 4), machine("s3", 4)};
    struct PreemptSpace : ClusterAvailabilitySpace {
        explicit PreemptSpace(Hard* h) : ClusterAvailabilitySpace(h) {}
        std::vector<std::pair<cmStep*, int64_t>> holders;
        void retrieveResourceContainers() override {
            for (auto& [s, end] : holders) containers.push_back(new ResourceUpdatingCMStepContainer(s, end, kNow, T::TERMINATE));
            count = (int)containers.size();
            empty = count == 0;
        }
    } p(&hard());
    for (int i = 0; i < 9; ++i) {
        // The ends are 100, 200 or 300 and the spaces lie at 0, 150 and 250, so a holder covers V0
        // alone, V0 and V1, or all three.
        const int64_t end = 100 + 100 * (int64_t)(rng() % 3);
        StepSpec spec;
        spec.state = STATE_RUNNING;
        spec.node_usage = rng() % 4 == 0 ? Step::NOT_SHARED : Step::SHARED;
        cmStep* s = step(("h" + std::to_string(i)).c_str(), spec);
        place(s, 0, ms[rng() % ms.size()], 1);
        s->expectedEndTime = (int32_t)(kNow + end - 5);
        T::decreaseRealResourcesBy(s, T::TERMINATE);
        p.holders.push_back({s, kNow + end});
    }
    set_spaces({kNow, kNow + 150, kNow + 250});
    virtual_spaces().setRange(1, 2);
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(1);
    // The range goes back to V0 after the copy, so the check in the loop can tell whether a move
    // restored the range it found.
    virtual_spaces().setRange(0, 0);
    p.initialize();
    int at = -1, several = 0;
    for (int round = 0; round < 40; ++round) {
        // Gives -1 to 8: the position before the first release and the nine holders.
        const int to = (int)(rng() % 10) - 1;
        if (to == at) continue;
        const bool release = to > at;
        // The position moved from is already applied, so it is left out when releasing. Going from
        // -1 to 3 releases 0 to 3; going from 3 back to 1 charges 2 and 3 again and leaves 1
        // released.
        const int lo = release ? at + 1 : to + 1, hi = release ? to : at;
        several += hi > lo ? 1 : 0;
        for (int i = lo; i <= hi; ++i) {
            if (release) p.containers[(size_t)i]->increaseVirtualResources();
            else p.containers[(size_t)i]->decreaseVirtualResources();
        }
        const CounterSnapshot one_by_one = snapshot(machines_, steps_);
        // Undoes the single steps, so the real move below starts from the same counters as they
        // did.
        for (int i = lo; i <= hi; ++i) {
            if (release) p.containers[(size_t)i]->decreaseVirtualResources();
            else p.containers[(size_t)i]->increaseVirtualResources();
        }
        p.setCurrentIndex(ClusterAvailabilitySpaceIter(to, &p));
        const CounterSnapshot moved = snapshot(machines_, steps_);
        ASSERT_TRUE(moved == one_by_one) << "round " << round << " " << at << " -> " << to << ": "
                                         << testing::PrintToString(moved.differences(one_by_one));
        EXPECT_EQ(virtual_spaces().currentSpace(), 0) << "the working range is given back";
        at = to;
    }
    EXPECT_GT(several, 20) << "most moves carry several holders";
}

// Seeded: running holders sharing machines, a top dog that begins later
// and spaces of their own between them. Each move of the working space,
// made without a debug class (it may start from a neighbouring space's
// counters), leaves every counter as the same move made with one (the
// space's own updates, one holder at a time).
TEST_F(CasTest, MovesFromANeighbourMatchTheSpacesOwnUpdates) {
    std::mt19937 rng(20261230);
    std::vector<cmMachine*> ms = {machine("n1", 4), machine("n2", 4), machine("n3", 4)};
    for (int i = 0; i < 16; ++i) {
        StepSpec spec;
        spec.state = STATE_RUNNING;
        spec.node_usage = rng() % 4 == 0 ? Step::NOT_SHARED : Step::SHARED;
        cmStep* s = step(("h" + std::to_string(i)).c_str(), spec);
        place(s, 0, ms[rng() % ms.size()], 1);
        // The ends lie 50 seconds apart, from kNow + 45 to kNow + 895, so the holders fall before,
        // between and after the spaces made below.
        s->expectedEndTime = (int32_t)(kNow + 50 * (1 + (int64_t)(rng() % 18)) - 5);
        T::decreaseRealResourcesBy(s, T::TERMINATE);
    }
    ClusterAvailabilityVSpace* v = space();
    for (int64_t t : {kNow + 150, kNow + 450, kNow + 650}) hard().addVirtualSpace(t);
    // A top dog from kNow + 300 to kNow + 905 on n1, charged over its range.
    StepSpec idle;
    cmStep* dog_step = step("dog", idle);
    place(dog_step, 0, ms[0], 1);
    TopDog* td = new TopDog(dog_step);
    td->space = hard().addVirtualSpace(kNow + 300);
    td->setStartTime(kNow + 300);
    td->recordUsage();
    {
        // The charge covers the spaces from the top dog's start up to the last one before its end.
        // The block limits the life of the range object, and the machines are locked around the
        // charge.
        WorkingRange range(td->space, ResourceUpdatingContainer::lastSpaceBefore(td->expectedEndTime()));
        T::lockMachinesOf(dog_step, nullptr, false);
        T::decreaseVirtualResourcesBy(dog_step, T::TERMINATE, false);
        T::unlockMachinesOf(dog_step);
    }
    // The space was gathered before the top dog was made, so its one future holder has been added
    // since.
    ASSERT_EQ(v->future_starts.size(), 1u);
    const int w = hard().addVirtualSpace(kNow);
    virtual_spaces().setRange(w, w);
    v->setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter(v->computeIndexAtTime(kNow).index, v));
    // The optional holds a capture only for a traced move and drops it on return. That switches
    // the debug class on for the one call, and with it the way the counters are updated.
    auto move = [&](int to, bool traced) {
        std::optional<coretest::LogCapture> log;
        if (traced) log.emplace(D_FULLDEBUG);
        v->setCurrentIndex(ClusterAvailabilitySpaceIter(to, v));
    };
    int at = v->current_index, from_neighbour = 0;
    for (int round = 0; round < 200; ++round) {
        const int to = (int)(rng() % (uint32_t)(v->count + 1)) - 1;
        move(to, true);
        const CounterSnapshot traced = snapshot(machines_, steps_);
        const int64_t time = virtual_spaces().time(virtual_spaces().currentSpace());
        // Goes back to the starting index, traced as well, so the plain move begins from counters
        // that the space's own updates produced.
        move(at, true);
        // Taken just before the plain move: a changed value afterwards shows that the move
        // rearranged the spaces, which counts as a start from a neighbour.
        const uint64_t layout = virtual_spaces().layout();
        move(to, false);
        from_neighbour += virtual_spaces().layout() != layout ? 1 : 0;
        ASSERT_EQ(virtual_spaces().time(virtual_spaces().currentSpace()), time) << "round " << round;
        const CounterSnapshot plain = snapshot(machines_, steps_);
        ASSERT_TRUE(plain == traced) << "round " << round << " " << at << " -> " << to << ": "
                                     << testing::PrintToString(plain.differences(traced));
        at = to;
    }
    EXPECT_GT(from_neighbour, 50) << "most moves start from a neighbour";
    // The top dog's usage is withdrawn before it is deleted, so the availability space keeps no
    // holder for it.
    td->removeUsage();
    delete td;
}

}  // namespace
}  // namespace schedtest
