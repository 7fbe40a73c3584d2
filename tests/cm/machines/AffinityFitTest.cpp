// The processor-affinity fit of a step on a machine, by request type and
// machine support type.
#include <gtest/gtest.h>

#include "AffinityTestSupport.h"
#include "cm/machines/cmMcmManager.h"
#include "util/VirtualSpaces.h"

using namespace atest;

namespace {

// Every test starts from one machine of 8 CPUs, 4 cores with 2 siblings each, split into two MCMs
// of 4 CPUs that together cover the whole machine.
class AffinityFitTest : public ::testing::Test {
protected:
    void SetUp() override {
        mtest::load_config();
        virtual_spaces().reset(1);
        m = mtest::make_machine("fit1");
        give_processors(m, 4, 2, 1);
        auto* mcm = new cmMcmManager();
        mcm->setMachine(m);
        mcm->add_mcm(1, cpus_of("0-3"));
        mcm->add_mcm(2, cpus_of("4-7"));
        m->mcm_manager = mcm;
    }
    void TearDown() override {
        // The fixture owns the usages that a fit left behind, so they go before the machine they
        // were made for.
        clear();
        virtual_spaces().reset(1);
        mtest::drop_machine(m);
    }
    // Only the reason is cleared here. `met` keeps its last value until the call writes it, and
    // `out` is not emptied, so a test that counts usages must call clear() between fits.
    int fit(const PcellReq& r, int needed, int most, int when = 0) {
        reason = 0;
        return m->checkPcellUsage(r, needed, most, out, when, met, reason);
    }
    void clear() {
        for (PcellUsage* h : out) delete h;
        out.clear();
    }
    cmMachine* m = nullptr;
    std::vector<PcellUsage*> out;
    int met = 0, reason = 0;
};

TEST_F(AffinityFitTest, BySupportType) {
    struct Case {
        const char* name;
        int request_type;
        int core_kind;
        int support;
        int rc;
        int met;
        int message;  // 0: none
        size_t usages;
    } cases[] = {
        {"no affinity asked", 2, 0, 2, 0, 2147483647, 0, 0},
        {"any type on a machine without affinity", 3, 0, 2, 0, 2147483647, 0, 0},
        {"type mismatch", 1, 0, 0, -2, 0, 720, 0},
        {"task affinity needs support type 0", 1, 1, 1, -2, 0, 815, 0},
        {"CPU test", 1, 0, 1, 0, 2, 0, 2},
        {"any type, support 1: CPU test", 3, 0, 1, 0, 2, 0, 2},
        {"any type, core request: core test", 3, 1, 0, 0, 2, 0, 2},
        {"MCM path", 0, 0, 0, 0, 2, 0, 2},
        {"unknown request type", 7, 0, 7, -2, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one machine and differ only in its support type and the request, so a row
        // must not leave usages for the next one.
        m->pcell_support_type = c.support;
        PcellReq r;
        r.type = c.request_type;
        r.cpus_per_task = 2;
        r.mcm.cpus_per_task = 2;
        r.pcore.kind = c.core_kind;
        r.pcore.units_per_task = 1;
        ResultScope rs;
        EXPECT_EQ(fit(r, 2, 2), c.rc);
        EXPECT_EQ(met, c.met);
        EXPECT_EQ(out.size(), c.usages);
        if (c.message) {
            EXPECT_TRUE(rs.m.has(c.message));
        }
        if (c.message == 815) {
            EXPECT_TRUE(rs.m.has(815, "Task Affinity"));
        }
        clear();
    }
}

TEST_F(AffinityFitTest, McmPathCpuCount) {
    m->pcell_support_type = 0;
    PcellReq r;
    r.type = 0;
    r.cpus_per_task = 2;
    r.mcm.cpus_per_task = 2;
    // 4 of the 8 CPUs in use in the working range: 6 needed, 4 > 2 left.
    use(m, "0-3");
    // Three tasks of 2 CPUs need 6 and only 4-7 are free. Two tasks would still fit, and the
    // answer is -1 rather than -2.
    EXPECT_EQ(fit(r, 3, 3), -1);
    // This adds to the earlier use, so CPUs 0-6 are now busy.
    use(m, "4-6");
    EXPECT_EQ(fit(r, 3, 3), -2);  // 1 CPU left, fewer than one task needs
    // A core request on a machine without consumable CPUs.
    m->resources().clear();
    r.pcore.kind = 1;
    r.pcore.units_per_task = 1;
    ResultScope rs;
    EXPECT_EQ(fit(r, 1, 1), -2);
    EXPECT_TRUE(rs.m.has(796, "ConsumableCpus is not configured on machine fit1"));
}

TEST_F(AffinityFitTest, SiblingCount) {
    EXPECT_EQ(m->getPCoreMgrSiblingCnt(), 2);
    delete m->pcore_manager;
    // The pointer must be cleared after the delete, as the next call looks at it again and takes
    // null to mean no core manager, giving -1.
    m->pcore_manager = nullptr;
    EXPECT_EQ(m->getPCoreMgrSiblingCnt(), -1);
}

}  // namespace
