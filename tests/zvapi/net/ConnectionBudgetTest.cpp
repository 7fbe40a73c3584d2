// One cap for all stream listeners, below the descriptor limit, and the
// oldest connection without a request closed to make room.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "zvapi/net/ConnectionBudget.h"

namespace {

TEST(ConnectionBudget, CapsStayBelowTheDescriptorLimit) {
    struct Case {
        int max_connections, threads;
        int64_t descriptors;
        int total, inet;
    } cases[] = {
        // 20,000 descriptors: 64 + 256 + 1250 kept; MAX_CONNECTIONS is lower.
        {16000, 128, 20000, 16000, 15744},
        {0, 128, 20000, 18430, 18174},
        {30000, 128, 20000, 18430, 18174},
        // 1,024 descriptors and 16 threads: 64 + 32 + 64 kept.
        {16000, 16, 1024, 864, 810},
        // A small limit still admits a quarter.
        {16000, 128, 200, 50, 47},
        {4, 16, 1024, 4, 3},
        {1, 16, 1024, 1, 1},
    };
    for (const Case& c : cases) {
        ConnectionBudget::Caps k = ConnectionBudget::caps(c.max_connections, c.threads, c.descriptors);
        EXPECT_EQ(k.total, c.total) << c.max_connections << " " << c.descriptors;
        EXPECT_EQ(k.inet, c.inet) << c.max_connections << " " << c.descriptors;
        EXPECT_LT(k.total, c.descriptors);
    }
    // From the process's own limit.
    EXPECT_GT(ConnectionBudget::caps(0, 16).descriptors, 0);
}

// Slots over real sockets, so that a shut-down connection shows.
struct Peer {
    int near = -1, far = -1;
    ConnectionBudget::Slot slot;
    Peer(bool local, const char* name, const void* owner) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        near = sv[0];
        far = sv[1];
        slot.fd = near;
        slot.local = local;
        slot.peer = name;
        slot.owner = owner;
    }
    ~Peer() {
        close(near);
        close(far);
    }
    // The connection was shut down (its far end reads the end).
    bool dropped() {
        char b;
        return recv(far, &b, 1, MSG_DONTWAIT) == 0;
    }
};

// Two TCP listeners and a Unix-domain one.
char tcp_a, tcp_b, unix_l;  // what the slots name as their owners

TEST(ConnectionBudget, TheOldestFreshConnectionMakesRoom) {
    ConnectionBudget b;
    ConnectionBudget::Caps caps = ConnectionBudget::caps(6, 16, 1024);  // 6 in all, 5 over TCP
    ASSERT_EQ(caps.inet, 5);
    std::vector<std::unique_ptr<Peer>> tcp;
    ConnectionBudget::Dropped dropped;
    for (int i = 0; i < 5; i++) {
        tcp.push_back(std::make_unique<Peer>(false, ("10.0.0." + std::to_string(i)).c_str(), &tcp_a));
        ASSERT_EQ(b.admit(tcp.back()->slot, caps, dropped), ConnectionBudget::ADMITTED) << i;
    }
    // The first two sent a request.
    b.settle(tcp[0]->slot);
    b.settle(tcp[1]->slot);
    // The TCP share is full: a sixth TCP connection on the other listener
    // shuts the oldest fresh one down.
    Peer t6(false, "10.0.0.6", &tcp_b);
    EXPECT_EQ(b.admit(t6.slot, caps, dropped), ConnectionBudget::MADE_ROOM);
    EXPECT_EQ(dropped.peer, "10.0.0.2");
    EXPECT_EQ(dropped.mine, nullptr);
    EXPECT_TRUE(tcp[2]->dropped());
    EXPECT_FALSE(tcp[0]->dropped());
    EXPECT_FALSE(tcp[3]->dropped());
    EXPECT_EQ(b.open(), 5);
    EXPECT_EQ(b.closing(), 1);  // its descriptor is not closed yet
    // Its listener closes it later: counted once.
    b.release(tcp[2]->slot);
    EXPECT_EQ(b.open(), 5);
    EXPECT_EQ(b.closing(), 0);
    // A Unix-domain connection still has its slot.
    Peer u1(true, "local 1", &unix_l);
    EXPECT_EQ(b.admit(u1.slot, caps, dropped), ConnectionBudget::ADMITTED);
    EXPECT_EQ(b.open(), 6);
    EXPECT_EQ(b.open_inet(), 5);
    // All full: a Unix-domain newcomer closes the oldest fresh of any kind.
    Peer u2(true, "local 2", &unix_l);
    EXPECT_EQ(b.admit(u2.slot, caps, dropped), ConnectionBudget::MADE_ROOM);
    EXPECT_EQ(dropped.peer, "10.0.0.3");
    EXPECT_TRUE(tcp[3]->dropped());
    // On the first listener, the oldest fresh one is its own: left to it.
    Peer t7(false, "10.0.0.7", &tcp_a);
    dropped = {};
    EXPECT_EQ(b.admit(t7.slot, caps, dropped), ConnectionBudget::MADE_ROOM);
    EXPECT_EQ(dropped.peer, "10.0.0.4");
    EXPECT_EQ(dropped.mine, &tcp[4]->slot);
    EXPECT_FALSE(tcp[4]->dropped());
    EXPECT_EQ(b.closing(), 1);  // tcp[3] only
    b.release(tcp[4]->slot);
    EXPECT_EQ(b.open(), 6);
    // Every connection has sent a request: the newcomer is refused.
    for (auto* s : {&t7.slot, &t6.slot, &u1.slot, &u2.slot}) b.settle(*s);
    Peer late(false, "10.0.0.9", &tcp_b);
    EXPECT_EQ(b.admit(late.slot, caps, dropped), ConnectionBudget::REFUSED);
    EXPECT_FALSE(late.dropped());
    EXPECT_EQ(b.open(), 6);
    // One goes: room again, without closing anything.
    b.release(t7.slot);
    EXPECT_EQ(b.admit(late.slot, caps, dropped), ConnectionBudget::ADMITTED);
    for (auto* s : {&tcp[0]->slot, &tcp[1]->slot, &tcp[3]->slot, &t6.slot, &u1.slot, &u2.slot, &late.slot})
        b.release(*s);
    EXPECT_EQ(b.open(), 0);
    EXPECT_EQ(b.open_inet(), 0);
    EXPECT_EQ(b.closing(), 0);
}

}  // namespace
