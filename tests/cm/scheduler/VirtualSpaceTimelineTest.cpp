/*
 * Drives the timeline of virtual spaces through insertion, removal and moving, and checks three
 * things that must stay in step: the times in index order, the counters' value at each space, and
 * the space index stored in each recorded allocation. The fixture supplies one running step whose
 * end divides the timeline, so a counter shows 1 at spaces before that end and 0 at later ones.
 * Refused operations are recognised by their log line and by a timeline that stays as it was. The
 * last test looks up an index by time in a separately built list of holders.
 */
#include "SchedulerTestSupport.h"

namespace schedtest {
namespace {

// An allocation recorded at a space for the timeline's index bookkeeping.
class Claim : public ResourceAllocation {
public:
    // The times need not agree with the space: claim(1) may sit at a space for kNow + 10 while
    // starting at kNow + 50, because these tests check only the index.
    explicit Claim(int at, int64_t start = kNow + 50, int64_t end = kNow + 60) : end_(end) {
        space = at;
        start_time = start;
    }
    int64_t expectedEndTime() override { return end_; }
    ResourceUpdatingContainer* createResourceUpdatingContainer() override { return nullptr; }

private:
    int64_t end_;
};

// The holder's 100 puts its end between the kNow + 50 and kNow + 150 used by the tests, so a space
// can be placed on either side of it.
class TimelineTest : public PlanningTest {
protected:
    void SetUp() override {
        PlanningTest::SetUp();
        m1 = machine("m1");
        running = running_on("run1", m1, 100);
    }
    // Comparing the whole vector checks the number of spaces and their order as well as the times.
    std::vector<int64_t> times() {
        std::vector<int64_t> t;
        for (int i = 0; i < virtual_spaces().number(); ++i) t.push_back(virtual_spaces().time(i));
        return t;
    }
    // The pointer is handed back after the insert so that a test can watch the timeline renumber
    // the claim's space, or set a bad index itself.
    Claim* claim(int at) {
        Claim* c = new Claim(at);
        planning::allocations().insert(c);
        return c;
    }
    cmMachine* m1 = nullptr;
    cmStep* running = nullptr;
};

// V0 already stands at kNow, and an equal time goes behind it, so the new space is V1 and carries
// the same counts.
TEST_F(TimelineTest, InsertingAtNowCopiesV0) {
    ASSERT_EQ(virtual_spaces().number(), 1);
    EXPECT_EQ(m1->steps_running.getVirtual(0), 1);
    EXPECT_EQ(hard().addVirtualSpace(kNow), 1);
    EXPECT_EQ(times(), (std::vector<int64_t>{kNow, kNow}));
    EXPECT_EQ(m1->steps_running.getVirtual(1), m1->steps_running.getVirtual(0));
    EXPECT_EQ(m1->running_tasks.getVirtual(1), 1);
    EXPECT_EQ(running->userRec->steps_running.getVirtual(1), 1);
    EXPECT_EQ(virtual_spaces().currentSpace(), 0) << "the working range is back at its first space";
}

TEST_F(TimelineTest, ASpaceAfterAHolderEndsSeesItsResourcesFree) {
    coretest::LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(hard().addVirtualSpace(kNow + 150), 1);
    EXPECT_TRUE(log.contains("BF PR: VR add  V1 at time " + std::to_string(kNow + 150) + "\n")) << log.text();
    EXPECT_EQ(m1->steps_running.getVirtual(1), 0);
    EXPECT_EQ(running->userRec->cur_total_tasks.getVirtual(1), 0);
    EXPECT_EQ(m1->steps_running.getVirtual(0), 1);
    // A space before the end still sees the holder.
    EXPECT_EQ(hard().addVirtualSpace(kNow + 50), 1);
    // The space at kNow + 50 goes in ahead of the one at kNow + 150, which becomes V2 and keeps
    // its freed count of 0.
    EXPECT_EQ(m1->steps_running.getVirtual(1), 1);
    EXPECT_EQ(m1->steps_running.getVirtual(2), 0);
    EXPECT_EQ(times(), (std::vector<int64_t>{kNow, kNow + 50, kNow + 150}));
}

TEST_F(TimelineTest, EqualTimesInsertAfter) {
    hard().addVirtualSpace(kNow + 10);
    Claim* c = claim(1);
    EXPECT_EQ(hard().addVirtualSpace(kNow + 10), 2);
    // Had the new space gone in front, the claim would have been renumbered to 2.
    EXPECT_EQ(c->space, 1) << "the claim at the equal time stays first";
}

TEST_F(TimelineTest, InsertingBeforeNowChangesNothing) {
    hard().addVirtualSpace(kNow + 10);
    Claim* c = claim(1);
    // The slots are compared besides the times, since a changed index-to-slot mapping would not
    // show in the times alone.
    std::vector<int> slots{virtual_spaces().slot(0), virtual_spaces().slot(1)};
    coretest::LogCapture log(D_ALL);
    EXPECT_EQ(hard().addVirtualSpace(kNow - 1), -1);
    EXPECT_FALSE(log.contains("BF PR:")) << "nothing is logged";
    EXPECT_EQ(times(), (std::vector<int64_t>{kNow, kNow + 10}));
    EXPECT_EQ((std::vector<int>{virtual_spaces().slot(0), virtual_spaces().slot(1)}), slots);
    EXPECT_EQ(c->space, 1);
}

TEST_F(TimelineTest, AllocationIndicesFollowInsertAndRemove) {
    hard().addVirtualSpace(kNow + 10);
    hard().addVirtualSpace(kNow + 30);
    Claim* at1 = claim(1);
    Claim* at2 = claim(2);
    // kNow + 20 falls between V1 and the old V2, so the new space takes index 2 and only the claim
    // at 2 or above is shifted.
    EXPECT_EQ(hard().addVirtualSpace(kNow + 20), 2);
    EXPECT_EQ(at1->space, 1);
    EXPECT_EQ(at2->space, 3) << "the claim above the new space moves up";
    EXPECT_TRUE(hard().isEmptyVirtualSpace(2));
    EXPECT_EQ(hard().removeVirtualSpace(2), 1);
    EXPECT_EQ(at2->space, 2) << "and down again when a space below goes";
    EXPECT_EQ(times(), (std::vector<int64_t>{kNow, kNow + 10, kNow + 30}));
}

TEST_F(TimelineTest, RefusedRemovalsLogTheirLineAndChangeNothing) {
    hard().addVirtualSpace(kNow + 10);
    claim(1);
    // Index 2 is one past the end of a two-space table and -1 lies just below it, so both edges of
    // the range are covered.
    struct {
        int space;
        const char* line;
    } rows[] = {
        {0, "BF PR: VR ERROR: remove V0 failed - virtual space V0 is not allowed to be removed\n"},
        {1, "BF PR: VR ERROR: remove V1 failed - ResourceAllocation present at this virtual space\n"},
        {2, "BF PR: VR ERROR: remove V2 failed - virtual space is outside currently allocated range [V0, V1]\n"},
        {-1, "BF PR: VR ERROR: remove V-1 failed - virtual space is outside currently allocated range [V0, V1]\n"},
    };
    for (auto& r : rows) {
        coretest::LogCapture log;
        // The result is 1 here just as for the successful removal in the test above, so the log
        // line and the unchanged times are what show the refusal.
        EXPECT_EQ(hard().removeVirtualSpace(r.space), 1);
        EXPECT_TRUE(log.contains(r.line)) << log.text();
        EXPECT_EQ(times(), (std::vector<int64_t>{kNow, kNow + 10}));
    }
}

TEST_F(TimelineTest, RefusedMovesLogTheirLine) {
    hard().addVirtualSpace(kNow + 10);
    hard().addVirtualSpace(kNow + 20);
    // The claim sits on V2 so that V1 stays free, which leaves the early time as the one reason
    // for refusal in the last row.
    claim(2);
    struct {
        int space;
        int64_t time;
        std::string line;
    } rows[] = {
        {3, kNow + 5,
         "BF PR: VR ERROR: move V3 to " + std::to_string(kNow + 5) +
             " failed - virtual space is outside currently allocated range [V0, V2]\n"},
        {0, kNow + 5,
         "BF PR: VR ERROR: move V0 to time " + std::to_string(kNow + 5) +
             " failed - virtual space V0 is not allowed to be moved\n"},
        {2, kNow + 5,
         "BF PR: VR ERROR: move V2 to time " + std::to_string(kNow + 5) +
             " failed - ResourceAllocation present at this virtual space\n"},
        {1, kNow - 5,
         "BF PR: VR ERROR: move V1 to time " + std::to_string(kNow - 5) + " failed - requested time is before now, " +
             std::to_string(kNow) + "\n"},
    };
    for (auto& r : rows) {
        // A new capture for each row keeps a line logged by an earlier row from satisfying this
        // one.
        coretest::LogCapture log;
        EXPECT_EQ(hard().moveVirtualSpace(r.space, r.time), -1);
        EXPECT_TRUE(log.contains(r.line)) << log.text();
        EXPECT_EQ(times(), (std::vector<int64_t>{kNow, kNow + 10, kNow + 20}));
    }
}

TEST_F(TimelineTest, MovingPastOtherSpacesChangesTheIndex) {
    hard().addVirtualSpace(kNow + 10);
    hard().addVirtualSpace(kNow + 20);
    hard().addVirtualSpace(kNow + 30);
    Claim* at2 = claim(2);
    Claim* at3 = claim(3);
    coretest::LogCapture log(D_FULLDEBUG);
    // Going from kNow + 10 to kNow + 150 passes the spaces at + 20 and + 30, so V1 ends as V3 and
    // the claims at 2 and 3 each drop by one.
    EXPECT_EQ(hard().moveVirtualSpace(1, kNow + 150), 3);
    EXPECT_TRUE(log.contains("BF PR: VR move V1 at time " + std::to_string(kNow + 10) + " to V3 at time " +
                             std::to_string(kNow + 150) + "\n"))
        << log.text();
    EXPECT_EQ(at2->space, 1);
    EXPECT_EQ(at3->space, 2);
    EXPECT_EQ(times(), (std::vector<int64_t>{kNow, kNow + 20, kNow + 30, kNow + 150}));
    EXPECT_EQ(m1->steps_running.getVirtual(3), 0) << "the moved space passed the holder's end";
    EXPECT_EQ(m1->steps_running.getVirtual(1), 1);
    // And back before the end.
    EXPECT_EQ(hard().moveVirtualSpace(3, kNow + 40), 3);
    EXPECT_EQ(m1->steps_running.getVirtual(3), 1);
}

TEST_F(TimelineTest, AnAllocationOutsideTheTableEndsTheProcess) {
#ifdef NDEBUG
    GTEST_SKIP() << "the timeline's index check is part of debug builds";
#else
    hard().addVirtualSpace(kNow + 10);
    hard().addVirtualSpace(kNow + 20);
    claim(1)->space = 7;  // names no space of the table
    // Removing V2 moves higher indices down by one, so the claim's 7 is reported as 6 against the
    // remaining range V0 to V1. The brackets are escaped because the expected text is a regular
    // expression.
    EXPECT_DEATH(hard().removeVirtualSpace(2), "removeVirtualSpace: a resource allocation names V6, outside \\[V0, V1\\]");
#endif
}

TEST_F(TimelineTest, IndexAtTime) {
    ClusterAvailabilityVSpace empty(&hard());
    EXPECT_EQ(empty.computeIndexAtTime(kNow).index, -1);
    ClusterAvailabilityVSpace space(&hard());
    StepSpec spec;
    for (int64_t end : {10, 20, 20}) {
        // The count is part of the name because the end time alone would call two of the jobs e20.
        cmStep* st = step(("e" + std::to_string(end) + "_" + std::to_string(space.count)).c_str(), spec);
        space.addResourceContainer(new ResourceUpdatingCMStepContainer(st, end, kNow, PreemptResourcesTracker::TERMINATE));
    }
    // The last holder ending by the time: after equal ends, before later ones.
    const struct {
        int64_t t;
        int index;
    } cases[] = {{9, -1}, {10, 0}, {19, 0}, {20, 2}, {1000, 2}};
    // With ends 10, 20, 20 at indices 0, 1, 2, time 19 gives 0 and time 20 gives 2, the later of
    // the equal ends; -1 means that no holder has ended yet.
    for (const auto& c : cases) EXPECT_EQ(space.computeIndexAtTime(c.t).index, c.index) << c.t;
    EXPECT_EQ(space.computeIndexAtTime(20).space, nullptr);
}

}  // namespace
}  // namespace schedtest
