// Preemption planning on the start path's fixture: class "small" may
// preempt class "big" by suspension; node selection answers from a script
// that reads the virtual values the planner releases and re-takes.
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <cstring>

#include "CollectionTestSupport.h"
#include "cm/preemption/CandidateSorters.h"
#include "cm/preemption/PreemptCandidates.h"
#include "cm/preemption/PreemptionPlanner.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PreemptResourcesTracker.h"
#include "cm/scheduler/ResourceAllocation.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/model/machine/ZvResource.h"

namespace preempttest {
namespace {

class PlanTest : public CollectionTest {
protected:
    std::string config_text() const override {
        return std::string(kConfig) + "PREEMPT_CLASS[small] = ENOUGH:su { big }\n";
    }
    void SetUp() override {
        CollectionTest::SetUp();
        m1->max_initiators = 2;
        m2 = machine("m2", 4);
        m2->flags |= cmMachine::on_serverpath;
        // m1 fits the waiting step once nothing runs on it.
        hard().select = [this](cmStep*) -> Accumulator* {
            if (m1->running_tasks.getVirtual(0) != 0) return nullptr;
            return selection({{{m1, 1}}});
        };
    }
    // A Running step of class big with one task on the machine, filed
    // (which charges it).
    cmStep* victim_on(const char* job, cmMachine* m, const char* user = "alice") {
        StepSpec spec;
        spec.user = user;
        spec.schedd = schedd;
        spec.state = STATE_RUNNING;
        spec.cls = "big";
        cmStep* v = step(job, spec);
        place(v, 0, m, 1);
        v->expectedEndTime = (int32_t)(kNow + 595);
        file(v);
        return v;
    }
    // A waiting step of one instance of two tasks, bound to the
    // reservation given (before filing, so it is filed as a bound step).
    cmStep* preemptor(const char* job, const char* reservation = "") {
        StepSpec spec;
        spec.schedd = schedd;
        spec.node_tasks = {2};
        cmStep* s = step(job, spec);
        s->reservationId = reservation;
        m1->get_runclass(s->classRec)->max_count = 4;
        s->classRec->num_init_avail.increaseVirtual(100 - s->classRec->num_init_avail.getVirtual());
        file(s);
        return s;
    }
    // The planner under the pass's locks.
    bool plan(cmStep* s) {
        WriteGuard sp(serverpath_lock(), "test");
        UpdateQueuesLock uq("test", daemon().update_queues_lock);
        WriteGuard cl(collection().collection_lock(), "test");
        PromotableGuard sl(s->stepLock(), "test");
        return planner.schedule_step_using_preemption(hard(), s);
    }
    PreemptionPlanner planner;
    cmMachine* m2 = nullptr;
};

std::string sid(cmStep* s) { return s->id().str(); }

// The candidates are tried in identifier order here (every sorter ties);
// the prefix found holds all three, and the one on m2 is spared.
TEST_F(PlanTest, TheMinimisationSparesACandidateTheStepDoesNotNeed) {
    cmStep* a = victim_on("a_m2", m2);
    cmStep* b = victim_on("b_m1", m1);
    cmStep* c = victim_on("c_m1", m1);
    cmStep* s = preemptor("z_job");
    planner.seed = 7;
    coretest::LogCapture log(D_SCHED | D_FULLDEBUG);
    EXPECT_TRUE(plan(s));
    EXPECT_TRUE(log.contains("BF PR: PREEMPT. |P_s|=3, preempt=2, binary search=3, minimization=1, savings=1\n"))
        << log.text();
    EXPECT_TRUE(log.contains("PMPT LOG: step " + sid(a) + " will not be preempted\n"));
    EXPECT_TRUE(log.contains("PMPT LOG: step " + sid(b) + " will be preempted\n"));
    EXPECT_TRUE(log.contains("PMPT LOG: step " + sid(c) + " will be preempted\n"));
    // The whole set, then one probe of the lower-bound search over the
    // first two positions.
    EXPECT_EQ(hard().calls, 2);
    EXPECT_EQ(planner.selections, 2);
    // The step waits for its two victims, whose preemption is ordered.
    ASSERT_EQ(collection().sets.startingSet.size(), 1u);
    EXPECT_EQ(collection().sets.startingSet.front()->step(), s);
    EXPECT_EQ(collection().sets.startingSet.front()->directDeps.size(), 2u);
    EXPECT_EQ(orders(), (std::vector<std::string>{"95 " + sid(b), "95 " + sid(c)}));
    for (cmStep* v : {b, c}) {
        EXPECT_EQ(v->preemptedBy.str(), sid(s));
        EXPECT_EQ(v->preemptEvent, 0);
        EXPECT_EQ(v->preemptStepKind, 0);
    }
    EXPECT_EQ(a->preemptedBy.str(), "");
    // The spared step still holds m2 in the virtual values.
    EXPECT_EQ(m2->running_tasks.getVirtual(0), 1);
}

TEST_F(PlanTest, OneCandidateIsThePrefixWithoutASearch) {
    cmStep* b = victim_on("b_m1", m1);
    cmStep* s = preemptor("z_job");
    coretest::LogCapture log(D_SCHED);
    EXPECT_TRUE(plan(s));
    EXPECT_EQ(hard().calls, 1);
    EXPECT_TRUE(log.contains("BF PR: PREEMPT. |P_s|=1, preempt=1, binary search=1, minimization=0, savings=0\n"))
        << log.text();
    EXPECT_EQ(orders(), (std::vector<std::string>{"95 " + sid(b)}));
}

TEST_F(PlanTest, AReservationBoundStepReturnsFalseBeforeGathering) {
    victim_on("b_m1", m1);
    cmStep* s = preemptor("z_job", "r.1");
    coretest::LogCapture log(D_SCHED | D_REQUEST);
    EXPECT_FALSE(plan(s));
    EXPECT_TRUE(log.contains("BF PR: PREEMPT. " + sid(s) + " is bound to reservation; preemption disabled for it.\n"));
    EXPECT_TRUE(log.contains("schedule_step_using_preemption: Exiting(1818)\n"));
    EXPECT_FALSE(log.contains("computing P_s"));
    EXPECT_EQ(hard().calls, 0);
}

TEST_F(PlanTest, AStepOfAClassWithoutRulesDoesNotPreempt) {
    victim_on("b_m1", m1);
    StepSpec spec;
    spec.schedd = schedd;
    spec.cls = "big";
    cmStep* s = step("z_job", spec);
    coretest::LogCapture log(D_SCHED);
    EXPECT_FALSE(plan(s));
    EXPECT_TRUE(log.contains("BF PR: PREEMPT. " + sid(s) + " has no preempt rules defined.\n"));
    EXPECT_TRUE(orders().empty());
}

// Nothing helps: every candidate released, still no placement; every
// counter ends as it began.
TEST_F(PlanTest, AFailedRunLeavesEveryCounterAsItWas) {
    cmStep* a = victim_on("a_m2", m2);
    cmStep* b = victim_on("b_m1", m1);
    cmStep* s = preemptor("z_job");
    hard().select = [](cmStep*) -> Accumulator* { return nullptr; };
    const CounterSnapshot before = snapshot({m1, m2, schedd}, {a, b, s});
    coretest::LogCapture log(D_SCHED);
    EXPECT_FALSE(plan(s));
    EXPECT_TRUE(log.contains("BF PR: PREEMPT. If P_s is preempted, still no solution.\n")) << log.text();
    const CounterSnapshot after = snapshot({m1, m2, schedd}, {a, b, s});
    EXPECT_EQ(before.differences(after), std::vector<std::string>{});
    EXPECT_TRUE(orders().empty());
    EXPECT_TRUE(collection().sets.startingSet.empty());
}

// P_s: starting steps before running steps; a step of a class not named
// is left out silently, a non-preemptable one and (under a suspending rule)
// one that cannot be suspended with their lines.
TEST_F(PlanTest, CandidatesComeStartingStepsFirstWithTheSkipLines) {
    cmStep* r = victim_on("a_run", m2);
    cmStep* fixed = victim_on("b_fixed", m2);
    fixed->preemptable = 0;
    cmStep* rigid = victim_on("b_rigid", m2);
    rigid->suspendable = 0;  // the rule suspends: left out with its line
    cmStep* other = running_on("c_other", m2, 600);  // class small: not named by the rule
    StepSpec big;
    big.schedd = schedd;
    big.cls = "big";
    cmStep* starting = step("d_start", big);
    Accumulator* sel = selection({{{m1, 1}}});
    starting->startAccumulator.set(sel, "fixture");
    sel->rel_ref("selection");
    file(starting);
    cmStep* held = victim_on("e_held", m1);
    hand_over(starting, {held});  // waits for its own victim
    ASSERT_EQ(collection().sets.startingSet.size(), 1u);
    cmStep* s = preemptor("z_job");
    coretest::LogCapture log(D_SCHED | D_FULLDEBUG);
    {
        WriteGuard cl(collection().collection_lock(), "test");
        PromotableGuard sl(s->stepLock(), "test");
        ClusterAvailabilityPreemptSpace space(s, -1, &hard());
        space.retrieveResourceContainers();
        std::vector<std::string> names;
        for (ResourceUpdatingContainer* x : space.containers) names.push_back(x->name().str());
        EXPECT_EQ(names, (std::vector<std::string>{sid(starting), sid(r)}));
    }
    const std::string t = log.text();
    const size_t first_s = t.find("BF PR:   - " + sid(starting) + "(s) is in E rule for current step\n");
    const size_t first_r = t.find("BF PR:   - " + sid(r) + "(r,Running) in E rule, using SUSPEND\n");
    ASSERT_NE(first_s, std::string::npos) << t;
    ASSERT_NE(first_r, std::string::npos) << t;
    EXPECT_LT(first_s, first_r);
    EXPECT_TRUE(log.contains("BF PR: retrieveResourceContainers() skip non-preemptable step " + sid(fixed) + "\n"));
    EXPECT_TRUE(log.contains("BF PR: retrieveResourceContainers() skip non-suspendable step " + sid(rigid) + "\n"))
        << t;
    EXPECT_FALSE(log.contains(sid(other)));
    // The victim the waiting start preempts is Preempt Pending: skipped.
    EXPECT_TRUE(log.contains("BF PR: ClusterAvailabilityPreemptSpace - |P_s| = 2\n"));
}

// A coscheduled running job is one candidate holding its members; with one
// member suspended it is left out whole.
TEST_F(PlanTest, ACoscheduledRunningJobIsOneCandidate) {
    for (bool suspended : {false, true}) {
        SCOPED_TRACE(suspended ? "one member suspended" : "both running");
        StepSpec spec;
        spec.schedd = schedd;
        spec.state = STATE_RUNNING;
        spec.cls = "big";
        const char* job = suspended ? "co_b" : "co_a";
        cmStep* a = step(job, spec);
        cmStep* b = step(job, spec, dynamic_cast<cmJob*>(a->job()));
        for (cmStep* x : {a, b}) {
            x->stepVars()->flags |= StepVars::COSCHEDULE;
            place(x, 0, m2, 1);
            x->expectedEndTime = (int32_t)(kNow + 595);
            file(x);
        }
        if (suspended) b->mplID = -1;
        cmStep* s = preemptor(suspended ? "z_b" : "z_a");
        coretest::LogCapture log(D_SCHED | D_FULLDEBUG);
        WriteGuard cl(collection().collection_lock(), "test");
        PromotableGuard sl(s->stepLock(), "test");
        ClusterAvailabilityPreemptSpace space(s, -1, &hard());
        space.retrieveResourceContainers();
        std::vector<ResourceUpdatingContainer*> mine;
        for (ResourceUpdatingContainer* x : space.containers)
            for (cmStep* m : candidate_steps(x))
                if (m == a || m == b) mine.push_back(x);
        if (suspended) {
            EXPECT_TRUE(mine.empty());
            EXPECT_TRUE(log.contains("skip Running step " + sid(b) + " mpl=-1 resPr=F\n")) << log.text();
            b->mplID = 0;
        } else {
            ASSERT_EQ(mine.size(), 2u);  // one container, met once per member
            EXPECT_EQ(mine[0], mine[1]);
            EXPECT_EQ(mine[0]->type(), (int)ResourceUpdatingContainer::LIST);
            EXPECT_EQ(candidate_steps(mine[0]), (std::vector<cmStep*>{a, b}));
        }
    }
}

// Top dogs come first in P_s: one that holds something over the working
// range and whose class the rule names is a candidate (planning method
// TERMINATE); one that holds nothing, and one of the preemptor's own
// class, are skipped with their lines.
TEST_F(PlanTest, InterferingTopDogsOfANamedClassComeBeforeRunningSteps) {
    cmStep* r = victim_on("a_run", m2);
    StepSpec big;
    big.schedd = schedd;
    big.cls = "big";
    StepSpec small = big;
    small.cls = "small";
    struct Row {
        const char* job;
        const StepSpec* spec;
        int held;  // the top dog's counter over the working range
    };
    const Row rows[] = {{"t_idle", &big, 0}, {"t_dog", &big, 1}, {"t_small", &small, 2}};
    std::vector<TopDog*> dogs;
    SimpleVector<ResourceAllocation*>& list = planning::allocations();
    const int before = list.size();
    for (const Row& row : rows) {
        cmStep* t = step(row.job, *row.spec);
        auto* td = new TopDog(t);
        td->counter.increaseVirtual(row.held);
        list.insert(td);
        dogs.push_back(td);
    }
    cmStep* s = preemptor("z_job");
    coretest::LogCapture log(D_SCHED | D_FULLDEBUG);
    {
        WriteGuard cl(collection().collection_lock(), "test");
        PromotableGuard sl(s->stepLock(), "test");
        ClusterAvailabilityPreemptSpace space(s, -1, &hard());
        space.retrieveResourceContainers();
        ASSERT_EQ(space.count, 2);
        ASSERT_EQ(space.containers[0]->type(), (int)ResourceUpdatingContainer::TOP_DOG);
        auto* c = static_cast<ResourceUpdatingTopDogContainer*>(space.containers[0]);
        EXPECT_EQ(c->topDog(), dogs[1]);
        EXPECT_EQ(c->method, (int)PreemptResourcesTracker::TERMINATE);
        EXPECT_TRUE(c->selected);
        EXPECT_EQ(candidate_step(space.containers[1]), r);
        StepPosition p(c, 0);
        EXPECT_EQ(p.kind, StepPosition::TOP_DOG);
        EXPECT_EQ(p.step, dogs[1]->step());
    }
    EXPECT_TRUE(log.contains("BF PR: retrieveResourceContainers() skip td step " + sid(dogs[0]->step()) +
                             " !interfere\n"))
        << log.text();
    EXPECT_TRUE(log.contains("BF PR:   - " + sid(dogs[1]->step()) + "(t) is in E rule for current step and interferes.\n"));
    EXPECT_TRUE(log.contains("BF PR: retrieveResourceContainers() skip td step " + sid(dogs[2]->step()) +
                             " !preempt_rule\n"));
    while (list.size() > before) list.remove(list.size() - 1);
    for (TopDog* td : dogs) delete td;
}

// The pass's lists give the candidates of the whole walk while steps
// start, end and change in between: those that change state join again,
// those that hold nothing leave, and the classes the rule does not name
// are not looked at.
TEST_F(PlanTest, ThePassListsGatherAsTheWholeWalkAcrossStateChanges) {
    std::vector<cmStep*> big;
    for (const char* j : {"a_run", "b_run", "c_run", "d_run"}) big.push_back(victim_on(j, m2));
    cmStep* small = running_on("e_small", m2, 600);  // of the preemptor's class
    file(small);
    StepSpec idle;
    idle.schedd = schedd;
    idle.cls = "big";
    cmStep* later = step("f_idle", idle);
    place(later, 0, m1, 1);
    file(later);
    StepSpec spec;
    spec.schedd = schedd;
    spec.state = STATE_RUNNING;
    spec.cls = "big";
    cmStep* co = step("g_co", spec);
    cmStep* co2 = step("g_co", spec, dynamic_cast<cmJob*>(co->job()));
    for (cmStep* x : {co, co2}) {
        x->stepVars()->flags |= StepVars::COSCHEDULE;
        place(x, 0, m2, 1);
        file(x);
    }
    cmStep* s = preemptor("z_job");
    PassCandidates& lists = PassCandidates::instance();
    lists.arm();
    // The candidates of both gatherings: container names with their methods.
    auto gather = [&](bool whole) {
        WriteGuard cl(collection().collection_lock(), "test");
        PromotableGuard sl(s->stepLock(), "test");
        ClusterAvailabilityPreemptSpace space(s, -1, &hard());
        RunningCandidates add(&space, s, collection(), kNow);
        if (whole) walk_step_path(s, add);
        else EXPECT_TRUE(lists.walk(add));
        std::vector<std::string> out;
        for (ResourceUpdatingContainer* x : space.containers)
            for (cmStep* m : candidate_steps(x)) out.push_back(sid(m) + (m == co ? " first" : "") + "/" + x->name().str());
        return out;
    };
    auto change = [&](cmStep* x, int state) {
        UpdateQueuesLock uq("test", daemon().update_queues_lock);
        x->changeState(state);
    };
    const std::vector<std::string> first = gather(true);
    EXPECT_EQ(first.size(), 6u);  // four alone, the group's two
    EXPECT_EQ(gather(false), first);
    struct Step {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"an idle step starts", [&] { change(later, STATE_PENDING); }},
        {"a running step completes", [&] { change(big[1], STATE_COMPLETED); }},
        {"a step is suspended", [&] { big[2]->mplID = -1; }},
        {"a group member ends", [&] { change(co2, STATE_COMPLETED); }},
        {"the suspended step resumes", [&] { big[2]->mplID = 0; }},
        {"the completed step is filed again as starting", [&] { change(big[1], STATE_STARTING); }},
        {"a step of the other class starts again", [&] { change(small, STATE_PENDING); }},
    };
    for (const Step& x : steps) {
        SCOPED_TRACE(x.what);
        x.change();
        const std::vector<std::string> whole = gather(true);
        // The running member stands once for its set, its ended member
        // still in the path or not.
        EXPECT_EQ(std::count_if(whole.begin(), whole.end(),
                                [](const std::string& x) { return x.find(" first/") != std::string::npos; }),
                  1);
        EXPECT_EQ(gather(false), whole);
        EXPECT_EQ(gather(false), whole);  // and again, from the lists as left
    }
    EXPECT_EQ(gather(true).size(), 6u);
    // The states the steps were filed in, for their queues.
    for (cmStep* x : {big[1], co2, small}) change(x, STATE_RUNNING);
    change(later, STATE_IDLE);
    // Outside a pass the lists answer nothing.
    lists.drop();
    WriteGuard cl(collection().collection_lock(), "test");
    PromotableGuard sl(s->stepLock(), "test");
    ClusterAvailabilityPreemptSpace space(s, -1, &hard());
    RunningCandidates add(&space, s, collection(), kNow);
    EXPECT_FALSE(lists.walk(add));
    EXPECT_TRUE(space.containers.empty());
}

// Within a pass the heuristic takes the candidates' tie-break ranks and
// machine counts from the pass; its order is the one it makes alone, also
// after a candidate was preempted again (its ranks move).
TEST_F(PlanTest, ThePassFactsOrderTheCandidatesAsTheHeuristicAlone) {
    std::mt19937 rng(11);
    std::vector<cmStep*> victims;
    for (int i = 0; i < 24; ++i) {
        const std::string job = "v" + std::to_string(i % 3) + "_" + std::to_string(i);
        cmStep* v = victim_on(job.c_str(), i % 2 ? m1 : m2);
        v->preemptCount = (int)(rng() % 2);
        v->preemptionTime = (int64_t)(rng() % 2);
        victims.push_back(v);
    }
    cmStep* s = preemptor("z_job");
    PassCandidates& lists = PassCandidates::instance();
    lists.arm();
    auto orders_agree = [&](uint32_t seed) {
        WriteGuard cl(collection().collection_lock(), "test");
        PromotableGuard sl(s->stepLock(), "test");
        ClusterAvailabilityPreemptSpace space(s, -1, &hard());
        space.retrieveResourceContainers();
        std::vector<CandidateFacts> facts;
        ASSERT_TRUE(lists.facts(space, facts));
        ASSERT_EQ(facts.size(), space.containers.size());
        std::vector<ResourceUpdatingContainer*> alone = space.containers, known = space.containers;
        JobSortHeuristic a(s, &alone);
        JobSortHeuristic b(s, &known, &facts);
        a.sort(seed);
        b.sort(seed);
        EXPECT_EQ(alone, known);
        EXPECT_EQ(space.containers.size(), victims.size());
    };
    for (uint32_t seed : {1u, 2u, 3u}) orders_agree(seed);
    for (int k : {5, 17}) {
        {
            UpdateQueuesLock uq("test", daemon().update_queues_lock);
            victims[(size_t)k]->preempt();
        }
        victims[(size_t)k]->mplID = 0;  // a candidate again, with one preemption more
        for (uint32_t seed : {4u, 5u}) orders_agree(seed);
    }
    lists.drop();
}

// ---------------------------------------------------------------- sorters

class SorterTest : public PlanTest {
protected:
    // A position per running step, in order.
    std::vector<StepPosition*> positions_of(const std::vector<cmStep*>& steps) {
        std::vector<StepPosition*> ps;
        for (size_t i = 0; i < steps.size(); ++i) {
            containers_.push_back(std::make_unique<ResourceUpdatingCMStepContainer>(steps[i], kNow + 600, kNow, 0));
            owned_.push_back(std::make_unique<StepPosition>(containers_.back().get(), (int)i));
            ps.push_back(owned_.back().get());
        }
        return ps;
    }
    std::vector<std::unique_ptr<ResourceUpdatingContainer>> containers_;
    std::vector<std::unique_ptr<StepPosition>> owned_;
};

TEST_F(SorterTest, BestFitOrdersSixEightThreeOneForANeedOfFive) {
    std::vector<cmStep*> steps;
    for (const char* j : {"w3", "w8", "w6", "w1"}) steps.push_back(running_on(j, m2, 600));
    std::vector<StepPosition*> ps = positions_of(steps);
    Global_initiators_Sorter sorter(nullptr, ps, 5, false);
    sorter.weights = {3, 8, 6, 1};
    sorter.sort();
    std::vector<int> order;
    for (StepPosition* p : sorter.positions) order.push_back(sorter.weights[(size_t)p->position]);
    EXPECT_EQ(order, (std::vector<int>{6, 8, 3, 1}));
}

TEST_F(SorterTest, EqualWeightsGoByPreemptionsThenTimeThenIdentifier) {
    struct Row {
        int count_a, count_b;
        int64_t time_a, time_b;
        bool a_first;
    };
    const std::vector<Row> rows = {
        {1, 2, 50, 10, true},   // fewer preemptions
        {2, 1, 10, 50, false},
        {1, 1, 10, 50, true},   // earlier last preemption
        {1, 1, 50, 10, false},
        {1, 1, 10, 10, true},   // identifier: "a..." before "b..."
    };
    cmStep* a = running_on("a_job", m2, 600);
    cmStep* b = running_on("b_job", m2, 600);
    for (const Row& r : rows) {
        a->preemptCount = r.count_a;
        b->preemptCount = r.count_b;
        a->preemptionTime = r.time_a;
        b->preemptionTime = r.time_b;
        EXPECT_EQ(greater_than_heuristic_2(a, b), r.a_first);
        EXPECT_EQ(greater_than_heuristic_2(b, a), !r.a_first);
    }
}

// Candidates of the preemptor's user come first, each part best fit; the
// order check finds no broken transitivity.
TEST_F(SorterTest, TheSameUserComparisonIsAStrictWeakOrder) {
    std::vector<cmStep*> steps;
    StepSpec bob;
    bob.user = "bob";
    bob.state = STATE_RUNNING;
    steps.push_back(running_on("a_alice", m2, 600));
    steps.push_back(step("b_bob", bob));
    steps.push_back(running_on("c_alice", m2, 600));
    steps.push_back(step("d_bob", bob));
    cmStep* s = preemptor("z_job");
    std::vector<StepPosition*> ps = positions_of(steps);
    UserRec_tasksRunning_Sorter sorter(s, ps, 2);
    sorter.weights = {1, 4, 3, 2};
    coretest::LogCapture log;
    sorter.analyze();
    EXPECT_FALSE(log.contains("SWO broken")) << log.text();
    sorter.sort();
    std::vector<std::string> order;
    for (StepPosition* p : sorter.positions) order.push_back(p->step->id().str());
    EXPECT_EQ(order, (std::vector<std::string>{sid(steps[2]), sid(steps[0]), sid(steps[3]), sid(steps[1])}));
}

TEST_F(SorterTest, TheMergeHoldsEveryCandidateOnceAndASeedRepeatsIt) {
    std::vector<cmStep*> steps;
    // Alice's candidates first for one sorter, identifier order for the
    // others.
    for (int i = 0; i < 7; ++i)
        steps.push_back(victim_on(("v" + std::to_string(i)).c_str(), i % 2 ? m1 : m2, i % 2 ? "alice" : "bob"));
    cmStep* s = preemptor("z_job");
    s->userRec->maxjobs = 0;  // a user steps sorter beside the two general ones
    std::vector<ResourceUpdatingContainer*> base;
    for (cmStep* v : steps) base.push_back(new ResourceUpdatingCMStepContainer(v, kNow + 600, kNow, 0));
    std::set<std::vector<ResourceUpdatingContainer*>> seen;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        std::vector<ResourceUpdatingContainer*> v = base;
        std::vector<ResourceUpdatingContainer*> again = base;
        {
            JobSortHeuristic h(s, &v);
            ASSERT_EQ(h.sorters.size(), 3u);
            h.sort(seed);
        }
        {
            JobSortHeuristic h(s, &again);
            h.sort(seed);
        }
        EXPECT_EQ(v, again);
        std::vector<ResourceUpdatingContainer*> a = v, b = base;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << "seed " << seed;
        seen.insert(v);
    }
    EXPECT_GT(seen.size(), 1u);
    for (ResourceUpdatingContainer* c : base) delete c;
}

// A floating resource the cluster has too little of gives a resource
// sorter whose deficit is the need less what is free (nothing free when
// more is used than there is); it orders the candidates by their use of
// the resource (requirement times initiators) best fit against the
// deficit.
TEST_F(SorterTest, AShortFloatingResourceSortsByUseAgainstTheDeficit) {
    static ZvResource* licence = [] {
        auto* r = new ZvResource(string("licF"), 10);
        planning::floating_resources().add(r);
        return r;
    }();
    auto needs = [](cmStep* x, int64_t amount) {
        UiList<Node>::cursor_t nc = nullptr;
        Node* n = x->nodes.list().next(nc);
        UiList<Task>::cursor_t tc = nullptr;
        n->tasks.list().next(tc)->resourceReqs.insert_last(new ResourceReq(string("licF"), amount));
    };
    std::vector<cmStep*> steps{victim_on("v1", m1), victim_on("v3", m2), victim_on("v2", m2), victim_on("v0", m1)};
    const int64_t uses[] = {1, 3, 2, 0};
    for (size_t i = 0; i < steps.size(); ++i)
        if (uses[i]) needs(steps[i], uses[i]);
    cmStep* s = preemptor("z_job");  // two initiators
    needs(s, 2);                     // needs 4 in all
    struct Row {
        int64_t used;
        bool sorter;
        uint64_t deficit;
        int64_t available;
    };
    for (const Row& row : {Row{6, false, 0, 4}, Row{8, true, 2, 2}, Row{12, true, 4, 0}}) {
        SCOPED_TRACE(::testing::Message() << "used " << row.used);
        licence->used.increaseVirtual(row.used);
        std::vector<ResourceUpdatingContainer*> v;
        for (cmStep* x : steps) v.push_back(new ResourceUpdatingCMStepContainer(x, kNow + 600, kNow, 0));
        coretest::LogCapture log(D_FULLDEBUG);
        {
            JobSortHeuristic h(s, &v);
            ZvResource_floating_Sorter* f = nullptr;
            for (StepSorter* x : h.sorters)
                if (auto* y = dynamic_cast<ZvResource_floating_Sorter*>(x)) f = y;
            ASSERT_EQ(f != nullptr, row.sorter);
            if (f) {
                EXPECT_EQ(f->deficit, row.deficit);
                EXPECT_EQ(f->sorterName().str(), "ZvResource_floating_Sorter name=licF req=" + std::to_string(row.deficit));
                EXPECT_EQ(h.sorters.size(), 3u) << "the resource sorter, then ALL_ENOUGH and NumberNodes";
                EXPECT_EQ(h.sorters[0], f);
                EXPECT_TRUE(log.contains("BF PR: JSH - too many ZvResource(licF) used (need 4, but " +
                                         std::to_string(row.available) + " is available)\n"))
                    << log.text();
                f->sort();
                std::vector<std::string> order;
                for (StepPosition* p : f->positions) order.push_back(f->getWeightString(p).str());
                // Deficit 2: those reaching it, smaller first (2, 3), then
                // the others, larger first (1, 0). Deficit 4: none reaches
                // it, so larger first.
                const std::vector<std::string> want =
                    row.deficit == 2 ? std::vector<std::string>{"2", "3", "1", "0"}
                                     : std::vector<std::string>{"3", "2", "1", "0"};
                EXPECT_EQ(order, want);
            }
        }
        for (ResourceUpdatingContainer* c : v) delete c;
        licence->used.decreaseVirtual(row.used);
    }
}

// Each sorter's sort gives the order of a sort by its own comparison, on
// random sets full of equal weights, equal counts and times, and
// identifiers alike in their first 16 bytes; the tie-break agrees with
// the identifiers' byte order.
TEST_F(SorterTest, EverySorterSortsAsItsComparisonOnRandomSets) {
    std::mt19937 rng(7);
    std::vector<cmStep*> steps;
    const char* const names[] = {"a", "ab", "b", "sixteen_bytes_ab", "sixteen_bytes_abc", "sixteen_bytes_abd",
                                 "sixteen_bytes_ab_z", "sixteen_bytes_a"};
    StepSpec bob;
    bob.user = "bob";
    bob.state = STATE_RUNNING;
    StepSpec alice;
    alice.user = "alice";
    alice.state = STATE_RUNNING;
    for (int i = 0; i < 96; ++i) {
        const std::string job = std::string(names[i % 8]) + (i < 8 ? "" : std::to_string(i / 8));
        cmStep* v = step(job.c_str(), i % 3 ? alice : bob);
        v->preemptCount = (int)(rng() % 3);
        v->preemptionTime = (int64_t)(rng() % 3);
        steps.push_back(v);
    }
    for (cmStep* a : steps)
        for (cmStep* b : steps) {
            if (a == b || a->preemptCount != b->preemptCount || a->preemptionTime != b->preemptionTime) continue;
            ASSERT_EQ(greater_than_heuristic_2(a, b), strcmp(a->id().c_str(), b->id().c_str()) < 0)
                << sid(a) << " " << sid(b);
        }
    cmStep* s = preemptor("z_job");
    s->userRec = steps[1]->userRec;  // alice's
    std::map<cmStep*, std::pair<int, int64_t>> drawn;
    for (cmStep* v : steps) drawn[v] = {v->preemptCount, v->preemptionTime};
    for (int round = 0; round < 40; ++round) {
        // Every other round the steps are alike but for their identifiers,
        // in half of those all of one long prefix.
        const bool alike = round % 2 == 1;
        for (cmStep* v : steps) {
            v->preemptCount = alike ? 1 : drawn[v].first;
            v->preemptionTime = alike ? 5 : drawn[v].second;
        }
        std::shuffle(steps.begin(), steps.end(), rng);
        std::vector<cmStep*> pool = steps;
        if (round % 4 == 3)
            pool.erase(std::remove_if(pool.begin(), pool.end(),
                                      [](cmStep* v) { return sid(v).rfind("sixteen_bytes_", 0) != 0; }),
                       pool.end());
        const size_t n = 2 + rng() % (pool.size() - 1);
        owned_.clear();
        containers_.clear();
        std::vector<StepPosition*> ps = positions_of(std::vector<cmStep*>(pool.begin(), pool.begin() + (long)n));
        const int32_t need = (int32_t)(rng() % 6) - 1;
        std::vector<std::unique_ptr<StepSorterImpl>> sorters;
        sorters.push_back(std::make_unique<Global_initiators_Sorter>(s, ps, need, false));
        sorters.push_back(std::make_unique<UserRec_tasksRunning_Sorter>(s, ps, need));
        sorters.push_back(std::make_unique<ZvResource_floating_Sorter>(s, ps, need, string("licF"), rng() % 6));
        sorters.push_back(std::make_unique<UserRec_stepsRunning_Sorter>(s, ps));
        sorters.push_back(std::make_unique<ALL_ENOUGH_Sorter>(s, ps));
        // The positions in tie-break order, from which the heuristic's
        // sorters make their orders.
        std::vector<StepPosition*> by_tie = ps;
        std::sort(by_tie.begin(), by_tie.end(),
                  [](StepPosition* p, StepPosition* q) { return greater_than_heuristic_2(p->step, q->step); });
        for (auto& x : sorters) {
            for (int32_t& w : x->weights) w = (int32_t)(rng() % 7) - 2;
            if (auto* f = dynamic_cast<ZvResource_floating_Sorter*>(x.get()))
                for (uint64_t& w : f->resource_weights) w = rng() % 7;
            if (auto* part = dynamic_cast<Global_partition_Sorter*>(x.get()))
                for (StepPosition* p : ps) x->weights[(size_t)p->position] = part->test(p) ? 1 : 0;
            for (StepPosition* p : ps) p->tie = -1;
            std::vector<StepPosition*> expected = x->positions;
            std::sort(expected.begin(), expected.end(), [&x](StepPosition* p, StepPosition* q) { return (*x)(p, q); });
            x->sort();
            EXPECT_EQ(x->positions, expected) << x->sorterName().str() << " round " << round;
            // From the tie-break order, the ranks set or not.
            for (bool ranked : {false, true}) {
                for (size_t i = 0; i < by_tie.size(); ++i) by_tie[i]->tie = ranked ? (int32_t)i : -1;
                std::shuffle(x->positions.begin(), x->positions.end(), rng);
                x->sort_ranked(by_tie);
                EXPECT_EQ(x->positions, expected) << x->sorterName().str() << " from the ties, round " << round;
            }
        }
    }
}

// Candidates alike in every weight come out of the whole heuristic in the
// tie-break order, whatever the draws: fewer preemptions, then the earlier
// last preemption, then the identifier.
TEST_F(SorterTest, TheHeuristicOrdersEqualCandidatesByTheTieBreak) {
    struct Row {
        const char* job;
        int count;
        int64_t time;
    };
    const std::vector<Row> rows = {{"a", 2, 5}, {"b", 1, 10}, {"c", 1, 30}, {"d", 1, 10}, {"e", 0, 40}};
    cmStep* s = preemptor("z_job");
    std::vector<ResourceUpdatingContainer*> base;
    std::map<ResourceUpdatingContainer*, std::string> job_of;
    for (const Row& r : rows) {
        cmStep* v = victim_on(r.job, m2);
        v->preemptCount = r.count;
        v->preemptionTime = r.time;
        base.push_back(new ResourceUpdatingCMStepContainer(v, kNow + 600, kNow, 0));
        job_of[base.back()] = r.job;
    }
    for (uint32_t seed : {1u, 2u, 3u, 17u}) {
        std::vector<ResourceUpdatingContainer*> v = base;
        {
            JobSortHeuristic h(s, &v);
            ASSERT_EQ(h.sorters.size(), 2u);
            h.sort(seed);
        }
        std::vector<std::string> order;
        for (ResourceUpdatingContainer* c : v) order.push_back(job_of[c]);
        EXPECT_EQ(order, (std::vector<std::string>{"e", "b", "d", "c", "a"})) << "seed " << seed;
    }
    for (ResourceUpdatingContainer* c : base) delete c;
}

TEST_F(SorterTest, NoBlockingLimitGivesTheTwoGeneralSorters) {
    std::vector<cmStep*> steps{victim_on("a", m1), victim_on("b", m2)};
    cmStep* s = preemptor("z_job");
    std::vector<ResourceUpdatingContainer*> v;
    for (cmStep* x : steps) v.push_back(new ResourceUpdatingCMStepContainer(x, kNow + 600, kNow, 0));
    coretest::LogCapture log(D_FULLDEBUG);
    {
        JobSortHeuristic h(s, &v);
        ASSERT_EQ(h.sorters.size(), 2u);
        EXPECT_EQ(h.sorters[0]->sorterName().str(), "ALL_ENOUGH_Sorter req=1");
        EXPECT_EQ(h.sorters[1]->sorterName().str(), "NumberNodes_Sorter req_nodes=1");
    }
    EXPECT_TRUE(log.contains("BF PR: JSH - no global constraints found\n"));
    for (ResourceUpdatingContainer* c : v) delete c;
}

// ---------------------------------------------------------------- start deferral

TEST_F(PlanTest, APreemptedStepWaitsWhileOneQueuedBehindItMayPreemptItsClass) {
    auto preempted = [this](const char* job, const char* c) {
        StepSpec spec;
        spec.schedd = schedd;
        spec.state = STATE_PREEMPTED;
        spec.cls = c;
        cmStep* x = step(job, spec);
        m1->get_runclass(x->classRec)->max_count = 4;
        place(x, 0, m1, 1);
        x->preemptingStepId = "gone.0";
        file(x);
        return x;
    };
    cmStep* a = preempted("a_job", "big");
    cmStep* b = preempted("b_job", "small");  // its rule names big
    initializeStepPreemptDependencies();
    EXPECT_EQ(a->preemptDependencyMark, 1);
    EXPECT_EQ(b->preemptDependencyMark, 0);
}

}  // namespace
}  // namespace preempttest
