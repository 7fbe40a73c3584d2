// Reservations on a machine: the reservation path, the verdicts for a
// window and for a starting reservation, and steps bound to reservations.
#include <gtest/gtest.h>

#include "MachineTestSupport.h"
#include "cm/machines/MachineReservation.h"
#include "cm/records/cmStep.h"
#include "util/VirtualSpaces.h"

namespace {

// A reservation reduced to an id, a fixed state and a bit set of machine numbers. A test makes it
// hold a machine by setting that machine's machine_index in bits.
class TestReservation : public MachineReservation {
public:
    TestReservation(const char* id, int state = WAITING) : id_(id), state_(state) {}
    const string& reservation_id() const override { return id_; }
    int reservation_state() const override { return state_; }
    bool holds_machine_index(int index) const override { return bits.test(index); }
    BitArray bits;

private:
    string id_;
    int state_;
};

// One idle machine whose startd runs, with no steps at first. Each test adds what it needs through
// run(), and TearDown gives back the reference held on each step before dropping the machine.
class MachineReservationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mtest::load_config();
        virtual_spaces().reset(1);
        m = mtest::make_machine("resm1");
        m->set_startd_state("Idle");
        m->set_startd_runs_here(1);
    }
    void TearDown() override {
        for (cmStep* s : steps) s->rel_ref("test");
        mtest::drop_machine(m);
    }
    // Puts a step on the machine as if it were running there until end. An empty reservation
    // leaves the step unbound; otherwise it names the reservation, possibly with an occurrence
    // number. The queue is changed under the machine's lock.
    cmStep* run(const char* id, const char* reservation, int preemptable, int end) {
        cmStep* s = new cmStep;
        s->get_ref("test");
        s->setId(id);
        s->reservationId = reservation;
        s->preemptable = preemptable;
        s->expectedEndTime = end;
        MachineLock l(m, "test");
        m->steps_on_machine.do_enqueue(s, const_cast<char*>(s->id().c_str()));
        steps.push_back(s);
        return s;
    }
    cmMachine* m = nullptr;
    std::vector<cmStep*> steps;
};

// Without steps the latest end time is 0, so no window can overlap one.
TEST_F(MachineReservationsTest, MachineWithoutStepsIsFree) {
    EXPECT_EQ(m->runningStepsEndtime(ALL_STEPS, nullptr), 0);
    EXPECT_EQ(m->availableForReservation(100, 200, nullptr, RES_FREE), RES_FREE);
    EXPECT_EQ(m->res_prio, RES_FREE);
    EXPECT_EQ(m->prepareForReservationUse(), RES_AVAILABLE);
    EXPECT_FALSE(m->runningBoundSteps("r1"));
}

// The step ends at 500: a window from 600 to 700 starts after it and is free, while one from 100
// to 700 meets it, although the step is preemptable.
TEST_F(MachineReservationsTest, WindowVerdicts) {
    run("h.1.0", "", 1, 500);
    EXPECT_EQ(m->availableForReservation(600, 700, nullptr, RES_FREE), RES_FREE);
    EXPECT_EQ(m->availableForReservation(100, 700, nullptr, RES_FREE), RES_OVERLAP_RUNNING_STEPS);
    // Without the "high" reservation priority an administrator gets no more.
    EXPECT_EQ(m->availableForReservation(100, 700, nullptr, RES_ADMIN_ONLY), RES_OVERLAP_RUNNING_STEPS);
    // Another reservation uses the machine: overlap even when otherwise free.
    m->reservation_use.increaseReal(1);
    EXPECT_EQ(m->availableForReservation(600, 700, nullptr, RES_FREE), RES_OVERLAP_RESERVATION);
    m->reservation_use.decreaseReal(1);
    TestReservation* existing = new TestReservation("r9");
    existing->get_ref("test");
    // Marks the machine as held by this reservation, which is what makes the next call set
    // res_already_reserved.
    existing->bits.set(m->machine_index);
    EXPECT_EQ(m->availableForReservation(600, 700, existing, RES_FREE), RES_FREE);
    EXPECT_EQ(m->res_already_reserved, 1);
    // The next test, for a reservation that does not hold the machine, starts afresh.
    EXPECT_EQ(m->availableForReservation(600, 700, nullptr, RES_FREE), RES_FREE);
    EXPECT_EQ(m->res_already_reserved, 0);
    existing->rel_ref("test");
}

// One step is bound to occurrence 3 and ends at 900, the other is unbound and ends at 400. Passing
// r leaves its own step out, so the latest end drops from 900 to 400; the step that remains is
// preemptable, so asking for nonpreemptable ones gives 0.
TEST_F(MachineReservationsTest, StepsBoundToAnOccurrence) {
    TestReservation* r = new TestReservation("c1.3.r");
    r->get_ref("test");
    run("h.2.0", "c1.3.r.3", 0, 900);
    run("h.3.0", "", 1, 400);
    EXPECT_EQ(m->runningStepsEndtime(ALL_STEPS, nullptr), 900);
    EXPECT_EQ(m->runningStepsEndtime(ALL_STEPS, r), 400);
    EXPECT_EQ(m->runningStepsEndtime(NONPREEMPTABLE_STEPS, r), 0);
    EXPECT_TRUE(m->runningBoundSteps("c1.3.r"));
    // The step is bound to occurrence 3, but occurrence 7 matches too, because the comparison
    // ignores the occurrence number.
    EXPECT_TRUE(m->runningBoundSteps("c1.3.r.7"));
    EXPECT_FALSE(m->runningBoundSteps("c2.1.r"));
    EXPECT_EQ(cut_occurrence_id("c1.3.r.3"), "c1.3.r");
    // An id that carries no occurrence number comes back unchanged.
    EXPECT_EQ(cut_occurrence_id("c1.3.r"), "c1.3.r");
    r->rel_ref("test");
}

// The startd's state is judged before the steps, and a startd that does not run here counts as
// down even if its last state was Idle.
TEST_F(MachineReservationsTest, StartingReservationVerdicts) {
    struct Case {
        const char* state;
        int runs_here;
        int want;
    } cases[] = {{"Drain", 1, RES_STARTD_DRAINING}, {"Down", 1, RES_STARTD_DOWN},  {"Suspend", 1, RES_STARTD_SUSPENDED},
                 {"Flush", 1, RES_STARTD_FLUSHED},  {"Idle", 0, RES_STARTD_DOWN}, {"Idle", 1, RES_AVAILABLE}};
    run("h.4.0", "", 0, 100);  // nonpreemptable, but the state decides first
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        m->set_startd_state(c.state);
        m->set_startd_runs_here(c.runs_here);
        // The last row passes the state checks, so the nonpreemptable step queued above decides
        // its verdict.
        int want = c.want == RES_AVAILABLE ? RES_NONPREEMPTABLE_STEP : c.want;
        EXPECT_EQ(m->prepareForReservationUse(), want);
    }
    run("h.5.0", "r1", 0, 100);  // bound steps are passed over
    run("h.6.0", "", 0, 100);
    EXPECT_EQ(m->prepareForReservationUse(), RES_NONPREEMPTABLE_STEP);
}

// The path holds one reference for each reservation on it: with the test's own that makes 2,
// however often it is added. Adding null changes nothing, requeueing takes no further reference,
// and a second removal gives none back.
TEST_F(MachineReservationsTest, ReservationPathKeepsOneEntryEach) {
    TestReservation* a = new TestReservation("rb");
    TestReservation* b = new TestReservation("ra");
    a->get_ref("test");
    b->get_ref("test");
    m->addReservation(a);
    m->addReservation(a);
    m->addReservation(b);
    m->addReservation(nullptr);
    EXPECT_EQ(a->display_ref(), 2);
    // The list comes out as ra, rb although rb was added first.
    EXPECT_EQ(m->build_reservation_list(), (std::vector<string>{"ra", "rb"}));
    m->requeueReservation(a);
    EXPECT_EQ(a->display_ref(), 2);
    m->removeReservation(a);
    m->removeReservation(a);
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(m->build_reservation_list(), (std::vector<string>{"ra"}));
    a->rel_ref("test");
    b->rel_ref("test");  // the machine still holds b; it gives it back when it goes
}

// Stands in for the reservation services with one active reservation, on resm1, and three resource
// allocations named by their space.
struct Services : MachineReservationServices {
    string active_reservation_of(const string& machine) override { return machine == "resm1" ? "act1" : ""; }
    int resource_allocation_count() override { return 3; }
    string reservation_allocation_at(int space) override { return string::format("alloc%d", space); }
};

// Space 0 is answered with the machine's active reservation, a higher one with the allocation
// listed for it. A negative space, or one past the three allocations, gives an empty id.
TEST_F(MachineReservationsTest, OverlapReservationBySpace) {
    EXPECT_EQ(m->getOverlapReservationID(0), "");  // no services installed
    Services s;
    install_machine_reservation_services(&s);
    virtual_spaces().reset(5);
    EXPECT_EQ(m->getOverlapReservationID(-1), "");
    EXPECT_EQ(m->getOverlapReservationID(0), "act1");
    EXPECT_EQ(m->getOverlapReservationID(2), "alloc2");
    EXPECT_EQ(m->getOverlapReservationID(4), "");  // more than the allocations listed
    // The installed pointer refers to a local object, so it is taken out before that object goes;
    // the space count returns to 1 as SetUp left it.
    install_machine_reservation_services(nullptr);
    virtual_spaces().reset(1);
}

}  // namespace
