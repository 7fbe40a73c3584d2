// The orders about one step to its schedd: what each writes after the
// header, by the schedd's protocol version, and which answers count as a
// failed attempt.
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "../daemon/DaemonTestSupport.h"
#include "ScheddEnd.h"
#include "cm/handlers/StepOrders.h"
#include "cm/records/cmStep.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetRecordStream.h"

using coretest::LogCapture;
using ordertest::Probe;
using ordertest::Schedd;

namespace {

// GoogleTest builds a new fixture for each test, so the flags, hold times and priority one test
// sets on the step don't reach the next.
class StepOrdersTest : public ::testing::Test {
protected:
    void SetUp() override {
        step_ = new cmStep;
        // The fixture holds its own reference under the tag "test" for the whole test. TearDown
        // gives it back with the same tag instead of deleting the step.
        step_->get_ref("test");
        step_->setId("so1.4.0");
    }
    void TearDown() override { step_->rel_ref("test"); }
    cmStep* step_ = nullptr;
};

// Reads ints until the record ends.
std::vector<int> ints_after_id(ZvStream& r, std::string& id) {
    string i;
    // The id has to be read first because it precedes the ints in the record. Whatever follows is
    // collected, so comparing the whole vector also catches an extra or missing field.
    r.route(i);
    id = i.str();
    std::vector<int> out;
    int v = 0;
    while (r.route(v)) out.push_back(v);
    return out;
}

TEST_F(StepOrdersTest, TheFlagsOrderSendsTheKeptFlagsAndTheHoldTimesThePeerKnows) {
    // With every bit set, the value that arrives is the mask of kept flags itself: 0x1ffd01f keeps
    // bits 0 to 4, 12 and 14 to 24.
    step_->flags = 0xffffffffu;
    step_->userHoldTime = 30;
    step_->userHoldStartTime = 40;
    step_->systemHoldStartTime = 50;
    // Each version adds to the end of the record: 159 gets the flags alone, 160 also the user hold
    // time and its start (30, 40), 161 also the system hold start (50).
    struct Case {
        int version;
        std::vector<int> sent;
    } cases[] = {
        {159, {0x1ffd01f}},
        {160, {0x1ffd01f, 30, 40}},
        {161, {0x1ffd01f, 30, 40, 50}},
    };
    for (const Case& k : cases) {
        std::string id;
        std::vector<int> got;
        int status;
        {
            // The lambda fills got and id, which are declared outside the block so that they
            // outlive sd and are checked only after it is gone.
            Schedd sd(k.version, [&](ZvStream& r) { got = ints_after_id(r, id); });
            Probe<JobFlagsCommand> o(step_);
            status = o.run(*sd.cm_side);
        }
        EXPECT_EQ(status, 1) << k.version;
        EXPECT_EQ(id, "so1.4.0");
        EXPECT_EQ(got, k.sent) << k.version;
    }
}

TEST_F(StepOrdersTest, AnAnswerOtherThanOneIsAFailedAttempt) {
    step_->userPriority = 42;
    // The 2 shows that success means exactly 1, not merely a nonzero answer.
    for (int ack : {1, 0, 2}) {
        std::string id;
        std::vector<int> got;
        int prio, resume;
        {
            Schedd sd(ZV_PROTOCOL_VERSION, [&](ZvStream& r) { got = ints_after_id(r, id); }, ack);
            Probe<JobPrioCommand> o(step_);
            prio = o.run(*sd.cm_side);
        }
        EXPECT_EQ(got, std::vector<int>{42});
        {
            Schedd sd(ZV_PROTOCOL_VERSION, [&](ZvStream& r) { got = ints_after_id(r, id); }, ack);
            Probe<ResumeJobOutboundTransaction> o(string("so1.4.0"));
            EXPECT_EQ(o.routeFlag(), 0x32000000 + 96);
            resume = o.run(*sd.cm_side);
        }
        EXPECT_EQ(id, "so1.4.0");
        // The lambda assigned got anew, replacing the 42 of the priority order, so empty means the
        // resume order sends nothing after the id.
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(prio, ack == 1 ? 1 : 0) << ack;
        EXPECT_EQ(resume, ack == 1 ? 1 : 0) << ack;
    }
}

TEST_F(StepOrdersTest, TerminateNamesItsModeInTheLog) {
    for (int mode : {0, 1, 2, 3}) {
        std::string id, requester;
        // No case uses -1, so a mode that never arrives fails the comparison below.
        int sent_mode = -1;
        LogCapture log(D_FULLDEBUG);
        {
            Schedd sd(ZV_PROTOCOL_VERSION, [&](ZvStream& r) {
                string i, q;
                r.route(i);
                r.route(q);
                r.route(sent_mode);
                id = i.str();
                requester = q.str();
            });
            Probe<JobTerminateCommand> o(step_, string("admin"), mode);
            EXPECT_EQ(o.run(*sd.cm_side), 1);
        }
        // Only mode 0 is logged as a remove; 1, 2 and 3 share the vacate name. The number 133 is
        // the same for both, and the mode is sent unchanged.
        const char* name = mode == 0 ? "JOB_REMOVE" : "JOB_VACATE";
        EXPECT_TRUE(log.contains(std::string("Sent ") + name + " (133) for so1.4.0 by admin")) << mode << log.text();
        EXPECT_EQ(sent_mode, mode);
        EXPECT_EQ(requester, "admin");
    }
}

// The eligibility order reads no answer: it is sent once its record ends.
TEST_F(StepOrdersTest, TheEligibilityOrderIsSentWithoutAnAnswer) {
    step_->eligibleTime = 0x1234567890LL;
    std::string id;
    std::vector<int> got;
    {
        Schedd sd(ZV_PROTOCOL_VERSION, [&](ZvStream& r) { got = ints_after_id(r, id); }, std::nullopt);
        Probe<JobEligibleCommand> o(step_);
        EXPECT_EQ(o.run(*sd.cm_side), 1);
    }
    // The 64-bit time goes out as one int holding its low 32 bits: 0x1234567890 loses the leading
    // 0x12.
    EXPECT_EQ(got, std::vector<int>{0x34567890});
}

}  // namespace
