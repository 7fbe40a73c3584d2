#include <functional>
#include <random>

#include "EligibilityTestSupport.h"
#include "cm/machines/ScheduleResult.h"
#include "cm/records/DecisionResult.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clock.h"

namespace schedtest {
namespace {

class VectorMapTest : public EligibilityTest {
protected:
    cmStep* one_task(const char* job, int tasks = 1) {
        StepSpec spec;
        spec.node_tasks = {tasks};
        return step(job, spec);
    }
    cmStep* one_task_in(cmJob* j) {
        StepSpec spec;
        return step(j->name().c_str(), spec, j);
    }
    int entry(cmStep* s, cmMachine* m) {
        return s->machine_tasks(m->machine_index);
    }
    bool bit(cmStep* s, int vector, cmMachine* m) {
        return s->nodeMachineMaps[vector] && s->nodeMachineMaps[vector]->test(m->machine_index);
    }
    bool has_static(cmStep* s, const std::string& text) {
        return s->scheduleReasons.str().find(text) != std::string::npos;
    }
    int64_t evaluations() const { return hard_->machines_evaluated; }
    int64_t shared() const { return hard_->maps_shared; }
    // Three machines "<p>_a" (4 initiators), "<p>_b" (interactive) and
    // "<p>_c" (2 initiators).
    struct Three {
        cmMachine* a;
        cmMachine* b;
        cmMachine* c;
    };
    Three three(const std::string& p) {
        return {host((p + "_a").c_str(), 4), host((p + "_b").c_str(), 4, "interactive"), host((p + "_c").c_str(), 2)};
    }
};

// The clock at a set time for one test, real again after it.
struct SimulatedClock {
    explicit SimulatedClock(time_t t) { Clock::set_simulated(t); }
    ~SimulatedClock() { Clock::set_real(); }
    void at(time_t t) { Clock::set_simulated(t); }
};

// One machine per reason: its code, the first machine's text and the
// count's text with its plural suffix.
TEST_F(VectorMapTest, ReasonCodesAndTheirTexts) {
    cmMachine* ok = host("a_ok", 4);
    cmMachine* noclass = machine("b_noclass");
    noclass->setCurrentRunpolicy(new ZvRunpolicy);
    cmMachine* inter1 = host("c_inter1", 4, "interactive");
    cmMachine* inter2 = host("c_inter2", 4, "interactive");
    cmMachine* mem = host("d_mem", 4);
    consumable(mem, "mem", 50);
    cmMachine* inits = host("e_inits", 1);
    cmMachine* req = host("f_req", 4);
    cmStep* s = one_task("rc", 2);
    request(s, 0, "mem", 40);  // 80 for the node's two tasks
    node(s, 0)->requirements = "(Machine != \"f_req\")";
    hard().create_vector_map(s);

    EXPECT_EQ(entry(s, ok), 4);  // its four class initiators
    EXPECT_EQ(entry(s, noclass), -1);
    EXPECT_EQ(entry(s, inter1), -2);
    EXPECT_EQ(entry(s, inter2), -2);
    EXPECT_EQ(entry(s, mem), -3);
    EXPECT_EQ(entry(s, inits), -5);
    EXPECT_EQ(entry(s, req), -9);
    EXPECT_TRUE(bit(s, 0, ok));
    for (cmMachine* m : {noclass, inter1, mem, inits, req}) EXPECT_FALSE(bit(s, 0, m)) << m->name().str();
    EXPECT_EQ(s->usableMachines, 1);
    const std::string want =
        "Minimum initiators needed: 2 per machine, 2 total.\n"
        "Machine b_noclass does not support job class small.\n"
        "Machine c_inter1 cannot run a batch job.\n"
        "Machine d_mem does not have enough consumable resources.\n"
        "Machine e_inits cannot be used: not enough class initiators in job class small.\n"
        "Machine f_req cannot be used: REQUIREMENTS not met.\n"
        "1 machine does not support job class small.\n"
        "2 machines cannot run a batch job.\n"
        "1 machine does not have enough consumable resources.\n"
        "1 machine does not have enough initiators for class small.\n"
        "1 machine cannot be used: REQUIREMENTS not met.\n"
        "1 machine can run at least 2 tasks per machine, 4 tasks total.\n";
    EXPECT_EQ(s->scheduleReasons.str(), want);
    EXPECT_GT(s->vectorMapTime, 0);
}

// The walk follows the server path as it is at each build: after a
// machine moves ahead on the path, the next step's map names it first.
TEST_F(VectorMapTest, EachBuildWalksThePathInItsCurrentOrder) {
    cmMachine* a = host("ord_a", 4, "interactive");
    cmMachine* b = host("ord_b", 4, "interactive");
    cmStep* first = one_task("ord1");
    hard().create_vector_map(first);
    EXPECT_TRUE(has_static(first, "Machine ord_a cannot run a batch job.\n")) << first->scheduleReasons.str();
    serverpath().dequeue(b);
    b->machprio = 10;
    serverpath().enqueue(b, b);
    cmStep* second = one_task("ord2");
    hard().create_vector_map(second);
    EXPECT_TRUE(has_static(second, "Machine ord_b cannot run a batch job.\n")) << second->scheduleReasons.str();
    EXPECT_EQ(entry(second, a), -2);
    EXPECT_EQ(entry(second, b), -2);
}

TEST_F(VectorMapTest, AffinityAndAdapterFailuresOfTheLastNode) {
    cmMachine* m = host("aa1", 4);
    m->pcell_support_type = 1;
    cmStep* s = one_task("aff");
    s->affinityMode = 2;
    s->pcellReq.type = 0;  // MCM affinity on a machine that offers CPU affinity
    hard().create_vector_map(s);
    EXPECT_EQ(entry(s, m), -6);
    EXPECT_TRUE(has_static(s, "Machine aa1 cannot be used: cannot meet the affinity requirement.\n"));
    EXPECT_TRUE(has_static(s, "1 machine cannot meet the affinity requirement.\n"));
    EXPECT_TRUE(has_static(s, "No machine can be used to run this job step.\n"));

    cmStep* t = one_task("adp");
    require_adapter(t, "sn_all");
    hard().create_vector_map(t);
    EXPECT_EQ(entry(t, m), -7);
    EXPECT_TRUE(has_static(t, "Machine aa1 cannot be used: cannot meet the adapter requirement.\n"));
    EXPECT_TRUE(has_static(t, "1 machine cannot meet the adapter requirement.\n"));
    switch_adapter(m, "sn0", "sn_all", 3);
    checks().inform_changes(m);
    hard().create_vector_map(t);
    EXPECT_EQ(entry(t, m), 3);  // three windows, one per task
}

// A failure on a node other than the last only leaves that node's bit clear.
TEST_F(VectorMapTest, NodesThatDoNotFitOnlyClearTheirBit) {
    cmMachine* m = host("nd1", 2);
    StepSpec spec;
    spec.node_tasks = {4, 1};
    cmStep* s = step("nodes", spec);
    hard().create_vector_map(s);
    EXPECT_FALSE(bit(s, 0, m));
    EXPECT_TRUE(bit(s, 1, m));
    EXPECT_EQ(entry(s, m), 2);
}

TEST_F(VectorMapTest, ChangedMachinesAreEvaluatedAgainOthersReused) {
    cmMachine* a = host("ca", 4);
    cmMachine* b = host("cb", 4);
    cmMachine* c = host("cc", 4);
    cmStep* s = one_task("cache");
    hard().create_vector_map(s);
    EXPECT_EQ(evaluations(), 3);
    const int t = s->vectorMapTime;
    ASSERT_GT(t, 0);
    a->changed_time = t - 1;  // before the map: reused
    b->changed_time = t;      // at the map's time: evaluated again
    c->find_runclass("small")->max_count = 0;  // changed without telling
    hard().create_vector_map(s);
    EXPECT_EQ(evaluations(), 4);
    EXPECT_EQ(entry(s, c), 4);  // the stale result stands
    EXPECT_EQ(s->usableMachines, 3);
    checks().inform_changes(c);
    hard().create_vector_map(s);
    EXPECT_EQ(entry(s, c), -5);
    EXPECT_FALSE(bit(s, 0, c));
    EXPECT_EQ(s->usableMachines, 2);
    // A forced rebuild evaluates every machine.
    int64_t before = evaluations();
    s->vectorMapStale = 1;
    hard().create_vector_map(s);
    EXPECT_EQ(evaluations(), before + 3);
    EXPECT_EQ(s->vectorMapStale, 0);
}

TEST_F(VectorMapTest, UndeterminableRequirementsForceTheNextFullBuild) {
    host("ua", 4);
    host("ub", 4);
    cmStep* s = one_task("undet");
    node(s, 0)->requirements = "(NoSuchAttribute == 1)";
    hard().create_vector_map(s);
    EXPECT_EQ(s->vectorMapTime, 0);
    EXPECT_EQ(s->usableMachines, 0);
    EXPECT_TRUE(has_static(s, "2 machines cannot be used: REQUIREMENTS cannot be evaluated.\n")) << s->scheduleReasons.str();
    int64_t before = evaluations();
    node(s, 0)->requirements = "";
    hard().create_vector_map(s);
    EXPECT_EQ(evaluations(), before + 2);
    EXPECT_EQ(s->usableMachines, 2);
    EXPECT_GT(s->vectorMapTime, 0);
}

// Idle exclusive machines of one group: one evaluation serves them all and
// each member tests REQUIREMENTS; a pending member is evaluated alone.
TEST_F(VectorMapTest, GroupMembersShareOneEvaluation) {
    std::vector<cmMachine*> ms;
    for (const char* n : {"g1", "g2", "g3", "g4"}) ms.push_back(host(n, 4, "exclusive"));
    group(ms);
    cmStep* s = one_task("grp");
    node(s, 0)->requirements = "(Machine != \"g3\")";
    hard().create_vector_map(s);
    EXPECT_EQ(evaluations(), 1);
    EXPECT_EQ(entry(s, ms[0]), 4);
    EXPECT_EQ(entry(s, ms[1]), 4);
    EXPECT_EQ(entry(s, ms[2]), -9);
    EXPECT_EQ(entry(s, ms[3]), 4);
    EXPECT_FALSE(bit(s, 0, ms[2]));
    EXPECT_TRUE(bit(s, 0, ms[3]));
    EXPECT_EQ(s->usableMachines, 3);

    ms[1]->machineGroup()->setPending(ms[1]);
    s->vectorMapStale = 1;
    hard().create_vector_map(s);
    EXPECT_EQ(evaluations(), 3);
    EXPECT_EQ(s->usableMachines, 3);
    ms[1]->machineGroup()->unsetPending(ms[1]);

    // A host-list step never broadcasts.
    cmStep* h = one_task("hl");
    h->hostList = {string("g2")};
    node(h, 0)->hostlistIndex = 0;
    int64_t before = evaluations();
    hard().create_vector_map(h);
    EXPECT_EQ(evaluations(), before + 4);
    EXPECT_EQ(h->usableMachines, 1);
    EXPECT_TRUE(bit(h, 0, ms[1]));
    EXPECT_EQ(entry(h, ms[0]), 0);
}

// Groups without REQUIREMENTS: every member takes the evaluated result, and
// the texts count each member once (a refused group names its first
// member, a usable one adds its members' tasks).
TEST_F(VectorMapTest, AGroupResultCountsEveryMember) {
    std::vector<cmMachine*> refused, usable;
    for (const char* n : {"ri1", "ri2", "ri3"}) refused.push_back(host(n, 4, "interactive"));
    for (const char* n : {"ub1", "ub2", "ub3"}) usable.push_back(host(n, 4));
    group(refused);
    group(usable);
    cmStep* s = one_task("grpcount");
    hard().create_vector_map(s);
    EXPECT_EQ(evaluations(), 2);
    for (cmMachine* m : refused) {
        EXPECT_EQ(entry(s, m), -2) << m->name().str();
        EXPECT_FALSE(bit(s, 0, m)) << m->name().str();
    }
    for (cmMachine* m : usable) {
        EXPECT_EQ(entry(s, m), 4) << m->name().str();
        EXPECT_TRUE(bit(s, 0, m)) << m->name().str();
    }
    EXPECT_EQ(s->usableMachines, 3);
    const std::string want =
        "Minimum initiators needed: 1 per machine, 1 total.\n"
        "Machine ri1 cannot run a batch job.\n"
        "3 machines cannot run a batch job.\n"
        "3 machines can run at least 1 tasks per machine, 12 tasks total.\n";
    EXPECT_EQ(s->scheduleReasons.str(), want);
}

// The walk reaches machines by priority, then name: here the group's
// higher-numbered member first. Machines lock in number order, so it is not
// held while the others are (debug builds end at a lock out of order).
TEST_F(VectorMapTest, AGroupReachedAtItsHigherNumberedMemberLocksOneMachineAtATime) {
    std::vector<cmMachine*> ms;
    for (const char* n : {"zz1", "aa2"}) ms.push_back(host(n, 4));
    ASSERT_LT(ms[0]->machine_index, ms[1]->machine_index);
    group(ms);
    cmStep* s = one_task("order");
    hard().create_vector_map(s);
    EXPECT_EQ(evaluations(), 1);
    EXPECT_EQ(entry(s, ms[0]), 4);
    EXPECT_EQ(entry(s, ms[1]), 4);
    EXPECT_EQ(s->usableMachines, 2);
}

// A changed group member is evaluated again: a new result reaches the
// members not yet handled, the same result leaves them as they are.
TEST_F(VectorMapTest, ARebuiltGroupMemberPassesOnlyANewResult) {
    std::vector<cmMachine*> ms;
    for (const char* n : {"r1", "r2", "r3"}) ms.push_back(host(n, 4));
    group(ms);
    cmStep* s = one_task("regrp");
    hard().create_vector_map(s);
    ASSERT_EQ(evaluations(), 1);

    ms[1]->find_runclass("small")->max_count = 2;
    checks().inform_changes(ms[1]);
    hard().create_vector_map(s);
    EXPECT_EQ(evaluations(), 2);
    EXPECT_EQ(entry(s, ms[0]), 4);  // handled before the changed member: kept
    EXPECT_EQ(entry(s, ms[1]), 2);
    EXPECT_EQ(entry(s, ms[2]), 2);  // received the new result
    EXPECT_TRUE(bit(s, 0, ms[2]));
    EXPECT_EQ(s->usableMachines, 3);
    EXPECT_TRUE(has_static(s, "3 machines can run at least 1 tasks per machine, 8 tasks total.\n"))
        << s->scheduleReasons.str();

    checks().inform_changes(ms[1]);  // told of a change that changes nothing
    hard().create_vector_map(s);
    EXPECT_EQ(evaluations(), 3);
    EXPECT_EQ(entry(s, ms[2]), 2);
    EXPECT_TRUE(bit(s, 0, ms[2]));
    EXPECT_EQ(s->usableMachines, 3);
    EXPECT_TRUE(has_static(s, "3 machines can run at least 1 tasks per machine, 8 tasks total.\n"));

    // A member that changed as well receives the result even so.
    ms[2]->find_runclass("small")->max_count = 0;
    checks().inform_changes(ms[1]);
    checks().inform_changes(ms[2]);
    hard().create_vector_map(s);
    EXPECT_EQ(evaluations(), 4);
    EXPECT_EQ(entry(s, ms[2]), 2);  // the group's result, not its own
}

// The member a group is evaluated at fails REQUIREMENTS itself: only it
// takes the refusal, the others the evaluated result; so again after it
// changed.
TEST_F(VectorMapTest, TheEvaluatedMemberFailingRequirementsKeepsItsRefusalToItself) {
    std::vector<cmMachine*> ms;
    for (const char* n : {"fr1", "fr2", "fr3"}) ms.push_back(host(n, 4));
    group(ms);
    cmStep* s = one_task("ownreq");
    node(s, 0)->requirements = "(Machine != \"fr1\")";
    for (int build = 0; build < 2; ++build) {
        hard().create_vector_map(s);
        EXPECT_EQ(entry(s, ms[0]), -9) << build;
        EXPECT_FALSE(bit(s, 0, ms[0])) << build;
        EXPECT_EQ(entry(s, ms[1]), 4) << build;
        EXPECT_EQ(entry(s, ms[2]), 4) << build;
        EXPECT_TRUE(bit(s, 0, ms[2])) << build;
        EXPECT_EQ(s->usableMachines, 2) << build;
        EXPECT_TRUE(has_static(s, "Machine fr1 cannot be used: REQUIREMENTS not met.\n")) << s->scheduleReasons.str();
        checks().inform_changes(ms[0]);
    }
    EXPECT_EQ(evaluations(), 2);
}

// A rebuild after changes spread over several groups, one member each: a
// member that changes nothing leaves its group as it was, a new result
// reaches only the members after the changed one, and the unchanged
// machines are counted as before.
TEST_F(VectorMapTest, ARebuildAfterSpreadChangesTouchesOnlyTheChangedGroups) {
    std::vector<std::vector<cmMachine*>> groups(4);
    for (int g = 0; g < 4; ++g) {
        for (int k = 0; k < 5; ++k) {
            string name = string::format("sp%d_%d", g, k);
            groups[(size_t)g].push_back(host(name.c_str(), 4));
        }
        group(groups[(size_t)g]);
    }
    cmStep* s = one_task("spread");
    node(s, 0)->requirements = "(Machine != \"sp2_4\")";
    hard().create_vector_map(s);
    ASSERT_EQ(s->usableMachines, 19);
    ASSERT_EQ(evaluations(), 4);
    // Group 0: a member changes nothing; group 1: a middle member lowers
    // its class; group 2: its last member loses the class; group 3: none.
    checks().inform_changes(groups[0][3]);
    groups[1][2]->find_runclass("small")->max_count = 2;
    checks().inform_changes(groups[1][2]);
    groups[2][4]->find_runclass("small")->max_count = 0;
    checks().inform_changes(groups[2][4]);
    hard().create_vector_map(s);
    EXPECT_EQ(evaluations(), 7);

    const std::vector<std::vector<int>> want = {
        {4, 4, 4, 4, 4}, {4, 4, 2, 2, 2}, {4, 4, 4, 4, -5}, {4, 4, 4, 4, 4}};
    for (size_t g = 0; g < groups.size(); ++g)
        for (size_t k = 0; k < groups[g].size(); ++k) {
            cmMachine* m = groups[g][k];
            EXPECT_EQ(entry(s, m), want[g][k]) << m->name().str();
            EXPECT_EQ(bit(s, 0, m), want[g][k] > 0) << m->name().str();
        }
    EXPECT_EQ(s->usableMachines, 19);
    const std::string reasons = s->scheduleReasons.str();
    EXPECT_TRUE(has_static(s, "1 machine does not have enough initiators for class small.\n")) << reasons;
    EXPECT_FALSE(has_static(s, "REQUIREMENTS")) << reasons;
    EXPECT_TRUE(has_static(s, "19 machines can run at least 1 tasks per machine, 70 tasks total.\n")) << reasons;
}

TEST_F(VectorMapTest, ClusterTooSmallBuildsNoMap) {
    cmMachine* m = host("cs1", 4);
    cmStep* s = one_task("small");
    hard().create_vector_map(s);
    EXPECT_TRUE(bit(s, 0, m));
    s->userRec->maxjobs = 0;
    s->stepVars()->flags |= StepVars::SCALE_ACROSS;  // no exception at 0
    hard().create_vector_map(s);
    EXPECT_FALSE(bit(s, 0, m));
    EXPECT_EQ(s->usableMachines, 0);
    EXPECT_EQ(entry(s, m), 4);  // kept for a later build
    EXPECT_TRUE(has_static(s, "The total resources in the cluster is not enough to run this step.\n"));
    std::string msg = s->messagesCopy().str();
    EXPECT_NE(msg.find("maxjob = 0 for user alice\n"), std::string::npos) << msg;
}

// A build after one that found the cluster too small: the entries kept
// come back with their bits, and no step of the shape (another user's) is
// handed a map without them.
TEST_F(VectorMapTest, ABuildAfterTheClusterWasTooSmallGivesTheBitsBack) {
    SimulatedClock clock(1800000000);
    cmMachine* ms[] = {host("tb1", 4), host("tb2", 4), host("tb3", 4)};
    cmStep* s = one_task("tb");
    hard().create_vector_map(s);
    s->userRec->maxjobs = 0;
    clock.at(1800000010);
    hard().create_vector_map(s);
    ASSERT_EQ(s->usableMachines, 0);
    s->userRec->maxjobs = -1;
    clock.at(1800000020);
    checks().inform_changes(ms[0]);
    clock.at(1800000030);
    hard().create_vector_map(s);
    EXPECT_EQ(s->usableMachines, 3);
    for (cmMachine* m : ms) EXPECT_TRUE(bit(s, 0, m)) << m->name().str();
    StepSpec spec;
    spec.user = "bob";
    cmStep* other = step("tb_bob", spec);
    hard().create_vector_map(other);
    EXPECT_EQ(other->usableMachines, 3);
    for (cmMachine* m : ms) EXPECT_TRUE(bit(other, 0, m)) << m->name().str();
}

// Binding a step to a reservation makes its next build evaluate every
// machine again.
TEST_F(VectorMapTest, BindingToAReservationRebuildsTheMap) {
    host("br1", 4);
    host("br2", 4);
    cmStep* s = one_task("br");
    hard().create_vector_map(s);
    const int64_t before = evaluations();
    s->bindReservation(string("host.1.r"), 4);
    EXPECT_EQ(s->reservationId.str(), "host.1.r");
    EXPECT_EQ(s->reservationBinding, 4);
    EXPECT_GT(s->vectorMapStale, 0);
    hard().create_vector_map(s);
    EXPECT_EQ(evaluations(), before + 2);
    EXPECT_EQ(s->vectorMapStale, 0);
}

// Steps of one shape of two users, their maps built incrementally (and
// shared between them) over random machine changes and user limits: each
// build gives what a build of its own from nothing gives.
TEST_F(VectorMapTest, SharedAndIncrementalMapsAgreeWithOwnBuilds) {
    SimulatedClock clock(1800000000);
    std::mt19937 rng(9);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Units that change together: four machines alone, and a group of two
    // exclusive machines.
    std::vector<std::vector<cmMachine*>> units;
    for (const char* n : {"sr1", "sr2", "sr3", "sr4"}) units.push_back({host(n, 4)});
    units.push_back({host("sg1", 4, "exclusive"), host("sg2", 4, "exclusive")});
    group(units.back());
    std::vector<cmMachine*> all;
    for (auto& u : units) all.insert(all.end(), u.begin(), u.end());
    const char* users[] = {"alice", "bob"};
    std::vector<cmStep*> steps;
    for (int i = 0; i < 4; ++i) {
        StepSpec spec;
        spec.user = users[i % 2];
        steps.push_back(step(("sr_s" + std::to_string(i)).c_str(), spec));
    }
    time_t now = 1800000000;
    int compared = 0;
    for (int k = 0; k < 300; ++k) {
        SCOPED_TRACE(k);
        clock.at(now += 10);
        switch (pick(0, 2)) {
        case 0:
            user(users[pick(0, 1)])->maxjobs = pick(0, 1) ? -1 : 0;
            break;
        case 1: {
            const int count = pick(0, 2) * 2;  // class initiators 0, 2 or 4
            for (cmMachine* m : units[(size_t)pick(0, (int)units.size() - 1)]) {
                m->find_runclass("small")->max_count = count;
                checks().inform_changes(m);
            }
            break;
        }
        default: {
            cmStep* s = steps[(size_t)pick(0, (int)steps.size() - 1)];
            hard().create_vector_map(s);
            StepSpec spec;
            spec.user = s->userRec->name.c_str();
            cmStep* own = step(("sr_own" + std::to_string(k)).c_str(), spec);
            // A walk of its own: REQUIREMENTS that every machine meets make
            // a step that neither takes nor offers a shared map.
            node(own, 0)->requirements = "(Machine != \"nomachine\")";
            hard().create_vector_map(own);
            EXPECT_EQ(s->usableMachines, own->usableMachines);
            for (cmMachine* m : all) {
                EXPECT_EQ(bit(s, 0, m), bit(own, 0, m)) << m->name().str();
                if (own->usableMachines > 0) {
                    EXPECT_EQ(entry(s, m), entry(own, m)) << m->name().str();
                }
            }
            ++compared;
        }
        }
    }
    EXPECT_GT(compared, 50);
}

TEST_F(VectorMapTest, TaskGeometryStepHasOneVectorAndQualifiedSequences) {
    cmMachine* big = host("tgbig", 4);
    cmMachine* small = host("tgsmall", 1);
    StepSpec spec;
    spec.node_tasks = {3, 1};
    cmStep* s = step("tg", spec);
    s->taskGeometry = "{(0,1,2) (3)}";
    s->nodeOrder[0] = 0;  // the larger node first
    s->nodeOrder[1] = 1;
    hard().create_vector_map(s);
    EXPECT_TRUE(bit(s, 0, big));
    EXPECT_TRUE(bit(s, 0, small));
    EXPECT_EQ(s->nodeWorkVector[big->machine_index], 0);    // the 3-task node qualifies first
    EXPECT_EQ(s->nodeWorkVector[small->machine_index], 1);  // only the 1-task node fits
}

// A coscheduled step builds the map of every member of its set, in the
// job's order, and gives the caller back its read hold; a step of the job
// outside the set keeps no map.
TEST_F(VectorMapTest, CoscheduledStepBuildsTheMapOfEveryMember) {
    cmMachine* wide = host("cowide", 4);
    cmMachine* narrow = host("conarrow", 1);
    StepSpec two;
    two.node_tasks = {2};
    cmStep* first = step("cos", two);
    cmStep* alone = step("cos", two, jobs_.back());
    cmStep* second = one_task_in(jobs_.back());
    ASSERT_NE(first->id(), second->id());
    for (cmStep* s : {first, second}) s->stepVars()->flags |= StepVars::COSCHEDULE;

    first->stepLock().pr_promote("test");
    hard().create_vector_map(first);
    EXPECT_TRUE(first->stepLock().held_by_caller(Semaphore::Hold::Read)) << "the caller's hold is given back";
    EXPECT_FALSE(second->stepLock().held_by_caller(Semaphore::Hold::Write)) << "the member's lock is released";
    first->stepLock().v("test");

    EXPECT_EQ(entry(first, wide), 4);
    EXPECT_EQ(entry(first, narrow), SchedulerChecks::NO_CLASS_INITIATORS);  // needs 2, has 1
    EXPECT_TRUE(bit(first, 0, wide));
    EXPECT_FALSE(bit(first, 0, narrow));
    EXPECT_EQ(entry(second, wide), 4);
    EXPECT_EQ(entry(second, narrow), 1);
    EXPECT_TRUE(bit(second, 0, narrow));
    EXPECT_EQ(second->usableMachines, 2);
    EXPECT_GT(second->vectorMapTime, 0);
    EXPECT_EQ(alone->nodeMachineMaps.size(), 0);
    EXPECT_EQ(alone->vectorMapTime, 0);
}

// A second step of the same shape takes the first one's map whole: no
// machine is evaluated and entries, bits and texts are the same.
TEST_F(VectorMapTest, AStepOfTheSameShapeTakesTheMapOfTheFirst) {
    SimulatedClock clock(1800000000);
    auto [a, b, c] = three("sh");
    cmStep* first = one_task("sh1");
    hard().create_vector_map(first);
    ASSERT_EQ(evaluations(), 3);
    cmStep* second = one_task("sh2");
    hard().create_vector_map(second);
    EXPECT_EQ(evaluations(), 3);
    EXPECT_EQ(shared(), 1);
    for (cmMachine* m : {a, b, c}) {
        EXPECT_EQ(entry(second, m), entry(first, m)) << m->name().str();
        EXPECT_EQ(bit(second, 0, m), bit(first, 0, m)) << m->name().str();
    }
    EXPECT_EQ(entry(second, c), 2);
    EXPECT_EQ(second->scheduleReasons.str(), first->scheduleReasons.str());
    EXPECT_EQ(second->usableMachines, 2);
    EXPECT_GT(second->vectorMapTime, 0);
}

// Steps that differ in anything the map reads walk the machines themselves.
TEST_F(VectorMapTest, StepsOfAnotherShapeBuildTheirOwnMap) {
    SimulatedClock clock(1800000000);
    cmMachine* m = host("os_a", 4);
    consumable(m, "mem", 100);
    hard().create_vector_map(one_task("os0"));
    struct Case {
        const char* name;
        std::function<cmStep*()> make;
        int entry;
    };
    const Case cases[] = {
        {"two tasks a node", [&] { return one_task("os1", 2); }, 4},
        {"a consumable request",
         [&] {
             cmStep* s = one_task("os2");
             request(s, 0, "mem", 40);
             return s;
         },
         2},
        {"a second node",
         [&] {
             StepSpec spec;
             spec.node_tasks = {1, 1};
             return step("os3", spec);
         },
         4},
        {"REQUIREMENTS",
         [&] {
             cmStep* s = one_task("os4");
             node(s, 0)->requirements = "(Machine != \"os_a\")";
             return s;
         },
         -9},
        {"another class",
         [&] {
             StepSpec spec;
             spec.cls = "big";
             return step("os5", spec);
         },
         4},
    };
    for (const Case& k : cases) {
        const int64_t before = evaluations();
        cmStep* s = k.make();
        hard().create_vector_map(s);
        EXPECT_EQ(evaluations(), before + 1) << k.name;
        EXPECT_EQ(shared(), 0) << k.name;
        EXPECT_EQ(entry(s, m), k.entry) << k.name;
    }
}

// A machine that changes between two steps of one shape: the second step
// sees the change, a step that shares a table with another copies it
// before its own walk writes it.
TEST_F(VectorMapTest, AMachineChangeBetweenStepsOfOneShapeIsSeen) {
    SimulatedClock clock(1800000000);
    cmMachine* a = host("mc_a", 4);
    cmMachine* b = host("mc_b", 4);
    cmStep* first = one_task("mc1");
    hard().create_vector_map(first);
    clock.at(1800000010);
    a->find_runclass("small")->max_count = 0;
    checks().inform_changes(a);
    clock.at(1800000020);
    cmStep* second = one_task("mc2");
    hard().create_vector_map(second);
    EXPECT_EQ(shared(), 0);
    EXPECT_EQ(entry(second, a), -5);
    EXPECT_FALSE(bit(second, 0, a));
    EXPECT_EQ(entry(first, a), 4);  // not built again yet
    // The first step's map is older than the change: it takes the second's.
    hard().create_vector_map(first);
    EXPECT_EQ(shared(), 1);
    EXPECT_EQ(entry(first, a), -5);
    EXPECT_EQ(first->usableMachines, 1);
    EXPECT_EQ(first->scheduleReasons.str(), second->scheduleReasons.str());

    clock.at(1800000030);
    b->find_runclass("small")->max_count = 0;
    checks().inform_changes(b);
    clock.at(1800000040);
    const int64_t before = evaluations();
    hard().create_vector_map(first);
    EXPECT_EQ(evaluations(), before + 1);  // only the changed machine
    EXPECT_EQ(entry(first, b), -5);
    EXPECT_EQ(first->usableMachines, 0);
    EXPECT_EQ(entry(second, b), 4);  // its table was not written
    EXPECT_TRUE(bit(second, 0, b));
    EXPECT_EQ(second->usableMachines, 1);
}

// With a decision's result current, a fresh step that takes a shape's
// map keeps the machines' tasks as the walk would have stored them; a step
// with a map of its own walks, storing only the machines it looks at.
TEST_F(VectorMapTest, ADecisionsResultKeepsTheTasksOfATakenMap) {
    SimulatedClock clock(1800000000);
    auto [a, b, c] = three("dr");
    auto decide = [&](cmStep* s) {
        StepScheduleResult::setupScheduleResult(s);
        hard().create_vector_map(s);
        StepScheduleResult::transferScheduleResult(s);
        return s->scheduleResult();
    };
    cmStep* first = one_task("dr1");
    Ref<DecisionResult> walked = decide(first);
    Ref<DecisionResult> taken = decide(one_task("dr2"));
    EXPECT_EQ(shared(), 1);
    for (cmMachine* m : {a, b, c})
        EXPECT_EQ(taken->tasksMet(m->machine_index, 0), walked->tasksMet(m->machine_index, 0)) << m->name().str();
    EXPECT_EQ(taken->tasksMet(c->machine_index, 0), 2);
    EXPECT_FALSE(taken->tasksMet(b->machine_index, 0).has_value());

    clock.at(1800000010);
    a->find_runclass("small")->max_count = 0;
    checks().inform_changes(a);
    clock.at(1800000020);
    decide(one_task("dr3"));  // builds the shape's map again
    Ref<DecisionResult> own = decide(first);
    EXPECT_EQ(shared(), 1);
    EXPECT_EQ(entry(first, a), -5);
    EXPECT_FALSE(own->tasksMet(c->machine_index, 0).has_value()) << "reused, not looked at";
}

// The configuration read again ends the shapes' maps: a fresh step sees
// class initiators that came with it.
TEST_F(VectorMapTest, AConfigurationReadAgainEndsTheSharedMaps) {
    SimulatedClock clock(1800000000);
    cmMachine* m = host("cf_a", 4);
    hard().create_vector_map(one_task("cf1"));
    m->find_runclass("small")->max_count = 2;  // as the new configuration gives it
    ZvConfig::global_config_count.fetch_add(1);
    cmStep* s = one_task("cf2");
    hard().create_vector_map(s);
    EXPECT_EQ(shared(), 0);
    EXPECT_EQ(entry(s, m), 2);
}

// A reservation for every step that names one, as the map reads it.
class OneReservation : public PlannedReservation {
public:
    const string& reservation_id() const override { return id_; }
    int reservation_state() const override { return ACTIVE; }
    bool holds_machine_index(int) const override { return true; }
    int64_t start_time() const override { return kNow; }
    int64_t duration() const override { return 3600; }
    std::vector<cmMachine*> reserved_machines() const override { return {}; }

private:
    string id_{"host.1.r"};
};
class NamedReservations : public ReservationPlanning {
public:
    OneReservation* one = nullptr;
    Ref<PlannedReservation> current_reservation(cmStep* s) override {
        if (s->reservationId.empty()) return {};
        return Ref<PlannedReservation>(one, "test");
    }
};

// Steps in a reservation share the map of their shape; a step outside one
// does not take it: a provision_node=FULL machine refuses only that step.
TEST_F(VectorMapTest, StepsInAReservationShareAMapOfTheirOwn) {
    SimulatedClock clock(1800000000);
    host("rv_a", 4);
    cmMachine* full = host("rv_b", 4);
    full->set_provision_node(1);
    auto* r = new OneReservation;
    r->get_ref("test");
    NamedReservations reservations;
    reservations.one = r;
    {
        ScopedService<ReservationPlanning> held(&reservations);
        auto bound = [&](const char* job) {
            cmStep* s = one_task(job);
            // Bound as it was filed: no map to rebuild.
            s->bindReservation(string("host.1.r"), 4);
            s->vectorMapStale = 0;
            hard().create_vector_map(s);
            return s;
        };
        cmStep* first = bound("rv1");
        EXPECT_EQ(evaluations(), 2);
        cmStep* second = bound("rv2");
        EXPECT_EQ(evaluations(), 2);
        EXPECT_EQ(shared(), 1);
        EXPECT_EQ(entry(first, full), 4) << "not refused in its reservation";
        EXPECT_EQ(entry(second, full), 4);
        EXPECT_EQ(second->scheduleReasons.str(), first->scheduleReasons.str());
        cmStep* outside = one_task("rv0");
        hard().create_vector_map(outside);
        EXPECT_EQ(evaluations(), 4) << "its own walk";
        EXPECT_EQ(shared(), 1);
        EXPECT_TRUE(has_static(outside, "Step " + outside->id().str() + " cannot run on machine rv_b because it is a "
                                         "provision_node=FULL node.\n"))
            << outside->scheduleReasons.str();
        EXPECT_FALSE(has_static(first, "provision_node=FULL"));
    }
    r->rel_ref("test");
}

}  // namespace
}  // namespace schedtest
