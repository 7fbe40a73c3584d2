// The step-limit report: answered with whether the step is known and runs
// on the sender's machine, and turned into the order to the startd of the
// step's first machine.
#include "MachinesAndStepsFixture.h"

#include "cm/daemon/StepLimitOrder.h"
#include "cm/handlers/StepLimits.h"
#include "cm/handlers/StepOrders.h"

using cmtest::MachinesAndSteps;

namespace {

handlertest::RequestStream report(const char* id, int type) {
    return handlertest::RequestStream([&](NetRecordStream& w) {
        string s(id);
        w.route(s);
        w.route(type);
    });
}

int answer(handlertest::RequestStream& rs) {
    if (!rs.replied()) return -999;
    auto r = rs.reply();
    int v = -999;
    return r->route(v) ? v : -998;
}

using StepLimitTest = MachinesAndSteps;

TEST_F(StepLimitTest, ReportsByTypeAndSender) {
    cmMachine* schedd = machine("sls", cmMachine::schedd_up);
    cmMachine* first = machine("sla", cmMachine::startd_available);
    cmMachine* second = machine("slb", cmMachine::startd_available);
    cmMachine* other = machine("slc", cmMachine::startd_available);
    cmStep* s = step("sls.1.0", schedd, {first, second});
    struct Case {
        const char* what;
        const char* id;
        int type;
        cmMachine* from;
        int answer;
        const char* order;  // null: none
        int soft_mark;
    } cases[] = {
        {"hard, from the second machine", "sls.1.0", 2, second, 1, "90 sls.1.0 2", 0},
        {"an unknown step", "sls.9.0", 2, first, 0, nullptr, 0},
        {"from a machine the step does not run on", "sls.1.0", 2, other, 0, nullptr, 0},
        {"any other type is soft", "sls.1.0", 1, first, 1, "90 sls.1.0 3", 1},
    };
    size_t seen = 0;
    for (const Case& k : cases) {
        s->softLimitSent = 0;
        auto rs = report(k.id, k.type);
        EXPECT_EQ(run<StepLimitInboundTransaction>(rs, 90, k.from), 1) << k.what;
        EXPECT_EQ(answer(rs), k.answer) << k.what;
        EXPECT_EQ(s->softLimitSent, k.soft_mark) << k.what;
        std::vector<std::string> got = orders();
        if (k.order) {
            ASSERT_EQ(got.size(), seen + 1) << k.what;
            EXPECT_EQ(got.back(), k.order) << k.what;
            seen++;
        } else {
            EXPECT_EQ(got.size(), seen) << k.what;
        }
    }
}

TEST_F(StepLimitTest, AReportThatCannotBeReadIsAFailureWithoutAnswer) {
    cmMachine* a = machine("sla", cmMachine::startd_available);
    handlertest::RequestStream rs([](NetRecordStream& w) {
        string s("sls.1.0");
        w.route(s);
    });
    EXPECT_EQ(run<StepLimitInboundTransaction>(rs, 90, a), 0);
    EXPECT_FALSE(rs.replied());
    // A step id longer than a name may be is not read.
    std::string huge(NetStream::MAX_NAME + 1, 'x');
    coretest::LogCapture log;
    auto big = report(huge.c_str(), 2);
    EXPECT_EQ(run<StepLimitInboundTransaction>(big, 90, a), 0);
    EXPECT_FALSE(big.replied());
    EXPECT_TRUE(log.contains("StepLimit: Cannot read Step id.")) << log.text().substr(0, 300);
    EXPECT_EQ(log.text().find(huge), std::string::npos);
}

}  // namespace

namespace {
// Two orders back to back share the queue's connection: each reads its own
// answer.
TEST_F(StepLimitTest, OrdersBackToBackEachReadTheirAnswer) {
    cmMachine* a = machine("sla", cmMachine::startd_available);
    coretest::LogCapture log;
    a->queueStartd(new StepLimitOutboundTransaction(2, "sls.1.0"));
    a->queueStartd(new StepLimitOutboundTransaction(3, "sls.2.0"));
    EXPECT_EQ(orders(), (std::vector<std::string>{"90 sls.1.0 2", "90 sls.2.0 3"}));
    EXPECT_FALSE(log.contains("Error receiving STEP_LIMIT ack")) << log.text();
}
}  // namespace

namespace {
// Orders about steps to a schedd back to back share the queue's connection:
// each reads its own answer.
TEST_F(StepLimitTest, StepOrdersToAScheddBackToBackEachReadTheirAnswer) {
    cmMachine* schedd = machine("sos", cmMachine::schedd_up);
    cmMachine* on = machine("soa", cmMachine::startd_available);
    cmStep* first = step("sos.1.0", schedd, {on});
    cmStep* second = step("sos.2.0", schedd, {on});
    coretest::LogCapture log;
    schedd->queueSchedd(new JobPrioCommand(first));
    schedd->queueSchedd(new JobPrioCommand(second));
    schedd->queueSchedd(new JobFlagsCommand(first));
    EXPECT_EQ(orders(), (std::vector<std::string>{"5 sos.1.0", "5 sos.2.0", "4 sos.1.0"}));
    EXPECT_FALSE(log.contains("ack from")) << log.text();
}
}  // namespace

namespace {
// A startd that takes every connection and never reads or answers.
class SilentStartd {
public:
    SilentStartd() {
        path_ = dir_.path() + "/silent";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::lock_guard<std::mutex> g(m_);
                conns_.push_back(c);
            }
        });
    }
    ~SilentStartd() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        for (int c : conns_) ::close(c);
    }
    Ref<MachineQueue> queue() {
        auto q = Ref<MachineQueue>::make("SilentStartd", "silent", path_.c_str());
        q->setTimeout(1);
        q->setRetryDelay(10);
        return q;
    }
    int connections() {
        std::lock_guard<std::mutex> g(m_);
        return static_cast<int>(conns_.size());
    }

private:
    coretest::ScratchDir dir_;
    std::string path_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex m_;
    std::vector<int> conns_;
};

// Whether the calling thread gets the control lock within `ms`.
bool control_within(int ms) {
    std::atomic<bool> give_up{false};
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        give_up = true;
    });
    int rc = Thread::gainControlUnless(&give_up);
    t.join();
    if (rc >= 0) Thread::loseControl();
    return rc >= 0;
}

// A startd that never answers: its order waits without the control lock,
// reports meanwhile queue no second order of the kind, and the order is
// tried a bounded number of times, or once when the startd is down by then.
TEST_F(StepLimitTest, AnOrderToASilentStartdHoldsNoLockAndEnds) {
    cmMachine* schedd = machine("sls", cmMachine::schedd_up);
    for (bool goes_down : {false, true}) {
        SilentStartd silent;
        const char* id = goes_down ? "sls.2.0" : "sls.1.0";
        cmMachine* first = machine(goes_down ? "slb" : "sla", cmMachine::startd_available);
        Ref<MachineQueue> q = silent.queue();
        first->setStartdQueue(q.get());
        step(id, schedd, {first});
        coretest::LogCapture log;
        for (int i = 0; i < 5; i++) {
            auto rs = report(id, 2);
            EXPECT_EQ(run<StepLimitInboundTransaction>(rs, 90, first), 1);
            EXPECT_EQ(answer(rs), 1);
        }
        // The reports after the first change nothing: their lines are limited.
        EXPECT_LE(log.count(std::string("Step ") + id + " exceeded the Hard Wall Clock limit"), 2u);
        EXPECT_EQ(StepLimitOutboundTransaction::waiting(), 1) << goes_down;
        ASSERT_TRUE(coretest::eventually([&] { return silent.connections() >= 1; }, std::chrono::seconds(3)));
        // The order now waits on the silent startd.
        EXPECT_TRUE(control_within(300)) << goes_down;
        if (goes_down) {
            MachineLock l(first, "test");
            first->flags &= ~cmMachine::startd_available;
        }
        EXPECT_TRUE(q->wait_idle(10000)) << goes_down;
        EXPECT_EQ(silent.connections(), goes_down ? 1 : StepLimitOutboundTransaction::MAX_ATTEMPTS) << goes_down;
        EXPECT_EQ(StepLimitOutboundTransaction::waiting(), 0) << goes_down;
        // Once the order is done a new report sends again.
        {
            MachineLock l(first, "test");
            first->flags |= cmMachine::startd_available;
        }
        auto rs = report(id, 2);
        EXPECT_EQ(run<StepLimitInboundTransaction>(rs, 90, first), 1);
        EXPECT_EQ(StepLimitOutboundTransaction::waiting(), 1);
        q->purge();
        EXPECT_TRUE(q->wait_idle(10000));
        q->stop();
        first->setStartdQueue(nullptr);
        EXPECT_EQ(StepLimitOutboundTransaction::waiting(), 0);
    }
}
}  // namespace
