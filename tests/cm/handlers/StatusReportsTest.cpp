// The daemons' status reports: the buffered hand-off to the machine's local
// queue, the startd's reports and shutdown, the schedd's buffered report
// with its fair-share answer, the master's daemons-runs-here and the
// region manager's heartbeats.
#include "../daemon/DaemonTestSupport.h"
#include "../machines/MachineTestSupport.h"
#include "HandlerTestSupport.h"

#include "cm/handlers/Heartbeats.h"
#include "cm/handlers/ScheddRequests.h"
#include "cm/handlers/StatusReports.h"
#include "cm/machines/cmMachine.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/MachineQueue.h"

using coretest::LogCapture;
using handlertest::RequestStream;

namespace {

// Only srregion has region_manager set, so the heartbeat tests send their reports from it and use
// sr1 to sr3 as the machines reported on.
const char* kAdmin =
    "default: type = machine\n"
    "sr1: type = machine\n"
    "sr2: type = machine\n"
    "sr3: type = machine\n"
    "srregion: type = machine\n"
    "    region_manager = true\n";

// The bytes of one record holding what `fn` routes: a report's body.
template <class Fn>
std::string body_record(Fn fn) {
    // endofrecord has to come before memory_bytes: it closes the record, and the handlers read a
    // report body as a complete record of its own inside the request's buffer.
    NetRecordStream w(XDR_ENCODE);
    fn(w);
    w.endofrecord(TRUE);
    return w.memory_bytes();
}

// A machine report as a startd or the region manager sends it.
Ref<ZvMachine> machine_report(const char* name) {
    // Only the name is filled in. Each test adds the one value it checks (load average, schedd
    // state or heartbeat status), so a change seen on the machine comes from that value.
    auto rep = Ref<ZvMachine>::make("report");
    StringElement n{string(name)};
    rep->do_insert(ZV_MachineName, &n);
    return rep;
}

std::string routed(const Ref<ZvMachine>& rep) {
    return body_record([&](NetRecordStream& w) {
        Element* e = rep.get();
        w.route(e);
    });
}

// Runs report handlers against real machines, each with a local queue of its own. A handler may
// answer and return before its report has been applied, so a test calls idle() between run() and
// any check of what the queue changes on the machine. What the request itself does, such as its
// status, its reply and the contacted flag, can be checked at once.
class StatusReportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cmtest::load_config(config_text(), kAdmin));
        // The allocator must be set before the first find_machine, because machine() casts what it
        // gets to cmMachine without checking.
        Machine::setAllocator(&cmMachine::alloccmMachine);
        // The order here fixes the indexes the tests use: 0 is sr1, 1 is sr2, 2 is sr3 and 3 is
        // srregion. queues_ fills in the same order, so queues_[1] is sr2's queue.
        for (const char* n : {"sr1", "sr2", "sr3", "srregion"}) machines_.push_back(machine(n));
    }
    // Called from SetUp and not from a constructor, so a derived fixture's override takes effect.
    virtual std::string config_text() { return "NEGOTIATOR_INTERVAL = 30\n"; }
    void TearDown() override {
        // The queues are drained first, so no report is still being applied to a machine while it
        // is detached from its queue and removed.
        idle();
        for (cmMachine* m : machines_) {
            m->setLocalQueue(nullptr);
            // The name is copied so that the removal works on text that does not belong to the
            // machine being removed.
            string n = m->name();
            Machine::remove_machine(n.c_str());
            // Gives back the reference that find_machine took in machine().
            m->rel_ref("test");
        }
    }
    cmMachine* machine(const char* name) {
        auto* m = static_cast<cmMachine*>(Machine::find_machine(name, 1));
        ConfigRef cfg = ZvConfig::current();
        {
            // The lock covers only the configuration and cmInit; the inner block ends it before
            // the queue is made and attached.
            MachineLock l(m, "test");
            m->configure(*cfg, cfg->stanza_or_default(name, STANZA_MACHINE));
            m->cmInit(m->name());
        }
        auto q = Ref<MachineQueue>::make("test", (std::string(name) + " local").c_str());
        queues_.push_back(q);
        m->setLocalQueue(q.get());
        return m;
    }
    // Waits until every local queue has run what it was handed.
    void idle() {
        // A failed ASSERT leaves only this function: the test is marked failed at the first queue
        // that is not idle in time, but the caller goes on with its next line.
        for (auto& q : queues_) ASSERT_TRUE(q->wait_idle(10000));
    }
    // Runs request `number` of class T from `from` over the request stream.
    template <class T>
    int run(RequestStream& rs, int number, cmMachine* from, int version = 0) {
        return handlertest::run_handler<T>(rs, number, from, version);
    }
    // A request whose body is one opaque buffer holding `bytes`.
    static RequestStream buffered(const std::string& bytes) {
        // The bytes are captured by reference and callers pass temporaries, so the body has to be
        // encoded before this call's full expression ends.
        return RequestStream([&](NetRecordStream& w) {
            datum d;
            d.dptr = const_cast<char*>(bytes.data());
            d.dsize = static_cast<int>(bytes.size());
            w.route(d);
        });
    }
    std::vector<int> reply_ints(RequestStream& rs) {
        // No reply gives an empty list, which is how the version cases below write "not answered".
        if (!rs.replied()) return {};
        return zvtest::as_ints(zvtest::record_payload(rs.stream().memory_bytes()));
    }

    cm c_;
    mtest::HooksScope hooks_;
    std::vector<cmMachine*> machines_;
    std::vector<Ref<MachineQueue>> queues_;
};

TEST_F(StatusReportsTest, AdapterListAnswerDependsOnThePeersVersion) {
    // The two values are read from the loaded configuration, so the expected answer follows the
    // cluster's settings instead of repeating their defaults.
    int kind = ZvConfig::this_cluster->scheduler_type();
    int code = ZvConfig::this_cluster->preemption_support();
    struct Case {
        int version;
        std::vector<int> answer;
    } cases[] = {{91, {17038, 29, 1, kind, 17080, 29, 1, code, 4001}}, {90, {}}};
    cmMachine* m = machines_[0];
    // The load differs in each round, 2.5 and then 3.5, so the second check cannot pass on the
    // value the first report left behind.
    double load = 2.5;
    for (const Case& k : cases) {
        auto rep = machine_report("sr1");
        rep->set_load_average(load);
        RequestStream rs = buffered(routed(rep));
        EXPECT_EQ(run<SendAllAdaptersInboundTransaction>(rs, 120, m, k.version), 1) << k.version;
        // The reply is read before idle(): it is the request's own work and must be there when
        // run() returns, whatever the queue has done.
        EXPECT_EQ(reply_ints(rs), k.answer) << k.version;
        idle();
        // The list is applied whether or not the startd was answered.
        EXPECT_DOUBLE_EQ(m->get_load_average(), load) << k.version;
        EXPECT_TRUE(m->flags & cmMachine::contacted);
        load += 1;
    }
}

TEST_F(StatusReportsTest, AnUnreadableOrOversizedBodyIsAFailureAndQueuesNothing) {
    cmMachine* m = machines_[1];
    struct Case {
        const char* what;
        std::string payload;
        const char* line;
    } cases[] = {
        {"a truncated buffer", zvtest::xdr_ints({64, 1, 2}), "Cannot receive context buffer from startd at sr2\n"},
        {"a length past the cap", zvtest::xdr_ints({static_cast<int>(MACHINE_REPORT_CAP + 1)}),
         "Cannot receive context buffer from startd at sr2\n"},
    };
    for (const Case& k : cases) {
        // Cleared in each round, so the last check shows that this failed request set it and not
        // the one before.
        m->flags &= ~cmMachine::contacted;
        RequestStream rs([&](NetRecordStream& w) { w.route_opaque(const_cast<char*>(k.payload.data()), k.payload.size()); });
        LogCapture log;
        EXPECT_EQ(run<StartdInfoInboundTransaction>(rs, 20, m), 0) << k.what;
        EXPECT_TRUE(log.contains(k.line)) << k.what << log.text();
        EXPECT_EQ(queues_[1]->pending(), 0) << k.what;
        // The start marked the machine all the same.
        EXPECT_TRUE(m->flags & cmMachine::contacted) << k.what;
    }
}

TEST_F(StatusReportsTest, StartdReportIsAppliedOnTheLocalQueue) {
    cmMachine* m = machines_[0];
    std::string body = mtest::report_bytes("sr1", mtest::Report{});
    // report_bytes gives the record's payload: make it a record again.
    std::string rec = body_record([&](NetRecordStream& w) { w.route_opaque(const_cast<char*>(body.data()), body.size()); });
    RequestStream rs = buffered(rec);
    EXPECT_EQ(run<StartdInfoInboundTransaction>(rs, 20, m), 1);
    // Unlike request 120 above, this report gets no answer.
    EXPECT_FALSE(rs.replied());
    idle();
    EXPECT_TRUE(m->flags & cmMachine::startd_available);
    EXPECT_EQ(m->get_cpus(), 8);
}

TEST_F(StatusReportsTest, StartdShutdownTakesTheStartdDownEvenWhenAlreadyDown) {
    cmMachine* m = machines_[2];
    for (bool was_up : {true, false}) {
        // The time stamp and the startd state are reset in each round, so the later checks see
        // this round's shutdown. In the second round the first has already cleared the available
        // flag, and the state must still go from Idle to Down. There is no idle() here: the
        // shutdown takes effect before run() returns.
        m->time_stamp = 0;
        if (was_up) m->flags |= cmMachine::startd_available;
        m->set_startd_state("Idle");
        RequestStream rs([](NetRecordStream&) {});
        EXPECT_EQ(run<StartdShutdownCommand>(rs, 27, m), 1);
        EXPECT_FALSE(m->flags & cmMachine::startd_available);
        EXPECT_EQ(m->startd_state(), string("Down"));
        EXPECT_GT(m->time_stamp, 0);
    }
}

// A value the master's report does not carry is stored as -1 (unknown),
// and the request fails.
TEST_F(StatusReportsTest, DaemonsRunsHereStoresMinusOneForAValueNotRead) {
    cmMachine* m = machines_[0];
    struct Case {
        std::string payload;
        int status, startd, schedd;
    } cases[] = {{zvtest::xdr_ints({0, 1}), 1, 0, 1}, {zvtest::xdr_ints({1}), 0, 1, -1}, {"", 0, -1, -1},
                 // Values other than 0 and 1 are refused: nothing is stored.
                 {zvtest::xdr_ints({5, 0}), 0, 1, 1}, {zvtest::xdr_ints({0, -7}), 0, 1, 1}};
    for (const Case& k : cases) {
        // Both values start at 1, so a stored 0 or -1 shows up and an untouched value stays 1.
        // With {0, -7} the first value is valid, yet startd stays 1: a refused second value keeps
        // the first from being stored too. With {1} the second is missing, not refused, so startd
        // gets 1 and schedd -1.
        m->set_startd_runs_here(1);
        m->set_schedd_runs_here(1);
        RequestStream rs([&](NetRecordStream& w) { w.route_opaque(const_cast<char*>(k.payload.data()), k.payload.size()); });
        EXPECT_EQ(run<SendCMDaemonsRunsHereInboundTransaction>(rs, 169, m), k.status) << k.payload.size();
        EXPECT_EQ(m->get_startd_runs_here(), k.startd) << k.payload.size();
        EXPECT_EQ(m->get_schedd_runs_here(), k.schedd) << k.payload.size();
    }
}

// ---------------------------------------------------------------- heartbeats

// A heartbeat body: the count, then each machine's name and its record.
std::string heartbeats(int count, const std::vector<std::pair<std::string, int>>& machines, bool bad_third = false) {
    return body_record([&](NetRecordStream& w) {
        // The announced count is the caller's and is not checked against the list, so a test can
        // make the two differ.
        int n = count;
        w.route(n);
        int i = 0;
        for (const auto& [name, hb] : machines) {
            string nm(name.c_str());
            w.route(nm);
            // The counter moves only when bad_third is set. The third machine keeps its readable
            // name but has a lone integer in place of its record, and the entries after it are
            // still written, so a test can see whether the reader stops there.
            if (bad_third && ++i == 3) {
                int junk = 987;
                w.route(junk);
                continue;
            }
            auto rep = machine_report(name.c_str());
            // The cast lets a test send numbers outside the enumeration, such as 7 or -3.
            rep->setMachineHeartbeatStatusValue(static_cast<HeartbeatStatus_t>(hb));
            Element* e = rep.get();
            w.route(e);
        }
    });
}

TEST_F(StatusReportsTest, HeartbeatsAreAcknowledgedThenAppliedMachineByMachine) {
    cmMachine* region = machines_[3];
    // All three start available, so both a machine taken down and one left alone can be told from
    // the flag.
    for (int i = 0; i < 3; ++i) machines_[i]->flags |= cmMachine::startd_available;
    // sr1 goes down, an unknown machine is skipped, sr2 goes down, sr3's
    // record cannot be read: sr3 and what follows stay as they were.
    RequestStream rs = buffered(heartbeats(
        5, {{"sr1", HB_DOWN}, {"nosuch", HB_DOWN}, {"sr3", HB_DOWN}, {"sr2", HB_DOWN}, {"sr3", HB_DOWN}}, true));
    LogCapture log;
    // The request succeeds and answers 1 although its third record is bad: the body is only read
    // machine by machine on the local queue, after the acknowledgement.
    EXPECT_EQ(run<HeartbeatStatusInboundTransaction>(rs, 206, region), 1);
    EXPECT_EQ(reply_ints(rs), std::vector<int>{1});
    idle();
    EXPECT_FALSE(machines_[0]->flags & cmMachine::startd_available);
    EXPECT_EQ(machines_[0]->startd_state(), string("Down"));
    // sr3 is the third entry, the unreadable one. Reading stops there, so sr2, fourth in the list
    // with a sound HB_DOWN record, keeps its flag as well.
    EXPECT_TRUE(machines_[2]->flags & cmMachine::startd_available);
    EXPECT_TRUE(machines_[1]->flags & cmMachine::startd_available);
    EXPECT_TRUE(log.contains("Startd machine sr1 is down now.\n"));
    EXPECT_TRUE(log.contains("Machine nosuch of the report from srregion is not known"));
    // The index in the line counts from zero, so context 2 is the third entry; 5 is the announced
    // count.
    EXPECT_TRUE(log.contains("Failed to buffer machine context 2 from regional manager srregion. Number of machines 5\n"))
        << log.text();
    // A name from the report makes no machine.
    Machine* none = Machine::find_machine("nosuch", 0);
    EXPECT_EQ(none, nullptr);
    if (none) none->rel_ref("test");
}

TEST_F(StatusReportsTest, HeartbeatTable) {
    cmMachine* region = machines_[3];
    cmMachine* m = machines_[0];
    // down_handling stands for two effects together, the "is down now" line and the startd state
    // Down. Both belong to the change from available to down: a second HB_DOWN leaves the state at
    // Idle and logs nothing, while a pending adapter reset does not hold the handling back.
    struct Case {
        const char* what;
        bool available, adapter_reset;
        int hb;
        bool available_after, down_handling;
    } cases[] = {
        {"down while available", true, false, HB_DOWN, false, true},
        {"down twice", false, false, HB_DOWN, false, false},
        {"up after down", false, false, HB_UP, true, false},
        {"unknown", true, false, HB_UNKNOWN, true, false},
        {"down with an adapter reset pending", true, true, HB_DOWN, false, true},
        {"an undefined status while available", true, false, 7, true, false},
        {"a negative status while down", false, false, -3, false, false},
    };
    for (const Case& k : cases) {
        if (k.available) m->flags |= cmMachine::startd_available;
        else m->flags &= ~cmMachine::startd_available;
        m->adapter_state_changed = k.adapter_reset ? 1 : 0;
        m->set_startd_state("Idle");
        RequestStream rs = buffered(heartbeats(1, {{"sr1", k.hb}}));
        LogCapture log;
        EXPECT_EQ(run<HeartbeatStatusInboundTransaction>(rs, 206, region), 1) << k.what;
        idle();
        EXPECT_EQ((m->flags & cmMachine::startd_available) != 0, k.available_after) << k.what;
        EXPECT_EQ(log.contains("Startd machine sr1 is down now.\n"), k.down_handling) << k.what;
        EXPECT_EQ(m->startd_state() == string("Down"), k.down_handling) << k.what;
        // Defined statuses run from HB_UNKNOWN to HB_DOWN. One outside that range is logged,
        // changes neither the flag nor the state, and is not stored on the machine.
        bool undefined = k.hb < HB_UNKNOWN || k.hb > HB_DOWN;
        EXPECT_EQ(log.contains("has the undefined heartbeat status"), undefined) << k.what;
        if (undefined) { EXPECT_NE(m->machineHeartbeatStatusValue(), k.hb) << k.what; }
    }
}

// ---------------------------------------------------------------- schedd

class ScheddInfoReportTest : public StatusReportsTest {
protected:
    std::string config_text() override {
        // The interval of 24 set here is the single integer expected in the answer to a version
        // 130 schedd.
        return "NEGOTIATOR_INTERVAL = 30\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\n";
    }
};

TEST_F(ScheddInfoReportTest, BufferedReportAnswersTheFairShareIntervalFromVersion130) {
    cmMachine* m = machines_[0];
    // Connected beforehand, so that schedd_up below comes from the reported state and not from the
    // reset that contact with an unconnected schedd can bring.
    m->set_connected(1);
    struct Case {
        int version;
        std::vector<int> answer;
    } cases[] = {{130, {24}}, {129, {}}};
    for (const Case& k : cases) {
        m->flags &= ~cmMachine::schedd_up;
        auto rep = machine_report("sr1");
        rep->set_schedd_state(SCHEDD_AVAIL);
        RequestStream rs = buffered(routed(rep));
        EXPECT_EQ(run<ScheddInfoInboundTransaction>(rs, 19, m, k.version), 1);
        EXPECT_EQ(reply_ints(rs), k.answer) << k.version;
        idle();
        // The older schedd gets no answer, but its report is applied all the same.
        EXPECT_TRUE(m->flags & cmMachine::schedd_up) << k.version;
    }
}

class MainClusterTest : public StatusReportsTest {
protected:
    std::string config_text() override { return "NEGOTIATOR_INTERVAL = 30\n"; }
    // Repeats the base's steps instead of calling them, because the base loads kAdmin alone. Here
    // the local cluster is also named as the main scale-across cluster, which is the condition the
    // test needs.
    void SetUp() override {
        ASSERT_TRUE(cmtest::load_config(config_text(), std::string(kAdmin) +
                                                            "here: type = cluster\n    local = true\n"
                                                            "    main_scale_across_cluster = true\n"));
        Machine::setAllocator(&cmMachine::alloccmMachine);
        for (const char* n : {"sr1", "sr2", "sr3", "srregion"}) machines_.push_back(machine(n));
    }
};

TEST_F(MainClusterTest, RelayedResetOnTheMainClusterIsIgnored) {
    cmMachine* m = machines_[0];
    RequestStream rs([](NetRecordStream&) {});
    LogCapture log;
    run<ScheddResetCommand>(rs, 180, m);
    EXPECT_TRUE(log.contains("The scale-across main CM unexpectedly received the RemoteSendAllJobsCmd command from "
                             "sr1. There is likely to be an error in the ZV configuration. The transaction is "
                             "ignored.\n"))
        << log.text();
    EXPECT_FALSE(m->flags & cmMachine::schedd_up);
}

}  // namespace

namespace {

// A local order that holds its queue until released.
struct Blocker : OutboundTransAction {
    explicit Blocker(std::atomic<bool>& go) : OutboundTransAction(1, SOCKET_STREAM), go_(go) {}
    int set_thread_control() override { return Thread::loseControl(); }
    void do_command() override {
        while (!go_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A reference to the test's own variable, which must therefore outlive the order's run on the
    // queue.
    std::atomic<bool>& go_;
};

// Reports waiting on a machine's local queue are bounded: beyond its share
// a startd's report is refused with a line, another machine's is still
// taken, and once applied none is counted as waiting.
TEST_F(StatusReportsTest, ReportsWaitingForAMachineAreBounded) {
    cmMachine* m = machines_[2];
    std::atomic<bool> go{false};
    // Queued ahead of the reports, it keeps everything behind it on sr3's queue waiting, so the
    // count cannot drop while the loop runs.
    m->queueLocal(new Blocker(go));
    std::string body = mtest::report_bytes("sr3", mtest::Report{});
    std::string rec = body_record([&](NetRecordStream& w) { w.route_opaque(const_cast<char*>(body.data()), body.size()); });
    LogCapture log;
    // The limit is 4, as the logged line shows, so there are seven tries: 0 to 3 are taken and
    // return 1, 4 to 6 are refused and return 0.
    for (int i = 0; i < StatusLocalTransaction::MAX_WAITING_REPORTS + 3; i++) {
        RequestStream rs = buffered(rec);
        EXPECT_EQ(run<StartdInfoInboundTransaction>(rs, 20, m), i < StatusLocalTransaction::MAX_WAITING_REPORTS ? 1 : 0)
            << i;
    }
    // Exactly the limit: the three refused reports are not counted as waiting.
    EXPECT_EQ(StatusLocalTransaction::waiting(), StatusLocalTransaction::MAX_WAITING_REPORTS);
    EXPECT_GT(StatusLocalTransaction::waiting_bytes(), 0);
    EXPECT_TRUE(log.contains("from sr3: 4 of its reports wait to be applied")) << log.text();
    std::string other = mtest::report_bytes("sr1", mtest::Report{});
    std::string rec1 = body_record([&](NetRecordStream& w) { w.route_opaque(const_cast<char*>(other.data()), other.size()); });
    RequestStream rs = buffered(rec1);
    // sr1 has its own share and its own unblocked queue, so it is served while sr3's share is
    // full.
    EXPECT_EQ(run<StartdInfoInboundTransaction>(rs, 20, machines_[0]), 1);
    // Must come before idle(), which would otherwise wait for the blocker until it times out.
    // Draining the queue also ends the blocker's use of go before the variable goes out of scope.
    go = true;
    idle();
    EXPECT_EQ(StatusLocalTransaction::waiting(), 0);
    EXPECT_EQ(StatusLocalTransaction::waiting_bytes(), 0);
    EXPECT_TRUE(m->flags & cmMachine::startd_available);
}

}  // namespace
