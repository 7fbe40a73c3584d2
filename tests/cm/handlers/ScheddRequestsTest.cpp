// The schedd's requests about its state: the contact every request notes,
// reports, resets (local and remote, fenced) and shutdown.
#include "../daemon/DaemonTestSupport.h"

#include "cm/handlers/ScheddRequests.h"
#include "cm/handlers/StepOrders.h"
#include "cm/machines/ScheddOrderLog.h"
#include "cm/machines/cmMachine.h"
#include "util/StreamTestUtil.h"
#include "zvapi/core/Thread.h"

using coretest::LogCapture;
using scheddtest::queued_orders;

namespace {

class ScheddRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 30\n", "default: type = machine\n"));
        Machine::setAllocator(&cmMachine::alloccmMachine);
        m_ = static_cast<cmMachine*>(Machine::find_machine("rq1", 1));
        ConfigRef cfg = ZvConfig::current();
        MachineLock l(m_, "test");
        m_->configure(*cfg, cfg->stanza_or_default("rq1", STANZA_MACHINE));
        m_->cmInit(m_->name());
        m_->setVersion(133, 133);
    }
    void TearDown() override {
        Machine::remove_machine("rq1");
        m_->rel_ref("test");
    }
    // Runs a request of the number with the payload as its record.
    template <class T>
    int run(int number, const std::string& payload = std::string()) {
        auto s = zvtest::decoder(payload);
        s->setRouteFlag(number);
        Ref<T> t(new T(*s, m_), "test");
        while (!t->reExecute()) {
        }
        Thread::loseControl();
        return t->getStatus();
    }
    std::string report(int state) {
        auto rep = Ref<ZvMachine>::make("report");
        StringElement n{string("rq1")};
        rep->do_insert(ZV_MachineName, &n);
        rep->set_schedd_state(state);
        return zvtest::encode_record([&rep](NetRecordStream& w) {
            Element* e = rep.get();
            return w.route(e);
        });
    }

    cm c_;
    // The orders a reset queues, as the handlers' install gives them.
    StepOrders orders_;
    ScopedService<HandlerOrders> orders_scope_{&orders_};
    cmMachine* m_ = nullptr;
};

TEST_F(ScheddRequestsTest, ResetLocalAndRemote) {
    {
        LogCapture log(D_FULLDEBUG);
        EXPECT_EQ(run<ScheddResetCommand>(22), 1);
        EXPECT_EQ(queued_orders(log), (std::vector<int>{131, 25, 118}));
    }
    EXPECT_TRUE(m_->flags & cmMachine::schedd_up);
    EXPECT_TRUE(m_->flags & cmMachine::connected);
    EXPECT_TRUE(m_->flags & cmMachine::contacted);
    // The remote reset while the first resynchronisation is pending.
    m_->flags &= ~cmMachine::verify_pending;
    LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(run<ScheddResetCommand>(180), 1);
    EXPECT_EQ(queued_orders(log), (std::vector<int>{181, 182}));
}

TEST_F(ScheddRequestsTest, FencedScheddIsNeitherContactedNorReset) {
    m_->schedd_fenced = 1;
    m_->set_schedd_state(SCHEDD_AVAIL);
    LogCapture log(D_FULLDEBUG);
    run<ScheddResetCommand>(22);
    EXPECT_TRUE(log.contains("ScheddReset command for \"rq1\" discarded. Schedd has been fenced.\n"));
    EXPECT_TRUE(queued_orders(log).empty());
    EXPECT_EQ(m_->flags & (cmMachine::schedd_up | cmMachine::contacted), 0u);
}

TEST_F(ScheddRequestsTest, ContactOfAnUnconnectedScheddResetsIt) {
    m_->set_schedd_state(SCHEDD_AVAIL);
    LogCapture log(D_FULLDEBUG);
    // A report of the state it already has: the contact alone resets it.
    EXPECT_EQ(run<ScheddInfoCommand>(23, report(SCHEDD_AVAIL)), 1);
    EXPECT_EQ(queued_orders(log), (std::vector<int>{131, 25, 118}));
    EXPECT_TRUE(m_->flags & cmMachine::schedd_up);
}

TEST_F(ScheddRequestsTest, ReportsAndShutdown) {
    m_->set_connected(1);
    EXPECT_EQ(run<ScheddInfoCommand>(23, report(SCHEDD_AVAIL)), 1);
    EXPECT_TRUE(m_->flags & cmMachine::schedd_up);
    EXPECT_EQ(run<ScheddInfoCommand>(23, "junk"), 0);
    EXPECT_TRUE(m_->flags & cmMachine::schedd_up);
    EXPECT_EQ(run<ScheddShutdownCommand>(24), 1);
    EXPECT_FALSE(m_->flags & cmMachine::schedd_up);
    EXPECT_FALSE(m_->flags & cmMachine::connected);
    EXPECT_EQ(m_->schedd_state(), SCHEDD_DOWN);
    EXPECT_GT(m_->time_stamp, 0);
}

}  // namespace
