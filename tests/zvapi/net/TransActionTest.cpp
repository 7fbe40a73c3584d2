#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zvapi/core/Thread.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/Protocol.h"
#include "zvapi/net/TransAction.h"

namespace {

struct Counted : OutboundTransAction {
    Counted(std::atomic<int>& runs, std::atomic<int>& gone, int passes)
        : OutboundTransAction(42, SOCKET_STREAM), runs_(runs), gone_(gone), passes_(passes) {}
    ~Counted() override { gone_++; }
    void do_command() override {
        runs_++;
        held = Thread::holdsControl();
        if (--passes_ > 0) again();
    }
    std::atomic<int>& runs_;
    std::atomic<int>& gone_;
    int passes_;
    bool held = false;
};

TEST(TransAction, DriveExecuteRunsToTheEndAndReleases) {
    std::atomic<int> runs{0}, gone{0};
    auto* t = new Counted(runs, gone, 3);  // asks to be run three times
    std::thread th(&TransAction::drive_execute, t);
    th.join();
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(gone, 1);
}

TEST(TransAction, Defaults) {
    std::atomic<int> runs{0}, gone{0};
    {
        Counted t(runs, gone, 1);
        t.get_ref();
        EXPECT_EQ(t.status, 1);
        EXPECT_EQ(t.enableRoute(), 1);
        EXPECT_EQ(t.reInit(), 1);
        EXPECT_EQ(t.routeFlag(), 42u);
        t.route_code_hi = 3;
        t.route_code_lo = 1;
        EXPECT_EQ(t.routeFlag(), 0x3100002au);
        EXPECT_EQ(t.reExecute(), 1);
        EXPECT_TRUE(t.held);  // the default takes the control lock
        Thread::loseControl();
        EXPECT_EQ(t.display_ref(), 1);
    }
    NetRecordStream s(XDR_DECODE);
    s.setRouteFlag(0x32000019u);
    struct In : InboundTransAction {
        using InboundTransAction::InboundTransAction;
        void do_command() override {}
    } in(s, nullptr);
    EXPECT_EQ(in.command(), 25);
    EXPECT_EQ(in.commandFilter(), 0);
    in.status = 0;
    EXPECT_EQ(in.validateFailure(), 1);
    EXPECT_EQ(in.status, 1);
}

TEST(TransAction, NamesComeFromTheInstalledTable) {
    CommandTable t(263);
    EXPECT_EQ(t.set(31, "QueryJobs", nullptr), 0);
    EXPECT_EQ(t.set(263, "TooFar", nullptr), -1);
    EXPECT_EQ(t.set(-1, "Negative", nullptr), -1);
    EXPECT_EQ(t.get(263), nullptr);
    EXPECT_TRUE(t.get(14)->name.empty());
    EXPECT_EQ(t.get(14)->run, nullptr);
    CommandTable* old = CommandTable::installed();
    CommandTable::install(&t);
    EXPECT_EQ(TransAction::transaction_name(31), "QueryJobs");
    EXPECT_EQ(TransAction::transaction_name(14), "14");
    CommandTable::install(old);
}

TEST(TransActionCounter, KindsAndSums) {
    TransActionCounter a, b;
    a.incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    a.incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
    b.incrData(TransActionCounter::FAILED_OUT_TRANSACTIONS);
    b.incrData(17);  // no such kind: ignored
    a.accumData(b);
    EXPECT_EQ(a.getCount(2), 2);
    EXPECT_EQ(a.getCount(5), 1);
    EXPECT_EQ(a.getCount(17), 0);
    EXPECT_STREQ(TransActionCounter::kindName(3), "Failed In Transactions");
}

// Request headers read from memory, as a Unix-domain peer's (no credential).
int read_header(std::vector<int> words, ZvStream* out = nullptr, bool known_peer = true) {
    NetRecordStream w(XDR_ENCODE);
    for (int& v : words) w.route(v);
    w.endofrecord(TRUE);
    NetRecordStream r(w.memory_bytes().data(), int(w.memory_bytes().size()), XDR_DECODE,
                      NetRecordStream::TRANSPORT_UNIX);
    if (known_peer) {
        ZvPeerIdentity id;
        id.method = ZV_AUTH_PEERCRED;
        id.userName = "someone";
        r.setIdentity(id);
    }
    string why;
    int rc = Protocol::read_request_header(r, why);
    if (out) {
        out->setRouteFlag(r.routeFlag());
        out->setPeerVersion(r.peerVersion());
    }
    return rc;
}

TEST(RequestHeader, Validation) {
    NetRecordStream got(XDR_ENCODE);
    EXPECT_EQ(read_header({0, 212, 212, 205, 0, 0, 1, 0x3100001f}, &got), Protocol::HEADER_OK);
    EXPECT_EQ(got.command(), 31);
    EXPECT_EQ(got.peerVersion(), 205);
    struct Case {
        const char* what;
        std::vector<int> words;
        int expect;
    } cases[] = {
        {"not a request", {1, 212, 212, 212, 0, 0, 1, 5}, Protocol::HEADER_BAD},
        {"unknown header format", {0, 212, 212, 212, 0, 0, 2, 5}, Protocol::HEADER_BAD},
        {"too old", {0, 211, 200, 211, 0, 0, 1, 5}, Protocol::HEADER_BAD},
        {"too new", {0, 300, 250, 300, 0, 0, 1, 5}, Protocol::HEADER_BAD},
        {"unknown security", {0, 212, 212, 212, 7, 0, 1, 5}, Protocol::HEADER_BAD},
        {"cut short", {0, 212, 212}, Protocol::HEADER_BAD},
        {"no route flag", {0, 212, 212, 212, 0, 0, 1}, Protocol::HEADER_BAD},
        {"credential length beyond the cap", {0, 212, 212, 212, 1, 0, 1, 5, 1 << 20}, Protocol::HEADER_BAD},
        {"nothing", {}, Protocol::HEADER_EOF},
    };
    for (auto& c : cases) EXPECT_EQ(read_header(c.words), c.expect) << c.what;
    EXPECT_EQ(read_header({0, 212, 212, 212, 0, 0, 1, 5}, nullptr, false), Protocol::HEADER_REFUSED);
}

}  // namespace
