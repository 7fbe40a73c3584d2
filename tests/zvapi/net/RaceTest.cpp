// Threads and lifetimes of the process framework: queue handles racing a
// reset, requests outliving their process, idle queue threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "TestSockets.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/NetProcess.h"
#include "zvapi/net/NetSettings.h"
#include "zvapi/net/Protocol.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"

using namespace std::chrono_literals;

namespace {

template <class F>
bool eventually(F f, std::chrono::milliseconds wait = 5s) {
    return coretest::eventually(f, wait);
}

// An order that is never sent again and counts its end.
struct GoneOrder : OutboundTransAction {
    explicit GoneOrder(std::atomic<int>& gone) : OutboundTransAction(1, SOCKET_STREAM), gone_(gone) {}
    ~GoneOrder() override { gone_++; }
    int set_thread_control() override { return 0; }
    void do_command() override { runs++; }
    int reInit() override { return 0; }
    std::atomic<int>& gone_;
    std::atomic<int> runs{0};
};

// Orders handed to the central manager's queue while another thread drops
// the queues (as a failover does): every order ends exactly once and no
// queue is used after it went.
TEST(ProcessRaces, QueueHandlesOutliveAReset) {
    NetSettings saved = NetSettings::get();
    NetSettings s = saved;
    s.negotiatorHost = "127.0.0.1";
    s.negotiatorPort = dead_port();
    s.collectorPort = dead_port();
    NetSettings::set(s);
    std::atomic<int> gone{0};
    int handed = 0;
    {
        ZvNetProcess p;
        std::atomic<bool> stop{false};
        std::thread resetter([&] {
            while (!stop) p.reset_cm_queues();
        });
        auto end = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < end) {
            p.queueNegotiator(new GoneOrder(gone));
            p.queueCollector(new GoneOrder(gone));
            handed += 2;
        }
        stop = true;
        resetter.join();
        p.reset_cm_queues();
        EXPECT_EQ(gone.load(), handed);
    }
    EXPECT_EQ(gone.load(), handed);
    NetSettings::set(saved);
}

// A request that waits for a further record the client never sends.
std::atomic<int> conversation_state{0};
int conversation(ZvStream& s, Machine*, void*) {
    conversation_state = 1;
    int v = 0;
    s.decode();
    bool ok = s.skiprecord() && s.route(v);
    std::this_thread::sleep_for(20ms);
    conversation_state = 2;
    return ok;
}

class UnixOnly : public NetProcess {
public:
    const char* netprocessUnixPath() override { return path.c_str(); }
    string path;
};

// The process goes while one of its requests waits on the network: the
// request's connection is shut down, and the destructor returns only after
// the request's thread is done with the object (long before the time-out).
TEST(ProcessRaces, NoConnectionThreadOutlivesItsProcess) {
    char tmpl[] = "/tmp/zorv-net-race-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    auto* p = new UnixOnly;
    p->path = (dir + "/sock").c_str();
    p->initCommandTable(8);
    p->commandTable()->set(4, "Conversation", &conversation);
    ASSERT_EQ(0, p->startUnixConnectionThread());
    p->waitListenersOpen();
    conversation_state = 0;
    FileDesc* f = FileDesc::connect_unix(p->path.c_str());
    ASSERT_TRUE(f);
    NetRecordStream c(f, NetRecordStream::TRANSPORT_UNIX);
    ASSERT_TRUE(Protocol::write_request_header(c, 4) && c.endofrecord(TRUE));
    ASSERT_TRUE(eventually([] { return conversation_state.load() == 1; }));
    EXPECT_EQ(p->transactionThreads(), 1);
    auto t0 = std::chrono::steady_clock::now();
    delete p;
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(conversation_state.load(), 2);  // the request ended first
    EXPECT_LT(took, 3s);
    unlink((dir + "/sock").c_str());
    rmdir(dir.c_str());
}

// A local order that counts its runs.
struct CountedRun : OutboundTransAction {
    explicit CountedRun(std::atomic<int>& n) : OutboundTransAction(1, SOCKET_STREAM), n_(n) {}
    int set_thread_control() override { return 0; }
    void do_command() override { n_++; }
    std::atomic<int>& n_;
};

// A queue's thread (for a local queue, the shared runner that ran it) is
// counted by the framework, ends after the idle period and starts again
// with the next order.
TEST(MachineQueueThreads, SenderEndsWhenIdleAndStartsAgain) {
    std::atomic<int> runs{0};
    int before = Thread::active_thread_count();
    const int saved_idle = MachineQueue::default_idle_ms;
    MachineQueue::default_idle_ms = 100;  // the runners' idle period
    MachineQueue q("idle");
    q.setIdleTime(100);
    EXPECT_FALSE(q.threadRunning());
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(1, q.enqueue(new CountedRun(runs)));
        ASSERT_TRUE(q.wait_idle(5000));
        EXPECT_EQ(runs.load(), round);
        EXPECT_TRUE(eventually([&] { return !q.threadRunning(); })) << round;
        EXPECT_TRUE(eventually([&] { return Thread::active_thread_count() == before; })) << round;
    }
    MachineQueue::default_idle_ms = saved_idle;
}

}  // namespace
