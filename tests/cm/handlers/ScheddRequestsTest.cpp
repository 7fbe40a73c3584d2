// The schedd's requests about its state: the contact every request notes,
// reports, resets (local and remote, fenced) and shutdown.
#include "../daemon/DaemonTestSupport.h"

#include "cm/handlers/ScheddRequest.h"
#include "cm/handlers/ScheddRequests.h"
#include "cm/handlers/StepOrders.h"
#include "cm/machines/ScheddOrderLog.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/ServiceSlot.h"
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

// The reset relayed from the main cluster is not the sender's contact: an
// unconnected schedd that is up is not reset by it as a contact would (no
// 131, 25, 118), nor marked contacted or connected; only the remote
// resynchronisation is queued.
TEST_F(ScheddRequestsTest, RelayedResetIsNotTheSendersContact) {
    m_->set_schedd_state(SCHEDD_AVAIL);
    LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(run<ScheddResetCommand>(180), 1);
    EXPECT_EQ(queued_orders(log), (std::vector<int>{181, 182}));
    EXPECT_EQ(m_->flags & (cmMachine::contacted | cmMachine::connected), 0u);
    EXPECT_TRUE(m_->flags & cmMachine::schedd_up);
}

// A request of a schedd that does nothing but start.
struct AnyScheddRequest : InboundScheddTransAction {
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override {}
};

// Counts the signs of the main cluster's life.
struct CountingScaleAcross : ScaleAcrossService {
    void main_cluster_alive() override { alive++; }
    int alive = 0;
};

// A request relayed from the main cluster (the reports 174 to 179 and the
// reset 180) tells the scale-across subsystem that the main cluster is
// alive, when the configuration names one; the schedd's own requests do not.
TEST_F(ScheddRequestsTest, RelayedRequestsAreASignOfTheMainClustersLife) {
    const char* with_main = "default: type = machine\nmain: type = cluster\n    main_scale_across_cluster = true\n"
                            "here: type = cluster\n    local = true\n";
    struct Case {
        bool main_named;
        int number;
        int alive;
    } cases[] = {{true, 174, 1}, {true, 177, 1}, {true, 179, 1}, {true, 180, 1}, {true, 22, 0},
                 {true, 173, 0}, {true, 181, 0}, {false, 180, 0}, {false, 174, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.number << (c.main_named ? " with" : " without") << " a main cluster");
        ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 30\n", c.main_named ? with_main
                                                                                    : "default: type = machine\n"));
        ASSERT_EQ(ZvConfig::this_cluster->main_scale_across_cluster() != nullptr, c.main_named);
        CountingScaleAcross sa;
        ScopedService<ScaleAcrossService> scope(&sa);
        auto s = zvtest::decoder(std::string());
        s->setRouteFlag(c.number);
        // The reset's own start for 22 and 180; the schedd requests' base
        // for the others.
        Ref<InboundTransAction> t(c.number == 22 || c.number == 180
                                      ? static_cast<InboundTransAction*>(new ScheddResetCommand(*s, m_))
                                      : new AnyScheddRequest(*s, m_),
                                  "test");
        t->log_trans_start();
        EXPECT_EQ(sa.alive, c.alive);
    }
}

// A fenced schedd's reset is discarded; like every status report it marks
// the machine reported.
TEST_F(ScheddRequestsTest, FencedScheddIsNotReset) {
    m_->schedd_fenced = 1;
    m_->set_schedd_state(SCHEDD_AVAIL);
    LogCapture log(D_FULLDEBUG);
    run<ScheddResetCommand>(22);
    EXPECT_TRUE(log.contains("ScheddReset command for \"rq1\" discarded. Schedd has been fenced.\n"));
    EXPECT_TRUE(queued_orders(log).empty());
    EXPECT_EQ(m_->flags & (cmMachine::schedd_up | cmMachine::connected), 0u);
    EXPECT_TRUE(m_->flags & cmMachine::contacted);
}

// The schedd's status reports only mark the machine reported when they
// start: a shutdown (or a report) from an unconnected schedd held Avail
// does not reset it as a contact would.
TEST_F(ScheddRequestsTest, AStatusReportsStartDoesNotResetTheSchedd) {
    m_->set_schedd_state(SCHEDD_AVAIL);
    LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(run<ScheddShutdownCommand>(24), 1);
    EXPECT_TRUE(queued_orders(log).empty()) << log.text();
    EXPECT_TRUE(m_->flags & cmMachine::contacted);
    EXPECT_FALSE(m_->flags & cmMachine::schedd_up);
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
