// The election of a manager among its candidates, with masters in this
// process on a fake clock and a fake network: take-over after the checks,
// the watch moving down the list, the hand-back when an earlier candidate
// speaks again (after a partition too), the recycle on a retiring notice,
// the timing values, timeouts of local daemons, and who may send what.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "master/FailoverFamily.h"
#include "master/FailoverMessages.h"
#include "zvapi/net/NetSettings.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

// Declared ahead because the two types need each other: FakeMaster holds a reference to Net, and
// Net creates FakeMasters. The two send functions that use Net's queue are therefore defined after
// both types.
struct Net;

// One master of the cluster: its family and what it did.
struct FakeMaster : FailoverHost {
    // Members are initialised in declaration order, so role exists before fam receives it. The
    // members declared below fam get their defaults only after fam is built, and would overwrite
    // anything written to them during its construction.
    FakeMaster(Net& n, std::string name, FailoverKind k = FAMILY_CM)
        : net(n), name(std::move(name)), fam(k, *this, role) {}

    Net& net;
    std::string name;
    int role = 0;
    FailoverFamily fam;
    bool up = true;
    // Changed by startManager() and stopManager(), but also set directly by Net::boot(),
    // Net::stop() and one test. Those direct changes leave starts and stops alone, so the counters
    // show only what the family asked for.
    bool manager_runs = false;
    bool can_serve = true;
    // Counted from construction on. Net::boot() does not reset them, so a test that restarts a
    // master compares totals over both lives.
    int starts = 0, stops = 0, mails = 0, local_notices = 0, requests = 0;
    // -1 means the setter was never called, which the tests tell apart from 0, a value the family
    // does pass.
    int timer_ms = -1, schedd_timer_ms = -1;
    std::string record;
    std::vector<std::string> retiring_to, bodies, errors;
    int manager_index = -1;

    string localHost() const override { return name; }
    bool validateManager(int) override { return can_serve; }
    void startManager(int index) override {
        manager_index = index;
        starts++;
        manager_runs = true;
    }
    void stopManager(int) override {
        stops++;
        manager_runs = false;
    }
    bool managerRunsHere(int) override { return manager_runs; }
    string managerProgram(int) override { return "/bin/Zorv_negotiator"; }
    void sendHeartbeat(FailoverKind, const string& to) override;
    void sendRetiring(FailoverKind, const string& to) override;
    // Requests are counted but never put on the queue, so no other master sees or answers them.
    void sendRequest(FailoverKind, const string&) override { requests++; }
    void sendLocalNotifications(FailoverKind) override { local_notices++; }
    void recordManager(FailoverKind, const string& n) override { record = n.str(); }
    void removeRecord(FailoverKind) override { record.clear(); }
    void mail(const string&, const string& body, int) override {
        mails++;
        bodies.push_back(body.str());
    }
    void errorLog(const string& text) override { errors.push_back(text.str()); }
    void setFailoverTimer(FailoverKind, int ms) override { timer_ms = ms; }
    void setScheddTimer(int ms) override { schedd_timer_ms = ms; }
};

// Messages wait in a queue until the clock moves; a cut link drops them.
struct Net {
    // Only heartbeats and retiring notices travel over the fake network; the flag tells which of
    // the two it is.
    struct Msg {
        std::string from, to;
        bool retiring;
    };
    // Held by pointer so that a master keeps its address when the vector grows: the tests keep
    // references from add(), and each family was built with a reference to its own master.
    std::vector<std::unique_ptr<FakeMaster>> masters;
    std::deque<Msg> queue;
    // Directed pairs of sender and receiver, so a link cut both ways takes two entries.
    std::set<std::pair<std::string, std::string>> cut;
    // Fake time in seconds. It moves only in second(); tests that need a later time for one call
    // pass now plus an offset instead.
    int64_t now = 1000;
    // With these defaults the timeout is 3 seconds, so a take-over is due at most 4 seconds after
    // the manager falls silent. Changes count only for masters booted afterwards.
    int heartbeat = 1, retries = 3;
    // Must be set before add(), which hands it to the constructor of the new master's family.
    FailoverKind kind = FAMILY_CM;

    FakeMaster& add(const std::string& name) {
        masters.push_back(std::make_unique<FakeMaster>(*this, name, kind));
        return *masters.back();
    }
    FakeMaster* find(const std::string& n) {
        for (auto& m : masters)
            if (m->name == n) return m.get();
        return nullptr;
    }
    // The order of the add() calls is the order of the candidates: the first name becomes the
    // primary. All masters have to be added before the first boot, or the lists they get would
    // differ.
    std::vector<string> names() const {
        std::vector<string> out;
        for (auto& m : masters) out.push_back(m->name);
        return out;
    }
    // (Re)starts a master: set-up as at its start.
    void boot(FakeMaster& m) {
        m.up = true;
        m.role = 0;
        // The family object outlives a simulated restart, so the times of its former life are
        // cleared here before init() sets up the rest.
        m.fam.last_check = 0;
        m.fam.last_sent = 0;
        m.fam.init(names(), now);
        m.fam.set_timing(heartbeat, retries, "HB", "RETRIES");
        // A primary is active as soon as it is set up, without a call to startManager(). The flag
        // is set by hand to match, and starts stays 0.
        if (m.fam.state() == ACTIVE) m.manager_runs = true;
    }
    void boot_all() {
        for (auto& m : masters) boot(*m);
    }
    void partition(const std::string& a, const std::string& b, bool on) {
        for (auto p : {std::make_pair(a, b), std::make_pair(b, a)}) {
            if (on) cut.insert(p);
            else cut.erase(p);
        }
    }
    // Runs until the queue is empty, so whatever a handler sends in reply, such as a retiring
    // notice answering a heartbeat, arrives within the same second.
    void deliver() {
        while (!queue.empty()) {
            // Copied, because pop_front() destroys the element and the handler below may add to
            // the queue.
            Msg msg = queue.front();
            queue.pop_front();
            FakeMaster* to = find(msg.to);
            // The link and the receiver are judged at delivery, not at sending. A dropped message
            // is gone for good, and healing the link later does not bring it back.
            if (!to || !to->up || cut.count({msg.from, msg.to})) continue;
            if (msg.retiring) to->fam.retiring(msg.from, now);
            else to->fam.heartbeat(msg.from, now);
        }
    }
    // One second: every running master's timer ticks, then the messages
    // arrive.
    void second() {
        // All masters tick at the same time value before anything is delivered, so no master sees
        // a heartbeat of this second during its own check.
        now++;
        // Ticks fall on multiples of the interval, not on a delay since boot: an interval of 5
        // ticks at 1005, 1010 and so on. The test for a positive interval also keeps the modulo
        // from dividing by zero.
        for (auto& m : masters)
            if (m->up && m->fam.timer_interval() > 0 && (now % m->fam.timer_interval()) == 0) m->fam.tick(now);
        deliver();
    }
    void run(int seconds) {
        for (int i = 0; i < seconds; i++) second();
    }
    // Names come in the order of add(), which the comparisons with whole vectors rely on. A
    // stopped master is left out because its family still holds the state it had when it stopped.
    std::vector<std::string> active() const {
        std::vector<std::string> out;
        for (auto& m : masters)
            if (m->up && m->fam.state() == ACTIVE) out.push_back(m->name);
        return out;
    }
    // Acts like a crash: the family is not told, no retiring notice goes out and stops is not
    // counted. The other masters can notice it only by the silence.
    void stop(FakeMaster& m) {
        m.up = false;
        m.manager_runs = false;
    }
};

// Sending only queues the message. Calling the receiver's family directly would run its handler in
// the middle of the sender's tick.
void FakeMaster::sendHeartbeat(FailoverKind, const string& to) { net.queue.push_back({name, to.str(), false}); }
void FakeMaster::sendRetiring(FailoverKind, const string& to) {
    // Noted before the network has its say, so the list holds notices that were sent even if a cut
    // link then drops them.
    retiring_to.push_back(to.str());
    net.queue.push_back({name, to.str(), true});
}

// Candidates have the indexes 0, 1 and 2 in the order they are added, and the tests start at time
// 1000 with the primary active and no second elapsed.
class ThreeMasters : public ::testing::Test {
protected:
    void SetUp() override {
        p = &net.add("primary");
        a1 = &net.add("alt1");
        a2 = &net.add("alt2");
        net.boot_all();
    }
    Net net;
    FakeMaster *p = nullptr, *a1 = nullptr, *a2 = nullptr;
};

TEST_F(ThreeMasters, SetUpGivesEachItsRole) {
    EXPECT_EQ(p->fam.state(), ACTIVE);
    EXPECT_EQ(p->role, CM_PRIMARY);
    EXPECT_EQ(p->timer_ms, 1000);
    for (FakeMaster* a : {a1, a2}) {
        EXPECT_EQ(a->fam.state(), STANDBY);
        EXPECT_EQ(a->role, CM_ALTERNATE);
        // Stand-by masters check every heartbeat interval.
        EXPECT_EQ(a->timer_ms, 1000);
        EXPECT_EQ(a->fam.watch_index(), 0);
    }
    EXPECT_EQ(a2->fam.my_index(), 2);
    EXPECT_EQ(p->fam.manager_name(), "primary");
    // Heartbeats keep the alternates in stand-by.
    net.run(30);
    EXPECT_EQ(net.active(), std::vector<std::string>{"primary"});
    EXPECT_EQ(a1->starts + a2->starts, 0);
}

TEST_F(ThreeMasters, FirstAlternateTakesOverAndTheSecondWatchesIt) {
    net.stop(*p);
    // The limit of 30 seconds only ends the loop if no take-over happens; the real bound, 3 + 1 =
    // 4 seconds, is checked below.
    int64_t stopped = net.now;
    while (a1->fam.state() != ACTIVE && net.now < stopped + 30) net.second();
    ASSERT_EQ(a1->fam.state(), ACTIVE);
    // Within the timeout and one heartbeat interval.
    EXPECT_LE(net.now - stopped, a1->fam.timeout_s() + a1->fam.heartbeat_s());
    EXPECT_EQ(a1->starts, 1);
    EXPECT_EQ(a1->record, "alt1");
    EXPECT_EQ(a1->mails, 1);
    EXPECT_EQ(a1->schedd_timer_ms, 5000);
    EXPECT_EQ(a1->timer_ms, 1000);
    net.run(30);
    // The second alternate moved its watch to the first and stays.
    EXPECT_EQ(a2->fam.state(), STANDBY);
    // Index 1 is the first alternate. Its heartbeats now keep this master in stand-by although the
    // primary stays silent.
    EXPECT_EQ(a2->fam.watch_index(), 1);
    EXPECT_EQ(net.active(), std::vector<std::string>{"alt1"});
}

TEST_F(ThreeMasters, SecondAlternateTakesOverOneCheckAfterTheFirst) {
    net.stop(*p);
    net.stop(*a1);
    // The watch index and state after each of the second alternate's checks.
    std::vector<std::pair<int, RecoveryState>> checks;
    // A change of last_check is the sign that a check has run, so the loop samples once per check
    // rather than once per second.
    int64_t last = a2->fam.last_check;
    for (int i = 0; i < 60 && a2->fam.state() != ACTIVE; i++) {
        net.second();
        if (a2->fam.last_check != last) {
            last = a2->fam.last_check;
            checks.emplace_back(a2->fam.watch_index(), a2->fam.state());
        }
    }
    ASSERT_EQ(a2->fam.state(), ACTIVE);
    // The check after the primary's timeout moves the watch to the first
    // alternate (never heard, so silent too), the next one takes over.
    ASSERT_GE(checks.size(), 2u);
    EXPECT_EQ(checks[checks.size() - 2], std::make_pair(1, STANDBY));
    EXPECT_EQ(checks.back().second, ACTIVE);
    // Written as i + 2 < size() to avoid an unsigned subtraction. It covers all checks before the
    // last two, during which the watch must still be on the primary.
    for (size_t i = 0; i + 2 < checks.size(); i++) EXPECT_EQ(checks[i], std::make_pair(0, STANDBY));
    EXPECT_EQ(a2->starts, 1);
}

TEST_F(ThreeMasters, ReturningPrimaryGetsTheManagerBack) {
    net.stop(*p);
    net.run(12);
    ASSERT_EQ(a1->fam.state(), ACTIVE);
    // The primary comes back active at once, so for a moment there are two active masters. Its
    // next heartbeat makes the alternate step down.
    net.boot(*p);
    net.run(3);
    EXPECT_EQ(net.active(), std::vector<std::string>{"primary"});
    EXPECT_EQ(a1->fam.state(), STANDBY);
    EXPECT_EQ(a1->stops, 1);
    EXPECT_FALSE(a1->manager_runs);
    EXPECT_EQ(a1->retiring_to, std::vector<std::string>{"primary"});
    EXPECT_EQ(a1->record, "primary");
    EXPECT_EQ(a1->schedd_timer_ms, 0);
    EXPECT_EQ(a1->timer_ms, 1000);
    // One mail for the take-over and one for the return to stand-by.
    EXPECT_EQ(a1->mails, 2);
    // The primary had been active for a second only: it keeps its manager.
    EXPECT_EQ(p->stops, 0);
    net.run(30);
    EXPECT_EQ(net.active(), std::vector<std::string>{"primary"});
}

TEST_F(ThreeMasters, PartitionMakesTwoActiveUntilHeartbeatsMeetAgain) {
    net.partition("primary", "alt1", true);
    net.partition("primary", "alt2", true);
    net.run(12);
    // Nothing keeps the two sides apart while the link is cut.
    EXPECT_EQ(net.active(), (std::vector<std::string>{"primary", "alt1"}));
    // The link between the two alternates is not cut, so the second one hears the first and has no
    // reason to take over as well.
    EXPECT_EQ(a2->fam.state(), STANDBY);
    net.partition("primary", "alt1", false);
    net.partition("primary", "alt2", false);
    net.run(3);
    EXPECT_EQ(net.active(), std::vector<std::string>{"primary"});
    EXPECT_FALSE(a1->manager_runs);
    // The primary, active for long, recycles its manager on the notice.
    EXPECT_EQ(p->stops, 1);
    // Exactly one start, the one of the recycle, since the start at boot is not counted.
    EXPECT_EQ(p->starts, 1);
    EXPECT_TRUE(p->manager_runs);
}

TEST_F(ThreeMasters, HeartbeatOfAnAliveEntryOnlyRefreshesIt) {
    const int64_t before = a1->fam.list()[0].last_heartbeat;
    net.run(1);
    // Called directly with a time one second ahead, so that the refreshed time is later than the
    // saved one whatever the run before delivered.
    a1->fam.heartbeat("primary", net.now + 1);
    EXPECT_GT(a1->fam.list()[0].last_heartbeat, before);
    EXPECT_EQ(a1->local_notices, 0);
    // A name on no entry changes nothing.
    a1->fam.heartbeat("stranger", net.now + 2);
    EXPECT_EQ(a1->fam.index_of("stranger"), -1);
    EXPECT_EQ(a1->local_notices, 0);
}

TEST(FailoverRetiring, RecyclesOnlyAfterOneHeartbeatInterval) {
    struct Case {
        int64_t active_for;
        // The notice counts only when the master has been active for more than the heartbeat
        // interval of 1 second: at 1001 the manager is left alone, at 1002 it is stopped and
        // started once.
        int recycles;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {100, 1}};
    for (const Case& c : cases) {
        // A new network for each case, since the counters and the time of activation would
        // otherwise carry over.
        Net net;
        FakeMaster& p = net.add("primary");
        net.add("alt1");
        net.boot_all();
        p.fam.retiring("alt1", net.now + c.active_for);
        EXPECT_EQ(p.stops, c.recycles) << c.active_for;
        EXPECT_EQ(p.starts, c.recycles) << c.active_for;
    }
    // A stand-by master ignores the notice.
    Net net;
    net.add("primary");
    FakeMaster& a = net.add("alt1");
    net.boot_all();
    a.fam.retiring("primary", net.now + 100);
    EXPECT_EQ(a.stops + a.starts, 0);
}

TEST(FailoverSetUp, OneEntryListAndMachinesWithoutRole) {
    Net net;
    FakeMaster& p = net.add("primary");
    net.boot(p);
    EXPECT_EQ(p.fam.state(), ACTIVE);
    // Five intervals later a heartbeat would be due, but the list names nobody else to send it to.
    p.fam.tick(net.now + 5);
    EXPECT_TRUE(net.queue.empty());
    // A machine on no list takes no part.
    FakeMaster other(net, "worker");
    other.fam.init({"primary"}, net.now);
    other.fam.set_timing(1, 3, "HB", "RETRIES");
    EXPECT_EQ(other.fam.state(), NOT_CANDIDATE);
    EXPECT_EQ(other.role, 0);
    // 0 rather than the initial -1: the timer was set, and set to off.
    EXPECT_EQ(other.timer_ms, 0);
    // Its news of the manager is still recorded.
    other.fam.notify("primary", net.now);
    EXPECT_EQ(other.record, "primary");
    EXPECT_EQ(other.local_notices, 1);
}

TEST(FailoverSetUp, AlternateThatCannotServeStaysOut) {
    Net net;
    net.add("primary");
    FakeMaster& a = net.add("alt1");
    // Has to be set before boot_all(), because the family asks validateManager() while it is being
    // set up.
    a.can_serve = false;
    net.boot_all();
    EXPECT_EQ(a.fam.state(), NOT_CANDIDATE);
    EXPECT_EQ(a.role & CM_ALTERNATE, 0);
    EXPECT_EQ(a.mails, 1);
}

TEST(FailoverSetUp, TimingValues) {
    struct Case {
        // Values of zero or below fall back to an interval of 300 and to 6 retries: {10, 0} gives
        // 10 * 6 = 60 and {-5, 2} gives 300 * 2 = 600. The huge product is capped at INT32_MAX /
        // 1000 = 2147483 seconds, which still fits an int as milliseconds.
        int heartbeat, retries, interval, timeout;
    } cases[] = {{1, 3, 1, 3}, {0, 3, 300, 900}, {10, 0, 10, 60}, {0, 0, 300, 1800}, {-5, 2, 300, 600},
                 {2000000000, 2000000000, 2000000000, INT32_MAX / 1000}};
    for (const Case& c : cases) {
        Net net;
        FakeMaster& p = net.add("primary");
        FakeMaster& a = net.add("alt1");
        net.heartbeat = c.heartbeat;
        net.retries = c.retries;
        net.boot_all();
        EXPECT_EQ(p.fam.heartbeat_s(), c.interval) << c.heartbeat << " " << c.retries;
        EXPECT_EQ(a.fam.timeout_s(), c.timeout) << c.heartbeat << " " << c.retries;
        // 2000000000 seconds in milliseconds does not fit 32 bits, so the timer value must be
        // limited and not wrap to a negative number.
        EXPECT_GT(a.timer_ms, 0);
    }
}

TEST(FailoverTimeout, LocalDaemonLostItsManager) {
    Net net;
    FakeMaster& p = net.add("primary");
    FakeMaster& a = net.add("alt1");
    net.boot_all();
    // Another name than the recorded one: the local daemons are told again.
    a.fam.timeout("elsewhere");
    EXPECT_EQ(a.local_notices, 1);
    EXPECT_EQ(a.requests, 0);
    // The recorded manager on a stand-by master: every candidate is asked.
    a.fam.timeout("primary");
    // Two requests for a list of two names: the master's own entry is asked too.
    EXPECT_EQ(a.requests, 2);
    // On the active master with its manager running: mail; without: ask.
    p.fam.timeout("primary");
    EXPECT_EQ(p.mails, 1);
    EXPECT_EQ(p.requests, 0);
    // Cleared directly, so the family still believes itself active while the host reports that no
    // manager runs.
    p.manager_runs = false;
    p.fam.timeout("primary");
    EXPECT_EQ(p.requests, 2);
}

TEST(FailoverNotify, NewsFromCandidatesAheadOnly) {
    Net net;
    net.add("primary");
    FakeMaster& a1 = net.add("alt1");
    FakeMaster& a2 = net.add("alt2");
    net.boot_all();
    // From behind or from itself: nothing.
    a1.fam.notify("alt2", net.now);
    // The rule compares positions: alt1 has index 1, so news from index 2 or from itself is
    // dropped, while below alt2 at index 2 accepts news from index 0.
    a1.fam.notify("alt1", net.now);
    EXPECT_EQ(a1.local_notices, 0);
    // From ahead: recorded and told locally.
    a2.fam.notify("primary", net.now);
    EXPECT_EQ(a2.record, "primary");
    EXPECT_EQ(a2.local_notices, 1);
    // The primary never defers.
    FakeMaster& p = *net.find("primary");
    p.fam.notify("alt1", net.now);
    EXPECT_EQ(p.fam.state(), ACTIVE);
    EXPECT_EQ(p.local_notices, 0);
}

// Who may send which failover message.
TEST(FailoverPeers, RefusalTable) {
    Net net;
    FakeMaster& m = net.add("alt1");
    net.add("primary");
    FakeMaster& me = *net.find("alt1");
    // The list is given here and not taken from net.names(), where alt1 would come first. This way
    // alt1 is the alternate at index 1.
    me.fam.init({"primary", "alt1"}, net.now);
    (void)m;
    NetSettings s = NetSettings::get();
    s.daemonUsers = {"zorv"};
    NetSettings::set(s);
    // The rows test three things in turn: the connection must be authenticated, the user must be
    // entitled to act as a daemon, and the peer must fit the message. Heartbeat, retiring and
    // notify need a peer on the candidate list, while a timeout report is taken from this machine
    // only.
    struct Case {
        int method;
        uid_t uid;
        const char* user;
        FailoverMessage msg;
        const char* peer;
        bool accepted;
    } cases[] = {
        {ZV_AUTH_NONE, 0, "root", MSG_HEARTBEAT, "primary", false},
        {ZV_AUTH_MUNGE, 1234, "mallory", MSG_HEARTBEAT, "primary", false},
        {ZV_AUTH_MUNGE, 0, "root", MSG_HEARTBEAT, "primary", true},
        {ZV_AUTH_MUNGE, 0, "root", MSG_HEARTBEAT, "worker", false},
        {ZV_AUTH_MUNGE, 0, "root", MSG_HEARTBEAT, "", false},
        {ZV_AUTH_MUNGE, 0, "root", MSG_RETIRING, "worker", false},
        {ZV_AUTH_MUNGE, 0, "root", MSG_RETIRING, "primary", true},
        {ZV_AUTH_MUNGE, 0, "root", MSG_NOTIFY, "worker", false},
        {ZV_AUTH_MUNGE, 0, "root", MSG_NOTIFY, "primary", true},
        {ZV_AUTH_MUNGE, 0, "root", MSG_NOTIFY, "alt1", true},
        {ZV_AUTH_PEERCRED, 0, "root", MSG_TIMEOUT, "alt1", true},
        {ZV_AUTH_MUNGE, 0, "root", MSG_TIMEOUT, "primary", false},
    };
    for (const Case& c : cases) {
        // The stream has no transport behind it and serves only to carry the identity to the
        // check.
        NetRecordStream st(nullptr, 0, XDR_ENCODE, NetRecordStream::TRANSPORT_DGRAM);
        ZvPeerIdentity id;
        id.method = c.method;
        id.uid = c.uid;
        id.userName = c.user;
        st.setIdentity(id);
        // An empty answer means accepted; otherwise it is the reason for the refusal.
        string why = failover_refusal(st, FAMILY_CM, c.msg, c.peer, me.fam, "alt1");
        EXPECT_EQ(why.empty(), c.accepted) << c.user << " " << int(c.msg) << " " << c.peer << ": " << why.c_str();
    }
}

TEST(FailoverPeers, MessageNumbers) {
    // The numbers of a family need not be consecutive: the region manager's notify is 189 while
    // its others are 197 to 200. The mapping therefore cannot be a base plus an offset.
    struct Case {
        int number;
        FailoverKind kind;
        FailoverMessage msg;
    } cases[] = {{66, FAMILY_CM, MSG_TIMEOUT},      {67, FAMILY_CM, MSG_NOTIFY},       {68, FAMILY_CM, MSG_HEARTBEAT},
                 {69, FAMILY_CM, MSG_REQUEST},      {70, FAMILY_CM, MSG_RETIRING},     {192, FAMILY_RESD, MSG_TIMEOUT},
                 {193, FAMILY_RESD, MSG_NOTIFY},    {194, FAMILY_RESD, MSG_HEARTBEAT}, {195, FAMILY_RESD, MSG_REQUEST},
                 {196, FAMILY_RESD, MSG_RETIRING},  {189, FAMILY_REGMGR, MSG_NOTIFY},  {197, FAMILY_REGMGR, MSG_TIMEOUT},
                 {198, FAMILY_REGMGR, MSG_HEARTBEAT}, {199, FAMILY_REGMGR, MSG_REQUEST},
                 {200, FAMILY_REGMGR, MSG_RETIRING}};
    for (const Case& c : cases) {
        FailoverKind k;
        FailoverMessage m;
        // Ends the test on failure, so k and m are not read when they may not have been filled in.
        ASSERT_TRUE(failover_message(c.number, k, m)) << c.number;
        EXPECT_EQ(k, c.kind) << c.number;
        EXPECT_EQ(m, c.msg) << c.number;
    }
    FailoverKind k;
    FailoverMessage m;
    // 71 is the first number after the block 66 to 70.
    EXPECT_FALSE(failover_message(71, k, m));
}

// The region manager family: the same election with its own daemon, texts
// and role bits; the active schedd timer is not its business.
TEST(RegionFailover, TakeOverAndHandBack) {
    Net net;
    net.kind = FAMILY_REGMGR;
    FakeMaster& p = net.add("east1");
    FakeMaster& a = net.add("east2");
    net.boot_all();
    EXPECT_EQ(p.role, REGMGR_PRIMARY);
    EXPECT_EQ(a.role, REGMGR_ALTERNATE);
    EXPECT_EQ(a.fam.state(), STANDBY);
    EXPECT_EQ(a.fam.manager_name(), "east1");
    net.run(20);
    EXPECT_EQ(net.active(), std::vector<std::string>{"east1"});

    net.stop(p);
    const int64_t stopped = net.now;
    while (a.fam.state() != ACTIVE && net.now < stopped + 30) net.second();
    ASSERT_EQ(a.fam.state(), ACTIVE);
    EXPECT_LE(net.now - stopped, a.fam.timeout_s() + a.fam.heartbeat_s());
    // The index handed to startManager(); it was -1 until the take-over, as set-up does not start
    // a manager through the host.
    EXPECT_EQ(a.manager_index, 4);
    EXPECT_EQ(a.record, "east2");
    EXPECT_EQ(a.bodies, std::vector<std::string>{"Region manager recovery took place"});
    EXPECT_EQ(a.errors, std::vector<std::string>{"Alternate Region Manager east2 will become an active Region Manager."});
    EXPECT_EQ(a.schedd_timer_ms, -1);

    net.boot(p);
    net.run(3);
    EXPECT_EQ(net.active(), std::vector<std::string>{"east1"});
    EXPECT_FALSE(a.manager_runs);
    EXPECT_EQ(a.retiring_to, std::vector<std::string>{"east1"});
    EXPECT_EQ(a.record, "east1");
    EXPECT_EQ(a.bodies.back(), "Alternate region manager returned to stand-by state");
    // No error-log entry on the way back, and the schedd timer untouched.
    EXPECT_EQ(a.errors.size(), 1u);
    EXPECT_EQ(a.schedd_timer_ms, -1);
}

TEST(RegionFailover, AlternateThatCannotServeIsReportedByMailAndErrorLog) {
    Net net;
    net.kind = FAMILY_REGMGR;
    net.add("east1");
    FakeMaster& a = net.add("east2");
    a.can_serve = false;
    net.boot_all();
    EXPECT_EQ(a.fam.state(), NOT_CANDIDATE);
    // The whole role is compared, so no other bit may be left set either.
    EXPECT_EQ(a.role, 0);
    EXPECT_EQ(a.bodies, std::vector<std::string>{"Machine is unable to serve as an alternate region manager"});
    EXPECT_EQ(a.errors, std::vector<std::string>{"east2 is unable to serve as alternate Region Manager"});
}

// A machine whose region lost its definition keeps its old list but takes
// no part.
TEST(RegionFailover, ResetKeepsTheListAndDropsTheRole) {
    Net net;
    net.kind = FAMILY_REGMGR;
    net.add("east1");
    FakeMaster& a = net.add("east2");
    net.boot_all();
    // The role is cleared by the test itself before reset(), which is then expected to bring the
    // family's state in line.
    a.role = 0;
    a.fam.reset();
    EXPECT_EQ(a.fam.state(), NOT_CANDIDATE);
    EXPECT_EQ(a.fam.list().size(), 2u);
    // The index was 1 before. After a reset it reads 0, the same as a primary's, so the state has
    // to be looked at before the index means anything.
    EXPECT_EQ(a.fam.my_index(), 0);
    // At 100 seconds the primary is silent far beyond the 3 second timeout, so an alternate still
    // in stand-by would begin to act here.
    a.fam.tick(net.now + 100);
    EXPECT_TRUE(net.queue.empty());
    EXPECT_EQ(a.starts, 0);
}

}  // namespace
