// Top dogs: the start-time search on real machines with the real node
// selection and counters, the record it leaves on the timeline, and the
// restoring of persistent top dogs at the start of a pass.
#include <random>
#include <set>

#include "EligibilityTestSupport.h"
#include "cm/scheduler/DstgSchedHelper.h"
#include "cm/records/PreemptionService.h"
#include "cm/records/UpdateQueues.h"
#include "cm/scheduler/StepWrite.h"
#include "zvapi/model/job/StepVars.h"

namespace schedtest {
namespace {

// A reservation over machines, as the reservation code records one.
class HeldReservation : public PlannedReservation {
public:
    HeldReservation(int64_t start, int64_t duration, std::vector<cmMachine*> machines)
        : start_(start), duration_(duration), machines_(std::move(machines)) {}
    const string& reservation_id() const override { return id_; }
    int reservation_state() const override { return WAITING; }
    bool holds_machine_index(int) const override { return false; }
    int64_t start_time() const override { return start_; }
    int64_t duration() const override { return duration_; }
    std::vector<cmMachine*> reserved_machines() const override { return machines_; }

private:
    string id_{"res.1"};
    int64_t start_, duration_;
    std::vector<cmMachine*> machines_;
};

class TopDogTest : public EligibilityTest {
protected:
    void SetUp() override {
        EligibilityTest::SetUp();
        for (const char* c : {"small", "big"}) {
            cls(c)->num_node_avail.setReal(1000);
            cls(c)->num_init_avail.setReal(100000);
        }
        // The real node selection.
        hard().select = [this](cmStep* s) -> Accumulator* {
            Accumulator* acc = nullptr;
            hard().Hard::schedule_step(s, acc, 0);
            return acc;
        };
    }
    void TearDown() override {
        for (HeldReservation* r : reservations_) r->rel_ref("test");
        for (TopDog* td : hard().persistent_top_dogs)
            if (planning::allocations().locate(td) < 0) delete td;
        hard().persistent_top_dogs.clear();
        EligibilityTest::TearDown();
    }
    // A running step of `tasks` initiators on the machine, its holder
    // ending `end` seconds after now.
    cmStep* holder(const char* job, cmMachine* m, int64_t end, int tasks = 1) {
        StepSpec spec;
        spec.state = STATE_RUNNING;
        spec.node_tasks = {tasks};
        cmStep* s = step(job, spec);
        place(s, 0, m, 1);
        s->expectedEndTime = (int32_t)(kNow + end - 5);
        PreemptResourcesTracker::decreaseRealResourcesBy(s, PreemptResourcesTracker::TERMINATE);
        return s;
    }
    // A waiting step of one node of `tasks` initiators whose holder would
    // last wall + 5 seconds.
    cmStep* blocked(const char* job, int tasks = 1, int64_t wall = 600, cmJob* in = nullptr) {
        StepSpec spec;
        spec.node_tasks = {tasks};
        spec.wall_clock = wall;
        cmStep* s = step(job, spec, in);
        checks().create_vector_map(s);
        return s;
    }
    // The reservation recorded on the timeline from `start` on.
    void reserve(int64_t start, int64_t duration, std::vector<cmMachine*> machines) {
        auto* r = new HeldReservation(start, duration, machines);
        r->get_ref("test");
        reservations_.push_back(r);
        const int space = hard().addVirtualSpace(start);
        auto* a = new ReservationAllocation(r, space, start, false);
        a->set_machines(machines);
        planning::allocations().insert(a);
        ResourceUpdatingContainer* c = a->createResourceUpdatingContainer();
        planning::availability_space()->addResourceContainer(c);
        c->decreaseVirtualResources();
    }
    // The search as the decision calls it: the collection's lock and the
    // step's promotable read lock held.
    TopDog* search(cmStep* s) {
        planning::state().longest_wall_clock_remaining = s->expectedWallClockRemaining();
        WriteGuard cl(service<PreemptionService>().collection_lock(), "test");
        PromotableGuard sl(s->stepLock(), "test");
        return hard().Hard::compute_top_dog_start_time(s);
    }
    // The model of the search: every holder position tried one by one in
    // end order, up to the search interval, with node selection as the
    // test; the end time of the first that places the step, or -1.
    int64_t earliest_start(cmStep* s) {
        planning::state().longest_wall_clock_remaining = s->expectedWallClockRemaining();
        WriteGuard cl(service<PreemptionService>().collection_lock(), "test");
        PromotableGuard sl(s->stepLock(), "test");
        ClusterAvailabilityVSpace* cas = planning::availability_space(s);
        if (cas->count == 0) return -1;
        VirtualSpaces& vs = virtual_spaces();
        const int first = vs.currentSpace(), last = vs.lastSpace();
        const int64_t v0 = vs.time(0);
        const int64_t interval = hard().compute_top_dog_search_interval(*cas);
        {
            StepWrite w(s, "test");
            s->topDogStartComputed = 1;
        }
        cas->setStep(s);
        cas->resetSchedulingState();
        vs.setRange(hard().addVirtualSpace(v0), vs.currentSpace());
        vs.setRange(vs.lastSpace(), vs.lastSpace());
        cas->setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter(cas->computeIndexAtTime(v0).index, cas));
        int64_t found = -1;
        for (int i = 0; i < cas->count && found < 0; ++i) {
            const int64_t t = cas->container(i)->getExpectedEndTime();
            if (t > interval) break;
            if (*ClusterAvailabilitySpaceIter(i, cas)) found = t;
        }
        hard().removeVirtualSpace(vs.currentSpace());
        vs.setRange(first, last);
        cas->setStep(nullptr);
        cas->resetSchedulingState();
        {
            StepWrite w(s, "test");
            s->topDogStartComputed = 0;
        }
        return found;
    }
    // Takes everything of a scenario off the timeline and the server path.
    void clear_scenario(const std::vector<cmMachine*>& machines) {
        SimpleVector<ResourceAllocation*>& list = planning::allocations();
        for (int i = 0; i < list.size(); ++i) delete list[i];
        list.clear();
        planning::delete_availability_space();
        virtual_spaces().resetAt(kNow);
        for (cmMachine* x : machines) serverpath().dequeue(x);
        for (cmStep* x : steps_) {
            x->topDog = nullptr;
            // Its holders are no longer gathered by the next scenario.
            if (x->state == STATE_RUNNING) x->state = STATE_COMPLETED;
        }
    }
    int top_dogs_listed() {
        int n = 0;
        SimpleVector<ResourceAllocation*>& list = planning::allocations();
        for (int i = 0; i < list.size(); ++i) n += dynamic_cast<TopDog*>(list[i]) != nullptr;
        return n;
    }

    std::vector<HeldReservation*> reservations_;
};

TEST_F(TopDogTest, ABlockedStepWhoseOnlyHolderEndsAtTStartsAtT) {
    cmMachine* m = host("m1", 1);
    holder("run", m, 300);
    cmStep* s = blocked("wait");
    coretest::LogCapture log(D_ALWAYS | D_SCHED | D_FULLDEBUG);
    TopDog* td = search(s);
    ASSERT_NE(td, nullptr) << log.text();
    EXPECT_EQ(td->getStartTime(), kNow + 300);
    EXPECT_EQ(td->computed_at, kNow);
    EXPECT_EQ(td->step(), s);
    EXPECT_EQ(s->topDog, td);
    EXPECT_EQ(s->topDogStartComputed, 0) << "the search mark is cleared";
    VirtualSpaces& vs = virtual_spaces();
    ASSERT_EQ(vs.number(), 2);
    EXPECT_EQ(td->space, 1);
    EXPECT_EQ(vs.time(1), kNow + 300);
    EXPECT_EQ(vs.currentSpace(), 0) << "the working range is given back";
    // The claim: the machine's one initiator is the top dog's from its start
    // on; now it is still the holder's.
    EXPECT_EQ(m->running_tasks.getVirtual(0), 1);
    EXPECT_EQ(m->running_tasks.getVirtual(1), 1);
    EXPECT_EQ(s->runMachineCount, 1) << "tentatively assigned";
    EXPECT_EQ(std::count(m->top_dogs.begin(), m->top_dogs.end(), td), 1);
    EXPECT_EQ(cls("small")->cur_top_dogs, 1);
    EXPECT_EQ(top_dogs_listed(), 1);
    EXPECT_GE(planning::availability_space()->findTopDogContainer(td), 0);
    EXPECT_TRUE(log.contains("BF PR: TopDog = " + s->id().str() + ", now = " + std::to_string(kNow) +
                             ", future = " + std::to_string(kNow + 300) + ", VS = 1\n"));
    // A second blocked step now waits for the top dog to end as well.
    cmStep* next = blocked("wait2");
    TopDog* second = search(next);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getStartTime(), td->expectedEndTime());
}

// The data-staging scheduling as the top-dog search asks it: the ranges
// asked for, and the window's space put on the timeline as it would be.
class WindowPlanning : public DataStagingPlanning {
public:
    Hard* hard = nullptr;
    int64_t window_start = 0;
    std::vector<std::pair<int64_t, int64_t>> asked;
    void insertSchedWindowVirtualSpaces(cmStep*, int64_t from, int64_t to) override {
        asked.push_back({from, to});
        if (from < window_start && window_start < to) hard->addVirtualSpace(window_start);
    }
};

TEST_F(TopDogTest, TheScheduleWindowsOfTheSearchRangeJoinItsTimelineWhenThereAreAny) {
    cmMachine* m = host("m1", 1);
    holder("run", m, 300);
    WindowPlanning staging;
    staging.hard = &hard();
    staging.window_start = kNow + 100000;
    ScopedService<DataStagingPlanning> filled(&staging);
    DstgSchedHelper& dstg = DstgSchedHelper::instance();
    ASSERT_EQ(dstg.countOfSchedWindows(), 0);
    ASSERT_NE(search(blocked("first")), nullptr);
    EXPECT_TRUE(staging.asked.empty()) << "no schedule window: not asked";

    cmStep* staged = blocked("staged");
    ASSERT_TRUE(dstg.insertSchedWindowInList(new SchedWindow(staged, staging.window_start), staged));
    cmStep* next = blocked("next");
    planning::state().longest_wall_clock_remaining = next->expectedWallClockRemaining();
    const int64_t interval = hard().compute_top_dog_search_interval(*planning::availability_space());
    staging.window_start = interval - 10;
    ASSERT_NE(search(next), nullptr);
    ASSERT_EQ(staging.asked.size(), 1u);
    EXPECT_EQ(staging.asked[0].first, kNow);
    EXPECT_EQ(staging.asked[0].second, interval + next->expectedWallClockRemaining());
    VirtualSpaces& vs = virtual_spaces();
    int at = -1;
    for (int i = 0; i < vs.number(); ++i)
        if (vs.time(i) == staging.window_start) at = i;
    EXPECT_GT(at, 0) << "the window's start is on the timeline after the search";
    EXPECT_EQ(dstg.removeAllSchedWindows(), 0);
    EXPECT_EQ(staged->schedWindow, nullptr);
}

// The torus support with partition reuse in placement: the steps whose
// interfering reusable partitions are marked, and whether the partition
// manager's lock was held for read.
class MarkingTorus : public TorusPlanning {
public:
    bool placement_reuse = true;
    std::vector<std::string> marked;
    bool lock_held = false;
    bool enabled() override { return true; }
    bool placement_reuses_partitions() override { return placement_reuse; }
    int schedule_nimbrel(cmStep*, Accumulator*, int) override { return 0; }
    void setReusablePartitionTopDogInterference(cmStep* s) override {
        marked.push_back(s->id().str());
        lock_held = part_manager_lock().held_by_caller(Semaphore::Hold::Read);
    }
};

TEST_F(TopDogTest, ATorusTopDogMarksTheReusablePartitionsInItsWayWhenPlacementReusesThem) {
    cmMachine* m = host("m1", 1);
    holder("run", m, 300);
    for (bool reuse : {true, false}) {
        SCOPED_TRACE(reuse ? "placement reuses partitions" : "it does not");
        MarkingTorus torus;
        torus.placement_reuse = reuse;
        ScopedService<TorusPlanning> filled(&torus);
        cmStep* s = blocked(reuse ? "jx1" : "jx2");
        s->jobType = Step::NIMBREL;
        ASSERT_NE(search(s), nullptr);
        const std::vector<std::string> want = reuse ? std::vector<std::string>{s->id().str()} : std::vector<std::string>{};
        EXPECT_EQ(torus.marked, want);
        EXPECT_EQ(torus.lock_held, reuse);
        EXPECT_FALSE(torus.part_manager_lock().held_by_caller(Semaphore::Hold::Any));
    }
}

// A top dog found where another one's space stands: with every debug
// class off its space takes that space's counters (the holders ended by
// then given back, the first top dog's claim taken), so it is placed on the
// machines the first one left, and a third one waits for both to end.
TEST_F(TopDogTest, ATopDogAtAnotherOnesStartSeesItsClaim) {
    ASSERT_FALSE(dprintf_flag_is_set(~D_ALWAYS)) << "the updates would be made one by one";
    std::vector<cmMachine*> ms;
    for (const char* n : {"m1", "m2", "m3", "m4"}) ms.push_back(host(n, 1));
    for (size_t i = 0; i < ms.size(); ++i) holder(("run" + std::to_string(i)).c_str(), ms[i], 300);
    auto wide = [this](const char* job) {
        StepSpec spec;
        spec.node_tasks = {1, 1};  // two machines
        cmStep* s = step(job, spec);
        checks().create_vector_map(s);
        return s;
    };
    auto machines_of = [](cmStep* s) {
        std::set<cmMachine*> out;
        for (const StepMachineTasks& mt : step_machine_tasks(s)) out.insert(mt.machine);
        return out;
    };
    cmStep* a = wide("a");
    TopDog* first = search(a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getStartTime(), kNow + 300);
    cmStep* b = wide("b");
    TopDog* second = search(b);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getStartTime(), kNow + 300);
    const std::set<cmMachine*> on_a = machines_of(a), on_b = machines_of(b);
    ASSERT_EQ(on_a.size(), 2u);
    ASSERT_EQ(on_b.size(), 2u);
    for (cmMachine* m : on_b) EXPECT_EQ(on_a.count(m), 0u) << m->name().str() << " is the first top dog's";
    for (cmMachine* m : ms) EXPECT_EQ(m->running_tasks.getVirtual(second->space), 1) << m->name().str();
    cmStep* c = wide("c");
    TopDog* third = search(c);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->getStartTime(), first->expectedEndTime());
}

TEST_F(TopDogTest, NoSolutionLeavesNothingBehind) {
    struct Row {
        const char* what;
        bool holder;
        int tasks;
    };
    for (const Row& r : {Row{"no holder at all", false, 1}, Row{"the step never fits", true, 3}}) {
        SCOPED_TRACE(r.what);
        const std::string n = std::string("n") + std::to_string(r.tasks) + (r.holder ? "h" : "");
        cmMachine* m = host(n.c_str(), 2);
        if (r.holder) holder((n + "run").c_str(), m, 300);
        cmStep* s = blocked((n + "wait").c_str(), r.tasks);
        coretest::LogCapture log(D_ALWAYS | D_SCHED | D_FULLDEBUG);
        EXPECT_EQ(search(s), nullptr);
        EXPECT_EQ(virtual_spaces().number(), 1);
        EXPECT_EQ(top_dogs_listed(), 0);
        EXPECT_EQ(s->topDog, nullptr);
        EXPECT_EQ(s->runMachineCount, 0);
        EXPECT_EQ(s->topDogStartComputed, 0);
        EXPECT_EQ(log.contains("BF PR: TopDog = " + s->id().str() + ", now = " + std::to_string(kNow) +
                               ", NO SOLUTION :-(\n"),
                  r.holder);
        planning::delete_availability_space();
        serverpath().dequeue(m);
    }
}

// One machine of two initiators held by two steps ending at +100 and +200,
// a step needing both of them for 605 s, a second machine too small for it
// whose holder ends at +600, and a reservation of the first machine from s
// to +3000. Positions: +100 no, +200 fits unless the step would still run
// at s, +600 runs into s, +3000 fits.
TEST_F(TopDogTest, AReservationStartCutsTheSearch) {
    struct Row {
        int64_t reservation_start;
        int64_t want;
    };
    for (const Row& r : {Row{900, 200}, Row{700, 3000}}) {
        SCOPED_TRACE(r.reservation_start);
        const std::string n = "r" + std::to_string(r.reservation_start);
        cmMachine* m = host((n + "a").c_str(), 2);
        cmMachine* small = host((n + "b").c_str(), 1);
        holder((n + "h1").c_str(), m, 100);
        holder((n + "h2").c_str(), m, 200);
        holder((n + "h3").c_str(), small, 600);
        planning::availability_space();
        reserve(kNow + r.reservation_start, 3000 - r.reservation_start, {m});
        cmStep* s = blocked((n + "w").c_str(), 2);
        coretest::LogCapture log(D_RESERVATION | D_SCHED);
        TopDog* td = search(s);
        ASSERT_NE(td, nullptr) << log.text();
        EXPECT_EQ(td->getStartTime(), kNow + r.want) << log.text();
        // Off the timeline again for the next row.
        SimpleVector<ResourceAllocation*>& list = planning::allocations();
        for (int i = 0; i < list.size(); ++i) delete list[i];
        list.clear();
        planning::delete_availability_space();
        virtual_spaces().resetAt(kNow);
        for (cmMachine* x : {m, small}) serverpath().dequeue(x);
        for (cmStep* x : steps_) x->topDog = nullptr;
    }
}

// A search that finds nothing after a top dog was recorded: the top dog's
// space came after its own and the search moved it past, so it takes its
// space away by where the space stands now, and the top dog keeps its own.
TEST_F(TopDogTest, AFailedSearchAfterATopDogTakesItsOwnSpaceAway) {
    cmMachine* m = host("m1", 2);
    holder("run", m, 300, 2);
    TopDog* td = search(blocked("first", 2));
    ASSERT_NE(td, nullptr);
    ASSERT_EQ(virtual_spaces().number(), 2);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        cmStep* never = blocked(("never" + std::to_string(i)).c_str(), 3);
        coretest::LogCapture log(D_ALWAYS);
        EXPECT_EQ(search(never), nullptr);
        EXPECT_EQ(virtual_spaces().number(), 2) << log.text();
        EXPECT_FALSE(log.contains("failed")) << log.text();
        EXPECT_EQ(td->space, 1);
        EXPECT_EQ(virtual_spaces().time(1), td->getStartTime());
    }
}

// One machine free at +100 and reserved from +200, a holder elsewhere
// ending at +150, and a step of 100 s on that machine: it fits at +100,
// ending just as the reservation begins, not at +150, and again once the
// reservation ends. The reservation beginning at exactly +100 + 100 ends
// the first sub-interval there.
TEST_F(TopDogTest, AReservationBeginningJustAsTheStepWouldEndCutsTheSearch) {
    cmMachine* m = host("m1", 1);
    cmMachine* other = host("m2", 1);
    holder("h1", m, 100);
    holder("h2", other, 150);
    planning::availability_space();
    reserve(kNow + 200, 300, {m});
    cmStep* s = blocked("step", 1, 95);
    s->nodeMachineMaps[0]->reset(other->machine_index);  // only m serves it
    ASSERT_EQ(earliest_start(s), kNow + 100);
    coretest::LogCapture log(D_RESERVATION | D_SCHED);
    TopDog* td = search(s);
    ASSERT_NE(td, nullptr) << log.text();
    EXPECT_EQ(td->getStartTime(), kNow + 100) << log.text();
}

// Random timelines of holders and recorded top dogs: the search promises
// the start the one-by-one model finds.
TEST_F(TopDogTest, TheSearchFindsTheEarliestStartOfTheModel) {
    std::mt19937 rng(46);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int disagreed = 0;
    for (int k = 0; k < 400; ++k) {
        SCOPED_TRACE(k);
        const std::string n = "x" + std::to_string(k) + "_";
        std::vector<cmMachine*> ms;
        for (int i = 0, count = pick(1, 3); i < count; ++i) {
            cmMachine* m = host((n + "m" + std::to_string(i)).c_str(), pick(1, 2));
            ms.push_back(m);
            for (int h = 0, holders = pick(0, 2); h < holders; ++h)
                holder((n + "h" + std::to_string(i) + std::to_string(h)).c_str(), m, 50 * pick(1, 8));
        }
        // A reservation of one machine and earlier top dogs: claims that
        // begin at holders' ends or between them.
        planning::availability_space();
        if (pick(0, 1)) reserve(kNow + 50 * pick(1, 8), 50 * pick(1, 6), {ms[(size_t)pick(0, (int)ms.size() - 1)]});
        for (int d = 0, dogs = pick(0, 2); d < dogs; ++d)
            search(blocked((n + "d" + std::to_string(d)).c_str(), pick(1, 2), 50 * pick(1, 4) - 5));
        cmStep* s = blocked((n + "s").c_str(), pick(1, 2), 50 * pick(1, 4) - 5);
        const int64_t model = earliest_start(s);
        TopDog* td = search(s);
        const int64_t got = td ? td->getStartTime() : -1;
        EXPECT_EQ(got, model);
        disagreed += got != model;
        clear_scenario(ms);
    }
    EXPECT_EQ(disagreed, 0);
}

TEST_F(TopDogTest, ACoscheduledSetGetsOneTopDogPerStepAndCountsOnce) {
    cmMachine* a = host("c1", 1);
    cmMachine* b = host("c2", 1);
    holder("runa", a, 100);
    holder("runb", b, 400);
    cmStep* first = blocked("co");
    cmStep* second = blocked("co", 1, 600, jobs_.back());
    for (cmStep* s : {first, second}) s->stepVars()->flags |= StepVars::COSCHEDULE;
    second->coscheduleMark = 1;  // taken with the first in the walk
    TopDog* last = search(first);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->step(), second) << "the last one made is answered";
    ASSERT_NE(first->topDog, nullptr);
    ASSERT_NE(second->topDog, nullptr);
    EXPECT_NE(first->topDog, second->topDog);
    EXPECT_EQ(first->topDog->getStartTime(), kNow + 400) << "both machines are free only then";
    EXPECT_EQ(second->topDog->getStartTime(), kNow + 400);
    EXPECT_EQ(first->topDog->space, second->topDog->space);
    EXPECT_EQ(top_dogs_listed(), 2);
    EXPECT_EQ(cls("small")->cur_top_dogs, 1);
    EXPECT_EQ(hard().countOfTopDogs(), 1);
    // Withdrawn again, the class count goes back and the space goes.
    TopDog* dogs[] = {first->topDog, second->topDog};
    for (TopDog* td : dogs) td->preempt();
    EXPECT_EQ(cls("small")->cur_top_dogs, 0);
    EXPECT_EQ(top_dogs_listed(), 0);
    EXPECT_EQ(virtual_spaces().number(), 1) << "the emptied space is removed";
    EXPECT_TRUE(a->top_dogs.empty());
    for (TopDog* td : dogs) delete td;
}

class PersistentTopDogTest : public TopDogTest {
protected:
    // A persistent top dog of a step placed on the machine, starting at
    // `start` seconds from now.
    TopDog* persistent(cmStep* s, cmMachine* m, int64_t start) {
        place(s, 0, m, 1);
        s->runMachineCount = 1;
        auto* td = new TopDog(s);
        td->persistent = true;
        td->setStartTime(kNow + start);
        hard().persistent_top_dogs.push_back(td);
        return td;
    }
};

TEST_F(PersistentTopDogTest, ALateTopDogMovesToNowPlusOneWhileItsFudgeLasts) {
    struct Row {
        int fudge;
        bool restored;
        int fudge_after;
        int64_t start_after;
    };
    const std::vector<Row> rows{{100, true, 69, 1}, {30, false, 0, -30}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fudge);
        const std::string n = "p" + std::to_string(r.fudge);
        cmMachine* m = host(n.c_str(), 1);
        cmStep* s = blocked((n + "w").c_str());
        s->persistentTopDogFudge = r.fudge;
        TopDog* td = persistent(s, m, -30);
        coretest::LogCapture log(D_ALWAYS | D_SCHED | D_FULLDEBUG);
        hard().initializePersistentTopDogs();
        EXPECT_TRUE(hard().persistent_top_dogs.empty());
        EXPECT_EQ(s->persistentTopDogFudge, r.fudge_after);
        EXPECT_EQ(td->getStartTime(), kNow + r.start_after);
        EXPECT_EQ(td->persistent, r.restored);
        VirtualSpaces& vs = virtual_spaces();
        if (r.restored) {
            ASSERT_EQ(vs.number(), 2);
            EXPECT_EQ(vs.time(td->space), kNow + 1);
            EXPECT_EQ(m->running_tasks.getVirtual(td->space), 1) << "its machine is claimed from its start";
            EXPECT_EQ(m->running_tasks.getVirtual(0), 0);
            EXPECT_EQ(top_dogs_listed(), 1);
            EXPECT_TRUE(log.contains("TD: adjust persistent top-dog fudge for step " + s->id().str() +
                                     " from 100s to 69s\n"));
            EXPECT_TRUE(log.contains("TD: start_time for persistent top-dog " + s->id().str() + " is adjusted to " +
                                     std::to_string(kNow + 1) + ".\n"));
        } else {
            EXPECT_EQ(vs.number(), 1);
            EXPECT_EQ(top_dogs_listed(), 0);
            EXPECT_EQ(s->runMachineCount, 0) << "its tentative assignment is undone";
            EXPECT_TRUE(log.contains("TD: top-dog " + s->id().str() + " can not be restored. releasing its resources.\n"));
            delete td;
        }
        EXPECT_EQ(vs.currentSpace(), 0);
        SimpleVector<ResourceAllocation*>& list = planning::allocations();
        for (int i = 0; i < list.size(); ++i) delete list[i];
        list.clear();
        planning::delete_availability_space();
        vs.resetAt(kNow);
        serverpath().dequeue(m);
    }
}

}  // namespace
}  // namespace schedtest
