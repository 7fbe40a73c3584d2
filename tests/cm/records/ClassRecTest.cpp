// Class, run-class, user, group and class-user records: their stanzas with
// the "default" fall-back, their limits, rules and counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "RecordsTestSupport.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/CoreTestSupport.h"

namespace {

using recordtest::load_config;

const char* const admin = R"(
default: type = user
    maxjobs = 8
    maxqueued = 20
    max_reservations = 2
alice: type = user
    maxjobs = 2
    maxidle = 4
    fair_shares = 10
default: type = group
    maxqueued = 30
physics: type = group
    maxjobs = 6
    max_total_tasks = 100
default: type = class
    max_total_tasks = 64
    user default {
        maxidle = 7
    }
batch: type = class
    maxjobs = 5
    max_top_dogs = 2
    node_selection_flag = true
    user alice {
        maxjobs = 1
        maxqueued = 3
    }
    user default {
        max_total_tasks = 16
    }
small: type = class
    maxjobs = 1
)";

const char* const config =
    "START_CLASS[batch] = (batch < 4) && (allclasses < 8) && (small < 1)\n"
    "START_CLASS_EXCLUDE[batch] = small\n"
    "PREEMPT_CLASS[batch] = ALL:vc { small }\n";

class ClassRecTest : public recordtest::RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        load_config(config, admin);
    }
    ClassRec* cls(const char* name) { return indexes().classPath().do_get(const_cast<char*>(name)); }
};

TEST_F(ClassRecTest, ClassLimitsFromItsStanzaOrTheDefault) {
    struct Case {
        const char* name;
        int maxjobs, max_total_tasks, stanza_flag, data_stage;
    } cases[] = {
        {"batch", 5, 64, 1, 0},       // its own, max_total_tasks from "default"
        {"nobody", -1, 64, 0, 0},     // no stanza: the "default" class stanza
        {"Data_Stage", -1, 64, 0, 1}, // the data-staging class, any case
    };
    for (const Case& c : cases) {
        ClassRec* r = cls(c.name);
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(r->name, c.name);
        EXPECT_EQ(r->maxjobs, c.maxjobs) << c.name;
        EXPECT_EQ(r->max_total_tasks, c.max_total_tasks) << c.name;
        EXPECT_EQ(r->stanza_flag(), c.stanza_flag != 0) << c.name;
        EXPECT_EQ(r->is_data_stage, c.data_stage) << c.name;
        EXPECT_EQ(r->cur_top_dogs, 0);
        EXPECT_EQ(r->steps_running.getReal(), 0);
        EXPECT_EQ(r->num_init_avail.getAmountConnotation(), AMOUNT_REMAINING);
        EXPECT_EQ(r->cur_total_tasks.getAmountConnotation(), AMOUNT_IN_USE);
    }
    EXPECT_EQ(cls("batch")->max_top_dogs, 2);
    // The index keeps one record per name, without references.
    EXPECT_EQ(cls("batch"), cls("batch"));
}

TEST_F(ClassRecTest, WithoutAnyClassStanzaTheBuiltInDefaultsApply) {
    coretest::LogCapture log;
    load_config("", "alice: type = user\n");
    ClassRec* r = cls("batch");
    EXPECT_EQ(r->maxjobs, -1);
    EXPECT_EQ(r->max_total_tasks, -1);
    EXPECT_TRUE(log.contains("ClassRec: Class stanza is NULL.\n"));
    UserRec u("bob");
    EXPECT_EQ(u.maxjobs, -1);
    EXPECT_TRUE(log.contains("UserRec: User stanza is NULL.\n"));
    GroupRec g("staff");
    EXPECT_EQ(g.maxqueued, -1);
    EXPECT_TRUE(log.contains("GroupRec: Group stanza is NULL.\n"));
    AuxClassRec* a = u.get_uclass(r);
    EXPECT_EQ(a->maxqueued, -1);
    EXPECT_TRUE(log.contains("Cannot find the class stanza in AuxClassRec::initialize.\n"));
    EXPECT_TRUE(log.contains("Cannot find the user substanza in AuxClassRec::initialize.\n"));
}

TEST_F(ClassRecTest, StartAndPreemptClassRules) {
    // "small" is not known yet when batch reads its rule.
    ClassRec* batch = cls("batch");
    ASSERT_NE(batch->start_class, nullptr);
    StartClassRec* r = batch->start_class;
    ASSERT_EQ(r->class_names.count(), 3);
    UiList<string>::cursor_t c = nullptr;
    EXPECT_EQ(*r->class_names.next(c), "batch");
    EXPECT_EQ(*r->class_names.next(c), "allclasses");
    EXPECT_EQ(*r->class_names.next(c), "small");
    UiList<ClassRec>::cursor_t cc = nullptr;
    EXPECT_EQ(r->classes.next(cc), nullptr);  // batch itself: being made, not yet filed
    EXPECT_EQ(r->classes.next(cc), nullptr);  // allclasses
    EXPECT_EQ(r->classes.next(cc), nullptr);  // small: unknown yet
    EXPECT_EQ(r->counts[0], 4);
    EXPECT_EQ(r->counts[1], 8);
    ASSERT_EQ(r->excluded_class_names.count(), 1);
    ASSERT_NE(batch->preempt_class, nullptr);
    EXPECT_EQ(batch->preempt_class->class_names.count(), 1);
    // Reading again after the classes exist resolves them.
    ClassRec* small = cls("small");
    EXPECT_EQ(small->start_class, nullptr);
    batch->readStartClass();
    cc = nullptr;
    EXPECT_EQ(batch->start_class->classes.next(cc), batch);
    batch->start_class->classes.next(cc);
    EXPECT_EQ(batch->start_class->classes.next(cc), small);
}

TEST_F(ClassRecTest, ReconfigRescansOnlyWhenTheSwitchChanges) {
    ClassRec* batch = cls("batch");
    ClassRec::set_scan_off(batch, nullptr, nullptr);
    ClassRec::reconfig(batch, nullptr, nullptr);
    EXPECT_FALSE(batch->rescan());
    std::string off = admin;
    off.replace(off.find("node_selection_flag = true"), 26, "node_selection_flag = false");
    load_config(config, off);
    ClassRec::reconfig(batch, nullptr, nullptr);
    EXPECT_TRUE(batch->rescan());
    EXPECT_FALSE(batch->stanza_flag());
    ClassRec::set_scan_off(batch, nullptr, nullptr);
    load_config(config, admin);
    ClassRec::reconfig(batch, nullptr, nullptr);
    EXPECT_TRUE(batch->rescan());
    EXPECT_TRUE(batch->stanza_flag());
}

// The fastpath-class and provision-job-class marks come from the stanza,
// at creation and again at each reconfiguration.
TEST_F(ClassRecTest, FastpathAndProvisionMarksFollowTheStanza) {
    ClassRec* small = cls("small");
    EXPECT_FALSE(small->fastpath_class);
    EXPECT_FALSE(small->provision_job_class);
    std::string marked = admin;
    marked.replace(marked.find("small: type = class\n"), 20,
                   "small: type = class\n    fastpath_class = true\n    provision_job_class = true\n");
    load_config(config, marked);
    ClassRec::reconfig(small, nullptr, nullptr);
    EXPECT_TRUE(small->fastpath_class);
    EXPECT_TRUE(small->provision_job_class);
    ClassRec fresh("small");
    EXPECT_TRUE(fresh.fastpath_class);
    load_config(config, admin);
    ClassRec::reconfig(small, nullptr, nullptr);
    EXPECT_FALSE(small->fastpath_class);
}

TEST_F(ClassRecTest, VisitorsRefuseWrongArguments) {
    ClassRec* batch = cls("batch");
    int x = 0;
    EXPECT_DEATH(ClassRec::reconfig(batch, &x, nullptr), "Invalid entry to ClassRec::reconfig");
    EXPECT_DEATH(ClassRec::set_scan_off(nullptr, nullptr, nullptr), "Invalid entry to ClassRec::set_scan_off");
    EXPECT_DEATH(ClassRec::scan(batch, nullptr, nullptr), "Invalid entry to ClassRec::scan");
}

TEST_F(ClassRecTest, RescanStampsQueuedSteps) {
    ClassRec* batch = cls("batch");
    cmStep s;
    s.setId("h.1.0");
    batch->queued_steps.insert(&s);
    batch->rescan_class();
    EXPECT_TRUE(batch->rescan());
    EXPECT_GT(s.arrivalMicros, 0);
    batch->queued_steps.remove(&s);
}

TEST_F(ClassRecTest, UserGroupAndClassUserLimits) {
    ClassRec* batch = cls("batch");
    ClassRec* small = cls("small");
    UserRec alice("alice");
    EXPECT_EQ(alice.maxjobs, 2);
    EXPECT_EQ(alice.maxqueued, 20);  // from "default"
    EXPECT_EQ(alice.maxidle, 4);
    EXPECT_EQ(alice.fair_shares, 10);
    EXPECT_EQ(alice.max_reservations, 2);
    UserRec zed("zed");  // no stanza: the "default" user stanza
    EXPECT_EQ(zed.maxjobs, 8);
    EXPECT_EQ(zed.maxidle, -1);
    GroupRec physics("physics");
    EXPECT_EQ(physics.maxjobs, 6);
    EXPECT_EQ(physics.max_total_tasks, 100);
    EXPECT_EQ(physics.maxqueued, 30);
    // Class-user: the user's own sub-stanza, else the class's "default"
    // one; a class without a stanza looks in the "default" class stanza.
    // A keyword a sub-stanza leaves out comes from the "default" ones.
    struct Case {
        UserRec* user;
        ClassRec* cls;
        int maxjobs, maxqueued, maxidle, max_total_tasks;
    } cases[] = {
        {&alice, batch, 1, 3, 7, 16},
        {&zed, batch, -1, -1, 7, 16},
        {&alice, small, -1, -1, -1, -1},
        {&alice, cls("nobody"), -1, -1, 7, -1},
    };
    for (const Case& c : cases) {
        AuxClassRec* a = c.user->get_uclass(c.cls);
        EXPECT_EQ(a->user, c.user);
        EXPECT_EQ(a->class_rec, c.cls);
        EXPECT_EQ(a->maxjobs, c.maxjobs) << c.user->name << " " << c.cls->name;
        EXPECT_EQ(a->maxqueued, c.maxqueued) << c.user->name << " " << c.cls->name;
        EXPECT_EQ(a->maxidle, c.maxidle) << c.user->name << " " << c.cls->name;
        EXPECT_EQ(a->max_total_tasks, c.max_total_tasks) << c.user->name << " " << c.cls->name;
        EXPECT_EQ(c.user->get_uclass(c.cls), a);
    }
    // A class-group record never limits anything.
    AuxClassRec* g = physics.get_gclass(batch);
    EXPECT_EQ(g->user, nullptr);
    EXPECT_EQ(g->maxjobs, -1);
    EXPECT_EQ(g->maxqueued, -1);
    EXPECT_EQ(physics.get_gclass(batch), g);
}

TEST_F(ClassRecTest, RecordsLogTheirReservationAndFairShareLimits) {
    coretest::LogCapture log(D_RESERVATION | D_FAIRSHARE | D_FULLDEBUG);
    UserRec off("alice");
    EXPECT_FALSE(log.contains("FAIRSHARE:"));
    load_config(std::string(config) + "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\n", admin);
    UserRec on("alice");
    GroupRec g("physics");
    EXPECT_TRUE(log.contains("UserRec::UserRec for user alice, max_total_tasks = -1\n"));
    EXPECT_TRUE(log.contains("RES: UserRec alice: max_reservations = 2, max_reservation_duration = -1, "
                             "max_reservation_expiration = -1 seconds\n"));
    EXPECT_TRUE(log.contains("FAIRSHARE: UserRec alice: fair_shares = 10\n"));
    EXPECT_TRUE(log.contains("FAIRSHARE: GroupRec physics, fair_shares = 0\n"));
    EXPECT_TRUE(log.contains("GroupRec::GroupRec for group physics, max_total_tasks = 100\n"));
}

TEST_F(ClassRecTest, ClassUserCountsLogTheirChanges) {
    coretest::LogCapture log(D_QUEUE);
    UserRec alice("alice");
    AuxClassRec* a = alice.get_uclass(cls("batch"));
    a->incrementStepsQueued();
    a->incrementStepsQueued();
    a->decrementStepsQueued();
    a->incrementDependentStepsQueued();
    EXPECT_EQ(a->stepsQueued(), 1);
    EXPECT_EQ(a->dependentStepsQueued(), 1);
    EXPECT_TRUE(log.contains("class-user batch-alice steps_queued incremented to 2.\n"));
    EXPECT_TRUE(log.contains("class-user batch-alice steps_queued decremented to 1.\n"));
    EXPECT_TRUE(log.contains("class-user batch-alice dependent_steps_queued incremented to 1.\n"));
}

TEST_F(ClassRecTest, ReconfigRefreshesUserAndClassUserLimits) {
    coretest::LogCapture log;
    UserRec alice("alice");
    AuxClassRec* a = alice.get_uclass(cls("batch"));
    std::string changed = admin;
    changed.replace(changed.find("maxjobs = 2"), 11, "maxjobs = 9");
    changed.replace(changed.find("maxqueued = 3\n"), 13, "maxqueued = 5");
    load_config(config, changed);
    alice.reconfig();
    EXPECT_EQ(alice.maxjobs, 9);
    EXPECT_EQ(a->maxqueued, 5);
    EXPECT_TRUE(log.contains(
        "reconfig:: UserRec alice, max_steps_queued=20, max_steps_idle=4, max_steps_running=9, max_total_tasks=-1\n"));
    EXPECT_TRUE(log.contains("reconfig:: AuxClassRec user alice class batch, max_steps_queued=5"));
}

// A run class with 2 initiators on a machine with 3 free ones: charging one
// task lowers only the free initiators; the last free one also the free
// machines, and only where it became 0.
TEST_F(ClassRecTest, RunClassCarriesInitiatorChangesIntoItsClass) {
    virtual_spaces().reset(3);
    ClassRec* batch = cls("batch");
    batch->num_node_avail.setReal(10);
    batch->num_init_avail.setReal(20);
    RunClassRec rc(batch);
    rc.max_count = 2;
    auto vec = [](std::initializer_list<int> v) {
        Vector<int> out(0, 5);
        for (int x : v) out.insert(x);
        return out;
    };
    rc.count.increaseRequirement(1);
    rc.decreaseRealResourcesByRequirements(vec({3, 3, 3, 3}), vec({2, 2, 2, 2}));
    EXPECT_EQ(rc.count.getReal(), 1);
    EXPECT_EQ(batch->num_init_avail.getReal(), 19);
    EXPECT_EQ(batch->num_node_avail.getReal(), 10);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(batch->num_init_avail.getVirtual(s), 19);
    // The class's last initiator, and in space 2 the machine is full.
    rc.decreaseRealResourcesByRequirements(vec({2, 2, 2, 0}), vec({1, 1, 1, 0}));
    EXPECT_EQ(batch->num_node_avail.getReal(), 9);
    EXPECT_EQ(batch->num_node_avail.getVirtual(0), 9);
    EXPECT_EQ(batch->num_node_avail.getVirtual(2), 10);  // was already 0 there
    EXPECT_EQ(batch->num_init_avail.getVirtual(2), 19);
    // Giving planned use back in the planning range.
    virtual_spaces().setRange(1, 2);
    rc.increaseVirtualResourcesByRequirements(vec({1, 1}), vec({2, 2}));
    EXPECT_EQ(batch->num_node_avail.getVirtual(1), 10);
    EXPECT_EQ(batch->num_init_avail.getVirtual(1), 19);
    virtual_spaces().reset(1);
}

// More spaces than a run class keeps in place, and a machine row shorter
// than the timeline: a space the row leaves out has no free initiator, so
// there the class loses all it had free on the machine, and the machine.
TEST_F(ClassRecTest, ALongTimelineAndAShortMachineRow) {
    virtual_spaces().reset(20);
    ClassRec* batch = cls("batch");
    batch->num_node_avail.setReal(10);
    batch->num_init_avail.setReal(50);
    RunClassRec rc(batch);
    rc.max_count = 4;
    Vector<int> before(0, 5), after(0, 5);
    for (int k = 0; k < 21; ++k) before.insert(3);  // the real value and V0..V19
    for (int k = 0; k < 10; ++k) after.insert(2);   // the real value and V0..V8
    rc.count.increaseRequirement(1);
    rc.decreaseRealResourcesByRequirements(before, after);
    EXPECT_EQ(rc.count.getReal(), 1);
    EXPECT_EQ(batch->num_init_avail.getReal(), 49);
    EXPECT_EQ(batch->num_node_avail.getReal(), 10);
    for (int s = 0; s < 20; ++s) {
        EXPECT_EQ(rc.count.getVirtual(s), 1) << "V" << s;
        EXPECT_EQ(batch->num_init_avail.getVirtual(s), s < 9 ? 49 : 47) << "V" << s;
        EXPECT_EQ(batch->num_node_avail.getVirtual(s), s < 9 ? 10 : 9) << "V" << s;
    }
    virtual_spaces().reset(1);
}

// A run class of another class than the step's keeps its count, but its
// class still loses what the machine's free initiators lost below the
// class's own free count: in the real value and every space, or over the
// planning range, and back again.
TEST_F(ClassRecTest, AnotherClassLosesOnlyTheMachinesInitiators) {
    virtual_spaces().reset(2);
    auto vec = [](std::initializer_list<int> v) {
        Vector<int> out(0, 5);
        for (int x : v) out.insert(x);
        return out;
    };
    struct {
        int machine_before, machine_after;  // the machine's free initiators, in every value
        int node_drop, init_drop;           // of the class's free machines and initiators
    } rows[] = {
        {3, 2, 0, 0},  // the class's 2 free stay within the machine's
        {2, 1, 0, 1},  // the machine's free fall below the class's
        {1, 0, 1, 1},  // the machine's last free initiator
        {0, 0, 0, 0},  // nothing free, nothing moves
    };
    for (auto& r : rows) {
        ClassRec* other = cls("other");
        other->num_node_avail.setReal(10);
        other->num_init_avail.setReal(20);
        RunClassRec rc(other);
        rc.max_count = 2;
        const int b = r.machine_before, a = r.machine_after;
        rc.decreaseRealResourcesByRequirements(vec({b, b, b}), vec({a, a, a}));
        EXPECT_EQ(rc.count.getReal(), 0) << b;
        EXPECT_EQ(rc.count.getVirtual(1), 0) << b;
        EXPECT_EQ(other->num_node_avail.getReal(), 10 - r.node_drop) << b;
        EXPECT_EQ(other->num_init_avail.getReal(), 20 - r.init_drop) << b;
        for (int sp = 0; sp < 2; ++sp) {
            EXPECT_EQ(other->num_node_avail.getVirtual(sp), 10 - r.node_drop) << b << " V" << sp;
            EXPECT_EQ(other->num_init_avail.getVirtual(sp), 20 - r.init_drop) << b << " V" << sp;
        }
        // The planned form over V1 alone, then given back.
        virtual_spaces().setRange(1, 1);
        rc.decreaseVirtualResourcesByRequirements(vec({b}), vec({a}));
        EXPECT_EQ(other->num_init_avail.getVirtual(1), 20 - 2 * r.init_drop) << b;
        EXPECT_EQ(other->num_node_avail.getVirtual(1), 10 - 2 * r.node_drop) << b;
        EXPECT_EQ(other->num_init_avail.getVirtual(0), 20 - r.init_drop) << b << ": V0 is outside the range";
        rc.increaseVirtualResourcesByRequirements(vec({a}), vec({b}));
        EXPECT_EQ(other->num_init_avail.getVirtual(1), 20 - r.init_drop) << b;
        EXPECT_EQ(other->num_node_avail.getVirtual(1), 10 - r.node_drop) << b;
        EXPECT_EQ(rc.count.getVirtual(1), 0) << b;
        virtual_spaces().setRange(0, 1);
    }
    virtual_spaces().reset(1);
}

}  // namespace

namespace {
// The class's loss in the real value (k 0) or space k - 1 as a machine's
// free initiators go from p0 to p1 while the run class's count c0 becomes c1
// (a row shorter than the timeline has no free initiator past its end).
struct Loss {
    int drop;
    bool gone;
};
Loss loss_at(int max_count, int c0, int c1, const std::vector<int>& p0, const std::vector<int>& p1, size_t k) {
    const int was = std::min(max_count - c0, k < p0.size() ? p0[k] : 0);
    const int now = std::min(max_count - c1, k < p1.size() ? p1[k] : 0);
    return {std::max(was - now, 0), was > 0 && now <= 0};
}
}  // namespace

// Random counts, limits, requirements and machine rows over timelines short
// and long (kept in place or not): the class's free machines and initiators
// lose, in the real value and in each space, exactly what that value's own
// loss is, and the count takes its requirement everywhere.
TEST_F(ClassRecTest, RealChargeOfARunClassMatchesEachValuesOwnLoss) {
    std::mt19937 rng(20261229);
    ClassRec* batch = cls("batch");
    for (int round = 0; round < 400; ++round) {
        const int spaces = 1 + (int)(rng() % 18);
        virtual_spaces().reset(spaces);
        const int n = spaces + 1;  // the real value, then V0 .. last
        batch->num_node_avail.setReal(100);
        batch->num_init_avail.setReal(100);
        RunClassRec rc(rng() % 8 ? batch : nullptr);
        rc.max_count = (int)(rng() % 5);
        rc.count.setReal((int)(rng() % 3));
        std::vector<int> c0(n);
        c0[0] = rc.count.getReal();
        for (int s = 0; s < spaces; ++s) {
            if (rng() % 3 == 0) rc.count.increaseVirtual((int)(rng() % 3), s, s);
            c0[s + 1] = rc.count.getVirtual(s);
        }
        const int req = (int)(rng() % 4) - 1;  // a negative one requires nothing
        rc.count.increaseRequirement(req);
        // Rows mostly alike over the timeline, so that both forms of the
        // charge are taken: one loss everywhere, or a loss by value.
        std::vector<int> p0, p1;
        const int b = (int)(rng() % 5), a = std::max(0, b - (int)(rng() % 3));
        const int len0 = rng() % 4 ? n : (int)(rng() % (n + 2)), len1 = rng() % 4 ? n : (int)(rng() % (n + 2));
        for (int k = 0; k < len0; ++k) p0.push_back(rng() % 6 ? b : (int)(rng() % 5));
        for (int k = 0; k < len1; ++k) p1.push_back(rng() % 6 ? a : (int)(rng() % 5));
        Vector<int> v0(0, 5), v1(0, 5);
        for (int x : p0) v0.insert(x);
        for (int x : p1) v1.insert(x);
        rc.decreaseRealResourcesByRequirements(v0, v1);
        const int took = std::max(req, 0);
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << spaces << " spaces");
        EXPECT_EQ(rc.count.getReal(), c0[0] + took);
        for (int s = 0; s < spaces; ++s) EXPECT_EQ(rc.count.getVirtual(s), c0[s + 1] + took) << "V" << s;
        if (!rc.class_rec) {
            EXPECT_EQ(batch->num_init_avail.getReal(), 100);
            continue;
        }
        auto expect = [&](int k, int node, int init) {
            const Loss l = loss_at(rc.max_count, c0[k], c0[k] + took, p0, p1, (size_t)k);
            EXPECT_EQ(node, 100 - (l.gone ? 1 : 0)) << "value " << k;
            EXPECT_EQ(init, 100 - l.drop) << "value " << k;
        };
        expect(0, batch->num_node_avail.getReal(), batch->num_init_avail.getReal());
        for (int s = 0; s < spaces; ++s)
            expect(s + 1, batch->num_node_avail.getVirtual(s), batch->num_init_avail.getVirtual(s));
    }
    virtual_spaces().reset(1);
}
