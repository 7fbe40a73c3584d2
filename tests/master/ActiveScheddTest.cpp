// The active schedd list: the rotating order of request 15's replies, the
// timer's cadence, and the retries of failover messages.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "master/ActiveSchedd.h"
#include "master/FailoverMessages.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

using Names = std::vector<string>;

TEST(ActiveSchedds, RotatingOrderOfPublicSchedds) {
    ActiveSchedds a;
    std::set<std::string> pub;
    a.setPublicTest([&](const string& n) { return pub.count(n.str()) > 0; });
    struct Step {
        Names list;              // replaces the list when not empty
        std::set<std::string> public_ones;
        Names reply;
        int rotor;
    } steps[] = {
        // Nothing yet: an empty reply, the rotor stays at -1.
        {{}, {}, {}, -1},
        {{"s0", "s1", "s2"}, {}, {}, -1},
        // Public at 0 and 2: the first reply starts at 0.
        {{"s0", "s1", "s2"}, {"s0", "s2"}, {"s0", "s2"}, 0},
        {{}, {"s0", "s2"}, {"s2", "s0"}, 2},
        {{}, {"s0", "s2"}, {"s0", "s2"}, 0},
        // Every public one once, starting one further each time.
        {{"a", "b", "c", "d"}, {"a", "b", "c", "d"}, {"b", "c", "d", "a"}, 1},
        {{}, {"a", "b", "c", "d"}, {"c", "d", "a", "b"}, 2},
        // The public ones gone: empty, and the next list starts at 0.
        {{}, {}, {}, -1},
        {{"x", "y"}, {"x", "y"}, {"x", "y"}, 0},
    };
    int i = 0;
    for (const Step& s : steps) {
        if (!s.list.empty()) a.setActiveSchedds(s.list);
        pub = s.public_ones;
        EXPECT_EQ(a.getActivePublicSchedds(), s.reply) << "step " << i;
        EXPECT_EQ(a.rotor(), s.rotor) << "step " << i;
        i++;
    }
}

TEST(ActiveSchedds, PeriodDoublesToTenMinutes) {
    std::vector<int> seen;
    int p = 5000;
    for (int i = 0; i < 12; i++) {
        seen.push_back(p);
        p = ScheddHostTimer::next_period(p);
        EXPECT_LE(p, 600000);
    }
    EXPECT_EQ(seen, (std::vector<int>{5000, 10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000, 600000,
                                      600000, 600000}));
    EXPECT_EQ(ScheddHostTimer::next_period(599999), 600000);
}

// Request 14 against a resource manager that answers `reply` (names, then
// the ending integer unless `truncated`): the list the master keeps.
Names fetch(ActiveSchedds& a, const Names& reply, bool truncated) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {"socketpair failed"};
    // The answer is written first; the socket keeps it until read.
    NetRecordStream rm(new FileDesc(sv[1]), NetRecordStream::TRANSPORT_UNIX);
    {
        rm.encode();
        bool ok = true;
        for (const string& n : reply) {
            Element* e = Element::allocate_string(n);
            ok = ok && rm.route(e);
            e->deallocate();
        }
        if (!truncated) {
            Element* end = Element::allocate_int(0);
            ok = ok && rm.route(end) && rm.endofrecord(TRUE);
            end->deallocate();
        } else {
            ok = ok && rm.endofrecord(TRUE);
        }
        EXPECT_TRUE(ok);
    }
    NetRecordStream master(new FileDesc(sv[0]), NetRecordStream::TRANSPORT_UNIX);
    Ref<GetActiveScheddsOutboundTransaction> t(new GetActiveScheddsOutboundTransaction(a), "test");
    t->executeCommand(master);
    return a.list();
}

TEST(ActiveSchedds, ListFromTheResourceManager) {
    ConfigSource src;
    src.config_text = "ADMIN_FILE =\nZORV_ADMIN = root\n";
    src.admin_text = "s1: type = machine\ns2: type = machine\ns3: type = machine\n";
    ConfigErrors errs;
    ASSERT_TRUE(ZvConfig::load(src, &errs)) << (errs.empty() ? "" : errs[0].text().str());
    ActiveSchedds a;
    // Unknown names are dropped.
    EXPECT_EQ(fetch(a, {"s1", "nowhere", "s3"}, false), (Names{"s1", "s3"}));
    // An answer without a known schedd, or one cut short, keeps the list.
    EXPECT_EQ(fetch(a, {"nowhere"}, false), (Names{"s1", "s3"}));
    EXPECT_EQ(fetch(a, {}, false), (Names{"s1", "s3"}));
    EXPECT_EQ(fetch(a, {"s2"}, true), (Names{"s1", "s3"}));
    EXPECT_EQ(fetch(a, {"s2", "s1"}, false), (Names{"s2", "s1"}));
}

std::vector<OutboundTransAction*>* g_sent = nullptr;
void capture(OutboundTransAction* t, const string&) { g_sent->push_back(t); }

TEST(FailoverRetries, DatagramHeartbeatGoesOnceMoreOverAStream) {
    std::vector<OutboundTransAction*> sent;
    g_sent = &sent;
    auto saved = FailoverHeartbeatOut::stream_sender;
    FailoverHeartbeatOut::stream_sender = &capture;
    {
        Ref<FailoverHeartbeatOut> hb(new FailoverHeartbeatOut(FAMILY_CM, "alt1"), "test");
        EXPECT_EQ(hb->command(), 68);
        EXPECT_EQ(hb->reInit(), 0);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]->command(), 68);
        EXPECT_EQ(sent[0]->socketType(), OutboundTransAction::SOCKET_STREAM);
        // The stream copy is not retried.
        EXPECT_EQ(sent[0]->reInit(), 0);
        EXPECT_EQ(sent.size(), 1u);
        sent[0]->free_if_unheld();
    }
    FailoverHeartbeatOut::stream_sender = saved;
    g_sent = nullptr;
}

TEST(FailoverRetries, NotifyAtMostTwiceRequestOnce) {
    Ref<FailoverNotifyOut> n(new FailoverNotifyOut(FAMILY_RESD, "rm1"), "test");
    EXPECT_EQ(n->command(), 193);
    EXPECT_EQ(n->reInit(), 1);
    EXPECT_EQ(n->reInit(), 0);
    Ref<FailoverRequestOut> r(new FailoverRequestOut(FAMILY_CM), "test");
    EXPECT_EQ(r->reInit(), 0);
}

}  // namespace
