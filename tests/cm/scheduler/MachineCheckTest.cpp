/*
 * Runs check_machine on machines and steps built by the fixture, and compares both its answer and
 * the text of the reasons it leaves. The answer is 0 when the machine can serve the step, -1 when
 * it is refused, and 1 when the refusal comes from an "sn_single" adapter requirement. Reasons
 * collect in the shared SchedulingReasons::reasons, so a test that compares the whole text must
 * clear it between checks. The class start limits are read by a direct call to
 * getStartClassConstraints, and a derived fixture repeats the image-size tests under another
 * paging configuration.
 */
#include "EligibilityTestSupport.h"
#include "cm/daemon/TimedQueues.h"

namespace schedtest {
namespace {

class MachineCheckTest : public EligibilityTest {
protected:
    cmStep* plain(const char* job, int node_usage = Step::SHARED) {
        StepSpec spec;
        spec.node_usage = node_usage;
        return step(job, spec);
    }
    std::string sid(cmStep* s) { return s->id().str(); }
};

// The mode alone refuses nothing: the idle machine answers 0, and the same step gets -1 once one
// step is counted as running.
TEST_F(MachineCheckTest, ExclusiveMachineRefusesWhileAStepRuns) {
    cmMachine* m = host("ex1", 4, "exclusive");
    cmStep* s = plain("a");
    EXPECT_EQ(checks().check_machine(s, m, false), 0);
    m->steps_running.setReal(1);
    EXPECT_EQ(checks().check_machine(s, m, false), -1);
    EXPECT_EQ(reasons(), "Machine ex1 is running steps. It could not run more because of its exclusive mode.\n");
}

TEST_F(MachineCheckTest, NotSharedStepRefusesAMachineWithARunningStep) {
    cmMachine* m = host("ns1");
    m->steps_running.setReal(1);
    // One running step does not stop a shared step on this machine, so the refusals below come
    // from the usage the step asks for.
    EXPECT_EQ(checks().check_machine(plain("shared"), m, false), 0);
    for (int usage : {Step::NOT_SHARED, Step::SLICE_NOT_SHARED}) {
        SchedulingReasons::reasons.clear();
        EXPECT_EQ(checks().check_machine(plain("ns", usage), m, false), -1);
        EXPECT_EQ(reasons(), "Machine ns1 is running steps. This step asks for not shared nodes.\n");
    }
}

// The first failing availability test ends that group of tests.
TEST_F(MachineCheckTest, AvailabilityTestsInOrder) {
    cmMachine* m = host("av1");
    cmStep* s = plain("a");
    // Both faults are set together. The exact text shows that the pending update is tested before
    // exclusive use, and clearing the flag then uncovers the second reason.
    m->flags |= cmMachine::serverpath_update_pending;
    m->exclusive_use.setReal(1);
    EXPECT_EQ(checks().check_machine(s, m, false), -1);
    EXPECT_EQ(reasons(), "Machine av1 is no longer available.\n");
    m->flags &= ~cmMachine::serverpath_update_pending;
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(checks().check_machine(s, m, false), -1);
    EXPECT_EQ(reasons(), "Machine av1 is being used exclusively by another step.\n");
    m->exclusive_use.setReal(0);
    // Any load below 100 makes this expression false and the later one true, so only the START
    // test changes between the two checks.
    m->runpolicy->set_start("(LoadAvg > 100)");
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(checks().check_machine(s, m, false), -1);
    EXPECT_EQ(reasons(), "The START expression of machine av1 could not be evaluated or evaluated to FALSE.\n");
    m->runpolicy->set_start("(LoadAvg < 100)");
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(checks().check_machine(s, m, false), 0);
    EXPECT_EQ(reasons(), "");
}

TEST_F(MachineCheckTest, RecentlyRejectedMachineAndDisk) {
    cmMachine* m = host("rj1");
    cmStep* s = plain("a");
    s->stepVars()->disk = 10;
    m->set_disk(5);
    EXPECT_EQ(checks().check_machine(s, m, false), -1);
    EXPECT_EQ(reasons(), "\tdisk space 5 does not meet required value 10\n");
    // Disk space equal to the need is enough: the next check gives the rejection as its only
    // reason.
    m->set_disk(10);
    RejectedStepMach* r = new RejectedStepMach(s, m);
    s->rejectedMachines.insert_first(r);
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(checks().check_machine(s, m, false), -1);
    EXPECT_EQ(reasons(), "\tStep " + sid(s) + " was recently rejected by machine rj1\n");
    // The entry belongs to the test, so it must leave the step's list before it is deleted, or the
    // list would still point to it.
    s->rejectedMachines.delete_elem(r);
    delete r;
    EXPECT_EQ(checks().check_machine(s, m, false), 0);
}

// The last failing adapter requirement decides: 1 for "sn_single" only.
TEST_F(MachineCheckTest, AdapterRequirementsAndSnSingle) {
    // Every sn_ network fails here, as the machine has only an ethernet adapter. With sn_single
    // then sn_all, the first failure gives 1 and the second turns it into -1; in the other order
    // the answer ends at 1.
    struct Case {
        const char* name;
        std::vector<const char*> networks;
        int want;
    } cases[] = {
        {"only sn_single fails", {"sn_single"}, 1},
        {"sn_all then sn_single", {"sn_all", "sn_single"}, 1},
        {"sn_single then sn_all", {"sn_single", "sn_all"}, -1},
        {"served", {"ethernet"}, 0},
    };
    cmMachine* m = host("ad1");
    adapter(m, new ZvAdapter(string("en0"), string("ethernet")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a step of its own, because the requirements add up on the step.
        cmStep* s = plain(c.name);
        for (const char* n : c.networks) require_adapter(s, n);
        SchedulingReasons::reasons.clear();
        EXPECT_EQ(checks().check_machine(s, m, false), c.want);
        // With the reuse flag only the adapters are tested.
        m->flags |= cmMachine::serverpath_update_pending;
        // The pending update would give -1 in a full check, so the "served" case, which must still
        // answer 0, shows that this test was passed over.
        EXPECT_EQ(checks().check_machine(s, m, true), c.want);
        m->flags &= ~cmMachine::serverpath_update_pending;
    }
}

// The adapter is on the right network, yet its state refuses the step. The answer is still 1, but
// the reason names the adapter instead of the general requirement text.
TEST_F(MachineCheckTest, SwitchAdapterThatIsNotReady) {
    cmMachine* m = host("sw1");
    switch_adapter(m, "sn0", "sn_single", 16, false);
    cmStep* s = plain("a");
    require_adapter(s, "sn_single");
    EXPECT_EQ(checks().check_machine(s, m, false), 1);
    EXPECT_EQ(reasons(), "Machine sw1 cannot be used: adapter sn0 is not ready\n");
}

// The check follows the machine's adapters as they change between two
// checks: an adapter that a report moves to another network, a new adapter,
// an adapter dropped when the report leaves it out, and more adapters than
// the machine's summary of them holds.
TEST_F(MachineCheckTest, AdaptersThatChangeBetweenTwoChecks) {
    cmMachine* m = host("ch1");
    ZvSwitchAdapter* sn0 = switch_adapter(m, "sn0", "sn_single", 16);
    cmStep* s = plain("a");
    require_adapter(s, "sn_single");
    auto check = [&] {
        SchedulingReasons::reasons.clear();
        return checks().check_machine(s, m, false);
    };
    ASSERT_EQ(check(), 0);

    // A second object with the name sn0 plays the part of a new report. The insert updates the
    // adapter already in the list, which is why the old sn0 pointer shows the new network below.
    auto* moved = new ZvSwitchAdapter(string("sn0"), string("ethernet"));
    moved->set_port_state(1);
    // This reference keeps the object alive across the insert; after rel_ref the test must not use
    // it again.
    moved->get_ref("test");
    ASSERT_EQ(m->do_insert(ZV_MachineAdapterList, moved), 1);
    moved->rel_ref("test");
    EXPECT_EQ(sn0->networkType(), "ethernet");
    EXPECT_EQ(check(), 1) << "sn0 is no longer on the sn_single network";
    EXPECT_EQ(reasons(), "Machine ch1 cannot be used: cannot meet the adapter requirement.\n");

    ZvSwitchAdapter* sn1 = switch_adapter(m, "sn1", "sn_single", 16);
    EXPECT_EQ(check(), 0) << "the new adapter serves";

    // Dropping takes both steps: the mark says that the report left the adapter out, and the scrub
    // then removes it. sn1 must not be used after that.
    sn1->make_not_current();
    m->scrubAdapterList();
    EXPECT_EQ(check(), 1) << "the dropped adapter no longer serves";

    // sn0 is still listed, now on ethernet, so these four make five adapters and sn5 is the sixth
    // and the only one on sn_single.
    for (const char* n : {"en1", "en2", "en3", "en4"}) adapter(m, new ZvAdapter(string(n), string("ethernet")));
    switch_adapter(m, "sn5", "sn_single", 16);
    EXPECT_EQ(check(), 0) << "the sixth adapter serves";
}

// The largest int stands for no limit. In the first case allclasses gives 5, and the two entries
// for small give 3, neither the smaller value nor their sum.
TEST_F(MachineCheckTest, GetStartClassConstraints) {
    ClassRec* small = cls("small");
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> entries;
        bool matched;
        int all, own;
    } cases[] = {
        {"allclasses and the class twice", {{"allclasses", 5}, {"small", 2}, {"small", 3}}, true, 5, 3},
        {"other classes only", {{"big", 2}, {"data_stage", 1}}, false, 2147483647, 2147483647},
        {"the class alone", {{"small", 4}}, true, 2147483647, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartClassRec* r = rule(c.entries);
        // Starting from 0 shows that both outputs are written even when no entry matches and the
        // call returns false.
        int all = 0, own = 0;
        EXPECT_EQ(SchedulerChecks::getStartClassConstraints(r, small, all, own), c.matched);
        EXPECT_EQ(all, c.all);
        EXPECT_EQ(own, c.own);
        delete r;
    }
    int all = 0, own = 0;
    EXPECT_FALSE(SchedulerChecks::getStartClassConstraints(nullptr, small, all, own));
    EXPECT_EQ(all, 2147483647);
    EXPECT_EQ(own, 2147483647);
}

// The image-size tests of the default algorithm (swap space alone).
TEST_F(MachineCheckTest, ImageSizeWithTheDefaultAlgorithm) {
    cmMachine* m = host("im1");
    m->set_swap_space(100);
    cmStep* s = plain("a");
    s->stepVars()->imageSize = 100;
    // An image that exactly fills the swap space is accepted; one KB more is refused.
    EXPECT_EQ(checks().check_machine(s, m, false), 0);
    s->stepVars()->imageSize = 101;
    EXPECT_EQ(checks().check_machine(s, m, false), -1);
    EXPECT_EQ(reasons(), "Swap space (100 KB) of im1 does not meet image_size requirement (101 KB) of Step " + sid(s) +
                             ".\n");
    // Large page M needs the other algorithm.
    s->stepVars()->imageSize = 1;
    // The image of 1 KB fits easily, so the refusal can only come from the large page setting.
    s->stepVars()->largePage = 2;
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(checks().check_machine(s, m, false), -1);
    EXPECT_EQ(reasons(), "Step " + sid(s) +
                             " has specified large_page = M. Machine im1 can not be used for this step unless "
                             "vm_image_algorithm = free_paging_space_plus_free_real_memory.\n");
    // A machine refused earlier still collects the swap reason.
    s->stepVars()->largePage = 0;
    s->stepVars()->imageSize = 101;
    m->flags |= cmMachine::serverpath_update_pending;
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(checks().check_machine(s, m, false), -1);
    EXPECT_EQ(reasons(), "Machine im1 is no longer available.\nSwap space (100 KB) of im1 does not meet image_size "
                         "requirement (101 KB) of Step " +
                             sid(s) + ".\n");
}

// Reuses the helpers of the base fixture and changes only the configuration, under which large
// page M can be satisfied.
class PagingAlgorithmTest : public MachineCheckTest {
protected:
    std::string config_text() const override {
        return std::string(kConfig) + "VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n";
    }
};

TEST_F(PagingAlgorithmTest, SwapPlusFreeMemoryAndLargePages) {
    cmMachine* m = host("pg1");
    m->set_swap_space(1000);
    m->set_free_real_memory(1);  // 1024 KB
    m->set_large_page_size(4096);
    m->set_large_page_free(2);   // 8 KB
    cmStep* s = plain("a");
    // Each pair holds the largest image accepted and the first one refused, in KB: 1000 + 1024 =
    // 2024 without large pages, 2024 + 8 = 2032 with them added, and 8 for the large pages alone.
    struct Case {
        int large;
        int64_t image;
        int want;
    } cases[] = {
        {0, 2024, 0}, {0, 2025, -1},  // swap + free real memory, exactly
        {1, 2032, 0}, {1, 2033, -1},  // plus the free large pages
        {2, 8, 0},    {2, 9, -1},     // the free large pages alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.large << " " << c.image);
        s->stepVars()->largePage = c.large;
        s->stepVars()->imageSize = c.image;
        SchedulingReasons::reasons.clear();
        EXPECT_EQ(checks().check_machine(s, m, false), c.want) << reasons();
    }
    // The loop clears the reasons before each check, so this is the text of the last row, 9 KB
    // against 8; a row added after it would change what is compared here.
    EXPECT_EQ(reasons(), "Step " + sid(s) +
                             " has specified large_page = M. The free Large Page memory (8 KB) of machine pg1 is less "
                             "than the image_size requirement (9 KB) of step.\n");
}

}  // namespace
}  // namespace schedtest
