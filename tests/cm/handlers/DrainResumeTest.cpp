// The drain, resume and flush of a machine's startd and the drain and
// resume of its classes: the states they leave, the orders they send to the
// startd, "allclasses" only as the first name, and who may send them.
#include "../daemon/DaemonTestSupport.h"
#include "../machines/MachineTestSupport.h"
#include "HandlerTestSupport.h"
#include "OrderCatcher.h"

#include "cm/handlers/DrainResume.h"
#include "cm/machines/cmMachine.h"
#include "zvapi/model/machine/ZvRunpolicy.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/net/MachineQueue.h"

#include <thread>

using coretest::LogCapture;
using handlertest::RequestStream;

namespace {

// The order small, big, huge is the order of the run classes, which the tests rely on when they
// index them. Together they give 2 + 2 + 1 = 5 initiators.
const char* kAdmin =
    "default: type = machine\n"
    "dr1: type = machine\n"
    "    class = small(2) big(2) huge(1)\n"
    "small: type = class\nbig: type = class\nhuge: type = class\n";

// Runs the handlers directly, with dr1 as the sending machine. Its startd queue leads to a catcher
// that records the orders, so a test sees both the state left on the machine and what was sent
// out.
class DrainResumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ZORV_ADMIN makes drainadmin an administrator, which the permission test needs for a
        // sender that is not root.
        ASSERT_TRUE(cmtest::load_config("NEGOTIATOR_INTERVAL = 30\nZORV_ADMIN = drainadmin\n", kAdmin));
        register_policy_specifications();
        Machine::setAllocator(&cmMachine::alloccmMachine);
        m_ = static_cast<cmMachine*>(Machine::find_machine("dr1", 1));
        ConfigRef cfg = ZvConfig::current();
        {
            MachineLock l(m_, "test");
            m_->configure(*cfg, cfg->stanza_or_default("dr1", STANZA_MACHINE));
            m_->cmInit(m_->name());
        }
        ASSERT_TRUE(catcher_.ok());
        startd_ = catcher_.queue("dr1 startd");
        m_->setStartdQueue(startd_.get());
    }
    void TearDown() override {
        // Orders still queued are sent before the queue is taken from the machine, and the machine
        // is released only after that.
        ASSERT_TRUE(startd_->wait_idle(10000));
        m_->setStartdQueue(nullptr);
        Machine::remove_machine("dr1");
        m_->rel_ref("test");
    }
    // Runs request `number` of class T from the machine, sent by `user`.
    template <class T>
    int run(RequestStream& rs, int number, const char* user = "root", uid_t uid = 0) {
        // The identity decides whether the handler acts at all, so it is set before the handler
        // starts. Root is the default, which lets the other tests pass the permission check.
        rs.identify(user, uid);
        return handlertest::run_handler<T>(rs, number, m_);
    }
    // The drain, resume and flush of a startd carry no parameters: the machine they act on is the
    // sender's.
    static RequestStream empty() {
        return RequestStream([](NetRecordStream&) {});
    }
    static RequestStream classes(std::vector<const char*> names) {
        // The names are captured by copy, so the writer does not depend on the caller's vector.
        // Their order is kept, since "allclasses" counts only in first place.
        return RequestStream([names](NetRecordStream& w) {
            Ref<CtlParms> p(new CtlParms(0), "test");
            for (const char* n : names) p->classlist.insert(string(n));
            Element* e = p.get();
            w.route(e);
        });
    }
    // The orders the startd got, once `expected` came (they are not
    // answered, so the queue is idle before the startd has read them).
    std::vector<std::string> orders(size_t expected = 0) {
        EXPECT_TRUE(startd_->wait_idle(10000));
        // Waits up to five seconds for the expected orders, then a little longer so that an order
        // too many would also be seen. That makes a call with 0 a real test that nothing was sent.
        // The catcher keeps earlier orders, so the expected number is the total since SetUp.
        coretest::eventually([&] { return catcher_.orders().size() >= expected; }, std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return catcher_.orders();
    }
    std::vector<int> drained() const {
        std::vector<int> out;
        for (const ZvRunclass* rc : m_->runpolicy->runclasses())
            out.push_back(rc->flags() & ZvRunclass::FLAG_DRAINED ? 1 : 0);
        return out;
    }

    cm c_;
    mtest::HooksScope hooks_;
    cmMachine* m_ = nullptr;
    // Records each order as its number in text, so a resume shows up as "46" and a flush as "47".
    cmtest::OrderCatcher catcher_{[](int n, ZvStream&) { return std::to_string(n); }};
    Ref<MachineQueue> startd_;
};

TEST_F(DrainResumeTest, DrainSetsDrainAndTakesTheMachineOffTheServerPath) {
    for (const char* before : {"Idle", "Running", "Busy", "Flush"}) {
        m_->set_startd_state(before);
        // Cleared so that the check below shows that this drain set the time, not an earlier round
        // of the loop.
        m_->time_stamp = 0;
        EXPECT_EQ(m_->check_state_avail(), std::string(before) == "Flush" ? 0 : 1) << before;
        RequestStream rs = empty();
        run<DrainInboundTransaction>(rs, 45);
        EXPECT_EQ(m_->startd_state(), string("Drain")) << before;
        EXPECT_GT(m_->time_stamp, 0);
        EXPECT_EQ(m_->check_state_avail(), 0) << before;
        EXPECT_FALSE(rs.replied());
    }
    // Checked after all four drains: the drain changes the state held here and sends nothing to
    // the startd.
    EXPECT_TRUE(orders().empty());
}

// The state after a resume, and the resume order only to a suspended or
// flushed startd.
TEST_F(DrainResumeTest, ResumeSetsIdleRunningOrBusyAndResumesOnlyASuspendedOrFlushedStartd) {
    // The new state comes from the counts and not from the old state: 5 starters in use of 5 give
    // Busy, fewer with a job running give Running, and none give Idle. The old state decides only
    // whether the order goes out.
    struct Case {
        const char* before;
        int running;        // jobs the startd reports running
        int in_use;         // starters in use, of the policy's 5
        const char* after;
        bool ordered;
    } cases[] = {
        {"Drain", 0, 0, "Idle", false},   {"Drain", 1, 2, "Running", false}, {"Idle", 3, 5, "Busy", false},
        {"Flush", 2, 5, "Busy", true},    {"Suspend", 0, 0, "Idle", true},   {"Down", 1, 4, "Running", false},
        // The comparison is exact.
        {"flush", 0, 0, "Idle", false},
    };
    m_->runpolicy->set_max_starters(5);
    // Orders add up over the cases: 1 after Flush, 2 after Suspend, and still 2 after the cases
    // that send none.
    size_t sent = 0;
    for (const Case& k : cases) {
        m_->set_startd_state(k.before);
        m_->set_startd_running(k.running);
        std::vector<ZvRunclass*> rc = m_->runpolicy->runclasses();
        // The whole use is put on the first class and the others are cleared, so the machine's
        // total is exactly the case's number whatever the case before left.
        rc[0]->set_starters_in_use(k.in_use);
        for (size_t i = 1; i < rc.size(); i++) rc[i]->set_starters_in_use(0);
        RequestStream rs = empty();
        run<ResumeInboundTransaction>(rs, 46);
        EXPECT_EQ(m_->startd_state(), string(k.after)) << k.before << " " << k.running << " " << k.in_use;
        if (k.ordered) sent++;
        std::vector<std::string> o = orders(sent);
        ASSERT_EQ(o.size(), sent) << k.before;
        if (k.ordered) {
            EXPECT_EQ(o.back(), "46");
        }
    }
    // A maximum of -1 is no limit. Compared as a plain number, 7 in use would be above it and give
    // Busy.
    EXPECT_STREQ(ResumeInboundTransaction::resumed_state(1, 7, -1), "Running");
}

TEST_F(DrainResumeTest, FlushSendsTheFlushAndLeavesTheStateToTheStartd) {
    m_->set_startd_state("Running");
    RequestStream rs = empty();
    run<FlushInboundTransaction>(rs, 47);
    EXPECT_EQ(orders(1), std::vector<std::string>{"47"});
    // The handler only passes the order on. The state stays Running here, because the catcher
    // stands in for the startd and reports nothing back.
    EXPECT_EQ(m_->startd_state(), string("Running"));
}

// "allclasses" names every class only as the first name; later it is an
// unknown name, and unknown names are skipped.
TEST_F(DrainResumeTest, ClassDrainAndResumeMarkTheNamedClasses) {
    struct Case {
        std::vector<const char*> names;
        std::vector<int> drained;  // small, big, huge
    } cases[] = {
        {{"allclasses"}, {1, 1, 1}},
        {{"allclasses", "small"}, {1, 1, 1}},
        {{"small", "allclasses"}, {1, 0, 0}},
        {{"big", "nosuch", "huge"}, {0, 1, 1}},
        {{"nosuch"}, {0, 0, 0}},
    };
    for (const Case& k : cases) {
        // A drain only adds marks, so those of the case before must go first.
        for (ZvRunclass* rc : m_->runpolicy->runclasses()) rc->set_flags(0);
        RequestStream rs = classes(k.names);
        run<DrainClassInboundTransaction>(rs, 85);
        EXPECT_EQ(drained(), k.drained) << k.names.size() << " " << k.names[0];
        // The drained classes give the machine no initiators.
        int open = 0;
        // Counts the initiators of the classes left open. With big and huge drained only small's 2
        // remain; with an unknown name alone all 5 do.
        for (size_t i = 0; i < k.drained.size(); i++)
            if (!k.drained[i]) open += m_->runpolicy->runclasses()[i]->max_starters();
        EXPECT_EQ(m_->max_initiators.get(), open) << k.names[0];
    }
    // The resume clears what it names.
    RequestStream all = classes({"allclasses"});
    // Drains all three classes, then resumes two of them. Only huge keeps its mark, and the open
    // initiators are 2 + 2 = 4.
    run<DrainClassInboundTransaction>(all, 85);
    RequestStream some = classes({"big", "small"});
    run<ResumeClassInboundTransaction>(some, 86);
    EXPECT_EQ(drained(), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(m_->max_initiators.get(), 4);
    EXPECT_TRUE(orders().empty());
}

TEST_F(DrainResumeTest, EmptyOrUnreadableClassListsChangeNothing) {
    struct Case {
        bool drain;
        bool readable;
        std::vector<std::string> lines;
    } cases[] = {
        {true, true, {"CM: No drain class list specified, command not executed."}},
        {false, true, {"Got RESUME_CLASS command.", "CM: No resume class list specified, command not executed."}},
        {true, false, {"CM: Cannot receive drain parameters, command not executed."}},
        {false, false, {"CM: Cannot receive resume parameters, command not executed."}},
    };
    for (const Case& k : cases) {
        // Starts from the opposite of what the command would do: undrained before a drain, drained
        // before a resume. A command carried out by mistake would therefore show in the marks.
        for (ZvRunclass* rc : m_->runpolicy->runclasses()) rc->set_flags(k.drain ? 0 : ZvRunclass::FLAG_DRAINED);
        // An integer in place of the CtlParms makes the read itself fail, which is a different
        // path from a list that is read but empty.
        RequestStream rs = k.readable ? classes({}) : RequestStream([](NetRecordStream& w) {
            int bad = 55;
            w.route(bad);
        });
        LogCapture log;
        if (k.drain) run<DrainClassInboundTransaction>(rs, 85);
        else run<ResumeClassInboundTransaction>(rs, 86);
        const std::string text = log.text();
        for (const std::string& l : k.lines) EXPECT_NE(text.find(l), std::string::npos) << l << "\n" << text;
        // The two commands differ here: a resume with an empty list writes its "Got" line before
        // the refusal, while a drain writes only the refusal.
        EXPECT_EQ(text.find("Got DRAIN_CLASS command."), std::string::npos) << text;
        EXPECT_EQ(drained(), (std::vector<int>(3, k.drain ? 0 : 1)));
    }
}

// Only a daemon of the machine (root or the daemons' user) or an
// administrator may send them.
TEST_F(DrainResumeTest, OnlyTheMachinesDaemonsOrAnAdministratorMaySendThem) {
    struct Case {
        const char* user;
        uid_t uid;
        bool taken;
    } cases[] = {{"someone", 4321, false}, {"drainadmin", 4322, true}, {"root", 0, true}};
    // A flush leaves the state alone, so whether it was accepted shows only in the number of
    // orders: 0 for someone, 1 after drainadmin and 2 after root.
    size_t flushes = 0;
    for (const Case& k : cases) {
        // Set back for each sender, or the drain of an accepted one would hide the refusal of the
        // next.
        m_->set_startd_state("Idle");
        RequestStream rs = empty();
        run<DrainInboundTransaction>(rs, 45, k.user, k.uid);
        EXPECT_EQ(m_->startd_state(), string(k.taken ? "Drain" : "Idle")) << k.user;
        RequestStream fl = empty();
        run<FlushInboundTransaction>(fl, 47, k.user, k.uid);
        if (k.taken) flushes++;
        EXPECT_EQ(orders(flushes).size(), flushes) << k.user;
    }
    // A sender without a machine object is refused.
    RequestStream rs = empty();
    // Even root is turned down without a machine object, so the refusal here does not come from
    // the permission check.
    rs.identify("root", 0);
    LogCapture log;
    EXPECT_EQ(handlertest::run_handler<DrainInboundTransaction>(rs, 45, nullptr), 0);
    EXPECT_NE(log.text().find("the sender has no machine object"), std::string::npos) << log.text();
}

}  // namespace
