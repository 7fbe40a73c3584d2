// The clean-machines request: every named machine is taken down, and the
// schedd of each step that ran on them gets one machine-down order naming
// all of that step's machines.
#include "MachinesAndStepsFixture.h"

#include "cm/handlers/MachineCleanup.h"
#include "zvapi/net/Element.h"

using cmtest::MachinesAndSteps;
using coretest::LogCapture;

namespace {

// Each test files machines and steps in the shared fixture, encodes a list of machine names as the
// request body and hands it to the handler. Results are read from two sides: the orders caught on
// the machines' queues, and the flags and state left on the machine objects. The mask below is the
// pair of bits a live machine carries, so clearing both is the sign that a machine was taken down.
constexpr uint32_t kUp = cmMachine::connected | cmMachine::startd_available;

// The names travel as one text-array element. The array is released here because encoding it into
// the stream does not give it away.
handlertest::RequestStream names(const std::vector<string>& v) {
    return handlertest::RequestStream([&](NetRecordStream& w) {
        Element* e = Element::allocate_array(v);
        e->route(w);
        e->deallocate();
    });
}

using CleanupTest = MachinesAndSteps;

TEST_F(CleanupTest, TwoMachinesOfOneStepGiveOneOrderNamingBoth) {
    cmMachine* schedd = machine("cls", cmMachine::schedd_up | cmMachine::connected);
    cmMachine* a = machine("cla", kUp);
    cmMachine* b = machine("clb", kUp);
    cmMachine* idle = machine("clc", kUp);
    cmMachine* gone_before = machine("cld", cmMachine::connected);
    step("cls.1.0", schedd, {a, b});
    step("cls.2.0", schedd, {b});
    step("cls.3.0", schedd, {gone_before});
    auto rs = names({"clb", "nosuch", "cla", "clc", "cld"});
    LogCapture log;
    EXPECT_EQ(run<CleanMachCommand>(rs, 21, schedd), 1);
    std::vector<std::string> got = orders();
    // Orders are sorted so that arrival order does not matter; the names inside one order keep
    // theirs.
    std::sort(got.begin(), got.end());
    // In the order the names were given; none for the machine whose startd
    // was already down.
    EXPECT_EQ(got, (std::vector<std::string>{"2 cls.1.0 clb cla", "2 cls.2.0 clb"}));
    EXPECT_TRUE(log.contains("Machine nosuch not found\n"));
    for (cmMachine* m : {a, b, idle, gone_before}) {
        EXPECT_EQ(m->flags & kUp, 0u) << m->name().c_str();
        EXPECT_EQ(m->schedd_state(), SCHEDD_DOWN) << m->name().c_str();
    }
    // Only a machine that had a step on it needs its jobs verified.
    EXPECT_TRUE(a->flags & cmMachine::verify_jobs_needed);
    EXPECT_FALSE(idle->flags & cmMachine::verify_jobs_needed);
    // A name makes no machine.
    Machine* none = Machine::find_machine("nosuch", 0);
    EXPECT_EQ(none, nullptr);
    // A machine that is found comes with a reference, which has to be given back.
    if (none) none->rel_ref("test");
}

TEST_F(CleanupTest, AStepWhoseScheddIsDownGetsNoOrder) {
    cmMachine* schedd = machine("cls", cmMachine::connected);
    cmMachine* a = machine("cla", kUp);
    cmStep* s = step("cls.1.0", schedd, {a});
    auto rs = names({"cla"});
    EXPECT_EQ(run<CleanMachCommand>(rs, 21, schedd), 1);
    EXPECT_TRUE(orders().empty());
    EXPECT_EQ(s->downMachineNames.size(), 0);
    EXPECT_EQ(a->flags & kUp, 0u);
}

TEST_F(CleanupTest, AnUnreadableListIsAFailureAndChangesNothing) {
    cmMachine* a = machine("cla", kUp);
    // A bare integer stands where the array element is expected, so decoding fails before any name
    // is known.
    handlertest::RequestStream rs([](NetRecordStream& w) {
        int junk = 12345;
        w.route(junk);
    });
    LogCapture log;
    EXPECT_EQ(run<CleanMachCommand>(rs, 21, a), 0);
    EXPECT_TRUE(log.contains("CleanMachCommand: routing error\n"));
    EXPECT_EQ(a->flags & kUp, kUp);
}

}  // namespace
