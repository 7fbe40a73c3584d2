// The orders that resynchronise a schedd that came back: sent again only
// while the schedd is up; the answers they read are their own.
#include "../daemon/DaemonTestSupport.h"
#include "MachinesAndStepsFixture.h"

#include "cm/handlers/ScheddResync.h"
#include "cm/handlers/StepOrders.h"
#include "cm/machines/ScheddOrders.h"
#include "cm/machines/cmMachine.h"

using coretest::LogCapture;

namespace {

class ScheddResyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 30\n", "default: type = machine\n"));
        Machine::setAllocator(&cmMachine::alloccmMachine);
        m_ = static_cast<cmMachine*>(Machine::find_machine("sd1", 1));
        MachineLock l(m_, "test");
        m_->cmInit(m_->name());
    }
    void TearDown() override {
        Machine::remove_machine("sd1");
        m_->rel_ref("test");
    }
    cmMachine* m_ = nullptr;
};

TEST_F(ScheddResyncTest, OrdersRefuseToResendToADownSchedd) {
    m_->flags &= ~cmMachine::schedd_up;
    EnableNegotiatorQueueOutboundTransaction enable;
    SendAllJobsCommand all;
    enable.queued_machine = m_;
    all.queued_machine = m_;
    {
        LogCapture log;
        EXPECT_EQ(enable.reInit(), 0);
        EXPECT_EQ(all.reInit(), 0);
        EXPECT_TRUE(log.contains("Canceling EnableNegotiatorQueueOutboundTransaction because schedd on sd1 is down\n"));
    }
    m_->flags |= cmMachine::schedd_up;
    {
        LogCapture log;
        EXPECT_EQ(enable.reInit(), 1);
        EXPECT_EQ(all.reInit(), 1);
        EXPECT_TRUE(log.contains("Resending EnableNegotiatorQueueOutboundTransaction to sd1\n"));
    }
}

using OrderQueueTest = cmtest::MachinesAndSteps;

// The enable-negotiator-queue order reads its answer: the order after it on
// the connection reads its own, and a refusal of it is a failed attempt,
// sent again.
TEST_F(OrderQueueTest, EachOrderReadsItsOwnAnswerAfterEnablingTheQueue) {
    cmMachine* schedd = machine("ens", cmMachine::schedd_up | cmMachine::connected);
    cmStep* s = step("ens.1.0", schedd, {});
    catcher_.script(5, {0, 1});
    LogCapture log;
    schedd->queueSchedd(new EnableNegotiatorQueueOutboundTransaction());
    schedd->queueSchedd(new JobPrioCommand(s));
    EXPECT_EQ(orders(), (std::vector<std::string>{"118", "5 ens.1.0", "5 ens.1.0"}));
    EXPECT_FALSE(log.contains("Failed to receive acknowledgement")) << log.text();
}

// The refetch-jobs order names the clusters, or none; its answer is read.
TEST_F(OrderQueueTest, TheRefetchOrderNamesItsClusters) {
    cmMachine* schedd = machine("rfs", cmMachine::schedd_up | cmMachine::connected);
    cmStep* s = step("rfs.1.0", schedd, {});
    auto* named = new RefetchJobsOutboundTx;
    named->add_cluster("east");
    named->add_cluster("west");
    schedd->queueSchedd(named);
    schedd->queueSchedd(new RefetchJobsOutboundTx);
    schedd->queueSchedd(new JobPrioCommand(s));
    EXPECT_EQ(orders(), (std::vector<std::string>{"116 1 east west", "116 0", "5 rfs.1.0"}));
}

// A machine-down order is on its step's list of active orders while it is
// queued, and the step's end purges it unsent.
TEST_F(OrderQueueTest, AMachineDownOrderIsPurgedWithItsStep) {
    cmMachine* schedd = machine("mds", cmMachine::schedd_up | cmMachine::connected);
    cmMachine* gone = machine("mdn", 0);
    cmStep* s = step("mds.1.0", schedd, {gone});
    auto order = Ref<MachineDownCommand>::make("test", s, std::vector<string>{"mdn"});
    order->enqueued();
    EXPECT_EQ(s->activeTransactions.count(), 1);
    s->purgeTransActions();
    EXPECT_EQ(s->activeTransactions.count(), 0);
    // Sent: a text element and a text-array element.
    schedd->queueSchedd(order.get());
    EXPECT_EQ(orders(), (std::vector<std::string>{"2 mds.1.0 mdn"}));
    EXPECT_EQ(s->activeTransactions.count(), 0);
}

}  // namespace
