// The orders that resynchronise a schedd that came back: sent again only
// while the schedd is up.
#include "../daemon/DaemonTestSupport.h"

#include "cm/handlers/ScheddResync.h"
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

}  // namespace
