/*
 * Drives MachineQueue with orders that count what happens to them. The counts live in a Tally
 * owned by the test, because the queue destroys the orders it is given. TCP queues connect to a
 * dead port or to an in-process Peer, and local queues run their orders without a connection. A
 * test enqueues, calls wait_idle and then reads the counts; checks placed after an inner scope
 * also cover what the queue's destructor did. The last test goes through ZvNetProcess, where
 * NetSettings decides which queue an order joins.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TestLog.h"
#include "TestMunge.h"
#include "TestSockets.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/NetProcess.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

// Declare this before the queue that gets the orders: they write here from the queue's thread and
// again in their destructors, which may run while the queue is being destroyed.
struct Tally {
    std::atomic<int> commands{0}, reinits{0}, cancels{0}, destroyed{0};
    std::atomic<std::thread::id> ran_on{};  // orders of two queues may run at once
    std::atomic<Machine*> peer{nullptr};
};

struct CountingOrder : OutboundTransAction {
    CountingOrder(Tally& t, int give_up_after) : OutboundTransAction(21, SOCKET_STREAM), tally(t), limit(give_up_after) {}
    ~CountingOrder() override { tally.destroyed++; }
    // HeldOrder leaves this method alone and runs with the control lock held.
    int set_thread_control() override { return 0; }
    void do_command() override {
        tally.commands++;
        tally.ran_on = std::this_thread::get_id();
        tally.peer = Thread::current()->machine();
        // On a local queue stream is null, so only the counting above happens and status keeps the
        // value it had.
        if (stream) {
            int v = 7;
            // Sends 7 and ends the record. If that fails there will be no answer, so the method
            // returns before trying to read one.
            status = stream->route(v) && stream->endofrecord(TRUE);
            if (!status) return;
            stream->decode();
            int back = 0;
            // The stream has to move on to the answer's record before route can read from it;
            // serve21 turns the 7 into 8.
            status = stream->skiprecord() && stream->route(back) && back == 8;
        }
    }
    int reInit() override {
        tally.reinits++;
        // With a limit of 3 the answer is yes after attempts 1 and 2 and no after attempt 3, so
        // reinits ends at 3.
        return attempts() < limit ? 1 : 0;
    }
    void cancel() override { tally.cancels++; }
    Tally& tally;
    int limit;
};

// A peer in this process that answers request 21 with the int it got + 1.
std::atomic<int> served{0};
// The same route call reads after decode and writes after encode. A request whose int cannot be
// read returns before served is raised, so served counts only requests that arrived whole.
int serve21(ZvStream& s, Machine*, void*) {
    int v = 0;
    s.decode();
    if (!s.route(v)) return 0;
    v++;
    served++;
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

class Peer : public NetProcess {
public:
    // The command is registered before the listener starts, so that no request can find the table
    // empty. The wait at the end makes streamPort usable as soon as the constructor returns.
    Peer() {
        initCommandTable(64);
        commandTable()->set(21, "Count", &serve21);
        startStreamConnectionThread();
        waitListenersOpen();
    }
    ~Peer() override { shutdown(); }
};

TEST(MachineQueue, OrderToDownPeerIsResentAsReInitSaysAndDestroyedOnce) {
    LogCapture cap(D_REFCOUNT);
    Tally t;
    {
        MachineQueue q("down", MachineQueue::QUEUE_TCP, "127.0.0.1", dead_port());
        // Kept short so that both resends fit easily into the wait below.
        q.setRetryDelay(5);
        ASSERT_EQ(1, q.enqueue(new CountingOrder(t, 3)));
        ASSERT_TRUE(q.wait_idle(10000));
        // The counters belong to the queue, so they are read before the scope closes. Each failed
        // connection also counts as one failed transaction.
        EXPECT_EQ(q.counter().getCount(TransActionCounter::FAILED_CONNECTIONS), 3);
        EXPECT_EQ(q.counter().getCount(TransActionCounter::FAILED_OUT_TRANSACTIONS), 3);
    }
    EXPECT_EQ(t.reinits, 3);     // asked after each failed attempt
    EXPECT_EQ(t.commands, 0);    // never connected, so never run
    EXPECT_EQ(t.destroyed, 1);
    // One reference covers the order's whole stay in the queue; the resends take no further ones.
    EXPECT_EQ(cap.count("+REF(TRANSACTION)"), 1u);
    EXPECT_EQ(cap.count("-REF(TRANSACTION)"), 1u);
    EXPECT_TRUE(cap.contains("count decremented to 0"));
}

TEST(MachineQueue, SuccessfulOrderRunsOnceOnTheQueueThread) {
    if (!ensure_munge()) GTEST_SKIP() << "no munged available";
    Peer peer;
    ASSERT_GT(peer.streamPort(), 0);
    Tally t;
    // The counter is shared by the tests in this file that use a Peer, so each sets it back first.
    served = 0;
    {
        MachineQueue q("peer", MachineQueue::QUEUE_TCP, "127.0.0.1", peer.streamPort());
        // The limit of 5 would allow resends, so the zero reinits below show that none was asked
        // for.
        for (int k = 0; k < 3; k++) ASSERT_EQ(1, q.enqueue(new CountingOrder(t, 5)));
        ASSERT_TRUE(q.wait_idle(10000));
        EXPECT_EQ(q.counter().getCount(TransActionCounter::TOTAL_OUT_TRANSACTIONS), 3);
        EXPECT_EQ(q.counter().getCount(TransActionCounter::FAILED_OUT_TRANSACTIONS), 0);
    }
    EXPECT_EQ(t.commands, 3);
    EXPECT_EQ(t.reinits, 0);
    EXPECT_EQ(t.destroyed, 3);
    EXPECT_EQ(served, 3);
    EXPECT_NE(t.ran_on.load(), std::this_thread::get_id());
}

TEST(MachineQueue, PendingOrdersAreReleasedOnceWhenTheQueueGoes) {
    Tally t;
    {
        MachineQueue q("down", MachineQueue::QUEUE_TCP, "127.0.0.1", dead_port());
        // Far longer than the test, so the orders are still waiting when the scope closes and the
        // destructor has to release them.
        q.setRetryDelay(60000);
        for (int k = 0; k < 4; k++) q.enqueue(new CountingOrder(t, 1000));
    }
    EXPECT_EQ(t.destroyed, 4);
    EXPECT_EQ(t.cancels, 4);
    // A queue that was shut down takes nothing more: the order is released.
    MachineQueue q("closed");
    q.shutdown();
    // Ownership passes to the queue even when it answers 0, so the caller must not delete the
    // order. The same tally goes from 4 to 5.
    EXPECT_EQ(0, q.enqueue(new CountingOrder(t, 1)));
    EXPECT_EQ(t.destroyed, 5);
}

// A local order whose work fails.
struct FailingLocalOrder : CountingOrder {
    using CountingOrder::CountingOrder;
    void do_command() override {
        CountingOrder::do_command();
        // Overrides the result after the base class has done its counting, so the run is counted
        // and still reported as failed.
        status = 0;
    }
};

TEST(MachineQueue, LocalQueueRunsEachOrderOnceWithoutConnection) {
    Tally t;
    {
        MachineQueue q("local");
        q.setRetryDelay(5);
        // The order's machine is the queue thread's peer while it runs.
        int somewhere = 0;
        // There is no Machine behind this address. It is only compared, so nothing run by this
        // test may dereference it.
        Machine* m = reinterpret_cast<Machine*>(&somewhere);
        q.enqueue(new CountingOrder(t, 1), m);
        ASSERT_TRUE(q.wait_idle(5000));
        EXPECT_EQ(t.peer, m);
        // Failing does not make it run again, although reInit would say so.
        q.enqueue(new FailingLocalOrder(t, 100));
        ASSERT_TRUE(q.wait_idle(5000));
        // The second order was queued without a machine, so null here also shows that the first
        // order's peer did not stay on the thread.
        EXPECT_EQ(t.peer, nullptr);
        EXPECT_EQ(q.counter().getCount(TransActionCounter::FAILED_OUT_TRANSACTIONS), 1);
    }
    EXPECT_EQ(t.commands, 2);
    EXPECT_EQ(t.reinits, 0);
    EXPECT_EQ(t.destroyed, 2);
    EXPECT_NE(t.ran_on.load(), std::this_thread::get_id());
}

// A local order that holds the queue's thread until the test lets it go.
struct BlockingOrder : CountingOrder {
    // Two flags form a handshake: started_ tells the test that the order has left the waiting list
    // and is running, and go_ lets it finish. Both must outlive the queue.
    BlockingOrder(Tally& t, std::atomic<bool>& started, std::atomic<bool>& go)
        : CountingOrder(t, 0), started_(started), go_(go) {}
    void do_command() override {
        started_ = true;
        while (!go_) std::this_thread::yield();
        CountingOrder::do_command();
    }
    std::atomic<bool>& started_;
    std::atomic<bool>& go_;
};

TEST(MachineQueue, APurgedOrderIsReleasedOnceAndNeverSent) {
    LogCapture cap(D_REFCOUNT);
    Tally running, queued, other;
    std::atomic<bool> started{false}, go{false};
    // Never given to a queue, so the test keeps ownership and frees it at the end.
    OutboundTransAction* stranger = new CountingOrder(other, 0);
    {
        MachineQueue q("local");
        auto* head = new BlockingOrder(running, started, go);
        ASSERT_EQ(1, q.enqueue(head));
        while (!started) std::this_thread::yield();
        auto* order = new CountingOrder(queued, 0);
        ASSERT_EQ(1, q.enqueue(order));
        EXPECT_EQ(q.pending(), 2);  // the one being sent and the one queued
        // The purged order is destroyed inside this call, so its pointer must not be used
        // afterwards.
        EXPECT_TRUE(q.purge(order));
        EXPECT_EQ(q.pending(), 1);
        EXPECT_EQ(queued.cancels, 1);
        EXPECT_EQ(queued.destroyed, 1);
        // Neither the order being sent nor one never queued here is touched.
        EXPECT_FALSE(q.purge(head));
        EXPECT_FALSE(q.purge(stranger));
        EXPECT_EQ(running.cancels, 0);
        EXPECT_EQ(other.cancels, 0);
        EXPECT_EQ(other.destroyed, 0);
        // Has to come before the wait, because the queue cannot become idle while head is still
        // spinning.
        go = true;
        ASSERT_TRUE(q.wait_idle(5000));
        EXPECT_EQ(running.commands, 1);
        EXPECT_EQ(running.destroyed, 1);
    }
    EXPECT_EQ(queued.commands, 0);
    EXPECT_EQ(queued.cancels, 1);
    EXPECT_EQ(queued.destroyed, 1);
    EXPECT_EQ(other.destroyed, 0);
    // Only head and order were queued, one reference each; the stranger never got one.
    EXPECT_EQ(cap.count("+REF(TRANSACTION)"), 2u);
    EXPECT_EQ(cap.count("-REF(TRANSACTION)"), 2u);
    // Nothing holds a reference to it, so this call deletes it.
    stranger->free_if_unheld();
    EXPECT_EQ(other.destroyed, 1);
}

// Where and in which order the orders of many local queues ran.
struct RunNotes {
    // Guards both containers below, since several runners may note their orders at the same time.
    std::mutex m;
    std::vector<std::vector<int>> order;  // per queue, the orders' numbers as they ran
    std::set<std::thread::id> threads;
};

struct NotingOrder : OutboundTransAction {
    NotingOrder(RunNotes& n, int queue, int number)
        : OutboundTransAction(21, SOCKET_STREAM), notes(n), queue(queue), number(number) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        std::lock_guard<std::mutex> g(notes.m);
        notes.order[queue].push_back(number);
        notes.threads.insert(std::this_thread::get_id());
    }
    RunNotes& notes;
    int queue, number;
};

TEST(MachineQueue, LocalQueuesRunOnAFewSharedThreadsEachInItsOrder) {
    const int saved_idle = MachineQueue::default_idle_ms;
    MachineQueue::default_idle_ms = 60000;  // no runner ends (and is replaced) during the test
    constexpr int kQueues = 300, kOrders = 4;
    RunNotes notes;
    // Sized in advance because NotingOrder indexes by queue number and never grows the outer
    // vector.
    notes.order.resize(kQueues);
    {
        std::vector<std::unique_ptr<MachineQueue>> qs;
        for (int q = 0; q < kQueues; ++q) qs.push_back(std::make_unique<MachineQueue>("local"));
        // Goes round all queues once per order number, so a queue's orders 0 to 3 are handed in
        // with 299 other enqueues between them.
        for (int k = 0; k < kOrders; ++k)
            for (int q = 0; q < kQueues; ++q) ASSERT_EQ(1, qs[q]->enqueue(new NotingOrder(notes, q, k)));
        for (auto& q : qs) ASSERT_TRUE(q->wait_idle(10000));
    }
    MachineQueue::default_idle_ms = saved_idle;
    for (int q = 0; q < kQueues; ++q) EXPECT_EQ(notes.order[q], (std::vector<int>{0, 1, 2, 3})) << "queue " << q;
    // Not a thread per queue: the runners are about half the processors.
    const size_t most = std::max(2u, std::thread::hardware_concurrency() / 2);
    EXPECT_LE(notes.threads.size(), most);
    EXPECT_EQ(notes.threads.count(std::this_thread::get_id()), 0u);
}

// The control lock: orders keep it by default and the queue gives it up.
struct HeldOrder : OutboundTransAction {
    HeldOrder(std::atomic<int>& h) : OutboundTransAction(3, SOCKET_STREAM), held(h) {}
    void do_command() override { held = Thread::holdsControl() ? 1 : 0; }
    std::atomic<int>& held;
};

TEST(MachineQueue, DefaultOrderRunsUnderTheControlLock) {
    // Starts at -1 so that an order that never ran differs from one that ran without the lock,
    // which would store 0.
    std::atomic<int> held{-1};
    MachineQueue q("local");
    q.enqueue(new HeldOrder(held));
    ASSERT_TRUE(q.wait_idle(5000));
    EXPECT_EQ(held, 1);
    // Given up afterwards: this thread can take it at once.
    EXPECT_EQ(1, Thread::gainControl());
    Thread::loseControl();
}

}  // namespace

namespace {

TEST(ProcessQueues, OrdersGoWhereTheSettingsSay) {
    if (!ensure_munge()) GTEST_SKIP() << "no munged available";
    Peer peer;
    ASSERT_GT(peer.streamPort(), 0);
    // The settings are shared by the whole process, so they are saved here and put back at the end
    // for other tests.
    NetSettings saved = NetSettings::get();
    NetSettings s = saved;
    s.negotiatorHost = "127.0.0.1";
    s.negotiatorPort = peer.streamPort();
    s.collectorPort = dead_port();
    s.resourceManagerHost = "";
    NetSettings::set(s);
    Tally t;
    served = 0;
    {
        ZvNetProcess p;
        EXPECT_EQ(1, p.queueNegotiator(new CountingOrder(t, 5)));
        EXPECT_EQ(1, p.queueLocalNegotiator(new CountingOrder(t, 5)));
        // queueTo yields the queue already in use for this type, host and port, so this waits for
        // the negotiator's order; the next line does the same for the local negotiator's, which
        // goes to localhost.
        EXPECT_TRUE(p.queueTo(MachineQueue::QUEUE_TCP, "127.0.0.1", peer.streamPort())->wait_idle(10000));
        EXPECT_TRUE(p.queueTo(MachineQueue::QUEUE_TCP, "localhost", peer.streamPort())->wait_idle(10000));
        EXPECT_EQ(served, 2);
        EXPECT_EQ(t.commands, 2);
        // No resource manager configured: refused, and the order is gone.
        EXPECT_EQ(0, p.queueResourceManager(new CountingOrder(t, 5)));
        // The two served orders and the refused one.
        EXPECT_EQ(t.destroyed, 3);
        // An order waiting for a central manager that is down goes with a reset.
        p.queueTo(MachineQueue::QUEUE_TCP, "127.0.0.1", s.collectorPort)->setRetryDelay(60000);
        EXPECT_EQ(1, p.queueCollector(new CountingOrder(t, 1000)));
        p.reset_cm_queues();
        EXPECT_EQ(t.destroyed, 4);
        EXPECT_EQ(t.cancels, 1);
    }
    EXPECT_EQ(t.destroyed, 4);
    NetSettings::set(saved);
}

}  // namespace
