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
