// A machine's order queues: none without a maker, made once on first use,
// made again after a renewal (a local queue is kept), set by hand over made.
#include <gtest/gtest.h>

#include <atomic>

#include "zvapi/model/machine/Machine.h"
#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/NetSettings.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

// Follows a machine's queues from first use through renewal to removal. LocalOrder counts into a
// Tally what becomes of an order, and counting_maker counts the queues made for each role, so the
// tests can tell a kept queue from a new one. The counters are atomic because a queue may run
// orders on another thread. The maker is shared by all machines, so the fixture zeroes the counts
// before each test and unsets the maker after it.
struct Tally {
    std::atomic<int> commands{0}, cancels{0}, destroyed{0};
};

// Holds its tally by reference, so the Tally must outlive the order, whose destructor still writes
// to it.
struct LocalOrder : OutboundTransAction {
    explicit LocalOrder(Tally& t) : OutboundTransAction(21, SOCKET_STREAM), tally(t) {}
    ~LocalOrder() override { tally.destroyed++; }
    int set_thread_control() override { return 0; }
    void do_command() override { tally.commands++; }
    void cancel() override { tally.cancels++; }
    Tally& tally;
};

// Indexed by the queue role; global because the maker is set as a plain function and can carry no
// state.
std::atomic<int> made[3];
Ref<MachineQueue> counting_maker(Machine& m, Machine::QueueRole role) {
    made[role]++;
    string n = m.name();
    n += string::format(" %d", static_cast<int>(role));
    return Ref<MachineQueue>::make("counting_maker", n.c_str());
}

class MachineQueues : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& c : made) c = 0;
        m_ = Machine::find_machine("queue-node1", 1);
        ASSERT_NE(m_, nullptr);
    }
    void TearDown() override {
        // Unset before the machine is released, so that no later test inherits the maker.
        Machine::setQueueMaker(nullptr);
        m_->rel_ref("MachineQueues");
        Machine::remove_machine("queue-node1");
    }
    Machine* m_ = nullptr;
};

TEST_F(MachineQueues, WithoutMakerAnOrderIsCancelledAndReleased) {
    Tally t;
    // An answer of 0 means the order was not queued. It is still used up: cancelled once and
    // destroyed, never run.
    EXPECT_EQ(0, m_->queueSchedd(new LocalOrder(t)));
    EXPECT_EQ(0, m_->queueStartd(new LocalOrder(t)));
    EXPECT_EQ(0, m_->queueLocal(new LocalOrder(t)));
    EXPECT_EQ(t.cancels, 3);
    EXPECT_EQ(t.destroyed, 3);
    EXPECT_EQ(t.commands, 0);
    EXPECT_EQ(m_->scheddQueue(), nullptr);
}

TEST_F(MachineQueues, MadeOnceOnFirstUseAndAgainAfterRenewal) {
    Machine::setQueueMaker(&counting_maker);
    EXPECT_EQ(made[Machine::SCHEDD_QUEUE], 0);
    MachineQueue* s1 = m_->scheddQueue();
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(m_->scheddQueue(), s1);
    // Asking for one role makes only that role's queue, so the startd count below stays 0.
    MachineQueue* l1 = m_->queueOf(Machine::LOCAL_QUEUE).get();
    EXPECT_EQ(made[Machine::SCHEDD_QUEUE], 1);
    EXPECT_EQ(made[Machine::STARTD_QUEUE], 0);
    EXPECT_EQ(made[Machine::LOCAL_QUEUE], 1);

    Tally t;
    EXPECT_EQ(1, m_->queueLocal(new LocalOrder(t)));
    // The counts may be read only once the queue is idle; before that the order may still be
    // running.
    ASSERT_TRUE(m_->queueOf(Machine::LOCAL_QUEUE)->wait_idle(10000));
    EXPECT_EQ(t.commands, 1);
    EXPECT_EQ(t.destroyed, 1);

    Machine::renewQueues();
    EXPECT_NE(m_->scheddQueue(), nullptr);
    // The maker's count shows that the queue is new. The pointer could not, since a new queue may
    // get the old one's address.
    EXPECT_EQ(made[Machine::SCHEDD_QUEUE], 2);
    EXPECT_EQ(m_->queueOf(Machine::LOCAL_QUEUE).get(), l1);
    EXPECT_EQ(made[Machine::LOCAL_QUEUE], 1);

    // A queue set by hand wins over the maker and survives a renewal.
    auto own = Ref<MachineQueue>::make("test", "own startd");
    m_->setStartdQueue(own.get());
    Machine::renewQueues();
    EXPECT_EQ(m_->startdQueue(), own.get());
    EXPECT_EQ(made[Machine::STARTD_QUEUE], 0);
    // Unset, the maker serves again.
    m_->setStartdQueue(nullptr);
    EXPECT_NE(m_->startdQueue(), nullptr);
    EXPECT_EQ(made[Machine::STARTD_QUEUE], 1);

    // The maker removed: made queues are dropped at their next use.
    Machine::setQueueMaker(nullptr);
    EXPECT_EQ(m_->scheddQueue(), nullptr);
    EXPECT_EQ(0, m_->queueSchedd(new LocalOrder(t)));
    // Only the last order was cancelled; the earlier one on this tally was run.
    EXPECT_EQ(t.cancels, 1);
}

TEST_F(MachineQueues, ProcessQueuesFollowTheStreamPorts) {
    // The settings are shared by the process, so they are put back at the end.
    NetSettings saved = NetSettings::get();
    NetSettings s = saved;
    s.scheddPort = 40001;
    s.startdPort = 40002;
    NetSettings::set(s);
    {
        // No process: no remote queue.
        EXPECT_EQ(Machine::processQueues(*m_, Machine::SCHEDD_QUEUE).get(), nullptr);
        ZvNetProcess p;
        Machine::setQueueMaker(&Machine::processQueues);
        // The process answers the same queue for the same host and port, which is why pointers can
        // be compared below.
        Ref<MachineQueue> sq = p.queueTo(MachineQueue::QUEUE_TCP, "queue-node1", 40001);
        Ref<MachineQueue> tq = p.queueTo(MachineQueue::QUEUE_TCP, "queue-node1", 40002);
        EXPECT_EQ(m_->scheddQueue(), sq.get());
        EXPECT_EQ(m_->startdQueue(), tq.get());
        EXPECT_EQ(m_->queueOf(Machine::LOCAL_QUEUE)->name(), string("queue-node1 local"));

        s.scheddPort = 40011;
        NetSettings::set(s);
        EXPECT_EQ(m_->scheddQueue(), sq.get());  // kept until renewed
        Machine::renewQueues();
        EXPECT_EQ(m_->scheddQueue(), p.queueTo(MachineQueue::QUEUE_TCP, "queue-node1", 40011).get());
        // Its port did not change, so the renewal finds the same queue again.
        EXPECT_EQ(m_->startdQueue(), tq.get());
        // With the maker gone, one more use of each queue makes the machine drop it while the
        // process p still exists.
        Machine::setQueueMaker(nullptr);
        m_->scheddQueue();
        m_->startdQueue();
    }
    NetSettings::set(saved);
}

}  // namespace
