// A machine that rejected a step is kept from that step, and only that
// step, while the reject queue holds the entry: node selection's machine
// tests refuse it, other machines and other steps are not touched, and it
// is offered again once the entry is processed.
#include "EligibilityTestSupport.h"
#include "cm/daemon/TimedQueues.h"

namespace schedtest {
namespace {

class RejectedMachineTest : public EligibilityTest {
protected:
    void SetUp() override {
        EligibilityTest::SetUp();
        // The entries stay until the test processes them.
        daemon_->timed.rejectqueue.set_delay(3600);
    }
    cmStep* waiting(const char* job) {
        StepSpec spec;
        return step(job, spec);
    }
    // Files the machine's rejection of the step as a report does.
    RejectedStepMach* reject(cmStep* s, cmMachine* m) {
        Ref<RejectedStepMach> r(new RejectedStepMach(s, m), "test");
        EXPECT_EQ(daemon_->timed.rejectqueue.reject(r.get()), 1);
        return r.get();  // the queue holds it
    }
    // Whether each test of node selection would offer the machine to the
    // step: the machine check, the free slots and the resource check.
    struct Offer {
        int check, slots, resources;
    };
    Offer offer(cmStep* s, cmMachine* m) {
        SchedulingReasons::reasons.clear();
        int slots = -1;
        return {checks().check_machine(s, m, false),
                checks().get_free_machine_slots(s, node(s, 0), on(m).get(), slots, false),
                checks().check_resources(node(s, 0), on(m).get(), false)};
    }
    static bool refused(const Offer& o) { return o.check == -1 && o.slots == -2 && o.resources == -2; }
    static bool offered(const Offer& o) { return o.check == 0 && o.slots == 0 && o.resources == 0; }
};

TEST_F(RejectedMachineTest, ARejectedStepIsNotOfferedThatMachineWhileTheEntryLasts) {
    cmMachine* rejecting = host("rj1");
    cmMachine* other = host("rj2");
    cmStep* s = waiting("a");
    cmStep* sibling = waiting("b");
    ASSERT_TRUE(offered(offer(s, rejecting)));

    RejectedStepMach* r = reject(s, rejecting);
    EXPECT_TRUE(refused(offer(s, rejecting)));
    EXPECT_TRUE(has_reason("\tStep " + s->id().str() + " was recently rejected by machine rj1\n")) << reasons();
    EXPECT_TRUE(offered(offer(s, other))) << reasons();
    EXPECT_TRUE(offered(offer(sibling, rejecting))) << reasons();

    // A second machine's rejection is its own entry; the first stays.
    RejectedStepMach* r2 = reject(s, other);
    EXPECT_TRUE(refused(offer(s, other)));
    r->get_ref("test");
    daemon_->timed.rejectqueue.process(r);
    r->rel_ref("test");
    EXPECT_TRUE(offered(offer(s, rejecting))) << reasons();
    EXPECT_TRUE(refused(offer(s, other)));
    r2->get_ref("test");
    daemon_->timed.rejectqueue.process(r2);
    r2->rel_ref("test");
    EXPECT_TRUE(offered(offer(s, other))) << reasons();
    EXPECT_EQ(daemon_->timed.rejectqueue.count(), 0);
}

}  // namespace
}  // namespace schedtest
